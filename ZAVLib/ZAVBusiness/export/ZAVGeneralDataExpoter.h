#pragma once
#include "MODULE_ID.h"
#include "SubDeviceInfo.h"
#include "ZAVCommonLogModule.h"
#include "ZAVDataExporterInterface.h"
#include "ZAVDeviceWork.h"
#include "ZAVExport.h"
#include "ZAVGeneralFileDownloader.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "ZAVTimer.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

class ZAVGeneralFileListFetcher;
class ZAVGeneralFloderLister;
class ZAVGeneralFileHeartbeatSender;
class ZAVLogFileWriteStream;

// Exports device logs over the general file transfer of the device protocol. The device
// describes its boots and their log files in a log-export configuration; an export queues the
// chosen files, fetches them one at a time and writes each as one record of an export pack
// ("<name>_<time>.DAT" in the chosen folder); a module export may then zip what it wrote into
// "<folder>.zip". Every export ends in exactly one final reply; progress goes out as events.
//
// An export is a job of two steps (the download loop, then the zip a module export asks for),
// admitted through the device's work record before it touches anything: a device runs one log
// export at a time. It is refused when the folder's file system has too little room for it, or
// when that room cannot be measured.
//
// Everything runs on the owner's thread except the folder zip, which runs on a worker thread of
// its own so that nothing waits on it; the exporter joins that worker when it goes.
class ZAV_EXPORT ZAVGeneralDataExpoter : public ZAVDataExporterInterface
{
public:
    // Settings: the product whose failed downloads ask the aircraft whether export may go on, and
    // the product whose module exports leave out removable-media files.
    static constexpr const char *kWatchedProductKey = "log_export_watched_product";
    static constexpr const char *kExcludedProductKey = "log_export_excluded_product";

    static constexpr uint8_t kRecordMark = 0xA4;
    static constexpr int64_t kProgressMs = 100;
    static constexpr int64_t kCompressTickMs = 500;
    static constexpr int64_t kZipDelayMs = 2000;
    static constexpr int64_t kRetryPauseMs = 1000;
    // Repeats of a file the device asks to send again (so 4 attempts in all).
    static constexpr int kMaxRetries = 3;
    static constexpr int kFitTries = 10;
    static constexpr int kFitTimeoutMs = 800;
    // The aircraft's answer code that means the check is unknown to it: export allowed.
    static constexpr int kFitUnknownCode = 0xE0;

    enum BusyState { kIdle = 0, kFetchingList = 1, kExporting = 2 };
    // The room left where the export goes, in bytes, -1 when it cannot be measured; the file
    // system's own answer unless a test puts in a volume of its own.
    using VolumeMeasure = std::function<int64_t(const QString &folder)>;

    // The chips and modules a "fliter_log_list" request keeps.
    struct FilterRecord
    {
        bool needMatch = false;
        std::map<QString, QStringList> chips; // chip name -> modules (empty: every module)
    };

    explicit ZAVGeneralDataExpoter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVGeneralDataExpoter() override;

    void GetDataFileList(const QJsonObject &request, Reply reply) override;
    void DownloadDataFile(const QJsonObject &request, Reply reply) override;
    void CompressDataFile(Reply reply) override;
    void FilterLogList(const QJsonObject &request, Reply reply) override;
    void ExportDataFiles(const QJsonObject &request, Reply reply) override;
    void Format(const QJsonObject &request, Reply reply) override;
    void GetLogList(const QJsonObject &request, Reply reply) override;
    void ExportLogList(const QJsonObject &request, Reply reply) override;
    void ExportSpecifiedLogList(const QJsonObject &request, Reply reply) override;
    void ExportAllLog(const QJsonObject &request, Reply reply) override;
    void GetModuleList(const QJsonObject &request, Reply reply) override;
    void ExportModules(const QJsonObject &request, Reply reply) override;
    void IsFitLogExport(Reply reply) override;
    void SwitchFilePage(bool enter, std::function<void(const bool &)> done) override;

    void FilterLogList(const FilterRecord &filter, Reply reply);
    void SetReceiveHost(uint32_t deviceId);
    void OnSubDeviceChanged();
    void PushDeviceList();
    void UnimplementHandler(const QJsonObject &request, Reply reply);
    void SetVolumeMeasure(VolumeMeasure measure) { m_volume = std::move(measure); }

    int Busy() const { return m_busy_state; }
    std::shared_ptr<ZAVCommonLogInfoList> LogList() const { return m_log_list; }
    // The record name of an entry written from a path below the export folder.
    static QByteArray RecordName(const QString &path, const QString &exportFolder);

private:
    // The download loop.
    void OnDownLoadFinish(GENERAL_DOWNLOAD_ERR result, const QString &name, uint64_t size, const QByteArray &digest);
    void TryNextFileDownload(GENERAL_DOWNLOAD_ERR result, const QString &name, uint64_t size,
                             const QByteArray &digest);
    void RecordPlaceholder();
    void OnFloderListFinish(bool ok, const QString &path);
    void OnDownProgress(quint64 received, quint64 total);
    void OnPushDownloadProcess();
    void OnCompressTimer();

    // The export requests.
    bool BeginExport(const QJsonObject &request, Reply &reply);
    void QueueRecord(const ZAVCommonLogModule &record, bool dropDuplicates);
    bool HasSpaceFor(const Reply &reply, bool sayNeed);
    // False, answered, when the request queued no file: an export of nothing is refused.
    bool HasChosenFiles(const Reply &reply);
    // An export refused after BeginExport: answered once, its admission and state let go.
    void EndBegun(const Reply &reply, const QJsonObject &answer);
    void StartExport(bool encrypt, const QList<int> &describedLogs);
    void WriteDescription(const ZAVCommonLogInfo &log, int logIndex);
    void StartNextModule();
    QString GetModuleLocalDir(const ZAVCommonLogModule &module) const;
    void PrepareWriteStream(bool encrypt);
    // Remembers the folders below the export folder that this export is about to create.
    void NoteCreatedFolders(const QString &folder);

    // The end of an export.
    void ExportFinish(bool ok, const QString &message);
    void ZipStep(ZAVSteps::Next next);
    void StartZip();
    void OnZipDone(bool ok, const QString &zipPath);
    void _Finish(const ZAVJob::Result &result);
    void ResetExportState();
    void ForgetRetries();
    void AbortCurrentFile();
    void OnDeviceGone();
    void JoinZipWorker();

    QString ProductName() const;

    std::shared_ptr<ZAVGeneralFileDownloader> m_downloader;
    std::shared_ptr<ZAVGeneralFileListFetcher> m_list_fetcher;
    std::shared_ptr<ZAVGeneralFloderLister> m_floder_lister;
    std::shared_ptr<ZAVGeneralFileHeartbeatSender> m_heartbeat_sender;
    std::shared_ptr<ZAVCommonLogInfoList> m_log_list;
    QHash<uint32_t, QList<ZAVCommonLogModule>> m_module_map;
    std::deque<ZAVCommonLogModule> m_export_queue;
    Reply m_export_log_cb;
    QString m_zip_dir;
    QString m_zip_name;
    QString m_export_name;
    std::shared_ptr<ZAVLogFileWriteStream> m_write_stream;
    int m_busy_state = kIdle;
    ZAVTimer m_progress_timer;
    uint64_t m_total_size = 0;
    uint64_t m_done_size = 0;
    uint64_t m_current_size = 0;
    uint64_t m_last_tick_size = 0;
    ZAVCommonLogModule m_current_module;
    uint8_t m_record_mark = kRecordMark;
    int m_error_type_code = 4;
    int m_error_sub_code = -1;
    int m_error_step_code = -1;
    bool m_encrypt = true;
    bool m_zip = false;
    bool m_export_module = false;
    bool m_need_zip = false;
    bool m_stopped_by_caller = false;
    int m_no_hierarchy = 0;
    ZAVTimer m_compress_timer;
    uint8_t m_compress_progress = 5;
    int m_last_progress = 0;
    QHash<QString, int> m_retry_counts;
    std::map<uint32_t, uint16_t> m_sub_device_positions;
    std::map<uint32_t, SubDeviceInfo::CommInfo> m_log_hosts;
    uint32_t m_device_id = 0;

    // Keys queued by the running request, for dropping duplicates.
    QStringList m_queued_keys;
    // Folders below the export folder that this export created, deepest last.
    QStringList m_created_folders;
    bool m_created_save_dir = false;
    // The pause before a file the device asked to send again, and the wait before the zip.
    ZAVTimer m_retry_timer;
    ZAVTimer m_zip_timer;
    // The admission of the running export with the device; 0 when none.
    ZAVDeviceWork::Ticket m_ticket = 0;
    // The running export (or the last, ended) and the answer its waiting step owes.
    std::unique_ptr<ZAVJob> m_job;
    ZAVSteps::Next m_step_done;
    QString m_end_message;
    VolumeMeasure m_volume;
    // Downloads and listings that an export ended early still owes an end; theirs are ignored.
    int m_orphan_downloads = 0;
    int m_orphan_listings = 0;
    bool m_listing = false;
    std::thread m_zip_worker;
    ZAVLifeToken m_life;
};
