// The aircraft's module catalogue read back through the device-information enumerator, with the
// invented product names of CatalogProductNames: which lists a product gets, in which order, and
// which query settings each module record carries; and the device object's choice between the
// catalogue and its configuration's own module list.
#include "CatalogProductNames.h"
#include "UavDeviceFixture.h"

#include "IProductConfig.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVUavDevice.h"
#include "ZAVUpgradeMgr.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <map>
#include <set>
#include <vector>

namespace {

QString Text(const tagMODULE_INFO &m)
{
    return QStringLiteral("%1 %2/%3").arg(m.displayName).arg(m.module.type).arg(m.module.index);
}

// Every setting of a record that the catalogue writes, for comparing whole lists.
QString Signature(const tagMODULE_INFO &m)
{
    return QStringLiteral("%1 %2x%3 v%4 s%5 c%6 q%7 g%8")
        .arg(Text(m))
        .arg(m.tries)
        .arg(m.timeoutMs)
        .arg(m.versionOnly)
        .arg(m.queryStrings)
        .arg(m.connected)
        .arg(m.followsPrevious)
        .arg(m.order);
}

QStringList Signatures(const ZAVDeviceInfoEnumerator &en)
{
    QStringList out;
    for (const tagMODULE_INFO &m : en.Modules())
        out << Signature(m);
    return out;
}

class ModuleCatalog : public ::testing::Test
{
protected:
    void SetUp() override { names.Standard(); }

    // A fresh enumerator (no link: the catalogue never queries) filled for the product.
    std::unique_ptr<ZAVDeviceInfoEnumerator> Build(const QString &product)
    {
        auto en = std::make_unique<ZAVDeviceInfoEnumerator>(nullptr);
        ZAVUavDevice::BuildModuleCatalog(*en, product);
        return en;
    }

    uavtest::CatalogProductNames names;
};

TEST_F(ModuleCatalog, ProductsGetTheListsOfEverySelectorHoldingThem)
{
    struct Case
    {
        const char *product;
        size_t size;
        // Position (from the end when negative) and the module expected there.
        std::vector<std::pair<int, const char *>> at;
    };
    const std::vector<Case> cases{
        {"Nobody", 0, {}},
        {"wren", 0, {}},  // names compare case-sensitively
        {"Wre", 0, {}},   // and as whole texts
        {"", 0, {}},
        {"Wren", 3, {{0, "RUAV 15/2"}, {1, "RGND 16/2"}, {2, "Battery 11/2"}}},
        // A clear-first list, then an appending one.
        {"Osprey", 6, {{0, "RUAV 15/2"}, {2, "Battery 11/2"}, {3, "RK3399 2/5"}, {-1, "RTK 26/4"}}},
        // Two appending lists, in selector order.
        {"Petrel", 8, {{0, "2100 8/2"}, {5, "perception 18/0"}, {6, "nuvik-sys 9/1"}, {-1, "zav_gnss 26/7"}}},
        // A later clear-first list drops what the earlier selector added.
        {"Gannet", 4, {{0, "V1_RELAY 20/2"}, {1, "S2_GND 21/2"}, {-1, "BT 7/5"}}},
        // Variants follow the list's own entries, in variant order.
        {"Tern One", 19, {{0, "1860 8/1"}, {16, "OFDM_103 9/0"}, {17, "CPLD 8/3"}, {-1, "Camera4K_Loader 1/1"}}},
        {"Tern Three", 19, {{17, "CPLD 8/3"}, {-1, "Camera_Len 1/4"}}},
        {"Tern Four", 24, {{17, "CPLD 8/3"}, {21, "RTK 4B0 26/7"}, {22, "Camera_Len 1/4"}, {-1, "CP 9/7"}}},
        {"Tern Five", 24, {{22, "IMU_FPGA 1/6"}, {-1, "FLY_SAFE 9/5"}}},
        {"Tern Six", 17, {{10, "Mvo 17/5"}, {-1, "OFDM_103 9/0"}}},
        // A variant's name alone runs nothing.
        {"Tern Stray", 0, {}},
        {"Crane Narrow", 32, {{0, "FC_Loader 3/5"}, {-1, "ESC Pump4 30/4"}}},
        {"Crane Wide", 33, {{31, "ESC Pump4 30/4"}, {-1, "UY107 Backup Bat 5/7"}}},
        {"Ibis", 30, {{-1, "Centrifuge Board 5/4"}}},
        {"Ibis Plus", 34, {{29, "Centrifuge Board 5/4"}, {30, "ESC4 12/4"}, {-1, "ESC Pump3 30/3"}}},
        // Two selectors of one list.
        {"Swift A", 10, {{0, "E3T 8/2"}, {-1, "Perception_linux 18/4"}}},
        {"Swift B", 10, {{0, "E3T 8/2"}, {-1, "Perception_linux 18/4"}}},
        // Empty display names become the device type's.
        {"Lark", 17, {{12, "Mvo 17/5"}, {13, "Gps 26/0"}, {14, "Gimbal 4/7"}}},
        {"Magpie", 20, {{16, "RTK 26/7"}, {17, "FPV-云台 4/4"}, {18, "E1E-M7 3/6"}, {-1, "舵机 5/1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        const auto en = Build(QString::fromUtf8(c.product));
        const std::vector<tagMODULE_INFO> &modules = en->Modules();
        ASSERT_EQ(modules.size(), c.size);
        for (const auto &spot : c.at) {
            const size_t p = spot.first >= 0 ? static_cast<size_t>(spot.first) : modules.size() + spot.first;
            EXPECT_EQ(Text(modules.at(p)), QString::fromUtf8(spot.second)) << "position " << spot.first;
        }
    }
}

TEST_F(ModuleCatalog, EntriesKeepTheirTriesTimeOutsAndFlags)
{
    struct Case
    {
        const char *product;
        size_t position;
        const char *module;
        int tries;
        int timeoutMs;
        bool versionOnly;
        bool strings;
        bool connected;
        bool chained;
        int group;
    };
    const std::vector<Case> cases{
        {"Heron Field", 0, "ESC Pump0 30/4", 3, 500, true, false, false, false, 0},
        {"Heron Field", 15, "UY100 Flight Controller 3/6", 3, 500, false, false, false, false, 15},
        {"Heron Field", 19, "Radar 24/3", 3, 500, true, false, false, false, 19},
        {"Heron Field", 20, "Radar 24/4", 3, 500, true, false, true, false, 20},
        {"Heron Field", 24, "RTK Mobile 26/7", 3, 500, true, false, false, false, 24},
        {"Heron Field", 25, "ESC0 12/0", 5, 300, true, false, false, false, 1002},
        {"Heron Field", 26, "ESC1 12/1", 5, 300, true, false, false, true, 1002},
        {"Heron Field", 32, "ESC7 12/7", 5, 300, true, false, false, true, 1002},
        {"Crane Narrow", 0, "FC_Loader 3/5", 3, 500, true, true, false, false, 0},
        {"Crane Narrow", 1, "UY107 Flight Controller 3/6", 3, 500, false, true, false, false, 1},
        {"Crane Narrow", 5, "ZAV_ENCODING 8/0", 3, 500, true, false, false, false, 5},
        {"Crane Narrow", 14, "ESC0 12/0", 5, 300, true, true, false, false, 14},
        {"Crane Narrow", 23, "Radar 24/3", 10, 800, true, true, false, false, 23},
        {"Plover", 5, "CR_port 6/0", 5, 1200, true, false, false, false, 5},
        {"Plover", 6, "CR_port_ble 6/1", 5, 2400, true, false, false, false, 6},
        {"Lark", 13, "Gps 26/0", 3, 500, true, false, true, false, 13},
        {"Ibis Plus", 6, "Radar Upward 24/5", 3, 500, true, false, false, false, 6},
        // Appended after another list: the group is the position in the whole list.
        {"Osprey", 4, "MCU1 22/4", 3, 500, true, false, false, false, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.module);
        const auto en = Build(QString::fromUtf8(c.product));
        ASSERT_LT(c.position, en->Modules().size());
        const tagMODULE_INFO &m = en->Modules()[c.position];
        EXPECT_EQ(Text(m), QString::fromUtf8(c.module));
        EXPECT_EQ(m.tries, c.tries);
        EXPECT_EQ(m.timeoutMs, c.timeoutMs);
        EXPECT_EQ(m.versionOnly, c.versionOnly);
        EXPECT_EQ(m.queryStrings, c.strings);
        EXPECT_EQ(m.connected, c.connected);
        EXPECT_EQ(m.followsPrevious, c.chained);
        EXPECT_EQ(m.order, c.group);
    }
}

TEST_F(ModuleCatalog, FirstMatchWinsInTheModuleLookUp)
{
    const auto en = Build(QStringLiteral("Heron Field"));
    EXPECT_EQ(en->FindModuleId(QStringLiteral("Radar"), 4), MODULE_ID(24, 4));
    EXPECT_EQ(en->FindModuleId(QStringLiteral("Radar"), 3), MODULE_ID(24, 3));
    EXPECT_TRUE(en->IsModuleConnected(MODULE_ID(24, 4)));
    EXPECT_FALSE(en->IsModuleConnected(MODULE_ID(24, 3)));
    EXPECT_EQ(en->FindModuleId(QStringLiteral("12"), 3), MODULE_ID(12, 3)) << "no such name: the text as a type";
    EXPECT_EQ(en->FindModuleId(QStringLiteral("Radar"), 5).type, 0u);

    // A list that repeats an endpoint under two names: the connected check takes the first
    // record, and each name still finds its own.
    names.Selector(24, QStringLiteral("Gimbal Pair"));
    const auto pair = Build(QStringLiteral("Gimbal Pair"));
    EXPECT_TRUE(pair->IsModuleConnected(MODULE_ID(4, 0)));
    EXPECT_TRUE(pair->IsModuleConnected(MODULE_ID(4, 1)));
    EXPECT_EQ(pair->FindModuleId(QStringLiteral("Gimbal 303#5"), 0), MODULE_ID(4, 0));
    EXPECT_EQ(pair->FindModuleId(QStringLiteral("Gimbal 303#2"), 2), MODULE_ID(4, 2));
}

// Every selector runs the list it names, clearing or appending as the list is marked: one
// invented product per selector, over a module already in the list.
TEST_F(ModuleCatalog, EverySelectorRunsItsList)
{
    names.Clear();
    // Module counts of lists 1 to 71.
    const int kSizes[71] = {24, 33, 17, 9,  17, 36, 35, 36, 30, 8,  32, 30, 36, 34, 37, 34, 35, 3,
                            30, 10, 25, 19, 8,  36, 6,  2,  27, 10, 11, 10, 10, 10, 12, 13, 11, 11,
                            11, 11, 11, 7,  6,  13, 14, 14, 12, 13, 11, 3,  11, 10, 14, 1,  5,  5,
                            19, 17, 20, 10, 3,  11, 4,  6,  4,  14, 13, 16, 16, 17, 29, 4,  4};
    const std::set<int> appending{25, 26, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 48, 64, 65};
    std::map<int, QStringList> bySelector;
    for (int selector = 1; selector <= 72; ++selector) {
        SCOPED_TRACE(selector);
        const int list = selector <= 58 ? selector : selector - 1;
        const QString product = QStringLiteral("Probe %1").arg(selector);
        names.Selector(selector, product);
        ZAVDeviceInfoEnumerator en(nullptr);
        en.AddModule(MODULE_ID(0, 7), QStringLiteral("earlier"));
        ZAVUavDevice::BuildModuleCatalog(en, product);
        names.Clear();

        const bool appends = appending.count(list) != 0;
        ASSERT_EQ(en.Modules().size(), static_cast<size_t>(kSizes[list - 1] + (appends ? 1 : 0)));
        EXPECT_EQ(en.Modules().front().displayName == QStringLiteral("earlier"), appends);
        QStringList own = Signatures(en);
        if (appends)
            own.removeFirst();
        bySelector[selector] = own;
    }
    EXPECT_EQ(bySelector[58], bySelector[59]) << "two selectors of one list";
    // Lists with the same entries give the same modules.
    for (const auto &same : std::vector<std::pair<int, int>>{{30, 31}, {30, 32}, {35, 38}, {36, 37}, {67, 68}})
        EXPECT_EQ(bySelector[same.first], bySelector[same.second]) << same.first << " " << same.second;
    EXPECT_NE(bySelector[35], bySelector[36]);
}

} // namespace

// The device object fills its enumerator from the catalogue unless its configuration keeps a
// module list of its own.
namespace uavtest {

class ListedConfig : public IProductConfig
{
public:
    ListedConfig()
    {
        ModulesFromConfig = true;
        ModuleUpgrade.Modules = {ModuleDescriptor(MODULE_ID(11, 2), QStringLiteral("battery"))};
    }
};

TEST_F(UavDeviceTest, DeviceTakesTheCatalogueUnlessItsConfigurationListsModules)
{
    CatalogProductNames catalogue;
    catalogue.Standard();
    const auto fromCatalogue = Record(QStringLiteral("Wren"), QStringLiteral("k1"));
    const auto fromConfig = Record(QStringLiteral("Wren"), QStringLiteral("k2"));
    fromConfig->product_config = std::make_shared<ListedConfig>();
    Arrive(fromCatalogue);
    Arrive(fromConfig);

    QStringList first;
    for (const tagMODULE_INFO &m : Device(QStringLiteral("k1"))->upgrade_mgr->Enumerator()->Modules())
        first << Text(m);
    EXPECT_EQ(first, (QStringList{"RUAV 15/2", "RGND 16/2", "Battery 11/2"}));
    QStringList second;
    for (const tagMODULE_INFO &m : Device(QStringLiteral("k2"))->upgrade_mgr->Enumerator()->Modules())
        second << Text(m);
    EXPECT_EQ(second, (QStringList{"battery 11/2"}));
}

} // namespace uavtest
