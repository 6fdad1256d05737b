/*
 * Runs the service as a child process and drives it from the test through a loopback hub that the
 * service's browser program connects back to. Start writes settings and keys, launches the program
 * and waits for that browser; requests then go out as JSON lines, and the reports coming back are
 * stored per session. The waiting calls poll those stored reports, so they also see what arrived
 * before they were called. A simulated aircraft is presented as a symbolic link to its terminal,
 * replaced whenever the terminal changes. Logs are read back from the data folder, leaving out
 * files that existed before Start.
 */
#include "UavServiceRig.h"

#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>

namespace uavtest {

namespace {

// Where the service keeps its data: <XDG_DATA_HOME>/ZAV/ZAV Velmar 2/Voltra.
QString ServiceDataFolder()
{
    // Read from the test's own environment, which the service inherits in Start. A caller that
    // passes a different XDG_DATA_HOME to Start would make the log calls look in the wrong folder.
    return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/ZAV/ZAV Velmar 2/Voltra");
}

QStringList LogFiles()
{
    // Bare file names in name order, which is also the order LogLines joins the files in; the list
    // is empty while the folder does not exist.
    return QDir(ServiceDataFolder() + QStringLiteral("/log")).entryList(QDir::Files, QDir::Name);
}

// The keys file at from, its [keys] lines named in overrides replaced and the others added.
bool WriteKeys(const QString &from, const QString &to, const QMap<QString, QString> &overrides)
{
    // For example, "a=1\nb=2\n" with b set to 3 and c to 4 becomes "a=1\nb=3\n\nc=4\n": b is
    // replaced in place, the empty piece after the last newline becomes a blank line, and c is
    // appended. Section headers are not tracked, so added names fall under whichever section ends
    // the file.
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QByteArray out;
    QMap<QString, QString> left = overrides;
    for (const QByteArray &line : in.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        const QString name = eq > 0 ? QString::fromUtf8(line.left(eq)).trimmed() : QString();
        if (!name.isEmpty() && left.contains(name)) {
            // take() removes the name from the pending overrides, so the loop after this one does
            // not append it a second time.
            out += name.toUtf8() + '=' + left.take(name).toUtf8() + '\n';
            continue;
        }
        out += line + '\n';
    }
    for (auto it = left.constBegin(); it != left.constEnd(); ++it)
        out += it.key().toUtf8() + '=' + it.value().toUtf8() + '\n';
    QFile file(to);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size())
        return false;
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

QJsonArray At(int type, int index)
{
    return QJsonArray{type, index};
}

// --- FrontEndHub -------------------------------------------------------------------------------

FrontEndHub::FrontEndHub() = default;

FrontEndHub::~FrontEndHub()
{
    // The socket is a child of m_server, which outlives m_pending and m_reports during
    // destruction. Aborting here ends the connection while the members that Read() uses still
    // exist.
    if (m_socket)
        m_socket->abort();
}

bool FrontEndHub::Listen()
{
    // Port 0 lets the system choose a free port. BrowserArguments() passes that number on, so it
    // has to be called after this succeeds.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        return false;
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        QTcpSocket *socket = m_server.nextPendingConnection();
        if (!socket)
            return;
        // m_socket is not cleared when the browser disconnects, so the first connection stays the
        // hub's one connection and WaitConnected() means "has connected at some time".
        if (m_socket) {
            // Only the service's browser talks to this hub.
            socket->abort();
            return;
        }
        m_socket = socket;
        QObject::connect(socket, &QTcpSocket::readyRead, [this] { Read(); });
    });
    return true;
}

QStringList FrontEndHub::BrowserArguments() const
{
    // The two envelope keys are looked up in the test's process, so overrides given to
    // UavService::SetKey, which go into the service's own keys file, do not reach the browser
    // through here.
    return {zavtest::SourceDir() + QStringLiteral("/aircraft/frontend_hub.py"),
            QStringLiteral("--control"), QString::number(m_server.serverPort()),
            QStringLiteral("--request-key"), QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
            QStringLiteral("--reply-key"), QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))};
}

bool FrontEndHub::WaitConnected(int timeoutMs)
{
    return zavtest::WaitFor([this] { return m_socket != nullptr; }, timeoutMs);
}

void FrontEndHub::Read()
{
    // TCP keeps no message boundaries: one read may end in the middle of a report or hold several.
    // The unfinished tail stays in m_pending until its newline arrives.
    m_pending += m_socket->readAll();
    int nl;
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        const QJsonObject report = QJsonDocument::fromJson(m_pending.left(nl)).object();
        m_pending.remove(0, nl + 1);
        // A line that does not parse gives an empty object and lands under id 0, which no session
        // uses because ids start at 1.
        m_reports[report.value(QStringLiteral("id")).toInt()] << report;
    }
}

void FrontEndHub::Write(const QJsonObject &cmd)
{
    // Without a browser the command is dropped silently; callers notice through the report that
    // does not come.
    if (!m_socket)
        return;
    // Compact JSON escapes newlines inside strings, so the added one can serve as the end of the
    // command.
    m_socket->write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    m_socket->flush();
}

int FrontEndHub::Open(quint16 port, const QString &path)
{
    // The id is used up even if the open fails, so late reports of a failed session cannot mix
    // with those of the next.
    const int id = m_next++;
    Write(QJsonObject{{"op", "open"}, {"id", id},
                      {"url", QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)}});
    QString kind;
    zavtest::WaitFor(
        [&] {
            for (const QJsonObject &r : m_reports.value(id)) {
                kind = r.value(QStringLiteral("kind")).toString();
                if (kind == QLatin1String("open") || kind == QLatin1String("error"))
                    return true;
            }
            // Gives up early when the connection to the browser is gone, since no report can
            // follow; kind is then not "open" and the result is -1.
            return m_socket == nullptr || m_socket->state() != QAbstractSocket::ConnectedState;
        },
        kWaitMs);
    return kind == QLatin1String("open") ? id : -1;
}

void FrontEndHub::Send(int session, const QJsonObject &request)
{
    // Counted before the request is written. With two "sent" reports already stored, the wait
    // below ends at the third, not at an old one.
    const int sentBefore = [&] {
        int n = 0;
        for (const QJsonObject &r : m_reports.value(session))
            n += r.value(QStringLiteral("kind")) == QLatin1String("sent") ? 1 : 0;
        return n;
    }();
    Write(QJsonObject{{"op", "send"}, {"id", session}, {"step", QJsonObject{{"op", "json"}, {"value", request}}}});
    zavtest::WaitFor(
        [&] {
            int n = 0;
            for (const QJsonObject &r : m_reports.value(session)) {
                const QString kind = r.value(QStringLiteral("kind")).toString();
                // A closed session may not report the send any more, so this ends the wait too.
                // Nothing is returned; a caller that needs to know asks Closed().
                if (kind == QLatin1String("closed"))
                    return true;
                n += kind == QLatin1String("sent") ? 1 : 0;
            }
            return n > sentBefore;
        },
        kWaitMs);
}

void FrontEndHub::Close(int session)
{
    Write(QJsonObject{{"op", "close"}, {"id", session}});
    zavtest::WaitFor([&] { return Closed(session); }, kWaitMs);
}

void FrontEndHub::Quit()
{
    Write(QJsonObject{{"op", "quit"}});
}

bool FrontEndHub::Closed(int session) const
{
    // Reports are kept for the hub's lifetime, so a session once seen closed stays closed and its
    // frames can still be read.
    for (const QJsonObject &r : m_reports.value(session))
        if (r.value(QStringLiteral("kind")) == QLatin1String("closed"))
            return true;
    return false;
}

QJsonObject FrontEndHub::CloseOf(int session) const
{
    for (const QJsonObject &r : m_reports.value(session))
        if (r.value(QStringLiteral("kind")) == QLatin1String("closed"))
            return QJsonObject{{"code", r.value(QStringLiteral("code"))}, {"reason", r.value(QStringLiteral("reason"))}};
    return QJsonObject();
}

QList<QJsonObject> FrontEndHub::Frames(int session) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &r : m_reports.value(session))
        if (r.value(QStringLiteral("kind")) == QLatin1String("text"))
            out << r.value(QStringLiteral("json")).toObject();
    return out;
}

QList<QJsonObject> FrontEndHub::Replies(int session, const QJsonValue &seq) const
{
    QList<QJsonObject> out;
    // The contains() check keeps frames without a "SEQ" from matching an undefined value. The
    // comparison respects the JSON type: 1 does not match "1".
    for (const QJsonObject &f : Frames(session))
        if (f.contains(QStringLiteral("SEQ")) && f.value(QStringLiteral("SEQ")) == seq)
            out << f;
    return out;
}

QList<QJsonObject> FrontEndHub::Events(int session, const QString &name) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &f : Frames(session))
        if (f.value(QStringLiteral("EVENT")) == name)
            out << f;
    return out;
}

QJsonObject FrontEndHub::WaitReply(int session, const QJsonValue &seq, int n, int timeoutMs)
{
    // n counts from the session's opening, not from this call: with one reply already stored, n =
    // 1 returns at once and n = 2 waits for the next. A close ends the wait early, but a reply
    // that arrived before it is still returned.
    zavtest::WaitFor([&] { return Replies(session, seq).size() >= n || Closed(session); }, timeoutMs);
    const QList<QJsonObject> replies = Replies(session, seq);
    return replies.size() >= n ? replies.at(n - 1) : QJsonObject();
}

QJsonObject FrontEndHub::WaitEvent(int session, const QString &name, int n, int timeoutMs)
{
    zavtest::WaitFor([&] { return Events(session, name).size() >= n || Closed(session); }, timeoutMs);
    const QList<QJsonObject> events = Events(session, name);
    return events.size() >= n ? events.at(n - 1) : QJsonObject();
}

QJsonObject FrontEndHub::WaitEventWhere(int session, const QString &name,
                                        const std::function<bool(const QJsonObject &)> &pred, int timeoutMs)
{
    QJsonObject found;
    zavtest::WaitFor(
        [&] {
            // Searches from the oldest event on each poll, so an event from before the call can
            // match, and pred may see the same event many times; it should have no side effects.
            for (const QJsonObject &e : Events(session, name))
                if (pred(e)) {
                    found = e;
                    return true;
                }
            return Closed(session);
        },
        timeoutMs);
    return found;
}

// --- Aircraft ----------------------------------------------------------------------------------

Aircraft::Aircraft(const QString &link) : m_link(link)
{
    // The device node goes as the aircraft leaves its terminal and comes back, under the same
    // name, on the terminal it returns on: the service's extra serial port follows the aircraft.
    m_sim.SetLinkHandler([this](bool up, const QString &pty) {
        // QFile::link does not replace an existing name, so the old link has to go before the new
        // terminal can take it.
        QFile::remove(m_link);
        if (up) {
            ++m_returns;
            QFile::link(pty, m_link);
        } else {
            ++m_leaves;
        }
    });
}

Aircraft::~Aircraft()
{
    Unplug();
}

bool Aircraft::Start(const QJsonObject &identity, const QStringList &extra)
{
    // The extra arguments come after the default handlers, so a test can add to them, as with
    // "--handlers gimbal".
    QStringList args{QStringLiteral("--handlers"), QStringLiteral("aircraft")};
    args << extra;
    if (!m_sim.Start(args))
        return false;
    QJsonObject cmd = identity;
    cmd.insert(QStringLiteral("cmd"), QStringLiteral("aircraft"));
    if (m_sim.Command(cmd).isEmpty())
        return false;
    // Linking comes last: once the name exists the service may open the port, and by then the
    // simulator has its identity. A link left by an earlier aircraft is removed first, or linking
    // would fail.
    QFile::remove(m_link);
    return QFile::link(m_sim.PtyPath(), m_link);
}

void Aircraft::Unplug()
{
    // The node goes first, as a device's does; the simulator stays until then, so its terminal's
    // number cannot pass to another simulator while the service may still open the old path.
    m_sim.SetLinkHandler(nullptr);
    QFile::remove(m_link);
    m_sim.Stop();
}

QJsonObject Aircraft::Facts(const QString &kind, int type, int index, QJsonObject facts)
{
    // Inserted after the caller's facts, so "cmd" and "module" override entries of the same name.
    // The result is empty if the answer has no "module" object.
    facts.insert(QStringLiteral("cmd"), kind);
    facts.insert(QStringLiteral("module"), At(type, index));
    return m_sim.Command(facts).value(QStringLiteral("module")).toObject();
}

// --- UavService --------------------------------------------------------------------------------

UavService::UavService()
{
    QDir().mkpath(m_app.path() + QStringLiteral("/ZAVServices"));
    // The program itself in the test's folder: its folder is its application folder, where it
    // finds its plug-ins and, linked from the build tree, the shared libraries it links.
    zavtest::InstallProgram(QStringLiteral(ZAV_SERVICE_PROGRAM), m_app.path() + QStringLiteral("/ZAVService"),
                            QFileInfo(QStringLiteral(ZAV_SERVICE_PROGRAM)).absolutePath());
    // Keeps standard output out of what Errors() collects.
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
}

UavService::~UavService()
{
    if (m_proc.state() != QProcess::NotRunning) {
        // Quitting the browser lets the service end by itself. If no browser ever connected, the
        // command goes nowhere and the kill follows after 20 seconds.
        m_hub.Quit();
        if (!zavtest::WaitFor([this] { return m_proc.state() == QProcess::NotRunning; }, 20000)) {
            m_proc.kill();
            m_proc.waitForFinished(10000);
        }
    }
    QFile::remove(Link());
}

bool UavService::InstallPlugin(const QString &path, const QString &name)
{
    const QString target = m_app.path() + QStringLiteral("/ZAVServices/") + name;
    // QFile::copy refuses to overwrite, so an earlier plug-in of this name is removed first.
    QFile::remove(target);
    return QFile::copy(path, target);
}

bool UavService::WriteAppFile(const QString &name, const QByteArray &bytes)
{
    QFile file(m_app.path() + QLatin1Char('/') + name);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString UavService::DeviceKey() const
{
    // Hashes the path of the link, not its target, so the key stays the same when the aircraft
    // returns on another terminal.
    return QStringLiteral("SERIAL_")
           + QString::fromLatin1(QCryptographicHash::hash(Link().toUtf8(), QCryptographicHash::Sha1).toHex());
}

bool UavService::Start(const QMap<QString, QString> &environment)
{
    if (!m_app.isValid() || !QFileInfo(m_app.path() + QStringLiteral("/ZAVService")).isExecutable())
        return false;
    // The hub must listen before the settings are saved, because the browser arguments contain its
    // port; the settings must be saved before the program starts.
    if (!m_hub.Listen())
        return false;
    m_port = zavtest::FreePort();
    ZAVAppModel &model = AppModel();
    model.saveSetting(QStringLiteral("Service"), QStringLiteral("port"), m_port);
    model.saveSetting(QStringLiteral("Service"), QStringLiteral("browser_program"), QStringLiteral(ZAV_PYTHON));
    model.saveSetting(QStringLiteral("Service"), QStringLiteral("browser_arguments"), m_hub.BrowserArguments());
    model.saveSetting(QStringLiteral("Discovery"), QStringLiteral("extra_serial_ports"), QStringList{Link()});
    // Taken before the launch, so that LogLines() can tell this run's files from those of earlier
    // runs in the shared data folder.
    m_logsBefore = LogFiles();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without overrides the service inherits the test's ZAV_KEYS_FILE unchanged.
    if (!m_keys.isEmpty()) {
        const QString keys = m_app.path() + QStringLiteral("/keys.ini");
        if (!WriteKeys(QString::fromLocal8Bit(qgetenv("ZAV_KEYS_FILE")), keys, m_keys))
            return false;
        env.insert(QStringLiteral("ZAV_KEYS_FILE"), keys);
    }
    // Applied after the inherited values, so the caller wins, even over the keys file set above.
    // The display variables are removed afterwards and cannot be brought back this way.
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it)
        env.insert(it.key(), it.value());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_proc.setProcessEnvironment(env);
    m_proc.start(m_app.path() + QStringLiteral("/ZAVService"), QStringList());
    // This only shows that the process was launched. The wait below also ends if the process
    // exits, and the final state check turns that into a failure.
    if (!m_proc.waitForStarted(kWaitMs))
        return false;
    // The browser starts once the service listens and its plug-ins are loaded.
    return zavtest::WaitFor([this] { return m_hub.WaitConnected(100) || m_proc.state() == QProcess::NotRunning; },
                            kWaitMs)
           && m_proc.state() == QProcess::Running;
}

bool UavService::Stop()
{
    m_hub.Quit();
    const bool ended = zavtest::WaitFor([this] { return m_proc.state() == QProcess::NotRunning; }, kWaitMs);
    Errors();
    // The exit status and code mean something only after the process has ended, so ended is tested
    // first.
    return ended && m_proc.exitStatus() == QProcess::NormalExit && m_proc.exitCode() == 0;
}

QList<QByteArray> UavService::LogLines() const
{
    QList<QByteArray> lines;
    for (const QString &name : LogFiles()) {
        // Compared by name: output appended to a file that existed before Start is not seen.
        if (m_logsBefore.contains(name))
            continue;
        QFile file(ServiceDataFolder() + QStringLiteral("/log/") + name);
        if (file.open(QIODevice::ReadOnly))
            lines << zavtest::DecodeLogRecords(file.readAll());
    }
    return lines;
}

std::string UavService::Diagnose(int lines)
{
    const QList<QByteArray> log = LogLines();
    QStringList sizes;
    for (const QString &name : LogFiles())
        sizes << name + QLatin1Char(':') + QString::number(QFileInfo(ServiceDataFolder() + QStringLiteral("/log/") + name).size());
    std::string out = "service log files: " + sizes.join(QLatin1Char(' ')).toStdString() + " (before the start: "
                      + m_logsBefore.join(QLatin1Char(' ')).toStdString() + ")\nservice log (last lines):\n";
    // With 100 log lines and a limit of 40 this starts at index 60; with fewer lines than the
    // limit it starts at 0.
    for (int i = std::max(0, int(log.size()) - lines); i < log.size(); ++i)
        out += log.at(i).toStdString() + "\n";
    return out + "standard error:\n" + Errors().right(4000).toStdString();
}

bool UavService::HasLogLine(const QByteArray &text) const
{
    return CountLogLines(text) > 0;
}

int UavService::CountLogLines(const QByteArray &text) const
{
    int n = 0;
    // Counts matching lines, not occurrences, and reads and decodes the logs again on each call.
    for (const QByteArray &line : LogLines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

bool UavService::WaitLogLine(const QByteArray &text, int timeoutMs) const
{
    // A line logged at any time since Start satisfies this at once. To wait for a new occurrence,
    // compare CountLogLines() before and after.
    return zavtest::WaitFor([&] { return HasLogLine(text); }, timeoutMs);
}

} // namespace uavtest
