// The SDK usage event tracker against the simulated aircraft (devsim_sdk.py on a pseudo-terminal:
// consent status, the pushes the tests send and the acknowledgements that come back) and the
// recording server over HTTPS, which checks the posts' "appid" and MD5 signature.
#include "PeripheralSetFixture.h"
#include "WebCalls.h"
#include "ZAVKeyStore.h"
#include "ZAVSdkEventTrack.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

#include <sys/stat.h>

using namespace webtest;

namespace {

// Checks the whole path of a usage event: a test builds a push as hex text, the simulated module
// sends it, the tracker acknowledges and queues it, and the recorder shows what was posted. The
// free functions lay out the wire bytes, and the fixture's methods send them and collect the
// acknowledgements. The trackers leave their caches on disk and the recorder is shared, so each
// set-up wipes the data folder, the script and the records before a tracker is made. Later tests
// cover time texts, retries, shutdown, consent requests and the heartbeat.
const MODULE_ID kHost(10, 0);
const MODULE_ID kSdk(17, 4);
constexpr int kSet = 0x49;
const char *const kPath = "/api/report/web";
const char *const kAppId = "sdkApp1";
const char *const kEventKey = "evk-7781-test";

// Gives the low bytes of value as hex, least significant first: Le(0x0301, 2) is "0103" and Le(40,
// 4) is "28000000". Higher bits that do not fit in the given width are dropped.
QByteArray Le(uint32_t value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>(value >> (8 * i)));
    return out.toHex();
}

// Text longer than width is cut and shorter text is filled with zero bytes, so the result is 2 *
// width hex digits. A text of exactly width bytes has no zero after it, which the 32-letter app
// name relies on later.
QByteArray Padded(const QByteArray &text, int width)
{
    QByteArray out = text.left(width);
    out.append(QByteArray(width - out.size(), '\0'));
    return out.toHex();
}

// 2021-03-07T05:03:04.
constexpr uint32_t kTime = 0x52672864;

// The block is 4 + 26 + 16 + 32 = 78 bytes, the length that most batches here declare. Its first
// four bytes come back in the posted JSON as sdk_type 1, is_debug 0, product_type 0x3a and
// platform_type 2.
QByteArray Descriptor(const QByteArray &appName = "Survey app")
{
    return "01003a02" + Padded("4.16.4", 26) + QByteArray("0123456789abcdef").toHex() + Padded(appName, 32);
}

// One event is 4 + 2 + 2 + 4 = 12 bytes. A negative value goes as its two's complement, so -5 is
// sent as "fbffffff".
QByteArray Item(uint16_t action, uint16_t key, int32_t value)
{
    return Le(kTime, 4) + Le(action, 2) + Le(key, 2) + Le(static_cast<uint32_t>(value), 4);
}

// The length and the count are passed in, not measured from rest, so that a test can declare more
// than it sends. The length has one byte, hence at most 255.
QByteArray Batch(int descriptorLength, int count, const QByteArray &rest)
{
    return "01" + Le(static_cast<uint32_t>(descriptorLength), 1) + Le(static_cast<uint32_t>(count), 2) + rest;
}

// The outer key is the high byte of an event number and "index" its low byte: 0x0301 is entry 1 of
// group 3, and key 0x0302 is "speed". The text is 127 bytes long, so blocks of 40 make four, the
// last of 7 bytes.
const QByteArray kTable = R"({"data":{"3":{"type_list":[{"index":1,"name":"takeoff"}],)"
                          R"("key_list":[{"index":1,"name":"height"},{"index":2,"name":"speed"}]}}})";

class SdkTrackTest : public modtest::PeripheralSetTest
{
protected:
    void SetUp() override
    {
        QStandardPaths::setTestModeEnabled(true);
        // Both cache files live in this folder. Left in place, batches saved by an earlier test
        // would be loaded by the next tracker and upset the queue counts.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).removeRecursively();
        ASSERT_TRUE(Servers::Get().ok);
        ZAVKeyStore::SetOverride("report_base_url", Servers::Get().recorder.Url("").toUtf8());
        ZAVKeyStore::SetOverride("sdk_event_app_id", kAppId);
        ZAVKeyStore::SetOverride("sdk_event_sign_key", kEventKey);
        // Until a test says otherwise the service never answers, so batches stay queued.
        Script(QJsonObject{{"mode", "stall"}});
        Servers::Get().recorder.ClearRecords();
        PeripheralSetTest::SetUp();
        // The attribute is filled after the base set-up because io is the base fixture's link. The
        // version text set here is what the posts must carry as product_firmware_version.
        attribute.sender = kHost;
        attribute.cmd_io = io;
        attribute.version.text = "01.02.0300";
    }
    void TearDown() override
    {
        PeripheralSetTest::TearDown();
        // The overrides are set through static calls and do not end with the fixture object, so
        // each is replaced by an empty value here.
        for (const char *key : {"report_base_url", "sdk_event_app_id", "sdk_event_sign_key"})
            ZAVKeyStore::SetOverride(key, QByteArray());
    }
    // Replaces the recorder's whole script with an answer for the report path alone; it can be
    // called again in mid-test to change how the next posts are answered.
    static void Script(const QJsonObject &answer) { Servers::Get().recorder.SetScript(QJsonObject{{kPath, answer}}); }
    // The body tells the tracker that the batch was taken, while the "report" part gives the
    // recorder the id and key to check the post against.
    static QJsonObject Accepting()
    {
        return QJsonObject{{"body", "{\"success\":true}"},
                           {"report", QJsonObject{{"appid", kAppId}, {"md5_key", kEventKey}}}};
    }

    // Sends a push and returns the acknowledgement payloads of that command that came back.
    QStringList PushAcked(int cmdId, const QByteArray &payloadHex, int seq = 0x0300)
    {
        // Old frames are cleared first so that only this push's acknowledgements are counted.
        // Heard then waits until the host has read the push, and Barrier until the simulator has
        // the host's answer; without them an empty list could just mean "not yet".
        sim.ClearReceived();
        Push(kSet, cmdId, payloadHex, modtest::Ep(kSdk), seq);
        Heard();
        Barrier();
        QStringList out;
        for (const QJsonObject &ack : Acks(kSet, cmdId))
            out << ack.value("payload").toString();
        return out;
    }
    // The table file in blocks of at most chunk bytes, then its end record with digest.
    QStringList SendTable(const QByteArray &file, const QByteArray &digest, int chunk = 40)
    {
        // A transfer is a start record (01), blocks (02, offset, length, bytes) and an end record
        // (03, 33 zero bytes, 16 digest bytes). The acknowledgements are gathered in that order,
        // so last() is the verdict on the digest.
        QStringList acks = PushAcked(0x0E, "01");
        for (int at = 0; at < file.size(); at += chunk) {
            const QByteArray part = file.mid(at, chunk);
            acks += PushAcked(0x0E, "02" + Le(at, 4) + Le(part.size(), 4) + part.toHex());
        }
        acks += PushAcked(0x0E, "03" + QByteArray(33, '\0').toHex() + digest.toHex());
        return acks;
    }
    static QByteArray Md5(const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Md5); }
    // A file that is missing, empty or not JSON gives an empty array, the same as a cache with no
    // batches. Each element is one batch, itself an array of events.
    static QJsonArray CacheFile()
    {
        QFile f(ZAVSdkEventTrack::EventCachePath());
        f.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(f.readAll()).object().value("cache").toArray();
    }
    // Only the permission bits are kept. A missing file gives -1, so a comparison with 0600 also
    // proves that the file exists.
    static int Mode(const QString &path)
    {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }

    TrustTestCa trust;
    tagDEVICE_ATTRIBUTE attribute;
};

TEST_F(SdkTrackTest, EventBatchesAreReadWithinTheirBytesAndAcknowledged)
{
    ZAVSdkEventTrack track(attribute);
    const QByteArray two = Item(0x0301, 0x0301, 7) + Item(0x0301, 0x0302, -5);
    const struct
    {
        // In an acknowledgement the first byte is the result and the next two are the number of
        // items taken, low byte first: "000200" is success with two items. A batch whose sizes do
        // not fit gives 02, and an unknown kind such as 7 gives 01. In the short case, 46 hex
        // digits are 23 of the 24 item bytes. The case with a 90-byte info block shows that items
        // start after the declared length, not at a fixed 78.
        const char *name;
        QByteArray payload;
        QString ack; // empty: none
        size_t queued;
    } cases[] = {
        {"two items", Batch(78, 2, Descriptor() + two), "000200", 1},
        {"one spare byte passes", Batch(78, 2, Descriptor() + two + "ff"), "000200", 1},
        {"one byte short", Batch(78, 2, Descriptor() + two.left(46)), "020000", 0},
        {"count past the data", Batch(78, 40, Descriptor() + two), "020000", 0},
        {"info block past the data", Batch(200, 1, Descriptor()), "020000", 0},
        {"header cut", "0150", "020000", 0},
        {"no items", Batch(78, 0, Descriptor()), "", 0},
        {"empty", "", "", 0},
        {"kind 0", "00", "000000", 0},
        {"kind 2", "02ffffff", "000000", 0},
        {"kind 7", "07", "010000", 0},
        {"long info block", Batch(90, 1, Descriptor() + QByteArray(12, '\x11').toHex() + Item(1, 1, 1)), "000100", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The stalled server keeps accepted batches queued from one case to the next, so each case
        // is judged by the growth of the queue and not by its size.
        const size_t before = track.QueuedBatches();
        const QStringList acks = PushAcked(0x0F, c.payload, 0x0777);
        if (c.ack.isEmpty())
            EXPECT_TRUE(acks.isEmpty());
        else
            EXPECT_EQ(acks, QStringList{c.ack});
        EXPECT_EQ(track.QueuedBatches() - before, c.queued);
    }
}

TEST_F(SdkTrackTest, TableNamesTheEventsAndBadChunksAreRefused)
{
    ZAVSdkEventTrack track(attribute);
    const struct
    {
        // The wrapping case declares 0xFFFFFFFF bytes: added to the 9-byte block header in 32 bits
        // that gives 8, which would seem to fit the 13-byte push. The end record case has 41 bytes
        // where a whole one has 50.
        const char *name;
        QByteArray payload;
        QString ack;
    } refused[] = {
        {"block longer than its push", "02" + Le(0, 4) + Le(9, 4) + QByteArray("abcd").toHex(), "e0"},
        {"block length wraps", "02" + Le(0, 4) + Le(0xFFFFFFFF, 4) + QByteArray("abcd").toHex(), "e0"},
        {"block header cut", "020000", "e0"},
        {"end record short", "03" + QByteArray(40, '\0').toHex(), "e0"},
        {"unknown kind", "09", "e0"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PushAcked(0x0E, c.payload), QStringList{c.ack});
        EXPECT_TRUE(track.TableBuffer().isEmpty());
    }

    // Digest over another file: the buffer is emptied and no names come.
    QStringList acks = SendTable(kTable, Md5("other"));
    // e3 marks a digest that does not match, as opposed to e0 for a malformed record.
    EXPECT_EQ(acks.last(), "e3");
    EXPECT_TRUE(track.TableBuffer().isEmpty());
    EXPECT_TRUE(track.ActionName(0x0301).isEmpty());

    acks = SendTable(kTable, Md5(kTable));
    QStringList expected{"00"};
    // Each accepted block is answered with 00 and its own offset, here 0, 40, 80 and 120; the
    // start and end records are answered with 00 alone.
    for (int at = 0; at < kTable.size(); at += 40)
        expected << "00" + QString::fromLatin1(Le(at, 4));
    expected << "00";
    EXPECT_EQ(acks, expected);
    EXPECT_EQ(track.ActionName(0x0301), "takeoff");
    EXPECT_EQ(track.KeyName(0x0301), "height");
    EXPECT_EQ(track.KeyName(0x0302), "speed");

    // A batch now carries the names; unknown keys give empty texts.
    Script(Accepting());
    ASSERT_EQ(PushAcked(0x0F, Batch(78, 2, Descriptor(QByteArray(32, 'N')) + Item(0x0301, 0x0302, -5) +
                                               Item(0x0999, 0x0888, 9))),
              QStringList{"000200"});
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    const QJsonObject record = Servers::Get().recorder.Records().first().toObject();
    const QByteArray body = QByteArray::fromHex(record.value("body_hex").toString().toLatin1());
    // Parsing the body and writing it again must give the same bytes, which pins the indented
    // layout and the sorted keys of Qt's JSON writer, not only the content.
    EXPECT_EQ(body, QJsonDocument::fromJson(body).toJson(QJsonDocument::Indented));
    const QJsonArray events = QJsonDocument::fromJson(body).array();
    ASSERT_EQ(events.size(), 2);
    const QJsonObject productLine{{"sdk_type", 1}, {"sdk_version", "4.16.4"}, {"is_debug", 0},
                                  {"product_firmware_version", "01.02.0300"}, {"product_type", 0x3a},
                                  {"platform_type", 2}, {"app_key", "0123456789abcdef"}};
    // The name fills all 32 bytes of its field with no zero at the end, so the reader has to stop
    // at the field's width.
    const QString name(32, 'N');
    // The value is stored under the name of its key, so the member "speed" holds -5, and the
    // action name appears both in event_value and as the type.
    EXPECT_EQ(events[0].toObject(),
              (QJsonObject{{"generic", QJsonObject{{"product_line_type", "sdk"}}},
                           {"product_line", productLine},
                           {"product", QJsonObject{{"speed", -5},
                                                   {"event_value", QJsonObject{{"app_name", name}, {"action", "takeoff"}}}}},
                           {"type", "takeoff"},
                           {"data_source", "KV2"},
                           {"time", "2021-03-07T05:03:04"},
                           {"app_version", "2.0.4"}}));
    const QJsonObject unknown = events[1].toObject();
    EXPECT_EQ(unknown.value("type").toString(), "");
    // With no name for key 0x0888 the value is not lost: it sits under the empty member name.
    EXPECT_EQ(unknown.value("product").toObject().value("").toInt(), 9);
    EXPECT_EQ(unknown.value("product").toObject().value("event_value").toObject().value("action").toString(), "");
}

TEST_F(SdkTrackTest, TimeTextKeepsThePackedFields)
{
    // From the top bit down the fields are 7 bits of year since 1980, 4 of month, 5 of day, 5 of
    // hour, 6 of minute and 5 of second. 0x5267 gives 41, 3 and 7, and 0x2864 gives 5, 3 and 4.
    // The seconds are not doubled, and fields out of range, such as month 15, are printed as they
    // are.
    EXPECT_EQ(ZAVSdkEventTrack::TimeText(0x52672864), "2021-03-07T05:03:04");
    EXPECT_EQ(ZAVSdkEventTrack::TimeText(0), "1980-00-00T00:00:00");
    EXPECT_EQ(ZAVSdkEventTrack::TimeText(0xFFFFFFFF), "2107-15-31T31:63:31");
}

TEST_F(SdkTrackTest, CachedTableMakesTheFirstTransferFailOnce)
{
    ASSERT_TRUE(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)));
    {
        QFile f(ZAVSdkEventTrack::MapCachePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kTable);
    }
    {
        ZAVSdkEventTrack track(attribute);
        EXPECT_EQ(track.TableBuffer(), kTable);
        EXPECT_TRUE(track.ActionName(0x0301).isEmpty()); // loaded, not parsed
        // The bytes loaded from the cache are still in the buffer when the first transfer arrives,
        // and its digest does not match. That failure empties the buffer, so the same transfer
        // sent again succeeds.
        EXPECT_EQ(SendTable(kTable, Md5(kTable)).last(), "e3");
        EXPECT_EQ(SendTable(kTable, Md5(kTable)).last(), "00");
        EXPECT_EQ(track.ActionName(0x0301), "takeoff");
    }
    // Read only after the tracker's scope has ended, so this is the state that it leaves behind.
    // The mode must be 0600 whatever mode the plain QFile above gave the file.
    QFile f(ZAVSdkEventTrack::MapCachePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), kTable);
    EXPECT_EQ(Mode(ZAVSdkEventTrack::MapCachePath()), 0600);
}

TEST_F(SdkTrackTest, BatchesReachTheServerSignedOnceEach)
{
    Script(Accepting());
    ZAVSdkEventTrack track(attribute);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(PushAcked(0x0F, Batch(78, 1, Descriptor() + Item(1, 1, i))), QStringList{"000100"});
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(3));
    // A post is recorded before its answer has been handled, so the third record alone does not
    // prove that the queue is done. Waiting for it to empty lets the count below catch a batch
    // that was posted twice.
    ASSERT_TRUE(zavtest::WaitFor([&]() { return track.QueuedBatches() == 0; }, 30000));
    const QJsonArray records = Servers::Get().recorder.Records();
    ASSERT_EQ(records.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject r = records[i].toObject();
        EXPECT_EQ(r.value("method").toString(), "POST");
        EXPECT_EQ(r.value("target").toString(), kPath);
        const QJsonArray events =
            QJsonDocument::fromJson(QByteArray::fromHex(r.value("body_hex").toString().toLatin1())).array();
        // No table was sent in this test, so the value is under the empty name. It equals the
        // push's number, which proves that batches are posted in the order they came.
        EXPECT_EQ(events[0].toObject().value("product").toObject().value("").toInt(), i);
    }
}

TEST_F(SdkTrackTest, RefusedBatchIsPostedThreeTimesThenDropped)
{
    Script(QJsonObject{{"body", "{\"success\":false}"}});
    ZAVSdkEventTrack track(attribute);
    ASSERT_EQ(PushAcked(0x0F, Batch(78, 1, Descriptor() + Item(1, 1, 1))), QStringList{"000100"});
    // An empty queue here means given up, not delivered: the server refuses each post, and the
    // batch leaves the queue after the third.
    ASSERT_TRUE(zavtest::WaitFor([&]() { return track.QueuedBatches() == 0; }, 30000));
    EXPECT_EQ(Servers::Get().recorder.Records().size(), 3);
}

TEST_F(SdkTrackTest, ShutdownAbortsThePostAndCachesOwnerOnlyAcrossTwoAircraft)
{
    // A: two batches, the first stuck in a post that never ends; destruction must not wait for it.
    auto a = std::make_unique<ZAVSdkEventTrack>(attribute);
    PushAcked(0x0F, Batch(78, 1, Descriptor("A") + Item(1, 1, 1)));
    PushAcked(0x0F, Batch(78, 1, Descriptor("A") + Item(1, 1, 2)));
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    a.reset();
    QJsonArray cached = CacheFile();
    // The batch whose post was under way is saved along with the waiting one, and it stays first.
    ASSERT_EQ(cached.size(), 2);
    EXPECT_EQ(cached[0].toArray()[0].toObject().value("product").toObject().value("").toInt(), 1);
    EXPECT_EQ(Mode(ZAVSdkEventTrack::EventCachePath()), 0600);
    EXPECT_EQ(Mode(ZAVSdkEventTrack::MapCachePath()), 0600);

    // B (another aircraft, on a link of its own) loads both and empties the file; C, made while B
    // lives, loads nothing.
    tagDEVICE_ATTRIBUTE second = attribute;
    // With a link of its own, B does not get the pushes sent on the fixture's io, so the batch
    // pushed below reaches C alone.
    second.cmd_io = std::make_shared<ZAVCmdIo>();
    auto b = std::make_unique<ZAVSdkEventTrack>(second);
    EXPECT_EQ(b->QueuedBatches(), 2u);
    // Loading takes the batches out of the file, which is why a second tracker cannot load and
    // post them again.
    EXPECT_TRUE(CacheFile().isEmpty());
    auto c = std::make_unique<ZAVSdkEventTrack>(attribute);
    EXPECT_EQ(c->QueuedBatches(), 0u);
    PushAcked(0x0F, Batch(78, 1, Descriptor("C") + Item(1, 1, 3)));
    EXPECT_EQ(c->QueuedBatches(), 1u);
    // Both save: C's batch is not overwritten by B's, and none is doubled.
    c.reset();
    b.reset();
    cached = CacheFile();
    QList<int> values;
    for (const QJsonValue &batch : cached)
        values << batch.toArray()[0].toObject().value("product").toObject().value("").toInt();
    // The order in the file depends on which tracker saved first, so the values are sorted and
    // only the set is compared.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (QList<int>{1, 2, 3}));

    // The next tracker posts each exactly once.
    Servers::Get().recorder.ClearRecords();
    Script(Accepting());
    ZAVSdkEventTrack d(attribute);
    ASSERT_TRUE(zavtest::WaitFor([&]() { return d.QueuedBatches() == 0; }, 30000));
    // The server now accepts, so three batches make three posts; a batch saved twice would show up
    // as a fourth.
    EXPECT_EQ(Servers::Get().recorder.Records().size(), 3);
}

TEST_F(SdkTrackTest, ConsentStatusIsRelayed)
{
    Facts("sdk", kSdk, QJsonObject{{"auth_status", 2}});
    ZAVSdkEventTrack track(attribute);
    QList<QJsonObject> replies;
    const auto record = [&](const QJsonObject &r) { replies << r; };
    // The clock moves only once the module's answers are in: the simulator has every request
    // (Barrier) and the host has read everything it sent back (Heard), so a reply still on the
    // line is never overtaken by a time-out.
    const auto settle = [&](int n) {
        // At most eight rounds, or 6.4 seconds of the hand-held clock. A round in which the answer
        // has arrived does not move the clock.
        for (int i = 0; i < 8 && replies.size() < n; ++i) {
            Barrier();
            Heard();
            if (replies.size() < n)
                Tick(800);
        }
    };

    track.GetAuthStatus(record);
    settle(1);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 2}}}}));

    const struct
    {
        // The request is a zero byte and then the low byte of the status: 0x105 goes out as
        // "0005", and a missing status as 0. The reply still echoes the caller's object unchanged,
        // so VALUE keeps 0x105.
        const char *name;
        QJsonObject value;
        QString request;
    } sets[] = {{"status 1", QJsonObject{{"status", 1}}, "0001"},
                {"no status", QJsonObject{}, "0000"},
                {"high bits dropped", QJsonObject{{"status", 0x105}}, "0005"}};
    for (const auto &s : sets) {
        SCOPED_TRACE(s.name);
        replies.clear();
        sim.ClearReceived();
        track.SetAuthStatus(s.value, record);
        settle(1);
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}, {"VALUE", s.value}}));
        EXPECT_EQ(LastFrame(kSet, 0x0D).value("payload").toString(), s.request);
    }

    replies.clear();
    // The module now refuses the command with code 0x21, which must reach the caller as
    // ERROR_SUB_CODE.
    Facts("sdk", kSdk, QJsonObject{{"fail_0d", 0x21}});
    track.GetAuthStatus(record);
    settle(1);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0x21},
                                       {"ERROR_STEP_CODE", 1}}));
}

TEST_F(SdkTrackTest, SilentAircraftTimesOutAndAGoneTrackerAnswersNothing)
{
    sim.Rule(QJsonObject{{"cmd_set", kSet}, {"cmd_id", 0x0D}, {"ack", false}}, QJsonObject{{"reply", QJsonValue::Null}});
    // Declared outside the tracker's scope because both callbacks hold a reference to it, and a
    // late call after the tracker's end must still be countable.
    QList<QJsonObject> replies;
    {
        ZAVSdkEventTrack track(attribute);
        track.SetAuthStatus(QJsonObject{{"status", 1}}, [&](const QJsonObject &r) { replies << r; });
        for (int i = 0; i < 12 && replies.isEmpty(); ++i) {
            Barrier();
            Tick(1000);
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(replies.size(), 1);
        // A time-out has sub code 0. The default of -1 tells that apart from a reply that lacks
        // the member.
        EXPECT_EQ(replies[0].value("ERROR_SUB_CODE").toInt(-1), 0);
        // This request is still open when the scope ends. The clock then runs for another 12
        // seconds, and the count must stay at the one reply from before.
        track.GetAuthStatus([&](const QJsonObject &r) { replies << r; });
        Barrier();
    }
    for (int i = 0; i < 12; ++i) {
        Tick(1000);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(replies.size(), 1);
}

TEST_F(SdkTrackTest, HeartbeatRunsOnlyWhileEnabled)
{
    ZAVSdkEventTrack track(attribute);
    const auto beats = [&]() {
        Barrier();
        int n = 0;
        // Command 0x0E also exists in the SDK set, where it carries the table, so the set and the
        // receiver are compared as well.
        for (const QJsonObject &f : sim.Received())
            n += f.value("cmd_set").toInt() == 0x00 && f.value("cmd_id").toInt() == 0x0E &&
                 f.value("receiver").toArray() == modtest::Ep(kSdk);
        return n;
    };
    Tick(3000);
    EXPECT_EQ(beats(), 0);
    track.EnableHeartbeat(true);
    track.EnableHeartbeat(true); // no second timer
    for (int i = 0; i < 3; ++i)
        Tick(1000);
    // Three ticks of one second give three beats; a second timer from the repeated call would have
    // made six. The received frames are not cleared, so the count must still be 3 after the
    // heartbeat is switched off.
    EXPECT_EQ(beats(), 3);
    track.EnableHeartbeat(false);
    Tick(3000);
    EXPECT_EQ(beats(), 3);
}

} // namespace
