// The aircraft's data and log export page behind the service's WebSocket server, front ends in
// other processes on its route, the aircraft on the simulator with its real data exporter, and
// pyftpdlib as the aircraft's file server: the page's table, the folder words and renamed fields
// as the exporter reads them, the export folders it makes or refuses, the folder opener, the facts
// of "get_info", events to every open page, leaving file mode on close, and requests a vanished
// aircraft left pending.
#include "ExportViewFixture.h"
#include "UrlCatcher.h"

#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVDataExporterInterface.h"
#include "ZAVFtpDataExportView.h"
#include "ZAVKeyStore.h"

#include <QCoreApplication>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace uavtest;
using zavtest::UrlCatcher;

namespace {

const QStringList kTable{"compress_download_data_file", "download_data_file", "export_all_data_file",
                         "export_log_list", "export_module_list", "export_specified_log_list",
                         "fliter_log_list", "format", "get_file_list", "get_info", "get_log_list",
                         "get_module_list", "is_fit_log_export", "leave_file_page", "open_local_file_path"};

// The product whose exporter lists navigation, gimbal and camera folders with the aircraft's account.
constexpr char kAccountProduct[] = "tx-acct";
// A product of no list: the exporter that mounts the flight controller's storage.
constexpr char kPlainProduct[] = "tx-plain";

class FtpExportPageTest : public ExportViewTest
{
protected:
    void SetUp() override
    {
        ExportViewTest::SetUp();
        SetList("uav_exporter2_products", kAccountProduct);
    }
    // The aircraft's account, as its file server takes it.
    void ServeWithAccount()
    {
        Serve(ZAVKeyStore::Key("uav_ftp_user").constData(), ZAVKeyStore::Key("uav_ftp_password").constData());
    }
    void ServeTree()
    {
        Put("/blackbox/navigation/10/a.nav", Pattern(1200, 1));
        Put("/blackbox/navigation/20/b.nav", Pattern(2300, 2));
        Put("/blackbox/navigation/20/deep/c.nav", Pattern(700, 3));
        Put("/blackbox/navigation/30/d.nav", Pattern(900, 4));
        Put("/blackbox/gimbal/GIMBAL1.log", Pattern(400, 5));
        Put("/blackbox/gimbal/GIMBAL2.log", Pattern(450, 6));
        Put("/blackbox/camera/cam1.log", Pattern(3000, 7));
        Put("/blackbox/camera/cam2.log", Pattern(50, 8));
    }
    int Connections() { return ftp.CountLines("CONNECT"); }
};

} // namespace

// An unknown command is answered with the page's fifteen commands; a page on a key that no
// aircraft holds registers none.
TEST_F(FtpExportPageTest, ThePageNamesItsCommands)
{
    Connect(kPlainProduct);
    FrontEnd &page = Open("/controller/q7_ext/k1");
    const QJsonObject listed = page.Ask({{"CMD", "get_firm_pack_list"}, {"SEQ", 1}});
    EXPECT_EQ(Names(listed), kTable);
    EXPECT_FALSE(listed.contains("ERROR"));

    server->registHandler("/controller/q7_ext/nobody", dll->GetHandlerCreators(tagDEVICE_ATTRIBUTE()).value("/controller/q7_ext"));
    FrontEnd &stray = Open("/controller/q7_ext/nobody");
    const QJsonObject none = stray.Ask({{"CMD", "get_info"}, {"SEQ", "s"}});
    EXPECT_TRUE(none.contains("EXIST_COMMANDS"));
    EXPECT_TRUE(Names(none).isEmpty());
}

// The folder words become the exporter's data kinds per command, as exact texts; the fields the
// exporter reads are renamed from the page's; a field the request lacks stays out.
TEST_F(FtpExportPageTest, FolderWordsAndFieldsAsTheExporterReadsThem)
{
    struct Dir
    {
        const char *command;
        QJsonValue dir;
        int code;
    };
    for (const Dir &c : {Dir{"get_file_list", "VISION-FC", 0}, Dir{"get_file_list", "PERCEPTION-FC", 1},
                         Dir{"get_file_list", "NAV", 2}, Dir{"get_file_list", "GIMBAL", 3}, Dir{"get_file_list", "RTCM", 4},
                         Dir{"get_file_list", "FC", -1}, Dir{"get_file_list", "CAMERA", -1},
                         Dir{"download_data_file", "NAV", 2}, Dir{"download_data_file", "GIMBAL", 3},
                         Dir{"download_data_file", "FC", 100}, Dir{"download_data_file", "VISION", 101},
                         Dir{"download_data_file", "Vision", 101}, Dir{"download_data_file", "vision", -1},
                         Dir{"download_data_file", "PERCEPTION", 102}, Dir{"download_data_file", "RTCM", -1},
                         Dir{"export_all_data_file", "CAMERA", 11}, Dir{"export_all_data_file", "SYSTEM", 12},
                         Dir{"export_all_data_file", "ALL", 106}, Dir{"export_all_data_file", "NAV", -1},
                         Dir{"get_file_list", 2, -1}, Dir{"get_file_list", QJsonValue(), -1}, Dir{"format", "NAV", -1}}) {
        SCOPED_TRACE(std::string(c.command) + " " + Text({{"DIR", c.dir}}));
        EXPECT_EQ(ZAVFtpDataExportView::DirCode(c.command, c.dir), c.code);
    }
    struct Fields
    {
        const char *command;
        QJsonObject request;
        QJsonObject handed;
    };
    const std::vector<Fields> fields{
        {"get_file_list", {{"DIR", "FC"}, {"SAVE_PATH", "/x"}}, {}},
        {"get_file_list", {{"DIR", "GIMBAL"}, {"VALUE", QJsonObject{{"type", 9}}}}, {{"type", 3}}},
        {"download_data_file", {{"DIR", "Vision"}, {"FILE_NAME", "1"}, {"SAVE_PATH", "/x"}},
         {{"type", 101}, {"name", "1"}, {"save_path", "/x"}}},
        {"download_data_file", {{"DIR", "vision"}, {"FILE_NAME", "1"}}, {{"name", "1"}}},
        {"export_all_data_file", {{"DIR", "CAMERA"}, {"FILE_SAVE", "/y"}, {"SAVE_TYPE", 1}, {"SAVE_PATH", "/x"}},
         {{"type", 11}, {"save_path", "/y"}, {"save_type", 1}}},
        {"export_all_data_file", {{"DIR", "ALL"}}, {{"type", 106}}},
    };
    for (const Fields &c : fields) {
        SCOPED_TRACE(std::string(c.command) + " " + Text(c.request));
        EXPECT_EQ(ZAVFtpDataExportView::Arguments(c.command, c.request), c.handed);
    }
    struct Filter
    {
        QJsonObject value;
        QJsonObject record;
    };
    const auto chip = [](const char *name, QJsonArray modules) {
        return QJsonObject{{"chip_name", name}, {"module_list", modules}};
    };
    const std::vector<Filter> filters{
        {{}, {{"flyctrl_perception_need_match", false}, {"filter_list", QJsonArray{}}}},
        // A chip named again first adds its modules, then an empty list empties them.
        {{{"flyctrl_perception_need_match", true},
          {"filter_list", QJsonArray{chip("a", {"m1"}), chip("b", {"m2"}), chip("a", {"m3", "m4"})}}},
         {{"flyctrl_perception_need_match", true},
          {"filter_list", QJsonArray{chip("a", {"m1", "m3", "m4"}), chip("b", {"m2"})}}}},
        {{{"filter_list", QJsonArray{chip("a", {"m1"}), QJsonObject{{"chip_name", "a"}}, chip("a", {"m2"})}}},
         {{"flyctrl_perception_need_match", false}, {"filter_list", QJsonArray{chip("a", {"m2"})}}}},
        {{{"filter_list", QJsonArray{chip("a", {"m1"}), chip("a", {})}}},
         {{"flyctrl_perception_need_match", false}, {"filter_list", QJsonArray{chip("a", {})}}}},
        // Elements that are no objects are skipped; a switch that is no boolean is off.
        {{{"flyctrl_perception_need_match", 1}, {"filter_list", QJsonArray{3, "x", chip("c", {"m"})}}},
         {{"flyctrl_perception_need_match", false}, {"filter_list", QJsonArray{chip("c", {"m"})}}}},
    };
    for (const Filter &c : filters) {
        SCOPED_TRACE(Text(c.value));
        EXPECT_EQ(ZAVFtpDataExportView::FilterRecord(c.value), c.record);
    }
}

// Through the page to the real exporter and its file server: the navigation word lists the
// navigation folders and the gimbal word the gimbal files; a navigation record downloaded and
// compressed, and the camera folder exported, land in the folders named (made when missing,
// through a link into its target), each ".DAT" holding the served files byte for byte; the
// desktop is then shown that folder, by its canonical path.
TEST_F(FtpExportPageTest, ListDownloadAndExportReachTheExporter)
{
    ServeTree();
    ServeWithAccount();
    Connect(kAccountProduct);
    UrlCatcher catcher;
    FrontEnd &page = Open("/controller/q7_ext/k1");

    const QJsonObject nav = Ask(page, {{"CMD", "get_file_list"}, {"SEQ", 1}, {"DIR", "NAV"}});
    EXPECT_EQ(nav.value("ERROR"), "success") << Text(nav);
    QStringList navNames;
    for (const QJsonValue &group : nav.value("FILE_LIST").toArray())
        for (const QJsonValue &v : group.toObject().value("NAV_FILE").toArray())
            navNames << v.toObject().value("NAME").toString();
    // One record, which the aircraft may still be writing, is left out.
    ASSERT_EQ(navNames.size(), 2) << Text(nav);
    const QString record = navNames.front();
    QStringList recordFiles;
    for (const auto &entry : served)
        if (entry.first.startsWith("/blackbox/navigation/" + record + "/"))
            recordFiles << entry.first;
    const QJsonObject gimbal = Ask(page, {{"CMD", "get_file_list"}, {"SEQ", 2}, {"DIR", "GIMBAL"}});
    const QJsonArray gimbals = gimbal.value("FILE_LIST").toArray();
    ASSERT_EQ(gimbals.size(), 1) << Text(gimbal);
    EXPECT_TRUE(gimbals[0].toObject().value("GIMBAL_FILE").toArray()[0].toObject().value("NAME").toString().startsWith("GIMBAL"))
        << Text(gimbal);

    const QString real = save.path() + "/real";
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(QFile::link(real, save.path() + "/link"));
    const QJsonObject started = Ask(page, {{"CMD", "download_data_file"}, {"SEQ", "d"}, {"DIR", "NAV"},
                                           {"FILE_NAME", record}, {"SAVE_PATH", save.path() + "/link"}});
    EXPECT_EQ(started.value("ERROR"), "success") << Text(started);
    const auto downloaded = [&]() {
        for (const QJsonObject &e : EventsOf(page, "download_data_file_progress"))
            if (e.contains("ERROR"))
                return true;
        return false;
    };
    ASSERT_TRUE(Until(downloaded, 600000, 100));
    EXPECT_EQ(EventsOf(page, "download_data_file_progress").back().value("ERROR"), "SUCCESS");
    const QJsonObject compressed = Ask(page, {{"CMD", "compress_download_data_file"}, {"SEQ", 3}});
    EXPECT_EQ(compressed.value("ERROR"), "success") << Text(compressed);
    EXPECT_EQ(ReadDat(real), Served(recordFiles));

    const QString fresh = save.path() + "/new/camera";
    const QJsonObject exported = Ask(page, {{"CMD", "export_all_data_file"}, {"SEQ", 4}, {"DIR", "CAMERA"},
                                            {"FILE_SAVE", fresh}, {"SAVE_TYPE", 0}});
    EXPECT_EQ(exported.value("ERROR"), "success") << Text(exported);
    EXPECT_EQ(ReadDat(fresh), Served({"/blackbox/camera/cam1.log", "/blackbox/camera/cam2.log"}));

    const QJsonObject shown = Ask(page, {{"CMD", "open_local_file_path"}, {"SEQ", "five"}});
    EXPECT_EQ(shown, (QJsonObject{{"SEQ", "five"}, {"ERROR", "SUCCCESS"}, {"MESSAGE", ""}}));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QFileInfo(fresh).canonicalFilePath()));
    for (const auto &seq : {QJsonValue(1), QJsonValue(2), QJsonValue("d"), QJsonValue(3), QJsonValue(4), QJsonValue("five")})
        EXPECT_EQ(page.Replies(seq).size(), 1u) << Text({{"SEQ", seq}});
}

// A folder that is no folder (a file, a FIFO, a device, a name that is not absolute, none at all)
// is refused before the exporter sees the request: the server hears of nobody, nothing is made.
// The folder opener shows nothing that is not a folder, and says so.
TEST_F(FtpExportPageTest, NamesThatAreNoFoldersAreRefusedBeforeTheExporter)
{
    ServeTree();
    ServeWithAccount();
    Connect(kAccountProduct);
    UrlCatcher catcher;
    FrontEnd &page = Open("/controller/q7_ext/k1");
    const QString file = save.path() + "/plain.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QString fifo = save.path() + "/pipe";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const QJsonObject opened = Ask(page, {{"CMD", "open_local_file_path"}, {"SEQ", 1}});
    EXPECT_EQ(opened.value("ERROR"), "FAILURE") << Text(opened);

    int seq = 10;
    for (const QJsonValue &folder : {QJsonValue(file), QJsonValue(fifo), QJsonValue(fifo + "/below"), QJsonValue("/dev/null"),
                                     QJsonValue("relative/out"), QJsonValue(""), QJsonValue(7), QJsonValue()}) {
        SCOPED_TRACE(Text({{"folder", folder}}));
        QJsonObject download{{"CMD", "download_data_file"}, {"SEQ", ++seq}, {"DIR", "NAV"}, {"FILE_NAME", "10"}};
        QJsonObject all{{"CMD", "export_all_data_file"}, {"SEQ", ++seq}, {"DIR", "CAMERA"}, {"SAVE_TYPE", 0}};
        QJsonObject logs{{"CMD", "export_log_list"}, {"SEQ", ++seq}};
        if (!folder.isUndefined()) {
            download.insert("SAVE_PATH", folder);
            all.insert("FILE_SAVE", folder);
            logs.insert("VALUE", QJsonObject{{"path", folder}, {"name", "x"}});
        }
        for (const QJsonObject &request : {download, all, logs}) {
            const QJsonObject reply = Ask(page, request);
            EXPECT_EQ(reply.value("ERROR"), "FAILURE") << Text(reply);
            EXPECT_TRUE(reply.value("ERROR_MESSAGE").toString().startsWith("export folder refused")) << Text(reply);
        }
    }
    EXPECT_EQ(Connections(), 0);
    EXPECT_FALSE(QFileInfo::exists(save.path() + "/relative"));
    EXPECT_TRUE(QFileInfo(file).isFile());

    // An export into a folder that is then replaced by a file: nothing is shown.
    const QString out = save.path() + "/out";
    ASSERT_EQ(Ask(page, {{"CMD", "export_all_data_file"}, {"SEQ", "all"}, {"DIR", "CAMERA"}, {"FILE_SAVE", out}, {"SAVE_TYPE", 0}})
                  .value("ERROR"),
              "success");
    ASSERT_TRUE(QDir(out).removeRecursively());
    QFile replaced(out);
    ASSERT_TRUE(replaced.open(QIODevice::WriteOnly));
    replaced.close();
    EXPECT_EQ(Ask(page, {{"CMD", "open_local_file_path"}, {"SEQ", 2}}).value("ERROR"), "FAILURE");
    EXPECT_TRUE(catcher.urls.isEmpty());
}

// "get_info" tells the serial number and the account's tokens with the request's "SEQ", and
// neither token reaches the log.
TEST_F(FtpExportPageTest, GetInfoTellsTheSerialAndTokensAndLogsNeither)
{
    ZAVLogger::CreateDebugger();
    Connect(kPlainProduct);
    AppModel().setValue("user_token", "user-tok-3e1f");
    AppModel().setValue("device_token", "device-tok-77aa");
    FrontEnd &page = Open("/controller/q7_ext/k1");
    const QJsonObject info = page.Ask({{"CMD", "get_info"}, {"SEQ", 9}});
    AppModel().setValue("user_token", QString());
    AppModel().setValue("device_token", QString());
    EXPECT_EQ(info, (QJsonObject{{"SEQ", 9}, {"ERROR", "SUCCESS"}, {"DEVICE_TOKEN", "device-tok-77aa"},
                                 {"USER_TOKEN", "user-tok-3e1f"}, {"SN", "SN-tx-plain"}, {"APP_VER", "2.0.4"}}));
    ZAV_LOG(Info) << "marker after get_info";
    ASSERT_FALSE(zavtest::LogLinesWith("marker after get_info").isEmpty());
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        EXPECT_FALSE(line.contains("user-tok-3e1f")) << line.toStdString();
        EXPECT_FALSE(line.contains("device-tok-77aa")) << line.toStdString();
    }
}

// Each open page hears every exporter event once, and a page whose front end has closed hears
// nothing more.
TEST_F(FtpExportPageTest, EventsReachEveryOpenPageOnce)
{
    Connect(kPlainProduct);
    FrontEnd &a = Open("/controller/q7_ext/k1");
    FrontEnd &b = Open("/controller/q7_ext/k1");
    const std::shared_ptr<ZAVDataExporterInterface> exporter = Device()->data_exporter;
    emit exporter->PushData({{"EVENT", "probe"}, {"VALUE", 1}});
    ASSERT_TRUE(Until([&]() { return a.Events("probe") == 1 && b.Events("probe") == 1; }, 10000, 100));
    b.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/controller/q7_ext/k1") == 1; }, kWaitMs));
    emit exporter->PushData({{"EVENT", "probe"}, {"VALUE", 2}});
    a.Ask({{"CMD", "get_info"}, {"SEQ", 1}});
    EXPECT_EQ(a.Events("probe"), 2);
    EXPECT_EQ(b.Events("probe"), 1);
}

// Closing the page takes the aircraft out of file mode (the flight controller's reboot, once);
// a page whose aircraft has gone closes without touching it.
TEST_F(FtpExportPageTest, ClosingThePageLeavesFileModeWhileTheAircraftIsThere)
{
    const auto reboots = [&]() { return Requests(0x00, 0x0B, QJsonArray{3, 6}).size(); };
    const auto record = Connect(kPlainProduct);
    {
        FrontEnd &page = Open("/controller/q7_ext/k1");
        page.Ask({{"CMD", "get_info"}, {"SEQ", 1}});
        EXPECT_EQ(reboots(), 0);
        page.Close();
        ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/controller/q7_ext/k1") == 0; }, kWaitMs));
        ASSERT_TRUE(Until([&]() { return reboots() == 1; }, 10000, 100));
        RunOut();
        EXPECT_EQ(reboots(), 1);
    }
    fronts.clear();
    FrontEnd &page = Open("/controller/q7_ext/k1");
    page.Ask({{"CMD", "get_info"}, {"SEQ", 2}});
    Remove(record);
    EXPECT_EQ(page.Ask({{"CMD", "get_info"}, {"SEQ", 3}}),
              (QJsonObject{{"SEQ", 3}, {"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "the device is gone"}}));
    page.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/controller/q7_ext/k1") == 0; }, kWaitMs));
    QCoreApplication::processEvents();
    Settle();
    EXPECT_EQ(reboots(), 1);
}

// A listing held up by a file server that never answers, when the aircraft vanishes: the request
// is answered once, with a failure, and nothing follows.
TEST_F(FtpExportPageTest, AVanishedAircraftEndsAPendingRequestOnce)
{
    ServeTree();
    ASSERT_TRUE(ftp.Start("mute", root.path(), "", ""));
    SetList("uav_export_ftp_port", QString::number(ftp.Port()));
    const auto record = Connect(kAccountProduct);
    FrontEnd &page = Open("/controller/q7_ext/k1");
    page.Request({{"CMD", "get_file_list"}, {"SEQ", "held"}, {"DIR", "NAV"}});
    ASSERT_TRUE(ftp.WaitForLine("CONNECT"));
    Until([&]() { return false; }, 2000, 100);
    EXPECT_TRUE(page.Replies("held").empty());
    Remove(record);
    ASSERT_TRUE(Until([&]() { return !page.Replies("held").empty(); }, 10000, 100));
    RunOut();
    page.Barrier();
    ASSERT_EQ(page.Replies("held").size(), 1u);
    EXPECT_EQ(page.Replies("held")[0].value("ERROR").toString().toUpper(), "FAILURE") << Text(page.Replies("held")[0]);
}

// Every command of the table is answered exactly once with its "SEQ", whatever the exporter of
// the product supports (the others answer with its refusal).
TEST_F(FtpExportPageTest, EveryCommandIsAnsweredOnce)
{
    ServeTree();
    ServeWithAccount();
    Connect(kAccountProduct);
    FrontEnd &page = Open("/controller/q7_ext/k1");
    for (const QString &command : kTable) {
        SCOPED_TRACE(command.toStdString());
        const QJsonObject request{{"CMD", command},
                                  {"SEQ", command},
                                  {"DIR", "CAMERA"},
                                  {"FILE_NAME", "cam1.log"},
                                  {"SAVE_PATH", save.path() + "/each"},
                                  {"FILE_SAVE", save.path() + "/each"},
                                  {"SAVE_TYPE", 0},
                                  {"VALUE", QJsonObject{{"path", save.path() + "/each"}, {"name", "n"}}}};
        Ask(page, request);
    }
    RunOut();
    page.Barrier();
    for (const QString &command : kTable)
        EXPECT_EQ(page.Replies(command).size(), 1u) << command.toStdString();
}
