#pragma once
#include "LogDownloaderWithCfg.h"
#include "ZAVDeviceWork.h"
#include "ZAVFtpDataExporter.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "ZAVTimer.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

// The exporter of the devices whose logs are fetched by following the log configuration the
// device returns (the aircraft and the remote controller build the same one). It keeps one
// LogDownloaderWithCfg per log source: device id 0 the device itself, position + 1 the payload at
// that position. It answers the front end's log list, runs an export as a chain (information,
// download into the pack "%1_%2.BAK" in its temporary folder, compression into "%1_%2.DAT" in
// the user's folder), pushes each phase's progress and answers once, and pushes the list of
// devices whose logs can be exported every second.
//
// An export is a job of steps (the list for an export of every log, the information, the
// download, the compression) that owns everything of its own: its name, the user's folder, its
// pack, its progress filter and its claim on the compressor. The device runs one log export at a
// time: a second is refused through the device's work record before it touches anything of the
// first. A device that goes away ends the export, with one failure answer, and nothing of it
// runs afterwards. Destroying the exporter ends every run without an answer (the view that would
// carry it is gone with the device). However a run ends, exactly its own temporary files go.
//
// Settings (never logged): the temporary folder's name, the supported payload name pair, the
// display names, the products whose log sizes are measured on the servers.
class ZAV_EXPORT ZAVFtpDataExporterWithCfg : public ZAVFtpDataExporter,
                                             public std::enable_shared_from_this<ZAVFtpDataExporterWithCfg>
{
    Q_OBJECT
public:
    using CompressDone = std::function<void(bool ok, int value)>;
    // The code of a compression refused because the compressor runs another export's job.
    static constexpr int kCompressorBusy = -2;
    // The codes of an export refused because another runs on the device.
    static constexpr int kBusyTypeCode = LogDownloaderWithCfg::kBusyTypeCode;
    static constexpr int kBusySubCode = LogDownloaderWithCfg::kBusySubCode;

    explicit ZAVFtpDataExporterWithCfg(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVFtpDataExporterWithCfg() override;

    void OnSubDeviceChanged();
    // The module that tells where the aircraft keeps its log configuration.
    void SetLogCfgEndpoint(const MODULE_ID &endpoint) { m_default_endpoint = endpoint; }
    const MODULE_ID &LogCfgEndpoint() const { return m_default_endpoint; }
    void PushDeviceList();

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
    void SwitchFilePage(bool enter, std::function<void(const bool &)> done) override;

    // Compresses a pack into the save folder as "%1_%2.DAT"; done hears each block read (false,
    // bytes) and then once (true, 0) or (false, negative code). A failure leaves neither file.
    void CompressLogFile(const QString &packPath, CompressDone done);

    const QString &TempFolder() const { return m_temp_folder; }
    const QString &ExportName() const { return m_packName; }
    LogDownloaderWithCfg *Downloader(int deviceId) const;
    const std::map<int, uint16_t> &Positions() const { return m_positions; }

private:
    struct Chain;
    struct ExportRun;
    LogDownloaderWithCfg *DownloaderOnDemand(int deviceId);
    // The downloader of a list run with its name map and size check.
    LogDownloaderWithCfg *PrepareList(int deviceId);
    void ApplyIpMap(int deviceId, LogDownloaderWithCfg *downloader);
    void ApplySizeCheck(LogDownloaderWithCfg *downloader);
    std::shared_ptr<Chain> NewChain(int deviceId, Reply reply);
    // Whether an export runs on the device's downloader (a list run there would upset it).
    bool ExportUses(int deviceId) const;
    // The admission of an export with the device; null (and the request answered) when the
    // device runs another.
    std::shared_ptr<ExportRun> AdmitExport(int deviceId, const Reply &reply);
    void StartExport(const std::shared_ptr<ExportRun> &run, bool listFirst, Reply reply);
    void ListStep(ExportRun *run, ZAVSteps::Next next);
    void InfoStep(ExportRun *run, ZAVSteps::Next next);
    void DownloadStep(ExportRun *run, ZAVSteps::Next next);
    void CompressStep(ExportRun *run, ZAVSteps::Next next);
    // Compresses a pack into folder as "%1_%2.DAT" (name, or "EXPORT_FILE"); the compressor's
    // job number, 0 when it was refused (done has heard so already).
    uint64_t Compress(const QString &packPath, const QString &name, const QString &folder, CompressDone done);
    // Packs and caches of the temporary folder that no live run holds: leftovers of runs that
    // could not clean up (a process that died).
    void RemoveLeftovers();
    // The list and information phases only ever push a rising value; last is the run's own.
    void PushProgress(const char *event, int progress, int &last);
    // A log-list answer that is not the finished list, as both the list request and the export's
    // list step take it: progress pushed (true), or a failure logged (false). Only for !done.
    bool ListProgressed(int progress, const QJsonObject &errors, int &last);
    void Push(const char *event, const QJsonObject &value);
    QString SaveFolder(const QJsonObject &request) const;

    std::map<int, std::unique_ptr<LogDownloaderWithCfg>> m_downloaders;
    // The running export, or the last one (ended and inert) until the next is admitted.
    std::shared_ptr<ExportRun> m_export;
    MODULE_ID m_default_endpoint;
    std::map<int, uint16_t> m_positions;
    QString m_temp_folder;
    ZAVTimer m_device_list_timer;
    ZAVLifeToken m_life;
};
