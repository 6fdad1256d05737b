// The calibration file address (X-Wk signature recomputed and checked by the recording server),
// the questionnaire address and the calibration file download against nginx.
#include "CloudCalls.h"
#include "LogRecords.h"
#include "ZAVCalibrationServerApi.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <set>

using namespace webtest;

namespace {

// These two paths serve as keys of the recorder's script, so an answer filed under one is given
// only to requests for that path.
const char *const kCalibrationPath = "/calibration/v1/calibration/geturl";
const char *const kQuizPath = "/api/questionnaire/quiz_url";
const char *const kFailed = "camera calibration file download failed!";

// Reads the key store at the moment of the call, so a SetOverride made earlier changes what this
// returns.
QString KeyText(const char *name) { return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(name))); }

// Builds one scripted answer. The wk block hands the recorder the key and secret id it needs to
// recompute the signature, and both are read here, so build the script before overriding a key
// that the server should still hold.
QJsonObject WkSigned(const QString &body, int status = 200)
{
    return QJsonObject{{"body", body},
                       {"status", status},
                       {"wk", QJsonObject{{"key", KeyText("calibration_sign_key")},
                                          {"secret_id", KeyText("calibration_secret_id")}}}};
}

// Starts with calls at 0 so that a test can tell a missing answer from a single one or a repeated
// one.
struct UrlCalls
{
    int calls = 0;
    bool ok = false;
    int code = 0;
    QString text;
};

CalibrationUrlCallback RecordUrl(const std::shared_ptr<UrlCalls> &c)
{
    // The lambda holds its own shared_ptr copy, so the record stays alive even if a failed ASSERT
    // leaves the test before the answer arrives.
    return [c](bool ok, int code, const QString &text) {
        ++c->calls;
        c->ok = ok;
        c->code = code;
        c->text = text;
    };
}

// Adds nothing to CloudTest; it only groups these tests under their own suite name.
class CalibrationTest : public CloudTest
{
};

TEST_F(CalibrationTest, AddressRequestIsSignedWithWkHeaders)
{
    // Fixing the wall time makes the timestamp header predictable: the same seconds value is
    // expected as text in X-Wk-Timestamp below.
    const QDateTime wall = QDateTime::fromSecsSinceEpoch(1767225600);
    ZAVClock::Install(std::make_shared<ZAVManualClock>(1000000, wall));
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{{kCalibrationPath, WkSigned("{\"code\":0,\"result\":{\"url\":\"https://cdn/c.cali\"}}")}});
    ZAVCalibrationServerApi api;
    auto calls = std::make_shared<UrlCalls>();
    api.GetCalibrationFileUrl("CAM-01_ab9", RecordUrl(calls));
    ASSERT_TRUE(WaitForCalls(calls));
    EXPECT_EQ(calls->calls, 1);
    EXPECT_TRUE(calls->ok) << calls->text.toStdString();
    EXPECT_EQ(calls->code, 10000);
    EXPECT_EQ(calls->text, "https://cdn/c.cali");

    const QJsonObject record = LastRecord();
    EXPECT_EQ(record.value("method").toString(), "GET");
    EXPECT_EQ(record.value("target").toString(), QString(kCalibrationPath) + "?sn=CAM-01_ab9");
    EXPECT_EQ(Header(record, "X-Wk-Timestamp"), "1767225600");
    EXPECT_EQ(Header(record, "X-Wk-Signature-Method"), "HmacSHA256");
    EXPECT_EQ(Header(record, "X-Wk-SecretId"), KeyText("calibration_secret_id"));
    // An HMAC-SHA256 digest has 32 bytes, and Base64 turns each started group of 3 bytes into 4
    // characters: 11 groups give 44, padding included.
    EXPECT_EQ(Header(record, "X-Wk-Sign").size(), 44);
    // The nonce is random, so only its range is checked. A missing or non-numeric header makes
    // toInt return 0, which the lower bound rejects.
    const int nonce = Header(record, "X-Wk-Nonce").toInt();
    EXPECT_GE(nonce, 1);
    EXPECT_LE(nonce, 99999);
    EXPECT_TRUE(Header(record, "Content-Type").isEmpty());

    // A wrong key is refused by the server: a transport failure to the caller.
    ZAVKeyStore::SetOverride(QStringLiteral("calibration_sign_key"), "not the key");
    // The recorder still works from the script built before the override, so its signature no
    // longer matches the one the client now sends.
    auto refused = std::make_shared<UrlCalls>();
    api.GetCalibrationFileUrl("CAM-01_ab9", RecordUrl(refused));
    ASSERT_TRUE(WaitForCalls(refused));
    ZAVKeyStore::SetOverride(QStringLiteral("calibration_sign_key"), QByteArray());
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->code, 10001);
    EXPECT_EQ(refused->text, kFailed);
    // Covers the log of both requests. The signature searched for comes from the first, accepted
    // request, because record was taken before the second one was sent.
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        EXPECT_FALSE(line.contains(ZAVKeyStore::Key("calibration_sign_key"))) << line.toStdString();
        EXPECT_FALSE(line.contains(Header(record, "X-Wk-Sign").toLatin1())) << line.toStdString();
    }
}

TEST_F(CalibrationTest, SignedTextAndNonce)
{
    // The arguments are serial, timestamp and nonce, but the timestamp goes last in the text. The
    // serial is signed unescaped, space included, and the signed path lacks the leading
    // /calibration that the requested path has.
    EXPECT_EQ(BuildCalibrationSignString("SN 1", "17", "23456"),
              "/v1/calibration/geturl?sn=SN 1&X-Wk-Nonce=23456&X-Wk-SecretId=" + KeyText("calibration_secret_id") +
                  "&X-Wk-Signature-Method=HmacSHA256&X-Wk-Timestamp=17");
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int nonce = MakeCalibrationNonce().toInt();
        ASSERT_GE(nonce, 1);
        ASSERT_LE(nonce, 99999);
        seen.insert(nonce);
    }
    // Some repeats are normal: 2000 even draws from 99999 values give about 2000 * 2000 / (2 *
    // 99999), or 20, collisions, so about 1980 distinct values. The limit of 1900 leaves room for
    // chance.
    EXPECT_GT(seen.size(), 1900u); // not reseeded into repeats
    ZAVClock::Install(std::make_shared<ZAVManualClock>(1, QDateTime::fromSecsSinceEpoch(42)));
    EXPECT_EQ(MakeUnixTimestampText(), "42");
}

TEST_F(CalibrationTest, AddressAnswersOfEveryKindReachTheCallerOnce)
{
    auto &recorder = Servers::Get().recorder;
    // Code 10000 means that an answer arrived, not that it was good: the refused and unparsable
    // rows carry it with ok false. A missing code field counts as success, so {} yields ok with an
    // empty address, while a refusal passes on result.err as the text.
    const struct
    {
        const char *name;
        QJsonObject answer; // empty: no such path (404)
        bool ok;
        int code;
        const char *text;
    } cases[] = {
        {"address", WkSigned("{\"code\":0,\"result\":{\"url\":\"u1\"}}"), true, 10000, "u1"},
        {"neither code nor result", WkSigned("{}"), true, 10000, ""},
        {"refused", WkSigned("{\"code\":3,\"result\":{\"err\":\"no such camera\"}}"), false, 10000, "no such camera"},
        {"not JSON", WkSigned("abc"), false, 10000, "json file parsed failed!"},
        {"empty", WkSigned(""), false, 10000, "json file parsed failed!"},
        {"HTTP 404", QJsonObject(), false, 10001, kFailed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // WkSigned("") is still an object with fields, so an empty body is scripted as a real
        // answer; only the bare QJsonObject() leaves the path unknown.
        recorder.SetScript(c.answer.isEmpty() ? QJsonObject() : QJsonObject{{kCalibrationPath, c.answer}});
        ZAVCalibrationServerApi api;
        auto calls = std::make_shared<UrlCalls>();
        api.GetCalibrationFileUrl("SN1", RecordUrl(calls));
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->ok, c.ok);
        EXPECT_EQ(calls->code, c.code);
        EXPECT_EQ(calls->text, QString::fromUtf8(c.text));
    }

    // A server that never answers ends at the guard, moved on the clock.
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    recorder.SetScript(QJsonObject{{kCalibrationPath, QJsonObject{{"mode", "stall"}}}});
    // Drops the records of the rows above; otherwise WaitForRecords(1) could be met before the
    // stalled request arrives.
    recorder.ClearRecords();
    ZAVCalibrationServerApi api;
    auto calls = std::make_shared<UrlCalls>();
    api.GetCalibrationFileUrl("SN1", RecordUrl(calls));
    // Time moves only after the request has reached the server, so the guard ends a request under
    // way and not one still being sent.
    ASSERT_TRUE(recorder.WaitForRecords(1));
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
    ASSERT_TRUE(WaitForCalls(calls));
    EXPECT_EQ(calls->calls, 1);
    // The guard has its own code, 10002, but shares its text with the 10001 failures, so only the
    // code tells them apart.
    EXPECT_EQ(calls->code, 10002);
    EXPECT_EQ(calls->text, kFailed);
}

TEST_F(CalibrationTest, SerialsThatCouldChangeAPathOrAddressAreRefused)
{
    auto &recorder = Servers::Get().recorder;
    // A serial that slipped through would get code 0, hence ok true, and so fail the check on ok
    // as well as the one on records.
    recorder.SetScript(QJsonObject{{kCalibrationPath, WkSigned("{\"code\":0}")}});
    for (const char *serial : {"", "SN 1", "../x", "a/b", "a%2Fb", "sn?x=1", "sn&X-Wk-Nonce=1", "ü"}) {
        SCOPED_TRACE(serial);
        ZAVCalibrationServerApi api;
        // Becomes true only after the call returns, which proves that even an immediate refusal is
        // delivered later. The callback captures it by reference, so the wait must stay inside
        // this loop body.
        bool returned = false;
        auto calls = std::make_shared<UrlCalls>();
        api.GetCalibrationFileUrl(QString::fromUtf8(serial), [calls, &returned](bool ok, int code, const QString &text) {
            EXPECT_TRUE(returned) << "answered before the call returned";
            RecordUrl(calls)(ok, code, text);
        });
        returned = true;
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_FALSE(calls->ok);
    }
    // Checked after the last wait, so it covers all eight serials: a refusal must happen before
    // anything is sent.
    EXPECT_TRUE(recorder.Records().isEmpty());
}

struct QuizCalls
{
    int calls = 0;
    bool ok = false;
    QString text;
};

TEST_F(CalibrationTest, QuestionnaireAddressQueryAndAnswers)
{
    auto &recorder = Servers::Get().recorder;
    // Success is decided by result.code, but the address is read from data beside result; data
    // placed inside result is ignored and gives ok with empty text. Unlike the calibration address
    // call, parse and transport failures come with empty text.
    const struct
    {
        const char *name;
        QJsonObject answer;
        bool ok;
        const char *text;
    } cases[] = {
        {"address beside result", QJsonObject{{"body", "{\"result\":{\"code\":0},\"data\":\"https://quiz/1\"}"}}, true, "https://quiz/1"},
        {"refused", QJsonObject{{"body", "{\"result\":{\"code\":5,\"message\":\"not yet\"}}"}}, false, "not yet"},
        {"address inside result", QJsonObject{{"body", "{\"result\":{\"code\":0,\"data\":\"in\"}}"}}, true, ""},
        {"not JSON", QJsonObject{{"body", "abc"}}, false, ""},
        {"empty", QJsonObject{{"body", ""}}, false, ""},
        {"HTTP 404", QJsonObject(), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.SetScript(c.answer.isEmpty() ? QJsonObject() : QJsonObject{{kQuizPath, c.answer}});
        // Makes sure that LastRecord below returns this row's request. Even the 404 row leaves a
        // record, so the query checks apply to each row.
        recorder.ClearRecords();
        ZAVCalibrationServerApi api;
        auto calls = std::make_shared<QuizCalls>();
        // The space and the ampersand in the device id test the escaping: sent raw, the ampersand
        // would end the value at "8f00" and add a fifth key, b204.
        api.GetQuizUrl("d41d8cd9 8f00&b204", 1700000000, 77, 5, [calls](bool ok, const QString &text) {
            ++calls->calls;
            calls->ok = ok;
            calls->text = text;
        });
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->ok, c.ok);
        EXPECT_EQ(calls->text, QString::fromUtf8(c.text));
        const QJsonObject record = LastRecord();
        EXPECT_EQ(record.value("path").toString(), kQuizPath);
        const QString query = record.value("query").toString();
        // The list comparison also fixes the order of the keys and rejects extra ones.
        EXPECT_EQ(QueryKeys(query), (QStringList{"device_id", "activation_time", "product_type", "app_type"}));
        EXPECT_EQ(QueryValue(query, "device_id"), "d41d8cd9 8f00&b204");
        EXPECT_EQ(QueryValue(query, "activation_time"), "1700000000");
        EXPECT_EQ(QueryValue(query, "product_type"), "77");
        EXPECT_EQ(QueryValue(query, "app_type"), "5");
        EXPECT_EQ(Header(record, "Content-Type"), "application/x-www-form-urlencoded");
    }
}

struct FileCalls
{
    int calls = 0;
    std::vector<int> progress;
    bool finished = false;
    int last = 0;
    QJsonObject result;
};

TEST_F(CalibrationTest, CalibrationFileDownloadsIntoItsFolder)
{
    // The 17 bytes beyond 2 MiB make the size, 2097169, odd, so a download copied in even-sized
    // blocks ends with a partial one.
    const QString source = MakeRandomFile(Servers::Get().filesFolder, "cam.cali", 2 * 1024 * 1024 + 17);
    QTemporaryDir folder;
    const struct
    {
        const char *name;
        QString url;
        QString fileName;
        bool finished;
    } cases[] = {
        {"file", Servers::Get().nginx.Url("/files/cam.cali"), "SN1.cali", true},
        {"missing", Servers::Get().nginx.Url("/files/none.cali"), "SN2.cali", false},
        {"name outside the folder", Servers::Get().nginx.Url("/files/cam.cali"), "../SN3.cali", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZAVCalibrationServerApi api;
        auto calls = std::make_shared<FileCalls>();
        api.DownloadCalibrationFile(c.url, c.fileName, folder.path(), [calls](bool finished, int progress, const QJsonObject &result) {
            // Progress reports have finished false and a value of 0 or more. The closing call
            // carries -1 on success and on failure alike, so finished alone tells the two apart.
            if (!finished && progress >= 0) {
                EXPECT_TRUE(result.isEmpty());
                calls->progress.push_back(progress);
                return;
            }
            ++calls->calls;
            calls->finished = finished;
            calls->last = progress;
            calls->result = result;
        });
        ASSERT_TRUE(WaitForCalls(calls));
        EXPECT_EQ(calls->calls, 1);
        EXPECT_EQ(calls->finished, c.finished);
        EXPECT_EQ(calls->last, -1);
        if (c.finished) {
            const QString path = folder.path() + "/" + c.fileName;
            // On success, url in the result holds the local path of the saved file, not the
            // address it came from.
            EXPECT_EQ(calls->result.value("url").toString(), path);
            EXPECT_EQ(calls->result.value("md5").toString(), Md5OfFile(source));
            EXPECT_EQ(calls->result.value("size").toDouble(), double(QFileInfo(source).size()));
            // Hashes the saved file itself, so a correct md5 in the result cannot hide wrong
            // content on disk.
            EXPECT_EQ(Md5OfFile(path), Md5OfFile(source));
            // Progress may repeat a value but must not fall back.
            EXPECT_TRUE(std::is_sorted(calls->progress.begin(), calls->progress.end()));
        } else {
            // Both failing rows share code 3. In the third row the address is valid, so the file
            // name alone causes the failure.
            EXPECT_EQ(calls->result.value("ERROR_TYPE_CODE").toInt(), 3);
        }
    }
    // This is where ../SN3.cali would land if the name were simply joined to the folder.
    EXPECT_FALSE(QFile::exists(QFileInfo(folder.path()).dir().filePath("SN3.cali")));
}

} // namespace
