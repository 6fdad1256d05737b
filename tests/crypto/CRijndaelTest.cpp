/*
 * Checks CRijndael for 16-, 24- and 32-byte keys and blocks. Single blocks are compared with
 * published answers first; the modes are then compared with OpenSSL for 16-byte blocks and, for
 * the wider ones, with chains built by hand from those single blocks. The helpers key a fresh
 * object on each call, so their chaining starts from the IV, while the tests of carried-over state
 * and of decryption in place drive an object directly. SetKey must succeed before any cipher call,
 * and failures arrive as std::runtime_error, which Message() turns into comparable text.
 */
#include "CRijndael.h"
#include "CryptoPeers.h"

#include <gtest/gtest.h>
#include <QByteArray>
#include <functional>
#include <stdexcept>
#include <string>

using cryptopeer::Bytes;
using cryptopeer::Hex;

namespace {

// The block's own length selects the cipher's block size, so a 24-byte block runs the 24-byte
// variant. No IV is needed, as a single block is not chained.
QByteArray EncryptBlock(const QByteArray &key, const QByteArray &block)
{
    CRijndael c;
    c.SetKey(key.constData(), nullptr, key.size(), block.size());
    QByteArray out(block.size(), '\0');
    c.EncryptBlock(block.constData(), out.data());
    return out;
}

QByteArray DecryptBlock(const QByteArray &key, const QByteArray &block)
{
    CRijndael c;
    c.SetKey(key.constData(), nullptr, key.size(), block.size());
    QByteArray out(block.size(), '\0');
    c.DecryptBlock(block.constData(), out.data());
    return out;
}

// Runs a whole buffer through a newly keyed object, so two calls with the same arguments give the
// same result. The output is as long as the input because no padding is added; data must therefore
// be a non-zero multiple of blockSize, or the cipher throws.
QByteArray Cipher(const QByteArray &key, const QByteArray &iv, const QByteArray &data, int mode, bool encrypt,
               int blockSize = 16)
{
    CRijndael c;
    // constData() of an empty array is not null but points at a lone terminator byte, so passing
    // it on would make SetKey see an IV where there is none.
    c.SetKey(key.constData(), iv.isEmpty() ? nullptr : iv.constData(), key.size(), blockSize);
    QByteArray out(data.size(), '\0');
    if (encrypt)
        c.Encrypt(data.constData(), out.data(), size_t(data.size()), mode);
    else
        c.Decrypt(data.constData(), out.data(), size_t(data.size()), mode);
    return out;
}

// Gives success a text of its own, so that failing and succeeding calls can be compared in the
// same way. An exception of another type is not caught here and fails the test that made the call.
std::string Message(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no exception";
}

// All three fields are hex digits. The sizes follow from their lengths: a plain text of 48 digits
// means a 24-byte block, and a key of 64 digits a 32-byte key.
struct BlockVector
{
    const char *key;
    const char *plain;
    const char *cipher;
};

} // namespace

// FIPS 197 appendix C (AES-128/192/256) and the published Rijndael vectors for 24- and 32-byte
// blocks (Gladman's set, key prefixes of 2b7e1516...).
TEST(CRijndael, KnownAnswerBlocksForEveryKeyAndBlockSize)
{
    // Nine entries cover the three block sizes with three key sizes each, ordered by block and
    // then by key.
    const BlockVector vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e03707344a4093822299f31d",
         "b24d275489e82bb8f7375e0d5fcdb1f481757c538b65148a"},
        {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da5", "3243f6a8885a308d313198a2e03707344a4093822299f31d",
         "725ae43b5f3161de806a7c93e0bca93c967ec1ae1b71e1cf"},
        {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe",
         "3243f6a8885a308d313198a2e03707344a4093822299f31d", "0ebacf199e3315c2e34b24fcc7c46ef4388aa475d66c194c"},
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
         "7d15479076b69a46ffb3b3beae97ad8313f622f67fedb487de9f06b9ed9c8f19"},
        {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da5",
         "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
         "5d7101727bb25781bf6715b0e6955282b9610e23a43c2eb062699f0ebf5887b2"},
        {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe",
         "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
         "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"},
    };
    for (const BlockVector &v : vectors) {
        SCOPED_TRACE(std::string(v.key) + " / " + v.plain);
        EXPECT_EQ(EncryptBlock(Hex(v.key), Hex(v.plain)).toHex(), QByteArray(v.cipher));
        // Starts from the published cipher text rather than our own output, so matching errors in
        // the two directions cannot cancel out.
        EXPECT_EQ(DecryptBlock(Hex(v.key), Hex(v.cipher)).toHex(), QByteArray(v.plain));
        // The same through the buffer interface in ECB mode, two blocks at once.
        const QByteArray two = Hex(v.plain) + Hex(v.plain);
        // Equal plain blocks must give equal cipher blocks in ECB; if any chaining leaked in, the
        // second half would differ from the first.
        EXPECT_EQ(Cipher(Hex(v.key), {}, two, CRijndael::ECB, true, Hex(v.plain).size()).toHex(),
                  QByteArray(v.cipher) + v.cipher);
    }
}

// Every mode and key size of the 16-byte block against OpenSSL, both directions, including a
// mode value other than 1 and 2, which acts as ECB.
TEST(CRijndael, ModesMatchOpenSsl)
{
    struct ModeCase
    {
        int mode;
        const char *name;
    };
    const ModeCase modes[] = {{CRijndael::ECB, "ecb"}, {CRijndael::CBC, "cbc"}, {CRijndael::CFB, "cfb"}, {7, "ecb"}};
    int seed = 1;
    for (int keyLen : {16, 24, 32}) {
        for (const ModeCase &m : modes) {
            // 1, 3 and 10 whole blocks: OpenSSL runs without padding here, so a partial block has
            // no place.
            for (int n : {16, 48, 160}) {
                SCOPED_TRACE(QString("key %1 mode %2 n %3").arg(keyLen).arg(m.mode).arg(n).toStdString());
                const QByteArray key = Bytes(keyLen, seed++);
                const QByteArray iv = Bytes(16, seed++);
                const QByteArray data = Bytes(n, seed++);
                const QString cipher = QString("aes-%1-%2").arg(keyLen * 8).arg(m.name);
                // Our cipher is given the IV in ECB as well, where it must have no effect; the
                // peer gets none, so a match proves that it is ignored.
                const QByteArray peerIv = QByteArray(m.name) == "ecb" ? QByteArray() : iv;
                const QByteArray enc = Cipher(key, iv, data, m.mode, true);
                EXPECT_EQ(enc.toHex(), cryptopeer::OpenSsl(cipher, key, peerIv, data, false, true).toHex());
                EXPECT_EQ(Cipher(key, iv, enc, m.mode, false), data);
            }
        }
    }
}

// The chain carries over between calls on one object: two half-calls equal one whole call, for
// AES and for the wide blocks.
TEST(CRijndael, ChainCarriesOverBetweenCalls)
{
    for (int block : {16, 24, 32}) {
        for (int mode : {CRijndael::CBC, CRijndael::CFB}) {
            SCOPED_TRACE(block * 10 + mode);
            const QByteArray key = Bytes(32, block);
            const QByteArray iv = Bytes(block, mode);
            const QByteArray data = Bytes(block * 6, block + mode);
            const QByteArray whole = Cipher(key, iv, data, mode, true, block);

            CRijndael c;
            c.SetKey(key.constData(), iv.constData(), 32, block);
            QByteArray parts(data.size(), '\0');
            c.Encrypt(data.constData(), parts.data(), size_t(block * 2), mode);
            // No SetKey comes between the calls, so this one must chain from the last cipher block
            // of the first. With 16-byte blocks the split is 32 + 64 bytes; starting again from
            // the IV would spoil the third block.
            c.Encrypt(data.constData() + block * 2, parts.data() + block * 2, size_t(block * 4), mode);
            EXPECT_EQ(parts, whole);

            // Decryption needs an object of its own, because the chain in c has already moved on
            // to the end of the message.
            CRijndael d;
            d.SetKey(key.constData(), iv.constData(), 32, block);
            QByteArray back(data.size(), '\0');
            d.Decrypt(whole.constData(), back.data(), size_t(block * 4), mode);
            d.Decrypt(whole.constData() + block * 4, back.data() + block * 4, size_t(block * 2), mode);
            EXPECT_EQ(back, data);
        }
    }
}

// The wide blocks have no library peer: their CBC and CFB are checked against the mode
// definitions built from single verified blocks, and round trips for every key size.
TEST(CRijndael, WideBlockModesFollowTheirDefinitions)
{
    for (int block : {24, 32}) {
        for (int keyLen : {16, 24, 32}) {
            SCOPED_TRACE(block * 100 + keyLen);
            const QByteArray key = Bytes(keyLen, block + keyLen);
            const QByteArray iv = Bytes(block, keyLen);
            const QByteArray data = Bytes(block * 3, block * keyLen);

            QByteArray chain = iv;
            QByteArray cbc, cfb;
            QByteArray cfbChain = iv;
            for (int i = 0; i < 3; ++i) {
                const QByteArray p = data.mid(i * block, block);
                QByteArray x(block, '\0');
                // CBC: the plain block is mixed with the previous cipher block, or the IV at
                // first, before it is enciphered.
                for (int j = 0; j < block; ++j)
                    x[j] = char(p[j] ^ chain[j]);
                chain = EncryptBlock(key, x);
                cbc += chain;
                // CFB: the previous cipher block is enciphered and the plain block is mixed in
                // afterwards, so the resulting cipher block, not k, feeds the next step.
                const QByteArray k = EncryptBlock(key, cfbChain);
                QByteArray c(block, '\0');
                for (int j = 0; j < block; ++j)
                    c[j] = char(k[j] ^ p[j]);
                cfb += c;
                cfbChain = c;
            }
            EXPECT_EQ(Cipher(key, iv, data, CRijndael::CBC, true, block), cbc);
            EXPECT_EQ(Cipher(key, iv, data, CRijndael::CFB, true, block), cfb);
            for (int mode : {CRijndael::ECB, CRijndael::CBC, CRijndael::CFB})
                EXPECT_EQ(Cipher(key, iv, Cipher(key, iv, data, mode, true, block), mode, false, block), data);
        }
    }
}

TEST(CRijndael, DecryptInPlace)
{
    const QByteArray key = Bytes(32, 3);
    const QByteArray iv = Bytes(16, 4);
    const QByteArray data = Bytes(64, 5);
    QByteArray buf = Cipher(key, iv, data, CRijndael::CBC, true);
    CRijndael c;
    c.SetKey(key.constData(), iv.constData(), 32, 16);
    // Input and output are the same buffer. CBC needs each cipher block again to recover the
    // following one, so the cipher has to keep a copy before the plain text overwrites it;
    // otherwise the second of the four blocks would already be wrong.
    c.Decrypt(buf.constData(), buf.data(), size_t(buf.size()), CRijndael::CBC);
    EXPECT_EQ(buf, data);
}

TEST(CRijndael, FailuresRaiseTheirFixedMessages)
{
    const QByteArray key = Bytes(32, 1);
    char out[64];
    const char in[64] = {};
    CRijndael unkeyed;
    EXPECT_EQ(Message([&] { unkeyed.EncryptBlock(in, out); }), "Object not Initialized");
    EXPECT_EQ(Message([&] { unkeyed.DecryptBlock(in, out); }), "Object not Initialized");
    EXPECT_EQ(Message([&] { unkeyed.Encrypt(in, out, 16, CRijndael::CBC); }), "Object not Initialized");
    EXPECT_EQ(Message([&] { unkeyed.Decrypt(in, out, 16, CRijndael::ECB); }), "Object not Initialized");

    CRijndael c;
    // Each of these calls has one bad argument and the rest valid, so the message can be tied to
    // that argument.
    EXPECT_EQ(Message([&] { c.SetKey(nullptr, nullptr, 32, 16); }), "Empty key");
    EXPECT_EQ(Message([&] { c.SetKey(key.constData(), nullptr, 20, 16); }), "Incorrect key length");
    EXPECT_EQ(Message([&] { c.SetKey(key.constData(), nullptr, 32, 20); }), "Incorrect block length");
    // An object whose only SetKey failed has no key.
    EXPECT_EQ(Message([&] { c.EncryptBlock(in, out); }), "Object not Initialized");

    c.SetKey(key.constData(), nullptr, 32, 32);
    // Zero is refused even though it divides evenly. The 16 bytes below would do for AES but are
    // half of this object's 32-byte block.
    EXPECT_EQ(Message([&] { c.Encrypt(in, out, 0, CRijndael::ECB); }), "Data not multiple of Block Size");
    EXPECT_EQ(Message([&] { c.Encrypt(in, out, 16, CRijndael::ECB); }), "Data not multiple of Block Size");
    EXPECT_EQ(Message([&] { c.Decrypt(in, out, 33, CRijndael::CBC); }), "Data not multiple of Block Size");
    // Two whole blocks pass on the same object, so the refused calls before it did not cost it the
    // key.
    EXPECT_EQ(Message([&] { c.Encrypt(in, out, 64, CRijndael::CBC); }), "no exception");
}
