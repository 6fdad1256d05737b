// The aircraft's flight-data exporter against the scripted FTP server (ftp_server.py) serving a
// device-like tree made here: flight-controller files, numbered record folders (with awkward
// names inside), a file still being written (".tmp") and a "v2" folder in the root. Packs are
// read back with the Python reader; folder copies are compared with the served tree.
#include "ExportTestUtil.h"
#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVFtpDataExporter1.h"
#include "ZAVFtpDataExporter2.h"
#include "ZAVFtpDataExporter3.h"
#include "ZAVFtpDataExporter6.h"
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

#include <utime.h>

namespace {

using namespace exporttest;

// Gives each test a served device tree under root, an empty save folder and a running FTP server.
// Exporters made by NewExporter send their pushed events to the events list, so a test can check
// both the reply to a request and the events that follow it. File times are fixed offsets from t0,
// because the lists are ordered and dated by them.
class FlightDataExporterTest : public exporttest::ServedTreeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid() && save.isValid());
        t0 = ServedTimeBase();
        const QString fc = root.path() + "/flyctrl/";
        const QString vision = root.path() + "/blackbox/vision/";
        // Newest first: FLY003 (still open on the device), FLY004 (no record folder), FLY002, FLY001.
        WriteFile(fc + "FLY003.DAT", Pattern(100, 3), t0.addSecs(4 * 600));
        // No vision folder holds an "iosd-004.txt", so this file has nothing to pair with. The
        // number in the "iosd" file name, not the folder's own name, is what links a folder to its
        // FLY file.
        WriteFile(fc + "FLY004.DAT", Pattern(400, 4), t0.addSecs(3 * 600));
        WriteFile(fc + "FLY002.DAT", Pattern(200, 2), t0.addSecs(2 * 600));
        WriteFile(fc + "FLY001.DAT", Pattern(150, 1), t0.addSecs(1 * 600));
        WriteFile(vision + "3/iosd-003.txt", Pattern(30, 30), t0.addSecs(4 * 600));
        WriteFile(vision + "2/iosd-002.txt", Pattern(20, 20), t0.addSecs(2 * 600));
        WriteFile(vision + "2/Ünï cødé -rf;.bin", Pattern(5000, 21), t0.addSecs(2 * 600));
        WriteFile(vision + "2/deep/inner file.log", Pattern(70000, 22), t0.addSecs(2 * 600));
        WriteFile(vision + "2/writing.tmp", Pattern(999, 23), t0.addSecs(2 * 600));
        WriteFile(vision + "1/iosd-001.txt", Pattern(10, 10), t0.addSecs(600));
        // Creating files in a folder changes the folder's own modification time, so the times are
        // set here, after all contents are written. The lists sort and date the record folders by
        // them.
        for (const auto &[name, steps] : std::vector<std::pair<QString, int>>{{"3", 4}, {"2", 2}, {"1", 1}}) {
            const qint64 t = t0.addSecs(steps * 600).toSecsSinceEpoch();
            struct utimbuf times{t, t};
            ASSERT_EQ(::utime(QFile::encodeName(vision + name).constData(), &times), 0);
        }
        // The "v2" folder in the root is what the mark of a pack depends on, and "empty" backs
        // kind 106, a folder that can be listed but holds nothing.
        QDir(root.path()).mkpath("v2");
        QDir(root.path()).mkpath("empty");
        ASSERT_TRUE(server.Start("serve", root.path(), User(), Password()));
    }

    // Runs even when an ASSERT leaves a test early, so a clock installed by one test cannot reach
    // the next one.
    void TearDown() override { ZAVClock::Install(nullptr); }

    // Port 0 stands for the fixture's own server; a test passes another port to reach a different
    // server or none. The kinds are mapped to folders here, and a test may call SetDataDir again
    // to move one. The event handler captures the fixture, which outlives the exporters because
    // they are locals of the test body.
    template <typename Exporter = ZAVFtpDataExporter1>
    std::unique_ptr<Exporter> NewExporter(int port = 0)
    {
        auto e = std::make_unique<Exporter>(std::make_shared<tagDEVICE_ATTRIBUTE>());
        e->SetHost("127.0.0.1");
        e->SetPort(port ? port : server.Port());
        e->SetUserAndPassword(User(), Password());
        e->SetDataDir(104, "/");
        e->SetDataDir(100, "/flyctrl/");
        e->SetDataDir(101, "/blackbox/vision/");
        e->SetDataDir(106, "/empty/");
        e->SetDataDir(102, "/blackbox/zav_perception/");
        e->SetDataDir(2, "/blackbox/navigation/");
        e->SetDataDir(3, "/blackbox/gimbal/");
        e->SetDataDir(7, "/blackbox/rtk/");
        e->SetDataDir(12, "/blackbox/");
        QObject::connect(e.get(), &ZAVDataExporterInterface::PushData, [this](QJsonObject o) { events.push_back(o); });
        return e;
    }

    // Searches all events gathered so far, so a match from an earlier operation would end the wait
    // at once; clear the events before starting the operation to be awaited.
    bool AwaitEvent(const QString &error)
    {
        return zavtest::WaitFor(
            [&] {
                for (const QJsonObject &e : events)
                    if (e.value("ERROR").toString() == error)
                        return true;
                return false;
            },
            60000);
    }

    // The base of all served times; files lie whole steps of 600 seconds after it, far enough
    // apart that an FTP listing with minute resolution keeps their order.
    QDateTime t0;
};

// Builds one file entry as the lists give it, with the date in whole seconds since the epoch.
QJsonObject ItemOf(const QString &name, int size, const QDateTime &t)
{
    return QJsonObject{{"NAME", name}, {"SIZE", size}, {"DATE", int(t.toSecsSinceEpoch())}};
}

TEST_F(FlightDataExporterTest, FileListGroupsRecordFoldersWithTheirFlightControllerFiles)
{
    auto exporter = NewExporter();
    const QJsonObject reply = Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); });
    ASSERT_EQ(reply.value("ERROR").toString(), "success") << QJsonDocument(reply).toJson().toStdString();
    // The newest FLY file and the newest folder are still being written and are left out; FLY004
    // names no folder and stands alone; folder 2's size is all its files, the ".tmp" included.
    const QJsonArray expected{
        QJsonObject{{"INDEX", 1}, {"DATE", int(t0.addSecs(1800).toSecsSinceEpoch())},
                    {"FC_FILE", QJsonArray{ItemOf("FLY004.DAT", 400, t0.addSecs(1800))}},
                    {"VISION_FILE", QJsonArray{}}},
        QJsonObject{{"INDEX", 2}, {"DATE", int(t0.addSecs(1200).toSecsSinceEpoch())},
                    {"FC_FILE", QJsonArray{ItemOf("FLY002.DAT", 200, t0.addSecs(1200))}},
                    {"VISION_FILE", QJsonArray{ItemOf("2", 20 + 5000 + 70000 + 999, t0.addSecs(1200))}}},
        QJsonObject{{"INDEX", 3}, {"DATE", int(t0.addSecs(600).toSecsSinceEpoch())},
                    {"FC_FILE", QJsonArray{ItemOf("FLY001.DAT", 150, t0.addSecs(600))}},
                    {"VISION_FILE", QJsonArray{ItemOf("1", 10, t0.addSecs(600))}}},
    };
    EXPECT_EQ(reply.value("FILE_LIST").toArray(), expected)
        << QJsonDocument(reply.value("FILE_LIST").toArray()).toJson().toStdString();
    // The lookup goes by kind and name in what the listing above fetched. A name that is not there
    // and a kind without a folder both give null.
    ASSERT_NE(exporter->FindFileInfo(101, "2"), nullptr);
    EXPECT_EQ(exporter->FindFileInfo(101, "9"), nullptr);
    EXPECT_EQ(exporter->FindFileInfo(77, "2"), nullptr);
}

// A whole kind into a pack: the ".DAT" holds one record per served file (".tmp" left out, its
// bytes counted as done), named by remote path, with the mark the "v2" probe chose; progress never
// passes 99 before the final event.
TEST_F(FlightDataExporterTest, ExportOfAKindIntoAPackHoldsEveryFileOfTheDevice)
{
    auto exporter = NewExporter();
    exporter->SetOptionFlag(1);
    const QJsonObject reply = Await([&](auto r) {
        exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", 0}, {"save_path", save.path()}}, r);
    });
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}));
    EXPECT_EQ(exporter->PackMark(), 0xA2);
    ASSERT_EQ(DatFiles().size(), 1);
    EXPECT_TRUE(PacksLeft().isEmpty());
    EXPECT_EQ(StagedLeft().join(" ").toStdString(), "") << "the device's bytes stay in the data folder";
    // Keyed by remote path, so the comparison does not depend on the order in which the files were
    // downloaded.
    std::map<QString, QString> packed;
    for (const QJsonValue &v : ReadPack("inflate-pack", save.path() + "/" + DatFiles().front())) {
        const QJsonObject r = v.toObject();
        EXPECT_EQ(r.value("mark").toInt(), 0xA2);
        EXPECT_TRUE(r.value("check_ok").toBool() && r.value("digest_ok").toBool());
        packed[r.value("name").toString()] = r.value("md5").toString();
    }
    // Tree leaves out ".tmp" files unless told otherwise, which matches what a pack holds. Folder
    // 3 is expected here although the file list leaves it out as the newest: exporting a kind
    // takes the whole folder.
    std::map<QString, QString> served;
    for (const auto &[path, md5] : Tree(root.path() + "/blackbox/vision"))
        served["/blackbox/vision/" + path] = md5;
    EXPECT_EQ(packed, served);

    // Starts below zero so that a first progress of 0 passes the check that progress never falls.
    int last = -1;
    size_t tips = 0, final = 0;
    // Sorts the events into three groups: the tips event by its name, the final one by its "ERROR"
    // key, and the rest as progress. The final event carries a PROGRESS of 100 too, so it has to
    // be picked out before the limit of 99 is checked.
    for (size_t i = 0; i < events.size(); ++i) {
        const QJsonObject &e = events[i];
        if (e.value("EVENT") == "push_download_file_tips")
            tips = i;
        else if (e.contains("ERROR"))
            final = i;
        else {
            const int p = e.value("PROGRESS").toInt();
            EXPECT_LE(p, 99);
            EXPECT_GE(p, last);
            last = p;
        }
    }
    EXPECT_EQ(events[final], (QJsonObject{{"EVENT", "download_data_file_progress"}, {"PROGRESS", 100}, {"ERROR", "SUCCESS"}}));
    // Nothing may be pushed after the end, since a listener takes the event with "ERROR" as the
    // close of the export.
    EXPECT_EQ(final, events.size() - 1);
    EXPECT_GT(final, tips);
    EXPECT_EQ(events[tips], (QJsonObject{{"EVENT", "push_download_file_tips"}, {"VALUE", QJsonObject{{"type", 1}}}}));
}

namespace {

// The system's clock, its wall time held at one second: exports that end together end in the
// same second of the compressed pack's name, however fast the machine.
class OneSecondWall : public ZAVSystemClock
{
public:
    explicit OneSecondWall(const QDateTime &wall) : m_wall(wall) {}
    // Just the wall time is held. Everything else is inherited from the system clock, so whatever
    // the exporter times by its other functions goes on as usual.
    QDateTime WallNow() const override { return m_wall; }

private:
    QDateTime m_wall;
};

} // namespace

// Exports that end in the same second each keep their own ".DAT", and a file the user has under
// that name stays as it was: a compressed pack never replaces a file.
TEST_F(FlightDataExporterTest, ExportsOfOneSecondEachKeepTheirPack)
{
    const QDateTime wall(QDate(2026, 3, 4), QTime(5, 6, 7));
    ZAVClock::Install(std::make_shared<OneSecondWall>(wall));
    // The name the export would choose at the held second, built by the same function, so the
    // user's file sits exactly where the first pack would go.
    const QString taken = save.path() + "/" + ZAVExportPack::CompressedName(wall.toLocalTime());
    WriteFile(taken, "the user's own file");
    // Both rounds use the same exporter and the same held second, so the second pack meets two
    // taken names: the user's file and the pack of round one.
    auto exporter = NewExporter();
    for (int round = 0; round < 2; ++round) {
        const QJsonObject reply = Await([&](auto r) {
            exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", 0}, {"save_path", save.path()}}, r);
        });
        EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}));
    }
    ZAVClock::Install(nullptr);
    QFile user(taken);
    ASSERT_TRUE(user.open(QIODevice::ReadOnly));
    EXPECT_EQ(user.readAll().toStdString(), "the user's own file");
    // With the user's file taken out of the list, two packs must remain, one for each round. Fewer
    // would mean that one replaced the other.
    QStringList packs = DatFiles();
    packs.removeAll(QFileInfo(taken).fileName());
    ASSERT_EQ(packs.size(), 2) << DatFiles().join(' ').toStdString();
    std::map<QString, QString> served;
    for (const auto &[path, md5] : Tree(root.path() + "/blackbox/vision"))
        served["/blackbox/vision/" + path] = md5;
    // Both packs are read in full, because a name clash could also leave a file that exists but
    // holds part of an export.
    for (const QString &pack : packs) {
        SCOPED_TRACE(pack.toStdString());
        std::map<QString, QString> packed;
        for (const QJsonValue &v : ReadPack("inflate-pack", save.path() + "/" + pack))
            packed[v.toObject().value("name").toString()] = v.toObject().value("md5").toString();
        EXPECT_EQ(packed, served);
    }
}

// A folder copy puts the device's tree below the save folder, names and all, and answers success
// without compressing a pack that was never written.
TEST_F(FlightDataExporterTest, FolderCopyReproducesTheDeviceTree)
{
    auto exporter = NewExporter();
    const QJsonObject reply = Await([&](auto r) {
        exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", 1}, {"save_path", save.path()}}, r);
    });
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}));
    // The copy is read with the ".tmp" filter off and the served tree with it on, so a ".tmp" file
    // that was copied by mistake would show up as a difference.
    EXPECT_EQ(Tree(save.path() + "/blackbox/vision", false), Tree(root.path() + "/blackbox/vision"));
    // The mark stays at A0 although the served root has a "v2" folder; the export into a pack of
    // the same tree gives A2.
    EXPECT_EQ(exporter->PackMark(), 0xA0);
    EXPECT_TRUE(DatFiles().isEmpty());
    EXPECT_TRUE(PacksLeft().isEmpty());
}

// Single downloads fill one pack until it is compressed; a name that is not listed fails and
// forgets the pack; the next download starts a new one.
TEST_F(FlightDataExporterTest, SingleDownloadsShareOnePackUntilCompressed)
{
    auto exporter = NewExporter();
    // A single download names its file by kind and name, and these are looked up in the last
    // listing, so the list has to be fetched first.
    ASSERT_EQ(Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); }).value("ERROR"), "success");
    // The reply says no more than that the download was accepted; the result comes later as an
    // event with "ERROR", and that is what this returns. The events are cleared first, or the end
    // of the previous download would satisfy the wait.
    const auto download = [&](int kind, const QString &name) {
        events.clear();
        EXPECT_EQ(Await([&](auto r) {
                      exporter->DownloadDataFile(QJsonObject{{"type", kind}, {"name", name}, {"save_path", save.path()}}, r);
                  }),
                  (QJsonObject{{"ERROR", "success"}}));
        EXPECT_TRUE(zavtest::WaitFor([&] { return !events.empty() && events.back().contains("ERROR"); }, 60000));
        return events.back().value("ERROR").toString();
    };
    EXPECT_EQ(download(100, "FLY002.DAT"), "SUCCESS");
    // The name of a record folder downloads all files below it, subfolders included, into the same
    // pack as the file before.
    EXPECT_EQ(download(101, "2"), "SUCCESS");
    int lastPercent = -1;
    // The events were cleared when this download began, so the percentages seen here belong to
    // folder 2 alone.
    for (const QJsonObject &e : events)
        if (e.contains("PROGRESS")) {
            EXPECT_GE(e.value("PROGRESS").toInt(), lastPercent);
            EXPECT_LE(e.value("PROGRESS").toInt(), 100);
            lastPercent = e.value("PROGRESS").toInt();
        }
    EXPECT_EQ(Await([&](auto r) { exporter->CompressDataFile(r); }),
              (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}));
    ASSERT_EQ(DatFiles().size(), 1);
    QStringList names;
    for (const QJsonValue &v : ReadPack("inflate-pack", save.path() + "/" + DatFiles().front()))
        names << v.toObject().value("name").toString();
    // Sorted because the order of the records is not part of the check. Three files come from
    // folder 2, whose ".tmp" file is left out, and one is the FLY file downloaded before it.
    names.sort();
    EXPECT_EQ(names, (QStringList{"/blackbox/vision/2/deep/inner file.log", "/blackbox/vision/2/iosd-002.txt",
                                  "/blackbox/vision/2/Ünï cødé -rf;.bin", "/flyctrl/FLY002.DAT"}));

    // The compression above ended the first pack, so this download starts a new one. The unlisted
    // name that follows fails and drops that pack along with the good record in it.
    EXPECT_EQ(download(100, "FLY001.DAT"), "SUCCESS");
    EXPECT_EQ(download(100, "NOPE.DAT"), "FAILURE");
    EXPECT_TRUE(PacksLeft().isEmpty()) << "a failed download leaves its pack behind";
    EXPECT_EQ(StagedLeft().join(" ").toStdString(), "");
    // With the pack forgotten there is nothing to compress; the call must still answer, and the
    // one ".DAT" there stays the one from the first round.
    EXPECT_EQ(Await([&](auto r) { exporter->CompressDataFile(r); }).value("ERROR"), "failure");
    EXPECT_EQ(DatFiles().size(), 1);
}

// Failures answer once with their step, and leave neither a pack nor a ".DAT" behind.
TEST_F(FlightDataExporterTest, FailuresAnswerTheirStepAndLeaveNoPack)
{
    {
        SCOPED_TRACE("a file that breaks the connection");
        // The server breaks the connection when this name is fetched. The file lies among good
        // ones, so the export fails in the transfer and not while connecting or listing.
        WriteFile(root.path() + "/blackbox/vision/2/drop.bin", Pattern(10, 9), t0);
        auto exporter = NewExporter();
        const QJsonObject reply = Await([&](auto r) {
            exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", 0}, {"save_path", save.path()}}, r);
        });
        EXPECT_EQ(reply.value("ERROR").toString(), "failure");
        // The step tells how far the export came: in this test 1 is answered when no connection
        // comes about, 2 when a folder cannot be listed and 4 when a file transfer breaks.
        EXPECT_EQ(reply.value("ERROR_STEP_CODE").toInt(), 4);
        EXPECT_EQ(reply.value("ERROR_TYPE_CODE").toInt(), 5);
        EXPECT_TRUE(PacksLeft().isEmpty());
        EXPECT_EQ(StagedLeft().join(" ").toStdString(), "");
        EXPECT_TRUE(DatFiles().isEmpty());
    }
    {
        SCOPED_TRACE("an empty kind: nothing to compress");
        auto exporter = NewExporter();
        events.clear();
        // The folder exists and lists without error, but no file means no record and so no pack.
        // An export into a pack then answers failure and does not hand over an empty ".DAT".
        const QJsonObject reply = Await([&](auto r) {
            exporter->ExportDataFiles(QJsonObject{{"type", 106}, {"save_type", 0}, {"save_path", save.path()}}, r);
        });
        EXPECT_EQ(reply.value("ERROR").toString(), "failure");
        EXPECT_TRUE(DatFiles().isEmpty());
    }
    {
        SCOPED_TRACE("a missing folder");
        auto exporter = NewExporter();
        // Moves the vision kind to a folder the server does not have; the connection and the
        // flight-controller folder still work.
        exporter->SetDataDir(101, "/no-such-folder/");
        EXPECT_EQ(Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); }).value("ERROR_STEP_CODE").toInt(), 2);
    }
    {
        SCOPED_TRACE("no server");
        // A second server, started in its "drop" mode, takes the place of the fixture's, so the
        // exporter never gets a usable connection.
        FtpTestServer dropper;
        QTemporaryDir empty;
        ASSERT_TRUE(dropper.Start("drop", empty.path(), User(), Password()));
        auto exporter = NewExporter(dropper.Port());
        // Under the manual clock, time stands still until RetryUntil moves it, so the test does
        // not sit through the real pauses between retries.
        auto clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        std::vector<QJsonObject> replies;
        exporter->GetDataFileList(QJsonObject(), [&](const QJsonObject &r) { replies.push_back(r); });
        // The getter's retries are spaced on the clock: move it until it gives up.
        ASSERT_TRUE(RetryUntil(*clock, [&] { return !replies.empty(); }));
        ZAVClock::Install(nullptr);
        EXPECT_EQ(replies.front().value("ERROR_STEP_CODE").toInt(), 1);
        EXPECT_EQ(replies.front().value("ERROR").toString(), "failure");
    }
}

// A running export stopped halfway (the device stalls on a file): the whole-kind export answers
// its step 4 failure once, a single download pushes one "FAILURE"; neither leaves a pack, a ".DAT"
// or a half-copied file. The next export runs through the same session queue after the stopped
// transfer's late answer, so anything the stopped one still did would show by its end.
TEST_F(FlightDataExporterTest, CancelledExportsEndOnceAndLeaveNothingHalfWritten)
{
    // The server stalls when this file is fetched, which holds an export in the middle of a
    // transfer for as long as the test needs.
    WriteFile(root.path() + "/blackbox/vision/2/stall.bin", Pattern(64, 5), t0);
    struct Case
    {
        const char *name;
        int saveType; // -1: a single download of record folder 2
    };
    for (const Case &c : std::vector<Case>{{"into a pack", 0}, {"folder copy", 1}, {"single download", -1}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir target;
        auto exporter = NewExporter();
        std::vector<QJsonObject> replies;
        // The server's log keeps growing over the cases, so the wait below looks for a count above
        // this one and not for the line itself, which an earlier case may have left.
        const int stalls = server.CountLines("STALL RETR");
        if (c.saveType >= 0) {
            exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", c.saveType}, {"save_path", target.path()}},
                                      [&](const QJsonObject &r) { replies.push_back(r); });
        } else {
            ASSERT_EQ(Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); }).value("ERROR"), "success");
            exporter->DownloadDataFile(QJsonObject{{"type", 101}, {"name", "2"}, {"save_path", target.path()}},
                                       [&](const QJsonObject &r) { replies.push_back(r); });
        }
        // Drops what was pushed up to here, so the count of "FAILURE" events further down concerns
        // the cancellation and what follows it.
        events.clear();
        ASSERT_TRUE(zavtest::WaitFor([&] { return server.CountLines("STALL RETR") > stalls; }, 60000));
        EXPECT_TRUE(exporter->IsExporting());
        exporter->CancelExport();
        EXPECT_FALSE(exporter->IsExporting());
        // Checked without waiting: the cancel answers before it returns. For the single download
        // this one reply is the earlier acceptance, and the cancellation shows up as an event
        // instead.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(PacksLeft().isEmpty());

        // Without the stalling file the next export can finish. It goes to its own folder, so
        // nothing it writes can be mistaken for output of the stopped one.
        QFile::remove(root.path() + "/blackbox/vision/2/stall.bin");
        QTemporaryDir again;
        EXPECT_EQ(Await([&](auto r) {
                      exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", 1}, {"save_path", again.path()}}, r);
                  }).value("ERROR").toString(),
                  "success");
        EXPECT_EQ(Tree(again.path() + "/blackbox/vision", false), Tree(root.path() + "/blackbox/vision"));
        // Put back for the next case, which needs the stall again.
        WriteFile(root.path() + "/blackbox/vision/2/stall.bin", Pattern(64, 5), t0);

        // Looked at again after a whole further export, because a late answer of the stopped
        // transfer would have been handled by now and might have replied a second time.
        EXPECT_EQ(replies.size(), 1u);
        int failures = 0;
        // The export that ran after the cancellation ends with "SUCCESS" and is not counted, so a
        // single download must give exactly one here and a whole-kind export none.
        for (const QJsonObject &e : events)
            failures += e.value("ERROR").toString() == "FAILURE" ? 1 : 0;
        if (c.saveType >= 0) {
            EXPECT_EQ(replies.front(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 4},
                                                    {"ERROR_MESSAGE", "export cancelled"}}));
            EXPECT_EQ(failures, 0);
        } else {
            EXPECT_EQ(replies.front(), (QJsonObject{{"ERROR", "success"}}));
            EXPECT_EQ(failures, 1);
        }
        EXPECT_TRUE(PacksLeft().isEmpty());
        EXPECT_TRUE(QDir(target.path()).entryList({"*.DAT"}, QDir::Files).isEmpty());
        // What a copy kept is whole: every file there is the device's file.
        const auto copied = Tree(target.path(), false);
        const auto served = Tree(root.path(), false);
        // Files finished before the cancellation may stay, so the copy is not compared with the
        // whole tree; each file found must be served under the same path with the same content.
        // The stalled one must be missing altogether.
        for (const auto &[path, md5] : copied) {
            ASSERT_TRUE(served.count(path)) << path.toStdString();
            EXPECT_EQ(served.at(path), md5) << path.toStdString();
        }
        EXPECT_FALSE(copied.count("blackbox/vision/2/stall.bin"));
    }
}

// A newer export while one runs ends the older one first, once; an exporter that goes while
// exporting drops its pack and answers nobody.
TEST_F(FlightDataExporterTest, NewerExportSupersedesAndDestructionDropsThePack)
{
    WriteFile(root.path() + "/blackbox/vision/2/stall.bin", Pattern(64, 5), t0);
    auto exporter = NewExporter();
    std::vector<QJsonObject> first;
    exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", 0}, {"save_path", save.path()}},
                              [&](const QJsonObject &r) { first.push_back(r); });
    ASSERT_TRUE(server.WaitForLine("STALL RETR", 60000));
    // Started while the first export hangs on the stalled file. The new one cannot wait for it to
    // end, so it has to cancel it before its own work begins.
    const QJsonObject second = Await([&](auto r) {
        exporter->ExportDataFiles(QJsonObject{{"type", 100}, {"save_type", 0}, {"save_path", save.path()}}, r);
    });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.front().value("ERROR_MESSAGE").toString(), "export cancelled");
    EXPECT_EQ(second, (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}));
    // One ".DAT" from two exports: the superseded one leaves nothing, and the check below shows
    // that none of its records slipped into the newer pack.
    ASSERT_EQ(DatFiles().size(), 1);
    std::map<QString, QString> packed;
    for (const QJsonValue &v : ReadPack("inflate-pack", save.path() + "/" + DatFiles().front()))
        packed[v.toObject().value("name").toString()] = v.toObject().value("md5").toString();
    std::map<QString, QString> served;
    // All four FLY files are expected, FLY003 included; the newest file is left out of lists, not
    // out of the export of a whole kind.
    for (const auto &[path, md5] : Tree(root.path() + "/flyctrl"))
        served["/flyctrl/" + path] = md5;
    EXPECT_EQ(packed, served);

    std::vector<QJsonObject> orphan;
    // The first export already logged a stall, so the wait has to look for a further one.
    const int stalls = server.CountLines("STALL RETR");
    exporter->ExportDataFiles(QJsonObject{{"type", 101}, {"save_type", 0}, {"save_path", save.path()}},
                              [&](const QJsonObject &r) { orphan.push_back(r); });
    ASSERT_TRUE(zavtest::WaitFor([&] { return server.CountLines("STALL RETR") > stalls; }, 60000));
    // Shows that a pack exists while the export runs; without this the check after the destruction
    // would prove nothing.
    EXPECT_FALSE(PacksLeft().isEmpty());
    exporter.reset();
    // Delivers calls still queued in the event loop, which is where an answer from the destroyed
    // exporter would come from.
    QCoreApplication::processEvents();
    EXPECT_TRUE(orphan.empty());
    EXPECT_TRUE(PacksLeft().isEmpty());
    EXPECT_EQ(DatFiles().size(), 1);
}

TEST_F(FlightDataExporterTest, LogOperationsAreRefusedAndAnswered)
{
    auto exporter = NewExporter();
    using Op = std::function<void(ZAVDataExporterInterface::Reply)>;
    const QJsonObject none;
    // The number is the expected step code; 0 marks the operations that answer "FAILURE" in
    // capitals, for which just that word is compared.
    const std::vector<std::pair<Op, int>> ops = {
        {[&](auto r) { exporter->GetLogList(none, r); }, 1},
        {[&](auto r) { exporter->ExportLogList(none, r); }, 1},
        {[&](auto r) { exporter->ExportAllLog(none, r); }, 1},
        {[&](auto r) { exporter->FilterLogList(none, r); }, 0},
        {[&](auto r) { exporter->Format(none, r); }, 0},
        {[&](auto r) { exporter->ExportSpecifiedLogList(none, r); }, 0},
    };
    for (const auto &[op, step] : ops) {
        const QJsonObject reply = Await(op);
        if (step)
            EXPECT_EQ(reply, (QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", step}}));
        else
            EXPECT_EQ(reply.value("ERROR").toString(), "FAILURE");
    }
}

// The wider product line: perception records beside the flight-controller files, and the
// navigation, gimbal and RTK kinds listed on their own, newest left out.
TEST_F(FlightDataExporterTest, WiderListsOfPerceptionNavigationGimbalAndRtkData)
{
    const QString bb = root.path() + "/blackbox/";
    const auto at = [&](int steps) { return t0.addSecs(steps * 600); };
    // The pairing goes by the number in the "iosd" file. Folder 9 names FLY002 but is the newest
    // and is left out, so FLY002 stands alone; folder 8 names FLY001 and joins it; folder 7 names
    // a FLY file that does not exist and gets an entry of its own.
    WriteFile(bb + "zav_perception/9/iosd-002.txt", Pattern(12, 1), at(9));
    WriteFile(bb + "zav_perception/8/iosd-001.txt", Pattern(13, 1), at(8));
    WriteFile(bb + "zav_perception/7/iosd-009.txt", Pattern(14, 1), at(7));
    WriteFile(bb + "navigation/3/a.nav", Pattern(300, 1), at(3));
    WriteFile(bb + "navigation/2/a.nav", Pattern(200, 1), at(2));
    WriteFile(bb + "navigation/2/sub/b.nav", Pattern(22, 1), at(2));
    WriteFile(bb + "navigation/1/a.nav", Pattern(100, 1), at(1));
    // A plain file among the navigation folders. It is newer than all of them and still does not
    // appear, and folder 3 is the one left out as newest, so files do not count here.
    WriteFile(bb + "navigation/4", Pattern(4, 1), at(4));
    // The one file with the GIMBAL name is also the newest of its kind and is left out, and
    // "other.log" does not count although it is newer. The expected list is therefore empty.
    WriteFile(bb + "gimbal/GIMBAL_1.log", Pattern(10, 1), at(1));
    WriteFile(bb + "gimbal/other.log", Pattern(10, 1), at(2));
    WriteFile(bb + "RTK_c.bin", Pattern(30, 1), at(3));
    WriteFile(bb + "RTK_b.bin", Pattern(20, 1), at(2));
    WriteFile(bb + "RTK_a.bin", Pattern(10, 1), at(1));
    WriteFile(bb + "rtk/RTK_u2.bin", Pattern(21, 1), at(2));
    WriteFile(bb + "rtk/RTK_u1.bin", Pattern(11, 1), at(1));
    // As in SetUp, the folder times are set after their contents have been written, since creating
    // the files changed them.
    for (const auto &[path, steps] : std::vector<std::pair<QString, int>>{
             {"zav_perception/9", 9}, {"zav_perception/8", 8}, {"zav_perception/7", 7},
             {"navigation/3", 3}, {"navigation/2", 2}, {"navigation/1", 1}}) {
        const qint64 t = at(steps).toSecsSinceEpoch();
        struct utimbuf times{t, t};
        ASSERT_EQ(::utime(QFile::encodeName(bb + path).constData(), &times), 0);
    }
    // Builds an entry that holds a single file, dated like that file. The key differs from kind to
    // kind and is empty for the RTK files in the record root.
    const auto one = [&](int index, const QString &key, const QString &name, int size, int steps) {
        return QJsonObject{{"INDEX", index}, {"DATE", int(at(steps).toSecsSinceEpoch())},
                           {key, QJsonArray{ItemOf(name, size, at(steps))}}};
    };
    struct Case
    {
        const char *name;
        QJsonObject request;
        QJsonArray expected;
    };
    // A perception entry takes its date from its FLY file when it has one: folder 8 was changed at
    // step 8, yet its entry carries FLY001's time and comes last. Navigation folder 2 counts its
    // subfolder, 200 and 22 bytes making 222.
    const std::vector<Case> cases = {
        {"perception", QJsonObject{{"type", 1}},
         QJsonArray{QJsonObject{{"INDEX", 1}, {"DATE", int(at(7).toSecsSinceEpoch())},
                                {"FC_FILE", QJsonArray{}},
                                {"PERCEPTION_FILE", QJsonArray{ItemOf("7", 14, at(7))}}},
                    QJsonObject{{"INDEX", 2}, {"DATE", int(t0.addSecs(1800).toSecsSinceEpoch())},
                                {"FC_FILE", QJsonArray{ItemOf("FLY004.DAT", 400, t0.addSecs(1800))}},
                                {"PERCEPTION_FILE", QJsonArray{}}},
                    QJsonObject{{"INDEX", 3}, {"DATE", int(t0.addSecs(1200).toSecsSinceEpoch())},
                                {"FC_FILE", QJsonArray{ItemOf("FLY002.DAT", 200, t0.addSecs(1200))}},
                                {"PERCEPTION_FILE", QJsonArray{}}},
                    QJsonObject{{"INDEX", 4}, {"DATE", int(t0.addSecs(600).toSecsSinceEpoch())},
                                {"FC_FILE", QJsonArray{ItemOf("FLY001.DAT", 150, t0.addSecs(600))}},
                                {"PERCEPTION_FILE", QJsonArray{ItemOf("8", 13, at(8))}}}}},
        {"navigation", QJsonObject{{"type", 2}},
         QJsonArray{one(1, "NAV_FILE", "2", 222, 2), one(2, "NAV_FILE", "1", 100, 1)}},
        {"gimbal", QJsonObject{{"type", 3}}, QJsonArray{}},
        {"rtk in the record root", QJsonObject{{"type", 12}},
         QJsonArray{one(1, "", "RTK_b.bin", 20, 2), one(2, "", "RTK_a.bin", 10, 1)}},
        {"rtk receiver", QJsonObject{{"type", 7}}, QJsonArray{one(1, "RTK_UART_FILE", "RTK_u1.bin", 11, 1)}},
    };
    auto exporter = NewExporter<ZAVFtpDataExporter2>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = Await([&](auto r) { exporter->GetDataFileList(c.request, r); });
        EXPECT_EQ(reply.value("ERROR").toString(), "success");
        EXPECT_EQ(reply.value("FILE_LIST").toArray(), c.expected)
            << QJsonDocument(reply.value("FILE_LIST").toArray()).toJson().toStdString();
    }
    // Without "type" it lists vision records as the flight-data exporter does.
    auto plain = NewExporter();
    // The fixture's tree is the same for both exporters, so their replies can be compared whole,
    // error fields included.
    EXPECT_EQ(Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); }),
              Await([&](auto r) { plain->GetDataFileList(QJsonObject(), r); }));
}

// Records paired by number: every FLY file with the one vision entry "iosdNNN"; a vision link is
// sized by the movie file of the same name. Over FTP the newest FLY file is left out.
TEST_F(FlightDataExporterTest, PairedListOverFtpSizesLinksByTheirMovies)
{
    const QString state = root.path() + "/blackbox/state/";
    WriteFile(state + "iosd002/data.bin", Pattern(50, 1), t0);
    WriteFile(root.path() + "/blackbox/mov/clip.mov", Pattern(1000, 2), t0);
    // The link target is relative to the folder the link is in: two levels up from "state/iosd002"
    // is "blackbox", where "mov" lies. The size in the list is then 50 bytes of data and 1000 of
    // the movie, 1050 in all.
    ASSERT_TRUE(QFile::link("../../mov/clip.mov", state + "iosd002/clip.mov"));
    // There is no FLY009, so this entry has no partner and must not appear in the list, which is
    // built from the FLY files.
    WriteFile(state + "iosd009", Pattern(9, 3), t0);
    auto exporter = NewExporter<ZAVFtpDataExporter6>();
    exporter->SetDataDir(101, "/blackbox/state/");
    exporter->SetDataDir(103, "/blackbox/mov/");
    const QJsonObject reply = Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); });
    ASSERT_EQ(reply.value("ERROR").toString(), "success") << QJsonDocument(reply).toJson().toStdString();
    const int t = int(t0.toSecsSinceEpoch());
    // The time of "iosd002" was not set after its contents were made, so the expected date is read
    // back from the exporter's own listing; t stands in when the entry is not found, so that a
    // null pointer is not followed.
    const QJsonArray expected{
        QJsonObject{{"INDEX", 1}, {"DATE", int(t0.addSecs(1800).toSecsSinceEpoch())},
                    {"FC_FILE", QJsonArray{ItemOf("FLY004.DAT", 400, t0.addSecs(1800))}}, {"VISION_FILE", QJsonArray{}}},
        QJsonObject{{"INDEX", 2}, {"DATE", int(t0.addSecs(1200).toSecsSinceEpoch())},
                    {"FC_FILE", QJsonArray{ItemOf("FLY002.DAT", 200, t0.addSecs(1200))}},
                    {"VISION_FILE", QJsonArray{QJsonObject{{"NAME", "iosd002"}, {"SIZE", 1050},
                                                           {"DATE", exporter->FindFileInfo(101, "iosd002")
                                                                        ? int(exporter->FindFileInfo(101, "iosd002")->modify_time)
                                                                        : t}}}}},
        QJsonObject{{"INDEX", 3}, {"DATE", int(t0.addSecs(600).toSecsSinceEpoch())},
                    {"FC_FILE", QJsonArray{ItemOf("FLY001.DAT", 150, t0.addSecs(600))}}, {"VISION_FILE", QJsonArray{}}},
    };
    EXPECT_EQ(reply.value("FILE_LIST").toArray(), expected)
        << QJsonDocument(reply.value("FILE_LIST").toArray()).toJson().toStdString();

    SCOPED_TRACE("the flight-controller folder cannot be listed");
    // This exporter answers step 5 when the flight-controller folder cannot be listed.
    exporter->SetDataDir(100, "/no-such/");
    EXPECT_EQ(Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); }).value("ERROR_STEP_CODE").toInt(), 5);
}

// The disk twin lists the flight-controller files of the controller's disk (name order, so the
// smallest name is left out) and copies a chosen file into the pack under its file name.
TEST_F(FlightDataExporterTest, DiskTwinListsAndCopiesTheControllerDisk)
{
    QTemporaryDir disk;
    // The times run against the names on purpose: FLY001 has the latest time and the smallest
    // name. Its absence from the list below shows that the name decides here, not the time.
    WriteFile(disk.path() + "/FLY001.DAT", Pattern(111, 1), t0.addSecs(3000));
    WriteFile(disk.path() + "/FLY002.DAT", Pattern(2500, 2), t0.addSecs(1000));
    WriteFile(disk.path() + "/FLY003.DAT", Pattern(333, 3), t0.addSecs(2000));
    WriteFile(disk.path() + "/notes.txt", Pattern(3, 3), t0);
    auto exporter = NewExporter<ZAVFtpDataExporter3>();
    // Kind 100 now points to a folder on the local disk, while the other two kinds stay on the FTP
    // server. Their folders are created empty so that listing them succeeds.
    exporter->SetDataDir(100, disk.path() + "/");
    exporter->SetDataDir(101, "/blackbox/state/");
    exporter->SetDataDir(103, "/blackbox/mov/");
    QDir(root.path()).mkpath("blackbox/state");
    QDir(root.path()).mkpath("blackbox/mov");
    const QJsonObject reply = Await([&](auto r) { exporter->GetDataFileList(QJsonObject(), r); });
    ASSERT_EQ(reply.value("ERROR").toString(), "success") << QJsonDocument(reply).toJson().toStdString();
    QStringList order;
    // Takes the name of the first FLY file in each entry. The names come in falling order, and
    // "notes.txt" is not among them.
    for (const QJsonValue &g : reply.value("FILE_LIST").toArray())
        order << g.toObject().value("FC_FILE").toArray().at(0).toObject().value("NAME").toString();
    EXPECT_EQ(order, (QStringList{"FLY003.DAT", "FLY002.DAT"}));

    events.clear();
    EXPECT_EQ(Await([&](auto r) {
                  exporter->DownloadDataFile(QJsonObject{{"type", 100}, {"name", "FLY002.DAT"}, {"save_path", save.path()}}, r);
              }),
              (QJsonObject{{"ERROR", "success"}}));
    ASSERT_TRUE(AwaitEvent("SUCCESS"));
    EXPECT_TRUE(StagedLeft().isEmpty());
    // The closing event of a disk copy has no "PROGRESS" key, unlike the final event of an export
    // of a whole kind, and the whole object is compared.
    EXPECT_EQ(events.back(), (QJsonObject{{"EVENT", "download_data_file_progress"}, {"ERROR", "SUCCESS"}}));
    EXPECT_EQ(Await([&](auto r) { exporter->CompressDataFile(r); }).value("ERROR").toString(), "success");
    ASSERT_EQ(DatFiles().size(), 1);
    const QJsonArray records = ReadPack("inflate-pack", save.path() + "/" + DatFiles().front());
    ASSERT_EQ(records.size(), 1);
    // The record is named by the bare file name; files fetched over FTP are recorded under their
    // full remote path.
    EXPECT_EQ(records[0].toObject().value("name").toString(), "FLY002.DAT");
    EXPECT_EQ(records[0].toObject().value("md5").toString(), Md5(Pattern(2500, 2)));

    SCOPED_TRACE("no FTP connection: the disk file is not copied");
    // Points the exporter at port 1 in place of the fixture's server. The file wanted is on the
    // local disk, yet the download still needs a connection and fails without one.
    auto offline = NewExporter<ZAVFtpDataExporter3>(1);
    events.clear();
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    std::vector<QJsonObject> replies;
    offline->DownloadDataFile(QJsonObject{{"type", 100}, {"name", "FLY002.DAT"}, {"save_path", save.path()}},
                              [&](const QJsonObject &r) { replies.push_back(r); });
    ASSERT_TRUE(RetryUntil(*clock, [&] { return !events.empty(); }));
    ZAVClock::Install(nullptr);
    // The download was accepted with one reply before the connection failed, so the failure is
    // reported as an event and not by a second reply.
    EXPECT_EQ(replies, (std::vector<QJsonObject>{QJsonObject{{"ERROR", "success"}}}));
    EXPECT_EQ(events.back().value("ERROR").toString(), "FAILURE");
}

} // namespace
