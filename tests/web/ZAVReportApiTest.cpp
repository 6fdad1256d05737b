// The usage-report client against the recording server, which checks the "appid" header and
// recomputes both signatures (HMAC-SHA256 of application reports, MD5 of event batches).
#include "CloudCalls.h"
#include "LogRecords.h"
#include "ZAVDeviceDll.h"
#include "ZAVReportApi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <atomic>
#include <thread>

using namespace webtest;

namespace {

// Used both as the key of the scripted answer and as the expected request target, so the reports
// must go to this path without a query.
const char *const kPath = "/api/report/web";
const char *const kAppId = "ap7Q2x";
const char *const kReportKey = "rk-Zb81-secretA";
const char *const kEventKey = "ek-93Lq-secretB";

// The crash message holds quotes and a line break, so the body check also covers JSON escaping.
tagREPORT_INFO SampleReport()
{
    tagREPORT_INFO r;
    r.version = "2.0.4";
    r.osType = "linux";
    r.osVersion = "6.1";
    r.debug = 1;
    r.flavor = "release";
    r.type = "crash";
    r.source = 3;
    r.crashMessage = "segv at \"x\"\n";
    r.dimension = "d0";
    return r;
}

// The report part gives the server the app id and key it should check a request against. When
// empty it is left out, for tests that look only at how the answer is read.
QJsonObject Answer(const QString &body, const QJsonObject &report = {}, int status = 200)
{
    QJsonObject a{{"body", body}, {"status", status}};
    if (!report.isEmpty())
        a.insert("report", report);
    return a;
}

// The fixture points the client at the recording server and sets a known signing key. It also
// turns the improvement plan on, because application reports are not sent without it.
class ReportApiTest : public CloudTest
{
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        ZAVKeyStore::SetOverride("report_base_url", Servers::Get().recorder.Url("").toUtf8());
        ZAVKeyStore::SetOverride("report_sign_key", kReportKey);
        ZAVDeviceDll::g_DllOptions.options = QJsonObject{{"improve_plan", 1}};
    }
    void TearDown() override
    {
        ZAVKeyStore::SetOverride("report_base_url", QByteArray());
        ZAVKeyStore::SetOverride("report_sign_key", QByteArray());
        // The options are shared by the whole process, so they are cleared to keep one test's plan
        // setting out of the next.
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();
        CloudTest::TearDown();
    }
    static void Script(const QJsonObject &answer) { Servers::Get().recorder.SetScript(QJsonObject{{kPath, answer}}); }
};

TEST_F(ReportApiTest, AppReportIsGatedByTheImprovementPlan)
{
    Script(Answer("{\"success\":true}"));
    // The option must be a JSON number: toInt() on the text "1" gives its default of 0, which
    // counts as switched off.
    const struct
    {
        const char *name;
        QJsonObject options;
        bool sent;
    } cases[] = {
        {"absent", QJsonObject{}, false},
        {"zero", QJsonObject{{"improve_plan", 0}}, false},
        {"text is no number", QJsonObject{{"improve_plan", "1"}}, false},
        {"one", QJsonObject{{"improve_plan", 1}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared on each pass so the count is 0 or 1 for this case alone. The count is needed
        // because false by itself could also mean a request that was sent and failed.
        Servers::Get().recorder.ClearRecords();
        ZAVDeviceDll::g_DllOptions.options = c.options;
        ZAVReportApi api;
        EXPECT_EQ(api.PostAppReport(kAppId, SampleReport()), c.sent);
        EXPECT_EQ(Servers::Get().recorder.Records().size(), c.sent ? 1 : 0);
    }
}

TEST_F(ReportApiTest, AppReportIsOneCompactObjectSignedWithHmac)
{
    Script(Answer("{\"success\":true}", QJsonObject{{"appid", kAppId}, {"hmac_key", kReportKey}}));
    ZAVReportApi api;
    ASSERT_TRUE(api.PostAppReport(kAppId, SampleReport()));

    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value("method").toString(), "POST");
    EXPECT_EQ(record.value("target").toString(), kPath);
    EXPECT_EQ(Header(record, "Content-Type"), "application/json");
    EXPECT_EQ(Header(record, "appid"), kAppId);
    const QString sign = Header(record, "sign");
    EXPECT_EQ(sign, sign.toLower());
    // An HMAC-SHA256 digest has 32 bytes, which makes 44 characters in base64 and would make 64 in
    // hex. The base64 text is lowered as a whole, so the digest can't be decoded from it, only
    // computed again and compared.
    EXPECT_EQ(sign.size(), 44);

    const QByteArray body = Body(record);
    const QJsonArray array = QJsonDocument::fromJson(body).array();
    // Parsing the body and writing it again in compact form must give the same bytes, which rules
    // out layout characters.
    EXPECT_EQ(body, QJsonDocument(array).toJson(QJsonDocument::Compact)); // no layout spaces or breaks
    ASSERT_EQ(array.size(), 1);
    const QJsonObject object = array.first().toObject();
    // The member names differ from the keys on the wire: source is sent as "src", crashMessage as
    // "crash_msg" and dimension as "dimension_0". The debug and src values must be numbers, since
    // a text "1" would not compare equal.
    EXPECT_EQ(object, (QJsonObject{{"velmar_version", "2.0.4"}, {"os_type", "linux"}, {"os_version", "6.1"},
                                   {"debug", 1}, {"flavor", "release"}, {"type", "crash"}, {"src", 3},
                                   {"crash_msg", "segv at \"x\"\n"}, {"dimension_0", "d0"}}));

    // The server refuses a signature made with another key, so the check above is real.
    ZAVKeyStore::SetOverride("report_sign_key", "another-key");
    // A new client is made after the key changes, so the check does not depend on when a client
    // reads its key.
    ZAVReportApi other;
    EXPECT_FALSE(other.PostAppReport(kAppId, SampleReport()));
}

TEST_F(ReportApiTest, EventBatchGoesUnchangedWithMd5Signature)
{
    Script(Answer("{\"success\":true}", QJsonObject{{"appid", kAppId}, {"md5_key", kEventKey}}));
    // Indented, as the event tracker sends it, with text beyond ASCII.
    const QByteArray body = QJsonDocument(QJsonArray{QJsonObject{{"app_name", QString::fromUtf8("Karte \xc3\xa4")}}})
                                .toJson(QJsonDocument::Indented);
    ZAVReportApi api;
    ASSERT_TRUE(api.PostEventTrack(kAppId, kEventKey, body));
    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value("method").toString(), "POST");
    EXPECT_EQ(record.value("target").toString(), kPath);
    // Compared byte for byte: a client that parsed the batch and wrote it again could lose the
    // indentation.
    EXPECT_EQ(Body(record), body);
    // MD5 gives 16 bytes, hence 32 hex digits, and they must be in lower case.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(Header(record, "sign")).hasMatch());

    // The script still names the right app id and key, so each of these calls is wrong in one
    // value only and the server has to refuse both.
    EXPECT_FALSE(api.PostEventTrack(kAppId, "wrong-key", body));
    EXPECT_FALSE(api.PostEventTrack("other", kEventKey, body));
}

TEST_F(ReportApiTest, OnlyASuccessfulJsonAnswerCounts)
{
    // A report counts as delivered only if the status is good, the body is JSON and "success" is
    // true. The server error case carries a good body, so the status alone must make it fail. Both
    // kinds of post have to agree.
    const struct
    {
        const char *name;
        QJsonObject answer;
        bool result;
    } cases[] = {
        {"success true", Answer("{\"success\":true}"), true},
        {"success false", Answer("{\"success\":false,\"message\":{\"code\":7}}"), false},
        {"no JSON", Answer("<html>busy</html>"), false},
        {"server error", Answer("{\"success\":true}", {}, 500), false},
        {"no success key", Answer("{}"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script(c.answer);
        ZAVReportApi api;
        EXPECT_EQ(api.PostEventTrack(kAppId, kEventKey, "[]"), c.result);
        EXPECT_EQ(api.PostAppReport(kAppId, SampleReport()), c.result);
    }
}

TEST_F(ReportApiTest, SecretsNeverReachTheLog)
{
    // A failing answer is scripted on purpose, so that whatever the client logs about a refused
    // report is searched too.
    Script(Answer("{\"success\":false,\"message\":{\"code\":9}}"));
    {
        ZAVReportApi api;
        api.PostAppReport(kAppId, SampleReport());
        api.PostEventTrack(kAppId, kEventKey, "[]");
    }
    ZAV_LOG(Info) << "report secrets marker";
    // Without this check an empty or unreadable log would pass the loop below with nothing
    // searched.
    ASSERT_TRUE(zavtest::HasLogLine("report secrets marker"));
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        EXPECT_FALSE(line.contains(kReportKey)) << line.constData();
        EXPECT_FALSE(line.contains(kEventKey)) << line.constData();
        EXPECT_FALSE(line.contains(kAppId)) << line.constData();
    }
}

TEST_F(ReportApiTest, AbortEndsThePostInFlightFromAnotherThread)
{
    // The server takes the request but holds its answer back, so the post stays open until it is
    // aborted.
    Script(QJsonObject{{"mode", "stall"}});
    // Lets the main thread reach the client that lives on the worker's stack. It is set before the
    // post begins, so it is there once the request has been recorded.
    std::atomic<ZAVReportApi *> api{nullptr};
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    std::thread worker([&]() {
        ZAVReportApi own; // its HTTP client belongs to this thread
        api = &own;
        result = own.PostEventTrack(kAppId, kEventKey, "[1]") ? 1 : 0;
        // Once aborted, later posts give false without a request.
        const int before = Servers::Get().recorder.Records().size();
        // The value 2 marks a later post that succeeded or still sent a request. It may be stored
        // after the main thread has seen 0, which is why the final check reads the result after
        // the join.
        if (own.PostEventTrack(kAppId, kEventKey, "[2]") || Servers::Get().recorder.Records().size() != before)
            result = 2;
        // Keeps the client alive on this stack until the main thread is done with its pointer.
        // Leaving earlier would let Abort run on a destroyed object.
        while (!done)
            std::this_thread::yield();
        api = nullptr;
    });
    // The request must have reached the server before Abort, otherwise the test would not cover a
    // post in flight.
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    ASSERT_TRUE(zavtest::WaitFor([&]() { return api.load() != nullptr; }, 10000));
    api.load()->Abort();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return result.load() != -1; }, 30000));
    // Set before the join, because the worker loops until it sees this and the join would
    // otherwise never return.
    done = true;
    worker.join();
    EXPECT_EQ(result.load(), 0);
}

} // namespace
