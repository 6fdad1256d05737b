/*
 * Turns the packer's fields into a V3 frame and reads a frame back into the fields. Pack fills the
 * bytes in order, since the CRC8 covers the five bytes before it and the CRC16 closes the finished
 * frame. Parse checks the size alone, not the start byte, version or checksums, and cuts the
 * payload to what the frame really holds.
 */
#include "ZAVV3CmdPacker.h"

#include "ZAVChecksum.h"
#include "ZAVLogger.h"

namespace {

constexpr uint8_t kStart = 0x55;
constexpr uint8_t kVersionBits = 0x0C;
constexpr uint8_t kMarker = 0x7E;
constexpr uint16_t kAddressWord = 0x07FE;

uint8_t *Bytes(QByteArray &a)
{
    return reinterpret_cast<uint8_t *>(a.data());
}

void PutLe16(uint8_t *at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

ZAVV3CmdPacker::ZAVV3CmdPacker(const QByteArray &frame)
{
    Parse(frame);
}

bool ZAVV3CmdPacker::Pack(ZAVCommand &command, int seq)
{
    command = ZAVCommand();
    // 65535 less 21 leaves 65514 payload bytes; one more would wrap the 16-bit length field to 0.
    if (payload.size() > static_cast<size_t>(kMaxPayload)) {
        ZAV_LOG(Error) << "payload of " << payload.size() << " bytes exceeds " << kMaxPayload
                       << ", frame not built";
        return false;
    }
    const uint16_t wireSeq = SettleSequence(seq);
    const int total = kOverhead + static_cast<int>(payload.size());
    const bool isAck = ackType == kAckFrame;

    QByteArray frame(total, '\0');
    uint8_t *f = Bytes(frame);
    f[0] = kStart;
    // Encrypt type in bits 5-7, acknowledgement flag in bit 0: type 2 on an acknowledgement gives
    // 0x41.
    f[1] = static_cast<uint8_t>(((encryptType << 5) & 0xFF) | (isAck ? 1 : 0));
    // An acknowledgement leaves bits 0-1 clear, as its mark is already in byte 1.
    f[2] = static_cast<uint8_t>(kVersionBits | (isAck ? 0 : (ackType & 3)));
    PutLe16(f + 3, static_cast<uint16_t>(total));
    f[5] = Crc8Update(f, 5);
    f[6] = static_cast<uint8_t>(cmdSet & 0xFF);
    f[7] = static_cast<uint8_t>(cmdId & 0xFF);
    f[8] = kMarker;
    PutLe16(f + 9, wireSeq);
    PutLe16(f + 11, kAddressWord);
    f[13] = static_cast<uint8_t>(sender.type & 0xFF);
    f[14] = static_cast<uint8_t>(sender.index & 0x7F);
    // The extension sits in bits 11-14, above the fixed address bits: 5 gives 0x2FFE, stored as FE
    // 2F.
    PutLe16(f + 15, static_cast<uint16_t>(((extension & 0x0F) << 11) | kAddressWord));
    f[17] = static_cast<uint8_t>(receiver.type & 0xFF);
    f[18] = static_cast<uint8_t>(receiver.index & 0x7F);
    if (!payload.empty())
        std::copy(payload.begin(), payload.end(), f + 19);
    AppendCrc16(f, static_cast<uint32_t>(total));

    command.protocolType = 4;
    command.seqNumber = wireSeq;
    command.frame = frame;
    // Both can share the same bytes, since V3 has no scrambled form.
    command.wireFrame = frame;
    return true;
}

bool ZAVV3CmdPacker::Parse(const QByteArray &frame)
{
    ClearFields();
    if (frame.size() < kOverhead)
        return false;
    const auto b = [&frame](int i) { return static_cast<uint8_t>(frame[i]); };
    const uint16_t senderWord = static_cast<uint16_t>(b(11) | b(12) << 8);
    extension = static_cast<uint8_t>((senderWord >> 11) & 0x0F);
    sender = MODULE_ID(b(13), b(14) & 0x7F);
    sender.extension = extension;
    receiver = MODULE_ID(b(17), b(18) & 0x7F);
    cmdSet = b(6);
    ackType = b(2) & 3;
    cmdId = b(7);
    encryptType = b(1) >> 5;
    seqNumber = static_cast<uint32_t>(b(9) | b(10) << 8);
    const int total = b(3) | b(4) << 8;
    // Guards against a length word below 21, which would otherwise give a negative count.
    const int claimed = total > kOverhead ? total - kOverhead : 0;
    const int available = frame.size() - kOverhead;
    const int n = std::min(claimed, available);
    payload.assign(frame.constBegin() + 19, frame.constBegin() + 19 + n);
    return true;
}

bool ZAVV3CmdPacker::PackAck(ZAVCommand &, const ZAVCommand &)
{
    return false;
}
