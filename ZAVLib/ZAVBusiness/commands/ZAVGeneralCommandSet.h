#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVGeneralRecords.h"
#include "ZAVGeneralRequests.h"

#include <QByteArray>
#include <vector>

// The general commands (command set 0x00) of any module over V1 frames: one method per device
// command. A request method fills the payload, binds the typed reply to the caller's callbacks
// and files the request; the reply, the device's error code or the time-out comes back through
// exactly one of the callbacks, never as a return value. Methods that take tries and a time-out
// pass them through unchanged; the others use 5 tries of 800 ms (Cmd34: 3 of 3000 ms).
//
// The set keeps nothing of a request: it may be destroyed while its requests are pending.
class ZAV_EXPORT ZAVGeneralCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x00;
    static constexpr int kTries = 5;
    static constexpr int kTimeoutMs = 800;

    ZAVGeneralCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVGeneralCommandSet() override;

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

    // Identification and status.
    void GetDeviceVersion(const Callbacks<tagDEVICE_VERSION_INFO> &callbacks, int tries, int timeoutMs);
    void GetDeviceVersion2(const Callbacks<tagDEVICE_VERSION_INFO2> &callbacks);
    void GetDeviceVersionNoCallback(uint8_t byte);
    void GetDeviceVersionNoAck();
    void GetDeviceStatus(const tagGET_DEVICE_STATUS &request, const Callbacks<tagDEVICE_STATUS_ACK> &callbacks,
                         int tries, int timeoutMs);
    void GetDeviceHardwareVersion(const tagGET_DEVICE_HARDWARE_VERSION &request,
                                  const Callbacks<tagDEVICE_HARDWARE_VERSION> &callbacks);
    void GetGeneralSnInfo(const Callbacks<tagGENERAL_SN_INFO> &callbacks);
    void GetGeneralSnEnc(const Callbacks<tagGENERAL_SN_ENC> &callbacks);
    void GetPowerLevel(const tagGET_POWER_LEVEL &request, const Callbacks<tagGetPowerLevelRsp> &callbacks, int tries,
                       int timeoutMs);
    void GetFirmPackVersionInfo(const tagGET_FIRM_PACK_VERSION_INFO &request,
                                const Callbacks<tagRequestCFGCmdAck2> &callbacks, int tries, int timeoutMs);
    void QueryProductInfo(uint8_t byte, const Callbacks<std::vector<char>> &callbacks);
    void GetPackVersion(const tagGET_PACK_VERSION &request, const Callbacks<tagGET_PACK_VERSION_ACK> &callbacks);
    void GetBatteryInfo(const Callbacks<uint8_t> &callbacks);
    void GetRndisStatus(const Callbacks<tagGET_RNDIS_STATUS_ACK> &callbacks, int tries, int timeoutMs);
    void GetIsOpportuneToDoSpecificActions(
        const tagGET_IS_OPPORTUNE &request,
        const Callbacks<zav_general_get_is_opportune_to_do_specific_actions_rsp> &callbacks, int tries,
        int timeoutMs);
    void GetMetaData(const tagGET_META_DATA &request, const Callbacks<tagMETA_DATA_Ack> &callbacks);
    // Raw reply without return code: every byte of the payload.
    void GetDeviceAttribute(const Callbacks<std::vector<char>> &callbacks);

    // Device settings and reboot.
    void DoDeviceReboot(const tagDEVICE_REBOOT &request, const Callbacks<int> &callbacks, int tries, int timeoutMs);
    void SetSystemMode(const tagSYSTEM_MODE &request, const Callbacks<std::vector<char>> &callbacks, int tries,
                       int timeoutMs);
    void SetDateTimeToDevice(const tagDATE_TIME &request, const Callbacks<int> &callbacks);
    void SetDateTimeToDeviceEx(const tagDATE_TIME_EX &request, const Callbacks<int> &callbacks);
    // 1 switches the device's file server on, 0 off.
    void DoFtpSwitchCmd(uint8_t on, const Callbacks<uint8_t> &callbacks);
    void SetPackVersion(const tagSET_PACK_VERSION &request, const Callbacks<int> &callbacks);
    void SetCountryCode(const tagSET_COUNTRY_CODE &request, const Callbacks<int> &callbacks, int tries,
                        int timeoutMs);
    void SetRndisStatus(const tagSET_RNDIS_STATUS &request, const Callbacks<int> &callbacks, int tries,
                        int timeoutMs);
    void DataComplianceClean(const tagDATA_COMPLIANCE_CLEAN &request, const Callbacks<std::vector<char>> &callbacks,
                             int tries, int timeoutMs);

    // Other commands.
    // Raw reply without return code.
    void Ping(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks, int tries,
              int timeoutMs);
    void AckPing(const std::vector<char> &payload, uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber);
    void Cmd05(const std::vector<char> &payload, const Callbacks<uint8_t> &callbacks);
    void Cmd06(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks);
    void Cmd0ENoCallback();
    void Cmd34(const std::vector<char> &payload, const Callbacks<int8_t> &callbacks);
    void AckAuth(uint16_t value, uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber);
    void IndustrialSecurityAuth(const QByteArray &payload, const Callbacks<int> &callbacks, int tries, int timeoutMs);
    void AckIndustrialSecurityConfig(const std::vector<char> &payload, uint8_t deviceType, uint8_t deviceIndex,
                                     uint32_t seqNumber);
    void Cmd50(const tagCMD50_REQUEST &request, const Callbacks<uint8_t> &callbacks);
    void AckPayloadChanged(uint32_t seqNumber, std::vector<char> payload);
    void CmdE1(const tagCMDE1_REQUEST &request, const Callbacks<tagZAV_AMT_TASK_GENERATE_AUTH_MSG_ACK> &callbacks);
    void CmdE2(const tagCMDE2_REQUEST &request, const Callbacks<int> &callbacks);
    void CmdF4(const std::vector<char> &payload, const Callbacks<uint32_t> &callbacks);
    void CmdF4Ex(const std::vector<char> &payload, const Callbacks<int> &callbacks);
    void CmdFE(const std::vector<char> &payload, const Callbacks<char> &callbacks, int tries, int timeoutMs);

private:
    // An ack addressed to the module that sent the push; the set's receiver is put back after.
    void AckTo(uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber, uint16_t cmdId);
};
