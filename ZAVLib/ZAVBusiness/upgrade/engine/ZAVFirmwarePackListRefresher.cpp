/*
 * Carries what the pack-list refreshers have in common: the stored device facts, the table of
 * modules that answered, the agent's setup once the product type is known, and the form of a
 * failed answer. A deriving class runs the refresh; its steps fill a shared answer object, which
 * the job from AnsweringJob hands to the reply at the end. Device data is read through the owner
 * at each call, so the owner must outlive the refresher.
 */
#include "ZAVFirmwarePackListRefresher.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmwareServiceAgent.h"
#include "ZAVJob.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

ZAVFirmwarePackListRefresher::ZAVFirmwarePackListRefresher(IZAVUpgradeOwner *owner) : owner_(owner)
{
}

ZAVFirmwarePackListRefresher::~ZAVFirmwarePackListRefresher() = default;

void ZAVFirmwarePackListRefresher::SetFetchListDeviceInfo(
    const std::shared_ptr<UpgradeFetchListDeviceInfo> &info)
{
    fetch_list_info_ = info;
}

// Works on a copy, so the shared facts keep their own firm_version. Without facts the given
// version is dropped too.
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
    // A code is copied only when present, so a missing step code stays missing and does not become
    // null.
    for (const char *code : {"ERROR_TYPE_CODE", "ERROR_SUB_CODE", "ERROR_STEP_CODE"}) {
        const QString name = QString::fromLatin1(code);
        if (failure.contains(name))
            answer.insert(name, failure.value(name));
    }
    return answer;
}

tagDEVICE_ATTRIBUTE &ZAVFirmwarePackListRefresher::Attribute() const
{
    return *owner_->DeviceAttribute();
}

bool ZAVFirmwarePackListRefresher::IsNewerStyle() const
{
    return Attribute().newer_events != 0;
}

void ZAVFirmwarePackListRefresher::TakeModules()
{
    // Cleared before the enumerator is looked up, so without one no modules of an earlier refresh
    // remain.
    module_table_.clear();
    ZAVDeviceInfoEnumerator *enumerator = owner_->Enumerator();
    if (!enumerator)
        return;
    enumerator->DumpModules();
    for (const tagMODULE_INFO &m : enumerator->Modules()) {
        if (m.answered)
            module_table_[m.module] = m;
    }
}

void ZAVFirmwarePackListRefresher::Finish(const Reply &reply, const QJsonObject &answer)
{
    if (reply)
        reply(answer);
}

void ZAVFirmwarePackListRefresher::ConfigureAgentForType(bool released, const QString &serverUrl,
                                                         const QString &releasedHint)
{
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << "*******************************刷新固件列表**************************************";
    ZAV_LOG(Info) << QStringLiteral("Release Product: %1").arg(released ? 1 : 0);
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << "如果无法刷新出固件列表，请将下载链接复制到浏览器确认是否可看到固件信息！然后请确认您的账号权限！";
    // Becomes true only for an unreleased product whose aux_flag is 0.
    bool channel = false;
    if (released)
        ZAV_LOG_PAGE("upgrade", Debug)
            << (QStringLiteral("当前为正式服务器|产品类型: %1 (0表示非加密，1表示加密)").arg(1) + releasedHint);
    else
        channel = Attribute().aux_flag == 0;
    if (auto agent = owner_->CurrentAgent()) {
        agent->SetOfficialServer(channel);
        agent->SetServiceUrl(serverUrl);
    }
}

std::unique_ptr<ZAVJob> ZAVFirmwarePackListRefresher::AnsweringJob(Reply reply, std::shared_ptr<QJsonObject> answer)
{
    // The lambda shares answer with the steps and reads it only at the end, so steps may fill it
    // after the job is made.
    return std::make_unique<ZAVJob>(nullptr, [reply, answer](const ZAVJob::Result &end) {
        if (end.end == ZAVJob::End::OwnerGone || !reply)
            return;
        reply(*answer);
    });
}
