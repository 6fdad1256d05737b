/*
 * Fetches a device's log configuration file and turns it into a list of log entries.
 * GetConfigFilePath runs a job whose three steps share one Fetch record: StartExport fills in the
 * remote path, DownloadConfig the local one, and the last step parses the copy and deletes the
 * folder. Each step passes control on through next, and the job's done callback reports the
 * outcome. m_downloaded ties the downloader's one completion handler to the step waiting for it,
 * while m_life guards the handlers given to the command sets and the downloader.
 */
#include "ZAVGeneralFileListFetcher.h"

#include "ZAVCmdIo.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVLogger.h"
#include "ZAVUpgradeRequests.h"
#include "ZAVGeneralFileTransferUtils.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QStandardPaths>

ZAVGeneralFileListFetcher::ZAVGeneralFileListFetcher(MODULE_ID sender, MODULE_ID receiver,
                                                     std::shared_ptr<ZAVCmdIo> link,
                                                     std::shared_ptr<ZAVLogConfigReader> reader, QObject *parent)
    : QObject(parent)
    , m_sender(sender)
    , m_receiver(receiver)
    , m_link(std::move(link))
    , m_reader(std::move(reader))
    , m_folder(LocalFolder())
{
    m_command = std::make_shared<ZAVGeneralCommandSet>(sender, receiver, m_link, m_life.Watch().Hook());
    m_downloader = std::make_shared<ZAVGeneralFileDownloader>(sender, m_link);
    m_downloader->SetCompletion(m_life.Watch().Guard(
        [this](GENERAL_DOWNLOAD_ERR code, const QString &path, uint64_t, const QByteArray &) {
            // Heard once, by the fetch step that started the download.
            const auto downloaded = std::move(m_downloaded);
            // A moved-from std::function is left in an unspecified state, so it is cleared
            // explicitly; this happens before the call, which may lead to a new fetch that sets it
            // again.
            m_downloaded = nullptr;
            if (downloaded)
                downloaded(code, path);
        }));
}

ZAVGeneralFileListFetcher::ZAVGeneralFileListFetcher(const tagDEVICE_ATTRIBUTE &attribute,
                                                     std::shared_ptr<ZAVLogConfigReader> reader, QObject *parent)
    : ZAVGeneralFileListFetcher(MODULE_ID(10, 0), ZAVGeneralFileTransferUtils::GetGeneralModuleId(attribute),
                                attribute.cmd_io, std::move(reader), parent)
{
    // The delegated constructor has finished by now, so the downloader exists.
    m_downloader->SetWindow(ZAVGeneralFileDownloader::WindowFor(attribute));
}

ZAVGeneralFileListFetcher::~ZAVGeneralFileListFetcher()
{
    // Revoked first, so that guarded handlers stay silent while the job and the downloader are
    // taken down.
    m_life.Revoke();
    // A fetch under way ends unanswered.
    m_job.reset();
    m_downloader.reset();
    QDir(m_folder).removeRecursively();
}

QString ZAVGeneralFileListFetcher::LocalFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/log_tmp/loglist/");
}

void ZAVGeneralFileListFetcher::SetReceiver(const MODULE_ID &receiver)
{
    // The receiver is held twice: this member serves the download and the V3 request, the command
    // set keeps its own. Both must change together.
    m_receiver = receiver;
    m_command->SetReceiver(receiver);
}

bool ZAVGeneralFileListFetcher::GetConfigFilePath(ResultCallback callback)
{
    if (m_job && m_job->IsRunning()) {
        ZAV_LOG(Error) << "log configuration fetch refused: one is under way";
        if (callback)
            callback(false, nullptr);
        return false;
    }
    // Needed for each fetch, since the reading step of an earlier one removes the folder.
    QDir().mkpath(m_folder);
    m_downloaded = nullptr;
    auto fetch = std::make_shared<Fetch>();
    // An ended job may still be inside its done callback (the next fetch asked from its answer);
    // it touches nothing of itself after the callback, so it may be replaced then.
    m_job = std::make_unique<ZAVJob>(this, [callback, fetch](const ZAVJob::Result &end) {
        if (end.end == ZAVJob::End::OwnerGone || !callback)
            return;
        // The list can be set although the fetch failed: a missing file gives (false, empty list),
        // a failed export start (false, null).
        callback(end.Succeeded() && fetch->ok, fetch->list);
    });
    using Next = ZAVSteps::Next;
    std::vector<ZAVSteps::Step> steps;
    steps.push_back({1, [this, fetch](Next next) { StartExport(fetch, next); }});
    steps.push_back({2, [this, fetch](Next next) { DownloadConfig(fetch, next); }});
    steps.push_back({3, [this, fetch](Next next) {
                         std::shared_ptr<ZAVCommonLogInfoList> list = m_reader->FromConfigFile(fetch->localPath);
                         // Only after parsing, because the local copy lies in this folder.
                         QDir(m_folder).removeRecursively();
                         fetch->ok = list && !m_reader->IsEmpty(*list);
                         // A null list from the reader counts as empty. The step still answers Ok,
                         // so it is fetch->ok that turns this into (false, empty list).
                         fetch->list = list ? list : m_reader->NewList();
                         next(ZAVSteps::Answer::Ok());
                     }});
    ZAVSteps::RunJob(*m_job, std::move(steps), this);
    return true;
}

void ZAVGeneralFileListFetcher::StartExport(const std::shared_ptr<Fetch> &fetch, const ZAVSteps::Next &next)
{
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<tagLOG_EXPORT_START_ACK_COMMON> cbs;
    cbs.success = watch.Guard([fetch, next](const tagLOG_EXPORT_START_ACK_COMMON &ack) {
        // The whole field, padding included, is the path the device expects back.
        fetch->remotePath = QString::fromLatin1(ack.exportPath, int(sizeof(ack.exportPath)));
        next(ZAVSteps::Answer::Ok());
    });
    cbs.failure = watch.Guard([next](int code, const tagLOG_EXPORT_START_ACK_COMMON *) {
        ZAV_LOG(Error) << "start log export failed with ret_code: " << code;
        next(ZAVSteps::Answer::Fail());
    });
    cbs.timeout = watch.Guard([next]() {
        ZAV_LOG(Error) << "start log export timeout";
        next(ZAVSteps::Answer::Fail());
    });
    const tagLOG_EXPORT_START_COMMON request;
    // A nonzero extension selects the V3 command set, which takes it as an argument; both routes
    // share the same callbacks and limits.
    if (m_receiver.extension != 0) {
        ZAVV3GeneralCommandSet v3(MODULE_ID(10, 0), m_receiver, m_link, m_life.Watch().Hook());
        v3.LogExportStartCommon(m_receiver.extension, request, cbs, kStartTries, kStartTimeoutMs);
    } else {
        m_command->LogExportStartCommon(request, cbs, kStartTries, kStartTimeoutMs);
    }
}

void ZAVGeneralFileListFetcher::DownloadConfig(const std::shared_ptr<Fetch> &fetch, const ZAVSteps::Next &next)
{
    m_downloader->Init(fetch->remotePath, m_folder, m_receiver, std::make_shared<ZAVCommonFileWriteStream>(), false,
                       false);
    // Set before StartDown, so that a completion arriving during that call already finds its step.
    m_downloaded = [this, fetch, next](GENERAL_DOWNLOAD_ERR code, const QString &path) {
        if (code == GENERAL_DOWNLOAD_SUCCESS) {
            fetch->localPath = path;
            next(ZAVSteps::Answer::Ok());
            return;
        }
        if (code == GENERAL_DOWNLOAD_NO_FILE) {
            ZAV_LOG(Error) << "log cfg file not exist.";
            fetch->list = m_reader->NewList();
        } else {
            ZAV_LOG(Error) << "log cfg file failed.";
        }
        next(ZAVSteps::Answer::Fail());
    };
    if (!m_downloader->StartDown()) {
        // The step is answered here instead, so the handler is dropped to keep a later completion
        // from answering it a second time.
        m_downloaded = nullptr;
        next(ZAVSteps::Answer::Fail());
    }
}
