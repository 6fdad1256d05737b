/*
 * Climbs from the folder to its nearest existing ancestor and multiplies that file system's
 * available blocks by its fragment size.
 */
#include "ZAVVolume.h"

#include <QFile>
#include <QFileInfo>

#include <sys/statvfs.h>

#include <limits>

int64_t ZAVVolume::AvailableBytes(const QString &folder)
{
    if (folder.isEmpty())
        return -1;
    QString probe = QFileInfo(folder).absoluteFilePath();
    while (!QFileInfo::exists(probe)) {
        // The root is its own parent, so an unchanged path ends the climb instead of looping
        // forever.
        const QString up = QFileInfo(probe).path();
        if (up == probe)
            return -1;
        probe = up;
    }
    // A folder can never be made below a file.
    if (!QFileInfo(probe).isDir())
        return -1;
    struct statvfs volume {};
    if (::statvfs(QFile::encodeName(probe).constData(), &volume) != 0 || volume.f_frsize == 0)
        return -1;
    const uint64_t blocks = uint64_t(volume.f_bavail);
    const uint64_t size = uint64_t(volume.f_frsize);
    const uint64_t most = uint64_t(std::numeric_limits<int64_t>::max());
    // Dividing first detects a product above the signed 64-bit maximum before it is computed; the
    // result is then capped at that maximum. The size is not zero here, as checked above.
    return blocks > most / size ? std::numeric_limits<int64_t>::max() : int64_t(blocks * size);
}
