#pragma once
// The whole service as the user runs it: the real ZAVService program started from an application
// folder of the test's own (a copy of the program, the plug-ins under test in its "ZAVServices"),
// a simulated aircraft on a pseudo-terminal named to the service by a link in extra_serial_ports
// (re-pointed when the aircraft comes back on a new terminal after a reboot), and front ends that
// speak the enciphered envelope over real WebSockets from a program the service itself starts as
// its browser (the service admits only its own descendants), driven by the test over loopback.
#include "ZAVDevSim.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace uavtest {

constexpr int kWaitMs = 60000;

// [type, index] as the simulator's control commands name a module.
QJsonArray At(int type, int index);

// The browser: frontend_hub.py, connected back to this hub; one numbered session per WebSocket.
class FrontEndHub
{
public:
    FrontEndHub();
    ~FrontEndHub();
    bool Listen();
    // The arguments that make python3 run the browser against this hub.
    QStringList BrowserArguments() const;
    bool WaitConnected(int timeoutMs = kWaitMs);

    // Opens a session on ws://127.0.0.1:<port><path>; -1 when it does not open.
    int Open(quint16 port, const QString &path);
    // Sends one request; returns when the browser reports it sent.
    void Send(int session, const QJsonObject &request);
    void Close(int session);
    void Quit();

    QList<QJsonObject> Frames(int session) const;
    // The deciphered replies of a session that carry this "SEQ".
    QList<QJsonObject> Replies(int session, const QJsonValue &seq) const;
    QList<QJsonObject> Events(int session, const QString &name) const;
    // Waits for the n-th reply with this "SEQ" (n from 1) and returns it ({} on time-out).
    QJsonObject WaitReply(int session, const QJsonValue &seq, int n = 1, int timeoutMs = kWaitMs);
    QJsonObject WaitEvent(int session, const QString &name, int n = 1, int timeoutMs = kWaitMs);
    // Waits for an event of that name whose object satisfies pred; {} on time-out.
    QJsonObject WaitEventWhere(int session, const QString &name, const std::function<bool(const QJsonObject &)> &pred,
                               int timeoutMs = kWaitMs);
    bool Closed(int session) const;
    // How the session closed: {"code", "reason"} of the server's close frame ({} while open).
    QJsonObject CloseOf(int session) const;
    // Every frame report as the browser wrote it (with its monotonic time "t").
    QList<QJsonObject> Reports(int session) const { return m_reports.value(session); }

private:
    void Read();
    void Write(const QJsonObject &cmd);

    QTcpServer m_server;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_pending;
    QMap<int, QList<QJsonObject>> m_reports;
    int m_next = 1;
};

// One simulated aircraft behind the link the service is told to watch.
class Aircraft
{
public:
    explicit Aircraft(const QString &link);
    ~Aircraft();
    // Starts the simulator (--handlers aircraft plus any arguments), sets its identity and plugs it.
    bool Start(const QJsonObject &identity = QJsonObject(), const QStringList &extra = QStringList());
    // The device node goes away and the simulator with it.
    void Unplug();
    ZAVDevSim &Sim() { return m_sim; }
    QJsonObject Command(const QJsonObject &cmd) { return m_sim.Command(cmd); }
    QJsonObject Facts(const QString &kind, int type, int index, QJsonObject facts);
    // Link changes seen: leaves and returns.
    int Leaves() const { return m_leaves; }
    int Returns() const { return m_returns; }

private:
    QString m_link;
    ZAVDevSim m_sim;
    int m_leaves = 0;
    int m_returns = 0;
};

class UavService
{
public:
    UavService();
    ~UavService();
    // Puts a plug-in file into the application folder's "ZAVServices".
    bool InstallPlugin(const QString &path, const QString &name);
    // Sets a key of the keys file the service reads (the tests' keys with these overrides): product
    // names and the like are deployment settings, not compiled in.
    void SetKey(const QString &name, const QString &value) { m_keys.insert(name, value); }
    // Writes a file into the application folder (config.xml and the like).
    bool WriteAppFile(const QString &name, const QByteArray &bytes);
    QString AppFolder() const { return m_app.path(); }
    // The link the service watches as an extra serial port.
    QString Link() const { return m_app.path() + QStringLiteral("/ttyAircraft"); }
    // "SERIAL_" and the SHA-1 of the link's path: the key the aircraft's views are registered under.
    QString DeviceKey() const;
    quint16 Port() const { return m_port; }

    // Starts the service with its settings and the browser hub; extra environment (TZ, ...).
    bool Start(const QMap<QString, QString> &environment = {});
    // Ends the browser, which ends the service; true when the service left with code 0.
    bool Stop();
    FrontEndHub &Hub() { return m_hub; }
    int Open(const QString &path) { return m_hub.Open(m_port, path); }

    QList<QByteArray> LogLines() const;
    bool HasLogLine(const QByteArray &text) const;
    int CountLogLines(const QByteArray &text) const;
    bool WaitLogLine(const QByteArray &text, int timeoutMs = kWaitMs) const;
    QByteArray Errors() { return m_errors += m_proc.readAllStandardError(); }
    // The last lines of the service's log and standard error, for a failure's message.
    std::string Diagnose(int lines = 40);
    QProcess &Process() { return m_proc; }

private:
    QTemporaryDir m_app;
    QProcess m_proc;
    FrontEndHub m_hub;
    quint16 m_port = 0;
    QStringList m_logsBefore;
    QByteArray m_errors;
    QMap<QString, QString> m_keys;
};

} // namespace uavtest
