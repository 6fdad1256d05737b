/*
 * Gives a charging case its managers according to its device name and product configuration, and
 * carries out its storage requests. The upgrade manager is made first, because the module list is
 * loaded into its enumerator; the other managers exist only for certain rows, so their pointers
 * can be null. Storage requests go out over a link built for each call, with their replies held in
 * m_pending. EndPending closes what is open here and in the managers, and the destructor runs it
 * before letting the managers go.
 */
#include "ZAVChargingCaseDevice.h"

#include "IProductConfig.h"
#include "ProductConfigRegistry.h"
#include "ZAVChargeHubSettting.h"
#include "ZAVChargingCaseProducts.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVJkqLogExporter.h"
#include "ZAVParamShowMgr.h"
#include "ZAVUpgradeMgr.h"

#include "ZAVLogger.h"

#include <utility>

namespace {

using Row = ZAVChargingCaseProducts::Row;

// The charger module, whose log storage the parameter page formats.
const MODULE_ID kLogStorage(5, 7);

QJsonObject Answer(const char *error)
{
    return QJsonObject{{QStringLiteral("ERROR"), QString::fromLatin1(error)}};
}

} // namespace

ZAVChargingCaseDevice::ZAVChargingCaseDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVDevice(std::move(attribute))
{
    // This is a reference to the device's record, not a copy, so what is filled in below stays in
    // the record. The configuration must be in place before MakeUpgradeMgr, which uses it without
    // a null check.
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    // A record that comes without a configuration gets the defaults of an unregistered product.
    if (!attr.product_config)
        attr.product_config = ProductConfigRegistry::Instance().Find(QString());
    const QString &name = attr.device_name;
    MakeUpgradeMgr();
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> shared = SharedAttribute();
    if (ZAVChargingCaseProducts::IsAny(name, {Row::Ky128, Row::Ky114, Row::Ky121, Row::Ug1000}))
        data_exporter = std::make_shared<ZAVGeneralDataExpoter>(shared);
    // This group shares no row with the one above. Should a device name match a row of both, the
    // later assignment decides and this exporter stays.
    if (ZAVChargingCaseProducts::IsAny(name, {Row::Ky107, Row::Ky100})) {
        param_show_mgr = std::make_shared<ZAVParamShowMgr>(shared);
        data_exporter = std::make_shared<ZAVJkqLogExporter>(shared, ZAVChargingCaseProducts::List("cc_jkq_fixed_endpoint_products"),
                                                            ZAVChargingCaseProducts::List("cc_jkq_loose_file_products"));
    }
    if (ZAVChargingCaseProducts::IsAny(name, {Row::HubA, Row::Fo156}))
        hub_setting = std::make_shared<ZAVChargeHubSettting>(shared);
    // The configuration's list and the built-in table are alternatives and are not merged. A
    // product that says its modules come from the configuration does not fall back to the table,
    // even if its list is empty.
    if (ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr->Enumerator()) {
        if (attr.product_config->IsModulesFromConfig())
            enumerator->LoadModuleList(attr.product_config->GetModuleUpgradeConfig().Modules);
        else
            InitModuleNames(*enumerator, name);
    }
}

ZAVChargingCaseDevice::~ZAVChargingCaseDevice()
{
    // The record is still this device's here: what waits for the device ends now, once.
    EndPending();
    // Revoked after the open requests were answered and before the managers go, so a late word
    // from the device finds no one while they are taken down.
    m_life.Revoke();
    data_exporter.reset();
    upgrade_mgr.reset();
    hub_setting.reset();
    param_show_mgr.reset();
}

void ZAVChargingCaseDevice::MakeUpgradeMgr()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    const QString &name = attr.device_name;
    const IProductConfig::RegisterUpgradeConfig registered = attr.product_config->GetRegisterUpgradeConfig();
    upgrade_mgr = std::make_shared<ZAVUpgradeMgr>(attr);
    upgrade_mgr->cache_settings.agent_single_file = 1;
    // These rows keep their firmware files and use the shared cache whatever the configuration
    // says. The two configuration flags below can add either setting for other products but cannot
    // take it away here.
    if (ZAVChargingCaseProducts::IsAny(name, {Row::Fo128, Row::Fo121, Row::Fo184, Row::Fo191, Row::Fo149, Row::Ky107, Row::Fo177,
                               Row::Fo163, Row::Fo142, Row::Fo170})) {
        upgrade_mgr->cache_settings.keep_files = 1;
        PrepareFirmCache();
    }
    if (registered.UseFirmwareCache)
        upgrade_mgr->cache_settings.keep_files = 1;
    if (registered.PrepareFirmwareCache)
        PrepareFirmCache();
    // The host's flag is replaced: the firm-pack commands for every product but these.
    attr.is_firm_pack = ZAVChargingCaseProducts::Is(name, Row::Ky107) ? 0 : 1;
    // This has to come after the general is_firm_pack assignment, which it overrides: for HubA the
    // flag is first set to 1 and then to 0. Together with Ky107, the rows that end with 0 are
    // HubA, HubB and Ky100. A product in neither branch keeps the generation the upgrade manager
    // starts with.
    if (ZAVChargingCaseProducts::IsAny(name, {Row::HubB, Row::HubA, Row::Ky100})) {
        upgrade_mgr->SetUpgradeType(UpgradeGeneration::ProductSecondGeneration);
        attr.is_firm_pack = 0;
    } else if (ZAVChargingCaseProducts::IsAny(name, {Row::Ky128, Row::Ky114, Row::Ky121, Row::Ug1000})) {
        upgrade_mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
        upgrade_mgr->cache_settings.keep_files = 1;
        PrepareFirmCache();
    }
}

void ZAVChargingCaseDevice::PrepareFirmCache()
{
    // The shared cache of the user's data folder (the installation's folder is not writable).
    upgrade_mgr->cache_settings.UseAppFirmCache();
}

void ZAVChargingCaseDevice::Init()
{
}

// Built anew for each request, so it takes the sender and cmd_io that the record holds at that
// moment, and its hook is tied to this device's m_life.
ZAVStorageModeRequests::Link ZAVChargingCaseDevice::StorageLink() const
{
    return {Attribute().sender, Attribute().cmd_io, m_life.Watch().Hook(), "ZAVChargingCaseDevice"};
}

void ZAVChargingCaseDevice::FormatLogfile(const QJsonObject &, Reply reply)
{
    // The time-out answer is made up front because Hold takes it along with the reply; EndPending
    // can then close the request without knowing what kind it was.
    const QJsonObject timeout{{QStringLiteral("ERROR"), QStringLiteral("timeout")}, {QStringLiteral("ERROR_STEP_CODE"), 2}};
    ZAVStorageModeRequests::FormatLogStorage(StorageLink(), kLogStorage, kFormatTries, kFormatTimeoutMs,
                                             m_pending.Hold(std::move(reply), timeout));
}

void ZAVChargingCaseDevice::enter_sdcard(Reply reply)
{
    // The module leaves the link as it becomes a disk: a device that goes meanwhile has done it.
    ZAVStorageModeRequests::EnterFlightDataMode(StorageLink(), Attribute().module, "sd card", true,
                                                m_pending.Hold(std::move(reply), Answer("SUCCESS")));
}

void ZAVChargingCaseDevice::leave_fc_sdcard(Reply reply)
{
    // The time-out has another shape here than in FormatLogfile: "ERROR" is "FAILURE" and the
    // reason stands in "MESSAGE", where formatting puts "timeout" into "ERROR" itself. A page has
    // to handle both.
    const QJsonObject timeout{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                              {QStringLiteral("MESSAGE"), QStringLiteral("Time Out Error")}};
    ZAVStorageModeRequests::LeaveFlightDataMode(StorageLink(), m_pending.Hold(std::move(reply), timeout));
}

void ZAVChargingCaseDevice::EndPending()
{
    // Counted before anything is ended, as the log line needs the number that was open. For a
    // removed device this method can run twice, from the plug-in's DeviceRemoved and from the
    // destructor; if nothing was asked in between, the second run finds nothing open and logs
    // nothing.
    if (const size_t open = PendingRequests())
        ZAV_LOG(Info) << QStringLiteral("%1 requests still open as the device goes: answered now").arg(open);
    m_pending.EndAll();
    if (param_show_mgr)
        param_show_mgr->EndPending();
    if (hub_setting)
        hub_setting->EndPending();
    if (upgrade_mgr)
        upgrade_mgr->CancelUpgrades();
}

// Adds up the device's own requests and those of the managers it has: 2 of its own, 1 in the
// read-out manager and no hub manager give 3. A running upgrade is not counted, so 0 does not mean
// that the device is idle.
size_t ZAVChargingCaseDevice::PendingRequests() const
{
    return m_pending.Count() + (param_show_mgr ? param_show_mgr->PendingRequests() : 0)
           + (hub_setting ? hub_setting->PendingRequests() : 0);
}
