#include "ZAVPrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>

namespace {

constexpr mode_t kOwnerOnlyFolder = S_IRWXU;

// Group and others lose every bit; the owner's (and a folder's sticky bit) stay as they were.
bool TakeAccessFromOthers(const QByteArray &path, mode_t allowed)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return false;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return true;
    return ::chmod(path.constData(), st.st_mode & allowed) == 0;
}

} // namespace

bool ZAVPrivateFolder::Make(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // From the deepest level that exists downwards: each new level is created owner-only.
    QStringList missing;
    QString level = clean;
    while (!QFileInfo::exists(level)) {
        missing.prepend(level);
        const QString parent = QFileInfo(level).path();
        if (parent == level)
            break;
        level = parent;
    }
    for (const QString &folder : missing) {
        if (::mkdir(QFile::encodeName(folder).constData(), kOwnerOnlyFolder) != 0 && errno != EEXIST)
            return false;
    }
    if (!QFileInfo(clean).isDir())
        return false;
    return TakeAccessFromOthers(QFile::encodeName(clean), S_IRWXU | S_ISVTX);
}

bool ZAVPrivateFolder::RestrictFile(const QString &path)
{
    return TakeAccessFromOthers(QFile::encodeName(path), S_IRWXU);
}
