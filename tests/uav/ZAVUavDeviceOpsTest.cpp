// The aircraft device object's view operations answered through the safe writer of a real view
// behind the service's WebSocket server, to a front end in another process, over each way the
// simulated module can answer: a reply, an error code, a reply too short, silence.
#include "UavViewFixture.h"

#include "LogRecords.h"
#include "ZAVSimBarrier.h"
#include "ZAVWebSocketHandler.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

// A view that hands each command to the device object with the request's safe writer, as the
// aircraft's views do.
class OpsView : public ZAVWebSocketHandler
{
public:
    OpsView(QWebSocket *socket, QObject *parent, std::weak_ptr<ZAVUavDevice> device)
        : ZAVWebSocketHandler(socket, parent), m_device(std::move(device))
    {
        SetWebCmdHandler("enter_low_power", [this](const QJsonObject &r) {
            if (auto d = m_device.lock())
                d->EnterLowPower(r, GetSafeWriter(r));
        });
        SetWebCmdHandler("exit_low_power", [this](const QJsonObject &r) {
            if (auto d = m_device.lock())
                d->ExitLowPower(r, GetSafeWriter(r));
        });
        Mutable("EnterFcSdcard", &ZAVUavDevice::enter_fc_sdcard);
        Mutable("EnterRtkSdcard", &ZAVUavDevice::enter_rtk_sdcard);
        Mutable("LeaveFcSdcard", &ZAVUavDevice::leave_fc_sdcard);
        Mutable("GetControllerType", &ZAVUavDevice::get_controller_type);
    }

private:
    void Mutable(const char *name, void (ZAVUavDevice::*op)(ZAVUavDevice::JsonReplyMutable))
    {
        SetWebCmdHandler(name, [this, op](const QJsonObject &r) {
            if (auto d = m_device.lock()) {
                const SafeWriter writer = GetSafeWriter(r);
                ((*d).*op)([writer](QJsonObject &reply) { writer(reply); });
            }
        });
    }
    std::weak_ptr<ZAVUavDevice> m_device;
};

class UavDeviceOpsTest : public UavViewTest
{
protected:
    void SetUp() override
    {
        simArguments << "--handlers" << "fc";
        UavViewTest::SetUp();
        device = std::make_shared<ZAVUavDevice>(Record(QStringLiteral("other")));
        std::weak_ptr<ZAVUavDevice> weak = device;
        server->registHandler("/ops/k1", [weak](QWebSocket *socket, QObject *parent) {
            return std::unique_ptr<ZAVWebSocketHandler>(new OpsView(socket, parent, weak));
        });
    }
    void TearDown() override
    {
        fronts.clear();
        device.reset();
        UavViewTest::TearDown();
    }
    void ClearRules()
    {
        sim.Command(QJsonObject{{"cmd", "clear"}});
    }

    std::shared_ptr<ZAVUavDevice> device;
};

QJsonObject Json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

QByteArray Hex(const QJsonObject &frame)
{
    return frame.value("payload").toString().toLatin1();
}

} // namespace

// Every outcome of every operation answers its own request once, in that operation's form.
TEST_F(UavDeviceOpsTest, EachOutcomeAnswersOnce)
{
    struct Case
    {
        const char *cmd;
        QJsonObject match;
        const char *reply; // payload hex; null: the module stays silent
        const char *answer;
    };
    const QJsonObject lowPower{{"cmd_set", 0}, {"cmd_id", 0x44}, {"receiver", QJsonArray{8, 1}}};
    const QJsonObject fcDisk{{"cmd_set", 3}, {"cmd_id", 0x39}, {"receiver", QJsonArray{3, 6}}};
    const QJsonObject rtkDisk{{"cmd_set", 3}, {"cmd_id", 0x39}, {"receiver", QJsonArray{26, 6}}};
    const QJsonObject reboot{{"cmd_set", 0}, {"cmd_id", 0x0B}, {"receiver", QJsonArray{3, 6}}};
    const QJsonObject type{{"cmd_set", 3}, {"cmd_id", 0xAF}, {"receiver", QJsonArray{3, 0}}};
    const Case cases[] = {
        {"enter_low_power", lowPower, "00aabbcc", R"({"ERROR":"SUCCESS"})"},
        {"enter_low_power", lowPower, "07", R"({"ERROR":"FAILURE","ERROR_MSG":"error code: 7"})"},
        {"enter_low_power", lowPower, "ff00", R"({"ERROR":"FAILURE","ERROR_MSG":"error code: 255"})"},
        {"enter_low_power", lowPower, "", R"({"ERROR":"FAILURE","ERROR_MSG":"error code: 0"})"},
        {"enter_low_power", lowPower, nullptr, R"({"ERROR":"TIMEOUT","ERROR_MSG":"EnterLowPower timeout"})"},
        {"exit_low_power", lowPower, "00", R"({"ERROR":"SUCCESS"})"},
        {"exit_low_power", lowPower, nullptr, R"({"ERROR":"TIMEOUT","ERROR_MSG":"ExitLowPower timeout"})"},
        {"EnterFcSdcard", fcDisk, "0001000000", R"({"ERROR":"SUCCESS"})"},
        {"EnterFcSdcard", fcDisk, "07", R"({"ERROR":"FAILURE","ERROR_MSG":"error code: 7"})"},
        // The module turns into a disk without answering: that is a success.
        {"EnterFcSdcard", fcDisk, nullptr, R"({"ERROR":"SUCCESS"})"},
        {"EnterRtkSdcard", rtkDisk, "05", R"({"ERROR":"FAILURE","ERROR_MSG":"error code: 5"})"},
        {"EnterRtkSdcard", rtkDisk, nullptr, R"({"ERROR":"SUCCESS"})"},
        {"LeaveFcSdcard", reboot, "0000000000", R"({"ERROR":"SUCCESS"})"},
        {"LeaveFcSdcard", reboot, "07", R"({"ERROR":"FAILURE","MESSAGE":"error code : 7"})"},
        {"LeaveFcSdcard", reboot, "", R"({"ERROR":"FAILURE","MESSAGE":"error code : 0"})"},
        {"LeaveFcSdcard", reboot, nullptr, R"({"ERROR":"FAILURE","MESSAGE":"Time Out Error"})"},
        {"GetControllerType", type, "0209", R"({"TYPE":9,"ERROR":"SUCCESS"})"},
        {"GetControllerType", type, "02",
         R"({"ERROR":"FAILURE","ERROR_MESSAGE":"get_controller_type error, ErrorCode: 0"})"},
        {"GetControllerType", type, nullptr, R"({"ERROR":"TIMEOUT","ERROR_MSG":"get_controller_type timeout"})"},
    };
    FrontEnd &front = Open("/ops/k1");
    int seq = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + (c.reply ? c.reply : "silence"));
        ClearRules();
        if (c.reply)
            Answer(c.match, QString::fromLatin1(c.reply));
        else
            Silence(c.match);
        ++seq;
        front.Request(QJsonObject{{"CMD", c.cmd}, {"SEQ", seq}});
        ASSERT_TRUE(Until([&]() { return !front.Replies(seq).empty(); }, 60000));
        QJsonObject answer = front.Replies(seq).front();
        answer.remove("SEQ");
        EXPECT_EQ(answer, Json(c.answer));
    }
    // Whatever was still pending has ended, and no request was answered twice.
    ClearRules();
    RunOut();
    front.Barrier();
    for (int s = 101; s <= seq; ++s)
        EXPECT_EQ(front.Replies(s).size(), 1u) << s;
    // The code follows the colon at once; a silent module's disk entry says so in the log.
    for (const char *line : {" EnterLowPower ERROR!error code:7", " EnterLowPower ERROR!error code:255",
                             " ExitLowPower Timeout!", "enter sd card success, but no ack",
                             "enter rtk sd card success, but no ack", "enter sd card failed!!! Error Code: 7"})
        EXPECT_TRUE(zavtest::HasLogLine(line)) << line;
}

// What goes on the wire: the mode word and text of the low-power pair from the host's second
// endpoint, the reboot record, the controller-type query to index 0, one flight-data-mode send.
TEST_F(UavDeviceOpsTest, RequestsOnTheWire)
{
    FrontEnd &front = Open("/ops/k1");
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0x39}});
    int seq = 0;
    for (const char *cmd : {"enter_low_power", "exit_low_power", "EnterFcSdcard", "LeaveFcSdcard", "GetControllerType"}) {
        front.Request(QJsonObject{{"CMD", cmd}, {"SEQ", ++seq}});
        ASSERT_TRUE(Until([&]() { return !front.Replies(seq).empty(); }, 60000)) << cmd;
    }
    const QList<QJsonObject> modes = Requests(0, 0x44);
    ASSERT_EQ(modes.size(), 2);
    const auto mode = [](const char *text) {
        return (QByteArray("8003") + QByteArray(text).toHex()).leftJustified(68, '0');
    };
    EXPECT_EQ(Hex(modes[0]), mode("stop_calibrate"));
    EXPECT_EQ(Hex(modes[1]), mode("start_calibrate"));
    EXPECT_EQ(modes[0].value("sender").toArray(), (QJsonArray{10, 1}));
    // No tries: the silent module heard the request once.
    EXPECT_EQ(Requests(3, 0x39, QJsonArray{3, 6}).size(), 1);
    const QList<QJsonObject> reboots = Requests(0, 0x0B, QJsonArray{3, 6});
    ASSERT_EQ(reboots.size(), 1);
    EXPECT_EQ(Hex(reboots[0]), QByteArray("000164000000" "0000000000000000"));
    const QList<QJsonObject> types = Requests(3, 0xAF, QJsonArray{3, 0});
    ASSERT_EQ(types.size(), 1);
    EXPECT_EQ(Hex(types[0]), QByteArray("0200"));
    EXPECT_EQ(types[0].value("sender").toArray(), (QJsonArray{10, 0}));
}

// A device object that goes while its command is pending answers nothing and touches nothing.
TEST_F(UavDeviceOpsTest, GoneDeviceAnswersNothing)
{
    FrontEnd &front = Open("/ops/k1");
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xAF}});
    front.Request(QJsonObject{{"CMD", "GetControllerType"}, {"SEQ", 1}});
    ASSERT_TRUE(Until([this]() { return !Requests(3, 0xAF).isEmpty(); }));
    device.reset();
    RunOut();
    front.Barrier();
    EXPECT_TRUE(front.Replies(1).empty());
}

// A module that vanishes from the link: every operation still answers once, each in the form of
// its time-out.
TEST_F(UavDeviceOpsTest, VanishedLinkAnswersEachOnce)
{
    FrontEnd &front = Open("/ops/k1");
    sim.Vanish();
    const struct
    {
        const char *cmd;
        const char *answer;
    } cases[] = {
        {"enter_low_power", R"({"ERROR":"TIMEOUT","ERROR_MSG":"EnterLowPower timeout"})"},
        {"EnterFcSdcard", R"({"ERROR":"SUCCESS"})"},
        {"EnterRtkSdcard", R"({"ERROR":"SUCCESS"})"},
        {"LeaveFcSdcard", R"({"ERROR":"FAILURE","MESSAGE":"Time Out Error"})"},
        {"GetControllerType", R"({"ERROR":"TIMEOUT","ERROR_MSG":"get_controller_type timeout"})"},
    };
    int seq = 0;
    for (const auto &c : cases)
        front.Request(QJsonObject{{"CMD", c.cmd}, {"SEQ", ++seq}});
    // No barrier reaches a vanished device: only the clock and the front end move things on.
    const auto allAnswered = [&]() {
        for (int s = 1; s <= seq; ++s)
            if (front.Replies(s).empty())
                return false;
        return true;
    };
    for (int i = 0; i < 120 && !allAnswered(); ++i) {
        front.Barrier();
        QCoreApplication::processEvents();
        Tick(500);
    }
    front.Barrier();
    seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        const std::vector<QJsonObject> replies = front.Replies(++seq);
        ASSERT_EQ(replies.size(), 1u);
        QJsonObject answer = replies.front();
        answer.remove("SEQ");
        EXPECT_EQ(answer, Json(c.answer));
    }
}
