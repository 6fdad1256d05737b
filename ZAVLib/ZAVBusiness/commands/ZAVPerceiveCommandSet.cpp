/*
 * Sends calibration blocks to the perception processor and runs its distance test. WriteData is an
 * ordinary request whose reply reaches the callbacks, while DoDistanceTest only sends; its end
 * comes back separately through PushDataArrival, tied to the request by the shared kind value
 * alone.
 */
#include "ZAVPerceiveCommandSet.h"

#include "ZAVLogger.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdDistanceTest = 0x25;
constexpr uint16_t kCmdWriteData = 0x55;
constexpr uint16_t kPushDistanceTest = 0x24;

constexpr size_t kDistanceTestRequest = 117;
// The request's first byte; the push that ends the test repeats it as a 32-bit value.
constexpr uint8_t kDistanceTestKind = 0x21;

} // namespace

ZAVPerceiveCommandSet::ZAVPerceiveCommandSet(MODULE_ID sender, MODULE_ID receiver,
                                             const std::shared_ptr<ZAVCmdIo> &io, Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVPerceiveCommandSet::~ZAVPerceiveCommandSet() = default;

void ZAVPerceiveCommandSet::WriteData(const std::vector<char> &block, const Callbacks<PERCEIVE_WRITE_RSP> &callbacks)
{
    SetPayloadBytes(block);
    Request(kCmdWriteData, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVPerceiveCommandSet::DoDistanceTest()
{
    // Only byte 0 is set below; the other 116 go out as zero.
    std::vector<char> request(kDistanceTestRequest, 0);
    request[0] = static_cast<char>(kDistanceTestKind);
    SetPayloadBytes(request);
    SendNoAck(kCmdDistanceTest);
}

void ZAVPerceiveCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push || push->cmdId != kPushDistanceTest)
        return;
    ZAVWireReader reader(push->payload);
    uint32_t kind = 0;
    if (!reader.ReadInt(kind)) {
        ZAV_LOG(Warning) << "distance-test push too short | bytes: " << push->payload.size() << " of 4";
        return;
    }
    // The whole 32-bit value must match: 0x121 shares the low byte but raises nothing. Another
    // kind is ignored without a log line.
    if (kind == kDistanceTestKind)
        emit sigDistanceTestResult(true);
}
