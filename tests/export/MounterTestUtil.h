#pragma once
#include "MODULE_ID.h"

#include <QJsonObject>

// The link the mounter tests drive: the host that sends, the flight controller whose flight-data
// mode is switched, and the device whose file server is; and the simulator's match on a request.
namespace mountertest {

inline const MODULE_ID kHost(10, 1);
inline const MODULE_ID kController(3, 6);
inline const MODULE_ID kDevice(26, 0);

inline QJsonObject Match(int cmdSet, int cmdId)
{
    return QJsonObject{{"cmd_set", cmdSet}, {"cmd_id", cmdId}, {"ack", false}};
}

} // namespace mountertest
