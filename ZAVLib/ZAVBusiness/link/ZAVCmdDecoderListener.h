#pragma once
#include "ZAVCommand.h"
#include "ZAVExport.h"

// Receiver of the frames the decoders cut out of the byte stream: one call per good frame, on
// the transport's thread, with protocolType, frame (in clear) and seqNumber set.
class ZAV_EXPORT ZAVCmdDecoderListener
{
public:
    virtual ~ZAVCmdDecoderListener() = default;
    virtual void OnCommandArrive(const ZAVCommand &command) = 0;
};
