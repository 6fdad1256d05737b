/*
 * Creates folders and files that only their owner can reach, and settles the process's runtime
 * folder. Make creates missing levels and then narrows the last one; RestrictFile narrows an
 * existing file through the same helper. WriteFile works on an open descriptor instead.
 * PrepareRuntimeFolder checks its folder strictly before publishing it in the environment.
 */
#include "ZAVPrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnlyFolder = S_IRWXU;

// Group and others lose every bit; the owner's (and a folder's sticky bit) stay as they were.
bool TakeAccessFromOthers(const QByteArray &path, mode_t allowed)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return false;
    // With no group or other bits set there is nothing to change, so chmod is skipped.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return true;
    // The mask can only clear bits: with S_IRWXU | S_ISVTX allowed, 01755 becomes 01700 and 0555
    // becomes 0500.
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
        // Prepending keeps parents before children: for /a/b/c with only /a present, the list ends
        // as /a/b, /a/b/c.
        missing.prepend(level);
        const QString parent = QFileInfo(level).path();
        if (parent == level)
            break;
        level = parent;
    }
    for (const QString &folder : missing) {
        // EEXIST is accepted because another process may create the level first; the isDir check
        // below catches a last level that is not a folder.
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

bool ZAVPrivateFolder::WriteFile(const QString &path, const QByteArray &bytes)
{
    // There is no O_TRUNC because the mode must be narrowed before the content changes; the mode
    // given here applies only to a newly created file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    // Restricted before the old content goes, so no moment leaves new data open to others.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && ::ftruncate(fd, 0) == 0;
    qint64 done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin without progress.
        ok = n > 0;
        done += ok ? n : 0;
    }
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && ok;
}

QString ZAVPrivateFolder::PrepareRuntimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return QString();
    const uid_t uid = ::geteuid();
    QString user;
    if (const passwd *entry = ::getpwuid(uid))
        user = QString::fromLocal8Bit(entry->pw_name);
    // Without a usable account name the number serves, as in runtime-1000.
    if (user.isEmpty())
        user = QString::number(uid);
    const QString path = QDir::tempPath() + QStringLiteral("/runtime-") + user;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), kOwnerOnlyFolder) != 0 && errno != EEXIST)
        return QStringLiteral("the runtime folder %1 cannot be created: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    // The temporary folder is everyone's: what stands there under this name must be ours.
    struct stat st;
    // lstat looks at a link itself, not its target, so a link fails the folder test below.
    if (::lstat(native.constData(), &st) != 0)
        return QStringLiteral("the runtime folder %1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("the runtime folder %1 is not a folder").arg(path);
    if (st.st_uid != uid)
        return QStringLiteral("the runtime folder %1 belongs to another user").arg(path);
    // Comparing with 07777 includes the setuid, setgid and sticky bits, so 01700 is also reset to
    // 0700.
    if ((st.st_mode & 07777) != kOwnerOnlyFolder && ::chmod(native.constData(), kOwnerOnlyFolder) != 0)
        return QStringLiteral("the runtime folder %1 cannot be made owner-only: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    qputenv("XDG_RUNTIME_DIR", native);
    return QString();
}
