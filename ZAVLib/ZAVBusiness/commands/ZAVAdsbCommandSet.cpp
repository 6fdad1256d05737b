/*
 * Sends the log export request and turns the chunk pushes that follow into signals, with the
 * acknowledgements as separate calls left to the listener. A push is matched by its command id,
 * its header is read from the start of the payload, and the frame is then rebuilt from the
 * unpacked fields, so a listener receives both the parsed header and the frame. Nothing here
 * acknowledges a chunk by itself.
 */
#include "ZAVAdsbCommandSet.h"

#include "ZAVChecksum.h"
#include "ZAVLogger.h"
#include "ZAVV1CmdPacker.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdExportLog = 0x0D;
constexpr uint16_t kPushStatisLog = 0x0E;
constexpr uint16_t kPushFlashLog = 0x0F;

// Where a V1 frame keeps its sequence number.
constexpr int kSeqAt = 6;

// The push rebuilt as the frame the device sent, carrying the push's own sequence number (also
// 0, which the packer would otherwise replace by a fresh one).
QByteArray RebuiltFrame(const ZAVCmdPacker &push)
{
    ZAVV1CmdPacker copy;
    copy.sender = push.sender;
    copy.receiver = push.receiver;
    copy.cmdSet = push.cmdSet;
    copy.cmdId = push.cmdId;
    copy.ackType = push.ackType;
    copy.encryptType = push.encryptType;
    copy.payload = push.payload;
    ZAVCommand command;
    // When packing fails the result is empty, and PushDataArrival still emits its signal with that
    // empty frame.
    if (!copy.Pack(command, static_cast<int>(push.seqNumber)))
        return QByteArray();
    QByteArray frame = command.frame;
    const uint16_t seq = static_cast<uint16_t>(push.seqNumber);
    // The patch runs only when the packer chose another number; 0x1234 is stored as 34 at byte 6
    // and 12 at byte 7. The checksum covers these bytes, so it has to be computed again
    // afterwards.
    if (command.seqNumber != seq && frame.size() > kSeqAt + 1) {
        frame[kSeqAt] = static_cast<char>(seq & 0xFF);
        frame[kSeqAt + 1] = static_cast<char>(seq >> 8);
        AppendCrc16(reinterpret_cast<uint8_t *>(frame.data()), static_cast<uint32_t>(frame.size()));
    }
    return frame;
}

} // namespace

ZAVAdsbCommandSet::ZAVAdsbCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                     Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVAdsbCommandSet::~ZAVAdsbCommandSet() = default;

void ZAVAdsbCommandSet::DoExportLog(const Callbacks<int> &callbacks)
{
    ClearPayload();
    // The int record lets a reply of the single code byte 0 count as success with the value 0.
    Request(kCmdExportLog, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVAdsbCommandSet::AckStatisLog(uint16_t seqNumber, uint16_t chunkIndex)
{
    Ack(seqNumber, kPushStatisLog, chunkIndex);
}

void ZAVAdsbCommandSet::AckFlashLog(uint16_t seqNumber, uint16_t chunkIndex)
{
    Ack(seqNumber, kPushFlashLog, chunkIndex);
}

void ZAVAdsbCommandSet::Ack(uint16_t seqNumber, uint16_t cmdId, uint16_t chunkIndex)
{
    // The index goes out as two little-endian bytes whatever the host's byte order; 0x0102 is sent
    // as 02 01.
    ZAVLeU16 index;
    index = chunkIndex;
    SetPayloadRecord(index);
    SendAck(seqNumber, cmdId);
}

void ZAVAdsbCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    ZAVWireReader reader(push->payload);
    const uint16_t seq = static_cast<uint16_t>(push->seqNumber);
    switch (push->cmdId) {
    case kPushStatisLog: {
        PUSH_STATIS_LOG header;
        if (!reader.ReadRecord(header)) {
            ZAV_LOG(Warning) << "statistics-log chunk too short | bytes: " << push->payload.size() << " of "
                             << sizeof(PUSH_STATIS_LOG);
            return;
        }
        emit PushStatisLog(seq, header, RebuiltFrame(*push));
        break;
    }
    case kPushFlashLog: {
        PUSH_FLASH_LOG header;
        if (!reader.ReadRecord(header)) {
            ZAV_LOG(Warning) << "flash-log chunk too short | bytes: " << push->payload.size() << " of "
                             << sizeof(PUSH_FLASH_LOG);
            return;
        }
        emit PushFlashLog(seq, header, RebuiltFrame(*push));
        break;
    }
    default:
        break;
    }
}
