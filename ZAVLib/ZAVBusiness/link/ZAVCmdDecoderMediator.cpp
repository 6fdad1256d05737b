#include "ZAVCmdDecoderMediator.h"

#include "ZAVV1CmdDecoder.h"
#include "ZAVV3CmdDecoder.h"

#include <utility>

class ZAVCmdDecoderMediator::Found : public ZAVCmdDecoderListener
{
public:
    explicit Found(const ZAVCmdDecoder &decoder) : m_decoder(decoder) {}
    void OnCommandArrive(const ZAVCommand &command) override { frames.emplace_back(m_decoder.FoundAt(), command); }

    std::vector<std::pair<int32_t, ZAVCommand>> frames;

private:
    const ZAVCmdDecoder &m_decoder;
};

ZAVCmdDecoderMediator::ZAVCmdDecoderMediator()
    : m_v1(std::make_shared<ZAVV1CmdDecoder>())
    , m_v3(std::make_shared<ZAVV3CmdDecoder>())
    , m_v1Found(std::make_shared<Found>(*m_v1))
    , m_v3Found(std::make_shared<Found>(*m_v3))
{
    m_v1->SetRawListener(this);
    // A frame tunnelled inside a V3 frame goes back to the V3 decoder only: the V1 decoder has
    // already seen those bytes on the line, and feeding them to it again delivered the inner V1
    // frame twice. The V3 decoder skips whole frames, so a V3 frame inside reaches it only here.
    m_v3->SetRawListener(m_v3.get());
    m_v1->SetListener(m_v1Found);
    m_v3->SetListener(m_v3Found);
}

ZAVCmdDecoderMediator::~ZAVCmdDecoderMediator() = default;

void ZAVCmdDecoderMediator::Feed(const uint8_t *data, int32_t length)
{
    if (!m_v1)
        return;
    // Both decoders see every block. Asking the V1 decoder whether its last header was V1 and
    // skipping the V3 decoder then loses a V3 frame that a V1 frame follows in the same block.
    m_v1->Feed(data, length);
    m_v3->Feed(data, length);

    std::vector<std::pair<int32_t, ZAVCommand>> v1, v3;
    v1.swap(m_v1Found->frames);
    v3.swap(m_v3Found->frames);
    if (v1.empty() && v3.empty())
        return;
    std::shared_ptr<ZAVCmdDecoderListener> listener;
    {
        std::lock_guard<std::mutex> lock(m_listenerLock);
        listener = m_listener.lock();
    }
    if (!listener)
        return;
    // A frame is found at its last byte; frames do not overlap on the line, so the order of their
    // last bytes is the order in which they were sent. A frame inside another (a V1 frame in a V3
    // frame's payload) ends first and comes first.
    size_t a = 0, b = 0;
    while (a < v1.size() || b < v3.size()) {
        const bool takeV1 = b == v3.size() || (a < v1.size() && v1[a].first <= v3[b].first);
        listener->OnCommandArrive(takeV1 ? v1[a++].second : v3[b++].second);
    }
}

void ZAVCmdDecoderMediator::SetListener(std::weak_ptr<ZAVCmdDecoderListener> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listener = std::move(listener);
}
