/*
 * Builds V1 frames from the packer's fields, reads frames back into the fields, and makes
 * acknowledgements out of requests. Both builders lay out a clear frame first, with the CRC8 over
 * the head and the CRC16 at the end, and then derive the wire copy from it. The resulting command
 * carries both: frame stays in clear, wireFrame is the wire copy.
 */
#include "ZAVV1CmdPacker.h"

#include "ZAVChecksum.h"
#include "ZAVLogger.h"
#include "command_basic.h"

namespace {

constexpr uint8_t kStart = 0x55;
constexpr uint16_t kVersionBits = 0x0400;

uint8_t *Bytes(QByteArray &a)
{
    return reinterpret_cast<uint8_t *>(a.data());
}

uint8_t EndpointByte(const MODULE_ID &m)
{
    // Type in bits 0-4, index in bits 5-7: type 2 with index 1 gives 0x22. Index bits above the
    // third fall off in the cast.
    return static_cast<uint8_t>((m.index << 5) | (m.type & 0x1F));
}

// The wire copy: scrambled for encrypt types 3 and 15, with its CRC16 over the scrambled bytes.
bool MakeWireFrame(ZAVCommand &command)
{
    command.wireFrame = command.frame;
    // The assignment only shares the bytes; the wire copy needs its own before it is scrambled in
    // place, or frame would change too.
    command.wireFrame.detach();
    return command_basic(Bytes(command.wireFrame), static_cast<uint32_t>(command.wireFrame.size()))
        .updateEncryptAndDecrypt();
}

} // namespace

ZAVV1CmdPacker::ZAVV1CmdPacker(const QByteArray &frame)
{
    Parse(frame);
}

bool ZAVV1CmdPacker::Pack(ZAVCommand &command, int seq)
{
    command = ZAVCommand();
    if (payload.size() > static_cast<size_t>(kMaxPayload)) {
        // The 10-bit length field cannot say more; a cut length would send a corrupt frame.
        ZAV_LOG(Error) << "payload of " << payload.size() << " bytes exceeds " << kMaxPayload
                       << ", frame not built";
        return false;
    }
    const uint16_t wireSeq = SettleSequence(seq);
    const int total = kOverhead + static_cast<int>(payload.size());

    QByteArray frame(total, '\0');
    uint8_t *f = Bytes(frame);
    f[0] = kStart;
    // Length and version share one little-endian word: 2 payload bytes give total 15, word 0x040F,
    // bytes 0F 04.
    const uint16_t word = static_cast<uint16_t>((total & 0x03FF) | kVersionBits);
    f[1] = static_cast<uint8_t>(word & 0xFF);
    f[2] = static_cast<uint8_t>(word >> 8);
    f[3] = Crc8Update(f, 3);
    f[4] = EndpointByte(sender);
    f[5] = EndpointByte(receiver);
    f[6] = static_cast<uint8_t>(wireSeq & 0xFF);
    f[7] = static_cast<uint8_t>(wireSeq >> 8);
    f[8] = ackType == kAckFrame ? 0x80 : static_cast<uint8_t>((ackType & 3) << 5);
    // Only bits 4-7 survive from the line above, so the encrypt type fills the low half: 0x40 with
    // encrypt type 3 gives 0x43.
    f[8] = static_cast<uint8_t>((f[8] & 0xF0) | (encryptType & 0x0F));
    f[9] = static_cast<uint8_t>(cmdSet & 0xFF);
    f[10] = static_cast<uint8_t>(cmdId & 0xFF);
    if (!payload.empty())
        std::copy(payload.begin(), payload.end(), f + 11);
    AppendCrc16(f, static_cast<uint32_t>(total));

    command.protocolType = 2;
    command.seqNumber = wireSeq;
    command.frame = frame;
    if (!MakeWireFrame(command)) {
        command = ZAVCommand();
        return false;
    }
    return true;
}

bool ZAVV1CmdPacker::Parse(const QByteArray &frame)
{
    ClearFields();
    if (frame.size() < kOverhead)
        return false;
    const auto b = [&frame](int i) { return static_cast<uint8_t>(frame[i]); };
    sender = MODULE_ID(b(4) & 0x1F, b(4) >> 5);
    receiver = MODULE_ID(b(5) & 0x1F, b(5) >> 5);
    cmdSet = b(9);
    ackType = (b(8) >> 5) & 3;
    cmdId = b(10);
    encryptType = b(8) & 0x0F;
    seqNumber = static_cast<uint32_t>(b(6) | b(7) << 8);
    const int total = (b(1) | b(2) << 8) & 0x03FF;
    const int claimed = total > kOverhead ? total - kOverhead : 0;
    const int available = frame.size() - kOverhead;
    // Takes the smaller count, so a length word that claims more than arrived cannot read past the
    // end: 15 bytes claiming 20 yield 2, not 7.
    const int n = std::min(claimed, available);
    payload.assign(frame.constBegin() + 11, frame.constBegin() + 11 + n);
    return true;
}

bool ZAVV1CmdPacker::PackAck(ZAVCommand &command, const ZAVCommand &request)
{
    const QByteArray &req = request.frame;
    if (req.size() < kOverhead)
        return false;
    const auto b = [&req](int i) { return static_cast<uint8_t>(req[i]); };

    ZAVCommand ack;
    ack.protocolType = request.protocolType;
    ack.seqNumber = request.seqNumber;
    ack.frame = QByteArray(kOverhead, '\0');
    uint8_t *f = Bytes(ack.frame);
    f[0] = b(0);
    const uint16_t word = static_cast<uint16_t>(((b(1) | b(2) << 8) & 0xFC00) | kOverhead);
    f[1] = static_cast<uint8_t>(word & 0xFF);
    f[2] = static_cast<uint8_t>(word >> 8);
    f[3] = Crc8Update(f, 3);
    for (int i : {4, 5, 6, 7, 9, 10})
        f[i] = b(i);
    f[8] = b(8) & ~0x10;
    AppendCrc16(f, kOverhead);
    if (!MakeWireFrame(ack))
        return false;
    // Assigned only on success, so a failed call leaves command as it was; command and request may
    // even be the same object.
    command = ack;
    return true;
}
