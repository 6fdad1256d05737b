// The parameter page on its route: every command reaches the aircraft's table manager or device
// object with the fields its row builds (what the simulated controller received shows them),
// each request is answered once with its "SEQ", a new page is sent the tables at once and every
// page hears every table event, and the page's identity answer carries the tokens and the
// ciphered serial without ever logging them.
#include "AircraftViewFixture.h"

#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

using namespace uavtest;

namespace {

const QStringList kTable{"EnterFcSdcard", "EnterRtkSdcard", "GetControllerType", "GetControllerVer", "LeaveFcSdcard",
                         "book", "command", "get_info", "read", "reset", "reset_all_params", "switch_module_pt",
                         "write"};
const char kRoute[] = "/controller/config/user/k1";

// p0003 is a uint64_t of the simulated controller (default 3); height_limit is p0001, a uint16_t
// (default 1).
const QString kUint64 = QStringLiteral("p0003_uint64_t");

class ParameterTableViewTest : public AircraftViewTest
{
protected:
    QString Value(int item) { return TableModel().value("values").toObject().value(QStringLiteral("0:%1").arg(item)).toString(); }
    int Seen(const char *cmdHex) { return TableModel().value("seen").toObject().value(cmdHex).toInt(); }
};

// Each command's row, through the real managers: what the reply says, and what the controller
// received because of it (by its command id and receiver); a request the row refuses reaches
// nothing. Every request is answered once, with its "SEQ" in the type it was sent in.
TEST_F(ParameterTableViewTest, EveryCommandReachesItsManagerWithItsFields)
{
    const auto record = ConnectRead();
    record->version.text = QStringLiteral("01.02.03.04");
    FrontEnd &front = Open(kRoute);

    struct Row
    {
        QJsonObject request;
        std::function<void(const QJsonObject &reply)> check;
    };
    const Row rows[] = {
        {{{"CMD", "read"}, {"SEQ", 1}, {"INDEX", FrontName(kUint64)}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "success");
             EXPECT_EQ(r.value("INDEX"), FrontName(kUint64));
             EXPECT_EQ(r.value("VALUE").toDouble(), 3);
         }},
        // A decimal text is its number.
        {{{"CMD", "write"}, {"SEQ", "two"}, {"INDEX", FrontName(kUint64)}, {"VALUE", "7"}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "success");
             EXPECT_EQ(Value(3), "0700000000000000");
         }},
        {{{"CMD", "write"}, {"SEQ", 3}, {"INDEX", FrontName("height_limit")}, {"VALUE", 200}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("VALUE").toDouble(), 200);
             EXPECT_EQ(Value(1), "c800");
         }},
        // A text that is no number, a boolean, nothing: no value, refused, nothing written.
        {{{"CMD", "write"}, {"SEQ", 4}, {"INDEX", FrontName(kUint64)}, {"VALUE", "abc"}},
         [&](const QJsonObject &r) { EXPECT_EQ(r.value("ERROR"), "failure"); }},
        {{{"CMD", "write"}, {"SEQ", 5}, {"INDEX", FrontName(kUint64)}, {"VALUE", true}},
         [&](const QJsonObject &r) { EXPECT_EQ(r.value("ERROR"), "failure"); }},
        {{{"CMD", "write"}, {"SEQ", 6}, {"INDEX", FrontName(kUint64)}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "failure");
             EXPECT_EQ(Value(3), "0700000000000000");
         }},
        {{{"CMD", "reset"}, {"SEQ", 7}, {"INDEX", FrontName(kUint64)}, {"VALUE", 9}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "success");
             EXPECT_EQ(Value(3), "0300000000000000");
         }},
        {{{"CMD", "book"}, {"SEQ", 8}, {"INDEX", FrontName("attitude")}, {"PERIOD", 60000}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "success");
             EXPECT_EQ(TableModel().value("booked").toObject().value("0:0"), 60000);
         }},
        // Without "PERIOD" the booking is withdrawn (period 0).
        {{{"CMD", "book"}, {"SEQ", 9}, {"INDEX", FrontName("attitude")}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "success");
             EXPECT_TRUE(TableModel().value("booked").toObject().isEmpty());
         }},
        {{{"CMD", "command"}, {"SEQ", 10}, {"INDEX", FrontName("calibrate")}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "success");
             EXPECT_EQ(TableModel().value("ran").toArray(), (QJsonArray{0x101}));
         }},
        {{{"CMD", "reset_all_params"}, {"SEQ", 11}},
         [&](const QJsonObject &r) {
             EXPECT_TRUE(r.contains("ERROR"));
             EXPECT_EQ(Frames(0x03, 0xF3, QJsonArray{3, 0}).size(), 1);
         }},
        {{{"CMD", "GetControllerType"}, {"SEQ", 12}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r, (QJsonObject{{"TYPE", 5}, {"ERROR", "SUCCESS"}, {"SEQ", 12}}));
             EXPECT_EQ(Frames(0x03, 0xAF, QJsonArray{3, 0}).size(), 1);
         }},
        {{{"CMD", "EnterFcSdcard"}, {"SEQ", 13}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "SUCCESS");
             EXPECT_EQ(Frames(0x03, 0x39, QJsonArray{3, 6}).size(), 1);
         }},
        {{{"CMD", "EnterRtkSdcard"}, {"SEQ", 14}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "SUCCESS");
             EXPECT_EQ(Frames(0x03, 0x39, QJsonArray{26, 6}).size(), 1);
         }},
        {{{"CMD", "LeaveFcSdcard"}, {"SEQ", 15}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "SUCCESS");
             const QList<QJsonObject> reboots = Frames(0x00, 0x0B, QJsonArray{3, 6});
             ASSERT_EQ(reboots.size(), 1);
             EXPECT_EQ(reboots.front().value("payload"), "0001640000000000000000000000");
         }},
        {{{"CMD", "GetControllerVer"}, {"SEQ", 16}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r, (QJsonObject{{"ERROR", "SUCCESS"}, {"APP_VER", "01.02.03.04"}, {"SEQ", 16}}));
         }},
        // The tables of the module in "VALUE" are read from it (that module keeps its table
        // attributes to itself here, so the read ends at that step).
        {{{"CMD", "switch_module_pt"}, {"SEQ", 17}, {"VALUE", QJsonObject{{"module_type", 3}, {"module_index", 6}}}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(r.value("ERROR"), "FAILURE");
             EXPECT_FALSE(Frames(0x03, 0xE0, QJsonArray{3, 6}).isEmpty());
             EXPECT_TRUE(Frames(0x03, 0xE1, QJsonArray{3, 6}).isEmpty());
         }},
        {{{"CMD", "no_such_command"}, {"SEQ", 18}},
         [&](const QJsonObject &r) {
             EXPECT_EQ(Names(r), kTable);
             EXPECT_FALSE(r.contains("ERROR"));
         }},
    };
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xE0}, {"receiver", QJsonArray{3, 6}}});
    const int writes = Seen("e3");
    for (const Row &row : rows) {
        SCOPED_TRACE(Text(row.request));
        const QJsonObject reply = Ask(front, row.request);
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_EQ(reply.value("SEQ").type(), row.request.value("SEQ").type());
        row.check(reply);
    }
    // Two writes reached the controller; the three refused ones did not.
    EXPECT_EQ(Seen("e3"), writes + 2);
    RunOut();
    for (const Row &row : rows)
        EXPECT_EQ(front.Replies(row.request.value("SEQ")).size(), 1u) << Text(row.request);
}

// A page that opens after the read is sent the tables at once, before it asks anything; a value
// written on one page reaches every open page once as a table event, and a page that has closed
// hears nothing more.
TEST_F(ParameterTableViewTest, PagesGetTheTablesAndHearEveryTableEvent)
{
    ConnectRead();
    FrontEnd &a = Open(kRoute);
    ASSERT_TRUE(zavtest::WaitFor([&] { return !a.Texts().empty(); }, kWaitMs));
    const QJsonObject first = a.Texts().front().value("json").toObject();
    EXPECT_EQ(first.value("EVENT"), "initial_ready") << Text(first);
    EXPECT_FALSE(first.isEmpty());

    FrontEnd &b = Open(kRoute);
    FrontEnd &closed = Open(kRoute);
    ASSERT_TRUE(zavtest::WaitFor([&] { return EventsOf(closed, "initial_ready").size() == 1; }, kWaitMs));
    closed.Close();
    ASSERT_TRUE(zavtest::WaitFor([&] { return server->ViewCount(kRoute) == 2; }, kWaitMs));
    const int heardByClosed = int(closed.Texts().size());

    ASSERT_EQ(Ask(a, {{"CMD", "write"}, {"SEQ", 1}, {"INDEX", FrontName(kUint64)}, {"VALUE", 42}}).value("ERROR"), "success");
    // Behind a round trip on each page: one event each, none for the closed one.
    Ask(a, {{"CMD", "GetControllerVer"}, {"SEQ", 2}});
    Ask(b, {{"CMD", "GetControllerVer"}, {"SEQ", 2}});
    for (FrontEnd *front : {&a, &b}) {
        const QList<QJsonObject> updates = EventsOf(*front, "data_update");
        ASSERT_EQ(updates.size(), 1);
        EXPECT_EQ(updates.front().value("INDEX"), FrontName(kUint64));
        EXPECT_EQ(updates.front().value("VALUE").toDouble(), 42);
    }
    EXPECT_TRUE(b.Replies(1).empty()) << "the answer went to the other page too";
    EXPECT_EQ(int(closed.Texts().size()), heardByClosed);
}

// Without its aircraft the page keeps its commands, and each is answered as a failure; an
// aircraft without table manager answers the table rows so and the others as ever. An aircraft
// that goes while a request waits on it ends that request once, as a failure.
TEST_F(ParameterTableViewTest, WithoutAircraftOrTablesEveryRequestIsAnsweredOnce)
{
    const auto record = ConnectRead();
    server->registHandler("/controller/config/user/unknown",
                          dll->GetHandlerCreators(*record).value("/controller/config/user"));
    FrontEnd &lost = Open("/controller/config/user/unknown");
    int seq = 0;
    for (const QString &cmd : kTable) {
        const QJsonObject reply = Ask(lost, {{"CMD", cmd}, {"SEQ", ++seq}, {"INDEX", FrontName(kUint64)}});
        EXPECT_EQ(reply.value("ERROR"), "FAILURE") << cmd.toStdString();
        EXPECT_FALSE(reply.value("ERROR_MESSAGE").toString().isEmpty());
    }
    EXPECT_EQ(Names(Ask(lost, {{"CMD", "nope"}, {"SEQ", ++seq}})), kTable);

    FrontEnd &front = Open(kRoute);
    const std::shared_ptr<ZAVDynamicTableMgr> tables = Device()->table_mgr;
    Device()->table_mgr.reset();
    for (const char *cmd : {"read", "write", "reset", "book", "command", "switch_module_pt"})
        EXPECT_EQ(Ask(front, {{"CMD", cmd}, {"SEQ", cmd}, {"INDEX", FrontName(kUint64)}, {"VALUE", 1}}).value("ERROR"), "FAILURE")
            << cmd;
    EXPECT_EQ(Ask(front, {{"CMD", "get_info"}, {"SEQ", "info"}}).value("ERROR"), "SUCCESS");
    Device()->table_mgr = tables;

    // The controller keeps the type question unanswered; the aircraft goes meanwhile.
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xAF}});
    front.Request({{"CMD", "GetControllerType"}, {"SEQ", 50}});
    ASSERT_TRUE(zavtest::WaitFor([&] {
        Settle();
        return !Frames(0x03, 0xAF).isEmpty();
    }, kWaitMs));
    Remove(record);
    ASSERT_FALSE(Device());
    ASSERT_TRUE(Until([&] { return !front.Replies(50).empty(); }, 5000));
    EXPECT_EQ(front.Replies(50).front().value("ERROR"), "FAILURE");
    RunOut();
    EXPECT_EQ(Ask(front, {{"CMD", "read"}, {"SEQ", 51}, {"INDEX", FrontName(kUint64)}}).value("ERROR"), "FAILURE");
    EXPECT_EQ(front.Replies(50).size(), 1u);
}

// "get_info" answers at once, tables read or not: the user's tokens, the program's version, the
// serial and its ciphered form under the key setting (deciphered here by OpenSSL). None of the
// tokens nor the ciphered serial reaches the log; without a usable key the ciphered serial is
// empty and the log says which setting is missing.
TEST_F(ParameterTableViewTest, IdentityAnswerCarriesTokensAndCipheredSerialUnlogged)
{
    const QByteArray key = "0123456789abcdefghijklmnopqrstuv";
    SetList("aes_sn_key", QString::fromLatin1(key));
    AppModel().setValue("user_token", QStringLiteral("user-token-4711"));
    AppModel().setValue("device_token", QStringLiteral("device-token-0815"));
    const auto record = ConnectRead();
    record->fc_hardware_id = QStringLiteral("FCSN-000123");
    FrontEnd &front = Open(kRoute);

    const QJsonObject info = Ask(front, {{"CMD", "get_info"}, {"SEQ", "i1"}});
    EXPECT_EQ(info.value("ERROR"), "SUCCESS");
    EXPECT_EQ(info.value("SEQ"), "i1");
    EXPECT_EQ(info.value("USER_TOKEN"), "user-token-4711");
    EXPECT_EQ(info.value("DEVICE_TOKEN"), "device-token-0815");
    EXPECT_EQ(info.value("APP_VER"), "2.0.4");
    EXPECT_EQ(info.value("SN"), "FCSN-000123");
    const QString ciphered = info.value("AES_SN").toString();
    ASSERT_FALSE(ciphered.isEmpty());
    QProcess openssl;
    openssl.start("openssl", {"enc", "-d", "-aes-256-cbc", "-K", QString::fromLatin1(key.toHex()), "-iv",
                              QString(32, '0'), "-nosalt"});
    ASSERT_TRUE(openssl.waitForStarted(kWaitMs));
    openssl.write(QByteArray::fromBase64(ciphered.toLatin1()));
    openssl.closeWriteChannel();
    ASSERT_TRUE(openssl.waitForFinished(kWaitMs));
    EXPECT_EQ(openssl.readAllStandardOutput(), "FCSN-000123") << openssl.readAllStandardError().constData();

    SetList("aes_sn_key", QString());
    const QJsonObject keyless = Ask(front, {{"CMD", "get_info"}, {"SEQ", 2}});
    EXPECT_EQ(keyless.value("ERROR"), "SUCCESS");
    EXPECT_EQ(keyless.value("AES_SN"), "");
    EXPECT_EQ(keyless.value("SN"), "FCSN-000123");

    const QList<QByteArray> lines = zavtest::DecodeLogRecords(ZAVLogger::ConstData());
    bool missingKeySaid = false;
    for (const QByteArray &line : lines) {
        EXPECT_FALSE(line.contains("user-token-4711")) << line.constData();
        EXPECT_FALSE(line.contains("device-token-0815")) << line.constData();
        EXPECT_FALSE(line.contains(ciphered.toLatin1())) << line.constData();
        EXPECT_FALSE(line.contains(key)) << line.constData();
        missingKeySaid |= line.contains("aes_sn_key");
    }
    EXPECT_TRUE(missingKeySaid);
    AppModel().erase("user_token");
    AppModel().erase("device_token");
}

} // namespace
