// The charging case served end to end: the real service program with the plug-ins in its
// ZAVServices folder, a simulated case, hub or station on the extra serial port, and front ends
// that speak the enciphered envelope over real WebSockets from the service's own browser. Each
// journey is what a user does from the front end: the device served with its own pages (and what
// it had pending ending with it), a hub's work parameter edited, the logs exported and read back by
// Python's own readers, and a module upgraded over the V1 dialogue through the device's reboot.
#include "CaseNames.h"
#include "ServedDeviceJourney.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

using namespace uavtest;
using cctest::NameOf;
using cctest::Row;

namespace {

class CaseJourneys : public zavtest::ServedDeviceJourney
{
protected:
    void StartService()
    {
        // The product names, as a deployment sets them; the hub is announced beside the seven.
        const QMap<QString, QString> names = cctest::InventedNames();
        for (auto it = names.constBegin(); it != names.constEnd(); ++it)
            m_service.SetKey(it.key(), it.value());
        m_service.SetKey("cc_supported_products", "Center_board:" + NameOf(Row::HubA));
        StartServiceWith({{QStringLiteral(ZAV_CC_PLUGIN), QStringLiteral("ZAVChargingCaseService.so")},
                          {QStringLiteral(ZAV_RC_PLUGIN), QStringLiteral("ZAVRcService.so")}},
                         {"DLL : ZAVChargingCaseService.so loaded", "ZAVChargingCaseService.so : Center_board|ccky107|X.X.X.X"});
    }

    // Plugs the device in (a charging case's board: "cb") and waits for its arrival on the general view.
    QJsonObject Plug(Aircraft &device, Row row, QJsonObject identity = QJsonObject(), const QStringList &handlers = {})
    {
        identity.insert("name", NameOf(row));
        identity.insert("kind", "cb");
        QStringList extra;
        for (const QString &h : handlers)
            extra << "--handlers" << h;
        return PlugAndWait(device, identity, extra);
    }
    QStringList Pages(const QJsonObject &arrival)
    {
        QStringList pages;
        for (const QJsonValue &v : arrival.value("SERVICE_LIST").toArray())
            pages << v.toString().chopped(Key().size() + 1);
        pages.sort();
        return pages;
    }
};

} // namespace

// The service hands the identified station to the plug-in: the arrival names its own five pages,
// its read-out page answers from the battery; a read-out still waiting when the station goes off
// the line is answered once as its device object goes, and the page reads that answer and then
// the close frame of its device's removal.
TEST_F(CaseJourneys, TheStationIsServedAndWhatItHadPendingEndsWithIt)
{
    StartService();
    Aircraft station(m_service.Link());
    const QJsonObject arrival = Plug(station, Row::Ky107);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    EXPECT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Center_board") << Text(arrival);
    EXPECT_EQ(arrival.value("DEVICE_TYPE").toString(), NameOf(Row::Ky107)) << Text(arrival);
    EXPECT_EQ(Pages(arrival), (QStringList{"/controller/config/user", "/controller/paramshow", "/controller/q7_ext",
                                           "/controller/upgrade", "/upgrade"}))
        << Text(arrival);

    const int page = Open("/controller/paramshow");
    const QJsonObject battery = Ask(page, {{"CMD", "GetDynamicBatteryInfo"}, {"SEQ", 1}});
    EXPECT_EQ(battery.value("ERROR").toString(), "SUCCESS") << Text(battery);
    EXPECT_EQ(battery.value("VALUE").toObject().value("soc").toInt(), 80) << Text(battery);

    station.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0x0D}}}, {"reply", QJsonValue::Null}});
    Hub().Send(page, {{"CMD", "GetDynamicPowerInfo"}, {"SEQ", 2}});
    ASSERT_TRUE(zavtest::WaitFor([&] { return Received(station, 0x0D, 0x82, QJsonArray{11, 5}).size() >= 1; }, kWaitMs));
    station.Command({{"cmd", "vanish"}});
    ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_removal")).isEmpty()) << m_service.Diagnose();
    ASSERT_TRUE(zavtest::WaitFor([&] { return Hub().Closed(page); }, kWaitMs)) << m_service.Diagnose();
    ASSERT_TRUE(m_service.WaitLogLine("1 requests still open as the device goes")) << m_service.Diagnose();
    EXPECT_EQ(m_service.CountLogLines("requests still open as the device goes"), 1);
    EXPECT_EQ(Hub().Replies(page, 2),
              (QList<QJsonObject>{{{"ERROR", "FAILURE"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}, {"SEQ", 2}}}))
        << Text(Hub().Frames(page));
    EXPECT_EQ(Hub().CloseOf(page), (QJsonObject{{"code", 1001}, {"reason", "device removed"}}));
}

// A hub's work parameter edited from its settings page: the value written reaches the hub's charger
// module, reads back, and each request is answered once.
TEST_F(CaseJourneys, AHubParameterEditedFromTheFrontEnd)
{
    StartService();
    Aircraft hub(m_service.Link());
    const QJsonObject arrival = Plug(hub, Row::HubA, {}, {"hub"});
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    EXPECT_EQ(Pages(arrival), (QStringList{"/controller/chargehub_setting", "/controller/config/user",
                                           "/controller/upgrade", "/upgrade"}))
        << Text(arrival);
    hub.Facts("hub", 5, 7, {{"params", QJsonObject{{"2", 500}}}});
    const int page = Open("/controller/chargehub_setting");
    EXPECT_EQ(Ask(page, {{"CMD", "get_work_param"}, {"SEQ", 1}, {"VALUE", QJsonObject{{"type", 2}}}}),
              (QJsonObject{{"SEQ", 1}, {"ERROR", "success"}, {"errorCode", 0}, {"value", 500}}));
    EXPECT_EQ(Ask(page, {{"CMD", "set_work_param"}, {"SEQ", 2}, {"VALUE", QJsonObject{{"type", 2}, {"value", 1000}}}}),
              (QJsonObject{{"SEQ", 2}, {"ERROR", "success"}, {"errorCode", 0}}));
    EXPECT_EQ(hub.Facts("hub", 5, 7, {}).value("params").toObject().value("2").toInt(), 1000);
    EXPECT_EQ(Ask(page, {{"CMD", "get_work_param"}, {"SEQ", 3}, {"VALUE", QJsonObject{{"type", 2}}}}).value("value").toInt(), 1000);
    const QList<QJsonObject> writes = Received(hub, 0x1D, 0x81, QJsonArray{5, 7});
    ASSERT_EQ(writes.size(), 1) << Text(writes);
    EXPECT_EQ(writes[0].value("payload").toString(), "02e803000000000000");
    EXPECT_EQ(Replies(page, 2, "get_work_param"), 1);
}

// The station's logs exported from the front end: every file of its "/log" folder is asked of its
// own module and lands in one compressed pack in the chosen folder, which Python's zlib and record
// reader find whole (header check, digest), byte for byte the device's files; nothing else is
// written beside it.
TEST_F(CaseJourneys, ALogExportReadBackByteForByte)
{
    StartService();
    Aircraft station(m_service.Link());
    ASSERT_FALSE(Plug(station, Row::Ky107, {}, {"rclog"}).isEmpty()) << m_service.Diagnose();
    const std::vector<std::pair<QString, QByteArray>> files{
        {"bms_0001.log", Bytes(120000, 3)}, {"charge.txt", Bytes(700, 4)}, {"empty.log", QByteArray()}};
    int page = -1;
    ASSERT_NO_FATAL_FAILURE(ExportLogsAndReadBack(station, 5, 6, files, &page));
    // Every request went to the station's own module, from the host's endpoint.
    const QList<QJsonObject> listings = Received(station, 0, 0x20, QJsonArray{5, 6});
    ASSERT_EQ(listings.size(), 1);
    EXPECT_EQ(listings[0].value("sender").toArray(), (QJsonArray{10, 1}));
    EXPECT_GE(Received(station, 0, 0x1F, QJsonArray{5, 6}).size(), 3);
    EXPECT_EQ(Replies(page, 1, "get_info"), 1);
}

// A module of the station written over the V1 dialogue from its upgrade page: progress never goes
// back, the image lands in the module byte for byte, the station's reboot takes it off the line and
// back on a new terminal while its device object stays; the upgrade ends once, with the new version.
TEST_F(CaseJourneys, AModuleUpgradeThroughTheStationsReboot)
{
    StartService();
    Aircraft station(m_service.Link());
    ASSERT_FALSE(Plug(station, Row::Ky107,
                      {{"upgradable", QJsonArray{QJsonValue(QJsonArray{11, 5})}}, {"version", 0x01020304},
                       {"new_version", 0x01020600}})
                     .isEmpty())
        << m_service.Diagnose();
    station.Facts("upgrade", 11, 5, {{"block_size", 1000}, {"reboot_ms", 20}, {"back_ms", 300}});
    RebootUpgrade run;
    ASSERT_NO_FATAL_FAILURE(
        UpgradeThroughReboot(station, 11, 5, Bytes(60 * 1024 + 17, 9), "voltra.bin", "01.02.06.00", &run));
    EXPECT_GT(run.lastProgress, 0);
    EXPECT_EQ(Hub().Replies(run.page, 1).size() + Hub().Replies(run.again, 1).size(), 1) << Text(Hub().Frames(run.page));
}
