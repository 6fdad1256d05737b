#include "LogTestUtil.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using logtest::Prefix;

namespace {

// A fixed wall time on today's date: the runs' own clean-up must not see the test's files as
// old, and the names and dates in the lines are known in advance.
const QDateTime kNow(QDate::currentDate(), QTime(7, 8, 9));
const QByteArray kWall = kNow.toString(Qt::ISODate).toLatin1();
const QByteArray kLineDate = kNow.toString("yyyy_MM_dd hh:mm:ss.zzz").toLatin1();
const QString kFileName = kNow.toString("yyyy_MM_dd@HH_mm_ss") + ".log";
const QString kFileName2 = kNow.toString("yyyy_MM_dd@HH_mm_ss") + "_2.log";

QString FreshDataHome()
{
    static int n = 0;
    const QString dir = zavtest::TempRoot() + QString("/probe-data-%1").arg(++n);
    QDir().mkpath(dir);
    return dir;
}

QStringList LogFiles(const QString &dataHome)
{
    return QDir(logtest::LogFolderOf(dataHome)).entryList(QDir::Files, QDir::Name);
}

} // namespace

// A run of the real library, read back by the independent reader: levels 0 to 2 of the page
// "main" and DirectWrite texts are stored, in order, nothing else.
TEST(LogFile, RealRunStoresExactlyTheMainLinesOfLowLevels)
{
    const QString home = FreshDataHome();
    const QByteArray input = "0 main err-line\n"
                             "1 main warn-line\n"
                             "2 main info-line\n"
                             "3 main debug-line\n"
                             "4 main info4-line\n"
                             "5 main error5-line\n"
                             "7 main level7-line\n"
                             "-1 main negative-line\n"
                             "2 upgrade upgrade-line\n"
                             "2 cmd cmd-line\n"
                             "direct x raw text é\n"
                             "progress main 50%\n"
                             "2 main after-progress\n"
                             "2 main ünïcödé\n";
    QByteArray out, err;
    ASSERT_EQ(logtest::RunProbe(home, {}, input, kWall, &out, &err), 0) << err.toStdString();
    const QString path = logtest::LogFolderOf(home) + "/" + kFileName;
    EXPECT_EQ(out.trimmed(), path.toUtf8());
    EXPECT_EQ(LogFiles(home), QStringList{kFileName});

    const QByteArray p = Prefix("LogProbe", kLineDate);
    const QList<QByteArray> expected = {p + "err-line",      p + "warn-line", p + "info-line",
                                        p + "negative-line", "raw text é",    "\r" + p + "50%",
                                        p + "after-progress", p + "ünïcödé"};
    EXPECT_EQ(logtest::ReadLog(path), expected);
}

// Lines longer than a record can hold are cut (at a character boundary) instead of wrapping the
// 16-bit lengths, and the records after them stay readable.
TEST(LogFile, LongLinesAreCutToFitTheRecord)
{
    const QString home = FreshDataHome();
    const QByteArray input = "long:70000:a main\n"
                             "long:40000:é main\n"
                             "long:65451:b main\n"
                             "2 main short-after\n";
    QByteArray out, err;
    ASSERT_EQ(logtest::RunProbe(home, {}, input, kWall, &out, &err), 0) << err.toStdString();
    const QList<QByteArray> lines = logtest::ReadLog(logtest::LogFolderOf(home) + "/" + kFileName);
    ASSERT_EQ(lines.size(), 4);
    const QByteArray p = Prefix("LogProbe", kLineDate);
    EXPECT_EQ(lines[0].size(), 65504);
    EXPECT_EQ(lines[0], (p + QByteArray(70000, 'a')).left(65504));
    EXPECT_GE(lines[1].size(), 65503);
    EXPECT_LE(lines[1].size(), 65504);
    EXPECT_EQ(QString::fromUtf8(lines[1]).toUtf8(), lines[1]);
    // Exactly the longest line that fits is kept whole.
    EXPECT_EQ(lines[2], p + QByteArray(65451, 'b'));
    EXPECT_EQ(lines[2].size(), 65504);
    EXPECT_EQ(lines[3], p + "short-after");
}

// Two runs started within the same second keep both logs.
TEST(LogFile, TwoRunsInTheSameSecondKeepBothFiles)
{
    const QString home = FreshDataHome();
    QByteArray out1, out2, err;
    ASSERT_EQ(logtest::RunProbe(home, {}, "2 main first-run\n", kWall, &out1, &err), 0) << err.toStdString();
    ASSERT_EQ(logtest::RunProbe(home, {}, "2 main second-run\n", kWall, &out2, &err), 0) << err.toStdString();
    EXPECT_NE(out1, out2);
    EXPECT_EQ(LogFiles(home), (QStringList{kFileName, kFileName2}));
    const QByteArray p = Prefix("LogProbe", kLineDate);
    EXPECT_EQ(logtest::ReadLog(QString::fromUtf8(out1.trimmed())), QList<QByteArray>{p + "first-run"});
    EXPECT_EQ(logtest::ReadLog(QString::fromUtf8(out2.trimmed())), QList<QByteArray>{p + "second-run"});
}

// A log tells what the user's devices did: whatever the creator's umask, only the owner reads it.
TEST(LogFile, FilesAreTheOwnersOnly)
{
    namespace fs = std::filesystem;
    const QString home = FreshDataHome();
    for (const mode_t mask : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mask);
        const mode_t old = umask(mask);
        QByteArray out, err;
        const int code = logtest::RunProbe(home, {}, "2 main mode-line\n", {}, &out, &err);
        umask(old);
        ASSERT_EQ(code, 0) << err.toStdString();
        const fs::path path = QFile::encodeName(QString::fromUtf8(out.trimmed())).toStdString();
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(logtest::ReadLog(QString::fromUtf8(out.trimmed())).isEmpty());
    }
}

// Lines queued just before the program leaves are written, not dropped.
TEST(LogFile, ExitDrainsTheQueue)
{
    const QString home = FreshDataHome();
    QByteArray out, err;
    ASSERT_EQ(logtest::RunProbe(home, {"--count", "1000"}, {}, {}, &out, &err), 0) << err.toStdString();
    const QList<QByteArray> lines = logtest::ReadLog(QString::fromUtf8(out.trimmed()));
    ASSERT_EQ(lines.size(), 1000);
    for (int i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], "line " + QByteArray::number(i));
}

TEST(LogFile, MissingKeyWritesNoFileAndDoesNotCrash)
{
    const QString home = FreshDataHome();
    const QString keys = zavtest::TempRoot() + "/keys-without-log.ini";
    QFile f(keys);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[keys]\nhex_block_key=0123456789abcdef\n");
    f.close();
    const QByteArray old = qgetenv("ZAV_KEYS_FILE");
    qputenv("ZAV_KEYS_FILE", keys.toLocal8Bit());
    QByteArray out, err;
    const int rc = logtest::RunProbe(home, {}, "0 main lost-line\n", kWall, &out, &err);
    qputenv("ZAV_KEYS_FILE", old);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(err.contains("log_key")) << err.toStdString();
    EXPECT_TRUE(LogFiles(home).isEmpty());
}

// An application data folder that is not absolute is refused: no clean-up, no file.
TEST(LogFile, RelativeDataFolderIsRefused)
{
    QTemporaryDir cwd(zavtest::TempRoot() + "/cwd-XXXXXX");
    const QString oldCwd = QDir::currentPath();
    const QByteArray oldHome = qgetenv("HOME");
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));
    qputenv("HOME", cwd.path().toLocal8Bit() + "/home");
    QByteArray out, err;
    const int rc = logtest::RunProbe("relative-data", {}, "0 main line\n", kWall, &out, &err);
    QDir::setCurrent(oldCwd);
    qputenv("HOME", oldHome);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(err.contains("not an absolute path")) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(cwd.path() + "/relative-data"));
    EXPECT_FALSE(QFileInfo::exists(cwd.path() + "/home"));
}

// Several threads log at once: every line arrives whole, each thread's lines in its order.
TEST(LogFile, ConcurrentWritersLoseNothing)
{
    logtest::EnsureLogger();
    static int run = 0;
    const QByteArray mark = "conc" + QByteArray::number(++run) + " t";
    const int threads = 4;
    const int perThread = 250;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &mark] {
            for (int i = 0; i < perThread; ++i)
                ZAVLogger(ZAVLogger::SECTION("Worker"), "main", "Worker::Run", __LINE__, 2).Dump()
                    << mark.constData() << t << " i" << i << " .";
        });
    }
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < threads; ++t)
        ASSERT_TRUE(logtest::WaitForStored(mark + QByteArray::number(t) + " i249 ."));
    std::vector<int> next(threads, 0);
    for (const QByteArray &line : logtest::ReadLog(ZAVLogger::log_file_path)) {
        const int at = line.indexOf(mark);
        if (at < 0)
            continue;
        const QList<QByteArray> parts = line.mid(at + mark.size()).split(' ');
        const int t = parts[0].toInt();
        const int i = parts[1].mid(1).toInt();
        ASSERT_EQ(i, next[t]) << line.constData();
        ++next[t];
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], perThread);
}

// A write that fails (here: the file-size limit) leaves no torn record; once writing works
// again, the logger continues in the same file and the reader sees a clean sequence.
TEST(LogFile, RecoversFromAFailedWrite)
{
    logtest::EnsureLogger();
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "before-failure";
    ASSERT_TRUE(logtest::WaitForStored("before-failure"));
    const qint64 size = QFileInfo(ZAVLogger::log_file_path).size();

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(size + 100);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << QByteArray(3000, 'x').constData()
                                                                           << "failed-line";
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "failure-probe";
    // The failed record is cut back, so the short line after it still fits under the limit.
    const bool stored = logtest::WaitForStored("failure-probe");
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(stored);

    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "after-failure";
    ASSERT_TRUE(logtest::WaitForStored("after-failure"));
    const QList<QByteArray> lines = logtest::ReadLog(ZAVLogger::log_file_path);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.last().endsWith("after-failure"));
    bool failedStored = false;
    for (const QByteArray &line : lines)
        failedStored = failedStored || line.contains("failed-line");
    EXPECT_FALSE(failedStored);
}
