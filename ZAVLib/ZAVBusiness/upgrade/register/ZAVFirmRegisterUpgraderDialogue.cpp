// The dialogue with each device of a run: enter upgrade (0x83), negotiate (0x84) and, after the
// transfer, start (0x85). Every reply is read within the bytes it carried; every refusal, short
// reply and silence ends the run with its error record and stage.
#include "ZAVFirmRegisterUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVGeneralFileTransferLostList.h"
#include "ZAVLogger.h"
#include "ZAVRcCommandSet.h"
#include "ZAVRcRecords.h"
#include "ZAVUpgradeRequests.h"
#include "ZAVUpgradeSettings.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <cstring>

namespace {

// These numbers go into the error record as the step that failed. Step 4, used directly below,
// covers packing and the choice of a transfer, between negotiate and start.
constexpr int kEnterStep = 2;
constexpr int kNegotiateStep = 3;
constexpr int kStartStep = 5;
// Reply codes that are not plain failures: kWait accepts but asks for a pause given in seconds,
// kAskAgain wants the same request repeated later. Both reach the failure callback because they
// are not 0.
constexpr uint8_t kWait = 0xC7;
constexpr uint8_t kAskAgain = 0xC8;
constexpr uint8_t kLowPower = 0xCC;
constexpr uint8_t kByPushes = 0x06;
// Four address bytes, two bytes that FtpInfo does not read, and up to 64 bytes of path.
constexpr size_t kFtpInfoSize = 70;

uint16_t U16(const std::vector<char> &d, size_t at)
{
    // Low byte first: 34 12 gives 0x1234. The casts to uint8_t keep a byte of 0x80 or more from
    // being sign-extended into the upper half. The caller must have checked that at + 1 lies
    // within the data.
    return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}

uint64_t U64(const std::vector<char> &d, size_t at)
{
    uint64_t v = 0;
    // Walks from the highest byte down, so the first byte ends up lowest: 0A followed by seven
    // zeros gives 10. Eight bytes from at must exist.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
    return v;
}

QString Hex2(int code)
{
    // Masked to one byte and padded to two digits, so 6 prints as "06".
    return QStringLiteral("%1").arg(code & 0xFF, 2, 16, QLatin1Char('0'));
}

} // namespace

// --- sending ----------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::SendRegisterRequest(Request which, const MODULE_ID &sender, const MODULE_ID &id,
                                                  const std::vector<char> &payload,
                                                  std::function<void(const std::vector<char> &)> ok,
                                                  std::function<void(int, const std::vector<char> &)> failed,
                                                  std::function<void()> timeout)
{
    // The replies are bound to the run that is current now; when that run ends, a late reply no
    // longer touches the state of the next one.
    const ZAVLifeWatch run = RunWatch();
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = run.Guard([ok](const std::vector<char> &data) { ok(data); });
    callbacks.failure = run.Guard([failed](int code, const std::vector<char> *data) {
        // A failure may come without data. It is turned into an empty vector, so the reply
        // handlers can test sizes without testing a pointer.
        failed(code, data ? *data : std::vector<char>());
    });
    callbacks.timeout = run.Guard([timeout] { timeout(); });
    const std::shared_ptr<ZAVCmdIo> io = upgrade_mgr_->DeviceAttribute()->cmd_io;
    // The request lives as long as the run: once the run has ended it is written no more, or a
    // device that answers late would be left in its upgrade mode with nobody following.
    const auto hook = [life = m_life.Watch(), run] { return life.IsAlive() && run.IsAlive(); };
    // A set of its own for the one request: the upgrader's sets keep their endpoints, and the
    // pending request lives on in the engine.
    if (id.extension != 0) {
        // An id with an extension is addressed through the V3 set, which takes the extension as a
        // separate argument; the records and the retry limits are the same in both branches.
        ZAVV3GeneralCommandSet set(sender, id, io, hook);
        switch (which) {
        case Request::Enter: {
            tagENTER_UPGRADE r;
            // Copies the full record size without looking at the payload's length, so the caller
            // must pass at least that many bytes. A change to a record's size needs the matching
            // change where its payload is built.
            std::memcpy(r.bytes, payload.data(), sizeof(r.bytes));
            set.EnterUpgrade(id.extension, r, callbacks, kDialogueTries, kDialogueTimeoutMs);
            break;
        }
        case Request::Negotiate: {
            tagNEGOTIATE_UPGRADE_INFO r;
            std::memcpy(r.bytes, payload.data(), sizeof(r.bytes));
            set.NegotiateUpgradeInfo(id.extension, r, callbacks, kDialogueTries, kDialogueTimeoutMs);
            break;
        }
        case Request::Start: {
            // The start record goes out as constructed and the payload is not read, which is why
            // StartUpgrade passes an empty one.
            tagSTART_UPGRADE r;
            set.StartUpgrade(id.extension, r, callbacks, kDialogueTries, kDialogueTimeoutMs);
            break;
        }
        }
        return;
    }
    ZAVGeneralCommandSet set(sender, id, io, hook);
    switch (which) {
    case Request::Enter: {
        tagENTER_UPGRADE r;
        std::memcpy(r.bytes, payload.data(), sizeof(r.bytes));
        set.EnterUpgrade(r, callbacks, kDialogueTries, kDialogueTimeoutMs);
        break;
    }
    case Request::Negotiate: {
        tagNEGOTIATE_UPGRADE_INFO r;
        std::memcpy(r.bytes, payload.data(), sizeof(r.bytes));
        set.NegotiateUpgradeInfo(r, callbacks, kDialogueTries, kDialogueTimeoutMs);
        break;
    }
    case Request::Start: {
        tagSTART_UPGRADE r;
        set.StartUpgrade(r, callbacks, kDialogueTries, kDialogueTimeoutMs);
        break;
    }
    }
}

// --- failures ---------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::FailSize(const MODULE_ID &id, int step, size_t got, size_t need,
                                       const QString &operatorText, const QString &message)
{
    SetErrorInfo(4, 15, step);
    error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
    // Only the enter and negotiate steps come here, so whatever is not kEnterStep is named as
    // negotiate.
    const char *what = step == kEnterStep ? "ActionEnterUpgrade" : "ActionNegotiateUpgradeInfo";
    ZAV_LOG(Info) << QStringLiteral("%1: the device returned %2 bytes, at least %3 needed, communication_id: %4")
                         .arg(QLatin1String(what))
                         .arg(got)
                         .arg(need)
                         .arg(IdText(id));
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::fromUtf8("%1: 设备返回的数据大小（%2）小于协议平台定义的大小（%3），通信id: %4")
               .arg(QLatin1String(what))
               .arg(got)
               .arg(need)
               .arg(IdText(id));
    // EndRun comes last in each of these helpers, once the error record has its device and its
    // codes.
    EndRun(false, message, operatorText, kStageUpgrade);
}

void ZAVFirmRegisterUpgrader::FailCode(const MODULE_ID &id, int step, int code, const QString &message)
{
    // The device's own code becomes the sub code of the record, and its low byte is passed on for
    // firm_error_code.
    SetErrorInfo(1, code, step);
    error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
    error_info_.insert(QStringLiteral("firm_error_code"), FirmErrorCode(static_cast<uint8_t>(code), id));
    EndRun(false, message, QString::fromUtf8("设备返回错误码"), kStageUpgrade);
}

void ZAVFirmRegisterUpgrader::FailTimeout(const MODULE_ID &id, int step, const QString &message, const QString &logText)
{
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("%1: 设备回复超时，通信id: %2").arg(logText, IdText(id));
    // Silence brings no device code, so the sub code is 0 and no firm_error_code is added.
    SetErrorInfo(1, 0, step);
    error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
    EndRun(false, message, QString::fromUtf8("设备回复超时"), kStageUpgrade);
}

void ZAVFirmRegisterUpgrader::FailLowPower(const MODULE_ID &id, int step, const std::vector<char> &data,
                                           const QString &message)
{
    // The three bytes are the present charge, the charge needed before the transfer and the one
    // needed after it. OnStartReply calls this without checking the size, so each use of the data
    // is tested here.
    if (data.size() >= 3)
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("当前电量值:%1,传输前电量值:%2,传输后电量值:%3")
                                               .arg(static_cast<uint8_t>(data[0]))
                                               .arg(static_cast<uint8_t>(data[1]))
                                               .arg(static_cast<uint8_t>(data[2]));
    SetErrorInfo(1, kLowPower, step);
    // The limit reported is the second byte, the charge needed before the transfer; a shorter
    // reply leaves the field out.
    if (data.size() >= 3)
        error_info_.insert(QStringLiteral("low_power_limit"), static_cast<int>(static_cast<uint8_t>(data[1])));
    error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
    error_info_.insert(QStringLiteral("firm_error_code"), FirmErrorCode(kLowPower, id));
    EndRun(false, message, QString::fromUtf8("低电量报错"), kStageUpgrade);
}

// --- enter ------------------------------------------------------------------------------------------

int ZAVFirmRegisterUpgrader::MethodOf(uint16_t mask)
{
    // The lowest set bit among the first three wins: a mask of 6 gives method 1, a mask of 8 gives
    // -1. As OnNegotiateReply handles them, 0 is FTP, 1 the file transfer objects and 2 the tar
    // sent in blocks.
    for (int bit = 0; bit < 3; ++bit)
        if (mask & (1u << bit))
            return bit;
    return -1;
}

// First link of the chain for one device. The continuation is handed from enter to negotiate and
// runs only when the device is ready for its transfer; a failure ends the run instead. The method
// is also called again for kAskAgain, so it looks the device up anew each time.
void ZAVFirmRegisterUpgrader::ActionEnterUpgrade(const MODULE_ID &id, std::function<void()> continuation)
{
    const auto found = upgrade_devices_.find(id);
    if (found == upgrade_devices_.end()) {
        SetErrorInfo(4, 12, kEnterStep);
        EndRun(false, QStringLiteral("Action Enter Upgrade failed"), QString::fromUtf8("没有设备可以升级"),
                   kStageUpgrade);
        return;
    }
    // A local package upgrades every device; an offline one-key run reads its package the same
    // way but leaves the devices it was not asked for at their own value (3).
    const bool localFile = !package_folder_.isEmpty() && unpack_folder_.isEmpty();
    const char value = static_cast<char>(localFile ? 4 : found->second.enter_upgrade_value);
    const MODULE_ID sender = found->second.receiver_id;
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::fromUtf8("%1 发送 ActionEnterUpgrade 给 %2").arg(IdText(sender), IdText(id));
    // Success and failure meet in the same handler because "wait" and "ask again" arrive as
    // failure codes although the dialogue goes on.
    SendRegisterRequest(
        Request::Enter, sender, id, {value},
        [this, id, continuation](const std::vector<char> &data) { OnEnterReply(id, 0, data, continuation); },
        [this, id, continuation](int code, const std::vector<char> &data) {
            OnEnterReply(id, code, data, continuation);
        },
        [this, id] {
            FailTimeout(id, kEnterStep, QStringLiteral("Action Enter Upgrade timeout"),
                        QStringLiteral("ActionEnterUpgrade"));
        });
}

bool ZAVFirmRegisterUpgrader::SetMethod(const MODULE_ID &id, uint16_t mask, int optionAt, const std::vector<char> &data)
{
    // The mask is judged before use_2a_transfer is looked at, so a device that offers no usable
    // method is refused even where method 1 would be forced.
    const int method = MethodOf(mask);
    if (method < 0) {
        SetErrorInfo(4, 15, kEnterStep);
        error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
        ZAV_LOG(Info) << "ActionEnterUpgrade: the device don't return a usable transfer method. communication_id: "
                      << IdText(id);
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("ActionEnterUpgrade: 设备未返回支持的传输方式，通信id: %1")
                                               .arg(IdText(id));
        EndRun(false, QStringLiteral("Action Enter Upgrade failed"), QString::fromUtf8("设备未返回支持的传输方式"),
                   kStageUpgrade);
        return false;
    }
    transfer_method_[id] = method;
    uint8_t option = 1;
    // The option byte counts only when the reply ends right after it: 3 bytes on plain success, 11
    // on a wait reply. Other lengths leave option 1. The plain reply 04 00 03 gives method 2 and
    // option 3.
    if (data.size() == static_cast<size_t>(optionAt) + 1)
        option = static_cast<uint8_t>(data[static_cast<size_t>(optionAt)]);
    enter_upgrade_options_[id] = option;
    const bool use2a = upgrade_mgr_->DeviceAttribute()->use_2a_transfer != 0;
    // Overrides the device's choice after it was stored; the option byte read above is kept, so
    // method 1 can still go with option 3.
    if (use2a)
        transfer_method_[id] = 1;
    ZAV_LOG(Info) << "use_2a transfer:" << (use2a ? 1 : 0);
    return true;
}

void ZAVFirmRegisterUpgrader::OnEnterReply(const MODULE_ID &id, int code, const std::vector<char> &data,
                                           std::function<void()> next)
{
    if (code == 0) {
        // The mask alone takes two bytes; the option after it may be absent.
        if (data.size() < 2) {
            FailSize(id, kEnterStep, data.size(), 2, QString::fromUtf8("设备返回数据长度异常"),
                     QStringLiteral("Action Enter Upgrade failed"));
            return;
        }
        if (!SetMethod(id, U16(data, 0), 2, data))
            return;
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("[ActionEnterUpgrade]成功 通信id: %1").arg(IdText(id));
        ActionNegotiateUpgradeInfo(id, next);
        return;
    }
    if (code == kWait) {
        // Two bytes of mask followed by eight bytes of seconds; the optional option byte then
        // stands at 10.
        if (data.size() < 10) {
            FailSize(id, kEnterStep, data.size(), 10, QString::fromUtf8("设备返回数据异常"),
                     QStringLiteral("Action Enter Upgrade failed"));
            return;
        }
        if (!SetMethod(id, U16(data, 0), 10, data))
            return;
        // A wait beyond an hour is no wait a device means; the run does not stay open for it.
        const uint64_t seconds = std::min<uint64_t>(U64(data, 2), static_cast<uint64_t>(kMaxWaitSeconds));
        // The cap is applied before the multiplication, so the milliseconds fit the signed type
        // whatever the device sent.
        After(static_cast<int64_t>(seconds) * 1000, [this, id, next] { ActionNegotiateUpgradeInfo(id, next); });
        return;
    }
    if (code == kAskAgain) {
        // The count is kept per device and shared with OnNegotiateReply, so both requests draw on
        // one limit and a device cannot hold the run open by asking forever. The request fails
        // once the count exceeds kMaxAskAgain.
        if (++ask_again_[id] > kMaxAskAgain) {
            FailCode(id, kEnterStep, code, QStringLiteral("Action Enter Upgrade failed"));
            return;
        }
        After(kAskAgainMs, [this, id, next] { ActionEnterUpgrade(id, next); });
        return;
    }
    // A low power reply shorter than three bytes goes on to FailCode below, with the same code but
    // without the limit.
    if (code == kLowPower && data.size() >= 3) {
        FailLowPower(id, kEnterStep, data, QStringLiteral("Action Enter Upgrade failed"));
        return;
    }
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("[ActionEnterUpgrade]未成功 回复返回码 0x%1, 升级失败, 通信id: %2")
                                           .arg(Hex2(code), IdText(id));
    FailCode(id, kEnterStep, code, QStringLiteral("Action Enter Upgrade failed"));
}

// --- negotiate --------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::ActionNegotiateUpgradeInfo(const MODULE_ID &id, std::function<void()> continuation)
{
    // Both entries are needed: the record from the run's setup and the method from SetMethod.
    // Negotiating before a usable enter reply therefore ends the run here.
    const auto device = upgrade_devices_.find(id);
    const auto method = transfer_method_.find(id);
    if (device == upgrade_devices_.end() || method == transfer_method_.end()) {
        SetErrorInfo(4, 12, kNegotiateStep);
        EndRun(false, QStringLiteral("Action Negotiate UpgradeInfo failed"), QString::fromUtf8("没有设备可以升级"),
                   kStageUpgrade);
        return;
    }
    const uint8_t option = enter_upgrade_options_.count(id) ? enter_upgrade_options_.at(id) : 1;
    const uint16_t bit = static_cast<uint16_t>(1u << method->second);
    uint64_t size = 0;
    // The tar has to be made before the request, because its size may have to be announced in it.
    // Method 2 needs one, and so does method 1 when the device chose option 3.
    const bool tar = method->second == 2 || (method->second == 1 && option == 3);
    if (tar) {
        uint64_t tarSize = 0;
        const IZAVRegisterTransfer::TarPack made =
            transfer_ ? transfer_->GenerateTarPack(id, tarSize) : IZAVRegisterTransfer::TarPack::kFailed;
        // A missing file and a file with a different checksum are told apart and reported under
        // the verify stage; other packing failures belong to the transfer stage.
        if (made == IZAVRegisterTransfer::TarPack::kFileMissing || made == IZAVRegisterTransfer::TarPack::kFileDiffers) {
            const bool missing = made == IZAVRegisterTransfer::TarPack::kFileMissing;
            SetErrorInfo(4, missing ? 1 : 8, 4);
            error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
            EndRun(false, missing ? QStringLiteral("cache file not exists") : QStringLiteral("file invalid"),
                       missing ? QString::fromUtf8("缓存文件不存在") : QString::fromUtf8("传输文件md5和配置文件md5不一致"),
                       kStageVerify);
            return;
        }
        if (made != IZAVRegisterTransfer::TarPack::kMade) {
            SetErrorInfo(4, 4, 4);
            EndRun(false, QStringLiteral("tar failed!"), QString::fromUtf8("tar 包打包失败！"), kStageTransfer);
            return;
        }
        tar_sizes_[id] = tarSize;
    }
    // The order of these cases matters: a device whose enter value is 3 announces 0 bytes even if
    // a tar was made above. After that option 3 announces the tar, the others their own file, and
    // a device without a file stays at 0.
    if (device->second.enter_upgrade_value == 3)
        size = 0;
    else if (option == 3)
        size = tar_sizes_[id];
    else if (upgrade_files_.count(id))
        size = upgrade_files_.at(id).bytes;
    // Twelve bytes: the first stays 0, then eight bytes of size with the lowest first, two bytes
    // with the method as a bit, and the option. A size of 1000 is written as E8 03 and six zeros,
    // method 2 as 04 00.
    std::vector<char> request(12, 0);
    for (int i = 0; i < 8; ++i)
        request[static_cast<size_t>(1 + i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    request[9] = static_cast<char>(bit & 0xFF);
    request[10] = static_cast<char>(bit >> 8);
    request[11] = static_cast<char>(option);
    const MODULE_ID sender = device->second.receiver_id;
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::fromUtf8("%1 发送 ActionNegotiateUpgradeInfo 给 %2").arg(IdText(sender), IdText(id));
    SendRegisterRequest(
        Request::Negotiate, sender, id, request,
        [this, id, continuation](const std::vector<char> &data) { OnNegotiateReply(id, 0, data, continuation); },
        [this, id, continuation](int code, const std::vector<char> &data) {
            OnNegotiateReply(id, code, data, continuation);
        },
        [this, id] {
            FailTimeout(id, kNegotiateStep, QStringLiteral("Action Negotiate UpgradeInfo timeout"),
                        QStringLiteral("ActionNegotiateUpgradeInfo"));
        });
}

bool ZAVFirmRegisterUpgrader::FtpInfo(const std::vector<char> &data, size_t at, QString &host, QString &path) const
{
    // Nothing is written to host or path when the block is too short. OnNegotiateReply has already
    // checked the length, which is why it does not look at the result.
    if (data.size() < at + kFtpInfoSize)
        return false;
    const auto b = [&data, at](size_t i) { return static_cast<uint8_t>(data[at + i]); };
    // The address is stored lowest part first, so the fourth byte is printed first.
    host = QStringLiteral("%1.%2.%3.%4").arg(b(3)).arg(b(2)).arg(b(1)).arg(b(0));
    QByteArray text;
    // The path ends at its first NUL or at the end of the block, so a path filling all 64 bytes
    // needs no terminator.
    for (size_t i = 6; i < kFtpInfoSize && data[at + i] != 0; ++i)
        text.append(data[at + i]);
    path = QString::fromLocal8Bit(text);
    return true;
}

void ZAVFirmRegisterUpgrader::MakeLostListTransfer(const MODULE_ID &id)
{
    // The device must have a record, since at() throws for an unknown id; OnNegotiateReply comes
    // here only for devices that ActionNegotiateUpgradeInfo has found.
    const UpgradeDeviceRecord &record = upgrade_devices_.at(id);
    const std::shared_ptr<ZAVCmdIo> io = upgrade_mgr_->DeviceAttribute()->cmd_io;
    const uint8_t option = enter_upgrade_options_.count(id) ? enter_upgrade_options_.at(id) : 1;
    // Devices named in the settings and those that chose option 3 get the ZAVGeneralFileTransfer2
    // object, the rest the lost list one. An object left under the same id is replaced.
    if (ZAVUpgradeSettings::Has("register_block_ack_devices", record.device_name) || option == 3)
        lost_list_transfers_[id] = std::make_shared<ZAVGeneralFileTransfer2>(record.receiver_id, id, io);
    else
        lost_list_transfers_[id] = std::make_shared<ZAVGeneralFileTransferLostList>(record.receiver_id, id, io);
}

void ZAVFirmRegisterUpgrader::MakeDeviceCommandSet(const MODULE_ID &id)
{
    const UpgradeDeviceRecord &record = upgrade_devices_.at(id);
    // Used for method 2. The set is kept under the device's id, since it has to outlast this call,
    // unlike the sets made for single requests.
    device_command_sets_[id] = std::make_shared<ZAVGeneralCommandSet>(
        record.receiver_id, id, upgrade_mgr_->DeviceAttribute()->cmd_io, m_life.Watch().Hook());
}

void ZAVFirmRegisterUpgrader::OnNegotiateReply(const MODULE_ID &id, int code, const std::vector<char> &data,
                                               std::function<void()> next)
{
    // Relies on ActionNegotiateUpgradeInfo having found the method before it sent the request.
    const int method = transfer_method_.at(id);
    const QString failed = QStringLiteral("Action Negotiate UpgradeInfo failed");
    if (code == 0 || code == kWait) {
        // A wait reply puts eight bytes of seconds in front of the usual body, so all later
        // offsets move by 8. FTP then needs 78 bytes instead of 70 and the tar form 10 instead of
        // 2; method 1 needs no body.
        const size_t body = code == kWait ? 8 : 0;
        // The tar form needs its block size; a size of 0 would move nothing.
        const size_t need = method == 0 ? body + kFtpInfoSize : method == 2 ? body + 2 : body;
        // The length is tested first, so the block size is read only when its two bytes are there.
        if (data.size() < need || (method == 2 && U16(data, body) == 0)) {
            FailSize(id, kNegotiateStep, data.size(), need, QString::fromUtf8("设备返回数据异常"), failed);
            return;
        }
        // A value of -1 marks a reply that asked for no wait, which keeps it apart from a wait of
        // 0 seconds.
        const int64_t waitMs =
            code == kWait ? static_cast<int64_t>(std::min<uint64_t>(U64(data, 0), kMaxWaitSeconds)) * 1000 : -1;
        if (method == 0) {
            QString host;
            QString path;
            FtpInfo(data, body, host, path);
            // Called before the host is stored and captured, so ftp_hosts_ and the later check
            // both take the host as this call leaves it.
            GetDeviceFtpHost(host, id);
            ftp_hosts_[id] = host;
            ZAV_LOG_PAGE("upgrade", UiInfo) << QStringLiteral("ftp_ip: %1 , ftp_path: %2").arg(host, path);
            auto check = [this, host, path, id, next] {
                // Tested when the wait is over rather than now, as the lambda may run much later.
                if (!transfer_) {
                    SetErrorInfo(4, 4, 4);
                    EndRun(false, QStringLiteral("no transfer"), QString::fromUtf8("没有可用的传输方式"),
                               kStageTransfer);
                    return;
                }
                // For FTP the continuation is handed on to the transfer, while the other two
                // methods call it themselves.
                transfer_->CheckFtpAndFinish(host, path, id, next);
            };
            NowOrAfter(waitMs, check);
            return;
        }
        if (method == 1) {
            // The transfer object is made after the wait and just before the continuation, so
            // whatever next starts finds it in lost_list_transfers_.
            NowOrAfter(waitMs, [this, id, next] {
                MakeLostListTransfer(id);
                next();
            });
            return;
        }
        // Stored at once because the reply's data is not kept for the delayed part below.
        v1_block_sizes_[id] = U16(data, body);
        NowOrAfter(waitMs, [this, id, next] {
            MakeDeviceCommandSet(id);
            next();
        });
        return;
    }
    if (code == kAskAgain) {
        // Same counter as in OnEnterReply: repeats already used up while entering leave fewer
        // here.
        if (++ask_again_[id] > kMaxAskAgain) {
            FailCode(id, kNegotiateStep, code, failed);
            return;
        }
        After(kAskAgainMs, [this, id, next] { ActionNegotiateUpgradeInfo(id, next); });
        return;
    }
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::fromUtf8("[ActionNegotiateUpgradeInfo]未成功 回复返回码 0x%1, 升级失败, 通信id: %2")
               .arg(Hex2(code), IdText(id));
    FailCode(id, kNegotiateStep, code, failed);
}

// --- start ------------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::StartUpgrade(const MODULE_ID &sender, const MODULE_ID &id)
{
    // The bar goes back to 0 before the stage changes and the request leaves, so progress of an
    // earlier device is not carried over.
    upgrade_percent_ = 0;
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("%1 发送 StartUpgrade 给 %2").arg(IdText(sender), IdText(id));
    RunStage(ZAVDeviceWork::Stage::Running);
    // As with the other requests, both outcomes go to one handler, because a device that will
    // report by pushes answers with a code other than 0.
    SendRegisterRequest(
        Request::Start, sender, id, {}, [this, id](const std::vector<char> &data) { OnStartReply(id, 0, data); },
        [this, id](int code, const std::vector<char> &data) { OnStartReply(id, code, data); },
        [this, id] {
            FailTimeout(id, kStartStep, QStringLiteral("Start Upgrade timeout"), QStringLiteral("StartUpgrade"));
        });
}

void ZAVFirmRegisterUpgrader::OnStartReply(const MODULE_ID &id, int code, const std::vector<char> &data)
{
    // Code 0 means the device is finished already, so the run ends as a success here without
    // waiting for pushes.
    if (code == 0) {
        ZAV_LOG(Info) << "StartUpgrade response success";
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("升级成功！！！");
        EndRun(true, QString(), QString(), kStageUpgrade);
        return;
    }
    if (code == kByPushes) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("[StartUpgrade]成功 ，进入等待升级状态推送模式");
        // The device reports by status pushes from now on: one that never does ends the run.
        upgrade_stage_ = 3;
        // Started before the roles are written, so the wait is limited whatever becomes of that
        // request.
        wait_push_timer_.Start(kWaitPushMs, [this] { OnWaitPushTimeOut(); });
        if (ZAVUpgradeSettings::Has("register_support_role_product", ProductName()))
            WriteSupportRoles();
        return;
    }
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("[StartUpgrade]未成功 回复返回码 0x%1, 升级失败").arg(Hex2(code));
    // No size test here, unlike OnEnterReply: FailLowPower copes with a short reply.
    if (code == kLowPower) {
        FailLowPower(id, kStartStep, data, QStringLiteral("Start Upgrade failed"));
        return;
    }
    FailCode(id, kStartStep, code, QStringLiteral("Start Upgrade failed"));
}

void ZAVFirmRegisterUpgrader::WriteSupportRoles()
{
    // A name's position is the number sent to the device: "pilot" is 1 and "logi" is 7. The order
    // must therefore stay as it is, and a new name needs the loop bound of 8 raised with it.
    static const char *const kRoles[] = {"", "pilot", "hv", "pro", "fly", "swarm", "hv-pro", "logi"};
    std::vector<uint32_t> roles;
    // Numbers follow the order of support_roles_. A text that is not in the table is left out, an
    // empty one matches the first entry and sends 0, and a name listed twice is sent twice.
    for (const QString &text : support_roles_)
        for (uint32_t i = 0; i < 8; ++i)
            if (text == QLatin1String(kRoles[i]))
                roles.push_back(i);
    // Bound to the upgrader's life, not to the run. The three outcomes only write to the log, so
    // the upgrade goes on whether or not the device takes the list.
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<CONTROL_UPGRADE_ROLE_RSP> callbacks;
    callbacks.success = life.Guard([](const CONTROL_UPGRADE_ROLE_RSP &) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("预写入支持列表成功，继续升级");
        ZAV_LOG(Info) << "write support roles success.";
    });
    callbacks.failure = life.Guard([](int code, const CONTROL_UPGRADE_ROLE_RSP *) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("预写入支持列表失败，继续升级，返回错误码: %1").arg(code);
        ZAV_LOG(Debug) << "write support roles failed, contiune upgrade, ret code: " << code;
    });
    callbacks.timeout = life.Guard([] {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("预写入支持列表超时，继续升级");
        ZAV_LOG(Debug) << "write support roles timeout, contiune upgrade=";
    });
    rc_command_set_->SetUpgradeRole(roles, callbacks);
}
