// The log export journeys of a user through the real service: the ZAVService program with the
// aircraft plug-in, a simulated aircraft on the extra serial port, the front end from the
// service's own browser, and the aircraft's file servers as pyftpdlib over trees made here. The
// logs are listed and exported into a folder from the data export page (the configuration-driven
// exporter, its logs on two servers) and from the one-click page (the flight records of the
// aircraft's storage); each ".DAT" is read back by a Python reader and compared byte for byte
// with the served files. A program the service did not start is turned away before it reaches
// "get_info", and an aircraft unplugged in the middle of an export closes its page.
#include "UavJourneyFixture.h"

#include "FtpTestServer.h"
#include "ServiceTestPeer.h"
#include "ZAVKeyStore.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <map>

#include <utime.h>

using namespace uavtest;
using namespace uavjourney;

namespace {

QByteArray Pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 29 + seed * 11 + i / 509) & 0xFF);
    return data;
}

// Two sets of files compared by name, then byte for byte (a failure names the file, not bytes).
void ExpectSameFiles(const std::map<QString, QByteArray> &got, const std::map<QString, QByteArray> &wanted)
{
    QStringList gotNames, wantedNames;
    for (const auto &entry : got)
        gotNames << entry.first;
    for (const auto &entry : wanted)
        wantedNames << entry.first;
    EXPECT_EQ(gotNames, wantedNames);
    for (const auto &[name, bytes] : wanted) {
        const auto it = got.find(name);
        if (it != got.end()) {
            EXPECT_TRUE(it->second == bytes) << name.toStdString() << ": " << it->second.size() << " bytes, not " << bytes.size();
        }
    }
}

class LogExportJourney : public UavJourneys
{
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid() && m_save.isValid() && m_bin.isValid() && m_out.isValid()); }

    // The reachability check of a log host is answered at once by a "ping" first on the service's
    // program path.
    void AnswerPings()
    {
        QFile ping(m_bin.path() + "/ping");
        ASSERT_TRUE(ping.open(QIODevice::WriteOnly));
        ping.write("#!/bin/sh\necho \"64 bytes from $1: icmp_seq=1 ttl=64 time=0.01 ms\"\n");
        ping.close();
        ASSERT_TRUE(ping.setPermissions(ping.permissions() | QFileDevice::ExeOwner));
        m_path = m_bin.path() + ":" + qEnvironmentVariable("PATH");
    }
    void Put(const QString &path, const QByteArray &data, const QDateTime &mtime = QDateTime())
    {
        const QString full = m_root.path() + path;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(full).path()));
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(data), data.size());
        // The bytes are out before the time is set, or the write would move it to now.
        ASSERT_TRUE(f.flush());
        if (mtime.isValid()) {
            ASSERT_TRUE(f.setFileTime(mtime, QFileDevice::FileModificationTime));
        }
        m_served[path] = data;
    }
    // Opens a page of the aircraft.
    int OpenPage(const char *path)
    {
        const int view = m_service.Open(QString::fromLatin1(path) + "/" + Key());
        EXPECT_GE(view, 0);
        return view;
    }
    // The replies with a "SEQ" until n are in.
    QList<QJsonObject> AskFor(int view, const QJsonObject &request, int n, int timeoutMs = kWaitMs)
    {
        Hub().Send(view, request);
        Hub().WaitReply(view, request.value("SEQ"), n, timeoutMs);
        return Hub().Replies(view, request.value("SEQ"));
    }
    static QStringList Dats(const QString &folder) { return QDir(folder).entryList({"*.DAT"}, QDir::Files); }
    // The records of a ".DAT" as the reader cut them out: name -> bytes (and the names of the text
    // entries the reader deciphered).
    std::map<QString, QByteArray> Records(const QString &reader, const QStringList &args, QStringList *texts = nullptr)
    {
        std::map<QString, QByteArray> out;
        QByteArray json, err;
        EXPECT_EQ(zavtest::RunPython(reader, args, &json, &err), 0) << err.toStdString();
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        const QJsonArray records = doc.isArray() ? doc.array() : doc.object().value("records").toArray();
        for (const QJsonValue &v : records) {
            const QJsonObject r = v.toObject();
            EXPECT_TRUE(r.value("digest_ok").toBool()) << Text(r);
            QFile f(r.value("file").toString());
            EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << Text(r);
            out[r.value("name").toString()] = f.readAll();
            if (texts && r.contains("text"))
                *texts << r.value("name").toString();
        }
        return out;
    }
    // A foreign program on the page: started by this test, not by the service, so no descendant.
    void ExpectStrangerRefused(const char *path)
    {
        const QString out = m_out.path() + "/stranger.json";
        const QString url = QStringLiteral("ws://127.0.0.1:%1%2/%3").arg(m_service.Port()).arg(QString::fromLatin1(path), Key());
        QByteArray ignored;
        zavtest::RunProgram(QStringLiteral(ZAV_PYTHON),
                            zavtest::PeerArguments(out, {{url, {zavtest::JsonStep({{"CMD", "get_info"}, {"SEQ", 1}})}}}, 0, 20),
                            &ignored, &ignored);
        const QJsonArray sessions = zavtest::PeerReport(out);
        ASSERT_EQ(sessions.size(), 1);
        EXPECT_FALSE(sessions.at(0).toObject().value("opened").toBool());
        EXPECT_TRUE(sessions.at(0).toObject().value("frames").toArray().isEmpty());
        EXPECT_TRUE(m_service.WaitLogLine("is neither the service nor one of its descendants")) << m_service.Diagnose();
    }

    QTemporaryDir m_root, m_save, m_bin, m_out;
    std::map<QString, QByteArray> m_served;
};

// The data export page: the log list from the index files of the aircraft's log servers, one
// sortie exported into a folder that did not exist; the ".DAT" holds that sortie's files and the
// common log, byte for byte, and nothing of the other sortie. The page's "get_info" tells the
// serial number the service announced; a stranger gets no answer at all.
TEST_F(LogExportJourney, TheDataExportPageExportsTheChosenLogs)
{
    const QByteArray user = ZAVKeyStore::Key("uav_ftp_user");
    const QByteArray password = ZAVKeyStore::Key("uav_ftp_password");
    Put("/127.0.0.2/cfg/latest", "1/2");
    const auto info = [](const char *time, const char *address, const QJsonArray &sortie, const QJsonArray &common) {
        return QJsonDocument(QJsonObject{{"common", QJsonObject{{"time", time}}},
                                         {"log", QJsonArray{QJsonObject{{"ip_map", address},
                                                                        {"sortie_path", QJsonObject{{"logs", sortie}}},
                                                                        {"all_export_path", QJsonObject{{"common", common}}}}}}})
            .toJson(QJsonDocument::Compact);
    };
    Put("/127.0.0.2/cfg/info001.json", info("T1", "127.0.0.2", {"/logs/s1/"}, {"/common/c.txt"}));
    Put("/127.0.0.2/cfg/info000.json", info("T0", "127.0.0.3", {"/logs/s0.bin"}, {}));
    Put("/127.0.0.2/common/c.txt", Pattern(3000, 1));
    Put("/127.0.0.2/logs/s1/a.bin", Pattern(150000, 2));
    Put("/127.0.0.2/logs/s1/sub/b.bin", Pattern(7000, 3));
    Put("/127.0.0.3/logs/s0.bin", Pattern(9000, 4));
    FtpTestServer servers;
    ASSERT_TRUE(servers.StartScript("log_ftp_servers.py", {m_root.path(), QString::fromUtf8(user), QString::fromUtf8(password)}));
    m_service.SetKey("uav_cfg_log_export_products", QString::fromLatin1(kAircraft));
    // The aircraft's own address on its link, where its log configuration is read.
    m_service.SetKey("export_ftp_host", "127.0.0.2");
    m_service.SetKey("uav_export_ftp_port", QString::number(servers.Port()));
    AnswerPings();
    StartService(QStringLiteral("UTC"));
    Aircraft aircraft(m_service.Link());
    const QJsonObject arrival = Plug(aircraft);
    ASSERT_FALSE(arrival.isEmpty()) << m_service.Diagnose();
    aircraft.Facts("general", 29, 0, {{"log_config_path", "/cfg"}});

    const int page = OpenPage("/controller/q7_ext");
    const QJsonObject facts = Ask(page, {{"CMD", "get_info"}, {"SEQ", "info"}});
    EXPECT_EQ(facts.value("ERROR"), "SUCCESS") << Text(facts);
    EXPECT_EQ(facts.value("SN"), arrival.value("SN")) << Text(facts) << Text(arrival);
    EXPECT_FALSE(facts.value("SN").toString().isEmpty());
    ExpectStrangerRefused("/controller/q7_ext");

    const QJsonObject listed = Ask(page, {{"CMD", "get_log_list"}, {"SEQ", 1}, {"VALUE", QJsonObject{}}});
    ASSERT_EQ(listed.value("ERROR"), "success") << Text(listed) << m_service.Diagnose();
    QList<int> indexes;
    for (const QJsonValue &v : listed.value("VALUE").toObject().value("list").toArray())
        indexes << v.toObject().value("index").toInt();
    ASSERT_EQ(indexes, (QList<int>{2, 1})) << Text(listed);

    const QString folder = m_save.path() + "/exports/today";
    const QList<QJsonObject> exported =
        AskFor(page, {{"CMD", "export_log_list"}, {"SEQ", 2},
                      {"VALUE", QJsonObject{{"path", folder}, {"name", "journey one"}, {"indexes", QJsonArray{2}}}}}, 1);
    ASSERT_EQ(exported.size(), 1) << Text(Hub().Frames(page)) << m_service.Diagnose();
    EXPECT_EQ(exported[0].value("ERROR"), "success") << Text(exported[0]);
    const QStringList dats = Dats(folder);
    ASSERT_EQ(dats.size(), 1) << dats.join(",").toStdString();
    EXPECT_TRUE(dats[0].startsWith("journey_one_")) << dats[0].toStdString();

    QStringList texts;
    std::map<QString, QByteArray> logs =
        Records("export/log_pack_reader.py",
                {folder + "/" + dats[0], QString::fromUtf8(ZAVKeyStore::Key("log_export_text_key")), m_out.path()}, &texts);
    // The export's own log goes with the device's files, as a text entry.
    EXPECT_EQ(texts, QStringList{"kv2_export_log(created by kv2).txt"});
    for (const QString &text : texts)
        logs.erase(text);
    const std::map<QString, QByteArray> wanted{{"common/127.0.0.2//common/c.txt", m_served.at("/127.0.0.2/common/c.txt")},
                                               {"sortie2/127.0.0.2//logs/s1/a.bin", m_served.at("/127.0.0.2/logs/s1/a.bin")},
                                               {"sortie2/127.0.0.2//logs/s1/sub/b.bin", m_served.at("/127.0.0.2/logs/s1/sub/b.bin")}};
    ExpectSameFiles(logs, wanted);
    // Each request was answered once; the page heard the export's phases rise to their end.
    EXPECT_EQ(Hub().Replies(page, 1).size(), 1);
    EXPECT_EQ(Hub().Replies(page, 2).size(), 1);
    EXPECT_FALSE(Hub().Events(page, "push_compress_progress").isEmpty());
}

class OneClickJourney : public LogExportJourney
{
protected:
    // Vision records 3 (the newest, never offered), 2 and 1 with the files that join them by time,
    // the system log, an LTE folder and the root's "v2" folder, under the anonymous login.
    void ServeRecords(FtpTestServer &ftp, const QString &extraInRecord2 = QString())
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        t0 = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), Qt::UTC).addSecs(-6 * 3600);
        const auto at = [this](int minutes) { return t0.addSecs(minutes * 60); };
        Put("/blackbox/vision/3/iosd-3.txt", Pattern(30, 1), at(40));
        Put("/blackbox/vision/2/iosd-2.txt", Pattern(4000, 2), at(20));
        Put("/blackbox/vision/2/Ünï cødé.bin", Pattern(5000, 13), at(18));
        Put("/blackbox/vision/2/deep/inner file.log", Pattern(90000, 3), at(18));
        if (!extraInRecord2.isEmpty())
            Put("/blackbox/vision/2/" + extraInRecord2, Pattern(100, 4), at(18));
        Put("/blackbox/vision/1/iosd-1.txt", Pattern(10, 5), at(-60));
        Put("/blackbox/navigation/30/a.nav", Pattern(300, 11), at(39));
        Put("/blackbox/navigation/20/a.nav", Pattern(200, 6), at(19));
        Put("/blackbox/navigation/10/a.nav", Pattern(100, 12), at(-61));
        Put("/flyctrl/FLY3.DAT", Pattern(1000, 14), at(41));
        Put("/flyctrl/FLY2.DAT", Pattern(2000, 7), at(21));
        Put("/flyctrl/FLY1.DAT", Pattern(1500, 8), at(-59));
        Put("/upgrade/zav/log/system.log", Pattern(111, 9), at(30));
        Put("/lte/modem/lte.log", Pattern(333, 10), at(30));
        for (const auto &[folder, minutes] : std::vector<std::pair<QString, int>>{
                 {"/blackbox/vision/3", 40}, {"/blackbox/vision/2", 20}, {"/blackbox/vision/1", -60},
                 {"/blackbox/navigation/30", 39}, {"/blackbox/navigation/20", 19}, {"/blackbox/navigation/10", -61}}) {
            const qint64 t = at(minutes).toSecsSinceEpoch();
            struct utimbuf times{t, t};
            ASSERT_EQ(::utime(QFile::encodeName(m_root.path() + folder).constData(), &times), 0);
        }
        ASSERT_TRUE(QDir(m_root.path()).mkpath("v2"));
        ASSERT_TRUE(ftp.Start("serve", m_root.path(), "anonymous", ""));
        m_service.SetKey("uav_one_click_export_products", QString::fromLatin1(kAircraft));
        m_service.SetKey("uav_export_ftp_port", QString::number(ftp.Port()));
    }
    // SD-card mode and the listing, with the sizes that follow it.
    void EnterAndList(int page)
    {
        const QJsonObject entered = Ask(page, {{"CMD", "enter_sd_card_mode"}, {"SEQ", "enter"}});
        ASSERT_EQ(entered, (QJsonObject{{"ERROR", "success"}, {"SEQ", "enter"}})) << m_service.Diagnose();
        const QJsonObject listed = Ask(page, {{"CMD", "get_file_list"}, {"SEQ", "list"}});
        ASSERT_EQ(listed.value("ERROR"), "success") << Text(listed);
        ASSERT_FALSE(Hub().WaitEvent(page, "push_file_size", 2).isEmpty()) << Text(Hub().Frames(page));
    }
    QJsonObject Download(const QJsonValue &seq, const QString &folder) const
    {
        return {{"CMD", "download_file_list"}, {"SEQ", seq},
                {"VALUE", QJsonObject{{"save_path", folder}, {"file_index_list", QJsonArray{1}}}}};
    }

    QDateTime t0;
};

// The one-click page: SD-card mode, the records and their sizes, record 2 downloaded into a new
// folder and compressed at once, its request answered with the compression's result and a plain
// success; the ".DAT" holds the record's files, the files that join it and the common logs byte
// for byte; the aircraft leaves SD-card mode with a reboot of its flight controller.
TEST_F(OneClickJourney, TheOneClickPageExportsARecord)
{
    FtpTestServer ftp;
    ServeRecords(ftp);
    StartService(QStringLiteral("UTC"));
    Aircraft aircraft(m_service.Link());
    ASSERT_FALSE(Plug(aircraft).isEmpty()) << m_service.Diagnose();
    const int page = OpenPage("/export_flight_log");
    EnterAndList(page);

    const QString folder = m_save.path() + "/one click";
    const QList<QJsonObject> answers = AskFor(page, Download("dl", folder), 2);
    ASSERT_EQ(answers.size(), 2) << Text(Hub().Frames(page)) << m_service.Diagnose();
    EXPECT_EQ(answers[0], (QJsonObject{{"EVENT", "push_download_file_list_progress"}, {"progress", 100}, {"step", 1}, {"SEQ", "dl"}}));
    EXPECT_EQ(answers[1], (QJsonObject{{"ERROR", "success"}, {"SEQ", "dl"}}));
    const QStringList dats = Dats(folder);
    ASSERT_EQ(dats.size(), 1);
    std::map<QString, QByteArray> records = Records("export/archive_reader.py", {"inflate-pack", folder + "/" + dats[0], m_out.path()});
    EXPECT_EQ(records.erase("export_file_info.txt"), 1u);
    std::map<QString, QByteArray> wanted;
    for (const char *path : {"/blackbox/vision/2/iosd-2.txt", "/blackbox/vision/2/Ünï cødé.bin",
                             "/blackbox/vision/2/deep/inner file.log", "/blackbox/navigation/20/a.nav",
                             "/flyctrl/FLY2.DAT", "/upgrade/zav/log/system.log", "/lte/modem/lte.log"})
        wanted[path] = m_served.at(path);
    ExpectSameFiles(records, wanted);

    EXPECT_EQ(Ask(page, {{"CMD", "exit_sd_card_mode"}, {"SEQ", "exit"}}), (QJsonObject{{"ERROR", "success"}, {"SEQ", "exit"}}));
    int reboots = 0;
    for (const QJsonObject &f : Received(aircraft, 3, 6))
        reboots += f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == 0x0B ? 1 : 0;
    EXPECT_EQ(reboots, 1) << Trace(aircraft);
    EXPECT_EQ(Hub().Replies(page, "dl").size(), 2);
}

// The aircraft unplugged while a download waits for a file that never comes: the download's
// request hears its failure once as the device object goes, then the service withdraws the page,
// whose connection closes with the close frame of the device's removal and nothing after; the
// service runs on and stops cleanly.
TEST_F(OneClickJourney, AnAircraftUnpluggedMidExportClosesItsPage)
{
    FtpTestServer ftp;
    ServeRecords(ftp, QStringLiteral("stall-forever.bin"));
    StartService(QStringLiteral("UTC"));
    Aircraft aircraft(m_service.Link());
    ASSERT_FALSE(Plug(aircraft).isEmpty()) << m_service.Diagnose();
    const int page = OpenPage("/export_flight_log");
    EnterAndList(page);
    Hub().Send(page, Download(5, m_save.path() + "/held"));
    ASSERT_TRUE(ftp.WaitForLine("STALL RETR", kWaitMs));
    aircraft.Unplug();
    ASSERT_FALSE(Hub().WaitEvent(m_general, "device_removal").isEmpty()) << m_service.Diagnose();
    ASSERT_TRUE(zavtest::WaitFor([&] { return Hub().Closed(page); }, kWaitMs)) << m_service.Diagnose();
    const int framesAtClose = Hub().Frames(page).size();
    EXPECT_EQ(Hub().Replies(page, 5),
              (QList<QJsonObject>{{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 5}, {"ERROR_SUB_CODE", 4}, {"SEQ", 5}}}))
        << Text(Hub().Frames(page));
    EXPECT_EQ(Hub().CloseOf(page), (QJsonObject{{"code", 1001}, {"reason", "device removed"}}));
    EXPECT_TRUE(Dats(m_save.path() + "/held").isEmpty());
    // Behind a round trip on the general view, nothing more reached the closed page.
    EXPECT_FALSE(Ask(m_general, {{"CMD", "get_device_list"}, {"SEQ", "after"}}).isEmpty());
    EXPECT_EQ(Hub().Frames(page).size(), framesAtClose);
    EXPECT_FALSE(m_service.HasLogLine("sendTextMessage failed"));
}

} // namespace
