#pragma once
#include "MODULE_ID.h"
#include "SortieLogInfo.h"
#include "ZAVBackgroundMd5.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVRunFiles.h"
#include "ZAVSteps.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class ZAVCmdIo;
class ZAVFtpFileGetter;
class ZAVGeneralCommandSet;

// Fetches the logs of one log source (the aircraft or one payload) by following the log
// configuration the source hands out: general command 0xEA starts the log export and names the
// folder of the index files on the source's FTP server; "latest" gives the range of info files
// ("tag_info%03d.json" for abnormal sorties, "info%03d.json" for the others), which name the
// servers and paths of each sortie and of the common logs. The information step lists those
// paths on their servers for their sizes, and a download run copies the chosen sorties into an
// export pack, every failed server, path or file becoming an enciphered text entry instead.
//
// A list run, an information step and a download run are each a job of steps on the step engine,
// one at a time: a run that arrives while another is under way is refused with the busy codes,
// and the first still ends once. Each step goes on only from its own answer while its run's job
// runs, so a run's final callback is called exactly once, from the job's end; after Abandon or
// destruction none runs at all. Durations in the log are measured on the injectable clock. A
// download run owns the cache files it writes: however it ends (finished, abandoned, destroyed)
// none is left.
//
// Addresses come from the device: only IPv4 literals that are neither unspecified nor broadcast
// are ever pinged or connected to. Passwords are used to log in and nowhere else.
class ZAV_EXPORT LogDownloaderWithCfg : public QObject
{
    Q_OBJECT
public:
    using ListCallback = std::function<void(bool done, int progress, const QJsonObject &errors,
                                            std::vector<DeviceLogInfo> list, std::vector<DeviceLogInfo> abnormalList)>;
    using StepCallback = std::function<void(bool done, int progress)>;
    // Whether a host answers at all, asked before every connection of the list run and the
    // information step; done runs once, later. Installed by the layer that owns the host
    // utilities; without one the connection attempt itself decides.
    using ReachabilityProbe = std::function<void(const QString &host, std::function<void(bool reachable)> done)>;

    // Codes of a run refused because another runs on this downloader.
    static constexpr int kBusyTypeCode = 7;
    static constexpr int kBusySubCode = 1;
    // Bytes collected in memory before they move to the file's cache file.
    static constexpr int kCacheFlushSize = 53477376;
    // A cache file moves into the pack through one buffer of this size, reused read after read.
    static constexpr int kCopyBlock = 4 << 20;
    static constexpr int kStepDelayMs = 10;

    LogDownloaderWithCfg(const MODULE_ID &host, const FtpKey &ftp, uint8_t packMark, const QString &cacheFolder,
                         const MODULE_ID &sender, const std::shared_ptr<ZAVCmdIo> &io);
    ~LogDownloaderWithCfg() override;
    LogDownloaderWithCfg(const LogDownloaderWithCfg &) = delete;
    LogDownloaderWithCfg &operator=(const LogDownloaderWithCfg &) = delete;

    static void SetReachabilityProbe(ReachabilityProbe probe);

    void GetLogList(ListCallback cb);
    // The information step for the sorties the front end chose (its numbers).
    void GetLogInfo(const std::set<int> &sorties, const std::set<int> &abnormal, StepCallback cb);
    void EnableDataExport(bool enable, const std::function<void(bool)> &done);
    void FinishLogExport(const MODULE_ID &endpoint, std::function<void(bool)> done);
    void SetIpMap(const std::map<QString, QString> &map);
    void StartDownload(const QString &packPath, std::function<void(bool, int)> progress, std::function<void(bool)> finish);
    void AppendProcessLog(const QString &text);
    void CloseAllConnections();
    // Ends whatever runs without another callback: its connections are closed and its timers and
    // answers are ignored. For an owner whose device went away.
    void Abandon();

    bool IsBusy() const { return m_job && m_job->IsRunning(); }
    bool ExportStarted() const { return m_export_started; }
    const QString &ProcessLog() const { return m_process_log; }
    const QString &CfgPath() const { return m_cfg_path; }
    int Scrambled() const { return m_scrambled; }
    const MODULE_ID &Host() const { return m_host; }
    const FtpKey &DefaultServer() const { return m_ftp; }
    const SortieLogInfo &CommonLog() const { return m_common_log; }
    const std::map<int, SortieLogInfo> &SortieLogs() const { return m_sortie_logs; }
    const std::map<int, SortieLogInfo> &AbnormalLogs() const { return m_abnormal_logs; }
    QString CachePath(const QString &remotePath) const;

    // The info file parser and the list it gives; public for the exporter and for tests.
    bool ParseInfoFile(std::map<int, SortieLogInfo> &target, const QByteArray &text);
    void ReturnLogListInfo(const ListCallback &cb);

    bool m_info_sizes_only = true;

private:
    using ServerIt = FtpPathTable::const_iterator;
    using Progress = std::function<void(int)>;
    using Step = ZAVSteps::Step;
    using Next = ZAVSteps::Next;
    // The range of info files that "latest" names, read by one list run.
    struct IndexRange
    {
        unsigned current = 0;
        unsigned maximum = 0;
    };

    // Makes the job of a run; its end is the run's one end.
    void BeginRun(ZAVJob::DoneFn done);
    // Alive while the run under way runs.
    ZAVLifeWatch RunWatch() const;
    // Drops what a run holds: its connections closed, its callbacks, buffers and cache files gone.
    void DropRun();
    void GetLogCfgPath(const MODULE_ID &endpoint, const ZAVLifeWatch &watch, std::function<void(bool)> done);
    void SetLogCfgPath(const char *path, int length, uint8_t scrambled);
    // The steps of the sortie setup: the default server, "latest", then the tag pass and the info
    // pass over the info files.
    std::vector<Step> SetUpSortieInfos(const Progress &progress);
    void ReadLatest(const std::shared_ptr<IndexRange> &range, Next next);
    // Pings (when a probe is installed) an address that passed IsUsableLogHost; false at once for
    // any other.
    void Probe(const QString &address, std::function<void(bool)> done);
    ZAVFtpFileGetter *NewConnection(const FtpKey &key);
    void GetInfoFileToParse(const QString &pattern, std::map<int, SortieLogInfo> *target, unsigned current,
                            unsigned maximum, unsigned index, unsigned fetched, StepCallback done);
    // The information step: every server of the probe table in turn, as steps of the run.
    void RunInfoStep(Progress progress, std::function<void()> done);
    // The information step's end: its time, then the sizes of the chosen logs.
    void EndInfoStep();
    void BuildProbeTable();
    void GetIpInfo(ServerIt it, const Progress &progress, std::function<void()> done);
    void GetPathInfoInIp(ServerIt it, size_t i, const Progress &progress, std::function<void()> done);
    void CalculateLogSize();
    void DescrambleFile(QByteArray &bytes) const;

    void DownloadLogList();
    // The steps that fetch the chosen sorties of one kind, one after another.
    std::vector<Step> DownloadSortieLog(bool abnormal, const QString &pattern);
    void DownloadIpLog(const SortieLogInfo *record, ServerIt it, std::function<void(bool)> done);
    void DownloadPathLogInIp(const FtpKey &key, const std::vector<std::shared_ptr<FtpFileInfoEx>> *paths, size_t index,
                             std::function<void(bool)> done, bool force);
    void DownloadLogAtEnd(FtpPathTable::const_iterator it, std::function<void(bool)> done);
    // Connects to one server entry and fetches its paths (held-back ones too when force), then
    // next; a failed connection turns every path into a text entry.
    void DownloadServer(const FtpKey &key, const std::vector<std::shared_ptr<FtpFileInfoEx>> *paths, bool force,
                        std::function<void()> next);
    void ConnectFailedEntries(const FtpKey &key, const std::vector<std::shared_ptr<FtpFileInfoEx>> &paths,
                              const QJsonObject &info);
    void OnData(const QString &remotePath, const QByteArray &chunk);
    // md5: the digest of the bytes received, worked out beside the download.
    void OnFileDone(const FtpKey &key, bool ok, const QString &remotePath, int64_t size, const ZAVPendingMd5 &md5);
    // The entry of the file received last, when it waits: written (or turned into its failure
    // entry) before anything else touches the buffer or the pack.
    void WritePendingEntry();
    bool AppendFileEntry(const QString &name, const QByteArray &digest, int64_t received);
    // The cache of the file in progress goes, and its name with it.
    void DropCacheFile();
    void AddVelmarLogFile(const QString &name, const QString &text);
    void UpdateDownloadProgress(int64_t bytes);
    // The last step of a download run: the final progress, the export log, the connections closed.
    void EndDownload();
    // After the step delay, or, for the step after the last server entry (last), once the
    // caller's stack has unwound; only while the run under way runs.
    void Later(std::function<void()> fn, bool last = false);
    ZAVFtpFileGetter *Connection(const FtpKey &key) const;

    std::shared_ptr<ZAVGeneralCommandSet> m_command_set;
    int64_t m_start_time = 0; // on the monotonic clock: only durations are taken from it
    QString m_cfg_path;
    int m_scrambled = 0;
    MODULE_ID m_host;
    FtpKey m_ftp;
    uint8_t m_pack_mark = 0xA0;
    std::map<FtpKey, std::shared_ptr<ZAVFtpFileGetter>> m_connections;
    FtpPathTable m_deferred_paths;
    SortieLogInfo m_common_log;
    std::map<int, SortieLogInfo> m_sortie_logs;
    int m_sortie_count = 0;
    std::set<int> m_chosen_sorties;
    std::map<int, SortieLogInfo> m_abnormal_logs;
    int m_abnormal_count = 0;
    std::set<int> m_chosen_abnormal;
    bool m_only_common = false;
    FtpPathTable m_probe_paths;
    QString m_pack_path;
    QString m_current_folder;
    QString m_current_address;
    std::function<void(bool, int)> m_progress_cb;
    std::function<void(bool)> m_finish_cb;
    int64_t m_total_size = 0;
    int64_t m_done_size = 0;
    int64_t m_file_size = 0;
    int m_last_percent = -1;
    QString m_cache_folder;
    // The cache files of the running download run, and the one of the file in progress (empty
    // until its first flush).
    std::unique_ptr<ZAVRunFiles> m_run_files;
    QString m_cache_file;
    // The bytes of the file in progress, in the blocks they came in (shared with them, not copied).
    struct HeldBytes
    {
        QByteArrayList chunks;
        int64_t size = 0;
        void Add(const QByteArray &chunk)
        {
            chunks.append(chunk);
            size += chunk.size();
        }
        void Clear()
        {
            chunks.clear();
            size = 0;
        }
        // False on the first short write.
        bool WriteTo(QIODevice &device) const;
    };
    HeldBytes m_buffer;
    bool m_file_failed = false; // a cache flush of the file in progress failed: the file fails
    // A file received whole whose entry is written once the next file's first bytes have come
    // (or before anything else goes into the pack), so that the transfer never waits for it.
    struct PendingEntry
    {
        QString name;
        ZAVPendingMd5 digest;
        int64_t received = 0;
    };
    std::unique_ptr<PendingEntry> m_pending;
    bool m_export_started = false;
    std::map<QString, QString> m_name_ip_map;
    QJsonObject m_errors;
    int64_t m_probe_total = 0;
    int64_t m_probe_done = 0;
    QString m_process_log;
    std::shared_ptr<ZAVCmdIo> m_io;
    MODULE_ID m_sender;
    ZAVLifeToken m_life;
    // The run under way, or the last one (ended) until the next begins: the one whose end is
    // being answered may start the next run from its callback.
    std::unique_ptr<ZAVJob> m_job;
    std::unique_ptr<ZAVJob> m_ended;
};
