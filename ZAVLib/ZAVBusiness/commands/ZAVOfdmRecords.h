#pragma once
#include "ZAVWireReader.h"

#include <QMetaType>

#include <cstdint>

// Records of the image link's command set (0x09), each its own wire image.

// The link's SDR role mode: one signed byte on the wire, held as a 32-bit value. The upgrader
// sends 1 before a firmware transfer and 0 after it; the sub-device tracker starts from 3.
enum ZAV_SDR_ROLE_MODE : int
{
    ZAV_SDR_ROLE_MODE_NORMAL = 0,
    ZAV_SDR_ROLE_MODE_TRANSFER = 1,
    ZAV_SDR_ROLE_MODE_UNHEARD = 3,
};

// 0x2C request: filled by the caller, not interpreted by the host.
struct tagAMT_SCAN_FREQ_REQ
{
    uint8_t bytes[12];
};
static_assert(sizeof(tagAMT_SCAN_FREQ_REQ) == 12, "wire size");

// 0x2C reply, the whole payload (no return code); handed whole to the caller.
struct tagAMT_SCAN_FREQ_ACK
{
    uint8_t bytes[812];
};
static_assert(sizeof(tagAMT_SCAN_FREQ_ACK) == 812, "wire size");

Q_DECLARE_METATYPE(ZAV_SDR_ROLE_MODE)
