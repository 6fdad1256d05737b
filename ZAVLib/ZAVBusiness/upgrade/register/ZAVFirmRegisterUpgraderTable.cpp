// The register device table: register pushes (acknowledged before anything is checked), the
// heartbeat that expires silent devices, the release-state query of each new device, the payload
// and FTP host facts, release notes and the device's consistency-upgrade requests.
#include "ZAVFirmRegisterUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVClock.h"
#include "ZAVCmdPacker.h"
#include "ZAVFirmRegisterPackListRefresher.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVLogger.h"
#include "ZAVOfdmRecords.h"
#include "ZAVUpgradeSettings.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

namespace {

// A push whose ProtocolType is 4 is acknowledged through the V3 command set, and its extension is
// kept in the device id. For other values the extension is set to 0.
constexpr int kV3Protocol = 4;

// The device kind of a register record: the name up to its first NUL inside the name field, the
// part before the first "_", lower case. Bytes outside printable ASCII make the name unusable.
QString RegisterName(const std::vector<uint8_t> &payload)
{
    // The scan stops at the end of the payload or of the name field, whichever comes first, so a
    // short payload is not read past its end.
    const size_t field = std::min<size_t>(payload.size(), ZAVFirmRegisterUpgrader::kRegisterNameField);
    QByteArray text;
    for (size_t i = 0; i < field && payload[i] != 0; ++i)
        text.append(static_cast<char>(payload[i]));
    // One byte outside 0x20 to 0x7E rejects the whole name. The empty result makes
    // OnTransferRegister drop the push.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return QString();
    // "Abc_01" becomes "abc", and a name without "_" is kept whole. A name that starts with "_"
    // comes out empty.
    return QString::fromLatin1(text).section(QLatin1Char('_'), 0, 0).toLower();
}

} // namespace

// --- register pushes ------------------------------------------------------------------------------

bool ZAVFirmRegisterUpgrader::AckRegisterPush(const std::shared_ptr<ZAVCmdPacker> &push, bool transfer)
{
    // Protocol and push kind together select one of four acknowledgements, so the device is
    // answered in the protocol it used.
    const bool v3 = push->ProtocolType() == kV3Protocol;
    if (v3 && transfer)
        v3_general_cmd_set_->AckTransferRegister(push);
    else if (v3)
        v3_general_cmd_set_->AckDeviceRegister(push);
    else if (transfer)
        general_cmd_set_->AckTransferRegister(push);
    else
        general_cmd_set_->AckDeviceRegister(push);
    // The size must match exactly. OnTransferRegister reads payload bytes 40, 41 and 44 with no
    // check of its own and relies on this result.
    if (push->payload.size() == kRegisterRecordSize)
        return true;
    if (transfer)
        ZAV_LOG_PAGE("upgrade", UiInfo)
            << QString::fromUtf8("收到了传输注册消息，但是数据长度(%1)异常").arg(push->payload.size());
    else
        ZAV_LOG(Info) << QString::fromUtf8("收到了设备注册消息，但是数据长度(%1)异常").arg(push->payload.size());
    return false;
}

// Makes the sender of a direct register push the main device. The id comes from the packet's
// sender and the name from the payload; no entry is added to register_devices_, which
// OnTransferRegister fills.
void ZAVFirmRegisterUpgrader::OnDeviceRegister(std::shared_ptr<ZAVCmdPacker> push)
{
    // The null test must come first, because AckRegisterPush dereferences the push.
    if (!push || !AckRegisterPush(push, false))
        return;
    const bool v3 = push->ProtocolType() == kV3Protocol;
    const QString name = RegisterName(push->payload);
    MODULE_ID id = push->sender;
    id.name = name;
    id.extension = v3 ? push->extension : 0;
    SetMainDevice(name, id, push->receiver);
}

// Records the directly connected device. Both kinds of register push end up here, and the name and
// ids are rewritten when one of them changed or the device had expired.
void ZAVFirmRegisterUpgrader::SetMainDevice(const QString &name, const MODULE_ID &communication_id,
                                            const MODULE_ID &receiver_id)
{
    // The time is renewed before the comparison, so an unchanged repeat still keeps the device
    // from expiring in OnRegisterHeartbeatTimerOut.
    main_device_.last_register_time = NowMs();
    if (main_device_.valid && main_device_.communication_id == communication_id &&
        main_device_.device_name == name && main_device_.receiver_id == receiver_id)
        return;
    main_device_.communication_id = communication_id;
    main_device_.device_name = name;
    main_device_.receiver_id = receiver_id;
    main_device_.valid = true;
}

// Registers a device announced through another one. A new or changed entry starts a version query,
// and its answer hands the device to the pack list refresher. A plain repeat just renews the time.
void ZAVFirmRegisterUpgrader::OnTransferRegister(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push || !AckRegisterPush(push, true))
        return;
    const bool v3 = push->ProtocolType() == kV3Protocol;
    const QString name = RegisterName(push->payload);
    if (name.isEmpty()) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("收到了传输注册消息，但是设备名称为空");
        return;
    }
    // The announced device is named by payload bytes 41 and 40, not by the packet's sender, which
    // may be a different module passing the message on.
    MODULE_ID id(push->payload[41], push->payload[40]);
    id.name = name;
    id.extension = v3 ? push->extension : 0;
    const MODULE_ID receiver = push->receiver;
    // Bit 0x04 of byte 44 also makes the sender the main device. This runs before the product
    // filters below, so a push they reject can still keep the main device alive.
    if (push->payload[44] & 0x04)
        SetMainDevice(name, push->sender, receiver);

    const tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    const QString line = QStringLiteral("name: %1 communication_id: %2 receiver_id: %3")
                             .arg(name, IdText(id), IdText(receiver));
    // Outside the "Uav" product type, the registered name must occur in the connected device's
    // name, ignoring case, or that device must be listed in register_filter_products. For "Uav"
    // the hidden list alone decides.
    if (device->product_type.compare(QLatin1String("Uav"), Qt::CaseInsensitive) != 0) {
        if (!device->device_name.contains(name, Qt::CaseInsensitive) &&
            !ZAVUpgradeSettings::Has("register_filter_products", device->device_name)) {
            ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("无效的传输注册消息： ") << line;
            return;
        }
    } else if (ZAVUpgradeSettings::Has("register_hidden_devices", name)) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("外发版本不显示： ") << line;
        return;
    }

    // A first push creates an empty entry here. Its empty name cannot equal the checked, non-empty
    // name, so the comparison below treats the device as new.
    RegisterDeviceRecord &entry = register_devices_[id];
    entry.last_register_time = NowMs();
    // Repeats stop here, which keeps a device that registers periodically from being queried again
    // each time. An expired device was erased, so its next push counts as new.
    if (entry.device_name == name && entry.receiver_id == receiver)
        return;
    ZAV_LOG(Info) << QStringLiteral("new other device --- pre device name:%1 pre receiver_id %2 0 %3")
                         .arg(entry.device_name, QString::number(entry.receiver_id.type),
                              QString::number(entry.receiver_id.index));
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("收到新的传输注册： ") << line;
    entry.device_name = name;
    entry.receiver_id = receiver;
    // The table entry is the main device when its id matches the one set by a direct push or by
    // bit 0x04 above. The flag selects the expiry limit in the heartbeat.
    const bool is_main = main_device_.valid && id == main_device_.communication_id && id.extension == 0;
    if (is_main)
        entry.is_main = true;
    const ZAVLifeWatch life = m_life.Watch();
    // This must follow the assignment of receiver_id, because GetDeviceInfo looks that value up in
    // the table to use as the sender of its query.
    GetDeviceInfo(id, life.Guard([this, id, name, is_main](bool released, emSERVER_TYPE server) {
        // The refresher is fetched when the answer arrives, not when the query is sent. Without
        // one at that moment the device is not handed over.
        const std::shared_ptr<ZAVFirmRegisterPackListRefresher> refresher = upgrade_mgr_->RegisterRefresher();
        if (!refresher)
            return;
        // The key combines the name from the push with the release state and server just learned,
        // while is_main is the value from the time of the push.
        FirmPackKey key;
        key.device = name;
        key.is_released = released ? 1 : 0;
        key.firm_server = server;
        refresher->AddDevice(id, key, is_main);
    }));
}

// Expires devices that stopped registering. The main device is marked invalid but keeps its data,
// whereas table entries are erased and reported to the refresher.
void ZAVFirmRegisterUpgrader::OnRegisterHeartbeatTimerOut()
{
    const int64_t now = NowMs();
    // The comparison is strict, so a device last seen exactly kMainExpiryMs ago is still alive.
    // The table loop below treats its limit the same way.
    if (main_device_.valid && now > main_device_.last_register_time + kMainExpiryMs) {
        ZAV_LOG(Info) << "the main device disconnected";
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("设备注册断开： name: %1 communication_id: %2, receiver_id: %3")
                                               .arg(main_device_.device_name, IdText(main_device_.communication_id),
                                                    IdText(main_device_.receiver_id));
        main_device_.valid = false;
    }
    for (auto it = register_devices_.begin(); it != register_devices_.end();) {
        const int64_t limit = it->second.is_main ? kMainExpiryMs : kDeviceExpiryMs;
        if (it->second.last_register_time + limit >= now) {
            ++it;
            continue;
        }
        ZAV_LOG(Info) << "the other deice disconnected";
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("传输注册断开： name: %1 communication_id: %2, receiver_id: %3")
                                               .arg(it->second.device_name, IdText(it->first),
                                                    IdText(it->second.receiver_id));
        // The id is copied because the key dies with the entry, and the refresher still needs it
        // after the erase.
        const MODULE_ID gone = it->first;
        // erase returns the next entry, so this branch must not advance the iterator itself. By
        // the time the refresher is told, the table no longer holds the device.
        it = register_devices_.erase(it);
        if (const std::shared_ptr<ZAVFirmRegisterPackListRefresher> refresher = upgrade_mgr_->RegisterRefresher())
            refresher->RemoveDevice(gone);
    }
}

void ZAVFirmRegisterUpgrader::OnSubDeviceChanged()
{
    // The map is rebuilt from nothing, so a payload that has gone no longer supplies an FTP host
    // to GetDeviceFtpHost.
    payload_hosts_.clear();
    for (const auto &position : upgrade_mgr_->DeviceAttribute()->sub_devices) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << "On SubDevice Changed";
        for (const auto &comm : position.second.comm_infos) {
            const QString &host = comm.first;
            // The key must start with "UP" and end with "M", in capitals: "UP1M" passes, "UP1" and
            // "up1m" do not.
            if (!host.startsWith(QLatin1String("UP")) || !host.endsWith(QLatin1Char('M')))
                continue;
            payload_hosts_[comm.second.host] = comm.second.ipv4;
            ZAV_LOG_PAGE("upgrade", UiInfo) << QStringLiteral("id: %1, ip: %2").arg(IdText(comm.second.host), comm.second.ipv4);
            // The first match ends both loops, so the map holds at most one payload host.
            return;
        }
    }
}

void ZAVFirmRegisterUpgrader::OnPushSdrRoleMode(ZAV_SDR_ROLE_MODE mode)
{
    // Only a change is logged, but the role is stored and the wait checked on each push, repeats
    // included.
    if (static_cast<int32_t>(mode) != sdr_role_mode_)
        ZAV_LOG_PAGE("upgrade", UiInfo)
            << QString::fromUtf8("收到推送 sdr 从模式 %1 变为 %2").arg(sdr_role_mode_).arg(static_cast<int>(mode));
    sdr_role_mode_ = static_cast<int32_t>(mode);
    // A role wait looks at the new role.
    wait_condition_.Check();
}

// --- queries --------------------------------------------------------------------------------------

bool ZAVFirmRegisterUpgrader::IsMainDeviceRegistered() const
{
    // A direct push alone is not enough. The main device must also have a table entry under the
    // same id and name, which a transfer push creates.
    if (!main_device_.valid)
        return false;
    const auto found = register_devices_.find(main_device_.communication_id);
    return found != register_devices_.end() && found->second.device_name == main_device_.device_name;
}

// The match is exact. Names from register pushes are stored in lower case, so a name with capitals
// finds nothing.
bool ZAVFirmRegisterUpgrader::IsDeviceRegistered(const QString &name)
{
    for (const auto &entry : register_devices_)
        if (entry.second.device_name == name)
            return true;
    return false;
}

// Returns the first id found when several devices share the name, and a default MODULE_ID when
// none has it.
MODULE_ID ZAVFirmRegisterUpgrader::GetRegisteredDevice(const QString &name)
{
    for (const auto &entry : register_devices_)
        if (entry.second.device_name == name)
            return entry.first;
    return MODULE_ID();
}

// The value is filled in by GetDeviceInfo for devices listed in register_ku107_device. A result of
// 0 can mean either sub type 0 or that nothing was recorded.
int ZAVFirmRegisterUpgrader::GetSubProductType(const MODULE_ID &id)
{
    const auto found = sub_product_types_.find(id);
    return found == sub_product_types_.end() ? 0 : found->second;
}

// Returns the endpoint the device addressed when it registered, which GetDeviceInfo uses as its
// sender. A device not in the table gets module 10, index 1.
MODULE_ID ZAVFirmRegisterUpgrader::FindRegisterDevice(const MODULE_ID &id)
{
    const auto found = register_devices_.find(id);
    return found == register_devices_.end() ? MODULE_ID(10, 1) : found->second.receiver_id;
}

// Asks the device for its version record, derives release state and server from it, stores both in
// the table entry and passes them to done. Failure and timeout share one fallback, which reports
// the device as not released.
void ZAVFirmRegisterUpgrader::GetDeviceInfo(const MODULE_ID &id, std::function<void(bool, emSERVER_TYPE)> done)
{
    const MODULE_ID sender = FindRegisterDevice(id);
    const ZAVLifeWatch life = m_life.Watch();
    auto modkit = [](const QString &name) { return ZAVUpgradeSettings::Has("register_modkit_devices", name); };
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = life.Guard([this, id, done, modkit](const tagDEVICE_VERSION_INFO &info) {
        const uint32_t word = info.flags.Value();
        // Bit 31 is the release flag and bits 10 to 12 hold the sub type read further down. A word
        // of 0x80000C00 means released with sub type 3.
        bool released = (word >> 31) & 1u;
        RegisterDeviceRecord &entry = register_devices_[id];
        if (modkit(entry.device_name)) {
            ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("对modkit特殊处理服务器，设置产品态为量产");
            // Devices on the modkit list count as released whatever the flag says, which also
            // gives them the release server.
            released = true;
        }
        ZAV_LOG(Info) << "is release: " << (released ? 1 : 0);
        ZAV_LOG_PAGE("upgrade", UiInfo)
            << QString::fromUtf8("设备返回是否量产: %1 通信id: %2").arg(released ? 1 : 0).arg(IdText(id));
        entry.is_release = released;
        // A device that is not released gets kInvalidServer, which later makes the per-device
        // release note request fail early.
        emSERVER_TYPE server = released ? kReleaseServer : kInvalidServer;
        if (modkit(entry.device_name))
            server = kReleaseServer;
        if (ZAVUpgradeSettings::Has("register_ku107_device", entry.device_name)) {
            const int sub = static_cast<int>((word >> 10) & 7u);
            ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("ku107类型：%1").arg(sub);
            sub_product_types_[id] = sub;
        }
        entry.server_type = server;
        if (done)
            done(released, server);
    });
    // done is still called when the device gave no usable answer, so it reaches the refresher as
    // not released. If the entry expired while the query was open, done is not called.
    auto unanswered = [this, id, done, modkit](const char *what) {
        const auto found = register_devices_.find(id);
        if (found == register_devices_.end()) {
            ZAV_LOG_PAGE("upgrade", UiInfo)
                << QStringLiteral("GetDeviceInfo %1 and can't find the device!! device_id: %2").arg(what, IdText(id));
            return;
        }
        found->second.is_release = false;
        // A modkit device keeps the release server here even though it is reported as not
        // released.
        const emSERVER_TYPE server = modkit(found->second.device_name) ? kReleaseServer : kInvalidServer;
        found->second.server_type = server;
        if (done)
            done(false, server);
    };
    callbacks.failure = life.Guard([id, unanswered](int, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QStringLiteral("GetDeviceInfo failed!!! %1").arg(IdText(id));
        unanswered("reply but");
    });
    callbacks.timeout = life.Guard([unanswered] { unanswered("timeout"); });
    const std::shared_ptr<ZAVCmdIo> io = upgrade_mgr_->DeviceAttribute()->cmd_io;
    // The extension, kept non-zero just for V3 pushes, selects the V3 command set, which also
    // needs it as an argument.
    if (id.extension != 0) {
        ZAVV3GeneralCommandSet set(sender, id, io, life.Hook());
        set.GetDeviceVersion(id.extension, callbacks, kQueryTries, kQueryTimeoutMs);
    } else {
        ZAVGeneralCommandSet set(sender, id, io, life.Hook());
        set.GetDeviceVersion(callbacks, kQueryTries, kQueryTimeoutMs);
    }
}

// Adjusts the caller's host in three steps, where a later match replaces an earlier one: the fixed
// host from the settings, the payload host, then the override for the main device. With no match
// the host stays as passed in.
void ZAVFirmRegisterUpgrader::GetDeviceFtpHost(QString &host, const MODULE_ID &id) const
{
    const QString payloadMain = ZAVUpgradeSettings::Text("register_payload_ftp_main");
    const auto device = upgrade_devices_.find(id);
    // The empty test keeps an unset main name from matching a main device that has no name yet.
    if (!payloadMain.isEmpty() && main_device_.device_name == payloadMain && device != upgrade_devices_.end() &&
        device->second.device_name == ZAVUpgradeSettings::Text("register_payload_ftp_device")) {
        const QString fixed = ZAVUpgradeSettings::Text("register_payload_ftp_host");
        if (!fixed.isEmpty())
            host = fixed;
    }
    const auto payload = payload_hosts_.find(id);
    if (payload != payload_hosts_.end())
        host = payload->second;
    const auto overrides = ftp_host_overrides_.find(main_device_.device_name);
    if (overrides != ftp_host_overrides_.end()) {
        const auto entry = overrides->second.find(id);
        if (entry != overrides->second.end())
            host = entry->second;
    }
}

// Asks a device for its package version. A good reply goes to OnPackVersion, while failure and
// timeout are logged and leave the stored version as it was.
void ZAVFirmRegisterUpgrader::UpdatePackVersion(const MODULE_ID &sender, const MODULE_ID &receiver)
{
    tagGET_FIRM_PACK_VERSION_INFO request{};
    request.kind = 0;
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<tagRequestCFGCmdAck2> callbacks;
    callbacks.success = life.Guard([this](const tagRequestCFGCmdAck2 &reply) { OnPackVersion(reply); });
    callbacks.failure = life.Guard([](int code, const tagRequestCFGCmdAck2 *) {
        ZAV_LOG(Debug) << QStringLiteral("GetFirmPackVersionInfo failed!!! retcode: 0x%1").arg(code, 2, 16, QLatin1Char('0'));
    });
    callbacks.timeout = life.Guard([] { ZAV_LOG(Debug) << "GetFirmPackVersionInfo timeout!!!"; });
    const std::shared_ptr<ZAVCmdIo> io = upgrade_mgr_->DeviceAttribute()->cmd_io;
    if (receiver.extension != 0) {
        ZAVV3GeneralCommandSet set(sender, receiver, io, life.Hook());
        set.GetFirmPackVersionInfo(receiver.extension, request, callbacks, 3, 5000);
    } else {
        ZAVGeneralCommandSet set(sender, receiver, io, life.Hook());
        set.GetFirmPackVersionInfo(request, callbacks, 3, 5000);
    }
}

void ZAVFirmRegisterUpgrader::OnPackVersion(const tagRequestCFGCmdAck2 &reply)
{
    // Both the announced length and the bytes actually held must reach 4, since the reads below
    // index bytes 0 to 3.
    if (reply.dataLength.Value() < 4 || reply.data.size() < 4)
        return;
    const auto b = [&reply](int i) { return static_cast<uint8_t>(reply.data.at(i)); };
    // The bytes arrive lowest part first: 4, 3, 2, 1 becomes "01.02.0304". Two digits is a minimum
    // width, so a byte of 100 prints as three.
    const QString text = QStringLiteral("%1.%2.%3%4")
                             .arg(b(3), 2, 10, QLatin1Char('0'))
                             .arg(b(2), 2, 10, QLatin1Char('0'))
                             .arg(b(1), 2, 10, QLatin1Char('0'))
                             .arg(b(0), 2, 10, QLatin1Char('0'));
    tagVERSION &version = upgrade_mgr_->DeviceAttribute()->version;
    version.FromString(text, tagVERSION::kDotted4);
    // Set after FromString, so the text field ends up as exactly the string built here.
    version.text = text;
    ZAV_LOG(Info) << "pack info is:" << text;
}

// --- release notes --------------------------------------------------------------------------------

QString ZAVFirmRegisterUpgrader::LanguageCode(const QString &language, bool perDevice)
{
    // Matching ignores case, but an unknown language is returned as it was passed: "ZH" gives
    // "zh_cn" and "FR" stays "FR". "ko" turns into "kr" only for the main device request, not for
    // the per-device one.
    const QString l = language.toLower();
    if (l == QLatin1String("zh"))
        return QStringLiteral("zh_cn");
    if (l == QLatin1String("zh_tw"))
        return QStringLiteral("zh_tw");
    if (l == QLatin1String("jp"))
        return QStringLiteral("ja");
    if (l == QLatin1String("en"))
        return QStringLiteral("en");
    if (l == QLatin1String("ko") && !perDevice)
        return QStringLiteral("kr");
    return language;
}

void ZAVFirmRegisterUpgrader::GetFirmPackReleaseNote(const int &, const QString &version, const QString &language,
                                                     ReplyCallback callback)
{
    const QString code = LanguageCode(language, false);
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    if (!IsMainDeviceRegistered() || !agent) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("未找到直连设备");
        ZAV_LOG(Info) << "Get Release Note Fail, Can't find main device";
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}});
        return;
    }
    // at() finds its entry because IsMainDeviceRegistered has just looked up the same id.
    AskReleaseNote(register_devices_.at(main_device_.communication_id), version, code, std::move(callback));
}

// Agent() is used without a null test, so a caller must check it first, as both overloads of
// GetFirmPackReleaseNote do. VALUE carries the reply on failure as well.
void ZAVFirmRegisterUpgrader::AskReleaseNote(const RegisterDeviceRecord &entry, const QString &version,
                                             const QString &language, ReplyCallback callback)
{
    Agent()->GetProductReleaseNote(entry.Key(), version, language, [callback](bool ok, const QJsonObject &reply) {
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), ok ? QStringLiteral("success") : QStringLiteral("failure")},
                                 {QStringLiteral("VALUE"), reply}});
    });
}

void ZAVFirmRegisterUpgrader::GetFirmPackReleaseNote(const MODULE_ID &id, const QString &version,
                                                     const QString &language, ReplyCallback callback)
{
    const QString code = LanguageCode(language, true);
    MODULE_ID device = id;
    // A default id with no extension stands for the main device.
    if (id == MODULE_ID() && id.extension == 0) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("未指定设备通信id， 默认获取直连设备升级日志");
        device = main_device_.communication_id;
    }
    const auto found = register_devices_.find(device);
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    if (found == register_devices_.end() || !agent) {
        ZAV_LOG(Info) << "Get Release Note Fail, Can't find device";
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("未找到设备 %1").arg(IdText(device));
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}});
        return;
    }
    // GetDeviceInfo sets this value for devices that are not released. The extra codes let the
    // caller tell this case from a device that was not found.
    if (found->second.server_type == kInvalidServer) {
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                                 {QStringLiteral("ERROR_TYPE_CODE"), 4},
                                 {QStringLiteral("ERROR_SUB_CODE"), 10},
                                 {QStringLiteral("ERROR_STEP_CODE"), 0}});
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("服务器设置无效 通信id: %1").arg(IdText(device));
        ZAV_LOG(Error) << "invalid pack list server";
        return;
    }
    AskReleaseNote(found->second, version, code, std::move(callback));
}

// --- consistency requests -------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::OnPushConsistenryUpgradeReq(uint8_t kind, uint32_t sequence, MODULE_ID sender,
                                                          MODULE_ID receiver)
{
    ZAV_LOG(Info) << "receive consis upgrade push";
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("收到一致性升级推送");
    // A request that comes during an upgrade, or while an earlier consistency answer is still
    // held, is dropped without a reply from here.
    if (consistency_upgrading_ || ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).IsUpgrading() || IsRunning()) {
        ZAV_LOG(Info) << "upgrading not process";
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("正在升级中，不处理");
        return;
    }
    // The answer needs these endpoints and the sequence number, cut to 16 bits: 0x12345 is kept as
    // 0x2345. They are stored before the event goes out, so a direct response to it finds them.
    consistency_request_ = ConsistencyRequest{static_cast<uint16_t>(sequence & 0xFFFF), receiver, sender};
    upgrade_mgr_->PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("upgrade_package_consistency")},
                                       {QStringLiteral("TYPE"), static_cast<int>(kind)},
                                       {QStringLiteral("MESSAGE"), QStringLiteral("Upgrade Request")}});
}

// Answers the stored consistency request with code. The callback is told success before the answer
// is sent and whatever the code is. Code 1 also pushes a progress of 0.
void ZAVFirmRegisterUpgrader::DoConsisUpgrade(int code, ReplyCallback callback)
{
    pack_version_.clear();
    upgrade_type_ = 3;
    consistency_upgrading_ = true;
    if (callback)
        callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    if (code == 1) {
        upgrade_percent_ = 0;
        PushUpgradeProgress();
    }
    ZAV_LOG(Info) << "Do Consis Upgrade: " << code;
    // The answer leaves from our endpoint the device addressed, back to the device; a set of its
    // own, so the upgrader's set keeps its endpoints.
    ZAVGeneralCommandSet answer(consistency_request_.ours, consistency_request_.device,
                                upgrade_mgr_->DeviceAttribute()->cmd_io, m_life.Watch().Hook());
    tagCONSISTENCY_UPGRADE_RESULT result;
    result.byte0 = 0;
    result.result = static_cast<uint8_t>(code);
    answer.AckConsistenryUpgradeReq(consistency_request_.sequence, result);
    // Until this fires, further consistency pushes are ignored. The hold applies to each code, not
    // just to 1.
    consis_timer_.Start(kConsisHoldMs, [this] { consistency_upgrading_ = false; });
}
