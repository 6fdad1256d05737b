/*
 * Turns each call into one request of command set 0x07: the payload is cleared or filled first,
 * then Request gets the command number, the return-code size, the caller's callbacks, the tries
 * and the time-out. The constructor fixes the frame version and the set number once, so the
 * methods name only the command. Results come back through the callbacks alone, and incoming
 * pushes are dropped.
 */
#include "ZAVWifiCommandSet.h"

namespace {

// Shared by the commands here except the two region-code writes, whose callers pass their own
// tries and time-out.
constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kReturnCodeSize = 1;

} // namespace

ZAVWifiCommandSet::ZAVWifiCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                     Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVWifiCommandSet::~ZAVWifiCommandSet() = default;

void ZAVWifiCommandSet::Cmd07(const Callbacks<std::vector<char>> &callbacks)
{
    ClearPayload();
    Request(0x07, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::Cmd08(const std::vector<char> &request, const Callbacks<int> &callbacks)
{
    SetPayloadBytes(request);
    Request(0x08, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::Cmd0B(const std::vector<char> &request, const Callbacks<int> &callbacks)
{
    SetPayloadBytes(request);
    Request(0x0B, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::Cmd0C(const Callbacks<std::vector<char>> &callbacks)
{
    ClearPayload();
    Request(0x0C, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::Cmd0D(const std::vector<char> &request, const Callbacks<int> &callbacks)
{
    SetPayloadBytes(request);
    Request(0x0D, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::Cmd0E(const Callbacks<std::vector<char>> &callbacks)
{
    ClearPayload();
    Request(0x0E, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::Cmd0F(const Callbacks<int> &callbacks)
{
    ClearPayload();
    Request(0x0F, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::Cmd15(const Callbacks<int> &callbacks)
{
    ClearPayload();
    Request(0x15, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::SetNewCountryCode(const tagWIFI_SET_NEW_COUNTRY_CODE &request,
                                          const Callbacks<uint8_t> &callbacks, int tries, int timeoutMs)
{
    // Three bytes go out: Make turns "US" into 'U', 'S', 0 and cuts a longer text to its first
    // three characters.
    SetPayloadRecord(request);
    Request(0x18, kReturnCodeSize, callbacks, tries, timeoutMs);
}

void ZAVWifiCommandSet::GetCountryCode(const Callbacks<tagGET_COUNTRY_CODE> &callbacks)
{
    ClearPayload();
    // A reply of the return code alone arrives as an all-zero record, so the caller must be ready
    // for an empty Text().
    Request(0x19, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::SetCountryCode(const tagWIFI_SET_COUNTRY_CODE &request, const Callbacks<uint8_t> &callbacks,
                                       int tries, int timeoutMs)
{
    // Ten bytes go out: for "US" they are U S 0 0, U S 0 0, 1, 0.
    SetPayloadRecord(request);
    Request(0x30, kReturnCodeSize, callbacks, tries, timeoutMs);
}

void ZAVWifiCommandSet::GetCurMode(const Callbacks<tagWIFI_CUR_MODE> &callbacks)
{
    ClearPayload();
    Request(0xFF, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVWifiCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker>)
{
}
