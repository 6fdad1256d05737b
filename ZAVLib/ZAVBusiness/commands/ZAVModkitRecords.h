#pragma once
#include "ZAVWireReader.h"

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <cstring>

// Records of the payload kit's command set (0x3C), each its own wire image. Bytes that the host
// does not interpret keep their full width and are written as zero in requests.

namespace zav_modkit {
// Text of a fixed field up to its first NUL, never past the field.
inline QByteArray FieldText(const uint8_t *field, size_t width)
{
    const void *nul = std::memchr(field, 0, width);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - field) : width;
    return QByteArray(reinterpret_cast<const char *>(field), static_cast<int>(n));
}
} // namespace zav_modkit

// 0x15 reply and 0x14 request: one serial channel of the adapter.
struct tagKW_BAUD_RATE
{
    uint8_t channel;
    ZAVLe<int32_t> baud_rate;
    uint8_t reserved[12];

    static tagKW_BAUD_RATE Make(uint8_t channel, int32_t baudRate)
    {
        tagKW_BAUD_RATE out{};
        out.channel = channel;
        out.baud_rate = baudRate;
        return out;
    }
};
static_assert(sizeof(tagKW_BAUD_RATE) == 17, "wire size");

// 0x17 reply: the adapter's nine push frequencies.
struct tagKW_MSS_PUSH_CFG_GET
{
    uint8_t image_band_push_freq;
    uint8_t flight_attitude_push_freq;
    uint8_t battery_power_push_freq;
    uint8_t gps_data_push_freq;
    uint8_t aircraft_status_push_freq;
    uint8_t app_time_push_freq;
    uint8_t gps_raw_data_freq;
    uint8_t baro_height_freq;
    uint8_t rtk_raw_data_freq;
    uint8_t bytes9_31[23];
};
static_assert(sizeof(tagKW_MSS_PUSH_CFG_GET) == 32, "wire size");

// 0x16 request: the frequencies whose bit is set in the mask are written, in the order of
// tagKW_MSS_PUSH_CFG_GET.
struct tagKW_MSS_PUSH_CFG_SET
{
    static constexpr int kFrequencies = 9;

    ZAVLeU32 mask;
    uint8_t freq[kFrequencies];
    uint8_t reserved[23];

    // One frequency alone: frequency `index` (0 to 8) set to `freq`. An index outside the list
    // selects nothing.
    static tagKW_MSS_PUSH_CFG_SET One(int index, uint8_t freqValue)
    {
        tagKW_MSS_PUSH_CFG_SET out{};
        if (index >= 0 && index < kFrequencies) {
            out.mask = 1u << index;
            out.freq[index] = freqValue;
        }
        return out;
    }
};
static_assert(sizeof(tagKW_MSS_PUSH_CFG_SET) == 36, "wire size");

// 0x36 reply: the payload's product information, of which the host reads the name.
struct tagPAYLOAD_PRODUCT_INFO
{
    uint8_t bytes[151];

    // Local 8-bit text up to the first NUL, never past the record.
    QString ProductName() const { return QString::fromLocal8Bit(zav_modkit::FieldText(bytes, sizeof(bytes))); }
};
static_assert(sizeof(tagPAYLOAD_PRODUCT_INFO) == 151, "wire size");

// 0x45 reply.
struct tagPAYLOAD_UPGRADE_SERVICE_INFO
{
    uint8_t flags;

    bool SupportsLocalUpgrade() const { return (flags & 0x80u) != 0; }
};
static_assert(sizeof(tagPAYLOAD_UPGRADE_SERVICE_INFO) == 1, "wire size");

// Push 0x10: the adapter's status of the payload behind it.
struct PUSH_KW_STATUS
{
    uint8_t bits;    // bit 0 connected, bits 1-4 type, bit 5 upgrade style, bit 6 SDK ready
    uint8_t name[33];
    uint8_t product_phase;
    uint8_t bytes35_63[29];

    bool is_connected() const { return (bits & 0x01u) != 0; }
    uint8_t type() const { return static_cast<uint8_t>((bits >> 1) & 0x0Fu); }
    uint8_t upgrade_style() const { return static_cast<uint8_t>((bits >> 5) & 0x01u); }
    bool sdk_ready() const { return (bits & 0x40u) != 0; }
    // UTF-8 up to the first NUL, never past the 33 bytes of the field.
    QString Name() const { return QString::fromUtf8(zav_modkit::FieldText(name, sizeof(name))); }
};
static_assert(sizeof(PUSH_KW_STATUS) == 64, "wire size");

Q_DECLARE_METATYPE(PUSH_KW_STATUS)
