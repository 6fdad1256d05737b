#pragma once
#include "ZAVExport.h"

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The header of a first-generation firmware big package: a 64-byte fixed block, one 52-byte
// entry per module, then a CRC16 of everything before it (low byte first). All integers are
// little-endian; the module images lie anywhere in the package at their entries' offsets.
// The records are decoded field by field from the bytes, never overlaid on them.

struct ZAV_EXPORT FirmBigPackageModuleEntry
{
    static constexpr size_t kModuleOffset = 0;        // bits 0-4 device type, 5-7 device index
    static constexpr size_t kKindOffset = 3;
    static constexpr size_t kDataOffsetOffset = 8;
    static constexpr size_t kDataSizeOffset = 12;
    static constexpr size_t kFirstDigestOffset = 20;
    static constexpr size_t kSecondDigestOffset = 36;
    static constexpr size_t kDigestSize = 16;
    static constexpr size_t kSize = 52;
    static_assert(kSecondDigestOffset + kDigestSize == kSize, "module entry is 52 bytes");
    static_assert(kFirstDigestOffset + kDigestSize == kSecondDigestOffset, "digests are adjacent");

    uint8_t module = 0;
    uint8_t kind = 0;
    uint32_t data_offset = 0;
    uint32_t data_size = 0;
    std::array<uint8_t, kDigestSize> first_digest{};
    std::array<uint8_t, kDigestSize> second_digest{};

    // Decodes the entry at offset; false when its 52 bytes are not all inside bytes.
    static bool Read(const QByteArray &bytes, size_t offset, FirmBigPackageModuleEntry &out);
};

struct ZAV_EXPORT FirmBigPackageHeader
{
    static constexpr uint32_t kMagic = 0x12345678;
    static constexpr size_t kMagicOffset = 0;
    static constexpr size_t kHeaderLengthOffset = 6;
    static constexpr size_t kManufacturerOffset = 12;
    static constexpr size_t kModuleCountOffset = 44;
    static constexpr size_t kFixedSize = 64;
    static constexpr size_t kCrcSize = 2;
    static_assert(kModuleCountOffset + 2 <= kFixedSize, "module count inside the fixed block");

    uint32_t magic = 0;
    uint16_t header_length = 0;
    QByteArray manufacturer; // up to its NUL, at most 32 bytes
    uint16_t module_count = 0;

    // The header length the module count implies: fixed block, entries, CRC16.
    static constexpr uint32_t LengthFor(uint32_t moduleCount)
    {
        return uint32_t(kFixedSize + kCrcSize) + uint32_t(FirmBigPackageModuleEntry::kSize) * moduleCount;
    }

    // Decodes the fixed block; false when bytes are shorter than it.
    static bool Read(const QByteArray &bytes, FirmBigPackageHeader &out);
};
static_assert(FirmBigPackageHeader::LengthFor(0) == 66, "an empty package has a 66-byte header");
