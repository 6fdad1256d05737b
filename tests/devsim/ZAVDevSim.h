#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace zavsim {
// Spins the event loop until pred holds or timeoutMs have passed, sleeping in the loop's own wait
// between events instead of polling: for what only events change (the simulator's output, the
// engine's answers posted to this thread), it wakes as soon as one comes.
bool WaitOnEvents(const std::function<bool()> &pred, int timeoutMs);
} // namespace zavsim

// Drives the device simulator (tests/devsim/devsim.py) from a test: starts it, learns the path of
// its pseudo-terminal, sends control commands and collects the frames it receives. Every wait
// spins the event loop (zavtest::WaitFor) until the simulator has answered.
class ZAVDevSim
{
public:
    ZAVDevSim();
    ~ZAVDevSim();
    ZAVDevSim(const ZAVDevSim &) = delete;
    ZAVDevSim &operator=(const ZAVDevSim &) = delete;

    // Starts the simulator with extra arguments (for example --handlers general); false when it
    // does not report its terminal within the time-out.
    bool Start(const QStringList &args = QStringList(), int timeoutMs = 20000);
    // The slave side of the pseudo-terminal: the serial port to open.
    QString PtyPath() const { return m_pty; }

    // Sends one command and waits for its answer; an empty object on time-out.
    QJsonObject Command(QJsonObject cmd, int timeoutMs = 20000);

    // Convenience commands (each waits for the simulator's answer).
    int Rule(const QJsonObject &match, const QJsonObject &fields = QJsonObject());
    void Send(const QJsonObject &frame, const QString &fault = QStringLiteral("none"), int delayMs = 0);
    void SendHex(const QByteArray &bytes, int delayMs = 0);
    void Vanish();
    QJsonObject Termios();
    // Pushes frame for ever (count < 0) or count times, as fast as the line takes them, each
    // numbered (see devsim.py "stream"); StopStream ends it.
    void Stream(const QJsonObject &frame, int count = -1);
    void StopStream();
    // The stream's reports so far: {"event": "held" | "streamed", "sent": n}.
    QList<QJsonObject> StreamReports() const { return m_streamReports; }

    // Frames the simulator has received so far (parsed fields, see zavframes.parse).
    QList<QJsonObject> Received() const { return m_rx; }
    int ReceivedCount() const { return m_rx.size(); }
    void ClearReceived() { m_rx.clear(); }
    // Forgets the received frames that satisfy pred (a test's own barrier frames, say).
    void ForgetReceived(const std::function<bool(const QJsonObject &)> &pred);
    bool WaitForReceived(int count, int timeoutMs = 20000);
    // Waits for a received frame that satisfies pred; returns its index in Received() or -1.
    int WaitForFrame(const std::function<bool(const QJsonObject &)> &pred, int timeoutMs = 20000);
    bool HungUp() const { return m_hungUp; }
    // How often the simulated device came back on a new terminal after vanishing (PtyPath() is
    // then the new one).
    int BackCount() const { return m_backs; }
    // Called as the device leaves its terminal (up false) and as it comes back on a new one (up
    // true, with the new path), from the event loop, in the order the simulator reports them: a
    // test that names the device by a link of its own re-points it here.
    void SetLinkHandler(std::function<void(bool up, const QString &pty)> handler) { m_linkHandler = std::move(handler); }

    // Ends the simulator (quit, then kill when it does not go).
    void Stop();
    QByteArray StdErr() const { return m_stderr; }

private:
    void ReadLines();
    void HoldTerminal(const QString &pty);

    QProcess m_proc;
    QString m_pty;
    QByteArray m_pending;
    QByteArray m_stderr;
    QList<QJsonObject> m_rx;
    QList<QJsonObject> m_done;
    QList<QJsonObject> m_streamReports;
    bool m_hungUp = false;
    int m_backs = 0;
    int m_nextId = 1;
    std::function<void(bool, const QString &)> m_linkHandler;
    // Our own descriptors of every terminal this simulator announced (see HoldTerminal).
    std::vector<int> m_held;
};
