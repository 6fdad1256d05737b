// The charging case served end to end: the real service program with the plug-ins in its
// ZAVServices folder, a simulated case, hub or station on the extra serial port, and front ends
// that speak the enciphered envelope over real WebSockets from the service's own browser. Each
// journey is what a user does from the front end: the device served with its own pages (and what
// it had pending ending with it), a hub's work parameter edited, the logs exported and read back by
// Python's own readers, and a module upgraded over the V1 dialogue through the device's reboot.
#include "CaseNames.h"
#include "PackServerSettings.h"
#include "RefresherSim.h"
#include "ServedDeviceJourney.h"
#include "UpgradeTestKeys.h"
#include "WebTestServers.h"
#include "ZAVTestUtil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

using namespace uavtest;
using cctest::NameOf;
using cctest::Row;

namespace {

class CaseJourneys : public zavtest::ServedDeviceJourney
{
protected:
    void StartService()
    {
        // The product names, as a deployment sets them; the hub is announced beside the seven.
        const QMap<QString, QString> names = cctest::InventedNames();
        for (auto it = names.constBegin(); it != names.constEnd(); ++it)
            m_service.SetKey(it.key(), it.value());
        m_service.SetKey("cc_supported_products", "Center_board:" + NameOf(Row::HubA));
        StartServiceWith({{QStringLiteral(ZAV_CC_PLUGIN), QStringLiteral("ZAVChargingCaseService.so")},
                          {QStringLiteral(ZAV_RC_PLUGIN), QStringLiteral("ZAVRcService.so")}},
                         {"DLL : ZAVChargingCaseService.so loaded", "ZAVChargingCaseService.so : Center_board|ccky107|X.X.X.X"});
    }

    // Plugs the device in (a charging case's board: "cb") and waits for its arrival on the general view.
    QJsonObject Plug(Aircraft &device, Row row, QJsonObject identity = QJsonObject(), const QStringList &handlers = {})
    {
        identity.insert("name", NameOf(row));
        identity.insert("kind", "cb");
        QStringList extra;
        for (const QString &h : handlers)
            extra << "--handlers" << h;
        return PlugAndWait(device, identity, extra);
    }
    // The device goes off the line, and the service hears it.
    void Unplug(Aircraft &device)
    {
        device.Unplug();
        ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_removal"), ++m_removals).isEmpty()) << m_service.Diagnose();
    }
    QStringList Pages(const QJsonObject &arrival)
    {
        QStringList pages;
        for (const QJsonValue &v : arrival.value("SERVICE_LIST").toArray())
            pages << v.toString().chopped(Key().size() + 1);
        pages.sort();
        return pages;
    }

    // The station's firmware upgraded from its upgrade page once its pack list is read: the request
    // for version, the one finish event it ends with, and progress that only rose on the way; midRun,
    // when given, runs once the request has left.
    QJsonObject UpgradePackage(int page, const QString &version, const std::function<void()> &midRun = nullptr)
    {
        const QJsonObject list = Ask(page, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", "list"}}, 2 * kWaitMs);
        EXPECT_EQ(list.value("ERROR").toString(), "success") << Text(list) << m_service.Diagnose();
        Hub().Send(page, {{"CMD", "upgrade_package"}, {"SEQ", "up"}, {"PACKAGE_VERSION", version}});
        if (midRun)
            midRun();
        const QJsonObject finish = Hub().WaitEvent(page, "upgrade_package_finish", 1, 5 * kWaitMs);
        EXPECT_FALSE(finish.isEmpty()) << Text(Hub().Frames(page)) << m_service.Diagnose(80);
        EXPECT_EQ(finish.value("PACKAGE_VERSION").toString(), version) << Text(finish);
        int last = -1;
        for (const QJsonObject &e : Hub().Events(page, "upgrade_package_progress")) {
            EXPECT_GE(e.value("PROGRESS").toInt(), last);
            last = e.value("PROGRESS").toInt();
        }
        return finish;
    }
    // The bytes the module holds, and the version it runs.
    static QByteArray Held(Aircraft &device, int type, int index)
    {
        return QByteArray::fromHex(
            device.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{type, index}}}).value("hex").toString().toLatin1());
    }

    int m_removals = 0;
};

} // namespace

// The service hands the identified station to the plug-in: the arrival names its own five pages,
// its read-out page answers from the battery; a read-out still waiting when the station goes off
// the line is answered once as its device object goes, and the page reads that answer and then
// the close frame of its device's removal.
TEST_F(CaseJourneys, TheStationIsServedAndWhatItHadPendingEndsWithIt)
{
    StartService();
    Aircraft station(m_service.Link());
    const QJsonObject arrival = Plug(station, Row::Ky107);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    EXPECT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Center_board") << Text(arrival);
    EXPECT_EQ(arrival.value("DEVICE_TYPE").toString(), NameOf(Row::Ky107)) << Text(arrival);
    EXPECT_EQ(Pages(arrival), (QStringList{"/controller/config/user", "/controller/paramshow", "/controller/q7_ext",
                                           "/controller/upgrade", "/upgrade"}))
        << Text(arrival);

    const int page = Open("/controller/paramshow");
    const QJsonObject battery = Ask(page, {{"CMD", "GetDynamicBatteryInfo"}, {"SEQ", 1}});
    EXPECT_EQ(battery.value("ERROR").toString(), "SUCCESS") << Text(battery);
    EXPECT_EQ(battery.value("VALUE").toObject().value("soc").toInt(), 80) << Text(battery);

    station.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0x0D}}}, {"reply", QJsonValue::Null}});
    Hub().Send(page, {{"CMD", "GetDynamicPowerInfo"}, {"SEQ", 2}});
    ASSERT_TRUE(zavtest::WaitFor([&] { return Received(station, 0x0D, 0x82, QJsonArray{11, 5}).size() >= 1; }, kWaitMs));
    station.Command({{"cmd", "vanish"}});
    ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_removal")).isEmpty()) << m_service.Diagnose();
    ASSERT_TRUE(zavtest::WaitFor([&] { return Hub().Closed(page); }, kWaitMs)) << m_service.Diagnose();
    ASSERT_TRUE(m_service.WaitLogLine("1 requests still open as the device goes")) << m_service.Diagnose();
    EXPECT_EQ(m_service.CountLogLines("requests still open as the device goes"), 1);
    EXPECT_EQ(Hub().Replies(page, 2),
              (QList<QJsonObject>{{{"ERROR", "FAILURE"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}, {"SEQ", 2}}}))
        << Text(Hub().Frames(page));
    EXPECT_EQ(Hub().CloseOf(page), (QJsonObject{{"code", 1001}, {"reason", "device removed"}}));
}

// A hub's work parameter edited from its settings page: the value written reaches the hub's charger
// module, reads back, and each request is answered once.
TEST_F(CaseJourneys, AHubParameterEditedFromTheFrontEnd)
{
    StartService();
    Aircraft hub(m_service.Link());
    const QJsonObject arrival = Plug(hub, Row::HubA, {}, {"hub"});
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    EXPECT_EQ(Pages(arrival), (QStringList{"/controller/chargehub_setting", "/controller/config/user",
                                           "/controller/upgrade", "/upgrade"}))
        << Text(arrival);
    hub.Facts("hub", 5, 7, {{"params", QJsonObject{{"2", 500}}}});
    const int page = Open("/controller/chargehub_setting");
    EXPECT_EQ(Ask(page, {{"CMD", "get_work_param"}, {"SEQ", 1}, {"VALUE", QJsonObject{{"type", 2}}}}),
              (QJsonObject{{"SEQ", 1}, {"ERROR", "success"}, {"errorCode", 0}, {"value", 500}}));
    EXPECT_EQ(Ask(page, {{"CMD", "set_work_param"}, {"SEQ", 2}, {"VALUE", QJsonObject{{"type", 2}, {"value", 1000}}}}),
              (QJsonObject{{"SEQ", 2}, {"ERROR", "success"}, {"errorCode", 0}}));
    EXPECT_EQ(hub.Facts("hub", 5, 7, {}).value("params").toObject().value("2").toInt(), 1000);
    EXPECT_EQ(Ask(page, {{"CMD", "get_work_param"}, {"SEQ", 3}, {"VALUE", QJsonObject{{"type", 2}}}}).value("value").toInt(), 1000);
    const QList<QJsonObject> writes = Received(hub, 0x1D, 0x81, QJsonArray{5, 7});
    ASSERT_EQ(writes.size(), 1) << Text(writes);
    EXPECT_EQ(writes[0].value("payload").toString(), "02e803000000000000");
    EXPECT_EQ(Replies(page, 2, "get_work_param"), 1);
}

// The station's logs exported from the front end: every file of its "/log" folder is asked of its
// own module and lands in one compressed pack in the chosen folder, which Python's zlib and record
// reader find whole (header check, digest), byte for byte the device's files; nothing else is
// written beside it.
TEST_F(CaseJourneys, ALogExportReadBackByteForByte)
{
    StartService();
    Aircraft station(m_service.Link());
    ASSERT_FALSE(Plug(station, Row::Ky107, {}, {"rclog"}).isEmpty()) << m_service.Diagnose();
    const std::vector<std::pair<QString, QByteArray>> files{
        {"bms_0001.log", Bytes(120000, 3)}, {"charge.txt", Bytes(700, 4)}, {"empty.log", QByteArray()}};
    int page = -1;
    ASSERT_NO_FATAL_FAILURE(ExportLogsAndReadBack(station, 5, 6, files, &page));
    // Every request went to the station's own module, from the host's endpoint.
    const QList<QJsonObject> listings = Received(station, 0, 0x20, QJsonArray{5, 6});
    ASSERT_EQ(listings.size(), 1);
    EXPECT_EQ(listings[0].value("sender").toArray(), (QJsonArray{10, 1}));
    EXPECT_GE(Received(station, 0, 0x1F, QJsonArray{5, 6}).size(), 3);
    EXPECT_EQ(Replies(page, 1, "get_info"), 1);
}

// A module of the station written over the V1 dialogue from its upgrade page: progress never goes
// back, the image lands in the module byte for byte, the station's reboot takes it off the line and
// back on a new terminal while its device object stays; the upgrade ends once, with the new version.
TEST_F(CaseJourneys, AModuleUpgradeThroughTheStationsReboot)
{
    StartService();
    Aircraft station(m_service.Link());
    ASSERT_FALSE(Plug(station, Row::Ky107,
                      {{"upgradable", QJsonArray{QJsonValue(QJsonArray{11, 5})}}, {"version", 0x01020304},
                       {"new_version", 0x01020600}})
                     .isEmpty())
        << m_service.Diagnose();
    station.Facts("upgrade", 11, 5, {{"block_size", 1000}, {"reboot_ms", 20}, {"back_ms", 300}});
    RebootUpgrade run;
    ASSERT_NO_FATAL_FAILURE(
        UpgradeThroughReboot(station, 11, 5, Bytes(60 * 1024 + 17, 9), "voltra.bin", "01.02.06.00", &run));
    EXPECT_GT(run.lastProgress, 0);
    EXPECT_EQ(Hub().Replies(run.page, 1).size() + Hub().Replies(run.again, 1).size(), 1) << Text(Hub().Frames(run.page));
}

// The two rows of the types no identifier gives (Kw70 "Xu", ky100 "Voltra") are served as the
// settings map their identified names, each with its own pages. A case board of a name no row or
// entry names is not served, and the service names the case's settings that would name it.
TEST_F(CaseJourneys, RowsOfTypesOfTheirOwnAreServedByTheirIdentifiedNames)
{
    m_service.SetKey("identified_product_types", "Xu:" + NameOf(Row::Kw70) + "|Voltra:" + NameOf(Row::Ky100));
    StartService();
    struct
    {
        Row row;
        const char *type;
        QStringList pages;
    } rows[] = {
        {Row::Kw70, "Xu", {"/controller/config/user", "/controller/upgrade", "/upgrade"}},
        {Row::Ky100, "Voltra",
         {"/controller/config/user", "/controller/paramshow", "/controller/q7_ext", "/controller/upgrade", "/upgrade"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        Aircraft device(m_service.Link());
        const QJsonObject arrival = Plug(device, r.row);
        ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
        EXPECT_EQ(arrival.value("PRODUCT_TYPE").toString(), r.type) << Text(arrival);
        EXPECT_EQ(arrival.value("DEVICE_TYPE").toString(), NameOf(r.row)) << Text(arrival);
        EXPECT_EQ(Pages(arrival), r.pages) << Text(arrival);
        ASSERT_NO_FATAL_FAILURE(Unplug(device));
    }

    Aircraft stray(m_service.Link());
    ASSERT_TRUE(stray.Start({{"name", "ccstray"}, {"kind", "cb"}}));
    const QByteArray told = "Center_board device \"ccstray\"";
    ASSERT_TRUE(m_service.WaitLogLine(told)) << m_service.Diagnose();
    for (const QByteArray &line : m_service.LogLines()) {
        if (!line.contains(told))
            continue;
        EXPECT_TRUE(line.contains("\"cc_device_name_ky107\"")) << line.toStdString();
        EXPECT_TRUE(line.contains("\"cc_supported_products\"")) << line.toStdString();
    }
    EXPECT_TRUE(zavtest::WaitFor([&] { return m_service.Errors().contains(told); }, kWaitMs)) << m_service.Errors().toStdString();
    EXPECT_EQ(Hub().Events(m_general, "device_arrival").size(), 2);
}

// The station's parameter page carries no tables of its own, even with the product's tables in
// the data folder the settings name: a table command is answered with the page's three commands
// and nothing else, its storage commands reach the station. A page of the path under a key that
// names no device is still that page: it answers each command with a failure.
TEST_F(CaseJourneys, TheStationsParameterPageHasItsStorageCommandsAndNoTables)
{
    QTemporaryDir tables;
    ASSERT_TRUE(tables.isValid() && zavtest::WriteTableData(tables.path()));
    m_service.SetKey("param_table_folder", tables.path());
    StartService();
    Aircraft station(m_service.Link());
    ASSERT_FALSE(Plug(station, Row::Ky107).isEmpty()) << m_service.Diagnose();
    const int page = Open("/controller/config/user");
    const QString index = zavtest::TableFrontName(zavtest::TableParamName(8));
    EXPECT_EQ(Ask(page, {{"CMD", "read"}, {"SEQ", 1}, {"INDEX", index}}),
              (QJsonObject{{"SEQ", 1}, {"EXIST_COMMANDS", QJsonArray{"EnterFcSdcard", "LeaveFcSdcard", "format"}}}));
    // The station keeps its answer: entering its storage mode takes it off the line, as intended.
    const QJsonObject entered = Ask(page, {{"CMD", "EnterFcSdcard"}, {"SEQ", 2}});
    EXPECT_EQ(entered, (QJsonObject{{"SEQ", 2}, {"ERROR", "SUCCESS"}})) << Text(entered);
    EXPECT_EQ(Received(station, 3, 0x39, {}).size(), 1);

    const int stray = m_service.Open("/controller/config/user/SERIAL_" + QString(40, '0'));
    ASSERT_GE(stray, 0) << m_service.Diagnose();
    EXPECT_EQ(Ask(stray, {{"CMD", "format"}, {"SEQ", 3}}),
              (QJsonObject{{"SEQ", 3}, {"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "no device under this page's key"}}));
}

// Requests that name nothing to work on are refused at once, each with its one answer, before
// anything is asked of the device: a package upgrade without its version, a firm-pack upgrade of
// the register protocol without the device it names, a module export into no folder or of
// nothing; and a release note the device's firmware server keeps none of is answered too.
TEST_F(CaseJourneys, RequestsWithoutATargetAreRefusedBeforeAnyDeviceWork)
{
    StartService();
    const auto refused = [](const QJsonObject &answer, const char *why) {
        EXPECT_EQ(answer.value("ERROR").toString(), "FAILURE") << Text(answer);
        EXPECT_TRUE(answer.value("ERROR_MESSAGE").toString().contains(QLatin1String(why))) << Text(answer);
    };
    {
        Aircraft station(m_service.Link());
        ASSERT_FALSE(Plug(station, Row::Ky107).isEmpty()) << m_service.Diagnose();
        const int page = Open("/upgrade");
        const int heard = station.Sim().Received().size();
        refused(Ask(page, {{"CMD", "upgrade_package"}, {"SEQ", 1}}), "no package version");
        refused(Ask(page, {{"CMD", "upgrade_package"}, {"SEQ", 2}, {"PACKAGE_VERSION", ""}}), "no package version");
        const QJsonObject note = Ask(page, {{"CMD", "upgrade_query_release_note"}, {"SEQ", 3}, {"PACKAGE_VERSION", "01.00.00.00"}});
        EXPECT_EQ(note.value("ERROR").toString(), "failure") << Text(note);
        EXPECT_EQ(station.Sim().Received().size(), heard) << Text(station.Sim().Received().mid(heard));
        for (int seq = 1; seq <= 3; ++seq)
            EXPECT_EQ(Replies(page, seq, "refresh_device_status"), 1) << seq;
        EXPECT_TRUE(Hub().Events(page, "upgrade_package_finish").isEmpty());
        ASSERT_NO_FATAL_FAILURE(Unplug(station));
    }
    {
        // A firm-pack row of the register protocol, which names its devices.
        Aircraft station(m_service.Link());
        ASSERT_FALSE(Plug(station, Row::Ky128).isEmpty()) << m_service.Diagnose();
        const int page = Open("/upgrade");
        const int heard = station.Sim().Received().size();
        refused(Ask(page, {{"CMD", "upgrade_firm_pack"}, {"SEQ", 1}}), "no device named");
        EXPECT_EQ(station.Sim().Received().size(), heard);
        ASSERT_NO_FATAL_FAILURE(Unplug(station));
    }
    {
        Aircraft station(m_service.Link());
        ASSERT_FALSE(Plug(station, Row::Ky121).isEmpty()) << m_service.Diagnose();
        const int page = Open("/controller/q7_ext");
        const int heard = station.Sim().Received().size();
        refused(Ask(page, {{"CMD", "export_module_list"}, {"SEQ", 1}, {"VALUE", "x"}}), "export folder refused");
        QTemporaryDir save;
        ASSERT_TRUE(save.isValid());
        // The folder the export would have made for itself is not left behind.
        refused(Ask(page, {{"CMD", "export_module_list"}, {"SEQ", 2},
                           {"VALUE", QJsonObject{{"path", save.path() + "/new"}, {"export_modules", QJsonArray()}}}}),
                "nothing to export");
        EXPECT_EQ(station.Sim().Received().size(), heard);
        EXPECT_TRUE(QDir(save.path()).isEmpty());
    }
}

// A first-generation station upgraded to the end from its upgrade page: its version list comes
// from its row's link address on the firmware link host, the pack's big package (written by an
// independent writer) from the package server, both over HTTPS through the test CA; the station's
// module is written over the V1 dialogue with the module's bytes of the package, and the one
// finish event names the version asked for.
TEST_F(CaseJourneys, AFirstGenerationStationIsUpgradedFromItsVersionList)
{
    ASSERT_NO_FATAL_FAILURE(zavtest::NamePackServer(m_service));
    webtest::Servers &servers = webtest::Servers::Get();
    const QUrl recorder(servers.recorder.Url(""));
    m_service.SetKey("cc_firmware_link_host", QStringLiteral("%1:%2").arg(recorder.host()).arg(recorder.port()));
    const QString name = "case-gen1-" + QUuid::createUuid().toString(QUuid::Id128) + ".bin";
    QByteArray written, err;
    ASSERT_EQ(zavtest::RunPython("upgrade/big_package.py",
                                 {"--out", servers.filesFolder + "/" + name, "--module", "11:5:0:6000", "--seed", "7"},
                                 &written, &err),
              0)
        << err.toStdString();
    const QJsonObject package = QJsonDocument::fromJson(written).object();
    const QString image = package.value("modules").toArray().at(0).toObject().value("sha256").toString();
    const QJsonObject entry{{"version", "02.00.00.00"}, {"date", "2026-01-02"}, {"url", servers.nginx.Url("/files/" + name)},
                            {"m1105", "01.02.03.05"}};
    servers.recorder.SetScript({{"/links/links/ky107",
                                 QJsonObject{{"body", QString::fromUtf8(QJsonDocument(QJsonObject{{"versionlist_ky107", QJsonArray{entry}}})
                                                                             .toJson(QJsonDocument::Compact))},
                                             {"content_type", "application/json"}}}});
    StartService();
    Aircraft station(m_service.Link());
    ASSERT_FALSE(Plug(station, Row::Ky107, {{"upgradable", QJsonArray{QJsonValue(QJsonArray{11, 5})}}}).isEmpty())
        << m_service.Diagnose();
    station.Facts("upgrade", 11, 5, {{"block_size", 1000}, {"behind_link", true}});

    const int page = Open("/upgrade");
    const QJsonObject finish = UpgradePackage(page, "02.00.00.00");
    EXPECT_EQ(finish.value("RESULT").toString(), "success") << Text(finish) << m_service.Diagnose(80);
    EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(Held(station, 11, 5), QCryptographicHash::Sha256).toHex()), image);
    EXPECT_EQ(station.Facts("upgrade", 11, 5, {}).value("app").toInt(), 0x01020305);
    EXPECT_EQ(Hub().Events(page, "upgrade_package_finish").size(), 1);
    EXPECT_LE(Replies(page, "up", "refresh_device_status"), 1);
}

// A station of the pack agent's generation (the ky100 row, served as "Voltra") upgraded from its
// upgrade page: its signed pack list and configuration come from the deployment's firmware server,
// its module's signed image is checked and written over the V1 dialogue, and the one finish event
// names the version asked for. The same station gone in the middle of a second run ends that run
// once, as a failure, and the page hears it once.
TEST_F(CaseJourneys, AStationOfThePackAgentIsUpgradedAndTheRunEndsOnceWhenItGoes)
{
    ASSERT_NO_FATAL_FAILURE(zavtest::NamePackServer(m_service));
    m_service.SetKey("identified_product_types", "Voltra:" + NameOf(Row::Ky100));
    const QByteArray payload = Bytes(7000, 11);
    const QByteArray signedImage = upgradetest::MakeImage({upgradetest::Keys().set1Prak, "PRAK", "", {payload}, {}});
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(signedImage, QCryptographicHash::Md5).toHex());
    const QJsonArray modules{QJsonObject{{"attrs", QJsonObject{{"id", "1105"}, {"version", "02.00.0000"},
                                                               {"size", QString::number(signedImage.size())}, {"md5", md5},
                                                               {"group", "ac"}}},
                                         {"text", "voltra_app.bin"}}};
    const QByteArray cfg = refreshtest::SignedCfg({{"version", "02.00.0000"}, {"antirollback", "3"}}, modules);
    const auto file = [](const QByteArray &bytes) {
        return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())}, {"content_type", "application/octet-stream"}};
    };
    QJsonObject cfgAnswer = file(cfg);
    cfgAnswer.insert("signed", QJsonArray{"product_id", "product_version", "token"});
    const QJsonArray entries{QJsonObject{{"product_version", "02.00.0000"}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                                         {"sub_product_types", QJsonArray()}}};
    webtest::Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile", QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                                            {"signed", QJsonArray{"product_id", "token"}}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"},
                                                                    {"answers", QJsonObject{{"02.00.0000", cfgAnswer}}}}}}},
        {"/getfile/firmware",
         QJsonObject{{"by_query", QJsonObject{{"key", "filename"}, {"answers", QJsonObject{{"voltra_app.bin", file(signedImage)}}}}}}},
    });
    StartService();
    {
        Aircraft station(m_service.Link());
        const QJsonObject arrival = Plug(station, Row::Ky100, {{"upgradable", QJsonArray{QJsonValue(QJsonArray{11, 5})}}});
        ASSERT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Voltra") << Text(arrival) << m_service.Diagnose();
        station.Facts("upgrade", 11, 5, {{"block_size", 1000}, {"behind_link", true}});
        const int page = Open("/upgrade");
        const QJsonObject finish = UpgradePackage(page, "02.00.0000");
        EXPECT_EQ(finish.value("RESULT").toString(), "success") << Text(finish) << m_service.Diagnose(80);
        EXPECT_EQ(Held(station, 11, 5), payload);
        EXPECT_EQ(station.Facts("upgrade", 11, 5, {}).value("app").toInt(), 0x01020305);
        ASSERT_NO_FATAL_FAILURE(Unplug(station));
    }
    {
        Aircraft station(m_service.Link());
        ASSERT_FALSE(Plug(station, Row::Ky100, {{"upgradable", QJsonArray{QJsonValue(QJsonArray{11, 5})}}}).isEmpty())
            << m_service.Diagnose();
        station.Facts("upgrade", 11, 5, {{"block_size", 1000}, {"vanish_at_block", 3}});
        const int page = Open("/upgrade");
        const QJsonObject finish = UpgradePackage(page, "02.00.0000", [&] {
            ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_removal"), ++m_removals).isEmpty())
                << m_service.Diagnose();
        });
        EXPECT_EQ(finish.value("RESULT").toString(), "failure") << Text(finish);
        // Behind a round trip on the general page, whatever was still on its way has come.
        ASSERT_FALSE(Ask(m_general, {{"CMD", "no_such"}, {"SEQ", "barrier"}}).isEmpty());
        EXPECT_EQ(Hub().Events(page, "upgrade_package_finish").size(), 1);
        EXPECT_LE(Hub().Replies(page, "up").size(), 1);
    }
}
