/*
 * Compares the raw bytes of the date, time and system-mode records with expected hex text, so
 * field order, widths, byte order and padding are all pinned at once. One test builds both date
 * records from the same local time; the other feeds the text field short, overlong and null input.
 * Nothing is sent: each record is built and dumped in memory.
 */
#include "ZAVGeneralRequests.h"

#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

// Dumps memory as it lies, two digits a byte, so compiler padding inside a record would show up as
// a mismatch.
QByteArray Hex(const void *record, size_t size)
{
    return QByteArray(static_cast<const char *>(record), static_cast<int>(size)).toHex();
}

TEST(GeneralRequests, DateAndTimeWithTheStandardOffset)
{
    struct Case
    {
        const char *zone;
        QDateTime local;
        const char *hex;
    };
    const QDate summer(2026, 7, 1), winter(2026, 1, 15);
    const Case cases[] = {
        // UTC+08:00 sends 480 minutes.
        {"Asia/Shanghai", QDateTime(winter, QTime(23, 59, 58), QTimeZone("Asia/Shanghai")), "ea07010f173b3ae001"},
        // Daylight saving time is not counted: Berlin is +60 in summer as in winter.
        {"Europe/Berlin", QDateTime(summer, QTime(12, 0, 0), QTimeZone("Europe/Berlin")), "ea0707010c00003c00"},
        {"Europe/Berlin", QDateTime(winter, QTime(12, 0, 0), QTimeZone("Europe/Berlin")), "ea07010f0c00003c00"},
        // West of UTC the offset is negative: -300 for New York in summer.
        {"America/New_York", QDateTime(summer, QTime(0, 0, 0), QTimeZone("America/New_York")), "ea070701000000d4fe"},
        {"UTC", QDateTime(winter, QTime(1, 2, 3), Qt::UTC), "ea07010f0102030000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        ASSERT_TRUE(c.local.isValid());
        const tagDATE_TIME_EX ex = tagDATE_TIME_EX::FromLocal(c.local);
        EXPECT_EQ(Hex(&ex, sizeof(ex)), QByteArray(c.hex));
        const tagDATE_TIME plain = tagDATE_TIME::FromLocal(c.local);
        // The plain record is the same without the two offset bytes: 7 bytes, 14 digits.
        EXPECT_EQ(Hex(&plain, sizeof(plain)), QByteArray(c.hex).left(14));
    }
}

TEST(GeneralRequests, SystemModeTextIsPaddedOrCut)
{
    const tagSYSTEM_MODE disk = tagSYSTEM_MODE::Make(tagSYSTEM_MODE::kDisk, "stop_disk");
    // Nine characters leave 23 of the 32 text bytes zero, hence 46 digits.
    EXPECT_EQ(Hex(&disk, sizeof(disk)), "800a" + QByteArray("stop_disk").toHex() + QByteArray(46, '0'));

    const char *longText = "0123456789abcdef0123456789abcdefXYZ";
    const tagSYSTEM_MODE cut = tagSYSTEM_MODE::Make(0x1234, longText);
    // All 32 bytes hold text here, so no terminating zero follows.
    EXPECT_EQ(Hex(&cut, sizeof(cut)), "3412" + QByteArray(longText, 32).toHex());

    const tagSYSTEM_MODE none = tagSYSTEM_MODE::Make(0, nullptr);
    EXPECT_EQ(Hex(&none, sizeof(none)), QByteArray(68, '0'));
}

} // namespace
