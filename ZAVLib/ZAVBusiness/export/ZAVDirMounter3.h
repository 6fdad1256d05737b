#pragma once
#include "ZAVDirMounter.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"

#include "MODULE_ID.h"

#include <memory>

class ZAVCmdIo;
class ZAVGeneralCommandSet;

// Switches the device's file server on for an export and off again afterwards with one general
// command. A request still pending when the mounter is destroyed is dropped.
class ZAV_EXPORT ZAVDirMounter3 : public ZAVDirMounter
{
public:
    ZAVDirMounter3(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io);
    ~ZAVDirMounter3() override;

    // Both answer true only when the device acknowledged the switch: a refusal or silence is false.
    void Mount(std::function<void(bool)> done) override;
    void DeMount(std::function<void(bool)> done) override;

private:
    void Switch(uint8_t on, std::function<void(bool)> done);

    ZAVLifeToken m_life;
    std::shared_ptr<ZAVGeneralCommandSet> m_general;
};
