#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVHvRecords.h"

#include <cstdint>
#include <memory>

// The charging hub's command set (29, always V1 frames): the hub's numbered work parameters, read
// and written one at a time (5 tries of 800 ms; replies lead with a one-byte return code). The hub
// pushes nothing the host reads. Each method returns at once and ends later in at most one of the
// caller's callbacks; the set may be destroyed as soon as a method returns.
class ZAVHvCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 29;
    static constexpr int kTries = 5;
    static constexpr int kTimeoutMs = 800;

    ZAVHvCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVHvCommandSet() override;

    void GetWorkParam(uint8_t type, const Callbacks<zav_arg_get_charger_get_work_param_rsp> &callbacks); // 0x82
    void SetWorkParam(uint8_t type, uint32_t value, const Callbacks<int32_t> &callbacks);                 // 0x81

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;
};
