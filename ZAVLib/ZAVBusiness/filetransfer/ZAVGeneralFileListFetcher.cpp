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
            OnConfigFileDownFinish(code, path);
        }));
}

ZAVGeneralFileListFetcher::ZAVGeneralFileListFetcher(const tagDEVICE_ATTRIBUTE &attribute,
                                                     std::shared_ptr<ZAVLogConfigReader> reader, QObject *parent)
    : ZAVGeneralFileListFetcher(MODULE_ID(10, 0), ZAVGeneralFileTransferUtils::GetGeneralModuleId(attribute),
                                attribute.cmd_io, std::move(reader), parent)
{
    m_downloader->SetWindow(ZAVGeneralFileDownloader::WindowFor(attribute));
}

ZAVGeneralFileListFetcher::~ZAVGeneralFileListFetcher()
{
    m_life.Revoke();
    m_downloader.reset();
    QDir(m_folder).removeRecursively();
}

QString ZAVGeneralFileListFetcher::LocalFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/log_tmp/loglist/");
}

void ZAVGeneralFileListFetcher::SetReceiver(const MODULE_ID &receiver)
{
    m_receiver = receiver;
    m_command->SetReceiver(receiver);
}

bool ZAVGeneralFileListFetcher::GetConfigFilePath(ResultCallback callback)
{
    QDir().mkpath(m_folder);
    m_callback = std::move(callback);
    StartExport();
    return true;
}

void ZAVGeneralFileListFetcher::StartExport()
{
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<tagLOG_EXPORT_START_ACK_COMMON> cbs;
    cbs.success = watch.Guard([this](const tagLOG_EXPORT_START_ACK_COMMON &ack) {
        // The whole field, padding included, is the path the device expects back.
        const QString path = QString::fromLatin1(ack.exportPath, int(sizeof(ack.exportPath)));
        m_downloader->Init(path, m_folder, m_receiver, std::make_shared<ZAVCommonFileWriteStream>(), false, false);
        if (!m_downloader->StartDown())
            Report(false, nullptr);
    });
    cbs.failure = watch.Guard([this](int code, const tagLOG_EXPORT_START_ACK_COMMON *) {
        ZAV_LOG(Error) << "start log export failed with ret_code: " << code;
        Report(false, nullptr);
    });
    cbs.timeout = watch.Guard([this]() {
        ZAV_LOG(Error) << "start log export timeout";
        Report(false, nullptr);
    });
    const tagLOG_EXPORT_START_COMMON request;
    if (m_receiver.extension != 0) {
        ZAVV3GeneralCommandSet v3(MODULE_ID(10, 0), m_receiver, m_link, m_life.Watch().Hook());
        v3.LogExportStartCommon(m_receiver.extension, request, cbs, kStartTries, kStartTimeoutMs);
    } else {
        m_command->LogExportStartCommon(request, cbs, kStartTries, kStartTimeoutMs);
    }
}

void ZAVGeneralFileListFetcher::OnConfigFileDownFinish(GENERAL_DOWNLOAD_ERR code, const QString &localPath)
{
    if (code == GENERAL_DOWNLOAD_SUCCESS) {
        std::shared_ptr<ZAVCommonLogInfoList> list = m_reader->FromConfigFile(localPath);
        QDir(m_folder).removeRecursively();
        const bool ok = list && !m_reader->IsEmpty(*list);
        Report(ok, list ? list : m_reader->NewList());
    } else if (code == GENERAL_DOWNLOAD_NO_FILE) {
        ZAV_LOG(Error) << "log cfg file not exist.";
        Report(false, m_reader->NewList());
    } else {
        ZAV_LOG(Error) << "log cfg file failed.";
        Report(false, nullptr);
    }
}

void ZAVGeneralFileListFetcher::Report(bool ok, std::shared_ptr<ZAVCommonLogInfoList> list)
{
    if (m_callback) {
        ResultCallback callback = m_callback;
        callback(ok, std::move(list));
    }
}
