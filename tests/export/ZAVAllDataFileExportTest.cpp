// The one-click view's whole-folder export against the scripted FTP server (ftp_server.py) serving
// a device-like system log folder made here: the named logs, awkward names ("-rf", ";", "$(...)",
// Unicode, spaces), nested folders, a file still being written (".tmp") and a link. Packs are read
// back with the Python reader, copies compared with the served tree file by file.
#include "ExportTestUtil.h"
#include "ZAVAllDataFileExport.h"
#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVFlightRecordList.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

namespace {

using namespace exporttest;

const QString kLogFolder = "/upgrade/zav/log/";

class AllDataFileExportTest : public exporttest::ServedTreeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid() && save.isValid());
        const QString log = root.path() + kLogFolder;
        int seed = 0;
        for (const QString &name : ZAVFlightRecordList::NamedLogs()) {
            ++seed;
            WriteFile(log + name, Pattern(300 + seed, seed));
        }
        WriteFile(log + "Ünï cødé -rf;.log", Pattern(4000, 11));
        WriteFile(log + "sub dir/inner;rm -rf.txt", Pattern(70000, 12));
        WriteFile(log + "sub dir/deeper/$(echo x).bin", Pattern(17, 13));
        WriteFile(log + "writing.tmp", Pattern(999, 14));
        ASSERT_TRUE(QFile::link("fatal.log", log + "latest.log"));
        for (int i = 1; i <= 4; ++i)
            WriteFile(root.path() + QString("/quarter/q%1.bin").arg(i), Pattern(250, i));
        ASSERT_TRUE(server.Start("serve", root.path(), User(), Password()));
        getter = NewGetter(server.Port());
    }

    void TearDown() override { ZAVClock::Install(nullptr); }

    std::shared_ptr<ZAVFtpFileGetter> NewGetter(int port)
    {
        auto g = std::make_shared<ZAVFtpFileGetter>();
        g->SetHost("127.0.0.1");
        g->SetPort(port);
        g->SetUserAndPassword(User(), Password());
        return g;
    }

    // The one-click exporter's folder table, as far as these tests use it.
    std::unique_ptr<ZAVAllDataFileExport> NewExport()
    {
        auto e = std::make_unique<ZAVAllDataFileExport>([this](int code) { return folders.count(code) ? folders[code] : QString(); });
        QObject::connect(e.get(), &ZAVAllDataFileExport::PushData, [this](QJsonObject o) { events.push_back(o); });
        return e;
    }

    QJsonObject Run(ZAVAllDataFileExport &e, const QJsonObject &request, bool namedLogs)
    {
        std::vector<QJsonObject> replies;
        events.clear();
        e.ExportAllDataFile(getter, request, namedLogs, [&](const QJsonObject &r) { replies.push_back(r); });
        EXPECT_TRUE(zavtest::WaitFor([&] { return !replies.empty(); }, 60000));
        zavtest::Flush(&e);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? QJsonObject() : replies.front();
    }

    static QJsonObject Request(int saveType, const QString &savePath, int type = 12)
    {
        QJsonObject r{{"save_path", savePath}, {"save_type", saveType}};
        if (type >= 0)
            r.insert("type", type);
        return r;
    }

    std::vector<int> Percentages() const
    {
        std::vector<int> out;
        for (const QJsonObject &e : events)
            if (!e.contains("ERROR"))
                out.push_back(e.value("PROGRESS").toInt());
        return out;
    }

    std::shared_ptr<ZAVFtpFileGetter> getter;
    std::map<int, QString> folders{{12, kLogFolder}, {16, kLogFolder}, {100, "/flyctrl/"}, {20, "/quarter/"},
                                   {21, "/no-such/"}, {22, "/odd/"}};
};

const QJsonObject kFetched{{"EVENT", "download_data_file_progress"}, {"PROGRESS", 100}, {"ERROR", "SUCCESS"}};

// The system log folder into a pack or a folder copy, with and without the named-logs rule: the
// result holds exactly the device's files (the ".tmp" left out, the link read through, the named
// logs left out under the rule), every pack record marked 0xA2, progress below 100 and never
// backwards, then one "fetched" event, then the one answer.
TEST_F(AllDataFileExportTest, SystemLogFolderArrivesWhole)
{
    struct Case
    {
        const char *name;
        int saveType;
        bool namedLogs;
    };
    for (const Case &c : std::vector<Case>{{"pack", 0, false}, {"pack, named logs left out", 0, true},
                                           {"copy", 2, false}, {"copy, named logs left out", 1, true}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        auto e = NewExport();
        // The save path as the front end may write it: no trailing separator.
        const QJsonObject reply = Run(*e, Request(c.saveType, out.path()), c.namedLogs);
        EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}, {"ERROR_CODE", QJsonObject{{"error_code", 0}}}}));
        const auto served = Tree(root.path() + kLogFolder, true, c.namedLogs ? ZAVFlightRecordList::NamedLogs() : QStringList());
        const QStringList dats = QDir(out.path()).entryList({"*.DAT"}, QDir::Files);
        if (c.saveType == 0) {
            ASSERT_EQ(dats.size(), 1);
            std::map<QString, QString> packed;
            for (const QJsonValue &v : ReadPack("inflate-pack", out.path() + "/" + dats.front())) {
                const QJsonObject r = v.toObject();
                EXPECT_EQ(r.value("mark").toInt(), 0xA2);
                EXPECT_TRUE(r.value("check_ok").toBool() && r.value("digest_ok").toBool());
                ASSERT_TRUE(r.value("name").toString().startsWith(kLogFolder));
                packed[r.value("name").toString().mid(kLogFolder.size())] = r.value("md5").toString();
            }
            EXPECT_EQ(packed, served);
        } else {
            EXPECT_TRUE(dats.isEmpty());
            EXPECT_EQ(Tree(out.path() + kLogFolder), served);
            EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"upgrade"});
        }
        EXPECT_TRUE(PacksLeft().isEmpty());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), kFetched);
        int last = -1;
        for (int p : Percentages()) {
            EXPECT_GT(p, last);
            EXPECT_LE(p, 99);
            last = p;
        }
        EXPECT_NE(e->Listing(), nullptr);
    }
}

// Progress is the bytes of finished files against the sized total: four files of 250 bytes give
// 25, 50, 75 and then 99 until the "fetched" event; a named log beside them counts in the total
// but is never done, so the same files give 20 to 80.
TEST_F(AllDataFileExportTest, ProgressIsDoneBytesAgainstTheSizedTotal)
{
    struct Case
    {
        const char *name;
        bool withNamedLog;
        std::vector<int> expected;
    };
    for (const Case &c : std::vector<Case>{{"four quarters", false, {25, 50, 75, 99}},
                                           {"a named log in the total", true, {20, 40, 60, 80}}}) {
        SCOPED_TRACE(c.name);
        if (c.withNamedLog)
            WriteFile(root.path() + "/quarter/kmsg.log", Pattern(250, 9));
        auto e = NewExport();
        const QJsonObject reply = Run(*e, Request(0, save.path(), 20), c.withNamedLog);
        EXPECT_EQ(reply.value("ERROR").toString(), "success");
        EXPECT_EQ(Percentages(), c.expected);
        EXPECT_EQ(events.back(), kFetched);
    }
}

// Every failure answers once with its step and the failed step's own codes, and leaves no pack,
// no ".DAT" and nothing outside the save folder.
TEST_F(AllDataFileExportTest, FailuresAnswerTheirStepAndLeaveNothing)
{
    WriteFile(root.path() + "/flyctrl/FLY001.DAT", Pattern(500, 1));
    WriteFile(root.path() + "/flyctrl/drop.DAT", Pattern(10, 2));
    // The hostile listing ("odd") names files that try to leave their folder; the good ones exist.
    WriteFile(root.path() + "/odd/good.DAT", Pattern(5, 3));
    QDir(root.path()).mkpath("odd/sub");
    WriteFile(root.path() + "/escape.DAT", Pattern(3, 4));
    struct Case
    {
        const char *name;
        QJsonObject request;
        QJsonObject expected; // the members the answer must hold
        bool connects;
    };
    const QString inner = save.path() + "/inner";
    const std::vector<Case> cases = {
        {"no folder type (dir other than SYSTEM)", Request(0, inner, -1),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 2}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 2}}, false},
        {"a type without a folder", Request(1, inner, 77),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 2}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 2}}, false},
        {"a missing folder", Request(0, inner, 21),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 2}, {"ERROR_TYPE_CODE", 5}, {"ERROR_SUB_CODE", 7}}, true},
        {"a file that drops the connection, into a pack", Request(0, inner, 100),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 4}, {"ERROR_TYPE_CODE", 5}}, true},
        {"a file that drops the connection, copied", Request(1, inner, 100),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 4}, {"ERROR_TYPE_CODE", 5}}, true},
        // Names that leave their folder are dropped from the listing; the link to a file outside
        // the server's tree cannot be fetched.
        {"a hostile listing, copied", Request(1, inner, 22),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 4}, {"ERROR_TYPE_CODE", 5}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto e = NewExport();
        const int connects = server.CountLines("CONNECT");
        const QJsonObject reply = Run(*e, c.request, false);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(reply.value(it.key()), it.value()) << it.key().toStdString() << " in "
                                                         << QJsonDocument(reply).toJson().toStdString();
        EXPECT_EQ(server.CountLines("CONNECT") > connects, c.connects);
        EXPECT_TRUE(PacksLeft().isEmpty());
        EXPECT_TRUE(DatFiles().isEmpty());
        EXPECT_TRUE(QDir(inner).entryList({"*.DAT"}, QDir::Files).isEmpty());
        for (const QJsonObject &ev : events)
            EXPECT_NE(ev, kFetched);
        // Nothing lands beside the save folder, whatever the names said.
        EXPECT_EQ(QDir(save.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QDir(inner).exists() ? QStringList{"inner"} : QStringList());
        // What a copy kept is whole: every file there is the device's file.
        const auto served = Tree(root.path());
        for (const auto &[path, md5] : Tree(inner)) {
            ASSERT_TRUE(served.count(path)) << path.toStdString();
            EXPECT_EQ(served.at(path), md5);
        }
    }

    SCOPED_TRACE("no session: the getter's retries run on the clock until it gives up");
    FtpTestServer dropper;
    QTemporaryDir empty;
    ASSERT_TRUE(dropper.Start("drop", empty.path(), User(), Password()));
    getter = NewGetter(dropper.Port());
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    auto e = NewExport();
    std::vector<QJsonObject> replies;
    e->ExportAllDataFile(getter, Request(0, save.path()), false, [&](const QJsonObject &r) { replies.push_back(r); });
    ASSERT_TRUE(RetryUntil(*clock, [&] { return !replies.empty(); }));
    ZAVClock::Install(nullptr);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front().value("ERROR_STEP_CODE").toInt(), 1);
    EXPECT_EQ(replies.front().value("ERROR_TYPE_CODE").toInt(), 5);
    EXPECT_TRUE(PacksLeft().isEmpty());
}

// A stopped export (the device stalls on a file) answers its step 4 failure once and drops its
// pack; a newer export on the same session then runs clean (its requests queue behind the stopped
// transfer's late answer, so anything the stopped one still did would show by then). An export
// whose owner goes answers nobody and leaves no pack.
TEST_F(AllDataFileExportTest, StoppedExportEndsOnceAndDropsItsPack)
{
    // Files are fetched newest first: the stalled one is made the oldest, so the others are in
    // the pack by the time the device stalls on it.
    WriteFile(root.path() + kLogFolder + "stall.log", Pattern(64, 5),
              QFileInfo(root.path() + kLogFolder + "fatal.log").lastModified().addDays(-1));
    auto e = NewExport();
    std::vector<QJsonObject> replies;
    e->ExportAllDataFile(getter, Request(0, save.path()), false, [&](const QJsonObject &r) { replies.push_back(r); });
    ASSERT_TRUE(server.WaitForLine("STALL RETR", 60000));
    EXPECT_TRUE(e->IsRunning());
    EXPECT_FALSE(PacksLeft().isEmpty());
    EXPECT_TRUE(e->Cancel());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_STEP_CODE", 4}, {"ERROR_MESSAGE", "export cancelled"}}));
    EXPECT_TRUE(PacksLeft().isEmpty());

    QFile::remove(root.path() + kLogFolder + "stall.log");
    const QJsonObject again = Run(*e, Request(0, save.path(), 20), false);
    EXPECT_EQ(again.value("ERROR").toString(), "success");
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(DatFiles().size(), 1);
    EXPECT_TRUE(PacksLeft().isEmpty());

    WriteFile(root.path() + "/quarter/stall.bin", Pattern(64, 5));
    const int stalls = server.CountLines("STALL RETR");
    std::vector<QJsonObject> orphan;
    e->ExportAllDataFile(getter, Request(0, save.path(), 20), false, [&](const QJsonObject &r) { orphan.push_back(r); });
    ASSERT_TRUE(zavtest::WaitFor([&] { return server.CountLines("STALL RETR") > stalls; }, 60000));
    e.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(orphan.empty());
    EXPECT_TRUE(PacksLeft().isEmpty());
    EXPECT_EQ(DatFiles().size(), 1);
}

} // namespace
