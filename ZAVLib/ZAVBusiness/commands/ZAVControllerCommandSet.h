#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVControllerRecords.h"
#include "ZAVExport.h"

#include <QMetaType>

#include <cstdint>
#include <memory>
#include <vector>

// The flight controller's command set (0x03, always V1 frames): its parameter, push and command
// tables, flight-data (disk) mode, log formatting, parameter reset, controller type and region
// code, plus mission, product and status commands; and its pushes as signals.
//
// Every method returns at once and ends later in at most one of the caller's callbacks (exactly
// one when all three are set and the hook answers true). The set keeps nothing of a request: it
// may be destroyed as soon as a method returns, the engine holding the request with copies of
// the callbacks and of the hook. Receivers are the caller's choice (the controller is (3, 0), its
// application (3, 6), the RTK module (26, 6)); no method changes them.
class ZAV_EXPORT ZAVControllerCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x03;

    ZAVControllerCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVControllerCommandSet() override;

    void GetFlightParameter(const Callbacks<tagDEVICE_FLIGHT_PARAMETER> &callbacks);                // 0x02
    void Cmd06(const tagCMD06_REQUEST &request, const Callbacks<int> &callbacks);                  // 0x06
    void GetFlyLimit(Callbacks<FLY_LIMIT> callbacks);                                               // 0x07
    void Cmd08(const std::vector<char> &request, const Callbacks<int> &callbacks);                 // 0x08
    void GetNoFlyZone(const Callbacks<NOFLY_ZONE> &callbacks);                                      // 0x09
    void GetIntelliBatteryStatus(Callbacks<tagINTELLI_BATTERY_STATUS> callbacks);                   // 0x0A
    void Cmd2A(uint8_t value, const Callbacks<int> &callbacks);                                     // 0x2A
    void Cmd31(const tagCMD31_REQUEST &request, const Callbacks<int> &callbacks);                  // 0x31
    // Flight-data (disk) mode of the addressed module; the callers give tries and time-out.
    void DoEnterFlightDataMode(const Callbacks<int> &callbacks, int tries, int timeoutMs);          // 0x39
    // Formats the log storage; always sends the one byte 1.
    void FormatLogfile(const Callbacks<uint8_t> &callbacks, int tries, int timeoutMs);              // 0x3A
    void Cmd6B(const tagCMD6B_REQUEST &request, const Callbacks<int> &callbacks, int tries);       // 0x6B
    void Cmd6D(const tagCMD6D_REQUEST &request, const Callbacks<uint8_t> &callbacks);              // 0x6D
    void QueryHotPointData(uint8_t value, const Callbacks<tagHotPointData> &callbacks);             // 0x6E
    void SetProductSn(const tagSET_PRODUCT_SN &request, const Callbacks<tagPRODUCT_SN> &callbacks); // 0x70
    void GetProductSn(const Callbacks<tagPRODUCT_SN> &callbacks);                                   // 0x71
    void Cmd72(const Callbacks<int> &callbacks);                                                    // 0x72
    void SetProductId(const tagSET_PRODUCT_ID &request, const Callbacks<tagPRODUCT_ID> &callbacks); // 0x73
    void GetProductId(const Callbacks<tagPRODUCT_ID> &callbacks);                                   // 0x74
    void Cmd80(uint8_t value, const Callbacks<int> &callbacks);                                     // 0x80
    void Cmd82(const tagCMD82_REQUEST &request, const Callbacks<int> &callbacks);                  // 0x82
    void GetWaylineMissionInfo(const Callbacks<tagWAYLINE_MISSION_INFO> &callbacks);                // 0x83
    void Cmd84(const tagCMD84_REQUEST &request, const Callbacks<uint8_t> &callbacks);              // 0x84
    void QueryWaypointInfo(uint8_t value, const Callbacks<tagWAYPOINT_INFO> &callbacks);            // 0x85
    void Cmd86(uint8_t value, const Callbacks<int> &callbacks);                                     // 0x86
    void Cmd87(uint8_t value, const Callbacks<int> &callbacks);                                     // 0x87
    void Cmd9C(uint32_t value, const Callbacks<float> &callbacks);                                  // 0x9C
    void Cmd9D(const Callbacks<float> &callbacks);                                                  // 0x9D
    void GetBreakPointInfo(const Callbacks<tagBreakPoint_Info> &callbacks);                         // 0xA3
    // Region code: operation 4 reads it, 3 writes the code of bytes 1-8. The reply carries no
    // return code.
    void RequestAgCountry(const AG_COUNTRY &request, const Callbacks<AG_COUNTRY> &callbacks);      // 0xAF
    // Controller type: operation 2. The reply carries no return code.
    void RequestAgType(const AG_TYPE &request, const Callbacks<AG_TYPE> &callbacks);               // 0xAF
    // Reply without return code: every byte of it reaches success.
    void CmdC6(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);   // 0xC6
    void CmdDA(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);   // 0xDA

    // Device-described tables; their replies lead with a 16-bit return code.
    void UnlockTable(uint32_t unlockValue, const Callbacks<int> &callbacks);                        // 0xDF
    void GetConfigTableAttribute(uint16_t tableIndex, const Callbacks<tagCONFIG_TABLE_ATTRIBUTE> &callbacks); // 0xE0
    void GetConfigTableItemAttribute(uint16_t tableIndex, uint16_t itemIndex,
                                     const Callbacks<std::vector<char>> &callbacks);               // 0xE1
    void GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX item,
                                 const Callbacks<std::vector<char>> &callbacks);                   // 0xE2
    // The request: table index, count (1), item index, 16 bits each, then the value bytes.
    void SetConfigTableItemValue(const std::vector<char> &request,
                                 const Callbacks<std::vector<char>> &callbacks);                   // 0xE3
    void ResetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX item,
                                   const Callbacks<std::vector<char>> &callbacks);                 // 0xE4
    void GetPushConfigTableAttribute(uint16_t tableIndex,
                                     const Callbacks<tagCONFIG_TABLE_ATTRIBUTE> &callbacks);       // 0xE5
    void GetPushConfigTableItemAttribute(uint16_t tableIndex, uint16_t itemIndex,
                                         const Callbacks<std::vector<char>> &callbacks);           // 0xE6
    void BookPushConfigTableItem(tagPUSH_CONFIG_TABLE_ITEM_BOOK book,
                                 const Callbacks<tagPUSH_CONFIG_TABLE_ITEM_PARAM> &callbacks);     // 0xE7
    // Selector 0xFFFF: the command table's attribute.
    void GetConfigCommandTableAttribute(const Callbacks<tagCONFIG_COMMAND_TABLE_ATTRIBUTE> &callbacks); // 0xE9
    // Selector 0xFFFE - i: the attribute of command item i; a command id runs that command.
    void GetConfigCommandTableItemAttribute(uint16_t selector, const Callbacks<std::vector<char>> &callbacks); // 0xE9

    // Sent with ack type 1.
    void DoResetAllParam(const Callbacks<int> &callbacks);                                          // 0xF3
    void GetValueByHash(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks); // 0xF8
    void CmdF9(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);   // 0xF9
    // The disk-mode value; the reply carries no return code.
    void GetPowerLevel(const Callbacks<uint8_t> &callbacks);                                        // 0xFD
    void CmdFE(uint8_t value, const Callbacks<uint8_t> &callbacks);                                 // 0xFE

    // Answers a remote-procedure control push (0xD7): one ack frame with the push's sequence
    // number and the given payload, sent once.
    void AckRPCCtrlData(uint16_t seqNumber, const std::vector<char> &payload);

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    void PushWaypointMissionStatus(const WAYPOINT_MISSION_STATUS_PUSH &status);
    void PushNoneMissionStatus(const NONE_MISSION_STATUS_PUSH &status);
    void PushArriveWaypointEvent(const ARRIVE_WAYPOINT_EVENT_PUSH &event);
    void PushMissionFinishEvent(const MISSION_FINISH_EVENT_PUSH &event);
    void PushOsdGeneralData(const OSD_GENERAL_DATA &data);
    void PushSmartBatteryStatus(const SMART_BATTERY_STATUS &status);
    void PushHomePoint(const OSD_HOME_POINT_DATA &home);
    // Asks for command 0xC6 from any thread: the command is sent from the set's thread.
    void DoShellTestAsyc(std::vector<char> payload, Callbacks<std::vector<char>> callBack);
    void PushRPCCtrlData(uint16_t seqNumber, std::vector<char> payload);
    void PushBookData(std::vector<char> data);
    void PushFlylimitVersionData(const FLYLIMIT_VERSION_PUSH &version);
};

Q_DECLARE_METATYPE(Callbacks<std::vector<char>>)
