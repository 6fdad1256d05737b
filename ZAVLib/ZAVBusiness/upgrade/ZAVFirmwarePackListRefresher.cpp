/*
 * Holds a shared pointer to the device facts and hands out copies stamped with the caller's
 * version.
 */
#include "ZAVFirmwarePackListRefresher.h"

ZAVFirmwarePackListRefresher::ZAVFirmwarePackListRefresher(IZAVUpgradeOwner *owner) : owner_(owner)
{
}

ZAVFirmwarePackListRefresher::~ZAVFirmwarePackListRefresher() = default;

void ZAVFirmwarePackListRefresher::SetFetchListDeviceInfo(
    const std::shared_ptr<UpgradeFetchListDeviceInfo> &info)
{
    fetch_list_info_ = info;
}

UpgradeFetchListDeviceInfo
ZAVFirmwarePackListRefresher::GetFetchListDeviceInfo(const QString &version) const
{
    UpgradeFetchListDeviceInfo facts;
    // Without stored facts the version is dropped too, so firm_version stays empty.
    if (!fetch_list_info_) {
        facts.category = UpgradeFetchListDeviceInfo::kUnknownCategory;
        return facts;
    }
    // Stamping a copy leaves the shared record's own firm_version untouched.
    facts = *fetch_list_info_;
    facts.firm_version = version;
    return facts;
}
