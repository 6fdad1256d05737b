#include "ZAVDevSim.h"

#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>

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
        else if (kind == QLatin1String("ready"))
            m_pty = ev.value(QStringLiteral("pty")).toString();
        else if (kind == QLatin1String("hangup")) {
            m_hungUp = true;
            if (m_linkHandler)
                m_linkHandler(false, m_pty);
        } else if (kind == QLatin1String("back")) {
            m_pty = ev.value(QStringLiteral("pty")).toString();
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
    if (m_proc.state() == QProcess::NotRunning)
        return;
    m_proc.write("{\"cmd\":\"quit\"}\n");
    m_proc.closeWriteChannel();
    if (!m_proc.waitForFinished(5000)) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
    }
}
