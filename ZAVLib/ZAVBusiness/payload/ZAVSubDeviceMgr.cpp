/*
 * Builds on the shared payload tracker for devices queried in V1 frames. Role pushes from the OFDM
 * set start or stop tracking, and m_sdrRole remembers the last role so that a repeated push does
 * nothing. When a position completes, its record is compared with the configured names; on a match
 * the payload is asked for its version, and the product type found in the reply goes into the
 * tracker's table, which is then published again.
 */
#include "ZAVSubDeviceMgr.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVOfdmCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

namespace {
constexpr const char *kTag = "SubDeviceMgr";
constexpr const char *kOwnTag = "ZAVSubDeviceMgr";
constexpr int kKu107Tries = 10;
constexpr int kKu107TimeoutMs = 200;
} // namespace

// The offset 2 is subtracted from a push's position byte, so byte 2 means position 0 and byte 1
// means position -1.
ZAVSubDeviceMgr::ZAVSubDeviceMgr(tagDEVICE_ATTRIBUTE *attribute)
    : ZAVPayloadTracker(*attribute, Traits{kTag, 2, false})
{
    m_ofdmSet = std::make_unique<ZAVOfdmCommandSet>(attribute->sender, attribute->module, attribute->cmd_io,
                                                    Watch().Hook());
    connect(m_ofdmSet.get(), &ZAVOfdmCommandSet::PushSdrRoleMode, this, &ZAVSubDeviceMgr::OnPushSdrRoleMode);
}

ZAVSubDeviceMgr::~ZAVSubDeviceMgr() = default;

ZAVCommandBase &ZAVSubDeviceMgr::QuerySet()
{
    return *m_querySet;
}

void ZAVSubDeviceMgr::OnPushSdrRoleMode(ZAV_SDR_ROLE_MODE mode)
{
    // The role starts as ZAV_SDR_ROLE_MODE_UNHEARD, so a first push of that role sends nothing.
    if (mode == m_sdrRole)
        return;
    ZAV_LOG_AS(kOwnTag, Debug) << "sdr mode from " << m_sdrRole << " to " << int(mode);
    if (mode == ZAV_SDR_ROLE_MODE_UNHEARD)
        UnRegisterNotify();
    else
        QueryPosition();
    m_sdrRole = mode;
}

void ZAVSubDeviceMgr::SetKu107Names(const QString &deviceName, const QString &hostName)
{
    // Only the device name is lowered. Both names are later compared case-sensitively, so a record
    // name containing capitals never matches.
    m_ku107Device = deviceName.toLower();
    m_ku107Host = hostName;
}

void ZAVSubDeviceMgr::OnPositionComplete(int position)
{
    // Without this check an empty setting would match a record whose own name is empty.
    if (m_ku107Device.isEmpty())
        return;
    const auto record = m_devices.find(position);
    if (record == m_devices.end() || record->second.name != m_ku107Device)
        return;
    const auto entry = record->second.comm_infos.find(m_ku107Host);
    if (entry == record->second.comm_infos.end())
        return;
    // Copies, because GetKu107ProductType takes non-const references and the table entry should
    // not be exposed to it.
    MODULE_ID sender = entry->second.sender;
    MODULE_ID receiver = entry->second.host;
    GetKu107ProductType(static_cast<uint8_t>(position), sender, receiver);
}

void ZAVSubDeviceMgr::GetKu107ProductType(uint8_t position, MODULE_ID &sender, MODULE_ID &receiver)
{
    // QuerySet() hands out this same command set for the tracker's queries, so its endpoints are
    // set afresh for this request.
    m_querySet->SetSender(sender);
    m_querySet->SetReceiver(receiver);
    ZAV_LOG_AS(kOwnTag, Debug) << "get ku107 product type from " << sender.type << " 0" << sender.index << " to "
                               << receiver.type << " 0" << receiver.index;
    // The callbacks run after this call may have returned, so they capture copies instead of the
    // caller's references.
    const MODULE_ID from = sender;
    const MODULE_ID to = receiver;
    const ZAVLifeWatch watch = Watch();
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    // Guarded because it uses this object, which may be gone when the reply arrives; the other two
    // callbacks capture plain values and need no guard.
    callbacks.success = watch.Guard([this, position, from, to](const tagDEVICE_VERSION_INFO &info) {
        // The type is the three bits 10 to 12 of the flags, so it ranges from 0 to 7: flags 0x1400
        // shifted right by 10 give 5.
        const int type = static_cast<int>((info.flags.Value() >> 10) & 7u);
        ZAV_LOG_AS(kOwnTag, Debug) << "success get ku107 product type from " << from.type << " 0" << from.index
                                   << " to " << to.type << " 0" << to.index << ", type: " << type;
        // Tracking may have restarted while the request was pending, so the position is looked up
        // again and must still hold a payload of the same name.
        const auto record = m_devices.find(position);
        if (record == m_devices.end() || record->second.name != m_ku107Device)
            return;
        record->second.sub_product_type = type;
        PublishSubDevices();
    });
    callbacks.failure = [from, to](int code, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG_AS(kOwnTag, Debug) << "failure get ku107 product type from " << from.type << " 0" << from.index
                                   << " to " << to.type << " 0" << to.index << ", ret_code: 0x"
                                   << QString("%1").arg(code & 0xFF, 2, 16, QChar('0')).toStdString();
    };
    callbacks.timeout = [from, to]() {
        ZAV_LOG_AS(kOwnTag, Debug) << "time out get ku107 product type from " << from.type << " 0" << from.index
                                   << " to " << to.type << " 0" << to.index;
    };
    m_querySet->GetDeviceVersion(callbacks, kKu107Tries, kKu107TimeoutMs);
}
