// The configuration-driven log exporter end to end: the device side of the log export (0xEA) and
// of the log storage format (0x3A) is the simulator on a pseudo-terminal; the device's two FTP log
// servers are pyftpdlib on 127.0.0.2 and 127.0.0.3, one port for both, serving the index files
// ("latest", "tag_info%03d.json", "info%03d.json", plain or scrambled) and the logs; the ".DAT"
// is read back with Python's zlib and its text entries with openssl and md5sum. The clock is
// held by hand: resends, the FTP client's retries and guards happen when the test moves it.
#include "Compress_Pro.h"
#include "FtpTestServer.h"
#include "LogDownloaderWithCfg.h"
#include "LogRecords.h"
#include "ModuleSetFixture.h"
#include "SimLinkSettler.h"
#include "ZAVDeviceWork.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVKeyOverrides.h"
#include "ZAVLogger.h"
#include "ZAVReachability.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <map>
#include <set>

namespace {

const MODULE_ID kHost(10, 1);
const QString kUser = QStringLiteral("loguser");
const QString kPassword = QStringLiteral("Log-Pass-7731-secret");
const QByteArray kTextKey("TestLogTextKey-0123456789");
const QByteArray kInfoKey = QByteArray::fromHex("a35c0f7e91d2b8");

QByteArray Pattern(int size, int seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    return out;
}

QString Md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The device's scrambling written out on its own terms: the key followed by its first byte once
// more, repeated.
QByteArray Scramble(const QByteArray &plain)
{
    const QByteArray period = kInfoKey + kInfoKey.left(1);
    QByteArray out = plain;
    for (int i = 0; i < out.size(); ++i)
        out[i] = char(out[i] ^ period[i % period.size()]);
    return out;
}

QJsonObject Server(const QString &address, const QStringList &sortiePaths, const QStringList &commonPaths = {},
                   const QString &password = QString())
{
    QJsonObject o{{"ip_map", address}};
    if (!sortiePaths.isEmpty())
        o["sortie_path"] = QJsonObject{{"logs", QJsonArray::fromStringList(sortiePaths)}};
    if (!commonPaths.isEmpty())
        o["all_export_path"] = QJsonObject{{"common", QJsonArray::fromStringList(commonPaths)}};
    if (!password.isEmpty())
        o["ftp_pwd"] = password;
    return o;
}

QByteArray Info(const QJsonObject &common, const QJsonArray &servers)
{
    QJsonObject o{{"log", servers}};
    if (!common.isEmpty())
        o["common"] = common;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

class LogExportWithCfgTest : public modtest::ModuleSetTest
{
protected:
    void SetUp() override
    {
        modtest::ModuleSetTest::SetUp();
        ASSERT_TRUE(root.isValid() && save.isValid());
        ASSERT_TRUE(servers.StartScript("log_ftp_servers.py", {root.path(), kUser, kPassword}));
        keys.Set("log_export_text_key", kTextKey);
        keys.Set("log_export_info_key", kInfoKey.toHex());
        attribute->sender = kHost;
        attribute->cmd_io = io;
        attribute->device_name = QStringLiteral("sim-aircraft");
        LogDownloaderWithCfg::SetReachabilityProbe([this](const QString &host, std::function<void(bool)> done) {
            probed.push_back(host);
            const bool reachable = !unreachable.count(host);
            QMetaObject::invokeMethod(QCoreApplication::instance(), [done, reachable] { done(reachable); },
                                      Qt::QueuedConnection);
        });
        MakeExporter();
    }

    void TearDown() override
    {
        exporter.reset();
        Settle();
        LogDownloaderWithCfg::SetReachabilityProbe(nullptr);
        modtest::ModuleSetTest::TearDown();
    }

    void MakeExporter()
    {
        exporter = std::make_shared<ZAVFtpDataExporterWithCfg>(attribute);
        exporter->SetHost(QStringLiteral("127.0.0.2"));
        exporter->SetPort(servers.Port());
        exporter->SetUserAndPassword(kUser, kPassword);
        QObject::connect(exporter.get(), &ZAVDataExporterInterface::PushData,
                         [this](const QJsonObject &e) { events.push_back(e); });
    }

    void Put(const QString &address, const QString &path, const QByteArray &data)
    {
        const QString full = root.path() + "/" + address + path;
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        files[address + "/" + path] = Md5(data);
    }

    // An index file of the configuration folder on the first server, scrambled when asked.
    void PutIndex(const QString &name, const QByteArray &plain)
    {
        Put("127.0.0.2", "/cfg/" + name, scrambled ? Scramble(plain) : plain);
    }

    // The device's answer to the log-export start: return code, scramble flag, path "/cfg".
    void AnswerStart(const QString &code = "00", int flag = -1, bool wholeRecord = true)
    {
        const int scramble = flag >= 0 ? flag : (scrambled ? 1 : 0);
        QByteArray record = QByteArray(1, char(scramble)) + QByteArray("/cfg").leftJustified(32, '\0');
        if (!wholeRecord)
            record.chop(1);
        sim.Rule(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xEA}, {"ack", false}, {"payload", "01"}},
                 QJsonObject{{"reply", QJsonObject{{"payload", code + QString::fromLatin1(record.toHex())}}}});
        sim.Rule(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xEA}, {"ack", false}, {"payload", "00"}},
                 QJsonObject{{"reply", QJsonObject{{"payload", "00" + QString::fromLatin1(record.toHex())}}}});
    }

    // latest "1/3": the walk reads 001, 000 and 002 of each kind. Sortie 001 (map index 0, number
    // 2) has a folder on the first server; sortie 000 (number 1) a file and the held-back archive
    // on the second; one abnormal sortie; common logs on both servers, one of them named twice.
    void StandardTree()
    {
        PutIndex("latest", "1/3");
        PutIndex("tag_info001.json",
                 Info({{"time", "2026-01-02 10:00"}, {"log_size", "100"}, {"motor_start_time", "12.9"}, {"fly_times", "300"}},
                      {Server("127.0.0.3", {"/logs/ab.bin"})}));
        PutIndex("info001.json", Info({{"time", "T1"}, {"log_size", "1.5e3"}, {"fly_times", "3"}},
                                      {Server("127.0.0.2", {"/logs/s1/"}, {"/common/c.txt"})}));
        PutIndex("info000.json", Info({{"time", "T0"}},
                                      {Server("127.0.0.3", {"/logs/s0.bin", "/logs/system.tar.gz"}, {"/common/c3.txt"}),
                                       Server("127.0.0.2", {}, {"/common/c.txt"})}));
        PutIndex("info002.json", "this is not json");
        Put("127.0.0.2", "/common/c.txt", Pattern(1000, 1));
        Put("127.0.0.2", "/logs/s1/a.bin", Pattern(3000, 2));
        Put("127.0.0.2", "/logs/s1/sub/b.bin", Pattern(500, 3));
        Put("127.0.0.3", "/common/c3.txt", Pattern(700, 4));
        Put("127.0.0.3", "/logs/s0.bin", Pattern(2000, 5));
        Put("127.0.0.3", "/logs/system.tar.gz", Pattern(800, 6));
        Put("127.0.0.3", "/logs/ab.bin", Pattern(400, 7));
        AnswerStart();
    }

    void Settle()
    {
        QObject here;
        zavtest::Flush(&here);
        settler.Settle(sim, *io);
    }

    // Runs an operation to its answer, moving the clock in small steps once the link has settled;
    // a stalled transfer gets the client's inactivity guard at once.
    QJsonObject Run(const std::function<void(ZAVDataExporterInterface::Reply)> &start, int stepMs = kStepMs)
    {
        auto replies = std::make_shared<std::vector<QJsonObject>>();
        start([replies](const QJsonObject &r) { replies->push_back(r); });
        int stalls = 0;
        for (int moved = 0; moved < kMaxClockMs; moved += stepMs) {
            Settle();
            if (!replies->empty())
                break;
            const int stalled = servers.CountLines("STALL RETR");
            if (stalled > stalls) {
                stalls = stalled;
                Tick(ZAVFtpFileGetter::kDefaultStallTimeoutMs);
                continue;
            }
            Tick(stepMs);
        }
        Settle();
        EXPECT_EQ(replies->size(), 1u) << "one answer per request";
        return replies->empty() ? QJsonObject() : replies->front();
    }

    // Moves the clock in steps, each once the link has settled, until until() holds or the clock
    // has moved maxMs.
    void Drive(const std::function<bool()> &until, int maxMs = kMaxClockMs)
    {
        for (int moved = 0; !until() && moved < maxMs; moved += kStepMs) {
            Settle();
            Tick(kStepMs);
        }
        Settle();
    }

    QJsonObject ExportAll()
    {
        return Run([&](auto r) { exporter->ExportAllLog(QJsonObject{{"path", save.path()}}, r); });
    }

    // Starts an operation and keeps its answers, for a test that drives the clock itself.
    using Replies = std::shared_ptr<std::vector<QJsonObject>>;
    static Replies Start(const std::function<void(ZAVDataExporterInterface::Reply)> &start)
    {
        auto replies = std::make_shared<std::vector<QJsonObject>>();
        start([replies](const QJsonObject &r) { replies->push_back(r); });
        return replies;
    }

    // Drives a run that has stalled on a "stall" file on to its answer: the client's inactivity
    // guard gives the file up, the rest follows.
    void DriveOnPastTheStall(const Replies &replies)
    {
        Settle();
        Tick(ZAVFtpFileGetter::kDefaultStallTimeoutMs);
        Drive([&] { return !replies->empty(); });
    }

    // The names of a ".DAT"'s records, with the text of the text entries.
    static QStringList Names(const QJsonObject &dat, std::map<QString, QString> *texts = nullptr)
    {
        QStringList names;
        for (const QJsonValue &v : dat.value("records").toArray()) {
            const QJsonObject r = v.toObject();
            names << r.value("name").toString();
            if (texts && r.value("mark").toInt() == 0xA4)
                (*texts)[r.value("name").toString()] = r.value("text").toString();
        }
        return names;
    }

    // One sortie on the first server with the given paths.
    void OneSortie(const QStringList &paths)
    {
        PutIndex("latest", "0/1");
        PutIndex("info000.json", Info({{"time", "T"}}, {Server("127.0.0.2", paths)}));
        AnswerStart();
    }

    // Progress values of an event, in order; they must never go back.
    std::vector<int> Progress(const char *event, const char *status = "success") const
    {
        std::vector<int> out;
        for (const QJsonObject &e : events) {
            const QJsonObject v = e.value("VALUE").toObject();
            if (e.value("EVENT").toString() == event && v.value("status").toString() == status)
                out.push_back(v.value("progress").toInt());
        }
        return out;
    }

    void ExpectRising(const char *event) const
    {
        const std::vector<int> p = Progress(event);
        for (size_t i = 1; i < p.size(); ++i)
            EXPECT_LE(p[i - 1], p[i]) << event << " went back";
    }

    QJsonObject ReadDat(QString *datPath = nullptr)
    {
        const QStringList dats = QDir(save.path()).entryList({"*.DAT"}, QDir::Files);
        EXPECT_EQ(dats.size(), 1) << dats.join(",").toStdString();
        if (dats.isEmpty())
            return QJsonObject();
        const QString path = save.path() + "/" + dats.first();
        if (datPath)
            *datPath = path;
        QByteArray out, err;
        EXPECT_EQ(zavtest::RunPython("export/log_pack_reader.py", {path, QString::fromLatin1(kTextKey)}, &out, &err), 0)
            << err.toStdString();
        return QJsonDocument::fromJson(out).object();
    }

    // Files left in the temporary folder (packs and caches must not be).
    QStringList TempLeft() const
    {
        return QDir(exporter->TempFolder()).entryList({"*.BAK", "*.cache"}, QDir::Files);
    }

    int EaWrites(const char *payload)
    {
        int n = 0;
        for (const QJsonObject &f : sim.Received())
            n += f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == 0xEA && !f.value("ack").toBool() &&
                 f.value("payload").toString() == QLatin1String(payload);
        return n;
    }

    static constexpr int kStepMs = 10;
    static constexpr int kMaxClockMs = 170000;

    QTemporaryDir root, save;
    FtpTestServer servers;
    SimLinkSettler settler;
    zavtest::KeyOverrides keys;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    std::shared_ptr<ZAVFtpDataExporterWithCfg> exporter;
    std::vector<QJsonObject> events;
    std::vector<QString> probed;
    std::set<QString> unreachable;
    std::map<QString, QString> files; // "address/path" -> MD5
    bool scrambled = false;
};

QJsonObject Entry(int index, const QString &date, int fly, int motor, qint64 size)
{
    return QJsonObject{{"index", index}, {"date", date}, {"fly_times", fly}, {"motor_start_time", motor}, {"size", size}};
}

// The list from the index files alone (plain), and measured on the servers (scrambled files, a
// product whose sizes are measured): the sorties newest first, every size with the common logs
// once; the index files are read in the walk's order and the progress only rises.
TEST_F(LogExportWithCfgTest, LogListFollowsTheIndexFilesPlainAndScrambled)
{
    struct Case
    {
        bool scrambled;
        bool measured;
        QJsonArray list, abnormal;
        int flag = -1; // the start reply's scramble byte; -1: 1 when scrambled
        const char *sizeProducts = "other|sim-aircraft"; // the products measured, when measured
    };
    const std::vector<Case> cases{
        {false, false, {Entry(2, "T1", 3, 0, 1500), Entry(1, "T0", 0, 0, 0)}, {Entry(1, "2026-01-02 10:00", 44, 12, 100)}},
        {true, true, {Entry(2, "T1", 3, 0, 3500 + 1700), Entry(1, "T0", 0, 0, 2800 + 1700)},
         {Entry(1, "2026-01-02 10:00", 44, 12, 400 + 1700)}},
        // Only the flag 1 means scrambled: 2 leaves plain files as they are.
        {false, false, {Entry(2, "T1", 3, 0, 1500), Entry(1, "T0", 0, 0, 0)}, {Entry(1, "2026-01-02 10:00", 44, 12, 100)}, 2},
        // The product list read as every list of names is: spaces around a name do not count.
        {true, true, {Entry(2, "T1", 3, 0, 3500 + 1700), Entry(1, "T0", 0, 0, 2800 + 1700)},
         {Entry(1, "2026-01-02 10:00", 44, 12, 400 + 1700)}, -1, "other | sim-aircraft "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scrambled " << c.scrambled << ", measured " << c.measured << ", flag " << c.flag);
        scrambled = c.scrambled;
        keys.Set("log_export_size_products", c.measured ? c.sizeProducts : "");
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.ClearReceived();
        StandardTree();
        if (c.flag >= 0) {
            sim.Command(QJsonObject{{"cmd", "clear"}});
            AnswerStart("00", c.flag);
        }
        MakeExporter();
        events.clear();
        const int retrBefore = servers.CountLines("RETR 127.0.0.2 /cfg/");
        const QJsonObject reply = Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); });
        EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"list", c.list}, {"abnormal_list", c.abnormal}}}}))
            << QJsonDocument(reply).toJson().toStdString();
        EXPECT_EQ(EaWrites("01"), 1);
        ExpectRising("push_get_list_progress");
        // The walk's order: latest, then tag_info 001, 000, 002, then info 001, 000, 002 (the
        // server reports only the files it has).
        const QStringList order = servers.Lines("RETR 127.0.0.2 /cfg/").mid(retrBefore);
        EXPECT_EQ(order, QStringList({"latest", "tag_info001.json", "info001.json", "info000.json", "info002.json"})
                             .replaceInStrings(QRegularExpression("^"), "RETR 127.0.0.2 /cfg/"));
        exporter.reset();
        Settle();
    }
}

// "latest" whose current index is not below its maximum: the walk takes at most maximum files
// and the list is answered (here with the common logs alone, as number 1).
TEST_F(LogExportWithCfgTest, TheInfoFileWalkIsBoundedByTheMaximum)
{
    PutIndex("latest", "5/3");
    AnswerStart();
    const QJsonObject reply = Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); });
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"},
                                  {"VALUE", QJsonObject{{"list", QJsonArray{Entry(1, "", 0, 0, 0)}}, {"abnormal_list", QJsonArray{}}}}}))
        << QJsonDocument(reply).toJson().toStdString();
}

// An export of every log: the pack is built in the temporary folder and compressed into one
// ".DAT" in the user's folder, whose inflation holds every file whole under its normalised name
// (common logs, the abnormal sortie, the sorties newest first, the held-back archive last under
// the common folder) and the export log as a text entry; every phase's progress rises, the
// answer comes once, after compression, and no pack or cache file is left.
TEST_F(LogExportWithCfgTest, ExportAllWritesOneDatThatHoldsEveryLog)
{
    ZAVLogger::CreateDebugger();
    StandardTree();
    const QJsonObject reply = ExportAll();
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}})) << QJsonDocument(reply).toJson().toStdString();
    const QJsonObject dat = ReadDat();
    QStringList names;
    std::map<QString, QString> md5;
    QJsonObject exportLog;
    for (const QJsonValue &v : dat.value("records").toArray()) {
        const QJsonObject r = v.toObject();
        names << r.value("name").toString();
        md5[r.value("name").toString()] = r.value("md5").toString();
        EXPECT_TRUE(r.value("digest_ok").toBool()) << r.value("name").toString().toStdString();
        if (r.value("mark").toInt() == 0xA4)
            exportLog = r;
        else
            EXPECT_EQ(r.value("mark").toInt(), 0xA0);
    }
    const QStringList want{"common/127.0.0.2//common/c.txt",
                           "common/127.0.0.3//common/c3.txt",
                           "abnormal_sortie1/127.0.0.3//logs/ab.bin",
                           "sortie2/127.0.0.2//logs/s1/a.bin",
                           "sortie2/127.0.0.2//logs/s1/sub/b.bin",
                           "sortie1/127.0.0.3//logs/s0.bin",
                           "common/127.0.0.3//logs/system.tar.gz",
                           "kv2_export_log(created by kv2).txt"};
    EXPECT_EQ(names, want);
    for (const auto &[key, sum] : files) {
        if (key.contains("/cfg/"))
            continue;
        const QString address = key.section('/', 0, 0);
        const QString path = key.section('/', 1);
        bool found = false;
        for (const auto &[name, got] : md5)
            found = found || (name.endsWith(address + "/" + path) && got == sum);
        EXPECT_TRUE(found) << key.toStdString();
    }
    EXPECT_EQ(exportLog.value("marker").toString(), "2d21eada");
    EXPECT_TRUE(exportLog.value("text").toString().contains("download all sortie log finish"));
    EXPECT_FALSE(exportLog.value("text").toString().contains(kPassword));
    EXPECT_TRUE(TempLeft().isEmpty()) << TempLeft().join(",").toStdString();
    for (const char *event : {"push_get_list_progress", "push_get_info_progress", "push_download_progress",
                              "push_compress_progress"})
        ExpectRising(event);
    EXPECT_EQ(Progress("push_get_info_progress").back(), 100);
    EXPECT_EQ(Progress("push_download_progress").back(), 100);
    EXPECT_EQ(Progress("push_compress_progress").back(), 100);
    EXPECT_TRUE(Progress("push_compress_progress", "failure").empty());
    // The logins and keys are used, never written to the log.
    ASSERT_FALSE(zavtest::LogLinesWith("compress file success").isEmpty());
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        for (const QByteArray &secret : {kPassword.toUtf8(), kTextKey, kInfoKey.toHex(), kInfoKey})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

// The device writes the times of its sorties and common logs: one that holds "%1" or "%2F" reaches
// the list's lines as it is.
TEST_F(LogExportWithCfgTest, DeviceTimesReachTheListLinesAsTheyAre)
{
    ZAVLogger::CreateDebugger();
    PutIndex("latest", "0/1");
    PutIndex("info000.json", Info({{"time", "2026%2F01%2F02 %1"}, {"log_size", "10"}},
                                  {Server("127.0.0.2", {"/logs/a.bin"})}));
    PutIndex("tag_info000.json", Info({{"time", "2025%2F%1"}, {"log_size", "20"}},
                                      {Server("127.0.0.2", {"/logs/b.bin"})}));
    AnswerStart();
    ASSERT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); }).value("ERROR").toString(), "success");
    for (const char *line : {"] sortie: index 0, data: 2026%2F01%2F02 %1, size: 10",
                             "] abnormal sortie: map_index 0, data: 2025%2F%1, size: 20"})
        EXPECT_FALSE(zavtest::LogLinesWith(line).isEmpty()) << line;
}

// An export of chosen logs after the list: only the chosen sortie (by its front-end number), with
// the common logs and its held-back archive; the name's blanks and slashes become single
// underscores (a blank beside a slash would give two), a folder given with backslashes is taken with "/", and duplicates of an index
// count once.
TEST_F(LogExportWithCfgTest, ExportOfChosenLogsTakesOnlyThoseSorties)
{
    StandardTree();
    ASSERT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); }).value("ERROR").toString(), "success");
    QString windowsForm = save.path();
    windowsForm.replace('/', '\\');
    const QJsonObject request{{"device_id", 0},
                              {"indexes", QJsonArray{1, 1}},
                              {"abnormal_indexes", QJsonArray{}},
                              {"name", "two  words/third "},
                              {"path", windowsForm}};
    events.clear();
    EXPECT_EQ(Run([&](auto r) { exporter->ExportLogList(request, r); }), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_EQ(events.front(), (QJsonObject{{"EVENT", "push_cmd_received"}, {"VALUE", QJsonObject{{"status", "success"}}}}));
    EXPECT_EQ(exporter->GetSavePath(), save.path() + "/");
    const QStringList dats = QDir(save.path()).entryList({"*.DAT"});
    ASSERT_EQ(dats.size(), 1);
    EXPECT_TRUE(dats.first().startsWith("two_words_third_")) << dats.first().toStdString();
    QStringList names;
    for (const QJsonValue &v : ReadDat().value("records").toArray())
        names << v.toObject().value("name").toString();
    EXPECT_EQ(names, QStringList({"common/127.0.0.2//common/c.txt", "common/127.0.0.3//common/c3.txt",
                                  "sortie1/127.0.0.3//logs/s0.bin", "common/127.0.0.3//logs/system.tar.gz",
                                  "kv2_export_log(created by kv2).txt"}));
    EXPECT_TRUE(exporter->ExportName().isEmpty()) << "a successful export clears its name";
}

// Every file that fails becomes a text entry that md5sum and openssl read back, and the run goes
// on: a server that refuses the login named with a wrong password, a dropped and a stalled
// transfer, a file cut off midway, a file that is not there, and a folder whose listing names
// entries outside it. The file after the cut one, on the same connection, keeps its own digest.
TEST_F(LogExportWithCfgTest, FailedFilesBecomeTextEntriesAndTheRunGoesOn)
{
    PutIndex("latest", "0/1");
    PutIndex("info000.json", Info({{"time", "T"}},
                                  {Server("127.0.0.2", {"/logs/ok.bin", "/logs/missing.bin", "/logs/odd/", "/logs/stall.bin"}),
                                   Server("127.0.0.3", {"/logs/refused.bin"}, {}, "wrong-password"),
                                   Server("127.0.0.3", {"/logs/cut.bin", "/logs/fine.bin", "/logs/drop.bin"})}));
    Put("127.0.0.2", "/logs/ok.bin", Pattern(1200, 8));
    Put("127.0.0.2", "/logs/stall.bin", Pattern(100, 9));
    Put("127.0.0.2", "/logs/odd/good.txt", Pattern(9, 10));
    Put("127.0.0.3", "/logs/refused.bin", Pattern(100, 11));
    Put("127.0.0.3", "/logs/cut.bin", Pattern(3 << 20, 7));
    Put("127.0.0.3", "/logs/fine.bin", Pattern(300, 12));
    Put("127.0.0.3", "/logs/drop.bin", Pattern(100, 13));
    AnswerStart();
    const QJsonObject reply = ExportAll();
    EXPECT_EQ(servers.CountLines("CUT RETR"), 1);
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}})) << QJsonDocument(reply).toJson().toStdString();
    std::map<QString, QString> texts;
    std::map<QString, QString> kept;
    for (const QJsonValue &v : ReadDat().value("records").toArray()) {
        const QJsonObject r = v.toObject();
        const QString name = r.value("name").toString();
        EXPECT_TRUE(r.value("digest_ok").toBool()) << name.toStdString();
        EXPECT_FALSE(name.startsWith('/')) << name.toStdString();
        EXPECT_FALSE(name.split('/').contains("..")) << name.toStdString();
        if (r.value("mark").toInt() == 0xA4) {
            EXPECT_EQ(r.value("marker").toString(), "2d21eada");
            texts[name] = r.value("text").toString();
        } else {
            kept[name] = r.value("md5").toString();
        }
    }
    EXPECT_EQ(kept["sortie1/127.0.0.2//logs/ok.bin"], files["127.0.0.2//logs/ok.bin"]);
    EXPECT_EQ(kept["sortie1/127.0.0.2//logs/odd/good.txt"], files["127.0.0.2//logs/odd/good.txt"]);
    EXPECT_EQ(kept["sortie1/127.0.0.3//logs/fine.bin"], files["127.0.0.3//logs/fine.bin"]);
    EXPECT_EQ(texts["sortie1/127.0.0.2//logs/missing.bin(created by kv2).txt"], "download file failed");
    EXPECT_EQ(texts["sortie1/127.0.0.2//logs/stall.bin(created by kv2).txt"], "download file failed");
    EXPECT_EQ(texts["sortie1/127.0.0.3//logs/drop.bin(created by kv2).txt"], "download file failed");
    EXPECT_EQ(texts["sortie1/127.0.0.3//logs/cut.bin(created by kv2).txt"], "download file failed");
    EXPECT_FALSE(kept.count("sortie1/127.0.0.3//logs/cut.bin"));
    // The refusing server was never listed: its entry carries what the information step found.
    EXPECT_EQ(texts["127.0.0.3//logs/refused.bin(created by kv2).txt"],
              "Can't connect ftp: 127.0.0.3 when get log info reason: login to host failure!");
    EXPECT_TRUE(texts.count("kv2_export_log(created by kv2).txt"));
    for (const auto &[name, text] : texts) {
        EXPECT_FALSE(text.contains("wrong-password")) << name.toStdString();
        EXPECT_FALSE(text.contains(kPassword)) << name.toStdString();
    }
    EXPECT_TRUE(TempLeft().isEmpty());
}

// A sortie file larger than the memory buffer goes through its cache file: the entry is whole,
// its digest covers every byte, and the cache file is gone. A file whose cache cannot be written
// fails (a text entry) instead of keeping every byte in memory.
TEST_F(LogExportWithCfgTest, AFileAboveTheFlushSizeGoesThroughTheCache)
{
    PutIndex("latest", "0/1");
    PutIndex("info000.json", Info({{"time", "T"}}, {Server("127.0.0.2", {"/logs/big.bin", "/logs/blocked.bin"})}));
    const QByteArray big = Pattern(LogDownloaderWithCfg::kCacheFlushSize + 123457, 14);
    Put("127.0.0.2", "/logs/big.bin", big);
    Put("127.0.0.2", "/logs/blocked.bin", big.left(LogDownloaderWithCfg::kCacheFlushSize + 10));
    AnswerStart();
    // A folder where the second file's cache would go: it cannot be opened as a file.
    const QString blocked = exporter->TempFolder() + Md5("/logs/blocked.bin") + ".cache";
    ASSERT_TRUE(QDir().mkpath(blocked));
    EXPECT_EQ(ExportAll(), (QJsonObject{{"ERROR", "success"}}));
    const QJsonArray records = ReadDat().value("records").toArray();
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].toObject().value("name").toString(), "sortie1/127.0.0.2//logs/big.bin");
    EXPECT_EQ(records[0].toObject().value("length").toInt(), big.size());
    EXPECT_EQ(records[0].toObject().value("md5").toString(), Md5(big));
    EXPECT_TRUE(records[0].toObject().value("digest_ok").toBool());
    EXPECT_EQ(records[1].toObject().value("name").toString(), "sortie1/127.0.0.2//logs/blocked.bin(created by kv2).txt");
    EXPECT_EQ(records[1].toObject().value("text").toString(), "download file failed");
    QDir().rmdir(blocked);
    EXPECT_TRUE(TempLeft().isEmpty());
}

// The log-export start as the device answers it: the record (with or without the "in process"
// code) goes on to the servers; a refusal, an "in process" reply without its record, a short
// record and silence each fail the list once with their codes, and the servers are never asked.
TEST_F(LogExportWithCfgTest, TheStartExchangeDecidesTheListRun)
{
    struct Case
    {
        const char *name;
        QString code;
        bool whole;
        bool silent;
        QJsonObject value; // empty: success
    };
    const auto codes = [](int type, int sub, int step) {
        return QJsonObject{{"error_type_code", type}, {"error_sub_code", sub}, {"error_step_code", step}};
    };
    const std::vector<Case> cases{
        {"success", "00", true, false, {}},
        {"in process with the record", "fd", true, false, {}},
        {"in process without the record", "fd", false, false, codes(4, 15, 0)},
        {"refused", "05", true, false, codes(1, 5, 0)},
        {"short record", "00", false, false, codes(1, 0, 0)},
        {"silence", "00", true, true, codes(1, 0, 0)},
    };
    StandardTree();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.ClearReceived();
        if (c.silent)
            sim.Rule(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xEA}, {"ack", false}}, QJsonObject{{"reply", QJsonValue()}});
        else
            AnswerStart(c.code, 0, c.whole);
        MakeExporter();
        const int connects = servers.CountLines("CONNECT");
        // A silent device is waited for in steps of its resend time; the others go on at once.
        const QJsonObject reply = Run([&](auto r) { exporter->GetLogList(QJsonObject{{"device_id", 0}}, r); },
                                      c.silent ? 500 : kStepMs);
        if (c.value.isEmpty()) {
            EXPECT_EQ(reply.value("ERROR").toString(), "success");
            EXPECT_EQ(reply.value("VALUE").toObject().value("list").toArray().size(), 2);
        } else {
            EXPECT_EQ(reply, (QJsonObject{{"ERROR", "failure"}, {"VALUE", c.value}}));
            EXPECT_EQ(servers.CountLines("CONNECT"), connects);
        }
        // Silence: the first write and its ten resends, every one of them the start.
        EXPECT_EQ(EaWrites("01"), c.silent ? 11 : 1);
        exporter.reset();
        Settle();
    }
}

// Leaving the file page: with no started export it answers at once; with two started downloaders
// it sends each device the finish, answers once, and removes the temporary folder's packs and
// caches but nothing else.
TEST_F(LogExportWithCfgTest, LeavingTheFilePageFinishesStartedExportsAndAnswersOnce)
{
    EXPECT_EQ(Run([&](auto r) { exporter->LeaveFilePage(r); }), (QJsonObject{{"ERROR", "success"}}));
    StandardTree();
    ASSERT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject{{"device_id", 0}}, r); }).value("ERROR").toString(), "success");
    ASSERT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject{{"device_id", 5}}, r); }).value("ERROR").toString(), "success");
    QDir().mkpath(exporter->TempFolder());
    for (const char *name : {"a.BAK", "b.cache", "keep.txt"}) {
        QFile f(exporter->TempFolder() + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    sim.ClearReceived();
    EXPECT_EQ(Run([&](auto r) { exporter->LeaveFilePage(r); }), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_EQ(EaWrites("00"), 2);
    EXPECT_EQ(QDir(exporter->TempFolder()).entryList(QDir::Files), QStringList{"keep.txt"});
    EXPECT_FALSE(exporter->Downloader(0)->ExportStarted());
}

// The device list every second: the device itself first (under its display name), then each
// supported payload by device id; a payload without a log host gets a downloader whose list
// fails cleanly without ever asking for "0.0.0.0"; one that is not supported is left out.
TEST_F(LogExportWithCfgTest, DeviceListAndAPayloadWithoutLogHost)
{
    keys.Set("log_export_supported_name", "PAYLOAD-X");
    keys.Set("log_export_display_names", "other=Other|sim-aircraft=Sim Aircraft");
    SubDeviceInfo good;
    good.name = "PAYLOAD-X";
    good.sub_product_type = 7;
    good.comm_infos["BBAX"] = {MODULE_ID(4, 1), MODULE_ID(10, 2), 0, "127.0.0.9"};
    good.comm_infos["BBlogM"] = {MODULE_ID(4, 0), MODULE_ID(10, 1), 0, "127.0.0.3"};
    SubDeviceInfo nohost;
    nohost.name = "PAYLOAD-X";
    nohost.comm_infos["bbxM"] = {MODULE_ID(4, 2), MODULE_ID(10, 1), 0, "127.0.0.3"};
    SubDeviceInfo other;
    other.name = "SOMETHING";
    attribute->sub_devices[0] = good;
    attribute->sub_devices[1] = other;
    attribute->sub_devices[2] = nohost;
    events.clear();
    exporter->OnSubDeviceChanged();
    ASSERT_FALSE(events.empty());
    const QJsonArray want{QJsonObject{{"device_id", 0}, {"device_name", "Sim Aircraft"}},
                          QJsonObject{{"device_id", 1}, {"device_name", "PAYLOAD-X"}, {"position", 0}, {"sub_product_type", 7}},
                          QJsonObject{{"device_id", 3}, {"device_name", "PAYLOAD-X"}, {"position", 2}, {"sub_product_type", 0}}};
    EXPECT_EQ(events.back(), (QJsonObject{{"EVENT", "push_device_list"}, {"VALUE", QJsonObject{{"device_list", want}}}}));
    EXPECT_EQ(exporter->Downloader(1)->DefaultServer().address, "127.0.0.3");
    EXPECT_EQ(exporter->Downloader(1)->Host(), MODULE_ID(4, 0));
    EXPECT_EQ(exporter->Downloader(3)->DefaultServer().address, "0.0.0.0");
    // Downloaders whose export was never started do not hold the page: it is left at once.
    EXPECT_EQ(Run([&](auto r) { exporter->LeaveFilePage(r); }), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_EQ(EaWrites("00"), 0);
    // Pushed every second on the clock, also without a change.
    events.clear();
    Tick(1000);
    Settle();
    EXPECT_EQ(events.size(), 1u);

    AnswerStart();
    probed.clear();
    const int connects = servers.CountLines("CONNECT");
    EXPECT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject{{"device_id", 3}}, r); }),
              (QJsonObject{{"ERROR", "failure"},
                           {"VALUE", QJsonObject{{"error_type_code", 5}, {"error_sub_code", 100}, {"error_step_code", 1}}}}));
    EXPECT_TRUE(probed.empty()) << "the unspecified address was handed to the probe";
    EXPECT_EQ(servers.CountLines("CONNECT"), connects);
    // A position that left the table is passed by at the next tick.
    attribute->sub_devices.erase(2);
    events.clear();
    exporter->PushDeviceList();
    EXPECT_EQ(events.back().value("VALUE").toObject().value("device_list").toArray().size(), 2);
}

// A "ping" first on PATH, which the test controls: it records its arguments, then answers with a
// reply line while the host is to answer, and otherwise prints the statistics of ten unanswered
// requests and exits with 1, as the system's does for a host that is down. PATH comes back when
// it goes.
class FakePing
{
public:
    FakePing() : m_oldPath(qgetenv("PATH"))
    {
        const QByteArray dir = m_dir.path().toLocal8Bit();
        QFile script(m_dir.path() + "/ping");
        if (!script.open(QIODevice::WriteOnly))
            return;
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir + "/args'\nfor host; do :; done\n"
                     "if [ -e '" + dir + "/answer' ]; then\n"
                     "  echo \"64 bytes from $host: icmp_seq=1 ttl=64 time=0.040 ms\"\n  exit 0\nfi\n"
                     "echo \"--- $host ping statistics ---\"\n"
                     "echo '10 packets transmitted, 0 received, 100% packet loss, time 9000ms'\nexit 1\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", dir + ":" + m_oldPath);
    }
    ~FakePing() { qputenv("PATH", m_oldPath); }
    void Answer(bool answer)
    {
        QFile flag(m_dir.path() + "/answer");
        if (answer)
            flag.open(QIODevice::WriteOnly);
        else
            flag.remove();
    }
    // The arguments of the last run, one a line; empty before the first.
    QStringList Arguments() const
    {
        QFile file(m_dir.path() + "/args");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void Forget() { QFile::remove(m_dir.path() + "/args"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

// Reachability through the host utilities' ping, as the aircraft plug-in installs it, run as a
// program with its Linux arguments: a host that answers lets the list go on; one that does not
// fails it with 5/100 at step 1, the connection never tried.
TEST_F(LogExportWithCfgTest, ReachabilityDecidesWhetherTheServerIsAsked)
{
    StandardTree();
    FakePing ping;
    LogDownloaderWithCfg::SetReachabilityProbe([this](const QString &host, std::function<void(bool)> done) {
        probed.push_back(host);
        IsConnected(host, done);
    });
    const QStringList arguments{"-c", "10", "-W", "1", "127.0.0.2"};
    ping.Answer(true);
    EXPECT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); }).value("ERROR").toString(), "success");
    EXPECT_EQ(probed, std::vector<QString>{"127.0.0.2"});
    EXPECT_EQ(ping.Arguments(), arguments);

    ping.Answer(false);
    ping.Forget();
    probed.clear();
    const int connects = servers.CountLines("CONNECT");
    MakeExporter();
    EXPECT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); }),
              (QJsonObject{{"ERROR", "failure"},
                           {"VALUE", QJsonObject{{"error_type_code", 5}, {"error_sub_code", 100}, {"error_step_code", 1}}}}));
    EXPECT_EQ(servers.CountLines("CONNECT"), connects);
    EXPECT_EQ(probed, std::vector<QString>{"127.0.0.2"});
    EXPECT_EQ(ping.Arguments(), arguments);
}

// The information step is timed on the injected clock: a server whose reachability answer takes a
// minute of it shows as (at least) a minute in the downloader's export log, whatever the wall
// clock did meanwhile.
TEST_F(LogExportWithCfgTest, TheInformationStepIsTimedOnTheInjectedClock)
{
    StandardTree();
    keys.Set("log_export_size_products", "sim-aircraft");
    MakeExporter();
    auto held = std::make_shared<std::function<void(bool)>>();
    LogDownloaderWithCfg::SetReachabilityProbe([held](const QString &host, std::function<void(bool)> done) {
        // The second server is first asked in the information step.
        if (host == QLatin1String("127.0.0.3") && !*held) {
            *held = std::move(done);
            return;
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [done] { done(true); }, Qt::QueuedConnection);
    });
    const Replies replies = Start([&](auto r) { exporter->GetLogList(QJsonObject(), r); });
    Drive([&] { return bool(*held); });
    ASSERT_TRUE(*held) << "the information step never asked about the second server";
    Settle();
    Tick(60000);
    (*held)(true);
    Drive([&] { return !replies->empty(); });
    ASSERT_EQ(replies->size(), 1u);
    ASSERT_EQ(replies->front().value("ERROR").toString(), "success");
    const QRegularExpressionMatch took =
        QRegularExpression("the time msec in get info: (-?\\d+)").match(exporter->Downloader(0)->ProcessLog());
    ASSERT_TRUE(took.hasMatch()) << exporter->Downloader(0)->ProcessLog().toStdString();
    EXPECT_GE(took.captured(1).toLongLong(), 60000);
    EXPECT_LT(took.captured(1).toLongLong(), kMaxClockMs);
}

// Formatting the flight controller's log storage: success, a refusal, silence (one write, no
// resend).
TEST_F(LogExportWithCfgTest, FormatAnswersFromTheController)
{
    struct Case
    {
        const char *name;
        QJsonValue reply; // null: silence
        QJsonObject answer;
    };
    const std::vector<Case> cases{
        {"success", "0000", {{"ERROR", "success"}}},
        {"refused", "07", {{"ERROR", "failure"}, {"ERROR_STEP_CODE", 1}}},
        {"silence", QJsonValue(), {{"ERROR", "timeout"}, {"ERROR_STEP_CODE", 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.ClearReceived();
        sim.Rule(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0x3A}, {"ack", false}},
                 QJsonObject{{"reply", c.reply.isNull() ? QJsonValue() : QJsonValue(QJsonObject{{"payload", c.reply}})}});
        // Nothing but the controller's answer or its time-out waits on the clock here.
        EXPECT_EQ(Run([&](auto r) { exporter->Format(QJsonObject(), r); }, 1000), c.answer);
        EXPECT_EQ(Written(3, 0x3A), 1);
        EXPECT_EQ(LastFrame(3, 0x3A).value("payload").toString(), "01");
        EXPECT_EQ(LastFrame(3, 0x3A).value("receiver").toArray(), modtest::Ep(MODULE_ID(3, 6)));
    }
}

// A second list on a busy downloader is refused at once; the first still ends, once.
TEST_F(LogExportWithCfgTest, ASecondListWhileOneRunsIsRefusedAndTheFirstEndsOnce)
{
    StandardTree();
    std::vector<QJsonObject> first;
    exporter->GetLogList(QJsonObject(), [&](const QJsonObject &r) { first.push_back(r); });
    const QJsonObject second = Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); });
    EXPECT_EQ(second, (QJsonObject{{"ERROR", "failure"},
                                   {"VALUE", QJsonObject{{"error_type_code", LogDownloaderWithCfg::kBusyTypeCode},
                                                         {"error_sub_code", LogDownloaderWithCfg::kBusySubCode},
                                                         {"error_step_code", 0}}}}));
    Drive([&] { return !first.empty(); });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value("ERROR").toString(), "success");
}

// A device that goes away ends the export with one failure answer; a destroyed exporter ends it
// without any, sends its device the finish, and nothing of it runs afterwards.
TEST_F(LogExportWithCfgTest, AVanishedDeviceOrADestroyedExporterEndsTheExport)
{
    StandardTree();
    {
        SCOPED_TRACE("device gone");
        std::vector<QJsonObject> replies;
        exporter->ExportAllLog(QJsonObject{{"path", save.path()}}, [&](const QJsonObject &r) { replies.push_back(r); });
        // Until the servers are being read.
        Drive([&] { return servers.CountLines("RETR 127.0.0.2 /cfg/info") > 0; });
        ZAVDeviceWork(attribute.get()).DeviceGone();
        // Long enough for anything still under way to have answered.
        Drive([] { return false; }, 2000);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].value("ERROR").toString(), "FAILURE");
        EXPECT_TRUE(QDir(save.path()).entryList({"*.DAT"}).isEmpty());
        EXPECT_TRUE(TempLeft().isEmpty());
    }
    {
        SCOPED_TRACE("exporter destroyed");
        int replies = 0;
        exporter->ExportAllLog(QJsonObject{{"path", save.path()}}, [&](const QJsonObject &) { ++replies; });
        const int before = servers.CountLines("RETR 127.0.0.2 /cfg/latest");
        Drive([&] { return servers.CountLines("RETR 127.0.0.2 /cfg/latest") > before; });
        sim.ClearReceived();
        exporter.reset();
        Drive([] { return false; }, 3000);
        EXPECT_EQ(replies, 0);
        EXPECT_EQ(EaWrites("00"), 1) << "the device's export was not finished";
    }
}

// A compression that cannot write its target (the save folder is missing) deletes the pack and
// answers with its code; a compression asked while the compressor runs another export's job is
// refused, and that job goes on to its own answer.
TEST_F(LogExportWithCfgTest, AFailedCompressionAnswersWithItsCode)
{
    StandardTree();
    const QString missing = save.path() + "/not/there";
    const QJsonObject reply = Run([&](auto r) { exporter->ExportAllLog(QJsonObject{{"path", missing}}, r); });
    ASSERT_EQ(reply.value("ERROR").toString(), "failure") << QJsonDocument(reply).toJson().toStdString();
    const QJsonObject value = reply.value("VALUE").toObject();
    EXPECT_EQ(value.value("error_type_code").toInt(), 6);
    EXPECT_EQ(value.value("error_step_code").toInt(), 3);
    EXPECT_LT(value.value("error_sub_code").toInt(), 0);
    EXPECT_EQ(Progress("push_compress_progress", "failure"), std::vector<int>{0});
    EXPECT_TRUE(TempLeft().isEmpty());

    // The compressor busy with a large job of its own.
    QTemporaryDir other;
    const QString source = other.path() + "/big.bin";
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Pattern(64 << 20, 3));
    }
    bool otherDone = false;
    ASSERT_TRUE(Compress_Pro::GetInstance()->StartCompress(source, other.path() + "/big.z", [&](bool ok, int) {
        otherDone = otherDone || ok;
    }));
    std::vector<QJsonObject> replies;
    QJsonObject answer;
    int done = 0;
    exporter->CompressLogFile(exporter->TempFolder() + "none.BAK", [&](bool ok, int value) {
        ++done;
        answer = QJsonObject{{"ok", ok}, {"value", value}};
    });
    EXPECT_EQ(done, 1);
    EXPECT_EQ(answer, (QJsonObject{{"ok", false}, {"value", ZAVFtpDataExporterWithCfg::kCompressorBusy}}));
    ASSERT_TRUE(zavtest::WaitFor([&] { return otherDone; }, 120000));
}

// A file cut off mid-download after its first cache flush (its server vanishes, then the device
// goes away or the exporter is destroyed) leaves no cache and no pack behind, and the next export
// of that file takes it whole: its entry is as long as the file and its digest the file's.
TEST_F(LogExportWithCfgTest, ACutOffFileLeavesNoCacheAndTheNextExportTakesItWhole)
{
    const QByteArray big = Pattern(LogDownloaderWithCfg::kCacheFlushSize + (3 << 20), 15);
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "exporter destroyed" : "device gone");
        // A file of its own each time: the server cuts each one off once.
        const QString remote = destroyed ? "/logs/vanish_destroyed.bin" : "/logs/vanish_gone.bin";
        Put("127.0.0.2", remote, big);
        OneSortie({remote});
        const QString cache = exporter->TempFolder() + Md5(remote.toUtf8()) + ".cache";
        const int vanished = servers.CountLines("VANISH RETR");
        const Replies replies = Start([&](auto r) { exporter->ExportAllLog(QJsonObject{{"path", save.path()}}, r); });
        Drive([&] { return servers.CountLines("VANISH RETR") > vanished && QFileInfo(cache).size() > 0; });
        ASSERT_GE(QFileInfo(cache).size(), LogDownloaderWithCfg::kCacheFlushSize) << "the first flush never came";
        if (destroyed) {
            exporter.reset();
            Settle();
            EXPECT_TRUE(replies->empty());
            MakeExporter();
        } else {
            ZAVDeviceWork(attribute.get()).DeviceGone();
            Settle();
            ASSERT_EQ(replies->size(), 1u);
            EXPECT_EQ(replies->front().value("ERROR").toString(), "FAILURE");
        }
        EXPECT_TRUE(TempLeft().isEmpty()) << TempLeft().join(",").toStdString();

        // The server sends the file whole this time.
        EXPECT_EQ(ExportAll(), (QJsonObject{{"ERROR", "success"}}));
        QString dat;
        const QJsonArray records = ReadDat(&dat).value("records").toArray();
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records[0].toObject().value("name").toString(), "sortie1/127.0.0.2/" + remote);
        EXPECT_EQ(records[0].toObject().value("length").toInt(), big.size());
        EXPECT_EQ(records[0].toObject().value("md5").toString(), Md5(big));
        EXPECT_TRUE(TempLeft().isEmpty()) << TempLeft().join(",").toStdString();
        QFile::remove(dat);
    }
}

// A second export asked for while one runs is refused at once with the busy codes, before it
// touches anything: no event of its own, and the running export keeps its name and its folder.
TEST_F(LogExportWithCfgTest, ASecondExportIsRefusedBeforeItTouchesTheFirst)
{
    Put("127.0.0.2", "/logs/ok.bin", Pattern(700, 16));
    Put("127.0.0.2", "/logs/stall.bin", Pattern(100, 17));
    OneSortie({"/logs/ok.bin", "/logs/stall.bin"});
    ASSERT_EQ(Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); }).value("ERROR").toString(), "success");
    const QString first = save.path() + "/first", second = save.path() + "/second";
    ASSERT_TRUE(QDir().mkpath(first) && QDir().mkpath(second));
    const auto request = [](const QString &name, const QString &path) {
        return QJsonObject{{"indexes", QJsonArray{1}}, {"name", name}, {"path", path}};
    };
    const Replies running = Start([&](auto r) { exporter->ExportLogList(request("first", first), r); });
    Drive([&] { return servers.CountLines("STALL RETR") > 0; });
    ASSERT_TRUE(running->empty());

    const size_t eventsBefore = events.size();
    const Replies refused = Start([&](auto r) { exporter->ExportLogList(request("second", second), r); });
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front(), (QJsonObject{{"ERROR", "failure"},
                                             {"VALUE", QJsonObject{{"error_type_code", LogDownloaderWithCfg::kBusyTypeCode},
                                                                   {"error_sub_code", LogDownloaderWithCfg::kBusySubCode},
                                                                   {"error_step_code", 0}}}}));
    EXPECT_EQ(events.size(), eventsBefore) << "the refused export pushed events";
    // Nor does an export of every log get in, nor a list run on the downloader the export uses.
    const Replies all = Start([&](auto r) { exporter->ExportAllLog(QJsonObject{{"path", second}}, r); });
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front(), refused->front());
    const Replies list = Start([&](auto r) { exporter->GetLogList(QJsonObject(), r); });
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front(), refused->front());

    DriveOnPastTheStall(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->front(), (QJsonObject{{"ERROR", "success"}}));
    const QStringList dats = QDir(first).entryList({"*.DAT"}, QDir::Files);
    ASSERT_EQ(dats.size(), 1) << dats.join(",").toStdString();
    EXPECT_TRUE(dats.first().startsWith("first_")) << dats.first().toStdString();
    EXPECT_TRUE(QDir(second).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(TempLeft().isEmpty()) << TempLeft().join(",").toStdString();
}

// Leaving the file page while an export runs removes the leftovers of earlier runs and finishes
// the device's log export, but the running export keeps its pack: it answers with every file,
// the stalled one as its text entry.
TEST_F(LogExportWithCfgTest, LeavingTheFilePageLeavesARunningExportWhole)
{
    Put("127.0.0.2", "/logs/ok.bin", Pattern(900, 18));
    Put("127.0.0.2", "/logs/stall.bin", Pattern(100, 19));
    Put("127.0.0.2", "/logs/after.bin", Pattern(300, 20));
    OneSortie({"/logs/ok.bin", "/logs/stall.bin", "/logs/after.bin"});
    const Replies running = Start([&](auto r) { exporter->ExportAllLog(QJsonObject{{"path", save.path()}}, r); });
    Drive([&] { return servers.CountLines("STALL RETR") > 0; });
    ASSERT_TRUE(running->empty());
    for (const char *leftover : {"old.BAK", "old.cache"}) {
        QFile f(exporter->TempFolder() + leftover);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    sim.ClearReceived();
    EXPECT_EQ(Run([&](auto r) { exporter->LeaveFilePage(r); }), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_EQ(EaWrites("00"), 1);
    EXPECT_FALSE(QFile::exists(exporter->TempFolder() + "old.BAK"));
    EXPECT_FALSE(QFile::exists(exporter->TempFolder() + "old.cache"));

    DriveOnPastTheStall(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->front(), (QJsonObject{{"ERROR", "success"}}));
    std::map<QString, QString> texts;
    EXPECT_EQ(Names(ReadDat(), &texts),
              QStringList({"sortie1/127.0.0.2//logs/ok.bin", "sortie1/127.0.0.2//logs/stall.bin(created by kv2).txt",
                           "sortie1/127.0.0.2//logs/after.bin", "kv2_export_log(created by kv2).txt"}));
    EXPECT_EQ(texts["sortie1/127.0.0.2//logs/stall.bin(created by kv2).txt"], "download file failed");
    EXPECT_TRUE(TempLeft().isEmpty()) << TempLeft().join(",").toStdString();
}

// An export refused at compression because the compressor runs another job takes only its own
// pack with it: another device's export that shares the temporary folder, stalled in its
// download meanwhile, answers later with every file it had.
TEST_F(LogExportWithCfgTest, ARefusedCompressionTakesOnlyItsOwnFiles)
{
    Put("127.0.0.2", "/logs/ok.bin", Pattern(900, 21));
    Put("127.0.0.2", "/logs/stall.bin", Pattern(100, 22));
    Put("127.0.0.2", "/logs/after.bin", Pattern(300, 23));
    OneSortie({"/logs/ok.bin", "/logs/stall.bin", "/logs/after.bin"});
    // A second device whose log server is the other address.
    Put("127.0.0.3", "/cfg/latest", "0/1");
    Put("127.0.0.3", "/cfg/info000.json", Info({{"time", "B"}}, {Server("127.0.0.3", {"/b/one.bin"})}));
    Put("127.0.0.3", "/b/one.bin", Pattern(400, 24));
    auto otherDevice = std::make_shared<tagDEVICE_ATTRIBUTE>();
    otherDevice->sender = kHost;
    otherDevice->cmd_io = io;
    otherDevice->device_name = attribute->device_name;
    auto other = std::make_shared<ZAVFtpDataExporterWithCfg>(otherDevice);
    other->SetHost(QStringLiteral("127.0.0.3"));
    other->SetPort(servers.Port());
    other->SetUserAndPassword(kUser, kPassword);
    ASSERT_EQ(other->TempFolder(), exporter->TempFolder());
    QTemporaryDir elsewhere;
    const QString otherSave = elsewhere.path();

    const Replies running = Start([&](auto r) { exporter->ExportAllLog(QJsonObject{{"path", save.path()}}, r); });
    Drive([&] { return servers.CountLines("STALL RETR") > 0; });
    ASSERT_TRUE(running->empty());

    // The compressor held by a job that reads a pipe until the test closes it.
    const QString fifo = elsewhere.path() + "/held.fifo";
    ASSERT_EQ(zavtest::RunProgram("mkfifo", {fifo}), 0);
    bool heldDone = false;
    ASSERT_TRUE(Compress_Pro::GetInstance()->StartCompress(fifo, elsewhere.path() + "/held.z",
                                                           [&](bool ok, int) { heldDone = heldDone || ok; }));
    QFile writer(fifo);
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));

    const Replies refused = Start([&](auto r) { other->ExportAllLog(QJsonObject{{"path", otherSave}}, r); });
    Drive([&] { return !refused->empty(); });
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front(),
              (QJsonObject{{"ERROR", "failure"},
                           {"VALUE", QJsonObject{{"error_type_code", 6},
                                                 {"error_sub_code", ZAVFtpDataExporterWithCfg::kCompressorBusy},
                                                 {"error_step_code", 3}}}}));
    writer.close();
    ASSERT_TRUE(zavtest::WaitFor([&] { return heldDone; }, 60000));

    DriveOnPastTheStall(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->front(), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_EQ(Names(ReadDat()),
              QStringList({"sortie1/127.0.0.2//logs/ok.bin", "sortie1/127.0.0.2//logs/stall.bin(created by kv2).txt",
                           "sortie1/127.0.0.2//logs/after.bin", "kv2_export_log(created by kv2).txt"}));
    EXPECT_TRUE(QDir(otherSave).entryList({"*.DAT"}, QDir::Files).isEmpty());
    EXPECT_TRUE(TempLeft().isEmpty()) << TempLeft().join(",").toStdString();
    other.reset();
    Settle();
}

// Sizes a server lists are not to be trusted: two files listed at 9e18 bytes each, and a file
// far larger than its listing, neither overflow a sum or a percentage; the list shows the
// listed size (held at the largest a size can be), and the export takes every file whole.
TEST_F(LogExportWithCfgTest, SizesNoDiskHoldsNeitherOverflowNorStopTheExport)
{
    struct Case
    {
        const char *name;
        QString folder;
        std::vector<std::pair<QString, QByteArray>> files;
        double listed; // the size the measured list shows
    };
    const std::vector<Case> cases{
        {"listed above any disk", "/logs/size9000000000000000000/",
         {{"a.bin", Pattern(1000, 25)}, {"b.bin", Pattern(2000, 26)}}, 9223372036854775807.0},
        {"larger than listed", "/logs/size1/", {{"big.bin", Pattern(22 << 20, 27)}}, 1},
    };
    keys.Set("log_export_size_products", "sim-aircraft");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[name, data] : c.files)
            Put("127.0.0.2", c.folder + name, data);
        OneSortie({c.folder});
        MakeExporter();
        const QJsonObject list = Run([&](auto r) { exporter->GetLogList(QJsonObject(), r); });
        ASSERT_EQ(list.value("ERROR").toString(), "success");
        EXPECT_EQ(list.value("VALUE").toObject().value("list").toArray()[0].toObject().value("size").toDouble(), c.listed);
        QString dat;
        EXPECT_EQ(ExportAll(), (QJsonObject{{"ERROR", "success"}}));
        const QJsonArray records = ReadDat(&dat).value("records").toArray();
        ASSERT_EQ(records.size(), int(c.files.size()) + 1);
        for (size_t i = 0; i < c.files.size(); ++i) {
            const QJsonObject r = records[int(i)].toObject();
            EXPECT_EQ(r.value("name").toString(), "sortie1/127.0.0.2/" + c.folder + c.files[i].first);
            EXPECT_EQ(r.value("length").toInt(), c.files[i].second.size());
            EXPECT_EQ(r.value("md5").toString(), Md5(c.files[i].second));
        }
        ExpectRising("push_download_progress");
        QFile::remove(dat);
    }
}

} // namespace
