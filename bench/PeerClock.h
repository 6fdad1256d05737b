#pragma once
// What a benchmark sets ours against, timed as ours is, inside the process that does the work:
// curl's own clock for its transfers, and the MD5 rate of this machine that a transfer which must
// hash what it moves cannot beat.
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTime>

#include <cstdio>

// curl run with "-v --trace-time" starts every line it prints with its own time of day (to the
// microsecond). The span from its first line (the connection being made) to the last line that ends
// a transfer ("left intact": the connection kept for the next) is its own time for the whole run,
// from the same start to the same end as ours is timed in the bench process; its process start and
// its goodbye to the server are outside it, as they are outside ours. Negative when the text
// holds no such lines.
inline double CurlTracedSeconds(const QByteArray &trace)
{
    double first = -1;
    double last = -1;
    for (const QByteArray &line : trace.split('\n')) {
        if (line.size() < 16 || line.at(2) != ':' || line.at(8) != '.')
            continue;
        const QTime at = QTime::fromString(QString::fromLatin1(line.left(12)), QStringLiteral("HH:mm:ss.zzz"));
        if (!at.isValid())
            continue;
        // The microseconds past the milliseconds QTime keeps.
        const double seconds = at.msecsSinceStartOfDay() / 1e3 + line.mid(12, 3).toInt() / 1e6;
        if (first < 0)
            first = seconds;
        if (line.contains("left intact"))
            last = seconds < first ? seconds + 86400 : seconds;
    }
    return first >= 0 && last >= first ? last - first : -1;
}

// MiB per second of MD5 on one core, as "openssl speed -evp md5" measures it over 16 KiB blocks;
// negative when openssl is not there.
inline double Md5RateMiBps()
{
    QProcess openssl;
    openssl.start("openssl", {"speed", "-evp", "md5", "-bytes", "16384", "-seconds", "2"});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return -1;
    // The last line: "md5   665372.44k", thousands of bytes per second.
    const QList<QByteArray> lines = openssl.readAllStandardOutput().trimmed().split('\n');
    const QList<QByteArray> fields = lines.isEmpty() ? QList<QByteArray>() : lines.last().simplified().split(' ');
    if (fields.size() < 2 || !fields.last().endsWith('k'))
        return -1;
    bool ok = false;
    const double thousands = fields.last().chopped(1).toDouble(&ok);
    return ok ? thousands * 1000.0 / (1024.0 * 1024.0) : -1;
}
