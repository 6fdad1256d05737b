// The HTTP client against real HTTPS peers: what each request form sends (recorded by our
// server), how answers, errors, redirects and silence end a request, and what reaches the log.
#include "LogRecords.h"
#include "MemoryProbe.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVRateFloor.h"
#include "ZAVRateWindow.h"
#include "ZAVWebFileGetter.h"

#include <gtest/gtest.h>

#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <climits>
#include <functional>
#include <limits>

using namespace webtest;

namespace {

class WebEnvironment : public ::testing::Environment
{
public:
    void TearDown() override
    {
        Servers::Get().nginx.Stop();
        Servers::Get().recorder.Stop();
        Servers::Get().StopPlainRecorder();
    }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

class WebFileGetterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ZAVLogger::CreateDebugger();
        smallPath = ServedFile("small.bin", 100 * 1024);
        QFile f(smallPath);
        f.open(QIODevice::ReadOnly);
        small = f.readAll();
        Servers::Get().recorder.SetScript(QJsonObject{
            {"/echo", QJsonObject{{"body", "{\"ok\": true}"}}},
            {"/stall", QJsonObject{{"mode", "stall"}}},
            {"/drip", QJsonObject{{"body", "0123456789abcdefghij"}, {"mode", "drip"}, {"drip_ms", 50}}},
        });
        Servers::Get().recorder.ClearRecords();
    }
    void TearDown() override { ZAVClock::Install(nullptr); }

    TrustTestCa trust;
    QString smallPath;
    QByteArray small;
};

// A getter made while the settings name the test client certificate (when asked): it reads
// them when it is made, and they are cleared again for the tests that follow.
std::unique_ptr<ZAVWebFileGetter> MakeGetter(bool withClientCertificate)
{
    if (withClientCertificate) {
        ZAVKeyStore::SetOverride(QStringLiteral("web_client_cert_chain_file"), Servers::Get().pki.clientCert.toUtf8());
        ZAVKeyStore::SetOverride(QStringLiteral("web_client_key_file"), Servers::Get().pki.clientKey.toUtf8());
    }
    auto getter = std::make_unique<ZAVWebFileGetter>();
    ZAVKeyStore::SetOverride(QStringLiteral("web_client_cert_chain_file"), QByteArray());
    ZAVKeyStore::SetOverride(QStringLiteral("web_client_key_file"), QByteArray());
    return getter;
}

QJsonObject LastRecord()
{
    const QJsonArray records = Servers::Get().recorder.Records();
    return records.isEmpty() ? QJsonObject() : records.last().toObject();
}

QString Header(const QJsonObject &record, const char *name)
{
    return record.value("headers").toObject().value(QString::fromLatin1(name)).toString();
}

TEST_F(WebFileGetterTest, EachFormSendsItsVerbHeadersAndBody)
{
    const QString form = QStringLiteral("application/x-www-form-urlencoded");
    const QString html = QStringLiteral("text/html,application/xhtml+xml,application/xml");
    AppModel().setValue("device_token", QStringLiteral("device-token-7"));
    const QString echo = Servers::Get().recorder.Url("/echo");
    using Headers = ZAVWebFileGetter::RawHeaders;
    struct Case
    {
        const char *name;
        std::function<void(ZAVWebFileGetter &, WebReplyCallback)> send;
        const char *method;
        QString target;
        QString contentType; // empty: none sent
        QString body;
        Headers headers;
    };
    const Headers custom{{"X-One", "1"}, {"X-Two", "zwei"}, {"User-Agent", "caller's own"}};
    const Case cases[] = {
        {"form 1", [&](auto &g, auto cb) { g.wGet(echo, QStringLiteral("tok1"), QByteArray("a=1&b=2"), cb); },
         "POST", "/echo", form, "a=1&b=2", {{"token", "tok1"}}},
        {"form 2", [&](auto &g, auto cb) { g.wGet(echo, QStringLiteral("tok2"), cb); }, "GET", "/echo", form, "",
         {{"token", "tok2"}}},
        {"form 3", [&](auto &g, auto cb) { g.wGet(echo, custom, QByteArray("x=y"), cb); }, "POST", "/echo", form,
         "x=y", {{"x-one", "1"}, {"x-two", "zwei"}}},
        {"form 4", [&](auto &g, auto cb) { g.wGet(echo, custom, cb); }, "GET", "/echo", QString(), "",
         {{"x-one", "1"}}},
        {"form 5",
         [&](auto &g, auto cb) {
             g.wGet(echo, ZAVWebFileGetter::KnownHeaders{{QNetworkRequest::ContentTypeHeader, "text/plain"}},
                    custom, cb);
         },
         "GET", "/echo", "text/plain", "", {{"x-two", "zwei"}}},
        {"form 6", [&](auto &g, auto cb) { g.wGet(echo, QByteArray("k=v"), cb, true); }, "POST", "/echo", form,
         "k=v", {}},
        {"form 8", [&](auto &g, auto cb) { g.wGet(echo, cb); }, "GET", "/echo", html + "," + form, "", {}},
        {"ex 1 with query", [&](auto &g, auto cb) { g.wGetEx(echo, custom, QByteArray("q=%2F1"), cb); }, "GET",
         "/echo?q=%2F1", form, "", {{"x-one", "1"}}},
        {"ex 1 without query", [&](auto &g, auto cb) { g.wGetEx(echo, custom, QByteArray(), cb); }, "GET", "/echo",
         form, "", {}},
        {"ex 2", [&](auto &g, auto cb) { g.wGetEx(echo, custom, cb); }, "GET", "/echo", form, "", {{"x-two", "zwei"}}},
        {"ex 3 with query", [&](auto &g, auto cb) { g.wGetEx(echo, QByteArray("a=b"), cb); }, "GET", "/echo?a=b", form,
         "", {}},
        {"ex 3 empty query keeps the ?", [&](auto &g, auto cb) { g.wGetEx(echo, QByteArray(), cb); }, "GET",
         "/echo?", form, "", {}},
        {"ex 4", [&](auto &g, auto cb) { g.wGetEx(echo, cb); }, "GET", "/echo", html, "", {}},
        {"post json", [&](auto &g, auto cb) { g.wPostEx(echo, custom, QByteArray("{\"a\":1}"), cb); }, "POST",
         "/echo", "application/json", "{\"a\":1}", {{"x-one", "1"}}},
        {"put", [&](auto &g, auto cb) { g.wPut(echo, QByteArray("p=1"), cb); }, "PUT", "/echo", form, "p=1", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Servers::Get().recorder.ClearRecords();
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        c.send(getter, Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, ZAVWebFileGetter::kCode_Success);
        EXPECT_EQ(calls->body, QByteArray("{\"ok\": true}"));
        const QJsonObject record = LastRecord();
        EXPECT_EQ(record.value("method").toString(), QString(c.method));
        EXPECT_EQ(record.value("target").toString(), c.target);
        EXPECT_EQ(Header(record, "content-type"), c.contentType);
        EXPECT_EQ(QByteArray::fromHex(record.value("body_hex").toString().toLatin1()), c.body.toUtf8());
        // The user-agent is set last and so replaces the caller's.
        EXPECT_EQ(Header(record, "user-agent"), QStringLiteral("ZAV Velmar 2\\Voltra/2.0.4(Win 0)"));
        for (const auto &h : c.headers)
            EXPECT_EQ(Header(record, h.first.toLatin1().constData()), h.second) << h.first.toStdString();
    }

    // The multipart form carries the application model's device token.
    Servers::Get().recorder.ClearRecords();
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"sn\"");
    part.setBody("SN-42");
    multi->append(part);
    getter.wGet(echo, multi, Record(calls));
    ASSERT_TRUE(WaitForEnd(calls));
    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value("method").toString(), "POST");
    EXPECT_EQ(Header(record, "token"), "device-token-7");
    const QJsonArray parts = record.value("multipart").toArray();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].toObject().value("name").toString(), "sn");
    EXPECT_EQ(parts[0].toObject().value("text").toString(), "SN-42");
}

TEST_F(WebFileGetterTest, AnswersRedirectsAndRefusalsEndInOneFinalCall)
{
    auto &nginx = Servers::Get().nginx;
    const int none = -1;
    struct Case
    {
        const char *name;
        std::function<void(ZAVWebFileGetter &, WebReplyCallback)> send;
        int code;
        int subCode;
        std::function<bool(const QByteArray &)> body;
    };
    auto isSmall = [this](const QByteArray &b) { return b == small; };
    auto contains = [](const char *text) { return [text](const QByteArray &b) { return b.contains(text); }; };
    const Case cases[] = {
        {"plain download", [&](auto &g, auto cb) { g.wGet(nginx.Url("/files/small.bin"), cb); }, 10000, none, isSmall},
        {"404 with its page", [&](auto &g, auto cb) { g.wGet(nginx.Url("/files/missing.bin"), cb); }, 10001,
         QNetworkReply::ContentNotFoundError, contains("404")},
        {"302 followed", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/one"), cb); }, 10000, none, isSmall},
        {"301 to an absolute address", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/moved"), cb); }, 10000,
         none, isSmall},
        {"chain of 302 and 301", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/chain1"), cb); }, 10000, none,
         isSmall},
        {"302 not followed by form 1",
         [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/one"), QStringLiteral("t"), QByteArray("a=1"), cb); },
         10000, none, contains("302")},
        {"307 is not followed", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/temporary"), cb); }, 10000, none,
         contains("307")},
        {"endless chain is cut", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/loop"), cb); }, 10001,
         QNetworkReply::TooManyRedirectsError, nullptr},
        {"https never goes down to http", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/downgrade"), cb); },
         10001, QNetworkReply::InsecureRedirectError, nullptr},
        {"no redirect to a local file", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/local"), cb); }, 10001,
         QNetworkReply::InsecureRedirectError, nullptr},
        {"no local file address", [&](auto &g, auto cb) { g.wGet(QStringLiteral("file:///etc/hostname"), cb); },
         10001, QNetworkReply::ProtocolUnknownError, nullptr},
        {"nothing listening",
         [&](auto &g, auto cb) { g.wGet(QStringLiteral("https://127.0.0.1:%1/x").arg(zavtest::FreePort()), cb); }, 10001,
         QNetworkReply::ConnectionRefusedError, nullptr},
        {"client certificate required but none given", [&](auto &g, auto cb) { g.wGet(nginx.Url("/client-cert"), cb); },
         10001, QNetworkReply::ContentAccessDenied, contains("no client certificate")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        c.send(getter, Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, c.code);
        if (c.code == 10000) {
            EXPECT_TRUE(calls->json.isEmpty());
        } else {
            EXPECT_EQ(calls->TypeCode(), 3);
            EXPECT_EQ(calls->SubCode(), c.subCode);
            EXPECT_TRUE(calls->json.value("ERROR_SUB_CODE").isDouble());
        }
        if (c.body) {
            EXPECT_TRUE(c.body(calls->body)) << calls->body.left(200).toStdString();
        }
        // A download reports percents below 100 only; the end is the final call.
        for (int p : calls->progress)
            EXPECT_LT(p, 100);
    }
}

TEST_F(WebFileGetterTest, PeersAreVerifiedAndClientCertificatesPresented)
{
    auto &nginx = Servers::Get().nginx;
    {
        // Without the test CA the server is a stranger.
        ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), QByteArray());
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGet(nginx.Url("/files/small.bin"), Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->code, 10001);
        EXPECT_EQ(calls->SubCode(), QNetworkReply::SslHandshakeFailedError);
    }
    ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), Servers::Get().pki.caFile.toUtf8());
    const auto getter = MakeGetter(true);
    auto calls = std::make_shared<Calls>();
    getter->wGet(nginx.Url("/client-cert"), Record(calls));
    ASSERT_TRUE(WaitForEnd(calls));
    EXPECT_EQ(calls->code, 10000);
    EXPECT_EQ(calls->body, QByteArray("client ok\n"));
}

TEST_F(WebFileGetterTest, EverySilentRequestTimesOutOnTheClockOnce)
{
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    const QString stall = Servers::Get().recorder.Url("/stall");
    using Headers = ZAVWebFileGetter::RawHeaders;
    // Including the forms that had no time limit of their own: none may hang forever.
    const std::pair<const char *, std::function<void(ZAVWebFileGetter &, WebReplyCallback)>> forms[] = {
        {"form 8", [&](auto &g, auto cb) { g.wGet(stall, cb); }},
        {"form 2", [&](auto &g, auto cb) { g.wGet(stall, QStringLiteral("t"), cb); }},
        {"ex 4", [&](auto &g, auto cb) { g.wGetEx(stall, cb); }},
        {"put", [&](auto &g, auto cb) { g.wPut(stall, QByteArray("x=1"), cb); }},
        {"post json", [&](auto &g, auto cb) { g.wPostEx(stall, Headers(), QByteArray("{}"), cb); }},
    };
    int recorded = 0;
    for (const auto &form : forms) {
        SCOPED_TRACE(form.first);
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        form.second(getter, Record(calls));
        ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(++recorded));
        clock->AdvanceMs(ZAVWebFileGetter::kGuardMs - 1);
        QCoreApplication::processEvents();
        EXPECT_FALSE(calls->Ended());
        clock->AdvanceMs(1);
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, ZAVWebFileGetter::kCode_Timeout);
        EXPECT_EQ(calls->TypeCode(), 3);
        EXPECT_EQ(calls->SubCode(), 10002);
    }
}

// Settings of one scope, restored after it.
class ScopedKey
{
public:
    ScopedKey(const char *name, const QByteArray &value) : m_name(QString::fromLatin1(name))
    {
        ZAVKeyStore::SetOverride(m_name, value);
    }
    ~ScopedKey() { ZAVKeyStore::SetOverride(m_name, QByteArray()); }

private:
    QString m_name;
};

TEST_F(WebFileGetterTest, ADownloadThatKeepsComingNeverTimesOut)
{
    // The inactivity guard alone: the floor on the average rate would end this drip (below).
    ScopedKey noFloor("web_min_average_rate", "0");
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    getter.wGet(Servers::Get().recorder.Url("/drip"), Record(calls));
    // Every byte restarts the guard: moving the clock 30 s after each one never reaches 40 s.
    size_t seen = 0;
    while (!calls->Ended()) {
        ASSERT_TRUE(zavtest::WaitFor([&]() { return calls->progress.size() > seen || calls->Ended(); }));
        if (calls->progress.size() > seen) {
            seen = calls->progress.size();
            clock->AdvanceMs(30000);
        }
    }
    WaitForEnd(calls);
    EXPECT_EQ(calls->finals, 1);
    EXPECT_EQ(calls->code, ZAVWebFileGetter::kCode_Success);
    EXPECT_EQ(calls->body, QByteArray("0123456789abcdefghij"));
    EXPECT_GE(seen, 5u);
    EXPECT_TRUE(std::is_sorted(calls->progress.begin(), calls->progress.end()));
}

// A server that sends one byte every few seconds keeps the inactivity guard fed for ever; the
// floor on the average rate ends it once its grace has passed, on the clock, on every road an
// answer comes by (Qt's client, the big download into memory and into a file).
TEST_F(WebFileGetterTest, ADripBelowTheAverageRateEndsAfterItsGrace)
{
    constexpr int64_t kStepMs = 10000; // between two bytes, well inside the inactivity guard
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/drip-long", QJsonObject{{"body", QString(400, QLatin1Char('d'))}, {"mode", "drip"}, {"drip_ms", 40},
                                   {"content_type", "application/octet-stream"}}},
    });
    const QString url = Servers::Get().recorder.Url("/drip-long");
    QTemporaryDir dir;
    struct Case
    {
        const char *name;
        std::function<void(ZAVWebFileGetter &, const WebReplyCallback &)> start;
    };
    const Case cases[] = {
        {"answer into memory (Qt)", [&](auto &g, auto cb) { g.wGet(url, cb); }},
        {"big body into memory", [&](auto &g, auto cb) { g.wGetBigIntoMemory(url, 1 << 20, cb); }},
        {"big file", [&](auto &g, auto cb) { g.wGetBigFileUseCache(url, "drip.bin", dir.path(), cb, false, 400); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        const int64_t start = clock->MonotonicMs();
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        auto bytes = std::make_shared<int>(0);
        const WebReplyCallback record = Record(calls);
        c.start(getter, [record, bytes](int code, const QJsonObject &json, const QByteArray &body) {
            ++*bytes;
            record(code, json, body);
        });
        // The clock moves only once more of the answer has come: the server is never silent
        // for longer than a step.
        for (int step = 0; step < 30 && !calls->Ended(); ++step) {
            const int seen = *bytes;
            ASSERT_TRUE(zavtest::WaitFor([&] { return *bytes > seen || calls->Ended(); }, 20000));
            if (!calls->Ended())
                clock->AdvanceMs(kStepMs);
        }
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, ZAVWebFileGetter::kCode_Timeout);
        EXPECT_EQ(calls->SubCode(), 10002);
        // Not before the grace, and at the first step past it.
        const int64_t ended = clock->MonotonicMs() - start;
        EXPECT_GE(ended, ZAVRateFloor::kDefaultAfterMs);
        EXPECT_LT(ended, ZAVRateFloor::kDefaultAfterMs + kStepMs);
        EXPECT_FALSE(QFile::exists(dir.path() + "/drip.bin"));
        ZAVClock::Install(nullptr);
    }
    EXPECT_TRUE(zavtest::HasLogLine("bytes/s on average, ended"));
}

// A server that sends a burst and then keeps the request alive with a little now and then: the
// burst carries the download through one window of the floor, not through as many as it would
// pay for on average (200 KiB at once and then 270 bytes a second would have run to its end at
// 210 s; a larger burst buys hours). The server sends each step when the test raises it, each
// step passes a whole percent of the download so that the getter reports it, and the clock
// moves only once the step has been reported.
TEST_F(WebFileGetterTest, ABurstCarriesASlowDownloadThroughOneWindowOfTheFloor)
{
    constexpr int kBurst = 200 * 1024;
    constexpr int kStep = 2700;
    constexpr int kSteps = 21;
    constexpr int kSize = kBurst + kSteps * kStep;
    constexpr int64_t kStepMs = 10000;
    static_assert(kStep * 100 >= kSize, "a step passes a whole percent");
    QJsonObject answer{{"zeros", kSize}, {"mode", "paced"}, {"burst", kBurst}, {"step", kStep}, {"steps", 0},
                       {"content_type", "application/octet-stream"}};
    RecordingServer &server = Servers::Get().recorder;
    QTemporaryDir dir;
    struct Case
    {
        const char *name;
        std::function<void(ZAVWebFileGetter &, const QString &, const WebReplyCallback &)> start;
    };
    const Case cases[] = {
        {"big body into memory", [](auto &g, auto url, auto cb) { g.wGetBigIntoMemory(url, 1 << 20, cb); }},
        {"big file", [&](auto &g, auto url, auto cb) { g.wGetBigFileUseCache(url, "paced.bin", dir.path(), cb, false, kSize); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer.insert("steps", 0);
        server.SetScript(QJsonObject{{"/paced", answer}});
        auto clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        const int64_t start = clock->MonotonicMs();
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        c.start(getter, server.Url("/paced"), Record(calls));
        // The whole burst, before the clock moves at all.
        ASSERT_TRUE(zavtest::WaitFor([&] {
            return (!calls->progress.empty() && calls->progress.back() >= kBurst * 100 / kSize) || calls->Ended();
        }));
        for (int step = 1; step <= kSteps && !calls->Ended(); ++step) {
            const size_t seen = calls->progress.size();
            answer.insert("steps", step);
            server.SetScript(QJsonObject{{"/paced", answer}});
            ASSERT_TRUE(zavtest::WaitFor([&] { return calls->progress.size() > seen || calls->Ended(); }));
            if (!calls->Ended())
                clock->AdvanceMs(kStepMs);
        }
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, ZAVWebFileGetter::kCode_Timeout);
        // One window after the burst, at the first step past it.
        const int64_t ended = clock->MonotonicMs() - start;
        EXPECT_GE(ended, ZAVRateFloor::kDefaultAfterMs);
        EXPECT_LT(ended, ZAVRateFloor::kDefaultAfterMs + kStepMs);
        EXPECT_FALSE(QFile::exists(dir.path() + "/paced.bin"));
        ZAVClock::Install(nullptr);
    }
}

// The floor over a sliding window: every window that ends once the transfer has run that long
// must hold the rate times the window. Each case is a transfer's counts, (clock ms, bytes so
// far) from a start at 0, and when it falls behind if nothing more comes.
TEST(ZAVRateWindow, ATransferFallsBehindWhenItsLastWindowHoldsTooLittle)
{
    using Counts = std::vector<std::pair<int64_t, int64_t>>;
    // 2 KiB a second for ten minutes, a count a second.
    Counts steady;
    for (int64_t s = 1; s <= 600; ++s)
        steady.push_back({s * 1000, s * 2048});
    // 200 KiB at once, then 10 bytes a second, 20 every 2 s, for 100 s.
    Counts burst{{0, 200 * 1024}};
    for (int64_t s = 2; s <= 100; s += 2)
        burst.push_back({s * 1000, 200 * 1024 + s * 10});
    struct Case
    {
        const char *what;
        int64_t rate, windowMs;
        Counts counts;
        int64_t dueMin, dueMax; // -1: no floor
    };
    const Case cases[] = {
        {"nothing at all: at the end of the first window", 1024, 120000, {}, 120000, 120000},
        {"a small answer must be whole by then", 1024, 120000, {{5000, 50}}, 120000, 120000},
        {"a window's worth by its end passes it", 1024, 120000, {{119999, 122880}}, 239999, 239999},
        {"a steady rate above the floor passes every window", 1024, 120000, steady, 660000, 661875},
        // The burst leaves the window 120 s after it came, whatever it would pay for on average.
        {"a burst then a drip: one window after the burst", 1024, 120000, burst, 120000, 120000},
        {"a lower count changes nothing", 1024, 120000, {{1000, 200000}, {2000, 10}}, 121000, 121000},
        {"no floor", 0, 120000, steady, -1, -1},
        {"a rate no transfer reaches", std::numeric_limits<int64_t>::max() / 2, 120000, {{1000, 1 << 30}}, 120000, 120000},
        {"a window below a second is a second", 1024, 0, {}, 1000, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZAVRateWindow window;
        window.Start(0, c.rate, c.windowMs);
        for (const auto &count : c.counts) {
            // Until the count is in, the transfer has not fallen behind at its time.
            EXPECT_FALSE(window.Behind(count.first) && c.dueMin > count.first) << "at " << count.first;
            window.SetBytes(count.first, count.second);
        }
        const int64_t due = window.DueMs();
        EXPECT_GE(due, c.dueMin);
        EXPECT_LE(due, c.dueMax);
        if (due >= 0) {
            EXPECT_FALSE(window.Behind(due - 1));
            EXPECT_TRUE(window.Behind(due));
        }
    }
}

// Compressed answers, over plain HTTP and HTTPS alike: one within the bound arrives inflated on
// every road, one that inflates past it is refused on every road.
TEST_F(WebFileGetterTest, CompressedAnswersArriveInflatedAndPastTheBoundAreRefused)
{
    constexpr qint64 kCap = 1024 * 1024;
    ZAVKeyStore::SetOverride(QStringLiteral("web_reply_max_bytes"), QByteArray::number(kCap));
    ZAVWebFileGetter getter;
    ZAVKeyStore::SetOverride(QStringLiteral("web_reply_max_bytes"), QByteArray());
    const QString small = "{\"success\": true, \"pad\": \"" + QString(4000, QLatin1Char('p')) + "\"}";
    const QJsonObject script{
        {"/bomb", QJsonObject{{"zeros", 16 * kCap}, {"gzip", true}, {"content_type", "application/octet-stream"}}},
        {"/bomb-json", QJsonObject{{"body", "{\"success\": true, \"pad\": \"" + QString(int(4 * kCap), QLatin1Char('z')) + "\"}"},
                                   {"gzip", true}}},
        {"/small", QJsonObject{{"body", small}, {"gzip", true}}},
    };
    RecordingServer &plain = Servers::Get().PlainRecorder();
    plain.SetScript(script);
    Servers::Get().recorder.SetScript(script);
    for (RecordingServer *server : {&plain, &Servers::Get().recorder}) {
        SCOPED_TRACE(server->Url(""));
        struct Case
        {
            const char *name;
            std::function<void(const WebReplyCallback &)> send;
        };
        const Case cases[] = {
            {"GET", [&](const WebReplyCallback &cb) { getter.wGet(server->Url("/bomb"), cb); }},
            {"POST", [&](const WebReplyCallback &cb) { getter.wGet(server->Url("/bomb"), QByteArray("a=1"), cb, false); }},
            {"upload", [&](const WebReplyCallback &cb) { getter.wPut(server->Url("/bomb"), QByteArray("a=1"), cb); }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            auto calls = std::make_shared<Calls>();
            c.send(Record(calls));
            ASSERT_TRUE(WaitForEnd(calls));
            EXPECT_EQ(calls->finals, 1);
            EXPECT_EQ(calls->code, 10001);
            EXPECT_EQ(calls->SubCode(), ZAVWebFileGetter::kSubCode_TooLarge);
            EXPECT_LE(calls->body.size(), kCap);
        }
        EXPECT_FALSE(getter.wPostJson(server->Url("/bomb-json"), {}, QByteArray("{}")));
        auto calls = std::make_shared<Calls>();
        getter.wGet(server->Url("/small"), Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->code, 10000);
        EXPECT_EQ(calls->body, small.toUtf8());
        EXPECT_TRUE(getter.wPostJson(server->Url("/small"), {}, QByteArray("{}")));
    }
    // The request went out asking for compression: the server's gzip was no surprise.
    EXPECT_TRUE(Header(plain.Records().last().toObject(), "accept-encoding").contains("gzip"));
}

// A gzip answer may hold several members, one after another: every one is inflated, in order,
// an empty one among them. Bytes after the last member that begin no member are no part of the
// answer, and the answer is refused rather than cut down to what came before them.
TEST_F(WebFileGetterTest, GzipAnswersArriveWithEveryMemberAndTrailingBytesAreRefused)
{
    const QString text = QString(500, QLatin1Char('a')) + QString(500, QLatin1Char('b'));
    const QString json = "{\"success\": true, \"pad\": \"" + text + "\"}";
    struct Case
    {
        const char *name;
        QJsonObject answer;
        QString body; // the body the caller gets; null: the answer is refused
    };
    const Case cases[] = {
        {"two members", {{"body", text}, {"gzip_members", 2}}, text},
        {"three members of a short body, one of them empty", {{"body", "xy"}, {"gzip_members", 3}}, "xy"},
        {"a JSON answer in two members", {{"body", json}, {"gzip_members", 2}}, json},
        {"zero bytes after the member", {{"body", text}, {"gzip_trailer", "0000"}}, QString()},
        {"text after the second member", {{"body", text}, {"gzip_members", 2}, {"gzip_trailer", "6a756e6b"}}, QString()},
    };
    QJsonObject script;
    for (size_t i = 0; i < std::size(cases); ++i) {
        QJsonObject answer = cases[i].answer;
        answer.insert("gzip", true);
        answer.insert("content_type", "text/plain");
        script.insert(QStringLiteral("/gz%1").arg(i), answer);
    }
    RecordingServer &plain = Servers::Get().PlainRecorder();
    plain.SetScript(script);
    Servers::Get().recorder.SetScript(script);
    ZAVWebFileGetter getter;
    for (RecordingServer *server : {&plain, &Servers::Get().recorder}) {
        SCOPED_TRACE(server->Url(""));
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(c.name);
            const QString url = server->Url(QStringLiteral("/gz%1").arg(i));
            auto calls = std::make_shared<Calls>();
            getter.wGet(url, Record(calls));
            ASSERT_TRUE(WaitForEnd(calls));
            EXPECT_EQ(calls->finals, 1);
            if (c.body.isNull()) {
                EXPECT_EQ(calls->code, ZAVWebFileGetter::kCode_NetworkError);
                EXPECT_EQ(calls->SubCode(), int(QNetworkReply::ProtocolFailure));
                EXPECT_TRUE(calls->body.isEmpty());
            } else {
                EXPECT_EQ(calls->code, ZAVWebFileGetter::kCode_Success);
                EXPECT_EQ(calls->body, c.body.toUtf8());
            }
            // The blocking post reads its answer the same way.
            EXPECT_EQ(getter.wPostJson(url, {}, QByteArray("{}")), c.body == json);
        }
    }
}

// What a compressed answer past the bound makes the process hold: never much more than the bound,
// however far its bytes would inflate (here a hundred times the bound, from a tenth of it on the
// wire).
TEST_F(WebFileGetterTest, ACompressedAnswerIsNeverHeldPastTheBound)
{
    if (!InMemoryProbe("WebFileGetterTest.ACompressedAnswerIsNeverHeldPastTheBound"))
        return;
    constexpr qint64 kCap = 1024 * 1024;
    constexpr qint64 kBoundKiB = 16 * 1024;
    ZAVKeyStore::SetOverride(QStringLiteral("web_reply_max_bytes"), QByteArray::number(kCap));
    ZAVWebFileGetter getter;
    ZAVKeyStore::SetOverride(QStringLiteral("web_reply_max_bytes"), QByteArray());
    const QJsonObject script{
        {"/bomb", QJsonObject{{"zeros", 128 * kCap}, {"gzip", true}, {"content_type", "application/octet-stream"}}},
        {"/warm", QJsonObject{{"body", "{}"}, {"gzip", true}}},
    };
    RecordingServer &plain = Servers::Get().PlainRecorder();
    plain.SetScript(script);
    Servers::Get().recorder.SetScript(script);
    for (RecordingServer *server : {&plain, &Servers::Get().recorder}) {
        SCOPED_TRACE(server->Url(""));
        // A first request leaves the libraries' one-time allocations (TLS, threads) out of the figure.
        auto warm = std::make_shared<Calls>();
        getter.wGet(server->Url("/warm"), Record(warm));
        ASSERT_TRUE(WaitForEnd(warm));
        ASSERT_TRUE(ResetPeakRss());
        const qint64 idleKiB = StatusKiB("VmRSS:");
        auto calls = std::make_shared<Calls>();
        getter.wGet(server->Url("/bomb"), Record(calls));
        ASSERT_TRUE(WaitForEnd(calls, 60000));
        const qint64 peakKiB = StatusKiB("VmHWM:");
        EXPECT_EQ(calls->code, 10001);
        EXPECT_EQ(calls->SubCode(), ZAVWebFileGetter::kSubCode_TooLarge);
        ASSERT_GT(idleKiB, 0);
        EXPECT_LE(peakKiB - idleKiB, kBoundKiB) << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB";
    }
}

TEST_F(WebFileGetterTest, UploadsReportAHundredBeforeTheEnd)
{
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    getter.wPut(Servers::Get().recorder.Url("/echo"), QByteArray(200000, 'u'), Record(calls));
    ASSERT_TRUE(WaitForEnd(calls));
    EXPECT_EQ(calls->code, 10000);
    ASSERT_FALSE(calls->progress.empty());
    EXPECT_EQ(calls->progress.back(), 100);
}

TEST_F(WebFileGetterTest, SecretsNeverReachTheLog)
{
    const QStringList cases[] = {
        {"https://h/p?token=abc&x=1&signature=def", "https://h/p?token=***&x=1&signature=***"},
        {"https://user:pw@h/p?user_token=u1&TOKEN=u2", "https://h/p?user_token=***&TOKEN=***"},
        {"https://h/p?tokenizer=keep", "https://h/p?tokenizer=keep"},
        {"https://h/p?account=me%40example.org&lan=en", "https://h/p?account=***&lan=en"},
    };
    for (const QStringList &c : cases)
        EXPECT_EQ(ZAVWebFileGetter::LoggableUrl(QUrl(c[0])), c[1]);

    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    getter.wGet(Servers::Get().recorder.Url("/echo?token=SeCrEt-Tok&signature=SiGn-Val&lan=en"), Record(calls));
    ASSERT_TRUE(WaitForEnd(calls));
    EXPECT_EQ(LastRecord().value("query").toString(), "token=SeCrEt-Tok&signature=SiGn-Val&lan=en");
    ASSERT_TRUE(zavtest::HasLogLine("/echo?token=***&signature=***&lan=en reply statusCode=200"));
    // Qt's error text names the address too.
    auto failed = std::make_shared<Calls>();
    getter.wGet(Servers::Get().recorder.Url("/missing?token=SeCrEt-Tok&signature=SiGn-Val"), Record(failed));
    ASSERT_TRUE(WaitForEnd(failed));
    EXPECT_EQ(failed->code, 10001);
    ASSERT_TRUE(zavtest::HasLogLine("Reply error string :"));
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        EXPECT_FALSE(line.contains("SeCrEt-Tok")) << line.toStdString();
        EXPECT_FALSE(line.contains("SiGn-Val")) << line.toStdString();
    }
}

// An address built on an empty server base is no web address: it is refused, and its line
// holds neither the request's secrets nor the whole of a huge field.
TEST_F(WebFileGetterTest, RefusedAddressLinesKeepSecretsOutAndStayShort)
{
    const QString big(1000000, QLatin1Char('v'));
    const QString cases[][2] = {
        {"/api/v3/geofence/onboard_static_data?version=1&timestamp=2&signature=SiGn-Val-1", "refused address: "},
        {"api/list?token=SeCrEt-Tok-2&version=" + big, "refused address: "},
    };
    ZAVWebFileGetter getter;
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0].left(60).toStdString());
        auto calls = std::make_shared<Calls>();
        getter.wGet(c[0], Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->code, 10001);
    }
    ASSERT_TRUE(zavtest::HasLogLine("/api/v3/geofence/onboard_static_data"));
    ASSERT_TRUE(zavtest::HasLogLine("api/list"));
    for (const QByteArray &line : zavtest::LogLinesWith("refused address")) {
        EXPECT_FALSE(line.contains("SiGn-Val-1")) << line.toStdString();
        EXPECT_FALSE(line.contains("SeCrEt-Tok-2")) << line.left(300).toStdString();
        EXPECT_LT(line.size(), 1000) << line.left(300).toStdString();
    }

    // The forms a logged address takes: secrets blanked in a query or a path that holds one,
    // values and the whole cut short with their length told, the rest as it was.
    const QString longValue(100, QLatin1Char('w'));
    const QString table[][2] = {
        {"file:///api/x%3Fversion=1&signature=abc", "file:///api/x%3Fversion=1&signature=***"},
        {"https://h/p/token=abc/q", "https://h/p/token=***"},
        {"https://h/p?a=" + longValue + "&lan=en",
         "https://h/p?a=" + longValue.left(64) + "...(100 characters)&lan=en"},
        {"https://h/logs%2F2024/a?x=1", "https://h/logs%2F2024/a?x=1"},
    };
    for (const auto &row : table)
        EXPECT_EQ(ZAVWebFileGetter::LoggableUrl(QUrl(row[0])), row[1]);
    const QString whole = ZAVWebFileGetter::LoggableUrl(QUrl("https://h/" + QString(5000, QLatin1Char('p'))));
    EXPECT_TRUE(whole.endsWith("...(5010 characters)")) << whole.right(40).toStdString();
    EXPECT_LT(whole.size(), 600);
}

// A "%2" in an address stays as it is in the line of its answer: the status is put in beside it,
// not into it.
TEST_F(WebFileGetterTest, PercentDigitsOfAnAddressSurviveItsLogLine)
{
    Servers::Get().recorder.SetScript(QJsonObject{{"/echo/logs%2F2024", QJsonObject{{"body", "{}"}}}});
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    getter.wGet(Servers::Get().recorder.Url("/echo/logs%2F2024"), Record(calls));
    ASSERT_TRUE(WaitForEnd(calls));
    EXPECT_EQ(calls->code, 10000);
    EXPECT_TRUE(zavtest::HasLogLine("/echo/logs%2F2024 reply statusCode=200"));
    EXPECT_FALSE(zavtest::HasLogLine("logs200F2024", 0));
}

TEST_F(WebFileGetterTest, NoCallbackAfterTheGetterIsGone)
{
    auto calls = std::make_shared<Calls>();
    {
        ZAVWebFileGetter getter;
        getter.wGet(Servers::Get().recorder.Url("/stall"), Record(calls));
        ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
        getter.wGet(QStringLiteral("file:///etc/hostname"), Record(calls));
    }
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(calls->finals, 0);
}

// A request counts as open from its call until its final answer has been handed over, on every
// path (redirects, big files, bodies into memory, a refused address), and stops counting when
// its getter goes first: whoever waits for the count to fall to zero never waits for ever. The
// recording server counts the requests it holds back on purpose while it holds them.
TEST_F(WebFileGetterTest, RequestsCountAsOpenUntilTheirFinalAnswer)
{
    auto &nginx = Servers::Get().nginx;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(ZAVWebFileGetter::OpenRequests(), 0);
    struct Case
    {
        const char *name;
        std::function<void(ZAVWebFileGetter &, const WebReplyCallback &)> start;
    };
    const std::vector<Case> cases = {
        {"answered", [](auto &g, auto cb) { g.wGet(Servers::Get().recorder.Url("/echo"), cb); }},
        {"redirect followed", [&](auto &g, auto cb) { g.wGet(nginx.Url("/redirect/chain1"), cb); }},
        {"not found", [](auto &g, auto cb) { g.wGetEx(Servers::Get().recorder.Url("/none"), cb); }},
        {"big file", [&](auto &g, auto cb) { g.wGetBigFileUseCache(nginx.Url("/files/small.bin"), "small.bin", dir.path(), cb, false, 100 * 1024); }},
        {"into memory", [&](auto &g, auto cb) { g.wGetBigIntoMemory(nginx.Url("/files/small.bin"), 1 << 20, cb); }},
        {"refused address", [](auto &g, auto cb) { g.wGet(QStringLiteral("file:///etc/hostname"), cb); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        int openAtEnd = -1;
        const WebReplyCallback record = Record(calls);
        c.start(getter, [&, record](int code, const QJsonObject &json, const QByteArray &body) {
            if (code >= ZAVWebFileGetter::kCode_Success)
                openAtEnd = ZAVWebFileGetter::OpenRequests();
            record(code, json, body);
        });
        EXPECT_EQ(ZAVWebFileGetter::OpenRequests(), 1);
        ASSERT_TRUE(zavtest::WaitFor([&] { return calls->Ended(); }, 30000));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(openAtEnd, 0);
        EXPECT_EQ(ZAVWebFileGetter::OpenRequests(), 0);
    }

    SCOPED_TRACE("getter gone before the answer");
    auto calls = std::make_shared<Calls>();
    {
        ZAVWebFileGetter getter;
        getter.wGet(Servers::Get().recorder.Url("/stall"), Record(calls));
        getter.wGetBigIntoMemory(Servers::Get().recorder.Url("/stall"), 1 << 20, Record(calls));
        EXPECT_EQ(ZAVWebFileGetter::OpenRequests(), 2);
        // The server tells the two it holds on purpose from answers on their way.
        EXPECT_TRUE(zavtest::WaitFor([] { return zavtest::WebAnswersHeld() == 2; }, 10000));
    }
    EXPECT_TRUE(zavtest::WaitFor([] { return ZAVWebFileGetter::OpenRequests() == 0; }, 10000));
    EXPECT_TRUE(zavtest::WaitFor([] { return zavtest::WebAnswersHeld() == 0; }, 10000));
    EXPECT_EQ(calls->finals, 0);
}

TEST_F(WebFileGetterTest, PostJsonReadsSuccessFromTheAnswer)
{
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/yes", QJsonObject{{"body", "{\"success\": true}"}}},
        {"/no", QJsonObject{{"body", "{\"success\": false, \"message\": {\"code\": 7}}"}}},
        {"/garbage", QJsonObject{{"body", "<html>"}}},
    });
    ZAVWebFileGetter getter;
    EXPECT_TRUE(getter.wPostJson(Servers::Get().recorder.Url("/yes"), {}, QByteArray("{}")));
    EXPECT_FALSE(getter.wPostJson(Servers::Get().recorder.Url("/no"), {}, QByteArray("{}")));
    EXPECT_TRUE(zavtest::HasLogLine("wPostJson failed, code: 7"));
    EXPECT_FALSE(getter.wPostJson(Servers::Get().recorder.Url("/garbage"), {}, QByteArray("{}")));
    EXPECT_TRUE(zavtest::HasLogLine("get wPostJson data, but loadJson failed"));
    EXPECT_FALSE(getter.wPostJson(Servers::Get().recorder.Url("/missing"), {}, QByteArray("{}")));
}

TEST_F(WebFileGetterTest, AnswersLargerThanTheBoundFailAndAreLetGo)
{
    // The bound is read when the getter is made; 1 MiB here, the served files straddle it.
    constexpr qint64 kCap = 1024 * 1024;
    ZAVKeyStore::SetOverride(QStringLiteral("web_reply_max_bytes"), QByteArray::number(kCap));
    ZAVWebFileGetter getter;
    ZAVKeyStore::SetOverride(QStringLiteral("web_reply_max_bytes"), QByteArray());
    const QString overPath = ServedFile("over-cap.bin", 3 * kCap);
    QFile over(overPath);
    ASSERT_TRUE(over.open(QIODevice::ReadOnly));
    const QByteArray overBytes = over.readAll();
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/big-answer", QJsonObject{{"body", QString(int(2 * kCap), QLatin1Char('x'))}}},
        {"/big-json", QJsonObject{{"body", "{\"success\": true, \"pad\": \"" + QString(int(2 * kCap), QLatin1Char('x')) + "\"}"}}},
    });
    struct Case
    {
        const char *name;
        std::function<void(const WebReplyCallback &)> send;
        bool fits;
    };
    const Case cases[] = {
        {"GET of a file over the bound", [&](const WebReplyCallback &cb) { getter.wGet(Servers::Get().nginx.Url("/files/over-cap.bin"), cb); }, false},
        {"POST answered over the bound", [&](const WebReplyCallback &cb) { getter.wGet(Servers::Get().recorder.Url("/big-answer"), QByteArray("a=1"), cb, false); }, false},
        {"upload answered over the bound", [&](const WebReplyCallback &cb) { getter.wPut(Servers::Get().recorder.Url("/big-answer"), QByteArray("a=1"), cb); }, false},
        {"GET under the bound", [&](const WebReplyCallback &cb) { getter.wGet(Servers::Get().nginx.Url("/files/small.bin"), cb); }, true},
        {"into memory over the caller's bound", [&](const WebReplyCallback &cb) { getter.wGetBigIntoMemory(Servers::Get().nginx.Url("/files/over-cap.bin"), kCap, cb); }, false},
        {"into memory within the caller's bound", [&](const WebReplyCallback &cb) { getter.wGetBigIntoMemory(Servers::Get().nginx.Url("/files/over-cap.bin"), 3 * kCap, cb); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto calls = std::make_shared<Calls>();
        c.send(Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        if (c.fits) {
            EXPECT_EQ(calls->code, 10000);
            EXPECT_FALSE(calls->body.isEmpty());
            continue;
        }
        EXPECT_EQ(calls->code, 10001);
        EXPECT_EQ(calls->TypeCode(), 3);
        EXPECT_EQ(calls->SubCode(), ZAVWebFileGetter::kSubCode_TooLarge);
        EXPECT_TRUE(calls->body.isEmpty());
    }
    EXPECT_FALSE(getter.wPostJson(Servers::Get().recorder.Url("/big-json"), {}, QByteArray("{}")));
    EXPECT_EQ(ZAVWebFileGetter::ReplyCap(), ZAVWebFileGetter::kDefaultReplyCap);

    // What comes into memory on the big-download path carries its size and digest, and its
    // percents rise one by one below 100.
    auto calls = std::make_shared<Calls>();
    getter.wGetBigIntoMemory(Servers::Get().nginx.Url("/files/over-cap.bin"), 3 * kCap, Record(calls));
    ASSERT_TRUE(WaitForEnd(calls));
    ASSERT_EQ(calls->code, 10000);
    EXPECT_EQ(calls->body, overBytes);
    EXPECT_EQ(calls->json.value("size").toDouble(), double(overBytes.size()));
    EXPECT_EQ(calls->json.value("md5").toString(), Md5OfFile(overPath));
    std::vector<int> expected;
    for (int p = 0; p < 100; ++p)
        expected.push_back(p);
    EXPECT_EQ(calls->progress, expected);
}

TEST_F(WebFileGetterTest, BigDownloadsVerifyPeersAndPresentTheClientCertificate)
{
    auto &nginx = Servers::Get().nginx;
    QTemporaryDir dir;
    {
        ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), QByteArray());
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGetBigFileUseCache(nginx.Url("/files/small.bin"), "small.bin", dir.path(), Record(calls), false,
                                   int32_t(small.size()));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->code, 10001);
        EXPECT_EQ(calls->SubCode(), QNetworkReply::SslHandshakeFailedError);
        auto memory = std::make_shared<Calls>();
        getter.wGetBigIntoMemory(nginx.Url("/files/small.bin"), 1 << 20, Record(memory));
        ASSERT_TRUE(WaitForEnd(memory));
        EXPECT_EQ(memory->code, 10001);
        EXPECT_EQ(memory->SubCode(), QNetworkReply::SslHandshakeFailedError);
    }
    ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), Servers::Get().pki.caFile.toUtf8());
    for (bool withCertificate : {false, true}) {
        SCOPED_TRACE(withCertificate ? "with the client certificate" : "without");
        const auto getter = MakeGetter(withCertificate);
        auto calls = std::make_shared<Calls>();
        getter->wGetBigIntoMemory(nginx.Url("/client-cert"), 1 << 20, Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        if (withCertificate) {
            EXPECT_EQ(calls->code, 10000);
            EXPECT_EQ(calls->body, QByteArray("client ok\n"));
        } else {
            EXPECT_EQ(calls->code, 10001);
            EXPECT_EQ(calls->SubCode(), QNetworkReply::ContentAccessDenied);
        }
    }
}

} // namespace

// Qt's interface poll is put off unless the environment chose its own interval.
TEST(WebFileGetterPolling, InterfacePollIsPutOffUnlessTheEnvironmentChoseAnInterval)
{
    const QByteArray kept = qgetenv("QT_BEARER_POLL_TIMEOUT");
    const bool wasSet = qEnvironmentVariableIsSet("QT_BEARER_POLL_TIMEOUT");

    qunsetenv("QT_BEARER_POLL_TIMEOUT");
    ZAVWebFileGetter::QuietNetworkPolling();
    EXPECT_EQ(qgetenv("QT_BEARER_POLL_TIMEOUT"), QByteArray::number(INT_MAX));

    qputenv("QT_BEARER_POLL_TIMEOUT", "5000");
    ZAVWebFileGetter::QuietNetworkPolling();
    EXPECT_EQ(qgetenv("QT_BEARER_POLL_TIMEOUT"), QByteArray("5000"));

    if (wasSet)
        qputenv("QT_BEARER_POLL_TIMEOUT", kept);
    else
        qunsetenv("QT_BEARER_POLL_TIMEOUT");
}
