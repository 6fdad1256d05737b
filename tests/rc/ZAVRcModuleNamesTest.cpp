// The controllers' built-in module tables: a product of each row set gets that set's modules in
// order (display names exactly as listed, endpoint types and indexes), a name in no set or one
// differing only in case gets none, and a product whose configuration lists its modules gets those.
#include "RcDeviceFixture.h"

#include "IProductConfig.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVUpgradeMgr.h"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

QString Rows(const ZAVDeviceInfoEnumerator &enumerator)
{
    QStringList rows;
    for (const tagMODULE_INFO &m : enumerator.Modules())
        rows << QStringLiteral("%1(%2,%3)").arg(m.displayName).arg(m.module.type).arg(m.module.index);
    return rows.join(QLatin1Char(';'));
}

class ListedModulesConfig : public IProductConfig
{
public:
    ListedModulesConfig()
    {
        ModulesFromConfig = true;
        ModuleUpgrade.Modules = {ModuleDescriptor(MODULE_ID(6, 0), QStringLiteral("from config"))};
    }
};

} // namespace

TEST_F(RcDeviceTest, EachRowSetGivesItsModulesInOrder)
{
    struct Case
    {
        char set;
        const char *rows;
    };
    const Case cases[] = {
        {'a', "RC_MCU(6,0);RC_P1(13,1);RC_CP(14,7)"},
        {'b', "MCU(6,0);MCU LCD(6,4);1860(13,1);DEC DISPLAY(13,0);ZAV WIRELESS(14,7);FLAT_ANTENNA(6,6);GPS(6,3)"},
        {'c', "MCU(6,0);VORNEL(13,1)"},
        {'d', "RC MCU(6,0);dorvask(13,1)"},
        {'e', "rc_wifi(27,0);rc_mcu(6,0)"},
        {'f', "Vornel GND(13,2);RC MCU(6,0);Ext Board(6,1);RK3399 Sys(2,5);Charger Master(5,7);Charger Slave(5,6);"
              "CBattery0(23,0);CBattery1(23,1);CBattery2(23,2);CBattery3(23,3);CBattery4(23,4);CBattery5(23,5);"
              "CBattery6(23,6);CBattery7(23,7)"},
        {'g', "QCS8250(2,5);Vornel(13,1);RC_MCU(6,0)"},
        {'h', "RC_MCU(6,0);Dorvask(13,1);sys_app(2,5)"},
        {'i', "Soc(6,5);Mcu(6,0);ve_gnd(13,1);vt_gnd(14,0)"},
        {'j', "MCU(6,0);GFSK(7,4)"},
        {'k', "3399 SYS(2,5);VORNEL GND(13,1);RC MCU(6,0)"},
        {'l', "SYS_RC(2,5);MCU(6,0);EB(6,1);SYS_SDR_GND(14,1)"},
        {'m', "vornel(13,1);rk3399(2,5);lpc1549(6,0);KU100 MCU1(22,3);KU100 MCU2(22,4);KU100 MCU3(22,5);"
              "KU100 MCU4(22,6);steer gear 1(30,0);steer gear 2(30,1);steer gear 3(30,2);steer gear 4(30,3);RTK(26,7);"
              "RTK_BASE(26,4)"},
        {'n', "rk3399(2,5);code_mcu1(22,3);charger_mcu2(22,4);rain_mcu3(22,5);tec_mcu4(22,6);vornel(13,1);"
              "rtk_base(26,4);bluetooth(30,0);fpv_in(30,1);fpv_out(30,2)"},
        {'o', "hdvt_gnd(13,1);mcu(6,0)"},
        {'p', "dorvask2(13,1);mcu(6,0)"},
        {'q', "E2(13,2);vornel(16,2);FC(3,6);Focus(6,1)"},
        {'r', "Soc(2,5);MCU(6,0);SDR(14,0);APP(2,4)"},
        {'s', "vision1(13,0);core mcu(22,3);charger mcu(22,4);weather mcu(22,5);982(26,4);V1_RTK(25,6);fpv_in(30,1);"
              "fpv_out(30,2);rtk_base(26,4);BT_MCU(22,6)"},
    };
    // Two names in each set, the second one looked up.
    for (const Case &c : cases)
        SetList(QStringLiteral("rc_module_names_%1").arg(c.set).toLatin1().constData(),
                QStringLiteral("m-%1-first|m-%1").arg(c.set));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        ZAVDeviceInfoEnumerator enumerator(nullptr);
        ZAVRcDevice::InitModuleNames(enumerator, QStringLiteral("m-%1").arg(c.set));
        EXPECT_EQ(Rows(enumerator), QString::fromLatin1(c.rows));
    }
    for (const char *name : {"m-nowhere", "M-A", "m-a ", ""}) {
        SCOPED_TRACE(name);
        ZAVDeviceInfoEnumerator enumerator(nullptr);
        ZAVRcDevice::InitModuleNames(enumerator, QString::fromLatin1(name));
        EXPECT_TRUE(enumerator.Modules().empty());
    }

    // The device object: the table for a product without a module list, its configuration's list
    // otherwise.
    const ZAVRcDevice tabled(Record("m-f", "kf"));
    EXPECT_EQ(tabled.upgrade_mgr->Enumerator()->Modules().size(), 14u);
    auto listed = Record("m-f", "kl");
    listed->product_config = std::make_shared<ListedModulesConfig>();
    const ZAVRcDevice configured(listed);
    EXPECT_EQ(Rows(*configured.upgrade_mgr->Enumerator()), "from config(6,0)");
}
