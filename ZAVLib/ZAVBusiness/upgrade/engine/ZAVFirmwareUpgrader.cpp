/*
 * Runs a firmware upgrade as a job for the upgraders built on it, with a named stage wait that can
 * time the run out and a device work that shows its stage. A subclass calls BeginRun, then
 * RunSteps or its own code, and opens waits with StartWait. Success, failure, cancel, device loss
 * and an overrun wait all pass through EndRun, which stores the texts and ends the job; OnRunEnded
 * then stops the wait and calls EndUpgrade. A subclass without a job reports its end itself. The
 * tables near the end turn codes into operator texts.
 */
#include "ZAVFirmwareUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVClock.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVHealthSystemCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVUtils.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <map>

namespace {

// The host endpoint and the health module of the health-system subscription.
const MODULE_ID kHealthHost(10, 0);
const MODULE_ID kHealthModule(29, 0);

} // namespace

// The owner must already have its device record, as it is read here at once. The general command
// set is built for every product, the health and V3 sets only for products named in the settings;
// for others those pointers stay null and must be tested before use.
ZAVFirmwareUpgrader::ZAVFirmwareUpgrader(IZAVUpgradeOwner *mgr)
    : QObject(nullptr), upgrade_mgr_(mgr), wait_timer_(this)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    const auto hook = m_life.Watch().Hook();
    general_cmd_set_ = std::make_shared<ZAVGeneralCommandSet>(device->sender, device->module, device->cmd_io, hook);

    const QString product = ProductName();
    if (ProductIn("upgrade_health_set_products", product)) {
        health_cmd_set_ = std::make_shared<ZAVHealthSystemCommandSet>(kHealthHost, kHealthModule, device->cmd_io, hook);
        Callbacks<int> subscribed;
        // The three handlers only log and capture nothing, so a failed subscription does not hold
        // up the upgrader.
        subscribed.success = [](const int &) {
            ZAV_LOG_AS("ZAVFirmwareUpgrader", Info) << "SetSubscriber success!";
        };
        subscribed.failure = [](int, const int *) {
            ZAV_LOG_AS("ZAVFirmwareUpgrader", Error) << "SetSubscriber error!";
        };
        subscribed.timeout = [] { ZAV_LOG_AS("ZAVFirmwareUpgrader", Error) << "SetSubscriber timeout!"; };
        health_cmd_set_->SetSubscriber(1, subscribed);
    }
    if (ProductIn("upgrade_v3_set_products", product))
        v3_general_cmd_set_ =
            std::make_shared<ZAVV3GeneralCommandSet>(device->sender, device->module, device->cmd_io, hook);
}

ZAVFirmwareUpgrader::~ZAVFirmwareUpgrader()
{
    // Revoked first, so callbacks guarded by this life can no longer enter the object while the
    // timer, job and device work are taken down below.
    m_life.Revoke();
    wait_timer_.Stop();
    // A run still going ends unheard: the subclass that would report it is gone already.
    run_job_.reset();
    // Nothing it showed stays on the record.
    ReleaseRunWork();
}

// These defaults ignore the request and do not call the callback. An upgrader that supports a
// request has to override it and answer there.
void ZAVFirmwareUpgrader::SetFtpUserInfo(const QString &, const QString &) {}
void ZAVFirmwareUpgrader::UpgradeFirmPack(const QString &, ResultCallback) {}
void ZAVFirmwareUpgrader::UpgradeAccessoriesFirmPack(const QString &, ResultCallback) {}
void ZAVFirmwareUpgrader::GetFirmPackReleaseNote(const int &, const QString &, const QString &, ReplyCallback) {}
void ZAVFirmwareUpgrader::UpgradeNfzPack(const QString &, ReplyCallback) {}
void ZAVFirmwareUpgrader::UpgradeCalibrationFile(ResultCallback) {}
void ZAVFirmwareUpgrader::UpgradeOneKey(const QJsonValue &, const QJsonValue &, ReplyCallback) {}
void ZAVFirmwareUpgrader::UpgradeOneKeyOffline(const QJsonValue &, const QJsonValue &, ReplyCallback) {}
void ZAVFirmwareUpgrader::DoConsisUpgrade(int, ReplyCallback) {}
void ZAVFirmwareUpgrader::UpgradeModule(const QJsonObject &, ReplyCallback) {}

// Monotonic time keeps a change of the wall clock from stretching or cutting short a wait.
int64_t ZAVFirmwareUpgrader::NowMs()
{
    return ZAVClock::Current()->MonotonicMs();
}

void ZAVFirmwareUpgrader::SetErrorInfo(int type, int subCode, int step)
{
    error_info_[QStringLiteral("error_type_code")] = type;
    error_info_[QStringLiteral("error_sub_code")] = subCode;
    // A negative step writes nothing, so a step code set by an earlier call stays in error_info_.
    if (step >= 0)
        error_info_[QStringLiteral("error_step_code")] = step;
}

QString ZAVFirmwareUpgrader::ProductName() const
{
    return upgrade_mgr_->DeviceAttribute()->device_name;
}

// The setting is read anew on each call, and the product must equal one of its names exactly; a
// partial name does not count.
bool ZAVFirmwareUpgrader::ProductIn(const char *settingName, const QString &product)
{
    return SplitNameList(QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(settingName)))).contains(product);
}

// --- the run's device work -----------------------------------------------------------------------

bool ZAVFirmwareUpgrader::HoldsRunWork() const
{
    // A ticket alone proves nothing, as the work may have ended elsewhere; the device is asked
    // whether it still admits it.
    return run_work_ && ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).IsAdmitted(run_work_);
}

// Returns true only when this call obtained a work: joined if one is already admitted, otherwise
// newly admitted. False means either that the run holds one already or that the device refused, so
// callers that only need a work check HoldsRunWork first, as RunStage does.
bool ZAVFirmwareUpgrader::ClaimRunWork(ZAVDeviceWork::Kind kind)
{
    if (HoldsRunWork())
        return false;
    ZAVDeviceWork work(upgrade_mgr_->DeviceAttribute());
    run_work_ = 0;
    // The request this run serves was admitted by the owner: the run shows on that work.
    if (const ZAVDeviceWork::Ticket admitted = work.Join(kind)) {
        run_work_ = admitted;
        // Marks the work as someone else's, so ReleaseRunWork will not end it.
        run_work_own_ = false;
        return true;
    }
    // Run without an owner that admits (or started by the device's own request): admitted here,
    // and a cancel of it ends the run.
    const ZAVLifeWatch life = m_life.Watch();
    run_work_ = work.Admit(kind, life.Guard([this](ZAVJob::End) {
        // Zeroed before the cancel, so a ReleaseRunWork on the way out finds no ticket and does
        // not end a work that is already ending.
        run_work_ = 0;
        CancelRun();
    }));
    run_work_own_ = true;
    return run_work_ != 0;
}

void ZAVFirmwareUpgrader::RunStage(ZAVDeviceWork::Stage stage)
{
    // The work is claimed on demand by the first stage shown. If the claim is refused, the stage
    // is not shown but the run itself goes on.
    if (!HoldsRunWork() && !ClaimRunWork(ZAVDeviceWork::Kind::Upgrade))
        return;
    ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).SetStage(run_work_, stage);
}

void ZAVFirmwareUpgrader::ReleaseRunWork()
{
    const ZAVDeviceWork::Ticket held = run_work_;
    // Forgotten before the device is told, so a second or re-entered release does nothing.
    run_work_ = 0;
    if (!held)
        return;
    ZAVDeviceWork work(upgrade_mgr_->DeviceAttribute());
    if (run_work_own_)
        work.End(held);
    else
        work.SetStage(held, ZAVDeviceWork::Stage::Waiting);
}

// --- the run as a job of steps --------------------------------------------------------------------

void ZAVFirmwareUpgrader::BeginRun(ZAVJob::ProgressFn progress)
{
    // The run before is dropped first; its job hears OwnerGone, which reports nothing, and its
    // stage wait goes with it.
    if (IsRunning())
        StopWait(true);
    run_job_.reset();
    // Cleared so that the new run cannot report the texts of the one before.
    run_end_ = RunEnd();
    run_job_ = std::make_unique<ZAVJob>(
        this, [this](const ZAVJob::Result &result) { OnRunEnded(result); }, std::move(progress));
}

void ZAVFirmwareUpgrader::RunSteps(std::vector<ZAVSteps::Step> steps, const QString &successMessage)
{
    if (!IsRunning())
        return;
    const ZAVLifeWatch run = RunWatch();
    ZAVSteps::Run(std::move(steps), run, this, [this, successMessage](const ZAVSteps::Outcome &outcome) {
        if (outcome.Succeeded()) {
            SucceedRun(successMessage);
            return;
        }
        RunEnd end;
        // Details made by StepFailure carry all three values. A step that failed in another way
        // falls back to the outcome's own message, an empty operator text and the upgrade stage.
        end.message = outcome.detail.value(QStringLiteral("message")).toString(outcome.message);
        end.operatorMessage = outcome.detail.value(QStringLiteral("operator")).toString();
        end.stage = outcome.detail.value(QStringLiteral("stage")).toInt(kStageUpgrade);
        EndRun(outcome.end, end);
    });
}

// Packs the texts and the stage under the keys that RunSteps reads back at the end; a key renamed
// here must be renamed there too.
ZAVSteps::Answer ZAVFirmwareUpgrader::StepFailure(const QString &message, const QString &operatorMessage, int stage)
{
    QJsonObject detail;
    detail.insert(QStringLiteral("message"), message);
    detail.insert(QStringLiteral("operator"), operatorMessage);
    detail.insert(QStringLiteral("stage"), stage);
    return ZAVSteps::Answer::Fail(0, message, detail);
}

bool ZAVFirmwareUpgrader::FailRun(const QString &message, const QString &operatorMessage, int stage)
{
    return EndRun(ZAVJob::End::Failure, RunEnd{false, message, operatorMessage, stage});
}

bool ZAVFirmwareUpgrader::SucceedRun(const QString &message, const QString &operatorMessage, int stage)
{
    return EndRun(ZAVJob::End::Success, RunEnd{true, message, operatorMessage, stage});
}

bool ZAVFirmwareUpgrader::CancelRun()
{
    if (!IsRunning())
        return false;
    // Type 5 is the user-cancel entry of the error table; as the type is not 2, the sub-code 0 has
    // no effect on the text. Set before EndRun, because that may reach EndUpgrade before it
    // returns.
    SetErrorInfo(5, 0);
    return EndRun(ZAVJob::End::Cancelled,
                  RunEnd{false, QStringLiteral("upgrade cancelled"), GetUpgradeErrorDescription(5, 0), kStageUpgrade});
}

bool ZAVFirmwareUpgrader::DeviceGone()
{
    if (!IsRunning())
        return false;
    return EndRun(ZAVJob::End::DeviceGone,
                  RunEnd{false, QStringLiteral("device gone"), QString::fromUtf8("设备已断开"), kStageUpgrade});
}

// Tells whether the job's progress really moved: with 40 as the last value, reporting 40 again
// returns false. It is also false when no run is going.
bool ZAVFirmwareUpgrader::RunProgress(int percent)
{
    if (!IsRunning())
        return false;
    const int before = run_job_->LastProgress();
    run_job_->Progress(percent);
    return run_job_->LastProgress() != before;
}

// Lets a subclass route an end through the job. True means a run was going and was ended here, so
// the caller must not report it again; false means the caller has to report. When OnRunEnded has
// called EndUpgrade, the job is no longer running, so a call from there gets false, which keeps
// the two from calling each other without end.
bool ZAVFirmwareUpgrader::EndThroughRun(bool success, const QString &message, const QString &operatorMessage,
                                        int stage)
{
    // The run's own end reaches here with its job already ended.
    if (IsRunning()) {
        EndRun(success ? ZAVJob::End::Success : ZAVJob::End::Failure,
               RunEnd{success, message, operatorMessage, stage});
        return true;
    }
    // No run: the caller reports the end itself (a subclass that has not moved onto the job yet).
    StopWait(true);
    return false;
}

// The one way by which a run ends. Without a running job it returns false and changes nothing, so
// a late or second end cannot overwrite the texts of the first.
bool ZAVFirmwareUpgrader::EndRun(ZAVJob::End how, const RunEnd &end)
{
    if (!IsRunning())
        return false;
    // Stored before the job is ended, because the job takes only the message and OnRunEnded reads
    // the rest from here.
    run_end_ = end;
    run_end_how_ = how;
    switch (how) {
    case ZAVJob::End::Success:
        return run_job_->Succeed(0, end.message);
    case ZAVJob::End::TimedOut:
        return run_job_->TimeOut(0, end.message);
    case ZAVJob::End::Cancelled:
        return run_job_->Cancel(0, end.message);
    case ZAVJob::End::DeviceGone:
        return run_job_->DeviceGone(0, end.message);
    // Failure lands here, as does any end without a case of its own.
    default:
        return run_job_->Fail(0, end.message);
    }
}

void ZAVFirmwareUpgrader::OnRunEnded(const ZAVJob::Result &result)
{
    // The run was dropped for the next one, or the upgrader goes: nobody is told.
    if (result.end == ZAVJob::End::OwnerGone)
        return;
    // Must come before EndUpgrade: that may begin the next run and open its first wait, which a
    // later stop would close.
    StopWait(true);
    // A copy, because a run begun inside EndUpgrade resets run_end_ while these texts are still in
    // use as references.
    const RunEnd end = run_end_;
    // EndUpgrade may begin the next run (the next module of a list), which drops this job; that
    // run's own end may come back in here before this one returns.
    const bool outer = ending_run_;
    ending_run_ = true;
    EndUpgrade(end.success, end.message, end.operatorMessage, end.stage);
    // Restored rather than set to false: when ends are nested, the inner one must leave the flag
    // true for the outer one still in progress.
    ending_run_ = outer;
}

// --- the stage wait -------------------------------------------------------------------------------

void ZAVFirmwareUpgrader::ArmWaitDeadline()
{
    // A wait that lasts exactly its maximum has not run over.
    const int64_t due = wait_start_ms_ + static_cast<int64_t>(wait_max_ms_) + 1;
    const ZAVLifeWatch life = m_life.Watch();
    // The delay is what remains until the deadline, counted from the wait's start. Started at 1000
    // with a maximum of 5000, the wait is due at 6001; armed at 3000, the timer gets 3001 ms. An
    // overdue wait gets 0 instead of a negative delay.
    wait_timer_.Start(std::max<int64_t>(0, due - NowMs()), [this, life] {
        if (life)
            OnWaitOverrun();
    });
}

// Only one wait exists at a time; one still open is logged and replaced. The name must not be
// empty, as an empty name is the mark for no wait and StopWait would then pass it over.
void ZAVFirmwareUpgrader::StartWait(const QString &name, uint32_t max_ms)
{
    if (!wait_name_.isEmpty()) {
        DumpWait(false, true);
        wait_name_.clear();
    }
    wait_name_ = name;
    wait_start_ms_ = NowMs();
    wait_max_ms_ = max_ms;
    ArmWaitDeadline();
}

void ZAVFirmwareUpgrader::StopWait(bool force_log)
{
    if (wait_name_.isEmpty())
        return;
    wait_timer_.Stop();
    DumpWait(false, force_log);
    wait_name_.clear();
}

// Changes the name and the maximum but keeps the start, so max_ms covers the time already spent. A
// wait renamed after 40000 ms to a maximum of 60000 has 20001 ms left, not another 60000.
void ZAVFirmwareUpgrader::RenameWait(const QString &name, uint32_t max_ms)
{
    if (wait_name_.isEmpty())
        return;
    wait_name_ = name;
    wait_max_ms_ = max_ms;
    ArmWaitDeadline();
}

// Returns the elapsed milliseconds, or -1 when no wait is open. Waits of up to 100 ms are logged
// only when forced, which keeps short stages out of the log.
int ZAVFirmwareUpgrader::DumpWait(bool progress_line, bool force)
{
    const int64_t elapsed = NowMs() - wait_start_ms_;
    if (elapsed > 100 || force) {
        const QByteArray name = wait_name_.toUtf8();
        const double seconds = static_cast<float>(elapsed) / 1000.0f;
        ZAVLogger line(ZAVLogger::SECTION("ZAVFirmwareUpgrader"), ZAVLogSite::FromSignature(__PRETTY_FUNCTION__),
                       QStringLiteral("main"), __LINE__, ZAVLogLevel::Info);
        if (progress_line)
            line.print_r("Wait [%16s] %6.2f second", name.constData(), seconds);
        else
            line.println("Wait [%16s] %6.2f second", name.constData(), seconds);
    }
    return wait_name_.isEmpty() ? -1 : static_cast<int>(elapsed);
}

void ZAVFirmwareUpgrader::OnWaitOverrun()
{
    // An overrun that arrives after the wait was closed has nothing to report.
    if (wait_name_.isEmpty())
        return;
    DumpWait(true, true);
    SetErrorInfo(4, 12);
    const QString max = QString::number(wait_max_ms_);
    // Both values go into a single arg call, so a "%2" inside the wait's name is not taken for a
    // place marker. The maximum is shown in milliseconds.
    const QString operatorMessage =
        QString::fromUtf8("已等待%1，超过最大等待时间%2，请根据升级日志找相关固件同事排查").arg(wait_name_, max);
    const QString message = QStringLiteral("Wait [%1] timeout! Max %2").arg(wait_name_, max);
    if (IsRunning()) {
        // The wait is left open here; OnRunEnded closes it through StopWait, which logs it once
        // more.
        EndRun(ZAVJob::End::TimedOut, RunEnd{false, message, operatorMessage, kStageUpgrade});
        return;
    }
    // A subclass that has not moved onto the job yet ends its run itself.
    EndUpgrade(false, message, operatorMessage, kStageUpgrade);
}

// This and the stage methods down to UpgradeResultStage only write a marker under the
// "UpgradeStage" log name. They change neither the run nor the stage shown on the device work,
// which is the task of RunStage.
void ZAVFirmwareUpgrader::StartDownloadStage()
{
    ZAV_LOG_AS("UpgradeStage", Info) << "start_download";
}

void ZAVFirmwareUpgrader::PrepareTransferStage()
{
    ZAV_LOG_AS("UpgradeStage", Info) << "prepare_transfer";
}

void ZAVFirmwareUpgrader::StartTransferStage()
{
    ZAV_LOG_AS("UpgradeStage", Info) << "start_transfer";
}

void ZAVFirmwareUpgrader::EnterUpgradeStage()
{
    ZAV_LOG_AS("UpgradeStage", Info) << "enter_upgrade";
}

void ZAVFirmwareUpgrader::DoUpgradeStage()
{
    ZAV_LOG_AS("UpgradeStage", Info) << "do_upgrade";
}

void ZAVFirmwareUpgrader::StartUpgradeStage()
{
    ZAV_LOG_AS("UpgradeStage", Info) << "start_upgrade";
}

void ZAVFirmwareUpgrader::UpgradeResultStage(bool success)
{
    ZAV_LOG_AS("UpgradeStage", Info) << (success ? "upgrade_success" : "upgrade_failure");
}

// Not an ordering of versions: one greater field is enough, wherever it stands. "1.9" against
// "2.0" gives true because 9 > 0, and "2.0" against "1.9" gives true as well. Fields beyond the
// shorter version are ignored, so "1.2.3" against "1.2" gives false.
bool ZAVFirmwareUpgrader::AnyVersionFieldGreater(const QString &a, const QString &b)
{
    const QStringList fa = a.split('.');
    const QStringList fb = b.split('.');
    const int n = std::min(fa.size(), fb.size());
    for (int i = 0; i < n; ++i) {
        // A field that is no number reads as 0 (toLongLong gives 0 then).
        if (fa[i].toLongLong() > fb[i].toLongLong())
            return true;
    }
    return false;
}

// Codes outside the table, such as 0, 0xEE and 0xEF, get the general unknown-error text, so any
// value may be passed.
QString ZAVFirmwareUpgrader::GetRetCodeDescription(uint32_t code)
{
    static const std::map<uint32_t, const char *> texts = {
        {0xE0, "命令无效"},
        {0xE1, "超时"},
        {0xE2, "超出内存"},
        {0xE3, "参数无效"},
        {0xE4, "状态无效"},
        {0xE5, "时间不同步"},
        {0xE6, "设置参数失败"},
        {0xE7, "获取参数失败"},
        {0xE8, "未插SD卡"},
        {0xE9, "SD卡满"},
        {0xEA, "SD卡错误"},
        {0xEB, "传感器错误"},
        {0xEC, "严重错误"},
        {0xED, "参数长度超长"},
        {0xF0, "固件序列不在命令中"},
        {0xF1, "固件超出flash内存范围"},
        {0xF2, "固件检查失败"},
        {0xF3, "固件flash擦除失败"},
        {0xF4, "固件flash编程失败"},
        {0xF5, "固件升级状态错误"},
        {0xF6, "固件类型无效"},
        {0xF7, "升级Host需要等待Client的升级状态推送(CmdID = 0x41)"},
        {0xF8, "固件升级遥控器断连"},
        {0xF9, "固件升级电机运转"},
        {0xFA, "硬件错误"},
        {0xFB, "设备电池电量不足"},
        {0xFC, "设备飞机失连"},
        {0xFD, "固件flash擦除中"},
        {0xFE, "检查连接错误"},
    };
    const auto it = texts.find(code);
    return QString::fromUtf8(it == texts.end() ? "未知错误" : it->second);
}

// Only type 2 looks at the sub-code; for the others the type alone picks the text. So (2, 5) says
// that the module already has the same version, while (5, 0) and (5, 9) both give the user-cancel
// text. Types 0 and 1 are not listed and read as unknown.
QString ZAVFirmwareUpgrader::GetUpgradeErrorDescription(uint32_t type, uint32_t subCode)
{
    if (type == 2) {
        static const std::map<uint32_t, const char *> modules = {
            {3, "当前模块升级出错"},
            {4, "当前模块连接不上"},
            {5, "当前模块因固件版本一致无需升级"},
            {6, "当前模块固件错误"},
            {7, "当前模块请求进入升级模式失败"},
            {8, "当前模块请求接收固件数据失败"},
            {9, "当前模块通过V1传输固件数据失败"},
            {10, "当前模块通过FTP传输固件数据失败"},
            {11, "当前模块硬件故障"},
            {12, "当前模块刷入固件失败"},
            {13, "当前模块加载固件到内存失败"},
            {14, "当前模块访问文件系统失败"},
            {15, "当前模块写文件失败"},
            {16, "当前模块解压固件失败"},
        };
        const auto it = modules.find(subCode);
        return QString::fromUtf8(it == modules.end() ? "当前模块未知错误" : it->second);
    }
    static const std::map<uint32_t, const char *> types = {
        {3, "FW_ERROR|固件错误"},
        {4, "VERSION_MATCH|版本一致"},
        {5, "USER_CANCEL|用户取消"},
        {6, "WAIT_TIMEOUT|等待超时"},
        {7, "MOTOR_WORKING升级电机运转"},
        {8, "FW_MISMATCH|固件不匹配"},
        {9, "ILLEGAL_DOWNGRADE升级非法下载"},
        {10, "UAV_RC_DATA_CHN_DISCONN|天空端数据链路不通"},
        {11, "UAV_SDR_ERR|天空端SDR故障"},
        {12, "RC_SDR_ERR|地面端SDR故障"},
        {13, "SEND_DATA_TO_UAV_ERR|升级发送数据到飞机错误"},
        {14, "UAV_RC_CTRL_CHN_DISCONN|天空段控制链路不通"},
        {15, "PACK_FOR_UAV_ERR|天空端固件打包错误"},
        {16, "CFG_NOT_FOUND|找不到升级配置文件"},
        {17, "PACK_FOR_GLS_ERR|眼镜端固件打包错误"},
        {18, "RC_GLS_DISCONN_AFT_REVERT|地面端和眼镜端在天地反转后失联"},
        {19, "RC_GLS_DISCONN_REVERT_BACK|地面端和眼镜端在天地反转2次后失联"},
        {20, "SEND_DATA_TO_GLS_ERR|地面端向眼镜端传输固件失败"},
        {21, "PACKAGE_EXTRACT_ERR|大包解压错误"},
    };
    const auto it = types.find(type);
    return QString::fromUtf8(it == types.end() ? "未知错误" : it->second);
}

// The first two paths follow the platform's application data location and the front end's path
// comes from a setting, while the Mac line is fixed text shown on every platform.
QStringList ZAVFirmwareUpgrader::EndHintLines()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return {
        QString::fromUtf8("中文LOG导出地址为：") + base + QStringLiteral("/chn_log"),
        QString::fromUtf8("英文LOG导出地址为：") + base + QStringLiteral("/log"),
        QString::fromUtf8("前端LOG导出地址为：") +
            QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("upgrade_frontend_log_path"))).trimmed(),
        QString::fromUtf8("Mac下LOG导出地址为：~/Library/Application Support/ZAV Velmar 2/ALL/log"),
        QString::fromUtf8("请先查看upgrade页面中的中文日志自行分析原因，如无法解决问题，再将中英文log发给KV2同事分析原因"),
    };
}

// The technical message goes to the general log and the operator text to the upgrade page. On
// success the page gets a fixed line, so operatorMessage is not used then.
void ZAVFirmwareUpgrader::LogEndBanner(bool success, const QString &message, const QString &operatorMessage)
{
    if (success) {
        ZAV_LOG(Info) << "======================= UPGRADE SUCCESS! " << message;
        ZAV_LOG_PAGE("upgrade", UiInfo)
            << QString::fromUtf8("===============================升级成功！===============================");
    } else {
        ZAV_LOG(Info) << "======================= UPGRADE FAILURE: " << message;
        ZAV_LOG_PAGE("upgrade", UiInfo)
            << QString::fromUtf8("===============================升级失败！！！失败信息：%1").arg(operatorMessage);
    }
}

// A stage outside the table reads "unknown", just like kStageUnknown, so callers need not check
// the range first.
QString ZAVFirmwareUpgrader::GetUpgradeStageName(int stage)
{
    static const std::map<int, QString> names = {
        {kStageDownload, QStringLiteral("download")}, {kStageVerify, QStringLiteral("verify")},
        {kStageTransfer, QStringLiteral("transfer")}, {kStageUpgrade, QStringLiteral("upgrade")},
        {kStageUnknown, QStringLiteral("unknown")},
    };
    const auto it = names.find(stage);
    return it == names.end() ? QStringLiteral("unknown") : it->second;
}
