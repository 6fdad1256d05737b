#pragma once
#include "ZAVExport.h"

#include <QString>

#include <cstdint>

// The room left on the file system that holds a folder, as that file system itself reports it
// to an unprivileged writer: the folder, or the nearest folder above it that exists when it is
// not made yet, is measured. No mount table is read, so a folder the mount list cannot place
// (a container's overlay, a bind mount) is measured all the same.
class ZAV_EXPORT ZAVVolume
{
public:
    // Bytes a writer may still put there; -1 when that cannot be measured (an empty path, a
    // place below a file, a file system that does not answer). A caller that needs room treats
    // -1 as too little.
    static int64_t AvailableBytes(const QString &folder);
};
