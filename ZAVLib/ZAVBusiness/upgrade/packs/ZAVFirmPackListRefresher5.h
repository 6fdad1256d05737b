#pragma once
#include "ZAVExport.h"
#include "ZAVFirmPackListRefresher1.h"

// The pack list of a device's accessories: the version-list refresher, marking the list of the
// owner's accessory agent (always a version-list agent). For one product, named by the setting
// "firmware_accessory_type31_product", every device-type-31 entry is compared whatever its kind
// and whether or not the device reports that module, compared with the first of the accessory
// modules 0x1F05, 0x1F06, 0x1F04, 0x1F07 that reports an application version.
class ZAV_EXPORT ZAVFirmPackListRefresher5 : public ZAVFirmPackListRefresher1
{
public:
    explicit ZAVFirmPackListRefresher5(IZAVUpgradeOwner *owner);
    ~ZAVFirmPackListRefresher5() override;

protected:
    ZAVTypedAgent ListAgent() override;
    const char *LogClass() const override;
    bool MarksConfigurations() const override { return false; }
    bool TakesPartByOwnRule(const FirmModuleVersionItem &entry, tagVERSION &current) const override;
};
