/*
 * Turns one request into a chain of up to three steps, one per member, each handing its work to
 * that member's agent. An agent's success starts the next step, a failure ends the chain, and the
 * end of the job gives the shared answer object to the caller. The pack lists have to be fetched
 * before a download, because the download looks its versions up in the lists the agents hold. The
 * pack sizes added up before the first step turn each agent's own percentage into one overall
 * figure for the owner.
 */
#include "ZAVFirmServiceAgent3.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVJob.h"
#include "ZAVLogger.h"

#include <algorithm>

const QString ZAVFirmServiceAgent3::kSelfKey = QStringLiteral("Rc");
const QString ZAVFirmServiceAgent3::kAircraftKey = QStringLiteral("Uav");
const QString ZAVFirmServiceAgent3::kBaseKey = QStringLiteral("Bs");

ZAVFirmServiceAgent3::ZAVFirmServiceAgent3(IZAVUpgradeOwner *owner) : QObject(nullptr), owner_(owner)
{
    // The positions are fixed: the progress slots, the failure texts and the callers' lists all
    // count members in this order.
    members_[0].key = kSelfKey;
    members_[1].key = kAircraftKey;
    members_[2].key = kBaseKey;
    for (Member &m : members_)
        m.agent = std::make_shared<ZAVFirmServiceAgent2>(owner);
    // The signal does not say which agent sent it, so each agent gets a slot of its own. All three
    // are connected whatever the set kind, which is read again for each request.
    connect(members_[0].agent.get(), &ZAVFirmwareServiceAgent::PushDownloadProgress, this,
            &ZAVFirmServiceAgent3::OnPushSelfDownloadProgress);
    connect(members_[1].agent.get(), &ZAVFirmwareServiceAgent::PushDownloadProgress, this,
            &ZAVFirmServiceAgent3::OnPushUavDownloadProgress);
    connect(members_[2].agent.get(), &ZAVFirmwareServiceAgent::PushDownloadProgress, this,
            &ZAVFirmServiceAgent3::OnPushBsDownloadProgress);
}

// The agents drop their requests still out without answering; the watches of this object end
// with it, so nothing comes back here afterwards.
ZAVFirmServiceAgent3::~ZAVFirmServiceAgent3() { life_.Revoke(); }

void ZAVFirmServiceAgent3::SetServiceUrl(const QString &url)
{
    for (Member &m : members_)
        m.agent->SetServiceUrl(url);
}

int ZAVFirmServiceAgent3::SetKind() const
{
    // Asked on every call, so two calls may give different kinds.
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = owner_ ? owner_->OneClickRefresher() : nullptr;
    return refresher ? refresher->SetKindValue() : ZAVFirmwarePackListRefresher::kDeviceAlone;
}

int ZAVFirmServiceAgent3::PresentMembers() const
{
    // Members are counted from the front of the array: kinds 1 and 2 give 2 members, kind 3 and
    // above give 3, and anything lower leaves the controller alone.
    const int kind = SetKind();
    if (kind >= ZAVFirmwarePackListRefresher::kWithThirdMember)
        return 3;
    return kind >= ZAVFirmwarePackListRefresher::kWithAircraft ? 2 : 1;
}

std::vector<tagFIRM_PACK_CFG_INFO2> ZAVFirmServiceAgent3::GetDevicePackList(const QString &deviceKey) const
{
    for (const Member &m : members_) {
        // The caller gets a copy, which a later fetch by the agent does not change.
        if (m.key == deviceKey)
            return m.agent->cfg_info_list_;
    }
    return {};
}

QJsonObject ZAVFirmServiceAgent3::Failure(int subCode, const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), kErrorType},
                       {QStringLiteral("ERROR_SUB_CODE"), subCode},
                       {QStringLiteral("ERROR_MESSAGE"), message}};
}

// The job object stays in place after its end, so its mere existence does not mean busy.
bool ZAVFirmServiceAgent3::IsBusy() const { return job_ && job_->IsRunning(); }

// The steps write into answer and the done callback reads it, so both hold the shared pointer.
// Callers check IsBusy first, since the assignment below destroys the previous job.
void ZAVFirmServiceAgent3::RunRequest(std::vector<ZAVSteps::Step> steps, Reply callback,
                                      const std::shared_ptr<QJsonObject> &answer)
{
    // An ended job may still be inside its done callback (the caller asking again from its
    // answer); it touches nothing of itself after the callback, so it may be replaced now.
    job_ = std::make_unique<ZAVJob>(this, [callback, answer](const ZAVJob::Result &end) {
        // Gone with the agent: the request ends unanswered, as the member agents' requests do.
        if (end.end == ZAVJob::End::OwnerGone || !callback)
            return;
        // A successful list request never writes the object, so its caller receives an empty one.
        callback(end.Succeeded(), *answer);
    });
    ZAVSteps::RunJob(*job_, std::move(steps), this);
}

// ---------------------------------------------------------------------------------------------
// Pack lists

void ZAVFirmServiceAgent3::GetConfigInfo(const QStringList &productIdList, Reply callback)
{
    if (IsBusy()) {
        ZAV_LOG(Error) << "one click request refused, another one runs";
        if (callback)
            callback(false, Failure(kBusy, QStringLiteral("one click request already running")));
        return;
    }
    if (productIdList.isEmpty()) {
        ZAV_LOG(Error) << "productIdList size is 0";
        if (callback)
            callback(false, Failure(kNotListed, QStringLiteral("productIdList size is 0")));
        return;
    }
    // A longer list is accepted and its surplus ignored: with set kind 1, three identifiers lead
    // to two steps.
    if (productIdList.size() < PresentMembers()) {
        ZAV_LOG(Error) << QStringLiteral("productIdList size %1 is less than the %2 members of the set")
                              .arg(productIdList.size())
                              .arg(PresentMembers());
        if (callback)
            callback(false, Failure(kNotListed, QStringLiteral("productIdList shorter than the set")));
        return;
    }
    // Only as many as are present now: the list was checked against this count. A failure stops
    // the chain: the members after it are not asked.
    auto answer = std::make_shared<QJsonObject>();
    std::vector<ZAVSteps::Step> steps;
    for (int i = 0; i < PresentMembers(); ++i)
        steps.push_back(ConfigStep(size_t(i), productIdList.at(i), answer));
    RunRequest(std::move(steps), std::move(callback), answer);
}

ZAVSteps::Step ZAVFirmServiceAgent3::ConfigStep(size_t member, const QString &product,
                                                const std::shared_ptr<QJsonObject> &answer)
{
    // Step numbers start at 1, so member 0 runs as step 1.
    return {int(member) + 1, [this, member, product, answer](ZAVSteps::Next next) {
                members_[member].agent->GetConfigInfo(
                    product, life_.Watch().Guard([member, answer, next](bool ok, const QJsonObject &object) {
                        if (!ok) {
                            // Indexed by member, in the order of members_.
                            static const char *const kFailed[] = {"Get Self Config Info failed",
                                                                  "Get Uav Config Info failed",
                                                                  "Get Bs Config Info failed"};
                            ZAV_LOG(Error) << kFailed[member];
                            *answer = object;
                            // The agent's object is stored before this call, because ending the
                            // chain leads to the caller's callback, which reads it.
                            next(ZAVSteps::Answer::Fail());
                            return;
                        }
                        next(ZAVSteps::Answer::Ok());
                    }));
            }};
}

// ---------------------------------------------------------------------------------------------
// Downloads

void ZAVFirmServiceAgent3::GetFirmwareData(const QStringList &versionList, Reply callback)
{
    // Tested before the account is reset, otherwise a refused request would wipe the progress of
    // the running one.
    if (IsBusy()) {
        ZAV_LOG(Error) << "one click request refused, another one runs";
        if (callback)
            callback(false, Failure(kBusy, QStringLiteral("one click request already running")));
        return;
    }
    // Cleared before the versions are checked, so LastProgress() reads 0 even when the request is
    // then refused.
    last_progress_ = 0;
    done_bytes_ = 0;
    total_bytes_ = 0;
    for (Member &m : members_)
        m.size = 0;

    // Read once, so that the length check, the sum of sizes and the steps all work with the same
    // number of members.
    const int taking = PresentMembers();
    if (versionList.size() < taking) {
        ZAV_LOG(Error) << QStringLiteral("version list size %1 is less than the %2 members of the set")
                              .arg(versionList.size())
                              .arg(taking);
        if (callback)
            callback(false, Failure(kNotListed, QStringLiteral("version list shorter than the set")));
        return;
    }
    // Every member's pack must be listed before the first byte is fetched: the account of the
    // overall progress needs all sizes, and a set is upgraded whole or not at all.
    for (int i = 0; i < taking; ++i) {
        Member &m = members_[i];
        const int index = m.agent->FindPackIndex(versionList.at(i));
        if (index < 0) {
            ZAV_LOG(Error) << QStringLiteral("%1 version %2 is not in its pack list").arg(m.key, versionList.at(i));
            if (callback)
                callback(false, Failure(kNotListed, QStringLiteral("%1 version not listed").arg(m.key)));
            return;
        }
        // The size is kept in the member, so the progress account does not need the agent's list
        // again.
        m.size = m.agent->cfg_info_list_[size_t(index)].total_size;
        total_bytes_ += m.size;
    }
    auto answer = std::make_shared<QJsonObject>();
    std::vector<ZAVSteps::Step> steps;
    for (int i = 0; i < taking; ++i)
        steps.push_back(FirmwareStep(size_t(i), versionList.at(i), answer));
    RunRequest(std::move(steps), std::move(callback), answer);
}

ZAVSteps::Step ZAVFirmServiceAgent3::FirmwareStep(size_t member, const QString &version,
                                                  const std::shared_ptr<QJsonObject> &answer)
{
    return {int(member) + 1, [this, member, version, answer](ZAVSteps::Next next) {
                members_[member].agent->GetFirmwareData(
                    version, life_.Watch().Guard([this, member, version, answer, next](bool ok, const QJsonObject &object) {
                        // The answer of the last agent asked is the request's answer.
                        *answer = object;
                        if (!ok) {
                            next(ZAVSteps::Answer::Fail());
                            return;
                        }
                        Member &m = members_[member];
                        // Added only after the member succeeded and before the next step starts,
                        // so the next member's progress begins on top of the finished bytes.
                        done_bytes_ += m.size;
                        // The agent refuses to change its list while it downloads, so the entry is
                        // still there.
                        const int index = m.agent->FindPackIndex(version);
                        // Stores a copy of the whole entry, replacing what an earlier download
                        // left under the same key.
                        if (index >= 0)
                            downloaded_cfg_[m.key] = m.agent->cfg_info_list_[size_t(index)];
                        next(ZAVSteps::Answer::Ok());
                    }));
            }};
}

void ZAVFirmServiceAgent3::OnPushSelfDownloadProgress(uint8_t progress, QString version)
{
    OnProgress(0, progress, version);
}

void ZAVFirmServiceAgent3::OnPushUavDownloadProgress(uint8_t progress, QString version)
{
    OnProgress(1, progress, version);
}

void ZAVFirmServiceAgent3::OnPushBsDownloadProgress(uint8_t progress, QString version)
{
    OnProgress(2, progress, version);
}

// Weighs the member's percentage by its pack size and adds the members already finished. With
// sizes 300 and 100, the first done and the second at 50 percent, this is (300 * 100 + 100 * 50) /
// 400 = 87, rounded down.
void ZAVFirmServiceAgent3::OnProgress(size_t member, uint8_t progress, const QString &version)
{
    // No pack size known: there is no overall share to report.
    if (total_bytes_ == 0)
        return;
    // Capped so that a member never counts for more than its own size.
    const uint64_t percent = std::min<uint64_t>(progress, 100);
    const uint64_t overall =
        std::min<uint64_t>((done_bytes_ * 100 + members_[member].size * percent) / total_bytes_, 100);
    // Only a rise is reported: repeated values and falls, as when an agent's percentage starts
    // again from 0, are dropped. The first value pushed is therefore at least 1.
    if (overall <= last_progress_)
        return;
    // Kept even without an owner, so LastProgress() still advances.
    last_progress_ = uint8_t(overall);
    if (!owner_)
        return;
    // The version is prefixed with the member's key, for example "Uav-" before the aircraft's
    // version, so the receiver can tell whose download is running.
    owner_->PushData(QJsonObject{
        {QStringLiteral("EVENT"), QStringLiteral("push_upgrade_firm_pack_status")},
        {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("step"), 0},
                                              {QStringLiteral("version"), members_[member].key + QLatin1Char('-') + version},
                                              {QStringLiteral("progress"), int(overall)}}}});
}
