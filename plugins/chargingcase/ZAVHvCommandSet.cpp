/*
 * Sends the hub's work-parameter requests: each method lays one packed record into the payload and
 * passes it to Request with the command id, the retry limits and the caller's callbacks. The
 * constructor stamps the command set number on the packer once, for both commands.
 */
#include "ZAVHvCommandSet.h"

namespace {

constexpr unsigned int kCode1 = 1;
constexpr uint16_t kCmdSetWorkParam = 0x81;
constexpr uint16_t kCmdGetWorkParam = 0x82;

} // namespace

ZAVHvCommandSet::ZAVHvCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVHvCommandSet::~ZAVHvCommandSet() = default;

void ZAVHvCommandSet::GetWorkParam(uint8_t type, const Callbacks<zav_arg_get_charger_get_work_param_rsp> &callbacks)
{
    ClearPayload();
    // The record is 5 bytes on the wire, the type and then a little-endian count of 1.
    SetPayloadRecord(zav_arg_get_charger_get_work_param_req::Make(type));
    Request(kCmdGetWorkParam, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVHvCommandSet::SetWorkParam(uint8_t type, uint32_t value, const Callbacks<int32_t> &callbacks)
{
    SetPayloadRecord(zav_arg_set_charger_work_param_req::Make(type, value));
    Request(kCmdSetWorkParam, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVHvCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker>)
{
}
