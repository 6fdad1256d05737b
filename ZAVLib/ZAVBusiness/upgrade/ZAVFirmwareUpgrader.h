#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class IZAVUpgradeOwner;
class ZAVGeneralCommandSet;
class ZAVHealthSystemCommandSet;
class ZAVV3GeneralCommandSet;

// The base of every firmware upgrader. It owns the command sets through which an upgrader talks to
// its device, the stage watchdog that turns a step that takes too long into a failed run, the
// run's error record and the code-to-text tables. A run starts in an entry operation of a
// subclass and ends in its EndUpgrade; the base only supplies what they share.
//
// Everything runs on the thread that made the upgrader (the main thread); nothing is locked.
// Durations are measured on ZAVClock, so a manual clock drives the watchdog in tests.
class ZAV_EXPORT ZAVFirmwareUpgrader : public QObject
{
    Q_OBJECT
public:
    // A pack-like run's outcome; a request's answer.
    using ResultCallback = std::function<void(bool ok, const QJsonObject &result)>;
    using ReplyCallback = std::function<void(const QJsonObject &reply)>;

    static constexpr int kWatchdogTickMs = 250;
    // Stage ids of EndUpgrade.
    enum Stage : int { kStageDownload = 0, kStageVerify = 1, kStageTransfer = 2, kStageUpgrade = 3,
                       kStageUnknown = 15 };

    // One upgrade log read from the device after a failed run: device type x 100 + index.
    struct DeviceLog
    {
        int32_t device_kind = 0;
        QByteArray log;
    };

    // mgr outlives the upgrader; its device record holds the link the command sets use.
    explicit ZAVFirmwareUpgrader(IZAVUpgradeOwner *mgr);
    ~ZAVFirmwareUpgrader() override;

    // Entry operations. The defaults drop the callback unanswered: the manager only calls what the
    // upgrader kind it made implements.
    virtual void SetFtpUserInfo(const QString &user, const QString &password);
    virtual void UpgradeFirmPack(const QString &version, ResultCallback callback);
    virtual void UpgradeAccessoriesFirmPack(const QString &version, ResultCallback callback);
    virtual void GetFirmPackReleaseNote(const int &type, const QString &version, const QString &language,
                                        ReplyCallback callback);
    virtual void UpgradeNfzPack(const QString &version, ReplyCallback callback);
    virtual void UpgradeCalibrationFile(ResultCallback callback);
    virtual void UpgradeOneKey(const QJsonValue &list, const QJsonValue &onlyTransfer, ReplyCallback callback);
    virtual void UpgradeOneKeyOffline(const QJsonValue &list, const QJsonValue &onlyTransfer,
                                      ReplyCallback callback);
    virtual void DoConsisUpgrade(int code, ReplyCallback callback);
    virtual void UpgradeModule(const QJsonObject &request, ReplyCallback callback);
    // Ends a run: message in English for the service log, operator message in Chinese for the
    // upgrade log and the front end, stage one of Stage. Every override stops the stage wait first.
    virtual void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) = 0;

    // Stage watchdog: one named wait at a time. A new wait ends the one in progress.
    void StartWait(const QString &name, uint32_t max_ms);
    void StopWait(bool force_log);
    // Gives the running wait a new name and limit; its start stays, so the limit counts from
    // when the wait began. Nothing happens when no wait runs.
    void RenameWait(const QString &name, uint32_t max_ms);
    // Logs the wait's state (as a progress line when asked; only past 100 ms unless forced) and
    // returns its elapsed ms, -1 when no wait is active.
    int DumpWait(bool progress_line, bool force);
    // The watchdog tick; ends the run when the wait has run over.
    void OnWaitTimeout();
    QString CurrentWaitName() const { return wait_name_; }

    // Stage lines of the service log.
    void StartDownloadStage();
    void PrepareTransferStage();
    void StartTransferStage();
    void EnterUpgradeStage();
    void DoUpgradeStage();
    void StartUpgradeStage();
    void UpgradeResultStage(bool success);

    // True at the first dotted field of a that is numerically greater than b's (a smaller field
    // does not stop the scan; fields past the shorter text are not compared).
    static bool AnyVersionFieldGreater(const QString &a, const QString &b);
    // Texts of a module's return code, of a status push's error, and of a stage id.
    static QString GetRetCodeDescription(uint32_t code);
    static QString GetUpgradeErrorDescription(uint32_t type, uint32_t subCode);
    static QString GetUpgradeStageName(int stage);

    const QJsonObject &ErrorInfo() const { return error_info_; }
    const QList<DeviceLog> &DeviceLogs() const { return device_logs_; }
    ZAVGeneralCommandSet *GeneralCommandSet() const { return general_cmd_set_.get(); }
    ZAVV3GeneralCommandSet *V3GeneralCommandSet() const { return v3_general_cmd_set_.get(); }
    ZAVHealthSystemCommandSet *HealthCommandSet() const { return health_cmd_set_.get(); }

protected:
    // Milliseconds on the injected clock.
    static int64_t NowMs();
    // A run's error record: type, sub-code and, when not negative, step.
    void SetErrorInfo(int type, int subCode, int step = -1);
    // The device's product name (the record's device name).
    QString ProductName() const;
    // Whether the product is one of the names of a setting ("|" between names; empty: none).
    // Product rules are deployment settings, never names compiled in.
    static bool ProductIn(const char *settingName, const QString &product);

    std::shared_ptr<ZAVGeneralCommandSet> general_cmd_set_;
    std::shared_ptr<ZAVV3GeneralCommandSet> v3_general_cmd_set_;
    std::shared_ptr<ZAVHealthSystemCommandSet> health_cmd_set_;
    IZAVUpgradeOwner *upgrade_mgr_ = nullptr;
    int8_t last_progress_ = -1;
    int8_t upgrade_trigger_type_ = 0;
    int64_t upgrade_start_ms_ = 0;
    QJsonObject error_info_;
    QList<DeviceLog> device_logs_;
    QString pack_version_;
    int32_t upgrade_type_ = 0;
    // Callbacks of requests and timers check it: answers after the upgrader is gone do nothing.
    ZAVLifeToken m_life;

private:
    QString wait_name_;
    int64_t wait_start_ms_ = 0;
    uint32_t wait_max_ms_ = 0;
    ZAVTimer wait_timer_;
};
