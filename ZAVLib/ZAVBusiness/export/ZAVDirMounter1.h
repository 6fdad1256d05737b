#pragma once
#include "ZAVDirMounter.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include "MODULE_ID.h"

#include <memory>

class ZAVCmdIo;
class ZAVControllerCommandSet;
class ZAVGeneralCommandSet;

// Puts the flight controller into flight-data mode for an export; leaving that mode takes a
// reboot. The mounter owns its command sets: a request still pending when it is destroyed is
// dropped, and so is a delayed answer, so the callback never runs after the mounter is gone.
class ZAV_EXPORT ZAVDirMounter1 : public ZAVDirMounter
{
public:
    // The controller takes a moment to expose its files after it has acknowledged the mode.
    static constexpr int64_t kSettleMs = 500;
    static constexpr int kModeTries = 0;
    static constexpr int kModeTimeoutMs = 1500;
    static constexpr int kRebootTries = 10;
    static constexpr int kRebootTimeoutMs = 200;

    ZAVDirMounter1(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io);
    ~ZAVDirMounter1() override;

    // True once the controller acknowledged the mode and the settle time has passed; false when
    // it refused or did not answer (an export would otherwise list a device that is not ready).
    void Mount(std::function<void(bool)> done) override;
    // True when the controller acknowledged the reboot; false on a refusal or silence.
    void DeMount(std::function<void(bool)> done) override;
    // The controller has acknowledged the mode and the settle time runs.
    bool IsSettling() const { return m_settle && m_settle->IsActive(); }

private:
    ZAVLifeToken m_life;    // first member built, last destroyed: watched by the command sets' hook
    std::shared_ptr<ZAVGeneralCommandSet> m_general;
    std::shared_ptr<ZAVControllerCommandSet> m_controller;
    std::unique_ptr<ZAVTimer> m_settle;
};
