#include "ExportTestUtil.h"
#include "FtpTestServer.h"
#include "ZAVClock.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVTestUtil.h"
#include "ZAVTimer.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using exporttest::Password;
using exporttest::Pattern;
using exporttest::User;
using exporttest::WriteFile;

QJsonObject FtpError(int sub)
{
    return QJsonObject{{"ERROR_TYPE_CODE", 5}, {"ERROR_SUB_CODE", sub}};
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Whether this process holds a descriptor open on the file (the kernel's list of them).
bool IsOpenHere(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QFileInfoList fds = QDir("/proc/self/fd").entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo &fd : fds) {
        if (!canonical.isEmpty() && fd.symLinkTarget() == canonical)
            return true;
    }
    return false;
}

// Everything in a folder, hidden files too (a partial download would be one).
QStringList Entries(const QString &folder)
{
    QStringList all = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    all.sort();
    return all;
}

// A server with a small tree: data/ with two record files a minute apart, a sub-folder and a
// link that points out of the served root.
class FtpGetterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        base = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), Qt::UTC).addSecs(-3600);
        WriteFile(root.path() + "/data/FLY001.DAT", Pattern(3000, 1), base);
        WriteFile(root.path() + "/data/FLY002.DAT", Pattern(70000, 2), base.addSecs(120));
        WriteFile(root.path() + "/data/sub/inner.DAT", Pattern(10, 3), base.addSecs(60));
        WriteFile(root.path() + "/data/stall.bin", Pattern(100, 4));
        WriteFile(root.path() + "/data/drop.bin", Pattern(100, 5));
        WriteFile(outside.path() + "/secret.txt", "secret");
        QFile::link(outside.path() + "/secret.txt", root.path() + "/data/link.DAT");
        QDir(root.path()).mkpath("odd");
        QDir(root.path()).mkpath("stall");
        QDir(root.path()).mkpath("big1000");
        ASSERT_TRUE(server.Start("serve", root.path(), User(), Password()));
    }

    void TearDown() override { ZAVClock::Install(nullptr); }

    std::unique_ptr<ZAVFtpFileGetter> NewGetter(const QString &password = Password())
    {
        auto getter = std::make_unique<ZAVFtpFileGetter>();
        getter->SetHost("127.0.0.1");
        getter->SetPort(server.Port());
        getter->SetUserAndPassword(User(), password);
        return getter;
    }

    void Connect(ZAVFtpFileGetter &getter)
    {
        bool done = false, ok = false;
        getter.ConnectFtp([&](bool result, QJsonObject) { done = true; ok = result; });
        ASSERT_TRUE(zavtest::WaitFor([&] { return done; }));
        ASSERT_TRUE(ok);
    }

    QTemporaryDir root;
    QTemporaryDir outside;
    QTemporaryDir local;
    QDateTime base;
    FtpTestServer server;
};

TEST_F(FtpGetterTest, ListsNewestFirstAndReportsMissingFolders)
{
    auto getter = NewGetter();
    Connect(*getter);

    ZAVFtpFileGetter::FileList list;
    bool done = false, ok = false;
    QJsonObject error;
    getter->ListPath("/data", list, [&](bool result, QJsonObject e) { done = true; ok = result; error = e; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return done; }));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(list);
    std::vector<QString> names;
    for (const auto &e : *list)
        names.push_back(e.name);
    ASSERT_EQ(names.size(), 6u) << names.size();
    // Newest first: FLY002 (base + 2 min), sub (its mtime is now-ish), ...
    EXPECT_EQ(list->front().modify_time >= list->back().modify_time, true);
    for (size_t i = 1; i < list->size(); ++i)
        EXPECT_GE(list->at(i - 1).modify_time, list->at(i).modify_time);
    std::map<QString, tagFTP_FILE_INFO> byName;
    for (const auto &e : *list)
        byName[e.name] = e;
    EXPECT_EQ(byName["FLY002.DAT"].size, 70000);
    EXPECT_EQ(byName["FLY002.DAT"].type, tagFTP_FILE_INFO::File);
    EXPECT_EQ(byName["FLY002.DAT"].modify_time, uint32_t(base.addSecs(120).toSecsSinceEpoch()));
    EXPECT_EQ(byName["FLY001.DAT"].modify_time, uint32_t(base.toSecsSinceEpoch()));
    EXPECT_EQ(byName["sub"].type, tagFTP_FILE_INFO::Folder);
    EXPECT_EQ(byName["sub"].size, 0);
    EXPECT_EQ(byName["link.DAT"].type, tagFTP_FILE_INFO::SymLink);
    EXPECT_EQ(byName["link.DAT"].link_name, outside.path() + "/secret.txt");

    done = false;
    getter->ListPath("/no/such/folder", list, [&](bool result, QJsonObject e) { done = true; ok = result; error = e; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return done; }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, FtpError(7));
    EXPECT_TRUE(list->empty());

    // Junk lines of a listing are dropped, and so are entries whose names are not plain names in
    // their folder; the rest comes through.
    done = false;
    getter->ListPath("/odd", list, [&](bool result, QJsonObject e) { done = true; ok = result; error = e; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return done; }));
    EXPECT_TRUE(ok);
    QStringList odd;
    for (const auto &e : *list)
        odd << e.name;
    odd.sort();
    EXPECT_EQ(odd, (QStringList{"good.DAT", "link.DAT", "sub"}));

    // A long listing whose every tenth line repeats the one before: each entry once, as a listing
    // and as a walk.
    done = false;
    getter->ListPath("/big1000", list, [&](bool result, QJsonObject e) { done = true; ok = result; error = e; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return done; }));
    EXPECT_TRUE(ok);
    QSet<QString> unique;
    for (const auto &e : *list)
        unique.insert(e.name);
    EXPECT_EQ(list->size(), 900u);
    EXPECT_EQ(unique.size(), 900);
    EXPECT_EQ(list->front().name, "F0000998.DAT");
    tagFTP_FILE_INFO big;
    big.name = "/big1000/";
    int walked = 0;
    getter->GetPathInfoRecurring(big, nullptr, [&](bool, QJsonObject) { ++walked; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return walked > 0; }));
    ASSERT_TRUE(big.children);
    EXPECT_EQ(big.children->size(), 900u);

    bool closed = false;
    getter->CloseFtp([&] { closed = true; });
    EXPECT_TRUE(zavtest::WaitFor([&] { return closed; }));
}

TEST_F(FtpGetterTest, WalksTreesAndDownloadsThemWithoutFollowingLinks)
{
    auto getter = NewGetter();
    Connect(*getter);

    tagFTP_FILE_INFO rootEntry;
    rootEntry.name = "/data/";
    rootEntry.type = tagFTP_FILE_INFO::Folder;
    QStringList seen;
    int doneCount = 0;
    getter->GetPathInfoRecurring(rootEntry, [&](tagFTP_FILE_INFO e) { seen << e.name; },
                                 [&](bool ok, QJsonObject) { EXPECT_TRUE(ok); ++doneCount; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return doneCount == 1; }));
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"FLY001.DAT", "FLY002.DAT", "drop.bin", "inner.DAT", "stall.bin", "sub/"}));
    ASSERT_TRUE(rootEntry.children);
    for (const auto &child : *rootEntry.children)
        EXPECT_NE(child.type, tagFTP_FILE_INFO::SymLink) << child.name.toStdString();

    // Download the tree without the two fault files: every block and every file end once.
    auto kept = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    for (const auto &child : *rootEntry.children) {
        if (!child.name.startsWith("stall") && !child.name.startsWith("drop"))
            kept->push_back(child);
    }
    rootEntry.children = kept;
    std::map<QString, QByteArray> got;
    std::map<QString, QByteArray> digests;
    QStringList filesDone;
    int finished = 0;
    getter->DownloadFileRecurring(rootEntry, [&](QString path, QByteArray block) { got[path] += block; },
                                  [&](bool ok, QString path, qint64, ZAVPendingMd5 md5) {
                                      EXPECT_TRUE(ok);
                                      filesDone << path;
                                      digests[path] = md5.Value();
                                  },
                                  [&](bool ok) { EXPECT_TRUE(ok); ++finished; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return finished == 1; }, 20000));
    filesDone.sort();
    EXPECT_EQ(filesDone, (QStringList{"/data/FLY001.DAT", "/data/FLY002.DAT", "/data/sub/inner.DAT"}));
    EXPECT_EQ(got["/data/FLY001.DAT"], Pattern(3000, 1));
    EXPECT_EQ(got["/data/FLY002.DAT"], Pattern(70000, 2));
    EXPECT_EQ(got["/data/sub/inner.DAT"], Pattern(10, 3));
    // Each file's end carries the digest of exactly the bytes its blocks delivered.
    for (const auto &[path, bytes] : got)
        EXPECT_EQ(QString::fromLatin1(digests[path].toHex()), exporttest::Md5(bytes)) << path.toStdString();

    // A malformed listing inside a walk: junk, links and names that leave the folder are dropped,
    // the sub-folder that cannot be listed is only logged, and the walk ends once.
    tagFTP_FILE_INFO odd;
    odd.name = "/odd/";
    QStringList oddSeen;
    int oddDone = 0;
    getter->GetPathInfoRecurring(odd, [&](tagFTP_FILE_INFO e) { oddSeen << e.name; },
                                 [&](bool ok, QJsonObject) { EXPECT_TRUE(ok); ++oddDone; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return oddDone > 0; }));
    // Commands finish in order: once a command queued behind the walk is answered, anything the
    // walk still had queued has ended too.
    bool noop = false;
    getter->SendRawCommand("NOOP", [&](bool, QJsonObject) { noop = true; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return noop; }));
    EXPECT_EQ(oddDone, 1);
    oddSeen.sort();
    EXPECT_EQ(oddSeen, (QStringList{"good.DAT", "sub/"}));

    // A file entry is filled in from a listing of that one name.
    tagFTP_FILE_INFO file;
    file.name = "/data/FLY001.DAT";
    file.type = tagFTP_FILE_INFO::File;
    std::vector<tagFTP_FILE_INFO> entries;
    int listed = 0;
    getter->GetPathInfoRecurring(file, [&](tagFTP_FILE_INFO e) { entries.push_back(e); },
                                 [&](bool ok, QJsonObject) { EXPECT_TRUE(ok); ++listed; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return listed == 1; }));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 3000);

    // A file whose transfer breaks off ends failed, without a digest.
    tagFTP_FILE_INFO dropped;
    dropped.name = "/data/drop.bin";
    dropped.type = tagFTP_FILE_INFO::File;
    int droppedEnds = 0;
    bool droppedOk = true;
    QByteArray droppedDigest("unset");
    getter->DownloadFileRecurring(dropped, nullptr,
                                  [&](bool ok, QString, qint64, ZAVPendingMd5 md5) {
                                      droppedOk = ok;
                                      droppedDigest = md5.Value();
                                  },
                                  [&](bool) { ++droppedEnds; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return droppedEnds == 1; }, 20000));
    EXPECT_FALSE(droppedOk);
    EXPECT_TRUE(droppedDigest.isEmpty());
}

TEST_F(FtpGetterTest, DownloadsToLocalFilesAndReportsEachFailureOnce)
{
    auto getter = NewGetter();
    Connect(*getter);

    struct Case
    {
        const char *remote;
        QString local;
        bool ok;
        QJsonObject error;
    };
    const std::vector<Case> cases = {
        {"/data/FLY002.DAT", local.path() + "/a.DAT", true, {}},
        {"/data/missing.DAT", local.path() + "/b.DAT", false, FtpError(8)},
        {"/data/drop.bin", local.path() + "/c.DAT", false, FtpError(8)},
        {"/data/FLY001.DAT", local.path() + "/after-drop.DAT", true, {}},
    };
    for (const Case &c : cases) {
        int ends = 0;
        bool ok = false;
        qint64 lastProgress = -1;
        QJsonObject error;
        getter->DownloadFileToLocal(c.remote, c.local, [&](bool finished, qint64 value, QJsonObject e) {
            if (!finished && value >= 0) {
                EXPECT_GE(value, lastProgress);
                lastProgress = value;
                return;
            }
            ++ends;
            ok = finished;
            error = e;
        });
        ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; })) << c.remote;
        QCoreApplication::processEvents();
        EXPECT_EQ(ends, 1) << c.remote;
        EXPECT_EQ(ok, c.ok) << c.remote;
        EXPECT_EQ(error, c.error) << c.remote;
        // A finished download's file is closed at its end, not when the next one starts; a failed
        // one leaves nothing under its name.
        EXPECT_EQ(QFileInfo::exists(c.local), c.ok) << c.remote;
        if (c.ok) {
            EXPECT_FALSE(IsOpenHere(c.local)) << c.remote;
        }
    }
    EXPECT_EQ(ReadFile(local.path() + "/a.DAT"), Pattern(70000, 2));
    EXPECT_EQ(ReadFile(local.path() + "/after-drop.DAT"), Pattern(3000, 1));
    EXPECT_EQ(Entries(local.path()), (QStringList{"a.DAT", "after-drop.DAT"}));

    // A download onto a name that holds a file replaces it only once the whole file has come.
    WriteFile(local.path() + "/a.DAT", "older");
    bool replaced = false;
    getter->DownloadFileToLocal("/data/FLY001.DAT", local.path() + "/a.DAT", [&](bool finished, qint64, QJsonObject) {
        replaced = finished;
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return replaced; }));
    EXPECT_EQ(ReadFile(local.path() + "/a.DAT"), Pattern(3000, 1));
    EXPECT_FALSE(IsOpenHere(local.path() + "/a.DAT"));

    // A local file that cannot be made is reported before the call returns.
    bool answered = false;
    QJsonObject error;
    getter->DownloadFileToLocal("/data/FLY001.DAT", local.path() + "/no/such/dir/x", [&](bool, qint64, QJsonObject e) {
        answered = true;
        error = e;
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(error, FtpError(2));

    // Into memory: the blocks add up to the file.
    QByteArray memory;
    bool end = false;
    getter->DownloadFile("/data/FLY002.DAT", [&](bool finished, qint64 value, QByteArray data, QJsonObject) {
        if (!finished && value >= 0)
            memory += data;
        else
            end = finished;
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return end; }));
    EXPECT_EQ(memory, Pattern(70000, 2));
}

TEST_F(FtpGetterTest, UploadsAndRunsRawCommands)
{
    auto getter = NewGetter();
    Connect(*getter);

    QBuffer device;
    device.setData(Pattern(300000, 9));
    device.open(QIODevice::ReadOnly);
    std::vector<int> progress;
    int ends = 0;
    bool ok = false;
    QJsonObject error;
    getter->PutFile(&device, "/data/up.bin", [&](bool result, int value, QJsonObject e) {
        if (!result && value >= 0) {
            progress.push_back(value);
            return;
        }
        ++ends;
        ok = result;
        error = e;
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(error, FtpError(9));
    EXPECT_EQ(ReadFile(root.path() + "/data/up.bin"), Pattern(300000, 9));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // 100 once, last, when the server has answered for the whole file.
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 1);

    auto raw = [&](const QString &command) {
        bool got = false;
        QJsonObject reply;
        getter->SendRawCommand(command, [&](bool, QJsonObject r) { got = true; reply = r; });
        EXPECT_TRUE(zavtest::WaitFor([&] { return got; })) << command.toStdString();
        return reply.value("data").toString();
    };
    raw("MKD /data/newdir");
    EXPECT_TRUE(QFileInfo(root.path() + "/data/newdir").isDir());
    raw("RNFR /data/up.bin");
    raw("RNTO /data/renamed.bin");
    EXPECT_TRUE(QFileInfo::exists(root.path() + "/data/renamed.bin"));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/data/up.bin"));
    raw("DELE /data/renamed.bin");
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/data/renamed.bin"));
    // The reply text comes without its surrounding quotes; a refusal is a reply like any other.
    EXPECT_TRUE(raw("PWD").startsWith("/\" is the current directory")) << raw("PWD").toStdString();
    EXPECT_FALSE(raw("DELE /data/nothing-here").isEmpty());
}

// Bytes the connection has taken are not bytes the server has read: a server that reads nothing
// of an upload sees its progress stop short of 100.
TEST_F(FtpGetterTest, UploadProgressStopsShortOf100UntilTheServerHasTheFile)
{
    auto getter = NewGetter();
    Connect(*getter);
    QBuffer device;
    device.setData(Pattern(4000, 7));
    device.open(QIODevice::ReadOnly);
    int top = -1;
    int ends = 0;
    getter->PutFile(&device, "/data/stall-progress.up", [&](bool ok, int value, QJsonObject) {
        if (!ok && value >= 0)
            top = std::max(top, value);
        else
            ++ends;
    });
    ASSERT_TRUE(server.WaitForLine("STALL STOR stall-progress.up"));
    // The 4000 bytes fit the connection's buffers: all of them leave the client.
    ASSERT_TRUE(zavtest::WaitFor([&] { return top >= 99; }));
    ASSERT_TRUE(zavtest::Flush(getter.get()));
    EXPECT_EQ(top, 99);
    EXPECT_EQ(ends, 0);
    getter->AbortCurrent();
    ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; }));
    EXPECT_EQ(top, 99);
}

// A getter given no account logs in as "anonymous", as a device's upload server expects (an
// empty USER is refused by such servers).
TEST(FtpGetterAnonymousTest, NoAccountIsTheAnonymousLogin)
{
    QTemporaryDir root;
    FtpTestServer server;
    ASSERT_TRUE(server.Start("serve", root.path(), "anonymous-write", ""));
    ZAVFtpFileGetter getter;
    getter.SetHost("127.0.0.1");
    getter.SetPort(server.Port());
    bool done = false, ok = false;
    getter.ConnectFtp([&](bool result, QJsonObject) { done = true; ok = result; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return done; }, 60000));
    ASSERT_TRUE(ok);
    QBuffer device;
    device.setData(Pattern(2000, 3));
    device.open(QIODevice::ReadOnly);
    bool finished = false;
    int ends = 0;
    getter.PutFile(&device, "pack.tar", [&](bool result, int value, QJsonObject) {
        if (result || value < 0) {
            ++ends;
            finished = result;
        }
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; }));
    EXPECT_TRUE(finished);
    EXPECT_EQ(ReadFile(root.path() + "/pack.tar"), Pattern(2000, 3));
}

TEST(FtpGetterCloseTest, ClosingAGetterThatNeverConnectedAnswersAtOnce)
{
    ZAVFtpFileGetter getter;
    bool closed = false;
    getter.CloseFtp([&] { closed = true; });
    EXPECT_TRUE(closed);
}

// Guard times run on the manual clock: the tests move it and the server's own events tell them
// when the client has reached the point they test.
class FtpGuardTest : public FtpGetterTest
{
protected:
    void SetUp() override
    {
        FtpGetterTest::SetUp();
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
    }
    // Moves the clock on by step each time the getter waits on it (a timer of its due within the
    // step: a retry, an answer's delay), until pred holds.
    bool Pump(const std::function<bool()> &pred, int64_t stepMs, int rounds = 200)
    {
        const auto waitsOnClock = [stepMs] {
            const int64_t due = ZAVTimerService::Instance().NextDueInMs();
            return due >= 0 && due <= stepMs;
        };
        for (int i = 0; i < rounds; ++i) {
            if (!zavtest::WaitFor([&] { return pred() || waitsOnClock(); }))
                return false;
            if (pred())
                return true;
            clock->AdvanceMs(stepMs);
        }
        return pred();
    }
    // Moves the clock on by totalMs in steps of stepMs, handling what the getter was posted after
    // each step, for a test that shows nothing more happens.
    void Quiet(QObject *getter, int64_t totalMs, int64_t stepMs = 1000)
    {
        for (int64_t moved = 0; moved < totalMs; moved += stepMs) {
            clock->AdvanceMs(stepMs);
            ASSERT_TRUE(zavtest::Flush(getter));
        }
    }
    std::shared_ptr<ZAVManualClock> clock;
};

TEST_F(FtpGuardTest, RefusedLoginsAndDroppedConnectionsAreRetriedFiveTimesThenReportedOnce)
{
    FtpTestServer dropper;
    ASSERT_TRUE(dropper.Start("drop", root.path(), User(), Password()));
    struct Case
    {
        const char *what;
        FtpTestServer *peer;
        QString password;
        QJsonObject error;
    };
    const std::vector<Case> cases = {
        {"wrong password", &server, "not-the-password", FtpError(4)},
        {"server drops every connection", &dropper, Password(), FtpError(3)},
    };
    for (const Case &c : cases) {
        auto getter = NewGetter(c.password);
        getter->SetPort(c.peer->Port());
        const int before = c.peer->CountLines("CONNECT");
        int answers = 0;
        QJsonObject error;
        getter->ConnectFtp([&](bool ok, QJsonObject e) {
            EXPECT_FALSE(ok);
            ++answers;
            error = e;
        });
        ASSERT_TRUE(Pump([&] { return answers > 0; }, ZAVFtpFileGetter::kRetryDelayMs)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(c.peer->CountLines("CONNECT") - before, 6) << c.what;
        clock->AdvanceMs(ZAVFtpFileGetter::kConnectGuardMs);
        ASSERT_TRUE(zavtest::Flush(getter.get()));
        EXPECT_EQ(answers, 1) << c.what;
        // A second connection on the same getter counts its own attempts again.
        const int again = c.peer->CountLines("CONNECT");
        answers = 0;
        getter->ConnectFtp([&](bool, QJsonObject) { ++answers; });
        ASSERT_TRUE(Pump([&] { return answers > 0; }, ZAVFtpFileGetter::kRetryDelayMs)) << c.what;
        EXPECT_EQ(c.peer->CountLines("CONNECT") - again, 6) << c.what;
    }
}

TEST_F(FtpGuardTest, ALoginThatNeverEndsIsAnsweredByTheGuardOnce)
{
    FtpTestServer mute;
    ASSERT_TRUE(mute.Start("mute", root.path(), User(), Password()));
    auto getter = NewGetter();
    getter->SetPort(mute.Port());
    int answers = 0;
    QJsonObject error;
    getter->ConnectFtp([&](bool ok, QJsonObject e) {
        EXPECT_FALSE(ok);
        ++answers;
        error = e;
    });
    ASSERT_TRUE(mute.WaitForLine("CONNECT"));
    clock->AdvanceMs(ZAVFtpFileGetter::kConnectGuardMs - 1);
    ASSERT_TRUE(zavtest::Flush(getter.get()));
    EXPECT_EQ(answers, 0);
    clock->AdvanceMs(1);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(error, FtpError(0));
    Quiet(getter.get(), 20000);
    EXPECT_EQ(answers, 1);
}

TEST_F(FtpGuardTest, StalledTransfersEndWithTheirFailureWithinTheGuardAndTheSessionGoesOn)
{
    auto getter = NewGetter();
    getter->SetStallTimeout(30000);
    int connected = 0;
    getter->ConnectFtp([&](bool ok, QJsonObject) { connected += ok ? 1 : 100; });
    ASSERT_TRUE(Pump([&] { return connected > 0; }, 10));
    ASSERT_EQ(connected, 1);

    struct Case
    {
        const char *what;
        const char *serverLine;
        std::function<void(std::function<void(QJsonObject)>)> start;
        QJsonObject error;
    };
    ZAVFtpFileGetter::FileList list;
    const std::vector<Case> cases = {
        {"download", "STALL RETR",
         [&](std::function<void(QJsonObject)> end) {
             getter->DownloadFileToLocal("/data/stall.bin", local.path() + "/s", [end](bool f, qint64 v, QJsonObject e) {
                 if (f || v < 0)
                     end(f ? QJsonObject{{"ok", true}} : e);
             });
         },
         FtpError(8)},
        {"listing", "STALL LIST",
         [&](std::function<void(QJsonObject)> end) {
             getter->ListPath("/stall", list, [end](bool ok, QJsonObject e) { end(ok ? QJsonObject{{"ok", true}} : e); });
         },
         FtpError(6)},
    };
    for (const Case &c : cases) {
        int ends = 0;
        QJsonObject error;
        c.start([&](QJsonObject e) { ++ends; error = e; });
        ASSERT_TRUE(server.WaitForLine(c.serverLine)) << c.what;
        // A stalled download has nothing under its local name, now or after it ends.
        EXPECT_FALSE(QFileInfo::exists(local.path() + "/s")) << c.what;
        // The worker posted the command's start before the server saw it: let that arm the guard
        // before the clock moves.
        ASSERT_TRUE(zavtest::Flush(getter.get())) << c.what;
        clock->AdvanceMs(29999);
        ASSERT_TRUE(zavtest::Flush(getter.get())) << c.what;
        EXPECT_EQ(ends, 0) << c.what;
        clock->AdvanceMs(1);
        ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; })) << c.what;
        Quiet(getter.get(), 10000);
        EXPECT_EQ(ends, 1) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_TRUE(Entries(local.path()).isEmpty()) << c.what;
    }

    // The session goes on after both.
    bool end = false;
    getter->DownloadFileToLocal("/data/FLY001.DAT", local.path() + "/later", [&](bool f, qint64 v, QJsonObject) {
        if (f || v < 0)
            end = true;
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return end; }));
    EXPECT_EQ(ReadFile(local.path() + "/later"), Pattern(3000, 1));
}

TEST_F(FtpGuardTest, AnUploadWithoutProgressWarnsOrEndsOnceAfterTheWatchdog)
{
    struct Case
    {
        bool abortOnTimeout;
        int64_t untilEndMs; // clock time after the watchdog's expiry until the upload ends
        QJsonObject error;
    };
    // Without abort-on-expiry the watchdog only warns and the upload goes on, until the
    // inactivity guard of the session gives up on it.
    const std::vector<Case> cases = {
        {true, 0, QJsonObject{{"ERROR_CODE", 5}, {"ERROR_SUB_CODE", 2}}},
        {false, 60000 - 5000, FtpError(9)},
    };
    int n = 0;
    for (const Case &c : cases) {
        auto getter = NewGetter();
        getter->SetPutTimeout(5000);
        getter->SetStallTimeout(60000);
        getter->SetAbortPutOnTimeout(c.abortOnTimeout);
        int connected = 0;
        getter->ConnectFtp([&](bool ok, QJsonObject) { connected += ok ? 1 : 100; });
        ASSERT_TRUE(Pump([&] { return connected > 0; }, 10));

        QBuffer device;
        device.setData(Pattern(4000, 7));
        device.open(QIODevice::ReadOnly);
        int ends = 0;
        int top = -1;
        bool ok = true;
        QJsonObject error;
        getter->PutFile(&device, QString("/data/stall%1.up").arg(n++), [&](bool result, int value, QJsonObject e) {
            if (!result && value >= 0) {
                top = std::max(top, value);
                return;
            }
            ++ends;
            ok = result;
            error = e;
        });
        ASSERT_TRUE(server.WaitForLine(QString("STALL STOR stall%1").arg(n - 1)));
        // The server sees the command before the bytes are sent: the clock moves only once all of
        // them have left (the last progress, which restarts the watchdog and the guard, has come).
        ASSERT_TRUE(zavtest::WaitFor([&] { return top >= 99; }));
        ASSERT_TRUE(zavtest::Flush(getter.get()));
        clock->AdvanceMs(5000);
        if (c.untilEndMs > 0) {
            ASSERT_TRUE(zavtest::Flush(getter.get()));
            EXPECT_EQ(ends, 0);
            clock->AdvanceMs(c.untilEndMs);
        }
        ASSERT_TRUE(Pump([&] { return ends > 0; }, 10)) << c.abortOnTimeout;
        Quiet(getter.get(), 10000);
        EXPECT_EQ(ends, 1) << c.abortOnTimeout;
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error) << c.abortOnTimeout;
    }
}

} // namespace

// A name the FTP command line cannot carry (a NUL, or a line break that would start a second
// command) is refused with the operation's own failure; nothing of it reaches the server cut short.
TEST_F(FtpGetterTest, NamesHoldingNulOrLineBreaksAreRefusedNotCut)
{
    auto getter = NewGetter();
    Connect(*getter);
    const QString nul = QString("FLY001.DAT") + QChar(0) + ".old";
    QBuffer device;
    device.setData("upload");
    device.open(QIODevice::ReadOnly);
    ZAVFtpFileGetter::FileList list;
    struct Case
    {
        QString what;
        std::function<void(std::function<void(bool, QJsonObject)>)> start;
        QJsonObject error;
    };
    const std::vector<Case> cases = {
        {"raw command", [&](auto end) { getter->SendRawCommand("DELE /data/" + nul, end); }, QJsonObject()},
        {"raw command with a line break",
         [&](auto end) { getter->SendRawCommand("NOOP\r\nDELE /data/FLY001.DAT", end); }, QJsonObject()},
        {"upload",
         [&](auto end) {
             getter->PutFile(&device, "/data/" + nul, [end](bool ok, int v, QJsonObject e) {
                 if (ok || v < 0)
                     end(ok, e);
             });
         },
         FtpError(9)},
        {"download to a file",
         [&](auto end) {
             getter->DownloadFileToLocal("/data/" + nul, local.path() + "/nul", [end](bool f, qint64 v, QJsonObject e) {
                 if (f || v < 0)
                     end(f, e);
             });
         },
         FtpError(8)},
        {"download into memory",
         [&](auto end) {
             getter->DownloadFile("/data/" + nul, [end](bool f, qint64 v, QByteArray, QJsonObject e) {
                 if (f || v < 0)
                     end(f, e);
             });
         },
         FtpError(8)},
        {"listing", [&](auto end) { getter->ListPath(QString("/data") + QChar(0) + "/sub", list, end); }, FtpError(7)},
        {"listing with a line break", [&](auto end) { getter->ListPath("/data\r\nDELE FLY001.DAT", list, end); },
         FtpError(7)},
    };
    for (const Case &c : cases) {
        int ends = 0;
        bool ok = true;
        QJsonObject error;
        c.start([&](bool result, QJsonObject e) {
            ++ends;
            ok = result;
            error = e;
        });
        ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; })) << c.what.toStdString();
        // A command queued behind it has been answered: nothing more is coming for this one.
        bool noop = false;
        getter->SendRawCommand("NOOP", [&](bool, QJsonObject) { noop = true; });
        ASSERT_TRUE(zavtest::WaitFor([&] { return noop; }));
        EXPECT_EQ(ends, 1) << c.what.toStdString();
        EXPECT_FALSE(ok) << c.what.toStdString();
        EXPECT_EQ(error, c.error) << c.what.toStdString();
        EXPECT_EQ(ReadFile(root.path() + "/data/FLY001.DAT"), Pattern(3000, 1)) << c.what.toStdString();
    }
    EXPECT_EQ(QDir(root.path() + "/data").entryList({"FLY001*"}, QDir::Files), QStringList{"FLY001.DAT"});
    EXPECT_TRUE(QDir(local.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());

    // The session is whole afterwards.
    bool listed = false, listOk = false;
    getter->ListPath("/data", list, [&](bool result, QJsonObject) { listed = true; listOk = result; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return listed; }));
    EXPECT_TRUE(listOk);
}
