/*
 * Tests the upkeep of the log folder: which names count as log files, which files are old enough
 * to be removed, and how a new file gets a name that is still free. The tests work on real files
 * in temporary folders and set the current time with WallAt, kept in a block around the calls that
 * need it.
 */
#include "ZAVClock.h"
#include "ZAVLogFolder.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

void Touch(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
}

// Moves "now" instead of the files: birth times cannot be set, and may be missing.
class WallAt
{
public:
    explicit WallAt(const QDateTime &now) { ZAVClock::Install(std::make_shared<ZAVManualClock>(1000, now)); }
    // The clock is process-wide and is not stacked: of two nested WallAt objects, the end of the
    // inner one would also undo the outer one.
    ~WallAt() { ZAVClock::Install(nullptr); }
};

} // namespace

TEST(ZAVLogFolder, LogFileNames)
{
    // The number after the time is optional and has one to four digits.
    for (const char *good : {"2026_01_15@12_00_00.log", "1999_12_31@23_59_59.log", "2026_01_15@12_00_00_2.log",
                             "2026_01_15@12_00_00_9999.log"})
        EXPECT_TRUE(ZAVLogFolder::IsLogFileName(good)) << good;
    // The last name ends in a newline, which a pattern closed with a plain $ would let through;
    // the whole name has to match.
    for (const char *bad : {"2026_01_15@12_00_00.log.bak", "x2026_01_15@12_00_00.log", "2026_01_15@12_00_00.txt",
                            "2026-01-15@12_00_00.log", "notes.txt", "2026_01_15@12_00_00_.log", ".log",
                            "2026_01_15@12_00_00_12345.log", "2026_1_15@12_00_00.log", "2026_01_15@12_00_00.log\n"})
        EXPECT_FALSE(ZAVLogFolder::IsLogFileName(bad)) << bad;
}

// 30 midnights back stays, 31 goes; only regular files with a log name are ever removed.
TEST(ZAVLogFolder, RemovesOnlyOldLogFiles)
{
    QTemporaryDir root(zavtest::TempRoot() + "/clean-XXXXXX");
    QTemporaryDir outside(zavtest::TempRoot() + "/outside-XXXXXX");
    const QString dir = root.path() + "/log";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QStringList logs = {"2020_01_01@10_00_00.log", "2020_01_01@10_00_00_2.log"};
    const QStringList others = {"notes.txt", "2020_01_01@10_00_00.log.bak", ".2020_01_01@10_00_00.log"};
    for (const QString &n : logs + others)
        Touch(dir + "/" + n);
    // A folder with a log name, and below it a link with one: neither may be removed, nor the
    // link's target.
    ASSERT_TRUE(QDir().mkpath(dir + "/2020_01_02@10_00_00.log"));
    Touch(outside.path() + "/target.txt");
    ASSERT_TRUE(QFile::link(outside.path() + "/target.txt", dir + "/2020_01_03@10_00_00.log"));

    // Age counts from the creation time, not from the date in the name; these files say 2020 but
    // were made just now.
    const QDate created = ZAVLogFolder::CreationTime(QFileInfo(dir + "/" + logs[0])).date();
    {
        // Dates are compared, not hours: a file made on 5 May stays until 4 June 23:59:59 and goes
        // on 5 June at 00:00:01, two seconds later.
        WallAt now(QDateTime(created.addDays(30), QTime(23, 59, 59)));
        EXPECT_EQ(ZAVLogFolder::RemoveOldLogFiles(dir), 0);
        for (const QString &n : logs)
            EXPECT_TRUE(QFileInfo::exists(dir + "/" + n)) << n.toStdString();
    }
    {
        WallAt now(QDateTime(created.addDays(31), QTime(0, 0, 1)));
        EXPECT_EQ(ZAVLogFolder::RemoveOldLogFiles(dir), 2);
    }
    for (const QString &n : logs)
        EXPECT_FALSE(QFileInfo::exists(dir + "/" + n)) << n.toStdString();
    for (const QString &n : others)
        EXPECT_TRUE(QFileInfo::exists(dir + "/" + n)) << n.toStdString();
    EXPECT_TRUE(QFileInfo(dir + "/2020_01_02@10_00_00.log").isDir());
    EXPECT_TRUE(QFileInfo(dir + "/2020_01_03@10_00_00.log").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/target.txt"));
}

TEST(ZAVLogFolder, RefusesEmptyAndRelativeFolders)
{
    QTemporaryDir root(zavtest::TempRoot() + "/relative-XXXXXX");
    const QString oldCwd = QDir::currentPath();
    // From here "log" names a real folder with a removable file in it, so a relative path that was
    // accepted would show.
    ASSERT_TRUE(QDir::setCurrent(root.path()));
    ASSERT_TRUE(QDir().mkpath("log"));
    Touch("log/2020_01_01@10_00_00.log");
    {
        // Far past the age limit, so only the refusal of the path keeps the file.
        WallAt now(QDateTime(QDate(2100, 1, 1), QTime(12, 0)));
        EXPECT_EQ(ZAVLogFolder::RemoveOldLogFiles(QString()), 0);
        EXPECT_EQ(ZAVLogFolder::RemoveOldLogFiles("log"), 0);
        EXPECT_EQ(ZAVLogFolder::RemoveOldLogFiles("./log"), 0);
        EXPECT_EQ(ZAVLogFolder::RemoveOldLogFiles(root.path() + "/missing"), 0);
    }
    EXPECT_TRUE(QFileInfo::exists("log/2020_01_01@10_00_00.log"));
    // Goes back before root is destroyed, which deletes the current folder.
    QDir::setCurrent(oldCwd);
}

TEST(ZAVLogFolder, NewFileNeverReusesAName)
{
    QTemporaryDir root(zavtest::TempRoot() + "/names-XXXXXX");
    const QDateTime now(QDate(2026, 2, 3), QTime(4, 5, 6));
    EXPECT_EQ(ZAVLogFolder::CreateLogFile(root.path(), now), QString("2026_02_03@04_05_06.log"));
    // Each call creates its file, so the same second is taken the next time and numbering starts
    // at 2.
    EXPECT_EQ(ZAVLogFolder::CreateLogFile(root.path(), now), QString("2026_02_03@04_05_06_2.log"));
    EXPECT_EQ(ZAVLogFolder::CreateLogFile(root.path(), now), QString("2026_02_03@04_05_06_3.log"));
    // A missing folder is not created; the empty name reports the failure.
    EXPECT_EQ(ZAVLogFolder::CreateLogFile(root.path() + "/missing", now), QString());
    // Hours run to 23, so 16:05:06 does not clash with 04:05:06.
    EXPECT_EQ(ZAVLogFolder::CreateLogFile(root.path(), QDateTime(QDate(2026, 2, 3), QTime(16, 5, 6))),
              QString("2026_02_03@16_05_06.log"));
}
