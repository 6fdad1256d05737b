/*
 * Refreshes the pack list of devices whose local version comes from a request or from a module,
 * with no pack configuration read from the device. After the module query the job takes one of two
 * ways. The version pass asks the central boards for the pack version, then the product type, then
 * the agent's list, and marks the packs against the local version. The payload-kit pass picks one
 * answered module, asks for product type and payload pack version side by side, and reports a
 * single suitable pack. Both ways store a failure or a list through the same reply, and key names
 * and marking are shared with ZAVFirmPackListRefresher2.
 */
#include "ZAVFirmPackListRefresher3.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmDeviceReads.h"
#include "ZAVFirmPackListRefresher2.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVJob.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVModkitCommandSet.h"
#include "ZAVSteps.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// The local version when nobody reports one, the floor for the latest pack, and the sign in
// BaylinkPackInfo that no pack was chosen.
const QString kDefaultVersion = QStringLiteral("00.00.0000");

QString Text(const char *key)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(key))).trimmed();
}

// An unset product matches no device, so its special way stays switched off.
bool Is(const QString &name, const QString &product)
{
    return !product.isEmpty() && name == product;
}

tagVERSION Build16(const QString &text)
{
    tagVERSION v;
    v.FromString(text, tagVERSION::kBuild16);
    return v;
}

} // namespace

ZAVFirmPackListRefresher3::ZAVFirmPackListRefresher3(IZAVUpgradeOwner *owner) : ZAVFirmwarePackListRefresher(owner)
{
}

ZAVFirmPackListRefresher3::~ZAVFirmPackListRefresher3() = default;

// Points into the agent's list without keeping the agent alive, so it is meant for immediate use.
const std::vector<tagFIRM_PACK_CFG_INFO2> *ZAVFirmPackListRefresher3::AgentPackRecords() const
{
    const std::shared_ptr<ZAVFirmServiceAgent2> agent = owner_->PackAgent();
    return agent ? &agent->cfg_info_list_ : nullptr;
}

bool ZAVFirmPackListRefresher3::IsRefreshing() const { return job_ && job_->IsRunning(); }

// No cached list is taken over here; the agent's records stay as they are.
void ZAVFirmPackListRefresher3::LoadFirmPackListFromCache(const QString &)
{
}

// Refuses a second request while a job runs, because both would share local_version_, product_ and
// the module table. The device name, not the product asked for, selects the payload-kit way.
void ZAVFirmPackListRefresher3::RefreshFirmPackList(const QString &product, Reply reply)
{
    if (IsRefreshing()) {
        ZAV_LOG(Error) << "pack list refresh already running, request refused";
        if (reply)
            reply(QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1},
                              {"ERROR_MESSAGE", "pack list refresh already running"}});
        return;
    }
    // Read again at each accepted refresh and before the choice of the way below, which depends on
    // payloadKit.
    settings_.payloadKit = Text("firm_refresh3_payload_kit_product");
    settings_.gimbalPair = Text("firm_refresh3_gimbal_pair_product");
    settings_.serverUrl = Text("firmware_server_base_url");

    const bool payloadKit = Is(Attribute().device_name, settings_.payloadKit);
    // product_ feeds the pack version request and the gimbal-pair test, both of which belong to
    // the version pass. A payload-kit refresh leaves the former value in place.
    if (!payloadKit)
        product_ = product;
    auto answer = std::make_shared<QJsonObject>();
    // An ended job may still be inside its done callback (the caller refreshing again from the
    // reply); it touches nothing of itself after the callback, so it may be replaced now.
    job_ = AnsweringJob(reply, answer);
    using Next = ZAVSteps::Next;
    std::vector<ZAVSteps::Step> steps;
    // Both ways need the modules' answers, so the query comes first. Without an enumerator the job
    // goes on at once, and the next step deals with the lack of modules.
    steps.push_back({1, [this](Next next) {
                         Done queried = life_.Watch().Guard([next]() { next(ZAVSteps::Answer::Ok()); });
                         if (ZAVDeviceInfoEnumerator *enumerator = owner_->Enumerator())
                             enumerator->QueryAll(queried);
                         else
                             queried();
                     }});
    // The pass answers the refresh, success or failure, through the reply it is handed.
    steps.push_back({2, [this, payloadKit, product, answer](Next next) {
                         const Reply passed = [answer, next](const QJsonObject &object) {
                             *answer = object;
                             // Reports Ok even for a failure object, since the outcome is carried
                             // by "ERROR" in the answer. The answer must be filled before this
                             // call, which may end the job.
                             next(ZAVSteps::Answer::Ok());
                         };
                         if (payloadKit)
                             OnPayloadKitPass(product, passed);
                         else
                             OnVersionPass(product, passed);
                     }});
    ZAVSteps::RunJob(*job_, std::move(steps), nullptr);
}

// The order matters: the modules are taken first because the pack version is asked of the boards
// found in that table, and the product type follows when the local version is settled.
void ZAVFirmPackListRefresher3::OnVersionPass(const QString &product, const Reply &reply)
{
    TakeModules();
    const ZAVLifeWatch watch = life_.Watch();
    GetConnectDevFirmPackCfgInfo(watch.Guard([this, product, reply]() {
        const ZAVLifeWatch inner = life_.Watch();
        GetConnectDevProductType(
            inner.Guard([this, product, reply](bool released) { OnProductType(released, product, reply); }));
    }));
}

// Settles local_version_ in one of two ways, from a module for the gimbal pair or from a central
// board otherwise, and then calls done once.
void ZAVFirmPackListRefresher3::GetConnectDevFirmPackCfgInfo(Done done)
{
    // Without this reset the version of an earlier refresh would survive when no board answers.
    local_version_ = Build16(kDefaultVersion);

    // The table is ordered by module id, so begin() is the module with the lowest id, and its
    // application version stands for the device.
    if (Is(product_, settings_.gimbalPair)) {
        if (!module_table_.empty())
            local_version_.FromNumber(module_table_.begin()->second.appVersion.packed, tagVERSION::kJoined34);
        // The enumerator's modules are replaced by two entries, (4, 0) and (4, 2), set as
        // connected by hand. The version was read before from module_table_, which holds its own
        // copies.
        if (ZAVDeviceInfoEnumerator *enumerator = owner_->Enumerator()) {
            enumerator->ClearModules();
            for (int index : {0, 2}) {
                tagMODULE_INFO &gimbal = enumerator->AddModule(MODULE_ID(4, index), QString());
                gimbal.connected = true;
                gimbal.status = kHandMadeStatus;
            }
        }
        done();
        return;
    }

    // The request starts zeroed and the name is cut to the field's size, so the copy cannot run
    // past it. A shorter name leaves zeros behind it, a name of full length leaves none.
    tagGET_PACK_VERSION request{};
    const QByteArray name = product_.toLocal8Bit().left(int(sizeof(request.bytes)));
    std::memcpy(request.bytes, name.constData(), size_t(name.size()));

    // Every central board is asked; the first answer is taken, and the chain goes on once with it,
    // or without one when none answers.
    struct Join
    {
        int pending = 0;
        bool done = false;
        Done next;
    };
    auto join = std::make_shared<Join>();
    join->next = std::move(done);
    // The flag lets the chain continue once, however many boards report.
    const auto end = [join]() {
        if (!join->done) {
            join->done = true;
            join->next();
        }
    };
    // With three boards that all fail, pending goes 3, 2, 1, 0 and the chain continues with
    // "00.00.0000". A successful answer does not count down, so after one success pending cannot
    // reach 0.
    const auto lost = [join, end]() {
        if (--join->pending == 0)
            end();
    };

    // Central boards are the modules of type 5.
    std::vector<MODULE_ID> boards;
    for (const auto &entry : module_table_) {
        if (entry.first.type == 5)
            boards.push_back(entry.first);
    }
    // With no request sent no callback would come, so the chain has to be continued from here.
    if (boards.empty()) {
        ZAV_LOG(Error) << "GetPackVersion: no central board answered the version pass";
        end();
        return;
    }
    // Set before the first request goes out. A failure arriving while it was still 0 would take it
    // to -1, and the chain would not continue.
    join->pending = int(boards.size());
    const ZAVLifeWatch watch = life_.Watch();
    tagDEVICE_ATTRIBUTE &a = Attribute();
    for (const MODULE_ID &board : boards) {
        Callbacks<tagGET_PACK_VERSION_ACK> c;
        // A later answer is dropped, so local_version_ does not change while the following stages
        // use it.
        c.success = watch.Guard([this, join, end](const tagGET_PACK_VERSION_ACK &ack) {
            if (join->done)
                return;
            local_version_.FromNumber(ack.packageVersion.Value(), tagVERSION::kBuild16);
            end();
        });
        c.failure = watch.Guard([lost](int code, const tagGET_PACK_VERSION_ACK *) {
            ZAV_LOG(Error) << QStringLiteral("GetPackVersion failed!!! Error Code: %1").arg(code);
            lost();
        });
        c.timeout = watch.Guard([lost]() {
            ZAV_LOG(Error) << "GetPackVersion timeout!!!";
            lost();
        });
        ZAVGeneralCommandSet(a.sender, board, a.cmd_io, watch.Hook()).GetPackVersion(request, c);
    }
}

void ZAVFirmPackListRefresher3::GetConnectDevProductType(std::function<void(bool)> done)
{
    ZAVFirmDeviceReads::GetConnectDevProductType(&Attribute(), life_.Watch(), kTypeTries, kTypeTimeoutMs, std::move(done));
}

void ZAVFirmPackListRefresher3::ConfigureAgent(bool released)
{
    ConfigureAgentForType(released, settings_.serverUrl, QString());
}

// Last stage of the version pass: configures the agent, asks it for the product's list and
// answers.
void ZAVFirmPackListRefresher3::OnProductType(bool released, const QString &product, const Reply &reply)
{
    // The agent has to be configured before it is asked below, since the product type and server
    // setting are handed over here.
    ConfigureAgent(released);
    const std::shared_ptr<ZAVFirmwareServiceAgent> agent = ReleasedAgent(released, reply, 0);
    if (!agent)
        return;
    const ZAVLifeWatch watch = life_.Watch();
    agent->GetConfigInfo(product, watch.Guard([this, reply](bool ok, const QJsonObject &object) {
        QJsonObject answer;
        if (ok) {
            // Generated inside the callback, because the list is read from the agent's records
            // after its answer.
            const QJsonObject list = GenerateFirmPackListInfo();
            answer = IsNewerStyle() ? QJsonObject{{"VALUE", list}} : list;
            answer.insert("ERROR", "success");
        } else {
            answer = FailureAnswer(object);
        }
        Finish(reply, answer);
    }));
}

// A null result means that the reply has already been given, so the caller must return without
// answering again. A stepCode of 0 leaves "ERROR_STEP_CODE" out; an unreleased device gets no step
// code in either case.
std::shared_ptr<ZAVFirmwareServiceAgent> ZAVFirmPackListRefresher3::ReleasedAgent(bool released, const Reply &reply,
                                                                                 int stepCode)
{
    if (!released) {
        Finish(reply, QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}});
        ZAV_LOG(Error) << "not release device!!!";
        return nullptr;
    }
    std::shared_ptr<ZAVFirmwareServiceAgent> agent = owner_->CurrentAgent();
    if (!agent) {
        ZAV_LOG(Error) << "no firmware service agent, pack list not asked";
        QJsonObject failure{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1},
                            {"ERROR_MESSAGE", "no firmware service agent"}};
        if (stepCode > 0)
            failure.insert("ERROR_STEP_CODE", stepCode);
        Finish(reply, failure);
    }
    return agent;
}

// Without a pack agent the object still has its local version, with an empty list beside it.
QJsonObject ZAVFirmPackListRefresher3::GenerateFirmPackListInfo()
{
    const std::vector<tagFIRM_PACK_CFG_INFO2> *records = AgentPackRecords();
    return BuildPackList(local_version_, records ? *records : std::vector<tagFIRM_PACK_CFG_INFO2>(), IsNewerStyle());
}

// Marks by version alone and drops no pack. With local version 2, packs 1, 2, 3 and 4 become
// "lower", "current", "higher" and "higher"; MarkLatest then turns 4 into "latest".
QJsonObject ZAVFirmPackListRefresher3::BuildPackList(const tagVERSION &local,
                                                     const std::vector<tagFIRM_PACK_CFG_INFO2> &packs, bool newer)
{
    QJsonObject out;
    out.insert(ZAVFirmPackListRefresher2::LocalVersionKey(newer), local.text);
    tagVERSION latest = Build16(kDefaultVersion);
    QJsonArray list;
    for (const tagFIRM_PACK_CFG_INFO2 &p : packs) {
        QString status = QStringLiteral("current");
        if (p.version.packed > local.packed) {
            status = QStringLiteral("higher");
            if (p.version.packed > latest.packed)
                latest = p.version;
        } else if (p.version.packed < local.packed) {
            status = QStringLiteral("lower");
        }
        list.append(ZAVFirmPackListRefresher2::PackObject(p, newer, status));
    }
    // Runs after the loop, when the highest pack is known. If none is higher than the local
    // version, the text sought is still "00.00.0000".
    ZAVFirmPackListRefresher2::MarkLatest(list, newer, latest.text);
    out.insert(ZAVFirmPackListRefresher2::PackListKey(newer), list);
    return out;
}

// Reduces the module table to the one module that stands for the payload, then gathers the two
// answers the server request depends on.
void ZAVFirmPackListRefresher3::OnPayloadKitPass(const QString &product, const Reply &reply)
{
    module_table_.clear();
    const tagMODULE_INFO *chosen = nullptr;
    if (ZAVDeviceInfoEnumerator *enumerator = owner_->Enumerator()) {
        enumerator->DumpModules();
        // There is no break, so the last module that answered is chosen when there are several.
        for (const tagMODULE_INFO &m : enumerator->Modules()) {
            if (m.answered)
                chosen = &m;
        }
    }
    // Step code 1 tells a failed module query from the later failures with step code 2.
    if (!chosen) {
        Finish(reply, QJsonObject{{"ERROR", "failure"},
                                  {"ERROR_TYPE_CODE", 1},
                                  {"ERROR_SUB_CODE", 0},
                                  {"ERROR_STEP_CODE", 1}});
        return;
    }
    module_table_[chosen->module] = *chosen;
    // The number is passed through tagVERSION again to get its text in the joined form, which
    // later appears as "firm_version".
    tagVERSION moduleVersion;
    moduleVersion.FromNumber(chosen->appVersion.packed, tagVERSION::kJoined34);
    const MODULE_ID target = chosen->module;

    // The product type and the payload's pack version are asked together; the reply waits for both.
    struct Join
    {
        bool typeKnown = false;
        bool released = false;
        bool packKnown = false;
        uint32_t pack = 0;
    };
    auto join = std::make_shared<Join>();
    const ZAVLifeWatch watch = life_.Watch();
    // Called after each of the two answers. The first call finds one flag still unset and returns,
    // the second goes on, so the order of arrival does not matter.
    auto both = [this, join, product, reply, moduleVersion]() {
        if (!join->typeKnown || !join->packKnown)
            return;
        const std::shared_ptr<ZAVFirmwareServiceAgent> agent = ReleasedAgent(join->released, reply, 2);
        if (!agent)
            return;
        // Brings the reported number into the packed form that the packs' module versions are
        // compared in.
        tagVERSION pack;
        pack.FromNumber(join->pack, tagVERSION::kDotted4);
        const ZAVLifeWatch inner = life_.Watch();
        agent->GetConfigInfo(
            product, inner.Guard([this, reply, moduleVersion, pack](bool ok, const QJsonObject &object) {
                QJsonObject answer;
                if (ok) {
                    answer = QJsonObject{{"VALUE", GenerateBaylinkPackInfo(moduleVersion, pack.packed)},
                                         {"ERROR", "success"}};
                } else {
                    answer = FailureAnswer(object);
                    answer.insert("ERROR_STEP_CODE", 2);
                }
                Finish(reply, answer);
            }));
    };
    // The agent is configured before both() runs, because that call may ask it for the list right
    // away.
    GetConnectDevProductType(watch.Guard([this, join, both](bool released) {
        ConfigureAgent(released);
        join->typeKnown = true;
        join->released = released;
        both();
    }));
    GetBaylink(target, watch.Guard([join, both](uint32_t version) {
        join->packKnown = true;
        join->pack = version;
        both();
    }));
}

// Calls done with the payload's pack version, or with 0 after a failure or time-out. A missing
// version is logged and does not end the refresh, since BaylinkPackInfo can choose a pack without
// it.
void ZAVFirmPackListRefresher3::GetBaylink(MODULE_ID target, std::function<void(uint32_t)> done)
{
    // The three callbacks share one copy of done, whichever of them is called.
    auto answer = std::make_shared<std::function<void(uint32_t)>>(std::move(done));
    const ZAVLifeWatch watch = life_.Watch();
    Callbacks<uint32_t> c;
    c.success = watch.Guard([answer](const uint32_t &version) { (*answer)(version); });
    c.failure = watch.Guard([answer](int code, const uint32_t *) {
        ZAV_LOG(Info) << QStringLiteral("GetBaylink failed, error code: %1").arg(code);
        (*answer)(0);
    });
    c.timeout = watch.Guard([answer]() {
        ZAV_LOG(Info) << "GetBaylink timeout";
        (*answer)(0);
    });
    tagDEVICE_ATTRIBUTE &a = Attribute();
    ZAVModkitCommandSet(a.sender, target, a.cmd_io, watch.Hook()).GetPackVersion(c);
}

// Without a pack agent the result is an empty object, which the caller still sends with "success".
QJsonObject ZAVFirmPackListRefresher3::GenerateBaylinkPackInfo(const tagVERSION &moduleVersion, uint32_t packVersion)
{
    const std::vector<tagFIRM_PACK_CFG_INFO2> *records = AgentPackRecords();
    if (!records)
        return QJsonObject();
    return BaylinkPackInfo(moduleVersion, packVersion, *records);
}

// Chooses one pack by comparing the first module version of each pack, w, with the running module
// and the reported pack version. Take module 5, reported 7 and packs 1, 2, 3 with w of 6, 7, 8.
// Pack 1 raises the choice, pack 2 raises it and is the reported one, so the scan ends with 2. In
// the order 3, 1, 2 the choice stays at 3, since the reported pack no longer raises it.
QJsonObject ZAVFirmPackListRefresher3::BaylinkPackInfo(const tagVERSION &moduleVersion, uint32_t packVersion,
                                                       const std::vector<tagFIRM_PACK_CFG_INFO2> &packs)
{
    QString chosen = kDefaultVersion;
    for (const tagFIRM_PACK_CFG_INFO2 &p : packs) {
        // front() needs at least one module, so a pack without modules is passed over.
        if (p.modules.empty())
            continue;
        const uint32_t w = p.modules.front().version.packed;
        // A version of 0 means none was obtained and must not match a pack whose module version is
        // 0.
        const bool reported = packVersion != 0 && w == packVersion;
        if (moduleVersion.packed < w) {
            // A newer module competes for the newest pack; the reported one ends the scan only
            // when it raised the choice.
            if (Build16(chosen).packed < p.version.packed) {
                chosen = p.version.text;
                if (reported)
                    break;
            }
        } else if (reported) {
            chosen = p.version.text;
            break;
        }
    }
    // "is_need_upgrade" says that the scan chose a pack; with no choice "pack_version" stays
    // "00.00.0000".
    return QJsonObject{{"firm_version", moduleVersion.text},
                       {"is_need_upgrade", chosen != kDefaultVersion},
                       {"pack_version", chosen}};
}
