// Construction, the condition wait, the upgrade order and the entry of a register upgrade: the
// request, the battery gate's verdict, the device path and the run's table of steps.
#include "ZAVFirmRegisterUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVClock.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVCalibrationServerApi.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVHealthSystemCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVFirmRegisterTransfer.h"
#include "ZAVOfdmCommandSet.h"
#include "ZAVRcCommandSet.h"
#include "ZAVUpgradeSettings.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QMetaObject>

// --- the condition wait -----------------------------------------------------------------------------

WaitForCondition::WaitForCondition() : QObject(nullptr), limit_timer_(this) {}

WaitForCondition::~WaitForCondition() = default;

// Returns false, leaving the running wait untouched, when a wait is under way or the condition is
// empty. An empty callback is accepted here; Check then drops such a wait without evaluating it.
bool WaitForCondition::Start(int64_t limit_ms, std::function<bool()> condition, std::function<void(bool)> callback)
{
    if (IsRunning() || !condition)
        return false;
    limit_ = limit_ms;
    condition_ = std::move(condition);
    callback_ = std::move(callback);
    // The clock starts here and not at the first Check, so time the queued call spends in the
    // event loop counts against the limit.
    start_ = ZAVClock::Current()->MonotonicMs();
    // Queued, so the caller never hears the result from inside Start.
    return QMetaObject::invokeMethod(this, "Check", Qt::QueuedConnection);
}

// Runs both as the queued first look and when an event asks for another look. The deadline is
// tested before the condition, so a condition that becomes true too late still reports false.
void WaitForCondition::Check()
{
    // A Check that was queued or triggered before the wait ended can still arrive afterwards; it
    // must not report a second time.
    if (!IsRunning())
        return;
    if (!callback_) {
        condition_ = nullptr;
        limit_timer_.Stop();
        return;
    }
    // Time left may be exactly 0 and the condition still counts. With a start at 1000 and a limit
    // of 35000, a look at 36000 still evaluates it, while one at 36001 gives -1 and fails.
    const int64_t left = start_ + limit_ - ZAVClock::Current()->MonotonicMs();
    if (left < 0) {
        Finish(false);
        return;
    }
    // If the condition is false, the timer is armed once with the time left. Later looks find it
    // active and leave it alone, so repeated events cannot push the deadline back.
    if (condition_()) {
        Finish(true);
        return;
    }
    // Not yet: the next event that may change it looks again; the limit ends the wait.
    if (!limit_timer_.IsActive())
        limit_timer_.Start(left, [this] { Finish(false); });
}

// Ends the wait in two parts: the state is cleared now, the report is queued. The callback
// therefore runs outside the condition check or timer that led here, and callback_ has to stay set
// until then.
void WaitForCondition::Finish(bool result)
{
    // An empty condition is what IsRunning reads as idle, so from here on further Check calls
    // return at once.
    condition_ = nullptr;
    limit_timer_.Stop();
    QMetaObject::invokeMethod(this, "Callback", Qt::QueuedConnection, Q_ARG(bool, result));
}

void WaitForCondition::Callback(bool result)
{
    if (callback_)
        callback_(result);
}

// --- construction ---------------------------------------------------------------------------------

FirmPackKey ZAVFirmRegisterUpgrader::UpgradeDeviceRecord::Key() const
{
    // The key carries key_version, not target_version. The version to install travels beside the
    // key, as in PackDownload, so one device key can be paired with different targets.
    FirmPackKey key;
    key.device = device_name;
    key.is_released = is_release ? 1 : 0;
    key.firm_server = server_type;
    key.version = key_version;
    return key;
}

// Connects the command sets to the handlers before any run exists, because the device table is fed
// by register pushes at all times. It relies on the base constructor having set up upgrade_mgr_
// and general_cmd_set_.
ZAVFirmRegisterUpgrader::ZAVFirmRegisterUpgrader(IZAVUpgradeOwner *owner)
    : ZAVFirmwareUpgrader(owner), heartbeat_timer_(this), wait_push_timer_(this), consis_timer_(this)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    download_percent_ = 0;
    transfer_percent_ = 0;
    // The transfer is given a reference to this upgrader and works on its tables, so it must not
    // be used after the upgrader is gone. SetTransfer can replace it.
    transfer_ = std::make_shared<ZAVFirmRegisterTransfer>(*this);
    // Devices behind the connected one may speak V3 whatever the product: their status pushes
    // and replies come through a V3 set.
    if (!v3_general_cmd_set_)
        v3_general_cmd_set_ = std::make_shared<ZAVV3GeneralCommandSet>(device->sender, device->module, device->cmd_io,
                                                                        m_life.Watch().Hook());
    // Status pushes from the general set and from the V3 set end in the same handler, so the rest
    // of the run does not depend on which set brought them.
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushFirmwareUpgradeStatus, this,
            [this](std::vector<char> status) { OnPushUpgradeStatus(status); });
    connect(v3_general_cmd_set_.get(), &ZAVV3GeneralCommandSet::PushFirmwareUpgradeStatus, this,
            [this](std::vector<char> status) { OnPushUpgradeStatus(status); });
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushDeviceRegister, this,
            &ZAVFirmRegisterUpgrader::OnDeviceRegister);
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushTransferRegister, this,
            &ZAVFirmRegisterUpgrader::OnTransferRegister);
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushConsistenryUpgradeReq, this,
            &ZAVFirmRegisterUpgrader::OnPushConsistenryUpgradeReq);
    // These connections come on top of the general ones above: for a listed product, register
    // pushes of both kinds update the same table through the same handlers.
    if (ZAVUpgradeSettings::Has("register_v3_product", device->device_name)) {
        connect(v3_general_cmd_set_.get(), &ZAVV3GeneralCommandSet::PushV3DeviceRegister, this,
                &ZAVFirmRegisterUpgrader::OnDeviceRegister);
        connect(v3_general_cmd_set_.get(), &ZAVV3GeneralCommandSet::PushV3TransferRegister, this,
                &ZAVFirmRegisterUpgrader::OnTransferRegister);
    }
    const ZAVLifeWatch life = m_life.Watch();
    // calibration_transfer_ is created only for listed products and stays null after construction
    // for others, so code using it has to allow for that.
    if (ZAVUpgradeSettings::Has("register_calibration_products", device->device_name)) {
        // The health set is optional even for a listed product. Without it the camera exception
        // push is not connected, but the calibration transfer is still created.
        if (health_cmd_set_)
            connect(health_cmd_set_.get(), &ZAVHealthSystemCommandSet::sigCameraException, this,
                    &ZAVFirmRegisterUpgrader::OnPushCameraExceptionReq);
        calibration_transfer_ = std::make_shared<ZAVGeneralFileTransfer2>(device->sender, MODULE_ID(8, 2), device->cmd_io);
        connect(calibration_transfer_.get(), &ZAVGeneralFileTransfer2::sigTransferCameraCalibrationResult, this,
                &ZAVFirmRegisterUpgrader::OnTransferCameraCalibrationResult);
    }
    ofdm_command_set_ = std::make_shared<ZAVOfdmCommandSet>(device->sender, device->module, device->cmd_io, life.Hook());
    connect(ofdm_command_set_.get(), &ZAVOfdmCommandSet::PushSdrRoleMode, this,
            &ZAVFirmRegisterUpgrader::OnPushSdrRoleMode);
    rc_command_set_ = std::make_shared<ZAVRcCommandSet>(MODULE_ID(10, 0), MODULE_ID(2, 4), device->cmd_io, life.Hook());
    connect(&upgrade_mgr_->owner_signals, &ZAVUpgradeOwnerSignals::SubDeviceChanged, this,
            &ZAVFirmRegisterUpgrader::OnSubDeviceChanged);
    // The heartbeat begins with the object, not with a run, since table entries have to expire
    // while no upgrade is going on.
    heartbeat_timer_.StartRepeating(kHeartbeatMs, [this] { OnRegisterHeartbeatTimerOut(); });
}

ZAVFirmRegisterUpgrader::~ZAVFirmRegisterUpgrader()
{
    // The timer is stopped and the life token revoked in the body, while the members still exist.
    // The command sets made in the constructor were given hooks of that token.
    heartbeat_timer_.Stop();
    m_life.Revoke();
}

void ZAVFirmRegisterUpgrader::SetFtpUserInfo(const QString &user, const QString &password)
{
    ftp_user_ = user;
    ftp_password_ = password;
}

// Asked from the owner at each use instead of being kept in a member. The result can be null, and
// the callers here test it before using it.
std::shared_ptr<ZAVFirmRegisterServiceAgent> ZAVFirmRegisterUpgrader::Agent() const
{
    return upgrade_mgr_->RegisterAgent();
}

QString ZAVFirmRegisterUpgrader::RunFilePath(const UpgradeDeviceRecord &device, const QString &fileName) const
{
    // A run from a package takes its files from that folder and needs no agent; the cache path
    // below serves runs without a package folder. The folder must therefore be set before the
    // first file is looked up.
    if (!package_folder_.isEmpty())
        return ZAVFirmRegisterServiceAgent::GetPackageFilePath(package_folder_, fileName);
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    return agent ? agent->GetCacheFilePath(device.Key(), device.target_version, fileName) : QString();
}

// Packs the low three bits of index above the low five bits of type. Type 8 with index 2 gives (2
// << 5) | 8 = 72, or 0x48. Higher bits are dropped, so index 9 gives the same number as index 1.
int ZAVFirmRegisterUpgrader::DeviceIdOf(const MODULE_ID &id)
{
    return static_cast<int>(((id.index & 0x07) << 5) | (id.type & 0x1F));
}

// For code 10 and a device of type 8, index 2, the text is "0x0a4800": the code, the device id
// 0x48, then a fixed zero byte. The padding keeps all three parts two digits wide.
QString ZAVFirmRegisterUpgrader::FirmErrorCode(uint8_t code, const MODULE_ID &id)
{
    return QStringLiteral("0x%1%2%3")
        .arg(code, 2, 16, QLatin1Char('0'))
        .arg(DeviceIdOf(id) & 0xFF, 2, 16, QLatin1Char('0'))
        .arg(0, 2, 16, QLatin1Char('0'));
}

// --- upgrade order --------------------------------------------------------------------------------

int ZAVFirmRegisterUpgrader::OrderOf(const QString &device_name)
{
    // The first pair with a matching name and a readable rank wins. With "A=x" followed by "A=5",
    // the first is passed over because its rank is not a number, and A ranks 5.
    for (const QString &pair : ZAVUpgradeSettings::Names("register_upgrade_order")) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // Skips entries without "=" and entries with nothing before it. Spaces around the name and
        // the rank are trimmed below, so they do not matter.
        if (eq <= 0)
            continue;
        if (pair.left(eq).trimmed() == device_name) {
            bool ok = false;
            const int rank = pair.mid(eq + 1).trimmed().toInt(&ok);
            if (ok)
                return rank;
        }
    }
    return kDefaultOrder;
}

// Used as the comparison for std::sort, so it has to stay a strict ordering: equal elements must
// compare false both ways. A lower rank goes first; a device missing from the run's table ranks
// kDefaultOrder instead of failing.
bool ZAVFirmRegisterUpgrader::UpgradeOrderLess(const MODULE_ID &x, const MODULE_ID &y) const
{
    const auto ix = upgrade_devices_.find(x);
    const auto iy = upgrade_devices_.find(y);
    const int ox = ix == upgrade_devices_.end() ? kDefaultOrder : OrderOf(ix->second.device_name);
    const int oy = iy == upgrade_devices_.end() ? kDefaultOrder : OrderOf(iy->second.device_name);
    if (ox != oy)
        return ox < oy;
    // Equal ranks fall back to the id, which makes the order the same on each run, for example for
    // two unlisted devices that both rank 1000.
    return x < y;
}

// --- entry of a run -------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::ResetErrorRecord()
{
    // The whole object is replaced, so extra fields written by an earlier failure disappear too.
    // The value -1 marks a field for which no error has been recorded.
    error_info_ = QJsonObject();
    error_info_.insert(QStringLiteral("error_type_code"), -1);
    error_info_.insert(QStringLiteral("error_sub_code"), -1);
    error_info_.insert(QStringLiteral("error_step_code"), -1);
    error_info_.insert(QStringLiteral("device_id"), -1);
}

// The download and transfer percents start at -1 so that a first measured 0 still differs from the
// stored value. The upgrade percent starts at 0 and uses upgrade_progress_sent_ for the same
// purpose.
void ZAVFirmRegisterUpgrader::ResetCounters()
{
    downloaded_bytes_ = 0;
    download_total_ = 0;
    download_percent_ = -1;
    transferred_bytes_ = 0;
    transfer_total_ = 0;
    transfer_percent_ = -1;
    upgrade_percent_ = 0;
    upgrade_progress_sent_ = false;
}

void ZAVFirmRegisterUpgrader::UpgradeDeviceFirmPack(const MODULE_ID &id, const QString &version, bool only_transfer,
                                                    ReplyCallback callback)
{
    StartUpgradeFirmpack(id, version, only_transfer, std::move(callback));
}

// Opens the run and asks for the battery verdict; nothing is looked up in the device table yet.
// The choice of device and the steps follow in OnBatteryVerdict.
void ZAVFirmRegisterUpgrader::StartUpgradeFirmpack(const MODULE_ID &id, const QString &version, bool only_transfer,
                                                   ReplyCallback callback)
{
    // Kept exactly as requested, so it may be the null id. The start step later resolves a null id
    // to the connected device.
    requested_device_ = id;
    pack_version_ = version;
    upgrade_type_ = 0;
    // A series is only ever started by the download configuration read for this request.
    test_download_ = false;
    // A provisional start time: UpgradeDevices sets it again, so the wait for the battery verdict
    // is not part of the time measured from there.
    upgrade_start_ms_ = NowMs();
    // The run begins with the request, so a cancel while the battery is asked ends it once.
    result_callback_ = nullptr;
    BeginRun();
    // The watch must be taken after BeginRun so that it belongs to this run. A verdict arriving
    // after the run has ended is then dropped by the guard.
    const ZAVLifeWatch run = RunWatch();
    upgrade_mgr_->CheckBatteryPower(run.Guard([this, id, version, only_transfer, callback](bool ok) {
        OnBatteryVerdict(ok, id, version, only_transfer, callback);
    }));
}

void ZAVFirmRegisterUpgrader::OnBatteryVerdict(bool ok, const MODULE_ID &id, const QString &version,
                                               bool only_transfer, ReplyCallback callback)
{
    result_callback_ = callback;
    // A bad verdict stops the request only for listed products; for others the run goes on despite
    // it.
    if (!ok && ZAVUpgradeSettings::Has("register_low_power_products", ProductName())) {
        SetErrorInfo(1, 204);
        error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
        EndRun(false, QStringLiteral("low power"), QString::fromUtf8("设备电量低！"), kStageUpgrade);
        return;
    }
    ZAV_LOG(Info) << "use_2a transfer:" << (upgrade_mgr_->DeviceAttribute()->use_2a_transfer ? 1 : 0);
    SendEvent(QStringLiteral("push_cmd_received"), QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    // Cleared only once the battery gate is passed, because the low-power branch above needs its
    // error fields to reach the end report.
    ResetErrorRecord();
    // The value is 5 for transfer only and 4 for transfer and upgrade. A one-key run uses 5 even
    // if the request did not ask for transfer only.
    const int kind = (only_transfer || one_key_) ? 5 : 4;
    const MODULE_ID none;
    // Both the null id and the connected device's own id take the main device path, so the
    // connected device is never looked up as a device behind itself.
    if (id == none || id == main_device_.communication_id) {
        ZAV_LOG_PAGE("upgrade", UiInfo)
            << QString::fromUtf8("未指定升级设备通信id, 或者指定的为升级直连设备， 默认升级直连设备，通信id: %1 %2")
                   .arg(id.type)
                   .arg(id.index);
        UpgradeMainDeviceFirmPack(version, kind);
        return;
    }
    // A device behind the connected one is accepted only while the main device record is valid,
    // even if its own entry is still in the table.
    if (main_device_.valid && register_devices_.count(id)) {
        UpgradeFirmPack(id, version, kind);
        return;
    }
    SetErrorInfo(4, 12, 0);
    error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
    EndRun(false, QStringLiteral("can't find device to upgrade"),
               QString::fromUtf8("没有设备可以升级 通信id: %1 0%2").arg(id.type).arg(id.index), kStageVerify);
}

void ZAVFirmRegisterUpgrader::UpgradeMainDeviceFirmPack(const QString &version, int upgrade_type)
{
    // This check has to come before the lookup below: at() throws for an id that is not in the
    // table.
    if (!IsMainDeviceRegistered()) {
        error_info_ = QJsonObject();
        SetErrorInfo(4, 12, 0);
        EndRun(false, QStringLiteral("can't find main device to upgrade"),
                   QString::fromUtf8("找不到可以升级的直连设备"), kStageVerify);
        return;
    }
    upgrade_devices_.clear();
    // Copies only the leading fields of the register entry. Later register pushes can change or
    // expire the table entry without altering what this run works on.
    UpgradeDeviceRecord record = register_devices_.at(main_device_.communication_id);
    record.target_version = version;
    record.enter_upgrade_value = upgrade_type;
    upgrade_devices_[main_device_.communication_id] = record;
    // The configuration is read and the series prepared before UpgradeDevices, which looks at
    // test_download_ first to decide whether the cache must be emptied.
    UpdateDownloadConfig();
    StartTestDownloadSeries();
    UpgradeDevices();
}

void ZAVFirmRegisterUpgrader::UpgradeFirmPack(const MODULE_ID &id, const QString &version, int upgrade_type)
{
    // Cleared before the lookup, so a failed request leaves no devices of an earlier run behind in
    // the table.
    upgrade_devices_.clear();
    const auto found = register_devices_.find(id);
    if (found == register_devices_.end()) {
        ZAV_LOG(Error) << "Transfer register device not exist!";
        // The request is answered all the same: a run never stays open without a next step.
        SetErrorInfo(4, 12, 0);
        error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
        EndRun(false, QStringLiteral("can't find device to upgrade"),
                   QString::fromUtf8("没有设备可以升级 通信id: %1 0%2").arg(id.type).arg(id.index), kStageVerify);
        return;
    }
    // The target version is written to the register entry as well as to the run's copy, while the
    // enter-upgrade value goes to the copy alone.
    found->second.target_version = version;
    UpgradeDeviceRecord record = found->second;
    record.enter_upgrade_value = upgrade_type;
    upgrade_devices_[id] = record;
    UpdateDownloadConfig();
    StartTestDownloadSeries();
    UpgradeDevices();
}

// Turns upgrade_devices_ into the plan of the run: the device order, the distinct packs and the
// total size. All packs are checked against the agent's lists before a download begins, so a
// missing configuration ends the run early.
void ZAVFirmRegisterUpgrader::UpgradeDevices()
{
    if (test_download_) {
        ZAV_LOG_AS("Test Download", Info) << "current download index: " << test_download_index_ + 1;
        // Every run of the series downloads everything again.
        if (const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent())
            agent->RemoveCacheDir();
    }
    upgrade_order_.clear();
    pack_downloads_.clear();
    pack_devices_.clear();
    upgrade_start_ms_ = NowMs();
    StartUpgradeStage();
    ZAV_LOG(Info) << "upgrade version: ";
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("当前要升级的设备列表: ");
    for (const auto &entry : upgrade_devices_) {
        const MODULE_ID &id = entry.first;
        const UpgradeDeviceRecord &r = entry.second;
        // One line in each log, the same facts.
        const auto described = [&](const QString &text) {
            // All values go into one arg call, which replaces the markers in a single pass. A
            // device name containing something like "%1" is therefore not expanded by a later
            // value.
            return text.arg(QString::number(id.type), QString::number(id.index), r.device_name,
                            QString::number(r.is_release ? 1 : 0), r.target_version,
                            QString::number(r.server_type), QString::number(r.enter_upgrade_value));
        };
        ZAV_LOG(Info) << described(QStringLiteral("communication_id: %1 0%2, name: %3, is_released: %4, version: %5, "
                                                  "firm_Server: %6, upgrade_type: %7"));
        ZAV_LOG_PAGE("upgrade", UiInfo)
            << described(QString::fromUtf8("通信id: %1 0%2, 设备名称: %3, 量产: %4, 版本号: %5, 服务器: %6, 升级方式: %7"));
        // A device entered with no data is logged and stays in upgrade_devices_, but it gets no
        // place in the transfer order and adds nothing to the download.
        if (r.enter_upgrade_value == 3)
            continue;
        upgrade_order_.push_back(id);
        const PackDownload pack(r.Key(), r.target_version);
        // Devices with equal key and target version share one entry here. The value is the number
        // of bytes downloaded so far, starting at 0.
        pack_downloads_[pack] = 0;
        pack_devices_[pack] = id;
    }
    if (const auto main = register_devices_.find(main_device_.communication_id); main != register_devices_.end())
        main_snapshot_ = main->second;
    ResetCounters();
    support_roles_.clear();
    ask_again_.clear();
    tar_sizes_.clear();
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    // Each pack counts once, however many devices share it.
    for (const auto &entry : pack_downloads_) {
        const PackDownload &pack = entry.first;
        const MODULE_ID device = pack_devices_.at(pack);
        ZAVFirmRegisterServiceAgent::CfgInfoMap list;
        const bool listed = agent && agent->FindCfgInfo(pack.first, list);
        // Writes the error record first and then ends the run, since the end reports that record.
        // It does not leave the loop, so each use must be followed by return.
        const auto fail = [&](int sub, const char *operatorText) {
            SetErrorInfo(4, sub, 0);
            error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(device));
            EndRun(false, QStringLiteral("Get Firm Data failed"),
                       QString::fromUtf8(operatorText)
                           .arg(pack.first.device, QString::number(unsigned(pack.first.is_released)),
                                QString::number(pack.first.firm_server)),
                       kStageDownload);
        };
        // The two lookups fail with different sub codes: 16 when the agent has no list for the
        // device key, 17 when the list lacks the wanted version.
        if (!listed) {
            fail(16, "未找到该设备固件列表信息！ 设备: %1, 量产: %2, 服务器: %3");
            return;
        }
        tagVERSION version;
        // The lists are keyed by parsed versions, so the text is converted before the search. A
        // null entry found under that version is treated below like a missing one.
        version.FromString(pack.second, tagVERSION::kBuild16);
        const auto found = list.find(version);
        const std::shared_ptr<tagFIRM_PACK_CFG_INFO2> cfg = found == list.end() ? nullptr : found->second;
        if (!cfg) {
            fail(17, "未找到该设备固件列表中的对应版本信息！ 设备: %1, 量产: %2, 服务器: %3");
            return;
        }
        // Two devices sharing a pack of 10,000,000 bytes add 10,000,000 here, not 20,000,000,
        // which matches what is really downloaded.
        download_total_ += static_cast<int64_t>(cfg->total_size);
        support_roles_ = cfg->roles;
    }
    ZAV_LOG(Info) << "the entire size need download : " << download_total_;
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("需要下载的文件大小: %1").arg(download_total_);
    upgrade_stage_ = 1;
    // Raises the percent from the -1 set by ResetCounters, so the first event reports 0 before any
    // byte has arrived.
    download_percent_ = 0;
    PushDownloadProgress();
    StartDownloadStage();
    RunUpgrade();
}

void ZAVFirmRegisterUpgrader::RunUpgrade(bool withDownload)
{
    // The steps: download every device's firmware, prepare and enter every device, the transfer,
    // start. The end comes from EndRun (a failure anywhere, the start reply, the status
    // pushes), never from the end of this table.
    std::vector<ZAVSteps::Step> steps;
    ZAVSteps::Step download;
    download.failCode = 1;
    // Goes on at once for a package; otherwise the download starts after a short wait that the end
    // of the run cancels.
    download.begin = [this](ZAVSteps::Next next) {
        // A package's files are on disk already: nothing is downloaded.
        if (!package_folder_.isEmpty()) {
            next(ZAVSteps::Answer::Ok());
            return;
        }
        After(kDownloadStartMs, [this, next] {
            // When EndTestDownloadRun returns true, the run has ended with its download. The step
            // is then left unanswered on purpose, so preparation and transfer do not begin.
            DownloadPack(0, [this, next] {
                if (!EndTestDownloadRun())
                    next(ZAVSteps::Answer::Ok());
            });
        });
    };
    // Without this step the run starts at the preparation. That is separate from the package check
    // inside the step, which answers Ok without downloading.
    if (withDownload)
        steps.push_back(download);
    ZAVSteps::Step enter;
    enter.failCode = 2;
    enter.begin = [this](ZAVSteps::Next next) {
        PrepareUpgradeData([this, next] {
            PrepareTransferStage();
            StartTransferStage();
            // Until now the order was that of the map. It is sorted once all devices have entered,
            // and before Ok is answered, because the next step hands this vector to the transfer.
            std::sort(upgrade_order_.begin(), upgrade_order_.end(),
                      [this](const MODULE_ID &a, const MODULE_ID &b) { return UpgradeOrderLess(a, b); });
            next(ZAVSteps::Answer::Ok());
        });
    };
    steps.push_back(enter);
    ZAVSteps::Step transfer;
    transfer.failCode = 3;
    transfer.begin = [this](ZAVSteps::Next next) {
        // SetTransfer accepts null, so this can happen. The error record is written before the
        // answer, because the step failure itself carries only the texts and the stage.
        if (!transfer_) {
            SetErrorInfo(4, 4, 4);
            next(StepFailure(QStringLiteral("no transfer"), QString::fromUtf8("没有可用的传输方式"), kStageTransfer));
            return;
        }
        transfer_->Transfer(upgrade_order_, next);
    };
    steps.push_back(transfer);
    ZAVSteps::Step start;
    start.failCode = 4;
    // Never answers its step: the outcome arrives later as the start reply or a status push and
    // ends the run through EndRun. Answering here would finish the table before the device has.
    start.begin = [this](ZAVSteps::Next) {
        const MODULE_ID device = requested_device_ == MODULE_ID() ? main_device_.communication_id : requested_device_;
        const auto found = upgrade_devices_.find(device);
        // The host endpoint saved with the run's record is preferred, so the start goes out from
        // the endpoint the device registered to as the run began. The live table is asked only for
        // a device outside the run.
        const MODULE_ID sender = found == upgrade_devices_.end() ? FindRegisterDevice(device) : found->second.receiver_id;
        StartUpgrade(sender, device);
    };
    steps.push_back(start);
    RunSteps(std::move(steps));
}

void ZAVFirmRegisterUpgrader::EndRun(bool success, const QString &message, const QString &operatorMessage, int stage)
{
    if (success)
        SucceedRun(message, operatorMessage, stage);
    else
        FailRun(message, operatorMessage, stage);
}

void ZAVFirmRegisterUpgrader::After(int64_t ms, std::function<void()> fn)
{
    // The watch is taken at the moment of scheduling, which ties the wait to the current run; it
    // cannot fire into a later one.
    ZAVTimerService::Instance().Schedule(ms, this, RunWatch(), std::move(fn));
}

void ZAVFirmRegisterUpgrader::NowOrAfter(int64_t waitMs, std::function<void()> fn)
{
    // Only a negative wait calls fn inside this call. A wait of 0 still goes through the timer
    // service, so callers must be ready for both immediate and later execution.
    if (waitMs < 0)
        fn();
    else
        After(waitMs, std::move(fn));
}

// Null covers both a missing agent and a version the agent does not hold; callers cannot tell the
// two apart from the result.
std::shared_ptr<tagFIRM_PACK_CFG_INFO2> ZAVFirmRegisterUpgrader::TargetCfg(const UpgradeDeviceRecord &record) const
{
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    if (!agent)
        return nullptr;
    tagVERSION version;
    version.FromString(record.target_version, tagVERSION::kBuild16);
    return agent->FindVersionCfgInfo(record.Key(), version.packed).second;
}

// operatorText must be UTF-8 with three markers, filled in this order: device name, 1 or 0 for
// released, server number. The end is reported at the download stage whatever step is passed; step
// only goes into the error record.
void ZAVFirmRegisterUpgrader::FailMissingCfg(const MODULE_ID &id, const UpgradeDeviceRecord &record, int step,
                                             const QString &message, const char *operatorText)
{
    SetErrorInfo(4, 16, step);
    error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
    EndRun(false, message,
               QString::fromUtf8(operatorText)
                   .arg(record.device_name, QString::number(record.is_release ? 1 : 0),
                        QString::number(record.server_type)),
               kStageDownload);
}

QString ZAVFirmRegisterUpgrader::IdText(const MODULE_ID &id)
{
    // The 0 before the index is literal text, not padding: type 8 with index 2 reads "8 02", and
    // index 12 would read "8 012".
    return QStringLiteral("%1 0%2").arg(id.type).arg(id.index);
}

void ZAVFirmRegisterUpgrader::SendEvent(const QString &name, const QJsonObject &value)
{
    // Events share this one shape, a name under "EVENT" and an object under "VALUE", so a receiver
    // can tell them apart by name before reading the value.
    upgrade_mgr_->PushData(QJsonObject{{QStringLiteral("EVENT"), name}, {QStringLiteral("VALUE"), value}});
}
