/*
 * Sends the commands of one command set and turns the pushes that arrive for it into Qt signals. A
 * sending method works in two steps: it fills the payload of the packer the object keeps, then
 * calls a base-class send such as Request, SendNoAck or SendAck. Since that packer is shared, the
 * two steps belong together and in this order, or bytes of an earlier command go out. The
 * callback's type argument decides how a reply is read, so several methods share one command id
 * and differ in reply type. Pushes enter through PushDataArrival; apart from the ping, they are
 * answered when a listener calls the matching Ack method.
 */
#include "ZAVGeneralCommandSet.h"

#include "DeviceTypeName.h"
#include "ZAVLogger.h"

#include <algorithm>

namespace {

// Return-code sizes: one byte for every typed reply of the set, none for the ping and the
// attribute query.
constexpr unsigned int kCode = 1;
constexpr unsigned int kNoCode = 0;

// Sub-commands of the general file transfer that the methods put themselves.
constexpr uint8_t kSubReceiveFile = 0x01;
constexpr uint8_t kSubBlock = 0x02;
constexpr uint8_t kSubFileCheck = 0x03;
constexpr uint8_t kSubLostListBlock = 0x04;
constexpr uint8_t kSubList = 0x06;

// First argument of PackFrame in SendFileDataBatch, which frames its blocks itself instead of
// going through one of the base's send calls.
constexpr uint32_t kAckRequest = 2;
// PushDataArrival has this id as the literal case 0x2A, so the two must stay equal.
constexpr uint16_t kCmdFileTransfer = 0x2A;
// This id and the next serve both directions: PushDataArrival matches the push on them and
// AckRegister answers under the same number.
constexpr uint16_t kCmdDeviceRegister = 0x81;
constexpr uint16_t kCmdTransferRegister = 0x82;

// Device-register ack: result, the host's display name, then the two endpoints as numbers.
constexpr size_t kDeviceRegisterAckSize = 64;
// Byte 0 is the result, 1 to 32 the name, 33 to 36 the first endpoint and 41 to 44 the second.
// PutU32 writes four bytes at each, so 37 to 40 and 45 to 63 keep the zeros the buffer was made
// with.
constexpr size_t kNameAt = 1;
constexpr size_t kNameSize = 32;
constexpr size_t kHostAt = 33;
constexpr size_t kPusherAt = 41;

// Writes the value low byte first: 0x0A03 becomes 03 0A 00 00. There is no bounds check, so at + 4
// must not exceed the size of out; the last use here ends at 41 + 4 = 45 of 64.
void PutU32(std::vector<uint8_t> &out, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Packs type and index into one number, the type above the low byte: type 10, index 3 gives 10 *
// 256 + 3 = 2563, or 0x0A03. Two endpoints keep distinct numbers as long as the index is below
// 256.
uint32_t EndpointNumber(const MODULE_ID &id)
{
    return id.type * 256u + id.index;
}

// Copies the bytes for a signal, so listeners do not depend on the packer's buffer. Where char is
// signed, bytes from 0x80 up read as negative, and a listener must cast them back to uint8_t
// before calculating with them.
std::vector<char> AsChars(const std::vector<uint8_t> &bytes)
{
    return std::vector<char>(bytes.begin(), bytes.end());
}

} // namespace

ZAVGeneralCommandSet::ZAVGeneralCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                           Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    // The methods below rely on this one assignment; none of them sets the command set again. It
    // has to stand in the body, because packer belongs to the base and is usable only once the
    // base is constructed.
    packer->cmdSet = kCmdSet;
}

ZAVGeneralCommandSet::~ZAVGeneralCommandSet() = default;

// Picks the signal by command id. Most cases hand out copies of the payload with the endpoints and
// sequence number an ack needs; 0x37 and the two register commands pass the packer itself, which
// AckDeviceRegister and AckTransferRegister take back as their argument. A null push is dropped.
void ZAVGeneralCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    // The reference holds for the whole switch, whatever a listener does with its own pointer,
    // because the by-value parameter push keeps the packer alive.
    const ZAVCmdPacker &p = *push;
    switch (p.cmdId) {
    case 0x00: {
        // The ack goes out first, so a listener of PushPing runs after it was handed to the engine.
        const std::vector<char> payload = AsChars(p.payload);
        // The ack gets the full sequence number, while the signal below carries its low 16 bits.
        // The sender is narrowed to two bytes because AckTo takes it in that form.
        AckPing(payload, static_cast<uint8_t>(p.sender.type), static_cast<uint8_t>(p.sender.index), p.seqNumber);
        emit PushPing(static_cast<uint16_t>(p.seqNumber), p.sender, p.receiver, payload);
        break;
    }
    case 0x0F: {
        // The emptiness test has to come first, since front() on an empty vector is undefined.
        const uint8_t first = p.payload.empty() ? 0 : p.payload.front();
        // Kinds 1, 2 and 6 pass through and everything else becomes 0: a first byte of 3 gives 0,
        // as does an empty payload.
        const uint8_t kind = (first == 1 || first == 2 || first == 6) ? first : 0;
        emit PushConsistenryUpgradeReq(kind, p.seqNumber, p.sender, p.receiver);
        break;
    }
    case 0x1F:
        emit PushJkqFile(AsChars(p.payload));
        break;
    case 0x2A:
        // The payload goes on whole, without splitting off a leading sub-command byte; that is
        // left to the listener.
        emit PushGeneralFileTransfer(AsChars(p.payload), p.sender, p.receiver, p.seqNumber);
        break;
    case 0x35:
        // Carries no payload, just what AckAuth needs to answer: the sender as two bytes and the
        // sequence number.
        emit PushAuth(static_cast<uint8_t>(p.sender.type), static_cast<uint8_t>(p.sender.index), p.seqNumber);
        break;
    case 0x37:
        emit PushIndustrialSecurityConfig(push);
        break;
    case 0x42: {
        std::vector<char> status;
        // Five header bytes go before the payload: sender type and index, receiver type and index,
        // then the extension. A payload of 3 bytes gives 8 in all, with the payload from offset 5.
        // Listeners index by this layout, so its order must not change.
        status.reserve(5 + p.payload.size());
        status.push_back(static_cast<char>(p.sender.type & 0xFF));
        status.push_back(static_cast<char>(p.sender.index & 0xFF));
        status.push_back(static_cast<char>(p.receiver.type & 0xFF));
        status.push_back(static_cast<char>(p.receiver.index & 0xFF));
        status.push_back(static_cast<char>(p.extension));
        status.insert(status.end(), p.payload.begin(), p.payload.end());
        emit PushFirmwareUpgradeStatus(status);
        break;
    }
    case 0x47: {
        // Any other length is no reboot notice of this protocol.
        RebootNotification2 notification{};
        ZAVWireReader reader(p.payload.data(), p.payload.size());
        // The record's size in memory is taken as its length on the wire, so padding added to
        // RebootNotification2 would change which notices are accepted. The length is tested before
        // the read, and a record that could not be read is not emitted.
        if (p.payload.size() == sizeof(notification) && reader.ReadRecord(notification))
            emit PushUpgradeRebootStatus(notification);
        break;
    }
    case 0x76:
        emit PushDataReportInfo(AsChars(p.payload), p.seqNumber);
        break;
    case kCmdDeviceRegister:
        emit PushDeviceRegister(push);
        break;
    case kCmdTransferRegister:
        emit PushTransferRegister(push);
        break;
    case 0x87:
        emit PushPayloadChanged(AsChars(p.payload), p.sender, p.receiver, p.seqNumber);
        break;
    default:
        // Command ids without a case are ignored, with no signal and no log line.
        break;
    }
}

// --- identification and status ----------------------------------------------------------------

void ZAVGeneralCommandSet::GetDeviceVersion(const Callbacks<tagDEVICE_VERSION_INFO> &callbacks, int tries,
                                            int timeoutMs)
{
    // The payload must be emptied explicitly, because the packer still holds what the last command
    // put there; after AckAuth, for instance, four stray bytes would go out with the query.
    ClearPayload();
    Request(0x01, kCode, callbacks, tries, timeoutMs);
}

// Same request as GetDeviceVersion, with the reply read as the second record type and the default
// tries and time-out.
void ZAVGeneralCommandSet::GetDeviceVersion2(const Callbacks<tagDEVICE_VERSION_INFO2> &callbacks)
{
    ClearPayload();
    Request(0x01, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceVersionNoCallback(uint8_t byte)
{
    SetPayloadByte(byte);
    SendRequestNoCallback(0x01);
}

void ZAVGeneralCommandSet::GetDeviceVersionNoAck()
{
    ClearPayload();
    SendNoAck(0x01);
}

void ZAVGeneralCommandSet::GetDeviceStatus(const tagGET_DEVICE_STATUS &request,
                                           const Callbacks<tagDEVICE_STATUS_ACK> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x0C, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceHardwareVersion(const tagGET_DEVICE_HARDWARE_VERSION &request,
                                                    const Callbacks<tagDEVICE_HARDWARE_VERSION> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x0D, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetGeneralSnInfo(const Callbacks<tagGENERAL_SN_INFO> &callbacks)
{
    // The selector byte and the reply type go together: 1 is read as tagGENERAL_SN_INFO and 2, in
    // GetGeneralSnEnc, as tagGENERAL_SN_ENC. Both go out as 0x30, so changing one without the
    // other would read the reply into the wrong record.
    SetPayloadByte(0x01);
    Request(0x30, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetGeneralSnEnc(const Callbacks<tagGENERAL_SN_ENC> &callbacks)
{
    SetPayloadByte(0x02);
    Request(0x30, kCode, callbacks, kTries, kTimeoutMs);
}

// Shares 0x44 with SetSystemMode, so the command id alone does not tell the two apart; they differ
// in the request record and in how the reply is read.
void ZAVGeneralCommandSet::GetPowerLevel(const tagGET_POWER_LEVEL &request,
                                         const Callbacks<tagGetPowerLevelRsp> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x44, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetFirmPackVersionInfo(const tagGET_FIRM_PACK_VERSION_INFO &request,
                                                  const Callbacks<tagRequestCFGCmdAck2> &callbacks, int tries,
                                                  int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x4F, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::QueryProductInfo(uint8_t byte, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadByte(byte);
    Request(0x51, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetPackVersion(const tagGET_PACK_VERSION &request,
                                          const Callbacks<tagGET_PACK_VERSION_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x62, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetBatteryInfo(const Callbacks<uint8_t> &callbacks)
{
    SetPayloadByte(0x01);
    Request(0x78, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetRndisStatus(const Callbacks<tagGET_RNDIS_STATUS_ACK> &callbacks, int tries,
                                          int timeoutMs)
{
    ClearPayload();
    Request(0x90, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetIsOpportuneToDoSpecificActions(
    const tagGET_IS_OPPORTUNE &request,
    const Callbacks<zav_general_get_is_opportune_to_do_specific_actions_rsp> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0xB4, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetMetaData(const tagGET_META_DATA &request, const Callbacks<tagMETA_DATA_Ack> &callbacks)
{
    SetPayloadRecord(request);
    Request(0xF8, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceAttribute(const Callbacks<std::vector<char>> &callbacks)
{
    GetDeviceAttribute(callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceAttribute(const Callbacks<std::vector<char>> &callbacks, int tries,
                                              int timeoutMs)
{
    ClearPayload();
    // With kNoCode the first reply byte already belongs to the data. Passing kCode here would take
    // that byte for a return code.
    Request(0xFF, kNoCode, callbacks, tries, timeoutMs);
}

// --- device settings and reboot -------------------------------------------------------------

void ZAVGeneralCommandSet::DoDeviceReboot(const tagDEVICE_REBOOT &request, const Callbacks<int> &callbacks, int tries,
                                          int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x0B, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SetSystemMode(const tagSYSTEM_MODE &request, const Callbacks<std::vector<char>> &callbacks,
                                         int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x44, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SetDateTimeToDevice(const tagDATE_TIME &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x4A, kCode, callbacks, kTries, kTimeoutMs);
}

// Goes out under the same 0x4A as SetDateTimeToDevice; the record in the payload is the sole
// difference between the two frames.
void ZAVGeneralCommandSet::SetDateTimeToDeviceEx(const tagDATE_TIME_EX &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x4A, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::DoFtpSwitchCmd(uint8_t on, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadByte(on);
    Request(0x5B, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::SetPackVersion(const tagSET_PACK_VERSION &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x61, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::SetCountryCode(const tagSET_COUNTRY_CODE &request, const Callbacks<int> &callbacks,
                                          int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x63, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SetRndisStatus(const tagSET_RNDIS_STATUS &request, const Callbacks<int> &callbacks,
                                          int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x91, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::DataComplianceClean(const tagDATA_COMPLIANCE_CLEAN &request,
                                               const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0xE3, kCode, callbacks, tries, timeoutMs);
}

// --- other commands ---------------------------------------------------------------------------

void ZAVGeneralCommandSet::Ping(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks,
                                int tries, int timeoutMs)
{
    SetPayloadBytes(payload);
    Request(0x00, kNoCode, callbacks, tries, timeoutMs);
}

// Sends the ping's bytes back as they came, with no return code in front, which matches Ping
// asking with kNoCode: a ping of 4 bytes is answered by the same 4. PushDataArrival calls it for
// every incoming ping, so a listener of PushPing need not answer again.
void ZAVGeneralCommandSet::AckPing(const std::vector<char> &payload, uint8_t deviceType, uint8_t deviceIndex,
                                   uint32_t seqNumber)
{
    SetPayloadBytes(payload);
    AckTo(deviceType, deviceIndex, seqNumber, 0x00);
}

void ZAVGeneralCommandSet::Cmd05(const std::vector<char> &payload, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0x05, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::Cmd06(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0x06, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::Cmd0ENoCallback()
{
    ClearPayload();
    SendRequestNoCallback(0x0E);
}

void ZAVGeneralCommandSet::Cmd34(const std::vector<char> &payload, const Callbacks<int8_t> &callbacks)
{
    SetPayloadBytes(payload);
    // The limits are fixed at 3 tries and 3000 ms here instead of the set's defaults, and the
    // caller cannot change them.
    Request(0x34, kCode, callbacks, 3, 3000);
}

void ZAVGeneralCommandSet::AckAuth(uint16_t value, uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber)
{
    // The value sits low byte first between two zero bytes: 0x1234 gives 00 34 12 00. Splitting it
    // by shifts keeps the layout independent of the host's byte order.
    const uint8_t ack[4] = {0, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8), 0};
    SetPayloadBytes(ack, sizeof(ack));
    AckTo(deviceType, deviceIndex, seqNumber, 0x35);
}

void ZAVGeneralCommandSet::IndustrialSecurityAuth(const QByteArray &payload, const Callbacks<int> &callbacks, int tries,
                                                  int timeoutMs)
{
    // The length is passed along with the pointer, so zero bytes inside the payload do not cut it
    // short.
    SetPayloadBytes(payload.constData(), static_cast<size_t>(payload.size()));
    Request(0x37, kCode, callbacks, tries, timeoutMs);
}

// Answers a 0x37 push, the same id that IndustrialSecurityAuth uses for its own request. The
// device type, index and sequence number should be those of the packer that
// PushIndustrialSecurityConfig handed out.
void ZAVGeneralCommandSet::AckIndustrialSecurityConfig(const std::vector<char> &payload, uint8_t deviceType,
                                                       uint8_t deviceIndex, uint32_t seqNumber)
{
    SetPayloadBytes(payload);
    AckTo(deviceType, deviceIndex, seqNumber, 0x37);
}

void ZAVGeneralCommandSet::Cmd50(const tagCMD50_REQUEST &request, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x50, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::AckPayloadChanged(uint32_t seqNumber, std::vector<char> payload)
{
    // Replaces the packer's payload, converting each char back to a byte with the same bits.
    // Clearing the parameter afterwards touches just this method's copy, so the ack is unaffected.
    packer->payload.assign(payload.begin(), payload.end());
    payload.clear();
    SendAck(seqNumber, 0x87);
}

void ZAVGeneralCommandSet::CmdE1(const tagCMDE1_REQUEST &request,
                                 const Callbacks<tagZAV_AMT_TASK_GENERATE_AUTH_MSG_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(0xE1, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::CmdE2(const tagCMDE2_REQUEST &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0xE2, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::CmdF4(const std::vector<char> &payload, const Callbacks<uint32_t> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0xF4, kCode, callbacks, kTries, kTimeoutMs);
}

// Sends the same frame as CmdF4 for the same payload; the reply is read as an int instead of a
// uint32_t.
void ZAVGeneralCommandSet::CmdF4Ex(const std::vector<char> &payload, const Callbacks<int> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0xF4, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::CmdFE(const std::vector<char> &payload, const Callbacks<char> &callbacks, int tries,
                                 int timeoutMs)
{
    SetPayloadBytes(payload);
    Request(0xFE, kCode, callbacks, tries, timeoutMs);
}

// --- firmware upgrade, V1 steps --------------------------------------------------------------

void ZAVGeneralCommandSet::DoEnterUpgradeMode2(const tagENTER_UPGRADE_MODE &request,
                                               const Callbacks<tagENTER_UPGRADE_MODE_ACK> &callbacks, int tries,
                                               int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x07, kCode, callbacks, tries, timeoutMs);
}

// Sends what DoEnterUpgradeMode2 sends but reads the reply as one byte instead of the full ack
// record. The upgrade methods keep no state and do not check that an earlier step succeeded, so
// the order of the steps is up to the caller.
void ZAVGeneralCommandSet::DoEnterUpgradeMode(const tagENTER_UPGRADE_MODE &request, const Callbacks<uint8_t> &callbacks,
                                              int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x07, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::DoUpgradePrepare2(const tagUPGRADE_PREPARE &request,
                                             const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x08, kCode, callbacks, tries, timeoutMs);
}

// Reads the reply to 0x08 as a 16-bit number, where DoUpgradePrepare2 hands over the raw bytes for
// the caller to parse.
void ZAVGeneralCommandSet::DoUpgradePrepare(const tagUPGRADE_PREPARE &request, const Callbacks<uint16_t> &callbacks,
                                            int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x08, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::DoUpgradeDataTransmission(const QByteArray &block, const Callbacks<uint32_t> &callbacks,
                                                     int tries, int timeoutMs)
{
    SetPayloadBytes(block.constData(), static_cast<size_t>(block.size()));
    Request(0x09, kCode, callbacks, tries, timeoutMs);
}

// Takes no callbacks, so the caller gets no word on the block from this call;
// DoUpgradeDataTransmission sends the same payload and reports the reply.
void ZAVGeneralCommandSet::DoUpgradeDataTransmissionNoAck(const QByteArray &block)
{
    SetPayloadBytes(block.constData(), static_cast<size_t>(block.size()));
    SendNoAck(0x09);
}

void ZAVGeneralCommandSet::DoUpgradeVerify(const tagUPGRADE_VERIFY &request, const Callbacks<int> &callbacks, int tries,
                                           int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x0A, kCode, callbacks, tries, timeoutMs);
}

// The sequence number has to be the one that came with PushConsistenryUpgradeReq, since it ties
// this ack to the device's request.
void ZAVGeneralCommandSet::AckConsistenryUpgradeReq(uint16_t seqNumber, const tagCONSISTENCY_UPGRADE_RESULT &result)
{
    SetPayloadRecord(result);
    SendAck(seqNumber, 0x0F);
}

void ZAVGeneralCommandSet::DoSendUpgradeCtrlCmd(uint8_t controlType, const Callbacks<int> &callbacks)
{
    SetPayloadByte(controlType);
    // Two tries, fixed here, with the default time-out.
    Request(0x41, kCode, callbacks, 2, kTimeoutMs);
}

// --- firmware upgrade, register protocol -----------------------------------------------------

void ZAVGeneralCommandSet::AckDeviceRegister(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    // Zero-filling sets the result byte to 0 and leaves the unused name bytes and the gaps between
    // the fields at zero, so the code below writes just the fields that carry something.
    std::vector<uint8_t> ack(kDeviceRegisterAckSize, 0);
    // The display names are ASCII; a name of 32 bytes or more fills the field with no terminator.
    const QByteArray name = DeviceTypeDisplayName(packer->sender.type).toLatin1();
    // The limit of 32 keeps a long name out of the endpoint that starts at byte 33. A name of 12
    // characters fills bytes 1 to 12 and leaves 13 to 32 zero; one of 40 is cut to its first 32.
    std::copy_n(name.constData(), std::min(kNameSize, static_cast<size_t>(name.size())), ack.begin() + kNameAt);
    // The endpoints are written as the push had them: its receiver, which is this host, first and
    // its sender second. The frame's own endpoints are the other way round, which AckRegister sees
    // to.
    PutU32(ack, kHostAt, EndpointNumber(push->receiver));
    PutU32(ack, kPusherAt, EndpointNumber(push->sender));
    // Must come before AckRegister, which sends whatever payload the packer holds. The buffer is
    // moved, so ack must not be used after this line.
    packer->payload = std::move(ack);
    AckRegister(push, kCmdDeviceRegister);
}

void ZAVGeneralCommandSet::AckTransferRegister(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    // One element with the value 0: this ack is the result byte alone, with no name or endpoints.
    packer->payload.assign(1, 0);
    AckRegister(push, kCmdTransferRegister);
}

// This step and the next two hand the reply over as raw bytes, so the caller has to parse it and
// check its length.
void ZAVGeneralCommandSet::EnterUpgrade(const tagENTER_UPGRADE &request, const Callbacks<std::vector<char>> &callbacks,
                                        int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x83, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::NegotiateUpgradeInfo(const tagNEGOTIATE_UPGRADE_INFO &request,
                                                const Callbacks<std::vector<char>> &callbacks, int tries,
                                                int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x84, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::StartUpgrade(const tagSTART_UPGRADE &request, const Callbacks<std::vector<char>> &callbacks,
                                        int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x85, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SendUpgradeAction(const tagUPGRADE_ACTION &request, const Callbacks<int> &callbacks,
                                             int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x94, kCode, callbacks, tries, timeoutMs);
}

// --- general file transfer -------------------------------------------------------------------

void ZAVGeneralCommandSet::DoRequestReceiveFile(const std::vector<char> &request,
                                                const Callbacks<tagFILE_TRANSFER_PARAM> &callbacks, int tries,
                                                int timeoutMs)
{
    // The method puts the sub-command in front itself, so the request must not contain it;
    // otherwise the byte would be sent twice.
    SetSubCommand(kSubReceiveFile, request);
    Request(kCmdFileTransfer, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::DoFileDataTransfer(const std::vector<char> &block, const Callbacks<uint32_t> &callbacks)
{
    SetSubCommand(kSubBlock, block);
    Request(kCmdFileTransfer, kCode, callbacks, kTries, kTimeoutMs);
}

// Sends the same frame as DoFileDataTransfer, with the reply read as a tagTRANSFER_DATA_ACK
// instead of a plain number and with limits the caller chooses. SendFileData is the variant
// without a callback.
void ZAVGeneralCommandSet::Cmd2A(const std::vector<char> &block, const Callbacks<tagTRANSFER_DATA_ACK> &callbacks,
                                 int tries, int timeoutMs)
{
    SetSubCommand(kSubBlock, block);
    Request(kCmdFileTransfer, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SendFileData(const std::vector<char> &block)
{
    SetSubCommand(kSubBlock, block);
    SendRequestNoCallback(kCmdFileTransfer);
}

// Differs from SendFileData in the sub-command alone, 4 instead of 2, which marks the block as one
// sent by the lost list.
void ZAVGeneralCommandSet::SendFileDataByLostList(const std::vector<char> &block)
{
    SetSubCommand(kSubLostListBlock, block);
    SendRequestNoCallback(kCmdFileTransfer);
}

// Frames each block on its own and writes all frames in one go. With three blocks of which the
// second cannot be framed, frames one and three go out back to back. No callbacks are attached, so
// a block left out shows up in the log and is not reported to the caller.
void ZAVGeneralCommandSet::SendFileDataBatch(const std::vector<std::vector<char>> &blocks)
{
    QByteArray out;
    for (const std::vector<char> &block : blocks) {
        // The packer is refilled for every block, so the block has to be framed and its bytes
        // appended before the next turn overwrites the payload.
        SetSubCommand(kSubLostListBlock, block);
        ZAVCommand frame;
        if (!PackFrame(kAckRequest, kCmdFileTransfer, 0, frame)) {
            // No frame can carry it; the other blocks of the window still go.
            ZAV_LOG(Error)
                << "block of " << block.size() << " bytes not framed, left out of the batch";
            continue;
        }
        out.append(frame.wireFrame);
    }
    // Runs after the loop even when no block could be framed; the array is then empty.
    WriteRawData(out);
}

void ZAVGeneralCommandSet::DoFileCheck(const std::vector<char> &check, const Callbacks<int> &callbacks)
{
    SetSubCommand(kSubFileCheck, check);
    // The check has limits of its own, 10 tries and 5000 ms, which a caller cannot change.
    Request(kCmdFileTransfer, kCode, callbacks, 10, 5000);
}

void ZAVGeneralCommandSet::Cmd2ANoAck()
{
    // The sub-command byte is the whole payload; nothing follows it.
    SetPayloadByte(kSubList);
    SendNoAck(kCmdFileTransfer);
}

// Adds no sub-command, unlike DoRequestReceiveFile: the request must already begin with it.
// DoRequestFileList and DoRequestStopSend build their frames in exactly the same way, so the bytes
// the caller passes decide what is asked.
void ZAVGeneralCommandSet::DoRequestSendFile(const std::vector<char> &request,
                                             const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(kCmdFileTransfer, kCode, callbacks, kTries, 5000);
}

void ZAVGeneralCommandSet::DoRequestFileList(const std::vector<char> &request,
                                             const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(kCmdFileTransfer, kCode, callbacks, kTries, 5000);
}

void ZAVGeneralCommandSet::DoRequestStopSend(const std::vector<char> &request,
                                             const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(kCmdFileTransfer, kCode, callbacks, kTries, 5000);
}

void ZAVGeneralCommandSet::AckFileReceiveReq(uint32_t seqNumber, std::vector<char> payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    payload.clear();
    SendAck(seqNumber, kCmdFileTransfer);
}

void ZAVGeneralCommandSet::AckGeneralFileTransfer(uint32_t seqNumber, std::vector<char> payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    payload.clear();
    SendAck(seqNumber, kCmdFileTransfer);
}

// Goes out as an ack with sequence number 0, because it takes no push's number to answer; the
// other two file-transfer acks need the number of the push.
void ZAVGeneralCommandSet::SendAckLostList(std::vector<char> payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    payload.clear();
    SendAck(0, kCmdFileTransfer);
}

// --- log export and file fetch ---------------------------------------------------------------

void ZAVGeneralCommandSet::LogExportStart(const tagLOG_EXPORT_START &request,
                                          const Callbacks<tagLOG_EXPORT_START_ACK> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0xEA, kCode, callbacks, tries, timeoutMs);
}

// Uses 0xEA, as do LogExportStart and the heartbeat below. The request record tells the three
// apart, and each start method reads its own ack type.
void ZAVGeneralCommandSet::LogExportStartCommon(const tagLOG_EXPORT_START_COMMON &request,
                                                const Callbacks<tagLOG_EXPORT_START_ACK_COMMON> &callbacks, int tries,
                                                int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0xEA, kCode, callbacks, tries, timeoutMs);
}

// Sent without asking for an ack and without a callback, so a missed heartbeat is not reported
// here.
void ZAVGeneralCommandSet::SendFileTransferHeartbeat(const tagFILE_TRANSFER_HEARTBEAT &request)
{
    SetPayloadRecord(request);
    SendNoAck(0xEA);
}

// The callback covers the one-byte reply. Pushes with the same id 0x1F take another way and come
// out of PushDataArrival as PushJkqFile.
void ZAVGeneralCommandSet::GetFileInfoReq(const std::vector<char> &request, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadBytes(request);
    Request(0x1F, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetFileList(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(0x20, kCode, callbacks, kTries, kTimeoutMs);
}

// Replaces the payload with the sub-command followed by the bytes: sub-command 4 with AA BB CC
// gives 04 AA BB CC, and empty bytes give the sub-command alone. Callers pass the block without
// that first byte.
void ZAVGeneralCommandSet::SetSubCommand(uint8_t subCommand, const std::vector<char> &bytes)
{
    packer->payload.clear();
    packer->payload.reserve(1 + bytes.size());
    packer->payload.push_back(subCommand);
    packer->payload.insert(packer->payload.end(), bytes.begin(), bytes.end());
}

// Answers from the endpoint the push was addressed to, back to its sender, so the two swap places.
// The endpoints must be set before SendAck and the payload before this call. The push is not
// tested here; both callers have already returned on null.
void ZAVGeneralCommandSet::AckRegister(const std::shared_ptr<ZAVCmdPacker> &push, uint16_t cmdId)
{
    SetFrameEndpoints(push->receiver, push->sender);
    SendAck(push->seqNumber, cmdId);
}

// Unlike AckRegister, keeps the set's own sender and takes just the target from the caller, for
// acks where the two endpoint bytes are known but not the whole push. The payload must already be
// in the packer.
void ZAVGeneralCommandSet::AckTo(uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber, uint16_t cmdId)
{
    SetFrameEndpoints(packer->sender, MODULE_ID(deviceType, deviceIndex));
    SendAck(seqNumber, cmdId);
}
