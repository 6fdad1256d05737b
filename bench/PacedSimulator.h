#pragma once
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// The device simulator in a child process, one handler module loaded, on a line paced at a baud
// rate with seeded whole-frame loss each way: the peer the transfer benchmarks run against.
struct PacedSimulator
{
    QProcess proc;
    QString pty;

    bool Start(const QString &handlers, int baud, double loss, int seed = 11)
    {
        // handlers: one handler module, or several separated by ",".
        QStringList args{QStringLiteral(ZAV_BENCH_DEVSIM)};
        for (const QString &h : handlers.split(QLatin1Char(','), Qt::SkipEmptyParts))
            args << QStringLiteral("--handlers") << h;
        args << QStringLiteral("--baud") << QString::number(baud) << QStringLiteral("--loss") << QString::number(loss)
             << QStringLiteral("--seed") << QString::number(seed);
        proc.start(QStringLiteral(ZAV_BENCH_PYTHON), args);
        if (!proc.waitForStarted(10000))
            return false;
        while (proc.waitForReadyRead(20000)) {
            while (proc.canReadLine()) {
                const QJsonObject ev = QJsonDocument::fromJson(proc.readLine()).object();
                if (ev.value("event").toString() == QLatin1String("ready")) {
                    pty = ev.value("pty").toString();
                    return !Command({{"cmd", "quiet"}, {"on", true}}).isEmpty();
                }
            }
        }
        return false;
    }

    QJsonObject Command(const QJsonObject &cmd)
    {
        proc.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
        while (proc.waitForReadyRead(20000)) {
            while (proc.canReadLine()) {
                const QJsonObject ev = QJsonDocument::fromJson(proc.readLine()).object();
                if (ev.value("event").toString() == QLatin1String("done"))
                    return ev;
            }
        }
        return QJsonObject();
    }

    // The new terminal when the device has come back after vanishing (a "back" event is waiting),
    // else an empty text; reads only what has arrived.
    QString TakeBack()
    {
        while (proc.canReadLine()) {
            const QJsonObject ev = QJsonDocument::fromJson(proc.readLine()).object();
            if (ev.value("event").toString() == QLatin1String("back")) {
                pty = ev.value("pty").toString();
                return pty;
            }
        }
        return QString();
    }

    ~PacedSimulator()
    {
        proc.write("{\"cmd\":\"quit\"}\n");
        if (!proc.waitForFinished(5000))
            proc.kill();
    }
};
