// How the one-click export groups an aircraft's files into flight records, on listings built here
// to the second (the FTP listings of the exporter's own tests have minute resolution, too coarse
// for the edges of the time windows).
#include "ZAVFlightRecordList.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <set>

namespace {

using FileList = ZAVFlightRecordList::FileList;

tagFTP_FILE_INFO File(const QString &name, uint32_t time, int64_t size)
{
    tagFTP_FILE_INFO e;
    e.name = name;
    e.modify_time = time;
    e.size = size;
    e.type = tagFTP_FILE_INFO::File;
    return e;
}

tagFTP_FILE_INFO Folder(const QString &name, std::vector<tagFTP_FILE_INFO> children, bool listed = true)
{
    tagFTP_FILE_INFO e;
    e.name = name;
    e.type = tagFTP_FILE_INFO::Folder;
    if (listed) {
        e.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>(children.begin(), children.end());
        for (const tagFTP_FILE_INFO &c : children)
            e.size += c.size;
    }
    return e;
}

FileList List(std::vector<tagFTP_FILE_INFO> entries)
{
    return std::make_shared<std::deque<tagFTP_FILE_INFO>>(entries.begin(), entries.end());
}

// The items of a record as "code:name".
std::set<QString> Items(const QList<tagEXPORT_ITEM> &items)
{
    std::set<QString> out;
    for (const tagEXPORT_ITEM &i : items)
        out.insert(QStringLiteral("%1:%2").arg(i.type).arg(i.entry.name));
    return out;
}

constexpr uint32_t X = 1700000000; // the time of record 8

// Records 7, 8 and 9 (9 newest), folders that are not records, and every kind of neighbour at
// the edges of its window.
ZAVFlightRecordList::Listings Device()
{
    ZAVFlightRecordList::Listings l;
    l[101] = List({
        Folder("9", {File("iosd-9.txt", X + 5000, 1), File("late.tmp", X + 9000, 1)}),
        Folder("8", {File("iosd-12.txt", X, 10), File("a.bin", X - 50, 100), File("writing.tmp", X + 100, 7)}),
        Folder("7", {File("iosd-x.txt", X - 4000, 20), File("iosd-9.txt", X - 4100, 1)}),
        Folder("abc", {File("iosd-1.txt", X + 100000, 1)}),
        Folder("12a", {File("iosd-1.txt", X + 100000, 1)}),
        Folder("6", {File("only.tmp", X + 100000, 3)}),
        Folder("5", {}, false),
    });
    l[2] = List({
        Folder("40", {File("n", X + 199, 1000)}),   // newest: never joins a record
        Folder("41", {File("n", X + 198, 1)}),       // inside: just before X + 200
        Folder("42", {File("n", X - 1999, 2)}),      // inside: 1999 s older
        Folder("43", {File("n", X - 2000, 4)}),      // outside: 2000 s older
    });
    // Inside: 2499 s older and 199 s newer; outside: 2500 s older and 200 s newer.
    l[4] = List({File("g1", X - 2499, 16), File("g2", X - 2500, 32), File("g3", X + 199, 64), File("g4", X + 200, 128)});
    l[18] = List({Folder("rtk", {}, false)});
    l[18]->front().modify_time = X - 10;
    l[100] = List({File("FLY12.DAT", X + 8000, 128), File("FLY9.DAT", X - 4100, 256), File("FLYx.DAT", X - 4000, 512),
                   File("notes.txt", X, 1)});
    l[16] = List({File("system.log", X, 1000), File("upgrade00.log", X, 2000), File("kmsg.log", X, 4000)});
    l[13] = List({Folder("lte1", {File("a", X, 10000)}), File("loose", X, 20000), Folder("lte2", {}, false)});
    return l;
}

TEST(ZAVFlightRecordListTest, RecordsTakeTheirNeighboursByTimeAndTheirControllerFileByNumber)
{
    ZAVFlightRecordList records;
    ZAVFlightRecordList::Listings listings = Device();
    // The newest record (9) is not offered; 6 holds only ".tmp" files and sorts last with time 0.
    const QJsonArray offered = records.Offer(listings[101]);
    EXPECT_EQ(offered, (QJsonArray{QJsonObject{{"index", 1}, {"date", qint64(X)}},
                                   QJsonObject{{"index", 2}, {"date", qint64(X - 4000)}},
                                   QJsonObject{{"index", 3}, {"date", 0}}}));

    records.Group(listings, false);
    EXPECT_EQ(Items(records.RecordItems().at("8")),
              (std::set<QString>{"101:8", "2:41", "2:42", "4:g1", "4:g3", "18:rtk"}))
        << "FLY12.DAT is the newest controller file and stays out";
    // Record 7: iosd-x.txt names FLYx.DAT; iosd-9.txt names FLY9.DAT.
    EXPECT_EQ(Items(records.RecordItems().at("7")), (std::set<QString>{"101:7", "100:FLYx.DAT", "100:FLY9.DAT"}));
    EXPECT_EQ(records.RecordItems().count("9"), 0u);
    EXPECT_EQ(records.RecordItems().count("abc") + records.RecordItems().count("12a") + records.RecordItems().count("5"), 0u);
    // Sizes: the folder's listed total (its ".tmp" file included) and every neighbour.
    EXPECT_EQ(records.RecordSizes().at("8"), 117u + 1 + 2 + 16 + 64);
    EXPECT_EQ(records.CommonSize(), 7000u + 10000u);
    const std::vector<QJsonObject> sizes = records.SizeObjects();
    ASSERT_EQ(sizes.size(), 3u);
    // In folder-name order: 6, 7, 8.
    EXPECT_EQ(sizes[0], (QJsonObject{{"size", 17000.0 + 3}, {"index", 3}}));
    EXPECT_EQ(sizes[1], (QJsonObject{{"size", 17000.0 + 21 + 512 + 256}, {"index", 2}}));
    EXPECT_EQ(sizes[2], (QJsonObject{{"size", 17000.0 + 200}, {"index", 1}}));

    // With the named logs left out, only system.log counts.
    records.Group(Device(), true);
    EXPECT_EQ(records.CommonSize(), 1000u + 10000u);
    std::set<QString> common;
    for (const auto &[code, entries] : records.CommonItems())
        for (const tagFTP_FILE_INFO &e : entries)
            common.insert(QStringLiteral("%1:%2").arg(code).arg(e.name));
    EXPECT_EQ(common, (std::set<QString>{"16:system.log", "13:lte1"}));
}

TEST(ZAVFlightRecordListTest, DownloadListFetchesEachFileOnceAndEndsWithTheTableOfContents)
{
    ZAVFlightRecordList records;
    ZAVFlightRecordList::Listings listings = Device();
    // Record 7 moved close to 8: the two share a navigation folder, a gimbal log and the RTK folder.
    (*listings[101])[2].children->front().modify_time = X - 100;
    records.Offer(listings[101]);
    records.Group(listings, false);
    ASSERT_EQ(records.RecordIndexMap().at(2), "7");

    struct Case
    {
        const char *name;
        std::vector<int> indexes;
        std::vector<QString> expected;
        uint64_t total;
    };
    const std::vector<QString> common{"13:lte1", "16:system.log", "16:upgrade00.log", "16:kmsg.log"};
    const auto with = [&](std::vector<QString> head) {
        head.insert(head.end(), common.begin(), common.end());
        head.push_back("105:export_file_info.txt");
        return head;
    };
    const uint64_t commonSize = 17000;
    const std::vector<Case> cases = {
        {"none", {}, with({}), commonSize},
        {"unknown index", {0, 9, -1}, with({}), commonSize},
        {"one record twice", {2, 2},
         with({"101:7", "2:42", "2:43", "4:g1", "4:g2", "18:rtk", "100:FLYx.DAT", "100:FLY9.DAT"}),
         commonSize + 21 + 2 + 4 + 16 + 32 + 512 + 256},
        {"two records sharing files", {1, 2},
         with({"101:8", "2:41", "2:42", "4:g1", "4:g3", "18:rtk", "101:7", "2:43", "4:g2", "100:FLYx.DAT", "100:FLY9.DAT"}),
         commonSize + 200 + 21 + 4 + 32 + 512 + 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(records.BuildDownloadList(c.indexes), c.total);
        std::vector<QString> got;
        for (const tagEXPORT_ITEM &i : records.DownloadList())
            got.push_back(QStringLiteral("%1:%2").arg(i.type).arg(i.entry.name));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(records.DownloadList().back().entry.type, 3);
    }
}

TEST(ZAVFlightRecordListTest, ListingHelpers)
{
    const FileList l = List({File("a.tmp", 50, 1), Folder("d.tmp", {}), File("b", 40, 2), File("c", 30, 4)});
    EXPECT_EQ(ZAVFlightRecordList::NewestFileTime(l), 40u);
    EXPECT_EQ(ZAVFlightRecordList::NewestFileTime(List({File("x.tmp", 9, 1)})), 0u);
    EXPECT_EQ(ZAVFlightRecordList::NewestFileTime(nullptr), 0u);
    ZAVFlightRecordList::RemoveTempEntries(l);
    ASSERT_EQ(l->size(), 3u);
    EXPECT_EQ(l->front().name, "d.tmp") << "only files are dropped";
    const FileList logs = List({File("netdev.log", 0, 1), File("fatal.log", 0, 2), File("other.log", 0, 4)});
    EXPECT_EQ(ZAVFlightRecordList::ExcludeNamedLogs(logs)->size(), 1u);
    uint64_t total = 0;
    EXPECT_EQ(ZAVFlightRecordList::CollectFileList(logs, false, &total).size(), 3u);
    EXPECT_EQ(total, 7u);
}

} // namespace
