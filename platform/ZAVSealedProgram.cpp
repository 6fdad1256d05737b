#include "ZAVSealedProgram.h"

#include "ZAVRegularFile.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Older headers lack it: an in-memory file that may be run even where they are not by default.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

QString ErrnoText(const char *what, int code)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
}

void SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Only calls that are safe between fork and exec: the number, then the end.
void ReportAndExit(int pipeFd, int code)
{
    [[maybe_unused]] const ssize_t n = ::write(pipeFd, &code, sizeof code);
    _exit(127);
}

} // namespace

ZAVSealedProgram::~ZAVSealedProgram()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ZAVSealedProgram::Load(const QString &path, int64_t maxBytes, QString *error)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_size = 0;
    ZAVRegularFile::Status status = ZAVRegularFile::Status::Ok;
    const int source = ZAVRegularFile::Open(path, maxBytes, status);
    if (source < 0) {
        SetError(error, QString::fromLatin1(ZAVRegularFile::Text(status)));
        return false;
    }
    int copy = ::memfd_create("sealed-program", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (copy < 0 && errno == EINVAL) // a kernel that knows no such flag runs them all
        copy = ::memfd_create("sealed-program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) {
        SetError(error, ErrnoText("memfd_create", errno));
        ::close(source);
        return false;
    }
    std::vector<char> chunk(1 << 20);
    int64_t copied = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(source, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || copied + n > maxBytes) {
            SetError(error, n < 0 ? ErrnoText("read", errno) : QStringLiteral("larger than allowed"));
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(copy, chunk.data(), size_t(n))) {
            SetError(error, ErrnoText("write", errno));
            ok = false;
            break;
        }
        copied += n;
    }
    ::close(source);
    if (ok && ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        SetError(error, ErrnoText("seal", errno));
        ok = false;
    }
    // A program is not run while a descriptor may write it: only a read-only one is kept.
    int readOnly = -1;
    if (ok) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(copy);
        readOnly = ::open(self.constData(), O_RDONLY | O_CLOEXEC);
        if (readOnly < 0) {
            SetError(error, ErrnoText("reopen", errno));
            ok = false;
        }
    }
    ::close(copy);
    if (!ok)
        return false;
    m_fd = readOnly;
    m_size = copied;
    return true;
}

bool ZAVSealedProgram::ForEachChunk(const std::function<void(const char *, int64_t)> &sink) const
{
    if (m_fd < 0)
        return false;
    std::vector<char> chunk(1 << 20);
    int64_t at = 0;
    while (at < m_size) {
        const ssize_t n = ::pread(m_fd, chunk.data(), chunk.size(), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sink(chunk.data(), n);
        at += n;
    }
    return true;
}

bool ZAVSealedProgram::Start(const QString &folder, const QString &name, qint64 *pid, QString *error) const
{
    if (m_fd < 0) {
        SetError(error, QStringLiteral("nothing loaded"));
        return false;
    }
    // Everything the child needs is made before the fork: after it only plain system calls.
    const QByteArray program = "/proc/self/fd/" + QByteArray::number(m_fd);
    const QByteArray where = QFile::encodeName(folder);
    const QByteArray argument = QFile::encodeName(name);
    char *const argv[] = {const_cast<char *>(argument.constData()), nullptr};
    const int fd = m_fd;
    int failure[2];
    int started[2];
    if (::pipe2(failure, O_CLOEXEC) != 0)
        return SetError(error, ErrnoText("pipe", errno)), false;
    if (::pipe2(started, O_CLOEXEC) != 0) {
        ::close(failure[0]);
        ::close(failure[1]);
        return SetError(error, ErrnoText("pipe", errno)), false;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        // A session of its own, and a second fork so that nothing waits for it here.
        ::setsid();
        const pid_t program_pid = ::fork();
        if (program_pid < 0)
            ReportAndExit(failure[1], errno);
        if (program_pid > 0) {
            [[maybe_unused]] const ssize_t n = ::write(started[1], &program_pid, sizeof program_pid);
            _exit(0);
        }
        if (!where.isEmpty() && ::chdir(where.constData()) != 0)
            ReportAndExit(failure[1], errno);
        // The copy stays open across the exec: an interpreter opens it by the name it is given.
        if (::fcntl(fd, F_SETFD, 0) != 0)
            ReportAndExit(failure[1], errno);
        ::execve(program.constData(), argv, environ);
        ReportAndExit(failure[1], errno);
    }
    ::close(failure[1]);
    ::close(started[1]);
    bool ok = middle > 0;
    int code = middle > 0 ? 0 : errno;
    pid_t programPid = 0;
    if (ok) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        ssize_t n = 0;
        while ((n = ::read(started[0], &programPid, sizeof programPid)) < 0 && errno == EINTR) {
        }
        ok = n == ssize_t(sizeof programPid);
        // The failure pipe closes at the exec: nothing in it means the program runs.
        int reported = 0;
        while ((n = ::read(failure[0], &reported, sizeof reported)) < 0 && errno == EINTR) {
        }
        if (n == ssize_t(sizeof reported)) {
            ok = false;
            code = reported;
        }
    }
    ::close(failure[0]);
    ::close(started[0]);
    if (!ok) {
        SetError(error, ErrnoText("start", code ? code : ECHILD));
        return false;
    }
    if (pid)
        *pid = qint64(programPid);
    return true;
}
