// The two views no route of the plug-in leads to, each on a route the test's own server gives it,
// with front ends in other processes and the aircraft's real managers against the simulator: the
// SDK data-track consent through the aircraft's SDK event tracker, and the companion-app docker
// relaying raw frames both ways through the aircraft's docker relay. Neither is reachable through
// the plug-in's own path table.
#include "FeatureViewFixture.h"

#include "ZAVCmdPacker.h"
#include "ZAVConfigSdkDataTrackView.h"
#include "ZAVQixDeviceDocker.h"
#include "ZAVV1CmdPacker.h"

#include <map>

using namespace uavtest;

namespace {

const char *const kSdkProduct = "sdk-air";
const QJsonArray kSdk{17, 4};

template <class View>
std::unique_ptr<ZAVWebSocketHandler> MakeTestView(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<View>(socket, parent);
}

// The hex of a V1 frame from the host to an endpoint.
QString Frame(int cmdSet, int cmdId, const MODULE_ID &receiver, int seq, const QByteArray &payloadHex = QByteArray())
{
    ZAVV1CmdPacker p;
    p.sender = MODULE_ID(10, 0);
    p.receiver = receiver;
    p.cmdSet = static_cast<uint8_t>(cmdSet);
    p.cmdId = static_cast<uint16_t>(cmdId);
    p.ackType = 2;
    const QByteArray payload = QByteArray::fromHex(payloadHex);
    p.payload.assign(payload.begin(), payload.end());
    ZAVCommand c;
    if (!p.Pack(c, static_cast<uint16_t>(seq)))
        return QString();
    return QString::fromLatin1(c.wireFrame.toHex());
}

class OffRouteViewsTest : public FeatureViewTest
{
protected:
    void SetUp() override
    {
        FeatureViewTest::SetUp();
        SetList("uav_sdk_event_track_products", kSdkProduct);
        server->registHandler("/test/sdk_data_track/k1", &MakeTestView<ZAVConfigSdkDataTrackView>);
        server->registHandler("/test/docker/k1", &MakeTestView<ZAVQixDeviceDocker>);
        server->registHandler("/test/docker/none", &MakeTestView<ZAVQixDeviceDocker>);
    }
    FrontEnd &Page(const char *path, const char *product = kSdkProduct)
    {
        if (!record)
            record = Connect(false, QString::fromLatin1(product));
        FrontEnd &front = Open(QString::fromLatin1(path));
        NextCase();
        return front;
    }
    // The frames a docker client received, parsed (kind, cmd set, cmd id, seq).
    static std::vector<std::shared_ptr<ZAVCmdPacker>> Relayed(const FrontEnd &front)
    {
        std::vector<std::shared_ptr<ZAVCmdPacker>> out;
        for (const QJsonObject &line : front.Lines()) {
            if (line.value("kind") != "binary")
                continue;
            ZAVCommand c;
            c.frame = QByteArray::fromHex(line.value("plain_hex").toString().toLatin1());
            c.protocolType = 2;
            if (auto p = MakeCmdPacker(c))
                out.push_back(p);
        }
        return out;
    }
    static void SendBinary(FrontEnd &front, const QString &hex)
    {
        front.Send({{"op", "binary"}, {"hex", hex}, {"encrypt", true}});
    }
    std::shared_ptr<tagDEVICE_ATTRIBUTE> record;
};

} // namespace

// The consent is read and set through the aircraft's tracker, which answers each request once
// with its "SEQ": the status byte on the wire, the module's refusal and silence.
TEST_F(OffRouteViewsTest, SdkDataTrackConsent)
{
    FrontEnd &front = Page("/test/sdk_data_track/k1");
    EXPECT_EQ(Names(front.Ask({{"CMD", "unknown"}, {"SEQ", 0}})), (QStringList{"get_auth_status", "set_auth_status"}));
    ModuleFacts("sdk", kSdk, {{"auth_status", 2}});
    const struct
    {
        const char *name;
        QJsonObject request;
        QString sent;
        QJsonObject reply;
    } cases[] = {
        {"read", {{"CMD", "get_auth_status"}}, "0100", {{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 2}}}}},
        {"set 0", {{"CMD", "set_auth_status"}, {"VALUE", QJsonObject{{"status", 0}}}}, "0000",
         {{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 0}}}}},
        {"set without VALUE", {{"CMD", "set_auth_status"}}, "0000", {{"ERROR", "success"}, {"VALUE", QJsonObject()}}},
        {"set 1 with more", {{"CMD", "set_auth_status"}, {"VALUE", QJsonObject{{"status", 1}, {"x", "y"}}}}, "0001",
         {{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 1}, {"x", "y"}}}}},
    };
    int seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject request = c.request;
        request.insert("SEQ", ++seq);
        EXPECT_EQ(Run(front, request), c.reply);
        const QList<QJsonObject> sent = Requests(0x49, 0x0D, kSdk);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].value("payload").toString(), c.sent);
        NextCase();
    }

    ModuleFacts("sdk", kSdk, {{"fail_0d", 0x21}});
    EXPECT_EQ(Run(front, {{"CMD", "get_auth_status"}, {"SEQ", "e"}}), Failure(1, 0x21, 1));
    ModuleFacts("sdk", kSdk, {{"fail_0d", 0}});
    NextCase();
    Silence(QJsonObject{{"cmd_set", 0x49}, {"cmd_id", 0x0D}});
    EXPECT_EQ(Run(front, {{"CMD", "set_auth_status"}, {"SEQ", "s"}, {"VALUE", QJsonObject{{"status", 1}}}}),
              Failure(1, 0, 1));
    NextCase();

    // Two reads at once: two requests on the wire, one answer each.
    front.Request({{"CMD", "get_auth_status"}, {"SEQ", "r1"}});
    front.Request({{"CMD", "get_auth_status"}, {"SEQ", "r2"}});
    ASSERT_TRUE(Until([&]() { return !front.Replies("r1").empty() && !front.Replies("r2").empty(); }));
    Quiet();
    EXPECT_EQ(Requests(0x49, 0x0D, kSdk).size(), 2);
    EXPECT_EQ(front.Replies("r1").size(), 1u);
    EXPECT_EQ(front.Replies("r2").size(), 1u);
}

// An aircraft without the tracker, and one that goes while a read waits: each request ends once
// with a failure.
TEST_F(OffRouteViewsTest, SdkDataTrackWithoutTrackerOrAircraft)
{
    {
        FrontEnd &front = Page("/test/sdk_data_track/k1", "plain-air");
        EXPECT_EQ(Run(front, {{"CMD", "get_auth_status"}, {"SEQ", 1}}),
                  (QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "this aircraft has no SDK event tracker"}}));
        EXPECT_TRUE(Requests(0x49, 0x0D).isEmpty());
        fronts.clear();
        Remove(record);
        record.reset();
    }
    FrontEnd &front = Page("/test/sdk_data_track/k1");
    Silence(QJsonObject{{"cmd_set", 0x49}, {"cmd_id", 0x0D}});
    front.Request({{"CMD", "get_auth_status"}, {"SEQ", 2}});
    ASSERT_TRUE(Until([&]() { return !Requests(0x49, 0x0D).isEmpty(); }));
    Remove(record);
    Quiet();
    ASSERT_EQ(front.Replies(2).size(), 1u);
    QJsonObject reply = front.Replies(2).front();
    reply.remove("SEQ");
    EXPECT_EQ(reply, Gone());
}

// A client's binary message reaches the link as it stands (two frames back to back included); the
// frames the link does not match to a request of the service's own come back to every docker as
// one binary message each, pushes among them, while the service's managers still hear the pushes
// and keep their own replies.
TEST_F(OffRouteViewsTest, DockerRelaysFramesBothWays)
{
    FrontEnd &a = Page("/test/docker/k1");
    FrontEnd &b = Open("/test/docker/k1");
    FrontEnd &kit = Open("/controller/payload_sdk/k1");
    NextCase();
    EXPECT_EQ(Names(a.Ask({{"CMD", "get_kw_baudrate"}, {"SEQ", 1}})), QStringList());

    // Two version questions in one message; the simulated image link answers both.
    const QString first = Frame(0x00, 0x01, MODULE_ID(8, 1), 0x1234);
    const QString second = Frame(0x00, 0x01, MODULE_ID(8, 1), 0x1235);
    SendBinary(a, first + second);
    ASSERT_TRUE(Until([&]() { return Relayed(a).size() >= 2 && Relayed(b).size() >= 2; }));
    QStringList received;
    for (const QJsonObject &frame : DeviceFrames())
        if (frame.value("cmd_set").toInt() == 0 && frame.value("cmd_id").toInt() == 1)
            received << frame.value("frame").toString();
    EXPECT_EQ(received, (QStringList{first, second}));
    for (const FrontEnd *front : {&a, &b}) {
        const auto relayed = Relayed(*front);
        ASSERT_EQ(relayed.size(), 2u);
        EXPECT_EQ(relayed[0]->seqNumber, 0x1234u);
        EXPECT_EQ(relayed[1]->seqNumber, 0x1235u);
        EXPECT_EQ(relayed[0]->cmdId, 0x01);
        EXPECT_EQ(relayed[0]->sender, MODULE_ID(8, 1));
    }

    // A gimbal's push reaches the dockers and the payload-kit page alike.
    sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{4, 2}}, {"receiver", QJsonArray{10, 0}},
                         {"seq", 0x4321}, {"cmd_set", 0x04}, {"cmd_id", 0x30}, {"ack", false}, {"payload", "2801"}});
    ASSERT_TRUE(Until([&]() { return Relayed(a).size() == 3 && Relayed(b).size() == 3 && kit.Events("PushCailStatus") == 1; }));
    EXPECT_EQ(Relayed(a)[2]->cmdId, 0x30);

    // The answer to the service's own request stays with the service.
    EXPECT_EQ(Run(kit, {{"CMD", "get_kw_baudrate"}, {"SEQ", 2}}).value("ERROR"), "success");
    for (const FrontEnd *front : {&a, &b}) {
        EXPECT_EQ(Relayed(*front).size(), 3u);
        for (const auto &frame : Relayed(*front))
            EXPECT_NE(frame->cmdSet, 0x3C);
    }
}

// A docker whose key names no aircraft, and one whose aircraft has gone, write nothing to any
// link; neither answers a binary message.
TEST_F(OffRouteViewsTest, DockerWithoutAircraft)
{
    FrontEnd &none = Page("/test/docker/none");
    FrontEnd &gone = Open("/test/docker/k1");
    NextCase();
    Remove(record);
    for (FrontEnd *front : {&none, &gone})
        SendBinary(*front, Frame(0x00, 0x01, MODULE_ID(8, 1), 0x2222));
    Quiet();
    EXPECT_TRUE(DeviceFrames().isEmpty());
    EXPECT_TRUE(Relayed(none).empty());
    EXPECT_TRUE(Relayed(gone).empty());
    EXPECT_TRUE(none.Texts().empty());
}

// No route of the plug-in's table serves either view: none of them takes the consent commands,
// and none relays the link's frames.
TEST_F(OffRouteViewsTest, NoRouteOfThePluginReachesThem)
{
    record = Connect(false, QString::fromLatin1(kSdkProduct));
    const ZAVDeviceDll::HandlerCreators creators = dll->GetHandlerCreators(*record);
    std::vector<FrontEnd *> pages;
    for (auto it = creators.constBegin(); it != creators.constEnd(); ++it)
        pages.push_back(&Open(it.key() + "/k1"));
    NextCase();
    sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{4, 2}}, {"receiver", QJsonArray{10, 0}},
                         {"seq", 0x4321}, {"cmd_set", 0x04}, {"cmd_id", 0x30}, {"ack", false}, {"payload", "2801"}});
    int seq = 0;
    for (FrontEnd *page : pages)
        page->Request({{"CMD", "get_auth_status"}, {"SEQ", ++seq}});
    ASSERT_TRUE(Until([&]() {
        for (size_t i = 0; i < pages.size(); ++i)
            if (pages[i]->Replies(int(i) + 1).empty())
                return false;
        return true;
    }));
    Quiet();
    EXPECT_TRUE(Requests(0x49, 0x0D).isEmpty());
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(creators.keys().value(int(i)).toStdString());
        EXPECT_TRUE(pages[i]->Replies(int(i) + 1).front().contains("EXIST_COMMANDS"));
        EXPECT_TRUE(Relayed(*pages[i]).empty());
    }
}
