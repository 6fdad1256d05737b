#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVGeneralRecords.h"
#include "ZAVGeneralRequests.h"
#include "ZAVUpgradeRequests.h"

#include <cstdint>
#include <memory>
#include <vector>

// The general commands (command set 0x00) of modules that speak V3 frames, whose addresses
// carry a 4-bit extension beside device type and index. Each request is the V1 general set's
// request of the same name (same command id, payload, typed reply, tries and time-out), sent as
// a V3 frame; most take the receiver's extension as their first argument, for that frame only: a
// request without one (Ping) goes to extension 0 whatever was sent before.
//
// Pushes: the register handshake (0x81), the transfer register (0x82), the upgrade status (0x42)
// and the general file transfer (0x2A) become signals on the set's thread; every other push,
// the V3 ping included, is dropped without an answer. The two register acks answer the push at
// the push's own extension. The engine hands general-file-transfer frames that answer no request
// to its data-transfer listeners rather than to CommandArrive: a user that wants them as
// PushGeneralFileTransfer connects ZAVCmdIo::DataTransferArrive to OnCommandArrival.
class ZAV_EXPORT ZAVV3GeneralCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x00;

    ZAVV3GeneralCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVV3GeneralCommandSet() override;

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

    // Upload of the general file transfer: one raw write of one frame per block (0x04 and the
    // block), each with a fresh sequence number and none awaiting a reply.
    void SendFileDataBatch(uint8_t extension, const std::vector<std::vector<char>> &blocks);
    // Register-protocol upgrade.
    void StartUpgrade(uint8_t extension, const tagSTART_UPGRADE &request,
                      const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs);
    void EnterUpgrade(uint8_t extension, const tagENTER_UPGRADE &request,
                      const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs);
    void NegotiateUpgradeInfo(uint8_t extension, const tagNEGOTIATE_UPGRADE_INFO &request,
                              const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs);
    // Answers a register push (ack from the endpoint the device addressed, back to the pusher).
    void AckDeviceRegister(const std::shared_ptr<ZAVCmdPacker> &push);
    void AckTransferRegister(const std::shared_ptr<ZAVCmdPacker> &push);
    // Every user sends UCT_StopPush (4).
    void DoSendUpgradeCtrlCmd(uint8_t extension, uint8_t controlType, const Callbacks<int> &callbacks);
    // Log export and versions.
    void LogExportStartCommon(uint8_t extension, const tagLOG_EXPORT_START_COMMON &request,
                              const Callbacks<tagLOG_EXPORT_START_ACK_COMMON> &callbacks, int tries, int timeoutMs);
    void GetFirmPackVersionInfo(uint8_t extension, const tagGET_FIRM_PACK_VERSION_INFO &request,
                                const Callbacks<tagRequestCFGCmdAck2> &callbacks, int tries, int timeoutMs);
    void GetDeviceVersion(uint8_t extension, const Callbacks<tagDEVICE_VERSION_INFO> &callbacks, int tries,
                          int timeoutMs);
    // Link test: no return code, at extension 0.
    void Ping(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks, int tries,
              int timeoutMs);

    // General file transfer (command 0x2A); the sub-command byte leads every payload.
    void DoRequestReceiveFile(uint8_t extension, const std::vector<char> &request,
                              const Callbacks<tagFILE_TRANSFER_PARAM> &callbacks, int tries, int timeoutMs);
    void DoFileDataTransfer(uint8_t extension, const std::vector<char> &block, const Callbacks<uint32_t> &callbacks);
    void SendFileDataByLostList(uint8_t extension, const std::vector<char> &block);
    void DoFileCheck(uint8_t extension, const std::vector<char> &check, const Callbacks<int> &callbacks);
    // The vector carries its own sub-command (0x08, 0x06, 0x09).
    void DoRequestSendFile(uint8_t extension, const std::vector<char> &request,
                           const Callbacks<std::vector<char>> &callbacks);
    void DoRequestFileList(uint8_t extension, const std::vector<char> &request,
                           const Callbacks<std::vector<char>> &callbacks);
    void DoRequestStopSend(uint8_t extension, const std::vector<char> &request,
                           const Callbacks<std::vector<char>> &callbacks);
    // Acks of the downloader, carrying its vector unchanged; the lost list goes with number 0.
    void AckFileReceiveReq(uint8_t extension, uint32_t seqNumber, std::vector<char> payload);
    void AckGeneralFileTransfer(uint8_t extension, uint32_t seqNumber, std::vector<char> payload);
    void SendAckLostList(uint8_t extension, std::vector<char> payload);

signals:
    void PushV3DeviceRegister(std::shared_ptr<ZAVCmdPacker> packer);
    void PushV3TransferRegister(std::shared_ptr<ZAVCmdPacker> packer);
    // Sender type and index, receiver type and index (low 8 bits each), the sender's extension,
    // then the push payload.
    void PushFirmwareUpgradeStatus(std::vector<char> status);
    void PushGeneralFileTransfer(std::vector<char> payload, MODULE_ID sender, MODULE_ID receiver, uint32_t seqNumber);

private:
    // Payload of a sub-command byte and the caller's bytes.
    void SetSubCommand(uint8_t subCommand, const std::vector<char> &bytes);
    // Both endpoints swapped for one ack of a register push, at the push's extension.
    void AckRegister(const std::shared_ptr<ZAVCmdPacker> &push, uint16_t cmdId);
};
