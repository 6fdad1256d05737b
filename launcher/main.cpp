// The program the user starts: ends what is left of an earlier run of the engine, starts the
// service from the engine folder and exits at once, always with 0. No window, no event loop.
#include "ZAVLauncher.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The service's own application name, so both read the same settings.
    QCoreApplication::setApplicationName(QStringLiteral("ZAV Velmar 2/Voltra"));

    ZAVLauncher::Options options;
    options.appDir = QCoreApplication::applicationDirPath();
    options.arguments = QCoreApplication::arguments();
    options.environment = QProcessEnvironment::systemEnvironment();
    return ZAVLauncher::Run(options);
}
