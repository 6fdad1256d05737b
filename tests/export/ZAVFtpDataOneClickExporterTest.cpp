// The one-click flight-data exporter against the scripted FTP server (ftp_server.py, anonymous
// login) serving an aircraft-like tree made here: numbered vision records with awkward names and
// a link inside, navigation folders, module logs, RTK data, flight-controller files, system logs
// (one of them a log that older firmware keeps open), LTE folders and a "v2" root folder. The
// directory mounters are scripted doubles (their own tests drive them against the device
// simulator). Packs are decompressed and read by the Python reader and compared file by file
// with the served tree.
#include "Compress_Pro.h"
#include "ExportTestUtil.h"
#include "ZAVClock.h"
#include "ZAVDeviceWork.h"
#include "ZAVDirMounter.h"
#include "ZAVExportFileInfo.h"
#include "ZAVExportPack.h"
#include "ZAVFtpDataOneClickExporter.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

#include <sys/time.h>
#include <utime.h>

namespace {

using namespace exporttest;

// Answers each operation with the scripted value, before returning.
class ScriptedMounter : public ZAVDirMounter
{
public:
    void Mount(std::function<void(bool)> done) override
    {
        ++mounts;
        done(mountOk);
    }
    void DeMount(std::function<void(bool)> done) override
    {
        ++demounts;
        done(demountOk);
    }
    bool mountOk = true;
    bool demountOk = true;
    int mounts = 0;
    int demounts = 0;
};

class OneClickExporterTest : public exporttest::ServedTreeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid() && save.isValid());
        t0 = ServedTimeBase();
        // Record 3 is the newest and is never offered; 2 and 1 are.
        Put("blackbox/vision/3/iosd-3.txt", 30, 40);
        Put("blackbox/vision/2/iosd-2.txt", 20, 20);
        Put("blackbox/vision/2/Ünï cødé -rf;.bin", 5000, 18);
        Put("blackbox/vision/2/deep/inner file.log", 70000, 18);
        Put("blackbox/vision/2/writing.tmp", 999, 21);
        Put("blackbox/vision/1/iosd-1.txt", 10, -60);
        ASSERT_TRUE(QFile::link("../1/iosd-1.txt", Local("blackbox/vision/2/link to one")));
        // A link counts with its own time: an old one, so that it does not make record 2 the newest.
        const struct timeval linkTimes[2] = {{t0.toSecsSinceEpoch(), 0}, {t0.toSecsSinceEpoch(), 0}};
        ASSERT_EQ(::lutimes(QFile::encodeName(Local("blackbox/vision/2/link to one")).constData(), linkTimes), 0);
        Put("blackbox/vision/abc/iosd-7.txt", 7, 50);
        // Navigation: 20 belongs to record 2, 10 to record 1, 30 is the newest and goes with none.
        // Module logs and RTK data join by time; the old gimbal log joins no record.
        Put("blackbox/navigation/30/a.nav", 300, 39);
        Put("blackbox/navigation/20/a.nav", 200, 19);
        Put("blackbox/navigation/10/a.nav", 100, -61);
        Put("blackbox/logger/gimbalA/gimbal 2.log", 400, 15);
        Put("blackbox/logger/gimbalA/gimbal old.log", 401, -300);
        Put("logger_sd/rtk_raw/rtk2/r.bin", 600, 19);
        Put("logger_sd/rtk_raw/rtk2/sub/s.bin", 60, 19);
        Put("flyctrl/FLY3.DAT", 1000, 41);
        Put("flyctrl/FLY2.DAT", 2000, 21);
        Put("flyctrl/FLY1.DAT", 1500, -59);
        Put("upgrade/zav/log/system.log", 111, 30);
        Put("upgrade/zav/log/upgrade00.log", 222, 30);
        Put("lte/modem/lte.log", 333, 30);
        Put("lte/loose.txt", 44, 30);
        for (const auto &[folder, minutes] : std::vector<std::pair<QString, int>>{
                 {"blackbox/vision/3", 40}, {"blackbox/vision/2", 20}, {"blackbox/vision/1", -60},
                 {"blackbox/navigation/30", 39}, {"blackbox/navigation/20", 19}, {"blackbox/navigation/10", -61},
                 {"logger_sd/rtk_raw/rtk2", 19}}) {
            const qint64 t = t0.addSecs(minutes * 60).toSecsSinceEpoch();
            struct utimbuf times{t, t};
            ASSERT_EQ(::utime(QFile::encodeName(Local(folder)).constData(), &times), 0);
        }
        QDir(root.path()).mkpath("v2");
        ASSERT_TRUE(server.Start("serve", root.path(), "anonymous", ""));
        attribute->device_name = "TestOC1";
        attribute->version.FromString("01.00.0300", tagVERSION::kBuild16);
    }

    QString Local(const QString &relative) const { return root.path() + "/" + relative; }

    void Put(const QString &relative, int size, int minutes)
    {
        const QString path = Local(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        served["/" + relative] = Md5(Pattern(size, size));
        f.write(Pattern(size, size));
        f.flush();
        f.setFileTime(t0.addSecs(minutes * 60), QFileDevice::FileModificationTime);
    }

    std::unique_ptr<ZAVFtpDataOneClickExporter> NewExporter(int port = 0)
    {
        auto e = std::make_unique<ZAVFtpDataOneClickExporter>(attribute, controller, fileServer);
        e->SetFtpPort(port ? port : server.Port());
        QObject::connect(e.get(), &ZAVFtpDataOneClickExporter::PushData, [this](QJsonObject o) { events.push_back(o); });
        return e;
    }

    std::pair<bool, QJsonObject> AwaitDone(const std::function<void(ZAVFtpDataOneClickExporter::Done)> &start)
    {
        std::vector<std::pair<bool, QJsonObject>> answers;
        start([&](bool ok, const QJsonObject &r) { answers.emplace_back(ok, r); });
        EXPECT_TRUE(zavtest::WaitFor([&] { return !answers.empty(); }, 60000));
        QCoreApplication::processEvents();
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? std::make_pair(false, QJsonObject()) : answers.front();
    }

    // Enters file mode and lists the records.
    void Prepare(ZAVFtpDataOneClickExporter &e)
    {
        ASSERT_EQ(Await([&](auto r) { e.EnterSdCardMode(r); }), (QJsonObject{{"ERROR", "success"}}));
        ASSERT_EQ(Await([&](auto r) { e.GetFileList(r); }).value("ERROR").toString(), "success");
    }

    // Asks for the sizes of the listed records and waits until they are pushed.
    bool PushSizes(ZAVFtpDataOneClickExporter &e)
    {
        e.GenerateDataFileListSize(nullptr);
        return zavtest::WaitFor([&] { return e.SizesPushed(); }, 60000);
    }

    QJsonObject DownloadRequest(const QJsonArray &indexes) const
    {
        return QJsonObject{{"VALUE", QJsonObject{{"save_path", save.path()}, {"file_index_list", indexes}}}};
    }

    using Answers = std::vector<std::pair<bool, QJsonObject>>;
    // A download of record 1 held up on a file that the server stalls; its answers collect in
    // answers, and the files before the stall are in its pack.
    void StallDownload(ZAVFtpDataOneClickExporter &e, Answers &answers)
    {
        Put("blackbox/vision/2/stall here.bin", 10, 18);
        Prepare(e);
        ASSERT_TRUE(PushSizes(e));
        e.DownloadFileList(DownloadRequest({1}), [&answers](bool ok, const QJsonObject &r) { answers.emplace_back(ok, r); });
        ASSERT_TRUE(server.WaitForLine("STALL RETR", 60000));
        ASSERT_TRUE(answers.empty());
        ASSERT_FALSE(e.PackName().isEmpty());
        ASSERT_TRUE(QFileInfo::exists(ZAVExportPack::PackPath(e.PackName()))) << "files before the stall are packed";
    }
    // The download ended once, as cancelled for that reason, and its pack went with it.
    void ExpectCancelled(ZAVFtpDataOneClickExporter &e, const Answers &answers, const QString &why)
    {
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].first);
        EXPECT_EQ(answers[0].second.value("ERROR_TYPE_CODE").toInt(), 4);
        EXPECT_EQ(answers[0].second.value("ERROR_MESSAGE").toString(), why);
        EXPECT_TRUE(PacksLeft().isEmpty());
        EXPECT_FALSE(e.IsDownloading());
    }

    // The records of the one ".DAT" in the save folder: name -> MD5, and the names in order.
    std::map<QString, QString> ReadDat(QStringList *order = nullptr, int *mark = nullptr)
    {
        std::map<QString, QString> out;
        EXPECT_EQ(DatFiles().size(), 1);
        if (DatFiles().size() != 1)
            return out;
        for (const QJsonValue &v : ReadPack("inflate-pack", save.path() + "/" + DatFiles().front())) {
            const QJsonObject r = v.toObject();
            EXPECT_TRUE(r.value("check_ok").toBool() && r.value("digest_ok").toBool()) << r.value("name").toString().toStdString();
            if (mark) {
                EXPECT_EQ(r.value("mark").toInt(), *mark);
            }
            if (order)
                order->append(r.value("name").toString());
            out[r.value("name").toString()] = r.value("md5").toString();
        }
        return out;
    }

    std::map<QString, QString> Served(const QStringList &paths)
    {
        std::map<QString, QString> out;
        for (const QString &p : paths)
            out[p] = served.at(p);
        return out;
    }

    QDateTime t0;
    std::map<QString, QString> served;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    std::shared_ptr<ScriptedMounter> controller = std::make_shared<ScriptedMounter>();
    std::shared_ptr<ScriptedMounter> fileServer = std::make_shared<ScriptedMounter>();
};

// The whole road: file mode (the "v2" root chooses the newer record mark), the record list, the
// sizes, the download of one record with the common logs, and the compression. The ".DAT" holds
// exactly the served files of that record (".tmp" left out, the link under its own name with its
// target's bytes), the system log and LTE folder, and ends with the table of contents.
TEST_F(OneClickExporterTest, OneRecordIsExportedWithItsFlightFilesAndTheCommonLogs)
{
    auto exporter = NewExporter();
    Prepare(*exporter);
    EXPECT_EQ(fileServer->mounts, 1);
    EXPECT_EQ(controller->mounts, 1);
    EXPECT_EQ(exporter->PackMark(), 0xA2);
    EXPECT_EQ(exporter->Records().RecordIndexMap(), (std::map<int, QString>{{1, "2"}, {2, "1"}}));

    events.clear();
    exporter->GenerateDataFileListSize([&](const QJsonObject &r) { events.push_back(r); });
    ASSERT_TRUE(zavtest::WaitFor([&] { return events.size() >= 2; }, 60000));
    QCoreApplication::processEvents();
    // upgrade00.log is kept open by this firmware: it is neither counted nor exported.
    const double common = 111 + 333;
    const double record2 = 20 + 5000 + 70000 + 999 + 0 /* link */ + 200 + 400 + 2000;
    const double record1 = 10 + 100 + 1500;
    EXPECT_EQ(events, (std::vector<QJsonObject>{
                          QJsonObject{{"EVENT", "push_file_size"}, {"VALUE", QJsonObject{{"size", common + record1}, {"index", 2}}}},
                          QJsonObject{{"EVENT", "push_file_size"}, {"VALUE", QJsonObject{{"size", common + record2}, {"index", 1}}}},
                      }));
    EXPECT_TRUE(exporter->SizesPushed());

    events.clear();
    const auto [ok, answer] = AwaitDone([&](auto d) { exporter->DownloadFileList(DownloadRequest({1}), d); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer, (QJsonObject{{"ERROR", "success"}}));
    EXPECT_TRUE(exporter->IsDownloading());
    int last = -1;
    for (const QJsonObject &e : events) {
        EXPECT_EQ(e.value("EVENT").toString(), "push_download_file_list_progress");
        EXPECT_EQ(e.value("step").toInt(), 0);
        EXPECT_GT(e.value("progress").toInt(), last);
        EXPECT_LE(e.value("progress").toInt(), 96);
        last = e.value("progress").toInt();
    }
    EXPECT_GE(last, 1);

    const auto [compressed, completion] = AwaitDone([&](auto d) { exporter->CompressDataFile(d); });
    EXPECT_TRUE(compressed);
    EXPECT_EQ(completion, (QJsonObject{{"EVENT", "push_download_file_list_progress"}, {"progress", 100}, {"step", 1}}));
    EXPECT_FALSE(exporter->IsDownloading());
    EXPECT_TRUE(PacksLeft().isEmpty());
    EXPECT_EQ(StagedLeft().join(" ").toStdString(), "");

    QStringList order;
    int mark = 0xA2;
    std::map<QString, QString> packed = ReadDat(&order, &mark);
    ASSERT_FALSE(order.isEmpty());
    EXPECT_EQ(order.back(), "export_file_info.txt");
    EXPECT_EQ(order.count("export_file_info.txt"), 1);
    packed.erase("export_file_info.txt");
    std::map<QString, QString> expected = Served({
        "/blackbox/vision/2/iosd-2.txt", "/blackbox/vision/2/Ünï cødé -rf;.bin", "/blackbox/vision/2/deep/inner file.log",
        "/blackbox/navigation/20/a.nav", "/blackbox/logger/gimbalA/gimbal 2.log", "/logger_sd/rtk_raw/rtk2/r.bin",
        "/logger_sd/rtk_raw/rtk2/sub/s.bin", "/flyctrl/FLY2.DAT", "/upgrade/zav/log/system.log", "/lte/modem/lte.log"});
    expected["/blackbox/vision/2/link to one"] = served.at("/blackbox/vision/1/iosd-1.txt");
    EXPECT_EQ(packed, expected);
    EXPECT_FALSE(QFileInfo::exists(ZAVExportFileInfo::Path())) << "the table of contents is packed and removed";
}

// Before the sizes pass nothing is grouped: a download holds only the table of contents. After
// it, no chosen file (or only indexes that were never offered) still exports the common logs.
TEST_F(OneClickExporterTest, CommonLogsGoWithEveryExport)
{
    attribute->version.FromString("01.00.0400", tagVERSION::kBuild16); // upgrade00.log is exported now
    // Without a "v2" root folder the records keep the first mark.
    ASSERT_TRUE(QDir(Local("v2")).removeRecursively());
    auto exporter = NewExporter();
    Prepare(*exporter);
    EXPECT_EQ(exporter->PackMark(), 0xA0);
    int mark = 0xA0;
    const auto exportOnce = [&](const QJsonArray &indexes, QStringList *order) {
        for (const QString &dat : DatFiles())
            QFile::remove(save.path() + "/" + dat);
        EXPECT_TRUE(AwaitDone([&](auto d) { exporter->DownloadFileList(DownloadRequest(indexes), d); }).first);
        EXPECT_TRUE(AwaitDone([&](auto d) { exporter->CompressDataFile(d); }).first);
        return ReadDat(order, &mark);
    };
    QStringList order;
    // No file fetched: the table of contents is the only record, and it is empty.
    EXPECT_EQ(exportOnce({1}, &order), (std::map<QString, QString>{{"export_file_info.txt", Md5(QByteArray())}}));
    EXPECT_EQ(order, QStringList{"export_file_info.txt"});

    events.clear();
    exporter->GenerateDataFileListSize(nullptr);
    ASSERT_TRUE(zavtest::WaitFor([&] { return events.size() >= 2; }, 60000));
    const std::map<QString, QString> common =
        Served({"/upgrade/zav/log/system.log", "/upgrade/zav/log/upgrade00.log", "/lte/modem/lte.log"});
    for (const QJsonArray &indexes : {QJsonArray{}, QJsonArray{7, "x", 0, -1}}) {
        SCOPED_TRACE(QJsonDocument(indexes).toJson().toStdString());
        std::map<QString, QString> packed = exportOnce(indexes, nullptr);
        EXPECT_NE(packed["export_file_info.txt"], Md5(QByteArray()));
        packed.erase("export_file_info.txt");
        EXPECT_EQ(packed, common);
    }

    SCOPED_TRACE("the compressor is busy with another job: the pack waits for another try");
    ASSERT_TRUE(AwaitDone([&](auto d) { exporter->DownloadFileList(DownloadRequest({}), d); }).first);
    QTemporaryDir other;
    QFile source(other.path() + "/other.bin");
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(Pattern(1000, 1));
    source.close();
    bool otherDone = false;
    ASSERT_TRUE(Compress_Pro::GetInstance()->StartCompress(source.fileName(), other.path() + "/other.z",
                                                           [&](bool ok, int code) { otherDone = ok || code < 0; }));
    const auto [refused, busy] = AwaitDone([&](auto d) { exporter->CompressDataFile(d); });
    EXPECT_FALSE(refused);
    EXPECT_EQ(busy.value("ERROR_CODE").toInt(), -2);
    EXPECT_EQ(PacksLeft().size(), 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return otherDone; }, 60000));
    EXPECT_TRUE(AwaitDone([&](auto d) { exporter->CompressDataFile(d); }).first);
    EXPECT_TRUE(PacksLeft().isEmpty());
}

// A file that breaks the connection is left out once a new session is open, and the export goes
// on; the answer names it. A record whose files are gone exports what is left.
TEST_F(OneClickExporterTest, AFileThatFailsIsLeftOutAndNamed)
{
    Put("blackbox/vision/2/drop me.bin", 10, 18);
    auto exporter = NewExporter();
    Prepare(*exporter);
    ASSERT_TRUE(PushSizes(*exporter));
    QFile::remove(Local("flyctrl/FLY2.DAT"));
    const auto [ok, answer] = AwaitDone([&](auto d) { exporter->DownloadFileList(DownloadRequest({1}), d); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer.value("ERROR").toString(), "success");
    QStringList skipped;
    for (const QJsonValue &v : answer.value("SKIPPED_FILES").toArray())
        skipped << v.toString();
    skipped.sort();
    EXPECT_EQ(skipped, (QStringList{"/blackbox/vision/2/drop me.bin", "/flyctrl/FLY2.DAT"}));
    ASSERT_TRUE(AwaitDone([&](auto d) { exporter->CompressDataFile(d); }).first);
    const std::map<QString, QString> packed = ReadDat();
    EXPECT_EQ(packed.count("/blackbox/vision/2/drop me.bin") + packed.count("/flyctrl/FLY2.DAT"), 0u);
    EXPECT_EQ(packed.count("/blackbox/vision/2/iosd-2.txt") + packed.count("/lte/modem/lte.log"), 2u);
}

// Leaving file mode while a file is being fetched cancels the download: its caller hears once,
// the pack is removed and nothing is compressed.
TEST_F(OneClickExporterTest, LeavingFileModeCancelsADownloadAndRemovesItsPack)
{
    auto exporter = NewExporter();
    Answers answers;
    ASSERT_NO_FATAL_FAILURE(StallDownload(*exporter, answers));
    // The running download keeps its session: a new list or download is refused meanwhile.
    EXPECT_EQ(Await([&](auto r) { exporter->GetFileList(r); }).value("ERROR_MESSAGE").toString(), "a download is running");
    EXPECT_FALSE(AwaitDone([&](auto d) { exporter->DownloadFileList(DownloadRequest({2}), d); }).first);
    EXPECT_TRUE(answers.empty());

    EXPECT_EQ(Await([&](auto r) { exporter->ExitSdCardMode(r); }), (QJsonObject{{"ERROR", "success"}, {"SEQ", ""}}));
    ASSERT_NO_FATAL_FAILURE(ExpectCancelled(*exporter, answers, "file mode left"));
    const auto [compressed, failure] = AwaitDone([&](auto d) { exporter->CompressDataFile(d); });
    EXPECT_FALSE(compressed);
    EXPECT_EQ(failure.value("ERROR_CODE").toInt(), -53);
    EXPECT_TRUE(DatFiles().isEmpty());

    SCOPED_TRACE("the exporter goes while a download runs");
    ASSERT_EQ(Await([&](auto r) { exporter->EnterSdCardMode(r); }).value("ERROR").toString(), "success");
    ASSERT_EQ(Await([&](auto r) { exporter->GetFileList(r); }).value("ERROR").toString(), "success");
    answers.clear();
    const int stalls = server.CountLines("STALL RETR");
    exporter->DownloadFileList(DownloadRequest({1}), [&](bool ok, const QJsonObject &r) { answers.emplace_back(ok, r); });
    ASSERT_TRUE(zavtest::WaitFor([&] { return server.CountLines("STALL RETR") > stalls; }, 60000));
    exporter.reset();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].first);
    EXPECT_TRUE(PacksLeft().isEmpty());
}

// The export is work admitted for the device from its download to its compression: a device that
// goes away while a file is being fetched ends the download at once, its caller hears once, the
// pack is removed and the sizes pass is no longer held back; the answers still on their way move
// nothing.
TEST_F(OneClickExporterTest, ADeviceThatGoesAwayEndsItsDownload)
{
    auto exporter = NewExporter();
    Answers answers;
    ASSERT_NO_FATAL_FAILURE(StallDownload(*exporter, answers));
    EXPECT_TRUE(exporter->IsDownloading());
    EXPECT_TRUE(ZAVDeviceWork(attribute.get()).Holds(ZAVDeviceWork::Kind::Export));

    ZAVDeviceWork(attribute.get()).DeviceGone();
    ASSERT_NO_FATAL_FAILURE(ExpectCancelled(*exporter, answers, "the device is gone"));
    EXPECT_FALSE(ZAVDeviceWork(attribute.get()).Holds(ZAVDeviceWork::Kind::Export));
    events.clear();
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(events.empty()) << "the ended download still reported";
}

// Failures of the mode switches, of the connection and of calls made before file mode: each
// answers once with its object, and no pack is left behind.
TEST_F(OneClickExporterTest, FailuresAnswerOnceAndLeaveNoPack)
{
    const QJsonObject failure42{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 2}};
    const QJsonObject step1{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 1}};
    {
        SCOPED_TRACE("before file mode");
        auto exporter = NewExporter();
        EXPECT_EQ(Await([&](auto r) { exporter->GetFileList(r); }).value("ERROR_SUB_CODE").toInt(), 2);
        EXPECT_EQ(Await([&](auto r) { exporter->GenerateDataFileListSize(r); }).value("ERROR_SUB_CODE").toInt(), 2);
        EXPECT_FALSE(AwaitDone([&](auto d) { exporter->DownloadFileList(DownloadRequest({1}), d); }).first);
    }
    {
        SCOPED_TRACE("a device without a link cannot enter file mode");
        ZAVFtpDataOneClickExporter exporter(std::make_shared<tagDEVICE_ATTRIBUTE>());
        EXPECT_EQ(Await([&](auto r) { exporter.EnterSdCardMode(r); }), failure42);
        EXPECT_EQ(Await([&](auto r) { exporter.ExitSdCardMode(r); }), step1);
    }
    struct Case
    {
        const char *name;
        bool serverMount, controllerMount, controllerDemount, serverDemount;
        QJsonObject enter, exit;
    };
    const std::vector<Case> cases = {
        {"file server refuses", false, true, true, true, failure42, QJsonObject{{"ERROR", "success"}, {"SEQ", ""}}},
        {"controller refuses", true, false, true, true, failure42, QJsonObject{{"ERROR", "success"}, {"SEQ", ""}}},
        {"controller does not reboot", true, true, false, true, QJsonObject{{"ERROR", "success"}}, step1},
        {"file server stays on", true, true, true, false, QJsonObject{{"ERROR", "success"}}, step1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fileServer->mountOk = c.serverMount;
        controller->mountOk = c.controllerMount;
        controller->demountOk = c.controllerDemount;
        fileServer->demountOk = c.serverDemount;
        auto exporter = NewExporter();
        EXPECT_EQ(Await([&](auto r) { exporter->EnterSdCardMode(r); }), c.enter);
        EXPECT_EQ(Await([&](auto r) { exporter->ExitSdCardMode(r); }), c.exit);
    }
    *fileServer = ScriptedMounter();
    *controller = ScriptedMounter();
    {
        SCOPED_TRACE("no record at all");
        QDir(Local("blackbox/vision")).removeRecursively();
        QDir(root.path()).mkpath("blackbox/vision/1");
        auto exporter = NewExporter();
        ASSERT_EQ(Await([&](auto r) { exporter->EnterSdCardMode(r); }).value("ERROR").toString(), "success");
        EXPECT_EQ(Await([&](auto r) { exporter->GetFileList(r); }),
                  (QJsonObject{{"file_list", QJsonArray{}}, {"ERROR", "success"}}));
        EXPECT_EQ(Await([&](auto r) { exporter->GenerateDataFileListSize(r); }), failure42);
        EXPECT_EQ(exporter->PackMark(), 0xA2);
    }
    {
        SCOPED_TRACE("the save folder cannot be made: the compression fails and says so");
        auto exporter = NewExporter();
        ASSERT_EQ(Await([&](auto r) { exporter->EnterSdCardMode(r); }).value("ERROR").toString(), "success");
        QFile blocker(save.path() + "/plain file");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QJsonObject request{
            {"VALUE", QJsonObject{{"save_path", save.path() + "/plain file/inside"}, {"file_index_list", QJsonArray{}}}}};
        ASSERT_TRUE(AwaitDone([&](auto d) { exporter->DownloadFileList(request, d); }).first);
        ASSERT_FALSE(PacksLeft().isEmpty());
        const auto [ok, failure] = AwaitDone([&](auto d) { exporter->CompressDataFile(d); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(failure.value("ERROR").toString(), "failure");
        EXPECT_LT(failure.value("ERROR_CODE").toInt(), 0);
        EXPECT_TRUE(PacksLeft().isEmpty());
        EXPECT_FALSE(exporter->IsDownloading());
        EXPECT_TRUE(exporter->PackName().isEmpty());
    }
    {
        SCOPED_TRACE("the server drops every connection");
        FtpTestServer dropper;
        QTemporaryDir empty;
        ASSERT_TRUE(dropper.Start("drop", empty.path(), "anonymous", ""));
        auto exporter = NewExporter(dropper.Port());
        auto clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        std::vector<std::pair<bool, QJsonObject>> answers;
        exporter->DownloadFileList(DownloadRequest({}), [&](bool ok, const QJsonObject &r) { answers.emplace_back(ok, r); });
        std::vector<QJsonObject> entered;
        exporter->EnterSdCardMode([&](const QJsonObject &r) { entered.push_back(r); });
        // The client's retries are spaced on the clock: move it until it gives up.
        ASSERT_TRUE(RetryUntil(*clock, [&] { return !entered.empty(); }));
        EXPECT_EQ(entered.front().value("ERROR_SUB_CODE").toInt(), 2);
        EXPECT_EQ(entered.front().value("ERROR_TYPE_CODE").toInt(), 4);
        events.clear();
        exporter->DownloadFileList(DownloadRequest({}), [&](bool ok, const QJsonObject &r) { answers.emplace_back(ok, r); });
        ASSERT_TRUE(RetryUntil(*clock, [&] { return answers.size() >= 2; }));
        ZAVClock::Install(nullptr);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_FALSE(answers[0].first) << "refused before file mode";
        EXPECT_FALSE(answers[1].first);
        EXPECT_EQ(answers[1].second.value("ERROR_SUB_CODE").toInt(), 2);
        EXPECT_EQ(events, (std::vector<QJsonObject>{
                              QJsonObject{{"EVENT", "push_download_file_list_progress"}, {"ERROR", "failure"}}}));
        EXPECT_TRUE(PacksLeft().isEmpty());
        EXPECT_TRUE(exporter->PackName().isEmpty());
    }
}

} // namespace

// The whole system log folder over the file-mode session: refused before file mode, then a pack
// of 0xA2 records holding the folder's files (the log this firmware keeps open left out), the
// "fetched" event before the one answer; leaving file mode stops a running one, which answers once
// and leaves no pack; a download is refused while it runs.
TEST_F(OneClickExporterTest, SystemLogFolderIsExportedWhole)
{
    auto exporter = NewExporter();
    const QJsonObject request{{"type", 12}, {"save_path", save.path()}, {"save_type", 0}};
    const QJsonObject early = Await([&](auto r) { exporter->ExportAllDataFile(request, r); });
    EXPECT_EQ(early.value("ERROR_STEP_CODE").toInt(), 1);
    EXPECT_EQ(early.value("ERROR_TYPE_CODE").toInt(), 4);

    Prepare(*exporter);
    events.clear();
    EXPECT_EQ(Await([&](auto r) { exporter->ExportAllDataFile(request, r); }),
              (QJsonObject{{"ERROR", "success"}, {"ERROR_CODE", QJsonObject{{"error_code", 0}}}}));
    EXPECT_EQ(exporter->PackMark(), 0xA2);
    int mark = 0xA2;
    EXPECT_EQ(ReadDat(nullptr, &mark), Served({"/upgrade/zav/log/system.log"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (QJsonObject{{"EVENT", "download_data_file_progress"}, {"PROGRESS", 100}, {"ERROR", "SUCCESS"}}));
    EXPECT_TRUE(PacksLeft().isEmpty());

    Put("upgrade/zav/log/stall.log", 64, 30);
    std::vector<QJsonObject> answers;
    exporter->ExportAllDataFile(request, [&](const QJsonObject &r) { answers.push_back(r); });
    ASSERT_TRUE(server.WaitForLine("STALL RETR", 60000));
    const auto [refused, why] = AwaitDone([&](auto d) { exporter->DownloadFileList(DownloadRequest({1}), d); });
    EXPECT_FALSE(refused);
    EXPECT_EQ(why.value("ERROR_TYPE_CODE").toInt(), 4);
    EXPECT_EQ(Await([&](auto r) { exporter->ExitSdCardMode(r); }).value("ERROR").toString(), "success");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 4}, {"ERROR_MESSAGE", "export cancelled"}}));
    EXPECT_TRUE(PacksLeft().isEmpty());
    EXPECT_EQ(DatFiles().size(), 1);
}
