#pragma once
#include "FirmPackKey.h"
#include "MODULE_ID.h"

#include <QString>

#include <functional>

// The firmware server a registered device is served from, with its release state: 0 the release
// server, other values test servers, 255 none valid.
enum emSERVER_TYPE : int { kReleaseServer = 0, kInvalidServer = 255 };

// What the register agent and refresher use of the register-protocol upgrader that follows the
// devices registered behind the connected one and runs their upgrade.
class IZAVRegisterUpgrader
{
public:
    virtual ~IZAVRegisterUpgrader() = default;

    // bytes of the pack version of key downloaded so far, for the running upgrade's download
    // progress.
    virtual void UpdateDownloadSize(const FirmPackKey &key, const QString &packVersion, double bytes) = 0;

    // A device of exactly that name is registered.
    virtual bool IsDeviceRegistered(const QString &name) = 0;
    // The communication id of the registered device of that name; (0, 0) when there is none.
    virtual MODULE_ID GetRegisteredDevice(const QString &name) = 0;
    // The endpoint the host sends from towards that device; (10, 1) when none is recorded.
    virtual MODULE_ID FindRegisterDevice(const MODULE_ID &id) = 0;
    // Asks the device for its release state and answers exactly once: after a failure or
    // time-out with false and the invalid server.
    virtual void GetDeviceInfo(const MODULE_ID &id, std::function<void(bool released, emSERVER_TYPE server)> done) = 0;
    // The sub-product type recorded for a registered device; 0 when none is.
    virtual int GetSubProductType(const MODULE_ID &id) = 0;
};
