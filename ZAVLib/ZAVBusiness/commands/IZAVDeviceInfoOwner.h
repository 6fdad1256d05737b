#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"

#include <memory>

class ZAVCmdIo;

// What the device information enumerator needs of whoever owns it: the device it serves, seen
// as the host endpoint that sends every command and the device's request/reply engine. The
// upgrade manager implements it for its device; the enumerator reads both once, when it makes
// its command set.
class ZAV_EXPORT IZAVDeviceInfoOwner
{
public:
    virtual ~IZAVDeviceInfoOwner() = default;

    // The host endpoint of the device's command sets (the sender of every query).
    virtual MODULE_ID HostEndpoint() const = 0;
    // The device's shared request/reply engine; empty when the device has no link.
    virtual std::shared_ptr<ZAVCmdIo> CmdIo() const = 0;
};
