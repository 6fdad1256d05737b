#pragma once
#include "ZAVCmdPacker.h"

// V3 frames: 21 bytes of overhead, a 16-bit length field, 8-bit device types, 7-bit indexes and
// a 4-bit address extension; never scrambled.
class ZAV_EXPORT ZAVV3CmdPacker : public ZAVCmdPacker
{
public:
    static constexpr int kOverhead = 21;
    static constexpr int kMaxFrame = 0xFFFF;
    static constexpr int kMaxPayload = kMaxFrame - kOverhead;

    ZAVV3CmdPacker() = default;
    explicit ZAVV3CmdPacker(const QByteArray &frame);

    bool Pack(ZAVCommand &command, int seqNumber) override;
    bool Parse(const QByteArray &frame) override;
    // V3 requests are not acknowledged this way: nothing is built, the command is left alone.
    bool PackAck(ZAVCommand &command, const ZAVCommand &request) override;
    int ProtocolType() const override { return 4; }
};
