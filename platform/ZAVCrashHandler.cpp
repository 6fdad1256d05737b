#include "ZAVCrashHandler.h"

#include "ZAVPrivateFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kPathCapacity = 4096;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;

// Everything the handler reads is prepared here beforehand: it must not allocate, lock or format
// through the C library while the heap or a lock may be the very thing that broke.
char g_prefix[kPathCapacity];
char g_version[128];
long g_utcOffsetSeconds = 0;
volatile sig_atomic_t g_inHandler = 0;
char *g_altStack = nullptr;

size_t Length(const char *text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

void Put(int fd, const char *text)
{
    size_t left = Length(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// Appends digits of value in the given base, at least width of them.
char *AppendNumber(char *out, char *end, unsigned long long value, unsigned base, int width)
{
    char digits[32];
    int n = 0;
    do {
        const unsigned d = unsigned(value % base);
        digits[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0 && n < int(sizeof(digits)));
    while (n < width && n < int(sizeof(digits)))
        digits[n++] = '0';
    while (n > 0 && out < end)
        *out++ = digits[--n];
    return out;
}

char *AppendText(char *out, char *end, const char *text)
{
    while (*text && out < end)
        *out++ = *text++;
    return out;
}

void PutNumber(int fd, unsigned long long value, unsigned base = 10)
{
    char buffer[40];
    char *end = AppendNumber(buffer, buffer + sizeof(buffer) - 1, value, base, 1);
    *end = '\0';
    Put(fd, buffer);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), without the C library's time
// zone code, which takes a lock.
void CivilFromDays(long long days, int *year, int *month, int *day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = int(doy - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// "yyyyMMdd_HHmmss" of the local time (the offset taken when the handler was installed).
char *AppendTime(char *out, char *end)
{
    const long long now = static_cast<long long>(time(nullptr)) + g_utcOffsetSeconds;
    long long days = now / 86400;
    long long seconds = now % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int year, month, day;
    CivilFromDays(days, &year, &month, &day);
    out = AppendNumber(out, end, unsigned(year), 10, 4);
    out = AppendNumber(out, end, unsigned(month), 10, 2);
    out = AppendNumber(out, end, unsigned(day), 10, 2);
    out = AppendText(out, end, "_");
    out = AppendNumber(out, end, unsigned(seconds / 3600), 10, 2);
    out = AppendNumber(out, end, unsigned(seconds / 60 % 60), 10, 2);
    out = AppendNumber(out, end, unsigned(seconds % 60), 10, 2);
    return out;
}

const char *SignalName(int signo)
{
    switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

int OpenReport()
{
    char path[kPathCapacity + 64];
    char *end = path + sizeof(path) - 1;
    char *out = AppendText(path, end, g_prefix);
    out = AppendTime(out, end);
    char *beforeSuffix = out;
    out = AppendText(out, end, ".dmp");
    *out = '\0';
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Another process crashed within the same second: keep both reports.
        out = AppendText(beforeSuffix, end, "_");
        out = AppendNumber(out, end, unsigned(getpid()), 10, 1);
        out = AppendText(out, end, ".dmp");
        *out = '\0';
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    return fd;
}

void CopyMemoryMap(int fd)
{
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(maps, buffer, sizeof(buffer) - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer[n] = '\0';
        Put(fd, buffer);
    }
    close(maps);
}

void OnFault(int signo, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    if (!g_inHandler) {
        g_inHandler = 1;
        const int fd = OpenReport();
        if (fd >= 0) {
            Put(fd, "crash report\nversion: ");
            Put(fd, g_version);
            Put(fd, "\nsignal: ");
            PutNumber(fd, unsigned(signo));
            Put(fd, " (");
            Put(fd, SignalName(signo));
            Put(fd, ")\ncode: ");
            const int code = info ? info->si_code : 0;
            if (code < 0)
                Put(fd, "-");
            PutNumber(fd, static_cast<unsigned long long>(code < 0 ? -static_cast<long long>(code) : code));
            Put(fd, "\naddress: 0x");
            PutNumber(fd, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
            Put(fd, "\npid: ");
            PutNumber(fd, unsigned(getpid()));
            Put(fd, "\nbacktrace:\n");
            void *frames[kMaxFrames];
            const int count = backtrace(frames, kMaxFrames);
            backtrace_symbols_fd(frames, count, fd);
            Put(fd, "memory map:\n");
            CopyMemoryMap(fd);
            close(fd);
        }
    }
    // The handler was installed with SA_RESETHAND, so the default action is back in place; the
    // signal is delivered again once the handler returns (or the fault repeats) and ends the
    // process as it would have ended without us.
    signal(signo, SIG_DFL);
    raise(signo);
    errno = savedErrno;
}

} // namespace

bool ZAVCrashHandler::Install(const QString &folder, const QString &version)
{
    // Crash reports hold addresses and names of the user's files: the folder is the owner's only.
    if (!ZAVPrivateFolder::Make(folder))
        return false;
    const QByteArray prefix = QFile::encodeName(QDir(folder).absolutePath() + "/Crash_" + version + "_");
    const QByteArray versionText = version.toUtf8();
    if (size_t(prefix.size()) >= kPathCapacity || size_t(versionText.size()) >= sizeof(g_version))
        return false;

    // Fill the buffers with the handler kept out while they change.
    g_inHandler = 1;
    std::memcpy(g_prefix, prefix.constData(), size_t(prefix.size()) + 1);
    std::memcpy(g_version, versionText.constData(), size_t(versionText.size()) + 1);
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        g_utcOffsetSeconds = local.tm_gmtoff;

    // backtrace() loads its unwinder on first use, which allocates; do that now, not in the handler.
    void *warmUp[4];
    backtrace(warmUp, 4);

    if (!g_altStack) {
        g_altStack = new char[kAltStackSize];
        stack_t stack{};
        stack.ss_sp = g_altStack;
        stack.ss_size = kAltStackSize;
        stack.ss_flags = 0;
        if (sigaltstack(&stack, nullptr) != 0) {
            g_inHandler = 0;
            return false;
        }
    }

    struct sigaction action{};
    action.sa_sigaction = OnFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    bool ok = true;
    for (int signo : kFaultSignals)
        ok = sigaction(signo, &action, nullptr) == 0 && ok;
    g_inHandler = 0;
    return ok;
}

QString ZAVCrashHandler::ReportPrefix()
{
    return QFile::decodeName(g_prefix);
}
