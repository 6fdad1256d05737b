#pragma once
#include "ZAVExport.h"

#include <QMetaType>
#include <QString>
#include <cstdint>

// One endpoint of the device protocol: a module of a device (or the host) by device type and
// device index. V1 frames carry 5 bits of type and 3 of index, V3 frames 8 and 7 bits.
class ZAV_EXPORT MODULE_ID
{
public:
    MODULE_ID();
    MODULE_ID(uint32_t type, uint32_t index);

    // Stores both numbers and renders the id text, "0x" + type + index in two or more
    // lower-case hexadecimal digits each (type 10, index 1 gives "0x0a01").
    void SetId(uint32_t type, uint32_t index);

    uint32_t type = 0;
    uint32_t index = 0;
    QString idText;
    // Names the module beside type and index; only taken into account together with an extension.
    QString name;
    // The 4-bit address extension of a V3 endpoint.
    uint8_t extension = 0;
};

// Endpoints without extension are equal on type and index alone, whatever their texts; an
// extension on either side makes name and extension count as well.
ZAV_EXPORT bool operator==(const MODULE_ID &a, const MODULE_ID &b);
ZAV_EXPORT bool operator!=(const MODULE_ID &a, const MODULE_ID &b);
// Order of maps keyed by endpoint: type, index, then name and extension. The name of an endpoint
// without extension is ignored here exactly as in the equality, so the order stays a strict weak
// order even when such endpoints carry names.
ZAV_EXPORT bool operator<(const MODULE_ID &a, const MODULE_ID &b);

Q_DECLARE_METATYPE(MODULE_ID)
