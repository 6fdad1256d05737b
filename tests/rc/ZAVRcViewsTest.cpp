// The controller's views behind the service's WebSocket server, front ends in other processes on
// their routes, the controller on the simulator: each view's command table and vocabularies, what
// it hands its manager, the events of every open page, the export page's folder opener and facts,
// views whose device went or was replaced, and the docker's raw relay.
#include "RcViewFixture.h"
#include "UrlCatcher.h"

#include "ZAVAppModel.h"
#include "ZAVDataExporterInterface.h"
#include "ZAVFtpDataExportView.h"
#include "ZAVParameterTableView.h"
#include "ZAVQixDockerMgr.h"
#include "ZAVQixRcDeviceDocker.h"
#include "ZAVUpgradeView.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace rctest;
using zavtest::UrlCatcher;

// The package page first hears whether an upgrade runs, answers its status (0 or 1, a number) with
// the request's "SEQ", and names its eight commands for anything else; the firm-pack page has its
// ten, and hears no status event. A firm-pack upgrade of an unknown type is left unanswered.
TEST_F(RcViewTest, UpgradePagesChooseTheirVocabularyByTheFirmPackFlag)
{
    auto plain = Connect("u-plain", false, "k1");
    FrontEnd &page = Open("/upgrade/k1");
    ASSERT_TRUE(Until([&] { return !page.Texts().empty(); }));
    EXPECT_EQ(page.Texts().front(), (QJsonObject{{"EVENT", "device_upgrade_status"}, {"IS_DEVICE_UPGRADING", false}}));
    std::vector<QJsonObject> replies = Ask(page, {{"CMD", "get_device_status"}, {"SEQ", "s1"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", "s1"}, {"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 0}}}}));
    replies = Ask(page, {{"CMD", "get_firm_pack_list"}, {"SEQ", 2}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Names(replies[0]), (QStringList{"get_device_status", "refresh_device_status", "refresh_upgrade_package_info",
                                              "upgrade_package", "upgrade_package_consistency_confirm", "upgrade_path",
                                              "upgrade_query_release_note", "upload_logs"}));
    plain->is_upgrading = 1;
    replies = Ask(page, {{"CMD", "get_device_status"}, {"SEQ", 3}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("VALUE").toObject().value("status"), QJsonValue(1));
    plain->is_upgrading = 0;

    Connect("u-pack", true, "k2");
    FrontEnd &pack = Open("/controller/upgrade/k2");
    replies = Ask(pack, {{"CMD", "upgrade_package"}, {"SEQ", 4}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Names(replies[0]), (QStringList{"book_device_list", "get_device_firm_pack_list", "get_device_list",
                                              "get_device_status", "get_firm_pack_list", "get_firm_pack_release_note",
                                              "refresh_device_status", "upgrade_firm_pack", "upgrade_path", "upload_logs"}));
    EXPECT_TRUE(pack.Events("device_upgrade_status").empty());
    EXPECT_TRUE(Ask(pack, {{"CMD", "upgrade_firm_pack"}, {"SEQ", 5}, {"VALUE", QJsonObject{{"type", 1}}}}).empty());
    // Type 0 (or none) is the device's upgrade: the manager answers it.
    EXPECT_EQ(Ask(pack, {{"CMD", "upgrade_firm_pack"}, {"SEQ", 6}, {"VALUE", QJsonObject{}}}, 300000).size(), 1u);
}

// The product a pack list is asked for: the name before its last "_", a model code of the table
// (the later match winning), the board code of the board-model products when identification found
// one; the one-click lists and the release-note languages.
TEST_F(RcViewTest, PackListProductsComeFromTheNameTablesAndBoard)
{
    SetList("rc_model_code_products", "|mc-a||||||||||||||||||mc-a");
    SetList("rc_board_model_products", "bm-1|bm-2|bm-3|bm-4");
    SetList("rc_one_click_products", "oc-1|oc-2");
    struct Case
    {
        const char *name;
        bool board;
        const char *code;
        const char *product;
    };
    for (const Case &c : {Case{"a_b_c", false, "", "a_b"}, Case{"plain", false, "", "plain"},
                          Case{"mc-a", false, "", "jk114"}, Case{"bm-3", true, "model9", "model9"},
                          Case{"bm_2", false, "", "bm"}, Case{"bm-2", false, "", "bm-2"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZAVUpgradeView::ProductCode(c.name, c.board, c.code), c.product);
    }
    EXPECT_EQ(ZAVUpgradeView::OneClickModels("oc-1"), (QStringList{"jk170", "zi107", "oj100"}));
    EXPECT_EQ(ZAVUpgradeView::OneClickModels("oc-2"), (QStringList{"jk177", "zi114"}));
    EXPECT_TRUE(ZAVUpgradeView::OneClickModels("oc-3").isEmpty());
    for (const auto &[from, to] : std::vector<std::pair<const char *, const char *>>{
             {"ZH", "zh_cn"}, {"zh_TW", "zh_tw"}, {"jp", "ja"}, {"en", "en"}, {"Ko", "kr"}, {"fr", "fr"}})
        EXPECT_EQ(ZAVUpgradeView::ReleaseNoteLanguage(from), to);
}

// The debug file of the installation's folder turns a pack-list request into a one-key upgrade
// while it says so; a file that does not parse, or one that says no, leaves the request as it was,
// as does no file at all.
TEST_F(RcViewTest, TheInstallationsDebugFileCanForceAOneKeyUpgrade)
{
    Connect("dbg-rc");
    FrontEnd &page = Open("/upgrade/k1");
    const QString file = ZAVUpgradeView::DebugFilePath();
    ASSERT_EQ(QFileInfo(file).absolutePath(), QCoreApplication::applicationDirPath());
    QFile::remove(file);
    const auto askList = [&](int seq) {
        const std::vector<QJsonObject> r = Ask(page, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", seq}}, 300000);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? QJsonObject() : r.front();
    };
    const QJsonObject listed = askList(1);
    EXPECT_EQ(listed.value("ERROR").toString(), "failure");
    struct Case
    {
        const char *text;
        bool forced;
    };
    for (const Case &c : {Case{"{\"force_one_key_upgrade\": true}", true}, Case{"{\"force_one_key_upgrade\": false}", false},
                          Case{"{\"force_one_key_upgrade\": \"yes\"}", false}, Case{"not json", false}}) {
        SCOPED_TRACE(c.text);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        static int seq = 10;
        const QJsonObject reply = askList(++seq);
        // The pack list fails without a firmware server; the one-key run of nothing succeeds.
        QJsonObject answer = reply;
        answer.remove("SEQ");
        QJsonObject list = listed;
        list.remove("SEQ");
        if (c.forced)
            EXPECT_EQ(answer, (QJsonObject{{"ERROR", "success"}}));
        else
            EXPECT_EQ(answer, list);
    }
    QFile::remove(file);
}

// The export page: "DIR" texts become data kinds per command, exactly; the export takes its folder
// from "FILE_SAVE"; the folder of the last export is shown only when it is a folder, and the page
// answers "SUCCCESS" either way; "get_info" tells the serial number and the account's tokens.
TEST_F(RcViewTest, TheExportPageMapsItsRequestsAndShowsOnlyFolders)
{
    struct Case
    {
        const char *command;
        QJsonValue dir;
        int code;
    };
    for (const Case &c : {Case{"download_data_file", "Vision", 101}, Case{"download_data_file", "VISION", 101},
                          Case{"download_data_file", "vision", -1}, Case{"get_file_list", "CAMERA", -1},
                          Case{"export_all_data_file", "CAMERA", 11}, Case{"export_all_data_file", "RC", 15},
                          Case{"get_file_list", "VISION-FC", 0}, Case{"get_file_list", "FC", 100},
                          Case{"download_data_file", "PERCEPTION", 102}, Case{"get_file_list", 12, -1}}) {
        SCOPED_TRACE(std::string(c.command) + " " + c.dir.toString().toStdString());
        EXPECT_EQ(ZAVFtpDataExportView::DirCode(c.command, c.dir), c.code);
    }
    EXPECT_FALSE(ZAVFtpDataExportView::WithType("get_file_list", {{"DIR", "CAMERA"}}).contains("type"));

    SetList("rc_jkq_log_products", "ex-rc");
    ModuleFacts("rclog", At(6, 0), {{"files", QJsonObject{{"a.log", "0102030405"}}}});
    auto record = Connect("ex-rc");
    record->sn = QStringLiteral("SN-RC-1");
    AppModel().setValue("user_token", "user tok");
    AppModel().setValue("device_token", "dev tok");
    UrlCatcher catcher;
    FrontEnd &page = Open("/controller/q7_ext/k1");
    const QString folder = zavtest::TempRoot() + "/rc-export-page";
    std::vector<QJsonObject> replies =
        Ask(page, {{"CMD", "export_all_data_file"}, {"SEQ", 1}, {"DIR", "RC"}, {"FILE_SAVE", folder}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    EXPECT_EQ(QDir(folder).entryList({"*.DAT"}, QDir::Files).size(), 1);
    replies = Ask(page, {{"CMD", "open_local_file_path"}, {"SEQ", 2}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", 2}, {"ERROR", "SUCCCESS"}, {"MESSAGE", ""}}));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(folder + "/"));
    // The folder is gone: nothing is opened.
    QDir(folder).removeRecursively();
    replies = Ask(page, {{"CMD", "open_local_file_path"}, {"SEQ", "three"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "SUCCCESS");
    EXPECT_EQ(catcher.urls.size(), 1);

    replies = Ask(page, {{"CMD", "get_info"}, {"SEQ", 4}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", 4}, {"ERROR", "SUCCESS"}, {"DEVICE_TOKEN", "dev tok"},
                                       {"USER_TOKEN", "user tok"}, {"SN", "SN-RC-1"}, {"APP_VER", "2.0.4"}}));
    AppModel().setValue("user_token", QString());
    AppModel().setValue("device_token", QString());
    // An operation the exporter does not have answers with a failure of its own, once.
    replies = Ask(page, {{"CMD", "get_module_list"}, {"SEQ", 5}, {"VALUE", QJsonObject{}}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].value("ERROR").toString().toLower(), "success");
}

// Every command of the export page that writes an export hands on only an absolute path to a
// folder: none, one that is no text, an empty or relative one, or one naming a file is answered
// with one failure at once, the controller is asked nothing and nothing lands in the service's
// working folder.
TEST_F(RcViewTest, TheExportPageHandsOnOnlyAbsoluteFolders)
{
    SetList("rc_jkq_log_products", "ex-rc");
    ModuleFacts("rclog", At(6, 0), {{"files", QJsonObject{{"a.log", "0102030405"}}}});
    Connect("ex-rc");
    FrontEnd &page = Open("/controller/q7_ext/k1");
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString file = work.path() + "/a-file";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a folder");
    }
    struct Cwd
    {
        QString before = QDir::currentPath();
        ~Cwd() { QDir::setCurrent(before); }
    } cwd;
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    struct Command
    {
        const char *name;
        const char *key;
        bool inValue; // the folder is a member of "VALUE"
    };
    const Command commands[] = {{"export_all_data_file", "FILE_SAVE", false}, {"download_data_file", "SAVE_PATH", false},
                                {"export_all_log", "path", true}, {"export_log_list", "path", true},
                                {"export_module_list", "path", true}};
    int seq = 0;
    for (const Command &c : commands) {
        for (const QJsonValue &folder : {QJsonValue(QJsonValue::Undefined), QJsonValue(5), QJsonValue(""),
                                         QJsonValue("relative/out"), QJsonValue(file)}) {
            SCOPED_TRACE(std::string(c.name) + " " + QJsonDocument(QJsonArray{folder}).toJson().toStdString());
            QJsonObject request{{"CMD", c.name}, {"SEQ", ++seq}, {"DIR", "RC"}};
            QJsonObject value;
            if (!folder.isUndefined())
                (c.inValue ? value : request).insert(c.key, folder);
            if (c.inValue)
                request.insert("VALUE", value);
            const std::vector<QJsonObject> replies = Ask(page, request);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].value("ERROR").toString(), "FAILURE");
            EXPECT_TRUE(replies[0].value("ERROR_MESSAGE").toString().startsWith("export folder refused"))
                << replies[0].value("ERROR_MESSAGE").toString().toStdString();
        }
    }
    EXPECT_TRUE(General(0x20).isEmpty());
    EXPECT_TRUE(General(0x1F).isEmpty());
    EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"a-file"});
}

// The parameter page gets the tables' state at once; its arguments copy what the request has;
// every request is answered once.
TEST_F(RcViewTest, TheParameterPageForwardsToTheTableManager)
{
    const QJsonObject request{{"INDEX", "rc_mode"}, {"VALUE", 3}, {"PERIOD", 200}};
    EXPECT_EQ(ZAVParameterTableView::TableArguments(request, false, false), (QJsonObject{{"index", "rc_mode"}}));
    EXPECT_EQ(ZAVParameterTableView::TableArguments(request, true, false), (QJsonObject{{"index", "rc_mode"}, {"value", 3}}));
    EXPECT_EQ(ZAVParameterTableView::TableArguments(request, false, true),
              (QJsonObject{{"index", "rc_mode"}, {"period", 200}}));
    EXPECT_TRUE(ZAVParameterTableView::TableArguments(QJsonObject{}, true, true).isEmpty());

    Connect("pt-rc");
    FrontEnd &page = Open("/controller/config/user/k1");
    ASSERT_TRUE(Until([&] { return !page.Texts().empty(); }));
    EXPECT_FALSE(page.Texts().front().contains("SEQ"));
    for (const char *command : {"read", "write", "reset", "book", "command", "switch_module_pt"}) {
        SCOPED_TRACE(command);
        static int seq = 0;
        QJsonObject r = request;
        r.insert("CMD", command);
        r.insert("SEQ", ++seq);
        EXPECT_EQ(Ask(page, r).size(), 1u);
    }
}

// Two configuration pages of one controller both hear every channel event; each request is
// answered on its own page only.
TEST_F(RcViewTest, EveryConfigurationPageHearsTheChannelEvents)
{
    Connect("cfg-rc");
    FrontEnd &a = Open("/rc_config/k1");
    FrontEnd &b = Open("/rc_config/k1");
    sim.Command({{"cmd", "rc_push"}, {"channels", QJsonArray{1, 2, 3, 4, 5}}});
    sim.Command({{"cmd", "rc_push"}, {"channels", QJsonArray{6, 7, 8, 9, 10}}});
    ASSERT_TRUE(Until([&] { return a.Events("push_calibrate_value").size() == 2 && b.Events("push_calibrate_value").size() == 2; }));
    EXPECT_EQ(a.Events("push_calibrate_value")[1].value("VALUE").toObject().value("GYRO").toInt(), 10);
    ModuleFacts("rc", At(6, 0), {{"control_mode", 2}});
    const std::vector<QJsonObject> replies = Ask(a, {{"CMD", "get_control_mode"}, {"SEQ", 7}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("VALUE").toObject().value("mode").toInt(), 2);
    EXPECT_TRUE(b.Replies(7).empty());
}

// A page whose controller object was replaced (a re-created model on another device file) or
// removed answers its commands with a failure and touches nothing of the old object; a page on a
// key no controller has registers no command.
TEST_F(RcViewTest, PagesOfAGoneDeviceAnswerWithAFailure)
{
    SetList("rc_recreated_models", "re-rc");
    Connect("re-rc");
    FrontEnd &page = Open("/rc_config/k1");
    FrontEnd &upgrade = Open("/upgrade/k1");
    auto moved = Record("re-rc");
    moved->file_name = QStringLiteral("/dev/another-port");
    Arrive(moved);
    for (FrontEnd *front : {&page, &upgrade}) {
        static int seq = 0;
        const std::vector<QJsonObject> replies = Ask(*front, {{"CMD", "get_device_status"}, {"SEQ", ++seq}});
        ASSERT_EQ(replies.size(), 1u);
        if (front == &page)
            EXPECT_FALSE(Names(replies[0]).isEmpty());
        else
            EXPECT_EQ(replies[0], (QJsonObject{{"SEQ", seq}, {"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "the device is gone"}}));
    }
    EXPECT_EQ(Ask(page, {{"CMD", "get_control_mode"}, {"SEQ", "m"}}).at(0).value("ERROR_MESSAGE").toString(),
              "the device is gone");

    server->registHandler("/rc_config/nobody", dll->GetHandlerCreators(*moved).value("/rc_config"));
    FrontEnd &stray = Open("/rc_config/nobody");
    const std::vector<QJsonObject> replies = Ask(stray, {{"CMD", "get_control_mode"}, {"SEQ", 1}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(Names(replies[0]).isEmpty());
}

// The data-clean page of a controller with a data-clean manager forwards its two commands; one of a
// controller without one registers none.
TEST_F(RcViewTest, TheDataCleanPageNeedsTheControllersCleaner)
{
    SetList("rc_data_clean_products", "dc-rc");
    Connect("dc-rc", false, "k1");
    Connect("no-dc", false, "k2");
    FrontEnd &with = Open("/data_clean/k1");
    FrontEnd &without = Open("/data_clean/k2");
    EXPECT_EQ(Ask(with, {{"CMD", "book_device_list"}, {"SEQ", 1}, {"VALUE", QJsonObject{}}}).size(), 1u);
    const std::vector<QJsonObject> replies = Ask(without, {{"CMD", "book_device_list"}, {"SEQ", 1}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(Names(replies[0]).isEmpty());
}

// The docker view of a controller given a relay: binary frames of the page reach the link as they
// are, every frame the link hands out as a command reaches the page as one binary frame.
TEST_F(RcViewTest, TheDockerViewRelaysRawFrames)
{
    auto record = Connect("dock-rc");
    Device()->docker_mgr = std::make_shared<ZAVQixDockerMgr>(record.get());
    server->registHandler("/docker/k1", [](QWebSocket *socket, QObject *parent) {
        return std::unique_ptr<ZAVWebSocketHandler>(new ZAVQixRcDeviceDocker(socket, parent));
    });
    FrontEnd &page = Open("/docker/k1");
    // Bytes of the app's own, whatever they hold, reach the device as they are.
    const QByteArray bytes = QByteArray::fromHex("00112233445566778899");
    const int before = sim.Command({{"cmd", "stats"}}).value("bytes_in").toInt();
    page.Send({{"op", "binary"}, {"hex", QString::fromLatin1(bytes.toHex())}, {"encrypt", true}});
    page.Barrier();
    Settle();
    // The barriers of the settling add their own frames: at least the app's bytes came.
    EXPECT_GE(sim.Command({{"cmd", "stats"}}).value("bytes_in").toInt() - before, bytes.size());
    sim.Command({{"cmd", "rc_push"}, {"channels", QJsonArray{1, 2, 3, 4, 5}}});
    ASSERT_TRUE(Until([&] {
        for (const QJsonObject &line : page.Lines())
            if (line.value("kind") == "binary" && !line.value("plain_hex").toString().isEmpty())
                return true;
        return false;
    }));
}
