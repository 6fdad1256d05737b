/*
 * Lists a device's data folders over FTP, fetches single entries into a local pack, compresses
 * that pack and exports whole folders, with JSON replies and PushData events. Work runs as chains
 * of numbered steps, and the number of the step that failed becomes the failure code. Listings are
 * kept per kind in m_listings; a download looks its name up there, so a listing has to come first.
 * Downloads leave their pack under m_packName for CompressDataFile to pick up. The walkers and the
 * folder export share one getter, and life watches silence callbacks of an exporter or job that
 * has ended.
 */
#include "ZAVFtpDataExporter1.h"

#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVFolderExport.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegExp>

#include <algorithm>
#include <set>
#include <vector>

namespace {
const QString kError = QStringLiteral("ERROR");
const QString kEvent = QStringLiteral("EVENT");
const QString kProgressEvent = QStringLiteral("download_data_file_progress");

// SIZE and DATE travel as signed 32-bit numbers: a size of 3000000000 bytes is written as
// -1294967296, so a reader has to take the value as unsigned to get the bytes back.
QJsonObject Item(const tagFTP_FILE_INFO &e)
{
    return QJsonObject{{QStringLiteral("NAME"), e.name},
                       {QStringLiteral("SIZE"), int32_t(uint32_t(uint64_t(e.size)))},
                       {QStringLiteral("DATE"), int32_t(e.modify_time)}};
}
} // namespace

ZAVFtpDataExporter1::ZAVFtpDataExporter1(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter(std::move(attribute)),
      m_walker(std::make_shared<ZAVFtpTreeWalker>(m_getter)),
      m_fetcher(std::make_shared<ZAVFtpTreeWalker>(m_getter)),
      m_export(std::make_unique<ZAVFolderExport>(this, m_getter))
{
    // Links of some products count with the file they stand for: the size is the exporter's call.
    const auto size = [this](const tagFTP_FILE_INFO &entry) { return EntrySize(entry); };
    // The same two hooks go to the listing walker and to the folder export, so sizes and listed
    // folders are treated alike on both paths. The fetcher gets neither, as it only saves entries
    // that were listed before.
    m_walker->SetEntrySize(size);
    m_export->SetEntrySize(size);
    const auto listed = [this](tagFTP_FILE_INFO &folder) { OnFolderListed(folder); };
    m_walker->SetFolderListed(listed);
    m_export->SetFolderListed(listed);
}

ZAVFtpDataExporter1::~ZAVFtpDataExporter1()
{
    // Revoked before anything is torn down, so that callbacks guarded by this life drop whatever
    // arrives while the jobs below end. The jobs are reset here and not left to member destruction
    // because their end callbacks still read members such as m_packName.
    m_life.Revoke();
    // Running exports end here (OwnerGone): they drop their packs and answer nobody.
    m_download.reset();
    m_retired.reset();
    m_export.reset();
    // The walkers are held by shared pointers, so letting go of them would not surely end a walk
    // that something else still holds.
    m_walker->Stop();
    m_fetcher->Stop();
}

// Reaches both kinds of work: the single download, which does not exist before the first
// DownloadDataFile, and the folder export, which lives as long as the exporter.
void ZAVFtpDataExporter1::CancelExport()
{
    if (m_download)
        m_download->Cancel(0, QStringLiteral("download cancelled"));
    m_export->Cancel();
}

bool ZAVFtpDataExporter1::IsExporting() const
{
    return (m_download && m_download->IsRunning()) || m_export->IsRunning();
}

void ZAVFtpDataExporter1::SetDataDir(uint8_t kind, const QString &folder)
{
    m_folders[kind] = folder;
}

// Searches the latest listing of the kind from the front and returns null when the kind was never
// listed or the name is not in it. The pointer leads into that listing, so it must not be kept
// across a new listing of the same kind; copy the entry when it is needed longer.
const tagFTP_FILE_INFO *ZAVFtpDataExporter1::FindFileInfo(uint8_t kind, const QString &name) const
{
    const auto it = m_listings.find(kind);
    if (it == m_listings.end() || !it->second)
        return nullptr;
    for (const tagFTP_FILE_INFO &e : *it->second)
        if (e.name == name)
            return &e;
    return nullptr;
}

// A kind for which SetDataDir was not called has an empty folder, which makes the result the
// remote root itself.
QString ZAVFtpDataExporter1::RemoteFolder(uint8_t kind)
{
    return m_remoteRoot + m_folders[kind];
}

// Adds the failure mark and the step code to the details in error. Other keys, such as
// ERROR_MESSAGE, reach the caller unchanged, while ERROR and ERROR_STEP_CODE are overwritten if
// the details already held them.
void ZAVFtpDataExporter1::Fail(Reply reply, int step, QJsonObject error)
{
    error.insert(kError, QStringLiteral("failure"));
    error.insert(QStringLiteral("ERROR_STEP_CODE"), step);
    if (reply)
        reply(error);
}

void ZAVFtpDataExporter1::PushProgress(int percent)
{
    emit PushData(QJsonObject{{kEvent, kProgressEvent}, {QStringLiteral("PROGRESS"), percent}});
}

// Uses the same event name as PushProgress. A receiver tells the two apart by their keys: this one
// carries ERROR and no PROGRESS.
void ZAVFtpDataExporter1::PushDownloadResult(bool ok)
{
    emit PushData(QJsonObject{{kEvent, kProgressEvent}, {kError, ok ? QStringLiteral("SUCCESS") : QStringLiteral("FAILURE")}});
}

QString ZAVFtpDataExporter1::SaveFolder(const QJsonObject &request)
{
    QString folder = QDir::fromNativeSeparators(request.value(QStringLiteral("save_path")).toString());
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

QString ZAVFtpDataExporter1::NewPackName()
{
    return ZAVExportPack::PackName(ZAVClock::Current()->WallNow().toLocalTime());
}

QString ZAVFtpDataExporter1::PackPath() const
{
    return ZAVExportPack::PackPath(m_packName);
}

void ZAVFtpDataExporter1::DiscardPack()
{
    ZAVExportPack::DiscardPack(m_packName);
}

// Entering mounts first, then closes the session and opens a new one, so the listing that follows
// does not run on a session from before the mount. Leaving only unmounts. done may be null in both
// directions.
void ZAVFtpDataExporter1::SwitchFilePage(bool enter, std::function<void(const bool &)> done)
{
    if (!enter) {
        m_mounter->DeMount([done](bool ok) {
            if (done)
                done(ok);
        });
        return;
    }
    // Failure codes: 1 not mounted, 2 no session (both answer false); 3 the second session or
    // the "v2" probe, which leave the page entered.
    std::vector<ZAVExportSteps::Step> steps = {
        {1, [this](ZAVExportSteps::Next next) { m_mounter->Mount([next](bool mounted) { next(mounted, QJsonObject()); }); }},
        {2, [this](ZAVExportSteps::Next next) { m_getter->CloseFtp([next] { next(true, QJsonObject()); }); }},
        {2, [this](ZAVExportSteps::Next next) { m_getter->ConnectFtp(next); }},
    };
    if (m_optionFlag != 0) {
        // A device whose root holds "v2" reads packs of the newer record layout.
        steps.push_back({3, [this](ZAVExportSteps::Next next) { m_getter->CloseFtp([next] { next(true, QJsonObject()); }); }});
        steps.push_back({3, [this](ZAVExportSteps::Next next) { m_getter->ConnectFtp(next); }});
        steps.push_back({3, [this](ZAVExportSteps::Next next) {
                             // The getter is shared with the walkers and may answer after we are gone.
                             m_getter->ListPath(RemoteFolder(104), m_listings[104],
                                                m_life.Watch().Guard([this, next](bool listed, QJsonObject) {
                                 if (listed && m_listings[104])
                                     for (const tagFTP_FILE_INFO &e : *m_listings[104])
                                         if (e.type == tagFTP_FILE_INFO::Folder && e.name == QLatin1String("v2"))
                                             m_packMark = 0xA2;
                                 // The probe goes on whatever it found: a failed listing, or a
                                 // root without "v2", just leaves m_packMark as it was. The mark
                                 // is later handed to the fetcher and to the folder export along
                                 // with their target.
                                 next(true, QJsonObject());
                             }));
                         }});
    }
    // The steps hold a plain this, which is why the chain is bound to the exporter's life watch.
    ZAVExportSteps::Run(std::move(steps), m_life.Watch(), [done](bool ok, int code, QJsonObject) {
        if (done)
            done(ok || code == 3);
    });
}

void ZAVFtpDataExporter1::WalkDataDirs(size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                                       const QString &folderPath, Done done)
{
    m_walker->CountDirSize(position, std::move(listing), std::move(total), folderPath, std::move(done));
}

// Builds one group per recording, newest first, from the listings of two kinds. Say second holds
// FLY090.DAT, FLY089.DAT and FLY088.DAT, and first holds the folders 12, 11 and 10. FLY090.DAT and
// folder 12 are skipped as newest. If folder 11 contains iosd-089.txt, FLY089.DAT joins its group;
// FLY088.DAT and folder 10 stay groups of their own. The skip takes the first match in each
// listing, so both must arrive newest first.
QJsonObject ZAVFtpDataExporter1::MakeFileList(uint8_t first, uint8_t second)
{
    // entries keeps the details by name, groups the date of each name that still heads a group,
    // and attached the flight files that moved into a folder's group.
    std::map<QString, tagFTP_FILE_INFO> entries;
    std::map<QString, uint32_t> groups;
    std::map<QString, QStringList> attached;
    // Entries of a kind that holds no numbered flight records (system logs, the flight
    // controller's own folder), each a group of its own: the record rules alone would list such a
    // folder as empty.
    std::set<QString> plain;
    const bool recordKind = first == 101 || first == 102;

    if (const FileList &s = m_listings[second]) {
        bool skipped = false;
        for (const tagFTP_FILE_INFO &e : *s) {
            if (e.type == tagFTP_FILE_INFO::Folder || !e.name.startsWith(QLatin1String("FLY")))
                continue;
            // The newest record may still be written by the device.
            if (!skipped) {
                skipped = true;
                continue;
            }
            entries[e.name] = e;
            groups[e.name] = e.modify_time;
        }
    }
    if (const FileList &f = m_listings[first]) {
        bool skipped = false;
        const QRegExp iosd(QStringLiteral("iosd-(.*)\\.txt"));
        for (const tagFTP_FILE_INFO &e : *f) {
            bool numeric = false;
            e.name.toInt(&numeric, 10);
            if (e.type != tagFTP_FILE_INFO::Folder || !numeric) {
                // Other names are dropped for kinds 101 and 102. For the remaining kinds they are
                // kept without the newest-entry skip, unless a flight file from the second listing
                // already holds the same name.
                if (!recordKind && groups.count(e.name) == 0) {
                    entries[e.name] = e;
                    groups[e.name] = e.modify_time;
                    plain.insert(e.name);
                }
                continue;
            }
            // The newest numbered folder is left out before its children are read, so a flight
            // file it refers to is not claimed and stays a group of its own.
            if (!skipped) {
                skipped = true;
                continue;
            }
            entries[e.name] = e;
            groups[e.name] = e.modify_time;
            if (!e.children)
                continue;
            bool matched = false;
            for (const tagFTP_FILE_INFO &c : *e.children) {
                if (c.type == tagFTP_FILE_INFO::Folder || iosd.indexIn(c.name) < 0)
                    continue;
                const QString fly = QStringLiteral("FLY%1.DAT").arg(iosd.cap(1));
                const auto g = groups.find(fly);
                if (g == groups.end())
                    continue;
                // The first matched flight replaces the folder's own date, even with an older one;
                // after that only a later flight does. With a folder dated 500 and flights dated
                // 300 and 400, the group ends at 400.
                if (!matched || g->second > groups[e.name])
                    groups[e.name] = g->second;
                matched = true;
                attached[e.name].append(fly);
                // Once claimed, the flight no longer heads a group and no later folder can match
                // it. The iterator is still valid here, since writing to groups[e.name] does not
                // invalidate iterators of a std::map.
                groups.erase(g);
            }
        }
    }

    std::vector<std::pair<QString, uint32_t>> order(groups.begin(), groups.end());
    // The map hands the groups over sorted by name, and the stable sort keeps that order among
    // groups of equal date, so the same listings give the same INDEX values.
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    const QString k1 = second == 100 ? QStringLiteral("FC_FILE") : QString();
    const QString k2 = first == 101 ? QStringLiteral("VISION_FILE")
                                    : (first == 102 ? QStringLiteral("PERCEPTION_FILE") : QString());
    QJsonArray list;
    int index = 0;
    for (const auto &g : order) {
        QJsonArray files;
        QJsonArray folders;
        // Tested before the FLY prefix: an entry of a plain kind may also start with FLY, yet
        // belongs in the folder array.
        if (plain.count(g.first) != 0) {
            folders.append(Item(entries[g.first]));
        } else if (g.first.startsWith(QLatin1String("FLY"))) {
            files.append(Item(entries[g.first]));
        } else {
            folders.append(Item(entries[g.first]));
            for (const QString &fly : attached[g.first])
                files.append(Item(entries[fly]));
        }
        QJsonObject group{{QStringLiteral("INDEX"), ++index}, {QStringLiteral("DATE"), int32_t(g.second)}};
        group.insert(k1, files);
        group.insert(k2, folders);
        list.append(group);
    }
    return QJsonObject{{QStringLiteral("FILE_LIST"), list}};
}

// Type 0, which is also what a missing type reads as, pairs kind 101 with the flight files of kind
// 100. Any other type is listed as it is and paired with kind 105: type 102 gives the pair 102 and
// 105.
void ZAVFtpDataExporter1::GetDataFileList(const QJsonObject &request, Reply reply)
{
    const int type = request.value(QStringLiteral("type")).toInt();
    const uint8_t first = type == 0 ? 101 : uint8_t(type);
    const uint8_t second = type == 0 ? 100 : 105;
    ListKinds(first, second, [this, first, second] { return MakeFileList(first, second); }, std::move(reply));
}

// Fails with code 2 when the name is not in the latest listing of its type, which is what lets the
// fetch step dereference the lookup. A pack name already set is kept, so successive downloads can
// gather in one pack until CompressDataFile clears the name.
ZAVExportSteps::Step ZAVFtpDataExporter1::PrepareDownloadStep(const QJsonObject &request)
{
    return {2, [this, request](ZAVExportSteps::Next next) {
                m_savePath = SaveFolder(request);
                if (m_packName.isEmpty())
                    m_packName = NewPackName();
                const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
                next(FindFileInfo(kind, request.value(QStringLiteral("name")).toString()) != nullptr, QJsonObject());
            }};
}

// All steps share code 1, so a caller sees one failure for "no session", whether the page, the
// close or the connect was the cause. A download passes false: it needs an earlier listing anyway,
// and the listings enter the page themselves.
std::vector<ZAVExportSteps::Step> ZAVFtpDataExporter1::SessionSteps(bool enterFilePage)
{
    std::vector<ZAVExportSteps::Step> steps;
    if (enterFilePage)
        steps.push_back({1, [this](ZAVExportSteps::Next next) {
                             EnterFilePage([next](bool entered) { next(entered, QJsonObject()); });
                         }});
    steps.push_back({1, [this](ZAVExportSteps::Next next) { m_getter->CloseFtp([next] { next(true, QJsonObject()); }); }});
    steps.push_back({1, [this](ZAVExportSteps::Next next) { m_getter->ConnectFtp(next); }});
    return steps;
}

// build runs only after the last step has succeeded, when the listings it reads are filled. On
// failure the step's code and details go to Fail, so a ListKinds chain that breaks at its second
// kind answers with ERROR_STEP_CODE 4.
void ZAVFtpDataExporter1::RunListSteps(std::vector<ZAVExportSteps::Step> steps, std::function<QJsonObject()> build,
                                       Reply reply)
{
    ZAVExportSteps::Run(std::move(steps), m_life.Watch(), [this, build, reply](bool ok, int code, QJsonObject error) {
        if (!ok)
            return Fail(reply, code, error);
        QJsonObject list = build();
        list.insert(kError, QStringLiteral("success"));
        if (reply)
            reply(list);
    });
}

// second is an int so that a negative value can mean "no second kind"; otherwise it must fit the
// uint8_t it is cast to. Failure codes: 1 session, 2 listing of first, 3 walk through its folders,
// 4 listing of second.
void ZAVFtpDataExporter1::ListKinds(uint8_t first, int second, std::function<QJsonObject()> build, Reply reply)
{
    std::vector<ZAVExportSteps::Step> steps = SessionSteps(true);
    steps.push_back({2, [this, first](ZAVExportSteps::Next next) {
                         m_getter->ListPath(RemoteFolder(first), m_listings[first], next);
                     }});
    // The listing is read when the step runs, after step 2 has filled it. Captured while the chain
    // is built, it would be the one from the previous request.
    steps.push_back({3, [this, first](ZAVExportSteps::Next next) {
                         WalkDataDirs(0, m_listings[first], std::make_shared<uint64_t>(0), RemoteFolder(first), next);
                     }});
    if (second >= 0)
        steps.push_back({4, [this, second](ZAVExportSteps::Next next) {
                             m_getter->ListPath(RemoteFolder(uint8_t(second)), m_listings[uint8_t(second)], next);
                         }});
    RunListSteps(std::move(steps), std::move(build), std::move(reply));
}

// Negative sizes count as 0. Cast directly, a size of -1 would become 18446744073709551615 and
// swamp any total.
uint64_t ZAVFtpDataExporter1::EntrySize(const tagFTP_FILE_INFO &entry)
{
    return uint64_t(std::max<int64_t>(entry.size, 0));
}

// A link counts with the size of the entry of the same name in the listing of kind 103, or with 0
// when there is none, so that listing must be loaded before sizes are counted. The qualified call
// stays in this class, so an override that calls this method is not entered again.
uint64_t ZAVFtpDataExporter1::LinkedMovieSize(const tagFTP_FILE_INFO &entry)
{
    if (entry.type != tagFTP_FILE_INFO::SymLink)
        return ZAVFtpDataExporter1::EntrySize(entry);
    const tagFTP_FILE_INFO *movie = FindFileInfo(103, entry.name);
    return movie ? uint64_t(std::max<int64_t>(movie->size, 0)) : 0;
}

void ZAVFtpDataExporter1::ListPairedKinds(uint8_t first, uint8_t second, ListSecond listSecond, Reply reply)
{
    std::vector<ZAVExportSteps::Step> steps = SessionSteps(true);
    // Kind 103 is listed before first is walked, because LinkedMovieSize looks up link targets in
    // it during the count.
    steps.push_back({2, [this](ZAVExportSteps::Next next) { m_getter->ListPath(RemoteFolder(103), m_listings[103], next); }});
    steps.push_back({3, [this, first](ZAVExportSteps::Next next) {
                         m_getter->ListPath(RemoteFolder(first), m_listings[first], next);
                     }});
    steps.push_back({4, [this, first](ZAVExportSteps::Next next) {
                         WalkDataDirs(0, m_listings[first], std::make_shared<uint64_t>(0), RemoteFolder(first), next);
                     }});
    // How second is listed is left to the caller. listSecond has to leave its result in
    // m_listings[second], where MakePairedList reads it, and to call next for the reply to be
    // sent.
    steps.push_back({5, [second, listSecond](ZAVExportSteps::Next next) { listSecond(second, next); }});
    RunListSteps(std::move(steps), [this, first, second] { return MakePairedList(first, second); }, std::move(reply));
}

// Here each flight file heads a group, whereas MakeFileList lets folders claim flights. The first
// flight file in the listing is skipped, the rest are sorted newest first, and files of equal date
// stay in name order through the map and the stable sort.
QJsonObject ZAVFtpDataExporter1::MakePairedList(uint8_t first, uint8_t second)
{
    std::map<QString, tagFTP_FILE_INFO> byName;
    bool skipped = false;
    if (const FileList &s = m_listings[second]) {
        for (const tagFTP_FILE_INFO &e : *s) {
            if (e.type == tagFTP_FILE_INFO::Folder || !e.name.startsWith(QLatin1String("FLY")))
                continue;
            if (!skipped) {
                skipped = true;
                continue;
            }
            byName[e.name] = e;
        }
    }
    std::vector<tagFTP_FILE_INFO> files;
    for (const auto &kv : byName)
        files.push_back(kv.second);
    std::stable_sort(files.begin(), files.end(),
                     [](const tagFTP_FILE_INFO &a, const tagFTP_FILE_INFO &b) { return a.modify_time > b.modify_time; });
    const QString k1 = second == 100 ? QStringLiteral("FC_FILE") : QString();
    const QString k2 = first == 101 ? QStringLiteral("VISION_FILE") : QString();
    QJsonArray list;
    int index = 0;
    for (const tagFTP_FILE_INFO &e : files) {
        QJsonArray vision;
        // The three characters after "FLY" select the counterpart: FLY089.DAT looks for iosd089 in
        // the first listing. Without a match the flight is still listed, with an empty array
        // beside it.
        if (const tagFTP_FILE_INFO *v = FindFileInfo(first, QStringLiteral("iosd") + e.name.mid(3, 3)))
            vision.append(Item(*v));
        QJsonObject group{{QStringLiteral("INDEX"), ++index}, {QStringLiteral("DATE"), int32_t(e.modify_time)}};
        group.insert(k1, QJsonArray{Item(e)});
        group.insert(k2, vision);
        list.append(group);
    }
    return QJsonObject{{QStringLiteral("FILE_LIST"), list}};
}

// Ends the download before it, if there was one, and installs a new job whose watch is returned.
// Callbacks of the new download test that watch and not the exporter's, so they fall silent once a
// newer download takes over.
ZAVLifeWatch ZAVFtpDataExporter1::StartDownloadJob()
{
    if (m_download)
        m_download->Cancel(0, QStringLiteral("superseded by a newer download"));
    // The replaced job is kept until the next start and not destroyed here, so a callback of it
    // that is still on the stack has a live object to return to.
    m_retired = std::move(m_download);
    m_singleDone = 0;
    m_download = std::make_unique<ZAVJob>(
        this,
        [this](const ZAVJob::Result &result) {
            if (result.end == ZAVJob::End::OwnerGone) {
                // The exporter is going: its pack will never be compressed.
                if (!m_packName.isEmpty())
                    QFile::remove(PackPath());
                return;
            }
            if (!result.Succeeded()) {
                ZAV_LOG(Info) << "download ended: " << result.message;
                // The fetcher is stopped before the pack is discarded, so that a fetch still under
                // way does not go on writing to it.
                m_fetcher->Stop();
                DiscardPack();
            }
            PushDownloadResult(result.Succeeded());
        },
        [this](int percent) {
            // 100 is held back because the bytes can be complete before the job is;
            // PushDownloadResult reports the end.
            if (percent < 100)
                PushProgress(percent);
        });
    // The walk is stopped before the command it waits for is aborted, so it is already over when
    // the abort takes effect. The session is closed as well, and the next download opens its own.
    m_download->SetOnStop([this] {
        m_fetcher->Stop();
        m_getter->AbortCurrent();
        m_getter->CloseFtp(nullptr);
    });
    return m_download->Watch();
}

// The immediate reply only says that the request was taken. Whether the file arrived is told later
// through PushData, by the progress events and the closing SUCCESS or FAILURE.
void ZAVFtpDataExporter1::DownloadDataFile(const QJsonObject &request, Reply reply)
{
    if (reply)
        reply(QJsonObject{{kError, QStringLiteral("success")}});
    const ZAVLifeWatch watch = StartDownloadJob();
    // Failure codes of the job: 1 no session, 2 not in the latest listing, 3 the fetch.
    std::vector<ZAVExportSteps::Step> steps = SessionSteps(false);
    steps.insert(steps.end(), {
        PrepareDownloadStep(request),
        {3, [this, watch, request](ZAVExportSteps::Next next) {
             const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
             const QString name = request.value(QStringLiteral("name")).toString();
             // Copied, because the fetch outlasts this step and the listing may be replaced
             // meanwhile. The lookup cannot be null here: the step before has just checked the
             // same kind and name.
             const tagFTP_FILE_INFO entry = *FindFileInfo(kind, name);
             const QString path = RemoteFolder(kind) + name;
             const uint64_t total = uint64_t(std::max<int64_t>(entry.size, 0));
             // Read inside the step because PrepareDownloadStep may only just have chosen the pack
             // name.
             m_fetcher->SetPack(PackPath(), m_packMark);
             if (entry.type != tagFTP_FILE_INFO::Folder) {
                 m_fetcher->SaveFileToLocalPack(path, [this, watch, total, next](bool finished, qint64 n, QJsonObject error) {
                     if (!watch)
                         return;
                     // A negative count ends the step as failed, finished ends it as done, and
                     // anything else is the number of bytes received so far.
                     if (finished || n < 0)
                         next(finished, error);
                     else
                         m_download->Progress(uint64_t(n), total);
                 });
                 return;
             }
             m_fetcher->SaveDirToLocalPack(
                 0, entry.children, path + QLatin1Char('/'),
                 [this, watch, total](bool finished, qint64 n) {
                     if (!watch)
                         return;
                     const uint64_t bytes = uint64_t(std::max<qint64>(n, 0));
                     // m_singleDone sums the finished files, and the running file is added on top
                     // for display only. With files of 300 and 200 bytes, 50 bytes into the second
                     // the job reports 350; once that file finishes, the sum is 500 and nothing is
                     // added to it.
                     if (finished)
                         m_singleDone += bytes;
                     m_download->Progress(m_singleDone + (finished ? 0 : bytes), total);
                 },
                 next);
         }},
    });
    ZAVExportSteps::Run(std::move(steps), watch, [this](bool ok, int code, QJsonObject) {
        if (ok)
            m_download->Succeed();
        else
            m_download->Fail(code);
    });
}

// Answers when compression has ended, with the result in VALUE.error_code: 0 on success, -53 when
// no pack exists, else the code of the compressor. Both replies clear m_packName first, so the
// next download begins a new pack.
void ZAVFtpDataExporter1::CompressDataFile(Reply reply)
{
    const ZAVLifeWatch watch = m_life.Watch();
    // Taken once, since the callback has to remove this very file even if m_packName has changed
    // by then.
    const QString pack = PackPath();
    if (m_packName.isEmpty() || !QFileInfo::exists(pack)) {
        // Nothing was fetched into a pack: there is nothing to compress.
        m_packName.clear();
        if (reply)
            reply(QJsonObject{{kError, QStringLiteral("failure")}, {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), -53}}}});
        return;
    }
    QDir().mkpath(m_savePath);
    ZAVExportPack::CompressPack(pack, m_savePath, [this, watch, pack, reply](bool ok, int code, QString) {
        if (!watch)
            return;
        if (!ok)
            QFile::remove(pack);
        m_packName.clear();
        if (reply)
            reply(QJsonObject{{kError, ok ? QStringLiteral("success") : QStringLiteral("failure")},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), ok ? 0 : code}}}});
    });
}

// Unlike DownloadDataFile, this replies at the end of the export, or with step code 1 when the
// file page could not be entered.
void ZAVFtpDataExporter1::ExportDataFiles(const QJsonObject &request, Reply reply)
{
    // The session is shared: an export still running would hold it while the page is entered.
    m_export->Cancel();
    const ZAVLifeWatch watch = m_life.Watch();
    EnterFilePage([this, watch, request, reply](bool entered) {
        if (!watch)
            return;
        if (!entered)
            return Fail(reply, 1);
        ExportKind(request, reply);
    });
}

void ZAVFtpDataExporter1::ExportKind(const QJsonObject &request, Reply reply)
{
    const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
    m_savePath = SaveFolder(request);
    ZAVFolderExport::Options options;
    options.remoteFolder = RemoteFolder(kind);
    options.saveFolder = m_savePath;
    options.saveType = request.value(QStringLiteral("save_type")).toInt();
    options.mark = m_packMark;
    options.skipNames = SkippedNames(kind);
    m_export->Start(
        options, [this](int percent) { PushProgress(percent); },
        [this](int step, bool begins) {
            // Only the save step is announced to the listener; how the other steps went shows in
            // the final reply.
            if (step != ZAVFolderExport::kSave)
                return;
            if (begins)
                emit PushData(QJsonObject{{kEvent, QStringLiteral("push_download_file_tips")},
                                          {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("type"), 1}}}});
            else
                emit PushData(QJsonObject{{kEvent, kProgressEvent},
                                          {QStringLiteral("PROGRESS"), 100},
                                          {kError, QStringLiteral("SUCCESS")}});
        },
        [this, kind, reply](const ZAVFolderExport::Outcome &outcome) {
            if (outcome.end == ZAVJob::End::OwnerGone)
                return;
            // Stored however the export ended, so that FindFileInfo, and with it a later download,
            // works on what the export listed.
            m_listings[kind] = m_export->Listing();
            const auto coded = [reply](bool ok, int code) {
                if (reply)
                    reply(QJsonObject{{kError, ok ? QStringLiteral("success") : QStringLiteral("failure")},
                                      {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), code}}}});
            };
            if (outcome.end == ZAVJob::End::Success)
                return coded(true, 0);
            // Compression failures keep the reply shape of CompressDataFile, with the code under
            // VALUE. Other failures go through Fail with their step number, except step 0, a
            // cancelled export, which is reported under the save step with a message.
            if (outcome.step == ZAVFolderExport::kCompress)
                return coded(false, outcome.compressCode);
            if (outcome.step == 0)
                return Fail(reply, ZAVFolderExport::kSave,
                            QJsonObject{{QStringLiteral("ERROR_MESSAGE"), QStringLiteral("export cancelled")}});
            Fail(reply, outcome.step, outcome.error);
        });
}

// This request, Format and ExportSpecifiedLogList answer at once with Unsupported and their
// request name; no command goes to the device.
void ZAVFtpDataExporter1::FilterLogList(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("filter_log_list"));
}

void ZAVFtpDataExporter1::Format(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("format"));
}

void ZAVFtpDataExporter1::ExportSpecifiedLogList(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("export_specified_log_list"));
}

// The three log requests from here on answer like a chain that broke at its first step, with
// ERROR_STEP_CODE 1. That is also the code of a session that could not be opened, so the number
// alone does not tell the two apart.
void ZAVFtpDataExporter1::GetLogList(const QJsonObject &, Reply reply)
{
    ZAV_LOG(Debug) << "GetLogList this class don't support this function";
    Fail(reply, 1);
}

void ZAVFtpDataExporter1::ExportLogList(const QJsonObject &, Reply reply)
{
    ZAV_LOG(Debug) << "ExportLogList this class don't support this function";
    Fail(reply, 1);
}

void ZAVFtpDataExporter1::ExportAllLog(const QJsonObject &, Reply reply)
{
    ZAV_LOG(Debug) << "ExportAllLog this class don't support this function";
    Fail(reply, 1);
}
