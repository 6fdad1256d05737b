#include "ZAVInstanceGuard.h"

#include "ZAVPrivateFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

ZAVInstanceGuard::ZAVInstanceGuard(const QString &lockPath)
    : m_path(lockPath), m_lock(lockPath)
{
    // Only a dead owner makes the lock stale; a long-running instance never loses it by age.
    m_lock.setStaleLockTime(0);
}

ZAVInstanceGuard::~ZAVInstanceGuard() = default;

ZAVInstanceGuard::Result ZAVInstanceGuard::TryAcquire()
{
    if (m_lock.isLocked())
        return Result::Acquired;
    // The lock names its owner's process and host: only the owner reads it.
    ZAVPrivateFolder::Make(QFileInfo(m_path).absolutePath());
    if (m_lock.tryLock(0)) {
        ZAVPrivateFolder::RestrictFile(m_path);
        return Result::Acquired;
    }
    return m_lock.error() == QLockFile::LockFailedError ? Result::HeldElsewhere : Result::Failed;
}

bool ZAVInstanceGuard::IsHeld() const
{
    return m_lock.isLocked();
}

QString ZAVInstanceGuard::LockPath() const
{
    return m_path;
}

QString ZAVInstanceGuard::DefaultLockPath(const QString &organization, const QString &application)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + '/' + organization + '/' + application + "/instance.lock";
}
