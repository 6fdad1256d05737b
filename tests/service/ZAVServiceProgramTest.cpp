// The ZAVService program as a real process: its own settings and data folders (this test
// program's private XDG folders) and a free loopback port. Its front ends are frontend_peer.py,
// started either by the service as its browser (admitted) or by this test (refused: the test is
// the service's parent, not its descendant).
#include "LogRecords.h"
#include "ServiceTestPeer.h"
#include "ZAVAppModel.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <filesystem>

namespace {

constexpr int kWaitMs = 60000;

// Where the service keeps its data: <XDG_DATA_HOME>/ZAV/ZAV Velmar 2/Voltra.
QString ServiceDataFolder()
{
    return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/ZAV/ZAV Velmar 2/Voltra";
}

class ServiceProcess
{
public:
    ~ServiceProcess()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(10000);
        }
    }

    void Start(const QMap<QString, QString> &extraEnvironment = {}, const QStringList &unset = {})
    {
        m_logsBefore = LogFiles();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = extraEnvironment.constBegin(); it != extraEnvironment.constEnd(); ++it)
            env.insert(it.key(), it.value());
        for (const QString &name : unset)
            env.remove(name);
        // No display: a second instance must not wait on a message box nobody sees.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        m_proc.setProcessEnvironment(env);
        m_proc.start(QStringLiteral(ZAV_SERVICE_PROGRAM), QStringList());
        m_proc.waitForStarted(kWaitMs);
    }

    // The log lines of this run (its log file is the one that was not there before the start).
    QList<QByteArray> LogLines() const
    {
        for (const QString &name : LogFiles()) {
            if (m_logsBefore.contains(name))
                continue;
            QFile file(ServiceDataFolder() + "/log/" + name);
            if (file.open(QIODevice::ReadOnly))
                return zavtest::DecodeLogRecords(file.readAll());
        }
        return {};
    }
    bool HasLogLine(const QByteArray &text) const
    {
        for (const QByteArray &line : LogLines()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
    bool WaitLogLine(const QByteArray &text) const
    {
        return zavtest::WaitFor([&]() { return HasLogLine(text); }, kWaitMs);
    }
    bool WaitListening(quint16 port) const
    {
        return WaitLogLine("listening on 127.0.0.1 port " + QByteArray::number(port));
    }
    bool WaitEnded()
    {
        const bool ended = zavtest::WaitFor([&]() { return m_proc.state() == QProcess::NotRunning; }, kWaitMs);
        m_stderr += m_proc.readAllStandardError();
        return ended;
    }
    // What the service wrote to standard error (read once it has ended).
    QByteArray Errors() const { return m_stderr; }
    void Signal(int signo) { ::kill(pid_t(m_proc.processId()), signo); }

    QProcess &Process() { return m_proc; }

private:
    static QSet<QString> LogFiles()
    {
        const QStringList names = QDir(ServiceDataFolder() + "/log").entryList(QDir::Files);
        return QSet<QString>(names.begin(), names.end());
    }

    QProcess m_proc;
    QSet<QString> m_logsBefore;
    QByteArray m_stderr;
};

class ZAVServiceProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_port = zavtest::FreePort();
        ASSERT_NE(m_port, 0);
        Configure(QString(), QStringList());
    }

    // The settings the service reads at start.
    void Configure(const QString &browser, const QStringList &arguments)
    {
        ZAVAppModel &model = AppModel();
        model.saveSetting("Service", "port", m_port);
        model.saveSetting("Service", "browser_program", browser);
        model.saveSetting("Service", "browser_arguments", arguments);
    }
    QString Url(const QString &path) const { return QStringLiteral("ws://127.0.0.1:%1%2").arg(m_port).arg(path); }

    QString Script(const QByteArray &body)
    {
        const QString path = m_dir.path() + "/browser" + QString::number(++m_scripts) + ".sh";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(file.permissions() | QFile::ExeOwner);
        return path;
    }

    quint16 m_port = 0;
    QTemporaryDir m_dir;
    int m_scripts = 0;
};

TEST_F(ZAVServiceProgramTest, BrowserIsAdmittedAndItsExitCodeEndsTheService)
{
    const QString out = m_dir.path() + "/browser.json";
    const QJsonArray steps{zavtest::JsonStep({{"CMD", "login_status"}, {"SEQ", 41}}),
                           zavtest::JsonStep({{"CMD", "start_upload_file"}, {"SEQ", 42}})};
    Configure(QStringLiteral(ZAV_PYTHON),
              zavtest::PeerArguments(out, {{Url("/general"), steps}, {Url("/general2"), steps}}, 23));
    ServiceProcess service;
    service.Start();
    ASSERT_TRUE(service.WaitEnded());
    EXPECT_EQ(service.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.Process().exitCode(), 23);

    const QJsonArray sessions = zavtest::PeerReport(out);
    ASSERT_EQ(sessions.size(), 2);
    for (const QJsonValue &value : sessions) {
        const QJsonObject session = value.toObject();
        SCOPED_TRACE(session.value("url").toString().toStdString());
        ASSERT_TRUE(session.value("opened").toBool()) << session.value("error").toString().toStdString();
        EXPECT_FALSE(zavtest::ReplyWithSeq(session, 41).isEmpty());
        EXPECT_FALSE(zavtest::ReplyWithSeq(session, 42).isEmpty());
    }
    EXPECT_TRUE(service.HasLogLine("browser ended with 23"));
    EXPECT_FALSE(service.HasLogLine("refuse connection"));
}

TEST_F(ZAVServiceProgramTest, BrowserEndingOtherwiseEndsTheServiceWithItsCode)
{
    struct Case { QByteArray body; int code; };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        // Killed: reported as -1.
        {"kill -KILL $$", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        Configure(Script(c.body), QStringList());
        ServiceProcess service;
        service.Start();
        ASSERT_TRUE(service.WaitEnded());
        EXPECT_EQ(service.Process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.Process().exitCode(), c.code) << service.Errors().toStdString();
    }
}

TEST_F(ZAVServiceProgramTest, PeerThatIsNotADescendantIsRefused)
{
    ServiceProcess service;
    service.Start();
    ASSERT_TRUE(service.WaitListening(m_port));

    // This test started the service: it is its parent, so the peer it starts is no descendant.
    const QString out = m_dir.path() + "/stranger.json";
    QByteArray ignored;
    zavtest::RunProgram(QStringLiteral(ZAV_PYTHON),
                        zavtest::PeerArguments(out, {{Url("/general"), {zavtest::JsonStep({{"CMD", "login"}, {"SEQ", 1}})}}}),
                        &ignored, &ignored);
    const QJsonArray sessions = zavtest::PeerReport(out);
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_FALSE(sessions.at(0).toObject().value("opened").toBool());
    EXPECT_TRUE(sessions.at(0).toObject().value("frames").toArray().isEmpty());
    EXPECT_TRUE(service.WaitLogLine("refuse connection from 127.0.0.1"));
    EXPECT_TRUE(service.HasLogLine("is neither the service nor one of its descendants"));
    EXPECT_FALSE(service.HasLogLine("new view on"));
    EXPECT_EQ(service.Process().state(), QProcess::Running);

    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitEnded());
    EXPECT_EQ(service.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.Process().exitCode(), 0);
}

TEST_F(ZAVServiceProgramTest, WithoutABrowserTheServiceRunsUntilItIsStopped)
{
    struct Case { QString program; int signo; };
    const Case cases[] = {
        {QString(), SIGTERM},
        {QString(), SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        Configure(c.program, QStringList());
        ServiceProcess service;
        service.Start();
        ASSERT_TRUE(service.WaitListening(m_port));
        service.Signal(c.signo);
        ASSERT_TRUE(service.WaitEnded());
        EXPECT_EQ(service.Process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.Process().exitCode(), 0);
        // It was the signal that ended it, not a browser.
        EXPECT_TRUE(service.HasLogLine("stop requested by signal " + QByteArray::number(c.signo)));
        EXPECT_FALSE(service.HasLogLine("browser ended"));
    }
}

TEST_F(ZAVServiceProgramTest, SecondInstanceSaysSoAndLeaves)
{
    ServiceProcess first;
    first.Start();
    ASSERT_TRUE(first.WaitListening(m_port));

    struct Case { QString shortName; QByteArray message; };
    const Case cases[] = {
        {QString(), "ZAV Velmar 2 already running!"},
        {"Voltra Test", "Voltra Test already running!"},
    };
    for (const Case &c : cases) {
        AppModel().saveSetting("Service", "short_name", c.shortName);
        ServiceProcess second;
        second.Start();
        ASSERT_TRUE(second.WaitEnded());
        EXPECT_EQ(second.Process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.Process().exitCode(), 0);
        EXPECT_TRUE(second.Errors().contains(c.message)) << second.Errors().toStdString();
    }
    AppModel().saveSetting("Service", "short_name", QString());

    EXPECT_EQ(first.Process().state(), QProcess::Running);
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.WaitEnded());
    EXPECT_EQ(first.Process().exitCode(), 0);
}

// The browser goes with the service: asked to end when the service is stopped, killed by the
// kernel when the service itself is killed.
TEST_F(ZAVServiceProgramTest, TheBrowserEndsWithTheService)
{
    struct Case { int signo; QByteArray record; };
    const Case cases[] = {
        {SIGTERM, "term\n"},
        {SIGKILL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signo);
        const QString pidFile = m_dir.path() + "/browser-" + QString::number(c.signo) + ".pid";
        const QString record = m_dir.path() + "/browser-" + QString::number(c.signo) + ".term";
        Configure(Script("trap 'echo term >> \"$2\"; exit 0' TERM\n"
                         "echo $$ > \"$1\"\n"
                         "while :; do sleep 1; done"),
                  {pidFile, record});
        ServiceProcess service;
        service.Start();
        ASSERT_TRUE(zavtest::WaitFor([&]() { return QFile(pidFile).size() > 0; }, kWaitMs));
        QFile file(pidFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const qint64 browser = file.readAll().trimmed().toLongLong();
        ASSERT_GT(browser, 0);

        service.Signal(c.signo);
        ASSERT_TRUE(service.WaitEnded());
        const bool ended = zavtest::WaitFor([&]() { return zavtest::ProcessEnded(browser); }, kWaitMs);
        if (!ended)
            ::kill(pid_t(browser), SIGKILL);
        EXPECT_TRUE(ended);
        QFile terms(record);
        EXPECT_EQ(terms.open(QIODevice::ReadOnly) ? terms.readAll() : QByteArray(), c.record);
    }
}

// What the browser starts itself goes with it: the browser leads a process group of its own and
// the group is ended, when the service is stopped and when the browser ends on its own.
TEST_F(ZAVServiceProgramTest, TheBrowsersOwnChildrenEndWithIt)
{
    struct Case { const char *name; QByteArray tail; bool stopService; int exitCode; };
    const Case cases[] = {
        {"service stopped", "wait", true, 0},
        {"browser ended on its own", "exit 5", false, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString pidFile = m_dir.path() + "/child-" + QString::number(++m_scripts) + ".pid";
        // The child is started in the background, as a browser starts its helpers.
        Configure(Script("sleep 600 &\n"
                         "echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n" + c.tail),
                  {pidFile});
        ServiceProcess service;
        service.Start();
        ASSERT_TRUE(zavtest::WaitFor([&]() { return QFile(pidFile).size() > 0 || service.Process().state() == QProcess::NotRunning; }, kWaitMs));
        QFile file(pidFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const qint64 child = file.readAll().trimmed().toLongLong();
        ASSERT_GT(child, 0);

        if (c.stopService)
            service.Signal(SIGTERM);
        ASSERT_TRUE(service.WaitEnded());
        EXPECT_EQ(service.Process().exitCode(), c.exitCode);
        const bool ended = zavtest::WaitFor([&]() { return zavtest::ProcessEnded(child); }, kWaitMs);
        if (!ended)
            ::kill(pid_t(child), SIGKILL);
        EXPECT_TRUE(ended) << "the browser's child " << child << " outlived the service";
    }
}

// What stops the start is told on the terminal in one line, and the service leaves with a code
// that says it failed.
TEST_F(ZAVServiceProgramTest, StartProblemsAreOneLineOnTheTerminal)
{
    auto keysFile = [this](const QString &name, const QByteArray &body) {
        const QString path = m_dir.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[keys]\nlog_key=Xcqocx5ggbhDHG8vR05tm7WH3AwH7MlP\n" + body);
        return path;
    };
    const QString keys = keysFile("keys.ini", "ws_reply_key=abc\n");
    const QString shortKey = keysFile("short.ini", "ws_request_key=nObeNjsHfyU5vQaN4WcZHnXTCkLK4Ph\n"
                                                   "ws_reply_key=QoWSzspyH7YffQWSl4KPKW3xUN4zlgK8\n");
    const QString longKey = keysFile("long.ini", "ws_request_key=nObeNjsHfyU5vQaN4WcZHnXTCkLK4PhC\n"
                                                 "ws_reply_key=QoWSzspyH7YffQWSl4KPKW3xUN4zlgK8x\n");
    const QString unreadable = keysFile("unreadable.ini", "ws_request_key=x\n");
    QFile::setPermissions(unreadable, QFile::WriteOwner);
    const bool canReadAnyway = QFileInfo(unreadable).isReadable(); // root reads every file
    // Browsers that cannot run: not there, not executable, a folder, not a program the system runs.
    const QString missingBrowser = m_dir.path() + "/no/such/browser";
    const QString plainFile = Script("exit 0");
    QFile::setPermissions(plainFile, QFile::ReadOwner | QFile::WriteOwner);
    const QString garbage = m_dir.path() + "/garbage";
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(64, '\x01'));
    }
    QFile::setPermissions(garbage, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Another program holds the service's port on one or both loopback addresses.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const quint16 held = holder.serverPort();
    QTcpServer holder6;
    const bool haveIpv6 = holder6.listen(QHostAddress::LocalHostIPv6, 0);

    struct Case { QString name; QVariant port; QString browser; QMap<QString, QString> env; QByteArray line; };
    const QByteArray ownPort = QByteArray::number(m_port);
    QList<Case> cases = {
        {"port held on 127.0.0.1", held, {}, {}, "port " + QByteArray::number(held) + " is already in use"},
        {"keys without the request key", m_port, {}, {{"ZAV_KEYS_FILE", keys}},
         "the keys file " + QFile::encodeName(keys) + " lacks ws_request_key"},
        {"no keys file", m_port, {}, {{"ZAV_KEYS_FILE", m_dir.path() + "/none.ini"}},
         "the keys file " + QFile::encodeName(m_dir.path()) + "/none.ini does not exist"},
        {"request key one byte short", m_port, {}, {{"ZAV_KEYS_FILE", shortKey}},
         "the key ws_request_key in the keys file " + QFile::encodeName(shortKey) + " is 31 bytes long, not 32"},
        {"reply key one byte long", m_port, {}, {{"ZAV_KEYS_FILE", longKey}},
         "the key ws_reply_key in the keys file " + QFile::encodeName(longKey) + " is 33 bytes long, not 32"},
        {"port 0", "0", {}, {}, "the port setting \"0\" is not a port number from 1 to 65535"},
        {"port 65536", "65536", {}, {}, "the port setting \"65536\" is not a port number from 1 to 65535"},
        {"port -1", "-1", {}, {}, "the port setting \"-1\" is not a port number from 1 to 65535"},
        {"port not a number", "http", {}, {}, "the port setting \"http\" is not a port number from 1 to 65535"},
        {"browser missing", m_port, missingBrowser, {},
         "the browser program " + QFile::encodeName(missingBrowser) + " does not exist"},
        {"browser not executable", m_port, plainFile, {},
         "the browser program " + QFile::encodeName(plainFile) + " cannot be run: it is not an executable file"},
        {"browser is a folder", m_port, m_dir.path(), {},
         "the browser program " + QFile::encodeName(m_dir.path()) + " cannot be run: it is not an executable file"},
        {"browser the system cannot run", m_port, garbage, {},
         "the browser program " + QFile::encodeName(garbage) + " cannot be run: "},
        // The system would see "/bin/tr" only; the setting is refused as it stands.
        {"browser path holding NUL", m_port, QStringLiteral("/bin/tr") + QChar(0) + QStringLiteral("ue"), {},
         "the browser program /bin/tr\\0ue holds a NUL character"},
    };
    if (!canReadAnyway)
        cases.append({"keys file unreadable", m_port, {}, {{"ZAV_KEYS_FILE", unreadable}},
                      "the keys file " + QFile::encodeName(unreadable) + " cannot be read"});
    if (haveIpv6)
        cases.append({"port held on ::1", holder6.serverPort(), {}, {},
                      "port " + QByteArray::number(holder6.serverPort()) + " is already in use"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        AppModel().saveSetting("Service", "port", c.port);
        AppModel().saveSetting("Service", "browser_program", c.browser);
        ServiceProcess service;
        service.Start(c.env);
        ASSERT_TRUE(service.WaitEnded());
        EXPECT_EQ(service.Process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.Process().exitCode(), 1);
        QList<QByteArray> ours;
        for (const QByteArray &line : service.Errors().split('\n')) {
            if (line.startsWith("ZAVService"))
                ours << line;
        }
        ASSERT_EQ(ours.size(), 1) << service.Errors().toStdString();
        EXPECT_FALSE(service.Errors().contains("Broken filename")) << service.Errors().toStdString();
        EXPECT_TRUE(ours.first().startsWith("ZAVService: cannot start: ")) << ours.first().toStdString();
        EXPECT_TRUE(ours.first().contains(c.line)) << ours.first().toStdString();
    }
    // The holders were not disturbed.
    EXPECT_TRUE(holder.isListening());
}

// A start as a new user makes it: the shipped keys file, no XDG_RUNTIME_DIR (a root shell, a
// container). The service starts, serves and stops without a word on the terminal; the runtime
// folder it chose in the temporary folder is the user's own. A setting that holds a NUL character
// is named in the service's own words and nothing else is said.
TEST_F(ZAVServiceProgramTest, AStartThatIsWellIsQuietOnTheTerminal)
{
    const QString keys = m_dir.path() + "/defaultkeys.ini";
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZAV_TESTS_SOURCE_DIR "/../config/defaultkeys.ini"), keys));
    ASSERT_TRUE(QFile::setPermissions(keys, QFile::ReadOwner | QFile::WriteOwner));
    const QString temp = m_dir.path() + "/tmp";
    ASSERT_TRUE(QDir().mkpath(temp));
    const QMap<QString, QString> env{{"ZAV_KEYS_FILE", keys}, {"TMPDIR", temp}};

    struct Case { const char *name; QStringList serialPorts; QByteArray said; };
    const QString nul = QStringLiteral("/dev/tty") + QChar(0) + QStringLiteral("S0");
    const Case cases[] = {
        {"all is well", {}, QByteArray()},
        {"a serial path holding NUL", {nul, m_dir.path() + "/ttyNone"},
         "ZAVService: extra_serial_ports: \"/dev/tty\\0S0\" holds a NUL character and is not followed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppModel().saveSetting("Discovery", "extra_serial_ports", c.serialPorts);
        ServiceProcess service;
        service.Start(env, {"XDG_RUNTIME_DIR"});
        // Its log is sealed with the shipped log key, not the tests': the port tells it listens.
        ASSERT_TRUE(zavtest::WaitFor([&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            return probe.waitForConnected(kWaitMs);
        }, kWaitMs)) << service.Errors().toStdString();
        // Its instance lock is in the runtime folder it chose, which is the user's own.
        const QStringList runtimes = QDir(temp).entryList({"runtime-*"}, QDir::Dirs);
        ASSERT_EQ(runtimes.size(), 1);
        const QString runtime = temp + "/" + runtimes.first();
        EXPECT_EQ(zavtest::FileMode(runtime), 0700);
        EXPECT_TRUE(QFileInfo::exists(runtime + "/ZAV/ZAV Velmar 2/Voltra/instance.lock"));
        service.Signal(SIGTERM);
        ASSERT_TRUE(service.WaitEnded());
        EXPECT_EQ(service.Process().exitCode(), 0);
        EXPECT_EQ(service.Errors(), c.said);
    }
    AppModel().saveSetting("Discovery", "extra_serial_ports", QStringList());
}

// What the service creates for itself is readable by its user only: the data folder (crash
// reports), the log folder and the instance lock, with every folder level it made on the way.
TEST_F(ZAVServiceProgramTest, ItsFoldersAndLockAreTheOwnersOnly)
{
    const QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    // As a first start finds them: none of the service's folders there yet.
    QDir(data + "/ZAV").removeRecursively();
    QDir(runtime + "/ZAV").removeRecursively();
    QDir().mkpath(runtime);

    ServiceProcess service;
    service.Start();
    ASSERT_TRUE(service.WaitListening(m_port));
    for (const QString &folder : {data + "/ZAV", data + "/ZAV/ZAV Velmar 2", ServiceDataFolder(),
                                  ServiceDataFolder() + "/log", runtime + "/ZAV", runtime + "/ZAV/ZAV Velmar 2",
                                  runtime + "/ZAV/ZAV Velmar 2/Voltra"})
        EXPECT_EQ(zavtest::FileMode(folder), 0700) << qPrintable(folder);
    EXPECT_EQ(zavtest::FileMode(runtime + "/ZAV/ZAV Velmar 2/Voltra/instance.lock"), 0600);
    const QStringList logs = QDir(ServiceDataFolder() + "/log").entryList(QDir::Files);
    ASSERT_FALSE(logs.isEmpty());
    for (const QString &log : logs)
        EXPECT_EQ(zavtest::FileMode(ServiceDataFolder() + "/log/" + log), 0600) << qPrintable(log);

    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitEnded());
    EXPECT_EQ(service.Process().exitCode(), 0);
}

// The installed defaults hold the keys: only their owner reads them.
TEST(ZAVServiceInstall, DefaultsFileIsTheOwnersOnly)
{
    const QString path = QFileInfo(QStringLiteral(ZAV_SERVICE_PROGRAM)).absolutePath() + "/defaultkeys.ini";
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(std::filesystem::status(QFile::encodeName(path).toStdString()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ZAVServiceProgramTest, FaultLeavesACrashReportInTheDataFolder)
{
    const QSet<QString> before = [] {
        const QStringList names = QDir(ServiceDataFolder()).entryList({"Crash_*.dmp"}, QDir::Files);
        return QSet<QString>(names.begin(), names.end());
    }();
    ServiceProcess service;
    service.Start();
    ASSERT_TRUE(service.WaitListening(m_port));
    service.Signal(SIGSEGV);
    ASSERT_TRUE(service.WaitEnded());
    EXPECT_EQ(service.Process().exitStatus(), QProcess::CrashExit);

    QStringList reports;
    for (const QString &name : QDir(ServiceDataFolder()).entryList({"Crash_*.dmp"}, QDir::Files)) {
        if (!before.contains(name))
            reports << name;
    }
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports.first().startsWith("Crash_2.0.0_"));
    QFile report(ServiceDataFolder() + '/' + reports.first());
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QByteArray text = report.readAll();
    EXPECT_TRUE(text.contains("signal: 11 (SIGSEGV)"));
    EXPECT_TRUE(text.contains("ZAVService"));

    // The dead instance's guard does not keep the next one out.
    Configure(Script("exit 3"), QStringList());
    ServiceProcess next;
    next.Start();
    ASSERT_TRUE(next.WaitEnded());
    EXPECT_EQ(next.Process().exitCode(), 3);
}

} // namespace
