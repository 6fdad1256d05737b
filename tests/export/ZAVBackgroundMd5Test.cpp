#include "ExportTestUtil.h"
#include "ZAVBackgroundMd5.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>

#include <memory>
#include <vector>

namespace {

using exporttest::Pattern;

QString Hex(const QByteArray &digest)
{
    return QString::fromLatin1(digest.toHex());
}

// The digest worked out beside the caller is the digest of the whole message, however it comes
// in chunks (more than the queue holds included, so the caller is held back on the way), and each
// Finish or Reset starts the next message afresh.
TEST(ZAVBackgroundMd5Test, DigestIsTheWholeMessagesWhateverItsChunks)
{
    const int big = int(ZAVBackgroundMd5::kMaxQueuedBytes) * 2 + 12345;
    const QByteArray message = Pattern(big, 7);
    struct Case
    {
        const char *name;
        std::vector<int> chunks; // sizes; the last chunk takes the rest
    };
    const std::vector<Case> cases = {
        {"one chunk", {}},
        {"one byte, then the rest", {1}},
        {"chunks of 64 KiB", std::vector<int>(big / 65536, 65536)},
        {"a chunk larger than the queue, then small ones", {int(ZAVBackgroundMd5::kMaxQueuedBytes) + 1, 3, 5000}},
        {"empty chunks between", {0, 100, 0, 0, 4096}},
    };
    ZAVBackgroundMd5 md5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int at = 0;
        for (const int size : c.chunks) {
            md5.Add(message.mid(at, size));
            at += size;
        }
        md5.Add(message.mid(at));
        EXPECT_EQ(Hex(md5.Finish()), exporttest::Md5(message));
    }
    EXPECT_EQ(Hex(md5.Finish()), exporttest::Md5(QByteArray())) << "a message with no bytes";

    // A message dropped half-way leaves nothing of itself in the next one.
    md5.Add(Pattern(3 << 20, 1));
    md5.Reset();
    md5.Add(message.left(1000));
    EXPECT_EQ(Hex(md5.Finish()), exporttest::Md5(message.left(1000)));
}

// A digest handed on before its hashing ends is still the whole message's: every copy, every time,
// while the next message goes to a hasher of its own.
TEST(ZAVBackgroundMd5Test, APendingDigestIsTheMessagesOnceHashed)
{
    const QByteArray first = Pattern(int(ZAVBackgroundMd5::kMaxQueuedBytes) + 4321, 3);
    const QByteArray second = Pattern(1 << 20, 5);
    auto md5 = std::make_unique<ZAVBackgroundMd5>();
    for (int at = 0; at < first.size(); at += 1 << 18)
        md5->Add(first.mid(at, 1 << 18));
    const ZAVPendingMd5 pending(std::move(md5));
    const ZAVPendingMd5 copy = pending;
    ZAVBackgroundMd5 next;
    next.Add(second);
    EXPECT_EQ(Hex(copy.Value()), exporttest::Md5(first));
    EXPECT_EQ(Hex(pending.Value()), exporttest::Md5(first)) << "asked again";
    EXPECT_EQ(Hex(next.Finish()), exporttest::Md5(second));
    EXPECT_TRUE(ZAVPendingMd5().IsNull());
    EXPECT_TRUE(ZAVPendingMd5().Value().isEmpty());
}

} // namespace
