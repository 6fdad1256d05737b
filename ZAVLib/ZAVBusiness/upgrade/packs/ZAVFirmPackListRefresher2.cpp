/*
 * Builds the list of firmware packs offered to a device that carries its own pack configuration. A
 * refresh runs as one job of up to four steps: the configurations of the device and its set are
 * read into three records, the modules are queried, the product type configures the agent and
 * decides whether to go on, and the agent fetches the server's packs. BuildPackList then marks
 * those packs against the records. It is static and works on a ListInputs copy, so it needs
 * neither device nor agent. The configuration reads follow one another through callbacks, because
 * they fill the same cfg_buffer_.
 */
#include "ZAVFirmPackListRefresher2.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVDeviceWork.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmDeviceReads.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmwareListCacheMgr.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVSteps.h"
#include "ZAVUtils.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <set>

const MODULE_ID ZAVFirmPackListRefresher2::kAircraftEndpoint(8, 1);
const MODULE_ID ZAVFirmPackListRefresher2::kGogglesEndpoint(28, 1);

namespace {

// Stands for "no version known": it switches off the module check in BuildPackList and is the
// floor from which the latest pack is sought.
const QString kDefaultVersion = QStringLiteral("00.00.0000");

// Trimming keeps stray blanks around a setting from spoiling the exact comparisons made with it.
QString Text(const char *key)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(key))).trimmed();
}

QStringList List(const char *key)
{
    return SplitNameList(Text(key));
}

// The test for an empty setting comes first, so that an unset product does not match a device
// whose name is empty too.
bool Is(const QString &name, const QString &product)
{
    return !product.isEmpty() && name == product;
}

// A version from a dotted text with every field it lacks read as 0.
tagVERSION Build16(const QString &text)
{
    tagVERSION v;
    v.FromString(text, tagVERSION::kBuild16);
    return v;
}

// Same shape as the failures an agent reports, so a caller reads local refusals and server errors
// through the same keys.
QJsonObject Failure(int type, int sub, const QString &message)
{
    return QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", type}, {"ERROR_SUB_CODE", sub},
                       {"ERROR_MESSAGE", message}};
}

} // namespace

// Called at the start of a refresh, so a changed setting takes effect with the next refresh while
// the steps of a running one keep seeing the same values.
ZAVFirmPackListRefresher2::Products ZAVFirmPackListRefresher2::Products::FromKeys()
{
    Products p;
    p.packAt13_1 = List("firm_refresh2_pack_13_1_products");
    p.packAtCamera = List("firm_refresh2_pack_camera_products");
    p.packAtDevice = Text("firm_refresh2_pack_device_product");
    p.noProbe = List("firm_refresh2_no_probe_products");
    p.imageName = List("firm_refresh2_image_name_products");
    p.directList = Text("firm_refresh2_direct_list_product");
    p.cached = List("firm_refresh2_cached_products");
    p.noModuleCheck = Text("firm_refresh2_no_module_check_product");
    p.skipPair = Text("firm_refresh2_skip_pair_product");
    p.serverUrl = Text("firmware_server_base_url");
    return p;
}

ZAVFirmPackListRefresher2::ZAVFirmPackListRefresher2(IZAVUpgradeOwner *owner) : ZAVFirmwarePackListRefresher(owner)
{
}

ZAVFirmPackListRefresher2::~ZAVFirmPackListRefresher2() = default;

// The pointer reaches into the agent's own list and does not keep the agent alive. Use it at once
// and do not store it across a callback.
std::vector<tagFIRM_PACK_CFG_INFO2> *ZAVFirmPackListRefresher2::AgentPackRecords() const
{
    const std::shared_ptr<ZAVFirmServiceAgent2> agent = owner_->PackAgent();
    return agent ? &agent->cfg_info_list_ : nullptr;
}

// BuildPackList, PackObject and MarkLatest must agree on the key style, so the keys that differ
// between the two styles and are needed in several places come from these helpers.
QString ZAVFirmPackListRefresher2::LocalVersionKey(bool newer)
{
    return newer ? QStringLiteral("local_version") : QStringLiteral("LOCAL VERSION");
}

QString ZAVFirmPackListRefresher2::PackListKey(bool newer)
{
    return newer ? QStringLiteral("pack_list") : QStringLiteral("PACKAGE_LIST");
}

QString ZAVFirmPackListRefresher2::StatusKey(bool newer)
{
    return newer ? QStringLiteral("status") : QStringLiteral("VERSION_STATUS");
}

// "total_size" is spelled alike in both key styles. The status passed in is provisional, since
// MarkLatest may overwrite it once the whole list is known.
QJsonObject ZAVFirmPackListRefresher2::PackObject(const tagFIRM_PACK_CFG_INFO2 &pack, bool newer,
                                                  const QString &status)
{
    QJsonObject o;
    o.insert(newer ? "version" : "VERSION", pack.version.text);
    o.insert(newer ? "date" : "RELEASE_DATE", pack.release_date);
    o.insert("total_size", static_cast<qint64>(pack.total_size));
    o.insert(newer ? "type" : "PACKAGE_TYPE", pack.flow);
    o.insert(StatusKey(newer), status);
    return o;
}

void ZAVFirmPackListRefresher2::RefreshFirmPackList(const QString &product, Reply reply)
{
    // A busy device gets "success" without a list, and the previous job and records stay
    // untouched. Callers must therefore not take "success" as proof that a pack list is present.
    if (ZAVDeviceWork(&Attribute()).IsBusy()) {
        if (reply)
            reply(QJsonObject{{"ERROR", "success"}});
        ZAV_LOG(Error) << "no need to refresh pack list!!!";
        return;
    }
    if (IsRefreshing()) {
        ZAV_LOG(Error) << "pack list refresh already running, request refused";
        if (reply)
            reply(Failure(4, 1, QStringLiteral("pack list refresh already running")));
        return;
    }
    // Must come before the steps are put together, because directList decides below which steps
    // the job gets.
    products_ = Products::FromKeys();
    // Shared between the steps and the job's answer. A step has to fill it before it calls next,
    // as the job may end inside that call.
    auto answer = std::make_shared<QJsonObject>();
    // An ended job may still be inside its done callback (the caller refreshing again from the
    // reply); it touches nothing of itself after the callback, so it may be replaced then.
    job_ = AnsweringJob(reply, answer);
    using Next = ZAVSteps::Next;
    // Turns a step's next into a plain Done that reports success and is tied to life_. Step 1 uses
    // it, so missing device packs do not stop the refresh.
    const auto ok = [this](Next next) { return life_.Watch().Guard([next]() { next(ZAVSteps::Answer::Ok()); }); };
    std::vector<ZAVSteps::Step> steps;
    steps.push_back({1, [this, ok](Next next) { GetConnectDevFirmPackCfgInfo(ok(next)); }});
    // One product goes straight to the pack list: no module pass, no product type.
    if (!Is(Attribute().device_name, products_.directList)) {
        // The modules are taken over after the query has ended and before step 3 starts, because
        // BuildPackList later compares them with the pack's entries. Without an enumerator the
        // step goes straight on.
        steps.push_back({2, [this](Next next) {
                             Done passed = life_.Watch().Guard([this, next]() {
                                 TakeModules();
                                 next(ZAVSteps::Answer::Ok());
                             });
                             if (ZAVDeviceInfoEnumerator *enumerator = owner_->Enumerator())
                                 enumerator->QueryAll(passed);
                             else
                                 passed();
                         }});
        // An unreleased device ends the job here with codes 4 and 10, so the server is not asked
        // for its list.
        steps.push_back({3, [this, answer](Next next) {
                             GetConnectDevProductType(life_.Watch().Guard([this, answer, next](bool released) {
                                 if (ApplyProductType(released)) {
                                     next(ZAVSteps::Answer::Ok());
                                     return;
                                 }
                                 ZAV_LOG(Error) << "not release device!!!";
                                 *answer = QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}};
                                 next(ZAVSteps::Answer::Fail());
                             }));
                         }});
    }
    // The method answers through a reply instead of a step result, so its "ERROR" value is
    // translated: "success" passes the step, anything else fails it. The object is kept in both
    // cases and carries the error details.
    steps.push_back({4, [this, product, answer](Next next) {
                         GetFiramwareListFromServer(product, [answer, next](const QJsonObject &object) {
                             *answer = object;
                             next(object.value("ERROR") == "success" ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail());
                         });
                     }});
    ZAVSteps::RunJob(*job_, std::move(steps), nullptr);
}

// Chooses where the own pack is read, then chains the reads of the set behind it. The first
// matching setting wins: a name listed for both (13, 1) and the camera is read from (13, 1), and a
// name found in none of them from (31, 0).
void ZAVFirmPackListRefresher2::GetConnectDevFirmPackCfgInfo(Done done)
{
    const QString &name = Attribute().device_name;
    MODULE_ID target(31, 0);
    if (products_.packAt13_1.contains(name))
        target = MODULE_ID(13, 1);
    else if (products_.packAtCamera.contains(name))
        target = MODULE_ID(1, 0);
    else if (Is(name, products_.packAtDevice))
        target = Attribute().module;

    // The buffer may still hold the bytes of an earlier read, which must not be mixed with the
    // chunks of this one.
    cfg_buffer_.clear();
    const ZAVLifeWatch watch = life_.Watch();
    GetDevFirmPackCfgInfo(target, &own_record_, watch.Guard([this, done]() {
        // The attribute's version is rebuilt from the record's text, and this happens before the
        // probing starts and whether or not the read could be parsed.
        tagVERSION version;
        version.FromString(own_record_.version.text, tagVERSION::kBuild16);
        Attribute().version = version;

        const QString &name = Attribute().device_name;
        // The set is probed just for names containing "_rc" that are not in noProbe. Other devices
        // are finished after their own pack.
        if (!name.contains(QLatin1String("_rc")) || products_.noProbe.contains(name)) {
            done();
            return;
        }
        // The aircraft, and only after it the goggles: a member that does not answer its version
        // is not read, and its record keeps what it held. Without an aircraft nobody else is asked.
        const ZAVLifeWatch inner = life_.Watch();
        // Both outcomes of the goggles probe lead to done. The aircraft probe below leads to this
        // function when it was read and straight to done when it was silent, so one path runs to
        // its end and done is called once.
        Done goggles =
            inner.Guard([this, done]() { ProbeMember(goggles_, &goggles_record_, kWithThirdMember, done, done); });
        ProbeMember(aircraft_, &aircraft_record_, kWithAircraft, goggles, done);
    }));
}

// The version request serves as a sign of life: its content is ignored, and any successful answer
// starts the configuration read. An error answer counts as silence, just like a time-out.
void ZAVFirmPackListRefresher2::ProbeMember(const MODULE_ID &member, tagFIRM_PACK_CFG_INFO2 *record, int kind,
                                            Done read, Done silent)
{
    const ZAVLifeWatch watch = life_.Watch();
    Callbacks<tagDEVICE_VERSION_INFO> c;
    // std::max relies on the kinds being numbered in rising order, with kWithThirdMember above
    // kWithAircraft above kDeviceAlone. Keep that order when a kind is added.
    c.success = watch.Guard([this, member, record, kind, read](const tagDEVICE_VERSION_INFO &) {
        // The set kind only ever rises: a member seen once keeps counting.
        set_kind_ = std::max(set_kind_, kind);
        cfg_buffer_.clear();
        GetDevFirmPackCfgInfo(member, record, read);
    });
    c.failure = watch.Guard([silent](int, const tagDEVICE_VERSION_INFO *) { silent(); });
    c.timeout = watch.Guard([silent]() { silent(); });
    tagDEVICE_ATTRIBUTE &a = Attribute();
    ZAVGeneralCommandSet(a.sender, member, a.cmd_io, watch.Hook()).GetDeviceVersion(c, kMemberTries, kMemberTimeoutMs);
}

// The caller has to clear cfg_buffer_ first. The read asks for chunks of kChunkBytes and is
// bounded by max_config_bytes_; done follows whether or not a record could be parsed.
void ZAVFirmPackListRefresher2::GetDevFirmPackCfgInfo(MODULE_ID target, tagFIRM_PACK_CFG_INFO2 *record, Done done)
{
    const ZAVLifeWatch watch = life_.Watch();
    ZAVFirmDeviceReads::ReadFirmPackRecord(&Attribute(), watch, target, &cfg_buffer_,
                                           {kChunkBytes, max_config_bytes_, kCfgTries, kCfgTimeoutMs}, record,
                                           watch.Guard([this, done](bool parsed) {
                                               // This also runs after an aircraft or goggles read.
                                               // SetImageName looks at own_record_ alone, so the
                                               // repetition gives the same result.
                                               if (parsed)
                                                   SetImageName();
                                               done();
                                           }));
}

// Derives the image name from the own pack version for the listed products. "03.00.0123" matches
// the first pattern and "02.01.0500" the second, while "04.00.0000" matches neither and leaves
// both image fields as they were.
void ZAVFirmPackListRefresher2::SetImageName()
{
    tagDEVICE_ATTRIBUTE &a = Attribute();
    if (!products_.imageName.contains(a.device_name))
        return;
    // The patterns are matched as written, dots included.
    static const QRegularExpression v3(QRegularExpression::anchoredPattern(QStringLiteral("03.00.0[0-9][0-9][0-9]")));
    static const QRegularExpression v2(
        QRegularExpression::anchoredPattern(QStringLiteral("02.[0-9][0-9].[0-9][0-9][0-9][0-9]")));
    // The patterns are anchored, so a longer text such as "03.00.01234" does not match.
    const QString &version = own_record_.version.text;
    if (v3.match(version).hasMatch()) {
        a.has_image_name = 1;
        a.image_name = QStringLiteral("jk-v1-qa170");
    } else if (v2.match(version).hasMatch()) {
        a.has_image_name = 1;
        a.image_name = QStringLiteral("jk-v1-qa114b");
    }
}

void ZAVFirmPackListRefresher2::GetConnectDevProductType(std::function<void(bool)> done)
{
    ZAVFirmDeviceReads::GetConnectDevProductType(&Attribute(), life_.Watch(), kTypeTries, kTypeTimeoutMs, std::move(done));
}

// The agent is configured for an unreleased device as well. The flag is handed back unchanged so
// that the step can configure and test in one call.
bool ZAVFirmPackListRefresher2::ApplyProductType(bool released)
{
    ConfigureAgentForType(released, products_.serverUrl, QStringLiteral(",添加--test_server切换至内网固件服务器"));
    return released;
}

// Asks the current agent for the product's packs and answers with the finished list or a failure.
// It expects the own pack to have been read before, since that version goes along with the
// request.
void ZAVFirmPackListRefresher2::GetFiramwareListFromServer(const QString &product, Reply reply)
{
    // Held as a shared pointer, so the agent lives through both calls below even if the owner
    // replaces it meanwhile.
    std::shared_ptr<ZAVFirmwareServiceAgent> agent = owner_->CurrentAgent();
    if (!agent) {
        ZAV_LOG(Error) << "no firmware service agent, pack list not asked";
        Finish(reply, Failure(4, 1, QStringLiteral("no firmware service agent")));
        return;
    }
    // The server learns the version of the pack the device itself reported.
    agent->SetFetchListDeviceInfo(
        std::make_shared<UpgradeFetchListDeviceInfo>(GetFetchListDeviceInfo(own_record_.version.text)));

    const ZAVLifeWatch watch = life_.Watch();
    agent->GetConfigInfo(product, watch.Guard([this, product, reply](bool ok, const QJsonObject &object) {
        if (!ok) {
            QJsonObject answer = object;
            // The default of -1 matters: a missing sub code would otherwise read as 0 and pass for
            // this kind of error.
            if (answer.value("ERROR_TYPE_CODE").toInt(-1) == 2 && answer.value("ERROR_SUB_CODE").toInt(-1) == 0) {
                const QJsonValue r = answer.value("reply");
                // The reply may be a string or a JSON value. The latter is written out as compact
                // text so that both can be logged the same way.
                const QString text = r.isString() ? r.toString()
                                                  : QString::fromUtf8(QJsonDocument::fromVariant(r.toVariant())
                                                                          .toJson(QJsonDocument::Compact));
                ZAV_LOG(Error) << QStringLiteral("Get Config Info reply: %1").arg(LogExcerpt(text));
            }
            Finish(reply, FailureAnswer(answer));
            return;
        }
        const QJsonObject list = GenerateFirmPackListInfo();
        // The newer style nests the list under "VALUE", the older one spreads its keys over the
        // top level. "ERROR" stands at the top level in both.
        QJsonObject answer = IsNewerStyle() ? QJsonObject{{"VALUE", list}} : list;
        answer.insert("ERROR", "success");
        // Compared with the product asked for, not with the device name. The finished answer and
        // the agent's raw records are stored under the same product, and LoadFirmPackListFromCache
        // later fetches the records.
        if (products_.cached.contains(product)) {
            ZAVFirmwareListCacheMgr &cache = ZAVFirmwareListCacheMgr::Instance();
            cache.SetFirmwareList(product, answer);
            if (const std::vector<tagFIRM_PACK_CFG_INFO2> *records = AgentPackRecords())
                cache.SetCfgInfoList(product, *records);
        }
        Finish(reply, answer);
    }));
}

// Copies the present state into ListInputs. Without a pack agent the packs stay empty, and the
// result is an object with the local version and an empty list.
QJsonObject ZAVFirmPackListRefresher2::GenerateFirmPackListInfo()
{
    ListInputs in;
    in.own = own_record_;
    in.aircraft = aircraft_record_;
    in.goggles = goggles_record_;
    in.setKind = set_kind_;
    in.modules = module_table_;
    if (const std::vector<tagFIRM_PACK_CFG_INFO2> *records = AgentPackRecords())
        in.packs = *records;
    in.deviceName = Attribute().device_name;
    in.newer = IsNewerStyle();
    in.countryType = AppModelValue("country_type");
    in.noModuleCheck = products_.noModuleCheck;
    in.skipPair = products_.skipPair;
    return BuildPackList(in);
}

// Works in three stages: find the oldest pack of the set, compare its modules with the running
// ones, then filter and mark the server's packs. The first two must come first, because the
// marking depends on the chosen pack and on the trailing "-" of the local text.
QJsonObject ZAVFirmPackListRefresher2::BuildPackList(const ListInputs &in)
{
    const bool newer = in.newer;
    const QString &name = in.deviceName;
    const QString localKey = LocalVersionKey(newer);
    QJsonObject out;

    // The oldest pack of the set stands for the device: its anti-rollback values and modules.
    tagFIRM_PACK_CFG_INFO2 local = in.own;
    // With own 3, aircraft 2 and goggles 1 the goggles' record is taken, provided the set includes
    // a third member. On equal versions the earlier record stays, so the own pack wins a tie.
    if (in.setKind != kDeviceAlone) {
        if (in.aircraft.version.packed < local.version.packed)
            local = in.aircraft;
        if (in.setKind == kWithThirdMember && in.goggles.version.packed < local.version.packed)
            local = in.goggles;
    }
    // The text names the members of the set with their own versions, although the comparisons
    // below use the oldest one.
    QString localText = in.own.version.text;
    if (in.setKind != kDeviceAlone) {
        localText =
            QStringLiteral(" RC-") + in.own.version.text + QStringLiteral(" && UAV-") + in.aircraft.version.text;
        if (in.setKind == kWithThirdMember)
            localText += QStringLiteral(" && GL-") + in.goggles.version.text;
    }

    // Without a known pack version there is nothing to measure the modules against, so the check
    // is left out.
    if (!Is(name, in.noModuleCheck) && local.version.text != kDefaultVersion) {
        // The additions go into a copy, because appending to the vector the loop walks through
        // would invalidate its iterators.
        std::vector<FirmPackModule> entries = local.modules;
        for (const FirmPackModule &m : local.modules) {
            if (m.module_id.type != 12 || !m.file_name.endsWith(QLatin1String("ni100.pro.fw.sig")))
                continue;
            // One file of the pack serves the four speed controllers (12, 0) to (12, 3).
            for (int i = 0; i < 4; ++i) {
                FirmPackModule copy = m;
                copy.module_id.index = i;
                // The first ten characters are replaced by a prefix of equal length: for i = 2 it
                // is "qa149_1202", followed by the rest of the old name from position 10 on.
                copy.file_name = QStringLiteral("qa149_120%1").arg(i) + m.file_name.mid(10);
                entries.push_back(copy);
            }
        }
        // The original entry stays beside its copies, so one module can be compared twice. The set
        // absorbs that, and just its being empty or not matters in the end.
        std::set<MODULE_ID> mixed;
        const bool skipPair = Is(name, in.skipPair);
        for (const FirmPackModule &e : entries) {
            if (skipPair && ((e.module_id.type == 6 && e.module_id.index == 0) ||
                             (e.module_id.type == 13 && e.module_id.index == 1)))
                continue;
            // A module that is not in the table cannot be compared and does not count as outdated.
            const auto found = in.modules.find(e.module_id);
            if (found == in.modules.end())
                continue;
            const tagMODULE_INFO &module = found->second;
            // An equal or newer module passes. One module at 5 where the pack names 6 is enough to
            // add the "-".
            if (module.appVersion.packed < e.version.packed) {
                ZAV_LOG_AS("ZAVFirmPackListRefresher2", Info) << QStringLiteral("%1(%2:%3) Cur: %4, Dst: %5")
                                                                     .arg(module.displayName,
                                                                          QString::number(module.module.type),
                                                                          QString::number(module.module.index),
                                                                          module.appVersion.text, e.version.text);
                mixed.insert(found->first);
            }
        }
        // The "-" is more than display: the marking below looks for it at the end of the text, so
        // nothing may be appended after it.
        if (!mixed.empty())
            localText += QLatin1Char('-');
    }
    out.insert(localKey, localText);

    // Stays at the floor when no pack is higher than the local one.
    tagVERSION latest = Build16(kDefaultVersion);
    QJsonArray packs;
    for (const tagFIRM_PACK_CFG_INFO2 &p : in.packs) {
        // The limit comes from the oldest pack of the set. With a local value of 5, a pack with 4
        // is dropped and one with 5 stays.
        if (p.antirollback < local.antirollback) {
            ZAV_LOG_AS("ZAVFirmPackListRefresher2", Warning) << p.version.text << " has small antirollback value!!!";
            ZAV_LOG_TO("ZAVFirmPackListRefresher2", "upgrade", Debug)
                << QStringLiteral("防回滚生效，列表不会显示低版本%1固件").arg(p.version.text);
            continue;
        }
        // The country limit applies just when the pack, the local pack and the application model
        // name the same country. If one of them differs, a smaller value does not exclude the
        // pack.
        if (p.country_antirollback < local.country_antirollback && p.country == local.country &&
            p.country == in.countryType) {
            ZAV_LOG_AS("ZAVFirmPackListRefresher2", Warning)
                << p.version.text << " has small country-antirollback value!!!";
            continue;
        }
        // Names ending in "gl" are offered just the packs that have such a group.
        if (name.endsWith(QLatin1String("gl")) && !p.has_gl_group)
            continue;
        QString status = QStringLiteral("current");
        // A device with a module older than its own pack takes its own version again as an upgrade.
        const bool raise = p.version.packed > local.version.packed ||
                           (p.version.packed == local.version.packed && localText.endsWith(QLatin1Char('-')));
        // With local version 2, packs 1, 2, 3 and 4 become "lower", "current", "higher" and
        // "higher", and latest ends at 4. If the local text ends in "-", pack 2 turns "higher" as
        // well and would be the latest if 3 and 4 were absent.
        if (raise) {
            status = QStringLiteral("higher");
            if (p.version.packed > latest.packed)
                latest = p.version;
        } else if (p.version.packed < local.version.packed) {
            status = QStringLiteral("lower");
        }
        packs.append(PackObject(p, newer, status));
    }
    // Has to wait for the end of the loop, because a later pack may still raise latest.
    MarkLatest(packs, newer, latest.text);
    out.insert(PackListKey(newer), packs);
    return out;
}

// Matches by version text, so several packs sharing that text are marked alike.
void ZAVFirmPackListRefresher2::MarkLatest(QJsonArray &packs, bool newer, const QString &latest)
{
    const QString statusKey = StatusKey(newer);
    const QString versionKey = newer ? QStringLiteral("version") : QStringLiteral("VERSION");
    for (int i = 0; i < packs.size(); ++i) {
        // toObject returns a copy, so the changed object has to be written back into the array.
        QJsonObject o = packs[i].toObject();
        if (o.value(versionKey).toString() == latest) {
            o.insert(statusKey, QStringLiteral("latest"));
            packs[i] = o;
        }
    }
}

// When the cache has no records for the product or there is no pack agent, the call changes
// nothing.
void ZAVFirmPackListRefresher2::LoadFirmPackListFromCache(const QString &product)
{
    std::vector<tagFIRM_PACK_CFG_INFO2> list;
    if (!ZAVFirmwareListCacheMgr::Instance().GetCfgInfoList(product, list))
        return;
    if (const std::shared_ptr<ZAVFirmServiceAgent2> agent = owner_->PackAgent())
        agent->SetCfgInfoList(list);
}
