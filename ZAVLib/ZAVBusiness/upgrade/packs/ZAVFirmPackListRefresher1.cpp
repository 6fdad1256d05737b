/*
 * Builds the list of firmware packages and marks each as current, higher or lower than what the
 * device runs. RefreshFirmPackList queries the modules, OnModulesQueried stores them in
 * module_table_ and then asks the agent for its configuration, and OnAgentAnswer turns the agent's
 * data into the JSON reply. The agent's type selects the version-list or the configuration form.
 * Both first give modules that share a group number each other's entries and then compare versions
 * with the table, so the table must be filled before the list is generated.
 */
#include "ZAVFirmPackListRefresher1.h"

#include "DeviceTypeName.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagFIRM_PACK_CFG_INFO1.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QJsonArray>

#include <map>
#include <vector>

namespace {

// These words go into VERSION_STATUS as well as the log, so changing one changes the reply.
const char kCurrent[] = "current";
const char kHigher[] = "higher";
const char kLower[] = "lower";

// Modules of the enumerator's list (answered or not) that share a group number, in list order.
std::vector<std::vector<MODULE_ID>> SharedGroups(const ZAVDeviceInfoEnumerator *enumerator)
{
    std::vector<std::vector<MODULE_ID>> groups;
    if (!enumerator)
        return groups;
    std::map<int32_t, std::vector<MODULE_ID>> byNumber;
    // The map sorts by number, so the order of first appearance is kept apart. Numbers 7, 2, 7, 5,
    // 2 give the group of 7, then that of 2; 5 has a single member and is left out.
    std::vector<int32_t> order;
    for (const tagMODULE_INFO &m : enumerator->Modules()) {
        auto &members = byNumber[m.order];
        if (members.empty())
            order.push_back(m.order);
        members.push_back(m.module);
    }
    for (int32_t number : order) {
        if (byNumber[number].size() >= 2)
            groups.push_back(byNumber[number]);
    }
    return groups;
}

// Changes only the identity of a copy, so the caller's module stays as it was.
MODULE_ID WithIndex(const MODULE_ID &module, uint32_t index)
{
    MODULE_ID copy = module;
    copy.SetId(module.type, index);
    return copy;
}

bool Is(const MODULE_ID &m, uint32_t type, uint32_t index) { return m.type == type && m.index == index; }

} // namespace

ZAVFirmPackListRefresher1::ZAVFirmPackListRefresher1(IZAVUpgradeOwner *owner) : ZAVFirmwarePackListRefresher(owner) {}

ZAVFirmPackListRefresher1::~ZAVFirmPackListRefresher1() = default;

void ZAVFirmPackListRefresher1::LoadFirmPackListFromCache(const QString &) {}

ZAVTypedAgent ZAVFirmPackListRefresher1::ListAgent()
{
    return owner_ ? owner_->TypedAgent() : ZAVTypedAgent();
}

const char *ZAVFirmPackListRefresher1::LogClass() const { return "ZAVFirmPackListRefresher1"; }

// Answers false and leaves the version untouched, so StatusOfVersion falls through to its
// comparison with the module table.
bool ZAVFirmPackListRefresher1::TakesPartByOwnRule(const FirmModuleVersionItem &, tagVERSION &) const
{
    return false;
}

// The pointer leads into module_table_ and is valid only until OnModulesQueried clears the table.
// Null means the module was not listed or was dropped as silent, and callers skip the comparison
// then.
const tagMODULE_INFO *ZAVFirmPackListRefresher1::TableModule(uint32_t type, uint32_t index) const
{
    const auto it = module_table_.find(MODULE_ID(type, index));
    return it == module_table_.end() ? nullptr : &it->second;
}

void ZAVFirmPackListRefresher1::RefreshFirmPackList(const QString &product, Reply reply)
{
    ZAVDeviceInfoEnumerator *enumerator = owner_ ? owner_->Enumerator() : nullptr;
    // Without an enumerator the failure is reported at once, before any query starts.
    if (!enumerator) {
        QJsonObject failure;
        failure.insert(QStringLiteral("ERROR"), QStringLiteral("failure"));
        failure.insert(QStringLiteral("ERROR_MESSAGE"), QStringLiteral("no device information"));
        if (reply)
            reply(failure);
        return;
    }
    // The guard keeps the callback from touching this object when the answer arrives after its
    // end.
    enumerator->QueryAll(life_.Watch().Guard([this, product, reply]() { OnModulesQueried(product, reply); }));
}

void ZAVFirmPackListRefresher1::OnModulesQueried(const QString &product, const Reply &reply)
{
    // The enumerator is fetched again because the answer may come later. If it is gone, the table
    // stays empty and the refresh still goes on to the agent.
    ZAVDeviceInfoEnumerator *enumerator = owner_ ? owner_->Enumerator() : nullptr;
    module_table_.clear();
    if (enumerator) {
        enumerator->DumpModules();
        // A silent module stays only when it is not to be dropped; it then counts with the
        // versions it last reported (0 when it never answered).
        for (const tagMODULE_INFO &m : enumerator->Modules()) {
            if (!m.answered && m.extraFlag)
                continue;
            // Keyed by module, so a module listed twice keeps its later record.
            module_table_[m.module] = m;
        }
    }
    const std::shared_ptr<ZAVFirmwareServiceAgent> agent = ListAgent().Any();
    if (!agent) {
        QJsonObject failure;
        failure.insert(QStringLiteral("ERROR"), QStringLiteral("failure"));
        failure.insert(QStringLiteral("ERROR_MESSAGE"), QStringLiteral("no firmware service agent"));
        if (reply)
            reply(failure);
        return;
    }
    agent->GetConfigInfo(product, life_.Watch().Guard([this, reply](bool ok, const QJsonObject &object) {
        OnAgentAnswer(ok, object, reply);
    }));
}

void ZAVFirmPackListRefresher1::OnAgentAnswer(bool ok, const QJsonObject &object, const Reply &reply)
{
    if (!ok) {
        if (reply)
            reply(FailureAnswer(object));
        return;
    }
    // Empty means that no form applied to the agent. A form with no packages still holds an empty
    // PACKAGE_LIST and therefore counts as success.
    QJsonObject result = GenerateFirmPackListInfo();
    if (result.isEmpty()) {
        result.insert(QStringLiteral("ERROR"), QStringLiteral("failure"));
        result.insert(QStringLiteral("ERROR_MESSAGE"), QStringLiteral("no firmware list"));
    } else {
        result.insert(QStringLiteral("ERROR"), QStringLiteral("success"));
    }
    if (reply)
        reply(result);
}

QJsonObject ZAVFirmPackListRefresher1::GenerateFirmPackListInfo()
{
    // The local copy keeps the agent alive while the forms below work on references to it.
    const ZAVTypedAgent agent = ListAgent();
    if (const std::shared_ptr<ZAVFirmServiceAgent1> &versionList = agent.As<ZAVFirmServiceAgent1>()) {
        const tagDEVICE_ATTRIBUTE *attribute = owner_ ? owner_->DeviceAttribute() : nullptr;
        // Only this list name turns on the special gimbal and radio rules in StatusOfVersion.
        const bool ob114 = attribute && attribute->version_list_name == QLatin1String(kOB114ListName);
        return VersionListForm(*versionList, ob114);
    }
    if (const std::shared_ptr<ZAVFirmServiceAgent2> &packs = agent.As<ZAVFirmServiceAgent2>()) {
        // When configurations are not to be marked, the empty object below makes OnAgentAnswer
        // report that there is no firmware list.
        if (MarksConfigurations())
            return ConfigurationForm(*packs);
    }
    return QJsonObject();
}

// ---------------------------------------------------------------------------------------------
// Group fill

void ZAVFirmPackListRefresher1::FillGroupsOfVersionList(ZAVFirmServiceAgent1 &agent)
{
    // Works directly on the agent's entries. With modules 4/1 and 4/2 in one group and an image
    // listed for 4/1 only, a copy for 4/2 is appended. Entries already present are never replaced,
    // so a second pass over the same groups adds nothing.
    for (const std::vector<MODULE_ID> &group : SharedGroups(owner_ ? owner_->Enumerator() : nullptr)) {
        for (const MODULE_ID &member : group) {
            for (tagFIRM_PACK_CFG_INFO1 &version : agent.VersionEntries()) {
                // Kind-2 images are particular to their module and are not shared.
                for (int kind : {1, 0}) {
                    const FirmModuleVersionItem *found = version.GetFirmCfgInfo(member, kind);
                    if (!found)
                        continue;
                    const FirmModuleVersionItem source = *found; // appending moves the items
                    for (const MODULE_ID &other : group) {
                        // The type stays that of the member and only the index comes from the
                        // other module. For the member itself the target equals the source, which
                        // the next test finds and skips.
                        const MODULE_ID target = WithIndex(member, other.index);
                        if (version.GetFirmCfgInfo(target, kind))
                            continue;
                        FirmModuleVersionItem copy = source;
                        copy.module = target;
                        version.module_versions.push_back(copy);
                    }
                }
            }
        }
    }
}

// Does for pack configurations what FillGroupsOfVersionList does for version lists, but without
// image kinds: one entry per module is enough to count as present.
void ZAVFirmPackListRefresher1::FillGroupsOfConfigurations(ZAVFirmServiceAgent2 &agent)
{
    // The returned pointer leads into the modules vector, so it must not be used after an append.
    const auto find = [](tagFIRM_PACK_CFG_INFO2 &configuration, const MODULE_ID &module) -> FirmPackModule * {
        for (FirmPackModule &m : configuration.modules) {
            if (m.module_id == module)
                return &m;
        }
        return nullptr;
    };
    for (const std::vector<MODULE_ID> &group : SharedGroups(owner_ ? owner_->Enumerator() : nullptr)) {
        for (const MODULE_ID &member : group) {
            for (tagFIRM_PACK_CFG_INFO2 &configuration : agent.cfg_info_list_) {
                const FirmPackModule *found = find(configuration, member);
                if (!found)
                    continue;
                // Copied because push_back below may move the vector's storage while later members
                // of the group still need the source.
                const FirmPackModule source = *found;
                for (const MODULE_ID &other : group) {
                    const MODULE_ID target = WithIndex(member, other.index);
                    if (find(configuration, target))
                        continue;
                    FirmPackModule copy = source;
                    copy.module_id = target;
                    configuration.modules.push_back(copy);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Forms

QJsonObject ZAVFirmPackListRefresher1::VersionListForm(ZAVFirmServiceAgent1 &agent, bool ob114)
{
    // Must run before the statuses are computed, since the appended entries are compared like the
    // listed ones and can change the result.
    FillGroupsOfVersionList(agent);
    QJsonArray list;
    for (const tagFIRM_PACK_CFG_INFO1 &version : agent.VersionEntries()) {
        QJsonObject item;
        item.insert(QStringLiteral("VERSION"), version.version.text);
        item.insert(QStringLiteral("RELEASE_DATE"), version.date);
        item.insert(QStringLiteral("RELEASE_NOTE"), version.release_note);
        item.insert(QStringLiteral("VERSION_STATUS"), StatusOfVersion(version, ob114));
        list.append(item);
    }
    QJsonObject result;
    result.insert(QStringLiteral("PACKAGE_LIST"), list);
    return result;
}

QJsonObject ZAVFirmPackListRefresher1::ConfigurationForm(ZAVFirmServiceAgent2 &agent)
{
    // Filled first for the same reason as in VersionListForm: StatusOfConfiguration walks the
    // appended modules too.
    FillGroupsOfConfigurations(agent);
    QJsonArray list;
    for (const tagFIRM_PACK_CFG_INFO2 &configuration : agent.cfg_info_list_) {
        QJsonObject item;
        item.insert(QStringLiteral("VERSION"), configuration.version.text);
        item.insert(QStringLiteral("RELEASE_DATE"), configuration.release_date);
        item.insert(QStringLiteral("PACKAGE_TYPE"), configuration.flow);
        item.insert(QStringLiteral("total_size"), static_cast<qint64>(configuration.total_size));
        item.insert(QStringLiteral("VERSION_STATUS"), StatusOfConfiguration(configuration));
        list.append(item);
    }
    QJsonObject result;
    result.insert(QStringLiteral("PACKAGE_LIST"), list);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Marking

QString ZAVFirmPackListRefresher1::StatusOfVersion(const tagFIRM_PACK_CFG_INFO1 &version, bool ob114) const
{
    // Both flags stay false for other lists, which leaves those lists with the own rule and the
    // plain table comparison.
    bool gimbalFlag = false;
    bool radioFlag = false;
    if (ob114) {
        // Gimbals from loader 01.00.00.06 and the radio from loader 02.00.00.00 on are compared
        // through the device's own entries 0x0000 and 0x0001.
        for (uint32_t index : {1u, 2u, 3u}) {
            const tagMODULE_INFO *gimbal = TableModule(4, index);
            if (gimbal && gimbal->loaderVersion.packed >= 0x01000006u) {
                // One gimbal with a new enough loader is enough to set the flag, though the
                // comparisons below read the version of index 1.
                gimbalFlag = true;
                break;
            }
        }
        const tagMODULE_INFO *radio = TableModule(6, 1);
        radioFlag = radio && radio->loaderVersion.packed >= 0x02000000u;
    }

    // One lower entry decides the whole package at once, while a higher one is only remembered.
    // Equal, higher, equal gives higher; higher, lower gives lower. Entries that are skipped do
    // not count, so a package with nothing to compare is current.
    const char *status = kCurrent;
    for (const FirmModuleVersionItem &entry : version.module_versions) {
        const MODULE_ID &m = entry.module;
        tagVERSION current;
        // The own rule is asked first and supplies the current version itself, so an entry it
        // accepts needs no table record and is not filtered by kind.
        if (!ob114 && TakesPartByOwnRule(entry, current)) {
            // the derived rule chose the current version
        } else if (ob114 && gimbalFlag && Is(m, 0, 0)) {
            // With the flag set, entry 0/0 is compared even if the table has no module 0/0 and
            // whatever its kind; only gimbal 4/1 must be present.
            const tagMODULE_INFO *gimbal = TableModule(4, 1);
            if (!gimbal)
                continue;
            current = gimbal->appVersion;
        } else if (ob114 && radioFlag && Is(m, 0, 1)) {
            // The radio's counterpart: entry 0/1 stands for module 6/1, and is skipped when that
            // module is not in the table.
            const tagMODULE_INFO *radio = TableModule(6, 1);
            if (!radio)
                continue;
            current = radio->appVersion;
        } else {
            const tagMODULE_INFO *module = TableModule(m.type, m.index);
            // A module the device does not have says nothing about the package, so its entry is
            // skipped rather than counted as lower or higher.
            if (!module || entry.kind == FirmModuleVersionItem::kKind1)
                continue;
            // Entry 0/0 already speaks for the gimbals when the flag is set, so their own entries
            // must not decide the status as well.
            if (ob114 && gimbalFlag && m.type == 4 && m.index >= 1 && m.index <= 3)
                continue;
            if (ob114 && radioFlag && Is(m, 6, 1))
                continue;
            // Reached only while the gimbal flag is clear. The version still comes from gimbal
            // 4/1, but here 0/0 must itself be in the table and the entry must have passed the
            // kind test.
            if (ob114 && Is(m, 0, 0)) {
                const tagMODULE_INFO *gimbal = TableModule(4, 1);
                if (!gimbal)
                    continue;
                current = gimbal->appVersion;
            } else if (ob114 && Is(m, 0, 1)) {
                const tagMODULE_INFO *radio = TableModule(6, 1);
                if (!radio)
                    continue;
                current = radio->appVersion;
            } else {
                // Module 3/5 is the exception that is compared by its loader; the others use their
                // application version.
                current = Is(m, 3, 5) ? module->loaderVersion : module->appVersion;
            }
        }

        // Returning here means that later entries are neither compared nor logged.
        if (entry.version.packed < current.packed) {
            LogComparison(version.version.text, m, kLower, current, entry.version);
            return QString::fromLatin1(kLower);
        }
        if (entry.version.packed > current.packed) {
            status = kHigher;
            LogComparison(version.version.text, m, kHigher, current, entry.version);
        } else {
            LogComparison(version.version.text, m, "equal", current, entry.version);
        }
    }
    return QString::fromLatin1(status);
}

QString ZAVFirmPackListRefresher1::StatusOfConfiguration(const tagFIRM_PACK_CFG_INFO2 &configuration) const
{
    // Same precedence as in StatusOfVersion: the first lower module ends the search, a higher one
    // is remembered, and modules missing from the table are passed over.
    const char *status = kCurrent;
    for (const FirmPackModule &entry : configuration.modules) {
        const tagMODULE_INFO *module = TableModule(entry.module_id.type, entry.module_id.index);
        if (!module)
            continue;
        // Packs carry no loader images: every module, 0x0305 too, by its application.
        const tagVERSION &current = module->appVersion;
        if (entry.version.packed < current.packed) {
            LogComparison(configuration.version.text, entry.module_id, kLower, current, entry.version);
            return QString::fromLatin1(kLower);
        }
        if (entry.version.packed > current.packed) {
            status = kHigher;
            LogComparison(configuration.version.text, entry.module_id, kHigher, current, entry.version);
        } else {
            LogComparison(configuration.version.text, entry.module_id, "equal", current, entry.version);
        }
    }
    return QString::fromLatin1(status);
}

void ZAVFirmPackListRefresher1::LogComparison(const QString &listed, const MODULE_ID &module, const char *word,
                                              const tagVERSION &current, const tagVERSION &target) const
{
    // The name comes from LogClass, so a derived class that overrides it logs under its own name.
    // The function part is fixed text, although the status methods make the call.
    const std::string function = std::string(LogClass()) + "::GenerateFirmPackListInfo";
    // The name is padded on the left to 15 characters, so the columns of successive lines align
    // unless a name is longer.
    const QString where = QStringLiteral("%1(%2)").arg(DeviceTypeDisplayName(module.type), 15).arg(module.index);
    ZAVLogger(ZAVLogger::SECTION(LogClass()), QStringLiteral("main"), function, __LINE__, 2).Dump()
        << QStringLiteral("%1").arg(listed, 10) << where << ' ' << QStringLiteral("%1").arg(QLatin1String(word), 6)
        << ", Cur: " << current.text << ", Dst: " << target.text;
}
