#pragma once
#include "ZAVCmdPacker.h"

// V1 frames: 13 bytes of overhead, a 10-bit length field (at most 1023 bytes, so at most 1010
// bytes of payload), 5-bit device types and 3-bit indexes, payload scrambling for encrypt types
// 3 and 15.
class ZAV_EXPORT ZAVV1CmdPacker : public ZAVCmdPacker
{
public:
    static constexpr int kOverhead = 13;
    static constexpr int kMaxFrame = 1023;
    static constexpr int kMaxPayload = kMaxFrame - kOverhead;

    ZAVV1CmdPacker() = default;
    explicit ZAVV1CmdPacker(const QByteArray &frame);

    bool Pack(ZAVCommand &command, int seqNumber) override;
    bool Parse(const QByteArray &frame) override;
    // A 13-byte frame that repeats the request's header (endpoints not swapped, the request's
    // byte 8 without bit 4), scrambled like the request.
    bool PackAck(ZAVCommand &command, const ZAVCommand &request) override;
    int ProtocolType() const override { return 2; }
};
