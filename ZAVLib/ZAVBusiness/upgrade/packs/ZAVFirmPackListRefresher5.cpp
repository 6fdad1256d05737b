/*
 * Runs the inherited version-list comparison on the accessory agent's list and adds one rule: for
 * a single configured product, entries of type 31 take part and are measured against a version
 * read from the device's module table.
 */
#include "ZAVFirmPackListRefresher5.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVKeyStore.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagFIRM_PACK_CFG_INFO1.h"

ZAVFirmPackListRefresher5::ZAVFirmPackListRefresher5(IZAVUpgradeOwner *owner) : ZAVFirmPackListRefresher1(owner) {}

ZAVFirmPackListRefresher5::~ZAVFirmPackListRefresher5() = default;

ZAVTypedAgent ZAVFirmPackListRefresher5::ListAgent()
{
    return owner_ ? ZAVTypedAgent(owner_->AccessoryAgent()) : ZAVTypedAgent();
}

const char *ZAVFirmPackListRefresher5::LogClass() const { return "ZAVFirmPackListRefresher5"; }

bool ZAVFirmPackListRefresher5::TakesPartByOwnRule(const FirmModuleVersionItem &entry, tagVERSION &current) const
{
    constexpr uint32_t kAccessoryType = 31;
    if (entry.module.type != kAccessoryType || !owner_ || !owner_->DeviceAttribute())
        return false;
    // An unset setting must match nothing, so an empty name is ruled out before the comparison
    // with the device name.
    const QString product = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("firmware_accessory_type31_product")));
    if (product.isEmpty() || owner_->DeviceAttribute()->device_name != product)
        return false;

    // Starts from the entry's own module, or a default version if the table lacks it; that value
    // stays only when none of the four modules below reports a nonzero version.
    const tagMODULE_INFO *own = TableModule(entry.module.type, entry.module.index);
    current = own ? own->appVersion : tagVERSION();
    // The accessory itself reports through one of these modules, whichever knows a version.
    for (uint32_t index : {5u, 6u, 4u, 7u}) {
        const tagMODULE_INFO *module = TableModule(kAccessoryType, index);
        if (module && module->appVersion.packed != 0) {
            current = module->appVersion;
            break;
        }
    }
    return true;
}
