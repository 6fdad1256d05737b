#include "ZAVCmdDecoderMediator.h"

#include "ZAVV1CmdDecoder.h"
#include "ZAVV3CmdDecoder.h"

ZAVCmdDecoderMediator::ZAVCmdDecoderMediator()
    : m_v1(std::make_shared<ZAVV1CmdDecoder>())
    , m_v3(std::make_shared<ZAVV3CmdDecoder>())
{
    m_v1->SetRawListener(this);
    // A frame tunnelled inside a V3 frame goes back to the V3 decoder only: the V1 decoder has
    // already seen those bytes on the line, and feeding them to it again delivered the inner V1
    // frame twice. The V3 decoder skips whole frames, so a V3 frame inside reaches it only here.
    m_v3->SetRawListener(m_v3.get());
}

ZAVCmdDecoderMediator::~ZAVCmdDecoderMediator() = default;

void ZAVCmdDecoderMediator::Feed(const uint8_t *data, int32_t length)
{
    if (!m_v1)
        return;
    // Both decoders see every block. Asking the V1 decoder whether its last header was V1 and
    // skipping the V3 decoder then loses a V3 frame that a V1 frame follows in the same block.
    m_v1->Feed(data, length);
    if (m_v3)
        m_v3->Feed(data, length);
}

void ZAVCmdDecoderMediator::SetListener(std::weak_ptr<ZAVCmdDecoderListener> listener)
{
    m_v1->SetListener(listener);
    m_v3->SetListener(listener);
}
