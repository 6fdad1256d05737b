#include "ZAVModkitConfiger.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVFeatureReplies.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRequests.h"
#include "ZAVLogger.h"
#include "ZAVModkitCommandSet.h"
#include "ZAVPtzCommandSet.h"
#include "ZAVUavSettings.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVWireReader.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagVERSION.h"

#include <cstring>

using ZAVFeatureReplies::Failure;
using ZAVFeatureReplies::Success;

namespace {

constexpr int kTypeDevice = 1;
constexpr int kTypeData = 4;
constexpr int kSubWrongLength = 15;

const MODULE_ID kController(3, 0);
const MODULE_ID kFirstGimbal(4, 0);

uint8_t LowByte(const QJsonObject &request, const char *key)
{
    return static_cast<uint8_t>(request.value(QLatin1String(key)).toInt() & 0xFF);
}

} // namespace

ZAVModkitConfiger::ZAVModkitConfiger(tagDEVICE_ATTRIBUTE &attribute) : m_attribute(attribute)
{
    const auto always = [] { return true; };
    m_modkitSet = std::make_shared<ZAVModkitCommandSet>(attribute.sender, kFirstGimbal, attribute.cmd_io, always);
    m_generalSet = std::make_shared<ZAVGeneralCommandSet>(attribute.sender, kFirstGimbal, attribute.cmd_io, always);
    m_controllerSet = std::make_shared<ZAVControllerCommandSet>(attribute.sender, kController, attribute.cmd_io, always);
    connect(m_modkitSet.get(), &ZAVModkitCommandSet::PushKwStatus, this, &ZAVModkitConfiger::OnPushKwStatus);

    m_payloadUpgradeMgr = std::make_shared<ZAVUpgradeMgr>(attribute);
    m_payloadUpgradeMgr->SetUpgradeType(2, 0);
    connect(m_payloadUpgradeMgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVModkitConfiger::OnPushData);

    m_localUpgradeMgr = std::make_shared<ZAVUpgradeMgr>(attribute);
    m_localUpgradeMgr->SetUpgradeType(5, 0);
    connect(m_localUpgradeMgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVModkitConfiger::OnPushData);
    connect(this, &ZAVModkitConfiger::SubDeviceChanged, m_localUpgradeMgr.get(), &ZAVUpgradeMgr::OnSubDeviceChanged);

    m_ptzSet = std::make_shared<ZAVPtzCommandSet>(attribute.sender, kFirstGimbal, attribute.cmd_io, always);
}

ZAVModkitConfiger::~ZAVModkitConfiger()
{
    m_life.Revoke();
}

template <typename T>
Callbacks<T> ZAVModkitConfiger::Answering(const Reply &reply, const char *name,
                                          std::function<void(const T &)> success) const
{
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<T> cb;
    cb.success = watch.Guard(std::move(success));
    cb.failure = watch.Guard([reply, name](int code, const T *) {
        reply(Failure(kTypeDevice, code, 1));
        ZAV_LOG(Info) << name << " failed!!! Error Code: " << code;
    });
    cb.timeout = watch.Guard([reply, name]() {
        reply(Failure(kTypeDevice, 0, 1));
        ZAV_LOG(Info) << name << " timeout!!!";
    });
    return cb;
}

void ZAVModkitConfiger::AimModkit(const MODULE_ID &receiver)
{
    m_modkitReceiver = receiver;
    m_modkitSet->SetReceiver(receiver);
}

void ZAVModkitConfiger::AimGeneral(const MODULE_ID &receiver)
{
    m_generalReceiver = receiver;
    m_generalSet->SetReceiver(receiver);
}

MODULE_ID ZAVModkitConfiger::GetModuleIdByPosition(uint8_t type, uint8_t position, bool beThird) const
{
    if (type == 0) {
        if (position == 0)
            return MODULE_ID(4, 0);
        if (position == 1)
            return MODULE_ID(4, 2);
    } else if (!beThird) {
        if (position <= 2)
            return MODULE_ID(5, 3u + position);
    } else {
        if (position <= 2)
            return MODULE_ID(19, 1u + position);
        if (position == 3)
            return MODULE_ID(10, 6);
    }
    ZAV_LOG(Info) << "not in range, type:" << int(type) << ", position: " << int(position)
                  << ", beThird: " << (beThird ? 1 : 0);
    return kFirstGimbal;
}

uint8_t ZAVModkitConfiger::GetBaylinkPosition(const MODULE_ID &endpoint) const
{
    const MODULE_ID rows[3][3] = {{MODULE_ID(4, 0), MODULE_ID(5, 3), MODULE_ID(19, 1)},
                                  {MODULE_ID(4, 2), MODULE_ID(5, 4), MODULE_ID(19, 2)},
                                  {MODULE_ID(5, 5), MODULE_ID(19, 3), MODULE_ID(19, 3)}};
    for (uint8_t position = 0; position < 3; ++position)
        for (const MODULE_ID &id : rows[position])
            if (id == endpoint)
                return position;
    if (endpoint == MODULE_ID(10, 6))
        return ZAVUavSettings::Contains("modkit_fourth_port_products", m_attribute.device_name) ? 3 : 2;
    ZAV_LOG(Info) << "GetBaylinkPosition not in range, module id: " << endpoint.type << " " << endpoint.index;
    return 0;
}

void ZAVModkitConfiger::GetBaylinkSn(const QJsonObject &request, Reply reply)
{
    AimGeneral(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    m_generalSet->QueryProductInfo(
        1, Answering<std::vector<char>>(reply, "GetBaylinkSn", [reply](const std::vector<char> &bytes) {
            ZAVWireReader reader(bytes);
            uint16_t length = 0;
            QByteArray sn;
            if (reader.ReadInt(length))
                sn = reader.Take(length).RestBytes();
            reply(Success(QJsonObject{{QStringLiteral("sn"), QString::fromLocal8Bit(sn)}}));
        }));
}

void ZAVModkitConfiger::GetBaylinkFirmwareVersion(const QJsonObject &request, Reply reply)
{
    AimGeneral(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    m_generalSet->GetDeviceVersion(Answering<tagDEVICE_VERSION_INFO>(reply, "GetBaylinkFirmwareVersion",
                                                                     [reply](const tagDEVICE_VERSION_INFO &info) {
                                                                         tagVERSION version;
                                                                         version.FromNumber(info.appVersion,
                                                                                            tagVERSION::kDotted4);
                                                                         reply(Success(QJsonObject{
                                                                             {QStringLiteral("version"), version.text}}));
                                                                     }),
                                   10, 200);
}

void ZAVModkitConfiger::GetPayloadVersion(const QJsonObject &request, Reply reply)
{
    const MODULE_ID saved = m_generalReceiver;
    AimGeneral(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"),
                                                    request.value(QStringLiteral("third_party")).toBool()));
    tagGET_FIRM_PACK_VERSION_INFO ask{};
    ask.kind = 4;
    ask.value1 = 0;
    ask.value2 = 0xFFFFFFFFu;
    m_generalSet->GetFirmPackVersionInfo(
        ask,
        Answering<tagRequestCFGCmdAck2>(reply, "GetPayloadVersion",
                                        [reply](const tagRequestCFGCmdAck2 &ack) {
                                            uint32_t packed = 0;
                                            ZAVWireReader reader(ack.data);
                                            if (ack.dataLength.Value() != 4 || !reader.ReadLe(packed, 4)) {
                                                reply(Failure(kTypeData, kSubWrongLength, 1));
                                                ZAV_LOG(Info) << "GetPayloadVersion failed!!! data length is wrong: "
                                                              << ack.dataLength.Value();
                                                return;
                                            }
                                            tagVERSION version;
                                            version.FromNumber(packed, tagVERSION::kDotted4);
                                            reply(Success(QJsonObject{{QStringLiteral("version"), version.text}}));
                                        }),
        5, 800);
    AimGeneral(saved);
}

void ZAVModkitConfiger::GetKwBaudrate(const QJsonObject &request, Reply reply)
{
    AimModkit(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    m_modkitSet->GetKwBaudRate(Answering<tagKW_BAUD_RATE>(reply, "GetKwBaudRate", [reply](const tagKW_BAUD_RATE &r) {
        reply(Success(QJsonObject{{QStringLiteral("channel"), r.channel},
                                  {QStringLiteral("baud_rate"), static_cast<int>(r.baud_rate.Value())}}));
    }));
}

void ZAVModkitConfiger::SetKwBaudrate(const QJsonObject &request, Reply reply)
{
    AimModkit(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    const tagKW_BAUD_RATE record =
        tagKW_BAUD_RATE::Make(LowByte(request, "channel"), request.value(QStringLiteral("baud_rate")).toInt());
    m_modkitSet->SetKwBaudRate(record, Answering<int>(reply, "SetKwBaudRate", [reply](const int &) { reply(Success()); }));
}

void ZAVModkitConfiger::GetKwMsPushCfg(const QJsonObject &request, Reply reply)
{
    AimModkit(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    m_modkitSet->GetKwMsPushCfg(
        Answering<tagKW_MSS_PUSH_CFG_GET>(reply, "GetKwMsPushCfg", [reply](const tagKW_MSS_PUSH_CFG_GET &r) {
            reply(Success(QJsonObject{{QStringLiteral("image_band_push_freq"), r.image_band_push_freq},
                                      {QStringLiteral("flight_attitude_push_freq"), r.flight_attitude_push_freq},
                                      {QStringLiteral("battery_power_push_freq"), r.battery_power_push_freq},
                                      {QStringLiteral("gps_data_push_freq"), r.gps_data_push_freq},
                                      {QStringLiteral("aircraft_status_push_freq"), r.aircraft_status_push_freq},
                                      {QStringLiteral("app_time_push_freq"), r.app_time_push_freq},
                                      {QStringLiteral("gps_raw_data_freq"), r.gps_raw_data_freq},
                                      {QStringLiteral("baro_height_freq"), r.baro_height_freq},
                                      {QStringLiteral("rtk_raw_data_freq"), r.rtk_raw_data_freq}}));
        }));
}

void ZAVModkitConfiger::SetKwMsPushCfg(const QJsonObject &request, Reply reply)
{
    const uint8_t n = LowByte(request, "cfg_type");
    // The request holds 32 frequency bytes; a type beyond them has nowhere to go.
    if (n >= 32) {
        ZAV_LOG(Info) << "SetKwMssPushCfg refused, cfg_type: " << int(n);
        reply(Failure(kTypeData, 0, 1));
        return;
    }
    AimModkit(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    uint8_t raw[sizeof(tagKW_MSS_PUSH_CFG_SET)] = {};
    const uint32_t mask = (1u << n) & 0x1FFu;
    for (int i = 0; i < 4; ++i)
        raw[i] = static_cast<uint8_t>(mask >> (8 * i));
    raw[4 + n] = LowByte(request, "freq");
    tagKW_MSS_PUSH_CFG_SET record;
    std::memcpy(&record, raw, sizeof(record));
    m_modkitSet->SetKwMssPushCfg(record,
                                 Answering<int>(reply, "SetKwMssPushCfg", [reply](const int &) { reply(Success()); }));
}

void ZAVModkitConfiger::SetProductPhase(const QJsonObject &request, Reply reply)
{
    AimModkit(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    m_modkitSet->SetProductPhase(LowByte(request, "product_phase"),
                                 Answering<int>(reply, "SetProductPhase", [reply](const int &) { reply(Success()); }));
}

void ZAVModkitConfiger::IsSupportLocalUpgrade(uint8_t type, uint8_t position, bool thirdParty,
                                              std::function<void(bool)> done)
{
    const MODULE_ID saved = m_modkitReceiver;
    AimModkit(GetModuleIdByPosition(type, position, thirdParty));
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<tagPAYLOAD_UPGRADE_SERVICE_INFO> cb;
    cb.success = watch.Guard([done](const tagPAYLOAD_UPGRADE_SERVICE_INFO &info) {
        if (done)
            done(info.SupportsLocalUpgrade());
    });
    cb.failure = watch.Guard([done](int code, const tagPAYLOAD_UPGRADE_SERVICE_INFO *) {
        ZAV_LOG(Info) << "GetKwUpgradeServiceInfo failed!!! Error Code: " << code;
        if (done)
            done(false);
    });
    // Older payloads do not know the question: silence counts as yes.
    cb.timeout = watch.Guard([done]() {
        ZAV_LOG(Info) << "GetKwUpgradeServiceInfo timeout!!!";
        if (done)
            done(true);
    });
    m_modkitSet->GetKwUpgradeServiceInfo(cb);
    AimModkit(saved);
}

void ZAVModkitConfiger::GetProductName(const MODULE_ID &endpoint, const std::function<void(bool, QString)> &done) const
{
    if (!done)
        return;
    const auto it = m_productNames.find(endpoint);
    if (it == m_productNames.end())
        done(false, QString());
    else
        done(true, it->second);
}

void ZAVModkitConfiger::OnPushKwStatus(MODULE_ID sender, PUSH_KW_STATUS status)
{
    const QString name = status.Name();
    const QString marker = ZAVUavSettings::Text("modkit_status_ignore_marker");
    if (!marker.isEmpty() && name.contains(marker, Qt::CaseSensitive))
        return;
    const uint8_t position = GetBaylinkPosition(sender);
    if (ZAVUavSettings::Contains("modkit_status_products", m_attribute.device_name)) {
        emit PushData(QJsonObject{
            {QStringLiteral("EVENT"), QStringLiteral("push_kw_status")},
            {QStringLiteral("VALUE"),
             QJsonObject{{QStringLiteral("is_connected"), status.is_connected() ? 1 : 0},
                         {QStringLiteral("type"), status.type()},
                         {QStringLiteral("upgrade_style"), status.upgrade_style()},
                         {QStringLiteral("product_phase"), status.product_phase},
                         {QStringLiteral("sdk_ready"), status.sdk_ready() ? 1 : 0},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("position"), position}}}});
    }
    if (!status.is_connected() || status.sdk_ready())
        return;
    const uint8_t type = status.type();
    IsSupportLocalUpgrade(type, position, true, [this, type, position, name](bool supported) {
        if (!supported)
            return;
        m_productNames[GetModuleIdByPosition(type, position, true)] = name;
        emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_payload_upgrade_status")},
                                  {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("type"), type},
                                                                        {QStringLiteral("name"), name},
                                                                        {QStringLiteral("position"), position},
                                                                        {QStringLiteral("third_party"), 1}}}});
    });
}

void ZAVModkitConfiger::OnPushData(QJsonObject event)
{
    emit PushData(event);
}

void ZAVModkitConfiger::OnSubDeviceChanged()
{
    emit SubDeviceChanged();
}
