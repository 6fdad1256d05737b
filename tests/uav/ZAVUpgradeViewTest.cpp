// The upgrade view behind the service's WebSocket server, reached by front ends in other
// processes (ws_client.py) on the routes the plug-in's path table gives: the command table of the
// device's vocabulary, one answer with its "SEQ" to every request, every manager event once to
// every open view, nothing to a closed one.
#include "UavDeviceFixture.h"

#include "UavViewFixture.h"
#include "LogRecords.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradeView.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <map>

using namespace uavtest;

namespace {

QStringList Names(const QJsonObject &reply)
{
    QStringList names;
    for (const QJsonValue &name : reply.value("EXIST_COMMANDS").toArray())
        names << name.toString();
    return names;
}

const QStringList kPlainTable{"get_device_status", "refresh_device_status", "refresh_upgrade_package_info",
                              "set_ignore_nfz_status", "upgrade_nfz_pack", "upgrade_package",
                              "upgrade_package_consistency_confirm", "upgrade_path", "upgrade_query_release_note",
                              "upgrade_reset_all", "upload_logs"};
const QStringList kPackTable{"book_device_list", "get_device_firm_pack_list", "get_device_status",
                             "get_firm_pack_list", "get_firm_pack_release_note", "get_package_version",
                             "refresh_device_status", "set_ignore_nfz_status", "upgrade_firm_pack",
                             "upgrade_path", "upgrade_reset_all", "upload_logs"};

using UpgradeViewTest = UavViewTest;

} // namespace

// The older vocabulary: the upgrading state on connection, the eleven commands, and the view's
// own answer to "get_device_status" with the request's "SEQ" in its JSON type.
TEST_F(UpgradeViewTest, PlainVocabulary)
{
    Connect(false);
    FrontEnd &front = Open("/upgrade/k1");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return front.Events("device_upgrade_status") == 1; }, kWaitMs));
    const QJsonObject event = front.Texts().front().value("json").toObject();
    EXPECT_EQ(event, (QJsonObject{{"EVENT", "device_upgrade_status"}, {"IS_DEVICE_UPGRADING", false}}));

    EXPECT_EQ(Names(front.Ask({{"CMD", "get_firm_pack_list"}, {"SEQ", 1}})), kPlainTable);
    EXPECT_EQ(front.Ask({{"CMD", "get_device_status"}, {"SEQ", "abc"}}),
              (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", false}}}, {"SEQ", "abc"}}));
    const QJsonObject numeric = front.Ask({{"CMD", "get_device_status"}, {"SEQ", 7}});
    EXPECT_EQ(numeric.value("SEQ"), QJsonValue(7));
    EXPECT_EQ(front.Replies(7).size(), 1u);
}

// The newer vocabulary: no event on connection, twelve commands, an upgrade type the table does
// not know answered as a failure, and the ignore switch stored and answered.
TEST_F(UpgradeViewTest, PackVocabulary)
{
    Connect(true);
    FrontEnd &front = Open("/controller/upgrade/k1");
    EXPECT_EQ(Names(front.Ask({{"CMD", "upgrade_package"}, {"SEQ", 1}})), kPackTable);
    EXPECT_EQ(front.Events("device_upgrade_status"), 0);

    int seq = 100;
    for (const QJsonValue &type : {QJsonValue(4), QJsonValue(5), QJsonValue(-1), QJsonValue(9)}) {
        const QJsonObject reply =
            front.Ask({{"CMD", "upgrade_firm_pack"}, {"SEQ", ++seq}, {"VALUE", QJsonObject{{"type", type}}}});
        EXPECT_EQ(reply.value("ERROR"), "FAILURE") << type.toInt();
        EXPECT_EQ(front.Replies(seq).size(), 1u);
    }
    const QJsonObject stored = front.Ask({{"CMD", "set_ignore_nfz_status"}, {"SEQ", "nfz"}, {"STATUS", true}});
    EXPECT_EQ(stored.value("ERROR"), "success");
    EXPECT_TRUE(Device()->upgrade_mgr->GetIgnoreNfzStatus());
}

// While the device is being upgraded the view says so on connection and in its answer, and asks
// the manager to announce the running stage again.
TEST_F(UpgradeViewTest, UpgradingDeviceStatus)
{
    const auto record = Connect(false);
    record->is_upgrading = 1;
    FrontEnd &front = Open("/upgrade/k1");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return front.Events("device_upgrade_status") == 1; }, kWaitMs));
    EXPECT_EQ(front.Texts().front().value("json").toObject().value("IS_DEVICE_UPGRADING"), true);
    EXPECT_EQ(front.Ask({{"CMD", "get_device_status"}, {"SEQ", 2}}),
              (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", true}}}, {"SEQ", 2}}));
    record->is_upgrading = 0;
}

// Every command of either table is answered exactly once with its "SEQ", whatever becomes of the
// work behind it (the aircraft answers nothing, the firmware servers are not there).
TEST_F(UpgradeViewTest, EveryRequestIsAnsweredOnce)
{
    Silence(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x01}});
    for (const bool firmPack : {false, true}) {
        SCOPED_TRACE(firmPack);
        const auto record = Connect(firmPack);
        FrontEnd &front = Open(firmPack ? "/upgrade/k1" : "/controller/upgrade/k1");
        const QStringList &table = firmPack ? kPackTable : kPlainTable;
        std::map<QString, QString> seqs;
        for (const QString &cmd : table) {
            const QString seq = cmd + (firmPack ? "-b" : "-a");
            seqs[cmd] = seq;
            front.Request({{"CMD", cmd}, {"SEQ", seq}, {"VALUE", QJsonObject{{"type", 0}, {"version", "1.2.3.4"}}},
                           {"PACKAGE_VERSION", "1.2.3.4"}});
        }
        EXPECT_TRUE(Until([&]() {
            for (const auto &entry : seqs)
                if (front.Replies(entry.second).empty())
                    return false;
            return true;
        }));
        RunOut();
        QCoreApplication::processEvents();
        for (const auto &entry : seqs)
            EXPECT_EQ(front.Replies(entry.second).size(), 1u) << entry.first.toStdString();
        front.Close();
        Remove(record);
        fronts.clear();
    }
}

// A view on a key that no device holds registers nothing: every command gets the empty list.
TEST_F(UpgradeViewTest, NoDeviceRegistersNothing)
{
    Connect(false);
    server->registHandler("/upgrade/unknown", dll->GetHandlerCreators(tagDEVICE_ATTRIBUTE()).value("/upgrade"));
    FrontEnd &front = Open("/upgrade/unknown");
    const QJsonObject reply = front.Ask({{"CMD", "get_device_status"}, {"SEQ", 3}});
    EXPECT_TRUE(reply.contains("EXIST_COMMANDS"));
    EXPECT_TRUE(Names(reply).isEmpty());
    EXPECT_EQ(front.Events("device_upgrade_status"), 0);
}

// Each open view hears every manager event once; a view whose front end has closed hears
// nothing more, and the manager does not mind.
TEST_F(UpgradeViewTest, EventsReachEveryOpenViewOnce)
{
    Connect(true);
    FrontEnd &a = Open("/upgrade/k1");
    FrontEnd &b = Open("/controller/upgrade/k1");
    FrontEnd &c = Open("/upgrade/k1");
    const auto mgr = Device()->upgrade_mgr;
    emit mgr->PushData({{"EVENT", "test_event"}, {"VALUE", 1}});
    ASSERT_TRUE(zavtest::WaitFor([&]() {
        return a.Events("test_event") == 1 && b.Events("test_event") == 1 && c.Events("test_event") == 1;
    }, kWaitMs));

    c.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/upgrade/k1") == 1; }, kWaitMs));
    emit mgr->PushData({{"EVENT", "test_event"}, {"VALUE", 2}});
    ASSERT_TRUE(zavtest::WaitFor([&]() { return a.Events("test_event") == 2 && b.Events("test_event") == 2; }, kWaitMs));
    EXPECT_EQ(c.Events("test_event"), 1);
    // Behind a round trip on each open view: no second copy of either event.
    a.Ask({{"CMD", "get_device_status"}, {"SEQ", 1}});
    b.Ask({{"CMD", "get_device_status"}, {"SEQ", 1}});
    EXPECT_EQ(a.Events("test_event"), 2);
    EXPECT_EQ(b.Events("test_event"), 2);
}

// A view does not outlive its connection in the manager: an answer to a request of a view whose
// front end has gone, and an event after every view has gone, reach nobody and touch nothing that
// is gone.
TEST_F(UpgradeViewTest, ClosedViewsHearNothing)
{
    Silence(QJsonObject{{"cmd_set", 0}});
    // A product whose configuration lists its modules: the refresh asks each of them.
    Connect(false, QStringLiteral("test-air-alpha"));
    FrontEnd &a = Open("/upgrade/k1");
    const int asked = Requests(0x00, 0x01).size();
    a.Request({{"CMD", "refresh_device_status"}, {"SEQ", 1}});
    // The request is with the device before the front end goes.
    ASSERT_TRUE(zavtest::WaitFor([&]() {
        Settle();
        return Requests(0x00, 0x01).size() > asked;
    }, kWaitMs));
    a.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/upgrade/k1") == 0; }, kWaitMs));
    QCoreApplication::processEvents();
    RunOut();
    emit Device()->upgrade_mgr->PushData({{"EVENT", "late"}});
    QCoreApplication::processEvents();
    EXPECT_EQ(a.Events("late"), 0);
    EXPECT_TRUE(a.Replies(1).empty());
}

// A page left open does not keep its aircraft: once the plug-in lets the device go, the device
// object is gone, and the page answers what it is asked as a failure, each request once.
TEST_F(UpgradeViewTest, OpenPageDoesNotKeepItsAircraft)
{
    const auto record = Connect(false);
    FrontEnd &front = Open("/upgrade/k1");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return front.Events("device_upgrade_status") == 1; }, kWaitMs));
    const std::weak_ptr<ZAVUavDevice> device = Device();
    Remove(record);
    EXPECT_TRUE(device.expired());
    for (const char *cmd : {"get_device_status", "refresh_device_status", "upgrade_package"}) {
        const QJsonObject reply = front.Ask({{"CMD", cmd}, {"SEQ", cmd}});
        EXPECT_EQ(reply.value("ERROR"), "FAILURE") << cmd;
        EXPECT_EQ(front.Replies(cmd).size(), 1u);
    }
}

// The pack lists' model code: the device name before its last "_", unless the name is one of the
// products with a code of their own (a later position wins on a repeated name).
TEST(UpgradeViewNames, ModelCode)
{
    ZAVKeyStore::SetOverride("uav_model_code_products", "p1||p3|||dup|dup");
    const std::pair<const char *, const char *> cases[] = {
        {"aa_bb_cc", "aa_bb"}, {"plain", "plain"}, {"_x", ""}, {"p1", "ix100"},
        {"p3", "zi128"},       {"dup", "ov1000"},  {"P1", "P1"}, {"p1_x", "p1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZAVUpgradeView::ModelCode(QString::fromLatin1(c.first)), QString::fromLatin1(c.second)) << c.first;
    ZAVKeyStore::SetOverride("uav_model_code_products", QByteArray());
}

// Release-note languages of the older vocabulary, whatever their letter case; others unchanged.
TEST(UpgradeViewNames, ReleaseNoteLanguage)
{
    const std::pair<const char *, const char *> cases[] = {
        {"zh", "zh_cn"}, {"ZH", "zh_cn"}, {"zh_TW", "zh_tw"}, {"jp", "ja"}, {"EN", "en"},
        {"ko", "kr"},    {"fr", "fr"},    {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZAVUpgradeView::ReleaseNoteLanguage(QString::fromLatin1(c.first)), QString::fromLatin1(c.second)) << c.first;
}

// "upgrade_reset_all" reaches the flight controller through the manager and is answered once
// with the device's refusal code; a silent controller is answered with sub-code 0.
TEST_F(UpgradeViewTest, ResetAllAnswersTheDevicesOutcome)
{
    sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xF3}}},
                 {"reply", QJsonObject{{"payload", "05"}}}, {"times", 1}});
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xF3}});
    Connect(false);
    FrontEnd &front = Open("/upgrade/k1");
    front.Request({{"CMD", "upgrade_reset_all"}, {"SEQ", 41}});
    ASSERT_TRUE(Until([&]() { return !front.Replies(41).empty(); }));
    EXPECT_EQ(front.Replies(41).front(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1},
                                                      {"ERROR_SUB_CODE", 5}, {"SEQ", 41}}));
    front.Request({{"CMD", "upgrade_reset_all"}, {"SEQ", 42}});
    ASSERT_TRUE(Until([&]() { return !front.Replies(42).empty(); }));
    RunOut();
    QCoreApplication::processEvents();
    EXPECT_EQ(front.Replies(42).size(), 1u);
    EXPECT_EQ(front.Replies(42).front().value("ERROR_SUB_CODE"), 0);
    EXPECT_EQ(front.Replies(41).size(), 1u);
    for (const QJsonObject &f : Requests(3, 0xF3))
        EXPECT_EQ(f.value("receiver").toArray(), (QJsonArray{3, 0}));
}

// "upload_logs" with the user's switches off: nothing leaves the machine and the front end gets
// the request layer's refusal.
TEST_F(UpgradeViewTest, UploadLogsRefusedWhileTheSwitchesAreOff)
{
    ZAVDeviceDll::g_DllOptions.options = QJsonObject{{"account", 1}, {"sn", 0}};
    // An https service that is not there: a request that went out would fail otherwise.
    ZAVKeyStore::SetOverride("cloud_api_base_url", "https://127.0.0.1:9");
    Connect(false);
    FrontEnd &front = Open("/upgrade/k1");
    const QJsonObject reply = front.Ask({{"CMD", "upload_logs"}, {"SEQ", "logs"}});
    ZAVDeviceDll::g_DllOptions.options = QJsonObject();
    ZAVKeyStore::SetOverride("cloud_api_base_url", QByteArray());
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 12}, {"SEQ", "logs"}}));
}
