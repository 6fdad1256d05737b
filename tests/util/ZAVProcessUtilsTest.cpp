// The process helpers against the real process table. Every process looked for or ended here is
// a child of this test, started from a copy of a system program under a random name, so no other
// process on the machine can match.
#include "ZAVChildProcess.h"
#include "ZAVProcessTable.h"
#include "ZAVUtils.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

QString RandomName(const QString &prefix, int hexDigits)
{
    QString name = prefix;
    while (name.size() < prefix.size() + hexDigits)
        name += QString::number(QRandomGenerator::global()->bounded(16), 16);
    return name;
}

class ProcessHelpers : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    void TearDown() override
    {
        for (auto &p : m_children) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }

    // Copies a system program to the temporary folder under the given name.
    QString Install(const QString &program, const QString &name, const QString &folder = QString())
    {
        const QString source = QStandardPaths::findExecutable(program);
        const QString target = (folder.isEmpty() ? m_dir.path() : folder) + "/" + name;
        if (source.isEmpty() || !QFile::copy(source, target))
            return QString();
        QFile::setPermissions(target, QFile::permissions(source) | QFile::ExeOwner | QFile::ReadOwner);
        return target;
    }

    QProcess *Start(const QString &program, const QStringList &args)
    {
        m_children.push_back(std::make_unique<QProcess>());
        QProcess *p = m_children.back().get();
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted(10000)) << qPrintable(program);
        return p;
    }

    // A copy of sleep named `name`, running for longer than any test.
    QProcess *StartSleeper(const QString &name)
    {
        const QString path = QFileInfo::exists(m_dir.path() + "/" + name) ? m_dir.path() + "/" + name
                                                                           : Install("sleep", name);
        EXPECT_FALSE(path.isEmpty());
        return Start(path, {"600"});
    }

    static bool Ended(QProcess *p)
    {
        return zavtest::WaitFor([p] { return p->state() == QProcess::NotRunning; }, 20000);
    }

    QTemporaryDir m_dir{zavtest::TempRoot() + "/proc-XXXXXX"};
    std::vector<std::unique_ptr<QProcess>> m_children;
};

} // namespace

TEST_F(ProcessHelpers, NamesMatchExactlyAndOnlyTheNamedProcessesEnd)
{
    const QString name = RandomName("zs", 10);      // fits the 15-byte command name
    const QString longer = name + "x";              // the name is a prefix of this one
    const QString tail = name.mid(2);               // and this one is part of the name

    QProcess *other = StartSleeper(longer);
    QProcess *otherTail = StartSleeper(tail);
    ASSERT_TRUE(zavtest::WaitFor([&] { return IsProcessRunning(longer) && IsProcessRunning(tail); }));
    EXPECT_FALSE(IsProcessRunning(name));

    QProcess *first = StartSleeper(name);
    QProcess *second = StartSleeper(name);
    ASSERT_TRUE(zavtest::WaitFor([&] { return IsProcessRunning(name); }));

    std::string found;
    GetProcessNameById(first->processId(), found);
    EXPECT_EQ(found, name.toStdString());

    KillProcessByName(name);
    EXPECT_TRUE(Ended(first));
    EXPECT_TRUE(Ended(second));
    EXPECT_EQ(first->exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(IsProcessRunning(name));

    // Neighbours whose names merely contain or extend the name are untouched.
    EXPECT_EQ(other->state(), QProcess::Running);
    EXPECT_EQ(otherTail->state(), QProcess::Running);
    EXPECT_TRUE(IsProcessRunning(longer));
    EXPECT_TRUE(IsProcessRunning(tail));

    // Ending a name nobody runs does nothing.
    KillProcessByName(RandomName("zn", 10));
    KillProcessByName(QString());
    EXPECT_EQ(other->state(), QProcess::Running);
}

TEST_F(ProcessHelpers, NamesLongerThanTheCommandNameAreFoundByExecutable)
{
    const QString name = RandomName("zav-long-sleeper-", 12);
    QProcess *p = StartSleeper(name);
    ASSERT_TRUE(zavtest::WaitFor([&] { return IsProcessRunning(name); }));
    std::string found;
    GetProcessNameById(p->processId(), found);
    EXPECT_EQ(found, name.toStdString());
    KillProcessByName(name);
    EXPECT_TRUE(Ended(p));
    EXPECT_FALSE(IsProcessRunning(name));
}

TEST_F(ProcessHelpers, ProcessThatIgnoresTheRequestIsKilled)
{
    const QString name = RandomName("zt", 10);
    const QString shell = Install("bash", name);
    ASSERT_FALSE(shell.isEmpty());
    // The shell takes SIGTERM without ending, says so on a line of its own, and keeps running on
    // builtins only (no child to leave behind).
    QProcess *p = Start(shell, {"-c", "trap 'echo kept' TERM; echo ready; while true; do read -t 1 x; done"});
    ASSERT_TRUE(zavtest::WaitFor([p] { return p->canReadLine(); }));
    EXPECT_EQ(p->readLine().trimmed(), "ready");
    p->terminate();
    // The line comes after the signal was handled: the shell outlived it.
    ASSERT_TRUE(zavtest::WaitFor([p] { return p->canReadLine() || p->state() == QProcess::NotRunning; }));
    EXPECT_EQ(p->readLine().trimmed(), "kept");
    ASSERT_EQ(p->state(), QProcess::Running);

    EXPECT_EQ(ZAVProcessTable::TerminateByName(name, 100), 1);
    EXPECT_TRUE(Ended(p));
    EXPECT_EQ(p->exitStatus(), QProcess::CrashExit);
}

TEST_F(ProcessHelpers, OtherUsersProcessesAreNeitherSeenNorEnded)
{
    if (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to start a process as another user";
    // The other user must be able to run the copy: a folder everyone may enter.
    QTemporaryDir open(QDir::tempPath() + "/zavproc-XXXXXX");
    ASSERT_TRUE(open.isValid());
    QFile::setPermissions(open.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    const QString name = RandomName("zu", 10);
    const QString path = Install("sleep", name, open.path());
    ASSERT_FALSE(path.isEmpty());
    QProcess *p = Start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", path, "600"});
    const QString comm = QStringLiteral("/proc/%1/comm").arg(p->processId());
    ASSERT_TRUE(zavtest::WaitFor([&] {
        QFile f(comm);
        return f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == name.toUtf8();
    }));

    EXPECT_FALSE(IsProcessRunning(name));
    // The helper returns only once every process it signalled has ended (or been killed), so a
    // process of the other user that it had taken for its own would be gone by now.
    KillProcessByName(name);
    EXPECT_FALSE(zavtest::ProcessEnded(p->processId()));
    EXPECT_EQ(p->state(), QProcess::Running);
}

TEST(ProcessNames, UnreadableProcessIsUnknown)
{
    std::string name = "preset";
    GetProcessNameById(0x7fffffff, name);
    EXPECT_EQ(name, "<unknown>");
    GetProcessNameById(-1, name);
    EXPECT_EQ(name, "<unknown>");
    GetProcessNameById(QCoreApplication::applicationPid(), name);
    EXPECT_EQ(name, QCoreApplication::applicationFilePath().section('/', -1).toStdString());
}

namespace {

// The table's clock for a test. In "events" mode a wait returns only when a watched process ends
// (a real event, bounded by a long safety limit); in "jump" mode the whole wait passes at once
// on this clock, so a grace period runs out without any real time.
class TestWaiter : public ZAVProcessTable::Waiter
{
public:
    enum class Mode { Events, Jump };
    TestWaiter(Mode mode, bool pidfds) : m_mode(mode), m_pidfds(pidfds) {}

    int64_t NowMs() override { return m_now; }
    void Wait(const std::vector<int> &descriptors, int64_t timeoutMs) override
    {
        ++waits;
        if (descriptors.empty())
            ++fallbackWaits;
        std::vector<pollfd> fds;
        for (int fd : descriptors)
            fds.push_back(pollfd{fd, POLLIN, 0});
        const int limit = m_mode == Mode::Events && !fds.empty() ? 60000 : 0;
        if (::poll(fds.data(), fds.size(), limit) > 0)
            return;
        m_now += timeoutMs;
    }
    bool UsePidfds() const override { return m_pidfds; }

    int waits = 0;
    int fallbackWaits = 0;

private:
    Mode m_mode;
    bool m_pidfds;
    int64_t m_now = 0;
};

// A program started as the leader of its own process group, as the service starts its browser.
class GroupLeader : public QProcess
{
protected:
    void setupChildProcess() override { ZAVChildProcess::LeadOwnGroup(); }
};

class ProcessGroups : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (qint64 pid : m_pids) {
            if (!zavtest::ProcessEnded(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        if (m_leader.state() != QProcess::NotRunning) {
            m_leader.kill();
            m_leader.waitForFinished(10000);
        }
    }

    // A shell leading its group with two children that it starts itself: one that ignores
    // SIGTERM and one that does not. Returns the three process ids (leader first).
    QList<qint64> StartGroup(bool leaderIgnoresTerm, const QString &record = QString())
    {
        const QString trap = leaderIgnoresTerm ? "trap '' TERM; "
                                               : "trap 'echo leader >> \"" + record + "\"; exit 0' TERM; ";
        m_leader.start("bash", {"-c", trap +
                                          "(trap '' TERM; exec sleep 600) & a=$!; "
                                          "sleep 600 & b=$!; "
                                          "echo $a $b; while :; do read -t 1 x; done"});
        EXPECT_TRUE(m_leader.waitForStarted(10000));
        EXPECT_TRUE(zavtest::WaitFor([this] { return m_leader.canReadLine(); }, 20000));
        QList<qint64> pids{m_leader.processId()};
        for (const QByteArray &word : m_leader.readLine().trimmed().split(' '))
            pids << word.toLongLong();
        m_pids = pids;
        return pids;
    }

    GroupLeader m_leader;
    QList<qint64> m_pids;
};

} // namespace

TEST_F(ProcessGroups, EveryMemberEndsAndTheGraceRunsOnTheTablesClock)
{
    struct Case { const char *name; bool pidfds; };
    for (const Case &c : {Case{"with pidfds", true}, Case{"without pidfds", false}}) {
        SCOPED_TRACE(c.name);
        const QList<qint64> pids = StartGroup(true);
        ASSERT_EQ(pids.size(), 3);
        const QList<qint64> members = ZAVProcessTable::GroupMembers(pids.first());
        for (qint64 pid : pids)
            EXPECT_TRUE(members.contains(pid)) << pid;

        // A grace of 20 s: it passes on the test's clock only (without pidfds in steps).
        TestWaiter waiter(TestWaiter::Mode::Jump, c.pidfds);
        EXPECT_EQ(ZAVProcessTable::TerminateGroup(pids.first(), 20000, &waiter), 3);
        EXPECT_GE(waiter.NowMs(), 20000);
        if (!c.pidfds) {
            EXPECT_EQ(waiter.fallbackWaits, waiter.waits);
        }
        ASSERT_TRUE(zavtest::WaitFor([&] { return m_leader.state() == QProcess::NotRunning; }, 20000));
        EXPECT_EQ(m_leader.exitStatus(), QProcess::CrashExit);
        for (qint64 pid : pids)
            EXPECT_TRUE(zavtest::WaitFor([pid] { return zavtest::ProcessEnded(pid); }, 20000)) << pid;
        EXPECT_TRUE(ZAVProcessTable::GroupMembers(pids.first()).isEmpty());
    }
}

TEST_F(ProcessGroups, MembersThatObeyAreOnlyAskedAndNothingWaitsOnTheClock)
{
    QTemporaryDir dir;
    const QString record = dir.path() + "/terms";
    const QList<qint64> pids = StartGroup(false, record);
    ASSERT_EQ(pids.size(), 3);
    // The one child that ignores the request is ended beforehand: what is left obeys.
    ::kill(pid_t(pids.at(1)), SIGKILL);
    ASSERT_TRUE(zavtest::WaitFor([&] { return zavtest::ProcessEnded(pids.at(1)); }, 20000));

    TestWaiter waiter(TestWaiter::Mode::Events, true);
    EXPECT_EQ(ZAVProcessTable::TerminateGroup(pids.first(), 60000, &waiter), 2);
    // Every wait ended on an event: the clock never moved.
    EXPECT_EQ(waiter.NowMs(), 0);
    ASSERT_TRUE(zavtest::WaitFor([&] { return m_leader.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(m_leader.exitStatus(), QProcess::NormalExit);
    QFile terms(record);
    EXPECT_TRUE(terms.open(QIODevice::ReadOnly));
    EXPECT_EQ(terms.readAll(), "leader\n");
    EXPECT_TRUE(zavtest::ProcessEnded(pids.at(2)));
}

TEST(ProcessGroupsRefused, OwnGroupAndNoGroupAreNeverEnded)
{
    TestWaiter waiter(TestWaiter::Mode::Jump, true);
    EXPECT_EQ(ZAVProcessTable::TerminateGroup(qint64(::getpgrp()), 0, &waiter), 0);
    EXPECT_EQ(ZAVProcessTable::TerminateGroup(0, 0, &waiter), 0);
    EXPECT_EQ(ZAVProcessTable::TerminateGroup(1, 0, &waiter), 0);
    EXPECT_EQ(ZAVProcessTable::TerminateGroup(0x7ffffff0, 0, &waiter), 0);
    EXPECT_TRUE(ZAVProcessTable::GroupMembers(0).isEmpty());
}

TEST_F(ProcessHelpers, ByNameTheGraceRunsOnTheTablesClock)
{
    const QString name = RandomName("zw", 10);
    const QString shell = Install("bash", name);
    ASSERT_FALSE(shell.isEmpty());
    QProcess *p = Start(shell, {"-c", "trap '' TERM; echo ready; while true; do read -t 1 x; done"});
    ASSERT_TRUE(zavtest::WaitFor([p] { return p->canReadLine(); }));
    TestWaiter waiter(TestWaiter::Mode::Jump, false);
    EXPECT_EQ(ZAVProcessTable::TerminateByName(name, 5000, &waiter), 1);
    EXPECT_GE(waiter.NowMs(), 5000);
    EXPECT_GT(waiter.fallbackWaits, 0);
    EXPECT_TRUE(Ended(p));
    EXPECT_EQ(p->exitStatus(), QProcess::CrashExit);
}
