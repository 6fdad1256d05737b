/*
 * Decodes the little-endian fields of a package header and of its module entries from a byte
 * array. Both readers check only that enough bytes are present, and return false with out
 * untouched if not; the values themselves are passed on as read.
 */
#include "FirmBigPackage.h"

#include <cstring>

namespace {

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t Le32(const uint8_t *p)
{
    // Widening each byte before its shift keeps a top byte of 0x80 or more out of the sign bit of
    // int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

bool FirmBigPackageModuleEntry::Read(const QByteArray &bytes, size_t offset, FirmBigPackageModuleEntry &out)
{
    const size_t size = size_t(bytes.size());
    // Testing offset first keeps the unsigned subtraction from wrapping round to a huge remainder.
    if (offset > size || size - offset < kSize)
        return false;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.constData()) + offset;
    out.module = p[kModuleOffset];
    out.kind = p[kKindOffset];
    out.data_offset = Le32(p + kDataOffsetOffset);
    out.data_size = Le32(p + kDataSizeOffset);
    std::memcpy(out.first_digest.data(), p + kFirstDigestOffset, kDigestSize);
    std::memcpy(out.second_digest.data(), p + kSecondDigestOffset, kDigestSize);
    return true;
}

bool FirmBigPackageHeader::Read(const QByteArray &bytes, FirmBigPackageHeader &out)
{
    if (size_t(bytes.size()) < kFixedSize)
        return false;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.constData());
    out.magic = Le32(p + kMagicOffset);
    out.header_length = Le16(p + kHeaderLengthOffset);
    // The text field runs up to the module count; a text without NUL is taken whole.
    const char *text = bytes.constData() + kManufacturerOffset;
    const size_t room = kModuleCountOffset - kManufacturerOffset;
    const void *nul = std::memchr(text, 0, room);
    // The constructor copies the text, so out does not depend on bytes afterwards.
    out.manufacturer = QByteArray(text, nul ? int(static_cast<const char *>(nul) - text) : int(room));
    out.module_count = Le16(p + kModuleCountOffset);
    return true;
}
