#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVPerceiveRecords.h"

#include <memory>
#include <vector>

// The perception processor's command set (0x24, always V1 frames): vision calibration file
// blocks written one at a time, and the distance test, whose end arrives as push 0x24.
//
// WriteData returns at once and ends later in at most one of the caller's callbacks (5 tries of
// 800 ms); the set may be destroyed as soon as it returns.
class ZAV_EXPORT ZAVPerceiveCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x24;

    ZAVPerceiveCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVPerceiveCommandSet() override;

    // One calibration block (12-byte header, then at most 900 file bytes), sent as given.
    void WriteData(const std::vector<char> &block, const Callbacks<PERCEIVE_WRITE_RSP> &callbacks);   // 0x55
    // Written once with no reply awaited; the result comes as the distance-test push.
    void DoDistanceTest();                                                                            // 0x25

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // Raised only with true: the processor reports the end of the distance test.
    void sigDistanceTestResult(bool finished);
};
