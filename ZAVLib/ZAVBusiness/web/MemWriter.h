#pragma once
#include "SharedMemoryHeader.h"
#include "ZAVExport.h"

#include <QString>
#include <cstdint>

class QSharedMemory;

// Writes records into a named shared-memory segment that an external program reads (the vision
// calibration tool takes its commands this way). The owner composes the key.
class ZAV_EXPORT MemWriter
{
public:
    explicit MemWriter(const char *key);
    ~MemWriter();
    MemWriter(const MemWriter &) = delete;
    MemWriter &operator=(const MemWriter &) = delete;

    // Creates the segment, or attaches to an existing one; a failure shows in later writes.
    void Open();
    void Close();

    // Stores the header's CRC in the caller's header, then copies header and data into the
    // segment under its lock. Returns 1 on any failure (no segment, no data, more than 32000
    // bytes), otherwise the low 8 bits of length - so a successful write of 1 or 257 bytes also
    // reads as 1; callers that need certainty pass the whole data area (status 0).
    uint8_t Write(const void *data, int length, SharedMemoryHeader *header);

private:
    QSharedMemory *segment = nullptr;
    QString key;
};
