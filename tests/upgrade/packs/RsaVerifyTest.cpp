/*
 * Checks RSA signature verification, the conversion of DER public keys into the stored record, and
 * the SHA-256 and SHA-1 functions. Keys, signatures and the expected record come from the test
 * helpers, so the code under test is compared with results it did not produce itself. The small
 * wrappers below turn Qt byte arrays into the raw pointers and lengths that the verifier takes.
 */
#include "RsaPublicKey.h"
#include "UpgradeTestKeys.h"
#include "ZAVHashContext.h"
#include "ZAVTestUtil.h"

#include <QtEndian>

#include <cstring>
#include <gtest/gtest.h>

using namespace upgradetest;

namespace {

RsaPublicKey Record(const QString &privatePem)
{
    RsaPublicKey key;
    // A fatal assertion cannot be used in a function that returns a value, so a failed conversion
    // is recorded here and the test goes on with the key as it stands.
    EXPECT_TRUE(RsaPublicKeyFromDer(PublicKeyDer(privatePem), &key));
    return key;
}

QByteArray Digest(const QByteArray &data)
{
    uint8_t out[32];
    EXPECT_NE(Sha256Hash(data.constData(), static_cast<size_t>(data.size()), out), nullptr);
    return QByteArray(reinterpret_cast<const char *>(out), 32);
}

int Verify(const RsaPublicKey &key, const QByteArray &sig, const QByteArray &digest)
{
    // Both lengths are taken from the arrays and passed on unchecked, so refusing a wrong size is
    // left to RsaVerify. It returns 1 for a match and 0 for a refusal.
    return RsaVerify(key, reinterpret_cast<const uint8_t *>(sig.constData()), sig.size(),
                     reinterpret_cast<const uint8_t *>(digest.constData()), digest.size());
}

} // namespace

TEST(RsaVerify, AcceptsExactlyThePkcs1Sha256Encoding)
{
    const RsaPublicKey key = Record(Keys().set1Prak);
    const QByteArray digest = Digest("the header bytes");
    EXPECT_EQ(Verify(key, SignDigest(Keys().set1Prak, digest, "pkcs1"), digest), 1);
    // Neither a bare digest under type-1 padding nor a DigestInfo without its NULL parameters.
    EXPECT_EQ(Verify(key, SignDigest(Keys().set1Prak, digest, "raw"), digest), 0);
    EXPECT_EQ(Verify(key, SignDigest(Keys().set1Prak, digest, "no-null"), digest), 0);
    // A correctly encoded signature by another key must fail, as must a genuine signature held
    // against another digest: key, encoding and digest all have to agree.
    EXPECT_EQ(Verify(key, SignDigest(Keys().rogue, digest, "pkcs1"), digest), 0);
    EXPECT_EQ(Verify(key, SignDigest(Keys().set1Prak, digest, "pkcs1"), Digest("other bytes")), 0);
}

TEST(RsaVerify, ExponentThreeKeysVerify)
{
    const RsaPublicKey key = Record(Keys().exponent3);
    // Confirms that the record really holds exponent 3, so that the verification below exercises
    // that case.
    EXPECT_EQ(key.exponent, 3);
    const QByteArray digest = Digest("payload");
    EXPECT_EQ(Verify(key, SignDigest(Keys().exponent3, digest, "pkcs1"), digest), 1);
}

TEST(RsaVerify, GuardsRefuseBeforeAnyArithmetic)
{
    const RsaPublicKey good = Record(Keys().set1Prak);
    const QByteArray digest = Digest("guarded");
    const QByteArray sig = SignDigest(Keys().set1Prak, digest, "pkcs1");
    // The untouched inputs must pass first; otherwise the zeros below could come from a bad key or
    // signature instead of the one thing each case changes.
    ASSERT_EQ(Verify(good, sig, digest), 1);

    RsaPublicKey words = good;
    // The length counts 32-bit words: 64 of them make 2048 bits, so 63 is one word short although
    // the modulus itself is unchanged.
    words.len = 63;
    EXPECT_EQ(Verify(words, sig, digest), 0);
    RsaPublicKey exponent = good;
    exponent.exponent = 5;
    EXPECT_EQ(Verify(exponent, sig, digest), 0);
    // Only the stated length is wrong here, as the buffer still holds the whole signature; the
    // next call does the same with the digest's 32 bytes.
    EXPECT_EQ(RsaVerify(good, reinterpret_cast<const uint8_t *>(sig.constData()), 255,
                        reinterpret_cast<const uint8_t *>(digest.constData()), 32),
              0);
    EXPECT_EQ(RsaVerify(good, reinterpret_cast<const uint8_t *>(sig.constData()), 256,
                        reinterpret_cast<const uint8_t *>(digest.constData()), 31),
              0);
    EXPECT_EQ(RsaVerify(good, nullptr, 256, reinterpret_cast<const uint8_t *>(digest.constData()), 32), 0);
}

TEST(RsaVerify, StoredRecordMatchesAnIndependentComputation)
{
    // n as little-endian words, n0inv = -1/n mod 2^32 and rr = 2^4096 mod n, as a Python reader
    // computes them from the openssl key.
    const QByteArray expected = KeyRecord(Keys().set2Rrak);
    // 4 bytes each for the length and n0inv, 256 each for n and rr, and 4 for the exponent: 4 + 4
    // + 256 + 256 + 4 = 524.
    ASSERT_EQ(expected.size(), 524);
    const RsaPublicKey key = Record(Keys().set2Rrak);
    // Fields are written one at a time in little-endian order, so the comparison depends neither
    // on the host's byte order nor on padding in the struct. The last words, i = 63, land at 260
    // for n and 516 for rr, right before the next field.
    QByteArray ours(524, '\0');
    qToLittleEndian<qint32>(key.len, ours.data());
    qToLittleEndian<quint32>(key.n0inv, ours.data() + 4);
    for (int i = 0; i < 64; ++i) {
        qToLittleEndian<quint32>(key.n[i], ours.data() + 8 + 4 * i);
        qToLittleEndian<quint32>(key.rr[i], ours.data() + 264 + 4 * i);
    }
    qToLittleEndian<qint32>(key.exponent, ours.data() + 520);
    EXPECT_EQ(ours.toHex(), expected.toHex());
}

TEST(RsaVerify, OnlyTwoThousandBitRsaKeysAreStored)
{
    const QString dir = NewDir();
    QByteArray err;
    // The key files must exist before the refusals below mean anything, so a failing openssl run
    // ends the test here.
    ASSERT_EQ(zavtest::RunProgram("openssl", {"genrsa", "-out", dir + "/small.pem", "1024"}, nullptr, &err), 0);
    ASSERT_EQ(zavtest::RunProgram("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                              "-out", dir + "/ec.pem"},
                                  nullptr, &err),
              0);
    RsaPublicKey key;
    EXPECT_FALSE(RsaPublicKeyFromDer(PublicKeyDer(dir + "/small.pem"), &key));
    EXPECT_FALSE(RsaPublicKeyFromDer(PublicKeyDer(dir + "/ec.pem"), &key));
    EXPECT_FALSE(RsaPublicKeyFromDer(QByteArray("\x30\x03\x02\x01\x01", 5), &key));
    // A valid key followed by one extra byte is refused too: the DER has to fill the input
    // exactly.
    EXPECT_FALSE(RsaPublicKeyFromDer(PublicKeyDer(Keys().set1Prak) + 'x', &key));
    EXPECT_FALSE(RsaPublicKeyFromDer(QByteArray(), &key));
}

TEST(ImageHashes, MatchTheStandardVectorsWholeAndInChunks)
{
    // Function pointers send both algorithms through the same loop; size limits each comparison to
    // the digest's own length, 20 or 32 bytes of the shared buffer.
    struct Case
    {
        bool (*init)(ZAVHashContext *);
        void (*update)(ZAVHashContext *, const void *, size_t);
        const uint8_t *(*final)(ZAVHashContext *);
        uint8_t *(*hash)(const void *, size_t, uint8_t *);
        int size;
        const char *abc;
        const char *twoBlocks; // "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
    };
    const Case cases[] = {
        {Sha256Init, Sha256Update, Sha256Final, Sha256Hash, 32,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Sha1Init, Sha1Update, Sha1Final, Sha1Hash, 20, "a9993e364706816aba3e25717850c26c9cd0d89d",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    // These 56 bytes need a second block: with the padding byte and the 8-byte length they come to
    // 65, one more than a 64-byte block holds.
    const QByteArray message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (const Case &c : cases) {
        uint8_t out[32] = {};
        ASSERT_EQ(c.hash("abc", 3, out), out);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out), c.size).toHex(), QByteArray(c.abc));

        ZAVHashContext ctx;
        ASSERT_TRUE(c.init(&ctx));
        // Steps of 5 never line up with the 64-byte block: eleven calls pass 5 bytes and the last,
        // at i = 55, passes 1.
        for (int i = 0; i < message.size(); i += 5)
            c.update(&ctx, message.constData() + i, static_cast<size_t>(std::min(5, message.size() - i)));
        const uint8_t *digest = c.final(&ctx);
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(digest), c.size).toHex(), QByteArray(c.twoBlocks));
        // The count is read after the final step and must still be 56, so padding may not be
        // included in it.
        EXPECT_EQ(ctx.Count(), static_cast<uint64_t>(message.size()));
    }
}
