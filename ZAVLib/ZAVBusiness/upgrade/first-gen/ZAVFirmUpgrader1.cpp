/*
 * Upgrades one module with one firmware image by walking a table of seven stages: enter upgrade
 * mode, status, prepare, transfer, verify, reboot and version. RunModule sets the item, the
 * timings and the callback, then runs the table; a stage's step parks its continuation in
 * stage_next_ and sends a request. The reply handler goes on with StageDone or ends the run with
 * FailRun or SucceedRun. Handlers are guarded by the run's watch, and repeats without a count of
 * their own are bounded by the named wait begun with StartWait. The run's end arrives in
 * EndUpgrade, which hands the result to the same callback that heard the percentages.
 */
#include "ZAVFirmUpgrader1.h"

#include "IZAVUpgradeOwner.h"
#include "OnAckT.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <cstring>

namespace {

constexpr uint8_t kCmdEnterUpgradeMode = 0x07;
// Blocks are sent as a raw request under this id, see SendBlock, and not through a typed call of
// the command set.
constexpr uint8_t kCmdDataTransmission = 0x09;
// Return codes the dialogue treats apart.
constexpr int kRetSequenceNotInCommand = 0xF0;
// An answer to verify that is neither success nor failure: the run stays in the stage and waits
// for the device to report.
constexpr int kRetWaitForPush = 0xF7;
// Answer to prepare that makes the host send the same request again at once, under the wait
// already running.
constexpr int kRetFlashErasing = 0xFD;
// Verify is sent again after kVerifyRetryMs instead of failing the run.
constexpr int kRetVerifyBusy = 200;
// Either of these two answers to a version query repeats the query at once.
constexpr int kRetVersionBusy1 = 201;
constexpr int kRetVersionBusy2 = 255;
// The slow-transfer product must take blocks 5 to 10 within this time.
constexpr int64_t kSlowTransferLimitMs = 5000;
// Device type of the focus-motor modules and the indexes tried in turn.
constexpr uint32_t kFocusMotorType = 31;
// The focus-motor module whose acceptance of 0x07 is final; one from another index only leads to a
// second 0x07 for the item's own module.
const MODULE_ID kFocusMotorModule(31, 5);
// A hot restart needs this receiver as well as a product in the hot-reboot list; one of the two
// alone gives a cold restart.
const MODULE_ID kHotRebootModule(11, 0);
// For this module the loader version is the one reported, and an app version of 0 does not count
// as an error.
const MODULE_ID kLoaderVersionModule(3, 5);

// The device's return code as the operator texts show it: hexadecimal, ten places.
QString Hex10(int code)
{
    // A negative code is shown as its unsigned 32-bit value: 247 gives 00000000f7, and -1 gives
    // 00ffffffff.
    return QStringLiteral("%1").arg(static_cast<uint32_t>(code), 10, 16, QChar('0'));
}

// Both kinds of line go to the "upgrade" log; banner only raises the level from Debug to UiInfo.
void LogUpgrade(const QString &text, bool banner = false)
{
    if (banner)
        ZAV_LOG_TO("ZAVFirmUpgrader1", "upgrade", UiInfo) << text.toStdString();
    else
        ZAV_LOG_TO("ZAVFirmUpgrader1", "upgrade", Debug) << text.toStdString();
}

QString Banner(const char *title)
{
    const QString stars(31, '*');
    return stars + QString::fromUtf8(title) + QString(38, '*');
}

// The 8-byte guard text every upgrade reboot carries; the module firmware expects it.
void FillRebootGuard(char (&guard)[8])
{
    // The field is cleared first, so a shorter text is padded with zeros. A longer one is cut at 8
    // bytes, and a text that fills the field has no terminator.
    const QByteArray text = ZAVKeyStore::Key(QStringLiteral("upgrade_reboot_guard"));
    std::memset(guard, 0, sizeof(guard));
    std::memcpy(guard, text.constData(), std::min<size_t>(sizeof(guard), static_cast<size_t>(text.size())));
}

} // namespace

// Until SetReceiver is called, the module of the connected device's record is the receiver, so mgr
// must already have a device attribute here.
ZAVFirmUpgrader1::ZAVFirmUpgrader1(IZAVUpgradeOwner *mgr)
    : ZAVFirmwareUpgrader(mgr), receiver_(mgr->DeviceAttribute()->module)
{
    // The device sends these two reports by itself, not as answers to a request. The connections
    // last as long as the upgrader and not just for one run, so a handler can be called while no
    // run is going.
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushFirmwareUpgradeStatus, this,
            [this](std::vector<char> status) { OnPushUpgradeStatus(status); });
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushUpgradeRebootStatus, this,
            [this](RebootNotification2 notification) { OnPushUpgradeRebootStatus(notification); });
}

ZAVFirmUpgrader1::~ZAVFirmUpgrader1() = default;

// Change the address only through here: receiver_ feeds the log texts and the comparisons that
// choose a path, while the command set does the addressing, and the two must agree.
void ZAVFirmUpgrader1::SetReceiver(const MODULE_ID &receiver)
{
    receiver_ = receiver;
    general_cmd_set_->SetReceiver(receiver);
}

QString ZAVFirmUpgrader1::ReceiverText() const
{
    // A fixed 0 is written before the index, so type 31, index 5 reads "31 05".
    return QStringLiteral("%1 0%2").arg(receiver_.type).arg(receiver_.index);
}

void ZAVFirmUpgrader1::ReportProgress(int code)
{
    // The copy keeps the function alive while it runs: the callback may start the next module, and
    // RunModule then replaces progress_callback_ in the middle of this call.
    const ProgressCallback callback = progress_callback_;
    if (callback)
        callback(code);
}

// The transfer's share passes through RunProgress, which lets only rising values out. The other
// stages report their fixed marks (1, 2, 96, 98, 99) straight through ReportProgress.
void ZAVFirmUpgrader1::ReportShare(int share)
{
    // A block sent again (after a refusal) does not take the share back.
    if (RunProgress(share))
        ReportProgress(share);
}

// --- the run's table ----------------------------------------------------------------------------

void ZAVFirmUpgrader1::RunModule(const tagUPGRADE_FIRM_ITEM &item, ProgressCallback progress,
                                 std::function<void(bool)> enterDone)
{
    // What the stages read is set before RunSteps, because the first stage may begin inside that
    // call.
    progress_callback_ = std::move(progress);
    current_item_ = item;
    upgrade_start_ms_ = NowMs();
    // The timeouts, retry counts and delays of the later requests come from this object, chosen by
    // the type of the module.
    upgrade_param_ = CreateUpgradeParameter(static_cast<int>(item.module.type));
    // Must come before RunSteps and before any RunWatch(), since both belong to the job made here.
    BeginRun();
    // With skip_to_ at the first stage no step is passed over; a jump left from an earlier module
    // would otherwise skip stages of this one.
    stage_ = kEnter;
    skip_to_ = kEnter;
    version_now_ = false;
    block_size_ = 0;

    // Wraps a stage's action in a table step. The inner closure captures by value because the
    // steps are used after RunModule has returned.
    const auto stage = [this](Stage1 which, std::function<void()> begin) {
        ZAVSteps::Step step;
        step.begin = [this, which, begin](ZAVSteps::Next next) {
            stage_ = which;
            // This relies on the Stage1 values rising in table order. A skipped step answers Ok at
            // once, so a jump walks down the table to its target: from kVerify to kVersion, the
            // kReboot step passes without sending a reboot command.
            if (which < skip_to_) {
                next(ZAVSteps::Answer::Ok());
                return;
            }
            // Stored before begin() runs, since StageDone is how a reply handler reaches this
            // continuation.
            stage_next_ = std::move(next);
            begin();
        };
        return step;
    };
    std::vector<ZAVSteps::Step> steps;
    // The wait is started here and not in the action, so a repeated 0x07 does not restart its
    // limit. enterDone hears whether the first 0x07 was accepted, before the stage reacts to the
    // answer.
    steps.push_back(stage(kEnter, [this, enterDone] {
        StartWait(QStringLiteral("enter_upgrade"), kStageWaitMs);
        ActionDoEnterUpgradeMode(enterDone);
    }));
    // As with entering, the wait belongs to the step, so the status requests sent again by their
    // own handlers share one limit.
    steps.push_back(stage(kStatus, [this] {
        StartWait(QStringLiteral("query_status"), kStageWaitMs);
        ActionDoQueryStatus();
    }));
    steps.push_back(stage(kPrepare, [this] { ActionDoUpgradePrepare(); }));
    // The prepare wait ends here and the transfer gets none for the stage: its length depends on
    // the image, so each block is bounded by its own retries and timeout.
    steps.push_back(stage(kTransfer, [this] {
        StopWait(true);
        LogUpgrade(QString::fromUtf8("开始传输固件"));
        // With 0 as the furthest block asked for, the answer to block 0, which leads to block 1,
        // counts as progress.
        furthest_next_ = 0;
        answers_without_progress_ = 0;
        ActionDoDataTransmission(0, block_size_);
    }));
    steps.push_back(stage(kVerify, [this] { ActionDoUpgradeVerify(); }));
    steps.push_back(stage(kReboot, [this] { ActionDoReboot(); }));
    steps.push_back(stage(kVersion, [this] { BeginVersionStage(); }));
    // This text is the success message when the table runs to its end; a run ended early through
    // SucceedRun brings its own.
    RunSteps(std::move(steps), QStringLiteral("success get version after boot"));
}

void ZAVFirmUpgrader1::StageDone()
{
    // Moved out first: the next stage stores its own answer.
    const ZAVSteps::Next next = std::move(stage_next_);
    // A moved-from function has an unspecified state, so it is emptied explicitly. A second
    // StageDone for the same stage then finds nothing and does nothing.
    stage_next_ = nullptr;
    if (next)
        next(ZAVSteps::Answer::Ok());
}

void ZAVFirmUpgrader1::JumpToVersion()
{
    // Makes the version stage ask at once instead of waiting out the restart delay.
    version_now_ = true;
    if (stage_ == kVersion) {
        // A second report while the version is read: read it again at once.
        StartWait(QStringLiteral("version"), kStageWaitMs);
        // stage_next_ is left pending here, as the answer to this query is what finishes the
        // stage.
        ActionDoQueryVersion();
        return;
    }
    // Set before StageDone, because the steps that follow compare themselves with it as soon as
    // the table moves on.
    skip_to_ = kVersion;
    StageDone();
}

// --- end of a module's run ---------------------------------------------------------------------

void ZAVFirmUpgrader1::EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage)
{
    // Whatever the run still has under way (a pending answer, a retry timer) does nothing once
    // the run has ended; a call from outside the run's end goes through it.
    if (EndThroughRun(success, message, operatorMessage, stage))
        return;
    // Taken before the result is reported: the callback may start another module, which resets
    // upgrade_start_ms_. The time counts from RunModule, or from the last index tried by the
    // focus-motor chain.
    const int64_t elapsed = NowMs() - upgrade_start_ms_;
    transfer_block_ = 0;
    int result;
    if (success) {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "======================= UPGRADE SUCCESS! " << message.toStdString();
        LogUpgrade(QString::fromUtf8("===============================升级成功!==============================="), true);
        result = kResultSuccess;
    } else {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "======================= UPGRADE FAILURE: " << message.toStdString();
        LogUpgrade(QString::fromUtf8("===============================升级失败!!!失败信息:%1").arg(operatorMessage),
                   true);
        // The result code travels through the same callback as the percentages, so a listener has
        // to tell them apart by value.
        result = kResultFailure;
    }
    // The owner of the callback learns the result before the hint lines are written: it may start
    // the next module at once.
    ReportProgress(result);

    // Milliseconds to seconds for the two time lines: 12340 is printed as 12.34.
    const double seconds = static_cast<double>(elapsed) / 1000.0;
    ZAVLogger(ZAVLogger::SECTION("ZAVFirmUpgrader1"), ZAVLogSite::FromSignature(__PRETTY_FUNCTION__),
              QStringLiteral("main"), __LINE__, ZAVLogLevel::Info)
        .println("======================= Time : %6.2f second", seconds);
    // Where this machine keeps the logs the operator is asked to send.
    const QString logFolder = ZAVLogger::path_for_browser_data_;
    const QStringList hints = {
        QString::fromUtf8("中文LOG导出地址为：") + logFolder,
        QString::fromUtf8("英文LOG导出地址为：") + logFolder,
        QString::fromUtf8("前端LOG导出地址为：") + logFolder,
        QString::fromUtf8("Mac下LOG导出地址为：~/Library/Application Support/ZAV Velmar 2/ALL/log"),
        QString::fromUtf8("请先查看upgrade页面中的中文日志自行分析原因，如无法解决问题，再将中英文log发给KV2同事分析原因"),
    };
    // The hints follow every end, success as well as failure, and are written twice: here to the
    // service log and below to the operator's upgrade log.
    for (const QString &hint : hints)
        ZAV_LOG_AS("ZAVFirmUpgrader1", Debug) << hint.toStdString();
    ZAVLogger(ZAVLogger::SECTION("ZAVFirmUpgrader1"), ZAVLogSite::FromSignature(__PRETTY_FUNCTION__),
              QStringLiteral("upgrade"), __LINE__, ZAVLogLevel::UiInfo)
        .println("======================= Upgrade Time : %6.2f second", seconds);
    for (const QString &hint : hints)
        LogUpgrade(hint, true);
}

// --- 0x07 enter upgrade mode --------------------------------------------------------------------

void ZAVFirmUpgrader1::ActionDoEnterUpgradeMode(std::function<void(bool)> done)
{
    // No wait is started here; the caller has begun "enter_upgrade", and a repeat from a reply or
    // timeout handler keeps using up that same limit.
    ReportProgress(1);
    LogUpgrade(Banner("进入升级模式(0x07命令)"), true);
    LogUpgrade(QString::fromUtf8("PC(1001)发送命令(0x07)到模块(%1)，每次%2ms，重复10次")
                   .arg(ReceiverText())
                   .arg(upgrade_param_->GetEnterUpgradeTimeout()));
    LogUpgrade(QString::fromUtf8("[ActionDoEnterUpgradeMode]发送 0x07命令，加密类型= %1,升级类型=%2")
                   .arg(current_item_.mode_byte)
                   .arg(current_item_.firm_type));

    tagENTER_UPGRADE_MODE request{};
    request.bytes[0] = static_cast<uint8_t>(current_item_.mode_byte);
    request.bytes[1] = static_cast<uint8_t>(current_item_.firm_type);
    const ZAVLifeWatch run = RunWatch();
    Callbacks<uint8_t> callbacks;
    // Success and refusal share one handler, with code 0 meaning accepted. done is passed along,
    // so it is called once for the outcome of each send.
    callbacks.success = run.Guard([this, done](const uint8_t &) { OnEnterUpgradeModeReply(0, done); });
    callbacks.failure = run.Guard([this, done](int code, const uint8_t *) { OnEnterUpgradeModeReply(code, done); });
    callbacks.timeout = run.Guard([this, done]() { OnEnterUpgradeModeTimeout(done); });
    general_cmd_set_->DoEnterUpgradeMode(request, callbacks, 10, upgrade_param_->GetEnterUpgradeTimeout());
}

void ZAVFirmUpgrader1::OnEnterUpgradeModeReply(int code, const std::function<void(bool)> &done)
{
    // done comes first because a link of the focus-motor chain may already address the next index
    // and send a new 0x07 from inside it. The code below must then not fail the run for the old
    // answer.
    if (done)
        done(code == 0);
    const bool focusMotor = ProductIn("upgrade_focus_motor_products", ProductName()) &&
                            current_item_.module.type == kFocusMotorType;
    if (code == 0) {
        if (focusMotor) {
            // Remembered before the address changes, since the next test asks who gave this
            // answer. With item 31/5 and sibling 31/6 accepting, the receiver becomes 31/5 and
            // 0x07 is sent again; that second acceptance finds 31/5 here and goes on.
            const MODULE_ID before = receiver_;
            SetReceiver(current_item_.module);
            if (before != kFocusMotorModule) {
                // The sibling took 0x07; now the module itself is asked.
                ActionDoEnterUpgradeMode([](bool) {});
                return;
            }
        }
        if (ProductIn("upgrade_focus_motor_products", ProductName()) && receiver_ != kFocusMotorModule) {
            LogUpgrade(QString::fromUtf8("07命令完成，非 1f05模块, 不需要执行后续查loader动作"));
            return;
        }
        ZAV_LOG_AS("ZAVFirmUpgrader1", Debug)
            << "0x07(Enter Upgrade) finished, begin 0x0C(Query Device Status) to check whether is loader status, "
               "or will continuously send 0x0c, timeout:180s";
        LogUpgrade(QString::fromUtf8("07命令完成，进入0x0c命令获取设备状态，判断是否进入loader，未进入loader将持续发送0x0c，持续180s超时"));
        // Acceptance of 0x07 does not prove that the module is in its loader; the status stage
        // that follows finds that out.
        StageDone();
        return;
    }
    // A refusal leaves the run going, because done may have asked the next index. When no index is
    // left, the "enter_upgrade" wait ends the run.
    if (focusMotor) {
        LogUpgrade(QString::fromUtf8("[ActionDoEnterUpgradeMode]失败 0x07命令回复返回码 %1, OB107跟焦电机降级老固件需要走重试流程，先不报错")
                       .arg(code));
        return;
    }
    LogUpgrade(QString::fromUtf8("[ActionDoEnterUpgradeMode]失败 0x07命令回复返回码 %1").arg(code));
    // The code is read as a signed byte: 224 becomes -32 in the error record and 00ffffffe0 in the
    // operator text, while the English message keeps 224.
    const int subCode = static_cast<int8_t>(static_cast<uint8_t>(code));
    // The record is filled before FailRun, since the end is reported from within that call and a
    // listener may read ErrorInfo() then. The last argument is the step: 2 here, 3 for status, and
    // so on up to the version query.
    SetErrorInfo(1, subCode, 2);
    FailRun(QStringLiteral("DoEnterUpgradeMode2 Failed, Error Code: %1").arg(code),
            QString::fromUtf8("进入升级模式(0x07命令)失败,PC(1001)发送命令0x07)，收到回复：失败，错误码:%1 , "
                              "设备返回的错误码，请找相关固件同事查看原因")
                .arg(Hex10(subCode)),
            kStageUpgrade);
}

void ZAVFirmUpgrader1::OnEnterUpgradeModeTimeout(const std::function<void(bool)> &done)
{
    // Called first for the same reason as in the reply handler: the chain may send to the next
    // index from here.
    if (done)
        done(false);
    if (ProductIn("upgrade_focus_motor_products", ProductName()) && current_item_.module.type == kFocusMotorType) {
        LogUpgrade(QString::fromUtf8("[ActionDoEnterUpgradeMode]0x07命令回复超时,跟焦电机降级老固件需要走重试流程，先不报错"));
        return;
    }
    if (ProductIn("upgrade_repeat_enter_products", ProductName())) {
        // These modules may be busy for a while before they answer; the "enter_upgrade" wait
        // bounds the repeats.
        ActionDoEnterUpgradeMode([](bool) {});
        return;
    }
    LogUpgrade(QString::fromUtf8("[ActionDoEnterUpgradeMode]0x07命令回复超时"));
    // Sub-code 0 marks a request that got no answer; a refusal puts the device's own code there.
    SetErrorInfo(1, 0, 2);
    FailRun(QStringLiteral("DoEnterUpgradeMode2 Timeout"),
            QString::fromUtf8("进入升级模式(0x07命令)超时,PC(1001)发送命令x07)，超时未回复，请找固件同事检查设备端是否收到0x07命令以及是否回复PC(1001)"),
            kStageUpgrade);
}

std::function<void(bool)> ZAVFirmUpgrader1::FocusMotorEnterChain()
{
    // Each link, on a refused or unanswered 0x07, addresses the next index with a fresh wait.
    static const uint32_t kIndexes[] = {6, 4, 7};
    // Builds the chain from the back by recursion. link captures itself by reference, which holds
    // because the links are built before this function returns; the closures handed out keep only
    // this, the index and the next link.
    std::function<std::function<void(bool)>(size_t)> link = [this, &link](size_t k) -> std::function<void(bool)> {
        // Past the last index the callback does nothing, so no further 0x07 goes out and the
        // running wait decides the end.
        if (k >= sizeof(kIndexes) / sizeof(kIndexes[0]))
            return [](bool) {};
        const uint32_t index = kIndexes[k];
        std::function<void(bool)> next = link(k + 1);
        // Refusals lead from the first receiver to index 6, then 4, then 7. An acceptance stops
        // the chain, and OnEnterUpgradeModeReply carries the run on.
        return [this, index, next](bool accepted) {
            if (accepted)
                return;
            upgrade_start_ms_ = NowMs();
            upgrade_param_ = CreateUpgradeParameter(static_cast<int>(current_item_.module.type));
            StartWait(QStringLiteral("enter_upgrade"), kStageWaitMs);
            // The address has to change before the send, and next goes along as the callback so
            // that the following refusal moves one link further.
            SetReceiver(MODULE_ID(kFocusMotorType, index));
            ActionDoEnterUpgradeMode(next);
        };
    };
    return link(0);
}

// --- 0x0C status --------------------------------------------------------------------------------

void ZAVFirmUpgrader1::ActionDoQueryStatus()
{
    LogUpgrade(Banner("获取升级状态(0x0C命令)"), true);
    LogUpgrade(QString::fromUtf8("PC(1001)发送命令(0x0C)到模块(%1)，每次%2ms，重复100次")
                   .arg(ReceiverText())
                   .arg(upgrade_param_->GetQueryStatusTimeout()));
    const ZAVLifeWatch run = RunWatch();
    Callbacks<tagDEVICE_STATUS_ACK> callbacks;
    callbacks.success = run.Guard([this](const tagDEVICE_STATUS_ACK &status) {
        // Only a module in its loader ends the stage. Any other status is answered with another
        // request straight away.
        if (status.IsLoader()) {
            StageDone();
            return;
        }
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "GetDeviceStatus";
        LogUpgrade(QString::fromUtf8("模块未进入loader，继续获取设备状态"));
        // Bounded by the "query_status" wait.
        ActionDoQueryStatus();
    });
    callbacks.failure = run.Guard([this](int code, const tagDEVICE_STATUS_ACK *) {
        LogUpgrade(QString::fromUtf8("[ActionDoEnterUpgradeMode]失败 0x0C命令  固件返回错误码=%1").arg(code));
        SetErrorInfo(1, code, 3);
        FailRun(QStringLiteral("GetDeviceStatus Failed, Error Code: %1").arg(code),
                QString::fromUtf8("获取设备状态失败，错误码：%1 , 设备返回的错误码，请找相关固件同事查看原因").arg(code),
                kStageUpgrade);
    });
    // Reached once the 100 tries are used up. The pause is tied to the run's watch, so a run that
    // ends in the meantime sends no further 0x0C.
    callbacks.timeout = run.Guard([this, run]() {
        ZAVTimerService::Instance().Schedule(kStatusRequeryMs, this, run, [this] { ActionDoQueryStatus(); });
    });
    tagGET_DEVICE_STATUS request{};
    general_cmd_set_->GetDeviceStatus(request, callbacks, 100, upgrade_param_->GetQueryStatusTimeout());
}

// --- 0x08 prepare -------------------------------------------------------------------------------

void ZAVFirmUpgrader1::ActionDoUpgradePrepare(bool again)
{
    // again is set when the module is still erasing. The "prepare" wait then keeps its start, so
    // repeated erasing answers cannot stretch the stage beyond its limit.
    ReportProgress(2);
    if (!again)
        StartWait(QStringLiteral("prepare"), kStageWaitMs);
    const uint32_t size = static_cast<uint32_t>(current_item_.data.size());
    tagUPGRADE_PREPARE request{};
    request.bytes[0] = static_cast<uint8_t>(current_item_.mode_byte);
    // The size goes out low byte first in bytes 1 to 4: 70000 (0x00011170) becomes 70 11 01 00.
    // Bytes 6 to 10 stay zero from the initialisation.
    for (int i = 0; i < 4; ++i)
        request.bytes[1 + i] = static_cast<uint8_t>(size >> (8 * i));
    request.bytes[5] = static_cast<uint8_t>(current_item_.firm_type);
    request.bytes[11] = 1; // the host sends V1 blocks
    LogUpgrade(Banner("升级准备阶段(0x08命令)"), true);
    LogUpgrade(QString::fromUtf8("PC(1001)发送命令(0x08)到模块(%1)，每次%2ms，重复10次")
                   .arg(ReceiverText())
                   .arg(upgrade_param_->GetUpgradePrepareTimeout()));
    LogUpgrade(QString::fromUtf8("[ActionDoUpgradePrepare]发送 0x08命令， 加密类型=%1  固件类型=%2  是否支持V1= %3  固件大小=%4")
                   .arg(current_item_.mode_byte)
                   .arg(current_item_.firm_type)
                   .arg(1)
                   .arg(size));

    const ZAVLifeWatch run = RunWatch();
    Callbacks<uint16_t> callbacks;
    callbacks.success = run.Guard([this](const uint16_t &blockSize) {
        if (blockSize == 0) {
            // No block could ever move the transfer on.
            SetErrorInfo(1, 0, 4);
            FailRun(QStringLiteral("DoUpgradePrepare Failed, block size 0"),
                    QString::fromUtf8("升级准备阶段(0x08命令)失败,设备回复的块大小为0，请找相关固件同事查看原因"),
                    kStageUpgrade);
            return;
        }
        // The module chooses the block size. It must be stored before StageDone, because the
        // transfer step reads it as soon as it begins.
        block_size_ = blockSize;
        StageDone();
    });
    callbacks.failure = run.Guard([this](int code, const uint16_t *) {
        // Still erasing is no refusal: the same request is repeated without a pause and without
        // touching the error record.
        if (code == kRetFlashErasing) {
            ActionDoUpgradePrepare(true);
            return;
        }
        SetErrorInfo(1, code, 4);
        FailRun(QStringLiteral("DoUpgradePrepare Failed, Error Code: %1").arg(code),
                QString::fromUtf8("升级准备阶段(0x08命令)失败,PC(1001)发送命令(0x08)，收到回复：失败，错误码:%1 , "
                                  "设备返回的错误码，请找相关固件同事查看原因")
                    .arg(Hex10(code)),
                kStageUpgrade);
    });
    callbacks.timeout = run.Guard([this]() {
        SetErrorInfo(1, 0, 4);
        FailRun(QStringLiteral("DoUpgradePrepare Timeout"),
                QString::fromUtf8("升级准备阶段(0x08命令)超时,PC(1001)发送命令x08)，超时未回复，请找固件同事检查设备端是否收到0x08命令以及是否回复PC(1001)"),
                kStageUpgrade);
    });
    general_cmd_set_->DoUpgradePrepare(request, callbacks, 10, upgrade_param_->GetUpgradePrepareTimeout());
}

// --- 0x09 data blocks ---------------------------------------------------------------------------

QByteArray ZAVFirmUpgrader1::BuildBlock(uint32_t sequence, uint16_t block_size) const
{
    // Worked out in 64 bits, so a high block number times the block size cannot wrap.
    const qint64 offset = static_cast<qint64>(sequence) * block_size;
    const qint64 length = std::min<qint64>(current_item_.data.size() - offset, block_size);
    // The payload has the same length for each block, and the rest of a short last block stays
    // zero. With 1000 bytes and blocks of 300, block 3 starts at 900, carries 100 image bytes and
    // 200 zeros.
    QByteArray block(7 + block_size, '\0');
    block[0] = static_cast<char>(current_item_.mode_byte);
    for (int i = 0; i < 4; ++i)
        block[1 + i] = static_cast<char>(sequence >> (8 * i));
    // This is the agreed block size, low byte first, and not the number of image bytes in this
    // block: 300 is written as 2C 01 even when the last block holds fewer.
    block[5] = static_cast<char>(block_size & 0xFF);
    block[6] = static_cast<char>(block_size >> 8);
    // Nothing is copied for an empty image or an offset past the end, where length is zero or
    // negative.
    if (length > 0)
        std::memcpy(block.data() + 7, current_item_.data.constData() + offset, static_cast<size_t>(length));
    return block;
}

// Sends one block and hands the bytes behind the return code to the callbacks. Retries and timeout
// come from the module's parameters, so the limit for a silent module is set per block.
void ZAVFirmUpgrader1::SendBlock(const QByteArray &block, uint16_t, std::function<void(const QByteArray &)> success,
                                 std::function<void(int, const QByteArray &)> failure, std::function<void()> timeout)
{
    // The answer is cut by hand: a bare return code must not pass for a block number.
    std::function<void(const std::vector<char> &)> ok = [success](const std::vector<char> &after) {
        success(QByteArray(after.data(), static_cast<int>(after.size())));
    };
    std::function<void(int, const std::vector<char> *)> refused = [failure](int code, const std::vector<char> *after) {
        // A refusal may come without data. The empty array then makes ReadSequence fail, and the
        // caller treats it as an ordinary refusal.
        failure(code, after ? QByteArray(after->data(), static_cast<int>(after->size())) : QByteArray());
    };
    const std::vector<char> payload(block.begin(), block.end());
    general_cmd_set_->SendRequestWithData(
        kCmdDataTransmission, payload,
        [ok, refused](const ZAVCommand &reply) { OnAckT<std::vector<char>>(reply, 1, ok, refused); },
        [timeout](const ZAVCommand &command) { OnAckTimeout(command, timeout); },
        upgrade_param_->GetTransmissionRetryTimes(), upgrade_param_->GetTransmissionTimeout());
}

namespace {

// The block number at the start of an answer, if it carries one.
bool ReadSequence(const QByteArray &after, uint32_t &sequence)
{
    // With fewer than four bytes sequence is left untouched, so callers must test the result
    // before using it.
    if (after.size() < 4)
        return false;
    // Read as unsigned bytes, low byte first, so that bytes from 0x80 up are not sign-extended: 05
    // 01 00 00 is block 261.
    const auto *b = reinterpret_cast<const uint8_t *>(after.constData());
    sequence = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
               static_cast<uint32_t>(b[3]) << 24;
    return true;
}

} // namespace

bool ZAVFirmUpgrader1::MayResendWithoutProgress(uint32_t nextSequence)
{
    // Only a block further on than any asked for before counts as progress, and it clears the
    // counter.
    if (nextSequence > furthest_next_) {
        furthest_next_ = nextSequence;
        answers_without_progress_ = 0;
        return true;
    }
    // Stops a module that keeps naming old blocks from holding the transfer forever. With 3
    // retries, three answers in a row without progress are let through and the fourth returns
    // false; at least one is allowed even when the setting is 0.
    return ++answers_without_progress_ <= std::max(1, upgrade_param_->GetTransmissionRetryTimes());
}

void ZAVFirmUpgrader1::FailBlock(int code, const QString &operatorText)
{
    // Code 0 is used when a block was answered with success but the answer carried no block
    // number.
    SetErrorInfo(1, code, 5);
    // A text given by the caller needs a %1 for the code, as the default one has, because arg() is
    // applied to it below.
    const QString text = operatorText.isEmpty()
                             ? QString::fromUtf8("固件传输阶段(0x09命令)失败,PC(1001)发送命令0x09)，收到回复：失败，错误码:%1 , "
                                                 "设备返回的错误码，请找相关固件同事查看原因")
                             : operatorText;
    FailRun(QStringLiteral("DoUpgradeDataTransmission Failed, Error Code: %1").arg(code),
            text.arg(Hex10(code)), kStageUpgrade);
}

void ZAVFirmUpgrader1::ActionDoDataTransmission(uint32_t sequence, uint16_t block_size)
{
    ZAV_LOG_AS("ZAVFirmUpgrader1", Debug) << "SEND seq " << sequence;
    const qint64 size = current_item_.data.size();
    const qint64 offset = static_cast<qint64>(sequence) * block_size;
    // An empty image reports the step's base value.
    const int share = size > 0 ? static_cast<int8_t>(static_cast<int>(static_cast<double>(offset) * 95.0 / size)) : 0;
    // The transfer covers 0 to 95, leaving 96 and up to the later stages. At offset 500000 of
    // 1000000 bytes the share is 47, with the fraction cut off.
    ReportShare(share);
    const qint64 length = std::min<qint64>(size - offset, block_size);
    // Nothing is sent for a block that starts past the image's end. An empty image has length 0 at
    // block 0 and still sends one zero-filled block.
    if (length < 0)
        return;
    ZAV_LOG_AS("ZAVFirmUpgrader1", Debug)
        << "SEND seq " << sequence << " offset " << offset << " data length " << length;

    const ZAVLifeWatch run = RunWatch();
    SendBlock(
        BuildBlock(sequence, block_size), block_size,
        run.Guard([this, block_size](const QByteArray &after) {
            // The run follows the block number the module names, not the one just sent, so a late
            // or repeated answer cannot make the host skip a block.
            uint32_t r = 0;
            if (!ReadSequence(after, r)) {
                FailBlock(0);
                return;
            }
            OnBlockAcknowledged(r, block_size);
        }),
        run.Guard([this, block_size](int code, const QByteArray &after) {
            uint32_t s = 0;
            // With 0xF0 the module names the last block it has taken, and the transfer goes on
            // from the one after it: naming 41 makes the host send 42 next.
            if (code == kRetSequenceNotInCommand && ReadSequence(after, s)) {
                // Going back to an earlier block uses up one of the allowed answers without
                // progress, so endless requests to go back end in a failure.
                if (!MayResendWithoutProgress(s + 1)) {
                    FailBlock(code);
                    return;
                }
                ZAV_LOG_AS("ZAVFirmUpgrader1", Info)
                    << "re-data transmission " << (s + 1) << ", last send seq:" << transfer_block_;
                // A module that names its last block as taken has the whole image.
                ContinueWith(s + 1, block_size);
                return;
            }
            // A 0xF0 that names no block is an ordinary refusal.
            FailBlock(code);
        }),
        run.Guard([this]() {
            // Reached after the block's own retries are used up. The slow-transfer product gets
            // the same 4/13 record as a transfer that was too slow, other products the plain
            // record of an unanswered request.
            const bool slow = ProductIn("upgrade_slow_transfer_product", ProductName());
            if (slow)
                SetErrorInfo(4, 13, 5);
            else
                SetErrorInfo(1, 0, 5);
            LogUpgrade(QString::fromUtf8("0x09超时：若为安全调试关闭的机型，小包升级会被0801模块拦截0x09，请固件同事确认飞机已打开安全调试"));
            FailRun(QStringLiteral("DoUpgradeDataTransmission Timeout"),
                    QString::fromUtf8("升级准备阶段(0x09命令)超时,PC(1001)发送命令x09)，超时未回复，请找固件同事检查设备端是否收到0x09命令以及是否回复PC(1001)"),
                    kStageUpgrade);
        }));
}

// For the paths where the next block may not exist: a 0xF0 answer naming the last block, or the
// erase pause after block 0 of a one-block image, where next is 1 and the transfer is done.
void ZAVFirmUpgrader1::ContinueWith(uint32_t next, uint16_t block_size)
{
    // A block past the image's end is never asked for: nothing would answer it.
    if (static_cast<qint64>(next) * block_size < current_item_.data.size())
        ActionDoDataTransmission(next, block_size);
    else
        TransferDone();
}

void ZAVFirmUpgrader1::OnBlockAcknowledged(uint32_t r, uint16_t block_size)
{
    // The clock starts when block 5 is acknowledged and is read when block 10 is. Exactly 5000 ms
    // already counts as too slow, and an image of fewer than 11 blocks is not measured.
    if (r == 5)
        transfer_mark_ms_ = NowMs();
    if (r == 10 && ProductIn("upgrade_slow_transfer_product", ProductName()) &&
        NowMs() - transfer_mark_ms_ >= kSlowTransferLimitMs) {
        // A slow line is no step's failure: the record names none.
        error_info_.remove(QStringLiteral("error_step_code"));
        SetErrorInfo(4, 13);
        FailRun(QStringLiteral("DoUpgradeDataTransmission too slow"),
                QString::fromUtf8("固件传输速度过慢，请重启设备后重试"), kStageUpgrade);
        return;
    }
    ZAV_LOG_AS("ZAVFirmUpgrader1", Debug) << "RECV seq " << r;
    const int eraseWait = upgrade_param_->GetEraseFlashWait();
    // Only after block 0, and only for this product with a pause set, does the host hold back
    // block 1 for eraseWait ms.
    if (r == 0 && eraseWait != 0 && ProductIn("upgrade_erase_flash_product", ProductName())) {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "wait special block 0 for " << eraseWait << " ms";
        // The limit is twice the pause, so the timer below normally fires first: a pause of 3000
        // ms gets a limit of 6000.
        StartWait(QStringLiteral("erase_flash"), static_cast<uint32_t>(2 * eraseWait));
        // This path does not go through MayResendWithoutProgress, so block 1 is recorded as asked
        // for by hand. A later answer that leads back to block 1 then counts as no progress.
        furthest_next_ = std::max<uint32_t>(furthest_next_, 1);
        const ZAVLifeWatch run = RunWatch();
        ZAVTimerService::Instance().Schedule(eraseWait, this, run, [this, block_size] {
            // The wait has to stop before the transfer resumes, or its deadline would end the run
            // in the middle of the remaining blocks.
            StopWait(true);
            ContinueWith(1, block_size);
        });
        return;
    }
    const qint64 size = current_item_.data.size();
    // True while the block after r still starts inside the image. With 1000 bytes and blocks of
    // 300, acknowledgements 0, 1 and 2 lead on (3 x 300 = 900), and 3 finishes the transfer.
    if (static_cast<qint64>(r + 1) * block_size < size) {
        if (!MayResendWithoutProgress(r + 1)) {
            // The module acknowledged, yet named old blocks too often, so the failure is recorded
            // under the 0xF0 code although the reply itself was a success.
            FailBlock(kRetSequenceNotInCommand);
            return;
        }
        transfer_block_ = static_cast<int32_t>(r);
        ActionDoDataTransmission(r + 1, block_size);
        // Written once the next block is on its way: building the line takes about 0.1 ms on a
        // busy machine, which the module would otherwise spend waiting for that block.
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "transfer finish seq:" << r;
        return;
    }
    LogUpgrade(QString::fromUtf8("固件传输完成"));
    ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "firmware transfer finished!";
    TransferDone();
}

// --- 0x0A verify --------------------------------------------------------------------------------

void ZAVFirmUpgrader1::ActionDoUpgradeVerify(bool again)
{
    // again marks a retry after a busy answer; it keeps the "verify" wait running from its first
    // start.
    ReportProgress(96);
    if (!again)
        StartWait(QStringLiteral("verify"), kStageWaitMs);
    tagUPGRADE_VERIFY request{};
    // Types 25 and 3 have a fixed target; any other module gets the item's mode byte.
    if (current_item_.module.type == 25)
        request.target = 1;
    else if (current_item_.module.type == 3)
        request.target = 0;
    else
        request.target = static_cast<uint8_t>(current_item_.mode_byte);
    // The digest bytes are copied as they stand, cut to the field. A shorter digest leaves the
    // rest zero.
    std::memcpy(request.value, current_item_.md5.constData(),
                std::min<size_t>(sizeof(request.value), static_cast<size_t>(current_item_.md5.size())));
    LogUpgrade(Banner("传输完成阶段(0x0A命令)"), true);
    LogUpgrade(QString::fromUtf8("PC(1001)发送命令(0x0A)到模块(%1)，每次%2ms，重复20次")
                   .arg(ReceiverText())
                   .arg(upgrade_param_->GetUpgradeVerifyTimeout()));
    LogUpgrade(QString::fromUtf8("[ActionDoUpgradeVerify] 发送0x0A命令 加密类型= %1 ").arg(request.target));

    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this](const int &) {
        LogUpgrade(QString::fromUtf8("[ActionDoUpgradeVerify] 发送0x0A命令  返回码= 0， 进入重启"));
        StageDone();
    });
    callbacks.failure = run.Guard([this, run](int code, const int *) {
        LogUpgrade(QString::fromUtf8("[ActionDoUpgradeVerify] 发送0x0A命令  返回码 = %1").arg(code));
        // The pause keeps a busy module from being flooded; passing true leaves the stage's limit
        // in force over the retries.
        if (code == kRetVerifyBusy) {
            ZAVTimerService::Instance().Schedule(kVerifyRetryMs, this, run, [this] { ActionDoUpgradeVerify(true); });
            return;
        }
        // The stage is not finished: stage_next_ stays pending, so a later StageDone or
        // JumpToVersion can move the run on. The "wait_push" wait takes the place of "verify" and
        // ends the run if nothing comes.
        if (code == kRetWaitForPush) {
            ReportProgress(98);
            StartWait(QStringLiteral("wait_push"), kStageWaitMs);
            LogUpgrade(QString::fromUtf8("等待升级状态推送，若3min内无0x42命令推送，超时失败；收到推送计时及停止"), true);
            return;
        }
        SetErrorInfo(1, code, 6);
        FailRun(QStringLiteral("DoUpgradeVerify Failed, Error Code: %1").arg(code),
                QString::fromUtf8("固件校验(0x0A命令)失败,PC(1001)发送命令0x0A)，收到回复：失败，错误码: %1 , "
                                  "设备返回的错误码，请找相关固件同事查看原因")
                    .arg(Hex10(code)),
                kStageUpgrade);
    });
    callbacks.timeout = run.Guard([this]() {
        SetErrorInfo(1, 0, 6);
        FailRun(QStringLiteral("DoUpgradeVerify Timeout"),
                QString::fromUtf8("固件传输阶段(0x0A命令)超时,PC(1001)发送命令0x0A)，超时未回复，请找固件同事检查设备端是否收到0x0A命令以及是否回复PC(1001)"),
                kStageUpgrade);
    });
    general_cmd_set_->DoUpgradeVerify(request, callbacks, 20, upgrade_param_->GetUpgradeVerifyTimeout());
}

// --- 0x0B reboot --------------------------------------------------------------------------------

void ZAVFirmUpgrader1::ActionDoReboot()
{
    ReportProgress(98);
    StartWait(QStringLiteral("reboot"), kStageWaitMs);
    LogUpgrade(Banner("设备重启阶段(0x0B命令)111"), true);
    const bool hot = ProductIn("upgrade_hot_reboot_products", ProductName()) && receiver_ == kHotRebootModule;
    LogUpgrade(hot ? QString::fromUtf8("ky128 ky114 ky121 bms 热重启") : QString::fromUtf8("冷重启"));

    tagDEVICE_REBOOT request{};
    request.target = static_cast<uint8_t>(current_item_.mode_byte);
    // 0 asks for a hot restart and 1 for a cold one, matching the line just logged.
    request.byte1 = hot ? 0 : 1;
    request.value = 1000u;
    FillRebootGuard(request.guard);
    LogUpgrade(QString::fromUtf8("PC(1001)发送命令(0x0B)到模块(%1)，每次%2ms，重复10次")
                   .arg(ReceiverText())
                   .arg(upgrade_param_->GetRebootTimeout()));

    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this](const int &) {
        LogUpgrade(QString::fromUtf8("收到重启命令0x0B回复成功，设备开始重启"));
        // For this product the acknowledged reboot is the success. The run ends here, so the
        // version step never begins.
        if (ProductIn("upgrade_no_version_query_product", ProductName())) {
            LogUpgrade(QString::fromUtf8("K490不等0x01 ack包，直接升级成功"));
            SucceedRun(QStringLiteral("ugrade success,no need get version after device reboot!"));
            return;
        }
        StageDone();
    });
    callbacks.failure = run.Guard([this](int code, const int *) {
        SetErrorInfo(1, code, 7);
        FailRun(QStringLiteral("DoDeviceReboot Failed, Error Code: %1").arg(code),
                QString::fromUtf8("设备对重启命令(0x0B)回复失败，回复错误码为：%1 , 设备返回的错误码，请找相关固件同事查看原因")
                    .arg(Hex10(code)),
                kStageUpgrade);
    });
    callbacks.timeout = run.Guard([this]() {
        // Some modules' parameters accept silence at this point. The version query then starts
        // without the usual delay, as the request's own tries have already taken that time.
        if (upgrade_param_->IsIgnoreRebootTimeout()) {
            // The module may have restarted before it could answer.
            version_now_ = true;
            StageDone();
            return;
        }
        SetErrorInfo(4, 6, 7);
        FailRun(QStringLiteral("DoDeviceReboot Timeout"),
                QString::fromUtf8("设备重启超时，请检查未回复重启指令(0x0B)原因"), kStageUpgrade);
    });
    general_cmd_set_->DoDeviceReboot(request, callbacks, 10, upgrade_param_->GetRebootTimeout());
}

void ZAVFirmUpgrader1::BeginVersionStage()
{
    // Started before any query, so one limit covers the restart delay, the repeats and the change
    // of index.
    StartWait(QStringLiteral("version"), kStageWaitMs);
    // Set by JumpToVersion or by an accepted reboot timeout: in both cases no restart delay is
    // needed any more.
    if (version_now_) {
        ActionDoQueryVersion();
        return;
    }
    if (ProductIn("upgrade_immediate_version_products", ProductName())) {
        LogUpgrade(QString::fromUtf8("立即发送getversion(0x01)指令"));
        ActionDoQueryVersion();
        return;
    }
    LogUpgrade(QString::fromUtf8("开始发送getversion(0x01)指令，等待设备重启后回复"));
    // Other products get time to restart first. The delay comes from the module's parameters, and
    // the timer is dropped if the run ends before it fires.
    ZAVTimerService::Instance().Schedule(upgrade_param_->GetQueryVersionDelay(), this, RunWatch(),
                                         [this] { QueryVersionAfterReboot(); });
}

void ZAVFirmUpgrader1::QueryVersionAfterReboot()
{
    // After the restart a focus motor is looked for from index 6, the first entry of the order
    // that the version query's timeout walks through.
    if (ProductIn("upgrade_focus_motor_products", ProductName()) && receiver_.type == kFocusMotorType)
        SetReceiver(MODULE_ID(kFocusMotorType, 6));
    ActionDoQueryVersion();
}

// --- 0x01 version -------------------------------------------------------------------------------

void ZAVFirmUpgrader1::ActionDoQueryVersion()
{
    // This is also reached from timers and repeats, so it checks that the device still shows an
    // upgrade under way and that someone is listening; otherwise no query goes out.
    if (!ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).UpgradeUnderWay() || !progress_callback_)
        return;
    ReportProgress(99);

    const ZAVLifeWatch run = RunWatch();
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = run.Guard([this](const tagDEVICE_VERSION_INFO &v) {
        new_firmware_version_.FromNumber(v.appVersion.Value(), tagVERSION::kDotted4);
        new_loader_version_.FromNumber(v.loaderVersion.Value(), tagVERSION::kDotted4);
        // Any firm_type other than 0 counts as a loader image too. The choice decides which
        // version is logged and whether an app version of 0 is an error.
        const bool loaderImage = current_item_.module == kLoaderVersionModule || current_item_.firm_type != 0;
        const QString text = loaderImage ? new_loader_version_.text + QStringLiteral("(Ldr)")
                                         : new_firmware_version_.text + QStringLiteral("(App)");
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "Success upgrade to: " << text.toStdString();
        // An app image that leaves app version 0 has not produced a running application, so the
        // run fails although the module answered.
        if (v.appVersion.Value() == 0 && !loaderImage) {
            SetErrorInfo(4, 3, 8);
            FailRun(QStringLiteral("unexpected firmware error"),
                    QString::fromUtf8("未知的固件错误！请检查是否有app版本"), kStageUpgrade);
            return;
        }
        // This is the last step, so its Ok ends the table and with it the run as a success.
        StageDone();
    });
    callbacks.failure = run.Guard([this](int code, const tagDEVICE_VERSION_INFO *) {
        if (code == kRetVersionBusy1 || code == kRetVersionBusy2) {
            // Still starting; the "version" wait bounds the repeats.
            ActionDoQueryVersion();
            return;
        }
        SetErrorInfo(1, code, 8);
        FailRun(QStringLiteral("GetDeviceVersion Failed, Error Code: %1").arg(code),
                QString::fromUtf8("获取设备版本信息失败,设备重启后发送getversion(0x01)指令回复失败，错误码:%1 , "
                                  "设备返回的错误码，请找相关固件同事查看原因")
                    .arg(code),
                kStageUpgrade);
    });
    callbacks.timeout = run.Guard([this, run]() {
        LogUpgrade(QString::fromUtf8("重发getversion(0x01)指令，等待设备重启后回复，180s后未回复将超时"));
        if (ProductIn("upgrade_focus_motor_products", ProductName()) && receiver_.type == kFocusMotorType) {
            // A focus motor may answer under another index after its restart, so each timeout
            // moves on from 6 to 5, 4 and then 7.
            static const uint32_t kOrder[] = {6, 5, 4, 7};
            // The loop stops one short of the end, so index 7 has no successor and falls through
            // to the failure below, as does an index that is not in the list.
            for (size_t i = 0; i + 1 < sizeof(kOrder) / sizeof(kOrder[0]); ++i) {
                if (receiver_.index == kOrder[i]) {
                    SetReceiver(MODULE_ID(kFocusMotorType, kOrder[i + 1]));
                    ActionDoQueryVersion();
                    return;
                }
            }
            SetErrorInfo(1, 0, 9);
            FailRun(QStringLiteral("GetDeviceVersion Timeout!"), QString::fromUtf8("获取设备版本信息超时"),
                    kStageUpgrade);
            return;
        }
        // The module may still be restarting; the "version" wait ends the run if it never answers.
        ZAVTimerService::Instance().Schedule(kVersionRequeryMs, this, run, [this] { ActionDoQueryVersion(); });
    });
    // Few tries per request are enough, because the timeout handler starts the query again until
    // the "version" wait runs out.
    general_cmd_set_->GetDeviceVersion(callbacks, kVersionTries, kVersionTimeoutMs);
}
