#include "ZAVLogFolder.h"

#include "ZAVClock.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

QString ZAVLogFolder::Path()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty() || QDir::isRelativePath(base))
        return QString();
    return base + QStringLiteral("/log");
}

bool ZAVLogFolder::IsLogFileName(const QString &name)
{
    // \z, not $: a "$" also matches before a final line feed, and a file named so is not ours.
    static const QRegularExpression pattern(
        QStringLiteral("^\\d{4}_\\d\\d_\\d\\d@\\d\\d_\\d\\d_\\d\\d(_\\d{1,4})?\\.log\\z"));
    return pattern.match(name).hasMatch();
}

QDateTime ZAVLogFolder::CreationTime(const QFileInfo &info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.lastModified();
}

int ZAVLogFolder::RemoveOldLogFiles(const QString &folder)
{
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return 0;
    QDir dir(folder);
    if (!dir.exists())
        return 0;
    const QDateTime now = ZAVClock::Current()->WallNow();
    int removed = 0;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::System, QDir::Unsorted);
    for (const QFileInfo &info : files) {
        if (info.isSymLink() || !info.isFile() || !IsLogFileName(info.fileName()))
            continue;
        const QDateTime created = CreationTime(info);
        if (created.isValid() && created.daysTo(now) > kKeepDays && QFile::remove(info.filePath()))
            ++removed;
    }
    return removed;
}

QString ZAVLogFolder::CreateLogFile(const QString &folder, const QDateTime &now)
{
    const QString stem = now.toString(QStringLiteral("yyyy_MM_dd@HH_mm_ss"));
    // A second run within the same second gets a numbered name instead of truncating the log of
    // the first; the file is created exclusively, so two processes never share one.
    for (int n = 1; n < 10000; ++n) {
        const QString name = n == 1 ? stem + QStringLiteral(".log")
                                    : stem + QStringLiteral("_%1.log").arg(n);
        QFile file(folder + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // Narrowed while still empty: nothing is written before the mode is the owner's.
            if (!MakeOwnerOnly(file.fileName())) {
                file.remove();
                return QString();
            }
            return name;
        }
        if (!file.exists())
            return QString();
    }
    return QString();
}

bool ZAVLogFolder::MakeOwnerOnly(const QString &path)
{
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
