/*
 * Publishes one record at a time, header first and data right behind it, in a shared-memory
 * segment, overwriting the previous record. Open has to come first, since Write refuses without a
 * segment.
 */
#include "MemWriter.h"

#include <QSharedMemory>
#include <cstring>

MemWriter::MemWriter(const char *key)
    : key(QString::fromUtf8(key))
{
}

MemWriter::~MemWriter()
{
    Close();
}

void MemWriter::Open()
{
    if (!segment)
        segment = SharedMemoryHeader::OpenSegment(key);
}

void MemWriter::Close()
{
    delete segment;
    segment = nullptr;
}

uint8_t MemWriter::Write(const void *data, int length, SharedMemoryHeader *header)
{
    if (!data || !header || !segment)
        return 1;
    if (!segment->lock())
        return 1;
    // An attached segment made by someone else may be smaller than ours.
    if (!segment->data() || length < 0 || length > SharedMemoryHeader::kDataCapacity
        || segment->size() < SharedMemoryHeader::kSegmentSize) {
        segment->unlock();
        return 1;
    }
    // The CRC leaves out the crc field itself, so a value left from an earlier write does not
    // matter. It has to be set before ToBytes serialises the header.
    header->crc = header->ComputeCrc();
    uint8_t bytes[SharedMemoryHeader::kSize];
    header->ToBytes(bytes);
    auto *target = static_cast<uint8_t *>(segment->data());
    std::memcpy(target, bytes, sizeof(bytes));
    std::memcpy(target + SharedMemoryHeader::kSize, data, size_t(length));
    segment->unlock();
    return uint8_t(length & 0xFF);
}
