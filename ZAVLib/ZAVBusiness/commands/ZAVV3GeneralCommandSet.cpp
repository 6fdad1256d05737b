/*
 * Sends the general commands as V3 frames and turns incoming pushes into signals. A request method
 * first fills the payload of the packer, then sets the extension where the command takes one, and
 * last calls Request, whose outcome reaches the caller's callbacks. In the other direction
 * PushDataArrival sorts pushes by command id, and a listener answers a register push by handing
 * the same packer back to the matching ack method. The packer is shared by all calls on one set,
 * so preparing and sending one frame must not be interleaved with another.
 */
#include "ZAVV3GeneralCommandSet.h"

#include "DeviceTypeName.h"
#include "ZAVLogger.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace {

// Return-code sizes: one byte for every typed reply, none for the ping.
constexpr unsigned int kCode = 1;
constexpr unsigned int kNoCode = 0;

// Fixed timing for the methods that take no tries or wait from their caller. Plain data blocks and
// upgrade control wait 800 ms, while file checks and the send, list and stop requests wait 5000
// ms.
constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr int kTransferTimeoutMs = 5000;
constexpr int kFileCheckTries = 10;
constexpr int kCtrlTries = 2;

constexpr uint16_t kPing = 0x00;
constexpr uint16_t kVersion = 0x01;
constexpr uint16_t kFileTransfer = 0x2A;
constexpr uint16_t kUpgradeCtrl = 0x41;
constexpr uint16_t kUpgradeStatus = 0x42;
constexpr uint16_t kFirmPackInfo = 0x4F;
constexpr uint16_t kDeviceRegister = 0x81;
constexpr uint16_t kTransferRegister = 0x82;
constexpr uint16_t kEnterUpgrade = 0x83;
constexpr uint16_t kNegotiate = 0x84;
constexpr uint16_t kStartUpgrade = 0x85;
constexpr uint16_t kLogExport = 0xEA;

// Sub-commands of the general file transfer that the set puts in front of the caller's bytes.
constexpr uint8_t kReceiveFile = 0x01;
constexpr uint8_t kDataBlock = 0x02;
constexpr uint8_t kFileCheck = 0x03;
constexpr uint8_t kLostListBlock = 0x04;

// Device-register ack: result, the host's type name, the host and the pusher as type * 256 +
// index.
constexpr size_t kRegisterAckSize = 64;
// The name fills bytes 1 to 32, the host bytes 33 to 36 and the pusher bytes 41 to 44. Byte 0 and
// the gaps keep the zeros the ack is created with.
constexpr size_t kRegisterNameAt = 1;
constexpr size_t kRegisterNameSize = 32;
constexpr size_t kRegisterHostAt = 33;
constexpr size_t kRegisterPusherAt = 41;

// Writes four bytes, low byte first, without a bounds check, so at + 4 must not exceed the
// vector's size.
void PutLe32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Changes the element type only: the bit pattern stays, so 0xFF reads as -1 where char is signed.
std::vector<char> AsChars(const std::vector<uint8_t> &bytes)
{
    return std::vector<char>(bytes.begin(), bytes.end());
}

} // namespace

ZAVV3GeneralCommandSet::ZAVV3GeneralCommandSet(MODULE_ID sender, MODULE_ID receiver,
                                               const std::shared_ptr<ZAVCmdIo> &io, Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV3)
{
    // Set once for the life of the object, which is why the methods below pass only a command id.
    packer->cmdSet = kCmdSet;
}

ZAVV3GeneralCommandSet::~ZAVV3GeneralCommandSet() = default;

// The push is dereferenced at once and so must not be null.
void ZAVV3GeneralCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    switch (push->cmdId) {
    case kFileTransfer:
        // The signal carries the sequence number that the file transfer acks ask for, but not the
        // extension; a listener has to know that from elsewhere.
        emit PushGeneralFileTransfer(AsChars(push->payload), push->sender, push->receiver, push->seqNumber);
        break;
    // Five address bytes go in front, so the payload starts at offset 5. A two-byte push from type
    // 3 index 6 to type 10 index 1 at extension 0 becomes 03 06 0A 01 00 and the two bytes, seven
    // in all.
    case kUpgradeStatus: {
        std::vector<char> status;
        status.reserve(5 + push->payload.size());
        status.push_back(static_cast<char>(push->sender.type & 0xFF));
        status.push_back(static_cast<char>(push->sender.index & 0xFF));
        status.push_back(static_cast<char>(push->receiver.type & 0xFF));
        status.push_back(static_cast<char>(push->receiver.index & 0xFF));
        status.push_back(static_cast<char>(push->extension));
        status.insert(status.end(), push->payload.begin(), push->payload.end());
        emit PushFirmwareUpgradeStatus(std::move(status));
        break;
    }
    case kDeviceRegister:
        // The whole packer is passed on because AckDeviceRegister needs its endpoints, sequence
        // number and extension.
        emit PushV3DeviceRegister(push);
        break;
    case kTransferRegister:
        emit PushV3TransferRegister(push);
        break;
    default:
        // A V3 ping is not acknowledged by this set; other pushes are not ours.
        break;
    }
}

// Replaces the payload left by an earlier call. Three bytes give a payload of four, and empty
// input still gives the sub-command byte alone.
void ZAVV3GeneralCommandSet::SetSubCommand(uint8_t subCommand, const std::vector<char> &bytes)
{
    packer->payload.clear();
    packer->payload.reserve(1 + bytes.size());
    packer->payload.push_back(subCommand);
    packer->payload.insert(packer->payload.end(), bytes.begin(), bytes.end());
}

// --- upload -----------------------------------------------------------------------------------

void ZAVV3GeneralCommandSet::SendFileDataBatch(uint8_t extension, const std::vector<std::vector<char>> &blocks)
{
    QByteArray out;
    for (const std::vector<char> &block : blocks) {
        SetSubCommand(kLostListBlock, block);
        // Repeated for each block, since an extension holds for one frame only.
        SetExtension(extension);
        ZAVCommand frame;
        // A block that cannot be packed is skipped while the later ones still go out, so the
        // caller learns of the gap from the log alone.
        if (!PackFrame(2, kFileTransfer, 0, frame)) {
            ZAV_LOG(Error)
                << "block of " << block.size() << " bytes does not fit a frame; not sent";
            continue;
        }
        out += frame.wireFrame;
    }
    // With no blocks, or none that could be packed, this passes an empty array.
    WriteRawData(out);
}

// --- register-protocol upgrade ------------------------------------------------------------------

void ZAVV3GeneralCommandSet::StartUpgrade(uint8_t extension, const tagSTART_UPGRADE &request,
                                          const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs)
{
    // The set keeps no record of which upgrade step came before, so the order of the enter,
    // negotiate and start requests is up to the caller.
    SetPayloadRecord(request);
    SetExtension(extension);
    Request(kStartUpgrade, kCode, callbacks, tries, timeoutMs);
}

void ZAVV3GeneralCommandSet::EnterUpgrade(uint8_t extension, const tagENTER_UPGRADE &request,
                                          const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    SetExtension(extension);
    Request(kEnterUpgrade, kCode, callbacks, tries, timeoutMs);
}

void ZAVV3GeneralCommandSet::NegotiateUpgradeInfo(uint8_t extension, const tagNEGOTIATE_UPGRADE_INFO &request,
                                                  const Callbacks<std::vector<char>> &callbacks, int tries,
                                                  int timeoutMs)
{
    SetPayloadRecord(request);
    SetExtension(extension);
    Request(kNegotiate, kCode, callbacks, tries, timeoutMs);
}

// Last step of both register acks. It checks nothing: the caller must have ruled out a null push
// and put the ack's bytes into the packer.
void ZAVV3GeneralCommandSet::AckRegister(const std::shared_ptr<ZAVCmdPacker> &push, uint16_t cmdId)
{
    // The pusher may sit at any sub-address: the ack goes back to the one it came from, from the
    // host endpoint the device addressed.
    SetFrameEndpoints(push->receiver, push->sender);
    // The push's own sequence number ties the ack to it, and the extension goes in as an argument
    // instead of through SetExtension.
    SendAckEx(push->seqNumber, cmdId, push->extension);
}

void ZAVV3GeneralCommandSet::AckDeviceRegister(const std::shared_ptr<ZAVCmdPacker> &push)
{
    if (!push)
        return;
    std::vector<uint8_t> ack(kRegisterAckSize, 0);
    // The name comes from the type of the set's own sender, while the two address fields below
    // come from the push.
    const QByteArray name = DeviceTypeDisplayName(packer->sender.type).toLocal8Bit();
    // A shorter name is padded by the zeros already there. A longer one is cut at 32 bytes so that
    // it cannot run into the host field, and a name that fills the field has no terminating zero.
    std::memcpy(ack.data() + kRegisterNameAt, name.constData(),
                std::min(static_cast<size_t>(name.size()), kRegisterNameSize));
    // Type 3 index 6 gives 3 * 256 + 6 = 774, or 0x0306, stored as 06 03 00 00.
    PutLe32(ack, kRegisterHostAt, push->receiver.type * 256 + push->receiver.index);
    PutLe32(ack, kRegisterPusherAt, push->sender.type * 256 + push->sender.index);
    packer->payload = std::move(ack);
    AckRegister(push, kDeviceRegister);
}

void ZAVV3GeneralCommandSet::AckTransferRegister(const std::shared_ptr<ZAVCmdPacker> &push)
{
    if (!push)
        return;
    // assign drops whatever an earlier call left in the packer, so the ack is exactly one zero
    // byte.
    packer->payload.assign(1, 0);
    AckRegister(push, kTransferRegister);
}

void ZAVV3GeneralCommandSet::DoSendUpgradeCtrlCmd(uint8_t extension, uint8_t controlType,
                                                  const Callbacks<int> &callbacks)
{
    SetPayloadByte(controlType);
    SetExtension(extension);
    Request(kUpgradeCtrl, kCode, callbacks, kCtrlTries, kTimeoutMs);
}

// --- log export and versions ------------------------------------------------------------------

void ZAVV3GeneralCommandSet::LogExportStartCommon(uint8_t extension, const tagLOG_EXPORT_START_COMMON &request,
                                                  const Callbacks<tagLOG_EXPORT_START_ACK_COMMON> &callbacks,
                                                  int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    SetExtension(extension);
    Request(kLogExport, kCode, callbacks, tries, timeoutMs);
}

void ZAVV3GeneralCommandSet::GetFirmPackVersionInfo(uint8_t extension, const tagGET_FIRM_PACK_VERSION_INFO &request,
                                                    const Callbacks<tagRequestCFGCmdAck2> &callbacks, int tries,
                                                    int timeoutMs)
{
    SetPayloadRecord(request);
    SetExtension(extension);
    Request(kFirmPackInfo, kCode, callbacks, tries, timeoutMs);
}

void ZAVV3GeneralCommandSet::GetDeviceVersion(uint8_t extension, const Callbacks<tagDEVICE_VERSION_INFO> &callbacks,
                                              int tries, int timeoutMs)
{
    // The query has no arguments, and without this the bytes of an earlier request could go out
    // with it.
    ClearPayload();
    SetExtension(extension);
    Request(kVersion, kCode, callbacks, tries, timeoutMs);
}

void ZAVV3GeneralCommandSet::Ping(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks,
                                  int tries, int timeoutMs)
{
    // No SetExtension here, which is what leaves the ping at extension 0.
    SetPayloadBytes(payload);
    Request(kPing, kNoCode, callbacks, tries, timeoutMs);
}

// --- general file transfer --------------------------------------------------------------------

void ZAVV3GeneralCommandSet::DoRequestReceiveFile(uint8_t extension, const std::vector<char> &request,
                                                  const Callbacks<tagFILE_TRANSFER_PARAM> &callbacks, int tries,
                                                  int timeoutMs)
{
    // Several requests share command 0x2A, so the leading sub-command byte is what tells the
    // receiver which one this is.
    SetSubCommand(kReceiveFile, request);
    SetExtension(extension);
    Request(kFileTransfer, kCode, callbacks, tries, timeoutMs);
}

// Each block sent this way is a request with its own callbacks, unlike those of
// SendFileDataByLostList and SendFileDataBatch, which report nothing back.
void ZAVV3GeneralCommandSet::DoFileDataTransfer(uint8_t extension, const std::vector<char> &block,
                                                const Callbacks<uint32_t> &callbacks)
{
    SetSubCommand(kDataBlock, block);
    SetExtension(extension);
    Request(kFileTransfer, kCode, callbacks, kTries, kTimeoutMs);
}

// Builds the same payload as one block of SendFileDataBatch, but sends it as a frame of its own.
void ZAVV3GeneralCommandSet::SendFileDataByLostList(uint8_t extension, const std::vector<char> &block)
{
    SetSubCommand(kLostListBlock, block);
    SetExtension(extension);
    SendRequestNoCallback(kFileTransfer);
}

void ZAVV3GeneralCommandSet::DoFileCheck(uint8_t extension, const std::vector<char> &check,
                                         const Callbacks<int> &callbacks)
{
    // The check gets twice the tries of the other file requests with fixed timing, at the long
    // wait.
    SetSubCommand(kFileCheck, check);
    SetExtension(extension);
    Request(kFileTransfer, kCode, callbacks, kFileCheckTries, kTransferTimeoutMs);
}

void ZAVV3GeneralCommandSet::DoRequestSendFile(uint8_t extension, const std::vector<char> &request,
                                               const Callbacks<std::vector<char>> &callbacks)
{
    // Sent as it stands, because the caller's first byte is already the sub-command; SetSubCommand
    // would add a second one and shift every field by one.
    SetPayloadBytes(request);
    SetExtension(extension);
    Request(kFileTransfer, kCode, callbacks, kTries, kTransferTimeoutMs);
}

void ZAVV3GeneralCommandSet::DoRequestFileList(uint8_t extension, const std::vector<char> &request,
                                               const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    SetExtension(extension);
    Request(kFileTransfer, kCode, callbacks, kTries, kTransferTimeoutMs);
}

void ZAVV3GeneralCommandSet::DoRequestStopSend(uint8_t extension, const std::vector<char> &request,
                                               const Callbacks<std::vector<char>> &callbacks)
{
    // The same rule as in DoRequestSendFile holds: an empty vector would go out without any
    // sub-command.
    SetPayloadBytes(request);
    SetExtension(extension);
    Request(kFileTransfer, kCode, callbacks, kTries, kTransferTimeoutMs);
}

// seqNumber has to be the number of the request being answered, such as the one
// PushGeneralFileTransfer delivers.
void ZAVV3GeneralCommandSet::AckFileReceiveReq(uint8_t extension, uint32_t seqNumber, std::vector<char> payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    SetExtension(extension);
    SendAck(seqNumber, kFileTransfer);
}

void ZAVV3GeneralCommandSet::AckGeneralFileTransfer(uint8_t extension, uint32_t seqNumber, std::vector<char> payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    SetExtension(extension);
    // Unlike the register acks, this takes no endpoints from a push, so the caller supplies only
    // the extension and the number.
    SendAck(seqNumber, kFileTransfer);
}

void ZAVV3GeneralCommandSet::SendAckLostList(uint8_t extension, std::vector<char> payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    SetExtension(extension);
    // The number is fixed, so two lost lists cannot be told apart by it; only their payloads
    // differ.
    SendAck(0, kFileTransfer);
}
