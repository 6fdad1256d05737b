// A program that logs through a real ZAVLog, for the tests that read back what a run leaves on
// disk. Lines come from standard input, one per line, each "<level> <page> <text>"; a level of
// "direct" writes the text with DirectWrite, "progress" with print_r, "long:<n>:<c>" a line of n
// times the letter c. With --count N it writes N lines
// "line <i>" and leaves at once, so the exit has to drain the queue.
// ZAV_PROBE_WALL (ISO date and time) fixes the wall clock, and so the file name and dates.
#include "ZAVClock.h"
#include "ZAVLogger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("ZAV");
    QCoreApplication::setApplicationName("ZAV Velmar 2/Voltra");
    const QByteArray wall = qgetenv("ZAV_PROBE_WALL");
    if (!wall.isEmpty())
        ZAVClock::Install(std::make_shared<ZAVManualClock>(1000, QDateTime::fromString(QString::fromLatin1(wall), Qt::ISODate)));

    ZAVLogger::CreateDebugger();
    std::printf("%s\n", ZAVLogger::log_file_path.toUtf8().constData());
    std::fflush(stdout);

    const QStringList args = app.arguments();
    const int countAt = args.indexOf("--count");
    if (countAt > 0) {
        const int n = args.value(countAt + 1).toInt();
        for (int i = 0; i < n; ++i)
            ZAVLogger::DirectWrite(QString("line %1").arg(i));
        return 0;
    }

    std::string input;
    while (std::getline(std::cin, input)) {
        const QString line = QString::fromStdString(input);
        const QString kind = line.section(' ', 0, 0);
        const QString page = line.section(' ', 1, 1);
        const QString text = line.section(' ', 2);
        if (kind == "direct") {
            ZAVLogger::DirectWrite(text);
        } else if (kind == "progress") {
            ZAVLogger(ZAVLogger::SECTION("LogProbe"), page, "LogProbe::main", __LINE__, 2).print_r("%s", text.toUtf8().constData());
        } else if (kind.startsWith("long:")) {
            const int n = kind.section(':', 1, 1).toInt();
            const QString letter = kind.section(':', 2, 2);
            ZAVLogger(ZAVLogger::SECTION("LogProbe"), page, "LogProbe::main", __LINE__, 2).Dump() << letter.repeated(n);
        } else {
            ZAVLogger(ZAVLogger::SECTION("LogProbe"), page, "LogProbe::main", __LINE__, kind.toInt()).Dump() << text;
        }
    }
    return 0;
}
