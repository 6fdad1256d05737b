/*
 * Builds signed images in memory and streams them through an ImageVerifier, checking return codes
 * and printed text. A verifier is named by Init, fed by repeated Update calls and judged by
 * Finish. Update answers for the header, while a short or altered payload shows only in Finish.
 * Every test uses fresh verifiers, since parsed header state carries over from one Update to the
 * next.
 */
#include "ImageVerifier.h"
#include "UpgradeTestKeys.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <string>

using namespace upgradetest;

namespace {

class StreamingVerifier : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Keys(); }

    static QByteArray Image(const QStringList &options = {})
    {
        QByteArray payload;
        for (int i = 0; i < 1000; ++i)
            payload.append(static_cast<char>(i * 7));
        return MakeImage({Keys().set1Prak, "PRAK", "fw.bin", {payload}, options});
    }

    static int PayloadStart(const QByteArray &image)
    {
        // The payload's place is computed, not fixed: the little-endian header size stored at byte
        // 16, plus 256 bytes. A size of 512 would put the payload at 768.
        return static_cast<int>(qFromLittleEndian<quint32>(image.constData() + 16)) + 256;
    }

    static int Feed(ImageVerifier &v, const QByteArray &bytes, int from, int count)
    {
        return v.Update(reinterpret_cast<const uint8_t *>(bytes.constData()) + from, static_cast<uint32_t>(count));
    }
};

} // namespace

TEST_F(StreamingVerifier, AcceptsThePayloadInChunksAndIgnoresSurplus)
{
    const QByteArray image = Image();
    const int start = PayloadStart(image);
    ImageVerifier v;
    ASSERT_EQ(v.Init("fw.bin"), 0);
    // This buffer crosses the border: the ten payload bytes behind the header must already enter
    // the digest, or Finish would fail.
    ASSERT_EQ(Feed(v, image, 0, start + 10), 0);
    for (int at = start + 10; at < image.size(); at += 97)
        ASSERT_EQ(Feed(v, image, at, std::min(97, image.size() - at)), 0);
    const QByteArray surplus(64, 'z');
    EXPECT_EQ(Feed(v, surplus, 0, surplus.size()), 0);
    EXPECT_EQ(v.Finish(), 0);
}

TEST_F(StreamingVerifier, AShortFirstBufferLeavesItWaitingForTheHeader)
{
    const QByteArray image = Image();
    ImageVerifier v;
    ASSERT_EQ(v.Init("fw.bin"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Feed(v, image, 0, PayloadStart(image) - 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "too short image sizefailed to verify image hader\n");
    // The refused buffer left nothing behind, so the same verifier takes the image again from byte
    // 0, not from where the first call stopped.
    EXPECT_EQ(Feed(v, image, 0, image.size()), 0);
    EXPECT_EQ(v.Finish(), 0);
}

TEST_F(StreamingVerifier, EachFailureHasItsCode)
{
    const QByteArray image = Image();
    const int start = PayloadStart(image);

    testing::internal::CaptureStdout();
    ImageVerifier early;
    EXPECT_EQ(early.Init(nullptr), -1);
    ASSERT_EQ(early.Init("fw.bin"), 0);
    EXPECT_EQ(early.Finish(), -1);

    ImageVerifier wrongName;
    ASSERT_EQ(wrongName.Init("other.bin"), 0);
    EXPECT_EQ(Feed(wrongName, image, 0, image.size()), -1);

    ImageVerifier shortData;
    ASSERT_EQ(shortData.Init("fw.bin"), 0);
    ASSERT_EQ(Feed(shortData, image, 0, image.size() - 1), 0);
    EXPECT_EQ(shortData.Finish(), -2);

    QByteArray tampered = image;
    // One flipped bit leaves the length and the signed header intact, so Update still returns 0
    // and only the digest comparison in Finish gives -3.
    tampered[start + 500] = static_cast<char>(tampered[start + 500] ^ 4);
    ImageVerifier changed;
    ASSERT_EQ(changed.Init("fw.bin"), 0);
    ASSERT_EQ(Feed(changed, tampered, 0, tampered.size()), 0);
    EXPECT_EQ(changed.Finish(), -3);

    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "must set image name for verification\n"
              "haven't parsed header\n"
              "wrong image name\nfailed to verify image hader\n"
              "failed: image data is not enough\n"
              "failed: payload digest is not consistent\n");
}

TEST_F(StreamingVerifier, AHeaderLargerThanItsCopyIsRefused)
{
    // 192 fixed bytes, one chunk entry and 288 bytes of padding: a 512-byte signed header.
    const QByteArray image = Image({"--header-pad", "288"});
    ImageVerifier v;
    ASSERT_EQ(v.Init("fw.bin"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Feed(v, image, 0, image.size()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to verify image hader\n");
    // A refused header counts as none parsed, hence -1 and not the -2 of missing data.
    EXPECT_EQ(v.Finish(), -1);
}
