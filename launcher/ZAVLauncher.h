#pragma once
#include "ZAVProcessTable.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What the program the user starts does: ends the engine processes still running from an earlier
// run, then starts the service from the engine folder of the installation and leaves it running.
// It links nothing of the service; the only chunk of ours it carries is the process table.
class ZAVLauncher
{
public:
    struct Options
    {
        // The launcher's own folder: the application folder of the installation.
        QString appDir;
        // The launcher's whole argument list (its own program path first); the service gets all of it.
        QStringList arguments;
        // The environment the service starts with, less the unsafe library search entries.
        QProcessEnvironment environment;
        // How long each engine process has to end once asked before it is killed.
        int endGraceMs = kEndGraceMs;
        // The clock and waits of the process table; null: the system's.
        ZAVProcessTable::Waiter *waiter = nullptr;
        // The processes looked at for the engine names; null: every process of the system.
        ZAVProcessTable::Scope *scope = nullptr;
    };

    // Long enough for the service to save its records and release its port and instance lock.
    static constexpr int kEndGraceMs = 5000;

    // The engine processes, in the order they are ended: the core service, the service and the
    // browser front end. Only processes whose name is exactly one of these are ended.
    static const QStringList &EngineNames();
    // "<appDir>/ZAVEngine/", with the trailing slash.
    static QString EngineFolder(const QString &appDir);
    static QString ServiceProgram(const QString &appDir);

    // A library search path without its empty and relative entries, each of which would make the
    // loader look in whatever the current directory is; the order of the rest is kept.
    static QString CleanSearchPath(const QString &value);
    // The environment with LD_LIBRARY_PATH cleaned that way (removed when nothing is left).
    static QProcessEnvironment CleanLibraryPath(QProcessEnvironment environment);

    // Ends the calling user's processes of each engine name in turn: asked to end first, killed
    // after the grace, and waited for, so that a service started next finds its port and its
    // instance lock free. Returns the names of which a process could still be found afterwards.
    static QStringList EndEngines(int graceMs, ZAVProcessTable::Waiter *waiter,
                                  ZAVProcessTable::Scope *scope = nullptr);
    // Starts the service detached, as an argument list, with the engine folder as its working
    // directory. False when it could not be started (missing, not executable).
    static bool StartService(const Options &options);
    // The whole run; always 0, whatever became of the steps.
    static int Run(const Options &options);
    // The program: its application object and options from its own folder, arguments and
    // environment, then the run.
    static int Main(int argc, char *argv[], ZAVProcessTable::Scope *scope = nullptr);
};
