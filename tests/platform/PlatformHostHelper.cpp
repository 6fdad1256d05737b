// Test helper run as a separate process:
//   guard <lock path>                 takes the guard, prints "acquired", "held" or "failed",
//                                     then holds it until standard input closes
//   crash <folder> <version> <kind>   installs the crash handler and dies of kind
//                                     (segv, abort, fpe)
#include "ZAVCrashHandler.h"
#include "ZAVInstanceGuard.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int Guard(const char *path)
{
    ZAVInstanceGuard guard(QString::fromLocal8Bit(path));
    const ZAVInstanceGuard::Result result = guard.TryAcquire();
    std::puts(result == ZAVInstanceGuard::Result::Acquired ? "acquired"
              : result == ZAVInstanceGuard::Result::HeldElsewhere ? "held" : "failed");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof(buffer)) > 0) {
    }
    return 0;
}

// Kept out of line so the trace has a named frame of this program.
__attribute__((noinline)) void Fault(const char *kind)
{
    if (std::strcmp(kind, "segv") == 0) {
        // A wild address, not null: the fault must come from the hardware, not a sanitizer check.
        volatile uintptr_t address = 16;
        *reinterpret_cast<volatile int *>(address) = 1;
    } else if (std::strcmp(kind, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(kind, "fpe") == 0) {
        std::raise(SIGFPE);
    }
}

int Crash(const char *folder, const char *version, const char *kind)
{
    if (!ZAVCrashHandler::Install(QString::fromLocal8Bit(folder), QString::fromLocal8Bit(version))) {
        std::puts("install failed");
        return 3;
    }
    Fault(kind);
    return 4;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "guard") == 0)
        return Guard(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "crash") == 0)
        return Crash(argv[2], argv[3], argv[4]);
    std::fputs("usage: platform_host_helper guard PATH | crash FOLDER VERSION KIND\n", stderr);
    return 2;
}
