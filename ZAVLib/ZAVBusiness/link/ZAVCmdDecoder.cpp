#include "ZAVCmdDecoder.h"

#include "ZAVChecksum.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint8_t kStart = 0x55;
}

ZAVCmdDecoder::ZAVCmdDecoder(int headerWindow)
    : m_buffer(kBufferSize, 0)
    , m_window(headerWindow)
{
}

ZAVCmdDecoder::~ZAVCmdDecoder() = default;

void ZAVCmdDecoder::SetRawListener(ZAVDeviceIOListener *rawListener)
{
    m_rawListener = rawListener;
}

void ZAVCmdDecoder::SetListener(std::weak_ptr<ZAVCmdDecoderListener> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listener = std::move(listener);
}

void ZAVCmdDecoder::NotifyListener(const ZAVCommand &command)
{
    std::shared_ptr<ZAVCmdDecoderListener> listener;
    {
        std::lock_guard<std::mutex> lock(m_listenerLock);
        listener = m_listener.lock();
    }
    if (listener)
        listener->OnCommandArrive(command);
}

void ZAVCmdDecoder::Feed(const uint8_t *data, int32_t length)
{
    if (!data)
        return;
    // A tunnelled payload is fed from inside Emit: its frames keep the outer block's position.
    struct Depth {
        int &depth;
        explicit Depth(int &d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    } depth(m_feedDepth);
    const bool outermost = m_feedDepth == 1;
    const size_t w = static_cast<size_t>(m_window);
    int32_t i = 0;
    while (i < length) {
        // Two stretches are taken in bulk, with exactly the state byte-by-byte feeding would leave:
        // the body of a frame being collected (all but its last byte), and a run of bytes in which
        // no header can start because neither they nor the bytes still in the window are a start byte.
        if (m_position >= m_window && m_position < m_frameLength - 1) {
            const int32_t n = std::min(length - i, m_frameLength - 1 - m_position);
            std::memcpy(m_buffer.data() + m_position, data + i, static_cast<size_t>(n));
            m_position += n;
            i += n;
            continue;
        }
        if (m_position == m_window - 1 && !std::memchr(m_buffer.data() + 1, kStart, w - 1)) {
            const void *start = std::memchr(data + i, kStart, static_cast<size_t>(length - i));
            const int32_t j = start ? static_cast<int32_t>(static_cast<const uint8_t *>(start) - data) : length;
            const size_t skipped = static_cast<size_t>(j - i);
            if (skipped > 0) {
                // The window ends up holding the last bytes of the run.
                if (skipped >= w) {
                    std::memcpy(m_buffer.data(), data + j - w, w);
                } else {
                    std::memmove(m_buffer.data(), m_buffer.data() + skipped, w - skipped);
                    std::memcpy(m_buffer.data() + w - skipped, data + i, skipped);
                }
                i = j;
                continue;
            }
        }
        if (outermost)
            m_foundAt = i + 1;
        if (PushByte(data[i++]))
            Emit();
    }
}

ZAVCmdDecoder::Step ZAVCmdDecoder::Advance(uint8_t byte)
{
    if (m_position < m_window) {
        std::memmove(m_buffer.data(), m_buffer.data() + 1, static_cast<size_t>(m_window - 1));
        m_buffer[static_cast<size_t>(m_window - 1)] = byte;
        if (++m_position == m_window) {
            const int length = m_buffer[0] == kStart && Crc8Update(m_buffer.data(), static_cast<uint32_t>(m_window)) == 0
                                   ? AcceptedLength()
                                   : 0;
            if (length > 0)
                m_frameLength = length;
            else
                m_position = m_window - 1;
        }
        return Step::None;
    }
    if (m_position >= kBufferSize) {
        m_position = 0;
        return Step::None;
    }
    m_buffer[static_cast<size_t>(m_position++)] = byte;
    if (m_position < m_frameLength)
        return Step::None;
    m_position = 0;
    return Crc16Update(m_buffer.data(), static_cast<uint32_t>(m_frameLength)) == 0 ? Step::Frame : Step::Rejected;
}

bool ZAVCmdDecoder::PushByte(uint8_t byte)
{
    const Step step = Advance(byte);
    if (step != Step::Rejected)
        return step == Step::Frame;

    // The rejected frame's bytes after its start byte are searched again before the next byte of
    // the stream, and so are those of any frame rejected during that search. The pending bytes are
    // copies on a stack of our own: the search neither nests calls nor depends on the buffer, which
    // a frame delivered meanwhile may refill through the tunnel.
    struct Pending {
        std::vector<uint8_t> bytes;
        size_t next;
    };
    std::vector<Pending> stack;
    stack.push_back({std::vector<uint8_t>(m_buffer.begin() + 1, m_buffer.begin() + m_frameLength), 0});
    while (!stack.empty()) {
        Pending &top = stack.back();
        if (top.next == top.bytes.size()) {
            stack.pop_back();
            continue;
        }
        const uint8_t next = top.bytes[top.next++];
        switch (Advance(next)) {
        case Step::Frame:
            Emit();
            break;
        case Step::Rejected:
            stack.push_back({std::vector<uint8_t>(m_buffer.begin() + 1, m_buffer.begin() + m_frameLength), 0});
            break;
        case Step::None:
            break;
        }
    }
    return false;
}
