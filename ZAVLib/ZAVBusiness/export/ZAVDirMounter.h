#pragma once
#include "ZAVExport.h"

#include <functional>

// Puts a device's storage into file mode before an export and takes it out again afterwards.
// Each operation answers once through its callback: true done, false failed.
class ZAV_EXPORT ZAVDirMounter
{
public:
    virtual ~ZAVDirMounter();
    virtual void Mount(std::function<void(bool)> done) = 0;
    virtual void DeMount(std::function<void(bool)> done) = 0;
};

// For devices that need no preparation: both operations succeed before they return.
class ZAV_EXPORT ZAVDirMounterEmpty : public ZAVDirMounter
{
public:
    void Mount(std::function<void(bool)> done) override;
    void DeMount(std::function<void(bool)> done) override;
};
