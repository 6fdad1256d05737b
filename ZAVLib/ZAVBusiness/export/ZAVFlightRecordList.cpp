/*
 * Sorts an aircraft's file listings into flight records and turns chosen record numbers into a
 * download list. Offer numbers the records and Group gathers each record's files and sizes under
 * its folder name; the index map joins the two. Both therefore have to run, on the same vision
 * listing, before BuildDownloadList can resolve a number to files. Listings are shared pointers,
 * and Group and RecordFolders change the entries behind them, which other holders of a listing
 * will see.
 */
#include "ZAVFlightRecordList.h"

#include "ZAVLogger.h"

#include <QRegExp>

#include <algorithm>
#include <set>

namespace {

uint64_t SizeOf(const tagFTP_FILE_INFO &entry)
{
    // A negative size counts as 0; converted directly it would become a huge unsigned number and
    // spoil the totals.
    return uint64_t(std::max<int64_t>(entry.size, 0));
}

bool IsTemp(const tagFTP_FILE_INFO &entry)
{
    return entry.name.endsWith(QLatin1String(".tmp"));
}

// Record times are compared as the device's 32-bit seconds: a window that reaches below 0 wraps
// and holds nothing.
bool InWindow(uint32_t recordTime, uint32_t before, uint32_t t)
{
    // Both ends are exclusive: a record at 10000 with before = 2000 accepts 8001 to 10199. A
    // record at 1000 gets low = 4294966296 and high = 1200, so no time fits.
    const uint32_t low = recordTime - before;
    const uint32_t high = recordTime + ZAVFlightRecordList::kAfterSecs;
    return low < t && t < high;
}

} // namespace

const std::vector<int> &ZAVFlightRecordList::ExportOrder()
{
    static const std::vector<int> order{101, 16, 13, 2, 100, 4, 5, 11, 9, 10, 14, 17, 18, 19, 20};
    return order;
}

const QStringList &ZAVFlightRecordList::NamedLogs()
{
    static const QStringList names{QStringLiteral("upgrade00.log"), QStringLiteral("netdev.log"),
                                   QStringLiteral("fatal.log"), QStringLiteral("kmsg.log")};
    return names;
}

void ZAVFlightRecordList::RemoveTempEntries(const FileList &listing)
{
    if (!listing)
        return;
    // Only files are dropped: a folder whose name ends in ".tmp" stays. The remaining entries keep
    // their order, which Group relies on for the flight-controller files.
    listing->erase(std::remove_if(listing->begin(), listing->end(),
                                  [](const tagFTP_FILE_INFO &e) { return e.type == tagFTP_FILE_INFO::File && IsTemp(e); }),
                   listing->end());
}

uint32_t ZAVFlightRecordList::NewestFileTime(const FileList &listing)
{
    uint32_t newest = 0;
    if (!listing)
        return newest;
    // Subfolders are not searched, and links count like files. A result of 0 makes the lower bound
    // in InWindow wrap, so such a record gathers nothing by time.
    for (const tagFTP_FILE_INFO &e : *listing)
        if (e.type != tagFTP_FILE_INFO::Folder && !IsTemp(e))
            newest = std::max(newest, e.modify_time);
    return newest;
}

std::list<tagFTP_FILE_INFO> ZAVFlightRecordList::CollectFileList(const FileList &listing, bool skipNamedLogs,
                                                                 uint64_t *total)
{
    std::list<tagFTP_FILE_INFO> out;
    if (!listing)
        return out;
    for (const tagFTP_FILE_INFO &e : *listing) {
        if (skipNamedLogs && NamedLogs().contains(e.name))
            continue;
        out.push_back(e);
        // Added to whatever *total already holds, so the caller must set it first; a null total
        // skips the sum.
        if (total)
            *total += SizeOf(e);
    }
    return out;
}

ZAVFlightRecordList::FileList ZAVFlightRecordList::ExcludeNamedLogs(const FileList &listing)
{
    // Builds a new listing and leaves the given one untouched, unlike RemoveTempEntries. A null
    // listing gives an empty one, not null.
    auto out = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    if (listing)
        for (const tagFTP_FILE_INFO &e : *listing)
            if (!NamedLogs().contains(e.name))
                out->push_back(e);
    return out;
}

std::vector<tagFTP_FILE_INFO> ZAVFlightRecordList::RecordFolders(const FileList &listing)
{
    std::vector<tagFTP_FILE_INFO> folders;
    if (!listing)
        return folders;
    for (tagFTP_FILE_INFO &e : *listing) {
        bool numeric = false;
        // Just the success flag matters: "0012" passes, while "12a" or a number too large for int
        // does not. The name itself remains the key.
        e.name.toInt(&numeric, 10);
        if (e.type != tagFTP_FILE_INFO::Folder || !numeric || !e.children)
            continue;
        // Written into the shared listing before the copy is taken, so both carry the record time.
        // Repeated calls agree because it is worked out afresh from the children.
        e.modify_time = NewestFileTime(e.children);
        folders.push_back(e);
    }
    // Stable, so folders with equal times keep their listing order and Offer and Group leave out
    // the same one.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const tagFTP_FILE_INFO &a, const tagFTP_FILE_INFO &b) { return a.modify_time > b.modify_time; });
    // Times 100, 300 and 200 sort to 300, 200, 100 and leave 200, 100. A single folder leaves an
    // empty result. Navigation folders lose their newest in the same way.
    if (!folders.empty())
        folders.erase(folders.begin());
    return folders;
}

QJsonArray ZAVFlightRecordList::Offer(const FileList &vision)
{
    m_indexes.clear();
    QJsonArray list;
    int index = 0;
    for (const tagFTP_FILE_INFO &record : RecordFolders(vision)) {
        // Index 1 is the newest record offered, since RecordFolders returns them newest first.
        m_indexes[++index] = record.name;
        list.append(QJsonObject{{QStringLiteral("index"), index}, {QStringLiteral("date"), qint64(record.modify_time)}});
    }
    return list;
}

void ZAVFlightRecordList::Group(const Listings &listings, bool namedLogs)
{
    // m_indexes is left alone: numbers given out by Offer stay valid across a regrouping because
    // they lead to folder names, not positions.
    m_items.clear();
    m_sizes.clear();
    m_common.clear();
    m_commonSize = 0;
    // A code without a listing gives a null pointer, which the helpers accept and the loops below
    // test for.
    const auto listing = [&listings](int code) -> FileList {
        const auto it = listings.find(uint8_t(code));
        return it == listings.end() ? FileList() : it->second;
    };
    // Has to come before any grouping or summing, or unfinished files would be counted and
    // exported.
    for (int code : ExportOrder())
        RemoveTempEntries(listing(code));

    const std::vector<tagFTP_FILE_INFO> records = RecordFolders(listing(kVision));
    const std::vector<tagFTP_FILE_INFO> navigation = RecordFolders(listing(kNavigation));

    // Flight-controller files by name; the newest is still open on the aircraft.
    std::map<QString, tagFTP_FILE_INFO> flyFiles;
    if (const FileList fc = listing(kFlyCtrl)) {
        // The newest is told by position, not by time: the first non-folder entry starting with
        // "FLY" is skipped, so the listing must come newest first.
        bool first = true;
        for (const tagFTP_FILE_INFO &e : *fc) {
            if (e.type == tagFTP_FILE_INFO::Folder || !e.name.startsWith(QLatin1String("FLY")))
                continue;
            if (first) {
                first = false;
                continue;
            }
            flyFiles.emplace(e.name, e);
        }
    }

    m_common[kSystemLog] = CollectFileList(listing(kSystemLog), namedLogs, &m_commonSize);
    ZAV_LOG_AS("oneclickexport", Debug) << QStringLiteral("[upgrade] size= %1 ").arg(m_commonSize).toStdString();
    // Creates the LTE entry even when nothing is listed; the reference stays valid because
    // std::map does not move its elements.
    std::list<tagFTP_FILE_INFO> &lte = m_common[kLte];
    if (const FileList l = listing(kLte))
        for (const tagFTP_FILE_INFO &e : *l)
            if (e.type == tagFTP_FILE_INFO::Folder && e.children) {
                lte.push_back(e);
                // The folder's own entry size is added and its children are not summed, so it must
                // already hold the size of the whole tree.
                m_commonSize += SizeOf(e);
            }
    ZAV_LOG_AS("oneclickexport", Debug) << QStringLiteral("[lte+upgrade] size= %1 ").arg(m_commonSize).toStdString();

    const QRegExp iosd(QStringLiteral("iosd-(.*)\\.txt"));
    for (const tagFTP_FILE_INFO &x : records) {
        QList<tagEXPORT_ITEM> &items = m_items[x.name];
        uint64_t &size = m_sizes[x.name];
        items.append(tagEXPORT_ITEM{kVision, x});
        size = SizeOf(x);
        ZAV_LOG_AS("oneclickexport", Debug)
            << QStringLiteral("[vision] %1 size= %2   allsize = %3")
                   .arg(x.name, QString::number(SizeOf(x)), QString::number(size))
                   .toStdString();
        for (const tagFTP_FILE_INFO &n : navigation) {
            // Windows of neighbouring records can overlap, so one folder may join several records
            // and count in the size of each.
            if (!InWindow(x.modify_time, kNavigationBeforeSecs, n.modify_time))
                continue;
            items.append(tagEXPORT_ITEM{kNavigation, n});
            size += SizeOf(n);
            ZAV_LOG_AS("oneclickexport", Debug)
                << QStringLiteral("[Navigation] %1 size= %2   allsize = %3")
                       .arg(n.name, QString::number(SizeOf(n)), QString::number(size))
                       .toStdString();
        }
        for (int code : ExportOrder()) {
            // These codes are handled elsewhere: vision and navigation above, flight-controller
            // files by number below, and LTE and system logs as common items.
            if (code == kNavigation || code == kLte || code == kSystemLog || code == kFlyCtrl || code == kVision)
                continue;
            const FileList l = listing(code);
            if (!l)
                continue;
            for (const tagFTP_FILE_INFO &e : *l) {
                // Compares the entry's own time: a record at 10000 takes entries from 7501 to
                // 10199.
                if (!InWindow(x.modify_time, kLogBeforeSecs, e.modify_time))
                    continue;
                items.append(tagEXPORT_ITEM{code, e});
                size += SizeOf(e);
                ZAV_LOG_AS("oneclickexport", Debug) << QStringLiteral("[type = %1] %2 size= %3   allsize = %4")
                                                           .arg(QString::number(code), e.name,
                                                                QString::number(SizeOf(e)), QString::number(size))
                                                           .toStdString();
            }
        }
        if (x.children)
            for (const tagFTP_FILE_INFO &f : *x.children) {
                if (f.type == tagFTP_FILE_INFO::Folder || iosd.indexIn(f.name) < 0)
                    continue;
                // The captured text is used as it stands: "iosd-12.txt" leads to "FLY12.DAT", and
                // leading zeros must match too. A name absent from flyFiles, such as the skipped
                // newest, adds nothing.
                const auto fly = flyFiles.find(QStringLiteral("FLY%1.DAT").arg(iosd.cap(1)));
                if (fly == flyFiles.end())
                    continue;
                items.append(tagEXPORT_ITEM{kFlyCtrl, fly->second});
                size += SizeOf(fly->second);
                ZAV_LOG_AS("oneclickexport", Debug) << QStringLiteral("[flyctrl] %1 size= %2   allsize = %3")
                                                           .arg(fly->first, QString::number(SizeOf(fly->second)),
                                                                QString::number(size))
                                                           .toStdString();
            }
        ZAV_LOG_AS("oneclickexport", Debug)
            << QStringLiteral("===========vision %1  allsize = %2===============")
                   .arg(x.name, QString::number(size))
                   .toStdString();
    }
}

std::vector<QJsonObject> ZAVFlightRecordList::SizeObjects() const
{
    std::vector<QJsonObject> out;
    for (const auto &[name, size] : m_sizes) {
        // Each record's size includes the common part, so these sizes must not be added up: with
        // 50 common and records of 10 and 20 they are 60 and 70, yet both together download 80 if
        // they share no files.
        QJsonObject value{{QStringLiteral("size"), double(m_commonSize + size)}};
        // The map is keyed by index, so the folder name has to be searched for; a record without
        // an offered index gets no "index" key.
        for (const auto &[index, folder] : m_indexes)
            if (folder == name) {
                value.insert(QStringLiteral("index"), index);
                break;
            }
        out.push_back(value);
    }
    return out;
}

uint64_t ZAVFlightRecordList::BuildDownloadList(const std::vector<int> &indexes)
{
    m_download.clear();
    uint64_t total = 0;
    std::set<std::pair<int, QString>> taken;
    const auto add = [&](int code, const tagFTP_FILE_INFO &entry) {
        // Code and name together identify a file, so equal names under different codes are both
        // kept. Returning here also keeps a repeat out of the total.
        if (!taken.emplace(code, entry.name).second)
            return;
        m_download.append(tagEXPORT_ITEM{code, entry});
        total += SizeOf(entry);
    };
    for (int index : indexes) {
        const auto name = m_indexes.find(index);
        if (name == m_indexes.end())
            continue;
        const auto items = m_items.find(name->second);
        if (items == m_items.end())
            continue;
        for (const tagEXPORT_ITEM &item : items->second)
            add(item.type, item.entry);
    }
    // Runs whatever was chosen, so even an empty or unknown selection downloads the common items.
    for (const auto &[code, entries] : m_common)
        for (const tagFTP_FILE_INFO &e : entries)
            add(code, e);
    tagEXPORT_ITEM info;
    info.type = kFileInfo;
    info.entry.name = QStringLiteral("export_file_info.txt");
    info.entry.type = 3;
    // Appended directly and not through add, so the table of contents comes last and is not part
    // of the returned total.
    m_download.append(info);
    return total;
}
