#pragma once
#include "ZAVCommand.h"
#include "ZAVExport.h"

// Takes the general-file-transfer frames (command 0x2A) that answer no pending request, on the
// transport's receiving thread; it must hand them on to its own thread quickly.
class ZAV_EXPORT ZAV2APushListener
{
public:
    virtual ~ZAV2APushListener() = default;
    virtual void OnReceive2APush(const ZAVCommand &command) = 0;
};
