#pragma once
#include "MODULE_ID.h"
#include "UpgradeFetchListDeviceInfo.h"
#include "ZAVExport.h"
#include "tagMODULE_INFO.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class IZAVUpgradeOwner;
class ZAVJob;
struct tagDEVICE_ATTRIBUTE;

// Turns what the firmware server knows of a product and what the connected device reports of
// itself into the pack-list answer the front end shows. One class per device generation; the
// owner holds one current refresher and reaches the agent it needs through the owner.
class ZAV_EXPORT ZAVFirmwarePackListRefresher
{
public:
    using Reply = std::function<void(const QJsonObject &)>;

    // Set kinds: which members of a remote controller's set answered.
    enum SetKind { kDeviceAlone = 0, kWithAircraft = 1, kWithThirdMember = 3 };

    explicit ZAVFirmwarePackListRefresher(IZAVUpgradeOwner *owner);
    virtual ~ZAVFirmwarePackListRefresher();
    ZAVFirmwarePackListRefresher(const ZAVFirmwarePackListRefresher &) = delete;
    ZAVFirmwarePackListRefresher &operator=(const ZAVFirmwarePackListRefresher &) = delete;

    // Takes a share of the facts and lets go of the previous ones.
    virtual void SetFetchListDeviceInfo(const std::shared_ptr<UpgradeFetchListDeviceInfo> &info);
    // Answers exactly once with the complete front-end answer ("ERROR" "success" or "failure"),
    // possibly before the call returns.
    virtual void RefreshFirmPackList(const QString &product, Reply reply) = 0;
    // True while a refresh runs that a new one would be refused for ("already running"); the
    // owner then leaves the device alone for the refused request.
    virtual bool IsRefreshing() const { return false; }
    // Restores the agent state that belongs to a cached answer; most refreshers have none.
    virtual void LoadFirmPackListFromCache(const QString &product) = 0;

    // The front end's answer to a failed refresh, from the failure object of an agent or a server
    // call: "ERROR" "failure" and the error codes it holds, nothing else (a server's own answer,
    // kept there for the log, never reaches the front end).
    static QJsonObject FailureAnswer(const QJsonObject &failure);

    // The stored facts with the given firmware version; without facts, empty texts and the
    // unknown category.
    UpgradeFetchListDeviceInfo GetFetchListDeviceInfo(const QString &version) const;

    IZAVUpgradeOwner *Owner() const { return owner_; }
    int SetKindValue() const { return set_kind_; }
    // A one-key run over chosen versions names the set's members itself.
    void SetSetKindValue(int kind) { set_kind_ = kind; }
    // The linked aircraft of a remote controller's set (meaningful while the set kind is not 0).
    const MODULE_ID &LinkedAircraft() const { return linked_aircraft_; }
    const std::map<MODULE_ID, tagMODULE_INFO> &ModuleTable() const { return module_table_; }

protected:
    // The owner's device record; only while the owner has one.
    tagDEVICE_ATTRIBUTE &Attribute() const;
    // Devices that send events the newer way also take the lower-case answer keys.
    bool IsNewerStyle() const;
    // The module table becomes the modules that answered the owner's enumerator (none without one).
    void TakeModules();
    static void Finish(const Reply &reply, const QJsonObject &answer);
    // The job of one refresh: once it ends, reply hears what its steps left in answer; nothing
    // when the refresher went first, as its device answers are dropped then.
    static std::unique_ptr<ZAVJob> AnsweringJob(Reply reply, std::shared_ptr<QJsonObject> answer);
    // Once the product type is known: its log lines (releasedHint closes the released one) and
    // the current agent's channel and server. A released device keeps the default channel; any
    // other takes the engineering one unless identification found it released.
    void ConfigureAgentForType(bool released, const QString &serverUrl, const QString &releasedHint);

    IZAVUpgradeOwner *owner_;
    std::map<MODULE_ID, tagMODULE_INFO> module_table_;
    int set_kind_ = kDeviceAlone;
    MODULE_ID linked_aircraft_;
    std::shared_ptr<UpgradeFetchListDeviceInfo> fetch_list_info_;
};
