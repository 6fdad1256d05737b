#pragma once
#include "ZAVExport.h"
#include "tagFTP_FILE_INFO.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

// One file or folder of a one-click export: the folder code it was listed under (or 105 for the
// export's own table of contents) and the listing entry. The entry's type says how it is fetched:
// 0 folder, 1 file, 2 symbolic link, 3 the local table of contents.
struct ZAV_EXPORT tagEXPORT_ITEM
{
    int type = 0;
    tagFTP_FILE_INFO entry;
};

// The flight records of an aircraft as the one-click export offers them. A record is a numbered
// folder of the vision log folder; the other files of the same flight (navigation folders, module
// logs, RTK and PPK data) join it by modification time, and the flight-controller file by the
// number in the record's "iosd-N.txt". The newest record is never offered: the aircraft may still
// be writing it. System logs and LTE folders go with every export.
//
// Works on listings only (no FTP): the exporter lists and sizes the folders, this class groups
// them and turns the chosen indexes into the download list.
class ZAV_EXPORT ZAVFlightRecordList
{
public:
    using FileList = std::shared_ptr<std::deque<tagFTP_FILE_INFO>>;
    using Listings = std::map<uint8_t, FileList>;

    static constexpr uint8_t kNavigation = 2;
    static constexpr uint8_t kLte = 13;
    static constexpr uint8_t kSystemLog = 16;
    static constexpr uint8_t kFlyCtrl = 100;
    static constexpr uint8_t kVision = 101;
    static constexpr int kFileInfo = 105;
    // A navigation folder belongs to a record from this long before its time to kAfterSecs after.
    static constexpr uint32_t kNavigationBeforeSecs = 2000;
    static constexpr uint32_t kLogBeforeSecs = 2500;
    static constexpr uint32_t kAfterSecs = 200;

    // The folder codes listed for the sizes, in order; the first four are sized as whole trees.
    static const std::vector<int> &ExportOrder();
    // Logs that older firmware of one product keeps open: they are neither sized nor exported.
    static const QStringList &NamedLogs();

    // Drops the files whose name ends in ".tmp" (still being written).
    static void RemoveTempEntries(const FileList &listing);
    // The newest modification time among the files that are not ".tmp"; 0 when there is none.
    static uint32_t NewestFileTime(const FileList &listing);
    // The entries in order, each size added to *total; with skipNamedLogs the named logs are left out.
    static std::list<tagFTP_FILE_INFO> CollectFileList(const FileList &listing, bool skipNamedLogs, uint64_t *total);
    static FileList ExcludeNamedLogs(const FileList &listing);
    // The record folders of a listing (numbered folders whose contents were listed), each with its
    // modification time set to its record time, newest first, without the newest.
    static std::vector<tagFTP_FILE_INFO> RecordFolders(const FileList &listing);

    // Numbers the offered records of the vision listing from 1 and answers the "file_list" array
    // ({"index", "date"} each). The index map is rebuilt, so an index of an older list never
    // names a folder of this one.
    QJsonArray Offer(const FileList &vision);
    void ClearOffer() { m_indexes.clear(); }

    // Groups the files of every listing into the records (the listings' ".tmp" files are dropped
    // first) and sums the sizes: the common size and one size per record.
    void Group(const Listings &listings, bool namedLogs);
    // One {"size": common size + record size, "index": offered index (when offered)} per record,
    // in ascending order of the record's folder name; empty when there is no record.
    std::vector<QJsonObject> SizeObjects() const;

    // The download list of the chosen records, then the common items, then the table of contents;
    // returns the byte total. An index that was not offered adds nothing, and a file that two
    // chosen records share (or an index given twice) is fetched once.
    uint64_t BuildDownloadList(const std::vector<int> &indexes);

    const std::map<int, QString> &RecordIndexMap() const { return m_indexes; }
    const std::map<QString, QList<tagEXPORT_ITEM>> &RecordItems() const { return m_items; }
    const std::map<QString, uint64_t> &RecordSizes() const { return m_sizes; }
    const std::map<int, std::list<tagFTP_FILE_INFO>> &CommonItems() const { return m_common; }
    uint64_t CommonSize() const { return m_commonSize; }
    const QList<tagEXPORT_ITEM> &DownloadList() const { return m_download; }

private:
    std::map<int, QString> m_indexes;
    std::map<QString, QList<tagEXPORT_ITEM>> m_items;
    std::map<QString, uint64_t> m_sizes;
    std::map<int, std::list<tagFTP_FILE_INFO>> m_common;
    uint64_t m_commonSize = 0;
    QList<tagEXPORT_ITEM> m_download;
};
