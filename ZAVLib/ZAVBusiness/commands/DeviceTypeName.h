#pragma once
#include "ZAVExport.h"
#include <QString>
#include <cstdint>

// Names of the protocol's device types 0 to 31, as log lines, JSON values and register records
// show an endpoint. Any other value is "DT_UNKNOWN".
ZAV_EXPORT const char *DeviceTypeName(uint32_t type);
// The name without its "DT_" prefix, lower case with a capital first letter ("Pc", "Mobile_app").
ZAV_EXPORT QString DeviceTypeDisplayName(uint32_t type);
