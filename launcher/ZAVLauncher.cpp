/*
 * Clears away earlier engine processes and hands over to a fresh service. Main gathers folder,
 * arguments and environment into an Options and passes it to Run, which ends the engines before it
 * starts the service, so the two never overlap by design of that order. The remaining functions
 * are static helpers that keep no state between calls and take what they need from Options.
 */
#include "ZAVLauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

namespace {

const char kLibraryPath[] = "LD_LIBRARY_PATH";

} // namespace

const QStringList &ZAVLauncher::EngineNames()
{
    static const QStringList names{QStringLiteral("ZAVServiceCore"), QStringLiteral("ZAVService"),
                                   QStringLiteral("ZAVBrowser")};
    return names;
}

QString ZAVLauncher::EngineFolder(const QString &appDir)
{
    return appDir + QStringLiteral("/ZAVEngine/");
}

QString ZAVLauncher::ServiceProgram(const QString &appDir)
{
    return EngineFolder(appDir) + QStringLiteral("ZAVService");
}

QString ZAVLauncher::CleanSearchPath(const QString &value)
{
    QStringList kept;
    // An empty value splits into one empty entry, which is dropped too. For example
    // "/opt/a::lib:/opt/b" becomes "/opt/a:/opt/b".
    for (const QString &entry : value.split(QLatin1Char(':'))) {
        if (!entry.isEmpty() && QDir::isAbsolutePath(entry))
            kept.append(entry);
    }
    return kept.join(QLatin1Char(':'));
}

QProcessEnvironment ZAVLauncher::CleanLibraryPath(QProcessEnvironment environment)
{
    const QString name = QString::fromLatin1(kLibraryPath);
    if (!environment.contains(name))
        return environment;
    const QString cleaned = CleanSearchPath(environment.value(name));
    // A value such as ":lib" cleans to nothing; the variable is then taken out rather than passed
    // on empty.
    if (cleaned.isEmpty())
        environment.remove(name);
    else
        environment.insert(name, cleaned);
    return environment;
}

QStringList ZAVLauncher::EndEngines(int graceMs, ZAVProcessTable::Waiter *waiter, ZAVProcessTable::Scope *scope)
{
    QStringList left;
    for (const QString &name : EngineNames()) {
        // The outcome is read from the process table afterwards, within the same scope, not from
        // this call.
        ZAVProcessTable::TerminateByName(name, graceMs, waiter, scope);
        if (ZAVProcessTable::IsRunning(name, scope))
            left.append(name);
    }
    return left;
}

bool ZAVLauncher::StartService(const Options &options)
{
    QProcess service;
    service.setProgram(ServiceProgram(options.appDir));
    service.setArguments(options.arguments);
    service.setWorkingDirectory(EngineFolder(options.appDir));
    service.setProcessEnvironment(CleanLibraryPath(options.environment));
    // The detached process does not depend on the local QProcess, which may go away on return.
    return service.startDetached();
}

int ZAVLauncher::Run(const Options &options)
{
    // A process that would not go is no reason to keep the user from the service: the new one
    // then says itself that it cannot take its port or its lock.
    EndEngines(options.endGraceMs, options.waiter, options.scope);
    StartService(options);
    return 0;
}

int ZAVLauncher::Main(int argc, char *argv[], ZAVProcessTable::Scope *scope)
{
    // applicationDirPath() and arguments() need the application object, so it comes before the
    // options are filled.
    QCoreApplication app(argc, argv);
    // The service's own application name, so both read the same settings.
    QCoreApplication::setApplicationName(QStringLiteral("ZAV Velmar 2/Voltra"));

    Options options;
    options.appDir = QCoreApplication::applicationDirPath();
    options.arguments = QCoreApplication::arguments();
    options.environment = QProcessEnvironment::systemEnvironment();
    options.scope = scope;
    return Run(options);
}
