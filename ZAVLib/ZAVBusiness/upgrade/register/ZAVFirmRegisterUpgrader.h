#pragma once
#include "FirmPackKey.h"
#include "IZAVRegisterUpgrader.h"
#include "MODULE_ID.h"
#include "ZAVFirmwareUpgrader.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "ZAVTimer.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVCalibrationServerApi;
class ZAVCmdPacker;
class ZAVGeneralFileTransfer2;
class ZAVGeneralCommandSet;
class ZAVGeneralFileTransfer;
class ZAVOfdmCommandSet;
class ZAVRcCommandSet;
class ZAVFirmRegisterServiceAgent;
class ZAVFirmRegisterUpgrader;
struct tagFIRM_PACK_CFG_INFO2;
struct tagRequestCFGCmdAck2;
enum ZAV_SDR_ROLE_MODE : int;

// Waits until a condition holds or a limit on ZAVClock has passed, and reports the result once,
// always from the event loop (never from inside Start or a check). The condition is looked at
// when the wait begins and again whenever an event it depends on calls Check (the image link's
// role push, for the role waits), never on a poll; past the limit it is not looked at any more.
// One wait at a time: Start is refused while one runs.
class ZAV_EXPORT WaitForCondition : public QObject
{
    Q_OBJECT
public:
    WaitForCondition();
    ~WaitForCondition() override;

    bool Start(int64_t limit_ms, std::function<bool()> condition, std::function<void(bool)> callback);
    // A wait runs while it holds its condition.
    bool IsRunning() const { return static_cast<bool>(condition_); }

    // Looks at the condition of the running wait again (nothing when none runs).
    Q_INVOKABLE void Check();
    Q_INVOKABLE void Callback(bool result);

private:
    void Finish(bool result);

    int64_t limit_ = 0;
    int64_t start_ = 0;
    std::function<bool()> condition_;
    std::function<void(bool)> callback_;
    ZAVTimer limit_timer_;
};

// How the upgrade files reach the devices of a run once every device has entered its upgrade and
// negotiated its method: FTP, the general file transfer, a tar archive in V1 blocks. The run calls
// it at its transfer step; the negotiation asks it for the tar archive it announces and for the
// check of a device's FTP server.
class IZAVRegisterTransfer
{
public:
    virtual ~IZAVRegisterTransfer() = default;

    // What became of a device's archive: made, or not, or not begun because a firmware file of it
    // is missing or differs from its cfg (the run then ends at the verify stage).
    enum class TarPack { kMade, kFailed, kFileMissing, kFileDiffers };
    // Makes the one archive a device receives whole and gives its size (the negotiation ends the
    // run as a tar failure when it cannot be made).
    virtual TarPack GenerateTarPack(const MODULE_ID &id, uint64_t &size) = 0;
    // Checks the FTP server a device named (address already adjusted) and runs done once files
    // can go there. A server that cannot be reached ends the run through the upgrader.
    virtual void CheckFtpAndFinish(const QString &host, const QString &path, const MODULE_ID &id,
                                   std::function<void()> done) = 0;
    // Sends every device of order its files, one after another, and answers once: Ok, or a
    // failure whose detail carries the texts of EndUpgrade (ZAVFirmwareUpgrader::StepFailure)
    // after writing the error record.
    virtual void Transfer(const std::vector<MODULE_ID> &order, ZAVSteps::Next done) = 0;
};

// The firmware upgrader of the register generation: the connected device and the devices behind
// it announce themselves with register pushes (0x81 for the connected one, 0x82 for every one)
// under a communication id and the host endpoint they registered to. The upgrader keeps them in a
// table that a heartbeat expires, asks each new one for its release state (0x01) for the pack-list
// refresher, and upgrades chosen devices: their firmware from the register agent, then per device
// enter (0x83) and negotiate (0x84), the transfer, start (0x85) and the device's status pushes
// (0x42) up to the finish, with stop-push (0x41) and the pack version read back (0x4F).
//
// The sources follow the run: construction, the order and the entry of a run (this file's .cpp),
// the device table, queries, release notes and consistency requests (...Table.cpp), the enter,
// negotiate and start dialogue (...Dialogue.cpp), the status pushes, progress events, data
// preparation and the end (...Status.cpp).
//
// A run is the base's job of steps: download, prepare and enter every device, transfer, start.
// Every failure branch ends the job (EndRun), and the job's one end reports through EndUpgrade, so
// a run ends exactly once and every late answer, timer and push of it does nothing. Its waits are
// on events (the role push for the image link's role, the status pushes) with a limit on ZAVClock,
// never on a poll. The manager admits runs for the device and cancels them (CancelRun, DeviceGone).
//
// Everything runs on the main thread; every wait is on ZAVClock.
//
// Settings (ZAVKeyStore; lists have "|" between names, empty names nothing):
//   register_v3_product           the product whose V3 general set also brings register pushes
//   register_filter_products      products that take every transfer register (not an aircraft)
//   register_hidden_devices       device kinds not shown on aircraft products
//   register_modkit_devices       device kinds served by the release server whatever they say
//   register_ku107_device         the device kind that reports a sub-product type
//   register_payload_ftp_host     FTP address of the payload behind the link product
//   register_payload_ftp_main, register_payload_ftp_device   that product and that payload
//   register_sdr_products         main devices whose image-link role is switched for a transfer
//   register_upgrade_order        "name=rank" pairs; unlisted devices rank kDefaultOrder
//   register_low_power_products   products whose low-battery verdict stops the request
//   register_support_role_product the product whose controller gets the support roles
//   register_block_ack_devices    devices that take the block-ack general file transfer
//   register_module_log_products  products whose upgrading pushes log every module
//   register_calibration_products products whose camera takes calibration files
class ZAV_EXPORT ZAVFirmRegisterUpgrader : public ZAVFirmwareUpgrader, public IZAVRegisterUpgrader
{
    Q_OBJECT
    // The transfer works on the run's tables, counters and error record as the run's own steps do.
    friend class ZAVFirmRegisterTransfer;

public:
    // The register push record.
    static constexpr int kRegisterRecordSize = 64;
    static constexpr int kRegisterNameField = 40;
    static constexpr int64_t kHeartbeatMs = 3000;
    static constexpr int64_t kMainExpiryMs = 60000;
    static constexpr int64_t kDeviceExpiryMs = 10000;
    // Requests of the dialogue: 15 tries of 2000 ms.
    static constexpr int kDialogueTries = 15;
    static constexpr int kDialogueTimeoutMs = 2000;
    static constexpr int kQueryTries = 3;
    static constexpr int kQueryTimeoutMs = 2000;
    static constexpr int64_t kAskAgainMs = 1000;
    // A device that keeps asking to be asked again, or to wait, is given up after these.
    static constexpr int kMaxAskAgain = 60;
    static constexpr int64_t kMaxWaitSeconds = 3600;
    static constexpr int64_t kWaitPushMs = 1200000;
    static constexpr int64_t kConsisHoldMs = 1000;
    static constexpr int64_t kSdrWaitMs = 35000;
    // Rank of a device kind the order table does not name: after every listed kind.
    static constexpr int kDefaultOrder = 1000;

    struct DeviceRegisterInfo
    {
        QString device_name;
        MODULE_ID communication_id;
        MODULE_ID receiver_id;
        int64_t last_register_time = 0;
        bool valid = false;
    };

    // A device chosen for an upgrade: its register record's leading fields, with the request's
    // target version and enter-upgrade value (4 transfer and upgrade, 5 transfer only, 3 no data).
    struct UpgradeDeviceRecord
    {
        QString device_name;
        bool is_release = false;
        int32_t server_type = 0;
        QString key_version;
        QString target_version;
        MODULE_ID receiver_id;
        int32_t enter_upgrade_value = 0;

        FirmPackKey Key() const;
    };

    // An entry of the register device table.
    struct RegisterDeviceRecord : UpgradeDeviceRecord
    {
        bool is_main = false;
        int64_t last_register_time = 0;
    };

    struct UpgradeFiles
    {
        uint64_t bytes = 0;
        std::shared_ptr<tagFIRM_PACK_CFG_INFO2> cfg;
    };

    struct ConsistencyRequest
    {
        uint16_t sequence = 0;
        MODULE_ID ours;
        MODULE_ID device;
    };

    explicit ZAVFirmRegisterUpgrader(IZAVUpgradeOwner *owner);
    ~ZAVFirmRegisterUpgrader() override;

    // A transfer's failure answer, with the texts the run ends with.
    using ZAVFirmwareUpgrader::StepFailure;
    // The transfer of the run's devices (ZAVFirmRegisterTransfer unless replaced); without one a
    // run ends at its transfer step.
    void SetTransfer(std::shared_ptr<IZAVRegisterTransfer> transfer) { transfer_ = std::move(transfer); }

    // --- entry of a run ---
    using ZAVFirmwareUpgrader::UpgradeFirmPack;
    void SetFtpUserInfo(const QString &user, const QString &password) override;
    // The manager's device upgrade: one registered device (null id: the connected one) to a
    // version; answered once through callback with {"ERROR", "VALUE"}.
    void UpgradeDeviceFirmPack(const MODULE_ID &id, const QString &version, bool only_transfer,
                               ReplyCallback callback);
    void StartUpgradeFirmpack(const MODULE_ID &id, const QString &version, bool only_transfer,
                              ReplyCallback callback);
    void UpgradeMainDeviceFirmPack(const QString &version, int upgrade_type);
    void UpgradeFirmPack(const MODULE_ID &id, const QString &version, int upgrade_type);
    void UpgradeDevices();

    // --- device table (register pushes, heartbeat, queries) ---
    void OnDeviceRegister(std::shared_ptr<ZAVCmdPacker> push);
    void OnTransferRegister(std::shared_ptr<ZAVCmdPacker> push);
    void OnRegisterHeartbeatTimerOut();
    void OnSubDeviceChanged();
    void OnPushSdrRoleMode(ZAV_SDR_ROLE_MODE mode);
    void SetMainDevice(const QString &name, const MODULE_ID &communication_id, const MODULE_ID &receiver_id);
    bool IsMainDeviceRegistered() const;
    bool IsDeviceRegistered(const QString &name) override;
    MODULE_ID GetRegisteredDevice(const QString &name) override;
    int GetSubProductType(const MODULE_ID &id) override;
    MODULE_ID FindRegisterDevice(const MODULE_ID &id) override;
    void GetDeviceInfo(const MODULE_ID &id, std::function<void(bool, emSERVER_TYPE)> done) override;
    void GetDeviceFtpHost(QString &host, const MODULE_ID &id) const;
    void UpdateDownloadSize(const FirmPackKey &key, const QString &packVersion, double bytes) override;
    void UpdatePackVersion(const MODULE_ID &sender, const MODULE_ID &receiver);
    void OnPackVersion(const tagRequestCFGCmdAck2 &reply);

    // --- release notes ---
    void GetFirmPackReleaseNote(const int &type, const QString &version, const QString &language,
                                ReplyCallback callback) override;
    void GetFirmPackReleaseNote(const MODULE_ID &id, const QString &version, const QString &language,
                                ReplyCallback callback);

    // --- camera calibration file ---
    // The camera's serial (0xB5), the file's address from the calibration service, the download
    // into the data folder as "<serial>.cali" and the upload to the camera; answered once: a
    // failure with its step code, or the device's verdict after the upload.
    void UpgradeCalibrationFile(ResultCallback callback) override;
    void OnTransferCameraCalibrationResult(bool ok);
    void OnCalibrationFileNeedUpgradeReq();
    void OnPushCameraExceptionReq();
    static constexpr int64_t kCalibrationResultMs = 3000;

    // --- consistency requests ---
    void OnPushConsistenryUpgradeReq(uint8_t kind, uint32_t sequence, MODULE_ID sender, MODULE_ID receiver);
    void DoConsisUpgrade(int code, ReplyCallback callback) override;

    // --- the dialogue ---
    void ActionEnterUpgrade(const MODULE_ID &id, std::function<void()> continuation);
    void ActionNegotiateUpgradeInfo(const MODULE_ID &id, std::function<void()> continuation);
    void StartUpgrade(const MODULE_ID &sender, const MODULE_ID &id);
    void WriteSupportRoles();

    // --- status pushes, progress, preparation and end ---
    void OnPushUpgradeStatus(const std::vector<char> &status);
    void OnWaitPushTimeOut();
    void PushDownloadProgress();
    void PushTransmitProgress();
    void PushDecompressProgress();
    void PushUpgradeProgress();
    void UpdateUpgradeStatus();
    void DownloadPack(int index, std::function<void()> done);
    void PrepareUpgradeData(std::function<void()> entered);
    // The report of a run's end, called by the run's job only (a call from elsewhere ends the
    // running run, which comes back here once).
    void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) override;

    // The order the devices of a run go in: rank of the device kind, then MODULE_ID.
    bool UpgradeOrderLess(const MODULE_ID &x, const MODULE_ID &y) const;
    static int OrderOf(const QString &device_name);
    // The device's endpoint as one byte-like number: index << 5 | type.
    static int DeviceIdOf(const MODULE_ID &id);
    // "0x" + return code + device id + "00", two lower-case hex digits each.
    static QString FirmErrorCode(uint8_t code, const MODULE_ID &id);
    static QString LanguageCode(const QString &language, bool perDevice);
    // A device in log lines: "type 0index".
    static QString IdText(const MODULE_ID &id);

    // What tests and the transfer read.
    const DeviceRegisterInfo &MainDevice() const { return main_device_; }
    const std::map<MODULE_ID, RegisterDeviceRecord> &RegisterDevices() const { return register_devices_; }
    const std::map<MODULE_ID, UpgradeDeviceRecord> &UpgradeDevicesTable() const { return upgrade_devices_; }
    const std::vector<MODULE_ID> &UpgradeOrder() const { return upgrade_order_; }
    const std::map<MODULE_ID, int32_t> &TransferMethods() const { return transfer_method_; }
    const std::map<MODULE_ID, uint8_t> &EnterOptions() const { return enter_upgrade_options_; }
    const std::map<MODULE_ID, UpgradeFiles> &Files() const { return upgrade_files_; }
    const std::map<MODULE_ID, uint16_t> &BlockSizes() const { return v1_block_sizes_; }
    const std::map<MODULE_ID, std::shared_ptr<ZAVGeneralCommandSet>> &DeviceCommandSets() const
    {
        return device_command_sets_;
    }
    const std::map<MODULE_ID, std::shared_ptr<ZAVGeneralFileTransfer>> &LostListTransfers() const
    {
        return lost_list_transfers_;
    }
    uint64_t TransferTotal() const { return transfer_total_; }
    int UpgradeStage() const { return upgrade_stage_; }
    bool WaitPushRunning() const { return wait_push_timer_.IsActive(); }
    int32_t SdrRoleMode() const { return sdr_role_mode_; }
    WaitForCondition &ConditionWaiter() { return wait_condition_; }
    const MODULE_ID &RequestedDevice() const { return requested_device_; }
    // The error record, for the transfer's failures.
    QJsonObject &ErrorRecord() { return error_info_; }
    // Where the running run takes a module file of a device it upgrades: in the folder of the
    // package the run came from, or in the firmware cache for a run from the firmware server.
    // Empty when there is no such file name or no agent.
    QString RunFilePath(const UpgradeDeviceRecord &device, const QString &fileName) const;
    // The folder of the package the running run came from (with its "/"); empty for a run from
    // the firmware server.
    const QString &PackageFolder() const { return package_folder_; }

private:
    // The run of a request: begun at the request, its steps once the device path is chosen;
    // without download when the files are at hand already.
    void RunUpgrade(bool withDownload = true);
    void OnBatteryVerdict(bool ok, const MODULE_ID &id, const QString &version, bool only_transfer,
                          ReplyCallback callback);
    // A request to a registered device with 15 tries of 2000 ms, over V3 when its id carries an
    // extension, else over the general set from sender to it (its endpoints are put back).
    enum class Request { Enter, Negotiate, Start };
    void SendRegisterRequest(Request which, const MODULE_ID &sender, const MODULE_ID &id,
                             const std::vector<char> &payload, std::function<void(const std::vector<char> &)> ok,
                             std::function<void(int, const std::vector<char> &)> failed,
                             std::function<void()> timeout);
    void OnEnterReply(const MODULE_ID &id, int code, const std::vector<char> &data, std::function<void()> next);
    void OnNegotiateReply(const MODULE_ID &id, int code, const std::vector<char> &data, std::function<void()> next);
    void OnStartReply(const MODULE_ID &id, int code, const std::vector<char> &data);
    // Every way a run ends from inside it (a failure branch, the start's or the finish push's
    // success, a test download): the run's job ends with these texts, once, and its end reports
    // through EndUpgrade. Nothing when no run goes.
    void EndRun(bool success, const QString &message, const QString &operatorMessage, int stage);
    // A step's wait on ZAVClock that the run's end drops.
    void After(int64_t ms, std::function<void()> fn);
    // fn at once when waitMs is negative, else after that wait.
    void NowOrAfter(int64_t waitMs, std::function<void()> fn);
    // The cached configuration of the device's target version; null when the agent has none.
    std::shared_ptr<tagFIRM_PACK_CFG_INFO2> TargetCfg(const UpgradeDeviceRecord &record) const;
    // Ends the run for a device whose configuration the agent does not hold (error 4/16/step).
    void FailMissingCfg(const MODULE_ID &id, const UpgradeDeviceRecord &record, int step, const QString &message,
                        const char *operatorText);
    // Asks the agent for the release note of a registered device; the answer as the front end reads it.
    void AskReleaseNote(const RegisterDeviceRecord &entry, const QString &version, const QString &language,
                        ReplyCallback callback);
    // Acknowledges a register push (V3 or V1 as it came) before anything is checked; false, after
    // the log line, when it is not a whole register record.
    bool AckRegisterPush(const std::shared_ptr<ZAVCmdPacker> &push, bool transfer);
    // The method chosen from a mask: 0, 1, 2, or -1 for none.
    static int MethodOf(uint16_t mask);
    bool SetMethod(const MODULE_ID &id, uint16_t mask, int optionAt, const std::vector<char> &data);
    void MakeLostListTransfer(const MODULE_ID &id);
    void MakeDeviceCommandSet(const MODULE_ID &id);
    bool FtpInfo(const std::vector<char> &data, size_t at, QString &host, QString &path) const;
    void FailSize(const MODULE_ID &id, int step, size_t got, size_t need, const QString &operatorText,
                  const QString &message);
    void FailCode(const MODULE_ID &id, int step, int code, const QString &message);
    void FailTimeout(const MODULE_ID &id, int step, const QString &message, const QString &logText);
    void FailLowPower(const MODULE_ID &id, int step, const std::vector<char> &data, const QString &message);
    // The status push is of the running upgrade: from one of its devices to that device's host
    // endpoint.
    bool IsRunPush(const std::vector<char> &status) const;
    void OnUpgradingPush(const std::vector<char> &status, const QString &from, const QString &to);
    void OnFinishedPush(const std::vector<char> &status, const QString &from, const QString &to);
    void ResetErrorRecord();
    // Download, transfer and upgrade counters back to "nothing measured yet".
    void ResetCounters();
    void OnCameraSerial(const QString &serial);
    void OnCalibrationAddress(bool ok, const QString &address, const QString &serial);
    void OnCalibrationDownload(bool finished, int progress, const QJsonObject &result);
    void FailCalibration(int step);
    void RestoreSdrRole();
    std::shared_ptr<ZAVFirmRegisterServiceAgent> Agent() const;
    void SendEvent(const QString &name, const QJsonObject &value);

    ReplyCallback result_callback_;
    ZAVTimer heartbeat_timer_;
    DeviceRegisterInfo main_device_;
    std::map<MODULE_ID, RegisterDeviceRecord> register_devices_;
    std::map<MODULE_ID, UpgradeDeviceRecord> upgrade_devices_;
    // The run's own: set when a run from a package begins, cleared at its end. A request beside
    // the run (a pack-list refresh, a release note) keeps to the owner's cache folder.
    QString package_folder_;
    DeviceRegisterInfo current_device_;
    std::map<MODULE_ID, UpgradeFiles> upgrade_files_;
    std::vector<MODULE_ID> upgrade_order_;
    double downloaded_bytes_ = 0;
    int64_t download_total_ = 0;
    int32_t download_percent_ = 0;
    std::map<MODULE_ID, int32_t> transfer_method_;
    std::map<MODULE_ID, uint8_t> enter_upgrade_options_;
    std::map<MODULE_ID, double> transfer_sizes_;
    double transferred_bytes_ = 0;
    uint64_t transfer_total_ = 0;
    int32_t transfer_percent_ = 0;
    std::map<MODULE_ID, QString> ftp_hosts_;
    QString ftp_user_;
    QString ftp_password_;
    std::map<MODULE_ID, std::shared_ptr<ZAVGeneralFileTransfer>> lost_list_transfers_;
    std::map<MODULE_ID, std::shared_ptr<ZAVGeneralCommandSet>> device_command_sets_;
    std::shared_ptr<ZAVOfdmCommandSet> ofdm_command_set_;
    std::shared_ptr<ZAVRcCommandSet> rc_command_set_;
    int32_t sdr_role_mode_ = 0;
    WaitForCondition wait_condition_;
    std::map<QString, std::map<MODULE_ID, QString>> ftp_host_overrides_;
    std::map<MODULE_ID, QString> payload_hosts_;
    bool consistency_upgrading_ = false;
    ConsistencyRequest consistency_request_;
    int32_t upgrade_percent_ = 0;
    int32_t decompress_percent_ = 0;
    std::map<MODULE_ID, uint16_t> v1_block_sizes_;
    uint8_t upgrade_stage_ = 0;
    std::map<MODULE_ID, int32_t> sub_product_types_;
    bool one_key_ = false;
    bool sdr_switched_ = false;
    ZAVTimer wait_push_timer_;
    MODULE_ID requested_device_;
    std::vector<QString> support_roles_;

    std::shared_ptr<IZAVRegisterTransfer> transfer_;
    // Sizes of the tar archives the negotiations announced, by device.
    std::map<MODULE_ID, uint64_t> tar_sizes_;
    // Repeats and waits a device asked for in this run, by device: bounded by kMaxAskAgain.
    std::map<MODULE_ID, int> ask_again_;
    // The first upgrade progress of a run is always sent; later ones only when they rise.
    bool upgrade_progress_sent_ = false;
    ZAVTimer consis_timer_;
    std::shared_ptr<ZAVGeneralFileTransfer2> calibration_transfer_;
    std::unique_ptr<ZAVCalibrationServerApi> calibration_api_;
    // The calibration request under way; answered once.
    ResultCallback calibration_callback_;
    ZAVLifeToken calibration_life_;

    // ==== entry points, bookkeeping and one-key runs (ZAVFirmRegisterUpgraderEntry.cpp,
    // ==== ZAVFirmRegisterUpgraderOneKey.cpp)
public:
    // A download of a run: one pack (its key) at one target version, shared by every device that
    // needs it.
    using PackDownload = std::pair<FirmPackKey, QString>;
    static constexpr int64_t kDownloadStartMs = 100;
    static constexpr int64_t kTestDownloadNextMs = 1000;
    static constexpr int64_t kUnpackedWaitMs = 3000;

    // The connected device to a version; answered once through callback (ok, the result record).
    void UpgradeFirmPack(const QString &version, ResultCallback callback) override;
    // list: [{"device_id", "version"}] (the first of a repeated "device_id" holds), onlyTransfer 1
    // for transfer only. Answered once at the run's end.
    void UpgradeOneKey(const QJsonValue &list, const QJsonValue &onlyTransfer, ReplyCallback callback) override;
    void UpgradeOneKey(const std::map<int, QString> &selection, bool only_transfer, ReplyCallback callback);
    // list: [{"device_id"}], filePath: the package the user picked. Answered once at the run's end.
    void UpgradeOneKeyOffline(const QJsonValue &list, const QJsonValue &filePath, ReplyCallback callback) override;
    void UpgradeOneKeyOffline(const std::vector<MODULE_ID> &selection, const QString &path, ReplyCallback callback);

    // The download configuration "test_download.json", read only from the folder the setting
    // register_download_config_folder names (unset: never read). The parsed object; empty when the
    // setting is unset or the file is missing or malformed (each logged).
    static QJsonObject ReadDownloadConfig();
    // Switches the test-download series on when the configuration asks for it.
    void UpdateDownloadConfig();
    void UpdateTransmitSize(const MODULE_ID &id, double sent);
    void DumpTestDownloadResult();
    bool TestDownload() const { return test_download_; }
    int32_t TestDownloadTimes() const { return test_download_times_; }
    int32_t TestDownloadIndex() const { return test_download_index_; }
    const std::map<PackDownload, double> &PackDownloads() const { return pack_downloads_; }
    int64_t DownloadTotal() const { return download_total_; }
    // The device's dual-partition and upgrade-tool actions (0x94): done(true) on the device's
    // acceptance, done(false) on a refusal or silence, which the caller weighs.
    static constexpr int kActionTries = 15;
    static constexpr int kActionTimeoutMs = 2000;
    void DoDualPartitionAction(const MODULE_ID &id, std::function<void(bool)> done);
    void DoUpgradeToolsAction(const MODULE_ID &id, std::function<void(bool)> done);
    // The folder the running offline package was unpacked into; empty when none.
    const QString &UnpackFolder() const { return unpack_folder_; }

private:
    // Download step's completion: a test run ends here, any other goes on to the preparation.
    bool EndTestDownloadRun();
    // At the end of a run: the series' next run or its summary; true when another run follows
    // (the request is then answered only after the last run).
    bool NextTestDownloadRun(bool success);
    void StartTestDownloadSeries();
    void OnUnpackProgress(bool finished, int value, const std::vector<MODULE_ID> &selection);
    void RequestOfflineCfgs(const std::vector<MODULE_ID> &selection);
    // The unpacked package's folder and the cache folder it replaced go at the end of the run.
    void DropUnpackFolder();
    void SendUpgradeAction(const MODULE_ID &id, uint8_t action, const char *name, std::function<void(bool)> done);
    // The connected device's register record as the run began.
    RegisterDeviceRecord main_snapshot_;
    std::map<PackDownload, double> pack_downloads_;
    // The device an error about a pack names: the last device of the run that needs it.
    std::map<PackDownload, MODULE_ID> pack_devices_;
    bool test_download_ = false;
    // A series has begun its runs: only then does the end of a run count as one of them.
    bool test_series_ = false;
    int32_t test_download_times_ = 0;
    int32_t test_download_index_ = 0;
    int32_t test_download_failed_ = 0;
    std::map<int32_t, QString> test_download_errors_;
    QString unpack_folder_;
    ZAVLifeToken offline_life_;

    // ==== local firmware packages and the download configuration's FTP hosts ====
    // (ZAVFirmRegisterUpgraderLocal.cpp)
public:
    // Where local packages are unpacked: "local_package" under the application's data folder.
    // Each request unpacks into a fresh folder there and first removes what earlier requests
    // left in it; nothing outside it is written or removed.
    static QString LocalPackageRoot();
    // The version the name of a package's "*.pro.cfg.sig" carries: its third "_" field without
    // any "v", or "00.00.0000" when the name has fewer fields.
    static QString LocalPackageVersion(const QString &cfgFileName);
    // Upgrades every registered device from a zip package on disk: unpacked, its one signed cfg
    // read for each device, nothing downloaded. Answered once through callback, the refusals
    // before the run (suffix, unpacking, the cfg count) included, which also send their
    // "push_upgrade_result". only_transfer is not used by this upgrade.
    void UpgradeFirmPackFromLocalFile(const MODULE_ID &id, const QString &zipPath, bool only_transfer,
                                      ReplyCallback callback);
    // The FTP hosts the download configuration file (ReadDownloadConfig) puts in place of the ones
    // the devices name: {"ftp_hosts": {"<main device>": {"<id text>": "a.b.c.d"}}}.
    // A run that used one is reported as a test ("test": true in its result).
    void LoadFtpHostOverrides();
    bool RunUsesTestHosts() const { return test_hosts_used_; }

private:
    // A refusal before the run: its event and the request's one answer.
    void RefuseLocalPackage(int sub, const ReplyCallback &callback);
    void OnLocalPackageUnpacked(bool ok, int code, const MODULE_ID &id, const QString &folder, ReplyCallback callback);
    void StartLocalPackageRun(const MODULE_ID &id, const QString &cfgPath, ReplyCallback callback);
    // The minimum package version for the device in the country, empty when none applies.
    static QString LocalPackageMinimum(const QString &deviceName, const QString &country);
    // The one upgrade from a local package under way: a new request drops what the last one still waited for.
    ZAVLifeToken local_package_life_;
    // Whole percent of the unpacking last pushed; -1 before the first.
    int local_unpack_percent_ = -1;
    bool test_hosts_used_ = false;
};
