#pragma once
#include "IZAVUpgradeOwner.h"
#include "ZAVExport.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVLifeToken.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class ZAVFirmServiceAgent1;
class ZAVFirmServiceAgent2;
class ZAVFirmwareServiceAgent;
struct FirmModuleVersionItem;
struct tagFIRM_PACK_CFG_INFO1;
struct tagFIRM_PACK_CFG_INFO2;
struct tagVERSION;

// The pack list of a connected device of the older generation: every module is asked for its
// versions, then the agent's list of firmware versions is marked, version by version, "higher",
// "lower" or "current" against what the modules report. With a version-list agent the list is
// the version list; with a pack agent it is the list of pack configurations.
//
// Modules that share one group number stand for one another: before marking, the list's entries
// for one of them are copied to the others' indices (into the agent's own list, so the copies
// stay for every later user of it).
//
// Devices whose version-list name is "versionlistOB114" compare the gimbal and radio modules of
// newer loaders through the device's own entries (0x0000 and 0x0001) instead.
class ZAV_EXPORT ZAVFirmPackListRefresher1 : public ZAVFirmwarePackListRefresher
{
public:
    static constexpr const char *kOB114ListName = "versionlistOB114";

    explicit ZAVFirmPackListRefresher1(IZAVUpgradeOwner *owner);
    ~ZAVFirmPackListRefresher1() override;

    // Asks every module for its versions, then the agent for its list with product (the
    // version-list key, or the product of a pack agent), and answers once with
    // {"PACKAGE_LIST": [...], "ERROR": "success"} or the agent's failure with "ERROR" "failure".
    void RefreshFirmPackList(const QString &product, Reply reply) override;
    void LoadFirmPackListFromCache(const QString &product) override;

    // The object holding "PACKAGE_LIST", built from the list agent as it is now; null object
    // when the agent is of neither kind.
    QJsonObject GenerateFirmPackListInfo();

protected:
    // The agent whose list is marked, under the kind it was made as.
    virtual ZAVTypedAgent ListAgent();
    // The class named in the comparison log lines.
    virtual const char *LogClass() const;
    // Whether a pack agent's configurations are marked as well.
    virtual bool MarksConfigurations() const { return true; }
    // A rule of a derived refresher that makes an entry of the version-list form count with
    // a current version of its own choice; false leaves the entry to the common rule.
    virtual bool TakesPartByOwnRule(const FirmModuleVersionItem &entry, tagVERSION &current) const;

    // The module table's record of module, or null.
    const tagMODULE_INFO *TableModule(uint32_t type, uint32_t index) const;

private:
    void OnModulesQueried(const QString &product, const Reply &reply);
    void OnAgentAnswer(bool ok, const QJsonObject &object, const Reply &reply);

    void FillGroupsOfVersionList(ZAVFirmServiceAgent1 &agent);
    void FillGroupsOfConfigurations(ZAVFirmServiceAgent2 &agent);
    QJsonObject VersionListForm(ZAVFirmServiceAgent1 &agent, bool ob114);
    QJsonObject ConfigurationForm(ZAVFirmServiceAgent2 &agent);
    QString StatusOfVersion(const tagFIRM_PACK_CFG_INFO1 &version, bool ob114) const;
    QString StatusOfConfiguration(const tagFIRM_PACK_CFG_INFO2 &configuration) const;
    void LogComparison(const QString &listed, const MODULE_ID &module, const char *word,
                       const tagVERSION &current, const tagVERSION &target) const;

    ZAVLifeToken life_;
};
