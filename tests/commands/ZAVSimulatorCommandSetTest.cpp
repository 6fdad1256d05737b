// The flight simulator's command set against the simulated flight controller
// (devsim_simulator.py): every command's request bytes, reply cutting (most replies are the bare
// record), tries and time-out; the start, stop and wind records on the wire; the periodic
// heartbeat; the fly-data push.
#include "ModuleHandlersFixture.h"
#include "ZAVSimulatorCommandSet.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>

using cmdtest::Counting;
using cmdtest::Filled;
using cmdtest::HexOf;
using modtest::Row;

namespace {

using Set = ZAVSimulatorCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 1);
const MODULE_ID kController(3, 0);
constexpr int kSet = 0x0B;

// These 36 bytes are 00 for a start, flags 05, period 0c and 0f, then three doubles, low byte
// first, and 8 more bytes. The doubles are 113.9, 22.5 and 0.1, so Start writes its second
// argument ahead of its first.
const QByteArray kStart50 = "00050c0f" "9a99999999795c40" "0000000000803640" "9a9999999999b93f" "ffc701fe" "00000000";

// A setter's row: the record i + first goes out and comes back, echoed, as the reply.
template <typename R>
Row<Set> Setter(const char *name, int cmdId, void (Set::*method)(const R &, const Callbacks<R> &))
{
    // The command id is also the first fill byte, so the records of different setters start on
    // different values and one sent under the wrong id would not match.
    const R record = Filled<R>(cmdId);
    // The reply has no return code, so its size is just sizeof(R). The lambda copies method and
    // record because it runs after this function has returned.
    return {name, cmdId, HexOf(record), 2, 0, static_cast<int>(sizeof(R)), 5, 800, HexOf(record),
            [method, record](Set &s, const T &t) { (s.*method)(record, Counting<R>(t)); }};
}

// Cmd1A and GetSimulateMode have a 1 before the size, for the return code that leads their
// replies; the other rows expect the bare record. SendFlyCmd starts a run and no later row stops
// it, which the running fact read by the test relies on.
std::vector<Row<Set>> Rows()
{
    const sim_fly_cmd_t start = sim_fly_cmd_t::Start(22.5, 113.9, 50, 1, 0);
    const sim_wind_t wind = sim_wind_t::Make(500, -300, 0, 1);
    const tagSIM_CMD1A cmd1a = Filled<tagSIM_CMD1A>(0x61);
    return {
        {"StartHeartBeat", 0x01, "00010000", 2, 0, 4, 5, 800, "00010000",
         [](Set &s, const T &t) {
             s.StartHeartBeat(sim_heartbeat_t::Of(sim_heartbeat_t::kStartRun), Counting<sim_heartbeat_t>(t));
         }},
        {"GetSimPara", 0x02, "01", 2, 0, 1, 5, 800, "21",
         [](Set &s, const T &t) { s.GetSimPara(1, Counting<sim_para_msg_t>(t)); }},
        {"SendFlyCmd", 0x04, kStart50, 2, 0, 36, 5, 800, kStart50,
         [start](Set &s, const T &t) { s.SendFlyCmd(start, Counting<sim_fly_cmd_t>(t)); }},
        {"SetWind", 0x07, "f401d4fe000003", 2, 0, 7, 5, 800, "f401d4fe000003",
         [wind](Set &s, const T &t) { s.SetWind(wind, Counting<sim_wind_t>(t)); }},
        Setter<sim_body_area_t>("SetBodyArea", 0x08, &Set::SetBodyArea),
        Setter<sim_air_t>("SetAir", 0x09, &Set::SetAir),
        Setter<sim_force_moment_t>("SetForceMoment", 0x0A, &Set::SetForceMoment),
        Setter<sim_temperature_t>("SetTemperature", 0x0B, &Set::SetTemperature),
        Setter<sim_gravity_t>("SetGravity", 0x0C, &Set::SetGravity),
        {"Cmd0D", 0x0D, "07", 2, 0, 1, 5, 800, "01", [](Set &s, const T &t) { s.Cmd0D(7, Counting<uint8_t>(t)); }},
        Setter<sim_momentum_t>("SetMomentum", 0x0F, &Set::SetMomentum),
        Setter<sim_arm_length_t>("SetArmLength", 0x10, &Set::SetArmLength),
        Setter<sim_mass_inertia_t>("SetMassInertia", 0x11, &Set::SetMassInertia),
        {"Cmd14", 0x14, "", 2, 0, 2, 5, 800, "0014", [](Set &s, const T &t) { s.Cmd14(Counting<uint16_t>(t)); }},
        {"Cmd15", 0x15, "09", 2, 0, 1, 5, 800, "01", [](Set &s, const T &t) { s.Cmd15(9, Counting<uint8_t>(t)); }},
        Setter<sim_kinc_dynamics_t>("SetKincDynamics", 0x16, &Set::SetKincDynamics),
        Setter<sim_varia_kinc_dynamics_t>("SetVariaKincDynamics", 0x17, &Set::SetVariaKincDynamics),
        Setter<sim_aircraft_status_t>("SetAircraftStatus", 0x18, &Set::SetAircraftStatus),
        {"Cmd1A", 0x1A, "61626364", 2, 1, 4, 5, 800, "1a000000",
         [cmd1a](Set &s, const T &t) { s.Cmd1A(cmd1a, Counting<int>(t)); }},
        {"GetSimulateMode", 0x1B, "", 2, 1, 4, 5, 800, "01020304",
         [](Set &s, const T &t) { s.GetSimulateMode(Counting<tagGET_SIMULATE_MODE>(t)); }},
    };
}

class SimulatorSet : public modtest::HandlerSetTest
{
protected:
    void SetUp() override { StartSim({"simulator"}); }
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kController, io, [] { return true; }); }
};

TEST_F(SimulatorSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kController);
    // The controller echoes what it is sent, so a matching reply alone would not show that the
    // start and the wind were applied; these facts do.
    const QJsonObject facts = Facts("simulator", kController);
    EXPECT_TRUE(facts.value("running").toBool());
    EXPECT_EQ(facts.value("wind").toString(), QString("f401d4fe000003"));
}

// The start, stop and wind records as the flight controller receives them.
TEST_F(SimulatorSet, RunAndWindRecordsOnTheWire)
{
    auto set = MakeSet();
    struct Case
    {
        const char *name;
        std::function<void(const T &)> issue;
        int cmdId;
        QByteArray payload;
    };
    // The record is copied into both lambdas because it is sent later, from the loop. The set is
    // held by reference and has to be alive then.
    const auto fly = [&set](sim_fly_cmd_t r) {
        return [&set, r](const T &t) { set->SendFlyCmd(r, Counting<sim_fly_cmd_t>(t)); };
    };
    // Wind values go out as 16 bits, low byte first: 500 is f401, -300 is d4fe, and 70000 or
    // 0x11170 is cut to 7011. The last byte is 01 for a final argument of 0 and 03 for 1 or 3.
    const auto wind = [&set](sim_wind_t r) {
        return [&set, r](const T &t) { set->SetWind(r, Counting<sim_wind_t>(t)); };
    };
    // Bytes 2 (period) and 1 (flags) of a start form over the rest of kStart50.
    const auto startWith = [](const char *flags, const char *period) {
        // The offset counts hex digits: mid(6) drops the first three bytes, which are rebuilt in
        // front of the rest.
        return QByteArray("00") + flags + period + kStart50.mid(6);
    };
    // The period is 600 divided by the rate, kept in one byte: 50 Hz gives 12 or 0c, 200 Hz gives
    // 3, and 1 Hz gives 600, which wraps to 88 or 58. Each start has flag bit 0 set; a fourth
    // argument of 1 adds bit 2 and a fifth of 1 adds bit 3, while 2 and 4 add neither. Stop is 02
    // and 35 zero bytes.
    const Case cases[] = {
        {"start, 50 Hz, battery", fly(sim_fly_cmd_t::Start(22.5, 113.9, 50, 1, 0)), 0x04, kStart50},
        {"start, aircraft only", fly(sim_fly_cmd_t::Start(22.5, 113.9, 50, 1, 1)), 0x04, startWith("0d", "0c")},
        {"start, neither, odd flags", fly(sim_fly_cmd_t::Start(22.5, 113.9, 50, 2, 4)), 0x04, startWith("01", "0c")},
        {"start, 10 Hz", fly(sim_fly_cmd_t::Start(22.5, 113.9, 10, 1, 0)), 0x04, startWith("05", "3c")},
        {"start, 200 Hz", fly(sim_fly_cmd_t::Start(22.5, 113.9, 200, 1, 0)), 0x04, startWith("05", "03")},
        {"start, 1 Hz wraps", fly(sim_fly_cmd_t::Start(22.5, 113.9, 1, 1, 0)), 0x04, startWith("05", "58")},
        {"start, 2 Hz wraps", fly(sim_fly_cmd_t::Start(22.5, 113.9, 2, 1, 0)), 0x04, startWith("05", "2c")},
        {"start, 0 Hz divides nothing", fly(sim_fly_cmd_t::Start(22.5, 113.9, 0, 1, 0)), 0x04, startWith("05", "00")},
        {"stop", fly(sim_fly_cmd_t::Stop()), 0x04, "02" + QByteArray(70, '0')},
        {"wind, initial", wind(sim_wind_t::Make(500, -300, 0, 1)), 0x07, "f401d4fe000003"},
        {"wind, not initial", wind(sim_wind_t::Make(500, -300, 0, 0)), 0x07, "f401d4fe000001"},
        {"wind, cut to 16 bits", wind(sim_wind_t::Make(70000, -1, 32768, 3)), 0x07, "7011ffff008003"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearReceived();
        auto tally = std::make_shared<cmdtest::Tally>();
        c.issue(tally);
        ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
        EXPECT_EQ(tally->successes, 1) << tally->Describe();
        EXPECT_EQ(LastFrame(kSet, c.cmdId).value("payload").toString(), QString::fromLatin1(c.payload));
        EXPECT_EQ(tally->record.toHex(), c.payload);    // the controller echoes the record
    }
    // The stop case comes after all the starts, so the run has ended; a start placed behind it
    // would leave running true.
    EXPECT_FALSE(Facts("simulator", kController).value("running").toBool());
}

TEST_F(SimulatorSet, RepliesCutByTheirReaders)
{
    auto set = MakeSet();
    QList<int> types;
    const auto para = [&set, &types](const T &t) {
        Callbacks<sim_para_msg_t> cb = Counting<sim_para_msg_t>(t);
        const auto counted = cb.success;
        // The counting callback is wrapped but still called, so the tally is kept while types
        // takes the two decoded values.
        cb.success = [&types, counted](const sim_para_msg_t &p) {
            types = {p.ProductType(), p.AircraftType()};
            counted(p);
        };
        set->GetSimPara(1, cb);
    };
    const auto fly = [&set](const T &t) { set->SendFlyCmd(sim_fly_cmd_t::Stop(), Counting<sim_fly_cmd_t>(t)); };
    const auto mode = [&set](const T &t) { set->GetSimulateMode(Counting<tagGET_SIMULATE_MODE>(t)); };
    const auto cmd14 = [&set](const T &t) { set->Cmd14(Counting<uint16_t>(t)); };
    // A case holds the reply bytes, then the expected successes, code and record. A fly command
    // cut to 35 bytes fails with code 0, and one of 40 yields its first 36. For the mode a return
    // code comes first, so 05 fails with code 5, while a lone 00 makes a record of four zero
    // bytes.
    const modtest::CutCase cases[] = {
        {"parameters 0x21", para, 0x02, "21", 1, 0, "21"},
        {"parameters, empty", para, 0x02, "", 0, 0, ""},
        {"fly command, 36 bytes", fly, 0x04, modtest::Pattern(4, 36), 1, 0, modtest::Pattern(4, 36)},
        {"fly command, 35 bytes", fly, 0x04, modtest::Pattern(4, 35), 0, 0, ""},
        {"fly command, 40 bytes: the first 36", fly, 0x04, modtest::Pattern(4, 40), 1, 0, modtest::Pattern(4, 36)},
        // No return code: a leading 05 is the record's first byte.
        {"fly command led by 05", fly, 0x04, "05" + modtest::Pattern(5, 35), 1, 0, "05" + modtest::Pattern(5, 35)},
        {"0x14, one byte", cmd14, 0x14, "14", 0, 0, ""},
        {"mode 00 01 02 03 04", mode, 0x1B, "0001020304", 1, 0, "01020304"},
        {"mode 05", mode, 0x1B, "05", 0, 5, ""},
        {"mode 00 01 02", mode, 0x1B, "000102", 0, 0, ""},
        {"mode, code alone", mode, 0x1B, "00", 1, 0, "00000000"},
    };
    for (const modtest::CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        types.clear();
        ExpectCut(c, kSet);
    }
    // 0x21: product type 1, aircraft type 2 (the last successful read).
    Answered(para, 0x02, kSet, "21");
    // The low half of 0x21 is the product type and the high half the aircraft type. The read is
    // repeated after the loop because the loop clears types before each case.
    EXPECT_EQ(types, (QList<int>{1, 2}));
}

// The periodic heartbeat: one frame that asks for a reply, nothing waited for or resent; the
// controller's answer is no fly data.
TEST_F(SimulatorSet, PeriodicHeartBeat)
{
    auto set = MakeSet();
    int pushes = 0;
    QObject::connect(set.get(), &Set::PushFlyDataStatus, [&](std::vector<char>) { ++pushes; });
    sim.ClearReceived();
    set->SendHeartBeat(sim_heartbeat_t::Of(sim_heartbeat_t::kKeepAlive));
    ASSERT_TRUE(WaitWritten(kSet, 0x01, 1));
    cmdtest::ExpectFrame(LastFrame(kSet, 0x01), 1, modtest::Ep(kHost), modtest::Ep(kController), kSet, 0x01,
                         "00000000", false, 2);
    // Ten steps of 801 pass the 800 time-out more often than the 5 tries a normal command has, so
    // a tracked request would have been resent by now.
    for (int i = 0; i < 10; ++i)
        Tick(801);
    // The answer came back on the link before this marker.
    PushThenMark(PushFrame(kSet, 0x07, "00", QJsonArray{3, 0}));
    Barrier();
    EXPECT_EQ(Written(kSet, 0x01), 1);
    // The push before the mark has id 0x07, which raises no fly data, so a count above 0 would
    // mean that the heartbeat's answer was taken for some.
    EXPECT_EQ(pushes, 0);
    EXPECT_EQ(Facts("simulator", kController).value("heartbeats").toArray(), QJsonArray{0});
}

TEST_F(SimulatorSet, FlyDataPush)
{
    auto set = MakeSet();
    QList<QByteArray> seen;
    QObject::connect(set.get(), &Set::PushFlyDataStatus, [&](std::vector<char> data) {
        seen << QByteArray(data.data(), static_cast<int>(data.size())).toHex();
    });
    const QJsonArray controller{3, 0};
    struct Case
    {
        const char *name;
        QJsonObject frame;
        QList<QByteArray> raised;
    };
    // Data is handed on whole at each length tried, from 0 to 130 bytes. An expected {""} is one
    // signal without bytes, while {} is no signal at all. The sender makes no difference, but the
    // receiver has to be the host and the id 0x06.
    const Case cases[] = {
        {"empty", PushFrame(kSet, 0x06, "", controller), {""}},
        {"125 bytes", PushFrame(kSet, 0x06, modtest::Pattern(6, 125), controller), {modtest::Pattern(6, 125)}},
        {"126 bytes", PushFrame(kSet, 0x06, modtest::Pattern(6, 126), controller), {modtest::Pattern(6, 126)}},
        {"130 bytes", PushFrame(kSet, 0x06, modtest::Pattern(6, 130), controller), {modtest::Pattern(6, 130)}},
        {"from another module", PushFrame(kSet, 0x06, "0102", QJsonArray{1, 0}), {"0102"}},
        {"to a module, not the host", PushFrame(kSet, 0x06, "0102", controller, QJsonArray{3, 0}), {}},
        {"other command id", PushFrame(kSet, 0x07, "0102", controller), {}},
        {"a heartbeat's late answer", PushFrame(kSet, 0x01, "00000000", controller), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        // Waiting for the mark makes an empty list mean that the push was passed over, and not
        // that it is still to come.
        PushThenMark(c.frame);
        EXPECT_EQ(seen, c.raised);
    }

    // No push is acknowledged.
    Barrier();
    for (const QJsonObject &f : sim.Received())
        EXPECT_NE(f.value("cmd_set").toInt(), kSet);
}

TEST_F(SimulatorSet, ASetGoneRightAfterSendingStillEndsItsRequest)
{
    auto answered = std::make_shared<cmdtest::Tally>();
    // The set is destroyed at the end of this statement, before the reply is waited for, so the
    // callbacks and their shared tally have to outlive it.
    MakeSet()->GetSimPara(1, Counting<sim_para_msg_t>(answered));
    ASSERT_TRUE(zavtest::WaitFor([&] { return answered->Total() > 0; }));
    EXPECT_EQ(answered->successes, 1);
    EXPECT_EQ(answered->record.toHex(), QByteArray("21"));

    // With no answer, the 5 tries of 800 must still run out and end the request. The lambda makes
    // its set when it is called, so the set is gone before the first time-out.
    ExpectSilence([this](const T &t) { MakeSet()->SetWind(sim_wind_t::Make(1, 2, 3, 0), Counting<sim_wind_t>(t)); },
                  0x07, kSet, 5, 800);
}

} // namespace
