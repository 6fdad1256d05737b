/*
 * Exchanges the consent status with the aircraft, passes its two upload pushes on as signals and
 * sends the answers to them. The status methods go through Request and its callbacks, while the
 * acknowledgements go through SendAck, which takes no callbacks or tries. The sequence number ties
 * the two halves together: it leaves with the signal and must come back in the matching
 * acknowledgement.
 */
#include "ZAVSdkCommandSet.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdAuthStatus = 0x0D;
constexpr uint16_t kPushUploadFile = 0x0E;
constexpr uint16_t kPushUploadData = 0x0F;

// First request bytes of the two status commands.
constexpr uint8_t kAuthRead = 0x01;
// Here 0 writes and 1 reads, so consent status 1 is written as 00 01 and read with 01 00.
constexpr uint8_t kAuthWrite = 0x00;

} // namespace

ZAVSdkCommandSet::ZAVSdkCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                   Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVSdkCommandSet::~ZAVSdkCommandSet() = default;

void ZAVSdkCommandSet::GetAuthStatus(const Callbacks<uint8_t> &callbacks)
{
    const uint8_t payload[] = {kAuthRead, 0x00};
    SetPayloadBytes(payload, sizeof(payload));
    Request(kCmdAuthStatus, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVSdkCommandSet::SetAuthStatus(uint8_t status, const Callbacks<uint8_t> &callbacks)
{
    const uint8_t payload[] = {kAuthWrite, status};
    SetPayloadBytes(payload, sizeof(payload));
    Request(kCmdAuthStatus, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVSdkCommandSet::AckUploadFileBlock(uint32_t seqNumber, uint8_t result, uint32_t position)
{
    // Gives the position its wire byte order whatever the host's: result 0 and position 0x00012345
    // go out as 00 45 23 01 00.
    ZAVLeU32 at;
    at = position;
    const uint8_t payload[] = {result, at.bytes[0], at.bytes[1], at.bytes[2], at.bytes[3]};
    SetPayloadBytes(payload, sizeof(payload));
    SendAck(seqNumber, kPushUploadFile);
}

// Uses the same id as the block acknowledgement; the payload is one byte here and five there.
void ZAVSdkCommandSet::AckUploadFileEnd(uint32_t seqNumber, uint8_t result)
{
    SetPayloadByte(result);
    SendAck(seqNumber, kPushUploadFile);
}

void ZAVSdkCommandSet::AckUploadData(uint32_t seqNumber, const tagSDK_UPLOAD_DATA_ACK &ack)
{
    SetPayloadRecord(ack);
    SendAck(seqNumber, kPushUploadData);
}

void ZAVSdkCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    // Both pushes go on whole, whatever their length: the listener reads them with the bounded
    // readers and decides the acknowledgement.
    switch (push->cmdId) {
    case kPushUploadFile:
        emit PushUploadFile(push->seqNumber, std::vector<char>(push->payload.begin(), push->payload.end()));
        break;
    case kPushUploadData:
        emit PushUploadData(push->seqNumber, std::vector<char>(push->payload.begin(), push->payload.end()));
        break;
    default:
        break;
    }
}
