#pragma once
#include "ZAVProcessTable.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <cstdint>
#include <vector>

namespace launchertest {

// How long a test waits for an event before it calls the event lost: a guard against a hang,
// never a window a test relies on.
constexpr int kGuardMs = 60000;

// A stand-in engine process: a copy of the dummy program under the given name, started by this
// test with its standard output on a pipe.
class Dummy
{
public:
    Dummy(const QString &folder, const QString &name, bool ignoreTerm = false);
    ~Dummy();
    Dummy(const Dummy &) = delete;
    Dummy &operator=(const Dummy &) = delete;

    bool Ready() const { return m_ready; }
    qint64 Pid() const { return m_pid; }
    int Output() const { return m_out; }
    // Still running (not ended, not a zombie)?
    bool Running() const;
    // Reaps the ended process: the signal that ended it, 0 when it exited, -1 when it still runs.
    int EndSignal();
    QString Name() const { return m_name; }

private:
    QString m_name;
    qint64 m_pid = -1;
    int m_out = -1;
    bool m_ready = false;
    bool m_reaped = false;
    int m_status = 0;
};

// The process table's clock and waits for tests: the clock moves only on events. It wakes when a
// pinned process ends, or when a dummy reports that it got SIGTERM and stays; then the grace has
// run out at once, since nothing more will happen on its own.
class EventWaiter : public ZAVProcessTable::Waiter
{
public:
    void Watch(const Dummy &dummy) { m_notes.push_back(dummy.Output()); }
    int64_t NowMs() override { return m_now; }
    void Wait(const std::vector<int> &descriptors, int64_t timeoutMs) override;

    // SIGTERM reports seen, and whether a wait found no event within the guard.
    int TermReports() const { return m_termReports; }
    bool GuardHit() const { return m_guardHit; }

private:
    int64_t m_now = 0;
    std::vector<int> m_notes;
    int m_termReports = 0;
    bool m_guardHit = false;
};

// Where the stand-in service reports: one JSON object per start.
class ReportServer
{
public:
    ReportServer();
    quint16 Port() const { return m_server.serverPort(); }
    // The next report; empty when none came within the guard.
    QJsonObject Next();

private:
    QTcpServer m_server;
};

// The dummy program and the stand-in service of this build.
QString DummyProgram();
QString StubService();

} // namespace launchertest
