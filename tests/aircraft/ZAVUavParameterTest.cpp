// The parameter-editing journey through the real service, as the user does it from the parameter
// page: the page opens on the aircraft's route and is sent the tables the service read at the
// aircraft's arrival, a value is read, written (the frame the flight controller receives shows
// it), read back and reset. The page's identity answer goes only to the service's own front end:
// a program that is not one of the service's descendants is turned away before it asks. And an
// aircraft that goes while its pages wait on it closes them with nothing written after.
#include "UavJourneyFixture.h"

#include "JourneyTables.h"
#include "ServiceTestPeer.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

using namespace uavtest;
using namespace uavjourney;

namespace {

// p0003 is a uint64_t of the simulated controller's tables (default 3), item 3 of table 0.
const char kParam[] = "p0003_uint64_t";
const QByteArray kSerialKey = "journey-serial-key-0123456789abc";

QString FrontName(const QString &name)
{
    return zavtest::TableFrontName(name);
}

class UavParameterJourney : public UavJourneys
{
protected:
    // The product's tables as a deployment supplies them: in a data folder of their own that the
    // settings name, written before the aircraft (whose table manager reads them) arrives.
    void Start()
    {
        ASSERT_TRUE(m_tables.isValid());
        ASSERT_TRUE(zavtest::WriteTableData(m_tables.path()));
        m_service.SetKey(QStringLiteral("param_table_folder"), m_tables.path());
        m_service.SetKey(QStringLiteral("aes_sn_key"), QString::fromLatin1(kSerialKey));
        StartService(QStringLiteral("Europe/Berlin"));
    }
    // The aircraft with the flight controller's described tables; its arrival's tables read.
    void PlugWithTables(Aircraft &aircraft)
    {
        ASSERT_TRUE(aircraft.Start({{"name", kAircraft}}, {"--handlers", "fctables"}));
        ASSERT_FALSE(Arrival(++m_arrivals).isEmpty()) << m_service.Diagnose();
        ASSERT_TRUE(m_service.WaitLogLine("dyn_mgr read, TIME")) << m_service.Diagnose();
    }
    QList<QJsonObject> Writes(Aircraft &aircraft, int cmdId)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : Received(aircraft, 3, 0))
            if (f.value("cmd_set").toInt() == 3 && f.value("cmd_id").toInt() == cmdId)
                out << f;
        return out;
    }
    QString ControllerValue(Aircraft &aircraft, int item)
    {
        return aircraft.Command({{"cmd", "fctables"}}).value("model").toObject().value("values").toObject()
            .value(QStringLiteral("0:%1").arg(item)).toString();
    }

    QTemporaryDir m_tables;
};

// Read, write, read back, reset: every answer once, with its "SEQ", and the controller's frames
// and values as the page asked for them. The page's identity answer carries the ciphered serial
// (deciphered here by OpenSSL), which the service never logs.
TEST_F(UavParameterJourney, ParameterEditingFromThePage)
{
    Start();
    Aircraft aircraft(m_service.Link());
    PlugWithTables(aircraft);
    const QString route = QStringLiteral("/controller/config/user/") + Key();
    const int page = m_service.Open(route);
    ASSERT_GE(page, 0);
    // The tables the service read at the arrival, at once, before the page asks anything.
    const QJsonObject tables = Hub().WaitEvent(page, QStringLiteral("initial_ready"));
    ASSERT_FALSE(tables.isEmpty()) << Text(Hub().Frames(page)) << m_service.Diagnose();
    EXPECT_TRUE(Text(tables).find(FrontName(kParam).toStdString()) != std::string::npos) << Text(tables);
    const QString index = FrontName(kParam);

    const QJsonObject read = Ask(page, {{"CMD", "read"}, {"SEQ", 1}, {"INDEX", index}});
    EXPECT_EQ(read, (QJsonObject{{"INDEX", index}, {"VALUE", 3}, {"ERROR", "success"}, {"SEQ", 1}}));

    const QJsonObject written = Ask(page, {{"CMD", "write"}, {"SEQ", "w"}, {"INDEX", index}, {"VALUE", "7"}});
    EXPECT_EQ(written.value("ERROR"), "success") << Text(written);
    EXPECT_EQ(written.value("VALUE").toDouble(), 7);
    const QList<QJsonObject> writes = Writes(aircraft, 0xE3);
    ASSERT_EQ(writes.size(), 1) << Trace(aircraft);
    // Table 0, one item, item 3, then the eight bytes of the value.
    EXPECT_EQ(writes.front().value("payload").toString(), "000001000300" "0700000000000000");
    EXPECT_EQ(ControllerValue(aircraft, 3), "0700000000000000");
    EXPECT_EQ(Hub().WaitEvent(page, QStringLiteral("data_update")).value("VALUE").toDouble(), 7);

    EXPECT_EQ(Ask(page, {{"CMD", "read"}, {"SEQ", 3}, {"INDEX", index}}).value("VALUE").toDouble(), 7);

    const QJsonObject reset = Ask(page, {{"CMD", "reset"}, {"SEQ", 4}, {"INDEX", index}});
    EXPECT_EQ(reset.value("ERROR"), "success");
    EXPECT_EQ(reset.value("VALUE").toDouble(), 3);
    EXPECT_EQ(Writes(aircraft, 0xE4).size(), 1);
    EXPECT_EQ(ControllerValue(aircraft, 3), "0300000000000000");
    EXPECT_EQ(Ask(page, {{"CMD", "read"}, {"SEQ", 5}, {"INDEX", index}}).value("VALUE").toDouble(), 3);

    const QJsonObject info = Ask(page, {{"CMD", "get_info"}, {"SEQ", 6}});
    EXPECT_EQ(info.value("ERROR"), "SUCCESS");
    EXPECT_EQ(info.value("APP_VER"), "2.0.4");
    const QString ciphered = info.value("AES_SN").toString();
    ASSERT_FALSE(ciphered.isEmpty()) << Text(info);
    QProcess openssl;
    openssl.start("openssl", {"enc", "-d", "-aes-256-cbc", "-K", QString::fromLatin1(kSerialKey.toHex()), "-iv",
                              QString(32, '0'), "-nosalt"});
    ASSERT_TRUE(openssl.waitForStarted(kWaitMs));
    openssl.write(QByteArray::fromBase64(ciphered.toLatin1()));
    openssl.closeWriteChannel();
    ASSERT_TRUE(openssl.waitForFinished(kWaitMs));
    EXPECT_EQ(QString::fromUtf8(openssl.readAllStandardOutput()), info.value("SN").toString());

    for (const QJsonValue &seq : {QJsonValue(1), QJsonValue("w"), QJsonValue(3), QJsonValue(4), QJsonValue(5), QJsonValue(6)})
        EXPECT_EQ(Hub().Replies(page, seq).size(), 1) << Text(Hub().Frames(page));
    EXPECT_FALSE(m_service.HasLogLine(ciphered.toLatin1()));
    EXPECT_FALSE(m_service.HasLogLine(kSerialKey));
}

// A program the service did not start asks the parameter page for the user's tokens: it is
// turned away before a page is made for it, and is sent nothing.
TEST_F(UavParameterJourney, StrangerIsRefusedBeforeItAsksForTheTokens)
{
    Start();
    Aircraft aircraft(m_service.Link());
    PlugWithTables(aircraft);
    QTemporaryDir dir;
    const QString out = dir.path() + "/stranger.json";
    const QString url = QStringLiteral("ws://127.0.0.1:%1/controller/config/user/%2").arg(m_service.Port()).arg(Key());
    QByteArray ignored;
    zavtest::RunProgram(QStringLiteral(ZAV_PYTHON),
                        zavtest::PeerArguments(out, {{url, {zavtest::JsonStep({{"CMD", "get_info"}, {"SEQ", 1}})}}}),
                        &ignored, &ignored);
    const QJsonArray sessions = zavtest::PeerReport(out);
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_FALSE(sessions.at(0).toObject().value("opened").toBool());
    EXPECT_TRUE(sessions.at(0).toObject().value("frames").toArray().isEmpty());
    EXPECT_TRUE(m_service.WaitLogLine("refuse connection from 127.0.0.1")) << m_service.Diagnose();
    // The service's own front end is served on the same route.
    const int page = m_service.Open(QStringLiteral("/controller/config/user/") + Key());
    EXPECT_EQ(Ask(page, {{"CMD", "get_info"}, {"SEQ", 1}}).value("ERROR"), "SUCCESS");
}

// The aircraft goes while requests of its pages wait on it: each page is closed, nothing reaches
// a page after its close, no write fails in the service, and the simulator page that closed with
// its aircraft touches nothing.
TEST_F(UavParameterJourney, AircraftGoneClosesItsPagesWithNothingAfter)
{
    Start();
    Aircraft aircraft(m_service.Link());
    PlugWithTables(aircraft);
    struct Page
    {
        const char *route;
        QJsonObject request;
        int session = -1;
    };
    Page pages[] = {
        {"/controller/config/user/", {{"CMD", "GetControllerType"}, {"SEQ", 1}}},
        {"/controller/simulator/", {{"CMD", "wind"}, {"SEQ", 2}, {"wind_speed_x", 100}}},
        {"/adsb/log/", {{"CMD", "ExportLog"}, {"SEQ", 3}, {"PATH", m_files.path()}}},
        {"/upgrade/component/", {{"CMD", "get_connect_status"}, {"SEQ", 4}, {"VALUE", QJsonObject{{"type", 1}}}}},
    };
    for (Page &p : pages) {
        p.session = m_service.Open(QString::fromLatin1(p.route) + Key());
        ASSERT_GE(p.session, 0) << p.route;
        // The page's first frame is there before the aircraft is silenced.
        ASSERT_FALSE(Ask(p.session, {{"CMD", "no_such"}, {"SEQ", 99}}).isEmpty()) << p.route;
    }
    aircraft.Command({{"cmd", "aircraft_silence"}, {"on", true}});
    const int before = aircraft.Sim().Received().size();
    for (Page &p : pages)
        Hub().Send(p.session, p.request);
    ASSERT_TRUE(zavtest::WaitFor([&] { return aircraft.Sim().Received().size() >= before + 3; }, kWaitMs)) << Trace(aircraft);
    aircraft.Unplug();
    ASSERT_FALSE(Hub().WaitEvent(m_general, "device_removal").isEmpty()) << m_service.Diagnose();
    for (Page &p : pages)
        ASSERT_TRUE(zavtest::WaitFor([&] { return Hub().Closed(p.session); }, kWaitMs)) << p.route << m_service.Diagnose();
    // Behind a round trip on the general page, whatever was still on its way has come.
    ASSERT_FALSE(Ask(m_general, {{"CMD", "no_such"}, {"SEQ", 100}}).isEmpty());
    for (const Page &p : pages) {
        SCOPED_TRACE(p.route);
        EXPECT_LE(Hub().Replies(p.session, p.request.value("SEQ")).size(), 1);
        // Nothing after the close.
        const QList<QJsonObject> reports = Hub().Reports(p.session);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_EQ(reports.last().value("kind").toString(), "closed") << Text(reports);
    }
    EXPECT_FALSE(m_service.HasLogLine("sendTextMessage failed")) << m_service.Diagnose();
    EXPECT_EQ(m_service.Process().state(), QProcess::Running);
}

} // namespace
