/*
 * Helpers the tests share: they run child programs, wait in the event loop, look up processes and
 * file modes, install a program beside its libraries, switch the time zone and pick listening
 * ports. Waiting rests on one polling loop that keeps handling the calling thread's events, and
 * the flush helper posts a call and then uses that loop. The counter of held web answers, the port
 * locks and the TZ variable are state of the whole process. Failures come back as return values,
 * so callers must check them.
 */
#include "ZAVTestUtil.h"

#include <ctime>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavtest {

QString SourceDir() { return QStringLiteral(ZAV_TESTS_SOURCE_DIR); }

QString TempRoot() { return QString::fromLocal8Bit(qgetenv("ZAV_TEST_ROOT")); }

// Gives the exit code, or a negative number: -1 when the program did not start within 10 seconds,
// -2 when it was killed at the time-out, -3 when it crashed. With -1 and -2, out and err keep what
// they held before.
int RunProgram(const QString &program, const QStringList &args, QByteArray *out, QByteArray *err,
               const QByteArray &stdinData, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!stdinData.isEmpty())
        p.write(stdinData);
    // Gives the child its end of input; a program that reads stdin to the end would otherwise hang
    // until the time-out.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -2;
    }
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
}

int RunPython(const QString &script, const QStringList &args, QByteArray *out, QByteArray *err,
              const QByteArray &stdinData, int timeoutMs)
{
    QStringList all;
    all << SourceDir() + "/" + script << args;
    return RunProgram(QStringLiteral(ZAV_PYTHON), all, out, err, stdinData, timeoutMs);
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// time-out of 0. It is tested once more after expiry, as it may have come true in between.
bool WaitFor(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending, so without this pause the loop
        // would keep a core busy.
        QThread::msleep(1);
    }
    return true;
}

namespace {
std::function<int()> &HeldCounter()
{
    static std::function<int()> held;
    return held;
}
} // namespace

void SetWebAnswersHeld(std::function<int()> held) { HeldCounter() = std::move(held); }

int WebAnswersHeld() { return HeldCounter() ? HeldCounter()() : 0; }

bool Flush(QObject *receiver, int timeoutMs)
{
    // Shared with the queued call, which may still run after a time-out has ended this function.
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(receiver, [ran] { *ran = true; }, Qt::QueuedConnection);
    return WaitFor([ran] { return *ran; }, timeoutMs);
}

bool ProcessEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return true;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // counts. In "42 (a) b) Z 1" the state two characters further on is Z, a zombie, which counts
    // as ended.
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

qint64 ParentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray text = stat.readAll();
    // After the name come the state and then the parent: "42 (sh) S 7" leaves "S" and "7", giving
    // 7.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

int FileMode(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
    return int(st.st_mode & 07777);
}

bool InstallProgram(const QString &program, const QString &target, const QString &libraryFolder)
{
    // QFile::copy refuses to overwrite, so an earlier target has to go first.
    QFile::remove(target);
    if (!QFile::copy(program, target) ||
        !QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    const QString folder = QFileInfo(target).absolutePath();
    for (const QFileInfo &library : QDir(libraryFolder).entryInfoList({QStringLiteral("lib*.so*")}, QDir::Files)) {
        const QString link = folder + QLatin1Char('/') + library.fileName();
        // A dangling link counts as not existing here, so making the new link over it fails and
        // ends the install.
        if (!QFileInfo::exists(link) && !QFile::link(library.absoluteFilePath(), link))
            return false;
    }
    return true;
}

// m_had tells an unset TZ from an empty one, so the destructor can restore either.
ScopedTz::ScopedTz(const char *zone) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
{
    qputenv("TZ", zone);
    tzset();
}

ScopedTz::~ScopedTz()
{
    if (m_had)
        qputenv("TZ", m_old);
    else
        qunsetenv("TZ");
    tzset();
}

namespace {

// The first port of the kernel's range for outgoing connections and port-0 binds.
int EphemeralLow()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    bool ok = false;
    int low = 0;
    if (range.open(QIODevice::ReadOnly))
        low = range.readAll().simplified().split(' ').value(0).toInt(&ok);
    return ok && low > 1024 ? low : 32768;
}

// Whether a listening socket could bind the loopback address of the family on port now. A
// machine without the address (no IPv6) leaves that family free.
bool CanBind(int family, quint16 port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return family == AF_INET6;
    int rc;
    if (family == AF_INET) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } else {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    return rc == 0 || (family == AF_INET6 && error == EADDRNOTAVAIL);
}

} // namespace

quint16 FreePort()
{
    // A port the kernel picks is taken back at once and soon handed to one of the many
    // connections the tests beside this one make: the program told to listen on it then finds it
    // in use. Ports below the kernel's range are handed out by nobody; a lock file per port keeps
    // two test processes from picking the same one.
    static std::mutex mutex;
    static std::vector<int> locks; // open for the process's life: each holds its port's lock
    std::lock_guard<std::mutex> guard(mutex);
    // The range includes top: a low of 32768 gives ports 10000 to 32767.
    const int top = std::min(EphemeralLow(), 65536) - 1;
    const int bottom = top > 12000 ? 10000 : 1025;
    const QString folder = QDir::tempPath() + QStringLiteral("/zavtest-ports");
    QDir().mkpath(folder);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(bottom, top + 1));
        const QByteArray lockPath = QFile::encodeName(folder + QStringLiteral("/%1.lock").arg(port));
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        // flock belongs to the open descriptor, so a second open in this same process is refused
        // too and no port is handed out twice.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !CanBind(AF_INET, port) || !CanBind(AF_INET6, port)) {
            ::close(fd);
            continue;
        }
        locks.push_back(fd);
        return port;
    }
    // No port found in 1000 tries.
    return 0;
}

} // namespace zavtest
