// The simulator bridge against the simulated flight controller (devsim_simulator.py): the start
// chain with its heartbeat on the hand-held clock, each step failing or silent, the stop and its
// event, the wind, the views' count, and fly-data pushes whole, short and at the counter's wrap.
#include "FeatureFixture.h"
#include "ZAVSimulator.h"

#include <QJsonArray>

#include <cmath>
#include <cstring>

namespace {

const MODULE_ID kHost(10, 1);
const MODULE_ID kController(3, 0);
constexpr int kSet = 0x0B;
const QJsonArray kFc{3, 0};

QJsonObject Failure(int sub, int step)
{
    return QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", sub}, {"ERROR_STEP_CODE", step}};
}
const QJsonObject kSuccess{{"ERROR", "success"}};
QJsonObject Running(bool on)
{
    return QJsonObject{{"EVENT", "lite_simulator_running_status_change"}, {"RUNNING", on}};
}

void PutF32(QByteArray &data, int offset, float v)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i)
        data[offset + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// A whole push: byte 1 the state, every float its offset / 2 (so each key is told apart), the
// quaternion and the transform state as given.
QByteArray FlyData(uint8_t state, float q0, float q1, float q2, float q3, float transform = 3.7f)
{
    QByteArray data(126, '\0');
    data[1] = static_cast<char>(state);
    for (int off = 14; off <= 122; off += 4)
        PutF32(data, off, off / 2.0f);
    PutF32(data, 66, transform);
    PutF32(data, 70, q0);
    PutF32(data, 74, q1);
    PutF32(data, 78, q2);
    PutF32(data, 82, q3);
    return data.toHex();
}

class SimulatorTest : public FeatureFixture
{
protected:
    void SetUp() override
    {
        StartSim({"simulator"});
        Make();
    }
    void Make()
    {
        simulator = std::make_unique<ZAVSimulator>(kHost, kController, io);
        QObject::connect(simulator.get(), &ZAVSimulator::PushData, [this](QJsonObject e) {
            events << e;
            order << QStringLiteral("event");
        });
    }
    std::function<void(QJsonObject)> OrderedRecorder()
    {
        return [this](QJsonObject r) {
            replies << r;
            order << QStringLiteral("reply");
        };
    }
    QJsonObject Start(int frequency = 50)
    {
        QJsonObject req{{"latitude", 22.5}, {"longitude", 113.9}, {"battery_sim", 1}, {"sim_type", 4}};
        if (frequency >= 0)
            req.insert("frequency", frequency);
        return req;
    }
    QJsonObject Facts() { return ModuleFacts("simulator", kFc, QJsonObject()); }

    std::unique_ptr<ZAVSimulator> simulator;
    QStringList order;
};

TEST_F(SimulatorTest, StartChainSendsItsThreeStepsThenBeatsEverySecond)
{
    simulator->StartSimulation(Start(), OrderedRecorder());
    ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
    EXPECT_EQ(replies, QList<QJsonObject>{kSuccess});
    EXPECT_EQ(events, QList<QJsonObject>{Running(true)});
    EXPECT_EQ(order, (QStringList{"event", "reply"}));

    const QList<QJsonObject> frames = Requests(kSet);
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].value("cmd_id").toInt(), 0x01);
    EXPECT_EQ(frames[0].value("payload").toString(), "00010000");
    EXPECT_EQ(frames[1].value("cmd_id").toInt(), 0x02);
    EXPECT_EQ(frames[1].value("payload").toString(), "01");
    EXPECT_EQ(frames[2].value("cmd_id").toInt(), 0x04);
    EXPECT_EQ(frames[2].value("payload").toString(),
              "00050c0f" "9a99999999795c40" "0000000000803640" "9a9999999999b93f" "ffc701fe" "00000000");
    EXPECT_EQ(frames[2].value("receiver").toArray(), kFc);
    // The device's product type (1, from 0x21) fills the member that nobody set.
    EXPECT_EQ(simulator->ProductType(), 1);

    // Keep-alives: four zero bytes each second, nothing waited for.
    EXPECT_TRUE(simulator->IsHeartBeatRunning());
    for (int i = 0; i < 3; ++i)
        Tick(ZAVSimulator::kHeartBeatMs);
    Barrier();
    const QList<QJsonObject> beats = Requests(kSet, 0x01);
    ASSERT_EQ(beats.size(), 4);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(beats[i].value("payload").toString(), "00000000");
    EXPECT_EQ(replies.size(), 1);
}

// The chain stops at the first step that fails or stays silent and answers with that step.
TEST_F(SimulatorTest, EachStepOfTheChainFailsWithItsStepCode)
{
    struct Case
    {
        const char *name;
        int cmdId;
        bool silent;   // else a reply too short for its record: failure code 0
        int step;
        int written;   // frames of the set that reach the device
    };
    const Case cases[] = {
        {"handshake silent", 0x01, true, 1, 6},   {"handshake short", 0x01, false, 1, 1},
        {"parameters silent", 0x02, true, 2, 7},  {"parameters short", 0x02, false, 2, 2},
        {"start silent", 0x04, true, 3, 8},       {"start short", 0x04, false, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        const QJsonObject match{{"cmd_set", kSet}, {"cmd_id", c.cmdId}};
        if (c.silent)
            Silence(match);
        else
            Answer(match, "");
        simulator->StartSimulation(Start(), Recorder());
        ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
        RunOut();
        simulator->StopSimulation(nullptr);    // ends the heartbeat a failed later step leaves running
        events.removeAll(Running(false));
        EXPECT_EQ(replies, QList<QJsonObject>{Failure(0, c.step)});
        EXPECT_TRUE(events.isEmpty());
        NextCase();
    }
}

TEST_F(SimulatorTest, StartWithoutFrequencyIsRefusedWithNothingSent)
{
    for (int frequency : {0, -1}) {
        SCOPED_TRACE(frequency);
        simulator->StartSimulation(Start(frequency), Recorder());
        EXPECT_EQ(replies, QList<QJsonObject>{Failure(0, 3)});
        RunOut();
        EXPECT_TRUE(Requests(kSet).isEmpty());
        EXPECT_FALSE(simulator->IsHeartBeatRunning());
        NextCase();
    }
}

TEST_F(SimulatorTest, StopAnnouncesTheEndBeforeTheDeviceAnswers)
{
    struct Case
    {
        const char *name;
        bool silent;
        QJsonObject reply;
    };
    const Case cases[] = {
        {"answered", false, kSuccess},
        {"silent", true, Failure(0, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        simulator->StartSimulation(Start(), Recorder());
        ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
        NextCase();
        if (c.silent)
            Silence({{"cmd_set", kSet}, {"cmd_id", 0x04}});
        simulator->StopSimulation(OrderedRecorder());
        EXPECT_EQ(events, QList<QJsonObject>{Running(false)});
        EXPECT_TRUE(replies.isEmpty());
        EXPECT_FALSE(simulator->IsHeartBeatRunning());
        ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
        RunOut();
        EXPECT_EQ(replies, QList<QJsonObject>{c.reply});
        const QList<QJsonObject> stops = Requests(kSet, 0x04);
        ASSERT_FALSE(stops.isEmpty());
        EXPECT_EQ(stops[0].value("payload").toString(), "02" + QString(70, '0'));
        // No keep-alive after the stop.
        EXPECT_TRUE(Requests(kSet, 0x01).isEmpty());
        EXPECT_FALSE(Facts().value("module").toObject().value("running").toBool());
        order.clear();
        NextCase();
    }
}

// A stop while the start is still on its way (the closing of the last page does one) ends the
// start at the step it would take next: no heartbeat keeps going, no start record follows the
// stop, and the controller is left out of simulation.
TEST_F(SimulatorTest, StopWhileStartingStartsNothing)
{
    struct Case
    {
        const char *name;
        int slowStep; // the command id whose first try goes unanswered
        int failedAt;
    };
    const Case cases[] = {
        {"stopped during the handshake", 0x01, 2},
        {"stopped during the parameter query", 0x02, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Silence({{"cmd_set", kSet}, {"cmd_id", c.slowStep}}, 1);
        simulator->StartSimulation(Start(), Recorder());
        ASSERT_TRUE(WaitUntil([&] { return !Requests(kSet, c.slowStep).isEmpty(); }));
        simulator->StopSimulation(ZAVSimulator::Reply());
        ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
        RunOut();
        EXPECT_EQ(replies, QList<QJsonObject>{Failure(0, c.failedAt)});
        EXPECT_FALSE(simulator->IsHeartBeatRunning());
        for (const QJsonObject &f : Requests(kSet, 0x04))
            EXPECT_TRUE(f.value("payload").toString().startsWith("02")) << "a start record was sent";
        EXPECT_FALSE(Facts().value("module").toObject().value("running").toBool());
        NextCase();
    }
}

TEST_F(SimulatorTest, WindRecordAndOutcomes)
{
    simulator->SetWind(QJsonObject{{"speed_x", 70000}, {"speed_y", -2}, {"init_flag", 3}}, Recorder());
    ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
    EXPECT_EQ(replies, QList<QJsonObject>{kSuccess});
    // 70000 goes as its low 16 bits (4464 = 0x1170); flags bit 0 and the odd init flag's bit 1.
    EXPECT_EQ(Requests(kSet, 0x07).value(0).value("payload").toString(), "7011feff000003");
    NextCase();

    Silence({{"cmd_set", kSet}, {"cmd_id", 0x07}});
    simulator->SetWind(QJsonObject(), Recorder());
    ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
    RunOut();
    EXPECT_EQ(replies, QList<QJsonObject>{Failure(0, 1)});
    EXPECT_EQ(Requests(kSet, 0x07).value(0).value("payload").toString(), "00000000000001");
}

TEST_F(SimulatorTest, RunIsStoppedWhenTheLastViewGoes)
{
    simulator->AddView();
    simulator->AddView();
    simulator->ReleaseView();
    Barrier();
    EXPECT_TRUE(Requests(kSet).isEmpty());
    EXPECT_TRUE(events.isEmpty());
    simulator->ReleaseView();
    EXPECT_EQ(events, QList<QJsonObject>{Running(false)});
    Settle();
    EXPECT_EQ(Requests(kSet, 0x04).size(), 1);
    // A view that was never counted stops the run as well.
    simulator->ReleaseView();
    Settle();
    EXPECT_EQ(Requests(kSet, 0x04).size(), 2);
    EXPECT_EQ(simulator->ViewCount(), 0);
}

TEST_F(SimulatorTest, FlyDataBecomesOneFlatEvent)
{
    ZAVSimulator::SetRunCounter(7);
    simulator->SetProductType(9);
    Push(kSet, 0x06, FlyData(0x0B, 1, 0, 0, 0), kFc);
    ASSERT_EQ(events.size(), 1);
    const QJsonObject e = events[0];
    EXPECT_EQ(e.value("EVENT").toString(), "sim_state");
    EXPECT_FALSE(e.contains("VALUE"));
    EXPECT_EQ(e.value("MotorStarted"), QJsonValue(1));
    EXPECT_EQ(e.value("FlyingState"), QJsonValue(5));
    EXPECT_EQ(e.value("TransformState"), QJsonValue(3));
    EXPECT_EQ(e.value("ProductType"), QJsonValue(9));
    EXPECT_EQ(e.value("SimulatorCommand"), QJsonValue(8));
    EXPECT_EQ(e.value("WorldX").toDouble(), 7.0);
    EXPECT_EQ(e.value("WorldZ").toDouble(), -11.0);
    EXPECT_EQ(e.value("VelocityZ").toDouble(), -21.0);
    EXPECT_EQ(e.value("Time").toDouble(), 29.0);
    EXPECT_EQ(e.value("GimbalYaw").toDouble(), 61.0);
    EXPECT_EQ(e.value("Quaternion0").toDouble(), 1.0);
    for (const char *angle : {"Roll", "Pitch", "Yaw"})
        EXPECT_EQ(e.value(angle).toDouble(), 0.0) << angle;
    EXPECT_EQ(e.size(), 1 + 2 + 26 + 1 + 3 + 2);

    // Later pushes of the same run keep the counter.
    Push(kSet, 0x06, FlyData(0, 1, 0, 0, 0), kFc);
    EXPECT_EQ(events.value(1).value("SimulatorCommand"), QJsonValue(8));
}

TEST_F(SimulatorTest, PitchNeverReachesAQuarterTurn)
{
    // 2·(q1·q3 − q0·q2) = 2 (a device's quaternion need not be a unit one) clamps to the single
    // just below 1.
    Push(kSet, 0x06, FlyData(0, 1, 0, -1, 0), kFc);
    ASSERT_EQ(events.size(), 1);
    const double pitch = events[0].value("Pitch").toDouble();
    EXPECT_EQ(pitch, static_cast<double>(-std::asin(0.99999988f)));
    EXPECT_NE(pitch, static_cast<double>(-static_cast<float>(M_PI / 2)));
}

TEST_F(SimulatorTest, ShortFlyDataIsDropped)
{
    for (int size : {0, 1, 82, 125}) {
        SCOPED_TRACE(size);
        Push(kSet, 0x06, FlyData(1, 1, 0, 0, 0).left(2 * size), kFc);
    }
    EXPECT_TRUE(events.isEmpty());
}

// A stop clears the run flag: the first push after it starts a new run, and the counter wraps.
TEST_F(SimulatorTest, EachRunCountsOnceAndTheCounterWraps)
{
    ZAVSimulator::SetRunCounter(254);
    Push(kSet, 0x06, FlyData(0, 1, 0, 0, 0), kFc);
    simulator->StopSimulation(nullptr);
    Push(kSet, 0x06, FlyData(0, 1, 0, 0, 0), kFc);
    simulator->StopSimulation(nullptr);
    Push(kSet, 0x06, FlyData(0, 1, 0, 0, 0), kFc);
    // The counter is the process's: a second simulator goes on from it.
    ZAVSimulator other(kHost, kController, io);
    QList<QJsonObject> others;
    QObject::connect(&other, &ZAVSimulator::PushData, [&](QJsonObject e) { others << e; });
    Push(kSet, 0x06, FlyData(0, 1, 0, 0, 0), kFc);
    QList<int> counters;
    for (const QJsonObject &e : events)
        if (e.value("EVENT") == "sim_state")
            counters << e.value("SimulatorCommand").toInt();
    EXPECT_EQ(counters, (QList<int>{255, 0, 1, 1}));
    ASSERT_EQ(others.size(), 1);
    EXPECT_EQ(others[0].value("SimulatorCommand"), QJsonValue(2));
    RunOut();
}

TEST_F(SimulatorTest, ProductTypeSetByTheDeviceIsKept)
{
    simulator->SetProductType(12);
    simulator->StartSimulation(Start(), Recorder());
    ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
    EXPECT_EQ(simulator->ProductType(), 12);
    simulator->StopSimulation(nullptr);
    RunOut();
}

TEST_F(SimulatorTest, NothingRunsAfterTheSimulatorIsGone)
{
    Silence({{"cmd_set", kSet}, {"cmd_id", 0x02}});
    simulator->StartSimulation(Start(), Recorder());
    ASSERT_TRUE(WaitUntil([&] { return Requests(kSet, 0x02).size() == 1; }));
    simulator.reset();
    RunOut();
    EXPECT_TRUE(replies.isEmpty());
    // Its heartbeat went with it.
    EXPECT_EQ(Requests(kSet, 0x01).size(), 1);
}

} // namespace
