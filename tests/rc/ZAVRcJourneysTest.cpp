// The remote controller served end to end: the real service program with both plug-ins in its
// ZAVServices folder, a simulated controller on the extra serial port, and front ends that speak
// the enciphered envelope over real WebSockets from the service's own browser, each journey what a
// user does from the front end: the controller served (and what it had pending ending with it), a
// stick calibration, a log export read back by Python's own readers, and a module upgrade over the
// V1 dialogue through the controller's reboot.
#include "ServedDeviceJourney.h"

#include "FtpTestServer.h"
#include "PackServerSettings.h"
#include "RefresherSim.h"
#include "WebTestServers.h"
#include "ZAVKeyStore.h"

#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace uavtest;

namespace {

constexpr char kController[] = "tjk";
constexpr char kDeviceName[] = "tjk_rc";
// The controller's log module of the fixed-endpoint products.
const QJsonArray kLogModule{14, 0};

class RcJourneys : public zavtest::ServedDeviceJourney
{
protected:
    // exporterList: the product list of the controller's data exporter.
    void StartService(const char *exporterList = "rc_jkq_log_products")
    {
        // The controller's product lists, as a deployment sets them.
        m_service.SetKey("rc_supported_products", kDeviceName);
        m_service.SetKey(exporterList, kDeviceName);
        m_service.SetKey("rc_jkq_fixed_endpoint_products", kDeviceName);
        m_service.SetKey("rc_module_names_a", kDeviceName);
        StartServiceWith({{QStringLiteral(ZAV_RC_PLUGIN), QStringLiteral("ZAVRcService.so")},
                          {QStringLiteral(ZAV_UAV_PLUGIN), QStringLiteral("ZAVUavService.so")}},
                         {"DLL : ZAVRcService.so loaded", "ZAVRcService.so : Rc|tjk_rc|X.X.X.X"}, {{"TZ", "Asia/Kathmandu"}});
    }

    // Plugs the controller in and waits for its arrival on the general view.
    QJsonObject Plug(Aircraft &controller, QJsonObject identity = QJsonObject(), const QString &handler = "rclog")
    {
        identity.insert("name", kController);
        identity.insert("kind", "rc");
        return PlugAndWait(controller, identity, {"--handlers", handler});
    }

    QTemporaryDir m_tables;
};

} // namespace

// The service hands the identified controller to its plug-in: the arrival names its six views, the
// controller hears the keep-alive, its configuration page answers; a calibration still polling when
// the controller goes off the line is answered once, with a failure, as its device object goes.
TEST_F(RcJourneys, TheControllerIsServedAndWhatItHadPendingEndsWithIt)
{
    StartService();
    Aircraft controller(m_service.Link());
    const QJsonObject arrival = Plug(controller);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    EXPECT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Rc") << Text(arrival);
    EXPECT_EQ(arrival.value("DEVICE_TYPE").toString(), kDeviceName) << Text(arrival);
    for (const char *path : {"/upgrade/", "/controller/upgrade/", "/controller/q7_ext/", "/rc_config/", "/data_clean/",
                             "/controller/config/user/"})
        EXPECT_TRUE(arrival.value("SERVICE_LIST").toArray().contains(path + Key())) << path << Text(arrival);

    // The keep-alive: 0x01 with the byte 5 to (0, 0), again and again.
    ASSERT_TRUE(zavtest::WaitFor([&] {
        int n = 0;
        for (const QJsonObject &f : Received(controller, 0, 1, QJsonArray{0, 0}))
            n += f.value("payload").toString() == "05" ? 1 : 0;
        return n >= 2;
    }, kWaitMs)) << m_service.Diagnose();

    const int page = Open("/rc_config");
    const QJsonObject mode = Ask(page, {{"CMD", "get_control_mode"}, {"SEQ", 1}});
    EXPECT_EQ(mode, (QJsonObject{{"SEQ", 1}, {"ERROR", "success"}, {"VALUE", QJsonObject{{"mode", 1}}}})) << Text(mode);

    controller.Facts("rc", 6, 0, {{"finish_after", QJsonValue::Null}});
    Hub().Send(page, {{"CMD", "start_calibrate"}, {"SEQ", 2}});
    ASSERT_TRUE(zavtest::WaitFor([&] { return Received(controller, 6, 3, QJsonArray{6, 0}).size() >= 3; }, kWaitMs));
    // The controller goes off the line.
    controller.Command({{"cmd", "vanish"}});
    ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_removal")).isEmpty()) << m_service.Diagnose();
    // The start request is answered once as its device object goes, and the page reads that
    // answer; then the routes go with the device, and the page closes with the removal's frame.
    ASSERT_TRUE(zavtest::WaitFor([&] { return Hub().Closed(page); }, kWaitMs)) << m_service.Diagnose();
    ASSERT_TRUE(m_service.WaitLogLine("1 requests still open as the controller goes")) << m_service.Diagnose();
    EXPECT_EQ(m_service.CountLogLines("requests still open as the controller goes"), 1);
    EXPECT_EQ(Hub().Replies(page, 2), (QList<QJsonObject>{{{"ERROR", "failure"}, {"ERROR_TYPE", 1}, {"ERROR_CODE", 2},
                                                            {"ERROR_MSG", "[device removed] timeout"}, {"SEQ", 2}}}))
        << Text(Hub().Frames(page));
    EXPECT_EQ(Hub().CloseOf(page), (QJsonObject{{"code", 1001}, {"reason", "device removed"}}));
}

// A stick calibration as the front end runs it: the mode read and written, the calibration started
// (the controller moves through its stages, its sticks' values come as events) and answered once
// when the controller is done, then confirmed.
TEST_F(RcJourneys, AStickCalibrationFromTheFrontEnd)
{
    StartService();
    Aircraft controller(m_service.Link());
    ASSERT_FALSE(Plug(controller).isEmpty()) << m_service.Diagnose();
    controller.Facts("rc", 6, 0, {{"finish_after", 3}});
    const int page = Open("/rc_config");
    EXPECT_EQ(Ask(page, {{"CMD", "set_control_mode"}, {"SEQ", 1}, {"VALUE", QJsonObject{{"mode", 2}}}}),
              (QJsonObject{{"SEQ", 1}, {"ERROR", "success"}}));
    EXPECT_EQ(Ask(page, {{"CMD", "get_control_mode"}, {"SEQ", 2}}).value("VALUE").toObject().value("mode").toInt(), 2);

    Hub().Send(page, {{"CMD", "start_calibrate"}, {"SEQ", 3}});
    for (int i = 0; i < 3; ++i)
        controller.Command({{"cmd", "rc_push"}, {"channels", QJsonArray{364 + i, 1024, 1684, 1024, 0}}});
    const QJsonObject done = Hub().WaitReply(page, 3);
    EXPECT_EQ(done, (QJsonObject{{"SEQ", 3}, {"ERROR", "success"}})) << Text(Hub().Frames(page)) << m_service.Diagnose();
    ASSERT_FALSE(Hub().WaitEvent(page, "push_calibrate_value", 3).isEmpty());
    EXPECT_EQ(Hub().Events(page, "push_calibrate_value")[2].value("VALUE").toObject().value("A").toInt(), 366);
    // The stages the controller was asked, after the first status query.
    QList<int> stages;
    for (const QJsonObject &f : Received(controller, 6, 3, QJsonArray{6, 0}))
        stages << QByteArray::fromHex(f.value("payload").toString().toLatin1()).at(0);
    EXPECT_EQ(stages, (QList<int>{0, 1, 1, 1, 2, 2, 2})) << Text(Received(controller, 6, 3, QJsonArray{6, 0}));

    EXPECT_EQ(Ask(page, {{"CMD", "calibrate_ok"}, {"SEQ", 4}}), (QJsonObject{{"SEQ", 4}, {"ERROR", "success"}}));
    EXPECT_EQ(Replies(page, 3, "get_device_status"), 1);
}

// The controller's logs exported from the front end: every file of its "/log" folder is asked of its
// log module and lands in one compressed pack in the chosen folder, which Python's zlib and record
// reader find whole (header CRC, MD5), byte for byte the device's files; nothing else is written.
TEST_F(RcJourneys, ALogExportReadBackByteForByte)
{
    StartService();
    Aircraft controller(m_service.Link());
    ASSERT_FALSE(Plug(controller).isEmpty()) << m_service.Diagnose();
    const std::vector<std::pair<QString, QByteArray>> files{
        {"rc_0001.log", Bytes(150000, 1)}, {"boot.txt", Bytes(900, 2)}, {"empty.log", QByteArray()}};
    int page = -1;
    ASSERT_NO_FATAL_FAILURE(ExportLogsAndReadBack(controller, 14, 0, files, &page));
    // Every request went to the log module.
    EXPECT_EQ(Received(controller, 0, 0x20, kLogModule).size(), 1);
    EXPECT_GE(Received(controller, 0, 0x1F, kLogModule).size(), 3);
    EXPECT_EQ(Replies(page, 1, "get_device_status"), 1);
}

// A module of the controller written over the V1 dialogue from its upgrade page: progress never goes
// back, the image lands in the module byte for byte, and the controller's reboot takes it off the
// line and back on a new terminal while its device object stays; the upgrade ends once, with the
// new version.
TEST_F(RcJourneys, AModuleUpgradeThroughTheControllersReboot)
{
    StartService();
    Aircraft controller(m_service.Link());
    ASSERT_FALSE(Plug(controller, {{"upgradable", QJsonArray{QJsonValue(QJsonArray{6, 0})}}, {"version", 0x01020304},
                                   {"new_version", 0x01020600}}).isEmpty())
        << m_service.Diagnose();
    controller.Facts("upgrade", 6, 0, {{"block_size", 1000}, {"reboot_ms", 20}, {"back_ms", 300}});
    RebootUpgrade run;
    ASSERT_NO_FATAL_FAILURE(
        UpgradeThroughReboot(controller, 6, 0, Bytes(80 * 1024 + 33, 7), "rc_mcu.bin", "01.02.06.00", &run));
    EXPECT_EQ(Ask(run.again, {{"CMD", "get_device_status"}, {"SEQ", 2}}).value("VALUE").toObject().value("status").toInt(), 0);
}

// The controller's pack list from its upgrade page: the service asks the firmware server (the
// recording server over HTTPS, which the service's settings name) for the list of the controller's
// product and each pack's signed configuration, and offers the packs with the controller's own pack
// as its local version; a second refresh asks the cached list. Each is answered once.
TEST_F(RcJourneys, ThePackListComesFromTheHttpsServer)
{
    ASSERT_NO_FATAL_FAILURE(zavtest::NamePackServer(m_service));
    StartService();
    Aircraft controller(m_service.Link());
    ASSERT_TRUE(controller.Start({{"name", kController}, {"kind", "rc"}}, {"--handlers", "rclog"}));
    controller.Facts("general", 31, 0,
                     {{"package_info", QString::fromLatin1(refreshtest::SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}).toHex())},
                      {"chunk", 1000},
                      {"remaining_count", true}});
    ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_arrival"), ++m_arrivals).isEmpty()) << m_service.Diagnose();

    const QStringList versions{"01.02.0000", "01.01.0300", "01.03.0000"};
    QJsonArray entries;
    QJsonObject configs;
    for (int i = 0; i < versions.size(); ++i) {
        entries.append(QJsonObject{{"product_version", versions[i]}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                                   {"sub_product_types", QJsonArray()}});
        const QByteArray cfg = refreshtest::SignedCfg({{"version", versions[i]}, {"antirollback", "3"}}, QJsonArray(), 0, i == 2);
        configs.insert(versions[i], QJsonObject{{"body_hex", QString::fromLatin1(cfg.toHex())},
                                                {"content_type", "application/octet-stream"},
                                                {"signed", QJsonArray{"product_id", "product_version", "token"}}});
    }
    webtest::Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile", QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                                            {"signed", QJsonArray{"product_id", "token"}}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", configs}}}}},
    });

    const int page = Open("/upgrade");
    const QJsonObject answer = Ask(page, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", "list-1"}}, 2 * kWaitMs);
    ASSERT_FALSE(answer.isEmpty()) << Text(Hub().Frames(page)) << m_service.Diagnose();
    EXPECT_EQ(answer.value("ERROR").toString(), "success") << Text(answer) << m_service.Diagnose();
    QStringList listed;
    for (const QJsonValue &v : answer.value("PACKAGE_LIST").toArray())
        listed << v.toObject().value("VERSION").toString();
    // The packs whose configuration verified, the controller's own pack as its local version. The
    // newest pack's configuration is signed by a key the service does not know: it was asked for,
    // and it is neither offered nor taken for the latest.
    EXPECT_EQ(listed, (QStringList{"01.02.0000", "01.01.0300"})) << Text(answer);
    EXPECT_EQ(refreshtest::Statuses(answer).value(0), "latest") << Text(answer);
    EXPECT_TRUE(m_service.WaitLogLine("IsFileSignCheckOk failed! version: 01.03.0000")) << m_service.Diagnose();
    EXPECT_TRUE(answer.value("LOCAL VERSION").toString().contains("RC-01.01.0300")) << Text(answer);
    // The controller's product: its device name before the last "_".
    bool asked = false;
    for (const QJsonValue &r : webtest::Servers::Get().recorder.Records())
        asked |= r.toObject().value("path").toString() == "/getfile/getallfile";
    EXPECT_TRUE(asked);

    // Refreshed from the cache with "TYPE" and no "FORCE": answered once as well.
    const QJsonObject cached = Ask(page, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", "list-2"}, {"TYPE", "other"}},
                                   2 * kWaitMs);
    EXPECT_FALSE(cached.isEmpty()) << m_service.Diagnose();
    EXPECT_EQ(Replies(page, "list-1", "get_device_status"), 1);
    EXPECT_EQ(Replies(page, "list-2", "get_device_status"), 1);
    for (const QByteArray &line : m_service.LogLines())
        EXPECT_FALSE(line.contains(ZAVKeyStore::Key("cloud_api_sign_secret"))) << line.toStdString();
}

// The controller's parameters edited from its parameter page, with the product's tables in the data
// folder the settings name: the tables read at the controller's arrival come to the page at once,
// a value is read, written (the frame reaches the controller's own module), read back, and a write
// the controller refuses keeps the old value.
TEST_F(RcJourneys, ParameterEditingWithTheTablesOfTheDataFolder)
{
    ASSERT_TRUE(m_tables.isValid());
    ASSERT_TRUE(zavtest::WriteTableData(m_tables.path()));
    m_service.SetKey("param_table_folder", m_tables.path());
    StartService();
    Aircraft controller(m_service.Link());
    ASSERT_FALSE(Plug(controller, {}, "fctables").isEmpty()) << m_service.Diagnose();
    ASSERT_TRUE(m_service.WaitLogLine("dyn_mgr read, TIME")) << m_service.Diagnose();
    // The tables were unlocked first, as the controller's are.
    EXPECT_EQ(controller.Command({{"cmd", "fctables"}}).value("model").toObject().value("unlocks").toArray(), QJsonArray{1});
    ASSERT_NO_FATAL_FAILURE(EditParameters(controller, QJsonArray{6, 0}));
}

// The data-clean page of a controller that cleans no data still takes both of its commands, and
// answers each with a failure of its own.
TEST_F(RcJourneys, TheDataCleanPageAnswersWithoutACleaner)
{
    StartService();
    Aircraft controller(m_service.Link());
    ASSERT_FALSE(Plug(controller).isEmpty()) << m_service.Diagnose();
    const int page = Open("/data_clean");
    for (const char *command : {"clean_data", "book_device_list"}) {
        const QJsonObject answer = Ask(page, {{"CMD", command}, {"SEQ", command}, {"VALUE", QJsonObject()}});
        EXPECT_EQ(answer.value("ERROR").toString(), "FAILURE") << command << Text(answer);
        EXPECT_FALSE(answer.contains("EXIST_COMMANDS")) << command << Text(answer);
    }
    const QJsonObject unknown = Ask(page, {{"CMD", "no_such"}, {"SEQ", 3}});
    EXPECT_EQ(unknown, (QJsonObject{{"SEQ", 3}, {"EXIST_COMMANDS", QJsonArray{"book_device_list", "clean_data"}}}));
}

// The controller whose data comes from its own FTP server: the export logs in with the controllers'
// account at the address and port the settings give (the server takes no other login, anonymous
// included), and the kind's files, sub-folders too, land in one pack in the chosen folder that
// Python's readers find whole. The account's password is never logged.
TEST_F(RcJourneys, TheFtpExportLogsInWithTheControllersAccount)
{
    const char kUser[] = "rcftp001";
    const char kPassword[] = "Rc-Ftp-Pass-015";
    QTemporaryDir root, save;
    ASSERT_TRUE(root.isValid() && save.isValid());
    const std::vector<std::pair<QString, QByteArray>> files{{"upgrade/zav/log/boot.log", Bytes(2500, 1)},
                                                            {"upgrade/zav/log/run/run_0001.log", Bytes(9000, 2)}};
    for (const auto &f : files) {
        const QString path = root.path() + "/" + f.first;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(f.second) == f.second.size());
    }
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), kUser, kPassword));
    m_service.SetKey("rc_ftp_user", kUser);
    m_service.SetKey("rc_ftp_password", kPassword);
    m_service.SetKey("rc_export7_host", "127.0.0.1");
    m_service.SetKey("rc_export7_port", QString::number(ftp.Port()));
    StartService("rc_export7_products");
    Aircraft controller(m_service.Link());
    ASSERT_FALSE(Plug(controller).isEmpty()) << m_service.Diagnose();

    const int page = Open("/controller/q7_ext");
    const QString folder = save.path() + "/exported";
    const QJsonObject reply =
        Ask(page, {{"CMD", "export_all_data_file"}, {"SEQ", 1}, {"DIR", "RC"}, {"FILE_SAVE", folder}}, 3 * kWaitMs);
    EXPECT_EQ(reply.value("ERROR").toString().toLower(), "success") << Text(reply) << m_service.Diagnose();
    const QStringList dats = QDir(folder).entryList({"*.DAT"}, QDir::Files);
    ASSERT_EQ(dats.size(), 1) << QDir(folder).entryList().join(' ').toStdString() << m_service.Diagnose();
    QByteArray out, err;
    ASSERT_EQ(zavtest::RunPython("export/archive_reader.py", {"inflate-pack", folder + "/" + dats[0]}, &out, &err), 0)
        << err.toStdString();
    QStringList packed;
    for (const QJsonValue &v : QJsonDocument::fromJson(out).array()) {
        const QJsonObject r = v.toObject();
        EXPECT_TRUE(r.value("check_ok").toBool() && r.value("digest_ok").toBool()) << Text(r);
        packed << r.value("name").toString();
    }
    packed.sort();
    EXPECT_EQ(packed.size(), int(files.size())) << packed.join(' ').toStdString();
    for (const auto &f : files)
        EXPECT_TRUE(packed.join('|').contains(QFileInfo(f.first).fileName())) << f.first.toStdString();
    EXPECT_EQ(Replies(page, 1, "get_info"), 1);
    for (const QByteArray &line : m_service.LogLines())
        EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
}

// A log export that cannot succeed (the controller's "/log" folder lists nothing) is answered once
// with the failure the front end reads, and nothing else; no pack is left in the chosen folder.
TEST_F(RcJourneys, AFailedLogExportIsAnsweredWithTheFailureAlone)
{
    StartService();
    Aircraft controller(m_service.Link());
    ASSERT_FALSE(Plug(controller).isEmpty()) << m_service.Diagnose();
    controller.Facts("rclog", 14, 0, {{"files", QJsonObject()}, {"names_hex", QJsonArray()}});
    QTemporaryDir save;
    ASSERT_TRUE(save.isValid());
    const int page = Open("/controller/q7_ext");
    EXPECT_EQ(Ask(page, {{"CMD", "export_all_data_file"}, {"SEQ", 1}, {"DIR", "RC"}, {"FILE_SAVE", save.path()}}),
              (QJsonObject{{"SEQ", 1}, {"ERROR", "failure"}}));
    EXPECT_TRUE(QDir(save.path()).isEmpty());
    EXPECT_EQ(Replies(page, 1, "get_info"), 1);
}
