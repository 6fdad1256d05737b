#include "ZAVSafePath.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

bool IsSafePathComponent(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() == 0)
            return false;
    }
    return true;
}

bool IsSafeRelativePath(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    for (const QString &name : parts) {
        if (!IsSafePathComponent(name))
            return false;
    }
    return true;
}

bool HoldsNul(const QString &path)
{
    return path.contains(QChar(0));
}

QString ShownPath(const QString &path)
{
    QString shown = path;
    return shown.replace(QChar(0), QStringLiteral("\\0"));
}

QString SafeJoinPath(const QString &base, const QString &relative)
{
    if (!IsSafeRelativePath(relative))
        return QString();
    const QString root = QFileInfo(base).canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return QString();
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Walk down the parts that already exist and resolve their links: a link on the way (or the
    // target itself being a link) must not lead out of the base folder.
    QString current = root;
    for (int i = 0; i < parts.size(); ++i) {
        const QString next = current + QLatin1Char('/') + parts.at(i);
        const QFileInfo info(next);
        if (!info.exists() && !info.isSymLink()) {
            QStringList rest = parts.mid(i);
            return current + QLatin1Char('/') + rest.join(QLatin1Char('/'));
        }
        const QString resolved = info.canonicalFilePath();
        // A dangling link resolves to nothing: refused, since writing through it creates its target.
        if (resolved.isEmpty())
            return QString();
        if (resolved != root && !resolved.startsWith(root + QLatin1Char('/')))
            return QString();
        current = resolved;
    }
    return current;
}

namespace {

// Absolute, with "\\" as a separator and "." and ".." folded; empty when it is not absolute.
QString FrontEndAbsolute(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (p.contains(QChar(0)) || !QDir::isAbsolutePath(p))
        return QString();
    return QDir::cleanPath(p);
}

} // namespace

QString FrontEndInputFile(const QString &path)
{
    const QString absolute = FrontEndAbsolute(path);
    if (absolute.isEmpty())
        return QString();
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    // isFile follows links, and the canonical path has none: a regular file, nothing else.
    if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
        return QString();
    return canonical;
}

QString FrontEndOutputFolder(const QString &given, QString *why)
{
    const auto refuse = [why](const QString &reason) {
        if (why)
            *why = reason;
        return QString();
    };
    QString path = given;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.isEmpty())
        return refuse(QStringLiteral("no folder was named"));
    if (HoldsNul(path))
        return refuse(QStringLiteral("the folder's name holds a NUL"));
    if (!QDir::isAbsolutePath(path))
        return refuse(QStringLiteral("the folder is not an absolute path"));
    const QString clean = QDir::cleanPath(path);
    const QFileInfo info(clean);
    if (info.exists() || info.isSymLink()) {
        // A FIFO or a device would block or feed the export; a file would be written over.
        if (!info.isDir())
            return refuse(QStringLiteral("the path names no folder"));
    } else if (!QDir().mkpath(clean)) {
        return refuse(QStringLiteral("the folder cannot be made"));
    }
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir())
        return refuse(QStringLiteral("the path names no folder"));
    return canonical;
}
