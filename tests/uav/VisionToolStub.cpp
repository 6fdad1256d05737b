// A stand-in for the external vision tool: writes its arguments to the log file named by
// ZAV_VISION_LOG, then follows the shared-memory segment with QSharedMemory (the key is
// ZAV_VISION_KEY followed by its second argument after the prefix ZAV_VISION_TIME_PREFIX) and logs
// each message that differs from the one before as "msg <command> <value> <length> <text>". It
// ends on a stop message (command 2), when the file ZAV_VISION_QUIT appears (it takes the file, so
// a restarted tool does not see it), or after two minutes.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSharedMemory>
#include <QThread>

#include <cstdio>

namespace {

void Log(const QByteArray &line)
{
    QFile file(QString::fromLocal8Bit(qgetenv("ZAV_VISION_LOG")));
    if (file.open(QIODevice::Append))
        file.write(line + '\n');
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    Log("run " + QByteArray::number(args.size()) + " cwd " + QDir::currentPath().toUtf8());
    for (const QString &a : args)
        Log("arg " + a.toUtf8());

    const QString timePrefix = QString::fromLocal8Bit(qgetenv("ZAV_VISION_TIME_PREFIX"));
    const QString timeArg = args.value(1);
    const QString key = QString::fromLocal8Bit(qgetenv("ZAV_VISION_KEY")) + timeArg.mid(timePrefix.size());
    const QString quitFile = QString::fromLocal8Bit(qgetenv("ZAV_VISION_QUIT"));

    // A shared-memory segment gives no notice of a write, so the stand-in polls it as a tool
    // reading it would. It is a peer of the test, not a wait of one: no test waits for this loop
    // to time out, each ends it by its message or its quit file.
    QSharedMemory segment(key);
    QByteArray last;
    QElapsedTimer age;
    age.start();
    while (age.elapsed() < 120000) {
        if (!quitFile.isEmpty() && QFile::rename(quitFile, quitFile + ".taken")) {
            Log("quit");
            return 0;
        }
        if (!segment.isAttached() && !segment.attach(QSharedMemory::ReadOnly)) {
            QThread::msleep(2);
            continue;
        }
        QByteArray bytes;
        segment.lock();
        if (segment.size() >= 7 + 32000)
            bytes = QByteArray(static_cast<const char *>(segment.constData()), 7 + 32000);
        segment.unlock();
        if (bytes.size() < 9 || static_cast<uint8_t>(bytes[0]) != 0xAA) {
            QThread::msleep(2);
            continue;
        }
        const int length = static_cast<uint8_t>(bytes[3]) | (static_cast<uint8_t>(bytes[4]) << 8);
        const QByteArray message = bytes.mid(0, 7 + std::max(length, 2));
        if (message != last) {
            last = message;
            const int command = static_cast<uint8_t>(bytes[7]);
            Log("msg " + QByteArray::number(command) + ' ' + QByteArray::number(static_cast<uint8_t>(bytes[8])) + ' '
                + QByteArray::number(length) + ' ' + bytes.mid(9, std::max(0, length - 2)));
            if (command == 2)
                return 0;
        }
        QThread::msleep(2);
    }
    Log("timeout");
    return 0;
}
