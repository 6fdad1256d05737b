/*
 * Manages the payloads mounted on an aircraft: it maps a request's type and position to a module
 * address, aims a shared command set at it, sends the question and turns the answer into a JSON
 * reply. Status pushes from payloads supply the product names that a local upgrade later compares
 * with the firmware file's name. Downloaded packs run through one upgrade manager and local files
 * through another, both reporting through PushData. After a download upgrade the kept refresh
 * request steers the configuration transfer and the pack-version record. Since the command sets
 * are shared, each request must aim before it sends.
 */
#include "ZAVModkitConfiger.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVFeatureReplies.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVGeneralRequests.h"
#include "ZAVLogger.h"
#include "ZAVModkitCommandSet.h"
#include "ZAVModkitLocalUpgradeMgr.h"
#include "ZAVPtzCommandSet.h"
#include "ZAVTimer.h"
#include "ZAVUavSettings.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVWireReader.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagVERSION.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

#include <cstring>

using ZAVFeatureReplies::Failure;
using ZAVFeatureReplies::Success;

namespace {

// These type codes fill "ERROR_TYPE_CODE": 1 for a refusal or timeout of the device, 8 for a
// problem with the firmware file, 4 for unusable data.
constexpr int kTypeDevice = 1;
constexpr int kTypeFile = 8;
constexpr int kTypeData = 4;
// Goes with kTypeData when a version answer does not hold exactly four bytes.
constexpr int kSubWrongLength = 15;

const MODULE_ID kController(3, 0);
// The first receiver of the payload command sets, and also the fallback address of
// GetModuleIdByPosition.
const MODULE_ID kFirstGimbal(4, 0);

// Keeps the low eight bits: 256 becomes 0 and -1 becomes 255. A missing or non-numeric key reads
// as 0, so a request without "type" and "position" addresses type 0 at position 0.
uint8_t LowByte(const QJsonObject &request, const char *key)
{
    return static_cast<uint8_t>(request.value(QLatin1String(key)).toInt() & 0xFF);
}

// Four hexadecimal digits, two for the type and two for the index: module (19, 1) gives "1301".
// This opens the error code built in PushUpgradeStatus.
QString Target(const MODULE_ID &id)
{
    return QStringLiteral("%1%2").arg(id.type, 2, 16, QLatin1Char('0')).arg(id.index, 2, 16, QLatin1Char('0'));
}

// Pads to at least two decimal digits but does not cut: 8 gives "08", 125 stays "125" and
// lengthens the error code.
QString TwoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

QString VersionText(uint32_t packed)
{
    tagVERSION version;
    version.FromNumber(packed, tagVERSION::kDotted4);
    return version.text;
}

// The product's key, word or name by payload type: type 0, type 1, any other type.
QString ByType(uint8_t type, const char *key0, const char *key1, const char *keyOther)
{
    // A null key means that the type has no such text; the result is then empty without a look at
    // the settings.
    const char *key = type == 0 ? key0 : type == 1 ? key1 : keyOther;
    return key ? ZAVUavSettings::Text(key) : QString();
}

} // namespace

// Builds the command sets and the two upgrade managers and wires their signals. Each manager gets
// its upgrade type before its signals are connected, and the two function members at the end are
// the routes by which the later steps reach the managers.
ZAVModkitConfiger::ZAVModkitConfiger(tagDEVICE_ATTRIBUTE &attribute) : m_attribute(attribute)
{
    const auto always = [] { return true; };
    m_modkitSet = std::make_shared<ZAVModkitCommandSet>(attribute.sender, kFirstGimbal, attribute.cmd_io, always);
    m_generalSet = std::make_shared<ZAVGeneralCommandSet>(attribute.sender, kFirstGimbal, attribute.cmd_io, always);
    m_controllerSet = std::make_shared<ZAVControllerCommandSet>(attribute.sender, kController, attribute.cmd_io, always);
    connect(m_controllerSet.get(), &ZAVControllerCommandSet::PushOsdGeneralData, this, &ZAVModkitConfiger::OnPushOsdRoll);
    connect(m_modkitSet.get(), &ZAVModkitCommandSet::PushKwStatus, this, &ZAVModkitConfiger::OnPushKwStatus);

    m_payloadUpgradeMgr = std::make_shared<ZAVUpgradeMgr>(attribute);
    m_payloadUpgradeMgr->SetUpgradeType(UpgradeGeneration::PayloadPackList);
    connect(m_payloadUpgradeMgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVModkitConfiger::OnPushData);

    m_localUpgradeMgr = std::make_shared<ZAVUpgradeMgr>(attribute);
    m_localUpgradeMgr->SetUpgradeType(UpgradeGeneration::LocalPayload);
    connect(m_localUpgradeMgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVModkitConfiger::OnPushData);
    // Sub-device changes are passed on to the local manager only.
    connect(this, &ZAVModkitConfiger::SubDeviceChanged, m_localUpgradeMgr.get(), &ZAVUpgradeMgr::OnSubDeviceChanged);

    // Only the download manager's success leads to OnUpgradeOK; a finished local upgrade sends
    // neither a configuration file nor a pack version from here.
    connect(m_payloadUpgradeMgr.get(), &ZAVUpgradeMgr::UpgradeOk, this, &ZAVModkitConfiger::OnUpgradeOK);

    m_ptzSet = std::make_shared<ZAVPtzCommandSet>(attribute.sender, kFirstGimbal, attribute.cmd_io, always);
    connect(m_ptzSet.get(), &ZAVPtzCommandSet::PushGimbalStatus, this, &ZAVModkitConfiger::OnPushPtzStatus);
    connect(m_ptzSet.get(), &ZAVPtzCommandSet::PushControlParaCaliStatus, this,
            &ZAVModkitConfiger::OnPushControlParaCaliStatus);
    connect(m_ptzSet.get(), &ZAVPtzCommandSet::PushGimbalAdjustStatus, this, &ZAVModkitConfiger::OnPushGimbalAdjustStatus);
    connect(m_ptzSet.get(), &ZAVPtzCommandSet::PushCailProgress, this, &ZAVModkitConfiger::OnPushCailStatus);
    connect(m_ptzSet.get(), &ZAVPtzCommandSet::PushLoometAttitude, this, &ZAVModkitConfiger::OnPushPtzAngle);

    // Both functions capture the manager's shared pointer by value, so each keeps its manager
    // alive for as long as the function itself exists.
    m_cfgSource = [mgr = m_payloadUpgradeMgr](const QString &version) { return mgr->GetFirmCfgData(version); };
    m_localStarter = [mgr = m_localUpgradeMgr](const MODULE_ID &target, const QJsonObject &request, Reply reply) {
        mgr->UpgradeFirmPack(target, request, reply);
    };
}

ZAVModkitConfiger::~ZAVModkitConfiger()
{
    // Revoked before the members are destroyed, because the callbacks guarded by a watch of m_life
    // reach into this object and its command sets.
    m_life.Revoke();
}

// Builds the three callbacks of a simple request. The caller supplies the success part; a refusal
// replies type 1 with the device's code as sub code, a timeout the same with sub code 0, both at
// step 1. The name is kept as a bare pointer until the answer comes, so it must be a string
// literal or live as long.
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

// Records the receiver beside setting it, so that a method that aims elsewhere for one question
// can put the former aim back. Calling SetReceiver directly would leave the record stale.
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

// Type 0 uses (4, 0) and (4, 2) and ignores beThird. Other types use (5, 3) to (5, 5) for
// positions 0 to 2, or, as third party, (19, 1) to (19, 3) plus (10, 6) for position 3. So type 1,
// position 1 is (5, 4), and (19, 2) as third party.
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
    // A position out of range is logged and falls back to the first gimbal. That is also the
    // regular result for type 0, position 0, so a caller cannot tell the two apart by the address.
    ZAV_LOG(Info) << "not in range, type:" << int(type) << ", position: " << int(position)
                  << ", beThird: " << (beThird ? 1 : 0);
    return kFirstGimbal;
}

// The reverse of GetModuleIdByPosition: the row that holds the endpoint is the position, whichever
// column it stands in.
uint8_t ZAVModkitConfiger::GetBaylinkPosition(const MODULE_ID &endpoint) const
{
    // Columns are type 0, own payload and third party. Type 0 has no third position, so the last
    // row repeats (19, 3) to fill the array.
    const MODULE_ID rows[3][3] = {{MODULE_ID(4, 0), MODULE_ID(5, 3), MODULE_ID(19, 1)},
                                  {MODULE_ID(4, 2), MODULE_ID(5, 4), MODULE_ID(19, 2)},
                                  {MODULE_ID(5, 5), MODULE_ID(19, 3), MODULE_ID(19, 3)}};
    for (uint8_t position = 0; position < 3; ++position)
        for (const MODULE_ID &id : rows[position])
            if (id == endpoint)
                return position;
    // This endpoint depends on the aircraft: position 3 on the products listed in the settings,
    // position 2 on the others.
    if (endpoint == MODULE_ID(10, 6))
        return ZAVUavSettings::Contains("modkit_fourth_port_products", m_attribute.device_name) ? 3 : 2;
    ZAV_LOG(Info) << "GetBaylinkPosition not in range, module id: " << endpoint.type << " " << endpoint.index;
    // An unknown endpoint is logged and counted as position 0.
    return 0;
}

void ZAVModkitConfiger::GetBaylinkSn(const QJsonObject &request, Reply reply)
{
    // The general set stays aimed here after the request. That is harmless as long as each user of
    // the set aims it first.
    AimGeneral(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"), false));
    m_generalSet->QueryProductInfo(
        1, Answering<std::vector<char>>(reply, "GetBaylinkSn", [reply](const std::vector<char> &bytes) {
            reply(Success(QJsonObject{{QStringLiteral("sn"), SerialOfReply(bytes)}}));
        }));
}

// The answer starts with a 16-bit length, followed by the serial's characters. If the length
// cannot be read the serial stays empty, and GetBaylinkSn still replies with success and an empty
// "sn".
QString ZAVModkitConfiger::SerialOfReply(const std::vector<char> &bytes)
{
    ZAVWireReader reader(bytes);
    uint16_t length = 0;
    QByteArray sn;
    if (reader.ReadInt(length))
        sn = reader.Take(length).RestBytes();
    return QString::fromLocal8Bit(sn);
}

// Accepts an answer only if its stated length is 4 and the four bytes can really be read. On
// false, packed must not be used; both callers then report type 4, sub code 15.
bool ZAVModkitConfiger::RunningVersionOf(const tagRequestCFGCmdAck2 &ack, uint32_t &packed)
{
    ZAVWireReader reader(ack.data);
    return ack.dataLength.Value() == 4 && reader.ReadLe(packed, 4);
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
    // The question goes to another module for a moment, so the former aim is kept and restored at
    // the end.
    const MODULE_ID saved = m_generalReceiver;
    AimGeneral(GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"),
                                     ZAVModkitLocalUpgradeMgr::ThirdPartyOf(request)));
    tagGET_FIRM_PACK_VERSION_INFO ask{};
    // The local upgrade check asks with the same values. Keep the two alike, so that the version
    // shown to the page is the one a file is compared with.
    ask.kind = 4;
    ask.value1 = 0;
    ask.value2 = 0xFFFFFFFFu;
    m_generalSet->GetFirmPackVersionInfo(
        ask,
        Answering<tagRequestCFGCmdAck2>(reply, "GetPayloadVersion",
                                        [reply](const tagRequestCFGCmdAck2 &ack) {
                                            uint32_t packed = 0;
                                            if (!RunningVersionOf(ack, packed)) {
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
    // The aim returns as soon as the request has been handed over, before its answer comes. This
    // relies on the command set using the receiver at the time of the call.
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
    // The channel is cut to one byte, but the baud rate is passed as a full integer; a missing one
    // becomes 0.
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

// Changes one push frequency, chosen by "cfg_type". The record is built as raw bytes: four mask
// bytes, low byte first, then one frequency byte for each type.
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
    // Nine mask bits exist: cfg_type 3 gives 0x008, while 9 to 31 give an empty mask although
    // their frequency byte is still written. The range check above also keeps the shift below 32,
    // beyond which it would be undefined.
    const uint32_t mask = (1u << n) & 0x1FFu;
    for (int i = 0; i < 4; ++i)
        raw[i] = static_cast<uint8_t>(mask >> (8 * i));
    // For cfg_type 3 and frequency 5, raw[0] is 0x08 and raw[7] is 5. The highest type, 31, writes
    // raw[35], so the record must be at least 36 bytes long.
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

// Asks a payload whether it takes a local upgrade and gives a yes or no to done, which may be
// empty. A refusal counts as no. The modkit set's former aim is restored after sending.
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

// Calls done before returning, not later; the local upgrade check relies on this, since its
// callback writes to local variables by reference. The names come from OnPushKwStatus, so an
// endpoint that has not passed through there is reported as not found.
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

// Handles a payload's status push in two parts: it relays the status to the page on the listed
// products, then on any product looks for a payload that can be upgraded from a local file.
void ZAVModkitConfiger::OnPushKwStatus(MODULE_ID sender, PUSH_KW_STATUS status)
{
    const QString name = status.Name();
    const QString marker = ZAVUavSettings::Text("modkit_status_ignore_marker");
    // The marker must be tested for being empty, because every text contains the empty text and
    // each status would then be dropped.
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
    // Only a payload that is connected while its SDK is not ready goes on to the upgrade question.
    if (!status.is_connected() || status.sdk_ready())
        return;
    const uint8_t type = status.type();
    // The question goes to the third-party address of the position. Type, position and name are
    // captured by value because the answer arrives after this method has returned.
    IsSupportLocalUpgrade(type, position, true, [this, type, position, name](bool supported) {
        if (!supported)
            return;
        // The name is stored before the page hears of the payload, so an upgrade started in
        // response finds it under the same address.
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

// Prepares the download upgrade of one payload: it keeps the request for OnUpgradeOK, sets the
// modules to be examined and then refreshes the pack list of the product that belongs to the type.
void ZAVModkitConfiger::RefreshPayloadFirm(const QJsonObject &request, Reply reply)
{
    m_keptRequest = request;
    const uint8_t type = LowByte(request, "type");
    const uint8_t position = LowByte(request, "position");
    const QString product = ByType(type, "modkit_firm_key_type0", "modkit_firm_key_type1", "modkit_firm_key_other");
    ZAVDeviceInfoEnumerator *enumerator = m_payloadUpgradeMgr->Enumerator();
    if (enumerator) {
        // The former list is cleared first, so that modules of a payload chosen earlier do not
        // remain. Without an enumerator the list is still refreshed.
        enumerator->ClearModules();
        const auto add = [enumerator](const MODULE_ID &id, const MODULE_ID *second) {
            // The second address is copied into the entry at once, so pointers to the local
            // variables below are enough.
            tagMODULE_INFO &info = enumerator->AddModule(id, QString());
            if (second)
                info.secondModule = *second;
        };
        const MODULE_ID board(5, 3);
        // Type 0 adds one module, and type 1 adds one with (5, 3) as its second module. Other
        // types add three: type 2 at position 1 gives (5, 4) with (5, 3), (4, 2) with (4, 0), and
        // (4, 3) with (4, 1).
        if (type == 0) {
            add(GetModuleIdByPosition(0, position, false), nullptr);
        } else if (type == 1) {
            add(GetModuleIdByPosition(1, position, false), &board);
        } else {
            const MODULE_ID first(4, 0), second(4, 1);
            add(GetModuleIdByPosition(type, position, false), &board);
            add(MODULE_ID(4, 2u * position), &first);
            add(MODULE_ID(4, 2u * position + 1u), &second);
        }
    }
    m_payloadUpgradeMgr->RefreshFirmPackList(product, reply);
}

void ZAVModkitConfiger::UpgradeFirmPack(const QJsonObject &request, Reply reply)
{
    // Added before the upgrade starts, because OnUpgradeOK reads the version from the kept
    // request. Type and position remain those of the last refresh, even if this request names
    // others.
    m_keptRequest.insert(QStringLiteral("version"), request.value(QStringLiteral("version")).toString());
    m_payloadUpgradeMgr->UpgradeFirmPack(request, reply);
}

void ZAVModkitConfiger::GetFirmReleaseNote(const QJsonObject &request, Reply reply)
{
    m_payloadUpgradeMgr->GetFirmPackReleaseNote(request, reply);
}

void ZAVModkitConfiger::ExecuteUpgradeAction(const QJsonObject &request, Reply reply)
{
    m_localUpgradeMgr->DoLocalUpgradeAction(request, reply);
}

void ZAVModkitConfiger::GetLocalUpgradeFilePath(const QJsonObject &, Reply reply)
{
    // An empty path is what makes the answer a failure; "upgrade_log_path" is sent in both cases.
    const QString path = ZAVModkitLocalUpgradeMgr::Instance().GetLogFilePath();
    reply(QJsonObject{{QStringLiteral("ERROR"), path.isEmpty() ? QStringLiteral("failure") : QStringLiteral("success")},
                      {QStringLiteral("upgrade_log_path"), path}});
}

// Ends a local check that failed. The three codes are written into m_upgradeStatus and stay there,
// while the target is added only to the copy that is pushed.
void ZAVModkitConfiger::FailLocalCheck(const MODULE_ID &target, int type, int sub, int step, const Reply &reply)
{
    m_upgradeStatus.insert(QStringLiteral("error_type_code"), type);
    m_upgradeStatus.insert(QStringLiteral("error_sub_code"), sub);
    m_upgradeStatus.insert(QStringLiteral("error_step_code"), step);
    QJsonObject status = m_upgradeStatus;
    status.insert(QStringLiteral("target"), Target(target));
    PushUpgradeStatus(status, reply);
}

// Tells a failed upgrade three times: as an interrupt event with a composed code, as a status
// event, and as the reply to the request.
void ZAVModkitConfiger::PushUpgradeStatus(const QJsonObject &status, Reply reply)
{
    // The order is target, step, type, sub, unlike the parameters of FailLocalCheck. Module (19,
    // 1) with step 0, type 8 and sub code 25 gives "1301000825".
    const QString code = status.value(QStringLiteral("target")).toString()
                         + TwoDigits(status.value(QStringLiteral("error_step_code")).toInt())
                         + TwoDigits(status.value(QStringLiteral("error_type_code")).toInt())
                         + TwoDigits(status.value(QStringLiteral("error_sub_code")).toInt());
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("upgrade_package_interrupt")},
                              {QStringLiteral("ERROR_CODE"), code}});
    QJsonObject value = status;
    // The target serves only the composed code and is left out of the status. The "step" added
    // here is separate from "error_step_code", which stays in the value.
    value.remove(QStringLiteral("target"));
    value.insert(QStringLiteral("step"), 10);
    value.insert(QStringLiteral("result"), QStringLiteral("failure"));
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_upgrade_firm_pack_status")},
                              {QStringLiteral("VALUE"), value}});
    // The page shows the end from the two events; the request itself ends too, with the same
    // codes, so that nothing waits on it.
    if (reply)
        reply(Failure(status.value(QStringLiteral("error_type_code")).toInt(),
                      status.value(QStringLiteral("error_sub_code")).toInt(),
                      status.value(QStringLiteral("error_step_code")).toInt()));
}

// Checks a local firmware file before handing it to the local manager. The first step reads
// product and version from the file name, the second compares that version with the running one;
// only when both pass does m_localStarter receive the request.
void ZAVModkitConfiger::UpgradeLocalFirmPack(const QJsonObject &request, Reply reply)
{
    const MODULE_ID target = GetModuleIdByPosition(LowByte(request, "type"), LowByte(request, "position"),
                                                   ZAVModkitLocalUpgradeMgr::ThirdPartyOf(request));
    // Finished checks stay in the map until the next request drops them here. Checks still running
    // are kept, so several can be under way at once.
    for (auto it = m_localChecks.begin(); it != m_localChecks.end();)
        it = it->second->IsRunning() ? std::next(it) : m_localChecks.erase(it);
    // How a failed check is told (its events and its reply), and what a passed one hands on.
    auto told = std::make_shared<std::function<void()>>();
    // A copy of the request that the steps share. The first step adds "version", and the starter
    // receives the completed copy.
    auto passed = std::make_shared<QJsonObject>(request);
    // The rising counter gives each check its own key, so a new request does not replace one that
    // is still running.
    std::unique_ptr<ZAVJob> &job = m_localChecks[++m_nextCheck];
    // Runs when the job ends. If the owner is gone it touches nothing and sends no reply; a
    // success starts the upgrade; otherwise the failure stored in told is reported.
    job = std::make_unique<ZAVJob>(this, [this, target, reply, told, passed](const ZAVJob::Result &end) {
        if (end.end == ZAVJob::End::OwnerGone)
            return;
        if (end.Succeeded())
            m_localStarter(target, *passed, reply);
        else if (*told)
            (*told)();
    });
    // Stores how the failure is to be told and only then ends the step, because the job's end
    // callback reads told. Reversing the two could end the check without a reply.
    const auto failCheck = [this, target, reply, told](int type, int sub, const ZAVSteps::Next &next) {
        *told = [this, target, type, sub, reply] { FailLocalCheck(target, type, sub, 0, reply); };
        next(ZAVSteps::Answer::Fail());
    };
    using Next = ZAVSteps::Next;
    std::vector<ZAVSteps::Step> steps;
    // The file's name says the product and the version it holds.
    steps.push_back({1, [this, target, passed, failCheck](Next next) {
                         // "path" may be a text or a list of texts; of a list only the first entry
                         // is used.
                         QString path = passed->value(QStringLiteral("path")).toString();
                         if (path.isEmpty())
                             path = passed->value(QStringLiteral("path")).toArray().first().toString();
                         // Backslashes are tried first, then slashes. A bare file name without a
                         // folder leaves one part both times and is refused with sub code 1.
                         QStringList parts = path.split(QLatin1Char('\\'));
                         if (parts.size() == 1)
                             parts = path.split(QLatin1Char('/'));
                         if (parts.size() == 1) {
                             ZAV_LOG_PAGE("upgrade", UiError) << "固件文件路径错误!!!";
                             return failCheck(kTypeFile, 1, next);
                         }
                         const QString fileName = parts.last();
                         // The last dot starts the extension, since the version itself contains
                         // dots. The comparison is case-sensitive, so ".BIN" is refused with sub
                         // code 22.
                         const int dot = fileName.lastIndexOf(QLatin1Char('.'));
                         const QString extension = dot >= 0 ? fileName.mid(dot) : QString();
                         const QString baseName = dot >= 0 ? fileName.left(dot) : fileName;
                         if (extension != QLatin1String(".bin")) {
                             ZAV_LOG_PAGE("upgrade", UiError) << "固件文件格式错误!!!";
                             return failCheck(kTypeFile, 22, next);
                         }
                         const int underscore = baseName.lastIndexOf(QLatin1Char('_'));
                         const QString productPart = underscore >= 0 ? baseName.left(underscore) : baseName;
                         const QString versionPart = underscore >= 0 ? baseName.mid(underscore + 1) : baseName;
                         static const QRegularExpression kVersion(QStringLiteral("^V[0-9]{2}.[0-9]{2}.[0-9]{2}.[0-9]{2}$"));
                         if (!kVersion.match(versionPart).hasMatch()) {
                             ZAV_LOG_PAGE("upgrade", UiError) << "固件文件名格式不匹配!!!";
                             return failCheck(kTypeFile, 23, next);
                         }
                         bool found = false;
                         QString productName;
                         // The callback captures locals by reference, which works because
                         // GetProductName calls it before returning.
                         GetProductName(target, [&](bool f, QString name) {
                             found = f;
                             productName = name;
                         });
                         // A name is known only after a status push of this payload led to a yes
                         // on local upgrade. Until then the file is refused with type 1, sub code
                         // 26.
                         if (!found) {
                             ZAV_LOG_PAGE("upgrade", UiError) << "GetProductName: 获取productname失败!!!";
                             return failCheck(kTypeDevice, 26, next);
                         }
                         if (productPart != productName) {
                             ZAV_LOG(Error) << "Product Name Verify failed!!! FileName: " << baseName
                                            << " GetInfoName: " << productName;
                             ZAV_LOG_PAGE("upgrade", UiError)
                                 << "产品名称校验失败!!! 文件名: " << baseName << " 固件返回名: " << productName;
                             return failCheck(kTypeFile, 24, next);
                         }
                         passed->insert(QStringLiteral("version"), versionPart.mid(1));
                         next(ZAVSteps::Answer::Ok());
                     }});
    // The payload's running version: a file older than it is refused, unless a series asks.
    steps.push_back({2, [this, target, reply, told, passed, failCheck](Next next) {
                         // Set by the first step, so the order of the two steps cannot be swapped.
                         const QString versionText = passed->value(QStringLiteral("version")).toString();
                         // The mere presence of "upgrade_policy" allows an older file, whatever
                         // its value.
                         const bool series = passed->contains(QStringLiteral("upgrade_policy"));
                         const MODULE_ID saved = m_generalReceiver;
                         AimGeneral(target);
                         tagGET_FIRM_PACK_VERSION_INFO ask{};
                         ask.kind = 4;
                         ask.value1 = 0;
                         ask.value2 = 0xFFFFFFFFu;
                         const ZAVLifeWatch watch = m_life.Watch();
                         Callbacks<tagRequestCFGCmdAck2> cb;
                         cb.success = watch.Guard([versionText, series, reply, told, failCheck, next](const tagRequestCFGCmdAck2 &ack) {
                             uint32_t running = 0;
                             // This failure only answers the request: told is set directly,
                             // without failCheck, so the two failure events are not pushed.
                             if (!RunningVersionOf(ack, running)) {
                                 ZAV_LOG(Info) << "GetPayloadVersion failed!!! data length is wrong: "
                                               << ack.dataLength.Value();
                                 *told = [reply] { reply(Failure(kTypeData, kSubWrongLength, 1)); };
                                 next(ZAVSteps::Answer::Fail());
                                 return;
                             }
                             tagVERSION fileVersion;
                             fileVersion.FromString(versionText, tagVERSION::kDotted4);
                             // Both versions are compared as packed numbers. An equal version
                             // passes, so the running firmware can be installed again.
                             if (running > fileVersion.packed && !series) {
                                 ZAV_LOG(Error) << "Verify version failed!!! FileVersion: " << versionText
                                                << " GetVersion: " << VersionText(running);
                                 ZAV_LOG_PAGE("upgrade", UiError) << "固件版本校验失败!!! 文件版本: " << versionText
                                                                  << " 固件返回版本: " << VersionText(running);
                                 return failCheck(kTypeFile, 25, next);
                             }
                             next(ZAVSteps::Answer::Ok());
                         });
                         // A refusal reports the device's own code as sub code, while the timeout
                         // below reports 0.
                         cb.failure = watch.Guard([failCheck, next](int code, const tagRequestCFGCmdAck2 *) {
                             ZAV_LOG(Error) << "GetDeviceVersion failed!!! Error Code: " << code;
                             ZAV_LOG_PAGE("upgrade", UiError) << "GetDeviceVersion: 获取固件版本失败!!! 错误码: " << code;
                             failCheck(kTypeDevice, code, next);
                         });
                         cb.timeout = watch.Guard([failCheck, next]() {
                             ZAV_LOG(Error) << "GetDeviceVersion timeout!!!";
                             ZAV_LOG_PAGE("upgrade", UiError) << "GetDeviceVersion超时!!!";
                             failCheck(kTypeDevice, 0, next);
                         });
                         m_generalSet->GetFirmPackVersionInfo(ask, cb, 5, 800);
                         // Restored right after sending, as in GetPayloadVersion, so the aim at
                         // the target lasts only for this question.
                         AimGeneral(saved);
                     }});
    ZAVSteps::RunJob(*job, std::move(steps), this);
}

// Completes a download upgrade for payloads other than type 0: it starts the configuration
// transfer and then records the pack version on the payload. The result of the transfer is not
// consulted here, so the version is sent whatever becomes of it.
void ZAVModkitConfiger::OnUpgradeOK()
{
    // The kept request is that of the last refresh: a download upgrade acts on its payload.
    const uint8_t type = LowByte(m_keptRequest, "type");
    const uint8_t position = LowByte(m_keptRequest, "position");
    if (type == 0)
        return;
    TransferCfg(type, position);

    // Layout of the record: byte 0 is 1, bytes 1 to 8 hold the pack word, bytes 9 to 12 the
    // version with its low byte first, and the rest stay zero.
    uint8_t raw[17] = {};
    raw[0] = 1;
    const QByteArray word =
        ByType(type, nullptr, "modkit_pack_word_type1", type == 2 ? "modkit_pack_word_type2" : nullptr).toLocal8Bit();
    // A longer word is cut to eight bytes and then has no terminating zero; a shorter one is
    // padded by the zeros already there. Types above 2 have no word, so their eight bytes stay
    // zero.
    std::memcpy(raw + 1, word.constData(), static_cast<size_t>(std::min<int>(word.size(), 8)));
    tagVERSION version;
    // Parsed with kBuild16, whereas the version replies and the local check use kDotted4.
    version.FromString(m_keptRequest.value(QStringLiteral("version")).toString(), tagVERSION::kBuild16);
    for (int i = 0; i < 4; ++i)
        raw[9 + i] = static_cast<uint8_t>(version.packed >> (8 * i));
    tagSET_PACK_VERSION record;
    // Copies as many bytes as the record has, so the record must not be larger than the 17 bytes
    // of raw.
    std::memcpy(&record, raw, sizeof(record));

    AimGeneral(GetModuleIdByPosition(type, position, false));
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<int> cb;
    // All three outcomes are only logged; no event tells the page about them.
    cb.success = watch.Guard([](const int &) { ZAV_LOG(Info) << "SetPackVersion success!!!"; });
    cb.failure = watch.Guard([](int code, const int *) { ZAV_LOG(Info) << "SetPackVersion failed!!! Error Code: " << code; });
    cb.timeout = watch.Guard([]() { ZAV_LOG(Info) << "SetPackVersion timeout!!!"; });
    m_generalSet->SetPackVersion(record, cb);
}

// Wraps the transfer in a job of one step. Assigning the new job destroys the former one, so only
// one configuration transfer is kept at a time.
void ZAVModkitConfiger::TransferCfg(uint8_t type, uint8_t position)
{
    m_cfgJob = std::make_unique<ZAVJob>(this, [](const ZAVJob::Result &) {});
    ZAVSteps::Step send;
    send.begin = [this, type, position](ZAVSteps::Next next) { SendCfg(type, position, 1, std::move(next)); };
    // m_cfgJob must be assigned before the step runs, because SendCfg takes its watch from it.
    ZAVSteps::RunJob(*m_cfgJob, {send}, this);
}

// Makes one attempt to send the configuration file; send counts attempts from 1. The step's next
// is handed from attempt to attempt, so the step ends only at success or final failure.
void ZAVModkitConfiger::SendCfg(uint8_t type, uint8_t position, int send, ZAVSteps::Next next)
{
    const QString version = m_keptRequest.value(QStringLiteral("version")).toString();
    // The version of the kept request selects the data. An unset source is treated like missing
    // data: the step fails at once, without a resend.
    const std::pair<bool, QByteArray> data = m_cfgSource ? m_cfgSource(version) : std::make_pair(false, QByteArray());
    if (!data.first) {
        ZAV_LOG_PAGE("upgrade", Debug) << "无法获取配置文件数据";
        ZAV_LOG(Info) << "can't get the cfg firm data";
        next(ZAVSteps::Answer::Fail());
        return;
    }
    const MODULE_ID receiver = GetModuleIdByPosition(type, position, false);
    // Each attempt builds a new transfer object, which destroys the one of the attempt before.
    m_cfgTransfer = std::make_unique<ZAVGeneralFileTransfer2>(m_attribute.sender, receiver, m_attribute.cmd_io);
    ZAV_LOG_PAGE("upgrade", Debug) << m_attribute.sender.type << " 0" << m_attribute.sender.index << " 给 "
                                    << receiver.type << " 0" << receiver.index << " 传输配置文件";
    ZAV_LOG(Debug) << "transfer cfg file from " << m_attribute.sender.type << " 0" << m_attribute.sender.index
                   << " to " << receiver.type << " 0" << receiver.index;
    // Types 1 and 2 take their name from the settings; for other types the text is empty and the
    // file is called just ".cfg.sig".
    const QString name =
        ByType(type, nullptr, "modkit_cfg_name_type1", type == 2 ? "modkit_cfg_name_type2" : nullptr) + ".cfg.sig";
    // The sends belong to the job: a configuration sent after this one stops them.
    const ZAVLifeWatch watch = m_cfgJob->Watch();
    m_cfgTransfer->TransferData(
        data.second, name,
        watch.Guard([this, watch, type, position, send, next](bool finished, int value, const QJsonObject &) {
            // The callback can come several times. finished ends the step well, -2 means the
            // payload refused the file and leads to a resend, -1 ends the step as failed, and
            // other values are progress and leave the step open.
            if (finished) {
                ZAV_LOG(Info) << "[UploadDataListByMulti] transfer cfg progress success";
                ZAV_LOG_PAGE("upgrade", Info) << "配置文件传输成功";
                next(ZAVSteps::Answer::Ok());
            } else if (value == -2) {
                ZAV_LOG(Info) << "[UploadDataListByMulti] cfg file check error";
                ZAV_LOG_PAGE("upgrade", UiError) << "配置文件校验失败！";
                // A payload that keeps refusing the file must not hold us in a loop of resends.
                if (send >= kMaxCfgSends) {
                    ZAV_LOG(Error) << "[UploadDataListByMulti] cfg file refused " << send << " times, given up";
                    ZAV_LOG_PAGE("upgrade", UiError) << "配置文件传输失败 " << send;
                    next(ZAVSteps::Answer::Fail());
                    return;
                }
                ZAV_LOG_PAGE("upgrade", UiError) << "配置文件重新传输";
                // The resend runs from a timer, not from this callback, because SendCfg replaces
                // the transfer object that is calling here. It carries the job's watch, which ties
                // it to the same job as the attempt before.
                ZAVTimerService::Instance().Schedule(kCfgResendDelayMs, this, watch, [this, type, position, send, next] {
                    SendCfg(type, position, send + 1, next);
                });
            } else if (value == -1) {
                ZAV_LOG(Error) << "[UploadDataListByMulti] transfer cfg error : " << value;
                ZAV_LOG_PAGE("upgrade", UiError) << "配置文件传输失败 " << value;
                next(ZAVSteps::Answer::Fail());
            } else {
                // Progress must not call next, since the step would then end before the file has
                // arrived.
                ZAV_LOG(Info) << "[UploadDataListByMulti] transfer cfg progress : " << value;
                ZAV_LOG_PAGE("upgrade", Info) << "配置文件传输进度 " << value;
            }
        }));
}
