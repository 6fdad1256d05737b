#pragma once
#include "FirmPackKey.h"

#include <QString>

// What the register service agent uses of the register-protocol upgrader that runs the upgrade
// of registered devices: the place its download progress goes.
class IZAVRegisterUpgrader
{
public:
    virtual ~IZAVRegisterUpgrader() = default;

    // bytes of the pack version of key downloaded so far, for the running upgrade's download
    // progress.
    virtual void UpdateDownloadSize(const FirmPackKey &key, const QString &packVersion, double bytes) = 0;
};
