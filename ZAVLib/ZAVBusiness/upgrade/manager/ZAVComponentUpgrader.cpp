/*
 * Finds which modules of a component kind are attached by comparing their hardware ids with the
 * expected one, and feeds the matches to an upgrade manager. Both the status request and the
 * choice of a kind go through QueryKind, which runs the module queries as one job and keeps it in
 * queries_ until its end handler removes it. Refreshing and upgrading go to the manager directly;
 * the refresh uses the product name of the kind chosen last, so a choice has to precede it.
 */
#include "ZAVComponentUpgrader.h"

#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDeviceWork.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVLogger.h"
#include "ZAVSteps.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradeSettings.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <cstring>

namespace {

const int kVersionTries = 10;
const int kVersionTimeoutMs = 200;

QJsonObject Success() { return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}}; }

} // namespace

ZAVComponentUpgrader::ZAVComponentUpgrader(tagDEVICE_ATTRIBUTE &attribute) : QObject(nullptr), attribute_(attribute)
{
    upgrade_mgr_ = std::make_shared<ZAVUpgradeMgr>(attribute_);
    upgrade_mgr_->SetUpgradeType(UpgradeGeneration::ThirdGeneration);
    // The receiver given here is a starting value: GetHardwareId sets the module in question
    // before each request.
    general_cmd_set_ = std::make_shared<ZAVGeneralCommandSet>(attribute_.sender, MODULE_ID(4, 0), attribute_.cmd_io,
                                                              life_.Watch().Hook());
    // Kind 1 is the one kind with modules; another number, or a request without "type" (kind 0),
    // finds an empty list.
    modules_[1] = QList<MODULE_ID>{MODULE_ID(4, 1), MODULE_ID(4, 3)};
    expected_ids_[1] = ZAVUpgradeSettings::Text("component_kind1_hardware_id");
    product_names_[1] = ZAVUpgradeSettings::Text("component_kind1_product");
}

ZAVComponentUpgrader::~ZAVComponentUpgrader()
{
    // Revoked before the jobs are destroyed, so a stop handler of the device work returns early
    // and does not touch this object.
    life_.Revoke();
    // Out of the member first: each job's end (unheard) looks for its query there.
    std::map<uint64_t, std::unique_ptr<Query>> queries = std::move(queries_);
    queries.clear();
    general_cmd_set_.reset();
    upgrade_mgr_.reset();
}

// Answers with an empty string on failure or timeout, so that a silent module still counts towards
// the end of its query.
void ZAVComponentUpgrader::GetHardwareId(const MODULE_ID &module, std::function<void(const QString &id)> done)
{
    general_cmd_set_->SetReceiver(module);
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = [done](const tagDEVICE_VERSION_INFO &reply) {
        // strnlen bounds the read for an id that fills the whole array and has no terminating
        // zero.
        done(QString::fromLocal8Bit(reply.hardwareId, static_cast<int>(strnlen(reply.hardwareId, sizeof(reply.hardwareId)))));
    };
    callbacks.failure = [done](int code, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG(Error) << QStringLiteral("GetDeviceVersion failed!!! Error Code: %1").arg(code);
        done(QString());
    };
    callbacks.timeout = [done]() {
        ZAV_LOG(Error) << "GetDeviceVersion timeout!!!";
        done(QString());
    };
    general_cmd_set_->GetDeviceVersion(callbacks, kVersionTries, kVersionTimeoutMs);
}

void ZAVComponentUpgrader::QueryKind(int kind, std::function<void(const QList<MODULE_ID> &)> done,
                                     ReplyCallback callback)
{
    const QList<MODULE_ID> modules = modules_[kind];
    const QString expected = expected_ids_[kind];
    // With no modules the loop below would never call next, and the job would stay open.
    if (modules.isEmpty()) {
        done(QList<MODULE_ID>());
        return;
    }
    // The matching modules of this request, counted as they answer.
    auto matching = std::make_shared<QList<MODULE_ID>>();
    const uint64_t id = ++query_seq_;
    auto query = std::make_unique<Query>();
    query->job = std::make_unique<ZAVJob>(this, [this, id, matching, done, callback](const ZAVJob::Result &result) {
        const auto it = queries_.find(id);
        if (it != queries_.end()) {
            ZAVDeviceWork(&attribute_).End(it->second->ticket);
            queries_.erase(it);
        }
        // done may hold a pointer to this object, so neither callback is run once the owner is
        // going.
        if (result.end == ZAVJob::End::OwnerGone)
            return;
        // Success means that all modules were heard or given up on, not that one matched; the list
        // may be empty. On another end callback alone hears of it and done is not run.
        if (result.Succeeded()) {
            done(*matching);
        } else if (callback) {
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                                 {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("device gone")}});
        }
    });
    // The job stays at the same address when its unique_ptr moves into queries_, so this reference
    // remains valid.
    ZAVJob &job = *query->job;
    const ZAVLifeWatch life = life_.Watch();
    query->ticket = ZAVDeviceWork(&attribute_).Admit(ZAVDeviceWork::Kind::TableRead, [this, life, id](ZAVJob::End) {
        if (!life.IsAlive())
            return;
        // Looked up by number, since the query may have ended and been erased before the device
        // work stops.
        const auto it = queries_.find(id);
        if (it != queries_.end())
            it->second->job->DeviceGone();
    });
    // Stored before the job runs, so an end reached inside RunJob still finds its ticket here.
    queries_.emplace(id, std::move(query));
    // One step: every module is asked at once, and the step answers when the last has.
    ZAVSteps::Step ask;
    ask.begin = [this, modules, expected, matching, watch = job.Watch()](ZAVSteps::Next next) {
        auto answered = std::make_shared<int>(0);
        for (const MODULE_ID &module : modules) {
            GetHardwareId(module, watch.Guard([module, expected, matching, answered, next, count = modules.size()](const QString &hardwareId) {
                // The empty test keeps a failed query from matching when the expected id is itself
                // empty.
                if (!hardwareId.isEmpty() && hardwareId == expected)
                    *matching << module;
                // For two modules, the first answer makes the count 1 and the second makes it 2,
                // which ends the step, whether or not they matched.
                if (++*answered == count)
                    next(ZAVSteps::Answer::Ok());
            }));
        }
    };
    ZAVSteps::RunJob(job, {ask}, this);
}

void ZAVComponentUpgrader::GetConnectStatus(const QJsonObject &request, ReplyCallback callback)
{
    const int kind = request.value(QStringLiteral("type")).toInt(0);
    // callback is passed twice, for the success reply built here and for the failure reply of
    // QueryKind; one run uses just one of them.
    QueryKind(kind, [callback](const QList<MODULE_ID> &matching) {
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                                 {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), !matching.isEmpty()}}}});
    }, callback);
}

void ZAVComponentUpgrader::SetUpgradeComponent(const QJsonObject &request, ReplyCallback callback)
{
    selected_kind_ = request.value(QStringLiteral("type")).toInt(0);
    // The old modules go at once, before any answer, so the list is empty while the query runs.
    upgrade_mgr_->Enumerator()->ClearModules();
    const std::shared_ptr<ZAVUpgradeMgr> mgr = upgrade_mgr_;
    const int kind = selected_kind_;
    const uint64_t choice = ++choice_seq_;
    // Suppose choice 1 is pending when choice 2 comes: choice_seq_ is then 2, so the matches of
    // choice 1 are dropped, yet its request is still answered with success.
    QueryKind(kind, [this, mgr, choice, callback](const QList<MODULE_ID> &matching) {
        // A later choice has replaced this one: its modules are not mixed in.
        if (choice == choice_seq_) {
            for (const MODULE_ID &module : matching)
                mgr->Enumerator()->AddModule(module, QString()).answered = true;
        }
        if (callback)
            callback(Success());
    }, callback);
}

void ZAVComponentUpgrader::RefreshUpgradePackageInfo(ReplyCallback callback)
{
    // A kind without a product name passes an empty string, since operator[] creates the missing
    // entry.
    upgrade_mgr_->RefreshFirmPackList(product_names_[selected_kind_], callback);
}

void ZAVComponentUpgrader::UpgradePackage(const QJsonObject &request, ReplyCallback callback)
{
    upgrade_mgr_->UpgradeFirmPack(request, callback);
}
