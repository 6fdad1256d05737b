// The road every aircraft journey takes, with the identification tests' plug-in in the service's
// folder: the real service program loads it, identifies the simulated aircraft on the extra serial
// port, hands it over and registers its view under the aircraft's key; the front end, started by
// the service as its browser, hears the arrival and is answered on that view with its own "SEQ".
// An aircraft that leaves and returns on a new terminal is followed by its link and comes back
// under the same key.
#include "UavServiceRig.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace uavtest;

namespace {

std::string Text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

class UavServiceRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_service.InstallPlugin(QStringLiteral(ZAV_IDENTIFY_PLUGIN), QStringLiteral("ZAVIdentifyTest.so")));
        ASSERT_TRUE(m_service.Start({{"TZ", "Asia/Kathmandu"}})) << m_service.Errors().toStdString();
        m_general = m_service.Open(QStringLiteral("/general"));
        ASSERT_GE(m_general, 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(m_service.Stop()) << m_service.Errors().toStdString();
    }

    QJsonObject Arrival(int n)
    {
        return m_service.Hub().WaitEvent(m_general, QStringLiteral("device_arrival"), n).value("VALUE").toObject();
    }

    UavService m_service;
    int m_general = -1;
};

TEST_F(UavServiceRoad, AircraftOnTheExtraPortReachesThePluginAndItsViewAnswers)
{
    Aircraft aircraft(m_service.Link());
    ASSERT_TRUE(aircraft.Start({{"name", "tiu"}, {"serial", "AB123"}}));

    const QJsonObject arrival = Arrival(1);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Errors().toStdString();
    const QString key = m_service.DeviceKey();
    EXPECT_EQ(arrival.value("FILE").toString(), key);
    EXPECT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Uav");
    EXPECT_EQ(arrival.value("DEVICE_TYPE").toString(), "tiu");
    EXPECT_EQ(arrival.value("SN").toString(), "AB123");
    EXPECT_EQ(arrival.value("SERVICE_LIST").toArray(), QJsonArray{"/identified/" + key});

    // Every request on the view is answered once, with its "SEQ" in its own JSON type.
    const int view = m_service.Open("/identified/" + key);
    ASSERT_GE(view, 0);
    FrontEndHub &hub = m_service.Hub();
    hub.Send(view, QJsonObject{{"CMD", "get_device_status"}, {"SEQ", 7}});
    hub.Send(view, QJsonObject{{"CMD", "get_device_status"}, {"SEQ", "seven"}});
    const QJsonObject numeric = hub.WaitReply(view, 7);
    const QJsonObject text = hub.WaitReply(view, "seven");
    EXPECT_EQ(numeric.value("EXIST_COMMANDS"), QJsonValue(QJsonArray())) << Text(numeric);
    EXPECT_EQ(text.value("EXIST_COMMANDS"), QJsonValue(QJsonArray())) << Text(text);
    // A barrier: this third answer comes after any second answer of the first two.
    hub.Send(view, QJsonObject{{"CMD", "get_device_status"}, {"SEQ", 8}});
    ASSERT_FALSE(hub.WaitReply(view, 8).isEmpty());
    EXPECT_EQ(hub.Replies(view, 7).size(), 1);
    EXPECT_EQ(hub.Replies(view, "seven").size(), 1);

    aircraft.Unplug();
    EXPECT_FALSE(hub.WaitEvent(m_general, "device_removal").isEmpty());
    EXPECT_TRUE(zavtest::WaitFor([&] { return hub.Closed(view); }, kWaitMs));
}

TEST_F(UavServiceRoad, AircraftBackOnANewTerminalComesBackUnderItsKey)
{
    Aircraft aircraft(m_service.Link());
    ASSERT_TRUE(aircraft.Start({{"name", "tiu"}}));
    ASSERT_FALSE(Arrival(1).isEmpty());
    const QString firstTerminal = aircraft.Sim().PtyPath();

    // As a reboot: the terminal goes, and a while later the aircraft is back on another one.
    aircraft.Command({{"cmd", "vanish"}});
    ASSERT_FALSE(m_service.Hub().WaitEvent(m_general, "device_removal").isEmpty());
    aircraft.Command({{"cmd", "reappear"}});
    const QJsonObject again = Arrival(2);
    ASSERT_FALSE(again.isEmpty());
    EXPECT_EQ(aircraft.Leaves(), 1);
    EXPECT_EQ(aircraft.Returns(), 1);
    EXPECT_NE(aircraft.Sim().PtyPath(), firstTerminal);
    EXPECT_EQ(again.value("FILE").toString(), m_service.DeviceKey());
    EXPECT_EQ(again.value("FILE_NAME").toString(), aircraft.Sim().PtyPath());
}

} // namespace
