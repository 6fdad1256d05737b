// Three controllers streaming stick pushes as fast as their lines take them, the controller
// plug-in's views behind the service's WebSocket server, and a front end in another process on
// one controller's page: the front end's requests are answered while the streams go on.
#include "RcViewFixture.h"
#include "SimLinkSettler.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <array>
#include <memory>

using namespace rctest;

namespace {

// A stick push (command set 0x06, id 0x05) from the controller to the host: the five channels
// and three more bytes; the stream adds its number behind them.
QJsonObject StickPush()
{
    return QJsonObject{{"version", 1},   {"sender", At(6, 0)}, {"receiver", At(10, 0)},
                       {"seq", 1},       {"cmd_set", 0x06},    {"cmd_id", 0x05},
                       {"payload", "000401040204030404040000ff"}};
}

class RcStreamingTest : public RcViewTest
{
protected:
    // A controller besides the fixture's own, on a simulator and link of its own.
    struct Other
    {
        ZAVDevSim sim;
        std::shared_ptr<ZAVCmdIo> io;
        SimLinkSettler settler;
    };

    void TearDown() override
    {
        sim.StopStream();
        for (Other &o : others)
            o.sim.StopStream();
        RcViewTest::TearDown();
        for (Other &o : others) {
            if (o.io)
                o.io->Close();
            o.io.reset();
            o.sim.Stop();
        }
    }

    // The controller arrives on its own link and its routes are registered, as the host does it.
    void ConnectOther(Other &o, const QString &key)
    {
        ASSERT_TRUE(o.sim.Start({"--handlers", "general", "--handlers", "rc"})) << o.sim.StdErr().constData();
        o.io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(o.io->Open(o.sim.PtyPath(), 921600));
        auto record = Record(QStringLiteral("u-plain"), key);
        record->file_name = o.sim.PtyPath();
        record->cmd_io = o.io;
        RegisterRoutes(*record);
        dll->GetHandlerCreators(*record);
        dll->DeviceArrival(record);
        o.settler.Settle(o.sim, *o.io);
    }

    std::array<Other, 2> others;
};

// The page's answer comes while all three controllers stream, each still being heard meanwhile:
// the host neither makes the front end wait for the streams nor stops serving them to answer it.
TEST_F(RcStreamingTest, APageIsAnsweredWhileThreeControllersStream)
{
    Connect(QStringLiteral("u-plain"));
    ConnectOther(others[0], QStringLiteral("k2"));
    ConnectOther(others[1], QStringLiteral("k3"));
    ASSERT_FALSE(HasFatalFailure());
    FrontEnd &page = Open("/upgrade/k1");
    ASSERT_TRUE(zavsim::WaitOnEvents([&] { return !page.Texts().empty(); }, kWaitMs));

    const std::array<std::shared_ptr<ZAVCmdIo>, 3> links{io, others[0].io, others[1].io};
    std::array<int, 3> heard{};
    QObject context;
    for (size_t i = 0; i < links.size(); ++i)
        QObject::connect(links[i].get(), &ZAVCmdIo::CommandArrive, &context, [&heard, i](const ZAVCommand &c) {
            heard[i] += c.frame.size() > 10 && uchar(c.frame[9]) == 0x06 && uchar(c.frame[10]) == 0x05;
        });
    sim.Stream(StickPush());
    for (Other &o : others)
        o.sim.Stream(StickPush());
    // Every stream is under way before the front end asks.
    const auto allBeyond = [&](const std::array<int, 3> &counts, int more) {
        for (size_t i = 0; i < heard.size(); ++i)
            if (heard[i] < counts[i] + more)
                return false;
        return true;
    };
    ASSERT_TRUE(zavtest::WaitFor([&] { return allBeyond({}, 2000); }, kWaitMs))
        << heard[0] << " " << heard[1] << " " << heard[2];

    const std::array<int, 3> asked = heard;
    page.Request({{"CMD", "get_device_status"}, {"SEQ", "while-streaming"}});
    ASSERT_TRUE(zavsim::WaitOnEvents([&] { return !page.Replies("while-streaming").empty(); }, kWaitMs))
        << "no answer while the controllers stream; heard " << heard[0] - asked[0] << ", " << heard[1] - asked[1]
        << ", " << heard[2] - asked[2] << " pushes meanwhile";
    const std::array<int, 3> answered = heard;
    EXPECT_EQ(page.Replies("while-streaming").front(),
              (QJsonObject{{"SEQ", "while-streaming"}, {"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 0}}}}));
    for (size_t i = 0; i < heard.size(); ++i)
        EXPECT_GT(answered[i], asked[i]) << "controller " << i + 1 << " was not heard while the page waited";
    // And the streams go on after it.
    EXPECT_TRUE(zavtest::WaitFor([&] { return allBeyond(answered, 500); }, kWaitMs));
}

} // namespace
