/*
 * Splits a module image in place into header fields and payload; an image without a valid header
 * stays whole, with a digest computed over all of it.
 */
#include "tagMODULE_UPGRADE_INFO.h"

#include "ZAVChecksum.h"

#include <QCryptographicHash>

void StripModuleImageHeader(tagMODULE_UPGRADE_INFO &record)
{
    const QByteArray &data = record.data;
    record.md5 = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    // Below 57 bytes (41 + 16) the computed digest stands.
    if (data.size() < tagMODULE_UPGRADE_INFO::kHeaderSize + tagMODULE_UPGRADE_INFO::kTrailerSize)
        return;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    const uint32_t marker = static_cast<uint32_t>(bytes[1]) | static_cast<uint32_t>(bytes[2]) << 8 |
                            static_cast<uint32_t>(bytes[3]) << 16 | static_cast<uint32_t>(bytes[4]) << 24;
    if (marker != tagMODULE_UPGRADE_INFO::kHeaderMarker ||
        !VerifyVectorCrc16(bytes, tagMODULE_UPGRADE_INFO::kHeaderSize))
        return;
    record.has_header = true;
    record.encrypt_type = bytes[9];
    record.firm_type = bytes[14];
    // data refers to record.data, so the digest must be copied out before the next assignment
    // drops the header; 1000 bytes then become 943.
    record.md5 = data.mid(23, 16);
    record.data = data.mid(tagMODULE_UPGRADE_INFO::kHeaderSize, data.size() - tagMODULE_UPGRADE_INFO::kHeaderSize -
                                                                    tagMODULE_UPGRADE_INFO::kTrailerSize);
}
