#pragma once
#include "ZAVExport.h"
#include <QList>
#include <QString>

// The running processes as the kernel lists them in /proc, for the process helpers of the shared
// utilities (is a program running, end every instance of a program, name of a process).
//
// A process is known by two names: the base name of its executable (/proc/<pid>/exe, readable
// for one's own processes) and its command name (/proc/<pid>/comm, the executed file's name cut
// to 15 bytes). A name matches when it equals either of them exactly. Only processes of the
// calling user are looked at, and exited processes that wait for their parent (zombies) are not
// running.
class ZAV_EXPORT ZAVProcessTable
{
public:
    // Base name of the process's executable; empty when it cannot be read.
    static QString ExecutableName(qint64 pid);
    // Process ids of the calling user's running processes that match the name.
    static QList<qint64> FindOwnByName(const QString &name);
    static bool IsRunning(const QString &name);
    // Asks every match to end (SIGTERM), waits up to graceMs for it, then kills what is left
    // (SIGKILL) and waits a little for that to take effect. A process id reused by another
    // process in the meantime is never signalled. Returns the number of processes signalled.
    static int TerminateByName(const QString &name, int graceMs = 2000);
};
