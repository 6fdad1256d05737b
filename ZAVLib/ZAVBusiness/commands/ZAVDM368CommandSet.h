#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"

#include <array>
#include <cstdint>
#include <memory>

// The setup state of a remote controller's video processor: three bytes behind the return code.
// The host gives the first two no meaning; the third is 1 once the controller has finished
// setting up.
using DM368_SETUP_STATUS = std::array<uint8_t, 3>;
static_assert(sizeof(DM368_SETUP_STATUS) == 3, "wire size");

// Command set 0x08 as the service uses it while it identifies a device: one command, always V1
// frames. The device's pushes of this set mean nothing to the host and are dropped.
//
// The set keeps nothing of a request: it may be destroyed as soon as GetSetupStatus returns, and
// the outcome still arrives (hook permitting) through exactly one of the callbacks.
class ZAV_EXPORT ZAVDM368CommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x08;
    static constexpr uint16_t kCmdSetupStatus = 0x02;

    ZAVDM368CommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVDM368CommandSet() override;

    // Asks whether the controller has finished setting up; request is the one payload byte (the
    // service sends 0x77).
    void GetSetupStatus(uint8_t request, const Callbacks<DM368_SETUP_STATUS> &callbacks, int tries, int timeoutMs);

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;
};
