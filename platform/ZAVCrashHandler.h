#pragma once
#include "ZAVExport.h"
#include <QString>

// Writes a crash report when the process dies of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT): "Crash_<version>_<time>.dmp" in the given folder, holding the signal, the fault
// address, a symbolic back trace and the process's memory map (to resolve the trace offline).
// It is a text report, not a debugger dump. After writing, the default action runs, so a core
// dump is still produced where the system is set up for one.
//
// On the main thread the handler runs on a stack of its own (a stack overflow there must still
// be reported). It uses only calls that are safe inside a signal handler; everything it needs
// is prepared by Install.
class ZAV_EXPORT ZAVCrashHandler
{
public:
    // Creates the folder when missing and installs the handler; a later call replaces folder and
    // version. False when the folder cannot be created or a handler cannot be installed.
    static bool Install(const QString &folder, const QString &version);

    // File name prefix of the reports ("<folder>/Crash_<version>_"), for tests and messages.
    static QString ReportPrefix();
};
