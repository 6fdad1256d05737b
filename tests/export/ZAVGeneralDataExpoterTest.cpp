// The module log export against the simulated device on a pseudo-terminal: the log list from
// the device's configuration, exports of files and listed folders into a pack that Python reads,
// the loop's answers to each download result, device names that try to leave the folder, the
// export check, the folder zip read by unzip and Python's zipfile, and the device going away.
#include "ModuleExportRig.h"

#include "SubDeviceInfo.h"
#include "ZAVDeviceWork.h"
#include "ZAVGeneralFileListFetcher.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>

using namespace logexport;

namespace {

// In the pack a file is named by its host, its module and its path with "/blackbox" taken off, so
// kA on host fc in module flyctrl is expected as "fc/flyctrl/flyctrl/0001/a.log". The doubled
// flyctrl is one module name and one folder name.
const QString kA = QStringLiteral("/blackbox/flyctrl/0001/a.log");
const QString kB = QStringLiteral("/blackbox/flyctrl/0001/b.log");
const QString kEmpty = QStringLiteral("/blackbox/flyctrl/0001/empty.log");
const QString kMissing = QStringLiteral("/blackbox/cam/0001/c.log");

// Narrows a reply to its three codes, so that one comparison covers them whatever else the reply
// holds. A code the reply lacks is left out of the result, which then differs from a complete set.
QJsonObject Codes(const QJsonObject &reply)
{
    return QJsonObject{{"error_type_code", reply.value("error_type_code")},
                       {"error_sub_code", reply.value("error_sub_code")},
                       {"error_step_code", reply.value("error_step_code")}};
}

// The expected side of the comparison. Refusals before a start hold just these codes and are
// compared with it whole, while replies that also carry "ERROR" go through the overload above
// first.
QJsonObject Codes(int type, int sub, int step)
{
    return QJsonObject{{"error_type_code", type}, {"error_sub_code", sub}, {"error_step_code", step}};
}

// Keeps the order of the pack, so comparing the result with a list checks the order of the records
// as well as which ones are there.
QStringList Names(const QJsonArray &records)
{
    QStringList names;
    for (const QJsonValue &r : records)
        names.append(r.toObject().value("name").toString());
    return names;
}

// Every record of the pack is whole: its header checks and its digest matches its bytes.
void ExpectWholeRecords(const QJsonArray &records)
{
    // An empty array passes this loop, so callers also check the names or the number of records.
    for (const QJsonValue &v : records) {
        const QJsonObject r = v.toObject();
        EXPECT_FALSE(r.contains("error")) << r.value("error").toString().toStdString();
        EXPECT_EQ(r.value("mark").toInt(), 0xA4);
        EXPECT_TRUE(r.value("check_ok").toBool()) << r.value("name").toString().toStdString();
        EXPECT_TRUE(r.value("digest_ok").toBool()) << r.value("name").toString().toStdString();
        EXPECT_TRUE(r.value("name_field_zero").toBool());
    }
}

// The default index 0 is enough for a device with one boot, whose log is the only one in the list.
QJsonObject ExportRequest(const QString &path, const QJsonArray &indexes = QJsonArray{0})
{
    // The space in the name is deliberate input: the pack's file name is expected to begin with
    // "my_log_".
    return QJsonObject{{"indexes", indexes}, {"path", path}, {"name", "my log"}};
}

} // namespace

// The usual course of a test is to set up the device with OneBoot or Device, load the list with
// LoadLists, and then send the exporter a request through Run. The list has to be loaded before an
// export or a filter, because those requests name logs by their index in it. Device may be called
// again within a test, and the loops do so for each case.
class ModuleExportTest : public ModuleExportRig
{
protected:
    // One boot holding the given files of fc/flyctrl, with their sizes from contents (a missing
    // file keeps the size given).
    void OneBoot(const std::vector<std::pair<QString, QByteArray>> &files, const QJsonObject &settings = {},
                 const QJsonArray &extraLogs = {})
    {
        QJsonArray logs = extraLogs;
        std::map<QString, QByteArray> served;
        // The files come as a vector because the configuration's order is the order of the records
        // in the pack. The map beside it only serves contents by path, so its sorting doesn't
        // matter, but a path given twice would serve its last contents for both entries.
        for (const auto &f : files) {
            logs.append(LogFile(f.first, "flyctrl", "fc", f.second.size(), 1));
            served[f.first] = f.second;
        }
        Device(Config(logs, QJsonArray{Boot(1, "2026-01-02")}), served, settings);
    }
};

TEST_F(ModuleExportTest, LogListGivesBootsLastFirstAndSkipsWhatIsMalformed)
{
    // The size is text instead of a number, so this file must be skipped: boot 2 then adds up to
    // the 50 of kB alone.
    QJsonObject badSize = LogFile("/blackbox/x.log", "flyctrl", "fc", 1, 2);
    badSize.insert("size", "12");
    QJsonObject described = Boot(3, "2026-03-03");
    // Boot 3 has no log files, so it shows that a boot is listed without any, and its abnormal and
    // manual tag marks come from these two entries.
    described.insert("description", QJsonArray{QJsonObject{{"desc", "motor"}}});
    described.insert("manual_tag", 1);
    const QByteArray config = Config(
        QJsonArray{LogFile(kA, "flyctrl", "fc", 100, 1), badSize, LogFile(kB, "flyctrl", "fc", 50, 2, 1, 4)},
        QJsonArray{Boot(1, "2026-01-01"), Boot(2, "2026-02-02"), QJsonObject{{"boot_index", 9}, {"mtime_s", 5}},
                   described});
    Device(config, {});
    const auto replies = Run([&](Reply r) { exporter->GetLogList(QJsonObject{}, r); });
    ASSERT_EQ(replies.size(), 1u);
    const QJsonArray list = replies[0].value("VALUE").toObject().value("list").toArray();
    // Four boots went in and three come out, the one with just an index and a time being skipped.
    ASSERT_EQ(list.size(), 3);
    // "index" counts the kept boots in the configuration's order, not the places in the answer.
    // Boots 1, 2 and 3 get 0, 1 and 2, the skipped entry takes no number, and the answer then runs
    // backwards from 2 to 0.
    EXPECT_EQ(list[0].toObject().value("index").toInt(), 2);
    EXPECT_EQ(list[0].toObject().value("boot_index").toInt(), 3);
    EXPECT_TRUE(list[0].toObject().value("abnormal").toBool());
    EXPECT_TRUE(list[0].toObject().value("exist_manual_tag").toBool());
    EXPECT_EQ(list[1].toObject().value("size").toDouble(), 50);
    EXPECT_TRUE(list[1].toObject().value("crash").toBool());
    EXPECT_EQ(list[2].toObject().value("index").toInt(), 0);
    EXPECT_FALSE(list[2].toObject().value("abnormal").toBool());
    // The fetcher's local folder has to be gone by the time the list has been answered.
    EXPECT_FALSE(QDir(ZAVGeneralFileListFetcher::LocalFolder()).exists());
    // The list goes out to the front end with the aircraft in it.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("EVENT").toString(), "push_device_list");

    // A device without a configuration: the failure codes, and the exporter is free again.
    ASSERT_FALSE(sim.Command({{"cmd", "general"}, {"module", LogHost()}, {"log_export_path", "/cfg/none.json"}}).isEmpty());
    const auto failed = Run([&](Reply r) { exporter->GetLogList(QJsonObject{}, r); });
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], Codes(-1, -1, -1));
    EXPECT_EQ(exporter->Busy(), 0);
    // A failed request leaves the list read before as it was, still with its three boots.
    EXPECT_EQ(exporter->LogList()->size(), 3);
}

TEST_F(ModuleExportTest, EachFileBecomesOneReadableRecord)
{
    const QByteArray a = Pattern(3000, 1);
    const QByteArray b = Pattern(976, 2);
    // The folder lists three files; the device has two of them.
    const QString l1 = "/blackbox/vis/0001/l1.log", l2 = "/blackbox/vis/0001/l2.log", l3 = "/blackbox/vis/0001/l3.log";
    // l2 is in the listing but not among the served files, and kMissing is left out in the same
    // way. The listing is itself a file that the exporter downloads from the device.
    std::map<QString, QByteArray> served{{kA, a}, {kEmpty, QByteArray()}, {kB, b},
                                         {"/tmp/ls.json", Listing({l1, l2, l3})},
                                         {l1, Pattern(100, 5)}, {l3, Pattern(100, 7)}};
    // The last entry is a folder, marked by the closing 2. It gives no record of its own; the
    // three files of its listing take its place.
    QJsonArray logs{LogFile(kA, "flyctrl", "fc", a.size(), 1), LogFile(kEmpty, "flyctrl", "fc", 0, 1),
                    LogFile(kB, "flyctrl", "fc", b.size(), 1), LogFile(kMissing, "camera", "cam", 10, 1),
                    LogFile("/blackbox/vis/0001", "vision", "fc", 0, 1, 2)};
    Device(Config(logs, QJsonArray{Boot(1, "2026-01-02")}), served);
    LoadLists();
    // A file of the user's own in the chosen folder.
    QDir().mkpath(SavePath());
    QFile mine(SavePath() + "/mine.txt");
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("keep");
    mine.close();

    const auto replies = Run([&](Reply r) { exporter->ExportLogList(ExportRequest(SavePath()), r); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
    ASSERT_FALSE(PackPath().isEmpty());
    EXPECT_TRUE(QFileInfo(PackPath()).fileName().startsWith("my_log_"));
    const QJsonArray records = ReadPack(PackPath());
    ExpectWholeRecords(records);
    // A file that is empty on the device keeps its name and becomes a record of length 0. A file
    // the device doesn't have becomes a record with ".empty" added to its name, so
    // "/blackbox/cam/0001/c.log" of host cam and module camera turns into
    // "cam/camera/cam/0001/c.log.empty".
    EXPECT_EQ(Names(records), (QStringList{"fc/flyctrl/flyctrl/0001/a.log", "fc/flyctrl/flyctrl/0001/empty.log",
                                           "fc/flyctrl/flyctrl/0001/b.log", "cam/camera/cam/0001/c.log.empty",
                                           // The listing's last entry is fetched first.
                                           "fc/vision/vis/0001/l3.log", "fc/vision/vis/0001/l2.log.empty",
                                           "fc/vision/vis/0001/l1.log"}));
    EXPECT_EQ(records[0].toObject().value("md5").toString(), QString::fromLatin1(QCryptographicHash::hash(a, QCryptographicHash::Md5).toHex()));
    EXPECT_EQ(records[1].toObject().value("length").toInt(), 0);
    // The record that stands in for a missing file holds one sentence naming the file by its full
    // path on the device.
    EXPECT_EQ(records[3].toObject().value("md5").toString(),
              QString::fromLatin1(QCryptographicHash::hash("file /blackbox/cam/0001/c.log is empty.", QCryptographicHash::Md5).toHex()));
    // Progress never went back and stayed below 100 until the final event.
    const std::vector<int> progress = DownloadProgress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], progress[i - 1]);
        // The last value is left out here, since it is the 100 checked above.
        if (i + 1 < progress.size()) {
            EXPECT_LT(progress[i], 100);
        }
    }
    EXPECT_TRUE(QFile::exists(SavePath() + "/mine.txt"));
    EXPECT_EQ(exporter->Busy(), 0);
}

TEST_F(ModuleExportTest, DeviceNamesNeverLeaveTheExportFolder)
{
    // The device sends a name of its own for the file it was asked for. A name that leads into
    // another folder isn't used at all and the file gets its ".empty" record. A name that is just
    // too long is used but cut: the folder part is 24 characters, so with 255 letters the path
    // would be 279, and at 259 characters 235 letters remain.
    struct Case
    {
        const char *what;
        QString name;
        QString record; // the record the file becomes
    } cases[] = {
        {"parent folder", "../../escape.log", "fc/flyctrl/flyctrl/0001/a.log.empty"},
        {"absolute", "/tmp/abs.log", "fc/flyctrl/flyctrl/0001/a.log.empty"},
        {"overlong", QString(255, 'n'), QString("fc/flyctrl/flyctrl/0001/" + QString(255, 'n')).left(259)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        // The previous case's pack has to go first, or it would stand beside the new one and the
        // check of the folder would no longer be about this case alone.
        QDir(SavePath()).removeRecursively();
        OneBoot({{kA, Pattern(500, 3)}}, QJsonObject{{"per_file", QJsonObject{{kA, QJsonObject{{"name", c.name}}}}}});
        LoadLists();
        const auto replies = Run([&](Reply r) { exporter->ExportLogList(ExportRequest(SavePath()), r); });
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
        const QJsonArray records = ReadPack(PackPath());
        ExpectWholeRecords(records);
        EXPECT_EQ(Names(records), QStringList{c.record});
        // Nothing was made beside the save folder.
        EXPECT_EQ(QDir(save.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"out"});
        EXPECT_FALSE(QFile::exists("/tmp/abs.log"));
    }
}

TEST_F(ModuleExportTest, FileAskedForAgainIsTriedFourTimesThenDropped)
{
    // The device asks for the first file again after its first block, every time.
    OneBoot({{kA, Pattern(3000, 1)}, {kB, Pattern(200, 2)}},
            QJsonObject{{"per_file", QJsonObject{{kA, QJsonObject{{"notice_after", QJsonArray{0, 2}}}}}}});
    LoadLists();
    const auto replies = Run([&](Reply r) { exporter->ExportLogList(ExportRequest(SavePath()), r); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    int asksForA = 0;
    // The requests are kept as hex text, so they are decoded before the path is looked for in
    // their bytes.
    for (const QJsonValue &req : SenderRequests())
        if (QByteArray::fromHex(req.toString().toLatin1()).contains(kA.toLatin1()))
            ++asksForA;
    // The first request and three repeats make four. After that the file is given up, but the
    // export goes on to b.log and still answers success.
    EXPECT_EQ(asksForA, 4);
    // The dropped file's partial record is gone, even though it began the pack.
    const QJsonArray records = ReadPack(PackPath());
    ExpectWholeRecords(records);
    EXPECT_EQ(Names(records), QStringList{"fc/flyctrl/flyctrl/0001/b.log"});

    // A module export drops it at the first request.
    QDir(SavePath()).removeRecursively();
    // The folder was just emptied and the list is read again, so the module export starts from the
    // same state as the export above.
    LoadLists(0);
    // The four requests counted above must not be in the next count, which expects 1. The sender
    // is therefore set up again with the same files and the same behaviour for a.log.
    sim.Command({{"cmd", "ftsender"}, {"module", LogHost()},
                 {"files", QJsonObject{{kConfigPath, QString()}, {kA, QString::fromLatin1(Pattern(3000, 1).toHex())},
                                       {kB, QString::fromLatin1(Pattern(200, 2).toHex())}}},
                 {"per_file", QJsonObject{{kA, QJsonObject{{"notice_after", QJsonArray{0, 2}}}}}}});
    const auto module = Run([&](Reply r) {
        // Both files have the same host and module, so they form one group, and module 0 of log 0
        // stands for both of them.
        exporter->ExportModules(QJsonObject{{"path", SavePath()}, {"name", "m"},
                                            {"export_modules", QJsonArray{QJsonObject{{"log_index", 0}, {"module_index", 0}}}}},
                                r);
    });
    ASSERT_EQ(module.size(), 1u);
    EXPECT_EQ(module[0].value("ERROR").toString(), "success");
    asksForA = 0;
    for (const QJsonValue &req : SenderRequests())
        if (QByteArray::fromHex(req.toString().toLatin1()).contains(kA.toLatin1()))
            ++asksForA;
    // One request and no repeat, unlike the four of the log export. In both, dropping the file
    // isn't a failure of the export.
    EXPECT_EQ(asksForA, 1);
    EXPECT_EQ(Names(ReadPack(PackPath())), QStringList{"fc/flyctrl/flyctrl/0001/b.log"});
}

TEST_F(ModuleExportTest, FailuresEndTheExportOnceAndCutTheUnfinishedRecord)
{
    // These results end the whole export, where a file asked for again is merely dropped. In the
    // last case the device falls silent after its first block, which keeps the transfer unfinished
    // until the front end leaves the page.
    struct Case
    {
        const char *what;
        QJsonObject firstFile; // settings while the first file is sent
        QJsonObject codes;
        bool leavePage;         // the front end leaves the file page mid-file
    } cases[] = {
        {"device stops the download", QJsonObject{{"notice_after", QJsonArray{0, 1}}}, Codes(4, 4, 12), false},
        {"send-file request refused", QJsonObject{{"send_code", 5}}, Codes(4, 4, 5), false},
        {"stopped by the caller", QJsonObject{{"stop_after", 0}}, Codes(5, 2, 11), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(SavePath()).removeRecursively();
        OneBoot({{kA, Pattern(3000, 1)}, {kB, Pattern(200, 2)}}, QJsonObject{{"per_file", QJsonObject{{kA, c.firstFile}}}});
        LoadLists();
        // The request is started by hand instead of through Run, because one case has to step in
        // while the export is still going on.
        std::vector<QJsonObject> replies;
        exporter->ExportLogList(ExportRequest(SavePath()), [&](const QJsonObject &r) { replies.push_back(r); });
        if (c.leavePage) {
            ASSERT_TRUE(fttest::DriveLink(settler, sim, *io, *clock, [&] {
                return sim.Command({{"cmd", "ftsender_state"}, {"module", LogHost()}}).value("sent").toInt() > 0;
            }, [&] { return qint64(sim.ReceivedCount()); }, 20000));
            // The answer to leaving the page is ignored. What counts is that the running export
            // now ends through its own callback, with the codes of a stop by the caller.
            exporter->LeaveFilePage([](const QJsonObject &) {});
        }
        ASSERT_TRUE(fttest::DriveLink(settler, sim, *io, *clock, [&] { return !replies.empty(); },
                                      [&] { return qint64(sim.ReceivedCount()); }, 120000));
        // Lets what is still on its way arrive before counting, so that a second answer to the
        // same request would be seen.
        settler.Settle(sim, *io);
        ASSERT_EQ(replies.size(), 1u);
        // The second file would have been served without trouble, yet the pack stays empty: after
        // such a failure the export doesn't go on to the next file.
        EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
        EXPECT_EQ(Codes(replies[0]), c.codes);
        // The first record was cut: the pack holds nothing.
        EXPECT_EQ(QFileInfo(PackPath()).size(), 0);
        EXPECT_EQ(exporter->Busy(), 0);
    }
}

TEST_F(ModuleExportTest, SilentOrVanishingDeviceLeavesOnlyWholeRecords)
{
    struct Case
    {
        const char *what;
        QJsonObject secondFile;
    } cases[] = {
        {"silent after the first block", QJsonObject{{"stop_after", 0}}},
        {"link vanishes mid-file", QJsonObject{{"vanish_at", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(SavePath()).removeRecursively();
        // The first file is sent undisturbed and the trouble begins in the second, so there is one
        // whole record to keep and one unfinished record to cut.
        OneBoot({{kA, Pattern(500, 1)}, {kB, Pattern(4000, 2)}}, QJsonObject{{"per_file", QJsonObject{{kB, c.secondFile}}}});
        LoadLists();
        const auto replies = Run([&](Reply r) { exporter->ExportLogList(ExportRequest(SavePath()), r); }, 200000);
        // Only the number of answers is checked, not whether the answer is success or failure.
        // What this test fixes is the state of the pack.
        ASSERT_EQ(replies.size(), 1u);
        const QJsonArray records = ReadPack(PackPath());
        ExpectWholeRecords(records);
        // Guards the access to the first record below. What follows a.log is left open, as long as
        // each record is whole.
        ASSERT_GE(records.size(), 1);
        EXPECT_EQ(records[0].toObject().value("name").toString(), "fc/flyctrl/flyctrl/0001/a.log");
        // After a hang-up the simulator can't serve another case, so the vanishing link has to
        // stay last in the table.
        if (sim.HungUp())
            break; // the device is gone for good
    }
}

TEST_F(ModuleExportTest, RefusesWhileBusyAndWhenTheDiskIsTooSmall)
{
    // Refused before anything starts: sizes no disk holds, room that cannot be measured (a folder
    // whose file system does not answer), and another log export already running on the device.
    struct Case
    {
        const char *what;
        double size;
        int64_t room;
        bool otherExport;
        QJsonObject answer;
    } cases[] = {
        {"sizes no disk holds", 9e18, int64_t(1) << 40, false, Codes(5, 1, 0)},
        {"room that cannot be measured", 100, -1, false, Codes(5, 1, 0)},
        {"another log export on the device", 100, int64_t(1) << 40, true, Codes(4, 0, 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Device(Config(QJsonArray{LogFile(kA, "flyctrl", "fc", c.size, 1)}, QJsonArray{Boot(1, "2026-01-02")}),
               {{kA, Pattern(100, 1)}});
        // The list is read while the rig still reports its ordinary room; the room of the case is
        // set only for the export itself.
        LoadLists(0);
        volume = c.room;
        // The ticket stands for another export already admitted on the same device. Without one it
        // stays 0, the value that the check below treats as not admitted.
        const ZAVDeviceWork::Ticket other =
            c.otherExport ? ZAVDeviceWork(attribute.get()).Admit(ZAVDeviceWork::Kind::LogExport) : 0;
        // Taken just before the request, so that the comparison below shows a refusal sends no
        // event to the front end.
        const size_t before = events.size();
        const auto refused = Run([&](Reply r) { exporter->ExportLogList(ExportRequest(SavePath()), r); });
        // The other export has to end before the admission tried below, which would otherwise be
        // refused because of it and not because of anything the exporter held.
        ZAVDeviceWork(attribute.get()).End(other);
        // Set back at once, before an ASSERT can leave the test.
        volume = int64_t(1) << 40;
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0], c.answer);
        EXPECT_EQ(events.size(), before);
        EXPECT_EQ(exporter->Busy(), 0);
        EXPECT_TRUE(PackPath().isEmpty());
        // The refusal holds nothing: the next export on the device is admitted.
        const ZAVDeviceWork::Ticket next = ZAVDeviceWork(attribute.get()).Admit(ZAVDeviceWork::Kind::LogExport);
        EXPECT_NE(next, 0u);
        // This ticket was taken just for the check. Left open, it would make the device look busy
        // to the next case and to the export after the loop.
        ZAVDeviceWork(attribute.get()).End(next);
    }

    // A running export refuses a second one with its state, and answers its own request once.
    Device(Config(QJsonArray{LogFile(kA, "flyctrl", "fc", 100, 1)}, QJsonArray{Boot(1, "2026-01-02")}),
           {{kA, Pattern(100, 1)}}, QJsonObject{{"per_file", QJsonObject{{kA, QJsonObject{{"stop_after", 0}}}}}});
    LoadLists();
    std::vector<QJsonObject> first, second, list;
    // The link isn't driven until the checks below are done, so this export is surely still
    // running when the next two requests come in. Those must be answered within their own calls.
    exporter->ExportLogList(ExportRequest(SavePath()), [&](const QJsonObject &r) { first.push_back(r); });
    exporter->ExportSpecifiedLogList(QJsonObject{{"path", SavePath()}}, [&](const QJsonObject &r) { second.push_back(r); });
    exporter->GetLogList(QJsonObject{}, [&](const QJsonObject &r) { list.push_back(r); });
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], Codes(4, 0, 2));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], Codes(4, 0, 2));
    EXPECT_TRUE(first.empty());
    // The device stays silent after its first block, so the first request is answered when the
    // exporter's waiting comes to an end. The settling afterwards would bring out a second answer.
    ASSERT_TRUE(fttest::DriveLink(settler, sim, *io, *clock, [&] { return !first.empty(); },
                                  [&] { return qint64(sim.ReceivedCount()); }, 120000));
    settler.Settle(sim, *io);
    EXPECT_EQ(first.size(), 1u);
}

TEST_F(ModuleExportTest, ModuleExportZipsOnlyWhatItWrote)
{
    const QByteArray a = Pattern(2000, 4);
    OneBoot({{kA, a}});
    QJsonObject described = Boot(1, "2026-01-02");
    // A boot with a description gets a record of its own, named after the boot index and placed
    // before its logs.
    described.insert("description", QJsonArray{QJsonObject{{"desc", "gps lost"}}});
    Device(Config(QJsonArray{LogFile(kA, "flyctrl", "fc", a.size(), 1)}, QJsonArray{described}), {{kA, a}});
    LoadLists(0);
    // The user's file lies in a subfolder of the export folder, so a zip or a clean-up that took
    // in the whole folder would be caught.
    QDir().mkpath(SavePath() + "/old");
    QFile mine(SavePath() + "/old/mine.txt");
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("keep me");
    mine.close();

    const auto replies = Run([&](Reply r) {
        exporter->ExportModules(QJsonObject{{"path", SavePath()}, {"name", "mod"}, {"need_zip", true},
                                            {"export_modules", QJsonArray{QJsonObject{{"log_index", 0}, {"module_index", 0}}}}},
                                r);
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
    // The zip is made beside the export folder and named after it, not inside it.
    const QString zip = SavePath() + ".zip";
    ASSERT_TRUE(QFile::exists(zip));
    // The user's file is neither zipped nor removed; the pack and the folders made for it are gone.
    EXPECT_TRUE(QFile::exists(SavePath() + "/old/mine.txt"));
    EXPECT_EQ(QDir(SavePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"old"});
    QByteArray listing;
    // With -Z1 unzip prints the bare entry names, one to a line, which gives the list to compare.
    ASSERT_EQ(zavtest::RunProgram("unzip", {"-Z1", zip}, &listing), 0);
    const QStringList entries = QString::fromUtf8(listing).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].startsWith("mod_") && entries[0].endsWith(".DAT"));
    // Python unpacks it, and the pack inside reads whole: the description, then the log.
    const QString unpacked = save.path() + "/unpacked";
    QByteArray out, err;
    // Listing the names reads only the zip's directory. Unpacking also decompresses the entry and
    // checks its CRC, and a mismatch makes Python exit with an error.
    ASSERT_EQ(zavtest::RunProgram("python3", {"-c", "import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", zip, unpacked}, &out, &err), 0)
        << err.toStdString();
    const QJsonArray records = ReadPack(unpacked + "/" + entries[0]);
    ExpectWholeRecords(records);
    EXPECT_EQ(Names(records), (QStringList{"1/description.txt", "fc/flyctrl/flyctrl/0001/a.log"}));
    // The events: download 100, compression ticks, then compression 100 with the zip.
    QStringList order;
    // Download progress below 100 is passed over, while each compression event is kept. The
    // shortest order that can pass is therefore download 100, one tick, compress 100.
    for (const QJsonObject &e : events) {
        const int p = e.value("VALUE").toObject().value("progress").toInt();
        if (e.value("EVENT") == "push_download_progress" && p == 100)
            order.append("download 100");
        else if (e.value("EVENT") == "push_compress_progress")
            order.append(p == 100 ? "compress 100" : "tick");
    }
    ASSERT_GE(order.size(), 3);
    EXPECT_EQ(order.front(), "download 100");
    EXPECT_EQ(order[1], "tick");
    EXPECT_EQ(order.back(), "compress 100");
}

TEST_F(ModuleExportTest, ExportCheckAnswers)
{
    // The first byte of the answer is the result and the second is the verdict of the check.
    // "0003" is a good result with verdict 3 and gives 6, 1, 3, while "05" fails by its first byte
    // and gives 6, 0, 1. An aircraft that doesn't know the check answers e0, and that counts as
    // allowed.
    struct Case
    {
        const char *what;
        QJsonValue reply; // payload hex, or null for silence
        QJsonObject expected;
    } cases[] = {
        {"allowed", "0000", QJsonObject{{"ERROR", "success"}}},
        {"refused", "0003", QJsonObject{{"ERROR", "failure"}, {"VALUE", Codes(6, 1, 3)}}},
        {"check unknown to the aircraft", "e0", QJsonObject{{"ERROR", "success"}}},
        {"other failure", "05", QJsonObject{{"ERROR", "failure"}, {"VALUE", Codes(6, 0, 1)}}},
        {"silence", QJsonValue::Null, QJsonObject{{"ERROR", "failure"}, {"VALUE", Codes(6, 0, 2)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim.Command({{"cmd", "clear"}});
        QJsonObject rule{{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xB4}}}};
        // For silence the rule is still set, with a null reply, so the request is matched and left
        // unanswered.
        rule.insert("reply", c.reply.isNull() ? QJsonValue::Null : QJsonValue(QJsonObject{{"payload", c.reply}}));
        sim.Command(rule);
        const auto replies = Run([&](Reply r) { exporter->IsFitLogExport(r); });
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], c.expected);
    }
    // Asked of the aircraft's 8/1 with action 1.
    const QList<QJsonObject> frames = sim.Received();
    int checks = 0;
    // Acknowledgements carry the same command id and are left out, so only the requests are
    // counted.
    for (const QJsonObject &f : frames)
        if (f.value("cmd_id").toInt() == 0xB4 && !f.value("ack").toBool()) {
            ++checks;
            EXPECT_EQ(f.value("receiver").toArray(), (QJsonArray{8, 1}));
            EXPECT_EQ(f.value("payload").toString(), "01");
        }
    // One request for each of the five cases and ten more for asking again. Fewer repeats in the
    // exporter would fail here.
    EXPECT_GE(checks, 5 + 10);
}

TEST_F(ModuleExportTest, WatchedProductInLowPowerEndsWithItsCodesAndNoPartialRecord)
{
    // The override makes the simulated aircraft the watched product. The same stop from the device
    // otherwise ends with 4, 4, 12, as the test of failures shows; here the export check is asked
    // as well, and its verdict 7 gives 6, 1, 7.
    ZAVKeyStore::SetOverride(ZAVGeneralDataExpoter::kWatchedProductKey, "SIMCRAFT");
    OneBoot({{kA, Pattern(500, 1)}, {kB, Pattern(3000, 2)}},
            QJsonObject{{"per_file", QJsonObject{{kB, QJsonObject{{"notice_after", QJsonArray{0, 1}}}}}}});
    sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xB4}}},
                 {"reply", QJsonObject{{"payload", "0007"}}}});
    LoadLists();
    const auto replies = Run([&](Reply r) { exporter->ExportLogList(ExportRequest(SavePath()), r); });
    // Overrides outlive the fixture's objects, so this one is set back before the first ASSERT,
    // which could leave the test early and pass it on to later tests.
    ZAVKeyStore::SetOverride(ZAVGeneralDataExpoter::kWatchedProductKey, QByteArray());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
    EXPECT_EQ(Codes(replies[0]), Codes(6, 1, 7));
    const QJsonArray records = ReadPack(PackPath());
    ExpectWholeRecords(records);
    EXPECT_EQ(Names(records), QStringList{"fc/flyctrl/flyctrl/0001/a.log"});
}

TEST_F(ModuleExportTest, VanishedDeviceEndsTheRunningExportOnce)
{
    OneBoot({{kA, Pattern(500, 1)}, {kB, Pattern(3000, 2)}},
            QJsonObject{{"per_file", QJsonObject{{kB, QJsonObject{{"stop_after", 0}}}}}});
    LoadLists();
    std::vector<QJsonObject> replies;
    exporter->ExportLogList(ExportRequest(SavePath()), [&](const QJsonObject &r) { replies.push_back(r); });
    ASSERT_TRUE(fttest::DriveLink(settler, sim, *io, *clock, [&] {
        // The configuration and the first file (a block each) are in and the second has begun.
        return sim.Command({{"cmd", "ftsender_state"}, {"module", LogHost()}}).value("sent").toInt() >= 3;
    }, [&] { return qint64(sim.ReceivedCount()); }, 60000));
    // The second file has begun and the device is silent, so the export is waiting in the middle
    // of a record when it is told that the device has gone.
    ZAVDeviceWork(attribute.get()).DeviceGone();
    // The link hasn't been driven since, so the answer has to come from within DeviceGone itself.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
    // Whatever the link still brings, and every wait running out, answers nothing more.
    fttest::DriveLink(settler, sim, *io, *clock, [] { return false; }, [&] { return qint64(sim.ReceivedCount()); }, 40000);
    EXPECT_EQ(replies.size(), 1u);
    const QJsonArray records = ReadPack(PackPath());
    ExpectWholeRecords(records);
    EXPECT_EQ(Names(records), QStringList{"fc/flyctrl/flyctrl/0001/a.log"});
    EXPECT_EQ(exporter->Busy(), 0);
}

TEST_F(ModuleExportTest, ModuleListsGroupFilesByHostAndModule)
{
    // The first two files share host and module and have to become one entry: paths joined by a
    // line break, sizes 10 + 20 = 30, and marked as a crash because one of the two is.
    Device(Config(QJsonArray{LogFile("a", "flyctrl", "fc", 10, 1), LogFile("b", "flyctrl", "fc", 20, 1, 1, 3),
                             LogFile("c", "camera", "cam", 5, 1)},
                  QJsonArray{Boot(1, "2026-01-02")}),
           {});
    LoadLists();
    for (int round = 0; round < 2; ++round) { // asked twice: the groups are replaced, not added
        const auto replies = Run([&](Reply r) { exporter->GetModuleList(QJsonObject{{"indexe", 0}, {"real_index", 7}}, r); });
        ASSERT_EQ(replies.size(), 1u);
        const QJsonArray chips = replies[0].value("VALUE").toObject().value("list").toArray();
        ASSERT_EQ(chips.size(), 2);
        // The chips are looked up by name because their order isn't part of what is checked.
        std::map<QString, QJsonObject> byName;
        for (const QJsonValue &c : chips)
            byName[c.toObject().value("chip_name").toString()] = c.toObject();
        // "real_index" serves as the prefix of the chip's name, while "indexe" chooses the log.
        const QJsonArray fc = byName["7_fc"].value("modules").toArray();
        ASSERT_EQ(fc.size(), 1);
        EXPECT_EQ(fc[0].toObject().value("filepath").toString(), "a\nb");
        EXPECT_EQ(fc[0].toObject().value("size").toDouble(), 30);
        EXPECT_TRUE(fc[0].toObject().value("crash").toBool());
        EXPECT_EQ(fc[0].toObject().value("index").toInt(), 0);
        // Module numbers run on across the chips: fc has 0 and cam has 1, although it is the first
        // module of its chip. The module export takes these numbers as "module_index".
        EXPECT_EQ(byName["7_cam"].value("modules").toArray()[0].toObject().value("index").toInt(), 1);
    }
    // With one log in the list, 1 is the first index past the end and -1 lies before the start.
    for (int index : {1, -1}) {
        const auto bad = Run([&](Reply r) { exporter->GetModuleList(QJsonObject{{"indexe", index}}, r); });
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad[0], (QJsonObject{{"ERROR", "failed"}, {"ERROR_STEP_CODE", 0}}));
    }
}

TEST_F(ModuleExportTest, FiltersKeepTheChosenChipsAndModules)
{
    // An empty module list keeps every module of its chip, and a chip that isn't named loses all
    // of its files. With the match asked for, perception files stay only if flyctrl is chosen too:
    // the third case drops /v1 although its chip is named, and the fourth keeps it because no
    // match was asked.
    struct Case
    {
        const char *what;
        QJsonObject filter;
        QStringList kept;
    } cases[] = {
        {"one chip, all modules", QJsonObject{{"filter_list", QJsonArray{QJsonObject{{"chip_name", "fc"}, {"module_list", QJsonArray{}}}}}},
         QStringList{"/f1", "/p1"}},
        {"chip with flyctrl keeps perception", QJsonObject{{"flyctrl_perception_need_match", true},
                                                          {"filter_list", QJsonArray{QJsonObject{{"chip_name", "fc"}, {"module_list", QJsonArray{"flyctrl"}}},
                                                                                     QJsonObject{{"chip_name", "cam"}, {"module_list", QJsonArray{}}}}}},
         QStringList{"/f1", "/v1"}},
        {"perception without flyctrl goes", QJsonObject{{"flyctrl_perception_need_match", true},
                                                       {"filter_list", QJsonArray{QJsonObject{{"chip_name", "cam"}, {"module_list", QJsonArray{}}}}}},
         QStringList{}},
        {"no match asked", QJsonObject{{"filter_list", QJsonArray{QJsonObject{{"chip_name", "cam"}, {"module_list", QJsonArray{}}}}}},
         QStringList{"/v1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filtering changes the exporter's own list, so each case needs the full list read again.
        Device(Config(QJsonArray{LogFile("/f1", "flyctrl", "fc", 1, 1), LogFile("/p1", "perception", "fc", 1, 1),
                                 LogFile("/v1", "zav_perception", "cam", 1, 1)},
                      QJsonArray{Boot(1, "2026-01-02")}),
               {});
        LoadLists();
        const auto replies = Run([&](Reply r) { exporter->FilterLogList(c.filter, r); });
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
        QStringList kept;
        // The log itself stays in the list when all of its files are filtered out, so at(0) is
        // valid for the case that keeps nothing.
        for (const ZAVCommonLogModule &m : exporter->LogList()->at(0).files)
            kept.append(m.path);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST_F(ModuleExportTest, FlatModuleLayoutAndDefaultPackName)
{
    OneBoot({{kA, Pattern(300, 1)}});
    LoadLists();
    const auto replies = Run([&](Reply r) {
        // A name of blanks alone counts as no name, and the pack then takes the default beginning
        // checked below.
        exporter->ExportSpecifiedLogList(QJsonObject{{"path", SavePath()}, {"name", " "}, {"export_module", true}, {"no_hierarchy", 1}}, r);
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
    EXPECT_TRUE(QFileInfo(PackPath()).fileName().startsWith("EXPORT_FILE_"));
    // Two levels shorter than the "fc/flyctrl/flyctrl/0001/a.log" that the same file gets with the
    // hierarchy.
    EXPECT_EQ(Names(ReadPack(PackPath())), QStringList{"flyctrl/0001/a.log"});
    // "need_zip" belongs to the module export alone: nothing was zipped.
    EXPECT_FALSE(QFile::exists(SavePath() + ".zip"));
}

TEST_F(ModuleExportTest, PayloadsWithALogHostAreListedAndServeTheirLogs)
{
    SubDeviceInfo withHost;
    withHost.name = "gimbal";
    withHost.comm_infos["BB1M"].host = MODULE_ID(29, 0);
    SubDeviceInfo without;
    without.name = "light";
    without.comm_infos["CAM"].host = MODULE_ID(1, 1);
    // The key in sub_devices is what the front end gets both as "device_id" and as "position".
    attribute->sub_devices[2] = withHost;
    attribute->sub_devices[5] = without;
    exporter->OnSubDeviceChanged();
    ASSERT_FALSE(events.empty());
    // The aircraft comes first as device 0, with neither name nor position. The whole event is
    // compared, so an additional field would fail too.
    EXPECT_EQ(events.back(), (QJsonObject{{"EVENT", "push_device_list"},
                                          {"VALUE", QJsonObject{{"device_list", QJsonArray{QJsonObject{{"device_id", 0}},
                                                                                        QJsonObject{{"device_id", 2}, {"device_name", "gimbal"}, {"position", 2}},
                                                                                        QJsonObject{{"device_id", 5}, {"device_name", "light"}, {"position", 5}}}}}}}));
    // The payload's log host answers its log list.
    OneBoot({{kA, Pattern(10, 1)}});
    const auto replies = Run([&](Reply r) { exporter->GetLogList(QJsonObject{{"device_id", 2}}, r); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    // A payload that left is passed over, not looked up blindly.
    attribute->sub_devices.erase(5);
    exporter->PushDeviceList();
    EXPECT_EQ(events.back().value("VALUE").toObject().value("device_list").toArray().size(), 2);
}

TEST_F(ModuleExportTest, UnimplementedOperationsAnswerFailed)
{
    const QJsonObject failed{{"ERROR", "failed"}, {"ERROR_STEP_CODE", 1}};
    std::vector<QJsonObject> replies;
    auto keep = [&](const QJsonObject &r) { replies.push_back(r); };
    exporter->GetDataFileList(QJsonObject{{"x", 1}}, keep);
    exporter->DownloadDataFile(QJsonObject{}, keep);
    exporter->ExportDataFiles(QJsonObject{}, keep);
    exporter->Format(QJsonObject{}, keep);
    exporter->ExportAllLog(QJsonObject{}, keep);
    exporter->CompressDataFile(keep);
    // The link is never driven here, so each of the six calls has to answer at once, and once
    // only.
    ASSERT_EQ(replies.size(), 6u);
    for (const QJsonObject &r : replies)
        EXPECT_EQ(r, failed);
}

TEST_F(ModuleExportTest, ExcludedProductLeavesOutRemovableMediaInModuleExports)
{
    // This path doesn't begin with "/blackbox", so nothing is taken off it and the record's name
    // keeps "mnt/media_rw/card" in full.
    const QString media = QStringLiteral("/mnt/media_rw/card/flyctrl/m.log");
    struct Case
    {
        const char *what;
        QByteArray excluded;
        QStringList records;
    } cases[] = {
        {"this product excluded", "SIMCRAFT", QStringList{"fc/flyctrl/flyctrl/0001/a.log"}},
        {"another product excluded", "OTHERCRAFT",
         QStringList{"fc/flyctrl/flyctrl/0001/a.log", "fc/flyctrl/mnt/media_rw/card/flyctrl/m.log"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(SavePath()).removeRecursively();
        // The product is overridden before the device is set up and stays so through the list and
        // the export.
        ZAVKeyStore::SetOverride(ZAVGeneralDataExpoter::kExcludedProductKey, c.excluded);
        Device(Config(QJsonArray{LogFile(kA, "flyctrl", "fc", 100, 1), LogFile(media, "flyctrl", "fc", 50, 1)},
                      QJsonArray{Boot(1, "2026-01-02")}),
               {{kA, Pattern(100, 1)}, {media, Pattern(50, 2)}});
        LoadLists(0);
        const auto replies = Run([&](Reply r) {
            exporter->ExportModules(QJsonObject{{"path", SavePath()}, {"name", "m"},
                                                {"export_modules", QJsonArray{QJsonObject{{"log_index", 0}, {"module_index", 0}}}}},
                                    r);
        });
        // Set back before the ASSERT below, so that a failing case can't leave the exclusion in
        // force for other tests.
        ZAVKeyStore::SetOverride(ZAVGeneralDataExpoter::kExcludedProductKey, QByteArray());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
        // A file left out for the product gives no record at all, not even the ".empty" one of a
        // missing file, and the export still answers success.
        EXPECT_EQ(Names(ReadPack(PackPath())), c.records);
    }
}
