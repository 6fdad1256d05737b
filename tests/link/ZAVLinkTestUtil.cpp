/*
 * Runs a V1 and a V3 decoder over the same bytes and records their output, and calls a Python
 * script as the reference codec. Both decoders share one raw recorder, which can feed payloads on
 * to another target. Frames pass to and from the script as hex text.
 */
#include "ZAVLinkTestUtil.h"

#include "ZAVTestUtil.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace linktest {

void RawRecorder::Feed(const uint8_t *data, int32_t length)
{
    payloads.append(QByteArray(reinterpret_cast<const char *>(data), length));
    // Recorded before it is fed on, since the target may be the very decoder now calling, which is
    // then re-entered.
    if (feedBackTo)
        feedBackTo->Feed(data, length);
}

BothDecoders::BothDecoders()
{
    v1.SetListener(v1Listener);
    v3.SetListener(v3Listener);
    v1.SetRawListener(&raw);
    v3.SetRawListener(&raw);
}

void BothDecoders::Feed(const uint8_t *data, int32_t length)
{
    v1.Feed(data, length);
    v3.Feed(data, length);
}

void BothDecoders::FeedInBlocks(const QByteArray &bytes, const std::vector<int> &sizes)
{
    int at = 0;
    for (int size : sizes) {
        // Clipped to what is left: sizes {4, 300} over 10 bytes give blocks of 4 and 6.
        const int n = std::min(size, bytes.size() - at);
        Feed(bytes.mid(at, n));
        at += n;
    }
    if (at < bytes.size())
        Feed(bytes.mid(at));
}

QByteArray FromHex(const char *spaced)
{
    return QByteArray::fromHex(QByteArray(spaced).replace(' ', ""));
}

QList<QByteArray> Frames(const std::vector<ZAVCommand> &commands)
{
    QList<QByteArray> out;
    for (const auto &c : commands)
        out.append(c.frame);
    return out;
}

QList<QByteArray> PyPack(const QJsonArray &fieldSets)
{
    QByteArray out, err;
    const int rc = zavtest::RunPython("devsim/zavframes.py", {"pack"}, &out, &err,
                                      QJsonDocument(fieldSets).toJson(QJsonDocument::Compact));
    EXPECT_EQ(rc, 0) << err.constData();
    QList<QByteArray> frames;
    // Output ending in a newline splits into a last empty piece, which is no frame.
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            frames.append(QByteArray::fromHex(line.trimmed()));
    return frames;
}

QJsonArray PyDecode(const QByteArray &stream)
{
    QByteArray out, err;
    const int rc = zavtest::RunPython("devsim/zavframes.py", {"decode"}, &out, &err, stream.toHex());
    EXPECT_EQ(rc, 0) << err.constData();
    return QJsonDocument::fromJson(out).array();
}

} // namespace linktest
