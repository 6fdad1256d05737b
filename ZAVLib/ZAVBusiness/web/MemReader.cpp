/*
 * Attaches to a shared-memory segment by key and copies out one record at a time, checked before
 * the caller sees it. Open must come before Read, which fails while no segment is held.
 */
#include "MemReader.h"

#include <QSharedMemory>
#include <cstring>

MemReader::MemReader(const char *key)
    : key(QString::fromUtf8(key))
{
}

MemReader::~MemReader()
{
    Close();
}

void MemReader::Open()
{
    if (!segment)
        segment = SharedMemoryHeader::OpenSegment(key);
}

void MemReader::Close()
{
    // Resetting the pointer makes a second Close harmless and lets Open attach again.
    delete segment;
    segment = nullptr;
}

int16_t MemReader::Read(void *buffer, int capacity, SharedMemoryHeader *header)
{
    if (!buffer || !header || !segment)
        return kReadFailed;
    // Held across both copies, so header and data belong to the same record if the writer takes
    // this lock too.
    if (!segment->lock())
        return kReadFailed;
    const auto *source = static_cast<const uint8_t *>(segment->data());
    if (source && segment->size() >= SharedMemoryHeader::kSegmentSize) {
        uint8_t bytes[SharedMemoryHeader::kSize];
        std::memcpy(bytes, source, sizeof(bytes));
        const SharedMemoryHeader stored = SharedMemoryHeader::FromBytes(bytes);
        if (stored.marker == SharedMemoryHeader::kMarker && stored.length <= capacity
            && stored.length <= SharedMemoryHeader::kDataCapacity && stored.crc == stored.ComputeCrc()) {
            *header = stored;
            std::memcpy(buffer, source + SharedMemoryHeader::kSize, stored.length);
            segment->unlock();
            return int16_t(stored.length);
        }
    }
    segment->unlock();
    return kReadFailed;
}
