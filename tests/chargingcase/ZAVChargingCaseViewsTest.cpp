// The charging-case plug-in's views behind the service's WebSocket server, front ends in other
// processes on their routes, the device on the simulator: the upgrade page's vocabularies and
// dispatch, where each row's pack list is asked, the storage, read-out and work-parameter pages as
// the front end drives them, the export page's folder opener and facts, pages without their device
// or its manager (answered with a failure), and a page that closes before its answer.
#include "CaseViewFixture.h"
#include "UrlCatcher.h"

#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVLogger.h"
#include "ZAVUpgradeView.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace cctest;
using zavtest::UrlCatcher;

// A device whose row clears the firm-pack flag gets the six package commands and first hears
// whether an upgrade runs; one whose row sets it gets the ten firm-pack commands and no event. A
// firm-pack upgrade is dispatched by its type; an unknown type is left unanswered.
TEST_F(CaseViewTest, UpgradePagesChooseTheirVocabularyByTheRow)
{
    Connect(Row::Ky107, "k1");
    FrontEnd &plain = Open("/upgrade/k1");
    ASSERT_TRUE(Until([&] { return !plain.Texts().empty(); }));
    EXPECT_EQ(plain.Texts().front(), (QJsonObject{{"EVENT", "device_upgrade_status"}, {"IS_DEVICE_UPGRADING", false}}));
    std::vector<QJsonObject> replies = Ask(plain, {{"CMD", "get_device_status"}, {"SEQ", 1}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].contains("ERROR"));
    EXPECT_EQ(Names(replies[0]), (QStringList{"refresh_device_status", "refresh_upgrade_package_info", "upgrade_package",
                                              "upgrade_path", "upgrade_query_release_note", "upload_logs"}));

    Connect(Row::Kw70, "k2");
    FrontEnd &pack = Open("/controller/upgrade/k2");
    replies = Ask(pack, {{"CMD", "upgrade_package"}, {"SEQ", 2}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Names(replies[0]), (QStringList{"book_device_list", "get_device_firm_pack_list", "get_device_list",
                                              "get_device_status", "get_firm_pack_list", "get_firm_pack_release_note",
                                              "refresh_device_status", "upgrade_firm_pack", "upgrade_path", "upload_logs"}));
    EXPECT_TRUE(pack.Events("device_upgrade_status").empty());
    replies = Ask(pack, {{"CMD", "get_device_status"}, {"SEQ", "s3"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", "s3"}, {"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 0}}}}));
    EXPECT_TRUE(Ask(pack, {{"CMD", "upgrade_firm_pack"}, {"SEQ", 4}, {"VALUE", QJsonObject{{"type", 4}}}}).empty());
    EXPECT_TRUE(Ask(pack, {{"CMD", "upgrade_firm_pack"}, {"SEQ", 5}, {"VALUE", QJsonObject{{"type", 5}}}}).empty());
    // The calibration file and the database pack: the manager answers each once.
    for (int type : {7, 1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Ask(pack, {{"CMD", "upgrade_firm_pack"}, {"SEQ", 10 + type}, {"VALUE", QJsonObject{{"type", type}}}}, 300000).size(),
                  1u);
    }
    EXPECT_EQ(Ask(pack, {{"CMD", "get_device_list"}, {"SEQ", 20}}, 300000).size(), 1u);
}

// Where each row's pack list is asked: the row's version-list key at its fixed address (the uy107
// row's second one for the "friend_level1" accounts) or at the link address of its model code or
// name; a configuration of upgrade kind 6 names its own key at the link address of the name; a
// name in no row asks under itself at the address the manager has. Names and codes go into the
// address as one percent-encoded segment.
TEST_F(CaseViewTest, EachRowAsksItsVersionListWhereItsTableSays)
{
    SetKey("cc_firmware_link_host", "links.test:8443");
    for (const char *row : {"kw70", "uy107", "uy107_friend", "zi121", "fo156", "fo177", "fo191", "fo149", "fo128",
                            "fo121", "fo114"})
        SetKey(QStringLiteral("cc_firmware_service_url_%1").arg(row).toLatin1().constData(),
               QStringLiteral("https://fixed.test/%1").arg(row));
    const QString link = QStringLiteral("https://links.test:8443/links/links/");
    struct Case
    {
        Row row;
        const char *key;
        QString url;
    };
    const std::vector<Case> cases{
        {Row::Kw70, "versionlistKw70station", "https://fixed.test/kw70"},
        {Row::Uy107, "versionlist_uy107_charger", "https://fixed.test/uy107"},
        {Row::Zi121, "versionlistZI121_Station", "https://fixed.test/zi121"},
        {Row::Fo156, "versionlist_fo156", "https://fixed.test/fo156"},
        {Row::Fo177, "versionlist_fo177", "https://fixed.test/fo177"},
        {Row::Fo191, "versionlist_fo191", "https://fixed.test/fo191"},
        {Row::Fo149, "versionlist_fo149", "https://fixed.test/fo149"},
        {Row::Fo128, "versionlist_fo128", "https://fixed.test/fo128"},
        {Row::Fo121, "versionlist_fo121", "https://fixed.test/fo121"},
        {Row::Fo114, "versionlist_fo114", "https://fixed.test/fo114"},
        {Row::Ky107, "versionlist_ky107", link + "ky107"},
        {Row::Ky128, "ky128", link + "ky128"},
        {Row::Ky114, "ky114", link + "ky114"},
        {Row::Ky121, "ky121", link + "ky121"},
        {Row::Fo184, "versionlist_fo184", link + "fo184"},
        {Row::Fo163, "versionlist_fo163", link + "fo163"},
        {Row::Fo170, "versionlist_fo170", link + "fo170"},
        {Row::Fo142, "versionlist_fo142", link + NameOf(Row::Fo142)},
        {Row::Ln100, "versionlist_ln100", link + NameOf(Row::Ln100)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(ZAVChargingCaseProducts::Label(c.row));
        const ZAVUpgradeView::PackListTarget target = ZAVUpgradeView::PackList(NameOf(c.row), 0, "own", "");
        EXPECT_EQ(target.key, c.key);
        EXPECT_EQ(target.serviceUrl, c.url);
    }
    EXPECT_EQ(ZAVUpgradeView::PackList(NameOf(Row::Uy107), 0, "", "friend_level1").serviceUrl, "https://fixed.test/uy107_friend");
    EXPECT_EQ(ZAVUpgradeView::PackList(NameOf(Row::Uy107), 0, "", "friend_level2").serviceUrl, "https://fixed.test/uy107");
    // Rows without a version list, and names in no row: their own name, the manager's address.
    for (const QString &name : {NameOf(Row::Ky100), NameOf(Row::Ug1000), NameOf(Row::HubA), QStringLiteral("stray")}) {
        const ZAVUpgradeView::PackListTarget target = ZAVUpgradeView::PackList(name, 5, "own", "");
        EXPECT_EQ(target.key, name);
        EXPECT_TRUE(target.serviceUrl.isEmpty());
    }
    // Kind 6 wins over the table.
    ZAVUpgradeView::PackListTarget own = ZAVUpgradeView::PackList(NameOf(Row::Kw70), 6, "own_list", "");
    EXPECT_EQ(own.key, "own_list");
    EXPECT_EQ(own.serviceUrl, link + NameOf(Row::Kw70));
    own = ZAVUpgradeView::PackList(QStringLiteral("a b/../c?d#e%"), 6, "own_list", "");
    EXPECT_EQ(own.serviceUrl, link + "a%20b%2F..%2Fc%3Fd%23e%25");
    EXPECT_EQ(QUrl(own.serviceUrl).path(QUrl::FullyEncoded), "/links/links/a%20b%2F..%2Fc%3Fd%23e%25");
    // No link host, or no fixed address: the manager keeps the address it has.
    ZAVKeyStore::SetOverride("cc_firmware_link_host", QByteArray());
    ZAVKeyStore::SetOverride("cc_firmware_service_url_kw70", QByteArray());
    EXPECT_TRUE(ZAVUpgradeView::PackList(NameOf(Row::Ky107), 0, "", "").serviceUrl.isEmpty());
    EXPECT_TRUE(ZAVUpgradeView::PackList(NameOf(Row::Kw70), 0, "", "").serviceUrl.isEmpty());
    EXPECT_EQ(ZAVUpgradeView::OneClickModels(NameOf(Row::Ky114)), QStringList{"ky114"});
    EXPECT_TRUE(ZAVUpgradeView::OneClickModels(NameOf(Row::Ug1000)).isEmpty());
}

// The storage page: each command reaches its module and is answered once; the page has no tables.
TEST_F(CaseViewTest, TheStoragePageEntersLeavesAndFormats)
{
    Connect(Row::Ky107);
    FrontEnd &page = Open("/controller/config/user/k1");
    struct Case
    {
        const char *command;
        int cmdSet, cmdId;
        QJsonArray receiver;
        QJsonObject answer;
    };
    const Case cases[] = {
        {"EnterFcSdcard", 3, 0x39, At(5, 6), {{"ERROR", "SUCCESS"}}},
        {"LeaveFcSdcard", 0, 0x0B, At(3, 6), {{"ERROR", "SUCCESS"}}},
        {"format", 3, 0x3A, At(5, 7), {{"ERROR", "success"}}},
    };
    int seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const int before = Requests(c.cmdSet, c.cmdId, c.receiver).size();
        const std::vector<QJsonObject> replies =
            Ask(page, {{"CMD", c.command}, {"SEQ", ++seq}, {"VALUE", QJsonObject{{"anything", true}}}});
        ASSERT_EQ(replies.size(), 1u);
        QJsonObject answer = c.answer;
        answer.insert("SEQ", seq);
        EXPECT_EQ(replies[0], answer);
        EXPECT_EQ(Requests(c.cmdSet, c.cmdId, c.receiver).size() - before, 1);
    }
    const std::vector<QJsonObject> replies = Ask(page, {{"CMD", "read"}, {"SEQ", "r"}, {"INDEX", "x"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Names(replies[0]), (QStringList{"EnterFcSdcard", "LeaveFcSdcard", "format"}));
}

// The read-out page: the battery's static record is a bare success, the dynamic one scaled; two
// power read-outs sent at once are answered apart, each with its own "SEQ".
TEST_F(CaseViewTest, TheReadOutPageAnswersEachRequest)
{
    Connect(Row::Ky100);
    FrontEnd &page = Open("/controller/paramshow/k1");
    std::vector<QJsonObject> replies = Ask(page, {{"CMD", "GetBatteryInfo"}, {"SEQ", 1}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", 1}, {"ERROR", "SUCCESS"}}));
    replies = Ask(page, {{"CMD", "GetDynamicBatteryInfo"}, {"SEQ", 2}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("VALUE").toObject(),
              (QJsonObject{{"batvoltage", 15.4}, {"current_current", -1.2}, {"temperature", -5.5}, {"soc", 80}}));
    replies = Ask(page, {{"CMD", "GetMachineInformation"}, {"SEQ", 3}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("VALUE").toObject(),
              (QJsonObject{{"main_board_version", "01.02.0304"}, {"production_date", "21-06-15"}}));
    page.Request({{"CMD", "GetDynamicPowerInfo"}, {"SEQ", "p1"}});
    page.Request({{"CMD", "GetDynamicPowerInfo"}, {"SEQ", "p2"}});
    ASSERT_TRUE(Until([&] { return !page.Replies("p1").empty() && !page.Replies("p2").empty(); }));
    Ask(page, {{"CMD", "GetBatteryInfo"}, {"SEQ", "after"}});
    ASSERT_EQ(page.Replies("p1").size(), 1u);
    ASSERT_EQ(page.Replies("p2").size(), 1u);
    EXPECT_EQ(page.Replies("p1")[0].value("VALUE").toObject().keys(),
              (QStringList{"A1out", "A2out", "AcIn", "Acout", "C1out", "C2out", "Dcout"}));
}

// The work-parameter page: what the hub receives from the page's values, and what the page hears.
TEST_F(CaseViewTest, TheWorkParameterPageReadsAndWritesTheHub)
{
    Connect(Row::HubA);
    ModuleFacts("hub", At(5, 7), {{"params", QJsonObject{{"3", 77}}}});
    FrontEnd &page = Open("/controller/chargehub_setting/k1");
    struct Case
    {
        QJsonObject request;
        QJsonValue payload; // what the hub receives; null: nothing
        QJsonObject answer;
    };
    const std::vector<Case> cases{
        {{{"CMD", "get_work_param"}, {"VALUE", QJsonObject{{"type", 3}}}}, "0301000000",
         {{"ERROR", "success"}, {"errorCode", 0}, {"value", 77}}},
        {{{"CMD", "get_work_param"}, {"VALUE", QJsonObject{{"type", 300}}}}, "2c01000000",
         {{"ERROR", "success"}, {"errorCode", 0}, {"value", 0}}},
        {{{"CMD", "get_work_param"}}, "0001000000", {{"ERROR", "success"}, {"errorCode", 0}, {"value", 0}}},
        {{{"CMD", "set_work_param"}, {"VALUE", QJsonObject{{"type", 2}, {"value", 1000}}}}, "02e803000000000000",
         {{"ERROR", "success"}, {"errorCode", 0}}},
        {{{"CMD", "set_work_param"}, {"VALUE", QJsonObject{{"type", "2"}, {"value", 12.9}}}}, "000c00000000000000",
         {{"ERROR", "success"}, {"errorCode", 0}}},
        {{{"CMD", "set_work_param"}}, "000000000000000000", {{"ERROR", "success"}, {"errorCode", 0}}},
        {{{"CMD", "set_work_param"}, {"VALUE", QJsonObject{{"type", 2}, {"value", -5}}}}, QJsonValue::Null,
         {{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "value out of range: 0 to 4294967295"}}},
    };
    int seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(seq);
        const int cmdId = c.request.value("CMD") == "get_work_param" ? 0x82 : 0x81;
        const int before = Requests(0x1D, cmdId).size();
        QJsonObject request = c.request;
        request.insert("SEQ", ++seq);
        const std::vector<QJsonObject> replies = Ask(page, request);
        ASSERT_EQ(replies.size(), 1u);
        QJsonObject answer = c.answer;
        answer.insert("SEQ", seq);
        EXPECT_EQ(replies[0], answer);
        const QList<QJsonObject> sent = Requests(0x1D, cmdId).mid(before);
        if (c.payload.isNull()) {
            EXPECT_TRUE(sent.isEmpty());
        } else {
            ASSERT_EQ(sent.size(), 1);
            EXPECT_EQ(sent[0].value("payload").toString(), c.payload.toString());
            EXPECT_EQ(sent[0].value("receiver").toArray(), At(5, 7));
        }
    }
    ModuleFacts("hub", At(5, 7), {{"fail_81", 5}});
    const std::vector<QJsonObject> replies =
        Ask(page, {{"CMD", "set_work_param"}, {"SEQ", "f"}, {"VALUE", QJsonObject{{"type", 1}, {"value", 1}}}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", "f"}, {"ERROR", "success"}, {"errorCode", 5}}));
}

// The export page: the folder of the last export is shown only when it is a folder, "SUCCCESS"
// either way; "get_info" tells the serial number and the account's tokens; the logs of a loose-file
// product land in the chosen folder only, a device name that would leave it skipped.
TEST_F(CaseViewTest, TheExportPageKeepsToItsFolder)
{
    SetKey("cc_jkq_loose_file_products", NameOf(Row::Ky107));
    const QByteArray good = QByteArray::fromHex("0102030405060708");
    ModuleFacts("rclog", At(5, 6),
                {{"files", QJsonObject{{"a.log", QString::fromLatin1(good.toHex())}, {"../escape.log", "aabb"}, {"/abs.log", "cc"}}},
                 {"names_hex", QJsonArray{QString::fromLatin1(QByteArray("../escape.log").toHex()),
                                          QString::fromLatin1(QByteArray("a.log").toHex()),
                                          QString::fromLatin1(QByteArray("/abs.log").toHex())}}});
    auto record = Connect(Row::Ky107);
    record->sn = QStringLiteral("SN-CC-1");
    AppModel().setValue("user_token", "user tok");
    AppModel().setValue("device_token", "dev tok");
    UrlCatcher catcher;
    FrontEnd &page = Open("/controller/q7_ext/k1");
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.path() + "/chosen";
    std::vector<QJsonObject> replies =
        Ask(page, {{"CMD", "export_all_data_file"}, {"SEQ", 1}, {"DIR", "RC"}, {"FILE_SAVE", folder}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"chosen"});
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"a.log"});
    QFile saved(folder + "/a.log");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), good);
    EXPECT_FALSE(QFileInfo::exists("/abs.log"));

    replies = Ask(page, {{"CMD", "open_local_file_path"}, {"SEQ", 2}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", 2}, {"ERROR", "SUCCCESS"}, {"MESSAGE", ""}}));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(QDir(catcher.urls[0].toLocalFile()).absolutePath(), QDir(folder).absolutePath());
    QDir(folder).removeRecursively();
    replies = Ask(page, {{"CMD", "open_local_file_path"}, {"SEQ", "three"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "SUCCCESS");
    EXPECT_EQ(catcher.urls.size(), 1);

    replies = Ask(page, {{"CMD", "get_info"}, {"SEQ", 4}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", 4}, {"ERROR", "SUCCESS"}, {"DEVICE_TOKEN", "dev tok"},
                                       {"USER_TOKEN", "user tok"}, {"SN", "SN-CC-1"}, {"APP_VER", "2.0.4"}}));
    AppModel().setValue("user_token", QString());
    AppModel().setValue("device_token", QString());
}

// Pages without their device or its manager answer every command with a failure: a key no device
// has, a device of a row without that page's manager, and a device that went (or was replaced by a
// new object under its key); the upgrade page of a key no device has registers no command.
TEST_F(CaseViewTest, PagesWithoutTheirDeviceOrManagerAnswerWithAFailure)
{
    auto record = Connect(Row::Kw70);
    // The creators of pages the Kw70 device is not offered, registered for it and for a stray key.
    const ZAVDeviceDll::HandlerCreators station = dll->GetHandlerCreators(*Record(Row::Ky107, "other"));
    const ZAVDeviceDll::HandlerCreators hub = dll->GetHandlerCreators(*Record(Row::HubA, "other"));
    for (const QString &key : QStringList{"k1", "nobody"}) {
        server->registHandler("/controller/paramshow/" + key, station.value("/controller/paramshow"));
        server->registHandler("/controller/q7_ext/" + key, station.value("/controller/q7_ext"));
        server->registHandler("/controller/chargehub_setting/" + key, hub.value("/controller/chargehub_setting"));
    }
    server->registHandler("/controller/config/user/nobody", station.value("/controller/config/user"));
    server->registHandler("/upgrade/nobody", station.value("/upgrade"));
    struct Case
    {
        const char *path;
        const char *command;
        const char *message;
    };
    const Case cases[] = {
        {"/controller/paramshow/k1", "GetBatteryInfo", "the device has no read-outs"},
        {"/controller/q7_ext/k1", "get_log_list", "the device has no data exporter"},
        {"/controller/chargehub_setting/k1", "get_work_param", "the device has no work parameters"},
        {"/controller/paramshow/nobody", "GetBatteryInfo", "no device under this page's key"},
        {"/controller/chargehub_setting/nobody", "set_work_param", "no device under this page's key"},
        {"/controller/config/user/nobody", "format", "no device under this page's key"},
        {"/controller/q7_ext/nobody", "get_info", "the device is gone"},
    };
    int seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        FrontEnd &page = Open(c.path);
        const std::vector<QJsonObject> replies = Ask(page, {{"CMD", c.command}, {"SEQ", ++seq}});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", seq}, {"ERROR", "FAILURE"}, {"ERROR_MESSAGE", c.message}}));
    }
    FrontEnd &stray = Open("/upgrade/nobody");
    std::vector<QJsonObject> replies = Ask(stray, {{"CMD", "get_device_status"}, {"SEQ", "u"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].contains("ERROR"));
    EXPECT_TRUE(Names(replies[0]).isEmpty());

    // The device goes, and a new object comes under its key: the old pages know no device.
    FrontEnd &storage = Open("/controller/config/user/k1");
    FrontEnd &upgrade = Open("/upgrade/k1");
    Remove(record);
    Connect(Row::Kw70);
    for (FrontEnd *page : {&storage, &upgrade}) {
        replies = Ask(*page, {{"CMD", page == &storage ? "format" : "get_device_status"}, {"SEQ", ++seq}});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", seq}, {"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "the device is gone"}}));
    }
}

// A page that closes while its request waits for the device: the request still ends once, and
// nothing is written to the closed connection.
TEST_F(CaseViewTest, APageThatClosesGetsNothingWritten)
{
    Connect(Row::HubA);
    Silence({{"cmd_set", 0x1D}});
    FrontEnd &page = Open("/controller/chargehub_setting/k1");
    page.Request({{"CMD", "get_work_param"}, {"SEQ", 1}, {"VALUE", QJsonObject{{"type", 1}}}});
    ASSERT_TRUE(Until([&] { return Device()->PendingRequests() == 1; }));
    page.Close();
    RunOut();
    EXPECT_EQ(Device()->PendingRequests(), 0u);
    ZAV_LOG(Error) << "closed page: marker";
    ASSERT_TRUE(zavtest::HasLogLine("closed page: marker"));
    EXPECT_TRUE(zavtest::LogLinesWith("sendTextMessage failed", 0).isEmpty());
    EXPECT_TRUE(zavtest::HasLogLine("GetWorkParam type 1 timeout"));
}
