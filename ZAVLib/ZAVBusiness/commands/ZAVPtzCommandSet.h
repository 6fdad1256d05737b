#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVPtzRecords.h"

#include <cstdint>
#include <memory>
#include <vector>

// The gimbal's command set (0x04, always V1 frames): calibration, fine tuning, angle and speed
// control, return to centre, status subscription, control and user parameters, production test
// and default restore; the gimbal's pushes as signals.
//
// Requests send 5 tries of 800 ms and end later in at most one of the caller's callbacks; the
// three commands sent without acknowledgement (0x35, 0x68, 0xF1) report nothing. A user that
// drives the gimbals of several payload positions moves the receiver (SetReceiver) before each
// call; the receiver stays where the last caller put it.
class ZAV_EXPORT ZAVPtzCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x04;

    ZAVPtzCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVPtzCommandSet() override;

    void DoCail(uint8_t cailType, const Callbacks<int> &callbacks);                                          // 0x08
    void DoControlParaCali(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks);   // 0x6A
    void EraseCailData();                                                                                    // 0x35
    void DoFineTurning(const tagPTZ_FINE_TUNING &request, const Callbacks<std::vector<char>> &callbacks);    // 0x07
    void DoGimbalAdjust(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks);      // 0x40
    void DoPtzProductionTest(const std::vector<char> &items);                                                // 0x68
    void Cmd1F(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);             // 0x1F
    void DoRecoverDefaultParams(const Callbacks<int> &callbacks);                                            // 0x13
    void CmdF1(const tagPTZ_CMDF1 &request);                                                                 // 0xF1
    void SubscribePtzStatus(const tagPTZ_SUBSCRIBE_STATUS &request, const Callbacks<int> &callbacks);       // 0x12
    void GetPtzCtrlParam(const std::vector<char> &itemIds, const Callbacks<std::vector<char>> &callbacks);   // 0x32
    void GetPtzUserParam(const std::vector<char> &itemIds, const Callbacks<std::vector<char>> &callbacks);   // 0x10
    void SetPtzAngle(const tagPTZ_SET_ANGLE &request, const Callbacks<int> &callbacks);                     // 0x0A
    void SetPtzSpeed(const tagPTZ_SET_SPEED &request, const Callbacks<int> &callbacks);                     // 0x0C
    void SetPtzCtrlParam(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks);     // 0x31
    void SetPtzUserParam(const std::vector<char> &items, const Callbacks<std::vector<char>> &callbacks);     // 0x0F
    void SetWorkModeAndReturnCenter(const tagPTZ_WORK_MODE &request, const Callbacks<int> &callbacks);      // 0x4C

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    void PushDebugData(std::vector<char> data);                                                       // 0xF2
    void PushLoometAttitude(const MODULE_ID &sender, const LOOMET_ATTITUDE_PUSH &attitude);           // 0x05
    // Only the calibration progress addressed to this set's own endpoint.
    void PushCailProgress(const MODULE_ID &sender, const LOOMET_CAIL_STATUS_PUSH &status);            // 0x30
    void PushUserParam(std::shared_ptr<ZAVCmdPacker> push);                                           // 0x10
    void PushBravikCtrlParam(std::shared_ptr<ZAVCmdPacker> push);                                     // 0x32
    void PushBravik2CailProgress(const MODULE_ID &sender, const BRAVIK2_CAIL_STATUS_PUSH &status);    // 0x08
    void PushGimbalStatus(std::shared_ptr<ZAVCmdPacker> push);                                        // 0x66
    void PushGimbalAdjustStatus(std::shared_ptr<ZAVCmdPacker> push);                                  // 0x6F
    void PushControlParaCaliStatus(std::shared_ptr<ZAVCmdPacker> push);                               // 0x6E

private:
    void Dropped(const ZAVCmdPacker &push, size_t needs) const;
};
