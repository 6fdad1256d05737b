/*
 * Runs real shell scripts through ExtraAppHolder and checks what its owner gets to see: the two
 * signals, the exit code, the running state, the start error and the log. A test usually writes a
 * script into the fixture's temporary folder, starts it and waits for a signal or a file before it
 * checks. Files written by the scripts carry process ids and folders back to the test. An exit
 * code of -1 covers both a program that was killed and one that could not start.
 */
#include "ExtraAppHolder.h"
#include "LogRecords.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>

namespace {

class ExtraAppHolderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A shell script in the temporary folder, executable unless told otherwise.
    QString Script(const QString &name, const QByteArray &body, bool executable = true)
    {
        const QString path = m_dir.path() + '/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        if (executable)
            file.setPermissions(file.permissions() | QFile::ExeOwner);
        return path;
    }

    // gtest builds a fixture for each test, so no two tests share this folder; it is deleted along
    // with the scripts when the fixture goes.
    QTemporaryDir m_dir;
};

TEST(ExtraAppHolderLines, OnlyWholeLinesLeaveTheBuffer)
{
    struct Step { QByteArray chunk; QString written; QString held; };
    // One buffer runs through all the steps, so each row starts from what the row before it held:
    // "xy" is left by the second chunk and comes out as "xyz\n" in the third. Whole lines that
    // arrive together leave together.
    const Step steps[] = {
        {"abc", "", "abc"},
        {"def\nxy", "abcdef\n", "xy"},
        {"z\n", "xyz\n", ""},
        {"", "", ""},
        {"a\nb\nc", "a\nb\n", "c"},
        {"\n", "c\n", ""},
    };
    QString buffer;
    for (const Step &s : steps) {
        EXPECT_EQ(ExtraAppHolder::TakeCompleteLines(buffer, s.chunk), s.written) << s.chunk.constData();
        EXPECT_EQ(buffer, s.held);
    }
}

TEST_F(ExtraAppHolderTest, MissingProgramIsLoggedAndNothingElse)
{
    ExtraAppHolder holder(m_dir.path() + "/no-such-program");
    QSignalSpy started(&holder, &ExtraAppHolder::externalAppStarted);
    QSignalSpy finished(&holder, &ExtraAppHolder::externalAppFinished);
    holder.StartExternalApp({}, QString(), false);
    EXPECT_FALSE(holder.IsRunning());
    // Lets a queued signal arrive before the counts are read. A missing file gives neither signal,
    // unlike a file that exists but cannot be executed.
    QCoreApplication::processEvents();
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(ExtraAppHolderTest, ReportsStartAndExitCodeAndRunsInTheChosenFolder)
{
    const QString marker = m_dir.path() + "/cwd.txt";
    ExtraAppHolder holder(Script("tool.sh", "pwd > \"$1\"\nexit 7"));
    QSignalSpy started(&holder, &ExtraAppHolder::externalAppStarted);
    QSignalSpy finished(&holder, &ExtraAppHolder::externalAppFinished);

    // The program's own folder by default.
    holder.StartExternalApp({marker}, QString(), false);
    EXPECT_TRUE(holder.IsRunning());
    ASSERT_TRUE(zavtest::WaitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 7);
    EXPECT_FALSE(holder.IsRunning());
    QFile cwd(marker);
    ASSERT_TRUE(cwd.open(QIODevice::ReadOnly));
    EXPECT_EQ(QDir(QString::fromLocal8Bit(cwd.readAll().trimmed())).canonicalPath(), QDir(m_dir.path()).canonicalPath());
    cwd.close();

    // The same holder starts again, in the folder it is given.
    QDir(m_dir.path()).mkdir("work");
    holder.StartExternalApp({marker}, m_dir.path() + "/work", false);
    ASSERT_TRUE(zavtest::WaitFor([&] { return finished.count() == 2; }, 30000));
    ASSERT_TRUE(cwd.open(QIODevice::ReadOnly));
    EXPECT_EQ(QDir(QString::fromLocal8Bit(cwd.readAll().trimmed())).canonicalPath(),
              QDir(m_dir.path() + "/work").canonicalPath());
}

TEST_F(ExtraAppHolderTest, StoppedProgramEndsAsACrash)
{
    // exec replaces the shell, so the held process is sleep itself, which has no handler and dies
    // of the signal.
    ExtraAppHolder holder(Script("wait.sh", "exec sleep 600"));
    QSignalSpy started(&holder, &ExtraAppHolder::externalAppStarted);
    QSignalSpy finished(&holder, &ExtraAppHolder::externalAppFinished);
    holder.StartExternalApp({}, QString(), false);
    ASSERT_TRUE(zavtest::WaitFor([&] { return started.count() == 1; }, 30000));
    holder.StopExternalApp();
    EXPECT_FALSE(holder.IsRunning());
    // Checked without waiting: finished has to be emitted before StopExternalApp returns.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), -1);
    // Stopping again is harmless.
    holder.StopExternalApp();
    EXPECT_EQ(finished.count(), 1);
}

// A held program is asked to end first (SIGTERM) and has the grace period to do so; one that
// stays is killed once the period is over. What it started itself goes the same way: here a
// child that ignores the request, so it is killed after the grace however its parent ends.
TEST_F(ExtraAppHolderTest, StopAsksFirstAndKillsOnlyAfterTheGracePeriod)
{
    struct Case { const char *name; QByteArray onTerm; int code; };
    // In the first case the trap leaves the shell with code 4. In the second it only notes the
    // signal, the loop goes back to waiting, and the kill gives -1.
    const Case cases[] = {
        {"ends", "echo term >> \"$1\"; kill $child; exit 4", 4},
        {"stays", "echo term >> \"$1\"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString record = m_dir.path() + '/' + c.name + ".term";
        // The script writes this file after it has set its trap; stopping it earlier could end the
        // shell before it handles the signal.
        const QString ready = m_dir.path() + '/' + c.name + ".ready";
        // The shell runs its trap as soon as the signal comes, even while it waits.
        const QString program = Script(QString(c.name) + ".sh",
                                       "trap '" + c.onTerm + "' TERM\n"
                                       "(trap '' TERM; exec sleep 600) & child=$!\n"
                                       "echo $child > \"$2\"\n"
                                       "while kill -0 $child 2>/dev/null; do wait $child; done");
        ExtraAppHolder holder(program, 300);
        QSignalSpy finished(&holder, &ExtraAppHolder::externalAppFinished);
        holder.StartExternalApp({record, ready}, QString(), false);
        ASSERT_TRUE(zavtest::WaitFor([&] { return QFile(ready).size() > 0; }, 30000));
        holder.StopExternalApp();
        EXPECT_FALSE(holder.IsRunning());
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.code);
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The trap appends, so a second request would leave a second line.
        EXPECT_EQ(file.readAll(), QByteArray("term\n"));
        // The program's own child went with it.
        QFile child(ready);
        ASSERT_TRUE(child.open(QIODevice::ReadOnly));
        const pid_t pid = pid_t(child.readAll().trimmed().toLongLong());
        // Text that is no number reads as 0, and kill with 0 would signal the test's own process
        // group.
        ASSERT_GT(pid, 0);
        const bool gone = zavtest::WaitFor([pid] { return zavtest::ProcessEnded(pid); }, 30000);
        // Keeps a failed check from leaving a sleep of 600 seconds behind.
        if (!gone)
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(gone);
    }
}

TEST_F(ExtraAppHolderTest, ProgramThatCannotStartIsReportedAsEnded)
{
    // It exists but cannot be executed: without a report its owner would wait for ever.
    ExtraAppHolder holder(Script("plain.sh", "exit 0", false));
    QSignalSpy started(&holder, &ExtraAppHolder::externalAppStarted);
    QSignalSpy finished(&holder, &ExtraAppHolder::externalAppFinished);
    holder.StartExternalApp({}, QString(), false);
    ASSERT_TRUE(zavtest::WaitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(finished.at(0).at(0).toInt(), -1);
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(holder.IsRunning());
    // The system's reason is kept for the owner to report.
    EXPECT_FALSE(holder.StartError().isEmpty());
}

TEST_F(ExtraAppHolderTest, DestroyingTheHolderEndsItsProgram)
{
    const QString pidFile = m_dir.path() + "/pid";
    // exec keeps the process id, so the number the shell writes is also that of the sleep it turns
    // into.
    auto holder = std::make_unique<ExtraAppHolder>(Script("pid.sh", "echo $$ > \"$1\"\nexec sleep 600"));
    QSignalSpy finished(holder.get(), &ExtraAppHolder::externalAppFinished);
    holder->StartExternalApp({pidFile}, QString(), false);
    ASSERT_TRUE(zavtest::WaitFor([&] { return QFile(pidFile).size() > 0; }, 30000));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray pid = file.readAll().trimmed();
    ASSERT_FALSE(pid.isEmpty());
    holder.reset();
    // The spy outlives the holder, so it can show that finished was emitted during destruction; no
    // event loop has run since.
    EXPECT_EQ(finished.count(), 1);
    // Killed and reaped: nothing of it is left.
    EXPECT_FALSE(QFileInfo::exists("/proc/" + QString::fromLatin1(pid)));
}

TEST_F(ExtraAppHolderTest, CapturedOutputReachesTheLogAsWholeLinesBeforeTheEndLine)
{
    ZAVLogger::CreateDebugger();
    ASSERT_FALSE(ZAVLogger::log_file_path.isEmpty());

    // Neither stream ends with a newline, so each leaves a partial line held until the program
    // ends.
    const QString program = Script("talk.sh", "printf 'one\\ntwo\\npartial'\nprintf 'err-partial' >&2\nexit 3");
    ExtraAppHolder holder(program);
    QSignalSpy finished(&holder, &ExtraAppHolder::externalAppFinished);
    holder.StartExternalApp({}, QString(), true);
    ASSERT_TRUE(zavtest::WaitFor([&] { return finished.count() == 1; }, 30000));
    EXPECT_EQ(finished.at(0).at(0).toInt(), 3);

    const QByteArray endLine = QFile::encodeName(program) + " 3 Normal";
    QList<QByteArray> lines;
    // The log is written asynchronously, so finished does not mean that the records are there yet.
    // The end line is the last to come, so waiting for it covers the others.
    ASSERT_TRUE(zavtest::WaitFor([&] {
        lines = zavtest::DecodeLogRecords(ZAVLogger::ConstData());
        return !lines.isEmpty() && lines.last().endsWith(endLine);
    }, 30000)) << (lines.isEmpty() ? "" : lines.last().toStdString());
    // The held partial lines go out when the program ends, standard error first.
    const int first = lines.indexOf("one\ntwo\n");
    ASSERT_GE(first, 0);
    // Exactly four records: the two whole lines as one, the two partial ones and the end line.
    // Counting starts at first because the log may already hold earlier records.
    ASSERT_EQ(lines.size(), first + 4);
    EXPECT_EQ(lines.at(first + 1), "err-partial");
    EXPECT_EQ(lines.at(first + 2), "partial");
    EXPECT_TRUE(lines.at(first + 3).contains("[ExtraAppHolder"));
}

} // namespace
