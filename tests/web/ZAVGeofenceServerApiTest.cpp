// The no-fly-zone database queries against the recording server, which recomputes their HMAC
// from the test key and refuses a wrong one, and the reply handling over every kind of answer.
#include "CloudCalls.h"
#include "LogRecords.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVUtils.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace webtest;

namespace {

const char *const kQueryPath = "/api/v3/geofence/query_update_for_onboard_static_data";
const char *const kStaticPath = "/api/v3/geofence/onboard_static_data";

// Reads the key store on each call, so the result follows an override that is in force at that
// moment.
QString TestKey() { return QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("geofence_sign_key"))); }

// Builds a scripted answer that also gives the server the key for recomputing the signature. The
// key is fixed when the answer is built, so overriding it later leaves the server with the earlier
// one.
QJsonObject Signed(const QString &body, int status = 200)
{
    return QJsonObject{{"body", body}, {"status", status}, {"geofence_key", TestKey()}};
}

class GeofenceTest : public CloudTest
{
};

// Sends each kind of query and lets the server check its signature, then compares the decoded
// values with those passed in. The last part signs with a wrong key and looks for the key in the
// log.
TEST_F(GeofenceTest, EachQueryIsSignedAndCarriesItsValuesInOrder)
{
    auto &recorder = Servers::Get().recorder;
    const QString answer = QStringLiteral("{\"status\":0,\"url\":\"https://x/p.bin\",\"version\":\"2.1\"}");
    recorder.SetScript(QJsonObject{{kQueryPath, Signed(answer)}, {kStaticPath, Signed(answer)}});
    const struct
    {
        const char *name;
        std::function<void(ZAVGeofenceServerApi &, ServerReplyCallback)> send;
        const char *path;
        // The values expected after decoding. "v 1&2=3" holds a space, an ampersand and an equals
        // sign, so it survives only if it is escaped in the query.
        QString version, timestamp;
        bool headers;
    } cases[] = {
        {"static data", [](ZAVGeofenceServerApi &a, ServerReplyCallback cb) { a.ApiGeofenceOnboardStaticData("01.00.03", "1767225600", cb); },
         kStaticPath, "01.00.03", "1767225600", false},
        {"query update", [](ZAVGeofenceServerApi &a, ServerReplyCallback cb) { a.ApiGeofenceQueryUpdate("v 1&2=3", "17", cb); },
         kQueryPath, "v 1&2=3", "17", false},
        {"with headers", [](ZAVGeofenceServerApi &a, ServerReplyCallback cb) { a.ApiGeofenceWithHeaders(77, "01.02.0300", "02.00", "1767225600", cb); },
         kQueryPath, "02.00", "1767225600", true},
        {"empty version and timestamp", [](ZAVGeofenceServerApi &a, ServerReplyCallback cb) { a.ApiGeofenceQueryUpdate("", "", cb); },
         kQueryPath, "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.ClearRecords();
        ZAVGeofenceServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        c.send(api, RecordServer(calls));
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        // The server recomputed the signature and accepted it.
        EXPECT_TRUE(calls->ok) << QJsonDocument(calls->result).toJson().toStdString();
        EXPECT_EQ(calls->result, QJsonDocument::fromJson(answer.toUtf8()).object());
        const QJsonObject record = LastRecord();
        EXPECT_EQ(record.value("method").toString(), "GET");
        EXPECT_EQ(record.value("path").toString(), QString::fromLatin1(c.path));
        const QString query = record.value("query").toString();
        // The order of the keys is part of the check, and the signature has to come last.
        EXPECT_EQ(QueryKeys(query), (QStringList{"version", "timestamp", "signature"}));
        EXPECT_EQ(QueryValue(query, "version"), c.version);
        EXPECT_EQ(QueryValue(query, "timestamp"), c.timestamp);
        const QString signature = QueryValue(query, "signature");
        // An HMAC-SHA256 is 32 bytes long, which makes 64 hex digits. The next check requires them
        // in upper case.
        EXPECT_EQ(signature.size(), 64);
        EXPECT_EQ(signature, signature.toUpper());
        EXPECT_EQ(Header(record, "Content-Type"), "application/x-www-form-urlencoded");
        if (c.headers) {
            EXPECT_EQ(Header(record, "X-FS-App-ID"), "kv2");
            EXPECT_EQ(Header(record, "X-FS-Client-OS"), "linux");
            EXPECT_EQ(Header(record, "X-FS-Client-Version"), "2.0.4");
            EXPECT_EQ(Header(record, "X-FS-Firmware-Version"), "01.02.0300");
            EXPECT_EQ(Header(record, "X-FS-Product-ID"), "77");
        } else {
            // The X-FS headers belong to ApiGeofenceWithHeaders alone, although it shares its path
            // with the plain query update.
            EXPECT_TRUE(Header(record, "X-FS-App-ID").isEmpty());
        }
    }
    // The empty message is signed as zero bytes.
    EXPECT_EQ(ZAVGeofenceServerApi::GeofenceSignature("", ""), HmacSha256Hex(TestKey().toUtf8(), QByteArray()).toUpper());

    // A wrong key is refused by the server and reaches the caller as a transport failure.
    ZAVKeyStore::SetOverride(QStringLiteral("geofence_sign_key"), "not the key");
    ZAVGeofenceServerApi api;
    auto refused = std::make_shared<ServerCalls>();
    api.ApiGeofenceQueryUpdate("01", "2", RecordServer(refused));
    ASSERT_TRUE(WaitForCalls(refused));
    ZAVKeyStore::SetOverride(QStringLiteral("geofence_sign_key"), QByteArray());
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->Type(), 3);
    // The key never reaches the log.
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        EXPECT_FALSE(line.contains(TestKey().toUtf8())) << line.toStdString();
}

// Runs one query against each kind of answer and checks that the caller hears of it exactly once,
// with the right error codes or the untouched answer.
TEST_F(GeofenceTest, AnswersOfEveryKindReachTheCallerOnce)
{
    auto &recorder = Servers::Get().recorder;
    const struct
    {
        const char *name;
        QJsonObject answer; // empty: no such path (404)
        bool ok;
        // A type of -1 means that the whole answer is expected and no codes are checked, while a
        // sub code of -2 means that only the type is checked. In the HTTP 500 case the body says
        // status 0, yet the HTTP failure decides and gives type 3.
        int type, sub;
    } cases[] = {
        {"status 0", Signed("{\"status\":0,\"url\":\"u\",\"version\":\"1\",\"onboard_gray_status\":1}"), true, -1, -1},
        {"no status", Signed("{\"url\":\"u\"}"), true, -1, -1},
        {"status 1", Signed("{\"status\":1}"), false, 2, 1},
        {"status as text", Signed("{\"status\":\"7\"}"), true, -1, -1},
        {"not JSON", Signed("abc"), false, 2, 500},
        {"an array", Signed("[1,2]"), false, 2, 500},
        {"empty body", Signed(""), false, 2, 500},
        {"HTTP 404", QJsonObject(), false, 3, 203},
        {"HTTP 500 with a JSON body", Signed("{\"status\":0}", 500), false, 3, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.SetScript(c.answer.isEmpty() ? QJsonObject() : QJsonObject{{kQueryPath, c.answer}});
        ZAVGeofenceServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        api.ApiGeofenceQueryUpdate("1", "2", RecordServer(calls));
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->ok, c.ok);
        if (c.type > 0) {
            EXPECT_EQ(calls->Type(), c.type);
            if (c.sub != -2) {
                EXPECT_EQ(calls->Sub(), c.sub);
            }
        } else {
            // Reached by the accepted answers, among them the status given as the text "7". Only a
            // numeric status is taken as a refusal, so that answer is passed on whole.
            EXPECT_EQ(calls->result, QJsonDocument::fromJson(c.answer.value("body").toString().toUtf8()).object());
        }
    }
}

// The server accepts the request and stays silent, so only the guard can end the call. The manual
// clock makes this happen without a real wait.
TEST_F(GeofenceTest, SilentServerEndsAtTheGuardOnTheClock)
{
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    Servers::Get().recorder.SetScript(QJsonObject{{kQueryPath, QJsonObject{{"mode", "stall"}}}});
    ZAVGeofenceServerApi api;
    auto calls = std::make_shared<ServerCalls>();
    api.ApiGeofenceWithHeaders(1, "f", "1", "2", RecordServer(calls));
    // The request must have reached the server before the time is moved, so that the guard ends a
    // query that is truly outstanding.
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
    ASSERT_TRUE(WaitForCalls(calls));
    EXPECT_EQ(calls->calls, 1);
    EXPECT_FALSE(calls->ok);
    EXPECT_EQ(calls->Type(), 3);
    EXPECT_EQ(calls->Sub(), ZAVWebFileGetter::kCode_Timeout);
}

// Makes one object without the marker folder and one with it, then removes the marker before
// asking either for its address. An object that looked at the folder again later would give the
// wrong answer.
TEST_F(GeofenceTest, TestSwitchIsReadOnceWhenTheObjectIsMade)
{
    ZAVKeyStore::SetOverride(QStringLiteral("geofence_base_url"), "https://production.invalid");
    ZAVKeyStore::SetOverride(QStringLiteral("geofence_test_base_url"), "https://test.invalid/");
    QDir marker(QCoreApplication::applicationDirPath() + "/ZAVData/NFZ_DATA_TEST_ENABLE");
    // A marker left behind by an interrupted run would switch the first object to the test
    // address.
    marker.removeRecursively();
    ZAVGeofenceServerApi before;
    ASSERT_TRUE(marker.mkpath("."));
    QFile on(marker.filePath("on"));
    ASSERT_TRUE(on.open(QIODevice::WriteOnly));
    on.close();
    ZAVGeofenceServerApi after;
    marker.removeRecursively();
    ZAVKeyStore::SetOverride(QStringLiteral("geofence_test_base_url"), QByteArray());
    EXPECT_EQ(before.BaseUrl(), "https://production.invalid");
    // The marker is gone and the override of the test address has been changed by now, so the
    // object must have kept the address from when it was made. The slash at its end has been
    // removed.
    EXPECT_EQ(after.BaseUrl(), "https://test.invalid");
}

// Collects what a DownloadNfzPack callback reports, with progress reports kept apart from the
// final call.
struct PackCalls
{
    int calls = 0; // final calls
    std::vector<int> progress;
    bool finished = false;
    int last = 0;
    QByteArray data;
    QJsonObject error;
};

// Covers a large package, a slow one and three addresses that must fail. Each has to end in one
// final call, with the bytes on success or with an error of type 3 and no data.
TEST_F(GeofenceTest, PackageDownloadReportsProgressThenTheBytesOnce)
{
    const QString path = MakeRandomFile(Servers::Get().filesFolder, "nfz.bin", 3 * 1024 * 1024);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // A small package dripped byte by byte, so that progress shows.
    const QByteArray small = QByteArray::fromHex("00ff10203040506070808090a0b0c0d0e0f0");
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/nfz/small.bin", QJsonObject{{"body_hex", QString::fromLatin1(small.toHex())}, {"mode", "drip"}, {"drip_ms", 10},
                                       {"content_type", "application/octet-stream"}}}});
    const struct
    {
        const char *name;
        QString url;
        bool finished;
        int type;
        QByteArray bytes;
    } cases[] = {
        {"large package", Servers::Get().nginx.Url("/files/nfz.bin"), true, -1, bytes},
        {"dripped package", Servers::Get().recorder.Url("/nfz/small.bin"), true, -1, small},
        {"missing package", Servers::Get().nginx.Url("/files/none.bin"), false, 3, {}},
        {"plain http refused", QStringLiteral("http://127.0.0.1:%1/files/nfz.bin").arg(Servers::Get().nginx.Port()), false, 3, {}},
        {"local file refused", QStringLiteral("file:///etc/hostname"), false, 3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZAVGeofenceServerApi api;
        auto calls = std::make_shared<PackCalls>();
        api.DownloadNfzPack(c.url, [calls](bool finished, int progress, const QByteArray &data, const QJsonObject &error) {
            // A progress report is a false with a value of 0 or more and must carry neither data
            // nor an error. Anything else is the end of the download.
            if (!finished && progress >= 0) {
                EXPECT_TRUE(data.isEmpty());
                EXPECT_TRUE(error.isEmpty());
                calls->progress.push_back(progress);
                return;
            }
            ++calls->calls;
            calls->finished = finished;
            calls->last = progress;
            calls->data = data;
            calls->error = error;
        });
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->finished, c.finished);
        EXPECT_EQ(calls->last, -1);
        if (c.finished) {
            EXPECT_EQ(calls->data, c.bytes);
            // Progress is demanded only for the dripped package. How often a fast local transfer
            // reports is a matter of timing, so for the large one only the order is checked.
            if (c.bytes == small) {
                EXPECT_FALSE(calls->progress.empty());
            }
            EXPECT_TRUE(std::is_sorted(calls->progress.begin(), calls->progress.end()));
        } else {
            EXPECT_TRUE(calls->data.isEmpty());
            EXPECT_EQ(calls->error.value("ERROR_TYPE_CODE").toInt(), c.type);
        }
    }
    // Never kept in the small-file cache.
    EXPECT_FALSE(QFile::exists(ZAVWebFileGetter::SmallFileCacheFolder() + "/nfz.bin"));
}

// Destroys the object while a query is open and a refused download is still to be reported, and
// checks that neither callback runs afterwards.
TEST_F(GeofenceTest, OutstandingQueriesOfADestroyedObjectNeverCallBack)
{
    Servers::Get().recorder.SetScript(QJsonObject{{kQueryPath, QJsonObject{{"mode", "stall"}}}});
    auto calls = std::make_shared<ServerCalls>();
    {
        ZAVGeofenceServerApi api;
        api.ApiGeofenceQueryUpdate("1", "2", RecordServer(calls));
        // Makes sure that the query is really open at the server when the object is destroyed at
        // the end of this block.
        ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
        // A refusal waiting for the next turn of the loop is dropped too.
        api.DownloadNfzPack("http://127.0.0.1/none", [calls](bool, int, const QByteArray &, const QJsonObject &) { ++calls->calls; });
    }
    // Turns the event loop many times so that a callback still queued would get its chance to run.
    // The counter is shared with the callbacks, so a late one would be counted and not write to
    // freed memory.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(calls->calls, 0);
}

} // namespace
