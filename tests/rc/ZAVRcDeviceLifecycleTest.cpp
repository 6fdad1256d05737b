// The controller device object's arrivals and removals against the simulated controller, on the
// hand-held clock: the keep-alive (0x01 with the byte 5 to (0, 0) every 1500 ms, only after Init,
// never restarted, stopped by UnInit), the clock set in the long form for the zone products, the
// parameter tables read, the region code (0x63) and the battery threshold; a controller that
// returns in the middle of its upgrade only gets its clock set.
#include "RcDeviceFixture.h"

#include "LogRecords.h"

#include "IProductConfig.h"
#include "ZAVAppModel.h"
#include "ZAVBatteryPowerChecker.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVUpgradeMgr.h"

#include <gtest/gtest.h>

using namespace rctest;

namespace {

class ExtendedTimeConfig : public IProductConfig
{
public:
    ExtendedTimeConfig() { RcInitListed = true; }
};

} // namespace

// Nothing goes out before Init; after it the keep-alive goes out once a period whether the
// controller answers or not; a second Init keeps the phase; UnInit stops it and a later Init starts it
// again.
TEST_F(RcDeviceTest, KeepAliveRunsOnlyBetweenInitAndUnInit)
{
    auto record = Record("rc-any");
    dll->GetHandlerCreators(*record);
    Tick(1500);
    EXPECT_EQ(KeepAlives(), 0);
    dll->DeviceArrival(record);
    Settle();
    EXPECT_EQ(KeepAlives(), 0);
    Tick(1499);
    Settle();
    EXPECT_EQ(KeepAlives(), 0);
    Tick(1);
    Settle();
    EXPECT_EQ(KeepAlives(), 1);
    // Init again half a period in: the next tick still comes a period after the first one.
    Tick(750);
    dll->DeviceArrival(record);
    Tick(750);
    Settle();
    EXPECT_EQ(KeepAlives(), 2);
    Silence({{"cmd_set", 0}, {"cmd_id", 1}});
    Tick(1500);
    Settle();
    EXPECT_EQ(KeepAlives(), 3);
    for (const QJsonObject &f : General(0x01, At(0, 0)))
        EXPECT_EQ(f.value("sender").toArray(), At(10, 0));

    // Removal during an upgrade keeps the object: UnInit stops the keep-alive all the same.
    record->is_upgrading = 1;
    dll->DeviceRemoved(record);
    ASSERT_TRUE(Device());
    EXPECT_FALSE(Device()->IsKeepAliveRunning());
    Tick(3000);
    Settle();
    EXPECT_EQ(KeepAlives(), 3);
    // Back with the upgrade still running: no keep-alive yet.
    dll->DeviceArrival(record);
    Tick(3000);
    Settle();
    EXPECT_EQ(KeepAlives(), 3);
    record->is_upgrading = 0;
    dll->DeviceArrival(record);
    Tick(1500);
    Settle();
    EXPECT_EQ(KeepAlives(), 4);
}

// What Init sends by product: the zone products (and a configuration that asks for it) get the
// long clock record at the module endpoint, the others none; the tables are read from (6, 0)
// (unlocked first); during an upgrade only the clock goes out.
TEST_F(RcDeviceTest, InitSendsTheClockAndReadsTheTablesByProduct)
{
    SetList("rc_datetime_zone_products", "z-1|z-2|z-3|z-4");
    struct Case
    {
        const char *name;
        bool extendedConfig;
        bool upgrading;
        int clocks;
        bool rest; // keep-alive and table read
    };
    int n = 0;
    for (const Case &c : {Case{"z-3", false, false, 1, true}, Case{"plain", false, false, 0, true},
                          Case{"plain", true, false, 1, true}, Case{"z-4", false, true, 1, false},
                          Case{"plain", false, true, 0, false}}) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(c.name).arg(c.extendedConfig).arg(c.upgrading).toStdString());
        sim.ClearReceived();
        const QString key = QStringLiteral("k%1").arg(++n);
        auto record = Record(c.name, key);
        if (c.extendedConfig)
            record->product_config = std::make_shared<ExtendedTimeConfig>();
        record->is_upgrading = c.upgrading ? 1 : 0;
        Arrive(record);
        const QList<QJsonObject> clocks = General(0x4A, At(6, 0));
        ASSERT_EQ(clocks.size(), c.clocks);
        if (c.clocks) {
            EXPECT_EQ(clocks[0].value("payload").toString().size(), 18); // the 9-byte long form
        }
        EXPECT_EQ(Device(key)->IsKeepAliveRunning(), c.rest);
        bool tables = false;
        for (const QJsonObject &f : DeviceFrames())
            tables |= f.value("receiver").toArray() == At(6, 0) && f.value("cmd_set").toInt() != 0
                      && f.value("cmd_set").toInt() != 6;
        EXPECT_EQ(tables, c.rest);
        EXPECT_TRUE(General(0x63).isEmpty());
        dll->DeviceRemoved(record);
    }
}

// The region code of the region-code product: the user's code in upper case, its first two bytes
// (one byte with a zero after it), to the record's region module; an empty code sends nothing
// and is logged; every other product sends nothing. The answer is only logged.
TEST_F(RcDeviceTest, RegionCodeGoesOnlyToItsProduct)
{
    SetList("rc_region_code_product", "r-one");
    struct Case
    {
        const char *product;
        const char *code;
        const char *sent; // hex; empty: nothing sent
        const char *log;
    };
    const Case cases[] = {
        {"r-one", "us", "5553", "C##################: 5553, target: 0x0600"},
        {"r-one", "x", "5800", "C##################: 58, target: 0x0600"},
        {"r-one", "usa", "5553", "C##################: 555341, target: 0x0600"},
        {"r-one", "", "", "C################## size is 0"},
        {"r-two", "us", "", nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 '%2'").arg(c.product, c.code).toStdString());
        sim.ClearReceived();
        AppModel().setValue("country_type", QString::fromLatin1(c.code));
        auto record = Record(c.product, QStringLiteral("r%1").arg(++n));
        Arrive(record);
        const QList<QJsonObject> sent = General(0x63);
        if (*c.sent) {
            ASSERT_EQ(sent.size(), 1);
            EXPECT_EQ(sent[0].value("payload").toString(), c.sent);
            EXPECT_EQ(sent[0].value("receiver").toArray(), At(6, 0));
            EXPECT_TRUE(zavtest::HasLogLine("set C################## success!!!"));
        } else {
            EXPECT_TRUE(sent.isEmpty());
        }
        if (c.log) {
            EXPECT_TRUE(zavtest::HasLogLine(c.log)) << c.log;
        }
        dll->DeviceRemoved(record);
    }
    AppModel().setValue("country_type", QString());
}

// The battery threshold products demand 20 % before an upgrade once they have arrived; the payload
// product's tracker forgets its SDR role at every removal.
TEST_F(RcDeviceTest, BatteryThresholdAndThePayloadRoleFollowTheProduct)
{
    SetList("rc_battery_threshold_products", "b-1|b-2");
    SetList("rc_payload_product", "p-1");
    auto battery = Record("b-2", "kb");
    Arrive(battery);
    ASSERT_TRUE(Device("kb")->upgrade_mgr->BatteryGate());
    EXPECT_EQ(Device("kb")->upgrade_mgr->BatteryGate()->Threshold(), 20);
    auto other = Record("b-3", "ko");
    const int before = ZAVRcDevice(other).upgrade_mgr->BatteryGate()->Threshold();
    Arrive(other);
    EXPECT_EQ(Device("ko")->upgrade_mgr->BatteryGate()->Threshold(), before);

    auto payload = Record("p-1", "kp");
    Arrive(payload);
    Device("kp")->subdevice_mgr->OnPushSdrRoleMode(ZAV_SDR_ROLE_MODE(1));
    EXPECT_EQ(Device("kp")->subdevice_mgr->SdrRoleMode(), 1);
    payload->is_upgrading = 1;
    dll->DeviceRemoved(payload);
    ASSERT_TRUE(Device("kp"));
    EXPECT_EQ(Device("kp")->subdevice_mgr->SdrRoleMode(), ZAV_SDR_ROLE_MODE_UNHEARD);
}
