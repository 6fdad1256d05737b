#include "ZAVDevSim.h"

#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Terminals of simulators that have stopped, still held by this process. A terminal's number
// passes to the next terminal opened anywhere on the machine as soon as nobody holds it; a
// device path that something here resolved while the simulator lived (a finder's report, a link
// followed late) would then open another program's simulator, and hold it, in a suite run
// beside this one. Held here, a late open finds no terminal of that number at all. Only the last
// few are kept: such a late open comes within seconds.
constexpr size_t kStoppedTerminalsHeld = 32;
std::mutex g_stoppedLock;
std::deque<int> g_stopped;

void KeepStopped(const std::vector<int> &fds)
{
    std::lock_guard<std::mutex> lock(g_stoppedLock);
    for (int fd : fds)
        g_stopped.push_back(fd);
    while (g_stopped.size() > kStoppedTerminalsHeld) {
        ::close(g_stopped.front());
        g_stopped.pop_front();
    }
}

} // namespace

ZAVDevSim::ZAVDevSim()
{
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this] { ReadLines(); });
    QObject::connect(&m_proc, &QProcess::readyReadStandardError,
                     [this] { m_stderr += m_proc.readAllStandardError(); });
}

ZAVDevSim::~ZAVDevSim()
{
    Stop();
}

void ZAVDevSim::HoldTerminal(const QString &pty)
{
    // Opened once the simulator announces it, before anything under test opens it exclusively.
    // Never read: the device's bytes stay for whoever reads the terminal.
    const int fd = ::open(pty.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        m_held.push_back(fd);
}

bool zavsim::WaitOnEvents(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Ends the last blocking wait when nothing else comes. A timer may fire a little early, so it
    // is armed again for what is left whenever it has gone off before the deadline.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        if (!wake.isActive())
            wake.start(int(std::max<qint64>(1, deadline.remainingTime())));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool ZAVDevSim::Start(const QStringList &args, int timeoutMs)
{
    // Started again after a Stop, it reports a terminal of its own.
    m_pty.clear();
    m_hungUp = false;
    QStringList all;
    all << zavtest::SourceDir() + QStringLiteral("/devsim/devsim.py") << args;
    m_proc.start(QStringLiteral(ZAV_PYTHON), all);
    if (!m_proc.waitForStarted(timeoutMs))
        return false;
    return zavtest::WaitFor([this] { return !m_pty.isEmpty() || m_proc.state() == QProcess::NotRunning; },
                            timeoutMs)
        && !m_pty.isEmpty();
}

void ZAVDevSim::ReadLines()
{
    m_pending += m_proc.readAllStandardOutput();
    int nl;
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(nl);
        m_pending.remove(0, nl + 1);
        const QJsonObject ev = QJsonDocument::fromJson(line).object();
        const QString kind = ev.value(QStringLiteral("event")).toString();
        if (kind == QLatin1String("rx"))
            m_rx << ev;
        else if (kind == QLatin1String("done"))
            m_done << ev;
        else if (kind == QLatin1String("held") || kind == QLatin1String("streamed"))
            m_streamReports << ev;
        else if (kind == QLatin1String("ready")) {
            m_pty = ev.value(QStringLiteral("pty")).toString();
            HoldTerminal(m_pty);
        } else if (kind == QLatin1String("hangup")) {
            m_hungUp = true;
            if (m_linkHandler)
                m_linkHandler(false, m_pty);
        } else if (kind == QLatin1String("back")) {
            m_pty = ev.value(QStringLiteral("pty")).toString();
            HoldTerminal(m_pty);
            m_hungUp = false;
            ++m_backs;
            if (m_linkHandler)
                m_linkHandler(true, m_pty);
        }
    }
}

QJsonObject ZAVDevSim::Command(QJsonObject cmd, int timeoutMs)
{
    if (m_proc.state() != QProcess::Running)
        return QJsonObject();
    const int id = m_nextId++;
    cmd.insert(QStringLiteral("id"), id);
    m_proc.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    QJsonObject answer;
    zavsim::WaitOnEvents(
        [&] {
            for (int i = 0; i < m_done.size(); ++i) {
                if (m_done[i].value(QStringLiteral("id")).toInt() == id) {
                    answer = m_done.takeAt(i);
                    return true;
                }
            }
            return m_proc.state() != QProcess::Running;
        },
        timeoutMs);
    return answer;
}

int ZAVDevSim::Rule(const QJsonObject &match, const QJsonObject &fields)
{
    QJsonObject cmd = fields;
    cmd.insert(QStringLiteral("cmd"), QStringLiteral("rule"));
    cmd.insert(QStringLiteral("match"), match);
    return Command(cmd).value(QStringLiteral("rule")).toInt(-1);
}

void ZAVDevSim::Send(const QJsonObject &frame, const QString &fault, int delayMs)
{
    Command(QJsonObject{{"cmd", "send"}, {"frame", frame}, {"fault", fault}, {"delay_ms", delayMs}});
}

void ZAVDevSim::SendHex(const QByteArray &bytes, int delayMs)
{
    Command(QJsonObject{{"cmd", "send_hex"}, {"hex", QString::fromLatin1(bytes.toHex())}, {"delay_ms", delayMs}});
}

void ZAVDevSim::Vanish()
{
    Command(QJsonObject{{"cmd", "vanish"}});
}

QJsonObject ZAVDevSim::Termios()
{
    return Command(QJsonObject{{"cmd", "termios"}});
}

void ZAVDevSim::Stream(const QJsonObject &frame, int count)
{
    QJsonObject cmd{{"cmd", "stream"}, {"frame", frame}};
    if (count >= 0)
        cmd.insert(QStringLiteral("count"), count);
    Command(cmd);
}

void ZAVDevSim::StopStream()
{
    Command(QJsonObject{{"cmd", "stream"}, {"on", false}});
}

void ZAVDevSim::ForgetReceived(const std::function<bool(const QJsonObject &)> &pred)
{
    m_rx.erase(std::remove_if(m_rx.begin(), m_rx.end(), pred), m_rx.end());
}

bool ZAVDevSim::WaitForReceived(int count, int timeoutMs)
{
    return zavtest::WaitFor([&] { return m_rx.size() >= count; }, timeoutMs);
}

int ZAVDevSim::WaitForFrame(const std::function<bool(const QJsonObject &)> &pred, int timeoutMs)
{
    int found = -1;
    zavtest::WaitFor(
        [&] {
            for (int i = 0; i < m_rx.size(); ++i)
                if (pred(m_rx[i])) {
                    found = i;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

void ZAVDevSim::Stop()
{
    if (m_proc.state() != QProcess::NotRunning) {
        m_proc.write("{\"cmd\":\"quit\"}\n");
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }
    KeepStopped(m_held);
    m_held.clear();
}
