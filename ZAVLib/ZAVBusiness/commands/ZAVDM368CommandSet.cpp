/*
 * Sends the setup-status query through the base class's request path and drops pushes, with set
 * and protocol fixed at construction.
 */
#include "ZAVDM368CommandSet.h"

namespace {

// The return code leads the reply, so a full one is 1 + 3 = 4 bytes.
constexpr unsigned int kReturnCodeSize = 1;

} // namespace

ZAVDM368CommandSet::ZAVDM368CommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                       Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVDM368CommandSet::~ZAVDM368CommandSet() = default;

void ZAVDM368CommandSet::GetSetupStatus(uint8_t request, const Callbacks<DM368_SETUP_STATUS> &callbacks, int tries,
                                        int timeoutMs)
{
    SetPayloadByte(request);
    Request(kCmdSetupStatus, kReturnCodeSize, callbacks, tries, timeoutMs);
}

void ZAVDM368CommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker>)
{
}
