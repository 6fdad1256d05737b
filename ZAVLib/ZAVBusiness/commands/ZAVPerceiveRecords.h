#pragma once
#include <cstdint>

// Records of the perception processor's command set (0x24), each its own wire image.

// 0x55 reply after the return code; only the return code decides the outcome.
struct PERCEIVE_WRITE_RSP
{
    uint8_t bytes[7];
};
static_assert(sizeof(PERCEIVE_WRITE_RSP) == 7, "wire size");
