// The battery's command set against the simulated battery and power station
// (devsim_battery.py): every command's request bytes, reply cutting, tries and time-out; the
// records read as the battery gate and the charging case read them; pushes change nothing.
#include "PeripheralSetFixture.h"
#include "ZAVBatteryCommandSet.h"

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVBatteryCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 1);
const MODULE_ID kBattery(11, 0);
constexpr int kSet = 0x0D;

// The simulator's 0x02 record with its default facts.
QByteArray DynamicRecord()
{
    // Starts from the simulator's byte pattern and overwrites the fields whose values the tests
    // check. The offsets must match both the record struct and the simulator's defaults, or the
    // expected replies no longer agree.
    QByteArray r = QByteArray::fromHex(modtest::Pattern(0x02, 33));
    r.replace(1, 8, QByteArray::fromHex("283c0000" "50fbffff"));    // 15400, -1200
    r.replace(17, 2, QByteArray::fromHex("c9ff"));                  // -55
    r[20] = 80;
    return r.toHex();
}

QByteArray StaticRecord()
{
    QByteArray r = QByteArray::fromHex(modtest::Pattern(0x81, 62));
    // Day 15, month 6, year 21, one byte each, which ProductionDate shows as 21-06-15.
    r.replace(0, 3, QByteArray::fromHex("0f0615"));
    // Little-endian 0x01020304, which MainBoardVersion shows as 01.02.0304.
    r.replace(50, 4, QByteArray::fromHex("04030201"));
    return r.toHex();
}

// The expected traffic of each command: id, request bytes, ack type, reply size, tries, time-out
// in milliseconds and record. GetBatteryInfo and GetBatteryKyDynamicInfo share id 0x02 and differ
// in how much of the reply they take: left(60) is the first 30 of the 33 bytes.
std::vector<Row<Set>> Rows()
{
    const tagBATTERY_INFO_REQ zero4{};
    const tagBATTERY_STATIC_INFO_REQ zero9{};
    return {
        {"GetBatteryInfo", 0x02, "00000105", 2, 1, 30, 5, 800, DynamicRecord().left(60),
         [](Set &s, const T &t) {
             s.GetBatteryInfo(tagBATTERY_INFO_REQ::Gate(), Counting<tagBATTERY_KY_INFO_ACK>(t));
         }},
        {"GetBatteryKyDynamicInfo", 0x02, "00000000", 2, 1, 33, 5, 800, DynamicRecord(),
         [zero4](Set &s, const T &t) {
             s.GetBatteryKyDynamicInfo(zero4, Counting<tagBATTERY_KY_DYNAMIC_INFO_ACK>(t));
         }},
        {"GetPowerKyDynamicInfo", 0x82, "00000000", 2, 1, 59, 5, 800, modtest::Pattern(0x82, 59),
         [zero4](Set &s, const T &t) { s.GetPowerKyDynamicInfo(zero4, Counting<tagPOWER_KY_DYNAMIC_INFO_ACK>(t)); }},
        {"GetBatteryStaticInfo", 0x81, "000000000000000000", 2, 1, 62, 5, 800, StaticRecord(),
         [zero9](Set &s, const T &t) { s.GetBatteryStaticInfo(zero9, Counting<tagBATTERY_STATIC_INFO_ACK>(t)); }},
        // Ack type 1 with the caller's two tries of 300 ms: three writes.
        {"GetBatteryInfo2", 0x02, "00000105", 1, 1, 30, 2, 300, DynamicRecord().left(60),
         [](Set &s, const T &t) {
             s.GetBatteryInfo2(tagBATTERY_INFO_REQ::Gate(), Counting<tagBATTERY_KY_INFO_ACK>(t), 2, 300);
         }},
        {"GetBatteryKyStaticInfo", 0x01, "000000000000000000", 2, 1, 44, 5, 800, modtest::Pattern(0x01, 44),
         [zero9](Set &s, const T &t) { s.GetBatteryKyStaticInfo(zero9, Counting<tagBATTERY_KY_STATIC_INFO_ACK>(t)); }},
    };
}

class BatterySet : public modtest::PeripheralSetTest
{
protected:
    // The receiver can be chosen, because one command set class serves both the battery and the
    // power station.
    std::unique_ptr<Set> MakeSet(const MODULE_ID &to = kBattery)
    {
        return std::make_unique<Set>(kHost, to, io, [] { return true; });
    }
};

TEST_F(BatterySet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kBattery);
}

TEST_F(BatterySet, ShortChargeRecordServesTheGateOnly)
{
    // A battery that answers 0x02 with the 30-byte record.
    Facts("battery", kBattery, QJsonObject{{"info_size", 30}, {"soc", 37}});
    auto gate = std::make_shared<cmdtest::Tally>();
    auto dynamic = std::make_shared<cmdtest::Tally>();
    int soc = -1;
    {
        // Both users ask from a set they drop at once.
        Callbacks<tagBATTERY_KY_INFO_ACK> c = Counting<tagBATTERY_KY_INFO_ACK>(gate);
        // Keeps the counting callback before it is replaced. The new lambda has to call this copy,
        // as calling c.success would lead back into itself.
        auto count = c.success;
        c.success = [count, &soc](const tagBATTERY_KY_INFO_ACK &r) {
            soc = r.soc;
            count(r);
        };
        // The temporary set is gone at the end of the statement, before a reply is in, so the
        // pending request and its callbacks must not depend on the set object.
        MakeSet()->GetBatteryInfo(tagBATTERY_INFO_REQ::Gate(), c);
        MakeSet()->GetBatteryKyDynamicInfo(tagBATTERY_INFO_REQ{}, Counting<tagBATTERY_KY_DYNAMIC_INFO_ACK>(dynamic));
    }
    ASSERT_TRUE(zavtest::WaitFor([&] { return gate->Total() > 0 && dynamic->Total() > 0; }));
    // Moves time far beyond five tries of 800 ms. A callback that ran a second time because of a
    // leftover retry would show in the totals below.
    Tick(20 * 801);
    Barrier();
    QCoreApplication::processEvents();
    EXPECT_EQ(gate->successes, 1) << gate->Describe();
    EXPECT_EQ(gate->Total(), 1) << gate->Describe();
    EXPECT_EQ(soc, 37);
    // The 30 bytes fill the gate's record but not the 33-byte dynamic one, so that request fails
    // with code 0 and a null record although the device reported no error.
    EXPECT_EQ(dynamic->failures, 1) << dynamic->Describe();
    EXPECT_EQ(dynamic->Total(), 1) << dynamic->Describe();
    EXPECT_EQ(dynamic->code, 0);
    EXPECT_FALSE(dynamic->hasRecord);
}

TEST_F(BatterySet, RecordsReadAsTheChargingCaseShowsThem)
{
    const MODULE_ID station(11, 5);
    // AcIn power 1500; A1out 5000 x 2000.
    QByteArray ports = QByteArray::fromHex(modtest::Pattern(0x82, 59));
    // Little-endian 0x05DC = 1500, which divided by 1000 gives the 1.5 checked below.
    ports.replace(9, 4, QByteArray::fromHex("dc050000"));
    // Status 1, then 0x1388 = 5000 and 0x07D0 = 2000, both in thousandths: 5.0 times 2.0 gives a
    // power of 10.0.
    ports.replace(30, 5, QByteArray::fromHex("018813d007"));
    Facts("battery", station, QJsonObject{{"ports", QString::fromLatin1(ports.toHex())}});
    auto set = MakeSet(station);

    tagPOWER_KY_DYNAMIC_INFO_ACK power{};
    tagBATTERY_STATIC_INFO_ACK machine{};
    tagBATTERY_KY_DYNAMIC_INFO_ACK battery{};
    int done = 0;
    Callbacks<tagPOWER_KY_DYNAMIC_INFO_ACK> p;
    // The comma runs the assignment before the count goes up, so done == 3 means that all three
    // records have been stored.
    p.success = [&](const tagPOWER_KY_DYNAMIC_INFO_ACK &r) { power = r, ++done; };
    Callbacks<tagBATTERY_STATIC_INFO_ACK> m;
    m.success = [&](const tagBATTERY_STATIC_INFO_ACK &r) { machine = r, ++done; };
    Callbacks<tagBATTERY_KY_DYNAMIC_INFO_ACK> b;
    b.success = [&](const tagBATTERY_KY_DYNAMIC_INFO_ACK &r) { battery = r, ++done; };
    set->GetPowerKyDynamicInfo(tagBATTERY_INFO_REQ{}, p);
    set->GetBatteryStaticInfo(tagBATTERY_STATIC_INFO_REQ{}, m);
    // Affects the requests that follow. The two before it were already addressed to the station,
    // whose port facts are what the first one is checked against.
    set->SetReceiver(kBattery);
    set->GetBatteryKyDynamicInfo(tagBATTERY_INFO_REQ{}, b);
    ASSERT_TRUE(zavtest::WaitFor([&] { return done == 3; }));

    EXPECT_DOUBLE_EQ(power.AcIn.rpwr.Value() / 1000.0, 1.5);
    EXPECT_EQ(power.A1out.status, 1);
    EXPECT_DOUBLE_EQ(power.A1out.vol.Value() / 1000.0, 5.0);
    EXPECT_DOUBLE_EQ(power.A1out.cur.Value() / 1000.0, 2.0);
    EXPECT_DOUBLE_EQ(power.A1out.Power(), 10.0);
    // This byte is not overwritten, so it still has the pattern's value, command id plus offset:
    // 0x82 + 50 = 180.
    EXPECT_EQ(power.Dcout_status, static_cast<uint8_t>(0x82 + 50));
    EXPECT_EQ(machine.MainBoardVersion(), QString("01.02.0304"));
    EXPECT_EQ(machine.ProductionDate(), QString("21-06-15"));
    // 15400 and -1200 are thousandths, while the temperature's -55 is in tenths. The negative
    // values would come out wrong if the fields were read as unsigned.
    EXPECT_DOUBLE_EQ(battery.Voltage(), 15.4);
    EXPECT_DOUBLE_EQ(battery.Current(), -1.2);
    EXPECT_DOUBLE_EQ(battery.Temperature(), -5.5);
    EXPECT_EQ(battery.soc, 80);

    // Error code with a cut record: the code, no record.
    const auto cut = Answered(
        [&](const T &t) {
            set->GetBatteryKyDynamicInfo(tagBATTERY_INFO_REQ{}, Counting<tagBATTERY_KY_DYNAMIC_INFO_ACK>(t));
        },
        0x02, kSet, "03" + DynamicRecord().left(64));
    // left(64) keeps 32 of the 33 record bytes behind code 3, so the code is passed on and the
    // incomplete record is not.
    EXPECT_EQ(cut->failures, 1) << cut->Describe();
    EXPECT_EQ(cut->code, 3);
    EXPECT_FALSE(cut->hasRecord);
}

TEST_F(BatterySet, PushesChangeNothing)
{
    auto set = MakeSet();
    auto pending = std::make_shared<cmdtest::Tally>();
    // The simulator leaves the first request unanswered, once. The request therefore stays open
    // while the pushes arrive, and its next try gets the normal reply.
    sim.Rule(QJsonObject{{"cmd_set", kSet}, {"cmd_id", 0x02}, {"ack", false}},
             QJsonObject{{"times", 1}, {"reply", QJsonValue::Null}});
    set->GetBatteryInfo(tagBATTERY_INFO_REQ::Gate(), Counting<tagBATTERY_KY_INFO_ACK>(pending));
    ASSERT_TRUE(WaitWritten(kSet, 0x02, 1));
    // Clears the request itself from the list, so that a frame of this set found below could only
    // be a reaction to the pushes.
    sim.ClearReceived();
    // Pushes of the request's own id among them, with a whole record.
    const int ids[] = {0x02, 0x01, 0x81, 0x82, 0x40};
    for (int id : ids) {
        // The push with id 0x02 looks like the awaited reply, with code 0 and a whole record. It
        // must not complete the request, as it is no acknowledgement.
        Push(kSet, id, "00" + DynamicRecord(), modtest::Ep(kBattery), 0x0400 + id);
        Push(kSet, id, "", modtest::Ep(kBattery), 0x0500 + id);
    }
    Heard();
    Barrier();
    EXPECT_EQ(pending->Total(), 0) << pending->Describe();
    for (const QJsonObject &f : sim.Received())
        EXPECT_NE(f.value("cmd_set").toInt(), kSet);

    // The request still ends by its own reply.
    Tick(801);
    // Ticking past the 800 ms time-out has triggered the second try, which the used-up rule no
    // longer holds back.
    ASSERT_TRUE(zavtest::WaitFor([&] { return pending->Total() > 0; }));
    EXPECT_EQ(pending->successes, 1) << pending->Describe();
}

} // namespace
