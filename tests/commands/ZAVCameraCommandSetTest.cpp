// The camera's command set against the simulated camera (devsim_camera.py): the sensor-id and
// date-time requests, their replies, tries and time-outs; the clock under several host time
// zones; the camera-type push.
#include "ModuleHandlersFixture.h"
#include "ZAVCameraCommandSet.h"
#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVCameraCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 1);
const MODULE_ID kCamera(1, 0);
constexpr int kSet = 0x02;

// Callbacks that count into the tally, the record being the sensor-id text (its bytes).
Callbacks<zav_camera_get_sensor_id_rsp> SensorCounting(const T &tally)
{
    Callbacks<zav_camera_get_sensor_id_rsp> c;
    c.success = [tally](const zav_camera_get_sensor_id_rsp &r) {
        ++tally->successes;
        tally->code = 0;
        tally->hasRecord = true;
        tally->record = QByteArray(1, static_cast<char>(r.first)) + r.SensorId().toLatin1();
    };
    c.failure = [tally](int code, const zav_camera_get_sensor_id_rsp *r) {
        ++tally->failures;
        tally->code = code;
        tally->hasRecord = r != nullptr;
        tally->record = r ? QByteArray(1, static_cast<char>(r->first)) + r->SensorId().toLatin1() : QByteArray();
    };
    c.timeout = [tally] { ++tally->timeouts; };
    return c;
}

tagCAMERA_SET_DATE_TIME SomeClock()
{
    return tagCAMERA_SET_DATE_TIME::At(QDateTime(QDate(2025, 3, 9), QTime(8, 20, 7), Qt::UTC),
                                       QTimeZone("Asia/Kathmandu"));
}

using zavtest::ScopedTz;

class CameraSet : public modtest::HandlerSetTest
{
protected:
    void SetUp() override { StartSim({"camera"}); }
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kCamera, io, [] { return true; }); }
};

TEST_F(CameraSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    auto set = MakeSet();
    const Row<Set> dateTime{"SetDateTime", 0x54, "e90703090e05075901", 2, 1, 4, 5, 800, "54000000",
                            [](Set &s, const T &t) { s.SetDateTime(SomeClock(), Counting<int>(t)); }};
    RunRow(*set, dateTime, kSet, kHost, kCamera);
    const QJsonObject clock = Facts("camera", kCamera).value("clock").toObject();
    EXPECT_EQ(clock.value("year").toInt(), 2025);
    EXPECT_EQ(clock.value("zone_minutes").toInt(), 345);

    // The sensor id: its record is one byte long by the size check, the text comes after it.
    const auto sensorId = [&set](const T &t) {
        set->GetSensorId(tagCAMERA_GET_SENSOR_ID{}, SensorCounting(t), 5, 800);
    };
    ExpectGood(sensorId, 0xB5, kSet, kHost, kCamera, "00000000", 2, QByteArray("\x11SN1234567").toHex());
    ExpectSilence(sensorId, 0xB5, kSet, 5, 800);
    const auto once = [&set](const T &t) { set->GetSensorId(tagCAMERA_GET_SENSOR_ID{}, SensorCounting(t), 0, 800); };
    ExpectSilence(once, 0xB5, kSet, 0, 800);
}

// Replies of 0xB5 cut as the camera sent them: the text never beyond what came, nor beyond 32.
TEST_F(CameraSet, SensorIdReplies)
{
    auto set = MakeSet();
    const QByteArray text40 = QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
    struct Case
    {
        const char *name;
        QByteArray reply;    // hex
        int successes;
        int code;
        bool hasRecord;
        QByteArray record;    // first byte, then the text
    };
    const Case cases[] = {
        {"code alone", "00", 1, 0, true, QByteArray(1, '\0')},
        {"first byte only", "0033", 1, 0, true, "\x33"},
        {"five letters", "00aa05" + QByteArray("ABCDE").toHex(), 1, 0, true, "\xaa" "ABCDE"},
        {"longer reply than announced", "00aa03" + QByteArray("ABCDE").toHex(), 1, 0, true, "\xaa" "ABC"},
        {"shorter reply than announced", "00aa08" + QByteArray("ABC").toHex(), 1, 0, true, "\xaa" "ABC"},
        {"announced 40, cut to 32", "00aa28" + text40.toHex(), 1, 0, true, "\xaa" + text40.left(32)},
        {"empty reply", "", 0, 0, false, ""},
        {"error code alone", "07", 0, 7, true, "\x07"},
        {"error code and record", "07aa02" + QByteArray("AB").toHex(), 0, 7, true, "\xaa" "AB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto tally = Answered(
            [&set](const T &t) { set->GetSensorId(tagCAMERA_GET_SENSOR_ID{}, SensorCounting(t), 5, 800); }, 0xB5,
            kSet, c.reply);
        EXPECT_EQ(tally->Total(), 1) << tally->Describe();
        EXPECT_EQ(tally->successes, c.successes) << tally->Describe();
        EXPECT_EQ(tally->code, c.code);
        EXPECT_EQ(tally->hasRecord, c.hasRecord);
        EXPECT_EQ(tally->record.toHex(), c.record.toHex());
    }
}

TEST_F(CameraSet, DateTimeReplies)
{
    auto set = MakeSet();
    struct Case
    {
        const char *reply;
        int successes;
        int code;
        const char *record;    // nullptr: none
    };
    const Case cases[] = {
        {"00", 1, 0, "00000000"},
        {"07", 0, 7, nullptr},
        {"002a000000", 1, 0, "2a000000"},
        {"002a0000", 0, 0, nullptr},
        {"072a0000", 0, 7, nullptr},
        {"", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        const auto tally =
            Answered([&set](const T &t) { set->SetDateTime(SomeClock(), Counting<int>(t)); }, 0x54, kSet, c.reply);
        EXPECT_EQ(tally->Total(), 1) << tally->Describe();
        EXPECT_EQ(tally->successes, c.successes) << tally->Describe();
        EXPECT_EQ(tally->code, c.code);
        EXPECT_EQ(tally->hasRecord, c.record != nullptr);
        if (c.record) {
            EXPECT_EQ(tally->record.toHex(), QByteArray(c.record));
        }
    }
}

// The clock the camera gets: the local wall-clock time of the host's zone (TZ), and that zone's
// standard offset, daylight saving left out, in minutes truncated toward zero.
TEST_F(CameraSet, DateTimeFollowsTheHostZone)
{
    struct Case
    {
        const char *zone;
        const char *utc;
        const char *payload;
    };
    const Case cases[] = {
        {"Asia/Kathmandu", "2025-03-09T08:20:07", "e90703090e05075901"},    // UTC+5:45, no daylight saving
        {"Asia/Kathmandu", "2025-01-15T03:45:00", "e907010f091e005901"},
        {"Asia/Kathmandu", "2025-07-15T03:45:00", "e907070f091e005901"},
        {"America/St_Johns", "2025-01-15T13:00:00", "e907010f091e002eff"},  // UTC-3:30
        {"America/St_Johns", "2025-07-15T12:00:00", "e907070f091e002eff"},  // summer: UTC-2:30 on the clock
        {"America/St_Johns", "2025-03-09T16:35:07", "e90703090e05072eff"},  // the first day of summer time
        {"Europe/Berlin", "2025-01-15T08:30:00", "e907010f091e003c00"},
        {"Europe/Berlin", "2025-07-15T07:30:00", "e907070f091e003c00"},
        {"Europe/Berlin", "2025-03-30T00:59:59", "e907031e013b3b3c00"},     // the last second of winter time
        {"Europe/Berlin", "2025-03-30T01:00:00", "e907031e0300003c00"},     // the clock jumps to 03:00
        {"Europe/Berlin", "2024-12-31T23:30:00", "e9070101001e003c00"},     // already the new year
        {"Nowhere/Unknown", "2025-01-15T08:30:00", "e907010f081e000000"},   // unknown: UTC, as the C library
    };
    auto set = MakeSet();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
        const QDateTime instant = QDateTime::fromString(QString::fromLatin1(c.utc) + "Z", Qt::ISODate);
        ASSERT_TRUE(instant.isValid());
        ASSERT_EQ(instant.timeSpec(), Qt::UTC);
        // The zone handed in, as the clock of another zone would be asked for.
        EXPECT_EQ(cmdtest::HexOf(tagCAMERA_SET_DATE_TIME::At(instant, QTimeZone(c.zone))), QByteArray(c.payload));

        // The host's zone, as TZ sets it, on the wire to the camera.
        auto tally = std::make_shared<cmdtest::Tally>();
        {
            ScopedTz tz(c.zone);
            sim.ClearReceived();
            set->SetDateTime(tagCAMERA_SET_DATE_TIME::Local(instant), Counting<int>(tally));
        }
        ASSERT_TRUE(WaitWritten(kSet, 0x54, 1));
        EXPECT_EQ(LastFrame(kSet, 0x54).value("payload").toString(), QString(c.payload));
        ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
        EXPECT_EQ(tally->successes, 1) << tally->Describe();
    }
    EXPECT_EQ(StoredLinesOf("tagCAMERA_SET_DATE_TIME",
                            "host time zone unknown, camera clock set in UTC | TZ: Nowhere/Unknown"),
              1);
}

// Now() is the host's clock at the call: its fields are the local time of the TZ zone.
TEST_F(CameraSet, NowIsTheLocalClock)
{
    for (const char *zone : {"Asia/Kathmandu", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        ScopedTz tz(zone);
        const QDateTime before = QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone(zone));
        const tagCAMERA_SET_DATE_TIME now = tagCAMERA_SET_DATE_TIME::Now();
        const QDateTime after = QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone(zone));
        const QDateTime read(QDate(now.year.Value(), now.month, now.day), QTime(now.hour, now.minute, now.second));
        const QTime b = before.time();
        const QDateTime from(before.date(), QTime(b.hour(), b.minute(), b.second()));
        const QDateTime to(after.date(), after.time());
        EXPECT_LE(from, read);
        EXPECT_LE(read, to);
        EXPECT_EQ(now.zoneMinutes.Value(), std::string(zone) == "Asia/Kathmandu" ? 345 : -210);
    }
}

TEST_F(CameraSet, ASetGoneRightAfterSendingStillEndsItsRequest)
{
    auto answered = std::make_shared<cmdtest::Tally>();
    MakeSet()->GetSensorId(tagCAMERA_GET_SENSOR_ID{}, SensorCounting(answered), 5, 800);
    ASSERT_TRUE(zavtest::WaitFor([&] { return answered->Total() > 0; }));
    EXPECT_EQ(answered->successes, 1);
    EXPECT_EQ(answered->record, QByteArray("\x11SN1234567"));

    ExpectSilence([this](const T &t) { MakeSet()->SetDateTime(SomeClock(), Counting<int>(t)); }, 0x54, kSet, 5, 800);
}

// A caller gone before the answer (its token revoked) hears nothing: neither the reply nor the
// time-out reaches its callbacks, and its silent request is not written again.
TEST_F(CameraSet, AnOwnerGoneHearsNothing)
{
    sim.Rule(QJsonObject{{"cmd_set", kSet}, {"cmd_id", 0xB5}}, QJsonObject{{"reply", QJsonValue::Null}});
    ZAVLifeToken owner;
    auto set = std::make_unique<Set>(kHost, kCamera, io, owner.Watch().Hook());
    // No event is handled between the sends and the revocation.
    auto answered = std::make_shared<cmdtest::Tally>();
    set->SetDateTime(SomeClock(), Counting<int>(answered));
    auto silent = std::make_shared<cmdtest::Tally>();
    set->GetSensorId(tagCAMERA_GET_SENSOR_ID{}, SensorCounting(silent), 1, 800);
    owner.Revoke();

    // The reply to the clock was written before the marker, and is handled before it.
    ASSERT_TRUE(WaitWritten(kSet, 0xB5, 1));
    Barrier();
    PushThenMark(PushFrame(kSet, 0x81, "", QJsonArray{1, 0}));
    for (int i = 0; i < 4; ++i)
        Tick(801);
    Barrier();
    QCoreApplication::processEvents();
    EXPECT_EQ(Written(kSet, 0xB5), 1) << "a request nobody listens to is not written again";
    EXPECT_EQ(answered->Total(), 0) << answered->Describe();
    EXPECT_EQ(silent->Total(), 0) << silent->Describe();
}

// Push 0x80: a 64-byte record whose byte 33 is the camera type. The set reports a change only.
TEST_F(CameraSet, CameraTypePush)
{
    auto set = MakeSet();
    QList<int> seen;
    QObject::connect(set.get(), &Set::sigCameraTypeChanged, [&](ZAV_CAMERA_TYPE type) {
        seen << type;
        EXPECT_EQ(set->GetCameraType(), static_cast<uint32_t>(type));    // stored before the signal
    });
    const auto record = [](int type, int size) {
        QByteArray bytes(size, '\x5a');
        if (size > 33)
            bytes[33] = static_cast<char>(type);
        return bytes.toHex();
    };
    const QJsonArray camera{1, 0};
    struct Case
    {
        const char *name;
        QJsonObject frame;
        QList<int> raised;
        uint32_t stored;
    };
    const Case cases[] = {
        {"first report is the initial 0xFF", PushFrame(kSet, 0x80, record(0xFF, 64), camera), {}, 0xFF},
        {"33 bytes: short", PushFrame(kSet, 0x80, record(3, 33), camera), {}, 0xFF},
        {"34 bytes: exact", PushFrame(kSet, 0x80, record(3, 34), camera), {3}, 3},
        {"same type again", PushFrame(kSet, 0x80, record(3, 64), camera), {}, 3},
        {"80 bytes: long", PushFrame(kSet, 0x80, record(5, 80), camera), {5}, 5},
        {"from another module", PushFrame(kSet, 0x80, record(6, 64), QJsonArray{3, 0}), {6}, 6},
        {"to another host endpoint", PushFrame(kSet, 0x80, record(7, 64), camera, QJsonArray{2, 3}), {7}, 7},
        {"to a module, not the host", PushFrame(kSet, 0x80, record(8, 64), camera, QJsonArray{4, 0}), {}, 7},
        {"other command id", PushFrame(kSet, 0x81, record(9, 64), camera), {}, 7},
        {"empty", PushFrame(kSet, 0x80, "", camera), {}, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        PushThenMark(c.frame);
        EXPECT_EQ(seen, c.raised);
        EXPECT_EQ(set->GetCameraType(), c.stored);
    }
    EXPECT_EQ(StoredLinesOf("ZAVCameraCommandSet", "push too short, dropped | cmd_id: 128, bytes: 33, needs: 34"), 1);
    EXPECT_EQ(StoredLinesOf("ZAVCameraCommandSet", "push too short, dropped | cmd_id: 128, bytes: 0, needs: 34"), 1);

    // No push is acknowledged.
    Barrier();
    for (const QJsonObject &f : sim.Received())
        EXPECT_NE(f.value("cmd_set").toInt(), kSet);
}

} // namespace
