/*
 * Each parameterised case runs the helper as a child process, which installs the crash handler and
 * then dies of a chosen signal, so the test runner survives to examine what is left behind. The
 * parent waits for that death, finds the single report in the folder and checks its name, header
 * lines, trace, memory map and file permissions. Two further tests cover repeated crashes in one
 * folder and a folder that cannot be created.
 */
#include "ZAVCrashHandler.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <filesystem>

namespace {

struct CrashCase
{
    // Passed to the helper as its last argument and reused as the test name suffix, so it must
    // stay alphanumeric.
    const char *kind;
    const char *signalLine;
};

class ZAVCrashHandlerTest : public ::testing::TestWithParam<CrashCase>
{
};

TEST_P(ZAVCrashHandlerTest, FaultingProgramLeavesAReportAndStillDies)
{
    QTemporaryDir dir;
    // Neither level exists yet, so a report here also proves that the missing parents get created.
    const QString folder = dir.path() + "/data/ZAV";
    // The stamp in the file name has whole seconds: a crash at 12:00:00.900 is stamped 12:00:00,
    // which would fall before an exact start time.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);

    QProcess helper;
    helper.start(QStringLiteral(ZAV_PLATFORM_HELPER), {"crash", folder, "2.0.0", GetParam().kind});
    ASSERT_TRUE(helper.waitForStarted());
    // Read while the child runs, because QProcess gives 0 once it has finished.
    const qint64 pid = helper.processId();
    ASSERT_TRUE(helper.waitForFinished(60000));
    // A handler that swallowed the signal would let the helper return 4, which counts as a normal
    // exit.
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit) << helper.readAll().toStdString();

    const QStringList reports = QDir(folder).entryList({"Crash_*"}, QDir::Files);
    ASSERT_EQ(reports.size(), 1) << reports.join(' ').toStdString();
    const QRegularExpression name("^Crash_2\\.0\\.0_(\\d{8}_\\d{6})\\.dmp$");
    const auto match = name.match(reports.first());
    ASSERT_TRUE(match.hasMatch()) << reports.first().toStdString();
    const QDateTime stamp = QDateTime::fromString(match.captured(1), "yyyyMMdd_HHmmss");
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, QDateTime::currentDateTime().addSecs(2));

    QFile report(folder + '/' + reports.first());
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QByteArray text = report.readAll();
    EXPECT_TRUE(text.contains("version: 2.0.0\n"));
    EXPECT_TRUE(text.contains(GetParam().signalLine)) << text.left(400).toStdString();
    EXPECT_TRUE(text.contains("pid: " + QByteArray::number(pid) + "\n"));
    // The trace names the helper's own frames and the memory map lets it be resolved offline.
    const int trace = text.indexOf("backtrace:\n");
    const int map = text.indexOf("memory map:\n");
    ASSERT_GE(trace, 0);
    // The map must follow the trace, since the distance between them bounds the trace text
    // searched below.
    ASSERT_GT(map, trace);
    EXPECT_TRUE(text.mid(trace, map - trace).contains("platform_host_helper"));
    EXPECT_TRUE(text.mid(map).contains("platform_host_helper"));
    // The report holds memory contents: the owner's only.
    EXPECT_EQ(std::filesystem::status(QFile::encodeName(report.fileName()).toStdString()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Signals, ZAVCrashHandlerTest,
                         ::testing::Values(CrashCase{"segv", "signal: 11 (SIGSEGV)\n"},
                                           CrashCase{"abort", "signal: 6 (SIGABRT)\n"},
                                           CrashCase{"fpe", "signal: 8 (SIGFPE)\n"}),
                         [](const auto &info) { return std::string(info.param.kind); });

TEST(ZAVCrashHandler, CrashesInTheSameFolderKeepEveryReport)
{
    QTemporaryDir dir;
    for (int i = 0; i < 2; ++i) {
        QProcess helper;
        helper.start(QStringLiteral(ZAV_PLATFORM_HELPER), {"crash", dir.path(), "2.0.0", "abort"});
        ASSERT_TRUE(helper.waitForFinished(60000));
        EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
    }
    // Within one second the second report gets the process id in its name.
    EXPECT_EQ(QDir(dir.path()).entryList({"Crash_2.0.0_*.dmp"}, QDir::Files).size(), 2);
}

TEST(ZAVCrashHandler, FolderThatCannotBeMadeIsReported)
{
    QTemporaryDir dir;
    // A plain file stands where a parent directory is needed, so creation fails whatever the
    // user's permissions.
    QFile blocker(dir.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(ZAVCrashHandler::Install(dir.path() + "/file/sub", "2.0.0"));
}

} // namespace
