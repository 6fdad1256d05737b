// The aircraft plug-in end to end: the real service program with ZAVUavService.so in its folder, a
// simulated aircraft on the extra serial port, and the front end on the aircraft's upgrade view
// from the service's own browser. Each journey is what a user does from the front end; what the
// aircraft received is read back from the simulator, what the front end heard from the hub.
#include "UavServiceRig.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace uavtest;

namespace {

const char kAircraft[] = "tav";
// The module the aircraft upgrades over the V1 dialogue: its flight controller.
const int kModuleType = 3;
const int kModuleIndex = 6;

std::string Text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string Text(const QList<QJsonObject> &list)
{
    std::string out;
    for (const QJsonObject &o : list)
        out += Text(o) + "\n";
    return out;
}

QByteArray Image(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xFF);
    return data;
}

// The last frames the aircraft received, for a failure's message.
std::string Trace(Aircraft &aircraft, int last = 40)
{
    const QList<QJsonObject> rx = aircraft.Sim().Received();
    std::string out = "aircraft received:";
    for (int i = std::max(0, int(rx.size()) - last); i < rx.size(); ++i) {
        const QJsonObject &f = rx.at(i);
        out += QStringLiteral(" %1/%2%3@%4.%5")
                   .arg(f.value("cmd_set").toInt(), 2, 16, QChar('0'))
                   .arg(f.value("cmd_id").toInt(), 2, 16, QChar('0'))
                   .arg(f.value("ack").toBool() ? "a" : "")
                   .arg(f.value("receiver").toArray().at(0).toInt())
                   .arg(f.value("receiver").toArray().at(1).toInt())
                   .toStdString();
    }
    out += "\nsimulator: " + QJsonDocument(aircraft.Command({{"cmd", "stats"}})).toJson(QJsonDocument::Compact).toStdString();
    for (const QJsonObject &f : rx)
        if (f.value("cmd_id").toInt() == 7) {
            out += "\nfirst 0x07: " + QJsonDocument(f).toJson(QJsonDocument::Compact).toStdString();
            break;
        }
    return out + "\nsimulator errors: " + aircraft.Sim().StdErr().right(3000).toStdString() + "\n";
}

class UavJourneys : public ::testing::Test
{
protected:
    // The battery threshold of the product comes from the application folder's config.xml.
    void StartService(const QString &timeZone, int threshold = 50)
    {
        ASSERT_TRUE(m_service.InstallPlugin(QStringLiteral(ZAV_UAV_PLUGIN), QStringLiteral("ZAVUavService.so")));
        m_service.SetKey(QStringLiteral("uav_supported_aircraft"), QString::fromLatin1(kAircraft));
        ASSERT_TRUE(m_service.WriteAppFile(
            QStringLiteral("config.xml"),
            QStringLiteral("<zav_velmar><product type=\"%1\"><power_threshold>%2</power_threshold></product></zav_velmar>\n")
                .arg(QString::fromLatin1(kAircraft))
                .arg(threshold)
                .toUtf8()));
        ASSERT_TRUE(m_service.Start({{"TZ", timeZone}})) << m_service.Errors().toStdString();
        // Discovery starts after the plug-ins are loaded.
        ASSERT_TRUE(m_service.WaitLogLine("following the extra serial port")) << m_service.Diagnose();
        ASSERT_FALSE(m_service.HasLogLine("load ZAVUavService.so failed")) << m_service.Diagnose();
        m_general = m_service.Open(QStringLiteral("/general"));
        ASSERT_GE(m_general, 0);
    }
    void TearDown() override
    {
        if (m_service.Process().state() == QProcess::Running)
            EXPECT_TRUE(m_service.Stop()) << m_service.Errors().toStdString();
        EXPECT_FALSE(m_service.Errors().contains("ERROR: AddressSanitizer")) << m_service.Errors().toStdString();
    }

    FrontEndHub &Hub() { return m_service.Hub(); }
    QString Key() const { return m_service.DeviceKey(); }

    // Plugs the aircraft and waits for its n-th arrival on the general view.
    QJsonObject Plug(Aircraft &aircraft, QJsonObject identity = QJsonObject())
    {
        identity.insert("name", kAircraft);
        EXPECT_TRUE(aircraft.Start(identity));
        return Arrival(++m_arrivals);
    }
    QJsonObject Arrival(int n)
    {
        return Hub().WaitEvent(m_general, QStringLiteral("device_arrival"), n).value("VALUE").toObject();
    }
    // Opens the aircraft's upgrade view; its first frame is the upgrading state.
    int OpenUpgrade(QJsonObject *first = nullptr)
    {
        const int view = m_service.Open(QStringLiteral("/upgrade/") + Key());
        EXPECT_GE(view, 0);
        const QJsonObject status = Hub().WaitEvent(view, QStringLiteral("device_upgrade_status"));
        if (first)
            *first = status;
        return view;
    }
    // A request and its one answer; a later request is the barrier behind which a second answer
    // to the first would have come.
    QJsonObject Ask(int view, QJsonObject request)
    {
        const QJsonValue seq = request.value("SEQ");
        Hub().Send(view, request);
        return Hub().WaitReply(view, seq);
    }
    QList<QJsonObject> Received(Aircraft &aircraft, int type, int index)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : aircraft.Sim().Received())
            if (f.value("receiver").toArray() == At(type, index) && !f.value("ack").toBool())
                out << f;
        return out;
    }

    UavService m_service;
    int m_general = -1;
    int m_arrivals = 0;
};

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
        if (row.check)
            EXPECT_EQ(Hub().Replies(view, row.request.value("SEQ")).size(), 1) << Text(row.request);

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

// A module written over the V1 dialogue from the front end: progress never goes back, one result,
// the image byte for byte in the module, and the new version after the module's reboot, which
// takes the whole aircraft off the line and back on a new terminal while its device object stays.
TEST_F(UavJourneys, ModuleUpgradeOverTheV1DialogueFromTheFrontEnd)
{
    StartService(QStringLiteral("Asia/Kathmandu"));
    Aircraft aircraft(m_service.Link());
    ASSERT_FALSE(Plug(aircraft, {{"upgradable", QJsonArray{At(kModuleType, kModuleIndex)}},
                                 {"version", 0x01020304}, {"new_version", 0x01020500}}).isEmpty());
    aircraft.Facts("upgrade", kModuleType, kModuleIndex, {{"block_size", 1000}, {"reboot_ms", 20}, {"back_ms", 300}});
    QTemporaryDir dir;
    const QString path = dir.path() + "/fc.bin";
    const QByteArray image = Image(96 * 1024 + 17, 5);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }

    int view = OpenUpgrade();
    Hub().Send(view, {{"CMD", "upgrade_path"}, {"SEQ", 1}, {"DEVICE", QString::number(kModuleType)},
                      {"DEVICE_INDEX", kModuleIndex}, {"DEVICE_FIRMWARE_TYPE", 0}, {"DEVICE_FIRMWARE_PATH", path}});
    // Mid-run the state is asked again: the run says it is on and sends its stage again.
    ASSERT_FALSE(Hub().WaitEventWhere(view, "upgrade_step", [](const QJsonObject &e) {
        return e.value("UPGRADE_STEP") == "data_transmission";
    }).isEmpty()) << Text(Hub().Frames(view)) << Trace(aircraft) << m_service.Diagnose(2000);
    const int stepsBefore = Hub().Events(view, "upgrade_step").size();
    const QJsonObject status = Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 2}});
    EXPECT_EQ(status.value("VALUE").toObject().value("status"), QJsonValue(true)) << Text(status);

    // The reboot: the aircraft leaves, the view with it; it comes back under the same key.
    ASSERT_TRUE(zavtest::WaitFor([&] { return aircraft.Returns() == 1; }, kWaitMs));
    const QJsonObject again = Arrival(++m_arrivals);
    ASSERT_FALSE(again.isEmpty());
    EXPECT_EQ(again.value("FILE").toString(), Key());
    QList<QJsonObject> steps = Hub().Events(view, "upgrade_step");
    QJsonObject first;
    const int reopened = OpenUpgrade(&first);
    QJsonObject finish = Hub().WaitEventWhere(reopened, "upgrade_step", [](const QJsonObject &e) {
        return e.value("UPGRADE_STEP") == "finish";
    });
    ASSERT_FALSE(finish.isEmpty()) << Text(Hub().Frames(reopened)) << m_service.Errors().toStdString();
    EXPECT_EQ(finish.value("UPGRADE_RESULT").toString(), "success") << Text(finish) << Trace(aircraft) << m_service.Diagnose(200);
    EXPECT_EQ(finish.value("NEW_VERSION").toObject().value("FIRMWARE").toString(), "01.02.05.00") << Text(finish);
    steps << Hub().Events(reopened, "upgrade_step");

    // Progress never went back; one result in all.
    int last = -1;
    int results = 0;
    for (const QJsonObject &e : steps) {
        if (e.value("UPGRADE_STEP") == "data_transmission") {
            const int progress = e.value("PROGRESS").toInt();
            EXPECT_GE(progress, last) << Text(steps);
            last = progress;
        }
        results += e.value("UPGRADE_STEP") == "finish" ? 1 : 0;
    }
    EXPECT_GT(int(steps.size()), stepsBefore);
    ASSERT_FALSE(Ask(reopened, {{"CMD", "get_device_status"}, {"SEQ", 3}}).isEmpty());
    EXPECT_EQ(results, 1) << Text(steps);
    const QJsonObject held = aircraft.Command({{"cmd", "upgrade_image"}, {"module", At(kModuleType, kModuleIndex)}});
    EXPECT_EQ(QByteArray::fromHex(held.value("hex").toString().toLatin1()), image);
    EXPECT_EQ(aircraft.Leaves(), 1);
}

} // namespace
