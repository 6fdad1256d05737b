// The cloud API's other requests against the recording server (forms and multipart bodies
// parsed, flight-record signatures recomputed from the test key) and nginx (downloads), with
// the option gates and every reply scheme.
#include "CloudCalls.h"
#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVUtils.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>

using namespace webtest;

namespace {

// Builds one script entry for the recording server, which answers a path with this body and HTTP
// status. A path left out of the script gets a 404, and the failure cases below rely on that.
QJsonObject Answer(const QString &body, int status = 200) { return QJsonObject{{"body", body}, {"status", status}}; }

// Gives the digest in lower-case hex, the spelling the requests must send, since the results are
// compared as exact text.
QString Md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Keeps the option gates from leaking between tests. The options live in the global
// ZAVDeviceDll::g_DllOptions, so they are emptied before and after each test, and a test that
// needs a gate open has to set it itself.
class CloudRequestsTest : public CloudTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the options are only touched
        // while its environment stands.
        CloudTest::SetUp();
        Options({});
    }
    void TearDown() override
    {
        Options({});
        CloudTest::TearDown();
    }
    // Replaces the whole option object instead of merging into it. An option not named in the call
    // is therefore absent afterwards, which is how the gate cases get their missing switches.
    static void Options(const QJsonObject &options) { ZAVDeviceDll::g_DllOptions.options = options; }
    static QJsonArray Parts(const QJsonObject &record) { return record.value("multipart").toArray(); }
    // Keeps the order of the parts and any duplicates, so comparing the list with an expected one
    // checks order and count as well as the names.
    static QStringList PartNames(const QJsonObject &record)
    {
        QStringList names;
        for (const auto &part : Parts(record))
            names << part.toObject().value("name").toString();
        return names;
    }
    // Returns the first part with that name, or an empty object if there is none. Reading a text
    // from the empty object gives an empty string, so a missing part fails a comparison with a
    // non-empty value instead of crashing.
    static QJsonObject Part(const QJsonObject &record, const QString &name)
    {
        for (const auto &part : Parts(record)) {
            if (part.toObject().value("name").toString() == name)
                return part.toObject();
        }
        return QJsonObject();
    }
};

// Each case leaves at least one needed switch absent, zero or of the wrong type. Calibration info
// needs improve_plan, while the upgrade log and the fly-safe check need both account and sn. The
// text "1" does not open a gate; the switch has to be a number.
TEST_F(CloudRequestsTest, GatesRefuseAtOnceAndSendNothing)
{
    ZAVServerApi api;
    const struct
    {
        const char *name;
        QJsonObject options;
        std::function<void(ZAVServerApi &, ServerReplyCallback)> send;
    } cases[] = {
        {"calibration info without improvement plan", QJsonObject{{"account", 1}, {"sn", 1}},
         [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiCalibrationInfo("rec", "tok", cb); }},
        {"upgrade log, account on, serial off", QJsonObject{{"account", 1}, {"sn", 0}, {"improve_plan", 1}},
         [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiFirmwareUpgradeLog("pack", "u", "p", "f", "s", "t", "v", cb); }},
        {"upgrade log, account off", QJsonObject{{"sn", 1}},
         [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiFirmwareUpgradeLog("pack", "u", "p", "f", "s", "t", "v", cb); }},
        {"fly-safe check, serial absent", QJsonObject{{"account", 1}},
         [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiFlysafeIsVerified("ut", "sn", "tok", cb); }},
        {"fly-safe check, account as text", QJsonObject{{"account", "1"}, {"sn", 1}},
         [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiFlysafeIsVerified("ut", "sn", "tok", cb); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Options(c.options);
        auto calls = std::make_shared<ServerCalls>();
        c.send(api, RecordServer(calls));
        // The count is read straight after the call with no event loop turn between, so the
        // refusal must be delivered from inside the call itself.
        EXPECT_EQ(calls->calls, 1); // before returning
        EXPECT_FALSE(calls->ok);
        EXPECT_EQ(calls->Type(), 4);
        EXPECT_EQ(calls->Sub(), 12);
        // The count is checked again after a further wait, because a refusal that was also queued
        // would show up as a second call only then.
        WaitForCalls(calls, 2, 0);
        EXPECT_EQ(calls->calls, 1);
    }
    Options(QJsonObject{{"improve_plan", 0}});
    int whiteListCalls = 0;
    // Starts as true so that the false expected below can only come from the callback. Capturing
    // these locals by reference relies on the callback running before the call returns.
    bool inList = true;
    api.IsUserInVisionWhiteList("user", [&](bool listed) {
        ++whiteListCalls;
        inList = listed;
    });
    EXPECT_EQ(whiteListCalls, 1);
    EXPECT_FALSE(inList);
    EXPECT_TRUE(zavtest::HasLogLine("improve_plan not open!"));
    // The records are not cleared anywhere in this test, so this one check covers the requests of
    // all the cases above.
    EXPECT_TRUE(Servers::Get().recorder.Records().isEmpty());
}

// Sends each request with characters that need escaping and compares the raw body, so both the
// encoding and the order of the fields are fixed by the test.
TEST_F(CloudRequestsTest, FormAndQueryRequestsSendTheirValues)
{
    // All three switches are opened here because the table mixes requests with different gates.
    Options(QJsonObject{{"improve_plan", 1}, {"account", 1}, {"sn", 1}});
    auto &recorder = Servers::Get().recorder;
    const QString ok = QStringLiteral("{\"status\":0,\"result\":{\"country_code\":\"CN\"}}");
    // The server location answer carries a status of 9 on purpose. Under the status scheme a value
    // other than 0 is a refusal, as the geoip answer with 5 shows further down, yet this request
    // must still report success.
    recorder.SetScript(QJsonObject{
        {"/api/v2/velmar/calibration_info", Answer(ok)}, {"/api/v2/user/user_type", Answer(ok)},
        {"/api/v3/flysafe/is_verified", Answer(ok)},     {"/api/v2/geocoder_service/geoip", Answer(ok)},
        {"/api/v2/user/server_location", Answer("{\"area\":\"eu\",\"status\":9}")},
    });
    const struct
    {
        const char *name;
        std::function<void(ZAVServerApi &, ServerReplyCallback)> send;
        const char *method, *path, *token;
        // The exact bytes expected on the wire. Reserved characters are percent-encoded, so
        // "a+b/c==" becomes a%2Bb%2Fc%3D%3D and "u&1" becomes u%261, which keeps the ampersand
        // from starting a new field. A space is sent as %20, not as a plus sign.
        QByteArray body;
    } cases[] = {
        {"calibration info", [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiCalibrationInfo("a+b/c==", "dev tok", cb); },
         "POST", "/api/v2/velmar/calibration_info", "dev tok", "record_info=a%2Bb%2Fc%3D%3D"},
        {"user type", [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiUserType("u&1", "t2", cb); },
         "POST", "/api/v2/user/user_type", "t2", "data=u%261"},
        {"fly-safe check", [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiFlysafeIsVerified("ut 1", "SN-9", "t3", cb); },
         "POST", "/api/v3/flysafe/is_verified", "t3", "user_token=ut%201&sn=SN-9&type=1"},
        {"geoip", [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiGeoip(cb); }, "GET", "/api/v2/geocoder_service/geoip", "", ""},
        {"server location", [](ZAVServerApi &a, ServerReplyCallback cb) { a.ApiUserServerLocation("t4", cb); },
         "GET", "/api/v2/user/server_location", "t4", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first makes sure that LastRecord() below is the request of this case and not
        // one left from the case before.
        recorder.ClearRecords();
        ZAVServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        c.send(api, RecordServer(calls));
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_TRUE(calls->ok) << QJsonDocument(calls->result).toJson().toStdString();
        const QJsonObject record = LastRecord();
        EXPECT_EQ(record.value("method").toString(), c.method);
        // The whole target is compared, so a query string added to one of these requests would
        // fail here.
        EXPECT_EQ(record.value("target").toString(), c.path);
        EXPECT_EQ(Header(record, "Token"), c.token);
        EXPECT_EQ(Body(record), c.body);
        // The method is wrapped in a QByteArray so that its characters are compared; comparing the
        // bare pointer with a literal would compare addresses.
        if (QByteArray(c.method) == "POST") {
            EXPECT_EQ(Header(record, "Content-Type"), "application/x-www-form-urlencoded");
        }
    }
    // The object scheme passes the answer whole, "status" and all.
    ZAVServerApi api;
    auto location = std::make_shared<ServerCalls>();
    api.ApiUserServerLocation("t", RecordServer(location));
    ASSERT_TRUE(WaitForCalls(location));
    EXPECT_EQ(location->result.value("area").toString(), "eu");
    // A refusal in the status scheme.
    recorder.SetScript(QJsonObject{{"/api/v2/geocoder_service/geoip", Answer("{\"status\":5}")}});
    auto refused = std::make_shared<ServerCalls>();
    api.ApiGeoip(RecordServer(refused));
    ASSERT_TRUE(WaitForCalls(refused));
    EXPECT_FALSE(refused->ok);
    // Type 2 marks an answer that arrived but was refused, and the sub code is the status the
    // server sent, here 5.
    EXPECT_EQ(refused->Type(), 2);
    EXPECT_EQ(refused->Sub(), 5);
}

// The key passed to RequestUrl picks a member of the answer and plays no part in the request. A
// key that is missing, or whose value is not an array, still counts as success and yields an empty
// list.
TEST_F(CloudRequestsTest, BaseAddressListIsPickedByKey)
{
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{{"/", Answer("{\"versions\":[{\"v\":1},{\"v\":2}],\"other\":3}")}});
    const std::pair<const char *, int> cases[] = {{"versions", 2}, {"missing", 0}, {"other", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        recorder.ClearRecords();
        ZAVServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        api.RequestUrl(QString::fromLatin1(c.first), RecordServer(calls));
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_TRUE(calls->ok);
        // toArray() gives an empty array for a value that is absent or of another type, so a size
        // of 0 does not tell an empty "data" from a missing one.
        EXPECT_EQ(calls->result.value("data").toArray().size(), c.second);
        EXPECT_EQ(LastRecord().value("target").toString(), "/");
    }
}

// Checks the upload of an upgrade log down to its bytes: the order of the parts, the digest, the
// file name taken from the clock and the untouched binary content.
TEST_F(CloudRequestsTest, UpgradeLogIsAMultipartFormInOrder)
{
    Options(QJsonObject{{"account", 1}, {"sn", 1}});
    // The call takes no token argument. The Token header comes from this application model value,
    // which must be set before the request is sent.
    AppModel().setValue("device_token", QStringLiteral("device-token-9"));
    ZAVClock::Install(std::make_shared<ZAVManualClock>(1000, QDateTime(QDate(2026, 3, 5), QTime(7, 8, 9))));
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{{"/api/v2/firmware/upgrade_log", Answer("{\"status\":0}")}});
    QByteArray pack;
    // Stepping by 7, an odd number, runs through all 256 byte values within the first 256 bytes.
    // The pack therefore holds zero bytes and bytes above 127, which would expose code that treats
    // it as text.
    for (int i = 0; i < 5000; ++i)
        pack.append(char(i * 7));
    ZAVServerApi api;
    auto calls = std::make_shared<ServerCalls>();
    api.ApiFirmwareUpgradeLog(pack, "user 1", "prod", "01.02", "SN&1", "5", "2.0.4", RecordServer(calls));
    ASSERT_TRUE(WaitForCalls(calls));
    EXPECT_EQ(calls->calls, 1);
    EXPECT_TRUE(calls->ok);
    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value("method").toString(), "POST");
    EXPECT_EQ(Header(record, "Token"), "device-token-9");
    EXPECT_EQ(PartNames(record),
              (QStringList{"user_id", "product", "firmware_version", "sn", "md5", "app_type", "app_version", "log"}));
    EXPECT_EQ(Part(record, "user_id").value("text").toString(), "user 1");
    // The ampersand arrives as it was given, because multipart values are not percent-encoded as
    // the fields of a form body are.
    EXPECT_EQ(Part(record, "sn").value("text").toString(), "SN&1");
    EXPECT_EQ(Part(record, "md5").value("text").toString(), Md5Hex(pack));
    EXPECT_EQ(Part(record, "product").value("disposition").toString(), "form-data; name=\"product\"");
    // isNull() is true only for an explicit JSON null, not for an absent key. The check thus needs
    // the part to be there and to be recorded as having no content type.
    EXPECT_TRUE(Part(record, "product").value("content_type").isNull());
    const QJsonObject log = Part(record, "log");
    EXPECT_EQ(log.value("filename").toString(), "2026_03_05@07_08_09_upgrade.pack");
    EXPECT_EQ(log.value("content_type").toString(), "application/octet-stream");
    // The server records the content as hex because raw bytes such as zero or 0xff cannot be
    // carried faithfully in a JSON string.
    EXPECT_EQ(QByteArray::fromHex(log.value("body_hex").toString().toLatin1()), pack);
    EXPECT_EQ(ZAVServerApi::UpgradeLogFileName(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 58))),
              "2026_12_31@23_59_58_upgrade.pack");
}

// Only a status of exactly 1 puts the user in the list. Every other outcome, from a missing status
// to a failed request, must give false, and the log line tells these outcomes apart.
TEST_F(CloudRequestsTest, VisionWhiteListAnswers)
{
    Options(QJsonObject{{"improve_plan", 1}});
    auto &recorder = Servers::Get().recorder;
    const struct
    {
        const char *name;
        QJsonObject answer;
        bool inList;
        // The log text expected for the case. The tags n1, n2 and n3 make the three lines that
        // quote the answer differ, so a line written by one case cannot satisfy the check of
        // another.
        const char *logLine;
    } cases[] = {
        {"listed", Answer("{\"status\":1}"), true, "in whitelist,status is 1"},
        {"not listed", Answer("{\"status\":0,\"tag\":\"n1\"}"), false, "json parse ok,status not 1!data is:{\"status\":0,\"tag\":\"n1\"}"},
        {"no status", Answer("{\"tag\":\"n2\"}"), false, "json parse ok,status not 1!data is:{\"tag\":\"n2\"}"},
        {"not JSON", Answer("abc-n3"), false, "json parse failed!data is:abc-n3"},
        {"HTTP 404", QJsonObject(), false, "download data error!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty answer stands for a script without the path, which makes the server reply with
        // a 404.
        recorder.SetScript(c.answer.isEmpty() ? QJsonObject() : QJsonObject{{"/api/v2/velmar/flags", c.answer}});
        recorder.ClearRecords();
        ZAVServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        // This callback receives a plain bool, so it is noted in a ServerCalls by hand to let the
        // common WaitForCalls() be used. The shared pointer is captured by value and keeps the
        // record alive as long as the callback exists.
        api.IsUserInVisionWhiteList("user token ü", [calls](bool listed) {
            ++calls->calls;
            calls->ok = listed;
        });
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->ok, c.inList);
        EXPECT_TRUE(zavtest::HasLogLine(c.logLine));
        const QJsonObject record = LastRecord();
        EXPECT_EQ(PartNames(record), (QStringList{"type", "data"}));
        EXPECT_EQ(Part(record, "type").value("text").toString(), "vision_flag");
        // The letter ü takes two bytes in UTF-8, so this also checks that the text is encoded and
        // read back in the same way.
        EXPECT_EQ(Part(record, "data").value("text").toString(), "user token ü");
    }

    // A server that never answers: false at the guard, moved on the clock.
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    recorder.SetScript(QJsonObject{{"/api/v2/velmar/flags", QJsonObject{{"mode", "stall"}}}});
    recorder.ClearRecords();
    ZAVServerApi api;
    auto calls = std::make_shared<ServerCalls>();
    api.IsUserInVisionWhiteList("u", [calls](bool listed) {
        ++calls->calls;
        calls->ok = listed;
    });
    // The clock may be moved only after the server has the request. The timeout then hits a
    // request in flight and not one that is still to be sent.
    ASSERT_TRUE(recorder.WaitForRecords(1));
    // Jumps over the whole guard time at once, so the test does not have to wait for it in real
    // time.
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
    ASSERT_TRUE(WaitForCalls(calls));
    EXPECT_EQ(calls->calls, 1);
    EXPECT_FALSE(calls->ok);
}

// Goes through both flight-record calls: the query that sends only a digest of the file, and the
// upload that sends the file itself. The server recomputes the signatures with the key given in
// its script.
TEST_F(CloudRequestsTest, FlightRecordRequestsAreSignedAndAnsweredOnce)
{
    // Fixes the time so that the timestamp field can be compared exactly; it must be the epoch
    // time in whole seconds, 1767225600.
    ZAVClock::Install(std::make_shared<ZAVManualClock>(1000, QDateTime::fromSecsSinceEpoch(1767225600)));
    auto &recorder = Servers::Get().recorder;
    const QString key = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("flyrecord_sign_key")));
    // Adds the signing key to the scripted answer, since the server needs it to check the
    // signature. The key was read once above, so a later override in the key store changes only
    // the client's side.
    auto signedAnswer = [&](const QString &body) {
        return QJsonObject{{"body", body}, {"flyrecord_key", key}};
    };
    const QByteArray file = QByteArray::fromHex("0001feff") + QByteArray(3000, 'r');
    const struct
    {
        const char *name;
        QString body;
        bool ok;
        // A type of -1 means that no error codes are expected and that the result must be the
        // whole answer. This includes "not uploaded", which reports false but is not an error.
        int type, sub;
    } cases[] = {
        {"uploaded", "{\"status\":0,\"meta_data\":[{\"is_uploaded\":true},{\"is_uploaded\":false}]}", true, -1, -1},
        {"not uploaded", "{\"status\":0,\"meta_data\":[{\"is_uploaded\":false}]}", false, -1, -1},
        {"no entry", "{\"status\":0,\"meta_data\":[]}", false, 2, 0},
        {"refused", "{\"status\":3}", false, 2, 3},
        {"not JSON", "abc", false, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.SetScript(QJsonObject{{"/api/v3/zav_goggle_flyrecord/is_uploaded", signedAnswer(c.body)}});
        recorder.ClearRecords();
        ZAVServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        api.ApiGoggleFlyrecordIsUploaded(file, "user/tok en", RecordServer(calls));
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->ok, c.ok);
        // Both an empty meta_data list and a body that is not JSON end as type 2 with sub code 0,
        // so only a real refusal such as status 3 carries a sub code of its own.
        if (c.type > 0) {
            EXPECT_EQ(calls->Type(), c.type);
            EXPECT_EQ(calls->Sub(), c.sub);
        } else {
            EXPECT_EQ(calls->result, QJsonDocument::fromJson(c.body.toUtf8()).object());
        }
        const QString body = QString::fromUtf8(Body(LastRecord()));
        EXPECT_EQ(QueryKeys(body), (QStringList{"user_token", "md5_list", "timestamp", "signature"}));
        EXPECT_EQ(QueryValue(body, "user_token"), "user/tok en");
        // The list is a JSON array written as text with a single entry, the digest of the file.
        // The content itself is not among the four fields sent.
        EXPECT_EQ(QueryValue(body, "md5_list"), "[{\"md5\":\"" + Md5Hex(file) + "\"}]");
        EXPECT_EQ(QueryValue(body, "timestamp"), "1767225600");
    }

    // The upload: parts in order, both signatures accepted by the server.
    recorder.SetScript(QJsonObject{{"/api/v3/zav_goggle_flyrecord/upload", signedAnswer("{\"status\":0}")}});
    recorder.ClearRecords();
    ZAVServerApi api;
    auto upload = std::make_shared<ServerCalls>();
    api.ApiGoggleFlyrecordUpload(file, "user/tok en", "FLY 001.dat", RecordServer(upload));
    ASSERT_TRUE(WaitForCalls(upload));
    EXPECT_EQ(upload->calls, 1);
    EXPECT_TRUE(upload->ok) << QJsonDocument(upload->result).toJson().toStdString();
    const QJsonObject record = LastRecord();
    // The order matters: the first signature comes after the text fields, and the signature of the
    // file follows the file part.
    EXPECT_EQ(PartNames(record), (QStringList{"user_token", "file_name", "timestamp", "signature", "file", "file_signature"}));
    EXPECT_EQ(Part(record, "user_token").value("text").toString(), "user/tok en");
    // The name is sent twice in different spellings. The file_name field is percent-encoded, so
    // "FLY 001.dat" becomes FLY%20001.dat, while the file part's own filename keeps the space.
    EXPECT_EQ(Part(record, "file_name").value("text").toString(), "FLY%20001.dat");
    EXPECT_EQ(Part(record, "file").value("filename").toString(), "FLY 001.dat");
    EXPECT_EQ(QByteArray::fromHex(Part(record, "file").value("body_hex").toString().toLatin1()), file);

    // A wrong key is refused by the server.
    ZAVKeyStore::SetOverride(QStringLiteral("flyrecord_sign_key"), "wrong");
    auto refused = std::make_shared<ServerCalls>();
    api.ApiGoggleFlyrecordUpload(file, "u", "f.dat", RecordServer(refused));
    ASSERT_TRUE(WaitForCalls(refused));
    ZAVKeyStore::SetOverride(QStringLiteral("flyrecord_sign_key"), QByteArray());
    EXPECT_FALSE(refused->ok);
    // The refusal shows up as type 3, a failed transfer, and not as type 2, which stands for a
    // refusal given in the answer's status.
    EXPECT_EQ(refused->Type(), 3);
}

// Collects what a DownloadFile callback reports, with progress kept apart from the end so that the
// test can demand exactly one final call.
struct FileCalls
{
    int calls = 0; // final calls
    std::vector<int> progress;
    bool ok = false;
    // The progress value passed with the final call, expected to be -1 on success and on failure
    // alike.
    int last = 0;
    QByteArray data;
    QJsonObject info;
};

// Downloads the same file twice and uses the web server's access log to prove that the second copy
// came from the cache.
TEST_F(CloudRequestsTest, DownloadFileThroughTheSmallFileCache)
{
    const QString source = MakeRandomFile(Servers::Get().filesFolder, "cloud-small.bin", 70000);
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // A copy left by an earlier run would be served from the cache, and the first download would
    // then never reach the server.
    QFile::remove(ZAVWebFileGetter::SmallFileCacheFolder() + "/cloud-small.bin");
    auto download = [](ZAVServerApi &api, const QString &url, bool useCache) {
        auto calls = std::make_shared<FileCalls>();
        api.DownloadFile(url, useCache, [calls](bool ok, int progress, const QByteArray &data, const QJsonObject &info) {
            // The same callback serves for progress and for the end. A false with a progress of 0
            // or more is a progress report, a false with -1 is a failure, and a true is the end
            // with the data.
            if (!ok && progress >= 0) {
                calls->progress.push_back(progress);
                return;
            }
            ++calls->calls;
            calls->ok = ok;
            calls->last = progress;
            calls->data = data;
            calls->info = info;
        });
        // The result of the wait is not checked here. If the time runs out, the caller sees it as
        // a call count of 0.
        WaitForCalls(calls);
        return calls;
    };
    ZAVServerApi api;
    const QString url = Servers::Get().nginx.Url("/files/cloud-small.bin");
    auto first = download(api, url, true);
    EXPECT_EQ(first->calls, 1);
    EXPECT_TRUE(first->ok);
    EXPECT_EQ(first->last, -1);
    EXPECT_EQ(first->data, bytes);
    // The number of log lines is remembered and compared later, so entries from earlier requests
    // for the same name do no harm.
    const int served = Servers::Get().nginx.AccessLog().filter("cloud-small.bin").size();
    // From the cache: (false, 100), then the bytes, and nginx sees no request.
    auto second = download(api, url, true);
    EXPECT_EQ(second->progress, std::vector<int>{100});
    EXPECT_EQ(second->calls, 1);
    EXPECT_EQ(second->data, bytes);
    EXPECT_EQ(Servers::Get().nginx.AccessLog().filter("cloud-small.bin").size(), served);

    auto missing = download(api, Servers::Get().nginx.Url("/files/no-such.bin"), false);
    EXPECT_EQ(missing->calls, 1);
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->last, -1);
    EXPECT_TRUE(missing->data.isEmpty());
    EXPECT_EQ(missing->info.value("ERROR_SUB_CODE").toInt(), 203);
}

// Collects what a PutData callback reports. It has no field for an answer body, because the
// callback hands over only a flag, a progress value and an error object.
struct PutCalls
{
    int calls = 0;
    std::vector<int> progress;
    bool ok = false;
    int last = 0;
    QJsonObject error;
};

// Uploads a body of 600000 bytes and checks that progress rises to 100 and is followed by a single
// end, whether the server accepts the data or not.
TEST_F(CloudRequestsTest, PutDataReportsUploadProgressThenOneEnd)
{
    auto &recorder = Servers::Get().recorder;
    // The path /put/none is left out on purpose and gets a 404. An empty answer with status 200
    // counts as success, so the body is not needed to tell that an upload worked.
    recorder.SetScript(QJsonObject{{"/put/ok", Answer("{\"ok\":1}")}, {"/put/empty", Answer("")}});
    QByteArray bytes(600000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31);
    const struct
    {
        const char *name;
        const char *path;
        bool ok;
    } cases[] = {{"answered", "/put/ok", true}, {"empty answer", "/put/empty", true}, {"HTTP 404", "/put/none", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.ClearRecords();
        ZAVServerApi api;
        auto calls = std::make_shared<PutCalls>();
        api.PutData(recorder.Url(c.path), bytes, [calls](bool ok, int progress, const QJsonObject &error) {
            if (!ok && progress >= 0) {
                // Catches a progress report that arrives after the final call, which the checks
                // after the wait could not tell from one that came in time.
                EXPECT_EQ(calls->calls, 0) << "progress after the end";
                calls->progress.push_back(progress);
                return;
            }
            ++calls->calls;
            calls->ok = ok;
            calls->last = progress;
            calls->error = error;
        });
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->ok, c.ok);
        EXPECT_EQ(calls->last, -1);
        // This has to be an ASSERT, because calling back() on an empty vector in the next check
        // would be undefined behaviour. Progress is expected even for the 404.
        ASSERT_FALSE(calls->progress.empty());
        EXPECT_EQ(calls->progress.back(), 100);
        // Equal neighbours pass, so a percentage may be reported twice, but it must never go down.
        EXPECT_TRUE(std::is_sorted(calls->progress.begin(), calls->progress.end()));
        if (!c.ok) {
            EXPECT_EQ(calls->error.value("ERROR_TYPE_CODE").toInt(), 3);
        }
        const QJsonObject record = LastRecord();
        EXPECT_EQ(record.value("method").toString(), "PUT");
        EXPECT_EQ(Body(record), bytes);
    }
}

// The white list request is used here because it sends its text as a multipart part. The part may
// carry its name and nothing more, neither a content type nor a file name.
TEST_F(CloudRequestsTest, FormDataPartHasOnlyItsDisposition)
{
    Options(QJsonObject{{"improve_plan", 1}});
    Servers::Get().recorder.SetScript(QJsonObject{{"/api/v2/velmar/flags", Answer("{\"status\":1}")}});
    // Read back by the server's own multipart parser through a real request.
    ZAVServerApi api;
    auto calls = std::make_shared<ServerCalls>();
    api.IsUserInVisionWhiteList("x", [calls](bool listed) {
        ++calls->calls;
        calls->ok = listed;
    });
    ASSERT_TRUE(WaitForCalls(calls));
    const QJsonObject part = Part(LastRecord(), "data");
    EXPECT_EQ(part.value("disposition").toString(), "form-data; name=\"data\"");
    // An explicit null is needed here as well; if the part were missing, the value would be
    // undefined and the check would fail.
    EXPECT_TRUE(part.value("content_type").isNull());
    EXPECT_TRUE(part.value("filename").isNull());
}

} // namespace
