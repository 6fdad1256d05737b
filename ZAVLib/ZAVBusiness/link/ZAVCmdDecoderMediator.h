#pragma once
#include "AbstractCmdDecoderMediator.h"
#include "ZAVExport.h"

#include <memory>

class ZAVV1CmdDecoder;
class ZAVV3CmdDecoder;

// Feeds every received block to a V1 and a V3 decoder. Frames tunnelled inside V3 frames are
// decoded again on the same thread and delivered once, like any other.
class ZAV_EXPORT ZAVCmdDecoderMediator : public AbstractCmdDecoderMediator
{
public:
    ZAVCmdDecoderMediator();
    ~ZAVCmdDecoderMediator() override;

    void Feed(const uint8_t *data, int32_t length) override;
    void SetListener(std::weak_ptr<ZAVCmdDecoderListener> listener) override;

private:
    std::shared_ptr<ZAVV1CmdDecoder> m_v1;
    std::shared_ptr<ZAVV3CmdDecoder> m_v3;
};
