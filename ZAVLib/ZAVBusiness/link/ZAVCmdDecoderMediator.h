#pragma once
#include "AbstractCmdDecoderMediator.h"
#include "ZAVExport.h"

#include <memory>
#include <mutex>
#include <vector>

class ZAVV1CmdDecoder;
class ZAVV3CmdDecoder;

// Feeds every received block to a V1 and a V3 decoder and hands their frames to the listener in
// the order they came off the wire, whichever decoder found them. Frames tunnelled inside V3
// frames are decoded again on the same thread and delivered once, in the place of the frame that
// carried them.
class ZAV_EXPORT ZAVCmdDecoderMediator : public AbstractCmdDecoderMediator
{
public:
    ZAVCmdDecoderMediator();
    ~ZAVCmdDecoderMediator() override;

    void Feed(const uint8_t *data, int32_t length) override;
    void SetListener(std::weak_ptr<ZAVCmdDecoderListener> listener) override;

private:
    class Found;

    std::shared_ptr<ZAVV1CmdDecoder> m_v1;
    std::shared_ptr<ZAVV3CmdDecoder> m_v3;
    // What each decoder found in the block being fed, with its position in the block.
    std::shared_ptr<Found> m_v1Found;
    std::shared_ptr<Found> m_v3Found;
    std::mutex m_listenerLock;
    std::weak_ptr<ZAVCmdDecoderListener> m_listener;
};
