#pragma once
#include "ZAVLifeToken.h"
#include "ZAVPendingReplies.h"

#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <memory>

struct tagDEVICE_ATTRIBUTE;

// The work parameters of a charging hub, known only by their type number and a 32-bit value: one
// read or one write of the hub's charger module (5, 7) per request, through a command set made for
// that request alone. The answers always say "ERROR" "success" and carry the outcome in
// "errorCode" (0, the hub's return code, or -1 when the hub stays silent), as the settings page
// reads them. Each request is answered once; one still open when the device goes is answered then,
// as a time-out. Main thread only.
class ZAVChargeHubSettting
{
public:
    using Reply = std::function<void(const QJsonObject &)>;

    explicit ZAVChargeHubSettting(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVChargeHubSettting();

    // {"errorCode": 0, "value": the value as a signed 32-bit number}; {"errorCode": code, "value": 1};
    // {"errorCode": -1, "value": -1}.
    void GetWorkParam(uint8_t type, Reply reply);
    // {"errorCode": 0}, {"errorCode": code} or {"errorCode": -1}.
    void SetWorkParam(uint8_t type, uint32_t value, Reply reply);

    void EndPending();
    size_t PendingRequests() const { return m_pending.Count(); }

private:
    std::shared_ptr<tagDEVICE_ATTRIBUTE> m_attribute;
    ZAVPendingReplies m_pending;
    ZAVLifeToken m_life;
};
