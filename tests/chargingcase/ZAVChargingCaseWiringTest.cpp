// What each row of the charging-case product table gets when its device arrives, as one table over
// the invented names: the pages the host registers, the upgrade generation and firm-pack flag, the
// exporter, the read-out and hub managers, the firmware cache and the module list; a name in no
// row, or one that differs only in letter case, gets the plain device; a configuration's own cache
// flags and module list take part.
#include "CaseDeviceFixture.h"

#include "DeviceTypeName.h"
#include "ZAVDataExporterInterface.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVJkqLogExporter.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVWebFileGetter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace cctest;

namespace {

QString Modules(const ZAVChargingCaseDevice &device)
{
    QStringList rows;
    for (const tagMODULE_INFO &m : device.upgrade_mgr->Enumerator()->Modules())
        rows << QStringLiteral("%1(%2,%3)").arg(m.displayName).arg(m.module.type).arg(m.module.index);
    return rows.join(QLatin1Char(';'));
}

char Exporter(const ZAVChargingCaseDevice &device)
{
    if (!device.data_exporter)
        return '-';
    if (dynamic_cast<ZAVJkqLogExporter *>(device.data_exporter.get()))
        return 'J';
    if (dynamic_cast<ZAVGeneralDataExpoter *>(device.data_exporter.get()))
        return 'G';
    return '?';
}

// The shared firmware cache, in the user's data folder.
QString FirmCache()
{
    return ZAVWebFileGetter::SmallFileCacheFolder() + QStringLiteral("/firm_cache/");
}

const QString kBase = QStringLiteral("/controller/config/user /controller/upgrade /upgrade");

QString Paths(ZAVChargingCaseDeviceDll &dll, const tagDEVICE_ATTRIBUTE &record)
{
    QStringList paths = dll.GetHandlerCreators(record).keys();
    paths.sort();
    return paths.join(QLatin1Char(' '));
}

const QString kCellsA = QStringLiteral("CBattery0(23,0);CBattery1(23,1);CBattery2(23,2);CBattery3(23,3);"
                                       "CBattery4(23,4);CBattery5(23,5);CBattery6(23,6);CBattery7(23,7)");
const QString kSetB = QStringLiteral("center_board(11,5);bms(11,0);inverter_ac(11,7);inverter_dc(11,6);"
                                     "paralleling_box(12,1);sdc1_agent(13,1);sdc2_agent(13,2);ext_bms_agent(23,0);"
                                     "wifi_agent(7,0)");
const QString kSetE = QStringLiteral("center_board(11,5);bms(11,0);inverter_ac(11,7);inverter_dc(11,6);wifi_agent(7,0);"
                                     "sdc_agent(11,1);paralleling_box(12,1);sdc1_agent(13,1);sdc2_agent(13,2);"
                                     "ext_bms_agent(23,0)");

struct Wiring
{
    Row row;
    const char *extraPaths; // beside the three pages of every device
    UpgradeGeneration generation;
    int firmPack;
    char exporter;      // 'J' log export over file pushes, 'G' the module-based one, '-' none
    bool readOuts;
    bool hub;
    bool cache;         // cache use, with the cache folder prepared
    QString modules;
};

std::vector<Wiring> Table()
{
    const UpgradeGeneration kStandard = UpgradeGeneration::Standard;
    const UpgradeGeneration kRegister = UpgradeGeneration::RegisterProtocol;
    const UpgradeGeneration kProduct = UpgradeGeneration::ProductSecondGeneration;
    const QString voltra = QStringLiteral("voltra(11,5);battery(11,0)");
    const QString battery = QStringLiteral("battery(11,2)");
    const QString charger = QStringLiteral("charger(5,7)");
    const QString master = QStringLiteral("Charger Master(5,7)");
    const QString paramshow = QStringLiteral("/controller/paramshow /controller/q7_ext");
    const QString q7 = QStringLiteral("/controller/q7_ext");
    const QString hub = QStringLiteral("/controller/chargehub_setting");
    const QString type11 = DeviceTypeDisplayName(11), type23 = DeviceTypeDisplayName(23);
    return {
        {Row::Kw70, "", kStandard, 1, '-', false, false, false, QStringLiteral("%1(11,0);%2(23,2)").arg(type11, type23)},
        {Row::Ky107, "/controller/paramshow /controller/q7_ext", kStandard, 0, 'J', true, false, true, voltra},
        {Row::Ky100, "/controller/paramshow /controller/q7_ext", kProduct, 0, 'J', true, false, false, voltra},
        {Row::Ky128, "/controller/q7_ext", kRegister, 1, 'G', false, false, true, kSetB},
        {Row::Ky114, "/controller/q7_ext", kRegister, 1, 'G', false, false, true, kSetB},
        {Row::Ky121, "/controller/q7_ext", kRegister, 1, 'G', false, false, true, kSetB + ";sdc_agent(11,1)"},
        {Row::Ug1000, "/controller/q7_ext", kRegister, 1, 'G', false, false, true, kSetE},
        {Row::Fo163, "", kStandard, 1, '-', false, false, true, battery},
        {Row::Fo170, "", kStandard, 1, '-', false, false, true, battery},
        {Row::Fo184, "", kStandard, 1, '-', false, false, true, charger},
        {Row::Fo156, "/controller/chargehub_setting", kStandard, 1, '-', false, true, false, master},
        {Row::HubA, "/controller/chargehub_setting", kProduct, 0, '-', false, true, false, master},
        {Row::HubB, "", kProduct, 0, '-', false, false, false, master},
        {Row::HubC, "", kStandard, 1, '-', false, false, false, master},
        {Row::Fo114, "", kStandard, 1, '-', false, false, false, QStringLiteral("bat_mcu(11,2)")},
        {Row::Fo121, "", kStandard, 1, '-', false, false, true, battery},
        {Row::Fo128, "", kStandard, 1, '-', false, false, true, master},
        {Row::Fo142, "", kStandard, 1, '-', false, false, true, battery},
        {Row::Fo149, "", kStandard, 1, '-', false, false, true, charger + ";" + kCellsA},
        {Row::Fo177, "", kStandard, 1, '-', false, false, true, charger},
        {Row::Fo191, "", kStandard, 1, '-', false, false, true, charger},
        {Row::Uy107, "", kStandard, 1, '-', false, false, false, QStringLiteral("%1(11,7)").arg(type11)},
        {Row::Zi121, "", kStandard, 1, '-', false, false, false,
         QStringLiteral("Charger Master(5,7);Charger Slave(5,6);") + kCellsA},
        {Row::Ln100, "", kStandard, 1, '-', false, false, false, QStringLiteral("cboard(5,6);esc(12,0)")},
    };
}

} // namespace

// Every row of the table, each device arriving on its own key after the others.
TEST_F(CaseDeviceTest, EachRowGetsItsPagesManagersAndModules)
{
    const std::vector<Wiring> table = Table();
    ASSERT_EQ(table.size(), size_t(ZAVChargingCaseProducts::kRows));
    const QString defaultFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir(FirmCache()).removeRecursively();
    int n = 0;
    for (const Wiring &w : table) {
        SCOPED_TRACE(ZAVChargingCaseProducts::Label(w.row));
        const QString key = QStringLiteral("k%1").arg(++n);
        const auto record = Record(w.row, key);
        record->is_firm_pack = 1 - w.firmPack; // the host's flag is replaced
        QString expected = kBase;
        if (*w.extraPaths) {
            QStringList all = (kBase + " " + QString::fromLatin1(w.extraPaths)).split(' ');
            all.sort();
            expected = all.join(' ');
        }
        EXPECT_EQ(Paths(*dll, *record), expected);
        Arrive(record);
        const std::shared_ptr<ZAVChargingCaseDevice> device = Device(key);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->upgrade_mgr->GetUpgradeType(), w.generation);
        EXPECT_EQ(int(record->is_firm_pack), w.firmPack);
        EXPECT_EQ(Exporter(*device), w.exporter);
        EXPECT_EQ(device->param_show_mgr != nullptr, w.readOuts);
        EXPECT_EQ(device->hub_setting != nullptr, w.hub);
        EXPECT_EQ(device->upgrade_mgr->cache_settings.agent_single_file, 1);
        EXPECT_EQ(device->upgrade_mgr->cache_settings.keep_files, w.cache ? 1 : 0);
        EXPECT_EQ(device->upgrade_mgr->cache_settings.folder, w.cache ? FirmCache() : defaultFolder);
        EXPECT_EQ(Modules(*device), w.modules);
    }
    // The shared cache lies in the user's data folder, never beside the programs.
    EXPECT_TRUE(QFileInfo(FirmCache()).isDir());
    EXPECT_TRUE(FirmCache().startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
    EXPECT_FALSE(FirmCache().startsWith(QCoreApplication::applicationDirPath()));
}

// A name in no row, one that differs from a row's only in case, or a row whose setting is empty:
// the plain device (the manager of the default generation, the firm-pack commands, no exporter,
// no managers, the module list as the manager made it) with the three pages.
TEST_F(CaseDeviceTest, ANameOutsideTheTableGetsThePlainDevice)
{
    // The ky100 row without a name: neither its former name nor an empty one is that row.
    ZAVKeyStore::SetOverride(QString::fromLatin1(ZAVChargingCaseProducts::SettingKey(Row::Ky100)), QByteArray());
    int n = 0;
    for (const QString &name : {QStringLiteral("not-a-case"), NameOf(Row::Ky107).toUpper(), NameOf(Row::Ky100), QString()}) {
        SCOPED_TRACE(name.toStdString());
        const QString key = QStringLiteral("p%1").arg(++n);
        const auto record = Record(name, key);
        record->is_firm_pack = 0;
        EXPECT_EQ(Paths(*dll, *record), kBase);
        Arrive(record);
        const auto device = Device(key);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->upgrade_mgr->GetUpgradeType(), UpgradeGeneration::Standard);
        EXPECT_EQ(record->is_firm_pack, 1);
        EXPECT_EQ(Exporter(*device), '-');
        EXPECT_FALSE(device->param_show_mgr || device->hub_setting);
        EXPECT_EQ(device->upgrade_mgr->cache_settings.keep_files, 0);
        EXPECT_TRUE(Modules(*device).isEmpty());
    }
}

// The configuration's cache flags each add their part (use, folder) to any row; a configuration
// that lists its modules is the module list, whatever the row's table says.
TEST_F(CaseDeviceTest, TheConfigurationsFlagsAndModulesTakePart)
{
    struct Case
    {
        bool use, prepare;
        int keep;
        bool folder;
    };
    int n = 0;
    for (const Case &c : {Case{true, false, 1, false}, Case{false, true, 0, true}, Case{true, true, 1, true}}) {
        const QString key = QStringLiteral("c%1").arg(++n);
        const auto record = Record(Row::HubB, key);
        record->product_config = std::make_shared<PlainConfig>(c.use, c.prepare);
        Arrive(record);
        const auto device = Device(key);
        EXPECT_EQ(device->upgrade_mgr->cache_settings.keep_files, c.keep);
        EXPECT_EQ(device->upgrade_mgr->cache_settings.folder == FirmCache(), c.folder);
    }
    const auto record = Record(Row::Ky121, "listed");
    auto config = std::make_shared<PlainConfig>();
    config->WithModules({ModuleDescriptor(MODULE_ID(5, 7), QStringLiteral("from config"))});
    record->product_config = config;
    Arrive(record);
    EXPECT_EQ(Modules(*Device("listed")), "from config(5,7)");
}
