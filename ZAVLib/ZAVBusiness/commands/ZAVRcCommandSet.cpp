/*
 * Builds the payload of each remote-controller request and turns the set's pushes into Qt signals.
 * A method first fills or clears the payload held by the base class, then calls Request with a
 * command id, the size of the return code that leads the reply, the callbacks and the common retry
 * limits. Pushes run the other way: PushDataArrival picks a record type by id and emits a signal
 * only when the payload could be read into it. Where methods share an id, the payload alone tells
 * the device which operation is meant.
 */
#include "ZAVRcCommandSet.h"

namespace {

constexpr int kTries = 5;
// Applies to each try, so a request that is never answered takes about 5 x 800 ms = 4 s to give
// up.
constexpr int kTimeoutMs = 800;
// Number of return-code bytes in front of the reply record: none for the attitude commands, one
// for the other requests here.
constexpr unsigned int kCode0 = 0;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdAttitude = 0x00;
constexpr uint16_t kCmdCalibrateStatus = 0x03;
constexpr uint16_t kCmdSetControlMode = 0x19;
constexpr uint16_t kCmdGetControlMode = 0x1A;
constexpr uint16_t kCmd2F = 0x2F;
constexpr uint16_t kCmdFirmwareInfo = 0x79;
constexpr uint16_t kCmdRoleAndWorkMode = 0x80;

// First payload bytes that tell the commands of id 0x80 and 0x00 apart.
constexpr uint8_t kRoleRead = 0x00;
constexpr uint8_t kRoleWrite = 0x01;
constexpr uint8_t kRoleWriteKind = 0x02;
// Equal to kRoleWriteKind without a clash: this value stands in the first payload byte, that one
// in the second, behind kRoleWrite.
constexpr uint8_t kWorkModeRead = 0x02;
constexpr uint8_t kAttitudeRead = 0x24;
constexpr uint8_t kAttitudeWrite = 0x19;

constexpr uint16_t kPushChannel = 0x05;
constexpr uint16_t kPushBattery = 0x1E;

} // namespace

ZAVRcCommandSet::ZAVRcCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                 Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    // Set once for the object's lifetime; the methods below choose only the command id within this
    // set.
    packer->cmdSet = kCmdSet;
}

ZAVRcCommandSet::~ZAVRcCommandSet() = default;

void ZAVRcCommandSet::GetUpgradeRole(const Callbacks<CONTROL_UPGRADE_ROLE_RSP> &callbacks)
{
    const uint8_t payload[] = {kRoleRead, 0x00, 0x00};
    SetPayloadBytes(payload, sizeof(payload));
    Request(kCmdRoleAndWorkMode, kCode1, callbacks, kTries, kTimeoutMs);
}

// A head of three bytes (write, kind, count) comes before one byte per role: roles {0x0103, 2} go
// out as 01 02 02 03 02. An empty list still sends the head, 01 02 00.
void ZAVRcCommandSet::SetUpgradeRole(const std::vector<uint32_t> &roles,
                                     const Callbacks<CONTROL_UPGRADE_ROLE_RSP> &callbacks)
{
    std::vector<uint8_t> payload(roles.size() + 3, 0);
    payload[0] = kRoleWrite;
    payload[1] = kRoleWriteKind;
    payload[2] = static_cast<uint8_t>(roles.size());
    for (size_t i = 0; i < roles.size(); ++i)
        payload[3 + i] = static_cast<uint8_t>(roles[i] & 0xFFu);
    SetPayloadBytes(payload.data(), payload.size());
    Request(kCmdRoleAndWorkMode, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::GetDlWorkMode(const Callbacks<tagGET_DL_WORKMODE_ACK> &callbacks)
{
    SetPayloadByte(kWorkModeRead);
    Request(kCmdRoleAndWorkMode, kCode1, callbacks, kTries, kTimeoutMs);
}

// The caller's value is itself the first payload byte, the one that selects the operation under id
// 0x80; no fixed byte goes before it.
void ZAVRcCommandSet::SetDlWorkMode(uint8_t value, const Callbacks<tagSET_DL_WORKMODE_ACK> &callbacks)
{
    SetPayloadByte(value);
    Request(kCmdRoleAndWorkMode, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::SetDlWorkMode2(uint8_t first, uint8_t second, const Callbacks<tagSET_DL_WORKMODE_ACK> &callbacks)
{
    const uint8_t payload[] = {first, second};
    SetPayloadBytes(payload, sizeof(payload));
    Request(kCmdRoleAndWorkMode, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::GetFirmwareInfo(const Callbacks<ZAV_GET_RC_FIRMWARE_INFO_RSP> &callbacks)
{
    ClearPayload();
    Request(kCmdFirmwareInfo, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::GetControlMode(const Callbacks<tagGET_CONTROL_MODE_ACK> &callbacks)
{
    ClearPayload();
    Request(kCmdGetControlMode, kCode1, callbacks, kTries, kTimeoutMs);
}

// Takes the record type that GetControlMode delivers, so a record read earlier can go back whole,
// all five bytes.
void ZAVRcCommandSet::SetControlMode(const tagGET_CONTROL_MODE_ACK &mode, const Callbacks<char> &callbacks)
{
    SetPayloadRecord(mode);
    Request(kCmdSetControlMode, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::GetCalibrateStatus(uint8_t command, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadByte(command);
    Request(kCmdCalibrateStatus, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::GetYtAttitude(const Callbacks<tagGET_YT_ATTITUDE_ACK> &callbacks)
{
    const uint8_t payload[] = {kAttitudeRead, 0x00};
    SetPayloadBytes(payload, sizeof(payload));
    Request(kCmdAttitude, kCode0, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::SetYtAttitude(const tagYT_ATTITUDE &attitude, const Callbacks<tagSET_YT_ATTITUDE_ACK> &callbacks)
{
    // The two fixed bytes and the ten of the record make a payload of 12 bytes.
    std::vector<uint8_t> payload = {kAttitudeWrite, 0x00};
    payload.insert(payload.end(), attitude.bytes, attitude.bytes + sizeof(attitude.bytes));
    SetPayloadBytes(payload.data(), payload.size());
    Request(kCmdAttitude, kCode0, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::Cmd2F(uint8_t value, const Callbacks<char> &callbacks)
{
    SetPayloadByte(value);
    Request(kCmd2F, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVRcCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    // The record is copied out of the payload before the signal goes, so listeners get a copy.
    ZAVWireReader reader(push->payload);
    switch (push->cmdId) {
    case kPushChannel: {
        PUSH_RC_PARAM param;
        // The record is 13 bytes long; when the payload cannot fill it, no signal goes out and
        // param, left uninitialised above, is not used.
        if (reader.ReadRecord(param))
            emit PushChannelInfo(param);
        break;
    }
    case kPushBattery: {
        PUSH_RC_BATTERY_INFO info;
        if (reader.ReadRecord(info))
            emit PushBatteryInfo(info);
        break;
    }
    default:
        break;
    }
}
