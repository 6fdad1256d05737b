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
    if (!fetch_list_info_) {
        facts.category = UpgradeFetchListDeviceInfo::kUnknownCategory;
        return facts;
    }
    facts = *fetch_list_info_;
    facts.firm_version = version;
    return facts;
}

QJsonObject ZAVFirmwarePackListRefresher::FailureAnswer(const QJsonObject &failure)
{
    QJsonObject answer{{QStringLiteral("ERROR"), QStringLiteral("failure")}};
    for (const char *code : {"ERROR_TYPE_CODE", "ERROR_SUB_CODE", "ERROR_STEP_CODE"}) {
        const QString name = QString::fromLatin1(code);
        if (failure.contains(name))
            answer.insert(name, failure.value(name));
    }
    return answer;
}
