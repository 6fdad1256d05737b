/*
 * Carries the gimbal's commands out and its pushes in. Each command method puts its record, byte
 * list, single byte or empty payload into the base class's payload, then calls Request when a
 * reply is awaited or SendNoAck when none is. PushDataArrival sorts incoming frames by command id:
 * some are copied into a record or byte list and length-checked here, the others are handed on as
 * the whole parsed frame. Pushes too short for their record end in Dropped, which logs them, and
 * raise no signal.
 */
#include "ZAVPtzCommandSet.h"

#include "ZAVLogger.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kReturnCodeSize = 1;

constexpr uint16_t kCmdFineTuning = 0x07;
constexpr uint16_t kCmdCail = 0x08;
constexpr uint16_t kCmdSetAngle = 0x0A;
constexpr uint16_t kCmdSetSpeed = 0x0C;
constexpr uint16_t kCmdSetUserParam = 0x0F;
constexpr uint16_t kCmdGetUserParam = 0x10;
constexpr uint16_t kCmdSubscribe = 0x12;
constexpr uint16_t kCmdRecoverDefaults = 0x13;
constexpr uint16_t kCmd1F = 0x1F;
constexpr uint16_t kCmdSetCtrlParam = 0x31;
constexpr uint16_t kCmdGetCtrlParam = 0x32;
constexpr uint16_t kCmdEraseCail = 0x35;
constexpr uint16_t kCmdGimbalAdjust = 0x40;
constexpr uint16_t kCmdWorkMode = 0x4C;
constexpr uint16_t kCmdProductionTest = 0x68;
constexpr uint16_t kCmdControlParaCali = 0x6A;
constexpr uint16_t kCmdF1 = 0xF1;

// Push ids are a separate list from the request ids above, although numbers recur: 0x08, 0x10 and
// 0x32 each stand for a request there and for a push here. PushDataArrival must compare with this
// list only.
constexpr uint16_t kPushAttitude = 0x05;
constexpr uint16_t kPushBravik2Cail = 0x08;
constexpr uint16_t kPushUserParam = 0x10;
constexpr uint16_t kPushCail = 0x30;
constexpr uint16_t kPushBravikCtrlParam = 0x32;
constexpr uint16_t kPushGimbalStatus = 0x66;
constexpr uint16_t kPushControlParaCali = 0x6E;
constexpr uint16_t kPushGimbalAdjust = 0x6F;
constexpr uint16_t kPushDebug = 0xF2;

} // namespace

ZAVPtzCommandSet::ZAVPtzCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    // Request and SendNoAck get only a command id from the methods below, so the set number has to
    // be in place before either is used.
    packer->cmdSet = kCmdSet;
}

ZAVPtzCommandSet::~ZAVPtzCommandSet() = default;

void ZAVPtzCommandSet::DoCail(uint8_t cailType, const Callbacks<int> &callbacks)
{
    SetPayloadByte(cailType);
    Request(kCmdCail, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::DoControlParaCali(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks)
{
    // The item list goes out byte for byte with no check of its layout or length here; the caller
    // builds it in wire form. The same holds for the other methods that take a byte vector.
    SetPayloadBytes(items);
    Request(kCmdControlParaCali, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::EraseCailData()
{
    // Clears first so that no bytes of an earlier command travel with the erase.
    ClearPayload();
    // There is no callback, so the caller cannot learn from this call whether the erase took
    // place.
    SendNoAck(kCmdEraseCail);
}

void ZAVPtzCommandSet::DoFineTurning(const tagPTZ_FINE_TUNING &request, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdFineTuning, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::DoGimbalAdjust(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(items);
    Request(kCmdGimbalAdjust, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::DoPtzProductionTest(const std::vector<char> &items)
{
    SetPayloadBytes(items);
    SendNoAck(kCmdProductionTest);
}

void ZAVPtzCommandSet::Cmd1F(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(kCmd1F, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::DoRecoverDefaultParams(const Callbacks<int> &callbacks)
{
    ClearPayload();
    Request(kCmdRecoverDefaults, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::CmdF1(const tagPTZ_CMDF1 &request)
{
    SetPayloadRecord(request);
    SendNoAck(kCmdF1);
}

void ZAVPtzCommandSet::SubscribePtzStatus(const tagPTZ_SUBSCRIBE_STATUS &request, const Callbacks<int> &callbacks)
{
    // Starting and stopping share this one command; the record decides which, so pass the result
    // of Start() or Stop().
    SetPayloadRecord(request);
    Request(kCmdSubscribe, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::GetPtzCtrlParam(const std::vector<char> &itemIds, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(itemIds);
    Request(kCmdGetCtrlParam, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::GetPtzUserParam(const std::vector<char> &itemIds, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(itemIds);
    Request(kCmdGetUserParam, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::SetPtzAngle(const tagPTZ_SET_ANGLE &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdSetAngle, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::SetPtzSpeed(const tagPTZ_SET_SPEED &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdSetSpeed, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::SetPtzCtrlParam(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(items);
    Request(kCmdSetCtrlParam, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::SetPtzUserParam(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(items);
    Request(kCmdSetUserParam, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVPtzCommandSet::SetWorkModeAndReturnCenter(const tagPTZ_WORK_MODE &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdWorkMode, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

// Logs a short push and nothing more; the caller leaves the switch afterwards without emitting.
// `needs` is the smallest payload in bytes that would have been accepted.
void ZAVPtzCommandSet::Dropped(const ZAVCmdPacker &push, size_t needs) const
{
    ZAV_LOG(Warning) << "push too short, dropped | cmd_id: " << push.cmdId << ", bytes: " << push.payload.size()
                     << ", needs: " << needs;
}

void ZAVPtzCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    // Records are copied out of the payload before a signal goes, so listeners get copies.
    ZAVWireReader reader(push->payload);
    // At most one case runs per push, so the single reader above is still at the start of the
    // payload when a case reads its record.
    switch (push->cmdId) {
    case kPushDebug:
        // Debug data has no fixed size: one byte or more is passed on whole, and only an empty
        // payload is dropped.
        if (push->payload.empty())
            Dropped(*push, 1);
        else
            emit PushDebugData(std::vector<char>(push->payload.begin(), push->payload.end()));
        break;
    case kPushAttitude: {
        LOOMET_ATTITUDE_PUSH attitude;
        // The record has no defined content until the read succeeds, so the emit stays inside this
        // branch. 20 bytes are needed; with 19 the push is logged and dropped.
        if (reader.ReadRecord(attitude))
            emit PushLoometAttitude(push->sender, attitude);
        else
            Dropped(*push, sizeof(attitude));
        break;
    }
    case kPushCail: {
        // Another host endpoint's calibration is not this set's to report.
        if (push->receiver != packer->sender)
            break;
        // Declared after the receiver check, so a short frame meant for another endpoint is
        // skipped without a warning. The braces of the case keep this `status` apart from the one
        // of a different type in the next case.
        LOOMET_CAIL_STATUS_PUSH status;
        if (reader.ReadRecord(status))
            emit PushCailProgress(push->sender, status);
        else
            Dropped(*push, sizeof(status));
        break;
    }
    case kPushBravik2Cail: {
        BRAVIK2_CAIL_STATUS_PUSH status;
        // Unlike the 0x30 push, this one is not compared with the set's own endpoint, so progress
        // addressed elsewhere is reported too.
        if (reader.ReadRecord(status))
            emit PushBravik2CailProgress(push->sender, status);
        else
            Dropped(*push, sizeof(status));
        break;
    }
    // The listeners read these from the parsed frame themselves, whatever its length.
    case kPushUserParam:
        // Listeners receive the shared pointer, not a copy: the frame lives as long as one of them
        // holds it, and a change made by one is seen by the others. They must check the payload
        // length before reading.
        emit PushUserParam(push);
        break;
    case kPushBravikCtrlParam:
        emit PushBravikCtrlParam(push);
        break;
    case kPushGimbalStatus:
        emit PushGimbalStatus(push);
        break;
    case kPushGimbalAdjust:
        emit PushGimbalAdjustStatus(push);
        break;
    case kPushControlParaCali:
        emit PushControlParaCaliStatus(push);
        break;
    // Ids without a case are ignored without a log line.
    default:
        break;
    }
}
