#include "ZAVProcessTable.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A killed process must be gone before the caller looks again; this bounds the wait after SIGKILL.
constexpr int kKillSettleMs = 1000;
constexpr int kFallbackPollMs = 10;

struct ProcessFacts
{
    bool readable = false;
    char state = '?';
    unsigned long long startTime = 0;
    long realUid = -1;
    long effectiveUid = -1;
};

QByteArray ReadProcFile(const QByteArray &path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    return file.readAll();
}

QByteArray ProcPath(qint64 pid, const char *entry)
{
    return "/proc/" + QByteArray::number(pid) + "/" + entry;
}

// State and start time from /proc/<pid>/stat (the command name in parentheses may itself hold
// spaces and parentheses, so the fields are counted from the last ')'), uids from status.
ProcessFacts ReadFacts(qint64 pid)
{
    ProcessFacts facts;
    const QByteArray stat = ReadProcFile(ProcPath(pid, "stat"));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return facts;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // fields[0] is the state (field 3 of the file), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields[0].isEmpty())
        return facts;
    bool ok = false;
    facts.startTime = fields[19].toULongLong(&ok);
    if (!ok)
        return facts;
    facts.state = fields[0].at(0);

    const QByteArray status = ReadProcFile(ProcPath(pid, "status"));
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        if (ids.size() >= 2) {
            facts.realUid = ids[0].toLong();
            facts.effectiveUid = ids[1].toLong();
            facts.readable = true;
        }
        break;
    }
    return facts;
}

bool IsOwnAndAlive(const ProcessFacts &facts)
{
    const long uid = static_cast<long>(::getuid());
    return facts.readable && facts.realUid == uid && facts.effectiveUid == uid &&
           facts.state != 'Z' && facts.state != 'X' && facts.state != 'x';
}

QString CommandName(qint64 pid)
{
    QByteArray comm = ReadProcFile(ProcPath(pid, "comm"));
    if (comm.endsWith('\n'))
        comm.chop(1);
    return QFile::decodeName(comm);
}

bool Matches(qint64 pid, const QString &name)
{
    return ZAVProcessTable::ExecutableName(pid) == name || CommandName(pid) == name;
}

QList<qint64> AllProcessIds()
{
    QList<qint64> pids;
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return pids;
    while (const dirent *entry = ::readdir(dir)) {
        bool ok = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&ok);
        if (ok && pid > 0)
            pids.append(pid);
    }
    ::closedir(dir);
    return pids;
}

// One process being ended. The pidfd pins the process, so a signal can never reach a later
// process that reuses the id; where pidfds are missing, the start time tells the two apart.
struct Target
{
    qint64 pid = 0;
    unsigned long long startTime = 0;
    int pidfd = -1;
};

int OpenPidfd(qint64 pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool StillSameProcess(const Target &target)
{
    const ProcessFacts facts = ReadFacts(target.pid);
    return IsOwnAndAlive(facts) && facts.startTime == target.startTime;
}

void Signal(const Target &target, int sig)
{
#ifdef SYS_pidfd_send_signal
    if (target.pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, target.pidfd, sig, nullptr, 0);
        return;
    }
#endif
    if (StillSameProcess(target))
        ::kill(static_cast<pid_t>(target.pid), sig);
}

bool HasEnded(const Target &target)
{
    if (target.pidfd >= 0) {
        pollfd p{target.pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    return !StillSameProcess(target);
}

// Waits until every target has ended or timeoutMs has passed; returns those still running.
std::vector<Target> WaitForEnd(std::vector<Target> targets, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::vector<Target> running;
        for (const Target &t : targets) {
            if (HasEnded(t)) {
                if (t.pidfd >= 0)
                    ::close(t.pidfd);
            } else {
                running.push_back(t);
            }
        }
        targets.swap(running);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (targets.empty() || left <= 0)
            return targets;

        std::vector<pollfd> fds;
        bool fallback = false;
        for (const Target &t : targets) {
            if (t.pidfd >= 0)
                fds.push_back(pollfd{t.pidfd, POLLIN, 0});
            else
                fallback = true;
        }
        // A pidfd becomes readable when its process ends; without one, look again shortly.
        const int wait = static_cast<int>(fallback ? std::min<long long>(left, kFallbackPollMs) : left);
        if (fds.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        else
            ::poll(fds.data(), fds.size(), wait);
    }
}

} // namespace

QString ZAVProcessTable::ExecutableName(qint64 pid)
{
    char target[4096];
    const QByteArray link = ProcPath(pid, "exe");
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0)
        return QString();
    QByteArray path(target, static_cast<int>(n));
    // The kernel marks an executable that was removed or replaced after the start.
    static const QByteArray deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return QFile::decodeName(path.mid(path.lastIndexOf('/') + 1));
}

QList<qint64> ZAVProcessTable::FindOwnByName(const QString &name)
{
    QList<qint64> found;
    if (name.isEmpty())
        return found;
    for (qint64 pid : AllProcessIds()) {
        if (IsOwnAndAlive(ReadFacts(pid)) && Matches(pid, name))
            found.append(pid);
    }
    return found;
}

bool ZAVProcessTable::IsRunning(const QString &name)
{
    return !FindOwnByName(name).isEmpty();
}

int ZAVProcessTable::TerminateByName(const QString &name, int graceMs)
{
    std::vector<Target> targets;
    for (qint64 pid : FindOwnByName(name)) {
        Target t;
        t.pid = pid;
        t.startTime = ReadFacts(pid).startTime;
        t.pidfd = OpenPidfd(pid);
        // The id may have been reused between the scan and the open.
        if (!StillSameProcess(t) || !Matches(pid, name)) {
            if (t.pidfd >= 0)
                ::close(t.pidfd);
            continue;
        }
        targets.push_back(t);
    }
    const int signalled = static_cast<int>(targets.size());
    for (const Target &t : targets)
        Signal(t, SIGTERM);
    std::vector<Target> stubborn = WaitForEnd(std::move(targets), graceMs);
    for (const Target &t : stubborn)
        Signal(t, SIGKILL);
    for (const Target &t : WaitForEnd(std::move(stubborn), kKillSettleMs)) {
        if (t.pidfd >= 0)
            ::close(t.pidfd);
    }
    return signalled;
}
