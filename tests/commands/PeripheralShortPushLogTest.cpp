// Pushes too short for their records are dropped with one log line each, read back from this
// run's log file by the independent reader; a push long enough writes none.
#include "LogTestUtil.h"
#include "PeripheralSetFixture.h"
#include "ZAVAdsbCommandSet.h"
#include "ZAVHealthSystemCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVModkitCommandSet.h"
#include "ZAVPerceiveCommandSet.h"
#include "ZAVSdkCommandSet.h"

namespace {

const MODULE_ID kHost(10, 0);

class ShortPushLog : public modtest::PeripheralSetTest
{
};

// Sends pushes that are too short to five command sets and expects one line for each row, with the
// byte counts in the text. The sets are all built on the same io, so every push passes all of
// them, and a line from the wrong set would carry another module name.
TEST_F(ShortPushLog, EveryShortPushWritesOneLine)
{
    logtest::EnsureLogger();
    const auto yes = [] { return true; };
    ZAVModkitCommandSet modkit(kHost, MODULE_ID(4, 0), io, yes);
    ZAVAdsbCommandSet adsb(kHost, MODULE_ID(31, 1), io, yes);
    ZAVPerceiveCommandSet perceive(kHost, MODULE_ID(18, 4), io, yes);
    ZAVHealthSystemCommandSet health(kHost, MODULE_ID(29, 0), io, yes);
    ZAVSdkCommandSet sdk(kHost, MODULE_ID(17, 4), io, yes);
    // The SDK pushes reach their listener whole; its readers write the lines.
    QObject::connect(&sdk, &ZAVSdkCommandSet::PushUploadFile,
                     [](uint32_t, const std::vector<char> &p) {
                         // The returned chunk is not looked at; the call is made for the line that
                         // the reader logs.
                         ZAVSdkFileChunk chunk;
                         ZAVSdkReadFileChunk(p, chunk);
                     });
    QObject::connect(&sdk, &ZAVSdkCommandSet::PushUploadData,
                     [](uint32_t, const std::vector<char> &p) { ZAVSdkReadUploadData(p); });

    struct Case
    {
        int cmdSet;
        int cmdId;
        QByteArray payload;
        QByteArray module;
        QByteArray text;
    };
    // Payloads are hex text, so this is one zero byte and z.repeated(63) is a payload of 63 bytes.
    const QByteArray z = "00";
    // Where the text names a minimum, the payload is one byte below it. The data block announces
    // 05000000, that is 5 bytes, but carries the two bytes aabb; the end chunk is 1 + 48 = 49
    // bytes long.
    const Case cases[] = {
        {0x3C, 0x10, z.repeated(63), "ZAVModkitCommandSet", "status push too short | bytes: 63 of 64"},
        {0x11, 0x0E, z.repeated(49), "ZAVAdsbCommandSet", "statistics-log chunk too short | bytes: 49 of 50"},
        {0x11, 0x0F, z.repeated(273), "ZAVAdsbCommandSet", "flash-log chunk too short | bytes: 273 of 274"},
        {0x24, 0x24, "210000", "ZAVPerceiveCommandSet", "distance-test push too short | bytes: 3 of 4"},
        {0x21, 0x06, z.repeated(8), "ZAVHealthSystemCommandSet", "health report holds no entry | bytes: 8"},
        {0x21, 0x06, z.repeated(2), "ZAVHealthSystemCommandSet", "health report holds no entry | bytes: 2"},
        {0x49, 0x0E, "02" "00000000" "05000000" "aabb", "ZAVSdkReadFileChunk",
         "data block runs past its push | position: 0 length: 5 carried: 2"},
        {0x49, 0x0E, "03" + z.repeated(48), "ZAVSdkReadFileChunk", "end chunk too short | bytes: 49"},
        {0x49, 0x0F, "01" "00" "0200" + z.repeated(23), "ZAVSdkReadUploadData", "event track size error, type = 1"},
        {0x49, 0x0F, "09", "ZAVSdkReadUploadData", "event track type error, type = 9"},
    };
    // Earlier tests of this program write to the same file: count from a line of our own on.
    const QByteArray start = "short-push-log-start";
    ZAV_LOG(Info) << start.constData();
    for (const Case &c : cases)
        Push(c.cmdSet, c.cmdId, c.payload, {3, 0});
    // Long enough: no line.
    Push(0x3C, 0x10, z.repeated(64), {3, 0});
    // One byte more than the 8 that still hold no entry.
    Push(0x21, 0x06, z.repeated(9), {3, 0});
    // The marker runs behind the pushes, so they have been handled before the log is read.
    Heard();

    QList<QByteArray> lines = logtest::StoredLines();
    // Drops everything before the start line; if that line is missing the list runs empty, and the
    // next check stops the test.
    while (!lines.isEmpty() && !lines.first().contains(start))
        lines.removeFirst();
    ASSERT_FALSE(lines.isEmpty()) << "start line not stored";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.constData());
        EXPECT_EQ(logtest::CountModuleLines(lines, c.module, c.text), 1);
    }
    // The text is given without its byte count, so a line for the 64-byte push would raise this to
    // 2.
    EXPECT_EQ(logtest::CountModuleLines(lines, "ZAVModkitCommandSet", "status push too short"), 1);
    // The two lines belong to the rows with 8 and 2 bytes, so the 9-byte report added none.
    EXPECT_EQ(logtest::CountModuleLines(lines, "ZAVHealthSystemCommandSet", "health report holds no entry"), 2);
}

} // namespace
