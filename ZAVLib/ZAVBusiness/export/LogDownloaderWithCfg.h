#pragma once
#include "MODULE_ID.h"
#include "SortieLogInfo.h"
#include "ZAVBackgroundMd5.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVRunFiles.h"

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
// One run at a time: a list run, an information step or a download run that arrives while another
// is under way is refused with the busy codes, and the first still ends once. Every callback of a
// run is ended exactly once; after Abandon or destruction none runs at all. A download run owns
// the cache files it writes: however it ends (finished, abandoned, destroyed) none is left.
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

    bool IsBusy() const { return m_busy; }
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

    void GetLogCfgPath(const MODULE_ID &endpoint, std::function<void(bool)> done);
    void SetLogCfgPath(const char *path, int length, uint8_t scrambled);
    void SetUpSortieInfos(StepCallback h);
    // Pings (when a probe is installed) an address that passed IsUsableLogHost; false at once for
    // any other.
    void Probe(const QString &address, std::function<void(bool)> done);
    ZAVFtpFileGetter *NewConnection(const FtpKey &key);
    void GetInfoFileToParse(const QString &pattern, std::map<int, SortieLogInfo> *target, unsigned current,
                            unsigned maximum, unsigned index, unsigned fetched, StepCallback done);
    void RunInfoStep(StepCallback h);
    void BuildProbeTable();
    void GetIpInfo(ServerIt it, StepCallback h);
    void GetPathInfoInIp(ServerIt it, size_t i, StepCallback h);
    void CalculateLogSize();
    void DescrambleFile(QByteArray &bytes) const;

    void DownloadLogList();
    void DownloadSortieLog(bool abnormal, std::set<int>::const_iterator it, const QString &pattern,
                           std::function<void()> done);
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
    void EndDownload();
    // After the step delay, or, for the step after the last server entry (last), once the
    // caller's stack has unwound.
    void Later(std::function<void()> fn, bool last = false);
    // The end of a run: the busy mark clears before the caller hears, so it may start the next.
    void EndRun();
    ZAVFtpFileGetter *Connection(const FtpKey &key) const;

    std::shared_ptr<ZAVGeneralCommandSet> m_command_set;
    int64_t m_start_time = 0;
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
    bool m_busy = false;
    std::shared_ptr<ZAVCmdIo> m_io;
    MODULE_ID m_sender;
    ZAVLifeToken m_life;
};
