#pragma once
#include "ZAVCmdDecoder.h"

// Finds V1 frames (header window: start byte, length word, CRC8) and delivers them descrambled.
class ZAV_EXPORT ZAVV1CmdDecoder : public ZAVCmdDecoder
{
public:
    static constexpr int kHeaderWindow = 4;
    static constexpr int kMinFrame = 13;

    ZAVV1CmdDecoder();

    // Bits 10-15 of the length word in the buffer; 1 for a V1 header.
    int Version() const override;
    // Descrambles a frame of encrypt type 3 or 15 (a frame whose key is missing is dropped) and
    // hands it to the listener.
    void Emit() override;

protected:
    int AcceptedLength() const override;
};
