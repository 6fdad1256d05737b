// The simulator page on its route: the aircraft's product type before anything else, the start,
// stop and wind commands with their values taken beside "CMD" and reaching the flight
// controller's simulation as its records, the wind's default parameters written through the
// table manager, every event to every page, and the run stopped when the aircraft's last page
// closes (not before).
#include "AircraftViewFixture.h"

#include "ZAVSimulator.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

const char kRoute[] = "/controller/simulator/k1";
const QJsonArray kController{3, 0};
constexpr int kSimSet = 0x0B;

// A fly-data push of the simulation: 126 bytes, the motors started.
QByteArray FlyData()
{
    QByteArray data(126, '\0');
    data[1] = 1;
    return data.toHex();
}

class SimulatorViewTest : public AircraftViewTest
{
protected:
    QList<QJsonObject> SimFrames(int cmdId) const { return Requests(kSimSet, cmdId, kController); }
    // Stop records (0x04 with command 2) the controller has received.
    int Stops() const
    {
        int n = 0;
        for (const QJsonObject &f : SimFrames(0x04))
            n += f.value("payload").toString().startsWith("02") ? 1 : 0;
        return n;
    }
    bool Running() { return ModuleFacts("simulator", kController, QJsonObject()).value("running").toBool(); }
    void PushFlyData()
    {
        sim.Send(QJsonObject{{"version", 1}, {"sender", kController}, {"receiver", QJsonArray{10, 0}}, {"seq", 0x4321},
                             {"cmd_set", kSimSet}, {"cmd_id", 0x06}, {"ack", false}, {"payload", QString::fromLatin1(FlyData())}});
        ASSERT_TRUE(AnswerBarrier());
    }
    static const QJsonObject &Start()
    {
        static const QJsonObject start{{"CMD", "start_sim"}, {"latitude", 22.5}, {"longitude", 113.9},
                                       {"frequency", 50}, {"battery_sim", 1}, {"only_aircraft", 0}};
        return start;
    }
};

// The page opens with the product type; a start runs the three steps and answers after the
// running event; each fly-data push becomes one event on every page; the stop is announced
// before the controller answers it. Values under "VALUE" are not the page's: a start that has
// them only there has no frequency and is refused.
TEST_F(SimulatorViewTest, StartStreamAndStopOnEveryPage)
{
    ConnectRead();
    FrontEnd &a = Open(kRoute);
    FrontEnd &b = Open(kRoute);
    for (FrontEnd *front : {&a, &b}) {
        ASSERT_TRUE(zavtest::WaitFor([&] { return !front->Texts().empty(); }, kWaitMs));
        EXPECT_EQ(front->Texts().front().value("json").toObject(),
                  (QJsonObject{{"EVENT", "product_model"}, {"PRODUCT_TYPE", Device()->GetProductType()}}));
    }
    EXPECT_EQ(Device()->simulator->ViewCount(), 2);

    QJsonObject start = Start();
    start.insert("SEQ", 4);
    const QJsonObject started = Ask(a, start);
    EXPECT_EQ(started, (QJsonObject{{"ERROR", "success"}, {"SEQ", 4}}));
    // The running event came before the answer.
    int running = -1, answered = -1, at = 0;
    for (const QJsonObject &t : a.Texts()) {
        const QJsonObject json = t.value("json").toObject();
        if (json.value("EVENT") == "lite_simulator_running_status_change" && json.value("RUNNING") == true)
            running = at;
        if (json.value("SEQ") == 4)
            answered = at;
        ++at;
    }
    EXPECT_GE(running, 0);
    EXPECT_LT(running, answered);
    const QList<QJsonObject> startFrames = SimFrames(0x04);
    ASSERT_EQ(startFrames.size(), 1);
    // The start record with the page's latitude (22.5), longitude (113.9) and frequency (50).
    EXPECT_TRUE(startFrames.front().value("payload").toString().startsWith("00050c0f" "9a99999999795c40" "0000000000803640"))
        << startFrames.front().value("payload").toString().toStdString();
    EXPECT_TRUE(Running());

    PushFlyData();
    PushFlyData();
    Ask(a, {{"CMD", "no_such"}, {"SEQ", 90}});
    Ask(b, {{"CMD", "no_such"}, {"SEQ", 90}});
    EXPECT_EQ(EventsOf(a, "sim_state").size(), 2);
    EXPECT_EQ(EventsOf(b, "sim_state").size(), 2);
    EXPECT_EQ(Names(a.Replies(90).front()), (QStringList{"start_sim", "stop_sim", "wind"}));

    const QJsonObject stopped = Ask(b, {{"CMD", "stop_sim"}, {"SEQ", "s"}});
    EXPECT_EQ(stopped, (QJsonObject{{"ERROR", "success"}, {"SEQ", "s"}}));
    EXPECT_EQ(Stops(), 1);
    EXPECT_FALSE(Running());
    for (FrontEnd *front : {&a, &b}) {
        const QList<QJsonObject> changes = EventsOf(*front, "lite_simulator_running_status_change");
        ASSERT_EQ(changes.size(), 2);
        EXPECT_EQ(changes.back().value("RUNNING"), false);
    }

    // Everything under "VALUE": no frequency beside "CMD", so nothing is started.
    const int starts = SimFrames(0x04).size();
    const QJsonObject nested = Ask(a, {{"CMD", "start_sim"}, {"SEQ", 5}, {"VALUE", Start()}});
    EXPECT_EQ(nested.value("ERROR"), "failure");
    EXPECT_EQ(SimFrames(0x04).size(), starts);
    RunOut();
    for (const QJsonValue &seq : {QJsonValue(4), QJsonValue("s"), QJsonValue(5)})
        EXPECT_EQ(a.Replies(seq).size() + b.Replies(seq).size(), 1u);
}

// The wind: the record as the controller receives it, the three default wind parameters written
// in whole units through the table manager (the controller's values show them), and the answers:
// acknowledged, refused by a short reply, and unanswered, which is a failure too (the wind never
// reached the simulation). Values under "VALUE" are not read: zero speeds.
TEST_F(SimulatorViewTest, WindRecordParametersAndOutcomes)
{
    ConnectRead();
    FrontEnd &front = Open(kRoute);
    const QJsonObject wind{{"CMD", "wind"}, {"SEQ", 3}, {"wind_speed_x", 500}, {"wind_speed_y", -300},
                           {"wind_speed_z", 0}, {"init_flag", 1}};
    EXPECT_EQ(Ask(front, wind), (QJsonObject{{"ERROR", "success"}, {"SEQ", 3}}));
    const QList<QJsonObject> records = SimFrames(0x07);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.front().value("payload"), "f401d4fe000003");
    // Floats of the controller: 5.0, -3.0 and 0.0.
    const QJsonObject values = TableModel().value("values").toObject();
    EXPECT_EQ(values.value("0:8"), "0000a040") << Text(values);
    EXPECT_EQ(values.value("0:18"), "000040c0");
    EXPECT_EQ(values.value("0:28"), "00000000");

    const QJsonObject nested{{"CMD", "wind"}, {"SEQ", 4}, {"VALUE", wind}};
    EXPECT_EQ(Ask(front, nested).value("ERROR"), "success");
    EXPECT_EQ(SimFrames(0x07).last().value("payload"), "00000000000001");
    EXPECT_EQ(TableModel().value("values").toObject().value("0:8"), "00000000");

    struct Case
    {
        const char *name;
        QJsonValue reply; // the controller's answer to the wind record (null: none)
        QJsonObject answer;
    };
    const QJsonObject failure{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}, {"ERROR_STEP_CODE", 1}};
    const Case cases[] = {
        {"short reply", QJsonObject{{"payload", "f401"}}, failure},
        {"no answer", QJsonValue::Null, failure},
    };
    int seq = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", kSimSet}, {"cmd_id", 0x07}}}, {"reply", c.reply}, {"times", 100}});
        QJsonObject request = wind;
        request.insert("SEQ", ++seq);
        QJsonObject expected = c.answer;
        expected.insert("SEQ", seq);
        EXPECT_EQ(Ask(front, request), expected);
        RunOut();
        EXPECT_EQ(front.Replies(seq).size(), 1u);
        sim.Command({{"cmd", "clear"}});
    }
}

// Each page counts while it is open: closing the first of two leaves the run going, closing the
// last stops it (the controller receives the stop record, and the heartbeat ends), and a page
// opened after that starts nothing. A page closed while its start is on its way hears nothing, and
// that start goes no further.
TEST_F(SimulatorViewTest, LastPageToCloseStopsTheRun)
{
    ConnectRead();
    FrontEnd &a = Open(kRoute);
    FrontEnd &b = Open(kRoute);
    QJsonObject start = Start();
    start.insert("SEQ", 1);
    ASSERT_EQ(Ask(a, start).value("ERROR"), "success");
    const std::shared_ptr<ZAVSimulator> simulator = Device()->simulator;
    ASSERT_TRUE(simulator->IsHeartBeatRunning());

    a.Close();
    ASSERT_TRUE(zavtest::WaitFor([&] { return simulator->ViewCount() == 1; }, kWaitMs));
    Until([&] { return false; }, 3000);
    EXPECT_EQ(Stops(), 0);
    EXPECT_TRUE(simulator->IsHeartBeatRunning());
    EXPECT_TRUE(Running());

    b.Close();
    ASSERT_TRUE(zavtest::WaitFor([&] { return simulator->ViewCount() == 0; }, kWaitMs));
    ASSERT_TRUE(Until([&] { return Stops() == 1; }, 10000));
    EXPECT_FALSE(simulator->IsHeartBeatRunning());
    EXPECT_FALSE(Running());

    // A new page counts itself and stops nothing.
    FrontEnd &c = Open(kRoute);
    ASSERT_TRUE(zavtest::WaitFor([&] { return simulator->ViewCount() == 1; }, kWaitMs));
    EXPECT_EQ(Stops(), 1);
    // Its start on the way when it closes: the answer reaches nobody, and its close stops the run.
    Silence(QJsonObject{{"cmd_set", kSimSet}, {"cmd_id", 0x02}}, 1);
    c.Request(start);
    ASSERT_TRUE(zavtest::WaitFor([&] {
        Settle();
        return SimFrames(0x02).size() == 2;
    }, kWaitMs));
    c.Close();
    ASSERT_TRUE(zavtest::WaitFor([&] { return simulator->ViewCount() == 0; }, kWaitMs));
    RunOut();
    EXPECT_TRUE(c.Replies(1).empty());
    EXPECT_EQ(Stops(), 2);
    // The start that was on its way went no further: nothing runs with no page open.
    EXPECT_FALSE(simulator->IsHeartBeatRunning());
    EXPECT_FALSE(Running());
}

// Without an aircraft the page registers nothing, sends no product type and counts nowhere; a
// page left open when its aircraft goes answers every request as a failure, and closing it then
// touches nothing.
TEST_F(SimulatorViewTest, WithoutAircraftNothingIsCounted)
{
    const auto record = ConnectRead();
    server->registHandler("/controller/simulator/unknown", dll->GetHandlerCreators(*record).value("/controller/simulator"));
    FrontEnd &lost = Open("/controller/simulator/unknown");
    const QJsonObject reply = Ask(lost, {{"CMD", "stop_sim"}, {"SEQ", 1}});
    EXPECT_EQ(reply, (QJsonObject{{"SEQ", 1}, {"EXIST_COMMANDS", QJsonArray()}}));
    EXPECT_EQ(EventsOf(lost, "product_model").size(), 0);
    EXPECT_EQ(Device()->simulator->ViewCount(), 0);

    FrontEnd &front = Open(kRoute);
    ASSERT_TRUE(zavtest::WaitFor([&] { return Device()->simulator->ViewCount() == 1; }, kWaitMs));
    Remove(record);
    ASSERT_FALSE(Device());
    for (const char *cmd : {"start_sim", "stop_sim", "wind"})
        EXPECT_EQ(Ask(front, {{"CMD", cmd}, {"SEQ", cmd}, {"frequency", 50}}).value("ERROR"), "FAILURE") << cmd;
    const int frames = DeviceFrames().size();
    front.Close();
    ASSERT_TRUE(zavtest::WaitFor([&] { return server->ViewCount(kRoute) == 0; }, kWaitMs));
    RunOut();
    EXPECT_EQ(DeviceFrames().size(), frames);
}

} // namespace
