#pragma once
#include "ZAVCmdDecoder.h"

// Finds V3 frames (header window: start byte, two flag bytes, length word, CRC8). A V3 frame with
// command id 0x2A whose payload begins with a start byte carries frames of its own: its payload
// goes to the raw listener, which feeds it back through the decoders, and the frame itself is not
// delivered.
class ZAV_EXPORT ZAVV3CmdDecoder : public ZAVCmdDecoder
{
public:
    static constexpr int kHeaderWindow = 6;
    static constexpr int kMinFrame = 21;
    static constexpr uint8_t kTunnelCmdId = 0x2A;

    ZAVV3CmdDecoder();

    // Bits 2-4 of byte 2 in the buffer; 3 for a V3 header.
    int Version() const override;
    void Emit() override;

protected:
    int AcceptedLength() const override;
};
