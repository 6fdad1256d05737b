// The vision-calibration page behind the service's WebSocket server, reached by front ends in
// other processes on the plug-in's route, with the cloud as the recording server over HTTPS (the
// test CA) and the aircraft's perception processor and image link on the simulator: the upload of
// a calibration record, the distance test gated by the user's token and the cloud's whitelist
// with its outcome as an event to every page, the file transfer, the low-power mode, and requests
// that wait when the aircraft goes.
#include "FeatureViewFixture.h"

#include "CloudCalls.h"
#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVVisionCalibrationView.h"

#include <QUrlQuery>

using namespace uavtest;

namespace {

const char *const kProduct = "vision-air";
const char *const kFlags = "/api/v2/velmar/flags";
const char *const kCalibration = "/api/v2/velmar/calibration_info";
const char *const kUserToken = "user-token-5c1e";
const char *const kDeviceToken = "device-token-77ab";
const QJsonArray kPerception{18, 4};

QJsonObject Answer200(const QString &body) { return QJsonObject{{"body", body}, {"status", 200}}; }

QJsonObject Refused(const QString &message)
{
    return QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", message}};
}

class VisionViewTest : public FeatureViewTest
{
protected:
    void SetUp() override
    {
        FeatureViewTest::SetUp();
        ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
        ZAVKeyStore::SetOverride("cloud_api_base_url", Recorder().Url("").toUtf8());
        overrides.push_back("cloud_api_base_url");
        Recorder().SetScript(QJsonObject());
        Recorder().ClearRecords();
        Options({{"improve_plan", 1}});
        AppModel().setValue("user_token", kUserToken);
        AppModel().setValue("device_token", kDeviceToken);
        SetList("uav_perceive_a_products", kProduct);
    }
    void TearDown() override
    {
        Options({});
        AppModel().erase("user_token");
        AppModel().erase("device_token");
        FeatureViewTest::TearDown();
    }
    static webtest::RecordingServer &Recorder() { return webtest::Servers::Get().recorder; }
    static void Options(const QJsonObject &options) { ZAVDeviceDll::g_DllOptions.options = options; }
    static QJsonArray RecordsOf(const QString &path)
    {
        QJsonArray out;
        for (const QJsonValue &r : Recorder().Records())
            if (r.toObject().value("path").toString() == path)
                out.append(r);
        return out;
    }
    static QString FormValue(const QJsonObject &record, const QString &key)
    {
        const QByteArray body = QByteArray::fromHex(record.value("body_hex").toString().toLatin1());
        return QUrlQuery(QString::fromLatin1(body)).queryItemValue(key, QUrl::FullyDecoded);
    }
    static QString PartText(const QJsonObject &record, const QString &name)
    {
        for (const QJsonValue &part : record.value("multipart").toArray())
            if (part.toObject().value("name").toString() == name)
                return part.toObject().value("text").toString();
        return QString();
    }
    // The distance-test commands the perception processor received.
    QList<QJsonObject> DistanceTests() const { return Requests(0x24, 0x25, kPerception); }

    FrontEnd &Page(const char *product = kProduct)
    {
        record = Connect(false, QString::fromLatin1(product));
        FrontEnd &front = Open("/controller/vision_calibration/k1");
        NextCase();
        return front;
    }
    std::shared_ptr<tagDEVICE_ATTRIBUTE> record;
    webtest::TrustTestCa trust;
};

} // namespace

// The record goes to the cloud as Base64 of its Latin-1 bytes with the device token; each cloud
// answer becomes one reply.
TEST_F(VisionViewTest, CalibrationRecordUpload)
{
    EXPECT_EQ(ZAVVisionCalibrationView::EncodedRecord(QString::fromUtf8("ab ü€")), QByteArray("ab \xfc?").toBase64());
    EXPECT_EQ(ZAVVisionCalibrationView::EncodedRecord(QString()), "");
    FrontEnd &front = Page();
    const struct
    {
        const char *name;
        QJsonObject answer;
        QJsonObject reply;
    } cases[] = {
        {"accepted", Answer200("{\"status\":0,\"data\":\"x\"}"), {{"ERROR", "success"}}},
        {"status refused", Answer200("{\"status\":3}"), {{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 3}}},
        {"no JSON", Answer200("<html>"), {{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 0}}},
        {"HTTP 500", QJsonObject{{"status", 500}, {"body", "{}"}}, {}},
        {"silent", QJsonObject{{"mode", "stall"}}, {}},
    };
    int seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().SetScript(QJsonObject{{kCalibration, c.answer}});
        Recorder().ClearRecords();
        const QJsonObject reply = Run(front, {{"CMD", "upload_calibrate_info"}, {"SEQ", ++seq}, {"INFO", "ab ü€"}});
        if (c.reply.isEmpty())
            EXPECT_EQ(reply.value("ERROR"), "failure");
        else
            EXPECT_EQ(reply, c.reply);
        const QJsonArray records = RecordsOf(kCalibration);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(FormValue(records[0].toObject(), "record_info"), QString::fromLatin1(QByteArray("ab \xfc?").toBase64()));
        EXPECT_EQ(records[0].toObject().value("headers").toObject().value("token").toString(), kDeviceToken);
        NextCase();
    }
    // Without the user's consent nothing leaves the machine, and the request still ends.
    Options({});
    Recorder().ClearRecords();
    EXPECT_EQ(Run(front, {{"CMD", "upload_calibrate_info"}, {"SEQ", "off"}}),
              (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 12}}));
    EXPECT_TRUE(Recorder().Records().isEmpty());
}

// A listed user's test reaches the perception processor once, and its outcome reaches every open
// page of the aircraft once as the event, with no reply; the user's token goes only to the
// whitelist question and never into the log.
TEST_F(VisionViewTest, DistanceTestOfAListedUser)
{
    Recorder().SetScript(QJsonObject{{kFlags, Answer200("{\"status\":1}")}});
    FrontEnd &a = Page();
    FrontEnd &b = Open("/controller/vision_calibration/k1");
    a.Request({{"CMD", "trigger_station_test"}, {"SEQ", 1}});
    ASSERT_TRUE(Until([&]() { return a.Events("distance_test_result") == 1 && b.Events("distance_test_result") == 1; }));
    Quiet();
    const QJsonObject event{{"EVENT", "distance_test_result"}, {"Status", true}};
    for (FrontEnd *front : {&a, &b}) {
        ASSERT_EQ(front->Texts().size(), 1u);
        EXPECT_EQ(front->Texts().front().value("json").toObject(), event);
    }
    EXPECT_TRUE(a.Replies(1).empty());
    const QList<QJsonObject> tests = DistanceTests();
    ASSERT_EQ(tests.size(), 1);
    EXPECT_EQ(tests[0].value("payload").toString(), "21" + QString(232, '0'));
    const QJsonArray asked = RecordsOf(kFlags);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(PartText(asked[0].toObject(), "type"), "vision_flag");
    EXPECT_EQ(PartText(asked[0].toObject(), "data"), kUserToken);
    EXPECT_TRUE(RecordsOf(kCalibration).isEmpty());

    // Two in a row: two questions, two tests, two events on each page.
    a.Request({{"CMD", "trigger_station_test"}, {"SEQ", 2}});
    b.Request({{"CMD", "trigger_station_test"}, {"SEQ", 3}});
    ASSERT_TRUE(Until([&]() { return a.Events("distance_test_result") == 3 && b.Events("distance_test_result") == 3; }));
    Quiet();
    EXPECT_EQ(DistanceTests().size(), 3);
    EXPECT_EQ(RecordsOf(kFlags).size(), 3);
    EXPECT_TRUE(a.Replies(2).empty());
    EXPECT_TRUE(b.Replies(3).empty());
    ASSERT_TRUE(zavtest::HasLogLine("DoDistanceTest..."));
    EXPECT_TRUE(zavtest::LogLinesWith(kUserToken, 0).isEmpty());
}

// A test that cannot start is answered once with a failure and touches neither the aircraft nor,
// without a user, the cloud.
TEST_F(VisionViewTest, DistanceTestThatCannotStart)
{
    const struct
    {
        const char *name;
        QJsonValue answer; // of the whitelist; undefined: not asked
        bool signedIn;
        bool consent;
        const char *product;
        QJsonObject reply;
        int questions;
    } cases[] = {
        {"no user", Answer200("{\"status\":1}"), false, true, kProduct, Refused("user token is empty"), 0},
        {"not listed", Answer200("{\"status\":0}"), true, true, kProduct, Refused("user not in whitelist"), 1},
        {"no JSON", Answer200("status=1"), true, true, kProduct, Refused("user not in whitelist"), 1},
        {"refused", QJsonObject{{"status", 403}, {"body", "{\"status\":1}"}}, true, true, kProduct,
         Refused("user not in whitelist"), 1},
        {"silent", QJsonObject{{"mode", "stall"}}, true, true, kProduct, Refused("user not in whitelist"), 1},
        {"no consent", Answer200("{\"status\":1}"), true, false, kProduct, Refused("user not in whitelist"), 0},
        {"no perception processor", Answer200("{\"status\":1}"), true, true, "plain-air",
         Refused("this aircraft has no perception manager"), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder().SetScript(QJsonObject{{kFlags, c.answer}});
        Recorder().ClearRecords();
        if (!c.signedIn)
            AppModel().setValue("user_token", "");
        Options(c.consent ? QJsonObject{{"improve_plan", 1}} : QJsonObject());
        FrontEnd &front = Page(c.product);
        EXPECT_EQ(Run(front, {{"CMD", "trigger_station_test"}, {"SEQ", "t"}}), c.reply);
        EXPECT_EQ(RecordsOf(kFlags).size(), c.questions);
        EXPECT_TRUE(DistanceTests().isEmpty());
        EXPECT_EQ(front.Events("distance_test_result"), 0);
        AppModel().setValue("user_token", kUserToken);
        fronts.clear();
        Remove(record);
    }
    EXPECT_TRUE(zavtest::HasLogLine("user token is empty!"));
    EXPECT_TRUE(zavtest::HasLogLine("user not in whitelist!"));
    EXPECT_TRUE(zavtest::HasLogLine("m_pDevice->m_PerceiveMgr is null"));
}

// The file transfer and the low-power mode answer once each, with the manager's or the device's
// words; a product without a perception processor is answered with a failure.
TEST_F(VisionViewTest, TransferAndLowPower)
{
    const QJsonObject lowPower{{"cmd_set", 0}, {"cmd_id", 0x44}, {"receiver", QJsonArray{8, 1}}};
    const struct
    {
        const char *name;
        const char *product;
        const char *cmd;
        const char *answer; // of the low-power command; null: silence
        QJsonObject reply;
    } cases[] = {
        {"transfer, product without files", kProduct, "transfer_calibrate_result_file", nullptr,
         {{"ERROR", "failure"}, {"ERROR_MESSAGE", "vision-air do not support transfer calibration file."}}},
        {"transfer, no perception processor", "plain-air", "transfer_calibrate_result_file", nullptr,
         Refused("this aircraft has no perception manager")},
        {"enter", kProduct, "enter_low_power", "00", {{"ERROR", "SUCCESS"}}},
        {"exit refused", kProduct, "exit_low_power", "21", {{"ERROR", "FAILURE"}, {"ERROR_MSG", "error code: 33"}}},
        {"exit silent", kProduct, "exit_low_power", nullptr, {{"ERROR", "TIMEOUT"}, {"ERROR_MSG", "ExitLowPower timeout"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FrontEnd &front = Page(c.product);
        if (c.answer)
            Answer(lowPower, c.answer);
        else
            Silence(lowPower);
        EXPECT_EQ(Run(front, {{"CMD", c.cmd}, {"SEQ", 5}, {"VALUE", QJsonObject{{"x", 1}}}}), c.reply);
        fronts.clear();
        Remove(record);
    }
}

// Requests waiting on the aircraft when it goes (a distance test whose outcome never came, a
// low-power switch the image link leaves unanswered) end once each with a failure; the page then
// answers every command with one.
TEST_F(VisionViewTest, RequestsWaitingWhenTheAircraftGoes)
{
    Recorder().SetScript(QJsonObject{{kFlags, Answer200("{\"status\":1}")}, {kCalibration, Answer200("{\"status\":0}")}});
    FrontEnd &front = Page();
    ModuleFacts("perceive", kPerception, {{"distance_result", ""}});
    Silence(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x44}});
    front.Request({{"CMD", "trigger_station_test"}, {"SEQ", 1}});
    front.Request({{"CMD", "enter_low_power"}, {"SEQ", 2}});
    ASSERT_TRUE(Until([&]() { return DistanceTests().size() == 1 && !Requests(0, 0x44).isEmpty(); }));
    EXPECT_TRUE(front.Replies(1).empty());
    Remove(record);
    Quiet();
    for (const int seq : {1, 2}) {
        ASSERT_EQ(front.Replies(seq).size(), 1u) << seq;
        QJsonObject reply = front.Replies(seq).front();
        reply.remove("SEQ");
        EXPECT_EQ(reply, Gone()) << seq;
    }
    EXPECT_EQ(Run(front, {{"CMD", "upload_calibrate_info"}, {"SEQ", 3}}).value("ERROR"), "success");
    EXPECT_EQ(Run(front, {{"CMD", "exit_low_power"}, {"SEQ", 4}}), Gone());
    EXPECT_EQ(Run(front, {{"CMD", "trigger_station_test"}, {"SEQ", 5}}), Gone());
}
