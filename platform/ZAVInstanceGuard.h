#pragma once
#include "ZAVExport.h"
#include <QLockFile>
#include <QString>

// Keeps a second copy of a program from running beside the first. A lock file, not a shared
// memory segment: on this platform a segment outlives a crashed owner and would lock the program
// out until the next reboot, while the lock file names its owner's process and is taken over once
// that process is gone.
class ZAV_EXPORT ZAVInstanceGuard
{
public:
    explicit ZAVInstanceGuard(const QString &lockPath);
    ~ZAVInstanceGuard();

    enum class Result { Acquired, HeldElsewhere, Failed };

    // Acquired when this process now holds the guard (or already did), HeldElsewhere while
    // another live process holds it, Failed when the lock file cannot be written at all.
    Result TryAcquire();
    bool IsHeld() const;
    QString LockPath() const;

    // The lock file of an application in the user's runtime folder (one folder level per "/").
    static QString DefaultLockPath(const QString &organization, const QString &application);

private:
    QString m_path;
    QLockFile m_lock;
};
