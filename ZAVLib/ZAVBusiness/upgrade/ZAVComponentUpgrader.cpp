/*
 * Finds which modules of a component kind are attached, by comparing the hardware id each one
 * reports with the id set for that kind, and then hands the matching modules to an upgrade
 * manager. Connection status and component choice both go through QueryKind, which asks the kind's
 * modules and collects their replies in one shared Query. The package calls only forward to the
 * manager, so a component must be chosen first: that choice fills the manager's module list and
 * decides which product is refreshed.
 */
#include "ZAVComponentUpgrader.h"

#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDeviceWork.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVLogger.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradeSettings.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <cstring>

namespace {

const int kVersionTries = 10;
const int kVersionTimeoutMs = 200;

QJsonObject Success() { return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}}; }

} // namespace

// One request's count: answered once, when every module has answered or the work is stopped.
struct ZAVComponentUpgrader::Query
{
    // Set from the module list before the first request goes out, so a reply that comes back at
    // once cannot complete the count early.
    int expected = 0;
    int answered = 0;
    QList<MODULE_ID> matching;
    ZAVDeviceWork::Ticket ticket = 0;
    // Shared by the reply path and the ticket's end path. Whichever sets it first answers the
    // requester, and the other returns without doing anything.
    bool ended = false;
};

ZAVComponentUpgrader::ZAVComponentUpgrader(tagDEVICE_ATTRIBUTE &attribute) : QObject(nullptr), attribute_(attribute)
{
    upgrade_mgr_ = std::make_shared<ZAVUpgradeMgr>(attribute_);
    upgrade_mgr_->SetUpgradeType(3, 0);
    general_cmd_set_ = std::make_shared<ZAVGeneralCommandSet>(attribute_.sender, MODULE_ID(4, 0), attribute_.cmd_io,
                                                              life_.Watch().Hook());
    // Only kind 1 is filled in. A request without "type" reads as kind 0, which has no modules, so
    // QueryKind answers it at once with an empty list.
    modules_[1] = QList<MODULE_ID>{MODULE_ID(4, 1), MODULE_ID(4, 3)};
    expected_ids_[1] = ZAVUpgradeSettings::Text("component_kind1_hardware_id");
    product_names_[1] = ZAVUpgradeSettings::Text("component_kind1_product");
}

ZAVComponentUpgrader::~ZAVComponentUpgrader()
{
    // Revoking comes first because the end callback erases from running_. With the life gone it
    // returns before that erase, so the loop below does not lose its iterator, and requesters
    // still waiting are not answered.
    life_.Revoke();
    for (const uint64_t ticket : running_)
        ZAVDeviceWork(&attribute_).End(ticket);
    general_cmd_set_.reset();
    upgrade_mgr_.reset();
}

void ZAVComponentUpgrader::GetHardwareId(const MODULE_ID &module, std::function<void(const QString &id)> done)
{
    // The receiver is state of the one shared command set, so it must be set directly before the
    // request it is meant for.
    general_cmd_set_->SetReceiver(module);
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = [done](const tagDEVICE_VERSION_INFO &reply) {
        // strnlen stops at the field's size, so an id that fills the whole array without a
        // terminating zero is still read correctly.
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
    if (modules.isEmpty()) {
        done(QList<MODULE_ID>());
        return;
    }
    auto query = std::make_shared<Query>();
    query->expected = modules.size();
    const ZAVLifeWatch life = life_.Watch();
    // If the work is ended from outside, the requester gets a "device gone" failure through
    // callback and done is not called.
    query->ticket = ZAVDeviceWork(&attribute_).Admit(ZAVDeviceWork::Kind::TableRead, [this, life, query, callback](ZAVJob::End) {
        if (!life.IsAlive() || query->ended)
            return;
        query->ended = true;
        running_.erase(query->ticket);
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                                 {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("device gone")}});
    });
    running_.insert(query->ticket);
    for (const MODULE_ID &module : modules) {
        GetHardwareId(module, [this, life, query, module, expected, done](const QString &id) {
            if (!life.IsAlive() || query->ended)
                return;
            // Failures and timeouts arrive here as an empty id. The emptiness test keeps such a
            // module from matching a kind whose expected id is not set.
            if (!id.isEmpty() && id == expected)
                query->matching << module;
            // Silent modules count too. With two modules, a match from the first and a timeout
            // from the second give answered 2 of 2 and a list of one.
            if (++query->answered < query->expected)
                return;
            // Marked before End, so an end callback run by that call finds the query finished and
            // does not report a failure as well.
            query->ended = true;
            running_.erase(query->ticket);
            ZAVDeviceWork(&attribute_).End(query->ticket);
            done(query->matching);
        });
    }
}

void ZAVComponentUpgrader::GetConnectStatus(const QJsonObject &request, ReplyCallback callback)
{
    const int kind = request.value(QStringLiteral("type")).toInt(0);
    QueryKind(kind, [callback](const QList<MODULE_ID> &matching) {
        // No match is still a success: the status is then false.
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                                 {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), !matching.isEmpty()}}}});
    }, callback);
}

void ZAVComponentUpgrader::SetUpgradeComponent(const QJsonObject &request, ReplyCallback callback)
{
    selected_kind_ = request.value(QStringLiteral("type")).toInt(0);
    upgrade_mgr_->Enumerator()->ClearModules();
    const std::shared_ptr<ZAVUpgradeMgr> mgr = upgrade_mgr_;
    const int kind = selected_kind_;
    // Numbers the choices so that a late reply can be recognised. If choice 2 is made while choice
    // 1 is out, choice 1 finds 1 != 2 and adds no modules, but its requester is still answered
    // with success.
    const uint64_t choice = ++choice_seq_;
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
    // Uses the kind remembered by the last SetUpgradeComponent call.
    upgrade_mgr_->RefreshFirmPackList(product_names_[selected_kind_], callback);
}

void ZAVComponentUpgrader::UpgradePackage(const QJsonObject &request, ReplyCallback callback)
{
    upgrade_mgr_->UpgradeFirmPack(request, callback);
}
