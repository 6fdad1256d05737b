#pragma once
#include "ZAVDeviceWork.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "ZAVTimer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class IZAVUpgradeOwner;
class ZAVGeneralCommandSet;
class ZAVHealthSystemCommandSet;
class ZAVV3GeneralCommandSet;

// The base of every firmware upgrader. It owns the command sets through which an upgrader talks to
// its device, the run as a job of steps, the stage wait that turns a step that takes too long into
// a failed run, the run's error record and the code-to-text tables.
//
// A run starts in an entry operation of a subclass (BeginRun, then the run's table through
// RunSteps) and is a ZAVJob: it ends exactly once, and that end is the only caller of EndUpgrade.
// The steps end it through FailRun and SucceedRun (or the end of their table), the stage wait
// through its deadline, the owner through CancelRun and DeviceGone. Every continuation of a step
// holds RunWatch(), which dies with the end, so a late answer or timer does nothing. Progress
// given through RunProgress never goes back.
//
// Everything runs on the thread that made the upgrader (the main thread); nothing is locked.
// Durations and deadlines are on ZAVClock, so a manual clock drives every wait in tests.
class ZAV_EXPORT ZAVFirmwareUpgrader : public QObject
{
    Q_OBJECT
public:
    // A pack-like run's outcome; a request's answer.
    using ResultCallback = std::function<void(bool ok, const QJsonObject &result)>;
    using ReplyCallback = std::function<void(const QJsonObject &reply)>;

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
    virtual void UpgradeOneKeyOffline(const QJsonValue &list, const QJsonValue &filePath,
                                      ReplyCallback callback);
    virtual void DoConsisUpgrade(int code, ReplyCallback callback);
    virtual void UpgradeModule(const QJsonObject &request, ReplyCallback callback);
    // The end of a run: message in English for the service log, operator message in Chinese for
    // the upgrade log and the front end, stage one of Stage. Called once per run by the run's end.
    // A call from anywhere else while a run goes ends that run (and so comes back here once);
    // every override starts with `if (EndThroughRun(...)) return;`.
    virtual void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) = 0;

    // The owner's ends of the running run, each reaching EndUpgrade once as a failure: a cancel
    // (error record 5, "USER_CANCEL"), and the device gone for good (a module's restart within the
    // run is part of the run, not this). False, and nothing, when no run is going.
    bool CancelRun();
    bool DeviceGone();
    bool IsRunning() const { return run_job_ && run_job_->IsRunning(); }

    // The stage wait: one named wait at a time, a deadline on ZAVClock. A new wait ends the one in
    // progress. A wait that runs over its maximum ends the run (error record 4/12).
    void StartWait(const QString &name, uint32_t max_ms);
    void StopWait(bool force_log);
    // Gives the running wait a new name and limit; its start stays, so the limit counts from
    // when the wait began. Nothing happens when no wait runs.
    void RenameWait(const QString &name, uint32_t max_ms);
    // Logs the wait's state (as a progress line when asked; only past 100 ms unless forced) and
    // returns its elapsed ms, -1 when no wait is active.
    int DumpWait(bool progress_line, bool force);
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
    // The five lines that close a run's log for the operator: where this machine keeps the Chinese,
    // English and front-end logs, where a Mac keeps them, and what to do with them.
    static QStringList EndHintLines();
    static QString GetUpgradeStageName(int stage);
    // The result banner of a whole-device run, one line in each log.
    static void LogEndBanner(bool success, const QString &message, const QString &operatorMessage);

    const QJsonObject &ErrorInfo() const { return error_info_; }
    const QList<DeviceLog> &DeviceLogs() const { return device_logs_; }
    ZAVGeneralCommandSet *GeneralCommandSet() const { return general_cmd_set_.get(); }
    ZAVV3GeneralCommandSet *V3GeneralCommandSet() const { return v3_general_cmd_set_.get(); }
    ZAVHealthSystemCommandSet *HealthCommandSet() const { return health_cmd_set_.get(); }

protected:
    // --- the run as a job of steps ---
    // Starts a run. A run still going is dropped unheard first (its steps stop; it never ends).
    // progress hears the run's percent, rising only, 100 only on success.
    void BeginRun(ZAVJob::ProgressFn progress = ZAVJob::ProgressFn());
    // Runs the run's table. A step that fails with StepFailure ends the run with its texts; the
    // end of the table ends it as a success with successMessage. context for the steps'
    // deadlines is the upgrader.
    void RunSteps(std::vector<ZAVSteps::Step> steps, const QString &successMessage = QString());
    // A step's failure answer carrying the texts of EndUpgrade.
    static ZAVSteps::Answer StepFailure(const QString &message, const QString &operatorMessage,
                                        int stage = kStageUpgrade);
    // The run's ends; false (and nothing) when the run has already ended or none goes.
    bool FailRun(const QString &message, const QString &operatorMessage, int stage = kStageUpgrade);
    bool SucceedRun(const QString &message, const QString &operatorMessage = QString(), int stage = kStageUpgrade);
    // The run's percent; a lower or equal value than before is not reported. True when it rose.
    bool RunProgress(int percent);
    // Dies when the current run ends: every continuation of a step holds it.
    ZAVLifeWatch RunWatch() const { return run_job_ ? run_job_->Watch() : ZAVLifeWatch(); }
    // The funnel of EndUpgrade: true when the call was taken by the running run's end (which
    // calls EndUpgrade again, once; the caller returns at once). False when the caller is that
    // end itself (its job has ended), or no run goes; the stage wait is stopped then and the
    // caller reports the end.
    bool EndThroughRun(bool success, const QString &message, const QString &operatorMessage, int stage);
    // True only while the run's end is calling EndUpgrade: an override that reports nothing for
    // a call with no run going (EndThroughRun false for both) tells the two apart with it.
    bool EndingRun() const { return ending_run_; }
    // True while the end of a run the device's going ended is calling EndUpgrade: nothing is
    // left to ask the device.
    bool EndingForGoneDevice() const { return ending_run_ && run_end_how_ == ZAVJob::End::DeviceGone; }
    // True while the end of a run the owner cancelled is calling EndUpgrade.
    bool EndingCancelled() const { return ending_run_ && run_end_how_ == ZAVJob::End::Cancelled; }

    // --- the run's device work ---
    // What the device's work record shows of the upgrader's work: the firmware work that the
    // owner admitted for the request being served (the device's firmware work) when there is
    // one, else work of the kind admitted here. ClaimRunWork takes it (in the Running stage);
    // false, and nothing, when the upgrader holds work already or the device is busy with other
    // firmware work. RunStage moves it on, claiming it (as an upgrade) when nothing is held yet;
    // with the device busy otherwise nothing shows. ReleaseRunWork gives it up: work admitted
    // here ends, the owner's goes back to showing nothing until the owner ends it.
    bool ClaimRunWork(ZAVDeviceWork::Kind kind);
    void RunStage(ZAVDeviceWork::Stage stage);
    void ReleaseRunWork();
    bool HoldsRunWork() const;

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
    int8_t upgrade_trigger_type_ = 0;
    int64_t upgrade_start_ms_ = 0;
    QJsonObject error_info_;
    QList<DeviceLog> device_logs_;
    QString pack_version_;
    int32_t upgrade_type_ = 0;
    // Callbacks of requests and timers check it: answers after the upgrader is gone do nothing.
    ZAVLifeToken m_life;

private:
    struct RunEnd
    {
        bool success = false;
        QString message;
        QString operatorMessage;
        int stage = kStageUpgrade;
    };
    // Records the texts of the end and ends the job (as a failure, success or time-out).
    bool EndRun(ZAVJob::End how, const RunEnd &end);
    void OnRunEnded(const ZAVJob::Result &result);
    // The stage wait ran over its maximum.
    void OnWaitOverrun();
    void ArmWaitDeadline();

    std::unique_ptr<ZAVJob> run_job_;
    ZAVDeviceWork::Ticket run_work_ = 0; // held, of the owner or of its own
    bool run_work_own_ = false;
    RunEnd run_end_;
    ZAVJob::End run_end_how_ = ZAVJob::End::Failure;
    bool ending_run_ = false;
    QString wait_name_;
    int64_t wait_start_ms_ = 0;
    uint32_t wait_max_ms_ = 0;
    ZAVTimer wait_timer_;
};
