// The launcher: its library-path cleaning, its process lookup on a fixture process table, and its
// run against real processes: dummies under the engine names (one that ignores SIGTERM), decoys
// whose names only look like them, and a stand-in service in a temporary install tree. The tests
// with real processes give the launcher a process table of their own processes only (see
// OwnProcesses), so that it can never end anyone else's, whatever runs beside them.
#include "LauncherTestUtil.h"
#include "OwnProcesses.h"
#include "ZAVLauncher.h"
#include "ZAVProcessTable.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace launchertest;

namespace {

TEST(ZAVLauncherLibraryPath, EmptyAndRelativeEntriesAreDropped)
{
    struct Case { const char *in; const char *out; };
    const Case cases[] = {
        {"", ""},
        {"/opt/zav/lib", "/opt/zav/lib"},
        {"/a:/b", "/a:/b"},
        {":/a", "/a"},
        {"/a:", "/a"},
        {"/a::/b", "/a:/b"},
        {".", ""},
        {"lib:./lib:../lib:/usr/lib/zav", "/usr/lib/zav"},
        {"/b:/a:/b", "/b:/a:/b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ZAVLauncher::CleanSearchPath(QString::fromLatin1(c.in)), QString::fromLatin1(c.out));
    }
}

TEST(ZAVLauncherLibraryPath, VariableIsRemovedWhenNothingIsLeft)
{
    QProcessEnvironment env;
    env.insert("KEEP", "1");
    env.insert("LD_LIBRARY_PATH", "::lib");
    const QProcessEnvironment cleaned = ZAVLauncher::CleanLibraryPath(env);
    EXPECT_FALSE(cleaned.contains("LD_LIBRARY_PATH"));
    EXPECT_EQ(cleaned.value("KEEP"), "1");

    env.insert("LD_LIBRARY_PATH", "lib:/opt/x");
    EXPECT_EQ(ZAVLauncher::CleanLibraryPath(env).value("LD_LIBRARY_PATH"), "/opt/x");
    env.remove("LD_LIBRARY_PATH");
    EXPECT_FALSE(ZAVLauncher::CleanLibraryPath(env).contains("LD_LIBRARY_PATH"));
}

// A process table laid out as the kernel lays out /proc: stat (state, process group, start
// time), status (real and effective uid), comm and the exe link.
class FixtureTable
{
public:
    void Add(qint64 pid, const QString &comm, long uid, char state = 'S', const QString &exe = QString())
    {
        const QString folder = m_dir.path() + "/" + QString::number(pid);
        QDir().mkpath(folder);
        Write(folder + "/stat", QStringLiteral("%1 (%2) %3 1 %1 %1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 %4 1000 50")
                                    .arg(pid)
                                    .arg(comm)
                                    .arg(QLatin1Char(state))
                                    .arg(1000 + pid)
                                    .toUtf8());
        Write(folder + "/status", QStringLiteral("Name:\t%1\nUid:\t%2\t%2\t%2\t%2\n").arg(comm).arg(uid).toUtf8());
        Write(folder + "/comm", comm.toUtf8() + "\n");
        if (!exe.isEmpty())
            QFile::link(exe, folder + "/exe");
    }
    QString Root() const { return m_dir.path(); }

private:
    static void Write(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
    QTemporaryDir m_dir;
};

TEST(ZAVLauncherProcessTable, FindsOnlyOwnLiveProcessesWithExactlyTheName)
{
    const long me = long(::getuid());
    FixtureTable table;
    table.Add(101, "ZAVService", me);
    table.Add(102, "ZAVService", me + 1);                        // another user's service
    table.Add(103, "ZAVService", me, 'Z');                       // ended, waiting for its parent
    table.Add(104, "ZAVServiceX", me);                           // begins like an engine name
    table.Add(105, "MyZAVService", me);                          // ends like one
    table.Add(106, "zavservice", me);                            // another case
    table.Add(107, "ZAVServiceCore", me);
    table.Add(108, "ZAVBrowser-bin", me, 'S', "/opt/zav/ZAVBrowser"); // its executable is the browser
    table.Add(109, "ZAVBrowser", me, 'S', "/opt/zav/ZAVBrowser (deleted)");
    table.Add(110, "ZAVBrowse", me);
    QDir().mkpath(table.Root() + "/self");                       // not a process id

    const struct { const char *name; QList<qint64> pids; } cases[] = {
        {"ZAVService", {101}},
        {"ZAVServiceCore", {107}},
        {"ZAVBrowser", {108, 109}},
        {"ZAVServiceX", {104}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QList<qint64> found = ZAVProcessTable::FindOwnByName(QString::fromLatin1(c.name), table.Root());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.pids);
    }
}

// Tests with real processes: dummies, decoys and the stand-in service.
class ZAVLauncherProcesses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The service the launcher starts detached stays a descendant of this process.
        ASSERT_TRUE(AdoptOrphans());
        ASSERT_TRUE(m_dir.isValid());
        m_appDir = m_dir.path() + "/app";
        QDir().mkpath(m_appDir);
        QDir().mkpath(m_dir.path() + "/bin");
    }

    std::unique_ptr<Dummy> Start(const QString &name, bool ignoreTerm = false)
    {
        auto dummy = std::make_unique<Dummy>(m_dir.path() + "/bin", name, ignoreTerm);
        EXPECT_TRUE(dummy->Ready()) << name.toStdString();
        m_waiter.Watch(*dummy);
        return dummy;
    }

    void InstallService()
    {
        QDir().mkpath(ZAVLauncher::EngineFolder(m_appDir));
        const QString service = ZAVLauncher::ServiceProgram(m_appDir);
        ASSERT_TRUE(QFile::copy(StubService(), service));
        QFile::setPermissions(service, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QProcessEnvironment Environment(bool stay) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZAV_TEST_REPORT_PORT", QString::number(m_reports.Port()));
        env.insert("ZAV_TEST_LOCK", m_dir.path() + "/instance.lock");
        if (stay)
            env.insert("ZAV_TEST_STAY", "1");
        return env;
    }

    ZAVLauncher::Options Options(const QStringList &arguments, bool stay = false)
    {
        ZAVLauncher::Options options;
        options.appDir = m_appDir;
        options.arguments = arguments;
        options.environment = Environment(stay);
        options.waiter = &m_waiter;
        options.scope = &m_own;
        return options;
    }

    // What is left of the test's engine processes (services that stay) is ended, and every
    // service this process adopted is reaped: by now no child of its own is left to wait for.
    void TearDown() override
    {
        for (const QString &name : ZAVLauncher::EngineNames())
            ZAVProcessTable::TerminateByName(name, 0, nullptr, &m_own);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    static QStringList Strings(const QJsonValue &array)
    {
        QStringList out;
        for (const QJsonValue &v : array.toArray())
            out.append(v.toString());
        return out;
    }

    QTemporaryDir m_dir;
    QString m_appDir;
    OwnProcesses m_own{qint64(::getpid())};
    EventWaiter m_waiter;
    ReportServer m_reports;
};

TEST_F(ZAVLauncherProcesses, EndsExactlyTheEngineProcessesAskingFirst)
{
    const QStringList engines = ZAVLauncher::EngineNames();
    ASSERT_EQ(engines, (QStringList{"ZAVServiceCore", "ZAVService", "ZAVBrowser"}));
    std::vector<std::unique_ptr<Dummy>> polite;
    for (const QString &name : engines)
        polite.push_back(Start(name));
    polite.push_back(Start("ZAVService"));
    std::unique_ptr<Dummy> stubborn = Start("ZAVBrowser", true);
    // A pattern or a prefix would end these; only the exact name may.
    std::vector<std::unique_ptr<Dummy>> decoys;
    for (const char *name : {"ZAVServiceX", "ZAVServiceCor", "ZAVServic", "XZAVService", "MyZAVBrowser",
                             "ZAVBrowser2", "zavservice", "ZAVSERVICE"})
        decoys.push_back(Start(name));

    EXPECT_EQ(ZAVLauncher::EndEngines(ZAVLauncher::kEndGraceMs, &m_waiter, &m_own), QStringList());

    EXPECT_FALSE(m_waiter.GuardHit());
    for (const auto &dummy : polite) {
        SCOPED_TRACE(dummy->Name().toStdString());
        EXPECT_FALSE(dummy->Running());
        EXPECT_EQ(dummy->EndSignal(), SIGTERM);
    }
    // Asked first, killed once its grace had run out.
    EXPECT_EQ(m_waiter.TermReports(), 1);
    EXPECT_EQ(stubborn->EndSignal(), SIGKILL);
    for (const auto &decoy : decoys) {
        SCOPED_TRACE(decoy->Name().toStdString());
        EXPECT_TRUE(decoy->Running());
        EXPECT_EQ(decoy->EndSignal(), -1);
    }
}

TEST_F(ZAVLauncherProcesses, ServiceGetsTheWholeArgumentListInTheEngineFolder)
{
    InstallService();
    const QStringList arguments{"/usr/bin/zav-launcher", "--open", "two words", "", "--open"};
    ZAVLauncher::Options options = Options(arguments);
    options.environment.insert("LD_LIBRARY_PATH", ":/opt/zav/lib:lib::./x:/usr/local/lib:");
    EXPECT_EQ(ZAVLauncher::Run(options), 0);

    const QJsonObject report = m_reports.Next();
    ASSERT_FALSE(report.isEmpty());
    const QStringList argv = Strings(report.value("argv"));
    ASSERT_FALSE(argv.isEmpty());
    EXPECT_EQ(argv.first(), ZAVLauncher::ServiceProgram(m_appDir));
    EXPECT_EQ(argv.mid(1), arguments);
    EXPECT_EQ(QFileInfo(report.value("cwd").toString()).canonicalFilePath(),
              QFileInfo(ZAVLauncher::EngineFolder(m_appDir)).canonicalFilePath());
    EXPECT_EQ(report.value("ld_library_path").toString(), "/opt/zav/lib:/usr/local/lib");
    EXPECT_TRUE(report.value("lock_free").toBool());
}

TEST_F(ZAVLauncherProcesses, RunningServiceIsGoneBeforeTheNewOneStarts)
{
    InstallService();
    ASSERT_EQ(ZAVLauncher::Run(Options({"launcher"}, true)), 0);
    const QJsonObject first = m_reports.Next();
    ASSERT_TRUE(first.value("lock_free").toBool());
    const qint64 oldPid = first.value("pid").toVariant().toLongLong();
    ASSERT_TRUE(ZAVProcessTable::FindOwnByName("ZAVService", &m_own).contains(oldPid));

    ASSERT_EQ(ZAVLauncher::Run(Options({"launcher", "again"}, true)), 0);
    const QJsonObject second = m_reports.Next();
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second.value("pid").toVariant().toLongLong(), oldPid);
    // The old one had released its instance lock before the new one was started.
    EXPECT_TRUE(second.value("lock_free").toBool());
    EXPECT_EQ(ZAVProcessTable::FindOwnByName("ZAVService", &m_own),
              QList<qint64>{second.value("pid").toVariant().toLongLong()});
    EXPECT_FALSE(m_waiter.GuardHit());
}

TEST_F(ZAVLauncherProcesses, MissingServiceStillEndsTheEnginesAndReturnsZero)
{
    std::unique_ptr<Dummy> browser = Start("ZAVBrowser");
    EXPECT_FALSE(ZAVLauncher::StartService(Options({"launcher"})));
    EXPECT_EQ(ZAVLauncher::Run(Options({"launcher"})), 0);
    EXPECT_EQ(browser->EndSignal(), SIGTERM);
}

// The launcher program, copied into a temporary install tree: the product's main with the process
// table of the test's own processes.
TEST_F(ZAVLauncherProcesses, ProgramStartsTheServiceAndAlwaysExitsWithZero)
{
    const QString launcher = m_appDir + "/ZAVLauncher";
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZAV_SCOPED_LAUNCHER_PROGRAM), launcher));
    QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto run = [&](const QStringList &arguments, bool stay) {
        QProcess program;
        QProcessEnvironment env = Environment(stay);
        env.insert("LD_LIBRARY_PATH", "relative/lib:");
        program.setProcessEnvironment(env);
        // Started from elsewhere: the service's folder must not follow the caller's.
        program.setWorkingDirectory(m_dir.path());
        program.start(launcher, arguments);
        EXPECT_TRUE(program.waitForFinished(kGuardMs));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        return program.exitCode();
    };

    // No service installed yet.
    EXPECT_EQ(run({"--x"}, false), 0);

    InstallService();
    std::unique_ptr<Dummy> core = Start("ZAVServiceCore");
    std::unique_ptr<Dummy> decoy = Start("ZAVServiceCoreX");
    EXPECT_EQ(run({"--lang", "de"}, true), 0);
    const QJsonObject first = m_reports.Next();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(Strings(first.value("argv")).mid(1), (QStringList{launcher, "--lang", "de"}));
    EXPECT_EQ(QFileInfo(first.value("cwd").toString()).canonicalFilePath(),
              QFileInfo(ZAVLauncher::EngineFolder(m_appDir)).canonicalFilePath());
    EXPECT_TRUE(first.value("ld_library_path").isNull());
    EXPECT_TRUE(first.value("lock_free").toBool());
    EXPECT_EQ(core->EndSignal(), SIGTERM);
    EXPECT_TRUE(decoy->Running());

    // Again, with that service still running.
    EXPECT_EQ(run({}, true), 0);
    const QJsonObject second = m_reports.Next();
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second.value("pid"), first.value("pid"));
    EXPECT_TRUE(second.value("lock_free").toBool());
}

} // namespace
