#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVRcRecords.h"

#include <cstdint>
#include <memory>
#include <vector>

// The remote controller's command set (0x06, always V1 frames): upgrade role, firmware
// information, control mode, stick calibration and a few commands without a caller; its channel
// and battery pushes as signals. Five commands share the id 0x80 and differ by their payloads.
//
// Every method returns at once and ends later in at most one of the caller's callbacks (5 tries
// of 800 ms); the set may be destroyed as soon as a method returns.
class ZAV_EXPORT ZAVRcCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x06;

    ZAVRcCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVRcCommandSet() override;

    void GetUpgradeRole(const Callbacks<CONTROL_UPGRADE_ROLE_RSP> &callbacks);                     // 0x80
    // Each role goes out as the low byte of its code, in list order.
    void SetUpgradeRole(const std::vector<uint32_t> &roles, const Callbacks<CONTROL_UPGRADE_ROLE_RSP> &callbacks); // 0x80
    void GetDlWorkMode(const Callbacks<tagGET_DL_WORKMODE_ACK> &callbacks);                        // 0x80
    void SetDlWorkMode(uint8_t value, const Callbacks<tagSET_DL_WORKMODE_ACK> &callbacks);         // 0x80
    void SetDlWorkMode2(uint8_t first, uint8_t second, const Callbacks<tagSET_DL_WORKMODE_ACK> &callbacks); // 0x80
    void GetFirmwareInfo(const Callbacks<ZAV_GET_RC_FIRMWARE_INFO_RSP> &callbacks);                // 0x79
    void GetControlMode(const Callbacks<tagGET_CONTROL_MODE_ACK> &callbacks);                      // 0x1A
    void SetControlMode(const tagGET_CONTROL_MODE_ACK &mode, const Callbacks<char> &callbacks);    // 0x19
    // 0 reads the status, 1 or 2 is the current calibration step, 3 ends the calibration.
    void GetCalibrateStatus(uint8_t command, const Callbacks<uint8_t> &callbacks);                 // 0x03
    // The attitude commands' replies carry no return code.
    void GetYtAttitude(const Callbacks<tagGET_YT_ATTITUDE_ACK> &callbacks);                         // 0x00
    void SetYtAttitude(const tagYT_ATTITUDE &attitude, const Callbacks<tagSET_YT_ATTITUDE_ACK> &callbacks); // 0x00
    void Cmd2F(uint8_t value, const Callbacks<char> &callbacks);                                    // 0x2F

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    void PushBatteryInfo(PUSH_RC_BATTERY_INFO info);
    void PushChannelInfo(PUSH_RC_PARAM param);
};
