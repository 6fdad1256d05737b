/*
 * Checks the AesContext cipher against FIPS 197 and a Python peer. The cipher text is the data
 * filled up to whole 16-byte blocks plus one trailer block, whose first four bytes say how many
 * bytes to drop from the end. The tests go from the raw context, which needs SetKey before its
 * buffer calls, to the wrappers that form a 32-byte key from text, and on to those that carry the
 * cipher text as hex digits. Most plain texts are seeded bytes, so a failing case repeats exactly.
 */
#include "AesContext.h"
#include "CryptoPeers.h"
#include "ZAVAes.h"

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVector>
#include <QtEndian>
#include <iterator>

#include "ZAVTestUtil.h"

using cryptopeer::Bytes;
using cryptopeer::Hex;

namespace {

// The count covers both the fill and the trailer: 5 bytes are filled to 16, the trailer makes 32,
// and 32 - 5 = 27 are dropped. The cipher text must hold at least one block, since four bytes are
// read from the deciphered result. The trailer can be deciphered alone because it is not chained
// to the data before it.
uint32_t DropCount(const QByteArray &cipher, const QByteArray &key32)
{
    // The trailer is the last block; decipher it alone with the peer's ECB.
    const QByteArray last = cryptopeer::OpenSsl("aes-256-ecb", key32, {}, cipher.right(16), true, true);
    return qFromLittleEndian<quint32>(last.constData());
}

} // namespace

TEST(AesContext, Fips197BlockAndDropCounts)
{
    AesContext ctx;
    const QByteArray key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    ASSERT_TRUE(ctx.SetKey(32, reinterpret_cast<const uint8_t *>(key.constData())));
    EXPECT_EQ(ctx.Nk(), 8);
    EXPECT_EQ(ctx.Nr(), 14);
    const QByteArray plain = Hex("00112233445566778899aabbccddeeff");
    // One full block of input needs room for two: 16 bytes of data and the 16-byte trailer.
    QByteArray out(32, '\0');
    ASSERT_EQ(ctx.EncryptBuffer(reinterpret_cast<const uint8_t *>(plain.constData()), 16,
                                reinterpret_cast<uint8_t *>(out.data())),
              32u);
    EXPECT_EQ(out.left(16).toHex(), QByteArray("8ea2b7ca516745bfeafc49904b496089"));
    EXPECT_EQ(DropCount(out, key), 16u);
}

// Lengths from the edge cases plus empty and large inputs, against the Python peer in both
// directions, with short, exact, long and non-ASCII key texts.
TEST(AesContext, TextKeyWrappersMatchThePeer)
{
    struct Case
    {
        int n;
        int size;
        uint32_t drop;
    };
    // Each drop is size - n: 21 bytes fill to 32, the trailer makes 48, and 48 - 21 = 27. A length
    // already on a block boundary gets no fill, so 0, 16 and 32 drop just the trailer's 16.
    const Case cases[] = {{0, 16, 16}, {5, 32, 27}, {16, 32, 16}, {21, 48, 27}, {32, 48, 16}, {1000, 1024, 24}};
    const QString keys[] = {"abc", "0123456789abcdef0123456789abcdef",
                            "0123456789abcdef0123456789abcdef-and-more", QString::fromUtf8("clé-ünïcode")};
    int seed = 10;
    for (const QString &keyText : keys) {
        const QByteArray key32 = AesContextKeyFromText(keyText);
        QVector<QByteArray> plains;
        QJsonArray request;
        for (const Case &c : cases) {
            plains << Bytes(c.n, seed++);
            request.append(QString::fromLatin1(plains.last().toHex()));
        }
        QByteArray out, err;
        ASSERT_EQ(zavtest::RunPython("crypto/aes_context_peer.py",
                                     {"encrypt-many", QString::fromLatin1(key32.toHex())}, &out, &err,
                                     QJsonDocument(request).toJson()), 0) << err.toStdString();
        const QJsonArray peer = QJsonDocument::fromJson(out).array();
        // The loop below indexes cases and plains by the peer's count, so a different count has to
        // stop the test here.
        ASSERT_EQ(peer.size(), int(std::size(cases)));
        for (int i = 0; i < peer.size(); ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(QString("%1 / %2").arg(keyText).arg(c.n).toStdString());
            const QByteArray cipher = AesContextEncryptWithTextKey(plains[i], keyText);
            EXPECT_EQ(cipher.size(), c.size);
            EXPECT_EQ(cipher.toHex(), peer[i].toString().toLatin1());
            EXPECT_EQ(DropCount(cipher, key32), c.drop);
            EXPECT_EQ(AesContextDecryptWithTextKey(cipher, keyText), plains[i]);
        }
    }
    // The peer's cipher text reads back through our decryption as well.
    const QByteArray key32 = AesContextKeyFromText("peer");
    for (int n : {0, 7, 16, 33}) {
        const QByteArray plain = Bytes(n, n);
        EXPECT_EQ(AesContextDecryptWithTextKey(cryptopeer::ContextPeer("encrypt", key32, plain), "peer"), plain);
    }
}

TEST(AesContext, KeyFormedFromText)
{
    // 3 bytes of text and 29 underscores make the 32-byte key.
    EXPECT_EQ(AesContextKeyFromText("abc"), QByteArray("abc") + QByteArray(29, '_'));
    EXPECT_EQ(AesContextKeyFromText("0123456789abcdef0123456789abcdefXXXXXXXX"),
              QByteArray("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(AesContextKeyFromText(""), QByteArray(32, '_'));
    // Same key, same cipher text: a 40-character text and its first 32 characters.
    const QByteArray plain("log line");
    EXPECT_EQ(AesContextEncryptWithTextKey(plain, "0123456789abcdef0123456789abcdefXXXXXXXX"),
              AesContextEncryptWithTextKey(plain, "0123456789abcdef0123456789abcdef"));
    QByteArray out;
    ASSERT_EQ(zavtest::RunPython("crypto/aes_context_peer.py", {"textkey", QString::fromUtf8("clé")}, &out), 0);
    EXPECT_EQ(AesContextKeyFromText(QString::fromUtf8("clé")).toHex(), out);
}

TEST(AesContext, DecryptRejectsBadLengthsAndWrongKeys)
{
    AesContext ctx;
    const QByteArray key = Bytes(32, 7);
    uint8_t out[64];
    const uint8_t in[64] = {};
    // No key yet: nothing is enciphered.
    EXPECT_EQ(ctx.EncryptBuffer(in, 5, out), 0u);
    ASSERT_TRUE(ctx.SetKey(32, reinterpret_cast<const uint8_t *>(key.constData())));
    // 17 is not a whole number of blocks, and 0 lacks even the trailer.
    EXPECT_EQ(ctx.DecryptBuffer(in, 17, out), 0u);
    EXPECT_EQ(ctx.DecryptBuffer(in, 0, out), 0u);
    EXPECT_EQ(ctx.EncryptBuffer(in, 5, nullptr), 0u);
    EXPECT_EQ(ctx.DecryptBuffer(in, 32, nullptr), 0u);
    // The context still holds the good key set above, so HasKey() turning false shows that a
    // refused length also discards the earlier key.
    EXPECT_FALSE(ctx.SetKey(20, reinterpret_cast<const uint8_t *>(key.constData())));
    EXPECT_FALSE(ctx.HasKey());

    EXPECT_TRUE(AesContextDecryptWithTextKey(QByteArray(), "k").isEmpty());
    EXPECT_TRUE(AesContextDecryptWithTextKey(QByteArray(17, 'x'), "k").isEmpty());
    // A wrong key gives garbage that is never longer than the cipher text.
    const QByteArray cipher = AesContextEncryptWithTextKey(Bytes(40, 1), "right key");
    // A wrong key deciphers the trailer to an arbitrary drop count, so the length of the result
    // can be bounded but not predicted.
    EXPECT_LE(AesContextDecryptWithTextKey(cipher, "wrong key").size(), cipher.size());
}

TEST(AesContext, HexWrappersRoundTripAndMatchThePeer)
{
    const QByteArray key = Bytes(32, 9);
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    for (const char *text : {"", "a", "{\"user_token\":\"abc\",\"name\":\"x\"}", "0123456789abcdef"}) {
        SCOPED_TRACE(text);
        const std::string hex = AesContextEncryptToHex(text, k);
        EXPECT_EQ(QByteArray::fromStdString(hex), QByteArray::fromStdString(hex).toLower());
        EXPECT_EQ(QByteArray::fromHex(QByteArray::fromStdString(hex)), cryptopeer::ContextPeer("encrypt", key, text));
        EXPECT_EQ(AesContextDecryptFromHex(hex.c_str(), k), std::string(text));
        // Upper-case digits read the same.
        EXPECT_EQ(AesContextDecryptFromHex(QByteArray::fromStdString(hex).toUpper().constData(), k), std::string(text));
    }
    EXPECT_EQ(AesContextDecryptFromHex("abc", k), std::string());
    // These 32 characters would make one whole block, so the length is acceptable and it is the
    // two leading letters that are not hex digits.
    EXPECT_EQ(AesContextDecryptFromHex("zz112233445566778899aabbccddeeff", k), std::string());
    EXPECT_EQ(AesContextDecryptFromHex(nullptr, k), std::string());
    EXPECT_EQ(AesContextEncryptToHex(nullptr, k), std::string());
    EXPECT_EQ(AesContextEncryptToHex("x", nullptr), std::string());
}
