#include "ZAVRcDevice.h"
#include "ZAVDeviceWork.h"

#include "IProductConfig.h"
#include "ProductConfigRegistry.h"
#include "ZAVAppModel.h"
#include "ZAVDataCleanerMgr.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDirMounter1.h"
#include "ZAVDirMounter3.h"
#include "ZAVDynamicTableMgr.h"
#include "ZAVFtpDataExporter2.h"
#include "ZAVFtpDataExporter7.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVJkqLogExporter.h"
#include "ZAVJkqLogExporter4V1S.h"
#include "ZAVQixDockerMgr.h"
#include "ZAVRcConfig.h"
#include "ZAVRcSettings.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVUpgradeMgr.h"

#include "ZAVLogger.h"

#include <utility>
#include <vector>

namespace {

const MODULE_ID kController(6, 0);
const MODULE_ID kCleanHost(13, 5);
const MODULE_ID kPayloadSender(10, 2);
const MODULE_ID kPayloadReceiver(8, 1);
const MODULE_ID kCfgLogEndpoint(2, 5);
constexpr uint8_t kRcPackMark = 0xA4;
constexpr uint8_t kBatteryThreshold = 20;

// Folder tables of the FTP exporters: data kind and device folder, inserted in this order.
using FolderTable = std::vector<std::pair<uint8_t, const char *>>;
const FolderTable kFullFolders{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {15, "/upgrade/zav/log/"},
                               {102, "/blackbox/zav_perception/"}, {2, "/blackbox/navigation/"},
                               {3, "/blackbox/gimbal/"}, {11, "/blackbox/camera/"}, {12, "/blackbox/"}};
const FolderTable kShortFolders{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {12, "/sys/"},
                                {15, "/upgrade/zav/log/"}};

void FillFolders(ZAVFtpDataExporter1 &exporter, const FolderTable &table)
{
    for (const auto &entry : table)
        exporter.SetDataDir(entry.first, QString::fromLatin1(entry.second));
}

bool In(const char *list, const QString &name)
{
    return ZAVRcSettings::Contains(list, name);
}

// The storage mounters of the FTP exporters, on the device's link: kind 1 the flight-data mode of
// the flight controller, kind 3 the device's own file-server switch.
std::shared_ptr<ZAVDirMounter> MakeMounter(int kind, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return nullptr;
    if (kind == 1)
        return std::make_shared<ZAVDirMounter1>(attribute->sender, MODULE_ID(3, 6), attribute->cmd_io);
    if (kind == 3)
        return std::make_shared<ZAVDirMounter3>(attribute->sender, attribute->module, attribute->cmd_io);
    return nullptr;
}

} // namespace

ZAVRcDevice::ZAVRcDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute) : ZAVDevice(std::move(attribute))
{
    // A record that comes without a configuration gets the defaults of an unregistered product.
    if (!Attribute().product_config)
        Attribute().product_config = ProductConfigRegistry::Instance().Find(QString());
    m_link = Attribute().cmd_io;
    InstallMounterFactory();
    MakeUpgradeMgr();
    MakeLinkManagers();
}

ZAVRcDevice::~ZAVRcDevice()
{
    keep_alive.Stop();
    // The record is still this device's here: what was admitted for it ends now, once.
    if (upgrade_mgr)
        upgrade_mgr->CancelUpgrades();
    m_life.Revoke();
    docker_mgr.reset();
    subdevice_mgr.reset();
    data_cleaner_mgr.reset();
    table_mgr.reset();
    rc_config.reset();
    data_exporter.reset();
    upgrade_mgr.reset();
    general_cmd_set.reset();
}

void ZAVRcDevice::InstallMounterFactory()
{
    ZAVFtpDataExporter::SetMounterFactory(&MakeMounter);
}

void ZAVRcDevice::MakeLinkManagers()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    general_cmd_set = std::make_shared<ZAVGeneralCommandSet>(attr.sender, MODULE_ID(0, 0), attr.cmd_io, m_life.Watch().Hook());
    MakeDataExporter();
    rc_config = std::make_shared<ZAVRcConfig>(attr.sender, kController, attr.cmd_io);
    MakeDataCleaners();
    MakePayloadTracker();
    MakeTableMgr();
}

void ZAVRcDevice::MakeUpgradeMgr()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    const QString &name = attr.device_name;
    const std::shared_ptr<IProductConfig> config = attr.product_config;
    const IProductConfig::RegisterUpgradeConfig registered = config->GetRegisterUpgradeConfig();
    const IProductConfig::ModuleUpgradeConfig modules = config->GetModuleUpgradeConfig();
    const QString ftpUser = ZAVRcSettings::Text("rc_ftp_user");
    const QString ftpPassword = ZAVRcSettings::Text("rc_ftp_password");

    upgrade_mgr = std::make_shared<ZAVUpgradeMgr>(attr);
    // The second V1 generation, with the gate that reads the controller's last pushed battery.
    upgrade_mgr->SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController);
    if (In("rc_plain_transfer_products", name)) {
        upgrade_mgr->cache_settings.no_ftp_tar = 1;
    } else if (In("rc_upgrade_login_products", name)) {
        upgrade_mgr->cache_settings.no_tar = 1;
        upgrade_mgr->SetFtpUserInfo(ftpUser, ftpPassword);
    }
    if (registered.UpgradeKind == 1 || In("rc_register_upgrade_products", name)) {
        upgrade_mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
        upgrade_mgr->SetFtpUserInfo(ftpUser, ftpPassword);
    }
    if (registered.RegisterTransferMode == 0 || In("rc_file_transfer_upgrade_products", name))
        attr.use_2a_transfer = 1;
    if (modules.ModuleUpgraderMode == 0 || In("rc_module_upgrader_products", name))
        upgrade_mgr->SetModuleUpgradeMode(1);
    if (In("rc_firm_cache_products", name)) {
        upgrade_mgr->cache_settings.keep_files = 1;
        upgrade_mgr->cache_settings.UseAppFirmCache();
    }
    if (registered.UseFirmwareCache)
        upgrade_mgr->cache_settings.keep_files = 1;
    if (registered.PrepareFirmwareCache)
        upgrade_mgr->cache_settings.UseAppFirmCache();
    if (ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr->Enumerator()) {
        if (config->IsModulesFromConfig())
            enumerator->LoadModuleList(modules.Modules);
        else
            InitModuleNames(*enumerator, name);
    }
}

void ZAVRcDevice::MakeDataExporter()
{
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attr = SharedAttribute();
    const QString &name = attr->device_name;
    const QString ftpUser = ZAVRcSettings::Text("rc_ftp_user");
    const QString ftpPassword = ZAVRcSettings::Text("rc_ftp_password");
    data_exporter.reset();
    // The first row that holds the product decides.
    if (In("rc_export2_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporter2>(attr);
        exporter->SetUserAndPassword(ftpUser, ftpPassword);
        exporter->SetPackMark(kRcPackMark);
        FillFolders(*exporter, kFullFolders);
        if (In("rc_export2_host_product", name)) {
            exporter->SetDirMounter(3);
            exporter->SetHost(ZAVRcSettings::Text("rc_export2_host"));
        }
        data_exporter = exporter;
    } else if (In("rc_jkq_log_products", name)) {
        data_exporter = std::make_shared<ZAVJkqLogExporter>(attr, ZAVRcSettings::List("rc_jkq_fixed_endpoint_products"),
                                                            ZAVRcSettings::List("rc_jkq_loose_file_products"));
    } else if (In("rc_jkq_log_v1s_products", name)) {
        data_exporter = std::make_shared<ZAVJkqLogExporter4V1S>(attr);
    } else if (In("rc_export7_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporter7>(attr, ZAVRcSettings::Text("rc_old_firmware_product"));
        // The controller's own file server logs in with the controllers' account, as the other
        // FTP exporters do; its address and port are the deployment's (empty: the exporters'
        // default address, port 21).
        exporter->SetUserAndPassword(ftpUser, ftpPassword);
        const QString host = ZAVRcSettings::Text("rc_export7_host");
        if (!host.isEmpty())
            exporter->SetHost(host);
        bool portSet = false;
        const int port = ZAVRcSettings::Text("rc_export7_port").toInt(&portSet);
        if (portSet && port > 0 && port <= 65535)
            exporter->SetPort(port);
        exporter->SetOptionFlag(1);
        FillFolders(*exporter, kShortFolders);
        data_exporter = exporter;
    } else if (In("rc_cfg_log_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporterWithCfg>(attr);
        exporter->SetHost(ZAVRcSettings::Text("rc_cfg_log_host"));
        exporter->SetUserAndPassword(ftpUser, ftpPassword);
        exporter->SetLogCfgEndpoint(kCfgLogEndpoint);
        exporter->SetPackMark(kRcPackMark);
        data_exporter = exporter;
    } else if (attr->product_config->GetFileTransferConfig().TransferKind == 0 || In("rc_general_export_products", name)) {
        data_exporter = std::make_shared<ZAVGeneralDataExpoter>(attr);
    } else {
        auto exporter = std::make_shared<ZAVFtpDataExporter1>(attr);
        exporter->SetDirMounter(1);
        exporter->SetOptionFlag(1);
        FillFolders(*exporter, kShortFolders);
        data_exporter = exporter;
    }
}

void ZAVRcDevice::MakeDataCleaners()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    data_cleaner_mgr.reset();
    if (In("rc_data_clean_products", attr.device_name)) {
        data_cleaner_mgr = std::make_unique<ZAVDataCleanerMgr>(&attr);
        data_cleaner_mgr->SetSenderModule(MODULE_ID(10, 2));
        data_cleaner_mgr->AddHostModule(kCleanHost);
    }
    // The product of the second list asks from another host endpoint; it replaces one made above.
    if (In("rc_second_data_clean_products", attr.device_name)) {
        data_cleaner_mgr = std::make_unique<ZAVDataCleanerMgr>(&attr);
        data_cleaner_mgr->SetSenderModule(MODULE_ID(10, 1));
        data_cleaner_mgr->AddHostModule(kCleanHost);
    }
}

void ZAVRcDevice::MakePayloadTracker()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    subdevice_mgr.reset();
    if (!In("rc_payload_product", attr.device_name))
        return;
    subdevice_mgr = std::make_unique<ZAVSubDeviceMgr>(&attr);
    subdevice_mgr->SetSender(kPayloadSender);
    subdevice_mgr->SetReceiver(kPayloadReceiver);
    // Only the upgrade manager lists the controller's payloads.
    connect(subdevice_mgr.get(), &ZAVPayloadTracker::SubDeviceChanged, upgrade_mgr.get(), &ZAVUpgradeMgr::OnSubDeviceChanged);
}

void ZAVRcDevice::MakeTableMgr()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    table_mgr = std::make_shared<ZAVDynamicTableMgr>(SharedAttribute());
    table_mgr->SetReceiver(kController);
    if (attr.product_config->IsRcExtraModule())
        table_mgr->SetReceiver(attr.product_config->GetRcModuleConfig().Endpoint);
    table_mgr->SetNeedUnlock(1);
    table_mgr->CreateTable(ZAVDynamicTableMgr::kParamTable);
    table_mgr->CreateTable(ZAVDynamicTableMgr::kPushTable);
    table_mgr->CreateTable(ZAVDynamicTableMgr::kCmdTable);
}

void ZAVRcDevice::Init()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    // A controller back from a reboot comes on a new link: what was made on the old one would
    // talk to a closed port. The upgrade manager, whose run the reboot is part of, stays.
    if (attr.cmd_io != m_link) {
        ZAV_LOG(Info) << QStringLiteral("%1 is back on a new link").arg(attr.device_key);
        m_link = attr.cmd_io;
        keep_alive.Stop();
        MakeLinkManagers();
    }
    if (In("rc_datetime_zone_products", attr.device_name) || attr.product_config->IsRcInitListed())
        upgrade_mgr->SetDateTimeToDeviceEx(attr.module);
    // A controller that returns in the middle of its upgrade only gets its clock set again.
    if (ZAVDeviceWork(&attr).IsUpgrading())
        return;
    EnableKeepAlive(true);
    table_mgr->ReadTables([]() {});
    setCountryCode();
    if (In("rc_battery_threshold_products", attr.device_name))
        upgrade_mgr->SetBatteryPowerThreshold(kBatteryThreshold);
}

void ZAVRcDevice::UnInit()
{
    if (subdevice_mgr && In("rc_payload_product", Attribute().device_name))
        subdevice_mgr->ResetSdrRoleMode();
    EnableKeepAlive(false);
}

void ZAVRcDevice::EnableKeepAlive(bool on)
{
    if (!on) {
        keep_alive.Stop();
        return;
    }
    if (keep_alive.IsActive())
        return;
    // A request frame that asks for an answer no one waits for: the controller keeps its link up.
    keep_alive.StartRepeating(kKeepAliveMs, [this]() {
        if (general_cmd_set)
            general_cmd_set->GetDeviceVersionNoCallback(5);
    });
}

void ZAVRcDevice::setCountryCode()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    const QString product = ZAVRcSettings::Text("rc_region_code_product");
    if (product.isEmpty() || attr.device_name != product)
        return;
    const QByteArray code = AppModel().valueAt("country_type").toUpper().toLocal8Bit();
    if (code.isEmpty()) {
        ZAV_LOG(Info) << "C################## size is 0";
        return;
    }
    ZAV_LOG(Info) << QStringLiteral("C##################: %1, target: %2")
                         .arg(QString::fromLatin1(code.toHex()), attr.countrycode_module.idText);
    // Two bytes: a one-letter code goes with its terminating zero, a longer one is cut.
    tagSET_COUNTRY_CODE request{};
    request.code[0] = code.at(0);
    request.code[1] = code.size() > 1 ? code.at(1) : '\0';
    Callbacks<int> callbacks;
    callbacks.success = [](const int &) { ZAV_LOG(Info) << "set C################## success!!!"; };
    callbacks.failure = [](int error, const int *) {
        ZAV_LOG(Info) << QStringLiteral("set C################## to failed!!! Error Code: %1").arg(error);
    };
    callbacks.timeout = []() { ZAV_LOG(Info) << "set C################## to timeout!!!"; };
    // A set for this request alone: the engine keeps the callbacks, which use nothing of ours.
    const auto once = std::make_shared<ZAVGeneralCommandSet>(attr.sender, attr.countrycode_module, attr.cmd_io,
                                                             m_life.Watch().Hook());
    once->SetCountryCode(request, callbacks, 6, 5000);
}
