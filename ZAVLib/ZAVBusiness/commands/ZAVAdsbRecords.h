#pragma once
#include "ZAVWireReader.h"

#include <QMetaType>

#include <cstdint>

// Records of the ADS-B receiver's command set (0x11), each its own wire image: the headers of
// the two kinds of log chunks it pushes after an export request.

// Push 0x0E: a statistics-log chunk.
struct PUSH_STATIS_LOG
{
    uint8_t bytes0_15[16];
    ZAVLeU16 chunk_count;
    ZAVLeU16 chunk_index;
    uint8_t bytes20_49[30];
};
static_assert(sizeof(PUSH_STATIS_LOG) == 50, "wire size");

// Push 0x0F: a flash-log chunk; the log bytes themselves travel in the frame the signal carries.
struct PUSH_FLASH_LOG
{
    ZAVLeU16 chunk_index;
    ZAVLeU16 byte_count;
    uint8_t bytes4_5[2];
    ZAVLeU32 total_length;
    uint8_t bytes10_273[264];
};
static_assert(sizeof(PUSH_FLASH_LOG) == 274, "wire size");

Q_DECLARE_METATYPE(PUSH_STATIS_LOG)
Q_DECLARE_METATYPE(PUSH_FLASH_LOG)
