#pragma once
#include "SharedMemoryHeader.h"
#include "ZAVExport.h"

#include <QString>
#include <cstdint>

class QSharedMemory;

// Reads the records that MemWriter leaves in a named shared-memory segment.
class ZAV_EXPORT MemReader
{
public:
    static constexpr int16_t kReadFailed = 32001;

    explicit MemReader(const char *key);
    ~MemReader();
    MemReader(const MemReader &) = delete;
    MemReader &operator=(const MemReader &) = delete;

    void Open();
    void Close();

    // Copies the header and its data length of bytes out of the segment and returns that length,
    // when the record is whole: marker 0xAA, length within capacity and 32000, CRC matching.
    // Otherwise returns 32001 and leaves header and buffer untouched.
    int16_t Read(void *buffer, int capacity, SharedMemoryHeader *header);

private:
    QSharedMemory *segment = nullptr;
    QString key;
};
