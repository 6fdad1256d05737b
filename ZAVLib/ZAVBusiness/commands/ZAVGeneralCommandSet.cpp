#include "ZAVGeneralCommandSet.h"

namespace {

// Return-code sizes: one byte for every typed reply of the set, none for the ping and the
// attribute query.
constexpr unsigned int kCode = 1;
constexpr unsigned int kNoCode = 0;

} // namespace

ZAVGeneralCommandSet::ZAVGeneralCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                           Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
}

ZAVGeneralCommandSet::~ZAVGeneralCommandSet() = default;

void ZAVGeneralCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker>)
{
    // The general set turns no push into a signal yet; each arrives here and is dropped.
}

// --- identification and status ----------------------------------------------------------------

void ZAVGeneralCommandSet::GetDeviceVersion(const Callbacks<tagDEVICE_VERSION_INFO> &callbacks, int tries,
                                            int timeoutMs)
{
    ClearPayload();
    Request(0x01, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceVersion2(const Callbacks<tagDEVICE_VERSION_INFO2> &callbacks)
{
    ClearPayload();
    Request(0x01, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceVersionNoCallback(uint8_t byte)
{
    SetPayloadByte(byte);
    SendRequestNoCallback(0x01);
}

void ZAVGeneralCommandSet::GetDeviceVersionNoAck()
{
    ClearPayload();
    SendNoAck(0x01);
}

void ZAVGeneralCommandSet::GetDeviceStatus(const tagGET_DEVICE_STATUS &request,
                                           const Callbacks<tagDEVICE_STATUS_ACK> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x0C, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceHardwareVersion(const tagGET_DEVICE_HARDWARE_VERSION &request,
                                                    const Callbacks<tagDEVICE_HARDWARE_VERSION> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x0D, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetGeneralSnInfo(const Callbacks<tagGENERAL_SN_INFO> &callbacks)
{
    SetPayloadByte(0x01);
    Request(0x30, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetGeneralSnEnc(const Callbacks<tagGENERAL_SN_ENC> &callbacks)
{
    SetPayloadByte(0x02);
    Request(0x30, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetPowerLevel(const tagGET_POWER_LEVEL &request,
                                         const Callbacks<tagGetPowerLevelRsp> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x44, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetFirmPackVersionInfo(const tagGET_FIRM_PACK_VERSION_INFO &request,
                                                  const Callbacks<tagRequestCFGCmdAck2> &callbacks, int tries,
                                                  int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x4F, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::QueryProductInfo(uint8_t byte, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadByte(byte);
    Request(0x51, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetPackVersion(const tagGET_PACK_VERSION &request,
                                          const Callbacks<tagGET_PACK_VERSION_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x62, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetBatteryInfo(const Callbacks<uint8_t> &callbacks)
{
    SetPayloadByte(0x01);
    Request(0x78, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetRndisStatus(const Callbacks<tagGET_RNDIS_STATUS_ACK> &callbacks, int tries,
                                          int timeoutMs)
{
    ClearPayload();
    Request(0x90, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetIsOpportuneToDoSpecificActions(
    const tagGET_IS_OPPORTUNE &request,
    const Callbacks<zav_general_get_is_opportune_to_do_specific_actions_rsp> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0xB4, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::GetMetaData(const tagGET_META_DATA &request, const Callbacks<tagMETA_DATA_Ack> &callbacks)
{
    SetPayloadRecord(request);
    Request(0xF8, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::GetDeviceAttribute(const Callbacks<std::vector<char>> &callbacks)
{
    ClearPayload();
    Request(0xFF, kNoCode, callbacks, kTries, kTimeoutMs);
}

// --- device settings and reboot -------------------------------------------------------------

void ZAVGeneralCommandSet::DoDeviceReboot(const tagDEVICE_REBOOT &request, const Callbacks<int> &callbacks, int tries,
                                          int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x0B, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SetSystemMode(const tagSYSTEM_MODE &request, const Callbacks<std::vector<char>> &callbacks,
                                         int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x44, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SetDateTimeToDevice(const tagDATE_TIME &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x4A, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::SetDateTimeToDeviceEx(const tagDATE_TIME_EX &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x4A, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::DoFtpSwitchCmd(uint8_t on, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadByte(on);
    Request(0x5B, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::SetPackVersion(const tagSET_PACK_VERSION &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x61, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::SetCountryCode(const tagSET_COUNTRY_CODE &request, const Callbacks<int> &callbacks,
                                          int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x63, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::SetRndisStatus(const tagSET_RNDIS_STATUS &request, const Callbacks<int> &callbacks,
                                          int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0x91, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::DataComplianceClean(const tagDATA_COMPLIANCE_CLEAN &request,
                                               const Callbacks<std::vector<char>> &callbacks, int tries, int timeoutMs)
{
    SetPayloadRecord(request);
    Request(0xE3, kCode, callbacks, tries, timeoutMs);
}

// --- other commands ---------------------------------------------------------------------------

void ZAVGeneralCommandSet::Ping(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks,
                                int tries, int timeoutMs)
{
    SetPayloadBytes(payload);
    Request(0x00, kNoCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::AckPing(const std::vector<char> &payload, uint8_t deviceType, uint8_t deviceIndex,
                                   uint32_t seqNumber)
{
    SetPayloadBytes(payload);
    AckTo(deviceType, deviceIndex, seqNumber, 0x00);
}

void ZAVGeneralCommandSet::Cmd05(const std::vector<char> &payload, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0x05, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::Cmd06(const std::vector<char> &payload, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0x06, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::Cmd0ENoCallback()
{
    ClearPayload();
    SendRequestNoCallback(0x0E);
}

void ZAVGeneralCommandSet::Cmd34(const std::vector<char> &payload, const Callbacks<int8_t> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0x34, kCode, callbacks, 3, 3000);
}

void ZAVGeneralCommandSet::AckAuth(uint16_t value, uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber)
{
    const uint8_t ack[4] = {0, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8), 0};
    SetPayloadBytes(ack, sizeof(ack));
    AckTo(deviceType, deviceIndex, seqNumber, 0x35);
}

void ZAVGeneralCommandSet::IndustrialSecurityAuth(const QByteArray &payload, const Callbacks<int> &callbacks, int tries,
                                                  int timeoutMs)
{
    SetPayloadBytes(payload.constData(), static_cast<size_t>(payload.size()));
    Request(0x37, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::AckIndustrialSecurityConfig(const std::vector<char> &payload, uint8_t deviceType,
                                                       uint8_t deviceIndex, uint32_t seqNumber)
{
    SetPayloadBytes(payload);
    AckTo(deviceType, deviceIndex, seqNumber, 0x37);
}

void ZAVGeneralCommandSet::Cmd50(const tagCMD50_REQUEST &request, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x50, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::AckPayloadChanged(uint32_t seqNumber, std::vector<char> payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    payload.clear();
    SendAck(seqNumber, 0x87);
}

void ZAVGeneralCommandSet::CmdE1(const tagCMDE1_REQUEST &request,
                                 const Callbacks<tagZAV_AMT_TASK_GENERATE_AUTH_MSG_ACK> &callbacks)
{
    SetPayloadRecord(request);
    Request(0xE1, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::CmdE2(const tagCMDE2_REQUEST &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0xE2, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::CmdF4(const std::vector<char> &payload, const Callbacks<uint32_t> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0xF4, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::CmdF4Ex(const std::vector<char> &payload, const Callbacks<int> &callbacks)
{
    SetPayloadBytes(payload);
    Request(0xF4, kCode, callbacks, kTries, kTimeoutMs);
}

void ZAVGeneralCommandSet::CmdFE(const std::vector<char> &payload, const Callbacks<char> &callbacks, int tries,
                                 int timeoutMs)
{
    SetPayloadBytes(payload);
    Request(0xFE, kCode, callbacks, tries, timeoutMs);
}

void ZAVGeneralCommandSet::AckTo(uint8_t deviceType, uint8_t deviceIndex, uint32_t seqNumber, uint16_t cmdId)
{
    const MODULE_ID kept = packer->receiver;
    packer->receiver = MODULE_ID(deviceType, deviceIndex);
    SendAck(seqNumber, cmdId);
    packer->receiver = kept;
}
