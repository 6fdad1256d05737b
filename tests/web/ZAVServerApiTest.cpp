// The cloud API's firmware requests against the recording server, which recomputes the MD5
// signature from the test secret and refuses a wrong one, and the reply schemes over every kind
// of answer.
#include "LogRecords.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVServerApi.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace webtest;

namespace {

// Scripts the recorder's answer for a path, sends a ZAVServerApi request with a callback that
// stores its outcome, and runs the event loop until that callback has come. The tests then compare
// what the callback got with what the recorder wrote down about the request. The recorder, its
// script and the base address setting are shared by the whole process, so a test has to set its
// script before it sends and clear old records before it reads new ones. The scheme test needs no
// network: it calls the reply wrappers directly with codes and bodies.
class ServerApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so a test does not sit out
        // its waits against servers that are not running. TearDown still runs.
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ZAVLogger::CreateDebugger();
        ZAVKeyStore::SetOverride(QStringLiteral("cloud_api_base_url"), Servers::Get().recorder.Url("").toUtf8());
        // Records left by an earlier test would spoil the counts, be taken for the first record,
        // or satisfy WaitForRecords(1) before the new request has arrived.
        Servers::Get().recorder.ClearRecords();
    }
    // The override is static state that outlives the fixture, so it has to be taken back here for
    // the tests that follow.
    void TearDown() override { ZAVKeyStore::SetOverride(QStringLiteral("cloud_api_base_url"), QByteArray()); }

    // The order of signedKeys matters: the server signs the values of these query keys in this
    // order, so swapping two of them makes it refuse an otherwise correct request.
    static QJsonObject Answer(const QString &body, const QJsonArray &signedKeys, int status = 200)
    {
        return QJsonObject{{"body", body}, {"status", status}, {"signed", signedKeys}};
    }
    // Keeps the keys in the order they were sent, repeated ones included, so comparing the list
    // also catches a moved, doubled or extra parameter.
    static QStringList Keys(const QJsonObject &record)
    {
        QStringList keys;
        for (const auto &item : QUrlQuery(record.value("query").toString()).queryItems())
            keys << item.first;
        return keys;
    }
    // FullyDecoded turns escapes such as %2B and %26 back into their characters, so values compare
    // with the plain text given to the API. A missing key gives an empty string, just as an empty
    // value does.
    static QString Value(const QJsonObject &record, const QString &key)
    {
        return QUrlQuery(record.value("query").toString()).queryItemValue(key, QUrl::FullyDecoded);
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the
    // life of the API objects a test makes.
    TrustTestCa trust;
};

// The outcome of one request, shared between the test and its callback. The counter shows a
// callback that came twice, while ok and result hold the latest call.
struct ServerCalls
{
    int calls = 0;
    bool ok = false;
    QJsonObject result;
};

// The lambda holds its own shared_ptr, so the record stays valid for as long as the callback
// exists, even when a failed ASSERT has already left the test.
ServerReplyCallback RecordServer(const std::shared_ptr<ServerCalls> &c)
{
    return [c](bool ok, const QJsonObject &result) {
        ++c->calls;
        c->ok = ok;
        c->result = result;
    };
}

// Returns whether a first call came within 30 seconds. It does not check that there was just one;
// callers compare the counter afterwards.
bool WaitForCall(const std::shared_ptr<ServerCalls> &c)
{
    const bool done = zavtest::WaitFor([&]() { return c->calls > 0; }, 30000);
    // These extra rounds of the event loop give a wrongly repeated callback the chance to arrive
    // and be counted.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    return done;
}

const QJsonArray kListSigned{"product_id", "token"};

TEST_F(ServerApiTest, SignedRequestsCarryTheirKeysInOrderAndPassTheServersCheck)
{
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{
        {"/getfile/getallfile", Answer("[]", kListSigned)},
        {"/getfile/download", Answer("cfg", QJsonArray{"product_id", "product_version", "token"})},
    });
    // One request form: keys is the complete query in sending order, while values and headers
    // check chosen entries.
    struct Case
    {
        const char *name;
        std::function<void(ZAVServerApi &, const std::shared_ptr<ServerCalls> &)> send;
        QStringList keys;
        std::map<QString, QString> values;
        std::map<QString, QString> headers; // value "" : must be absent
    };
    // The characters are picked to need escaping. An unescaped & would end the value at "user
    // tok/+" and start a stray key, which both the key list and the value check would show.
    const QString token = QStringLiteral("user tok/+&");
    const Case cases[] = {
        {"list, optional values empty",
         [&](ZAVServerApi &api, auto c) { api.ApiGetfileGetallfile("pid 1", token, "a@b.c", "", false, "", "", RecordServer(c)); },
         {"product_id", "token", "signature", "account", "force_update", "eng"},
         {{"product_id", "pid 1"}, {"token", token}, {"force_update", "true"}, {"eng", "false"}},
         {}},
        {"list, every value",
         [&](ZAVServerApi &api, auto c) { api.ApiGetfileGetallfile("p", token, "acc", "sub", true, "r1", "CN", RecordServer(c)); },
         {"product_id", "token", "signature", "account", "force_update", "role", "sub_product_type", "eng", "country"},
         {{"role", "r1"}, {"sub_product_type", "sub"}, {"eng", "true"}, {"country", "CN"}},
         {}},
        {"list with device facts, no force update",
         [&](ZAVServerApi &api, auto c) {
             // In this overload the fifth argument sets eng, and the flag just before the app
             // version decides whether force_update is sent at all; the shorter overload sends it
             // as "true" without being asked. The country goes out twice, as a query key and as
             // x-country, and facts left empty give no header.
             api.ApiGetfileGetallfile("p", token, "acc", "", false, "", "DE", "AC-SN", "", "RC-SN", "", "01.02", "", "",
                                      "", false, "2.0.4", RecordServer(c));
         },
         {"product_id", "token", "signature", "account", "eng", "country"},
         {{"country", "DE"}},
         {{"x-country", "DE"}, {"x-drone-sn", "AC-SN"}, {"x-rc-sn", "RC-SN"}, {"x-drone-firm-ver", "01.02"},
          {"x-app-ver", "2.0.4"}, {"x-gl-sn", ""}, {"x-battery-sn", ""}, {"x-gl-firm-ver", ""},
          {"content-type", "text/html,application/xhtml+xml,application/xml,application/x-www-form-urlencoded"}}},
        {"list with device facts, force update, no country",
         [&](ZAVServerApi &api, auto c) {
             // An empty country drops both the query key and the header. force_update comes last
             // here, after eng, whereas the shorter overload puts it right after account.
             api.ApiGetfileGetallfile("p", token, "acc", "s", true, "r", "", "", "", "", "", "", "", "", "", true, "",
                                      RecordServer(c));
         },
         {"product_id", "token", "signature", "account", "role", "sub_product_type", "eng", "force_update"},
         {{"force_update", "true"}},
         {{"x-country", ""}, {"x-app-ver", ""}}},
        {"basic list",
         [&](ZAVServerApi &api, auto c) { api.ApiGetfileGetallfileBasic("p", token, "acc", "sub", false, RecordServer(c)); },
         {"product_id", "token", "signature", "account", "force_update", "sub_product_type", "eng"},
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing for each case is what lets the size check below prove that one call made one
        // request.
        recorder.ClearRecords();
        ZAVServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        c.send(api, calls);
        ASSERT_TRUE(WaitForCall(calls));
        EXPECT_EQ(calls->calls, 1);
        // The server accepted the signature it recomputed.
        EXPECT_TRUE(calls->ok) << QJsonDocument(calls->result).toJson().toStdString();
        ASSERT_EQ(recorder.Records().size(), 1);
        const QJsonObject record = recorder.Records().first().toObject();
        EXPECT_EQ(record.value("method").toString(), "GET");
        EXPECT_EQ(record.value("path").toString(), "/getfile/getallfile");
        EXPECT_EQ(Keys(record), c.keys);
        for (const auto &v : c.values)
            EXPECT_EQ(Value(record, v.first), v.second) << v.first.toStdString();
        // A header missing from the record reads as an empty string, which is what an expected ""
        // is compared with. Names are looked up in lower case.
        for (const auto &h : c.headers)
            EXPECT_EQ(record.value("headers").toObject().value(h.first).toString(), h.second) << h.first.toStdString();
    }

    // The release note signs product, version, language and token, in that order.
    recorder.SetScript(QJsonObject{{"/getfile/getallfile",
                                    Answer("[{\"product_version\": \"1\", \"release_note\": \"n\"}]",
                                           QJsonArray{"product_id", "product_version", "lan", "token"})},
                                   {"/getfile/download", Answer("cfg", QJsonArray{"product_id", "product_version", "token"})}});
    recorder.ClearRecords();
    ZAVServerApi api;
    auto notes = std::make_shared<ServerCalls>();
    api.ApiGetfileReleaseNote("p", token, "en", "01.00", "acc", false, "", RecordServer(notes));
    ASSERT_TRUE(WaitForCall(notes));
    EXPECT_TRUE(notes->ok);
    // A list answer is a bare JSON array; the caller gets it wrapped in an object under "data".
    EXPECT_EQ(notes->result.value("data").toArray().size(), 1);
    // Sending order and signing order differ: token goes out second but is signed last, so the
    // signature cannot be built by walking the query.
    EXPECT_EQ(Keys(recorder.Records().first().toObject()),
              (QStringList{"product_id", "token", "lan", "product_version", "signature", "account", "eng", "force_update"}));

    // The download information comes back untouched.
    recorder.ClearRecords();
    bool ok = false;
    QByteArray body;
    int rawCalls = 0;
    // This callback hands over raw bytes instead of a parsed object, so RecordServer does not fit
    // and the outcome is kept in locals.
    api.ApiGetfileDownload("01.00", "p", token, "dev", "acc", "", true, [&](bool o, const QByteArray &b, const QJsonObject &) {
        ++rawCalls;
        ok = o;
        body = b;
    });
    ASSERT_TRUE(zavtest::WaitFor([&]() { return rawCalls > 0; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(body, QByteArray("cfg"));
    // Here product_version is sent first although product_id is signed first.
    EXPECT_EQ(Keys(recorder.Records().first().toObject()),
              (QStringList{"product_version", "product_id", "token", "device", "signature", "account", "eng"}));

    // Neither the token nor the signature reaches the log file.
    const QString signature = Value(recorder.Records().first().toObject(), "signature");
    // Without this check the loop below would also pass on a log that holds no request line at
    // all.
    ASSERT_TRUE(zavtest::HasLogLine("firmware download url:"));
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        // The token is looked for as it stands in an address, with its space as %20. All the
        // requests above carried it, while the signature is the download's, since the records were
        // cleared just before that request.
        EXPECT_FALSE(line.contains("user%20tok")) << line.toStdString();
        EXPECT_FALSE(line.contains(signature.toLatin1())) << line.toStdString();
    }
}

// Failures come in two kinds. Type 2 is an answer that arrived but is no list: its text is kept in
// "reply" and its "code", if there is one, becomes the sub code, so {"code": 401} gives 2 and 401.
// Type 3 is a failed request with Qt's error number: a 500 carrying {"code": 9} reports
// InternalServerError, not 9, and has no "reply".
TEST_F(ServerApiTest, ListAnswersOfEveryKindReachTheCallerOnce)
{
    auto &recorder = Servers::Get().recorder;
    struct Case
    {
        const char *name;
        QJsonObject answer; // empty: no such path (404)
        bool ok;
        int type;
        int sub;
        const char *reply; // nullptr: no "reply"
    };
    // The last row lists the two signed keys the wrong way round, so the server's digest differs
    // from the one sent and the request is refused.
    const Case cases[] = {
        {"array", Answer("[{\"a\": 1}, {\"b\": 2}]", kListSigned), true, 0, 0, nullptr},
        {"object with code", Answer("{\"code\": 401, \"message\": \"x\"}", kListSigned), false, 2, 401,
         "{\"code\": 401, \"message\": \"x\"}"},
        {"object without code", Answer("{\"message\": \"x\"}", kListSigned), false, 2, 0, "{\"message\": \"x\"}"},
        {"garbage", Answer("<html>oops", kListSigned), false, 2, 0, "<html>oops"},
        {"empty body", Answer("", kListSigned), false, 2, 0, ""},
        {"404 with a body", QJsonObject(), false, 3, QNetworkReply::ContentNotFoundError, nullptr},
        {"500 with JSON", Answer("{\"code\": 9}", kListSigned, 500), false, 3,
         QNetworkReply::InternalServerError, nullptr},
        {"wrong signature refused", Answer("[]", QJsonArray{"token", "product_id"}), false, 3,
         QNetworkReply::ContentAccessDenied, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetScript replaces the whole script, so an empty object also removes the path that the
        // case before had set.
        recorder.SetScript(c.answer.isEmpty() ? QJsonObject() : QJsonObject{{"/getfile/getallfile", c.answer}});
        ZAVServerApi api;
        auto calls = std::make_shared<ServerCalls>();
        api.ApiGetfileGetallfile("p", "t", "a", "", false, "", "", RecordServer(calls));
        ASSERT_TRUE(WaitForCall(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(calls->result.value("data").toArray().size(), 2);
            continue;
        }
        EXPECT_EQ(calls->result.value("ERROR_TYPE_CODE").toInt(), c.type);
        EXPECT_EQ(calls->result.value("ERROR_SUB_CODE").toInt(), c.sub);
        // A missing key and an empty text look alike through toString, so absence has to be tested
        // with contains.
        if (c.reply)
            EXPECT_EQ(calls->result.value("reply").toString(), QString::fromUtf8(c.reply));
        else
            EXPECT_FALSE(calls->result.contains("reply"));
    }
}

TEST_F(ServerApiTest, OtherSchemesTurnAnswersIntoResults)
{
    // Each scheme fed directly with the getter's codes, as a table of (code, body) -> result.
    const QJsonObject transport{{"ERROR_TYPE_CODE", 3}, {"ERROR_SUB_CODE", 203}};
    // A scheme takes the caller's result callback and returns one that accepts the getter's code,
    // JSON and body. A calls value of 0 marks a progress code, which must not reach the caller.
    struct Case
    {
        const char *name;
        WebReplyCallback (*scheme)(ServerReplyCallback);
        int code;
        QByteArray body;
        int calls;
        bool ok;
        int type;
        int sub;
    };
    auto keyed = [](ServerReplyCallback cb) { return ZAVServerApi::KeyedListScheme("items", std::move(cb)); };
    (void)keyed;
    const Case cases[] = {
        {"object", &ZAVServerApi::ObjectScheme, 10000, "{\"a\": 1}", 1, true, 0, 0},
        {"object from an array", &ZAVServerApi::ObjectScheme, 10000, "[1]", 1, false, 2, 0},
        {"object from no body", &ZAVServerApi::ObjectScheme, 10000, QByteArray(), 1, false, 2, 0},
        {"object ignores progress", &ZAVServerApi::ObjectScheme, 50, QByteArray(), 0, false, 0, 0},
        {"status absent counts as success", &ZAVServerApi::StatusScheme, 10000, "{\"x\": 1}", 1, true, 0, 0},
        {"status 5 refuses", &ZAVServerApi::StatusScheme, 10000, "{\"status\": 5}", 1, false, 2, 5},
        {"status garbage", &ZAVServerApi::StatusScheme, 10000, "nope", 1, false, 2, 0},
        {"status transport failure", &ZAVServerApi::StatusScheme, 10001, QByteArray(), 1, false, 3, 203},
        {"plain list from an object", &ZAVServerApi::PlainListScheme, 10000, "{\"code\": 1}", 1, false, 2, 0},
        {"plain list", &ZAVServerApi::PlainListScheme, 10000, "[]", 1, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto calls = std::make_shared<ServerCalls>();
        // The wrapped callback runs at once, so there is nothing to wait for. Codes above 10000
        // come with the transport error object, whose type 3 and sub code 203 must pass through
        // unchanged.
        c.scheme(RecordServer(calls))(c.code, c.code > 10000 ? transport : QJsonObject(), c.body);
        EXPECT_EQ(calls->calls, c.calls);
        if (c.calls == 0)
            continue;
        EXPECT_EQ(calls->ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(calls->result.value("ERROR_TYPE_CODE").toInt(), c.type);
            EXPECT_EQ(calls->result.value("ERROR_SUB_CODE").toInt(), c.sub);
            // toInt gives 0 for text or a missing key, so an expected sub code of 0 would match
            // those too; this insists on a real number.
            EXPECT_TRUE(calls->result.value("ERROR_SUB_CODE").isDouble());
        }
    }
    auto calls = std::make_shared<ServerCalls>();
    // KeyedListScheme takes the key as an extra argument and so does not fit the table's function
    // pointer. The array under "items" becomes "data", and the other key, "x", is dropped.
    ZAVServerApi::KeyedListScheme("items", RecordServer(calls))(10000, QJsonObject(), "{\"items\": [1, 2], \"x\": 3}");
    EXPECT_TRUE(calls->ok);
    EXPECT_EQ(calls->result, (QJsonObject{{"data", QJsonArray{1, 2}}}));
    // A key that holds something other than an array gives an empty list. The second call
    // overwrites the result of the first in the same record.
    ZAVServerApi::KeyedListScheme("items", RecordServer(calls))(10000, QJsonObject(), "{\"items\": 3}");
    EXPECT_EQ(calls->result, (QJsonObject{{"data", QJsonArray()}}));
}

TEST_F(ServerApiTest, FirmwareComesIntoMemoryOrIntoAFileWithItsFacts)
{
    auto &recorder = Servers::Get().recorder;
    QByteArray firmware(300000, '\0');
    // Neighbouring bytes differ, so damaged content shows: index 1 gives 7919 >> 3 = 989, low byte
    // 0xDD, and index 2 gives 0xBB. The product reaches 2375692081 at the last index, past the
    // range of a signed 32-bit int, hence uint32_t.
    for (int i = 0; i < firmware.size(); ++i)
        firmware[i] = char((uint32_t(i) * 7919u) >> 3);
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(firmware, QCryptographicHash::Md5).toHex());
    // The body travels as hex because a JSON string cannot hold arbitrary bytes.
    recorder.SetScript(QJsonObject{
        {"/getfile/firmware",
         QJsonObject{{"body_hex", QString::fromLatin1(firmware.toHex())}, {"content_type", "application/octet-stream"},
                     {"signed", QJsonArray{"product_id", "product_version", "module_id", "module_version", "token"}}}}});
    // The "fw" directory inside is not created here, yet the run into a file expects its result
    // there.
    QTemporaryDir dir;
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "into a file" : "into memory");
        recorder.ClearRecords();
        ZAVServerApi api;
        int finals = 0;
        bool ok = false;
        std::vector<int> progress;
        QByteArray data;
        QJsonObject info;
        api.ApiGetfileFirmware("02.01", "01.00", "0801", "tok", "pid", "fw_0801.bin", "acc",
                               [&](bool o, int p, const QByteArray &d, const QJsonObject &i) {
                                   // A percent of 0 or more marks a progress report, which must
                                   // not claim success; a negative one marks the final call.
                                   if (p >= 0) {
                                       EXPECT_FALSE(o);
                                       progress.push_back(p);
                                       return;
                                   }
                                   ++finals;
                                   ok = o;
                                   data = d;
                                   info = i;
                               },
                               dir.path() + "/fw", toFile, firmware.size());
        ASSERT_TRUE(zavtest::WaitFor([&]() { return finals > 0; }, 30000));
        ASSERT_TRUE(ok) << QJsonDocument(info).toJson().toStdString();
        EXPECT_EQ(info.value("size").toInt(), firmware.size());
        EXPECT_EQ(info.value("md5").toString(), md5);
        // Equal neighbours and an empty list pass too: percents may repeat or be missing, but must
        // not go back.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        if (toFile) {
            // In file mode the data argument carries the path of the finished file in the local
            // 8-bit encoding, not its content.
            EXPECT_EQ(QString::fromLocal8Bit(data), dir.path() + "/fw/fw_0801.bin");
            EXPECT_EQ(Md5OfFile(dir.path() + "/fw/fw_0801.bin"), md5);
        } else {
            EXPECT_EQ(data, firmware);
        }
        EXPECT_EQ(Keys(recorder.Records().first().toObject()),
                  (QStringList{"module_version", "product_version", "module_id", "token", "product_id", "filename",
                               "signature", "account"}));
    }
}

// A module's body longer than the size its list announced fails as soon as it passes that size,
// on both roads, before anything of it is handed on.
TEST_F(ServerApiTest, AFirmwareBodyLongerThanItsModuleFailsAtTheModulesSize)
{
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{{"/getfile/firmware", QJsonObject{{"zeros", 100000},
                                                                     {"content_type", "application/octet-stream"}}}});
    QTemporaryDir dir;
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "into a file" : "into memory");
        ZAVServerApi api;
        int finals = 0;
        // ok and data start with the opposite of what is expected, so a final call that left them
        // unset would be noticed.
        bool ok = true;
        QByteArray data("unset");
        QJsonObject info;
        api.ApiGetfileFirmware("02.01", "01.00", "0801", "tok", "pid", "fw_0801.bin", "acc",
                               [&](bool o, int p, const QByteArray &d, const QJsonObject &i) {
                                   if (p >= 0)
                                       return;
                                   ++finals;
                                   ok = o;
                                   data = d;
                                   info = i;
                               },
                               dir.path() + "/fw", toFile, 3000);
        // The limit passed is 3000 bytes against a body of 100000, so the request has to end
        // through the size check.
        ASSERT_TRUE(zavtest::WaitFor([&]() { return finals > 0; }, 30000));
        EXPECT_FALSE(ok);
        EXPECT_TRUE(data.isEmpty());
        EXPECT_EQ(info.value("ERROR_SUB_CODE").toInt(), ZAVWebFileGetter::kSubCode_TooLarge)
            << QJsonDocument(info).toJson().toStdString();
        EXPECT_FALSE(QFile::exists(dir.path() + "/fw/fw_0801.bin"));
    }
}

// The call announces 5000 bytes and none come. A body shorter than announced still ends in
// success; the limit works upwards alone.
TEST_F(ServerApiTest, AnEmptyFirmwareAnswerIsAFinishedBodyOfNoBytes)
{
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{{"/getfile/firmware", QJsonObject{{"body", ""}, {"content_type", "application/octet-stream"}}}});
    ZAVServerApi api;
    int finals = 0;
    bool ok = false;
    int lastProgress = -1;
    QByteArray data("unset");
    QJsonObject info;
    api.ApiGetfileFirmware("02.01", "01.00", "0801", "tok", "pid", "fw_0801.bin", "acc",
                           [&](bool o, int p, const QByteArray &d, const QJsonObject &i) {
                               if (p >= 0) {
                                   lastProgress = p;
                                   return;
                               }
                               ++finals;
                               ok = o;
                               data = d;
                               info = i;
                           },
                           QString(), false, 5000);
    ASSERT_TRUE(zavtest::WaitFor([&]() { return finals > 0; }, 30000));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(finals, 1);
    // Also holds when no progress was reported, as the variable then still has its starting value
    // of -1.
    EXPECT_LE(lastProgress, 100);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(data.isEmpty());
    // The default of -1 keeps a missing size from passing as a size of 0.
    EXPECT_EQ(info.value("size").toInt(-1), 0);
    EXPECT_EQ(info.value("md5").toString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ServerApiTest, NoCallbackOnceTheApiObjectIsGone)
{
    Servers::Get().recorder.SetScript(QJsonObject{{"/getfile/getallfile", QJsonObject{{"mode", "stall"}}}});
    // Declared outside the block so that the counter can still be read after the API object is
    // destroyed.
    auto calls = std::make_shared<ServerCalls>();
    {
        ZAVServerApi api;
        api.ApiGetfileGetallfile("p", "t", "a", "", false, "", "", RecordServer(calls));
        // Waits until the request has reached the server, which holds its answer back, so the
        // object is destroyed with a request truly under way.
        ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    }
    // Gives a callback set off by the destruction, or already queued, time to show itself before
    // the count is checked.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(calls->calls, 0);
}

} // namespace
