#pragma once
#include "ZAVPayloadTracker.h"

#include "ZAVOfdmRecords.h"

class ZAVOfdmCommandSet;

// Follows the payloads attached to a device whose payload queries travel in V1 frames (the
// aircraft, and the remote controllers that carry payloads). Readers connect SubDeviceChanged()
// and read the attribute record's payload table (sub_devices), never the tracker's own tables.
//
// It also follows the image link's SDR role: a new role restarts tracking, role 3 turns the
// change pushes off. For the payload family named by the owner (SetKu107Names) it reads the
// payload's product type once the payload's entries are known.
class ZAV_EXPORT ZAVSubDeviceMgr : public ZAVPayloadTracker
{
    Q_OBJECT
public:
    explicit ZAVSubDeviceMgr(tagDEVICE_ATTRIBUTE *attribute);
    ~ZAVSubDeviceMgr() override;

    // Handler of the image link's role push.
    void OnPushSdrRoleMode(ZAV_SDR_ROLE_MODE mode);
    // Back to role 3 without sending anything, so that the next other role starts tracking.
    void ResetSdrRoleMode() { m_sdrRole = ZAV_SDR_ROLE_MODE_UNHEARD; }
    int SdrRoleMode() const { return m_sdrRole; }

    // The payload family whose product type is read, by device name and host name (settings of
    // the owner); empty names read none.
    void SetKu107Names(const QString &deviceName, const QString &hostName);
    // Reads the product type of that family's payload at position (general command 0x01).
    void GetKu107ProductType(uint8_t position, MODULE_ID &sender, MODULE_ID &receiver);

    ZAVOfdmCommandSet *OfdmSet() const { return m_ofdmSet.get(); }

protected:
    ZAVCommandBase &QuerySet() override;
    void OnPositionComplete(int position) override;

private:
    std::unique_ptr<ZAVOfdmCommandSet> m_ofdmSet;
    int m_sdrRole = ZAV_SDR_ROLE_MODE_UNHEARD;
    QString m_ku107Device;
    QString m_ku107Host;
};
