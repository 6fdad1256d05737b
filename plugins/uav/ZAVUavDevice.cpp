#include "ZAVUavDevice.h"
#include "ZAVDeviceWork.h"

#include "IProductConfig.h"
#include "ZAVComponentUpgrader.h"
#include "ProductConfigRegistry.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDynamicTableMgr.h"
#include "ZAVFtpDataExporter2.h"
#include "ZAVFtpDataExporter3.h"
#include "ZAVFtpDataExporter6.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVFtpDataOneClickExporter.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVUavSettings.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVV3GeneralCommandSet.h"

// The feature managers' classes, for their release with the device.
#include "ZAVAdsbLogExporter.h"
#include "ZAVCameraCalibrationMgr.h"
#include "ZAVDataCleanerMgr.h"
#include "ZAVModkitConfiger.h"
#include "ZAVPerceiveMgr.h"
#include "ZAVPtzConfiger.h"
#include "ZAVSdkEventTrack.h"
#include "ZAVSimulator.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVV3PayloadDeviceMgr.h"
#include "ZAVVisionApp.h"

#include "ZAVLogger.h"

#include <QMap>

#include <array>
#include <mutex>
#include <vector>

namespace {

// The numbers of the product-type table, one per position of the "uav_product_type_names" list
// (a later position with the same name wins).
constexpr std::array<int32_t, 63> kProductTypeNumbers{
    19, 19, 28, 42, 42, 46, 46, 52, 46, 46, 53, 53, 46, 39, 39, 39, 39, 43, 43, 43, 43,
    43, 43, 43, 53, 53, 53, 57, 57, 57, 57, 46, 33, 41, 35, 35, 14, 44, 45, 45, 45, 45,
    45, 45, 45, 45, 45, 47, 47, 48, 49, 50, 51, 55, 54, 56, 53, 53, 46, 58, 59, 58, 59};
constexpr int32_t kUnknownProductType = 11;

// No-fly-zone database address keys: by the configuration's data kind (1-7), then the product
// lists in this order, a later list winning.
const char *NfzKeyOfKind(int32_t kind)
{
    switch (kind) {
    case 1: return "tz_url";
    case 2: return "eg_url";
    case 3: return "am_url";
    case 4: return "eg_2_url";
    case 5: return "ecc_upgrade_data_url";
    case 6: return "ecc_tz52_data_url";
    case 7: return "full_ecc_data_url";
    default: return "url";
    }
}

struct NfzKeyList
{
    const char *setting;
    const char *key;
};
constexpr std::array<NfzKeyList, 8> kNfzKeyLists{{
    {"uav_nfz_tz_products", "tz_url"},
    {"uav_nfz_eg_products", "eg_url"},
    {"uav_nfz_am_products", "am_url"},
    {"uav_nfz_eg2_products", "eg_2_url"},
    {"uav_nfz_full_ecc_products", "full_ecc_data_url"},
    {"uav_nfz_ecc_upgrade_products", "ecc_upgrade_data_url"},
    {"uav_nfz_ecc_tz52_products", "ecc_tz52_data_url"},
    {"uav_nfz_small_zone_products", "small_zone_data_url"},
}};

// The clock targets of the four zone products, by their position in "uav_datetime_zone_targets".
constexpr std::array<std::array<uint32_t, 2>, 4> kZoneTargets{{{22, 1}, {15, 1}, {26, 1}, {16, 1}}};

// Folder tables of the FTP exporters: data-type code and device folder, inserted in this order
// (a later insertion of a code replaces its folder).
using FolderTable = std::vector<std::pair<uint8_t, const char *>>;
const FolderTable kFoldersA{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {12, "/sys/"},
                            {15, "/upgrade/zav/log/"}, {101, "/blackbox/state/"}, {103, "/blackbox/mov/"},
                            {12, "/sys/"}, {15, "/upgrade/zav/log"}};
const FolderTable kFoldersB{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"},
                            {15, "/upgrade/zav/log/"}, {102, "/blackbox/zav_perception/"},
                            {2, "/blackbox/navigation/"}, {3, "/blackbox/gimbal/"}, {11, "/blackbox/camera/"},
                            {12, "/blackbox/"}};
const FolderTable kFoldersC{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {12, "/sys/"},
                            {15, "/upgrade/zav/log/"}, {101, "/blackbox/state/"}, {103, "/blackbox/mov"},
                            {12, "/sys/"}};
const FolderTable kFoldersD{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {12, "/sys/"},
                            {15, "/upgrade/zav/log/"}};
const FolderTable kFoldersE{{106, "/"}};
constexpr uint8_t kFcDataType = 100;
constexpr int kFixedHostPort = 23;

void FillFolders(ZAVFtpDataExporter1 &exporter, const FolderTable &table)
{
    for (const auto &entry : table)
        exporter.SetDataDir(entry.first, QString::fromLatin1(entry.second));
}

constexpr int kPingTimeoutMs = 200;
constexpr int64_t kHeartbeatIntervalMs = 1000;
constexpr int64_t kPingIntervalMs = 1500;

} // namespace

ZAVUavDevice::ZAVUavDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute) : ZAVDevice(std::move(attribute))
{
    // A record that comes without a configuration gets the defaults of an unregistered product.
    if (!Attribute().product_config)
        Attribute().product_config = ProductConfigRegistry::Instance().Find(QString());
    m_link = Attribute().cmd_io;
    InstallMounterFactory();
    MakeCommandSets();
    MakeUpgradeMgr();
    MakeTableMgr();
    ChooseNfzQueryMode();
    MakeDataExporter();
    MakeSimulator();
    MakeVisionApp();
    MakeAlwaysMadeManagers();
    MakeSdkEventTrack();
    MakeDataCleaner();
    MakePayloadManagers();
    MakePerceptionManagers();
}

ZAVUavDevice::~ZAVUavDevice()
{
    timer.Stop();
    // The record is still this device's here: what the manager admitted for it ends now, once.
    if (upgrade_mgr)
        upgrade_mgr->CancelUpgrades();
    m_life.Revoke();
    ReleaseFeatures();
    data_exporter.reset();
    v3_general_cmd_set.reset();
    table_mgr.reset();
    component_upgrader.reset();
    upgrade_mgr.reset();
    general_cmd_set.reset();
}

void ZAVUavDevice::MakeCommandSets()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    const QString &name = attr.device_name;
    const ZAVLifeWatch life = m_life.Watch();
    m_tick = nullptr;
    if (ZAVUavSettings::Contains("uav_heartbeat_products", name)) {
        general_cmd_set = std::make_shared<ZAVGeneralCommandSet>(attr.sender, MODULE_ID(8, 4), attr.cmd_io, life.Hook());
        m_timerIntervalMs = kHeartbeatIntervalMs;
        m_tick = [this]() {
            if (general_cmd_set)
                general_cmd_set->Cmd0ENoCallback();
        };
        return;
    }
    if (ZAVUavSettings::Contains("uav_v3_general_products", name))
        v3_general_cmd_set = std::make_shared<ZAVV3GeneralCommandSet>(attr.sender, MODULE_ID(8, 1), attr.cmd_io, life.Hook());
    if (!ZAVUavSettings::Contains("uav_no_general_set_products", name)) {
        general_cmd_set = std::make_shared<ZAVGeneralCommandSet>(attr.sender, MODULE_ID(0, 0), attr.cmd_io, life.Hook());
        m_timerIntervalMs = kPingIntervalMs;
        // The keep-alive ping: only the one product of the V3 list is pinged. Any other product's
        // tick would do nothing, so its timer is never started and an idle aircraft costs no
        // wake-ups.
        const QString pingProduct = ZAVUavSettings::At("uav_v3_general_products", 0);
        if (!pingProduct.isEmpty() && name == pingProduct)
            m_tick = [this]() { DoPingByV3Test(); };
    }
}

void ZAVUavDevice::MakeUpgradeMgr()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    const std::shared_ptr<IProductConfig> config = attr.product_config;
    const IProductConfig::RegisterUpgradeConfig upgrade = config->GetRegisterUpgradeConfig();
    const IProductConfig::ModuleUpgradeConfig modules = config->GetModuleUpgradeConfig();

    upgrade_mgr = std::make_shared<ZAVUpgradeMgr>(attr);
    component_upgrader = std::make_shared<ZAVComponentUpgrader>(attr);
    upgrade_mgr->SetUpgradeType(UpgradeGeneration::SecondGeneration);
    if (ZAVUavSettings::Contains("uav_no_ftp_tar_upgrade_products", attr.device_name)) {
        upgrade_mgr->SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::Aircraft);
        upgrade_mgr->cache_settings.no_ftp_tar = 1;
    }
    // Products whose own FTP server takes the whole-device upgrade file by file with the
    // aircraft's account; the 0x2A transfer carries on where their FTP cannot be reached.
    if (ZAVUavSettings::Contains("uav_ftp_user_upgrade_products", attr.device_name)) {
        upgrade_mgr->SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::Aircraft);
        upgrade_mgr->cache_settings.no_tar = 1;
        upgrade_mgr->SetFtpUserInfo(ZAVUavSettings::Text("uav_ftp_user"), ZAVUavSettings::Text("uav_ftp_password"));
        upgrade_mgr->log_upload_kind = 1;
    }
    if (upgrade.UpgradeKind == 1 || ZAVUavSettings::Contains("uav_register_upgrade_products", attr.device_name)) {
        upgrade_mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
        // The aircraft's FTP account (settings): the manager keeps it for every later upgrader.
        upgrade_mgr->SetFtpUserInfo(ZAVUavSettings::Text("uav_ftp_user"), ZAVUavSettings::Text("uav_ftp_password"));
    }
    if (modules.ModuleUpgraderMode == 0 || ZAVUavSettings::Contains("uav_module_upgrader_products", attr.device_name))
        upgrade_mgr->SetModuleUpgradeMode(1);
    if (ZAVUavSettings::Contains("uav_no_battery_check_products", attr.device_name))
        upgrade_mgr->cache_settings.battery_check = 0;
    if (upgrade.UseFirmwareCache)
        upgrade_mgr->cache_settings.keep_files = 1;
    if (upgrade.PrepareFirmwareCache)
        upgrade_mgr->cache_settings.UseAppFirmCache();
    if (ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr->Enumerator()) {
        if (config->IsModulesFromConfig())
            enumerator->LoadModuleList(modules.Modules);
        else
            BuildModuleCatalog(*enumerator, attr.device_name);
    }
    if (upgrade.RegisterTransferMode == 0 || ZAVUavSettings::Contains("uav_use_2a_transfer_products", attr.device_name))
        attr.use_2a_transfer = 1;
}

void ZAVUavDevice::MakeTableMgr()
{
    table_mgr = std::make_shared<ZAVDynamicTableMgr>(SharedAttribute());
    table_mgr->SetNeedUnlock(ZAVUavSettings::Contains("uav_no_table_unlock_products", Attribute().device_name) ? 0 : 1);
    table_mgr->CreateTable(ZAVDynamicTableMgr::kParamTable);
    table_mgr->CreateTable(ZAVDynamicTableMgr::kPushTable);
    table_mgr->CreateTable(ZAVDynamicTableMgr::kCmdTable);
}

void ZAVUavDevice::MakeDataExporter()
{
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attr = SharedAttribute();
    const QString &name = attr->device_name;
    const QString ftpUser = ZAVUavSettings::Text("uav_ftp_user");
    const QString ftpPassword = ZAVUavSettings::Text("uav_ftp_password");
    // The first list that holds the product decides.
    if (ZAVUavSettings::Contains("uav_exporter3_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporter3>(attr);
        exporter->SetDirMounter(1);
        exporter->SetOptionFlag(1);
        FillFolders(*exporter, kFoldersA);
        data_exporter = exporter;
    } else if (ZAVUavSettings::Contains("uav_exporter2_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporter2>(attr);
        exporter->SetUserAndPassword(ftpUser, ftpPassword);
        exporter->SetPackMark(0xA4);
        FillFolders(*exporter, kFoldersB);
        data_exporter = exporter;
    } else if (ZAVUavSettings::Contains("uav_exporter6_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporter6>(attr);
        exporter->SetDirMounter(1);
        exporter->SetOptionFlag(1);
        FillFolders(*exporter, kFoldersC);
        data_exporter = exporter;
    } else if (ZAVUavSettings::Contains("uav_one_click_export_products", name)) {
        // These keep the plain exporter beside their one-click exporter.
        data_exporter = std::make_shared<ZAVFtpDataExporter1>(attr);
        one_click_exporter = std::make_shared<ZAVFtpDataOneClickExporter>(attr);
    } else if (ZAVUavSettings::Contains("uav_fixed_host_export_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporter1>(attr);
        exporter->SetHost(ZAVUavSettings::Text("uav_export_host"));
        exporter->SetPort(kFixedHostPort);
        FillFolders(*exporter, kFoldersE);
        exporter->SetUserAndPassword(ZAVUavSettings::Text("uav_export_user"), QString());
        exporter->SetPackMark(0xA6);
        data_exporter = exporter;
    } else if (ZAVUavSettings::Contains("uav_cfg_log_export_products", name)) {
        auto exporter = std::make_shared<ZAVFtpDataExporterWithCfg>(attr);
        exporter->SetUserAndPassword(ftpUser, ftpPassword);
        exporter->SetLogCfgEndpoint(MODULE_ID(29, 0));
        exporter->SetPackMark(0xA4);
        data_exporter = exporter;
    } else if (attr->product_config->GetFileTransferConfig().TransferKind == 0 ||
               ZAVUavSettings::Contains("uav_module_log_export_products", name)) {
        // No FTP on the device: the logs come module by module over the general file transfer.
        data_exporter = std::make_shared<ZAVGeneralDataExpoter>(attr);
    } else {
        auto exporter = std::make_shared<ZAVFtpDataExporter1>(attr);
        exporter->SetDirMounter(1);
        exporter->SetOptionFlag(1);
        FillFolders(*exporter, kFoldersD);
        data_exporter = exporter;
    }
    // The aircraft's own file server listens on port 21; a deployment behind a relay names
    // another. The fixed-host products keep the port of their host.
    bool portSet = false;
    const int port = ZAVUavSettings::Text("uav_export_ftp_port").toInt(&portSet);
    if (!portSet || port <= 0 || port > 65535)
        return;
    auto *ftp = dynamic_cast<ZAVFtpDataExporter *>(data_exporter.get());
    if (ftp && ftp->Port() == 21)
        ftp->SetPort(port);
    if (one_click_exporter)
        one_click_exporter->SetFtpPort(port);
}

void ZAVUavDevice::ChooseNfzQueryMode()
{
    const std::shared_ptr<IProductConfig> config = Attribute().product_config;
    upgrade_mgr->nfz_query_mode = ZAVUavSettings::Contains("uav_nfz_version_query_products", Attribute().device_name) ? 1 : 0;
    if (config->IsNfzFromConfig())
        upgrade_mgr->nfz_query_mode = config->GetNfzConfig().NfzVersionQuery == 0 ? 1 : 0;
}

void ZAVUavDevice::Init()
{
    // Held for the whole start-up: the record may be given a new configuration meanwhile.
    const std::shared_ptr<IProductConfig> config = Attribute().product_config;
    // An aircraft back from a reboot comes on a new link: the sets and tables made on the old one
    // would talk to a closed port.
    if (Attribute().cmd_io != m_link) {
        ZAV_LOG(Info) << QStringLiteral("%1 is back on a new link").arg(Attribute().device_key);
        m_link = Attribute().cmd_io;
        general_cmd_set.reset();
        v3_general_cmd_set.reset();
        MakeCommandSets();
        MakeTableMgr();
        // The payload positions are asked again below, on the new link.
        MakePayloadManagers();
    }
    SyncDateTime();
    QueryPayloadPositions();
    // An aircraft that returns from the reboot of an upgrade only gets its clock set again and
    // its payloads asked: the upgrade still owns it.
    if (ZAVDeviceWork(&Attribute()).IsUpgrading())
        return;
    if (m_tick && !timer.IsActive())
        timer.StartRepeating(m_timerIntervalMs, m_tick);
    table_mgr->ReadTables([]() {});
    const QString key = NfzUrlKey();
    if (ZAVUavSettings::Contains("uav_no_nfz_upgrade_products", Attribute().device_name)) {
        ZAV_LOG(Info) << "hv5 & hv3q do not support nfz upgrade";
        upgrade_mgr->SetNfzUpgradeSupported(false);
    } else {
        upgrade_mgr->SetCurrentProduct(key);
        upgrade_mgr->CheckNfz(key);
    }
    StartFeatures();
}

QString ZAVUavDevice::NfzUrlKey() const
{
    const std::shared_ptr<IProductConfig> config = Attribute().product_config;
    QString key = QString::fromLatin1(NfzKeyOfKind(config ? config->GetNfzConfig().NfzDataKind : 0));
    for (const NfzKeyList &list : kNfzKeyLists) {
        if (ZAVUavSettings::Contains(list.setting, Attribute().device_name))
            key = QString::fromLatin1(list.key);
    }
    return key;
}

void ZAVUavDevice::UnInit()
{
    if (timer.IsActive())
        timer.Stop();
    if (sdk_event_track)
        sdk_event_track->EnableHeartbeat(false);
}

void ZAVUavDevice::LoginReady()
{
}

int32_t ZAVUavDevice::GetProductType() const
{
    static QMap<QString, int32_t> table;
    static std::once_flag filled;
    std::call_once(filled, []() {
        const QStringList names = ZAVUavSettings::List("uav_product_type_names");
        for (int i = 0; i < int(kProductTypeNumbers.size()) && i < names.size(); ++i) {
            if (!names[i].isEmpty())
                table[names[i]] = kProductTypeNumbers[size_t(i)];
        }
    });
    const auto it = table.constFind(Attribute().device_name);
    if (it != table.constEnd())
        return it.value();
    const std::shared_ptr<IProductConfig> config = Attribute().product_config;
    if (config && config->IsProductTypeFromConfig())
        return config->GetConfigProductType();
    return kUnknownProductType;
}

void ZAVUavDevice::SyncDateTime()
{
    const QString &name = Attribute().device_name;
    int form = 2;
    MODULE_ID target(8, 1);
    if (ZAVUavSettings::Contains("uav_datetime_type9_products", name)) {
        form = 1;
        target = MODULE_ID(9, 1);
    } else if (ZAVUavSettings::Contains("uav_datetime_plain_products", name)) {
        form = 1;
    } else {
        const QStringList zoneProducts = ZAVUavSettings::List("uav_datetime_zone_targets");
        for (size_t i = 0; i < kZoneTargets.size(); ++i) {
            if (!name.isEmpty() && zoneProducts.value(int(i)) == name) {
                target = MODULE_ID(kZoneTargets[i][0], kZoneTargets[i][1]);
                break;
            }
        }
    }
    date_time_form = form;
    m_dateTimeTarget = target;
    SendDateTime(form, target);
}

void ZAVUavDevice::SendDateTime(int form, const MODULE_ID &target)
{
    if (!upgrade_mgr)
        return;
    if (form == 1)
        upgrade_mgr->SetDateTimeToDevice(target);
    else
        upgrade_mgr->SetDateTimeToDeviceEx(target);
}

void ZAVUavDevice::DoPingByV3Test()
{
    if (!v3_general_cmd_set)
        return;
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = [](const std::vector<char> &) { ZAV_LOG(Info) << "Do Ping V3 Test Success!"; };
    callbacks.failure = [](int, const std::vector<char> *) { ZAV_LOG(Info) << "Do Ping V3 Test Failed!"; };
    callbacks.timeout = []() { ZAV_LOG(Info) << "Do Ping V3 Test Timeout!"; };
    v3_general_cmd_set->Ping(std::vector<char>(), callbacks, 0, kPingTimeoutMs);
}

void ZAVUavDevice::SetFcDiskName(const QString &diskName)
{
    // Only the products whose exporter reads flight-controller data from the disk use it (the
    // first name of the list is a family: every name it begins).
    const QString first = ZAVUavSettings::At("uav_exporter3_products", 0);
    const QString second = ZAVUavSettings::At("uav_exporter3_products", 1);
    const QString &name = Attribute().device_name;
    if (!((!first.isEmpty() && name.startsWith(first)) || (!second.isEmpty() && name == second)))
        return;
    const std::shared_ptr<ZAVDataExporterInterface> exporter = data_exporter;
    ZAV_LOG(Debug) << QStringLiteral("SetFcDiskName: %1").arg(diskName);
    if (auto *folders = dynamic_cast<ZAVFtpDataExporter1 *>(exporter.get()))
        folders->SetDataDir(kFcDataType, diskName);
}
