/*
 * Accepts a V3 header by its version and length, then delivers the frame to the listener or, when
 * it is a tunnel frame and a raw listener is set, hands over only its payload.
 */
#include "ZAVV3CmdDecoder.h"

namespace {
constexpr uint8_t kStart = 0x55;
constexpr int kPayloadAt = 19;
} // namespace

ZAVV3CmdDecoder::ZAVV3CmdDecoder()
    : ZAVCmdDecoder(kHeaderWindow)
{
}

int ZAVV3CmdDecoder::Version() const
{
    return (m_buffer[2] >> 2) & 0x07;
}

int ZAVV3CmdDecoder::AcceptedLength() const
{
    if (Version() != 3)
        return 0;
    const int length = m_buffer[3] | m_buffer[4] << 8;
    return length >= kMinFrame && length <= kBufferSize ? length : 0;
}

void ZAVV3CmdDecoder::Emit()
{
    const int length = m_buffer[3] | m_buffer[4] << 8;
    // The mask picks bits 2-4, so 0x0C is version 3 (3 << 2).
    if ((m_buffer[2] & 0x1C) != 0x0C || length < kMinFrame || length > kBufferSize)
        return;
    ZAVCommand command;
    command.protocolType = 4;
    command.frame = QByteArray(reinterpret_cast<const char *>(m_buffer.data()), length);
    command.seqNumber = static_cast<uint16_t>(m_buffer[9] | m_buffer[10] << 8);

    const int payloadLength = length - kMinFrame;
    // The payload length must be tested before the byte: in a 21-byte frame, byte 19 already
    // belongs to the CRC16.
    if (m_buffer[7] == kTunnelCmdId && payloadLength > 0 && m_buffer[kPayloadAt] == kStart && m_rawListener) {
        // Fed from a copy: feeding runs these same decoders again, which reuse the buffer.
        const QByteArray tunnelled = command.frame.mid(kPayloadAt, payloadLength);
        m_rawListener->Feed(reinterpret_cast<const uint8_t *>(tunnelled.constData()), tunnelled.size());
        return;
    }
    NotifyListener(command);
}
