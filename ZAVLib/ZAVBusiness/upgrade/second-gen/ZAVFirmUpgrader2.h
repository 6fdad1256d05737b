#pragma once
#include "MODULE_ID.h"
#include "ZAVFirmwareUpgrader.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "ZAVTimer.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct FirmFileData;
class ZAVFtpFileGetter;
class ZAVGeneralFileTransfer;
struct RebootNotification2;
struct tagENTER_UPGRADE_MODE_ACK;

// The second-generation whole-device upgrader. One run installs one firmware pack (or the
// no-fly-zone database pack) on the connected device: it takes the pack's files from the owner's
// agent, lists them (configuration first), and drives the device's main module through the V1
// upgrade dialogue: enter upgrade mode (0x07, which tells the transfer methods the device offers),
// status until the loader runs (0x0C), prepare (0x08), the transfer (V1 blocks 0x09 of one tar
// file, FTP to the device's file server, or the general file transfer 0x2A file by file), verify
// (0x0A) and, for one product, reboot (0x0B). A verify answered 0xF7 hands the end of the run to
// the device's status pushes (0x42, 0x47), watched by a time-out.
//
// The sources follow the run: the dialogue (ZAVFirmUpgrader2.cpp), the upgrade list and tar file
// (...List.cpp), the transfers other than V1 blocks (...Transfer.cpp), the entry operations and
// the device's status pushes (...Runs.cpp), the end of a run (...End.cpp).
//
// A run is the base's run job built from a table of steps: the run's own first steps (battery and
// firmware, the no-fly-zone download, or the one-key set's packs), then the dialogue's: enter and
// the host check, status until the loader runs, prepare and the transfer, verify (with the
// reboot, or the status pushes after 0xF7). A step answers once; a failure, the stage wait, the
// status pushes, the watch after the reboot, a cancel or the device going end the run, once: its
// end is the one caller of EndUpgrade, and answers, callbacks and timers that still come for it
// hold the run's watch and do nothing. After a failure the device's own upgrade log is read
// (0x4F) and stored enciphered under the application data folder's "device_upgrade_log".
//
// Everything runs on the main thread. Every wait, timer and the run time it reports run on
// ZAVClock; the stored device logs are named by its wall time.
//
// Settings (ZAVKeyStore; product lists have "|" between names, empty: none):
//   upgrade_ftp_host, upgrade_ftp_port   the device's FTP server (never the address it reports)
//   upgrade_device_log_key               cipher key of the stored device upgrade logs
//   upgrade_frontend_log_path            the front end's own log file, named in the hint lines
//   upgrade2_cfg_renames                 "product=configuration name" pairs
//   upgrade2_rx_products, upgrade2_rckw_products   products of the "rx" and "rc+kw" groups
//   upgrade2_ftp_refused_product         refuses FTP from firmware "02.04.2100" on
//   upgrade2_verify_reboot_product       verify tries of 3000 ms and the reboot step
//   upgrade2_lost_list_product           the lost-list variant of the general file transfer
//   upgrade2_trigger_event_product       transfer progress as "upgrade_package_progress"
//   upgrade2_module_list_products        finish pushes report their failing module
//   upgrade2_no_watch_products, upgrade2_long_watch_products   no watch / a 20-minute watch
class ZAV_EXPORT ZAVFirmUpgrader2 : public ZAVFirmwareUpgrader
{
public:
    // One file of the upgrade list: the device receives it under name; content holds the bytes
    // or, with is_path, a local file path (local 8-bit).
    struct UpgradeFileEntry
    {
        QString name;
        QByteArray content;
        bool is_path = false;
    };

    // Reachability of a host: done(reachable) once, later.
    using ReachProbe = std::function<void(const QString &host, std::function<void(bool)> done)>;

    static constexpr uint32_t kStageWaitMs = 180000;
    static constexpr int kSimulationTickMs = 10000;
    static constexpr int kUpgradeCheckMs = 600000;
    static constexpr int kLongUpgradeCheckMs = 1200000;
    static constexpr int kConsisHoldMs = 1000;
    static constexpr int kFtpRetryDelayMs = 2000;
    static constexpr int kLogChunkBytes = 1000;
    // A device that keeps saying "more" cannot make the log grow past this.
    static constexpr int kMaxDeviceLogBytes = 4 * 1024 * 1024;
    // V1 block answers in a row that do not move past the furthest block reached.
    static constexpr int kV1StallAnswers = 5;
    static constexpr int kDigestChunk = 40960;

    explicit ZAVFirmUpgrader2(IZAVUpgradeOwner *mgr);
    ~ZAVFirmUpgrader2() override;

    void SetFtpUserInfo(const QString &user, const QString &password) override;
    void UpgradeFirmPack(const QString &version, ResultCallback callback) override;
    void GetFirmPackReleaseNote(const int &type, const QString &version, const QString &language,
                                ReplyCallback callback) override;
    void UpgradeNfzPack(const QString &version, ReplyCallback callback) override;
    void DoConsisUpgrade(int code, ReplyCallback callback) override;
    // One-key runs over a remote controller's set: the newest packs that the one-click refresher's
    // last device list named, or the given versions of the members (2: Rc and Uav, 3: with Bs).
    void UpgradeOneKey(const QJsonValue &list, const QJsonValue &onlyTransfer, ReplyCallback callback) override;
    void UpgradeOneKeyFiles(const QStringList &versions, ReplyCallback callback);
    void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) override;

    // Set by the owner when it chooses this upgrader: simulated progress after the reboot push,
    // and its tick.
    void SetSimulation(bool enabled, int tickMs = kSimulationTickMs);
    // The host check before FTP; the system ping by default.
    void SetReachProbe(ReachProbe probe) { reach_probe_ = std::move(probe); }

    // The upgrade list from the current agent's pack of version; one entry or none when no
    // firmware image was taken.
    void GenerateUpgradeFirmList(const QString &version);
    // Packs the list into "upgrade.tar" of the data folder and opens it for reading; false when
    // the archive cannot be made (any entry that cannot be added fails it) or is empty.
    bool GenerateTarPack();
    // The upgrade list of a one-key run: for each member the one-click agent downloaded, in the
    // order of their keys, its configuration and then all its firmware files.
    void GenerateOneKeyFirmList();
    // One module file into the upgrade list and the byte total (a path when kept on disk).
    void AddUpgradeFile(const FirmFileData &module, bool onDisk);

    const std::vector<UpgradeFileEntry> &UpgradeFiles() const { return upgrade_files_; }
    uint64_t TotalBytes() const { return total_bytes_; }
    // Connections to the device's FTP server begun so far (a retry begins one), for tests that
    // hold a manual clock while a connection is still on its way to its upload.
    int FtpConnectionsBegun() const { return ftp_connections_begun_; }
    const QStringList &TempFiles() const { return temp_files_; }
    const QString &FtpHost() const { return ftp_host_; }
    bool RunActive() const { return IsRunning(); }
    bool SimulationRunning() const { return simulation_timer_.IsActive(); }
    bool UpgradeCheckRunning() const { return upgrade_check_timer_.IsActive(); }

    // The data folder of the transfer files and the folder of the device upgrade logs.
    static QString DataFolder();
    static QString DeviceLogFolder();
    // The stored form of a device upgrade log: 0xB0, length, CRC16 of those five bytes, MD5 of
    // the enciphered log, the enciphered log.
    static QByteArray BuildDeviceLogFile(const QByteArray &enciphered);
    // The chosen method bytes 11-12 of the prepare request.
    static std::array<uint8_t, 2> MethodBytes(bool ftp, bool tar, bool nfz, bool ownerFlags);

    // The steps of the dialogue (public so the owner and tests can follow a run).
    void ActionDoEnterUpgradeMode();
    void ActionDoQueryStatus();
    void ActionDoUpgradePrepare(bool again = false);
    void ActionDoDataTransmitByV1(uint16_t block_size);
    void ActionDoUpgradeVerify();
    void ActionDoReboot();
    void ActionDoDataTransmitByFtp(const QString &device_ip, const QString &remote_name);
    void UploadDataListByFtp(int index, const QString &device_ip, const QString &remote_dir);
    void ReConnectFtpToPutData();
    void UploadDataListByMulti(int index);
    void PushTransferProgress();
    void PushUpgradeProgress();

    // Pushes of the general command set.
    void OnPushUpgradeStatus(const std::vector<char> &status);
    void OnPushUpgradeRebootStatus();
    void OnPushConsistenryUpgradeReq(uint8_t kind, uint32_t seq, MODULE_ID sender, MODULE_ID receiver);
    void OnSimulationProgressTimer();
    void OnUpgradeCheckTimeout();

private:
    // Device firmware past this version: the FTP-refusing product refuses FTP, and the lost-list
    // product takes the lost-list transfer.
    static constexpr const char *kFirmVersionGate = "02.04.2100";
    // The stage line of the upgrade page; a setting's text, trimmed.
    static QString Banner(const char *title);
    static QString Setting(const char *name);

    bool PackageStatus() const;
    // A run: a fresh run job over the steps; a step of the table keeps its answer in step_next_
    // until the dialogue moves on (StepDone) or the run ends (EndRun).
    void StartRun(std::vector<ZAVSteps::Step> steps);
    ZAVSteps::Step Step(std::function<void()> begin);
    void StepDone();
    // Ends the running run once; nothing without a run.
    void EndRun(bool success, const QString &message, const QString &operatorMessage);
    // The steps every run ends with, from enter to verify.
    std::vector<ZAVSteps::Step> DialogueSteps();
    // The battery check; then runs before the step moves on.
    ZAVSteps::Step BatteryStep(const QString &operatorMessage, std::function<void()> then);
    // A one-key run: its start, its low-battery end and the answer of its firmware download.
    void StartOneKeyRun(std::vector<ZAVSteps::Step> firstSteps);
    void EndLowPower(const QString &operatorMessage);
    void FailOneKeyFirmware(const QJsonObject &answer);
    void OnOneKeyFirmware();
    void OnEnterAnswer(uint8_t byte0, uint8_t byte1);
    // The transfer methods of an enter answer or of a prepare request, one debug line each.
    static void LogMethods(const char *prefix, const tagENTER_UPGRADE_MODE_ACK &bits);
    void AfterHostCheck(bool reachable, uint8_t byte0, uint8_t byte1);
    void OnPrepareAnswer(const std::vector<char> &reply);
    QString ReceiverText() const;
    // Ends the run on a refused step: the error record, the "Error Reason" line when asked.
    void FailStep(int code, int step, const QString &message, const QString &operatorMessage, bool reasonLine);
    void FailTimeout(int step, const QString &message, const QString &operatorMessage);
    void CopyErrorInfo(const QJsonObject &error, int step);
    // A failing module named by a finish or copy push: into the error record when the front end
    // follows the pack page, else its own error event.
    void NoteModuleError(uint8_t module, const QString &errorText);
    void NewFtpGetter();
    void OnSinglePut(bool finished, int progress, const QJsonObject &error);
    void CheckFtpWhenError(std::function<void()> done);
    uint8_t ListPercent(int filePercent, uint64_t fileSize) const;
    void DigestTargetFile();

    // The end of a run: device logs, then the report.
    void CollectDeviceLogs(bool success, std::function<void()> done);
    void SaveDeviceUpgradeLog(const MODULE_ID &endpoint, std::function<void()> done);
    void GetUpgradeLog(std::function<void(bool)> done);
    void Report(bool success, const QString &message, const QString &operatorMessage);

    std::shared_ptr<ZAVGeneralFileTransfer> file_transfer_;
    std::vector<UpgradeFileEntry> upgrade_files_;
    QByteArray device_log_buffer_;
    QString target_version_;
    QByteArray transfer_md5_ = QByteArray(16, '\0');
    uint64_t total_bytes_ = 0;
    std::shared_ptr<ZAVFtpFileGetter> ftp_getter_;
    int ftp_connections_begun_ = 0;
    bool m_bIsSupportFtp = false;
    bool support_tar_ = false;
    bool support_copy_ = false;
    bool nfz_upgrade_ = false;
    // The run's transfer and upgrade percentages as last shown: neither goes back within a run.
    int transfer_progress_ = -1;
    int upgrade_progress_ = -1;
    uint64_t sent_bytes_ = 0;
    QString ftp_host_;
    int ftp_port_ = 21;
    QString ftp_user_;
    QString ftp_password_;
    QString ftp_remote_name_;
    uint16_t v1_burst_blocks_ = 1;
    int32_t v1_block_seq_ = 0;
    ZAVTimer simulation_timer_;
    int simulation_tick_ms_ = kSimulationTickMs;
    bool simulation_enabled_ = false;
    QFile m_TargetFile;
    int32_t resent_file_index_ = -1;
    QBuffer transfer_buffer_;
    bool consis_request_pending_ = false;
    uint16_t consis_request_seq_ = 10000;
    int32_t ftp_retry_count_ = 0;
    ZAVTimer upgrade_check_timer_;
    int upgrade_check_ms_ = kUpgradeCheckMs;
    QStringList temp_files_;

    ZAVTimer consis_timer_;
    ZAVTimer ftp_retry_timer_;
    ReachProbe reach_probe_;
    // The size of the list file in transfer (FTP list and 0x2A list).
    uint64_t list_file_size_ = 0;
    // V1 transfer: the furthest next block and the answers since that did not lead further.
    int32_t v1_furthest_ = 0;
    int v1_stalls_ = 0;
    // The answer of the step under way, while the dialogue has not moved on.
    ZAVSteps::Next step_next_;
};
