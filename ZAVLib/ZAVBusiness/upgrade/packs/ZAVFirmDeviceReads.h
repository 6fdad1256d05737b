#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"

#include <QByteArray>

#include <functional>

struct tagDEVICE_ATTRIBUTE;
struct tagFIRM_PACK_CFG_INFO2;

// The device reads the pack-list refreshers share: a device's own signed pack configuration,
// read in chunks, and whether the connected device is a released product. Each answer runs once,
// and only while the watched owner lives; the attribute and buffer belong to that owner.
class ZAV_EXPORT ZAVFirmDeviceReads
{
public:
    struct CfgLimits
    {
        int chunkBytes = 1000;
        // The device decides how often it is asked for more, so the buffer needs a bound of our own.
        int maxBytes = 4 * 1024 * 1024;
        int tries = 3;        // as the engine counts them
        int timeoutMs = 5000; // of each chunk request
    };

    // Reads target's configuration (general command 0x4F) into buffer from its current size on.
    // whole(true) once the device says nothing more follows; whole(false) after a failure, a
    // time-out, or a transfer refused for sending nothing or passing the bound (each logged).
    static void ReadFirmPackCfg(tagDEVICE_ATTRIBUTE *attribute, const ZAVLifeWatch &watch, const MODULE_ID &target,
                                QByteArray *buffer, const CfgLimits &limits, std::function<void(bool)> whole);

    // The same read, then the configuration's signature: parsed(true) once record holds the
    // signed payload; after a failed read or a bad signature (logged) record is reset and
    // parsed(false). The record belongs to the watched owner, as the buffer does.
    static void ReadFirmPackRecord(tagDEVICE_ATTRIBUTE *attribute, const ZAVLifeWatch &watch, const MODULE_ID &target,
                                   QByteArray *buffer, const CfgLimits &limits, tagFIRM_PACK_CFG_INFO2 *record,
                                   std::function<void(bool)> parsed);

    // Asks the connected device for its version; a failure or time-out counts as not released.
    static void GetConnectDevProductType(tagDEVICE_ATTRIBUTE *attribute, const ZAVLifeWatch &watch, int tries,
                                         int timeoutMs, std::function<void(bool)> released);
};
