/*
 * Decodes raw reply bytes: fixed-width text becomes strings, a block size becomes a block count,
 * and a package chunk becomes a version.
 */
#include "ZAVGeneralRecords.h"

namespace {

// Length of a NUL-padded text field: up to the first NUL, never past the field.
size_t FieldLength(const char *field, size_t width)
{
    size_t n = 0;
    while (n < width && field[n] != '\0')
        ++n;
    return n;
}

} // namespace

QString tagDEVICE_VERSION_INFO::HardwareId() const
{
    size_t n = 0;
    // Without the cast, a byte of 0x80 or above would be negative where char is signed and pass
    // the test.
    while (n < sizeof(hardwareId) && hardwareId[n] != '\0' && static_cast<uint8_t>(hardwareId[n]) < 0x80)
        ++n;
    return QString::fromLatin1(hardwareId, static_cast<int>(n));
}

uint32_t tagFILE_TRANSFER_PARAM::BlockCount(uint64_t fileSize) const
{
    const uint16_t block = blockSize;
    if (block == 0)
        return 0;
    // Rounds up: 1001 bytes in blocks of 500 give 1500 / 500 = 3, an empty file gives 0.
    return static_cast<uint32_t>((fileSize + block - 1) / block);
}

bool tagRequestCFGCmdAck2::ReadWire(ZAVWireReader &reader, tagRequestCFGCmdAck2 &out)
{
    // Needs one byte beyond the 8-byte header, so a bare header fails even when it announces no
    // data.
    if (reader.Remaining() < kWireSize)
        return false;
    reader.Copy(out.dataLength.bytes, sizeof(out.dataLength.bytes));
    reader.Copy(out.more.bytes, sizeof(out.more.bytes));
    out.data = reader.Take(out.dataLength.Value()).RestBytes();
    return true;
}

bool tagRequestCFGCmdAck2::PackageVersion(tagVERSION &out) const
{
    // The announced length alone is not enough, as data holds only what arrived and can be
    // shorter.
    if (dataLength.Value() != 4 || data.size() < 4)
        return false;
    ZAVWireReader reader(data);
    uint32_t packed = 0;
    reader.ReadLe(packed, 4);
    out.FromNumber(packed, tagVERSION::kJoined34);
    return true;
}

QString tagLOG_EXPORT_START_ACK::ConfigPath() const
{
    return QString::fromLatin1(configPath, static_cast<int>(FieldLength(configPath, sizeof(configPath))));
}

QString tagLOG_EXPORT_START_ACK_COMMON::ExportPath() const
{
    return QString::fromLatin1(exportPath, static_cast<int>(FieldLength(exportPath, sizeof(exportPath))));
}
