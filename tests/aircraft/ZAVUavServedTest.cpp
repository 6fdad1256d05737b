// Served aircraft: the plug-in loaded, the aircraft identified and its upgrade view answering,
// events to every open view, and the battery gate of a whole-device upgrade.
#include "UavJourneyFixture.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace uavtest;
using namespace uavjourney;

namespace {

// The service loads the plug-in, the aircraft is identified and handed to it, and its upgrade view
// answers every request once, with the request's "SEQ" in its own JSON type.
TEST_F(UavJourneys, AircraftIsServedAndItsUpgradeViewAnswersEveryRequestOnce)
{
    StartService(QStringLiteral("Asia/Kathmandu"));
    Aircraft aircraft(m_service.Link());
    const QJsonObject arrival = Plug(aircraft);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    EXPECT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Uav");
    EXPECT_EQ(arrival.value("DEVICE_TYPE").toString(), kAircraft);
    EXPECT_TRUE(arrival.value("SERVICE_LIST").toArray().contains("/upgrade/" + Key())) << Text(arrival);
    EXPECT_TRUE(arrival.value("SERVICE_LIST").toArray().contains("/controller/upgrade/" + Key())) << Text(arrival);

    QJsonObject first;
    const int view = OpenUpgrade(&first);
    EXPECT_EQ(first.value("IS_DEVICE_UPGRADING"), QJsonValue(false)) << Text(first);

    struct Row
    {
        QJsonObject request;
        std::function<void(const QJsonObject &)> check;
    };
    const QString missing = QDir::tempPath() + "/no/such/firmware.bin";
    const Row rows[] = {
        {{{"CMD", "get_device_status"}, {"SEQ", 1}},
         [](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR").toString(), "success");
             EXPECT_EQ(r.value("VALUE").toObject().value("status"), QJsonValue(false));
         }},
        {{{"CMD", "get_device_status"}, {"SEQ", "two"}},
         [](const QJsonObject &r) { EXPECT_EQ(r.value("ERROR").toString(), "success"); }},
        // Not in the table of this vocabulary: the names that are.
        {{{"CMD", "get_firm_pack_list"}, {"SEQ", 3}},
         [](const QJsonObject &r) {
             const QJsonArray names = r.value("EXIST_COMMANDS").toArray();
             EXPECT_EQ(names.size(), 11);
             EXPECT_TRUE(names.contains("upgrade_package"));
             EXPECT_FALSE(names.contains("get_firm_pack_list"));
         }},
        {{{"CMD", "upgrade_path"}, {"SEQ", 4.5}, {"DEVICE", "fc"}, {"DEVICE_INDEX", kModuleIndex},
          {"DEVICE_FIRMWARE_TYPE", 0}, {"DEVICE_FIRMWARE_PATH", missing}},
         [](const QJsonObject &r) { EXPECT_EQ(r.value("ERROR").toString().toLower(), "failure"); }},
        {{{"CMD", "refresh_device_status"}, {"SEQ", 5}},
         [](const QJsonObject &r) { EXPECT_TRUE(r.contains("ERROR")); }},
        {{{"CMD", "get_device_status"}}, nullptr}, // no "SEQ": the envelope's answer, not the view's
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(Text(row.request));
        if (!row.check) {
            Hub().Send(view, row.request);
            continue;
        }
        const QJsonObject reply = Ask(view, row.request);
        ASSERT_FALSE(reply.isEmpty()) << Text(Hub().Frames(view));
        EXPECT_EQ(reply.value("SEQ").type(), row.request.value("SEQ").type());
        row.check(reply);
    }
    ASSERT_FALSE(Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 99}}).isEmpty());
    for (const Row &row : rows)
        if (row.check) {
            EXPECT_EQ(Hub().Replies(view, row.request.value("SEQ")).size(), 1) << Text(row.request);
        }

    // The aircraft's clock was set at its arrival: the second form, to the image-link processor,
    // with the host zone's standard offset (Kathmandu: +05:45).
    QList<QJsonObject> dates;
    ASSERT_TRUE(zavtest::WaitFor([&] {
        dates.clear();
        for (const QJsonObject &f : Received(aircraft, 8, 1))
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == 0x4A)
                dates << f;
        return !dates.isEmpty();
    }, kWaitMs));
    const QByteArray date = QByteArray::fromHex(dates.first().value("payload").toString().toLatin1());
    ASSERT_EQ(date.size(), 9);
    EXPECT_EQ(qint16(quint8(date[7]) | (quint8(date[8]) << 8)), 345);
    const int year = quint8(date[0]) | (quint8(date[1]) << 8);
    EXPECT_GE(year, 2024);
    EXPECT_GE(int(date[2]), 1);
    EXPECT_LE(int(date[2]), 12);
}

// The keys file as shipped (with the one product list a deployment fills): an aircraft arrives,
// is served and answers its upgrade view, and not one key the code reads is missing on the way.
TEST_F(UavJourneys, ServedAircraftWithTheShippedKeysFindsEveryKey)
{
    const QString shipped = m_files.path() + "/defaultkeys.ini";
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZAV_TESTS_SOURCE_DIR "/../config/defaultkeys.ini"), shipped));
    ASSERT_TRUE(QFile::setPermissions(shipped, QFile::ReadOwner | QFile::WriteOwner));
    // This process reads the same file: the service's log and envelopes are sealed with its keys.
    struct KeysFile
    {
        QByteArray saved = qgetenv("ZAV_KEYS_FILE");
        explicit KeysFile(const QString &path) { qputenv("ZAV_KEYS_FILE", QFile::encodeName(path)); }
        ~KeysFile() { qputenv("ZAV_KEYS_FILE", saved); }
    } keys(shipped);

    StartService(QStringLiteral("UTC"));
    Aircraft aircraft(m_service.Link());
    const QJsonObject arrival = Plug(aircraft);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    const int view = OpenUpgrade();
    EXPECT_FALSE(Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 1}}).isEmpty());
    ASSERT_TRUE(m_service.Stop()) << m_service.Errors().toStdString();
    EXPECT_FALSE(m_service.Errors().contains("ZAVKeyStore")) << m_service.Errors().toStdString();
}

// An aircraft that the aircraft plug-in's list does not name is identified but not served: the
// user reads once on the terminal (and in the log) which setting lists the supported aircraft,
// however often it comes back.
TEST_F(UavJourneys, UnlistedAircraftIsExplainedOnceOnTheTerminal)
{
    ASSERT_TRUE(m_service.InstallPlugin(QStringLiteral(ZAV_UAV_PLUGIN), QStringLiteral("ZAVUavService.so")));
    ASSERT_TRUE(m_service.Start()) << m_service.Errors().toStdString();
    ASSERT_TRUE(m_service.WaitLogLine("following the extra serial port")) << m_service.Diagnose();
    m_general = m_service.Open(QStringLiteral("/general"));
    ASSERT_GE(m_general, 0);
    Aircraft aircraft(m_service.Link());
    const QByteArray unserved = QByteArray("No Service For : Uav|") + kAircraft + "|";
    for (int arrival = 1; arrival <= 2; ++arrival) {
        ASSERT_TRUE(aircraft.Start(QJsonObject{{"name", kAircraft}}));
        ASSERT_TRUE(zavtest::WaitFor([&] { return m_service.CountLogLines(unserved) == arrival; }, kWaitMs))
            << m_service.Diagnose();
        aircraft.Unplug();
    }
    EXPECT_TRUE(Hub().Events(m_general, QStringLiteral("device_arrival")).isEmpty());
    const QByteArray told = QByteArray("Uav device \"") + kAircraft + "\"";
    EXPECT_EQ(m_service.CountLogLines(told), 1);
    ASSERT_TRUE(m_service.Stop()) << m_service.Errors().toStdString();
    const QByteArray errors = m_service.Errors();
    EXPECT_EQ(errors.count(told), 1) << errors.toStdString();
    EXPECT_TRUE(errors.contains("the setting \"uav_supported_aircraft\" of ")) << errors.toStdString();
    EXPECT_TRUE(errors.contains("does not list \"" + QByteArray(kAircraft) + "\"")) << errors.toStdString();
}

// Every open upgrade view of the aircraft hears every event of its manager once; a view that was
// closed hears nothing, and its going leaves no failed write behind. The events are those of
// refused module upgrades (no such file), each request answered on its own view only.
TEST_F(UavJourneys, EachOpenViewHearsEveryEventOnce)
{
    StartService(QStringLiteral("America/St_Johns"));
    Aircraft aircraft(m_service.Link());
    ASSERT_FALSE(Plug(aircraft).isEmpty());
    const int a = OpenUpgrade();
    const int b = OpenUpgrade();
    const int closed = OpenUpgrade();
    Hub().Close(closed);
    const int framesOfClosed = Hub().Frames(closed).size();

    const QString missing = QDir::tempPath() + "/no/such/firmware.bin";
    const QList<int> indexes{1, 2, 3};
    int seq = 10;
    for (int index : indexes) {
        const int view = index == 2 ? b : a;
        const QJsonObject reply = Ask(view, {{"CMD", "upgrade_path"}, {"SEQ", ++seq}, {"DEVICE", "3"}, {"DEVICE_INDEX", index},
                                             {"DEVICE_FIRMWARE_TYPE", 0}, {"DEVICE_FIRMWARE_PATH", missing}});
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_TRUE(Hub().Replies(view == a ? b : a, seq).isEmpty()) << "the answer went to the other view too";
    }
    // Each view's own request is the barrier behind which the events of the last refusal came.
    ASSERT_FALSE(Ask(a, {{"CMD", "get_device_status"}, {"SEQ", 20}}).isEmpty());
    ASSERT_FALSE(Ask(b, {{"CMD", "get_device_status"}, {"SEQ", 21}}).isEmpty());
    const QList<QJsonObject> seenByA = Hub().Events(a, "upgrade_step");
    const QList<QJsonObject> seenByB = Hub().Events(b, "upgrade_step");
    EXPECT_EQ(seenByA, seenByB);
    QList<int> refused;
    for (const QJsonObject &e : seenByA) {
        EXPECT_EQ(e.value("UPGRADE_RESULT").toString(), "failure") << Text(e);
        refused << e.value("DEVICE_INDEX").toInt();
    }
    EXPECT_EQ(refused, indexes) << Text(seenByA);
    EXPECT_EQ(Hub().Frames(closed).size(), framesOfClosed);
    EXPECT_FALSE(m_service.HasLogLine("sendTextMessage failed"));
}

// The battery gate of a whole-device upgrade: below the threshold of config.xml the upgrade is
// refused, and a battery that cannot be read refuses too; either way the request is answered once.
TEST_F(UavJourneys, BatteryGateRefusesOnceBelowItsThresholdAndWhenItCannotRead)
{
    StartService(QStringLiteral("Europe/Berlin"), 50);
    struct Row
    {
        const char *name;
        int soc;
        bool unreadable;
    };
    const Row rows[] = {
        {"below the threshold", 49, false},
        {"battery query fails, fallback silent", 80, true},
    };
    int seq = 100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray verdict = "Battery Power " + QByteArray::number(row.soc) + " Battery Power need to be greater than: 50";
        const int verdictsBefore = m_service.CountLogLines(verdict);
        Aircraft aircraft(m_service.Link());
        ASSERT_FALSE(Plug(aircraft, {{"battery", row.soc}}).isEmpty());
        if (row.unreadable) {
            aircraft.Facts("battery", 11, 0, {{"fail_02", 0xE0}});
            aircraft.Sim().Rule({{"cmd_set", 3}, {"receiver", At(3, 0)}}, {{"reply", QJsonValue::Null}});
        }
        const int view = OpenUpgrade();
        const QJsonObject reply = Ask(view, {{"CMD", "upgrade_package"}, {"SEQ", ++seq}, {"PACKAGE_VERSION", "01.02.0400"}});
        ASSERT_FALSE(reply.isEmpty()) << Text(Hub().Frames(view));
        EXPECT_NE(reply.value("ERROR").toString().toLower(), "success") << Text(reply);
        ASSERT_FALSE(Ask(view, {{"CMD", "get_device_status"}, {"SEQ", ++seq}}).isEmpty());
        EXPECT_EQ(Hub().Replies(view, seq - 1).size(), 1);
        // The battery was asked, and nothing of an upgrade reached the aircraft.
        bool asked = false;
        for (const QJsonObject &f : Received(aircraft, 11, 0))
            asked |= f.value("cmd_set").toInt() == 0x0D && f.value("cmd_id").toInt() == 0x02;
        EXPECT_TRUE(asked);
        for (const QJsonObject &f : aircraft.Sim().Received())
            EXPECT_FALSE(f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == 0x07) << "entered upgrade mode";
        // The level was weighed against the threshold once, or, unread, not at all.
        EXPECT_EQ(m_service.CountLogLines(verdict), verdictsBefore + (row.unreadable ? 0 : 1)) << m_service.Diagnose();
        aircraft.Unplug();
        ASSERT_FALSE(Hub().WaitEvent(m_general, "device_removal", m_arrivals).isEmpty());
    }
}

} // namespace
