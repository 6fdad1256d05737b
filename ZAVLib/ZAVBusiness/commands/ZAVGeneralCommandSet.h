#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVGeneralRecords.h"
#include "ZAVGeneralRequests.h"
#include "ZAVUpgradeRequests.h"

#include <QByteArray>
#include <memory>
#include <vector>

// The general commands (command set 0x00) of any module over V1 frames: one method per device
// command. A request method fills the payload, binds the typed reply to the caller's callbacks
// and files the request; the reply, the device's error code or the time-out comes back through
// exactly one of the callbacks, never as a return value. Methods that take tries and a time-out
// pass them through unchanged; the others use 5 tries of 800 ms (Cmd34: 3 of 3000 ms).
//
// The set keeps nothing of a request: it may be destroyed while its requests are pending.
//
// Pushes of command set 0x00 addressed to the host become the Push signals below, emitted on the
// set's thread; the set answers a ping itself (before PushPing is emitted) and leaves every other
// acknowledgement to the listener, through the Ack methods.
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
    void GetDeviceAttribute(const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs);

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

    // Firmware upgrade, V1 steps.
    void DoEnterUpgradeMode2(const tagENTER_UPGRADE_MODE &request,
                             const Callbacks<tagENTER_UPGRADE_MODE_ACK> &callbacks, int tries, int timeoutMs);
    void DoEnterUpgradeMode(const tagENTER_UPGRADE_MODE &request, const Callbacks<uint8_t> &callbacks, int tries,
                            int timeoutMs);
    void DoUpgradePrepare2(const tagUPGRADE_PREPARE &request, const Callbacks<std::vector<char>> &callbacks, int tries,
                           int timeoutMs);
    void DoUpgradePrepare(const tagUPGRADE_PREPARE &request, const Callbacks<uint16_t> &callbacks, int tries,
                          int timeoutMs);
    // One firmware data block, as it comes.
    void DoUpgradeDataTransmission(const QByteArray &block, const Callbacks<uint32_t> &callbacks, int tries,
                                   int timeoutMs);
    void DoUpgradeDataTransmissionNoAck(const QByteArray &block);
    void DoUpgradeVerify(const tagUPGRADE_VERIFY &request, const Callbacks<int> &callbacks, int tries, int timeoutMs);
    void AckConsistenryUpgradeReq(uint16_t seqNumber, const tagCONSISTENCY_UPGRADE_RESULT &result);
    // Every user sends UCT_StopPush (4) to end the module's status pushes.
    void DoSendUpgradeCtrlCmd(uint8_t controlType, const Callbacks<int> &callbacks);

    // Firmware upgrade, register protocol. The register acks leave from the endpoint the device
    // addressed and go back to the module that pushed; the set's endpoints are the same after.
    void AckDeviceRegister(std::shared_ptr<ZAVCmdPacker> push);
    void AckTransferRegister(std::shared_ptr<ZAVCmdPacker> push);
    void EnterUpgrade(const tagENTER_UPGRADE &request, const Callbacks<std::vector<char>> &callbacks, int tries,
                      int timeoutMs);
    void NegotiateUpgradeInfo(const tagNEGOTIATE_UPGRADE_INFO &request, const Callbacks<std::vector<char>> &callbacks,
                              int tries, int timeoutMs);
    void StartUpgrade(const tagSTART_UPGRADE &request, const Callbacks<std::vector<char>> &callbacks, int tries,
                      int timeoutMs);
    void SendUpgradeAction(const tagUPGRADE_ACTION &request, const Callbacks<int> &callbacks, int tries, int timeoutMs);

    // General file transfer (command 0x2A). The methods put the sub-command byte (upload start
    // 0x01, block 0x02, file check 0x03, lost-list block 0x04) before the caller's bytes; the
    // downloader's and the lister's vectors carry their own (0x08, 0x06, 0x09).
    void DoRequestReceiveFile(const std::vector<char> &request, const Callbacks<tagFILE_TRANSFER_PARAM> &callbacks,
                              int tries, int timeoutMs);
    void DoFileDataTransfer(const std::vector<char> &block, const Callbacks<uint32_t> &callbacks);
    void Cmd2A(const std::vector<char> &block, const Callbacks<tagTRANSFER_DATA_ACK> &callbacks, int tries,
               int timeoutMs);
    // Blocks written once, without a pending entry: the engine neither times nor resends them.
    void SendFileData(const std::vector<char> &block);
    void SendFileDataByLostList(const std::vector<char> &block);
    // A window of lost-list blocks as one raw write of one frame per block, each with a fresh
    // sequence number in block order.
    void SendFileDataBatch(const std::vector<std::vector<char>> &blocks);
    void DoFileCheck(const std::vector<char> &check, const Callbacks<int> &callbacks);
    void Cmd2ANoAck();
    void DoRequestSendFile(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);
    void DoRequestFileList(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);
    void DoRequestStopSend(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);
    // Acks of the downloader, carrying its vector unchanged; the lost list goes with number 0.
    void AckFileReceiveReq(uint32_t seqNumber, std::vector<char> payload);
    void AckGeneralFileTransfer(uint32_t seqNumber, std::vector<char> payload);
    void SendAckLostList(std::vector<char> payload);

    // Log export and file fetch.
    void LogExportStart(const tagLOG_EXPORT_START &request, const Callbacks<tagLOG_EXPORT_START_ACK> &callbacks,
                        int tries, int timeoutMs);
    void LogExportStartCommon(const tagLOG_EXPORT_START_COMMON &request,
                              const Callbacks<tagLOG_EXPORT_START_ACK_COMMON> &callbacks, int tries, int timeoutMs);
    void SendFileTransferHeartbeat(const tagFILE_TRANSFER_HEARTBEAT &request);
    // The file's data then arrives as PushJkqFile.
    void GetFileInfoReq(const std::vector<char> &request, const Callbacks<uint8_t> &callbacks);
    void GetFileList(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);

signals:
    // Sequence number (low 16 bits), sender, receiver, payload; already answered.
    void PushPing(uint16_t seqNumber, MODULE_ID sender, MODULE_ID receiver, std::vector<char> payload);
    // Sender type and index, receiver type and index (low 8 bits each), the extension byte (0 on
    // V1), then the push payload.
    void PushFirmwareUpgradeStatus(std::vector<char> status);
    void PushUpgradeRebootStatus(RebootNotification2 notification);
    // Kind 1, 2 or 6 as the device asked, 0 for anything else.
    void PushConsistenryUpgradeReq(uint8_t kind, uint32_t seqNumber, MODULE_ID sender, MODULE_ID receiver);
    // Never emitted.
    void PushFcLog(std::vector<char> payload);
    // Sender type and index (low 8 bits each).
    void PushAuth(uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber);
    // Never emitted; part of the set's declared interface.
    void DoShellGetVersion(Callbacks<DEVICE_VERSION_INFO> callbacks, uint32_t first = 10, uint32_t second = 200);
    // File data that follows GetFileInfoReq.
    void PushJkqFile(std::vector<char> data);
    // The received packers themselves: the listener reads any field and may keep them.
    void PushDeviceRegister(std::shared_ptr<ZAVCmdPacker> packer);
    void PushTransferRegister(std::shared_ptr<ZAVCmdPacker> packer);
    void PushIndustrialSecurityConfig(std::shared_ptr<ZAVCmdPacker> packer);
    void PushPayloadChanged(std::vector<char> payload, MODULE_ID sender, MODULE_ID receiver, uint32_t seqNumber);
    void PushDataReportInfo(std::vector<char> payload, uint32_t seqNumber);
    // Reached only through a connection of the engine's DataTransferArrive to OnCommandArrival:
    // the engine routes unmatched 0x2A frames to the file transfer, not to the command sets.
    void PushGeneralFileTransfer(std::vector<char> payload, MODULE_ID sender, MODULE_ID receiver, uint32_t seqNumber);

private:
    // An ack addressed to the module that sent the push (that ack only).
    void AckTo(uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber, uint16_t cmdId);
    // The payload of a 0x2A frame: its sub-command byte, then the caller's bytes.
    void SetSubCommand(uint8_t subCommand, const std::vector<char> &bytes);
    // Both endpoints swapped for the one ack of a register push.
    void AckRegister(const std::shared_ptr<ZAVCmdPacker> &push, uint16_t cmdId);
};
