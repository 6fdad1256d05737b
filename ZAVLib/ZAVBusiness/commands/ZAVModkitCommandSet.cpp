/*
 * Builds the payload kit's requests and turns its status push into a signal. A request method
 * first fills the payload held by the base class, or clears it when the command carries no data,
 * then hands command id, code size, tries and time-out to Request. Request takes no payload
 * argument, so that order decides what goes out. In the other direction PushDataArrival filters
 * incoming pushes by id, copies the record out and emits it.
 */
#include "ZAVModkitCommandSet.h"

#include "ZAVLogger.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdSetBaudRate = 0x14;
constexpr uint16_t kCmdGetBaudRate = 0x15;
constexpr uint16_t kCmdSetPushCfg = 0x16;
constexpr uint16_t kCmdGetPushCfg = 0x17;
constexpr uint16_t kCmdPackVersion = 0x26;
constexpr uint16_t kCmdProductPhase = 0x34;
constexpr uint16_t kCmdProductInfo = 0x36;
constexpr uint16_t kCmdUpgradeService = 0x45;

constexpr uint16_t kPushStatus = 0x10;

} // namespace

ZAVModkitCommandSet::ZAVModkitCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                         Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    // The methods below pass only a command id to Request, so the set number must be in the packer
    // before the first call.
    packer->cmdSet = kCmdSet;
}

ZAVModkitCommandSet::~ZAVModkitCommandSet() = default;

void ZAVModkitCommandSet::GetPackVersion(const Callbacks<uint32_t> &callbacks)
{
    // Without this, the data of an earlier SetKwBaudRate or SetProductPhase could go out with a
    // query that has none.
    ClearPayload();
    Request(kCmdPackVersion, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::GetKwBaudRate(const Callbacks<tagKW_BAUD_RATE> &callbacks)
{
    ClearPayload();
    Request(kCmdGetBaudRate, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::GetKwMsPushCfg(const Callbacks<tagKW_MSS_PUSH_CFG_GET> &callbacks)
{
    ClearPayload();
    Request(kCmdGetPushCfg, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::GetProductInfo(const Callbacks<tagPAYLOAD_PRODUCT_INFO> &callbacks)
{
    ClearPayload();
    Request(kCmdProductInfo, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::GetKwUpgradeServiceInfo(const Callbacks<tagPAYLOAD_UPGRADE_SERVICE_INFO> &callbacks)
{
    ClearPayload();
    Request(kCmdUpgradeService, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::SetProductPhase(const uint8_t &phase, const Callbacks<int> &callbacks)
{
    SetPayloadByte(phase);
    Request(kCmdProductPhase, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::SetKwBaudRate(const tagKW_BAUD_RATE &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdSetBaudRate, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::SetKwMssPushCfg(const tagKW_MSS_PUSH_CFG_SET &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdSetPushCfg, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVModkitCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push || push->cmdId != kPushStatus)
        return;
    ZAVWireReader reader(push->payload);
    PUSH_KW_STATUS status;
    // The record holds no defined values until ReadRecord succeeds, so a payload under 64 bytes
    // has to leave before the emit.
    if (!reader.ReadRecord(status)) {
        ZAV_LOG(Warning) << "status push too short | bytes: " << push->payload.size() << " of "
                         << sizeof(PUSH_KW_STATUS);
        return;
    }
    emit PushKwStatus(push->sender, status);
}
