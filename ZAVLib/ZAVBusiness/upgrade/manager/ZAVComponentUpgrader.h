#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

struct tagDEVICE_ATTRIBUTE;
class ZAVGeneralCommandSet;
class ZAVUpgradeMgr;

// The component page of an aircraft: whether a component kind is attached (its modules report
// the kind's hardware id), the choice of the kind to upgrade, and its firmware list and upgrade
// through an upgrade manager of its own in the third generation.
//
// Each "get_connect_status" and "set_upgrade_component" request counts its own answers and is
// answered once, when every module of its kind has answered or timed out; overlapping requests do
// not mix. A kind with no modules is answered at once. Each request's module queries are a job of
// one step, admitted as work of the device: a device that goes ends it, answered with a failure;
// answers after its end or after this object is gone do nothing.
class ZAV_EXPORT ZAVComponentUpgrader : public QObject
{
    Q_OBJECT
public:
    using ReplyCallback = std::function<void(const QJsonObject &reply)>;

    // The record outlives the component check. Kind 1's hardware id and product name are the
    // settings "component_kind1_hardware_id" and "component_kind1_product".
    explicit ZAVComponentUpgrader(tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVComponentUpgrader() override;

    void GetConnectStatus(const QJsonObject &request, ReplyCallback callback);
    void SetUpgradeComponent(const QJsonObject &request, ReplyCallback callback);
    void RefreshUpgradePackageInfo(ReplyCallback callback);
    void UpgradePackage(const QJsonObject &request, ReplyCallback callback);

    std::shared_ptr<ZAVUpgradeMgr> UpgradeMgr() const { return upgrade_mgr_; }
    int SelectedKind() const { return selected_kind_; }

private:
    // One request's run: its job and its admission.
    struct Query
    {
        std::unique_ptr<ZAVJob> job;
        uint64_t ticket = 0;
    };
    // Asks every module of kind for its hardware id; done(matching modules) once all answered.
    void QueryKind(int kind, std::function<void(const QList<MODULE_ID> &matching)> done, ReplyCallback callback);
    void GetHardwareId(const MODULE_ID &module, std::function<void(const QString &id)> done);

    tagDEVICE_ATTRIBUTE &attribute_;
    std::shared_ptr<ZAVUpgradeMgr> upgrade_mgr_;
    std::shared_ptr<ZAVGeneralCommandSet> general_cmd_set_;
    std::map<int, QString> expected_ids_;
    std::map<int, QString> product_names_;
    std::map<int, QList<MODULE_ID>> modules_;
    int selected_kind_ = 0;
    uint64_t choice_seq_ = 0; // the latest "set_upgrade_component"
    ZAVLifeToken life_;
    // The running queries, by a number of their own; last, so they end before the rest goes.
    uint64_t query_seq_ = 0;
    std::map<uint64_t, std::unique_ptr<Query>> queries_;
};
