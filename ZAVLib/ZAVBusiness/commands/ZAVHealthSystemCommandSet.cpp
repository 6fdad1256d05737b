#include "ZAVHealthSystemCommandSet.h"

#include "ZAVLogger.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdSubscribe = 0x05;
constexpr uint16_t kPushHealthReport = 0x06;

// A report: a 3-byte header, then entries of a 32-bit code and two further bytes.
constexpr size_t kReportHeader = 3;
constexpr size_t kEntrySize = 6;
constexpr size_t kEntryRest = 2;

} // namespace

ZAVHealthSystemCommandSet::ZAVHealthSystemCommandSet(MODULE_ID sender, MODULE_ID receiver,
                                                     const std::shared_ptr<ZAVCmdIo> &io, Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVHealthSystemCommandSet::~ZAVHealthSystemCommandSet() = default;

void ZAVHealthSystemCommandSet::SetSubscriber(uint8_t value, const Callbacks<int> &callbacks)
{
    SetPayloadByte(value);
    Request(kCmdSubscribe, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVHealthSystemCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push || push->cmdId != kPushHealthReport)
        return;
    const size_t length = push->payload.size();
    // A report shorter than its header holds no entry (the count is never taken from a length
    // below the header, where it would wrap); bytes after the last whole entry are ignored.
    if (length < kReportHeader + kEntrySize) {
        ZAV_LOG(Warning) << "health report holds no entry | bytes: " << length;
        return;
    }
    const size_t entries = (length - kReportHeader) / kEntrySize;
    ZAVWireReader reader(push->payload);
    reader.Skip(kReportHeader);
    for (size_t i = 0; i < entries; ++i) {
        uint32_t code = 0;
        if (!reader.ReadInt(code) || !reader.Skip(kEntryRest))
            break;
        if (code == kCameraException1 || code == kCameraException2)
            emit sigCameraException();
    }
}
