/*
 * Builds signed image containers with MakeImage, damages or misdescribes some, and checks what the
 * verifier and the chunk readers make of each. A container is a header with a chunk table from
 * byte 192, a 256-byte signature and then the payload; the signature covers the header, and a
 * digest in the header covers the payload. Two key sets are tried in turn, and many cases compare
 * the printed text exactly, as it shows which set failed and why. The key store outlives each
 * test, so an overridden key has to be put back.
 */
#include "UpgradeTestKeys.h"
#include "ZAVKeyStore.h"
#include "ZAVSignedImage.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace upgradetest;

namespace {

const QByteArray kConfig = "<firmware><device><release version=\"01.02.0003\"/></device></firmware>";
// A chunk behind the configuration shows that payload extraction stops at the first chunk's end.
const QByteArray kSecondChunk = "second chunk bytes";

class SignedImage : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Keys(); }

    // An empty key selects the first set's PRAK key. No writer options are passed, so the size
    // fields agree with the contents.
    static QByteArray Good(const QString &auth = "PRAK", const QString &key = QString())
    {
        return MakeImage({key.isEmpty() ? Keys().set1Prak : key, auth, "cfg", {kConfig, kSecondChunk}, {}});
    }

    // Runs the check and returns what it printed.
    static std::string Check(const QByteArray &image, bool *ok)
    {
        // gtest allows one stdout capture at a time, so Check must not be called inside another
        // capture.
        testing::internal::CaptureStdout();
        *ok = IsFileSignCheckOk(image);
        return testing::internal::GetCapturedStdout();
    }
};

// data() detaches the array from copies sharing its bytes, so patching a case's image leaves the
// original unchanged. The four bytes from offset must lie inside the array.
void PutLe32(QByteArray &b, int offset, uint32_t v)
{
    qToLittleEndian<quint32>(v, b.data() + offset);
}

uint32_t Le32(const QByteArray &b, int offset)
{
    return qFromLittleEndian<quint32>(b.constData() + offset);
}

} // namespace

TEST_F(SignedImage, EachKeyIsAcceptedUnderItsOwnIdAndTheFirstChunkIsThePayload)
{
    // The key id is printed as a little-endian number: "rrak" is the bytes 72 72 61 6b, hence
    // 0x6b617272. Upper and lower case make different ids.
    struct Case
    {
        const char *auth;
        QString key;
        std::string printed;
    };
    // The second set is only tried after the first one failed, and says why the first failed.
    const Case cases[] = {
        {"PRAK", Keys().set1Prak, ""},
        {"RRAK", Keys().set1Rrak, ""},
        {"PRAK", Keys().set2Prak, "failed to auth the image: \n"},
        {"rrak", Keys().set2Rrak, "invalid auth key: 0x6b617272\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.auth);
        const QByteArray image = Good(c.auth, c.key);
        bool ok = false;
        EXPECT_EQ(Check(image, &ok), c.printed);
        EXPECT_TRUE(ok);
        EXPECT_EQ(GetSignFilePayload(image), kConfig);
        EXPECT_EQ(GetCheckedCfgData(image), kConfig);
    }
}

TEST_F(SignedImage, KeysAreNeverBorrowedAcrossIdsOrSets)
{
    struct Case
    {
        const char *auth;
        QString key;
        std::string printed;
    };
    // Each text reads as first set, second set, final verdict. An id unknown to a set gives
    // "invalid auth key"; a known id with the wrong key gives "failed to auth".
    const Case cases[] = {
        // "RRAK" exists only in the first set, "rrak" only in the second.
        {"RRAK", Keys().set2Rrak,
         "failed to auth the image: \ninvalid auth key: 0x4b415252\nfailed to verify the image: \n"},
        {"rrak", Keys().set1Rrak,
         "invalid auth key: 0x6b617272\nfailed to auth the image: \nfailed to verify the image: \n"},
        {"PRAK", Keys().set1Rrak,
         "failed to auth the image: \nfailed to auth the image: \nfailed to verify the image: \n"},
        {"PRAK", Keys().rogue,
         "failed to auth the image: \nfailed to auth the image: \nfailed to verify the image: \n"},
        {"XRAK", Keys().set1Prak,
         "invalid auth key: 0x4b415258\ninvalid auth key: 0x4b415258\nfailed to verify the image: \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.auth);
        bool ok = true;
        EXPECT_EQ(Check(Good(c.auth, c.key), &ok), c.printed);
        EXPECT_FALSE(ok);
    }
}

TEST_F(SignedImage, TamperedCopiesAreRefused)
{
    const QByteArray good = Good();
    // Offset 16 holds the header size, so the cases find the signature and the payload whatever
    // the length of the chunk table.
    const int headerSize = static_cast<int>(Le32(good, 16));
    const int payloadStart = headerSize + 256;
    struct Case
    {
        const char *what;
        std::function<QByteArray(QByteArray)> change;
        std::string printed; // "*" when only the outcome matters
    };
    // The rows expecting no text are turned away on length, magic or size sums, with no key
    // message. The "*" rows change signed bytes or the signature itself, so both sets refuse them.
    // Setting byte 40 to R turns PRAK into RRAK, a known id whose key did not sign this image. A
    // payload change leaves the signature good and is caught by the digest.
    const Case cases[] = {
        {"empty", [](QByteArray) { return QByteArray(); }, ""},
        {"only the fixed header", [](QByteArray b) { return b.left(192); }, ""},
        {"one byte short", [](QByteArray b) { b.chop(1); return b; }, ""},
        {"one byte more", [](QByteArray b) { return b + 'x'; }, ""},
        {"total size field", [](QByteArray b) { PutLe32(b, 8, Le32(b, 8) + 1); return b; }, ""},
        {"sizes do not add up", [](QByteArray b) { PutLe32(b, 24, Le32(b, 24) - 1); return b; }, ""},
        {"magic", [](QByteArray b) { b[2] = 'X'; return b; }, ""},
        {"image name", [](QByteArray b) { b[64] = 'X'; return b; }, "*"},
        {"chunk table", [](QByteArray b) { PutLe32(b, 200, 3); return b; }, "*"},
        {"payload digest", [](QByteArray b) { b[170] = static_cast<char>(b[170] ^ 1); return b; }, "*"},
        {"auth key id", [](QByteArray b) { b[40] = 'R'; return b; }, "*"},
        {"signature bit", [=](QByteArray b) { b[headerSize + 100] = static_cast<char>(b[headerSize + 100] ^ 0x10); return b; }, "*"},
        {"signature zero", [=](QByteArray b) { b.replace(headerSize, 256, QByteArray(256, '\0')); return b; }, "*"},
        {"signature above the modulus", [=](QByteArray b) { b.replace(headerSize, 256, QByteArray(256, '\xff')); return b; }, "*"},
        {"payload byte", [=](QByteArray b) { b[payloadStart + 3] = static_cast<char>(b[payloadStart + 3] ^ 1); return b; },
         "failed: payload digest is not consistent\n"},
        {"last payload byte", [](QByteArray b) { b[b.size() - 1] = static_cast<char>(b[b.size() - 1] ^ 0x80); return b; },
         "failed: payload digest is not consistent\n"},
    };
    // The untouched image must pass first, or the refusals below would prove nothing.
    bool ok = false;
    ASSERT_EQ(Check(good, &ok), "");
    ASSERT_TRUE(ok);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string printed = Check(c.change(good), &ok);
        EXPECT_FALSE(ok);
        if (c.printed != "*")
            EXPECT_EQ(printed, c.printed);
        else
            EXPECT_NE(printed.find("failed to verify the image: \n"), std::string::npos) << printed;
    }
}

TEST_F(SignedImage, SignedButHostileLayoutsAreRefused)
{
    const QByteArray payload = kConfig + kSecondChunk;
    struct Case
    {
        const char *what;
        QStringList options;
    };
    // The signature matches these altered fields, so the layout checks have to refuse them. In the
    // wrapping case 4294967040 is 2^32 - 256 and the payload size is 512 too large; together they
    // come to +256, the real signature block, so a 32-bit sum equals the true total.
    const Case cases[] = {
        // The chunk table would lie in the signature, outside the signed bytes.
        {"chunk table past the signed header", {"--header-size", "192"}},
        {"chunk count beyond the header", {"--chunk-count", "2147483647"}},
        {"signature block shorter than a signature", {"--sig-size", "128"}},
        // hs + ss + ps equals the total only modulo 2^32.
        {"size fields that wrap around 32 bits",
         {"--sig-size", "4294967040", "--sig-block", "256", "--payload-size", QString::number(payload.size() + 512)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray image = MakeImage({Keys().set1Prak, "PRAK", "cfg", {kConfig, kSecondChunk}, c.options});
        // An empty image would be refused as well, so a writer failure must stop here or the case
        // would pass for the wrong reason.
        ASSERT_FALSE(image.isEmpty());
        bool ok = true;
        Check(image, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(GetCheckedCfgData(image).isEmpty());
    }
}

// These images pass the signature check and still yield no payload, so a true result does not
// promise one. Code that reads the configuration must also handle an empty array.
TEST_F(SignedImage, PayloadIsOnlyTakenFromAChunkInsideTheContainer)
{
    struct Case
    {
        const char *what;
        QStringList options;
    };
    // Sound signatures over a chunk table that describes no usable first chunk.
    const Case cases[] = {
        {"first chunk larger than the payload", {"--first-chunk-size", "100000"}},
        {"no chunks", {"--chunk-count", "0"}},
        {"negative chunk count", {"--chunk-count", "-1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray image = MakeImage({Keys().set1Prak, "PRAK", "cfg", {kConfig, kSecondChunk}, c.options});
        bool ok = false;
        Check(image, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(GetSignFilePayload(image).isEmpty());
        EXPECT_TRUE(GetCheckedCfgData(image).isEmpty());
    }
}

TEST_F(SignedImage, AMissingOrUnusableKeySettingRefusesWithoutCrashing)
{
    const QString name = SettingName("set1_PRAK");
    // Read the key before overriding it, as other tests need it too. The checks in between are
    // EXPECT, which carry on after a failure, so the restore at the end is reached.
    const QByteArray saved = ZAVKeyStore::Key(name);
    const QByteArray image = Good();
    bool ok = false;

    ZAVKeyStore::SetOverride(name, QByteArray()); // no override and nothing in the file
    // A missing key reports like a bad signature, not like an unknown id. The second failure comes
    // from the second set's PRAK key, which did not sign the image.
    EXPECT_EQ(Check(image, &ok), "failed to auth the image: \nfailed to auth the image: \nfailed to verify the image: \n");
    EXPECT_FALSE(ok);

    // The last value is the start of a real key: 200 base64 characters decode to 150 bytes, too
    // few for a 256-byte modulus.
    for (const QByteArray &bad : {QByteArray("not a key"), QByteArray("AAAA"),
                                  PublicKeyBase64(Keys().set1Prak).left(200)}) {
        ZAVKeyStore::SetOverride(name, bad);
        Check(image, &ok);
        EXPECT_FALSE(ok) << bad.constData();
    }

    ZAVKeyStore::SetOverride(name, saved);
    Check(image, &ok);
    EXPECT_TRUE(ok);
}

TEST_F(SignedImage, NameIsTestedOnlyWhenGiven)
{
    const QByteArray image = Good();
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.constData());
    const auto size = static_cast<uint32_t>(image.size());

    testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyImage(bytes, size, "cfg"), 0);
    EXPECT_EQ(VerifyImage(bytes, size, nullptr), 0);
    // On success the header check returns the length of header plus signature, which is where the
    // payload begins, and not 0.
    EXPECT_EQ(VerifyImageHeader(bytes, size, "cfg"), static_cast<int>(Le32(image, 16)) + 256);
    // "cf" is a prefix of the real name, so the name must match in full. The mismatch is printed
    // once for each key set, then the requested name; with no name that last line ends after the
    // colon and space.
    EXPECT_EQ(VerifyImage(bytes, size, "cfh"), -1);
    EXPECT_EQ(VerifyImage(bytes, size, "cf"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "wrong image name\nwrong image name\nfailed to verify the image: cfh\n"
              "wrong image name\nwrong image name\nfailed to verify the image: cf\n");
}

TEST_F(SignedImage, VerifyImageReportsEachFailureByItsCode)
{
    QByteArray image = Good();
    const auto size = static_cast<uint32_t>(image.size());
    testing::internal::CaptureStdout();
    // The last byte belongs to the payload, so the header still verifies and the digest differs,
    // giving -3.
    image[image.size() - 1] = static_cast<char>(image[image.size() - 1] ^ 1);
    EXPECT_EQ(VerifyImage(reinterpret_cast<const uint8_t *>(image.constData()), size, nullptr), -3);
    EXPECT_EQ(VerifyImage(reinterpret_cast<const uint8_t *>(image.constData()), 100, nullptr), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("failed: payload digest is not consistent\n"), std::string::npos);
    EXPECT_NE(printed.find("too short image size"), std::string::npos);

    // Signed with a payload size field larger than the payload actually present.
    const QByteArray shortPayload = MakeImage({Keys().set1Prak, "PRAK", "", {kConfig}, {"--payload-size", "100000"}});
    // The signed header passes, but the payload is shorter than the 100000 bytes it promises, so
    // no digest is there to compare and the code is -2, not -3.
    testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyImage(reinterpret_cast<const uint8_t *>(shortPayload.constData()),
                          static_cast<uint32_t>(shortPayload.size()), nullptr),
              -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to calculate payload digest\n");
}

TEST_F(SignedImage, ChunkLookupsStayInsideTheSignedHeaderAndTheContainer)
{
    const QList<QByteArray> chunks{"alpha", "bravo!", "charlie--"};
    const QByteArray image = MakeImage({Keys().set1Prak, "PRAK", "", chunks, {}});
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.constData());
    const auto size = static_cast<uint32_t>(image.size());

    for (int i = 0; i < chunks.size(); ++i) {
        ImageChunkEntry entry;
        const uint8_t *data = nullptr;
        ASSERT_TRUE(GetImageChunk(bytes, size, i, &entry, &data));
        // The writer numbers chunks from 0x100 up, so id 0x102 is index 2.
        EXPECT_EQ(entry.chunkId, 0x100u + i);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(entry.size)), chunks.at(i));
    }
    EXPECT_FALSE(GetImageChunk(bytes, size, 3, nullptr, nullptr));
    EXPECT_FALSE(GetImageChunk(bytes, size, -1, nullptr, nullptr));

    ImageChunkEntry found;
    const uint8_t *data = nullptr;
    ASSERT_TRUE(FindImageChunk(bytes, size, 0x102, &found, &data));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(found.size)), chunks.at(2));
    EXPECT_FALSE(FindImageChunk(bytes, size, 0x7, nullptr, nullptr));

    // No signature check runs before these lookups, so they must check bounds themselves. A header
    // size of 192 ends the signed header where the chunk table starts, leaving no entry inside it.
    const QByteArray outside = MakeImage({Keys().set1Prak, "PRAK", "", chunks, {"--header-size", "192"}});
    EXPECT_FALSE(GetImageChunk(reinterpret_cast<const uint8_t *>(outside.constData()),
                               static_cast<uint32_t>(outside.size()), 0, nullptr, nullptr));
    const QByteArray beyond = MakeImage({Keys().set1Prak, "PRAK", "", chunks, {"--first-chunk-size", "100000"}});
    EXPECT_FALSE(GetImageChunk(reinterpret_cast<const uint8_t *>(beyond.constData()),
                               static_cast<uint32_t>(beyond.size()), 0, nullptr, nullptr));
    // The id exists, but finding by id applies the same bound as indexing.
    EXPECT_FALSE(FindImageChunk(reinterpret_cast<const uint8_t *>(beyond.constData()),
                                static_cast<uint32_t>(beyond.size()), 0x100, nullptr, nullptr));
}
