/*
 * Encodes the requests of one V1 command set and turns its pushes into typed signals. A request
 * method fills the packer's payload, or clears it, and then calls Request with the command id, the
 * size of the reply's return code and the callbacks, so the payload step has to come first.
 * Replies reach the callbacks through the base class. Frames that match no request arrive in
 * PushDataArrival, which checks or pads the payload according to the push id and emits a signal.
 * All of this shares the one packer of the base class.
 */
#include "ZAVControllerCommandSet.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Tries and time-out of a command unless its row says otherwise.
constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;

// Return-code sizes: most replies lead with one byte, the table commands with two, and a few
// replies carry none at all.
constexpr unsigned int kCode0 = 0;
constexpr unsigned int kCode1 = 1;
constexpr unsigned int kCode2 = 2;

// The command table's attribute is asked for with this selector.
constexpr uint16_t kCommandTableSelector = 0xFFFF;

// Push ids and the shortest payload each is taken from.
constexpr uint16_t kPushOsdGeneral = 0x43;
constexpr uint16_t kPushHomePoint = 0x44;
constexpr uint16_t kPushSmartBattery = 0x51;
constexpr uint16_t kPushMissionStatus = 0x88;
constexpr uint16_t kPushArriveWaypoint = 0x89;
constexpr uint16_t kPushBookData = 0xBF;
constexpr uint16_t kPushFlylimitVersion = 0xCE;
constexpr uint16_t kPushRpcCtrlData = 0xD7;
constexpr size_t kRpcCtrlDataMin = 3;
constexpr uint8_t kWaypointMission = 1;

// Low byte first: 0x1234 is appended as 0x34, then 0x12.
void AppendLe16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The float replies are cut as their four wire bytes and handed on as a value. Empty callables
// stay empty, so the reply reader skips (or reports) them exactly as for any other type.
Callbacks<tagFLOAT_LE> AsWireFloat(const Callbacks<float> &callbacks)
{
    Callbacks<tagFLOAT_LE> out;
    if (callbacks.success) {
        // Copied out so that the lambda does not refer to the caller's callbacks, which may be
        // gone when the reply comes.
        auto success = callbacks.success;
        out.success = [success](const tagFLOAT_LE &value) { success(value.Value()); };
    }
    out.timeout = callbacks.timeout;
    if (callbacks.failure) {
        auto failure = callbacks.failure;
        out.failure = [failure](int code, const tagFLOAT_LE *value) {
            // A failure may come without a value. The null is passed on, so the listener has to
            // test for it as with other reply types.
            if (!value) {
                failure(code, nullptr);
                return;
            }
            // The float lives in this lambda, so the pointer handed on is valid only during the
            // failure call.
            const float v = value->Value();
            failure(code, &v);
        };
    }
    return out;
}

// A record of the push's size taken from the payload's start: cut when the payload is longer,
// zero-filled when it is shorter.
template <typename R>
R CopyPadded(const std::vector<uint8_t> &payload)
{
    // Value-initialised so that the bytes a short payload does not reach are zero. With a 5-byte
    // record and 3 payload bytes, bytes 0 to 2 are copied and 3 and 4 stay 0.
    R out{};
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty())
        std::memcpy(&out, payload.data(), std::min(payload.size(), sizeof(R)));
    return out;
}

// A record copied from the payload's start, when the payload holds all of it.
template <typename R>
bool CopyWhole(const std::vector<uint8_t> &payload, R &out)
{
    ZAVWireReader reader(payload);
    return reader.ReadRecord(out);
}

void RegisterMetaTypes()
{
    // Sets may be built many times and on several threads; the flag lets the registration run once
    // for the process.
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<std::vector<char>>("std::vector<char>");
        // The registered name has no std:: before vector, so a lookup by name must spell it the
        // same way.
        qRegisterMetaType<Callbacks<std::vector<char>>>("Callbacks<vector<char>>");
    });
}

} // namespace

ZAVControllerCommandSet::ZAVControllerCommandSet(MODULE_ID sender, MODULE_ID receiver,
                                                 const std::shared_ptr<ZAVCmdIo> &io, Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    // TakeFrame stamps this on each frame and OnCommandArrival drops pushes that differ from it,
    // so it must be set before the first send or push.
    packer->cmdSet = kCmdSet;
    // Done before the connect below, so that an emission from another thread finds its argument
    // types registered.
    RegisterMetaTypes();
    // Automatic connection: emitted on another thread, the command still leaves from this one,
    // the only thread that touches the packer.
    connect(this, &ZAVControllerCommandSet::DoShellTestAsyc, this, &ZAVControllerCommandSet::CmdC6);
}

ZAVControllerCommandSet::~ZAVControllerCommandSet() = default;

void ZAVControllerCommandSet::GetFlightParameter(const Callbacks<tagDEVICE_FLIGHT_PARAMETER> &callbacks)
{
    // Request sends whatever the packer holds, so a command without arguments clears the payload
    // first instead of trusting it to be empty.
    ClearPayload();
    Request(0x02, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd06(const tagCMD06_REQUEST &request, const Callbacks<int> &callbacks)
{
    // The record is copied into the payload here, so the caller's struct need not live until the
    // reply, nor through a resend.
    SetPayloadRecord(request);
    Request(0x06, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetFlyLimit(Callbacks<FLY_LIMIT> callbacks)
{
    ClearPayload();
    Request(0x07, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd08(const std::vector<char> &request, const Callbacks<int> &callbacks)
{
    // The caller supplies the bytes already laid out. They are not checked here, and an empty
    // vector sends an empty payload.
    SetPayloadBytes(request);
    Request(0x08, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetNoFlyZone(const Callbacks<NOFLY_ZONE> &callbacks)
{
    ClearPayload();
    Request(0x09, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetIntelliBatteryStatus(Callbacks<tagINTELLI_BATTERY_STATUS> callbacks)
{
    ClearPayload();
    Request(0x0A, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd2A(uint8_t value, const Callbacks<int> &callbacks)
{
    SetPayloadByte(value);
    Request(0x2A, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd31(const tagCMD31_REQUEST &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x31, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::DoEnterFlightDataMode(const Callbacks<int> &callbacks, int tries, int timeoutMs)
{
    ClearPayload();
    // Tries and time-out come from the caller here, not from the defaults above.
    Request(0x39, kCode1, callbacks, tries, timeoutMs);
}

void ZAVControllerCommandSet::FormatLogfile(const Callbacks<uint8_t> &callbacks, int tries, int timeoutMs)
{
    // The payload is fixed to the single byte 1; the caller cannot choose another.
    SetPayloadByte(1);
    Request(0x3A, kCode1, callbacks, tries, timeoutMs);
}

void ZAVControllerCommandSet::Cmd6B(const tagCMD6B_REQUEST &request, const Callbacks<int> &callbacks, int tries)
{
    SetPayloadRecord(request);
    // Only the number of tries is the caller's; the time-out stays at 800 ms.
    Request(0x6B, kCode1, callbacks, tries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd6D(const tagCMD6D_REQUEST &request, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x6D, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::QueryHotPointData(uint8_t value, const Callbacks<tagHotPointData> &callbacks)
{
    // The byte goes out as given, without a range check; a value the device does not accept shows
    // only in its reply.
    SetPayloadByte(value);
    Request(0x6E, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::SetProductSn(const tagSET_PRODUCT_SN &request, const Callbacks<tagPRODUCT_SN> &callbacks)
{
    SetPayloadRecord(request);
    // The reply is cut as the same record that GetProductSn delivers, not as the request's type,
    // so one listener can serve both.
    Request(0x70, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetProductSn(const Callbacks<tagPRODUCT_SN> &callbacks)
{
    ClearPayload();
    Request(0x71, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd72(const Callbacks<int> &callbacks)
{
    ClearPayload();
    // Uses 10 tries and 1000 ms in place of the usual 5 and 800.
    Request(0x72, kCode1, callbacks, 10, 1000);
}

void ZAVControllerCommandSet::SetProductId(const tagSET_PRODUCT_ID &request, const Callbacks<tagPRODUCT_ID> &callbacks)
{
    SetPayloadRecord(request);
    // Has the longer limits of Cmd72, while GetProductId keeps the defaults.
    Request(0x73, kCode1, callbacks, 10, 1000);
}

void ZAVControllerCommandSet::GetProductId(const Callbacks<tagPRODUCT_ID> &callbacks)
{
    ClearPayload();
    Request(0x74, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd80(uint8_t value, const Callbacks<int> &callbacks)
{
    SetPayloadByte(value);
    Request(0x80, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd82(const tagCMD82_REQUEST &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x82, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetWaylineMissionInfo(const Callbacks<tagWAYLINE_MISSION_INFO> &callbacks)
{
    ClearPayload();
    Request(0x83, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd84(const tagCMD84_REQUEST &request, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadRecord(request);
    Request(0x84, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::QueryWaypointInfo(uint8_t value, const Callbacks<tagWAYPOINT_INFO> &callbacks)
{
    SetPayloadByte(value);
    Request(0x85, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd86(uint8_t value, const Callbacks<int> &callbacks)
{
    SetPayloadByte(value);
    Request(0x86, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd87(uint8_t value, const Callbacks<int> &callbacks)
{
    SetPayloadByte(value);
    Request(0x87, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd9C(uint32_t value, const Callbacks<float> &callbacks)
{
    // The value passes through the wire type so that the payload's byte order does not depend on
    // the host.
    ZAVLeU32 le;
    le = value;
    SetPayloadRecord(le);
    // AsWireFloat returns a temporary. That is enough, because Request copies the three callables
    // before the statement ends.
    Request(0x9C, kCode1, AsWireFloat(callbacks), kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::Cmd9D(const Callbacks<float> &callbacks)
{
    ClearPayload();
    Request(0x9D, kCode1, AsWireFloat(callbacks), kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetBreakPointInfo(const Callbacks<tagBreakPoint_Info> &callbacks)
{
    ClearPayload();
    Request(0xA3, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::RequestAgCountry(const AG_COUNTRY &request, const Callbacks<AG_COUNTRY> &callbacks)
{
    SetPayloadRecord(request);
    // With no return code, the reply's first byte already belongs to the record.
    Request(0xAF, kCode0, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::RequestAgType(const AG_TYPE &request, const Callbacks<AG_TYPE> &callbacks)
{
    SetPayloadRecord(request);
    // Shares command 0xAF with RequestAgCountry. The two differ only in the record sent and in the
    // type the reply is cut as, so the callbacks must fit the request.
    Request(0xAF, kCode0, callbacks, kTries, kTimeoutMs);
}

// Also runs as the slot of DoShellTestAsyc. When that signal comes from another thread, Qt copies
// both arguments into the queued event. The reply has no return code, so the listener gets its
// bytes from the first one on.
void ZAVControllerCommandSet::CmdC6(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(0xC6, kCode0, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::CmdDA(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(0xDA, kCode2, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::UnlockTable(uint32_t unlockValue, const Callbacks<int> &callbacks)
{
    ZAVLeU32 le;
    le = unlockValue;
    SetPayloadRecord(le);
    // The reply has a one-byte return code, unlike the table commands 0xE0 to 0xE9 below, which
    // have two. The wrong size would shift everything read after it.
    Request(0xDF, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetConfigTableAttribute(uint16_t tableIndex,
                                                      const Callbacks<tagCONFIG_TABLE_ATTRIBUTE> &callbacks)
{
    ZAVLeU16 le;
    le = tableIndex;
    SetPayloadRecord(le);
    Request(0xE0, kCode2, callbacks, kTries, kTimeoutMs);
}

// The payload is four bytes, table before item. Table 1 and item 258 give 01 00 02 01.
void ZAVControllerCommandSet::GetConfigTableItemAttribute(uint16_t tableIndex, uint16_t itemIndex,
                                                          const Callbacks<std::vector<char>> &callbacks)
{
    std::vector<uint8_t> payload;
    AppendLe16(payload, tableIndex);
    AppendLe16(payload, itemIndex);
    SetPayloadBytes(payload.data(), payload.size());
    // Fewer but longer tries than the default, 2 of 1000 ms, and written by the engine's writer
    // thread because of the final true.
    Request(0xE1, kCode2, callbacks, 2, 1000, true);
}

void ZAVControllerCommandSet::GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX item,
                                                      const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadRecord(item);
    // Has the limits and the flow writing of GetConfigTableItemAttribute; the index record
    // replaces the two separate numbers.
    Request(0xE2, kCode2, callbacks, 2, 1000, true);
}

void ZAVControllerCommandSet::SetConfigTableItemValue(const std::vector<char> &request,
                                                      const Callbacks<std::vector<char>> &callbacks)
{
    // Unlike the read and reset commands, this takes a request the caller has already encoded;
    // nothing is added to it here.
    SetPayloadBytes(request);
    Request(0xE3, kCode2, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::ResetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX item,
                                                        const Callbacks<std::vector<char>> &callbacks)
{
    // Takes the same index record as GetConfigTableItemValue, so only the command id separates a
    // read from a reset.
    SetPayloadRecord(item);
    Request(0xE4, kCode2, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetPushConfigTableAttribute(uint16_t tableIndex,
                                                          const Callbacks<tagCONFIG_TABLE_ATTRIBUTE> &callbacks)
{
    ZAVLeU16 le;
    le = tableIndex;
    SetPayloadRecord(le);
    // Same request and reply layout as GetConfigTableAttribute, under command 0xE5 instead of
    // 0xE0.
    Request(0xE5, kCode2, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetPushConfigTableItemAttribute(uint16_t tableIndex, uint16_t itemIndex,
                                                              const Callbacks<std::vector<char>> &callbacks)
{
    std::vector<uint8_t> payload;
    AppendLe16(payload, tableIndex);
    AppendLe16(payload, itemIndex);
    SetPayloadBytes(payload.data(), payload.size());
    // Flow written like 0xE1, but with the default 5 tries and 800 ms.
    Request(0xE6, kCode2, callbacks, kTries, kTimeoutMs, true);
}

void ZAVControllerCommandSet::BookPushConfigTableItem(tagPUSH_CONFIG_TABLE_ITEM_BOOK book,
                                                      const Callbacks<tagPUSH_CONFIG_TABLE_ITEM_PARAM> &callbacks)
{
    SetPayloadRecord(book);
    Request(0xE7, kCode2, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetConfigCommandTableAttribute(
    const Callbacks<tagCONFIG_COMMAND_TABLE_ATTRIBUTE> &callbacks)
{
    ZAVLeU16 le;
    le = kCommandTableSelector;
    SetPayloadRecord(le);
    Request(0xE9, kCode2, callbacks, kTries, kTimeoutMs, true);
}

// Sends the same command as GetConfigCommandTableAttribute, with the caller's selector and the
// reply left as raw bytes. A selector of 0xFFFF would therefore ask for the table's own attribute
// and deliver it undecoded.
void ZAVControllerCommandSet::GetConfigCommandTableItemAttribute(uint16_t selector,
                                                                 const Callbacks<std::vector<char>> &callbacks)
{
    ZAVLeU16 le;
    le = selector;
    SetPayloadRecord(le);
    Request(0xE9, kCode2, callbacks, kTries, kTimeoutMs);
}

// Spells out what Request does, because Request files with ack type 2 only and this command goes
// out with ack type 1. The callables are copied so that the handlers do not depend on the caller's
// set.
void ZAVControllerCommandSet::DoResetAllParam(const Callbacks<int> &callbacks)
{
    ClearPayload();
    std::function<void(const int &)> success = callbacks.success;
    std::function<void(int, const int *)> failure = callbacks.failure;
    std::function<void()> timeout = callbacks.timeout;
    SendRequestKind1(
        0xF3,
        [success, failure](const ZAVCommand &reply) { OnAckT<int>(reply, kCode1, success, failure); },
        [timeout](const ZAVCommand &command) { OnAckTimeout(command, timeout); }, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetValueByHash(const std::vector<char> &request,
                                             const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    // One return-code byte, although the reply is raw bytes like those of the table commands,
    // which have two.
    Request(0xF8, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::CmdF9(const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks)
{
    SetPayloadBytes(request);
    Request(0xF9, kCode1, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::GetPowerLevel(const Callbacks<uint8_t> &callbacks)
{
    ClearPayload();
    // No return code: the reply's first byte is the value itself, so even a non-zero one is not an
    // error code.
    Request(0xFD, kCode0, callbacks, kTries, kTimeoutMs);
}

void ZAVControllerCommandSet::CmdFE(uint8_t value, const Callbacks<uint8_t> &callbacks)
{
    SetPayloadByte(value);
    Request(0xFE, kCode1, callbacks, kTries, kTimeoutMs);
}

// Answers a PushRPCCtrlData signal, and needs the sequence number that came with it. The payload
// is set first because SendAck takes whatever the packer holds at that moment.
void ZAVControllerCommandSet::AckRPCCtrlData(uint16_t seqNumber, const std::vector<char> &payload)
{
    SetPayloadBytes(payload);
    SendAck(seqNumber, kPushRpcCtrlData);
}

// Called by OnCommandArrival once protocol, command set and receiver type have matched. Pushes
// with a fixed record are dropped without a signal when they are too short, whereas mission status
// and waypoint pushes are zero-filled instead.
void ZAVControllerCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push)
        return;
    // Refers into the push, which the parameter keeps alive until the function returns; the
    // signals are given copies cut from it.
    const std::vector<uint8_t> &payload = push->payload;
    switch (push->cmdId) {
    case kPushOsdGeneral: {
        OSD_GENERAL_DATA data;
        // The record holds nothing usable unless CopyWhole answers true, so the signal depends on
        // it. The other fixed records below follow the same rule.
        if (CopyWhole(payload, data))
            emit PushOsdGeneralData(data);
        break;
    }
    case kPushHomePoint: {
        OSD_HOME_POINT_DATA home;
        if (CopyWhole(payload, home))
            emit PushHomePoint(home);
        break;
    }
    case kPushSmartBattery: {
        SMART_BATTERY_STATUS status;
        if (CopyWhole(payload, status))
            emit PushSmartBatteryStatus(status);
        break;
    }
    // The first byte selects the record, so an empty payload has to be left out before it is read.
    // A payload of 01 05 goes out as a waypoint status whose remaining bytes are zero; a first
    // byte of 0 or 2 gives the other signal.
    case kPushMissionStatus:
        if (payload.empty())
            break;
        if (payload[0] == kWaypointMission)
            emit PushWaypointMissionStatus(CopyPadded<WAYPOINT_MISSION_STATUS_PUSH>(payload));
        else
            emit PushNoneMissionStatus(CopyPadded<NONE_MISSION_STATUS_PUSH>(payload));
        break;
    // There is no length check here: even an empty payload emits the event, with an all-zero
    // record.
    case kPushArriveWaypoint:
        emit PushArriveWaypointEvent(CopyPadded<ARRIVE_WAYPOINT_EVENT_PUSH>(payload));
        break;
    // The comparison uses the receiver as it is when the push arrives, so SetReceiver also changes
    // whose records are passed on.
    case kPushBookData:
        // Booked records belong to the tables of the module this set reads them from: the same
        // table and item numbers mean other records on any other module.
        if (push->sender.type == packer->receiver.type && push->sender.index == packer->receiver.index)
            emit PushBookData(std::vector<char>(payload.begin(), payload.end()));
        break;
    case kPushFlylimitVersion: {
        FLYLIMIT_VERSION_PUSH version;
        if (CopyWhole(payload, version))
            emit PushFlylimitVersionData(version);
        break;
    }
    // Payloads of fewer than 3 bytes are dropped. The sequence number is cut to the 16 bits that
    // AckRPCCtrlData takes back, so 0x12345 would become 0x2345.
    case kPushRpcCtrlData:
        // The listener answers with AckRPCCtrlData and this sequence number.
        if (payload.size() >= kRpcCtrlDataMin)
            emit PushRPCCtrlData(static_cast<uint16_t>(push->seqNumber),
                                 std::vector<char>(payload.begin(), payload.end()));
        break;
    // Push ids without a case are ignored without a log line, so a new push needs both a constant
    // and a case here.
    default:
        break;
    }
}
