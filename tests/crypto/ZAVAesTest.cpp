#include "CryptoPeers.h"
#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

using cryptopeer::Bytes;

namespace {

const QString kKeyText = "0123456789abcdef0123456789ABCDEF";
const QByteArray kZeroIv(16, '\0');

} // namespace

// The envelope's cipher is AES-256-CBC, zero IV, PKCS#7: OpenSSL's default padding is the same,
// so its output must match byte for byte, a whole padding block included for multiples of 16.
TEST(AesWrappers, TextKeyEncryptIsPkcs7CbcAsOpenSslWritesIt)
{
    const QByteArray key = kKeyText.toUtf8();
    int seed = 1;
    for (int n : {0, 1, 15, 16, 17, 31, 32, 100}) {
        SCOPED_TRACE(n);
        const QByteArray plain = Bytes(n, seed++);
        const QByteArray enc = AesEncryptWithTextKey(plain, kKeyText);
        EXPECT_EQ(enc.size(), (n / 16 + 1) * 16);
        EXPECT_EQ(enc.toHex(), cryptopeer::OpenSsl("aes-256-cbc", key, kZeroIv, plain, false, false).toHex());
        // Decryption keeps the padding; OpenSSL without unpadding shows the same bytes.
        const QByteArray dec = AesDecryptWithTextKey(enc, kKeyText);
        EXPECT_EQ(dec, cryptopeer::OpenSsl("aes-256-cbc", key, kZeroIv, enc, true, true));
        const int pad = 16 - n % 16;
        EXPECT_EQ(dec, plain + QByteArray(pad, char(pad)));
        EXPECT_EQ(AesDecryptWithByteKey(enc, key), dec);
    }
}

TEST(AesWrappers, ByteKeyEncryptPadsOnlyToTheNextBlock)
{
    const QByteArray key = Bytes(32, 42);
    const QByteArray sixteen = Bytes(16, 1);
    const QByteArray e16 = AesEncryptWithByteKey(sixteen, key);
    ASSERT_EQ(e16.size(), 16);
    EXPECT_EQ(e16, cryptopeer::OpenSsl("aes-256-cbc", key, kZeroIv, sixteen, false, true));

    const QByteArray twenty = Bytes(20, 2);
    const QByteArray e20 = AesEncryptWithByteKey(twenty, key);
    ASSERT_EQ(e20.size(), 32);
    EXPECT_EQ(cryptopeer::OpenSsl("aes-256-cbc", key, kZeroIv, e20, true, true), twenty + QByteArray(12, '\x0c'));
    EXPECT_EQ(AesDecryptWithByteKey(e20, key), twenty + QByteArray(12, '\x0c'));
}

// Input the cipher cannot take gives an empty result, never an exception out of a wrapper.
TEST(AesWrappers, UnusableInputGivesEmptyResults)
{
    const QByteArray key = Bytes(32, 3);
    EXPECT_TRUE(AesDecryptWithTextKey(QByteArray(), kKeyText).isEmpty());
    EXPECT_TRUE(AesDecryptWithByteKey(QByteArray(), key).isEmpty());
    EXPECT_TRUE(AesEncryptWithByteKey(QByteArray(), key).isEmpty());
    // An empty array enciphered with the text key is one block of padding.
    EXPECT_EQ(AesDecryptWithTextKey(AesEncryptWithTextKey(QByteArray(), kKeyText), kKeyText), QByteArray(16, '\x10'));
    // Keys that are not 32 bytes.
    EXPECT_TRUE(AesEncryptWithTextKey("data", "short").isEmpty());
    EXPECT_TRUE(AesEncryptWithTextKey("data", kKeyText + "x").isEmpty());
    EXPECT_TRUE(AesDecryptWithByteKey(Bytes(16, 1), Bytes(16, 1)).isEmpty());
    EXPECT_TRUE(AesEncryptWithByteKey("data", QByteArray()).isEmpty());
    // A non-ASCII key text counts in UTF-8 bytes: 16 two-byte letters are a 32-byte key.
    const QString wide = QString(16, QChar(0x00e9));
    EXPECT_EQ(AesEncryptWithTextKey("x", wide), AesEncryptWithByteKey(QByteArray("x") + QByteArray(15, '\x0f'), wide.toUtf8()));
}

// A cipher text whose length is not a multiple of 16 is filled up the same way before
// deciphering and comes back whole.
TEST(AesWrappers, DecryptFillsAShortLastBlock)
{
    const QByteArray key = Bytes(32, 5);
    const QByteArray data = Bytes(20, 6);
    const QByteArray filled = data + QByteArray(12, '\x0c');
    const QByteArray expect = cryptopeer::OpenSsl("aes-256-cbc", key, kZeroIv, filled, true, true);
    EXPECT_EQ(AesDecryptWithByteKey(data, key), expect);
}

TEST(AesWrappers, HexBlockUsesTheKeySetting)
{
    const QByteArray key = ZAVKeyStore::Key("hex_block_key");
    ASSERT_EQ(key.size(), 32);
    const QByteArray block = Bytes(16, 11);
    const QByteArray hex = block.toHex();
    const QByteArray enc = EncryptHexBlock(hex);
    EXPECT_EQ(enc, cryptopeer::OpenSsl("aes-256-ecb", key, {}, block, false, true).toHex());
    EXPECT_EQ(DecryptHexBlock(enc), hex);
    EXPECT_EQ(DecryptHexBlock(enc.toUpper()), hex);
    EXPECT_EQ(QByteArray::fromHex(DecryptHexBlock(hex)),
              cryptopeer::OpenSsl("aes-256-ecb", key, {}, block, true, true));

    for (const QByteArray &bad : {QByteArray(), hex.left(30), hex + "00", QByteArray("zz") + hex.mid(2),
                                  QByteArray(" ") + hex.mid(1)}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_TRUE(EncryptHexBlock(bad).isEmpty());
        EXPECT_TRUE(DecryptHexBlock(bad).isEmpty());
    }
}

TEST(AesWrappers, HexBlockWithoutKeyIsEmpty)
{
    const QString path = zavtest::TempRoot() + "/keys-without-hex.ini";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[keys]\nlog_key=x\n");
    f.close();
    const QByteArray old = qgetenv("ZAV_KEYS_FILE");
    qputenv("ZAV_KEYS_FILE", path.toLocal8Bit());
    EXPECT_TRUE(EncryptHexBlock(Bytes(16, 1).toHex()).isEmpty());
    qputenv("ZAV_KEYS_FILE", old);
    EXPECT_FALSE(EncryptHexBlock(Bytes(16, 1).toHex()).isEmpty());
}

// Each wrapper call owns its cipher object, so concurrent calls give the same results as
// serial ones.
TEST(AesWrappers, ConcurrentCallsAgree)
{
    const QByteArray plain = Bytes(1000, 77);
    const QByteArray cbc = AesEncryptWithTextKey(plain, kKeyText);
    const QByteArray ctx = AesContextEncryptWithTextKey(plain, kKeyText);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (AesEncryptWithTextKey(plain, kKeyText) != cbc
                    || AesContextDecryptWithTextKey(ctx, kKeyText) != plain)
                    ++mismatches;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
