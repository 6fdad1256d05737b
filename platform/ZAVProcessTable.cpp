#include "ZAVProcessTable.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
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
    long long group = -1;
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

const QByteArray kProcRoot("/proc");

QByteArray ProcPath(const QByteArray &root, qint64 pid, const char *entry)
{
    return root + "/" + QByteArray::number(pid) + "/" + entry;
}

// State and start time from /proc/<pid>/stat (the command name in parentheses may itself hold
// spaces and parentheses, so the fields are counted from the last ')'), uids from status.
ProcessFacts ReadFacts(qint64 pid, const QByteArray &root = kProcRoot)
{
    ProcessFacts facts;
    const QByteArray stat = ReadProcFile(ProcPath(root, pid, "stat"));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return facts;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    // fields[0] is the state (field 3 of the file), fields[2] the process group (field 5),
    // fields[19] the start time (field 22).
    if (fields.size() < 20 || fields[0].isEmpty())
        return facts;
    bool ok = false;
    facts.startTime = fields[19].toULongLong(&ok);
    if (!ok)
        return facts;
    facts.group = fields[2].toLongLong(&ok);
    if (!ok)
        return facts;
    facts.state = fields[0].at(0);

    const QByteArray status = ReadProcFile(ProcPath(root, pid, "status"));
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

QString CommandName(qint64 pid, const QByteArray &root = kProcRoot)
{
    QByteArray comm = ReadProcFile(ProcPath(root, pid, "comm"));
    if (comm.endsWith('\n'))
        comm.chop(1);
    return QFile::decodeName(comm);
}

QString ExecutableNameIn(const QByteArray &root, qint64 pid)
{
    char target[4096];
    const QByteArray link = ProcPath(root, pid, "exe");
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

bool Matches(qint64 pid, const QString &name, const QByteArray &root = kProcRoot)
{
    return ExecutableNameIn(root, pid) == name || CommandName(pid, root) == name;
}

QList<qint64> AllProcessIds(const QByteArray &root = kProcRoot)
{
    QList<qint64> pids;
    DIR *dir = ::opendir(root.constData());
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

void Release(std::vector<Target> &targets)
{
    for (const Target &t : targets) {
        if (t.pidfd >= 0)
            ::close(t.pidfd);
    }
    targets.clear();
}

// The pid pinned by a pidfd where the kernel gives one; false when the process is not (or no
// longer) what `still` says it is.
template <typename Still>
bool Pin(qint64 pid, bool usePidfds, Target &out, Still still)
{
    out = Target();
    out.pid = pid;
    out.startTime = ReadFacts(pid).startTime;
    out.pidfd = usePidfds ? OpenPidfd(pid) : -1;
    // The id may have been reused between the scan and the open.
    if (StillSameProcess(out) && still(pid))
        return true;
    if (out.pidfd >= 0)
        ::close(out.pidfd);
    return false;
}

class SystemWaiter : public ZAVProcessTable::Waiter
{
public:
    int64_t NowMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void Wait(const std::vector<int> &descriptors, int64_t timeoutMs) override
    {
        std::vector<pollfd> fds;
        for (int fd : descriptors)
            fds.push_back(pollfd{fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(timeoutMs, INT32_MAX)));
    }
};

ZAVProcessTable::Waiter &Choose(ZAVProcessTable::Waiter *waiter)
{
    static SystemWaiter system;
    return waiter ? *waiter : system;
}

// Waits until every target has ended or timeoutMs has passed on the waiter's clock; returns
// those still running.
std::vector<Target> WaitForEnd(std::vector<Target> targets, int timeoutMs, ZAVProcessTable::Waiter &waiter)
{
    const int64_t deadline = waiter.NowMs() + timeoutMs;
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
        const int64_t left = deadline - waiter.NowMs();
        if (targets.empty() || left <= 0)
            return targets;

        std::vector<int> fds;
        bool fallback = false;
        for (const Target &t : targets) {
            if (t.pidfd >= 0)
                fds.push_back(t.pidfd);
            else
                fallback = true;
        }
        // A pidfd becomes readable when its process ends; without one, look again shortly.
        waiter.Wait(fds, fallback ? std::min<int64_t>(left, kFallbackPollMs) : left);
    }
}

// Asks the targets to end, kills those still there after the grace (with those that `late`
// finds then), and waits a little for the kill to take effect.
template <typename Late>
void EndTargets(std::vector<Target> targets, int graceMs, ZAVProcessTable::Waiter &waiter, Late late)
{
    for (const Target &t : targets)
        Signal(t, SIGTERM);
    std::vector<Target> stubborn = WaitForEnd(std::move(targets), graceMs, waiter);
    for (const Target &t : late()) {
        const bool known = std::any_of(stubborn.begin(), stubborn.end(), [&](const Target &s) {
            return s.pid == t.pid && s.startTime == t.startTime;
        });
        if (known) {
            if (t.pidfd >= 0)
                ::close(t.pidfd);
        } else {
            stubborn.push_back(t);
        }
    }
    for (const Target &t : stubborn)
        Signal(t, SIGKILL);
    std::vector<Target> left = WaitForEnd(std::move(stubborn), kKillSettleMs, waiter);
    Release(left);
}

std::vector<Target> PinGroup(qint64 groupId, bool usePidfds)
{
    std::vector<Target> targets;
    for (qint64 pid : ZAVProcessTable::GroupMembers(groupId)) {
        Target t;
        if (Pin(pid, usePidfds, t, [groupId](qint64 p) { return ReadFacts(p).group == groupId; }))
            targets.push_back(t);
    }
    return targets;
}

} // namespace

QString ZAVProcessTable::ExecutableName(qint64 pid)
{
    return ExecutableNameIn(kProcRoot, pid);
}

QList<qint64> ZAVProcessTable::FindOwnByName(const QString &name)
{
    return FindOwnByName(name, QString::fromLatin1(kProcRoot));
}

QList<qint64> ZAVProcessTable::FindOwnByName(const QString &name, const QString &procRoot)
{
    QList<qint64> found;
    if (name.isEmpty())
        return found;
    const QByteArray root = QFile::encodeName(procRoot);
    for (qint64 pid : AllProcessIds(root)) {
        if (IsOwnAndAlive(ReadFacts(pid, root)) && Matches(pid, name, root))
            found.append(pid);
    }
    return found;
}

QList<qint64> ZAVProcessTable::FindOwnByName(const QString &name, Scope *scope)
{
    if (!scope)
        return FindOwnByName(name);
    QList<qint64> found;
    if (name.isEmpty())
        return found;
    for (qint64 pid : scope->ProcessIds()) {
        if (pid > 0 && !found.contains(pid) && IsOwnAndAlive(ReadFacts(pid)) && Matches(pid, name))
            found.append(pid);
    }
    return found;
}

bool ZAVProcessTable::IsRunning(const QString &name, Scope *scope)
{
    return !FindOwnByName(name, scope).isEmpty();
}

ZAVProcessTable::Waiter::~Waiter() = default;
ZAVProcessTable::Scope::~Scope() = default;

int ZAVProcessTable::TerminateByName(const QString &name, int graceMs, Waiter *waiter, Scope *scope)
{
    Waiter &wait = Choose(waiter);
    std::vector<Target> targets;
    for (qint64 pid : FindOwnByName(name, scope)) {
        Target t;
        if (Pin(pid, wait.UsePidfds(), t, [&name](qint64 p) { return Matches(p, name); }))
            targets.push_back(t);
    }
    const int signalled = static_cast<int>(targets.size());
    EndTargets(std::move(targets), graceMs, wait, []() { return std::vector<Target>(); });
    return signalled;
}

QList<qint64> ZAVProcessTable::GroupMembers(qint64 groupId)
{
    QList<qint64> found;
    if (groupId <= 1)
        return found;
    for (qint64 pid : AllProcessIds()) {
        const ProcessFacts facts = ReadFacts(pid);
        if (IsOwnAndAlive(facts) && facts.group == groupId)
            found.append(pid);
    }
    return found;
}

int ZAVProcessTable::TerminateGroup(qint64 groupId, int graceMs, Waiter *waiter)
{
    // Never our own group: that would end the caller with the program it meant to end.
    if (groupId == qint64(::getpgrp()))
        return 0;
    Waiter &wait = Choose(waiter);
    std::vector<Target> targets = PinGroup(groupId, wait.UsePidfds());
    const int signalled = static_cast<int>(targets.size());
    if (targets.empty())
        return 0;
    // A member started during the grace was never asked; it goes with the rest.
    EndTargets(std::move(targets), graceMs, wait, [&]() { return PinGroup(groupId, wait.UsePidfds()); });
    return signalled;
}
