/*
 * Each query writes its request record into the set's payload and then sends it under a command
 * id, and the record type of the callbacks decides how the reply's bytes are read. The next query
 * overwrites that payload, so it has to be filled right before the send. No reply is kept here;
 * results reach the caller through the callbacks alone.
 */
#include "ZAVBatteryCommandSet.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdKyStaticInfo = 0x01;
constexpr uint16_t kCmdBatteryInfo = 0x02;
constexpr uint16_t kCmdStaticInfo = 0x81;
constexpr uint16_t kCmdPowerInfo = 0x82;

} // namespace

ZAVBatteryCommandSet::ZAVBatteryCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                           Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVBatteryCommandSet::~ZAVBatteryCommandSet() = default;

void ZAVBatteryCommandSet::GetBatteryInfo(const tagBATTERY_INFO_REQ &request,
                                          const Callbacks<tagBATTERY_KY_INFO_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdBatteryInfo, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVBatteryCommandSet::GetBatteryKyDynamicInfo(const tagBATTERY_INFO_REQ &request,
                                                   const Callbacks<tagBATTERY_KY_DYNAMIC_INFO_ACK> &callbacks)
{
    SetPayloadRecord(request);
    // Same command as GetBatteryInfo but a longer record, 33 bytes after the code byte instead of
    // 30: a payload of 31 bytes with code 0 succeeds there and ends here as a failure with code 0
    // and no record.
    Request(kCmdBatteryInfo, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVBatteryCommandSet::GetPowerKyDynamicInfo(const tagBATTERY_INFO_REQ &request,
                                                 const Callbacks<tagPOWER_KY_DYNAMIC_INFO_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdPowerInfo, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVBatteryCommandSet::GetBatteryStaticInfo(const tagBATTERY_STATIC_INFO_REQ &request,
                                                const Callbacks<tagBATTERY_STATIC_INFO_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdStaticInfo, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVBatteryCommandSet::GetBatteryInfo2(const tagBATTERY_INFO_REQ &request,
                                           const Callbacks<tagBATTERY_KY_INFO_ACK> &callbacks, int tries,
                                           int timeoutMs)
{
    SetPayloadRecord(request);
    // The members are copied into locals for the lambdas to capture by value, because the reply
    // comes after this method has returned, when the caller's set may be gone.
    std::function<void(const tagBATTERY_KY_INFO_ACK &)> success = callbacks.success;
    std::function<void(int, const tagBATTERY_KY_INFO_ACK *)> failure = callbacks.failure;
    std::function<void()> timeout = callbacks.timeout;
    // This call takes handlers for the raw reply, so the typed cut and the time-out are bound here
    // by hand.
    SendRequestKind1(
        kCmdBatteryInfo,
        [success, failure](const ZAVCommand &reply) {
            OnAckT<tagBATTERY_KY_INFO_ACK>(reply, kCode1, success, failure);
        },
        [timeout](const ZAVCommand &command) { OnAckTimeout(command, timeout); }, tries, timeoutMs);
}

void ZAVBatteryCommandSet::GetBatteryKyStaticInfo(const tagBATTERY_STATIC_INFO_REQ &request,
                                                  const Callbacks<tagBATTERY_KY_STATIC_INFO_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdKyStaticInfo, kCode1, callbacks, kTries, kTimeoutMs);
}

// The empty body drops a push without a log line.
void ZAVBatteryCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker>)
{
}
