#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"

#include <cstdint>
#include <memory>

// The health system's command set (0x21, always V1 frames): the host subscribes to the device's
// health reports, and every camera-exception entry of a report (push 0x06) raises a signal.
//
// SetSubscriber returns at once and ends later in at most one of the caller's callbacks (5 tries
// of 800 ms); the set may be destroyed as soon as it returns.
class ZAV_EXPORT ZAVHealthSystemCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x21;
    // Entry codes that report a camera exception.
    static constexpr uint32_t kCameraException1 = 0x1C000205;
    static constexpr uint32_t kCameraException2 = 0x1C00020B;

    ZAVHealthSystemCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVHealthSystemCommandSet() override;

    void SetSubscriber(uint8_t value, const Callbacks<int> &callbacks);    // 0x05

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // Once per camera-exception entry of a health report.
    void sigCameraException();
};
