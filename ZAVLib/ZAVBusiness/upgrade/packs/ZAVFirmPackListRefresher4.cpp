/*
 * Builds one device list for a linked set of devices: the connected device itself, then an
 * aircraft and a base station if they answer, each with its local and newest version.
 * GetDeviceList runs four steps in order: read the local records, ask the product type, have the
 * agent fetch its configuration, then query the payload modules and assemble the answer. The steps
 * share the records, set_kind_ and cfg_buffer_, so one list is made at a time. Assembling the list
 * also stores the newest version texts, which GetLatestFirmwareData later hands to the agent for
 * download.
 */
#include "ZAVFirmPackListRefresher4.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmDeviceReads.h"
#include "ZAVFirmServiceAgent3.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVJob.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>

const MODULE_ID ZAVFirmPackListRefresher4::kAircraftEndpoint(8, 1);
const MODULE_ID ZAVFirmPackListRefresher4::kBaseStationEndpoint(26, 1);
const MODULE_ID ZAVFirmPackListRefresher4::kSelfCfgEndpoint(31, 0);

namespace {

// The gimbal payloads of the aircraft that the one-click upgrade serves, by the hardware text of
// their version answer, compared exactly.
const char *const kPayloadCodes[] = {"EH100", "EH107", "EH114"};
// Queried afresh for each device list; BuildDeviceList compares the hardware text of those that
// answered with kPayloadCodes.
const MODULE_ID kPayloadModules[] = {MODULE_ID(4, 0), MODULE_ID(4, 2)};

// Failures raised in this code use type 4 and sub code 1, so just the message tells them apart. A
// finished list has "ERROR" set to "success" and its content under "VALUE".
QJsonObject Failure(int type, int sub, const QString &message)
{
    return QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", type}, {"ERROR_SUB_CODE", sub},
                       {"ERROR_MESSAGE", message}};
}

} // namespace

// Looks the attribute up on each call, so a device record that appears later is picked up. Without
// an owner or a record the result is a default MODULE_ID.
MODULE_ID ZAVFirmPackListRefresher4::ProbeOwner::HostEndpoint() const
{
    const tagDEVICE_ATTRIBUTE *a = owner_ ? owner_->DeviceAttribute() : nullptr;
    return a ? a->sender : MODULE_ID();
}

// Null while there is no owner or no device record; Enumerator() compares this value to notice a
// changed link.
std::shared_ptr<ZAVCmdIo> ZAVFirmPackListRefresher4::ProbeOwner::CmdIo() const
{
    const tagDEVICE_ATTRIBUTE *a = owner_ ? owner_->DeviceAttribute() : nullptr;
    return a ? a->cmd_io : nullptr;
}

// The enumerator gets the address of probe_owner_, a member, so it must not be used beyond this
// object's life. enumerator_io_ remembers the link it was made on, for the comparison in
// Enumerator().
ZAVFirmPackListRefresher4::ZAVFirmPackListRefresher4(IZAVUpgradeOwner *owner)
    : ZAVFirmwarePackListRefresher(owner), probe_owner_(owner)
{
    enumerator_ = std::make_shared<ZAVDeviceInfoEnumerator>(&probe_owner_);
    enumerator_io_ = probe_owner_.CmdIo();
}

// Pending callbacks capture this, so the token guarding them is revoked before any member is
// destroyed.
ZAVFirmPackListRefresher4::~ZAVFirmPackListRefresher4() { life_.Revoke(); }

// Can be null, and is asked for again at each use rather than kept; the callers here check it
// first.
std::shared_ptr<ZAVFirmServiceAgent3> ZAVFirmPackListRefresher4::Agent() const { return owner_->OneClickAgent(); }

ZAVDeviceInfoEnumerator &ZAVFirmPackListRefresher4::Enumerator()
{
    // The enumerator takes the link once, when it is made; a device record that got its link
    // only after this refresher was made gets an enumerator on that link.
    if (probe_owner_.CmdIo() != enumerator_io_) {
        enumerator_ = std::make_shared<ZAVDeviceInfoEnumerator>(&probe_owner_);
        enumerator_io_ = probe_owner_.CmdIo();
    }
    return *enumerator_;
}

// Always answers with a failure, so a caller using the base interface still gets a reply instead
// of waiting.
void ZAVFirmPackListRefresher4::RefreshFirmPackList(const QString &, Reply reply)
{
    ZAV_LOG(Error) << "one click refresher has no pack list, use GetDeviceList";
    if (reply)
        reply(Failure(4, 1, QStringLiteral("one click refresher has no pack list")));
}

void ZAVFirmPackListRefresher4::LoadFirmPackListFromCache(const QString &) {}

bool ZAVFirmPackListRefresher4::IsBusy() const { return job_ && job_->IsRunning(); }

// ---------------------------------------------------------------------------------------------
// The device list

void ZAVFirmPackListRefresher4::GetDeviceList(const QStringList &productIds, Reply reply)
{
    // A second run would overwrite the records, set_kind_ and cfg_buffer_ that the running one
    // still uses, so it is refused and the running job is left untouched.
    if (IsBusy()) {
        ZAV_LOG(Error) << "device list already being made, request refused";
        if (reply)
            reply(Failure(4, 1, QStringLiteral("device list already being made")));
        return;
    }
    // Shared by the steps and the job: a step writes its result or failure here before it calls
    // next.
    auto answer = std::make_shared<QJsonObject>();
    // An ended job may still be inside its done callback (the caller asking again from the
    // reply); it touches nothing of itself after the callback, so it may be replaced now.
    job_ = AnsweringJob(reply, answer);
    ZAVSteps::RunJob(*job_, DeviceListSteps(productIds, answer), nullptr);
}

// The order matters: step 4 compares the records read in step 1 with the lists the agent holds
// after step 3.
std::vector<ZAVSteps::Step> ZAVFirmPackListRefresher4::DeviceListSteps(const QStringList &productIds,
                                                                       const std::shared_ptr<QJsonObject> &answer)
{
    using Next = ZAVSteps::Next;
    using Answer = ZAVSteps::Answer;
    std::vector<ZAVSteps::Step> steps;
    // Always ends Ok, because the read chain reports no result; a member that does not answer
    // shortens the list instead of failing it.
    steps.push_back({1, [this](Next next) {
                         GetConnectDevFirmPackCfgInfo(life_.Watch().Guard([next]() { next(Answer::Ok()); }));
                     }});
    // The released flag is just logged; it changes neither the later steps nor the answer.
    steps.push_back({2, [this](Next next) {
                         GetConnectDevProductType(life_.Watch().Guard([next](bool released) {
                             ZAV_LOG(Info) << QStringLiteral("Release Product: %1").arg(released ? 1 : 0);
                             next(Answer::Ok());
                         }));
                     }});
    steps.push_back({3, [this, productIds, answer](Next next) {
                         const std::shared_ptr<ZAVFirmServiceAgent3> agent = Agent();
                         if (!agent) {
                             ZAV_LOG(Error) << "no one click agent, pack lists not asked";
                             *answer = Failure(4, 1, QStringLiteral("no one click agent"));
                             next(Answer::Fail());
                             return;
                         }
                         agent->GetConfigInfo(productIds, life_.Watch().Guard([answer, next](bool ok, const QJsonObject &object) {
                             if (!ok) {
                                 *answer = FailureAnswer(object);
                                 next(Answer::Fail());
                                 return;
                             }
                             next(Answer::Ok());
                         }));
                     }});
    steps.push_back({4, [this, answer](Next next) {
                         ZAVDeviceInfoEnumerator &enumerator = Enumerator();
                         // The enumerator is reused between lists, so the modules of an earlier
                         // list are dropped before the two are added.
                         enumerator.ClearModules();
                         for (const MODULE_ID &m : kPayloadModules)
                             enumerator.AddModule(m, QString());
                         // The list is built in this callback because the payload entries need the
                         // modules' answers.
                         enumerator.QueryAll(life_.Watch().Guard([this, answer, next]() {
                             *answer = QJsonObject{{"VALUE", BuildDeviceList()}, {"ERROR", "success"}};
                             next(Answer::Ok());
                         }));
                     }});
    return steps;
}

// Besides the entry itself, sets latest to the newest version text, which is how the latest_
// members get filled. Without an agent the list is empty, and the newest version, owner and date
// come from a default record.
QJsonObject ZAVFirmPackListRefresher4::MemberEntry(int type, const QString &key, const tagFIRM_PACK_CFG_INFO2 &record,
                                                   QString &latest)
{
    const std::shared_ptr<ZAVFirmServiceAgent3> agent = Agent();
    const std::vector<tagFIRM_PACK_CFG_INFO2> list = agent ? agent->GetDevicePackList(key)
                                                           : std::vector<tagFIRM_PACK_CFG_INFO2>();
    const tagFIRM_PACK_CFG_INFO2 newest = GetLatestVersion(list, record);
    latest = newest.version.text;
    return QJsonObject{{"type", type},
                       {"owner", newest.flow},
                       {"local_ver", record.version.text},
                       {"latest_ver", newest.version.text},
                       {"date", newest.release_date}};
}

QJsonObject ZAVFirmPackListRefresher4::BuildDeviceList()
{
    QJsonArray list;
    list.append(MemberEntry(kSelfEntry, ZAVFirmServiceAgent3::kSelfKey, self_record_, latest_self_version_));
    // The kinds are ordered, each including the smaller ones, so >= adds members step by step:
    // kWithThirdMember passes both this test and the later one.
    if (set_kind_ >= kWithAircraft) {
        // Made before the payload entries but appended after them. With one known payload and a
        // full set the order is self, payload, aircraft, base station.
        const QJsonObject aircraft =
            MemberEntry(kAircraftEntry, ZAVFirmServiceAgent3::kAircraftKey, aircraft_record_, latest_uav_version_);
        for (const tagMODULE_INFO &m : Enumerator().Modules()) {
            if (!m.answered)
                continue;
            for (const char *code : kPayloadCodes) {
                if (m.hardwareText == QLatin1String(code)) {
                    list.append(QJsonObject{{"type", kPayloadEntry}});
                    // A module adds at most one payload entry.
                    break;
                }
            }
        }
        list.append(aircraft);
    }
    if (set_kind_ >= kWithThirdMember)
        list.append(MemberEntry(kBaseStationEntry, ZAVFirmServiceAgent3::kBaseKey, bs_record_, latest_bs_version_));
    return QJsonObject{{"device_list", list}};
}

// Returns the entry with the highest packed version among those the device may take, or a default
// record when none qualifies. The local version is not compared, so the result can equal the local
// version or be older.
tagFIRM_PACK_CFG_INFO2 ZAVFirmPackListRefresher4::GetLatestVersion(const std::vector<tagFIRM_PACK_CFG_INFO2> &list,
                                                                   tagFIRM_PACK_CFG_INFO2 local) const
{
    tagFIRM_PACK_CFG_INFO2 best;
    const QString countryType = AppModelValue("country_type");
    for (const tagFIRM_PACK_CFG_INFO2 &entry : list) {
        // An equal value passes: with a local value of 3, an entry with 2 is skipped and one with
        // 3 is kept.
        if (entry.antirollback < local.antirollback) {
            ZAV_LOG(Warning) << entry.version.text << " has small antirollback value!!!";
            continue;
        }
        // The country value counts only when the entry, the device and the application setting all
        // name the same country. With local 2 and entry 1 the entry is skipped if all three match,
        // but kept if the setting differs.
        if (entry.country_antirollback < local.country_antirollback && entry.country == local.country &&
            entry.country == countryType) {
            ZAV_LOG(Warning) << entry.version.text << " has small country-antirollback value!!!";
            continue;
        }
        // Strictly greater, so of two entries with the same packed version the first in the list
        // wins.
        if (entry.version.packed > best.version.packed)
            best = entry;
    }
    return best;
}

// Works from what the last BuildDeviceList left behind, so GetDeviceList has to finish first.
void ZAVFirmPackListRefresher4::GetLatestFirmwareData(Answer callback)
{
    const std::shared_ptr<ZAVFirmServiceAgent3> agent = Agent();
    if (!agent) {
        ZAV_LOG(Error) << "no one click agent, nothing downloaded";
        if (callback)
            callback(false, Failure(4, 1, QStringLiteral("no one click agent")));
        return;
    }
    // Before any device list there is no newest version: nothing to download.
    if (latest_self_version_.isEmpty()) {
        ZAV_LOG(Error) << "no device list yet, nothing downloaded";
        if (callback)
            callback(false, Failure(4, 1, QStringLiteral("no device list yet")));
        return;
    }
    // One to three texts, in the order self, aircraft, base station, following set_kind_ as the
    // list does.
    QStringList versions{latest_self_version_};
    if (set_kind_ >= kWithAircraft)
        versions << latest_uav_version_;
    if (set_kind_ >= kWithThirdMember)
        versions << latest_bs_version_;
    agent->GetFirmwareData(versions, std::move(callback));
}

// ---------------------------------------------------------------------------------------------
// Device dialogue

void ZAVFirmPackListRefresher4::GetConnectDevFirmPackCfgInfo(Done done)
{
    cfg_buffer_.clear();
    const ZAVLifeWatch watch = life_.Watch();
    GetDevFirmPackCfgInfo(kSelfCfgEndpoint, &self_record_, watch.Guard([this, done]() {
        // The device attribute takes its version from the record just read, so this must wait for
        // the read to end.
        tagVERSION version;
        version.FromString(self_record_.version.text, tagVERSION::kBuild16);
        Attribute().version = version;

        // Only a remote controller has a set behind it; the name is matched as written.
        if (!Attribute().device_name.endsWith(QLatin1String("rc"))) {
            done();
            return;
        }
        const ZAVLifeWatch inner = life_.Watch();
        ProbeMember(uav_module_, inner.Guard([this, done](Probe outcome) { OnAircraftProbe(outcome, done); }));
    }));
}

void ZAVFirmPackListRefresher4::OnAircraftProbe(Probe outcome, const Done &done)
{
    if (outcome != Probe::Answered) {
        // Without an aircraft the set is the controller alone, whatever answered before.
        set_kind_ = kDeviceAlone;
        ZAV_LOG(Info) << (outcome == Probe::TimedOut ? "one click upgrade get uav version timeout"
                                                     : "one click upgrade get uav version failure");
        done();
        return;
    }
    // Set before the base station is probed, so a base station that stays silent leaves the set at
    // controller and aircraft.
    set_kind_ = kWithAircraft;
    ZAV_LOG(Info) << "one click upgrade connect rc-uav";
    cfg_buffer_.clear();
    const ZAVLifeWatch watch = life_.Watch();
    GetDevFirmPackCfgInfo(uav_module_, &aircraft_record_, watch.Guard([this, done]() {
        const ZAVLifeWatch inner = life_.Watch();
        ProbeMember(bs_module_, inner.Guard([this, done](Probe outcome) { OnBaseStationProbe(outcome, done); }));
    }));
}

// A missing base station is no error: done still runs, and the list is made without it.
void ZAVFirmPackListRefresher4::OnBaseStationProbe(Probe outcome, const Done &done)
{
    if (outcome != Probe::Answered) {
        ZAV_LOG(Info) << (outcome == Probe::TimedOut ? "one click upgrade get bs version timeout"
                                                     : "one click upgrade get bs version failure");
        done();
        return;
    }
    set_kind_ = kWithThirdMember;
    ZAV_LOG(Info) << "one click upgrade connect rc-uav-bs";
    cfg_buffer_.clear();
    GetDevFirmPackCfgInfo(bs_module_, &bs_record_, done);
}

// Asks for the version merely to learn whether the member is there; the version itself is dropped.
// The three callbacks share one copy of outcome.
void ZAVFirmPackListRefresher4::ProbeMember(const MODULE_ID &member, std::function<void(Probe)> outcome)
{
    auto once = std::make_shared<std::function<void(Probe)>>(std::move(outcome));
    const ZAVLifeWatch watch = life_.Watch();
    Callbacks<tagDEVICE_VERSION_INFO> c;
    c.success = watch.Guard([once](const tagDEVICE_VERSION_INFO &) { (*once)(Probe::Answered); });
    c.failure = watch.Guard([once](int, const tagDEVICE_VERSION_INFO *) { (*once)(Probe::Failed); });
    c.timeout = watch.Guard([once]() { (*once)(Probe::TimedOut); });
    tagDEVICE_ATTRIBUTE &a = Attribute();
    // The command set is a temporary that is gone after this statement, so the outcome has to
    // travel in the callbacks.
    ZAVGeneralCommandSet(a.sender, member, a.cmd_io, watch.Hook()).GetDeviceVersion(c, kProbeTries, kProbeTimeoutMs);
}

// The caller clears cfg_buffer_ beforehand. The success flag is dropped, so done also follows a
// failed read and the chain goes on. The record is written later, so it must point to something
// that outlives the call, here a member.
void ZAVFirmPackListRefresher4::GetDevFirmPackCfgInfo(MODULE_ID target, tagFIRM_PACK_CFG_INFO2 *record, Done done)
{
    const ZAVLifeWatch watch = life_.Watch();
    ZAVFirmDeviceReads::ReadFirmPackRecord(&Attribute(), watch, target, &cfg_buffer_,
                                           {kChunkBytes, max_config_bytes_, kCfgTries, kCfgTimeoutMs}, record,
                                           watch.Guard([done](bool) { done(); }));
}

// Uses the same tries and time-out as ProbeMember.
void ZAVFirmPackListRefresher4::GetConnectDevProductType(std::function<void(bool)> done)
{
    ZAVFirmDeviceReads::GetConnectDevProductType(&Attribute(), life_.Watch(), kProbeTries, kProbeTimeoutMs, std::move(done));
}
