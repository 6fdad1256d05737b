/*
 * Exports log files from an aircraft over FTP: it switches the device to file mode, lists its
 * folders, gathers the chosen items in one local pack and compresses that pack. EnterSdCardMode
 * has to come first, because it creates the getter that listing and downloading need; then follow
 * a listing call, DownloadFileList, CompressDataFile and ExitSdCardMode. Listings land in
 * m_listings, m_records turns them into the download list, and m_packName carries the pack from
 * download to compression. Answers arrive asynchronously, and watches on m_pass, m_job and m_life
 * stop late ones from acting on state that has been replaced.
 */
#include "ZAVFtpDataOneClickExporter.h"

#include "Compress_Pro.h"
#include "ZAVAllDataFileExport.h"
#include "ZAVClock.h"
#include "ZAVDirMounter.h"
#include "ZAVDirMounter1.h"
#include "ZAVDirMounter3.h"
#include "ZAVExportPack.h"
#include "ZAVExportSteps.h"
#include "ZAVFtpTreeWalker.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

namespace {

const QString kError = QStringLiteral("ERROR");
const QString kEvent = QStringLiteral("EVENT");
// Shared by the progress events, the connection failure event and the completion object of
// CompressDataFile, so a listener can match all three on one name.
const QString kDownloadEvent = QStringLiteral("push_download_file_list_progress");

// The flight controller answers flight-data mode on this endpoint.
const MODULE_ID kFlightController(3, 6);

// Maps folder codes to paths below m_basePath. Each path begins and ends with a slash, because
// callers append a file name directly. Two codes may share a path, as 12 and 16 do, so a path
// cannot be turned back into its code.
const std::map<int, QString> &FolderTable()
{
    static const std::map<int, QString> table{
        {2, QStringLiteral("/blackbox/navigation/")},
        {4, QStringLiteral("/blackbox/logger/gimbalA/")},
        {5, QStringLiteral("/blackbox/logger/gimbalB/")},
        {9, QStringLiteral("/blackbox/logger/cboard/")},
        {10, QStringLiteral("/blackbox/logger/cb_m4/")},
        {11, QStringLiteral("/blackbox/logger/camera/")},
        {12, QStringLiteral("/upgrade/zav/log/")},
        {13, QStringLiteral("/lte/")},
        {14, QStringLiteral("/blackbox/logger/service_1860/")},
        {16, QStringLiteral("/upgrade/zav/log/")},
        {17, QStringLiteral("/logger_sd/ppk_raw/")},
        {18, QStringLiteral("/logger_sd/rtk_raw/")},
        {19, QStringLiteral("/blackbox/logger/baylinkA/")},
        {20, QStringLiteral("/blackbox/logger/baylinkB/")},
        {100, QStringLiteral("/flyctrl/")},
        {101, QStringLiteral("/blackbox/vision/")},
        {104, QStringLiteral("/")},
        {105, QStringLiteral("/")},
    };
    return table;
}

// One step of an operation: it starts its work and reports once through next (ok, error).
using StepDone = std::function<void(bool ok, QJsonObject error)>;
using Step = std::function<void(StepDone next)>;

// Runs the steps in order while the watch lives: the first failure ends the chain through failed
// with that step's error object, and done follows the last step.
void RunSteps(std::vector<Step> steps, ZAVLifeWatch watch, std::function<void(QJsonObject)> failed,
              std::function<void()> done)
{
    std::vector<ZAVExportSteps::Step> table;
    table.reserve(steps.size());
    for (Step &step : steps)
        table.push_back({0, std::move(step)});
    // The number the runner reports with the outcome is ignored, since failed takes just the error
    // object.
    ZAVExportSteps::Run(std::move(table), std::move(watch), [failed, done](bool ok, int, QJsonObject error) {
        if (ok)
            done();
        else
            failed(std::move(error));
    });
}

// A fresh session on the getter: close, then connect. The steps hold the getter weakly: one that a
// newer pass has replaced goes then, and never from inside one of its own answers, as it would
// when the last step holding it were let go there.
std::vector<Step> Reconnect(const std::shared_ptr<ZAVFtpFileGetter> &getter)
{
    // A step whose getter has gone reports failure with an empty error object; the callers of
    // RunSteps pass that through Failure42, which supplies the codes.
    const std::weak_ptr<ZAVFtpFileGetter> weak = getter;
    return {
        [weak](StepDone next) {
            if (const std::shared_ptr<ZAVFtpFileGetter> session = weak.lock())
                return session->CloseFtp([next] { next(true, QJsonObject()); });
            next(false, QJsonObject());
        },
        [weak](StepDone next) {
            if (const std::shared_ptr<ZAVFtpFileGetter> session = weak.lock())
                return session->ConnectFtp([next](bool ok, QJsonObject error) { next(ok, error); });
            next(false, QJsonObject());
        },
    };
}

// Both Answer overloads accept an empty callback, so a request made without one still runs its
// course.
void Answer(const ZAVFtpDataOneClickExporter::Reply &reply, const QJsonObject &object)
{
    if (reply)
        reply(object);
}

void Answer(const ZAVFtpDataOneClickExporter::Done &done, bool ok, const QJsonObject &object)
{
    if (done)
        done(ok, object);
}

} // namespace

// The attribute is passed on by copy, not moved: the other arguments read it too, in an order the
// language leaves open, and a move could leave them a null pointer. A null attribute falls back to
// MODULE_ID(10, 0) as sender and to no cmd_io.
ZAVFtpDataOneClickExporter::ZAVFtpDataOneClickExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataOneClickExporter(
          attribute,
          std::make_shared<ZAVDirMounter1>(attribute ? attribute->sender : MODULE_ID(10, 0), kFlightController,
                                           attribute ? attribute->cmd_io : nullptr),
          std::make_shared<ZAVDirMounter3>(attribute ? attribute->sender : MODULE_ID(10, 0),
                                           attribute ? attribute->module : MODULE_ID(),
                                           attribute ? attribute->cmd_io : nullptr))
{
}

// A missing mounter is replaced by an empty one, so that entering and leaving file mode can call
// both without a null check.
ZAVFtpDataOneClickExporter::ZAVFtpDataOneClickExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute,
                                                       std::shared_ptr<ZAVDirMounter> controller,
                                                       std::shared_ptr<ZAVDirMounter> fileServer)
    : m_attribute(std::move(attribute)),
      m_controllerMounter(controller ? std::move(controller) : std::make_shared<ZAVDirMounterEmpty>()),
      m_serverMounter(fileServer ? std::move(fileServer) : std::make_shared<ZAVDirMounterEmpty>())
{
    // The lookup reads m_basePath at the time of the call. An unknown code gives an empty string
    // instead of the bare base path, so the two cases can be told apart.
    m_allData = std::make_unique<ZAVAllDataFileExport>([this](int code) {
        const QString folder = FolderOf(code);
        return folder.isEmpty() ? QString() : m_basePath + folder;
    });
    connect(m_allData.get(), &ZAVAllDataFileExport::PushData, this, &ZAVFtpDataOneClickExporter::PushData);
}

ZAVFtpDataOneClickExporter::~ZAVFtpDataOneClickExporter()
{
    // Revoking comes before the cancelling below, whose callbacks then find their watches dead and
    // chain no further work onto a half-destroyed object. m_allData and m_getter go last, since
    // cancelling still uses them.
    m_life.Revoke();
    m_pass.Revoke();
    // Entering file mode or a listing still under way is answered; nothing it would chain runs.
    m_endingPass = true;
    m_passReplies.FailAll(Failure42(QJsonObject(), QStringLiteral("the device is gone")));
    // The caller of a running download hears of its end, and its pack goes with it.
    CancelDownload(QStringLiteral("exporter gone"));
    EndExport();
    m_allData.reset();
    m_getter.reset();
}

void ZAVFtpDataOneClickExporter::SetFtpPort(int port)
{
    // Remembered for the getters made later, on entering file mode and on stopping a job, as well
    // as applied to the present one.
    m_ftpPort = port;
    if (m_getter)
        m_getter->SetPort(port);
}

// An unknown code gives an empty string. A caller that joins it to m_basePath without checking
// would address the base path itself.
QString ZAVFtpDataOneClickExporter::FolderOf(int code)
{
    const auto it = FolderTable().find(code);
    return it == FolderTable().end() ? QString() : it->second;
}

// Builds on the error it is given: other keys survive, while the type and sub codes are
// overwritten with 4 and 2. With an empty message, an ERROR_MESSAGE already in the error is kept.
QJsonObject ZAVFtpDataOneClickExporter::Failure42(QJsonObject error, const QString &message)
{
    error.insert(kError, QStringLiteral("failure"));
    error.insert(QStringLiteral("ERROR_TYPE_CODE"), 4);
    error.insert(QStringLiteral("ERROR_SUB_CODE"), 2);
    if (!message.isEmpty())
        error.insert(QStringLiteral("ERROR_MESSAGE"), message);
    return error;
}

QString ZAVFtpDataOneClickExporter::PackPath() const
{
    return ZAVExportPack::PackPath(m_packName);
}

void ZAVFtpDataOneClickExporter::DiscardPack()
{
    ZAVExportPack::DiscardPack(m_packName);
}

void ZAVFtpDataOneClickExporter::NewPass()
{
    // Renewing first kills the watches of the old pass, so nothing of it can go on while its
    // callers are being answered.
    m_pass.Renew();
    // A request of the pass before is answered now, as replaced. A sizes pass its answer may ask
    // for would share the session with the request being served, and is not started.
    const bool outer = m_endingPass;
    // While this is set, GenerateDataFileListSize returns at once. An answer may itself start a
    // request and so nest another NewPass; restoring the outer value instead of false keeps the
    // guard up until the outermost one has finished.
    m_endingPass = true;
    m_passReplies.FailAll(Failure42(QJsonObject(), QStringLiteral("replaced by a newer request")));
    m_endingPass = outer;
}

bool ZAVFtpDataOneClickExporter::NamedLogsFlag() const
{
    // Older firmware of one product holds these logs open while it runs.
    const QString product = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("oneclick_named_logs_product")));
    if (product.isEmpty() || !m_attribute || m_attribute->device_name != product)
        return false;
    // Versions are compared in packed form, and the limit itself is excluded: a device at
    // 01.00.0400 gets false, one below it gets true.
    tagVERSION limit;
    limit.FromString(QStringLiteral("01.00.0400"), tagVERSION::kBuild16);
    return m_attribute->version.packed < limit.packed;
}

// Mounts both sides, opens a fresh FTP session and lists the root before answering. A failed mount
// or connection ends the chain and is answered through Failure42.
void ZAVFtpDataOneClickExporter::EnterSdCardMode(Reply callback)
{
    // The running download belongs to the session that is being replaced.
    CancelDownload(QStringLiteral("file mode entered again"));
    NewPass();
    // Tracking has to follow NewPass, which would otherwise answer this very request as replaced.
    callback = m_passReplies.Track(callback);
    // A new getter is made each time, so nothing of the former session carries over; the port and
    // login have to be set again before Reconnect uses it.
    m_getter = std::make_shared<ZAVFtpFileGetter>();
    m_getter->SetPort(m_ftpPort);
    // The aircraft's file server takes the anonymous login.
    m_getter->SetUserAndPassword(QStringLiteral("anonymous"), QStringLiteral("anonymous@"));
    const std::shared_ptr<ZAVDirMounter> server = m_serverMounter;
    const std::shared_ptr<ZAVDirMounter> controller = m_controllerMounter;
    const auto mount = [](std::shared_ptr<ZAVDirMounter> mounter) {
        return [mounter](StepDone next) { mounter->Mount([next](bool ok) { next(ok, QJsonObject()); }); };
    };
    // The device's file server first, then the controller's flight-data mode, then a new session.
    std::vector<Step> steps{mount(server), mount(controller)};
    for (Step &step : Reconnect(m_getter))
        steps.push_back(std::move(step));
    const ZAVLifeWatch watch = m_pass.Watch();
    RunSteps(
        std::move(steps), watch, [callback](QJsonObject error) { Answer(callback, Failure42(error)); },
        [this, watch, callback] {
            // Still this pass's session: a newer pass would have ended the steps.
            m_getter->ListPath(m_basePath + FolderOf(kRootCode), m_listings[kRootCode],
                             [this, watch, callback](bool listed, QJsonObject) {
                                 // The root listing just helps to choose the pack mark. If it
                                 // fails, file mode has still been entered and the caller is told
                                 // success.
                                 if (!watch)
                                     return;
                                 // A device whose root holds "v2" reads packs of the newer record layout.
                                 if (listed && m_listings[kRootCode])
                                     for (const tagFTP_FILE_INFO &e : *m_listings[kRootCode])
                                         if (e.type == tagFTP_FILE_INFO::Folder && e.name == QLatin1String("v2"))
                                             m_packMark = kV2Mark;
                                 Answer(callback, QJsonObject{{kError, QStringLiteral("success")}});
                             });
        });
}

// Leaves in the reverse order of entering: the controller first, then the file server. If the
// controller refuses, the server is left mounted and the caller gets the failure; a refusal by the
// server gives the same answer.
void ZAVFtpDataOneClickExporter::ExitSdCardMode(Reply callback)
{
    // Leaving file mode reboots the flight controller: a download could only fail file by file.
    CancelDownload(QStringLiteral("file mode left"));
    // Tied to the object's life and not to the pass, so a request that opens a new pass meanwhile
    // does not swallow this answer.
    const ZAVLifeWatch watch = m_life.Watch();
    m_controllerMounter->DeMount([this, watch, callback](bool ok) {
        if (!watch)
            return;
        const QJsonObject failed{{kError, QStringLiteral("failure")}, {QStringLiteral("ERROR_STEP_CODE"), 1}};
        if (!ok)
            return Answer(callback, failed);
        m_serverMounter->DeMount([watch, callback, failed](bool off) {
            if (!watch)
                return;
            Answer(callback, off ? QJsonObject{{kError, QStringLiteral("success")}, {QStringLiteral("SEQ"), QString()}}
                                 : failed);
        });
    });
}

// Connects on the existing getter without closing first, unlike the Reconnect steps, and hands the
// getter's error on unchanged. SkipAfterFailure uses it to resume a download after a file has
// failed.
void ZAVFtpDataOneClickExporter::ReConnectFtp(Done callback)
{
    ZAV_LOG_AS(" ZAVFtpDataOneClickExporter", Info) << "reconnect ftp";
    if (!m_getter)
        return Answer(callback, false, Failure42(QJsonObject(), QStringLiteral("not in file mode")));
    m_getter->ConnectFtp([callback](bool ok, QJsonObject error) { Answer(callback, ok, error); });
}

// Runs the tree walker on the current getter. The walk is bound to the pass even when FetchFolder
// calls it during a download; that is the pass DownloadFileList opened, so anything that starts a
// newer one outdates the walk. Callers start at position 0 with a fresh total of 0.
void ZAVFtpDataOneClickExporter::CountDirSize(size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                                              const QString &folderPath, Done callback)
{
    ZAVFtpTreeWalker::CountDirSizeOn(m_getter, m_pass.Watch(), nullptr, position, std::move(listing), std::move(total),
                                     folderPath,
                                     [callback](bool ok, QJsonObject error) { Answer(callback, ok, error); });
}

// Offers the flight records of the vision folder: reconnect, list the folder, size its tree, then
// build the answer from the listing. Here a failing step fails the whole request, whereas
// ListDataDirs passes over folders it cannot list.
void ZAVFtpDataOneClickExporter::GetFileList(Reply callback)
{
    if (!m_getter)
        return Answer(callback, Failure42(QJsonObject(), QStringLiteral("not in file mode")));
    if (m_job && m_job->IsRunning())
        return Answer(callback, Failure42(QJsonObject(), QStringLiteral("a download is running")));
    // A download that succeeded but was not compressed still holds its admission with the device;
    // asking for a new list gives it up.
    EndExport();
    m_records.ClearOffer();
    NewPass();
    callback = m_passReplies.Track(callback);
    const ZAVLifeWatch watch = m_pass.Watch();
    const QString vision = m_basePath + FolderOf(ZAVFlightRecordList::kVision);
    std::vector<Step> steps = Reconnect(m_getter);
    // The remaining steps use m_getter at the time they run. Entering file mode replaces it, but
    // also opens a new pass, which ends this chain before it could touch the wrong session.
    steps.push_back([this, vision](StepDone next) {
        m_getter->ListPath(vision, m_listings[ZAVFlightRecordList::kVision], next);
    });
    steps.push_back([this, vision](StepDone next) {
        CountDirSize(0, m_listings[ZAVFlightRecordList::kVision], std::make_shared<uint64_t>(0), vision,
                     [next](bool ok, const QJsonObject &error) { next(ok, error); });
    });
    RunSteps(
        std::move(steps), m_pass.Watch(), [callback](QJsonObject error) { Answer(callback, Failure42(error)); },
        [this, callback] {
            Answer(callback, QJsonObject{{QStringLiteral("file_list"), m_records.Offer(m_listings[ZAVFlightRecordList::kVision])},
                                         {kError, QStringLiteral("success")}});
        });
}

// Works through the export order one folder at a time, each callback starting the next position,
// because all of them share one FTP session. Past the last position it reports success, whatever
// happened to single folders.
void ZAVFtpDataOneClickExporter::ListDataDirs(size_t position, Done callback)
{
    const std::vector<int> &order = ZAVFlightRecordList::ExportOrder();
    if (position >= order.size())
        return Answer(callback, true, QJsonObject());
    const ZAVLifeWatch watch = m_pass.Watch();
    const uint8_t code = uint8_t(order[position]);
    const QString path = m_basePath + FolderOf(code);
    // A folder that cannot be listed stays empty; the pass goes on.
    m_getter->ListPath(path, m_listings[code], [this, watch, position, code, path, callback](bool, QJsonObject) {
        if (!watch)
            return;
        // Positions 0 to 3 also have their trees sized. From position 4 on the top-level listing
        // has to do, and FetchFolder lists a folder's contents when it is downloaded.
        if (position > 3)
            return ListDataDirs(position + 1, callback);
        CountDirSize(0, m_listings[code], std::make_shared<uint64_t>(0), path,
                     [this, watch, position, callback](bool, QJsonObject) {
                         if (watch)
                             ListDataDirs(position + 1, callback);
                     });
    });
}

// On success the sizes go out as push_file_size events and the callback is not called; it hears of
// failures. While an export is admitted or a pass is being ended, the request is dropped without
// an answer.
void ZAVFtpDataOneClickExporter::GenerateDataFileListSize(Reply callback)
{
    if (IsDownloading() || m_endingPass)
        return;
    if (!m_getter)
        return Answer(callback, Failure42(QJsonObject(), QStringLiteral("not in file mode")));
    NewPass();
    const ZAVLifeWatch watch = m_pass.Watch();
    // An empty set of listings is grouped up front; the real ones follow once ListDataDirs has
    // been through the export order.
    m_records.Group(ZAVFlightRecordList::Listings(), false);
    ListDataDirs(0, [this, watch, callback](bool, QJsonObject) {
        if (!watch)
            return;
        m_records.Group(m_listings, NamedLogsFlag());
        const std::vector<QJsonObject> sizes = m_records.SizeObjects();
        if (sizes.empty())
            return Answer(callback, Failure42(QJsonObject()));
        for (const QJsonObject &value : sizes) {
            // QString::arg fills the lowest-numbered marker left, so the lone %2 is replaced. JSON
            // numbers are read as doubles, which hold whole sizes exactly up to 2^53 bytes.
            ZAV_LOG_AS("oneclickexport", Debug)
                << QStringLiteral("push size = %2").arg(qint64(value.value(QStringLiteral("size")).toDouble())).toStdString();
            emit PushData(QJsonObject{{kEvent, QStringLiteral("push_file_size")}, {QStringLiteral("VALUE"), value}});
            m_sizesPushed = true;
        }
    });
}

// The returned sum of bytes becomes the denominator of the progress percentage.
uint64_t ZAVFtpDataOneClickExporter::BuildDownloadList(const std::vector<int> &indexes)
{
    return m_records.BuildDownloadList(indexes);
}

// Starts one job that reconnects, fetches the requested items and appends them to the pack.
// Refusals are answered here; once the job exists, the callback waits in m_downloadDone and
// OnDownloadEnd answers it, whichever way the job ends.
void ZAVFtpDataOneClickExporter::DownloadFileList(const QJsonObject &request, Done callback)
{
    if (!m_getter)
        return Answer(callback, false, Failure42(QJsonObject(), QStringLiteral("not in file mode")));
    if ((m_job && m_job->IsRunning()) || m_allData->IsRunning())
        return Answer(callback, false, Failure42(QJsonObject(), QStringLiteral("a download is running")));
    // A sizes pass still listing would share the session that the download opens anew.
    NewPass();
    // From here until EndExport, IsDownloading can be true. That covers the time between a
    // finished download and the end of its compression, so sizes requests are held back for that
    // long.
    AdmitExport();
    m_fileInfo.initExportFileInfo();

    // The job that ended last may be the one whose end is being answered now.
    m_retired = std::move(m_job);
    m_downloadDone = std::move(callback);
    // The error and the skipped list belong to one download; left uncleared, they would show up in
    // the next one's answer.
    m_downloadError = QJsonObject();
    m_skipped.clear();
    m_job = std::make_unique<ZAVJob>(
        this, [this](const ZAVJob::Result &result) { OnDownloadEnd(result); },
        [this](int percent) {
            // 100 comes with the compression's completion object, not as an event.
            if (percent < 100)
                emit PushData(QJsonObject{{kEvent, kDownloadEvent}, {QStringLiteral("progress"), percent},
                                          {QStringLiteral("step"), 0}});
        });
    m_job->SetOnStop([this] {
        // Stops the transfer under way: the old client and its worker go, a fresh one waits.
        const int port = m_ftpPort;
        // The replacement is not connected yet; GetFileList and DownloadFileList begin with
        // Reconnect. Having a getter at all keeps their file mode check passing after a cancel.
        m_getter = std::make_shared<ZAVFtpFileGetter>();
        m_getter->SetPort(port);
        m_getter->SetUserAndPassword(QStringLiteral("anonymous"), QStringLiteral("anonymous@"));
    });
    const ZAVLifeWatch watch = m_job->Watch();
    const QJsonObject value = request.value(QStringLiteral("VALUE")).toObject();
    RunSteps(
        Reconnect(m_getter), watch,
        [this](QJsonObject error) {
            emit PushData(QJsonObject{{kEvent, kDownloadEvent}, {kError, QStringLiteral("failure")}});
            // Has to be set before Fail, because OnDownloadEnd reads it to answer the caller.
            m_downloadError = Failure42(error, QStringLiteral("no connection to the aircraft's file server"));
            m_job->Fail(2, QStringLiteral("connection failed"));
        },
        [this, watch, value] { StartDownload(value, watch); });
}

void ZAVFtpDataOneClickExporter::StartDownload(const QJsonObject &value, const ZAVLifeWatch &watch)
{
    // The folder is kept with forward slashes and a closing one, so on Windows C:\logs becomes
    // C:/logs/.
    m_saveFolder = QDir::fromNativeSeparators(value.value(QStringLiteral("save_path")).toString());
    if (!m_saveFolder.endsWith(QLatin1Char('/')))
        m_saveFolder += QLatin1Char('/');
    // A name still held from an earlier download that was not compressed is kept, so the new files
    // are appended to that same pack.
    if (m_packName.isEmpty())
        m_packName = ZAVExportPack::PackName(ZAVClock::Current()->WallNow().toLocalTime());
    std::vector<int> indexes;
    for (const QJsonValue &v : value.value(QStringLiteral("file_index_list")).toArray())
        indexes.push_back(v.toInt());
    m_bytesTotal = BuildDownloadList(indexes);
    m_bytesDone = 0;
    // The callback has two meanings. With finished false, n is how far the current file has come
    // and is added just for this calculation; with finished true, n is the whole file and is
    // booked in m_bytesDone.
    const Progress progress = [this, watch](bool finished, qint64 n) {
        if (!watch)
            return;
        // Negative counts become 0, since the cast to unsigned would otherwise turn -1 into an
        // enormous number.
        const uint64_t bytes = uint64_t(std::max<qint64>(n, 0));
        if (finished) {
            m_bytesDone += bytes;
            return;
        }
        // The download fills 0 to 96 %; a total of 0 gives no percentage at all.
        if (m_bytesTotal == 0)
            return;
        // With 1000 bytes in total, 500 done and 250 of the current file read, this gives 750 * 96
        // / 1000 = 72. More bytes than were listed, say 1100, would give 105 and are capped at 99,
        // because 100 is left to the compression.
        m_job->Progress(int(std::min<uint64_t>((m_bytesDone + bytes) * 96 / m_bytesTotal, 99)));
    };
    DownloadList(0, progress, [this, watch](bool done, QJsonObject listError) {
        if (!watch)
            return;
        if (done) {
            m_job->Succeed();
            return;
        }
        m_downloadError = Failure42(listError);
        m_job->Fail(2, QStringLiteral("download failed"));
    });
}

void ZAVFtpDataOneClickExporter::OnDownloadEnd(const ZAVJob::Result &result)
{
    // Taken out of the member first, so a caller that starts another download from its answer does
    // not have the new callback wiped. A moved-from std::function has no defined content, hence
    // the explicit null.
    Done done = std::move(m_downloadDone);
    m_downloadDone = nullptr;
    // Success leaves the pack and the admission in place; CompressDataFile uses the one and ends
    // the other.
    if (result.Succeeded()) {
        QJsonObject answer{{kError, QStringLiteral("success")}};
        // Files that vanished or broke the connection are left out; the caller learns which.
        if (!m_skipped.isEmpty())
            answer.insert(QStringLiteral("SKIPPED_FILES"), QJsonArray::fromStringList(m_skipped));
        return Answer(done, true, answer);
    }
    ZAV_LOG(Warning) << "one-click download ended: " << result.message.toStdString();
    // The pack and admission are dealt with before the answer, since the caller may begin a new
    // download inside it.
    DiscardPack();
    EndExport();
    // Without a recorded error, as when the job ended for a reason of its own, the job's message
    // is wrapped instead.
    const QJsonObject error = m_downloadError.isEmpty() ? Failure42(QJsonObject(), result.message) : m_downloadError;
    Answer(done, false, error);
}

// Exports the folder of one type code through m_allData, outside the job used by DownloadFileList.
// Both share the getter, so each refuses to start while the other runs.
void ZAVFtpDataOneClickExporter::ExportAllDataFile(const QJsonObject &request, Reply callback)
{
    m_packMark = kV2Mark;
    QString refused;
    if (!m_getter)
        refused = QStringLiteral("not in file mode");
    else if ((m_job && m_job->IsRunning()) || m_allData->IsRunning())
        refused = QStringLiteral("a download is running");
    if (!refused.isEmpty()) {
        QJsonObject failure = Failure42(QJsonObject(), refused);
        failure.insert(QStringLiteral("ERROR_STEP_CODE"), 1);
        return Answer(callback, failure);
    }
    // A sizes pass still listing would share the session that the export opens anew.
    NewPass();
    const uint8_t code = uint8_t(request.value(QStringLiteral("type")).toInt());
    const ZAVLifeWatch watch = m_life.Watch();
    m_allData->ExportAllDataFile(m_getter, request, NamedLogsFlag(), [this, watch, code, callback](const QJsonObject &answer) {
        // Just the copy of the listing needs this object alive; the caller is answered either way,
        // also when the destructor cancels the export.
        if (watch)
            m_listings[code] = m_allData->Listing();
        Answer(callback, answer);
    });
}

// Asks the device's work list instead of the job, so it stays true after the last file until the
// admission ends. Without a device attribute there is no admission, and the result is false.
bool ZAVFtpDataOneClickExporter::IsDownloading() const
{
    return m_export && m_attribute && ZAVDeviceWork(m_attribute.get()).IsAdmitted(m_export);
}

// Registers the export with the device so that the device can stop it. An earlier admission is
// ended first, so at most one is held.
void ZAVFtpDataOneClickExporter::AdmitExport()
{
    EndExport();
    if (!m_attribute)
        return;
    m_export = ZAVDeviceWork(m_attribute.get()).Admit(ZAVDeviceWork::Kind::Export, m_life.Watch().Guard([this](ZAVJob::End why) {
        // Cleared before cancelling: the cancel leads to OnDownloadEnd and EndExport, which must
        // not end an admission the device side is already ending.
        m_export = 0;
        CancelDownload(why == ZAVJob::End::DeviceGone ? QStringLiteral("the device is gone") : QStringLiteral("cancelled"));
    }));
}

// Zero means no admission is held, so calling this again does nothing.
void ZAVFtpDataOneClickExporter::EndExport()
{
    if (m_export && m_attribute)
        ZAVDeviceWork(m_attribute.get()).End(m_export);
    m_export = 0;
}

// Stops the all-data export as well as the job. With no job running, the second half does nothing
// and a finished pack stays as it is.
void ZAVFtpDataOneClickExporter::CancelDownload(const QString &why)
{
    if (m_allData)
        m_allData->Cancel();
    if (!m_job || !m_job->IsRunning())
        return;
    // Set before Cancel, so that OnDownloadEnd answers with this reason.
    m_downloadError = Failure42(QJsonObject(), why);
    m_job->Cancel(0, why);
}

// Notes the path for SKIPPED_FILES, reconnects and goes on behind it; the path is not tried again.
// If the reconnect fails too, done receives the error, since the files that follow would have no
// session.
void ZAVFtpDataOneClickExporter::SkipAfterFailure(const QString &path, std::function<void()> next, Done done)
{
    m_skipped.append(path);
    const ZAVLifeWatch watch = m_job ? m_job->Watch() : ZAVLifeWatch();
    ReConnectFtp([watch, next, done](bool ok, QJsonObject error) {
        if (!watch)
            return;
        if (ok)
            next();
        else
            done(false, error);
    });
}

ZAVFtpDataOneClickExporter::FileDone ZAVFtpDataOneClickExporter::PackFileHandler(const ZAVLifeWatch &watch,
                                                                                  const QString &path,
                                                                                  Progress progress, Done done,
                                                                                  std::function<void()> next,
                                                                                  std::function<void()> logFailure)
{
    // Reads the result of one file: finished carries its length, a value of 0 or more is progress,
    // -2 means the local pack could not be written, and other negative values mean the fetch
    // failed.
    return [this, watch, path, progress, done, next, logFailure](bool finished, qint64 n, QJsonObject error) {
        if (!watch)
            return;
        if (finished) {
            progress(true, n);
            next();
        } else if (n == -2) {
            // Going on to the next file would not help here, because it would be appended to the
            // same pack.
            done(false, error);
        } else if (n < 0) {
            logFailure();
            SkipAfterFailure(path, next, done);
        } else {
            progress(false, n);
        }
    };
}

// Closes a folder within a larger walk: whatever ended it, the walk resumes behind it, and done
// hears just of a failed reconnect. The closing slash in the skipped list tells a folder from a
// file.
ZAVFtpDataOneClickExporter::Done ZAVFtpDataOneClickExporter::FolderHandler(const ZAVLifeWatch &watch,
                                                                           const QString &path,
                                                                           std::function<void()> next, Done done)
{
    return [this, watch, path, next, done](bool ok, const QJsonObject &) {
        if (!watch)
            return;
        if (ok)
            return next();
        ZAV_LOG(Error) << QStringLiteral("export dir %1 failure!!!").arg(path + QLatin1Char('/')).toStdString();
        SkipAfterFailure(path + QLatin1Char('/'), next, done);
    };
}

// Handles one item per call; its callback calls again with the next position, so transfers run one
// after another on the single session. Past the end it reports success.
void ZAVFtpDataOneClickExporter::DownloadList(int position, Progress progress, Done done)
{
    const ZAVLifeWatch watch = m_job ? m_job->Watch() : ZAVLifeWatch();
    const QList<tagEXPORT_ITEM> &list = m_records.DownloadList();
    if (position >= list.size())
        return done(true, QJsonObject());
    const tagEXPORT_ITEM item = list[position];
    const QString folder = m_basePath + FolderOf(item.type);
    const QString path = folder + item.entry.name;
    const auto next = [this, watch, position, progress, done] {
        if (watch)
            DownloadList(position + 1, progress, done);
    };
    const FileDone handler = PackFileHandler(watch, path, progress, done, next, [path] {
        ZAV_LOG(Error) << "[SaveFileToLocalPack]=!ok  readBytes=-1!!!";
        ZAV_LOG(Error) << QStringLiteral("export dir %1 failure!!!").arg(path + QLatin1Char('/')).toStdString();
        ZAV_LOG(Info) << "PASS DownLoadNext";
    });
    switch (item.entry.type) {
    case tagFTP_FILE_INFO::File:
        m_fileInfo.saveExportFileInfo(item.entry, path);
        SaveFileToLocalPack(path, handler);
        return;
    case tagFTP_FILE_INFO::SymLink:
        // The pack records the link under its own path, while the content is fetched from the
        // target, worked out from the folder that holds the link.
        SaveLinkToLocalPack(path, ZAVFtpTreeWalker::LinkTarget(folder, item.entry.link_name), handler);
        return;
    case tagFTP_FILE_INFO::Folder:
        FetchFolder(item.entry, path, progress, FolderHandler(watch, path, next, done));
        return;
    case 3:
        // Type 3 stands for the local file info record and is not fetched from the aircraft. The
        // record is closed before it is handed on with the pack's name and mark, and a failure
        // here ends the download instead of being skipped.
        m_fileInfo.Close();
        m_fileInfo.deleteExportFileInfo(ZAVExportFileInfo::Path(), m_packName, m_packMark,
                                        [watch, progress, next, done](bool ok, qint64 n, QJsonObject error) {
                                            if (!watch)
                                                return;
                                            if (!ok)
                                                return done(false, error);
                                            progress(true, n);
                                            next();
                                        });
        return;
    // Items of another type are passed over without counting towards progress.
    default:
        next();
    }
}

void ZAVFtpDataOneClickExporter::FetchFolder(const tagFTP_FILE_INFO &entry, const QString &path, Progress progress,
                                             Done done)
{
    const QString folderPath = path + QLatin1Char('/');
    if (entry.children) {
        // Temporary entries are taken out before the walk, so they are neither fetched nor counted
        // as skipped.
        ZAVFlightRecordList::RemoveTempEntries(entry.children);
        return SaveDirToLocalPack(0, entry.children, folderPath, progress, done);
    }
    // Module-log folders are listed without their contents: list the tree before walking it.
    const ZAVLifeWatch watch = m_job ? m_job->Watch() : ZAVLifeWatch();
    // A shared copy, because entry refers to a local of DownloadList that is gone by the time the
    // listing answers. The callbacks hold it until the walk has started.
    auto folder = std::make_shared<tagFTP_FILE_INFO>(entry);
    m_getter->ListPath(folderPath, folder->children, [this, watch, folder, folderPath, progress, done](bool ok, QJsonObject error) {
        if (!watch)
            return;
        if (!ok)
            return done(false, error);
        // Sizing has to finish before the walk: the walk reads the children of each entry, and a
        // subfolder without a child list would pass as empty.
        CountDirSize(0, folder->children, std::make_shared<uint64_t>(0), folderPath,
                     [this, watch, folder, folderPath, progress, done](bool sized, QJsonObject sizeError) {
                         if (!watch)
                             return;
                         if (!sized)
                             return done(false, sizeError);
                         ZAVFlightRecordList::RemoveTempEntries(folder->children);
                         SaveDirToLocalPack(0, folder->children, folderPath, progress, done);
                     });
    });
}

// Walks a tree depth first, starting one entry per call and resuming from that entry's callback.
// The walk stops quietly once the job's watch is dead.
void ZAVFtpDataOneClickExporter::SaveDirToLocalPack(size_t position, FileList listing, const QString &folderPath,
                                                    Progress progress, Done done)
{
    const ZAVLifeWatch watch = m_job ? m_job->Watch() : ZAVLifeWatch();
    // A missing listing is treated like an empty one, and the folder is reported as done.
    for (; listing && position < listing->size(); ++position) {
        const tagFTP_FILE_INFO entry = (*listing)[position];
        const QString path = folderPath + entry.name;
        const auto next = [this, watch, position, listing, folderPath, progress, done] {
            if (watch)
                SaveDirToLocalPack(position + 1, listing, folderPath, progress, done);
        };
        const FileDone handler = PackFileHandler(watch, path, progress, done, next, [path] {
            ZAV_LOG(Error) << QStringLiteral("export file %1 failure!!!").arg(path).toStdString();
        });
        if (entry.type == tagFTP_FILE_INFO::File) {
            // Files the device is still writing are left out, but count as done.
            if (entry.name.endsWith(QLatin1String(".tmp"))) {
                // Booking the listed size keeps the percentage in step with the total. Looping on,
                // instead of calling next, keeps a run of such files from deepening the stack.
                progress(true, entry.size);
                continue;
            }
            m_fileInfo.saveExportFileInfo(entry, path);
            SaveFileToLocalPack(path, handler);
        } else if (entry.type == tagFTP_FILE_INFO::SymLink) {
            SaveLinkToLocalPack(path, ZAVFtpTreeWalker::LinkTarget(folderPath, entry.link_name), handler);
        } else {
            // Anything that is neither file nor link is taken as a folder. Its end goes through
            // FolderHandler, so a failure inside skips this subfolder and not the whole tree.
            SaveDirToLocalPack(0, entry.children, path + QLatin1Char('/'), progress, FolderHandler(watch, path, next, done));
        }
        // One entry is now under way; the loop must not start a second on the same session, and
        // next carries on from here.
        return;
    }
    done(true, QJsonObject());
}

// A plain file is treated as a link to itself, with the recorded and the fetched path the same.
void ZAVFtpDataOneClickExporter::SaveFileToLocalPack(const QString &path, FileDone handler)
{
    SaveLinkToLocalPack(path, path, [path, handler](bool finished, qint64 n, QJsonObject error) {
        if (!finished && n == -1)
            ZAV_LOG(Info) << "DownloadFile " << path.toStdString() << " failed";
        handler(finished, n, error);
    });
}

// Fetches one remote file into a local staging file and appends it to the pack once it is
// complete, so a transfer that breaks off leaves no partial record in the pack.
void ZAVFtpDataOneClickExporter::SaveLinkToLocalPack(const QString &recordName, const QString &fetchPath,
                                                     FileDone handler)
{
    const ZAVLifeWatch watch = m_job ? m_job->Watch() : ZAVLifeWatch();
    // The outcome of PWD is not looked at: the download starts after it either way and reports its
    // own failure.
    m_getter->SendRawCommand(QStringLiteral("PWD"), [this, watch, recordName, fetchPath, handler](bool, QJsonObject) {
        if (!watch)
            return;
        const auto staging = std::make_shared<ZAVExportPack::Staging>();
        m_getter->DownloadFileToLocal(fetchPath, staging->Path(), [this, watch, recordName, staging, handler](
                                                                      bool finished, qint64 value, QJsonObject error) {
            if (!watch || !finished) {
                // The staging file goes once the transfer has ended, well or badly. On a mere
                // progress report it has to stay, because the transfer is still filling it.
                if (finished || value < 0)
                    staging->Remove();
                // Transfer errors are reduced to -1, so a -5 from the getter still means skip this
                // file. That keeps -2 free for the failed append below, which PackFileHandler
                // treats as final.
                if (watch)
                    handler(false, value >= 0 ? value : -1, error);
                return;
            }
            qint64 length = 0;
            const bool appended = ZAVExportPack::AppendFile(PackPath(), m_packMark, recordName, staging->Path(), &length);
            // Removed whether or not the append worked; by now its content is in the pack or the
            // download is about to fail.
            staging->Remove();
            if (!appended)
                return handler(false, -2,
                               QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), 1}});
            handler(true, length, QJsonObject());
        });
    });
}

// Turns the pack of the finished download into the file in m_saveFolder. Except when the
// compressor is busy, the pack name is cleared and the admission ended before the caller is
// answered, so the next download starts a new pack.
void ZAVFtpDataOneClickExporter::CompressDataFile(Done callback)
{
    ZAV_LOG(Info) << "compress file";
    const QString pack = PackPath();
    if (m_packName.isEmpty() || !QFileInfo::exists(pack)) {
        m_packName.clear();
        EndExport();
        return Answer(callback, false,
                      QJsonObject{{kError, QStringLiteral("failure")}, {QStringLiteral("ERROR_CODE"), -53},
                                  {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("nothing was downloaded to compress")}});
    }
    // The name and the admission are kept here, so the same call can simply be repeated.
    if (Compress_Pro::GetInstance()->IsBusy()) {
        // The pack stays whole for another try once the compressor is free.
        return Answer(callback, false,
                      QJsonObject{{kError, QStringLiteral("failure")}, {QStringLiteral("ERROR_CODE"), -2},
                                  {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("the compressor is busy")}});
    }
    QDir().mkpath(m_saveFolder);
    // Bound to the object's life, so neither a new pass nor a new job can cut off the end of the
    // compression. If the exporter goes first, the result is dropped without an answer.
    const ZAVLifeWatch watch = m_life.Watch();
    ZAVExportPack::CompressPack(pack, m_saveFolder, [this, watch, pack, callback](bool ok, int code, QString datPath) {
        if (!watch)
            return;
        if (!ok) {
            ZAV_LOG(Error) << " Compress Failed " << m_saveFolder.toStdString() << " code " << code;
            // A failed compression costs the pack: the files have to be downloaded again before
            // another try.
            QFile::remove(pack);
        }
        m_packName.clear();
        EndExport();
        if (ok)
            return Answer(callback, true,
                          QJsonObject{{kEvent, kDownloadEvent}, {QStringLiteral("progress"), 100}, {QStringLiteral("step"), 1}});
        Answer(callback, false,
               QJsonObject{{kError, QStringLiteral("failure")}, {QStringLiteral("ERROR_CODE"), code},
                           {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("compression failed")}});
    });
}
