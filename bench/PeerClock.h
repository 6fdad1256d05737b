#pragma once
// What a benchmark sets ours against beside curl's own time: the MD5 rate of this machine, which a
// transfer that must hash what it moves cannot beat.
#include <QByteArray>
#include <QList>
#include <QProcess>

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
