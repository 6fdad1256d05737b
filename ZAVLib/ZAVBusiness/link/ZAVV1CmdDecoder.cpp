/*
 * Judges from the header window whether the buffer starts a V1 frame and how long it is, then
 * descrambles the frame in that same buffer and passes a copy to the listener, with the sequence
 * number beside it.
 */
#include "ZAVV1CmdDecoder.h"

#include "command_basic.h"

ZAVV1CmdDecoder::ZAVV1CmdDecoder()
    : ZAVCmdDecoder(kHeaderWindow)
{
}

int ZAVV1CmdDecoder::Version() const
{
    return command_basic(const_cast<uint8_t *>(m_buffer.data()), kHeaderWindow).Version();
}

int ZAVV1CmdDecoder::AcceptedLength() const
{
    if (Version() != 1)
        return 0;
    // Shorter frames lack the fixed header that every reader of a frame relies on.
    const int length = command_basic(const_cast<uint8_t *>(m_buffer.data()), kHeaderWindow).Length();
    return length >= kMinFrame && length <= kBufferSize ? length : 0;
}

void ZAVV1CmdDecoder::Emit()
{
    command_basic header(m_buffer.data(), kBufferSize);
    const int length = header.Length();
    if (header.Version() != 1 || length < kMinFrame)
        return;
    command_basic frame(m_buffer.data(), static_cast<uint32_t>(length));
    // Must run before the copy below: for scrambled types it rewrites the buffer in place, CRC16
    // included.
    if (!frame.updateEncryptAndDecrypt())
        return;
    ZAVCommand command;
    command.protocolType = 2;
    command.frame = QByteArray(reinterpret_cast<const char *>(m_buffer.data()), length);
    command.seqNumber = frame.SeqNumber();
    NotifyListener(command);
}
