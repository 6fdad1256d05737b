#pragma once
#include "Callbacks.h"
#include "ZAVBatteryRecords.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"

#include <memory>

// The battery's command set (0x0D, always V1 frames): the battery's charge, dynamic and static
// records, and the power station's ports and machine information. It follows no pushes. Every
// reply leads with a one-byte return code.
//
// Every method returns at once and ends later in at most one of the caller's callbacks (5 tries
// of 800 ms unless the caller gives them); the set may be destroyed as soon as a method returns.
class ZAV_EXPORT ZAVBatteryCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x0D;

    ZAVBatteryCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVBatteryCommandSet() override;

    void GetBatteryInfo(const tagBATTERY_INFO_REQ &request, const Callbacks<tagBATTERY_KY_INFO_ACK> &callbacks); // 0x02
    void GetBatteryKyDynamicInfo(const tagBATTERY_INFO_REQ &request,
                                 const Callbacks<tagBATTERY_KY_DYNAMIC_INFO_ACK> &callbacks);                   // 0x02
    void GetPowerKyDynamicInfo(const tagBATTERY_INFO_REQ &request,
                               const Callbacks<tagPOWER_KY_DYNAMIC_INFO_ACK> &callbacks);                       // 0x82
    void GetBatteryStaticInfo(const tagBATTERY_STATIC_INFO_REQ &request,
                              const Callbacks<tagBATTERY_STATIC_INFO_ACK> &callbacks);                          // 0x81
    // Ack type 1, with the caller's tries and time-out.
    void GetBatteryInfo2(const tagBATTERY_INFO_REQ &request, const Callbacks<tagBATTERY_KY_INFO_ACK> &callbacks,
                         int tries, int timeoutMs);                                                             // 0x02
    void GetBatteryKyStaticInfo(const tagBATTERY_STATIC_INFO_REQ &request,
                                const Callbacks<tagBATTERY_KY_STATIC_INFO_ACK> &callbacks);                     // 0x01

    // Nothing the battery or power station sends unasked means anything to the host.
    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;
};
