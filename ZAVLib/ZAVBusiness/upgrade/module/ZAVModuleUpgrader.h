#pragma once
#include "MODULE_ID.h"
#include "ZAVFirmwareUpgrader.h"
#include "ZAVSteps.h"
#include "tagMODULE_UPGRADE_INFO.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Writes one firmware image into one module of the connected aircraft over the V1 upgrade
// dialogue of the general command set: enter upgrade mode (0x07), status until the loader runs
// (0x0C), prepare (0x08), the image packet by packet (0x09), end and verify (0x0A), reboot (0x0B)
// and the version read back (0x01). The front end names the module and a firmware file on the
// local disk; the same dialogue also writes the no-fly-zone database package into its module.
//
// A run is a job built from one table of steps (enter, status, prepare, packets, verify, the
// module's finish push, reboot, version): each step sends its command, and its answer moves the
// run on, its refusal asks again after a pause, its time-out fails the run with the step's own
// record. The limits of the steps are those of the run's module record, and a retry never
// restarts the running stage wait, so a module that keeps refusing still ends the run. A module
// that answers 0x0A with 0xF7 finishes by itself and reports through status pushes (0x42).
// Every run ends exactly once, in the job's end: answers, timers and pushes that still come for
// it hold the job's watch and do nothing. EndUpgrade ends the running job from outside (the
// stage wait, a failed finish push).
//
// Runs on the main thread; nothing is locked. One run at a time: a request while a run is under
// way is refused.
class ZAV_EXPORT ZAVModuleUpgrader : public ZAVFirmwareUpgrader
{
public:
    using ModuleResultCallback = std::function<void(int code)>;

    // Result codes of a run, after the step codes 1, 2, 5-94 (data), 96, 98 and 99.
    static constexpr int kResultSuccess = 10000;
    static constexpr int kResultFailure = 10001;
    // The wait of the reboot step, and the pauses before a step is tried again.
    static constexpr uint32_t kRebootWaitMs = 180000;
    static constexpr int kRetryMs = 1000;
    static constexpr int kRebootRetryMs = 500;
    // Tries of each step's command: the n + 1 writes of tries n share the step's limit, so the
    // step's own time-out comes before its stage wait runs over.
    static constexpr int kEnterTries = 10;
    static constexpr int kStatusTries = 100;
    static constexpr int kPrepareTries = 10;
    static constexpr int kDataTries = 10;
    static constexpr int kVerifyTries = 20;
    static constexpr int kRebootTries = 10;
    static constexpr int kVersionTries = 10;
    // Fields of the upgrade status push (0x42) as the general command set hands it over.
    static constexpr uint8_t kStatusUpgrading = 3;
    static constexpr uint8_t kStatusFinish = 4;
    static constexpr uint8_t kStopPush = 4;
    static constexpr int kPushMinSize = 15;
    // Error sub-codes (type 4) of the checks this upgrader adds: a request while a run is under
    // way, and a no-fly-zone package that does not decrypt or whose digest does not match.
    static constexpr int kSubBusy = 9;
    static constexpr int kSubBadPackage = 8;

    explicit ZAVModuleUpgrader(IZAVUpgradeOwner *mgr);
    ~ZAVModuleUpgrader() override;

    // "upgrade_path": "module", "index", "firm_path", "firm_type". Answered {"ERROR": "success"}
    // or {"ERROR": "failure"} once: at once when the path names no regular file of a size a
    // module can take, else when the file has been read (off the main thread) and the run ends.
    void UpgradeModule(const QJsonObject &request, ReplyCallback callback) override;
    // Starts a run of the V1 steps for the record; the callback gets the step and result codes.
    void UpgradeModule(const tagMODULE_UPGRADE_INFO &module, ModuleResultCallback callback);
    // Downloads the offered no-fly-zone package (the owner's record "url"), decrypts it and writes
    // it into the module that holds the database for this product.
    void UpgradeNfzPack(const QString &version, ReplyCallback callback) override;
    // Answers at once with the package-status flag set; nothing is fetched or sent.
    void UpgradeCalibrationFile(ResultCallback callback) override;
    void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) override;

    // Every 0x42 push of the general command set.
    void OnPushUpgradeStatus(const std::vector<char> &status);

    const tagMODULE_UPGRADE_INFO &Module() const { return module_; }
    // 0 module firmware, 1 the no-fly-zone database.
    int32_t UpgradeKind() const { return upgrade_kind_; }

protected:
    // The steps of a run, in the order of its table. Each answers its step once; a refusal is
    // asked again after a pause within the step, a silent module ends the run with the step's
    // own record.
    void ActionDoEnterUpgradeMode(ZAVSteps::Next next);
    void ActionDoQueryStatus(ZAVSteps::Next next);
    void ActionDoUpgradePrepare(ZAVSteps::Next next);
    void ActionDoDataTransmission(uint32_t index, uint16_t packet_size, ZAVSteps::Next next);
    void ActionDoUpgradeVerify(ZAVSteps::Next next);
    // The answer to a packet: the module holds packets up to `held`.
    void OnPacketTaken(uint32_t held, uint16_t packet_size, const ZAVSteps::Next &next);
    // Only after a verify answered 0xF7: the module's finish push answers it.
    void AwaitFinishPush(ZAVSteps::Next next);
    // Only when the record asks for a reboot. again: a retry after a refusal, which stays within
    // the wait of the first request.
    void ActionDoReboot(bool again, ZAVSteps::Next next);
    void ActionDoQueryVersion(ZAVSteps::Next next);

private:
    // What the result handler of a front-end request keeps: the record as the run started, the
    // reply (answered once) and the names the events carry.
    struct ModuleRequest
    {
        tagMODULE_UPGRADE_INFO record;
        ReplyCallback reply;
        QString module;
        int index = 0;
    };
    // A front-end request whose image has been read: the run starts.
    void StartModuleRequest(const QJsonObject &request, const QByteArray &image, ReplyCallback callback);
    // Turns a run's codes into "upgrade_step" events and answers the request at the end.
    void OnModuleResult(int code, ModuleRequest &request);
    // The product's settings applied to a module record built from a request.
    void ApplyProductSettings(tagMODULE_UPGRADE_INFO &record) const;
    // The target module and reboot choice of a no-fly-zone package for this product.
    void ChooseNfzTarget(tagMODULE_UPGRADE_INFO &record) const;
    void OnNfzDownload(bool done, int progress, const QByteArray &data, const QJsonObject &error, const QString &url,
                       const QString &version);
    // The failure event of a no-fly-zone run that never reached the device.
    void PushNfzFailure(const QString &version, int type, int subCode, int step);
    void OnNfzResult(int code, const QString &version);
    // The step progress of the run, if any; a copy runs, so the callback may replace itself.
    void Report(int code);
    void SetReceiver(const MODULE_ID &receiver);
    // A run is under way (the device record's module-upgrade flag): steps and pushes act only then.
    bool RunActive() const;
    QString ReceiverText() const;
    // The final event of a request refused before any run: error type 4, step 1.
    void PushRefusal(const QString &module, int index, int subCode);

    tagMODULE_UPGRADE_INFO module_;
    ModuleResultCallback result_callback_;
    int32_t upgrade_kind_ = 0;

    // The receiver the general command set sends to (the set keeps no readable copy).
    MODULE_ID receiver_;
    // The furthest packet any answer of this transfer led to: only progress past it restarts the
    // transfer wait, so a module that keeps answering with an old count still ends the run.
    uint32_t furthest_next_ = 0;
    // Where a run goes after its verify: the version, the reboot first, or the module's pushes.
    enum class AfterVerify { Version, Reboot, Push };
    // A step's failure: the error record and the end's texts, then the step's answer.
    void FailStep(const ZAVSteps::Next &next, int type, int subCode, int step, const QString &message,
                  const QString &operatorMessage);
    // again after ms, while the run lasts.
    void RetryAfter(int ms, std::function<void()> again);

    uint16_t packet_size_ = 0;
    AfterVerify after_verify_ = AfterVerify::Version;
    // The answer of the step that waits for the module's finish push, while it waits.
    ZAVSteps::Next push_next_;
};
