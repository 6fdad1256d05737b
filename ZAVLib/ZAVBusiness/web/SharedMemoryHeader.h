#pragma once
#include "ZAVExport.h"

#include <cstdint>

class QSharedMemory;
class QString;

// Header of the shared-memory channel to an external tool: 7 bytes, little-endian, ahead of a
// 32000-byte data area.
//   0 marker 0xAA, 1-2 reserved (0), 3-4 data length (meaningful bytes of the data area),
//   5-6 CRC16 (device protocol seed 0x3692) of bytes 0 to 4.
// The record is serialised byte by byte, never copied as a struct.
struct ZAV_EXPORT SharedMemoryHeader
{
    static constexpr int kSize = 7;
    static constexpr int kDataCapacity = 32000;
    static constexpr int kSegmentSize = kSize + kDataCapacity;
    static constexpr uint8_t kMarker = 0xAA;
    static constexpr uint16_t kCrcSeed = 0x3692;

    uint8_t marker = kMarker;
    uint8_t reserved1 = 0;
    uint8_t reserved2 = 0;
    uint16_t length = 0;
    uint16_t crc = 0;

    void ToBytes(uint8_t (&out)[kSize]) const;
    static SharedMemoryHeader FromBytes(const uint8_t (&in)[kSize]);
    // CRC16 of the first five serialised bytes.
    uint16_t ComputeCrc() const;

    // Creates the channel's segment under key, or attaches to one that already exists (the
    // other side may have made it first); nullptr when neither works. The caller owns it.
    static QSharedMemory *OpenSegment(const QString &key);
};
static_assert(SharedMemoryHeader::kSegmentSize == 32007, "segment layout");
