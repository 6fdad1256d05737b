/*
 * Sends the image link's scan and role-mode requests and reports the link's role-mode push as a
 * signal. Both requests fill the base class's payload first and then call Request, which has no
 * payload argument of its own. A mode is narrowed to one byte on the way out and widened from a
 * signed byte on the way in.
 */
#include "ZAVOfdmCommandSet.h"

#include "ZAVLogger.h"

namespace {

constexpr uint16_t kCmdScanFreq = 0x2C;
constexpr uint16_t kCmdSetSdrMode = 0x44;
constexpr uint16_t kPushSdrRoleMode = 0x43;

// A scan takes the radio a long while: one try, 30 s. Its reply is the bare record.
constexpr int kScanTries = 1;
constexpr int kScanTimeoutMs = 30000;
constexpr unsigned int kScanCodeSize = 0;
constexpr unsigned int kModeCodeSize = 1;

} // namespace

ZAVOfdmCommandSet::ZAVOfdmCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                     Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
    // Qt needs the type registered by name before a queued connection can carry it; the static
    // local does this once, whichever instance is built first.
    static const int registered = qRegisterMetaType<ZAV_SDR_ROLE_MODE>("ZAV_SDR_ROLE_MODE");
    Q_UNUSED(registered);
}

ZAVOfdmCommandSet::~ZAVOfdmCommandSet() = default;

void ZAVOfdmCommandSet::ScanFreq(const tagAMT_SCAN_FREQ_REQ &request, const Callbacks<tagAMT_SCAN_FREQ_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(kCmdScanFreq, kScanCodeSize, callbacks, kScanTries, kScanTimeoutMs);
}

void ZAVOfdmCommandSet::SetSdrMode(ZAV_SDR_ROLE_MODE mode, const Callbacks<int> &callbacks, int tries, int timeoutMs)
{
    // Keeps the low 8 bits: mode -1 goes out as 0xFF.
    SetPayloadByte(static_cast<uint8_t>(mode));
    Request(kCmdSetSdrMode, kModeCodeSize, callbacks, tries, timeoutMs);
}

void ZAVOfdmCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push || push->cmdId != kPushSdrRoleMode)
        return;
    ZAVWireReader reader(push->payload);
    int8_t mode = 0;
    // One byte is enough, so this fails only on an empty payload, hence the fixed 0 in the log.
    if (!reader.ReadInt(mode)) {
        ZAV_LOG(Warning) << "push too short, dropped | cmd_id: " << push->cmdId << ", bytes: 0, needs: 1";
        return;
    }
    // The byte is signed on the wire: 0xFF is mode -1.
    emit PushSdrRoleMode(static_cast<ZAV_SDR_ROLE_MODE>(mode));
}
