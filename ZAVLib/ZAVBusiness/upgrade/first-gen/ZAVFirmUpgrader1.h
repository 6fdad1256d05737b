#pragma once
#include "MODULE_ID.h"
#include "ZAVFirmwareUpgrader.h"
#include "tagUPGRADE_FIRM_ITEM.h"
#include "tagVERSION.h"
#include "upgrade_parameter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

// The first-generation upgrader: writes module images into a device's modules over the V1 upgrade
// dialogue of the general command set, one module at a time.
//
// One module's run is a job (the base's run) built from one table of stages, each one command
// with its reply, refusal and time-out handlers: enter upgrade mode (0x07), status until the
// loader runs (0x0C), prepare (0x08), the image in numbered blocks (0x09), end and verify (0x0A),
// reboot (0x0B) and the new version (0x01). A stage's handler answers its stage (the next one
// begins) or ends the run through FailRun/SucceedRun; the run's one end reaches EndUpgrade, which
// reports 10000 (success) or 10001 (failure) through the progress callback of the run. On the
// way the stages report 1, 2, the block share (0-95, rising only), 96, 98 and 99. Nothing blocks.
//
// RunModule starts a module's run (UpgradeModule does, for each module of a list too); every
// wait, pause and try runs on ZAVClock, so a manual clock drives the whole dialogue in tests.
//
// Every run ends exactly once; answers and timers that still come for it do nothing (they hold
// the run's watch). A block that the module does not move on from (acknowledged again, or
// refused with 0xF0) is sent again at most as often as a block is tried, then the run fails.
class ZAVFirmServiceAgent1;
class ZAVFirmServiceAgent2;
struct tagFIRM_PACK_CFG_INFO1;
struct RebootNotification2;

class ZAV_EXPORT ZAVFirmUpgrader1 : public ZAVFirmwareUpgrader
{
public:
    using ProgressCallback = std::function<void(int)>;

    // Result codes of a module run, after the step codes 0-99.
    static constexpr int kResultSuccess = 10000;
    static constexpr int kResultFailure = 10001;
    // Every stage wait of the dialogue.
    static constexpr uint32_t kStageWaitMs = 180000;
    // Pauses between repeats: the status query after a time-out, the verify after "busy" (200),
    // the version query after a time-out.
    static constexpr int kStatusRequeryMs = 3000;
    static constexpr int kVerifyRetryMs = 100;
    static constexpr int kVersionRequeryMs = 3000;
    // The version query: tries of 2000 ms.
    static constexpr int kVersionTries = 10;
    static constexpr int kVersionTimeoutMs = 2000;

    // The list run's result: (true, {}) or (false, error record with "target").
    using ListDoneCallback = std::function<void(bool ok, const QJsonObject &result)>;

    explicit ZAVFirmUpgrader1(IZAVUpgradeOwner *mgr);
    ~ZAVFirmUpgrader1() override;

    // Whole-device runs from the pack of version that the current (accessory) agent delivers.
    // They report only through the owner's events; the callback is never called.
    void UpgradeFirmPack(const QString &version, ResultCallback callback) override;
    void UpgradeAccessoriesFirmPack(const QString &version, ResultCallback callback) override;
    void GetFirmPackReleaseNote(const int &type, const QString &version, const QString &language,
                                ReplyCallback callback) override;
    // Downloads the no-fly-zone database package named by the owner's record, deciphers it and
    // writes it into module (9, 5). Reports through events; the callback is never called.
    void UpgradeNfzPack(const QString &version, ReplyCallback callback) override;
    // The front end's "upgrade_path": one module from a firmware file ("module", "index",
    // "firm_path", "firm_type"); answered once, {"ERROR": "success"} or {"ERROR": "failure"}.
    void UpgradeModule(const QJsonObject &request, ReplyCallback callback) override;
    // One module from an image in memory; progress codes and the result go to progress.
    void UpgradeModule(const tagUPGRADE_FIRM_ITEM &item, ProgressCallback progress);
    // Element index of the upgrade list and every one after it; done is called once.
    void UpgradeModuleList(int index, const QString &version, ListDoneCallback done);

    void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) override;

    // The module's own pushes during a run by path: the end of its upgrade (0x42) and its reboot
    // (0x47). Both do nothing unless a module upgrade by path runs.
    void OnPushUpgradeStatus(const std::vector<char> &status);
    void OnPushUpgradeRebootStatus(const RebootNotification2 &notification);

    // The upgrade list from a delivered pack: the version-list agent's (accessory: from the
    // accessory refresher's module table), the ob114 device's, and the pack agent's.
    void GenerateUpgradeFirmList(const QString &version, ZAVFirmServiceAgent1 *agent, bool accessory);
    void GenerateUpgradeFirmList(const QString &version, ZAVFirmServiceAgent1 *agent, const QString &listName);
    void GenerateUpgradeFirmList(const QString &version, ZAVFirmServiceAgent2 *agent);
    // The version-list agent's pack of that version with its groups expanded; null (logged) when
    // there is none.
    tagFIRM_PACK_CFG_INFO1 *PackToList(const QString &version, ZAVFirmServiceAgent1 *agent);
    // The end of a version-list build: the pack lets go of its images, and with nothing left to
    // do the whole list is taken when the settings ask for that.
    void EndList(tagFIRM_PACK_CFG_INFO1 &pack, const std::vector<tagUPGRADE_FIRM_ITEM> &candidates);
    // The builder for the current agent, and the accessory agent's.
    void SelectListBuilder(const QString &version);
    void SelectAccessoryListBuilder(const QString &version);

    // Deciphers a no-fly-zone package: AES-256-CBC, zero IV, under the first 32 bytes of key
    // (padded with '_'), then a PKCS#7 pad that must be whole (a multiple of 16, pad 1-16, every
    // pad byte equal). False, and nothing in plain, when any of that does not hold.
    static bool DecipherNfzPackage(const QByteArray &package, const QByteArray &key, QByteArray &plain);

    const std::vector<tagUPGRADE_FIRM_ITEM> &UpgradeFirmList() const { return upgrade_firm_list_; }
    const std::map<MODULE_ID, QString> &ModuleErrors() const { return module_errors_; }

    // Sends block `sequence` of the current item's data; block sizes come from the module.
    virtual void ActionDoDataTransmission(uint32_t sequence, uint16_t block_size);

    const tagVERSION &NewFirmwareVersion() const { return new_firmware_version_; }
    const tagVERSION &NewLoaderVersion() const { return new_loader_version_; }

protected:
    // Starts one module's run: the receiver is set already; enterDone is the first completion of
    // 0x07 (learns whether the module took it).
    void RunModule(const tagUPGRADE_FIRM_ITEM &item, ProgressCallback progress, std::function<void(bool)> enterDone);
    // The transfer stage is over (the last block taken): the verify stage begins.
    void TransferDone() { StageDone(); }
    // A block's share of the transfer, reported only when it rises.
    void ReportShare(int share);

    // The V1 steps. done learns first whether the module took 0x07 (true on return code 0).
    void ActionDoEnterUpgradeMode(std::function<void(bool)> done);
    void ActionDoQueryStatus();
    // again: the module asked for the request once more (erasing, or still checking); the wait
    // of the first request goes on, so a module that always asks again still ends the run.
    void ActionDoUpgradePrepare(bool again = false);
    void ActionDoUpgradeVerify(bool again = false);
    void ActionDoReboot();
    void ActionDoQueryVersion();
    // The first completion link of 0x07 for the focus-motor modules: a refused or unanswered 0x07
    // moves the receiver on to (31, 6), then (31, 4), then (31, 7).
    std::function<void(bool)> FocusMotorEnterChain();

    // The progress callback of the run, if any; a copy runs, so the callback may replace itself.
    void ReportProgress(int code);
    // The no-fly-zone package download's callback: a progress report is pushed; the failure or the
    // whole package answers the running no-fly-zone run's download step.
    void OnNfzDownload(const QString &url, const QString &version, bool done, int progress, const QByteArray &data,
                       const QJsonObject &error);
    // A block answer that does not move the transfer past the furthest block reached so far; true
    // while such answers stay within the block's tries.
    bool MayResendWithoutProgress(uint32_t nextSequence);
    // The block request: mode byte, sequence, block size, block_size bytes (zero padded).
    QByteArray BuildBlock(uint32_t sequence, uint16_t block_size) const;
    // Sends a block; the handlers get the raw bytes after the return code.
    void SendBlock(const QByteArray &block, uint16_t block_size,
                   std::function<void(const QByteArray &after)> success,
                   std::function<void(int code, const QByteArray &after)> failure, std::function<void()> timeout);
    // "%1 0%2" of the log lines: the current receiver's type and index.
    QString ReceiverText() const;
    MODULE_ID Receiver() const { return receiver_; }
    void SetReceiver(const MODULE_ID &receiver);
    // Ends the run on a refused or unusable block answer; operatorText has one %1, the code in
    // hexadecimal (the dialogue's own text when empty).
    void FailBlock(int code, const QString &operatorText = QString());

    std::vector<tagUPGRADE_FIRM_ITEM> upgrade_firm_list_;
    std::shared_ptr<upgrade_parameter> upgrade_param_;
    tagUPGRADE_FIRM_ITEM current_item_;
    ProgressCallback progress_callback_;
    tagVERSION new_firmware_version_;
    tagVERSION new_loader_version_;
    std::map<MODULE_ID, QString> module_errors_;
    int64_t transfer_mark_ms_ = 0;
    int32_t transfer_block_ = 0;

private:
    // The finish event and the failure answer of a path request that never started a run.
    void RefuseModuleRequest(const QString &module, int index, int subCode, ReplyCallback callback);
    // A path request whose image has been read: its run starts.
    void StartModuleRequest(const QJsonObject &request, const QByteArray &image, ReplyCallback callback);
    // The stages of a module's run, in the order of its table.
    enum Stage1 : int { kEnter, kStatus, kPrepare, kTransfer, kVerify, kReboot, kVersion };
    // The current stage is done: the next one begins.
    void StageDone();
    // The module reported its upgrade finished: the stages up to the version query are done.
    void JumpToVersion();
    void BeginVersionStage();
    // One element of the running list, and the list's progress events.
    void ListModule(int index);
    void PushListProgress(const QString &version, int percent);

    // The end of a pack run (version-list and accessory packs share it).
    void FinishPackRun(bool accessory, const QString &version, bool ok, const QJsonObject &result);
    // Logs every module error and tells the front end the run was interrupted by the first.
    void PushModuleErrors();
    void PushPackFailure(bool accessory, const QString &version, const QJsonObject &reply);
    void StartPackRun(bool accessory, const QString &version);
    // The status shape of a pack run's end, or the finish shape when the device takes the flat
    // events; accessory runs of status devices turn the status shape into a finish event.
    void PushPackEnd(bool accessory, const QString &version, bool ok, const QJsonObject &base);
    void OnNfzDone(const QString &version, bool ok, const QJsonObject &result);
    // The failure event of a no-fly-zone package that never came.
    void PushNfzUndelivered(const QString &version, const QJsonObject &error);
    // Deciphers and checks the package, then writes it into the database module; done once.
    void WriteNfzPackage(const QString &url, const QString &version, const QByteArray &data, ListDoneCallback done);

    void OnEnterUpgradeModeReply(int code, const std::function<void(bool)> &done);
    void OnEnterUpgradeModeTimeout(const std::function<void(bool)> &done);
    void OnBlockAcknowledged(uint32_t sequence, uint16_t block_size);
    // The next block when it lies inside the image, else the verify step.
    void ContinueWith(uint32_t next, uint16_t block_size);
    void QueryVersionAfterReboot();

    // The receiver the general command set sends to (the set keeps no readable copy).
    MODULE_ID receiver_;
    // The furthest next block any answer of this transfer led to, and the answers since then that
    // did not lead further.
    uint32_t furthest_next_ = 0;
    int answers_without_progress_ = 0;
    // The stage under way and its answer; stages before skip_to_ answer at once.
    int stage_ = kEnter;
    int skip_to_ = kEnter;
    ZAVSteps::Next stage_next_;
    // The block size the module asked for in its prepare answer.
    uint16_t block_size_ = 0;
    // The version stage queries at once (after a push or an unanswered reboot), not after the
    // reboot's delay.
    bool version_now_ = false;
    // The running module list (a pack run's modules) and the record its failure answers with.
    std::unique_ptr<ZAVJob> list_job_;
    QJsonObject list_result_;
    // The running pack run (delivery, then its module list).
    std::unique_ptr<ZAVJob> pack_job_;
    // The running no-fly-zone run (download, then writing) and its download step's answer.
    std::unique_ptr<ZAVJob> nfz_job_;
    std::function<void(bool ok, const QByteArray &data, const QJsonObject &error)> nfz_delivered_;
};
