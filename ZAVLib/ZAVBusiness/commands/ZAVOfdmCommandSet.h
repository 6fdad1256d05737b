#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVOfdmRecords.h"

#include <cstdint>
#include <memory>

// The image link's command set (0x09, always V1 frames): a frequency scan and the switch of the
// link's SDR role mode; the link's report of a changed role mode as a signal.
//
// Every method returns at once and ends later in at most one of the caller's callbacks; the set
// may be destroyed as soon as a method returns.
class ZAV_EXPORT ZAVOfdmCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x09;

    ZAVOfdmCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVOfdmCommandSet() override;

    // The reply carries no return code: it is the record. Sent with one try of 30 s.
    void ScanFreq(const tagAMT_SCAN_FREQ_REQ &request, const Callbacks<tagAMT_SCAN_FREQ_ACK> &callbacks);   // 0x2C
    // The mode goes out as one byte; the caller gives tries and time-out.
    void SetSdrMode(ZAV_SDR_ROLE_MODE mode, const Callbacks<int> &callbacks, int tries, int timeoutMs);       // 0x44

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // Listeners connect by the text "PushSdrRoleMode(ZAV_SDR_ROLE_MODE)": keep type and name.
    void PushSdrRoleMode(ZAV_SDR_ROLE_MODE mode);
};
