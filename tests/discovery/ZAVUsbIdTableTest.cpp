// The id tables that decide which USB devices, terminals and disks the finder follows.
#include "ZAVUsbIdTable.h"

#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

TEST(ZAVUsbIdTableTest, KindsByVendorAndProduct)
{
    QStringList rejected;
    const ZAVUsbIdTable table = ZAVUsbIdTable::Parse(
        " F00D:0020=general | f00d=second|1a86:7523| 0483:5740 = general ||", &rejected);
    EXPECT_TRUE(rejected.isEmpty()) << rejected.join(',').toStdString();
    struct Case { uint16_t vid, pid; QString kind; };
    const Case cases[] = {
        {0xf00d, 0x0020, "general"}, // the exact entry wins over the vendor's
        {0xf00d, 0x001f, "second"},  // the vendor's entry
        {0x1a86, 0x7523, "second"},  // no kind given
        {0x1a86, 0x7524, ""},        // another product of a vendor listed only with one
        {0x0483, 0x5740, "general"},
        {0x0000, 0x0000, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(table.KindOf(c.vid, c.pid), c.kind);
        EXPECT_EQ(table.Contains(c.vid, c.pid), !c.kind.isEmpty());
    }
    EXPECT_FALSE(table.IsEmpty());
}

TEST(ZAVUsbIdTableTest, BadEntriesAreLeftOutAndNamed)
{
    QStringList rejected;
    const ZAVUsbIdTable table = ZAVUsbIdTable::Parse(
        "f00d:0020=third|12345:1|zz:01|f00d:0001:7|:0020|1d6b:0002=second|=general", &rejected);
    EXPECT_EQ(rejected, (QStringList{"f00d:0020=third", "12345:1", "zz:01", "f00d:0001:7", ":0020", "=general"}));
    EXPECT_EQ(table.KindOf(0x1d6b, 0x0002), "second");
    EXPECT_FALSE(table.Contains(0xf00d, 0x0020));

    EXPECT_TRUE(ZAVUsbIdTable::Parse(QString()).IsEmpty());
    EXPECT_TRUE(ZAVUsbIdTable::Parse("||").IsEmpty());
}
