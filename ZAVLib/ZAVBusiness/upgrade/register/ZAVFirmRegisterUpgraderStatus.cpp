// The back of a run: the firmware download and the data preparation before the dialogue, the
// device's status pushes after the start, the progress events, and the one end of every run.
#include "ZAVFirmRegisterUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVClock.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmRegisterPackListRefresher.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransfer.h"
#include "ZAVLogger.h"
#include "ZAVOfdmCommandSet.h"
#include "ZAVOfdmRecords.h"
#include "ZAVUpgradeSettings.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagFIRM_PACK_CFG_INFO2.h"


namespace {

// Offsets as the handlers read them: bytes 0 and 1 are the sender's type and index, 2 and 3 the
// receiver's, 4 the cid, 5 the state, 6 the progress or result, 7 the entry count.
constexpr size_t kPushHeader = 8; // endpoints, cid, status, progress or result, entry count
// Of an entry only two bytes are read here: byte 0, the module with its type in the low five bits
// and its index in the high three, and byte 6, the module's state.
constexpr size_t kEntrySize = 8;
constexpr uint8_t kStopPush = 4;

// Keeps the low byte only, zero-padded and in lower case: 10 gives "0a", 0x1A3 gives "a3".
QString Hex2(int v)
{
    return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0'));
}

// Pads to two digits but never cuts: 3 gives "03", 123 stays "123".
QString Dec2(int v)
{
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// Goes through uint8_t because char may be signed: a byte 0xC8 would otherwise read as -56. The
// index is not checked, so callers test the size first.
uint8_t At(const std::vector<char> &s, size_t i)
{
    return static_cast<uint8_t>(s[i]);
}

// Module entries a push really carries: never more than its bytes hold.
size_t Entries(const std::vector<char> &s, size_t announced)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a push
    // shorter than the header. Thirty bytes hold (30 - 8) / 8 = 2 whole entries, so an announced 5
    // becomes 2.
    const size_t carried = s.size() > kPushHeader ? (s.size() - kPushHeader) / kEntrySize : 0;
    return std::min(announced, carried);
}

} // namespace

// --- status pushes ------------------------------------------------------------------------------------

bool ZAVFirmRegisterUpgrader::IsRunPush(const std::vector<char> &status) const
{
    // Seven bytes cover offsets 0 to 6, which the handlers read without a further test. Byte 7,
    // the count, may be absent, and they check for it themselves.
    if (!IsRunning() || status.size() < 7)
        return false;
    MODULE_ID sender(At(status, 0), At(status, 1));
    const uint8_t cid = At(status, 4);
    // The cid is compared with the extension of the device's id, so two devices sharing type and
    // index are told apart by it.
    for (const auto &entry : upgrade_devices_) {
        const MODULE_ID &id = entry.first;
        if (id.type != sender.type || id.index != sender.index || id.extension != cid)
            continue;
        // The push must also be addressed to the host recorded for that device. The first device
        // that matches decides, and no later one is tried.
        const MODULE_ID &host = entry.second.receiver_id;
        return host.type == At(status, 2) && host.index == At(status, 3);
    }
    return false;
}

void ZAVFirmRegisterUpgrader::OnPushUpgradeStatus(const std::vector<char> &status)
{
    // Pushes owned by the module or the payload are left alone before anything else, even the log
    // line for dropped ones.
    const ZAVDeviceWork work(upgrade_mgr_->DeviceAttribute());
    if (work.ModuleOwnsPushes() || work.PayloadOwnsPushes())
        return;
    if (!IsRunPush(status)) {
        ZAV_LOG(Debug) << "status push of no running upgrade dropped (" << status.size() << " bytes)";
        return;
    }
    const QString from = QStringLiteral("0x%1%2").arg(Hex2(At(status, 0)), Hex2(At(status, 1)));
    const QString to = QStringLiteral("0x%1%2").arg(Hex2(At(status, 2)), Hex2(At(status, 3)));
    const uint8_t state = At(status, 5);
    // States 3 and 8 both report progress and 4 ends the run.
    if (state == 3 || state == 8) {
        OnUpgradingPush(status, from, to);
        return;
    }
    if (state == 4) {
        OnFinishedPush(status, from, to);
        return;
    }
    // Any other state is only logged. It neither restarts the push timer nor changes the stage.
    ZAV_LOG(Info) << QStringLiteral("receive upgrade push status from %1 to %2,  status: %3").arg(from, to).arg(state);
}

void ZAVFirmRegisterUpgrader::OnUpgradingPush(const std::vector<char> &status, const QString &from, const QString &to)
{
    // Every progress push starts the wait anew, even one that does not raise the bar, so only
    // silence for kWaitPushMs leads to the timeout.
    wait_push_timer_.Start(kWaitPushMs, [this] { OnWaitPushTimeOut(); });
    upgrade_stage_ = 3;
    // Capped at 100 before it is compared. Pushes of 0, 10, 8 and 12 send 0, 10 and 12: the
    // leading 0 passes through the flag, the 8 is held back.
    const int progress = std::min<int>(At(status, 6), 100);
    // The first of a run always goes out; then only a rise: the bar never goes back.
    if (!upgrade_progress_sent_ || progress > upgrade_percent_) {
        RunStage(ZAVDeviceWork::Stage::Running);
        upgrade_percent_ = progress;
        upgrade_progress_sent_ = true;
        PushUpgradeProgress();
    }
    ZAV_LOG(Info) << "receive upgrading push, progress: " << progress;
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::fromUtf8("收到升级状态推送从 %1 到 %2,  升级进度: %3").arg(from, to).arg(progress);
    // Only the low five bits of byte 7 are the count here, so 0xA3 announces 3. A push of just
    // seven bytes has no entries.
    const size_t count = Entries(status, status.size() > 7 ? (At(status, 7) & 0x1F) : 0);
    // Listed products get a log line for each entry in state 1 or 49. The others get one line,
    // naming the first entry when its module byte is not zero.
    if (ZAVUpgradeSettings::Has("register_module_log_products", ProductName())) {
        for (size_t k = 0; k < count; ++k) {
            const size_t at = kPushHeader + k * kEntrySize;
            const uint8_t module = At(status, at);
            const uint8_t moduleState = At(status, at + 6);
            if (moduleState == 1 || moduleState == 49)
                ZAV_LOG_PAGE("upgrade", UiInfo)
                    << QString::fromUtf8("正在升级中，当前升级模块为： %1%2，升级进度为：%3，返回状态的模块数为：%4")
                           .arg(Dec2(module & 0x1F), Dec2(module >> 5))
                           .arg(progress)
                           .arg(count);
        }
    } else if (count > 0 && At(status, kPushHeader) != 0) {
        // The module byte unpacks into type and index: 0x23 has 3 in the low five bits and 1 in
        // the high three, and is logged as "0301".
        const uint8_t module = At(status, kPushHeader);
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("正在升级中，当前升级模块为： %1%2，升级进度为：%3")
                                               .arg(Dec2(module & 0x1F), Dec2(module >> 5))
                                               .arg(progress);
    } else {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("升级中，进度为：%1").arg(progress);
    }
}

// The stop command goes out before the result is looked at, so the device is told to stop pushing
// after a success and a failure alike.
void ZAVFirmRegisterUpgrader::OnFinishedPush(const std::vector<char> &status, const QString &from, const QString &to)
{
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::fromUtf8("*******************************升级进度推送完成**************************************");
    // The roles turn round for the command: the push's receiver becomes the sender, and the device
    // that pushed becomes the target.
    const MODULE_ID ours(At(status, 2), At(status, 3));
    MODULE_ID device(At(status, 0), At(status, 1));
    const uint8_t cid = At(status, 4);
    device.extension = cid;
    UpdatePackVersion(ours, device);
    const std::shared_ptr<ZAVCmdIo> io = upgrade_mgr_->DeviceAttribute()->cmd_io;
    // A set of its own for the one stop-push command: the upgrader's set keeps its endpoints.
    if (cid == 0) {
        // A cid of 0 takes the general command set; any other goes through the V3 set, which also
        // needs the cid in the command. The callbacks are empty: the run ends without waiting for
        // a reply.
        ZAVGeneralCommandSet set(ours, device, io, m_life.Watch().Hook());
        set.DoSendUpgradeCtrlCmd(kStopPush, Callbacks<int>());
    } else {
        ZAVV3GeneralCommandSet set(ours, device, io, m_life.Watch().Hook());
        set.DoSendUpgradeCtrlCmd(cid, kStopPush, Callbacks<int>());
    }
    ZAV_LOG(Info) << "send DoSendUpgradeCtrlCmd  UCT_StopPush";
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::fromUtf8("PC(1001)发送命令(0x41)到模块(%1 0%2) cid=%3").arg(device.type).arg(device.index).arg(cid);
    // Results 1 and 25 count as success. Everything else falls through to the failure report
    // below.
    const uint8_t result = At(status, 6);
    ZAV_LOG(Info) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Finish, type: %3")
                         .arg(from, to)
                         .arg(result);
    if (result == 1 || result == 25) {
        EndRun(true, QString(), QString(), kStageUpgrade);
        return;
    }
    // Unlike in a progress push, the whole of byte 7 is taken as the count; Entries still limits
    // it to what the push carries.
    const size_t count = Entries(status, status.size() > 7 ? At(status, 7) : 0);
    // The dump starts at the cid, leaving out the four endpoint bytes.
    QByteArray shown(status.data() + 4, static_cast<int>(status.size() - 4));
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("收到的推送数据为： %1").arg(QString::fromLatin1(shown.toHex(' ')));
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("升級完成返回信息中的模块數量是：%1").arg(count);
    // The code is result, module and module state in hex. Result 2 with no failed module gives
    // "0x020000"; with module 0x23 in state 51 it becomes "0x022333". When several modules failed,
    // the last one in the push stays.
    QString firmError = QStringLiteral("0x%1%2%3").arg(Hex2(result), Hex2(0), Hex2(0));
    // With no module named the pushing device itself is the target.
    QString target = QStringLiteral("%1%2").arg(Hex2(static_cast<int>(device.type)), Hex2(static_cast<int>(device.index)));
    for (size_t k = 0; k < count; ++k) {
        const size_t at = kPushHeader + k * kEntrySize;
        const uint8_t module = At(status, at);
        const uint8_t moduleState = At(status, at + 6);
        // The target is written in hex while the log lines use decimal: module 0x2C gives "0c01"
        // here and "1201" in the log.
        target = QStringLiteral("%1%2").arg(Hex2(module & 0x1F), Hex2(module >> 5));
        if (moduleState == 3 || moduleState >= 51) {
            firmError = QStringLiteral("0x%1%2%3").arg(Hex2(result), Hex2(module), Hex2(moduleState));
            const QString reason = GetUpgradeErrorDescription(result, moduleState);
            ZAV_LOG(Error) << QStringLiteral("Upgrade Module: %1%2  error,Error Code: %3, Reason:  %4")
                                  .arg(Dec2(module & 0x1F), Dec2(module >> 5), Hex2(moduleState), reason);
            ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("升级模块 %1%2 错误，错误码： %3，原因：%4")
                                                   .arg(Dec2(module & 0x1F), Dec2(module >> 5), Hex2(moduleState), reason);
        }
    }
    // The error fields must be complete before EndRun, because EndUpgrade copies error_info_ into
    // both the reply and the result event.
    SetErrorInfo(1, result, 6);
    error_info_.insert(QStringLiteral("target"), target);
    error_info_.insert(QStringLiteral("firm_error_code"), firmError);
    // This is the device the request named; the module or device the push was about is in
    // "target".
    error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(requested_device_));
    EndRun(false, QStringLiteral("push upgrade failed status"), QString::fromUtf8("收到升级推送出错"), kStageUpgrade);
}

void ZAVFirmRegisterUpgrader::OnWaitPushTimeOut()
{
    // Same type and step as a failed finish push, with sub code 0 because no result byte ever
    // came.
    SetErrorInfo(1, 0, 6);
    EndRun(false, QStringLiteral("wait upgrade push time out"), QString::fromUtf8("等待进度推送超时"), kStageUpgrade);
}

// --- progress events ------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::PushDownloadProgress()
{
    // At 100 the device's work moves on to Running, so it is not left standing at Downloading
    // while the next step begins.
    RunStage(download_percent_ != 100 ? ZAVDeviceWork::Stage::Downloading : ZAVDeviceWork::Stage::Running);
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("推送下载进度: %1").arg(download_percent_);
    ZAV_LOG(Info) << "download progress: " << download_percent_;
    SendEvent(QStringLiteral("push_download_progress"),
              QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                          {QStringLiteral("progress"), download_percent_},
                          {QStringLiteral("version"), pack_version_}});
}

void ZAVFirmRegisterUpgrader::PushTransmitProgress()
{
    // The -1 that stands before the first transfer also counts as Transferring; only exactly 100
    // leaves that stage.
    RunStage(transfer_percent_ != 100 ? ZAVDeviceWork::Stage::Transferring : ZAVDeviceWork::Stage::Running);
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("推送传输进度: %1").arg(transfer_percent_);
    ZAV_LOG(Info) << "transfer progress: " << transfer_percent_;
    SendEvent(QStringLiteral("push_transfer_progress"),
              QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                          {QStringLiteral("progress"), transfer_percent_},
                          {QStringLiteral("version"), pack_version_}});
}

// Carries no version and leaves the device's work stage alone, unlike the download and transfer
// events.
void ZAVFirmRegisterUpgrader::PushDecompressProgress()
{
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("推送解压进度: %1").arg(decompress_percent_);
    ZAV_LOG(Info) << "decompress progress: " << decompress_percent_;
    SendEvent(QStringLiteral("push_decompress_status"),
              QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                          {QStringLiteral("progress"), decompress_percent_}});
}

// Sends the event only. OnUpgradingPush sets the Running stage itself before it calls this.
void ZAVFirmRegisterUpgrader::PushUpgradeProgress()
{
    SendEvent(QStringLiteral("push_upgrade_progress"),
              QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                          {QStringLiteral("progress"), upgrade_percent_},
                          {QStringLiteral("version"), pack_version_},
                          {QStringLiteral("type"), upgrade_type_}});
}

// Sends the current stage's progress again with the values last stored. After a run's end the
// stage is 0 and nothing is sent.
void ZAVFirmRegisterUpgrader::UpdateUpgradeStatus()
{
    switch (upgrade_stage_) {
    case 1:
        PushDownloadProgress();
        break;
    case 2:
        PushTransmitProgress();
        break;
    case 3:
        PushUpgradeProgress();
        break;
    default:
        break;
    }
}

// --- download and preparation -----------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::DownloadPack(int index, std::function<void()> done)
{
    // Works through upgrade_order_ one device at a time by calling itself from the reply. With two
    // devices it runs for index 0 and 1, and index 2 calls done; an empty order calls done at
    // once.
    if (index >= static_cast<int>(upgrade_order_.size())) {
        done();
        return;
    }
    const MODULE_ID id = upgrade_order_[static_cast<size_t>(index)];
    // A copy, because the failure handler keeps it until the reply arrives, when a reference into
    // upgrade_devices_ might no longer hold.
    const UpgradeDeviceRecord record = upgrade_devices_.at(id);
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    // Ends the run with the codes from the reply, a missing code reading as 0. done is then never
    // called, so no later step starts.
    auto failed = [this, record](const QJsonObject &reply) {
        ZAV_LOG(Info) << "GetProductFirmwareData Fail";
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("获取固件失败 名称:%1 , 量产: %2, 服务器: %3，版本: %4")
                                               .arg(record.device_name, QString::number(record.is_release ? 1 : 0),
                                                    QString::number(record.server_type), record.target_version);
        SetErrorInfo(reply.value(QStringLiteral("ERROR_TYPE_CODE")).toInt(),
                     reply.value(QStringLiteral("ERROR_SUB_CODE")).toInt(), 1);
        EndRun(false, QStringLiteral("Get Firm Data failed"), QString::fromUtf8("获取固件失败！"), kStageDownload);
    };
    if (!agent) {
        failed(QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), 16}});
        return;
    }
    // The reply is tied to this run, so one that arrives after the run has ended cannot start the
    // next download.
    const ZAVLifeWatch run = RunWatch();
    agent->GetProductFirmwareData(record.Key(), record.target_version,
                                  run.Guard([this, index, done, failed](bool ok, const QJsonObject &reply) {
                                      if (!ok) {
                                          failed(reply);
                                          return;
                                      }
                                      DownloadPack(index + 1, done);
                                  }));
}

// Works in two passes: first every device to upgrade gets its configuration and its share of the
// total, then the devices are entered. A missing configuration therefore stops the run before any
// device has been touched.
void ZAVFirmRegisterUpgrader::PrepareUpgradeData(std::function<void()> entered)
{
    LoadFtpHostOverrides();
    transferred_bytes_ = 0;
    transfer_total_ = 0;
    transfer_percent_ = -1;
    upgrade_files_.clear();
    for (const auto &entry : upgrade_devices_) {
        const MODULE_ID &id = entry.first;
        const UpgradeDeviceRecord &r = entry.second;
        // The value 3 marks a device that is not being upgraded: it adds nothing to the total, but
        // still takes part in the entering loop below.
        if (r.enter_upgrade_value == 3)
            continue;
        const std::shared_ptr<tagFIRM_PACK_CFG_INFO2> cfg = TargetCfg(r);
        if (!cfg) {
            FailMissingCfg(id, r, 4, QStringLiteral("Prepare Upgrade Data failed"),
                           "未找到设备固件列表信息 设备: %1, 量产: %2, 服务器: %3");
            return;
        }
        UpgradeFiles &files = upgrade_files_[id];
        files.cfg = cfg;
        // The configuration itself is sent too, so its size counts along with the firmware's:
        // 2,000 and 50,000,000 bytes make 50,002,000. The sum is taken in 64 bits.
        const uint64_t bytes = static_cast<uint64_t>(cfg->cfg_data.size()) + cfg->total_size;
        files.bytes += bytes;
        transfer_total_ += bytes;
    }
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("需要传输的大小: %1").arg(transfer_total_);
    ZAV_LOG(Info) << "the entire size need transfer : " << transfer_total_;
    transfer_sizes_.clear();
    lost_list_transfers_.clear();
    transfer_method_.clear();
    enter_upgrade_options_.clear();
    // Set before the devices are entered, so that a status refresh from here on reports the
    // transfer and no longer the download.
    upgrade_stage_ = 2;
    transfer_percent_ = 0;
    PushTransmitProgress();
    // Shared, as the callbacks may run after this function has returned. entered is called once,
    // when the last device has reported; if one never does, it is not called.
    auto counter = std::make_shared<size_t>(0);
    const size_t devices = upgrade_devices_.size();
    // The ids are copied so the loop holds no iterator into upgrade_devices_ while
    // ActionEnterUpgrade runs.
    std::vector<MODULE_ID> ids;
    for (const auto &entry : upgrade_devices_)
        ids.push_back(entry.first);
    for (const MODULE_ID &id : ids) {
        // The bare index creates an empty entry for a device that is not upgraded, so every device
        // of the run has one.
        upgrade_files_[id];
        if (upgrade_devices_.at(id).enter_upgrade_value != 3)
            transfer_sizes_[id] = 0;
        EnterUpgradeStage();
        // The count is compared with all devices, so ActionEnterUpgrade has to call back for those
        // marked 3 as well.
        ActionEnterUpgrade(id, [counter, devices, entered] {
            if (++*counter == devices)
                entered();
        });
        // Entering a device can end the run within the call itself; the remaining devices must
        // then be left alone.
        if (!IsRunning())
            return;
    }
}

// --- the end ------------------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::RestoreSdrRole()
{
    // Nothing is sent for products not on the list, or when the mode is already 0.
    if (!ZAVUpgradeSettings::Has("register_sdr_products", main_device_.device_name) || sdr_role_mode_ == 0)
        return;
    ofdm_command_set_->SetReceiver(MODULE_ID(14, 0));
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("设置sdr模式 %1").arg(0);
    // Watches the upgrader's life and not the run: the run is just ending, and the reply comes
    // after it.
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<int> callbacks;
    callbacks.success = life.Guard([this](const int &) { sdr_switched_ = false; });
    ofdm_command_set_->SetSdrMode(ZAV_SDR_ROLE_MODE_NORMAL, callbacks, 3, 5000);
    // The end of the run does not wait for this; the outcome is only logged. life is tested first,
    // so no member is read once the upgrader is gone.
    wait_condition_.Start(kSdrWaitMs, [this, life] { return life && sdr_role_mode_ == 0; },
                          [life](bool restored) {
                              if (life)
                                  ZAV_LOG_PAGE("upgrade", UiInfo)
                                      << QString::fromUtf8("恢复sdr翻转结果: %1").arg(restored ? 1 : 0);
                          });
}

void ZAVFirmRegisterUpgrader::EndUpgrade(bool success, const QString &message, const QString &operatorMessage,
                                         int stage)
{
    // A call from anywhere else ends the running run, which comes back here once.
    if (EndThroughRun(success, message, operatorMessage, stage))
        return;
    // Past this point the code acts only inside a run's end, so a late or repeated call cannot
    // answer or clean up a second time.
    if (!EndingRun()) {
        ZAV_LOG(Debug) << "EndUpgrade without a run: " << message;
        return;
    }
    package_folder_.clear();
    StopWait(true);
    wait_push_timer_.Stop();
    ReleaseRunWork();
    ResetCounters();
    upgrade_stage_ = 0;
    RestoreSdrRole();

    // Milliseconds to seconds: 83,450 ms is logged as 83.45.
    const double seconds = static_cast<double>(NowMs() - upgrade_start_ms_) / 1000.0;
    LogEndBanner(success, message, operatorMessage);
    ZAV_LOG(Info) << QString::asprintf("======================= Time : %6.2f second", seconds);
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::asprintf("======================= Upgrade Time : %6.2f second", seconds);
    const QStringList hints = EndHintLines();
    for (const QString &hint : hints) {
        ZAV_LOG(Debug) << hint;
        ZAV_LOG_PAGE("upgrade", UiInfo) << hint;
    }
    if (!success) {
        // A key that was never set reads as 0, so a failure without recorded details logs 0-0-0.
        const auto code = [this](const char *key) { return error_info_.value(QLatin1String(key)).toInt(0); };
        ZAV_LOG(Error) << QStringLiteral("UpgradeError %1-%2-%3,(%4)")
                              .arg(code("error_type_code"))
                              .arg(code("error_sub_code"))
                              .arg(code("error_step_code"))
                              .arg(code("device_id"));
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("类型码 : %1, 子码: %2, 步骤码: %3, 设备码: %4")
                                               .arg(code("error_type_code"))
                                               .arg(code("error_sub_code"))
                                               .arg(code("error_step_code"))
                                               .arg(code("device_id"));
    }
    lost_list_transfers_.clear();
    // Comes after the waits are stopped and the run's work is released, since the run reads its
    // files from that folder.
    DropUnpackFolder();
    if (success)
        emit upgrade_mgr_->owner_signals.UpgradeOk();
    UpgradeResultStage(success);
    const QString result = success ? QStringLiteral("success") : QStringLiteral("failure");
    // A test-download series is one request: answered after its last run, as a failure when any
    // run failed; every run's result says it was a test.
    const bool testRun = test_series_;
    // testRun was copied before this call, so the last run of a series still counts as a test
    // whatever the call does to test_series_.
    const bool moreRuns = NextTestDownloadRun(success);
    // A copy, so the test fields do not get into error_info_, and a callback that starts a new
    // request cannot change what the event below reports.
    QJsonObject answer = error_info_;
    if (testRun) {
        answer.insert(QStringLiteral("test_download"), true);
        answer.insert(QStringLiteral("test_download_last"), !moreRuns);
        answer.insert(QStringLiteral("test_download_times"), test_download_index_);
        answer.insert(QStringLiteral("test_download_errors"), test_download_failed_);
    }
    // One answer per request: the callback goes with the run it answers.
    if (!moreRuns) {
        // Moved out and cleared before the call: the callback may start a new request that stores
        // its own callback, which clearing afterwards would wipe out.
        ReplyCallback callback = std::move(result_callback_);
        result_callback_ = nullptr;
        // If one of three test runs failed and the last succeeded, the reply says "failure" while
        // the last run's event still says "success".
        const bool seriesFailed = testRun && test_download_failed_ > 0;
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), seriesFailed ? QStringLiteral("failure") : result},
                                 {QStringLiteral("VALUE"), answer}});
    }
    // The event goes out for every run, also between the runs of a series when no reply is given.
    // It holds the error fields at its top level, where the reply nests them under VALUE.
    QJsonObject value = answer;
    value.insert(QStringLiteral("status"), result);
    value.insert(QStringLiteral("version"), pack_version_);
    value.insert(QStringLiteral("stage"), GetUpgradeStageName(stage));
    if (test_hosts_used_)
        value.insert(QStringLiteral("test"), true);
    SendEvent(QStringLiteral("push_upgrade_result"), value);
    // The next run reads the configuration again; one that ends before doing so is no test.
    test_hosts_used_ = false;
    // The device list follows the result, so the front end hears how the run ended first. Without
    // a refresher this step is skipped.
    if (const std::shared_ptr<ZAVFirmRegisterPackListRefresher> refresher = upgrade_mgr_->RegisterRefresher())
        refresher->PushDeviceList();
}
