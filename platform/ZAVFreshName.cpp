#include "ZAVFreshName.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Errors of a file system (or kernel) that lacks the operation, as opposed to one that refused it.
bool Unsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
}

} // namespace

ZAVFreshName::Result ZAVFreshName::Rename(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return Result::Done;
    if (errno == EEXIST)
        return Result::Taken;
    if (!Unsupported(errno))
        return Result::Failed;
    // A hard link is made only under a free name; the source's own name then goes.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return Result::Done;
    }
    if (errno == EEXIST)
        return Result::Taken;
    if (!Unsupported(errno))
        return Result::Failed;
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
        return Result::Taken;
    return std::rename(source.constData(), target.constData()) == 0 ? Result::Done : Result::Failed;
}
