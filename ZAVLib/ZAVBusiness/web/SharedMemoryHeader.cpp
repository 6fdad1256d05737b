/*
 * Converts the channel's header to and from its fixed byte layout, computes the checksum over that
 * same layout, and obtains the segment that carries it.
 */
#include "SharedMemoryHeader.h"

#include "ZAVChecksum.h"

#include <QSharedMemory>

void SharedMemoryHeader::ToBytes(uint8_t (&out)[kSize]) const
{
    out[0] = marker;
    out[1] = reserved1;
    out[2] = reserved2;
    // Shifting puts the low byte first whatever the host's byte order: 32000 (0x7D00) becomes
    // 0x00, 0x7D.
    out[3] = uint8_t(length & 0xFF);
    out[4] = uint8_t(length >> 8);
    out[5] = uint8_t(crc & 0xFF);
    out[6] = uint8_t(crc >> 8);
}

SharedMemoryHeader SharedMemoryHeader::FromBytes(const uint8_t (&in)[kSize])
{
    SharedMemoryHeader header;
    header.marker = in[0];
    header.reserved1 = in[1];
    header.reserved2 = in[2];
    header.length = uint16_t(in[3] | (in[4] << 8));
    header.crc = uint16_t(in[5] | (in[6] << 8));
    return header;
}

uint16_t SharedMemoryHeader::ComputeCrc() const
{
    uint8_t bytes[kSize];
    ToBytes(bytes);
    return Crc16Compute(bytes, 5, kCrcSeed);
}

QSharedMemory *SharedMemoryHeader::OpenSegment(const QString &key)
{
    auto *segment = new QSharedMemory(key);
    if (segment->create(kSegmentSize, QSharedMemory::ReadWrite))
        return segment;
    // create() fails when the key already has a segment, so attaching is the second try.
    if (segment->attach(QSharedMemory::ReadWrite))
        return segment;
    delete segment;
    return nullptr;
}
