#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

class QObject;

namespace zavtest {

// Folder of the test sources (python peers, fixtures).
QString SourceDir();
// The per-program temporary root; XDG_CONFIG_HOME and XDG_DATA_HOME point below it.
QString TempRoot();
// Runs python3 with the given script (relative to the tests folder) and arguments; returns the
// exit code, and fills stdout/stderr when asked. A script that hangs is killed after timeoutMs.
int RunPython(const QString &script, const QStringList &args, QByteArray *out = nullptr,
              QByteArray *err = nullptr, const QByteArray &stdinData = QByteArray(),
              int timeoutMs = 60000);
// Runs any program with an argument list (never a shell).
int RunProgram(const QString &program, const QStringList &args, QByteArray *out = nullptr,
               QByteArray *err = nullptr, const QByteArray &stdinData = QByteArray(),
               int timeoutMs = 60000);
// Spins the event loop until pred() holds or timeoutMs passes; returns pred().
bool WaitFor(const std::function<bool()> &pred, int timeoutMs = 10000);
// Posts a call to receiver's thread and spins the event loop until it has run: every call and
// event posted to that thread before it has then been delivered. False when it did not run.
bool Flush(QObject *receiver, int timeoutMs = 10000);
// True when the process is gone, or a zombie waiting for whichever process adopted it.
bool ProcessEnded(qint64 pid);
// The parent process id from /proc; -1 when the process cannot be read.
qint64 ParentOf(qint64 pid);
// Web answers that a test's server holds back on purpose (a request it never answers): a rig
// that waits for every web request to be answered before it moves the clock leaves those to the
// clock. The program's web servers register their count when they start; zero without them.
void SetWebAnswersHeld(std::function<int()> held);
int WebAnswersHeld();
// Permission bits of a file or folder (07777 of its mode), -1 when it cannot be looked at.
int FileMode(const QString &path);
// Copies a program of the build tree to target and links the shared libraries of libraryFolder
// (the tree's application folder) beside it, as an installation lays them out: the tree's
// programs find their libraries relative to their own folder, so a copy elsewhere finds them only
// there. False when something could not be copied or linked.
bool InstallProgram(const QString &program, const QString &target, const QString &libraryFolder);
// A loopback port that nothing listens on (on 127.0.0.1 nor ::1), for a program told its port
// before it starts (the service, nginx) or an address where nothing answers; 0 when none was
// found. It lies below the kernel's range for connections and port-0 binds, so the machine's
// other work is not handed it before the program binds it, and it stays this process's own (a
// lock beside it) for the process's life, so no copy of the suite running beside it picks it too.
quint16 FreePort();

// The host's time zone for one scope, through the TZ variable as a user sets it.
class ScopedTz
{
public:
    explicit ScopedTz(const char *zone);
    ~ScopedTz();
    ScopedTz(const ScopedTz &) = delete;
    ScopedTz &operator=(const ScopedTz &) = delete;

private:
    bool m_had;
    QByteArray m_old;
};

} // namespace zavtest
