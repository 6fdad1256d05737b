// Reachability against the real ping (127.0.0.1 only) and against fake "ping" and "traceroute"
// programs put first on PATH, which record their arguments and play a reply line, silence,
// errors and a program that cannot start.
#include "ZAVClock.h"
#include "ZAVReachability.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// A folder first on PATH holding fake programs; PATH comes back when it goes.
class FakePath
{
public:
    // The old PATH is saved before the body changes it. Without the system path only the temporary
    // folder is searched, which makes every program not added here impossible to find.
    explicit FakePath(bool keepSystemPath = true) : m_old(qgetenv("PATH"))
    {
        qputenv("PATH", m_dir.path().toLocal8Bit() + (keepSystemPath ? ":" + m_old : QByteArray()));
    }
    ~FakePath() { qputenv("PATH", m_old); }
    // A program that records its pid and its arguments (one a line), then runs body.
    void Add(const QString &name, const QByteArray &body)
    {
        const QString path = m_dir.path() + "/" + name;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Pid first, then arguments, each written aside and renamed: a test that sees the
        // arguments can read the pid.
        const QByteArray p = path.toLocal8Bit();
        // The shell's own pid is recorded. A body that uses exec keeps that pid, so killing it
        // ends the long sleep itself and not just a shell around it.
        file.write("#!/bin/sh\necho $$ > '" + p + ".pid.new'\nmv '" + p + ".pid.new' '" + p + ".pid'\n" +
                   "printf '%s\\n' \"$@\" > '" + p + ".args.new'\nmv '" + p + ".args.new' '" + p + ".args'\n" +
                   body + "\n");
        // Closed before it can be run, because Linux does not execute a file that is still open
        // for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Gives an empty list both when the program never ran and when it had no arguments; Ran tells
    // the two apart. Empty arguments are dropped, and one with a line break would appear as two.
    QStringList Arguments(const QString &name) const
    {
        QFile file(m_dir.path() + "/" + name + ".args");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    bool Ran(const QString &name) const { return QFile::exists(m_dir.path() + "/" + name + ".args"); }
    // True once the program has gone (killed or ended).
    bool Gone(const QString &name) const
    {
        // A missing pid file means the program has not started yet, which must not pass for gone.
        QFile file(m_dir.path() + "/" + name + ".pid");
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // The entry under /proc stays until the parent has collected the ended child, so this also
        // shows that no zombie is left behind.
        return !QFile::exists("/proc/" + QString::fromLatin1(file.readAll().trimmed()));
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

struct Answers
{
    int calls = 0;
    bool reachable = false;
};

// The callback shares ownership of the answers, so one that comes late, after a test has given up,
// still writes to live memory.
std::shared_ptr<Answers> Ping(const QString &host)
{
    auto answers = std::make_shared<Answers>();
    IsConnected(host, [answers](bool reachable) {
        ++answers->calls;
        answers->reachable = reachable;
    });
    return answers;
}

// Waits for the answer, then lets queued events run so that a second answer would be seen.
bool WaitForAnswer(const std::shared_ptr<Answers> &answers)
{
    const bool done = zavtest::WaitFor([&]() { return answers->calls > 0; }, 30000);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    return done;
}

TEST(ReachabilityTest, RealPingOfLoopbackAnswersTrue)
{
    auto answers = Ping(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(WaitForAnswer(answers));
    EXPECT_EQ(answers->calls, 1);
    EXPECT_TRUE(answers->reachable);
}

TEST(ReachabilityTest, FakePingOutcomesAnswerOnceWithLinuxArguments)
{
    // The reply is recognised by "ttl=" in either case: one body prints TTL=63, others ttl=64. The
    // split case sends "t" and then "tl=64", which match only if the output is collected across
    // reads. Lines that merely mention icmp_seq must not count, and text on standard error ends
    // the check as false without waiting for the program.
    const struct
    {
        const char *name;
        QByteArray body;
        bool reachable;
        bool killed; // the program was still running when the answer came
    } cases[] = {
        {"reply line, then it would go on", "echo '64 bytes from 10.1.1.1: icmp_seq=1 TTL=63 time=1 ms'\nexec sleep 600",
         true, true},
        {"reply word split across two writes", "printf '64 bytes: icmp_seq=1 t'\nsleep 0.2\nprintf 'tl=64\\n'\nexec sleep 600",
         true, true},
        {"no reply, statistics, exit 1",
         "for i in 1 2 3; do echo \"no answer yet for icmp_seq=$i\"; done\n"
         "echo '--- 10.1.1.1 ping statistics ---'\necho '10 packets transmitted, 0 received, 100% packet loss'\nexit 1",
         false, false},
        {"reply line printed just before the end", "echo 'icmp_seq=1 ttl=64'\nexit 0", true, false},
        {"text on standard error", "echo 'ping: connect: Network is unreachable' >&2\nexec sleep 600", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakePath fake;
        fake.Add(QStringLiteral("ping"), c.body);
        auto answers = Ping(QStringLiteral("10.1.1.1"));
        ASSERT_TRUE(WaitForAnswer(answers));
        EXPECT_EQ(answers->calls, 1);
        EXPECT_EQ(answers->reachable, c.reachable);
        // Ten probes at most, each waiting one second for its reply. The host comes last, as an
        // argument of its own.
        EXPECT_EQ(fake.Arguments(QStringLiteral("ping")),
                  (QStringList{"-c", "10", "-W", "1", "10.1.1.1"}));
        // Once the answer is known the program has no more use, and without a kill it would sleep
        // on for ten minutes.
        if (c.killed) {
            EXPECT_TRUE(zavtest::WaitFor([&]() { return fake.Gone(QStringLiteral("ping")); }));
        }
    }
}

TEST(ReachabilityTest, SilentPingEndsAtTheBoundOnTheClock)
{
    // Installed before the ping starts, so that its time limit is measured on the manual clock and
    // the test need not wait for real.
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    FakePath fake;
    fake.Add(QStringLiteral("ping"), "exec sleep 600");
    auto answers = Ping(QStringLiteral("10.1.1.1"));
    // The program must be running before the clock moves, otherwise the test would time a ping
    // that had not begun.
    ASSERT_TRUE(zavtest::WaitFor([&]() { return fake.Ran(QStringLiteral("ping")); }));
    // One millisecond short of the bound there must be no answer, and the next one brings it. This
    // pins the limit exactly.
    clock->AdvanceMs(kPingBoundMs - 1);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(answers->calls, 0);
    clock->AdvanceMs(1);
    ASSERT_TRUE(WaitForAnswer(answers));
    EXPECT_EQ(answers->calls, 1);
    EXPECT_FALSE(answers->reachable);
    EXPECT_TRUE(zavtest::WaitFor([&]() { return fake.Gone(QStringLiteral("ping")); }));
    // Takes the manual clock out again, so later tests do not depend on a clock that nobody
    // advances.
    ZAVClock::Install(nullptr);
}

TEST(ReachabilityTest, PingThatCannotStartAnswersFalseLater)
{
    FakePath fake(false); // an empty PATH: no ping anywhere
    // Shows whether the call has come back. Even a failure known at once must be reported later,
    // so callers can finish their own setup before the callback runs.
    bool returned = false;
    auto answers = std::make_shared<Answers>();
    IsConnected(QStringLiteral("127.0.0.1"), [answers, &returned](bool reachable) {
        EXPECT_TRUE(returned) << "answered before IsConnected returned";
        ++answers->calls;
        answers->reachable = reachable;
    });
    returned = true;
    ASSERT_TRUE(WaitForAnswer(answers));
    EXPECT_EQ(answers->calls, 1);
    EXPECT_FALSE(answers->reachable);
}

TEST(ReachabilityTest, HostsThatAreNoAddressOrNameNeverReachAProgram)
{
    FakePath fake;
    // This fake would report a reply, so a refused host that still reached it would turn the
    // answer to true.
    fake.Add(QStringLiteral("ping"), "echo 'ttl=64'");
    fake.Add(QStringLiteral("traceroute"), "exit 0");
    for (const char *host : {"-c1", "127.0.0.1; touch /tmp/x", "$(id)", "", "a b"}) {
        SCOPED_TRACE(host);
        auto answers = Ping(QString::fromLatin1(host));
        // A refused host still gets its one answer, false, so a caller waiting for the callback is
        // not left hanging.
        ASSERT_TRUE(WaitForAnswer(answers));
        EXPECT_EQ(answers->calls, 1);
        EXPECT_FALSE(answers->reachable);
        QString program;
        QStringList arguments;
        EXPECT_FALSE(TraceRouteCommand(QString::fromLatin1(host), program, arguments));
        // On refusal the output parameters stay untouched, leaving nothing that could be started
        // by mistake.
        EXPECT_TRUE(program.isEmpty());
    }
    EXPECT_FALSE(fake.Ran(QStringLiteral("ping")));
}

TEST(ReachabilityTest, WaitingFormRunsOnWorkersOnlyAndSeesTheReply)
{
    // On the main thread false comes back even for a host that replies, so the result there says
    // nothing about reachability.
    EXPECT_FALSE(IsConnected(QStringLiteral("127.0.0.1"))); // the main thread is never held
    // The value -1 stands for no result yet, which keeps a worker that never stored one apart from
    // a false answer.
    std::atomic<int> result{-1};
    QThread *worker = QThread::create([&result]() { result = IsConnected(QStringLiteral("127.0.0.1")) ? 1 : 0; });
    worker->start();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return worker->isFinished(); }, 30000));
    // A QThread may be deleted only after it has finished, which the wait above has made sure of.
    delete worker;
    EXPECT_EQ(result.load(), 1);

    FakePath fake;
    fake.Add(QStringLiteral("ping"), "echo 'no answer'\nexit 1");
    worker = QThread::create([&result]() { result = IsConnected(QStringLiteral("10.1.1.1")) ? 1 : 0; });
    worker->start();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return worker->isFinished(); }, 30000));
    delete worker;
    EXPECT_EQ(result.load(), 0);
}

TEST(ReachabilityTest, FtpCheckPingsThenLetsItsCallerGoOn)
{
    // One body gives a reply and the other fails with code 2. The caller's function must run
    // exactly once in both cases, since the ping result does not decide whether the caller goes
    // on.
    for (const QByteArray &body : {QByteArray("echo 'ttl=64'"), QByteArray("exit 2")}) {
        FakePath fake;
        fake.Add(QStringLiteral("ping"), body);
        int done = 0;
        CheckFtpWhenError(QStringLiteral("192.168.42.2"), [&done]() { ++done; });
        ASSERT_TRUE(zavtest::WaitFor([&]() { return done > 0; }, 30000));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(done, 1);
        // The host is the fifth argument, after -c 10 -W 1. With value() a shorter list gives
        // empty text and a failed check instead of a crash.
        EXPECT_EQ(fake.Arguments(QStringLiteral("ping")).value(4), QStringLiteral("192.168.42.2"));
    }
    // Without a function to call it still pings and ends quietly.
    FakePath fake;
    fake.Add(QStringLiteral("ping"), "exit 1");
    CheckFtpWhenError(QStringLiteral("192.168.42.2"), nullptr);
    ASSERT_TRUE(zavtest::WaitFor([&]() { return fake.Ran(QStringLiteral("ping")); }));
}

TEST(ReachabilityTest, TraceRouteCommandIsAnArgumentListOfAtMostFiveHops)
{
    QString program;
    QStringList arguments;
    ASSERT_TRUE(TraceRouteCommand(QStringLiteral("127.0.0.1"), program, arguments));
    EXPECT_EQ(program, QStringLiteral("traceroute"));
    // The -m option limits the trace to five hops. The command is a program name and a list, so no
    // shell has to take a line of text apart.
    EXPECT_EQ(arguments, (QStringList{"-m", "5", "127.0.0.1"}));
    // The real program accepts it.
    EXPECT_EQ(zavtest::RunProgram(program, arguments), 0);

    // A host name reaches the program as one argument.
    FakePath fake;
    fake.Add(QStringLiteral("traceroute"), "exit 0");
    ASSERT_TRUE(TraceRouteCommand(QStringLiteral("ftp.device.local"), program, arguments));
    // The fake goes on PATH only after the real traceroute has run, so this second call reaches
    // the recorder.
    EXPECT_EQ(zavtest::RunProgram(program, arguments), 0);
    EXPECT_EQ(fake.Arguments(QStringLiteral("traceroute")), (QStringList{"-m", "5", "ftp.device.local"}));
}

} // namespace
