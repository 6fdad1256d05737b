#pragma once
#include "ZAVCmdDecoderListener.h"
#include "ZAVDeviceIO.h"
#include "ZAVExport.h"

#include <memory>

// The transport's listener under the request/reply engine: takes every received block and
// passes the frames found in it to one decoder listener.
class ZAV_EXPORT AbstractCmdDecoderMediator : public ZAVDeviceIOListener
{
public:
    virtual void SetListener(std::weak_ptr<ZAVCmdDecoderListener> listener) = 0;
    virtual ~AbstractCmdDecoderMediator() = default;
};
