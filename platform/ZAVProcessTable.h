#pragma once
#include "ZAVExport.h"
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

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
    // The same in a process table mounted elsewhere (a copy of /proc laid out as the kernel does).
    static QList<qint64> FindOwnByName(const QString &name, const QString &procRoot);

    // Which processes the table looks at when it finds or ends processes by name: by default every
    // process that /proc lists. A test gives only its own, so that it never ends anyone else's.
    class ZAV_EXPORT Scope
    {
    public:
        virtual ~Scope();
        virtual QList<qint64> ProcessIds() = 0;
    };
    // The matches among the processes of the scope (null: every process).
    static QList<qint64> FindOwnByName(const QString &name, Scope *scope);
    static bool IsRunning(const QString &name, Scope *scope = nullptr);

    // How the table waits for the processes it ends: on their process descriptors (pidfds), which
    // become readable when a process ends, and on a clock for the grace period. Where the kernel
    // has no pidfds the processes are looked at again at short steps of that clock. The default
    // waits on the monotonic system clock; tests give their own clock and pass no real time.
    class ZAV_EXPORT Waiter
    {
    public:
        virtual ~Waiter();
        virtual int64_t NowMs() = 0;
        // Returns once one of the descriptors is readable or timeoutMs has passed on NowMs.
        virtual void Wait(const std::vector<int> &descriptors, int64_t timeoutMs) = 0;
        // False makes the table do without pidfds, as on a kernel that has none.
        virtual bool UsePidfds() const { return true; }
    };

    // Asks every match to end (SIGTERM), waits up to graceMs for it, then kills what is left
    // (SIGKILL) and waits a little for that to take effect. A process id reused by another
    // process in the meantime is never signalled. Returns the number of processes signalled.
    static int TerminateByName(const QString &name, int graceMs = 2000, Waiter *waiter = nullptr,
                               Scope *scope = nullptr);
    // The same for every process of the calling user in the process group (a program started as
    // a group leader with everything it started itself): members that appear during the grace
    // period are killed with the rest.
    static int TerminateGroup(qint64 groupId, int graceMs, Waiter *waiter = nullptr);
    // Processes of the calling user that are still running in the group.
    static QList<qint64> GroupMembers(qint64 groupId);
};
