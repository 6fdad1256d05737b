/*
 * Keeps two separate maps by product behind one shared instance and hands out copies. Storing in
 * one map leaves the other alone, so a caller that needs both must set both.
 */
#include "ZAVFirmwareListCacheMgr.h"

ZAVFirmwareListCacheMgr &ZAVFirmwareListCacheMgr::Instance()
{
    static ZAVFirmwareListCacheMgr instance;
    return instance;
}

bool ZAVFirmwareListCacheMgr::GetFirmwareList(const QString &product, QJsonObject &out) const
{
    const auto it = firmware_lists_.find(product);
    // On a miss, out keeps what the caller passed in.
    if (it == firmware_lists_.end())
        return false;
    out = it->second;
    return true;
}

bool ZAVFirmwareListCacheMgr::GetCfgInfoList(const QString &product,
                                             std::vector<tagFIRM_PACK_CFG_INFO2> &out) const
{
    const auto it = cfg_info_lists_.find(product);
    if (it == cfg_info_lists_.end())
        return false;
    out = it->second;
    return true;
}

void ZAVFirmwareListCacheMgr::SetFirmwareList(const QString &product, const QJsonObject &list)
{
    firmware_lists_[product] = list;
}

void ZAVFirmwareListCacheMgr::SetCfgInfoList(const QString &product,
                                             const std::vector<tagFIRM_PACK_CFG_INFO2> &list)
{
    // Replaces the product's earlier list as a whole.
    cfg_info_lists_[product] = list;
}
