/*
 * Takes the digest and header fields from a module image and cuts the image down to its payload.
 */
#include "tagUPGRADE_FIRM_ITEM.h"

#include "ZAVChecksum.h"

#include <QCryptographicHash>

void tagUPGRADE_FIRM_ITEM::ParseImageHeader()
{
    md5 = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    // Exactly 57 bytes passes and can leave an empty payload.
    if (data.size() < kHeaderSize + kTrailerSize)
        return;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    const uint32_t magic = static_cast<uint32_t>(bytes[1]) | static_cast<uint32_t>(bytes[2]) << 8 |
                           static_cast<uint32_t>(bytes[3]) << 16 | static_cast<uint32_t>(bytes[4]) << 24;
    if (magic != kHeaderMagic || !VerifyCrc16(bytes, kHeaderSize))
        return;
    header_present = true;
    mode_byte = bytes[9];
    firm_type = bytes[14];
    // Read before the cut below, which drops the header bytes 23-38 that hold it.
    md5 = data.mid(23, 16);
    data = data.mid(kHeaderSize, data.size() - kHeaderSize - kTrailerSize);
}
