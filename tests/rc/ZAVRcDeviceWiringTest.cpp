// The controller device object's wiring: one table of the seventeen product classes (one invented
// product name each, put in the product lists its class is in) to what each gets: upgrade
// generation and switches, the 0x2A transfer, the module upgrader, the firmware cache, the data
// exporter and how it is set up, the data clean and the payload tracker. The configuration of the
// table's products asks for nothing, so the lists alone decide; a product in no list with the
// registry's default configuration gets the defaults; the configuration's own switches follow.
#include "RcDeviceFixture.h"

#include "IProductConfig.h"
#include "ZAVDataCleaner.h"
#include "ZAVDataCleanerMgr.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDirMounter1.h"
#include "ZAVDirMounter3.h"
#include "ZAVFtpDataExporter2.h"
#include "ZAVFtpDataExporter7.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVJkqLogExporter.h"
#include "ZAVJkqLogExporter4V1S.h"
#include "ZAVModuleUpgrader.h"
#include "ZAVRcConfig.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVWebFileGetter.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace rctest;

namespace {

// A configuration that asks for nothing the lists decide: no firmware cache, the module upgrader
// only when listed, file transfer not by module export.
class QuietConfig : public IProductConfig
{
public:
    QuietConfig()
    {
        RegisterUpgrade.UseFirmwareCache = false;
        RegisterUpgrade.PrepareFirmwareCache = false;
        ModuleUpgrade.ModuleUpgraderMode = 1;
        FileTransfer.TransferKind = 1;
    }
};

// A configuration with the switches of its own.
class AskingConfig : public IProductConfig
{
public:
    AskingConfig(int upgradeKind, int transferMode, bool tableEndpoint)
    {
        RegisterUpgrade.UseFirmwareCache = false;
        RegisterUpgrade.PrepareFirmwareCache = false;
        RegisterUpgrade.UpgradeKind = upgradeKind;
        RegisterUpgrade.RegisterTransferMode = transferMode;
        ModuleUpgrade.ModuleUpgraderMode = 1;
        FileTransfer.TransferKind = 0; // module export, but the lists come first
        RcExtraModule = tableEndpoint;
    }
};

struct Wiring
{
    UpgradeGeneration type = UpgradeGeneration::SecondGeneration;
    bool plain = false;       // no FTP and no tar in the whole-device upgrade
    bool noTar = false;
    bool use2a = false;
    bool moduleUpgrader = false;
    bool cache = false;       // firmware cache kept and its folder prepared
    const char *exporter = "ZAVFtpDataExporter1";
    const char *mounter = "1"; // "" none, "1", "3"
    bool fixedHost = false;
    const char *cleaner = "";  // "sender>host"
    bool tracker = false;
};

struct ClassRow
{
    int number;
    std::vector<const char *> lists;
    Wiring wiring;
};

// The firmware cache of the user's data folder, where every plug-in keeps its kept firmware.
QString AppFirmCache()
{
    return ZAVWebFileGetter::SmallFileCacheFolder() + QStringLiteral("/firm_cache/");
}

// The exporter's class, most derived first (not every exporter declares its own meta-object).
QString ExporterName(const ZAVDataExporterInterface *e)
{
    if (dynamic_cast<const ZAVJkqLogExporter4V1S *>(e))
        return QStringLiteral("ZAVJkqLogExporter4V1S");
    if (dynamic_cast<const ZAVJkqLogExporter *>(e))
        return QStringLiteral("ZAVJkqLogExporter");
    if (dynamic_cast<const ZAVFtpDataExporter7 *>(e))
        return QStringLiteral("ZAVFtpDataExporter7");
    if (dynamic_cast<const ZAVFtpDataExporter2 *>(e))
        return QStringLiteral("ZAVFtpDataExporter2");
    if (dynamic_cast<const ZAVFtpDataExporterWithCfg *>(e))
        return QStringLiteral("ZAVFtpDataExporterWithCfg");
    if (dynamic_cast<const ZAVGeneralDataExpoter *>(e))
        return QStringLiteral("ZAVGeneralDataExpoter");
    if (dynamic_cast<const ZAVFtpDataExporter1 *>(e))
        return QStringLiteral("ZAVFtpDataExporter1");
    return QStringLiteral("?");
}

QString Text(const MODULE_ID &id)
{
    return QStringLiteral("%1.%2").arg(id.type).arg(id.index);
}

QString CleanerText(const ZAVDataCleanerMgr *mgr)
{
    const ZAVDataCleaner *own = mgr ? mgr->Cleaner(0) : nullptr;
    if (!own)
        return QString();
    QStringList hosts;
    for (const MODULE_ID &host : own->HostModules())
        hosts << Text(host);
    return Text(own->Sender()) + QLatin1Char('>') + hosts.join(QLatin1Char(','));
}

QString MounterKind(const ZAVDataExporterInterface *exporter)
{
    const auto *ftp = dynamic_cast<const ZAVFtpDataExporter *>(exporter);
    if (!ftp || !ftp->DirMounter())
        return QString();
    if (dynamic_cast<const ZAVDirMounter1 *>(ftp->DirMounter().get()))
        return QStringLiteral("1");
    if (dynamic_cast<const ZAVDirMounter3 *>(ftp->DirMounter().get()))
        return QStringLiteral("3");
    return QString();
}

const char *const kSetLists[] = {
    "rc_plain_transfer_products", "rc_upgrade_login_products", "rc_register_upgrade_products",
    "rc_file_transfer_upgrade_products", "rc_module_upgrader_products", "rc_export2_products",
    "rc_export2_host_product", "rc_jkq_log_products", "rc_jkq_log_v1s_products", "rc_export7_products",
    "rc_cfg_log_products", "rc_general_export_products", "rc_firm_cache_products", "rc_data_clean_products",
    "rc_payload_product", "rc_second_data_clean_products"};

} // namespace

TEST_F(RcDeviceTest, EachProductClassGetsItsManagers)
{
    const char *plain = "rc_plain_transfer_products", *login = "rc_upgrade_login_products",
               *reg = "rc_register_upgrade_products", *ft = "rc_file_transfer_upgrade_products",
               *mod = "rc_module_upgrader_products", *ex2 = "rc_export2_products", *host = "rc_export2_host_product",
               *jkq = "rc_jkq_log_products", *v1s = "rc_jkq_log_v1s_products", *ex7 = "rc_export7_products",
               *cfg = "rc_cfg_log_products", *gen = "rc_general_export_products", *cache = "rc_firm_cache_products",
               *clean = "rc_data_clean_products", *payload = "rc_payload_product",
               *clean2 = "rc_second_data_clean_products";
    const auto W = [](std::function<void(Wiring &)> set) {
        Wiring w;
        set(w);
        return w;
    };
    const std::vector<ClassRow> rows{
        {1, {plain}, W([](Wiring &w) { w.plain = true; })},
        {2, {plain, cache}, W([](Wiring &w) { w.plain = true; w.cache = true; })},
        {3, {login, ex2, host},
         W([](Wiring &w) { w.noTar = true; w.exporter = "ZAVFtpDataExporter2"; w.mounter = "3"; w.fixedHost = true; })},
        {4, {ex2, cache}, W([](Wiring &w) { w.cache = true; w.exporter = "ZAVFtpDataExporter2"; w.mounter = ""; })},
        {5, {reg, mod, cfg, cache, clean, payload}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.moduleUpgrader = true; w.cache = true; w.exporter = "ZAVFtpDataExporterWithCfg";
             w.mounter = ""; w.fixedHost = true; w.cleaner = "10.2>13.5"; w.tracker = true; })},
        {6, {reg, mod, cfg, cache, clean}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.moduleUpgrader = true; w.cache = true; w.exporter = "ZAVFtpDataExporterWithCfg";
             w.mounter = ""; w.fixedHost = true; w.cleaner = "10.2>13.5"; })},
        {7, {reg, mod, cfg, clean2}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.moduleUpgrader = true; w.exporter = "ZAVFtpDataExporterWithCfg"; w.mounter = "";
             w.fixedHost = true; w.cleaner = "10.1>13.5"; })},
        {8, {reg, ft, mod, gen, cache, clean}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.use2a = true; w.moduleUpgrader = true; w.cache = true; w.exporter = "ZAVGeneralDataExpoter";
             w.mounter = ""; w.cleaner = "10.2>13.5"; })},
        {9, {reg, ft, mod, jkq, cache}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.use2a = true; w.moduleUpgrader = true; w.cache = true; w.exporter = "ZAVJkqLogExporter";
             w.mounter = ""; })},
        {10, {reg, ft, mod, gen, cache}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.use2a = true; w.moduleUpgrader = true; w.cache = true; w.exporter = "ZAVGeneralDataExpoter";
             w.mounter = ""; })},
        {11, {reg, ft, gen, cache}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.use2a = true; w.cache = true; w.exporter = "ZAVGeneralDataExpoter"; w.mounter = ""; })},
        {12, {reg, mod, jkq}, W([](Wiring &w) {
             w.type = UpgradeGeneration::RegisterProtocol; w.moduleUpgrader = true; w.exporter = "ZAVJkqLogExporter"; w.mounter = ""; })},
        {13, {reg, mod}, W([](Wiring &w) { w.type = UpgradeGeneration::RegisterProtocol; w.moduleUpgrader = true; })},
        {14, {jkq, cache}, W([](Wiring &w) { w.cache = true; w.exporter = "ZAVJkqLogExporter"; w.mounter = ""; })},
        {15, {jkq}, W([](Wiring &w) { w.exporter = "ZAVJkqLogExporter"; w.mounter = ""; })},
        {16, {v1s}, W([](Wiring &w) { w.exporter = "ZAVJkqLogExporter4V1S"; w.mounter = ""; })},
        {17, {ex7, cache}, W([](Wiring &w) { w.cache = true; w.exporter = "ZAVFtpDataExporter7"; w.mounter = ""; })},
    };
    std::map<QString, QStringList> lists;
    for (const ClassRow &row : rows)
        for (const char *list : row.lists)
            lists[QString::fromLatin1(list)] << QStringLiteral("rc-class-%1").arg(row.number);
    for (const char *list : kSetLists)
        SetList(list, lists[QString::fromLatin1(list)].join('|'));
    SetList("rc_export2_host", "192.0.2.7");
    SetList("rc_cfg_log_host", "192.0.2.9");

    for (const ClassRow &row : rows) {
        const QString name = QStringLiteral("rc-class-%1").arg(row.number);
        SCOPED_TRACE(name.toStdString());
        auto record = Record(name, name);
        record->product_config = std::make_shared<QuietConfig>();
        const ZAVRcDevice device(record);
        const Wiring &w = row.wiring;
        ASSERT_TRUE(device.upgrade_mgr && device.general_cmd_set && device.rc_config && device.table_mgr);
        EXPECT_EQ(device.upgrade_mgr->GetUpgradeType(), w.type);
        EXPECT_EQ(device.upgrade_mgr->cache_settings.no_ftp_tar != 0, w.plain);
        EXPECT_EQ(device.upgrade_mgr->cache_settings.no_tar != 0, w.noTar);
        EXPECT_EQ(record->use_2a_transfer != 0, w.use2a);
        EXPECT_EQ(device.upgrade_mgr->ModuleUpgrader().As<ZAVModuleUpgrader>().get() != nullptr, w.moduleUpgrader);
        EXPECT_EQ(device.upgrade_mgr->cache_settings.keep_files != 0, w.cache);
        // The register generation keeps its lists in the same folder, so only a kept cache says
        // where the folder must be.
        if (w.cache) {
            EXPECT_EQ(device.upgrade_mgr->cache_settings.folder, AppFirmCache());
        }
        ASSERT_TRUE(device.data_exporter);
        EXPECT_EQ(ExporterName(device.data_exporter.get()), w.exporter);
        EXPECT_EQ(MounterKind(device.data_exporter.get()), QString::fromLatin1(w.mounter));
        if (const auto *ftp = dynamic_cast<const ZAVFtpDataExporter *>(device.data_exporter.get())) {
            EXPECT_EQ(ftp->Host() == "192.0.2.7" || ftp->Host() == "192.0.2.9", w.fixedHost) << ftp->Host().toStdString();
        }
        EXPECT_EQ(CleanerText(device.data_cleaner_mgr.get()), QString::fromLatin1(w.cleaner));
        EXPECT_EQ(device.subdevice_mgr != nullptr, w.tracker);
        // The constructor sends nothing, and the keep-alive waits for Init.
        EXPECT_FALSE(device.IsKeepAliveRunning());
    }
    Settle();
    EXPECT_TRUE(DeviceFrames().isEmpty());
}

// How each exporter is set up: the FTP-account exporter's login, mark and full folder table (the
// fixed-host product also its own mounter and host), the controller's FTP exporter and the plain
// one with the short table and the option flag, the configuration-driven one's host, login, log
// endpoint and mark.
TEST_F(RcDeviceTest, ExportersAreSetUpForTheirProducts)
{
    SetList("rc_export2_products", "x-acct|x-acct-host");
    SetList("rc_export2_host_product", "x-acct-host");
    SetList("rc_export7_products", "x-seven");
    SetList("rc_cfg_log_products", "x-cfg");
    SetList("rc_export2_host", "192.0.2.7");
    SetList("rc_cfg_log_host", "192.0.2.9");
    SetList("rc_ftp_user", "rcuser");
    SetList("rc_ftp_password", "rcpass");
    const std::map<uint8_t, QString> full{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"},
                                          {15, "/upgrade/zav/log/"}, {102, "/blackbox/zav_perception/"},
                                          {2, "/blackbox/navigation/"}, {3, "/blackbox/gimbal/"},
                                          {11, "/blackbox/camera/"}, {12, "/blackbox/"}};
    const std::map<uint8_t, QString> shortTable{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"},
                                                {12, "/sys/"}, {15, "/upgrade/zav/log/"}};
    struct Case
    {
        const char *name;
        const std::map<uint8_t, QString> *folders;
        uint8_t mark;
        uint8_t option;
        const char *host; // empty: the default host
    };
    for (const Case &c : {Case{"x-acct", &full, 0xA4, 0, ""}, Case{"x-acct-host", &full, 0xA4, 0, "192.0.2.7"},
                          Case{"x-seven", &shortTable, 0xA0, 1, ""}, Case{"x-plain", &shortTable, 0xA0, 1, ""}}) {
        SCOPED_TRACE(c.name);
        auto record = Record(c.name, c.name);
        record->product_config = std::make_shared<QuietConfig>();
        const ZAVRcDevice device(record);
        const auto *exporter = dynamic_cast<const ZAVFtpDataExporter1 *>(device.data_exporter.get());
        ASSERT_TRUE(exporter);
        EXPECT_EQ(exporter->DataDirs(), *c.folders);
        EXPECT_EQ(exporter->PackMark(), c.mark);
        EXPECT_EQ(exporter->OptionFlag(), c.option);
        if (*c.host)
            EXPECT_EQ(exporter->Host(), c.host);
        else
            EXPECT_NE(exporter->Host(), "192.0.2.7");
    }
    auto record = Record("x-cfg", "x-cfg");
    record->product_config = std::make_shared<QuietConfig>();
    const ZAVRcDevice device(record);
    const auto *cfg = dynamic_cast<const ZAVFtpDataExporterWithCfg *>(device.data_exporter.get());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Host(), "192.0.2.9");
    EXPECT_EQ(cfg->LogCfgEndpoint(), MODULE_ID(2, 5));
    EXPECT_EQ(cfg->PackMark(), 0xA4);
}

// A product in no list with the registry's default configuration: the second V1 generation with the
// module upgrader, the firmware cache on and its folder prepared, no 0x2A transfer, the module-based
// log export, the built-in module names (none for an unknown name), the controller configuration,
// no data clean and no payload tracker.
TEST_F(RcDeviceTest, AProductInNoListGetsTheDefaults)
{
    auto record = Record("rc-nowhere");
    const ZAVRcDevice device(record);
    EXPECT_EQ(device.upgrade_mgr->GetUpgradeType(), UpgradeGeneration::SecondGeneration);
    EXPECT_TRUE(device.upgrade_mgr->ModuleUpgrader().As<ZAVModuleUpgrader>().get());
    EXPECT_EQ(device.upgrade_mgr->cache_settings.keep_files, 1);
    EXPECT_EQ(device.upgrade_mgr->cache_settings.folder, AppFirmCache());
    EXPECT_EQ(device.upgrade_mgr->cache_settings.no_ftp_tar, 0);
    EXPECT_EQ(device.upgrade_mgr->cache_settings.no_tar, 0);
    EXPECT_EQ(record->use_2a_transfer, 0);
    EXPECT_TRUE(dynamic_cast<ZAVGeneralDataExpoter *>(device.data_exporter.get()));
    EXPECT_TRUE(device.upgrade_mgr->Enumerator()->Modules().empty());
    EXPECT_TRUE(device.rc_config);
    EXPECT_FALSE(device.data_cleaner_mgr);
    EXPECT_FALSE(device.subdevice_mgr);
    EXPECT_FALSE(device.docker_mgr);
}

// The configuration's own switches: register upgrade kind 1 takes any product to the register
// protocol, transfer mode 0 sets the 0x2A transfer, and the first matching exporter row wins over
// the configuration's module export.
TEST_F(RcDeviceTest, TheConfigurationsSwitchesWorkBesideTheLists)
{
    SetList("rc_jkq_log_products", "c-jkq");
    struct Case
    {
        const char *name;
        int kind, mode;
        UpgradeGeneration type;
        bool use2a;
        const char *exporter;
    };
    const UpgradeGeneration second = UpgradeGeneration::SecondGeneration;
    for (const Case &c : {Case{"c-any", 1, 15, UpgradeGeneration::RegisterProtocol, false, "ZAVGeneralDataExpoter"},
                          Case{"c-any", 0, 0, second, true, "ZAVGeneralDataExpoter"},
                          Case{"c-jkq", 0, 15, second, false, "ZAVJkqLogExporter"}}) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(c.name).arg(c.kind).arg(c.mode).toStdString());
        auto record = Record(c.name, c.name);
        record->product_config = std::make_shared<AskingConfig>(c.kind, c.mode, false);
        const ZAVRcDevice device(record);
        EXPECT_EQ(device.upgrade_mgr->GetUpgradeType(), c.type);
        EXPECT_EQ(record->use_2a_transfer != 0, c.use2a);
        EXPECT_EQ(ExporterName(device.data_exporter.get()), c.exporter);
    }
}

// The payload product's tracker asks from (10, 2) through (8, 1) and its changes reach the upgrade
// manager.
TEST_F(RcDeviceTest, ThePayloadTrackerReportsToTheUpgradeManager)
{
    SetList("rc_payload_product", "p-carrier");
    auto record = Record("p-carrier");
    const ZAVRcDevice device(record);
    ASSERT_TRUE(device.subdevice_mgr);
    EXPECT_EQ(device.subdevice_mgr->Sender(), MODULE_ID(10, 2));
    EXPECT_EQ(device.subdevice_mgr->Receiver(), MODULE_ID(8, 1));
    QSignalSpy changed(device.upgrade_mgr.get(), &ZAVUpgradeMgr::SubDeviceChanged);
    emit device.subdevice_mgr->SubDeviceChanged();
    EXPECT_EQ(changed.count(), 1);
}
