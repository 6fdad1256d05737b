#include "ZAVFirmServiceAgent2.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVJob.h"

ZAVFirmServiceAgent2::ZAVFirmServiceAgent2(IZAVUpgradeOwner *owner) : ZAVFirmwareServiceAgent(owner) {}

ZAVFirmServiceAgent2::~ZAVFirmServiceAgent2() = default;

void ZAVFirmServiceAgent2::SetServiceUrl(const QString &url) { server_api_.SetBaseUrl(url); }

void ZAVFirmServiceAgent2::SetOfficialServer(const bool &flag) { eng_ = flag; }

void ZAVFirmServiceAgent2::GetConfigInfo(const QString &product, Reply callback)
{
    product_ = product;
    GetFirmPackListFile(std::move(callback));
}

void ZAVFirmServiceAgent2::GetFirmPackListFile(Reply callback)
{
    callback(false, ZAVServerApi::ErrorObject(kErrorType, kBusy));
}

void ZAVFirmServiceAgent2::GetSingleCfgInfo(int, Reply callback)
{
    callback(false, ZAVServerApi::ErrorObject(kErrorType, kBusy));
}

void ZAVFirmServiceAgent2::GetFirmwareData(const QString &, Reply callback)
{
    callback(false, ZAVServerApi::ErrorObject(kErrorType, kBusy));
}

void ZAVFirmServiceAgent2::GetSingleFirmData(int, int, Reply callback)
{
    callback(false, ZAVServerApi::ErrorObject(kErrorType, kBusy));
}

void ZAVFirmServiceAgent2::GetFirmwareFile(tagFIRM_PACK_CFG_INFO2 &, FirmPackModule &, FileAnswer continuation, bool,
                                           uint8_t)
{
    continuation(false, -1, QByteArray(), ZAVServerApi::ErrorObject(kErrorType, kBusy));
}

void ZAVFirmServiceAgent2::GetReleaseNote(const int &, const QString &, const QString &, Reply callback)
{
    callback(false, ZAVServerApi::ErrorObject(kErrorType, kBusy));
}

int ZAVFirmServiceAgent2::FindPackIndex(const QString &version) const
{
    for (size_t i = 0; i < cfg_info_list_.size(); ++i) {
        if (cfg_info_list_[i].version.text == version)
            return int(i);
    }
    return -1;
}

QString ZAVFirmServiceAgent2::GetLatestVersion()
{
    if (cfg_info_list_.empty())
        return QString();
    size_t best = 0;
    for (size_t i = 1; i < cfg_info_list_.size(); ++i) {
        if (cfg_info_list_[i].version.packed > cfg_info_list_[best].version.packed)
            best = i;
    }
    return cfg_info_list_[best].version.text;
}

void ZAVFirmServiceAgent2::SetCfgInfoList(const std::vector<tagFIRM_PACK_CFG_INFO2> &list) { cfg_info_list_ = list; }

QString ZAVFirmServiceAgent2::PackListCachePath() const { return CacheFolder() + QStringLiteral("pack.list"); }
