#pragma once
#include "ZAVGeneralRequests.h"

#include <cstdint>

// Request records of the register-protocol upgrade and of the common log export, shared by the
// V1 and V3 general command sets. The upgraders fill them; the sets pass them through unchanged
// and fix only their sizes.

using tagENTER_UPGRADE = tagGENERAL_REQUEST_BYTES<1>;            // 0x83
using tagNEGOTIATE_UPGRADE_INFO = tagGENERAL_REQUEST_BYTES<12>;  // 0x84
using tagSTART_UPGRADE = tagGENERAL_REQUEST_BYTES<16>;           // 0x85

// Command 0xEA, common form: the log list fetcher asks the device to prepare its log export.
struct tagLOG_EXPORT_START_COMMON
{
    uint8_t bytes[3] = {0x0A, 0x01, 0x01};
};
static_assert(sizeof(tagLOG_EXPORT_START_COMMON) == 3, "wire size");
