#pragma once
#include "ZAVLifeToken.h"
#include "ZAVPendingReplies.h"

#include <QJsonObject>

#include <functional>
#include <memory>

struct tagBATTERY_KY_DYNAMIC_INFO_ACK;
struct tagBATTERY_STATIC_INFO_ACK;
struct tagPOWER_KY_DYNAMIC_INFO_ACK;
struct tagDEVICE_ATTRIBUTE;

// The read-outs of a charging case or power station: one record of the battery command set per
// request, from the battery (11, 0) or the station's main module (11, 5), through a command set
// made for that request alone, answered once with the record's fields scaled for the page. The
// manager keeps no figures: a page that wants live values asks again.
//
// Answers: {"ERROR": "SUCCESS"[, "VALUE": {...}]}; {"ERROR": "FAILURE", "ERROR_TYPE_CODE": 1,
// "ERROR_SUB_CODE": the device's code} (0 for a reply too short for its record, or silence). A
// request still open when the device goes is answered then, as a time-out. Main thread only.
class ZAVParamShowMgr
{
public:
    using Reply = std::function<void(const QJsonObject &)>;

    explicit ZAVParamShowMgr(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVParamShowMgr();

    void GetBatteryStaticInfo(Reply reply);
    void GetBatteryDynamicInfo(Reply reply);
    void GetMachineInformation(Reply reply);
    void GetDynamicPowerInfo(Reply reply);

    // The "VALUE" of each success, from the record alone.
    static QJsonObject BatteryDynamicValue(const tagBATTERY_KY_DYNAMIC_INFO_ACK &record);
    static QJsonObject MachineValue(const tagBATTERY_STATIC_INFO_ACK &record);
    static QJsonObject PowerValue(const tagPOWER_KY_DYNAMIC_INFO_ACK &record);

    void EndPending();
    size_t PendingRequests() const { return m_pending.Count(); }

private:
    std::shared_ptr<tagDEVICE_ATTRIBUTE> m_attribute;
    ZAVPendingReplies m_pending;
    ZAVLifeToken m_life;
};
