// ZAVService: the device service. Start-up order: crash reports, application object, single
// instance, stop signals, service manager, log file, services; then the event loop, which ends
// with the browser's exit code (or 0 when the service is told to stop).
#include "ZAVAppModel.h"
#include "ZAVCrashHandler.h"
#include "ZAVInstanceGuard.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"
#include "ZAVServiceMgr.h"
#include "ZAVSignalWatcher.h"

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>

#include <cstdio>

namespace {

// The application name carries a backslash where the service came from ("ZAV Velmar 2\Voltra");
// here it is a folder level, so that settings, data and crash reports live in ordinary folders.
const char kOrganization[] = "ZAV";
const char kApplication[] = "ZAV Velmar 2/Voltra";
const char kDefaultShortName[] = "ZAV Velmar 2";

bool HasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void ReportAlreadyRunning()
{
    QString shortName = AppModel().getSetting(QStringLiteral("Service"), QStringLiteral("short_name")).toString();
    if (shortName.isEmpty())
        shortName = QString::fromLatin1(kDefaultShortName);
    const QString text = shortName + QStringLiteral(" already running!");
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    // A message box only where someone can see and close it.
    if (HasDisplay() && QGuiApplication::platformName() != QLatin1String("offscreen"))
        QMessageBox::information(nullptr, shortName, text);
}

} // namespace

int main(int argc, char *argv[])
{
    // Plug-ins are loaded by absolute path from the application folder, so there is no library
    // search path to narrow here.
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganization));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplication));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZAV_VERSION));
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!ZAVCrashHandler::Install(dataFolder, QCoreApplication::applicationVersion()))
        std::fprintf(stderr, "ZAVService: crash reports cannot be written to %s\n", dataFolder.toLocal8Bit().constData());

    // Before the application object: its platform looks for the runtime folder at once.
    const QString runtimeProblem = ZAVPrivateFolder::PrepareRuntimeFolder();
    if (!runtimeProblem.isEmpty())
        std::fprintf(stderr, "ZAVService: %s\n", runtimeProblem.toLocal8Bit().constData());

    // The same program runs on a desktop and headless (a server, CI): without a display the
    // widgets work off screen.
    if (!HasDisplay() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    ZAVInstanceGuard guard(ZAVInstanceGuard::DefaultLockPath(QCoreApplication::organizationName(),
                                                              QCoreApplication::applicationName()));
    switch (guard.TryAcquire()) {
    case ZAVInstanceGuard::Result::Acquired:
        break;
    case ZAVInstanceGuard::Result::HeldElsewhere:
        ReportAlreadyRunning();
        return 0;
    case ZAVInstanceGuard::Result::Failed:
        std::fprintf(stderr, "ZAVService: cannot take the single-instance lock %s\n", guard.LockPath().toLocal8Bit().constData());
        return 1;
    }

    ZAVSignalWatcher stopSignals;
    QObject::connect(&stopSignals, &ZAVSignalWatcher::sigTerminate, &app, [](int signalNumber) {
        ZAV_LOG_AS("ZAVService", Info) << "stop requested by signal " << signalNumber;
        QCoreApplication::exit(0);
    });

    // Problems that stop the start are told on the terminal in one line: the log is enciphered,
    // and a user who started the service by hand must see why it left.
    const QString keyProblem = ZAVServiceMgr::CheckKeys();
    if (!keyProblem.isEmpty()) {
        std::fprintf(stderr, "ZAVService: cannot start: %s\n", keyProblem.toLocal8Bit().constData());
        return 1;
    }

    auto *serviceMgr = new ZAVServiceMgr(nullptr);
    ZAVLogger::CreateDebugger();
    int exitCode = 1;
    if (serviceMgr->StartServ()) {
        exitCode = app.exec();
        // A browser the system refused to run ends the loop at once: that is a failed start too.
        if (!serviceMgr->StartError().isEmpty())
            exitCode = 1;
    }
    if (!serviceMgr->StartError().isEmpty())
        std::fprintf(stderr, "ZAVService: cannot start: %s\n", serviceMgr->StartError().toLocal8Bit().constData());
    ZAV_LOG_AS("ZAVService", Info) << "exit " << exitCode;
    // Orderly shut-down: the browser is ended and the views are closed before the application goes.
    delete serviceMgr;
    return exitCode;
}
