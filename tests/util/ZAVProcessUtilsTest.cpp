// The process helpers against the real process table. Every process looked for or ended here is
// a child of this test, started from a copy of a system program under a random name, so no other
// process on the machine can match.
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
#include <memory>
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
    // The shell ignores SIGTERM and keeps running on builtins only (no child to leave behind).
    QProcess *p = Start(shell, {"-c", "trap '' TERM; echo ready; while true; do read -t 1 x; done"});
    ASSERT_TRUE(zavtest::WaitFor([p] { return p->canReadLine(); }));
    p->terminate();
    EXPECT_FALSE(p->waitForFinished(300));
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
    KillProcessByName(name);
    EXPECT_FALSE(p->waitForFinished(300));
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
