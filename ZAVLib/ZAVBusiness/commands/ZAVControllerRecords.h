#pragma once
#include "ZAVWireReader.h"

#include <cstdint>
#include <cstring>

// Records of the flight controller's command set (0x03). Like every device record they are their
// own wire image (bytes, byte arrays and little-endian ZAVLe fields), so their size is their wire
// size on every target and a reply or push is copied into them, never pointed into. Fields whose
// meaning the host never uses are carried as bytes, named by their position.

// --- replies ---------------------------------------------------------------------------------

// 0xE0 and 0xE5: one device-described table (parameters or pushes).
struct tagCONFIG_TABLE_ATTRIBUTE
{
    ZAVLeU16 tableIndex;
    ZAVLeU32 tableHash;
    ZAVLeU32 itemCount;
};
static_assert(sizeof(tagCONFIG_TABLE_ATTRIBUTE) == 10, "wire size");

// 0xE9 with the selector 0xFFFF: the command table.
struct tagCONFIG_COMMAND_TABLE_ATTRIBUTE
{
    ZAVLeU32 tableHash;
    ZAVLeU32 itemCount;
};
static_assert(sizeof(tagCONFIG_COMMAND_TABLE_ATTRIBUTE) == 8, "wire size");

// 0xE7: the booking as the controller took it.
struct tagPUSH_CONFIG_TABLE_ITEM_PARAM
{
    uint8_t bytes[6];
};
static_assert(sizeof(tagPUSH_CONFIG_TABLE_ITEM_PARAM) == 6, "wire size");

// 0xAF, region code: the request and its reply share the layout. Operation 3 writes the code,
// 4 reads it; a reply's byte 0 is not looked at.
struct AG_COUNTRY
{
    static constexpr uint8_t kSet = 3;
    static constexpr uint8_t kGet = 4;

    uint8_t operation;
    char code[8];    // NUL-padded
};
static_assert(sizeof(AG_COUNTRY) == 9, "wire size");

// 0xAF, controller type: operation 2 reads it; a reply's byte 0 is not looked at.
struct AG_TYPE
{
    static constexpr uint8_t kGet = 2;

    uint8_t operation;
    uint8_t controllerType;
};
static_assert(sizeof(AG_TYPE) == 2, "wire size");

struct FLY_LIMIT
{
    uint8_t bytes[9];
};
static_assert(sizeof(FLY_LIMIT) == 9, "wire size");

struct NOFLY_ZONE
{
    uint8_t bytes[20];
};
static_assert(sizeof(NOFLY_ZONE) == 20, "wire size");

struct tagDEVICE_FLIGHT_PARAMETER
{
    uint8_t bytes[49];
};
static_assert(sizeof(tagDEVICE_FLIGHT_PARAMETER) == 49, "wire size");

struct tagINTELLI_BATTERY_STATUS
{
    uint8_t bytes[16];
};
static_assert(sizeof(tagINTELLI_BATTERY_STATUS) == 16, "wire size");

struct tagBreakPoint_Info
{
    uint8_t bytes[23];
};
static_assert(sizeof(tagBreakPoint_Info) == 23, "wire size");

struct tagHotPointData
{
    uint8_t bytes[23];
};
static_assert(sizeof(tagHotPointData) == 23, "wire size");

struct tagWAYLINE_MISSION_INFO
{
    uint8_t bytes[51];
};
static_assert(sizeof(tagWAYLINE_MISSION_INFO) == 51, "wire size");

struct tagWAYPOINT_INFO
{
    uint8_t bytes[90];
};
static_assert(sizeof(tagWAYPOINT_INFO) == 90, "wire size");

struct tagPRODUCT_ID
{
    uint8_t bytes[16];
};
static_assert(sizeof(tagPRODUCT_ID) == 16, "wire size");

struct tagPRODUCT_SN
{
    uint8_t bytes[51];
};
static_assert(sizeof(tagPRODUCT_SN) == 51, "wire size");

// A 32-bit IEEE value as the controller sends it (0x9C, 0x9D): four little-endian bytes, turned
// into a float by value, never by reinterpreting the frame's bytes.
struct tagFLOAT_LE
{
    ZAVLeU32 bits;

    float Value() const
    {
        const uint32_t raw = bits.Value();
        float out;
        std::memcpy(&out, &raw, sizeof(out));
        return out;
    }
};
static_assert(sizeof(tagFLOAT_LE) == 4 && sizeof(float) == 4, "wire size");

// --- requests --------------------------------------------------------------------------------

// 0xE2 and 0xE4: one item of a parameter table; every caller asks for one item at a time.
struct tagCONFIG_TABLE_ITEM_INDEX
{
    ZAVLeU16 tableIndex;
    ZAVLeU16 count;
    ZAVLeU16 itemIndex;

    static tagCONFIG_TABLE_ITEM_INDEX Make(uint16_t table, uint16_t item)
    {
        tagCONFIG_TABLE_ITEM_INDEX out{};
        out.tableIndex = table;
        out.count = 1;
        out.itemIndex = item;
        return out;
    }
};
static_assert(sizeof(tagCONFIG_TABLE_ITEM_INDEX) == 6, "wire size");

// 0xE7: book one item of a push table at a period.
struct tagPUSH_CONFIG_TABLE_ITEM_BOOK
{
    ZAVLeU16 tableIndex;
    ZAVLeU16 itemIndex;
    ZAVLeU16 period;
};
static_assert(sizeof(tagPUSH_CONFIG_TABLE_ITEM_BOOK) == 6, "wire size");

// Requests that the host only passes through: their callers fill the bytes.
template <int N>
struct tagCONTROLLER_REQUEST_BYTES
{
    uint8_t bytes[N];
};

using tagCMD06_REQUEST = tagCONTROLLER_REQUEST_BYTES<9>;
using tagCMD31_REQUEST = tagCONTROLLER_REQUEST_BYTES<18>;
using tagCMD6B_REQUEST = tagCONTROLLER_REQUEST_BYTES<34>;
using tagCMD6D_REQUEST = tagCONTROLLER_REQUEST_BYTES<23>;
using tagSET_PRODUCT_SN = tagCONTROLLER_REQUEST_BYTES<33>;
using tagSET_PRODUCT_ID = tagCONTROLLER_REQUEST_BYTES<145>;
using tagCMD82_REQUEST = tagCONTROLLER_REQUEST_BYTES<51>;
using tagCMD84_REQUEST = tagCONTROLLER_REQUEST_BYTES<90>;
static_assert(sizeof(tagSET_PRODUCT_ID) == 145, "wire size");

// --- pushes ----------------------------------------------------------------------------------

// 0x43: general on-screen flight data.
struct OSD_GENERAL_DATA
{
    uint8_t bytes0_25[26];
    ZAVLeI16 roll;
    uint8_t bytes28_52[25];
};
static_assert(sizeof(OSD_GENERAL_DATA) == 53, "wire size");

// 0x44
struct OSD_HOME_POINT_DATA
{
    uint8_t bytes[37];
};
static_assert(sizeof(OSD_HOME_POINT_DATA) == 37, "wire size");

// 0x51
struct SMART_BATTERY_STATUS
{
    uint8_t bytes[30];
};
static_assert(sizeof(SMART_BATTERY_STATUS) == 30, "wire size");

// 0xCE: version of the controller's fly-limit (no-fly-zone) database.
struct FLYLIMIT_VERSION_PUSH
{
    ZAVLeU32 databaseVersion;    // packed, first number in the most significant byte
    uint8_t bytes4_7[4];
    ZAVLeU32 word8;
    uint8_t bytes12_27[16];
};
static_assert(sizeof(FLYLIMIT_VERSION_PUSH) == 28, "wire size");

// 0x88 and 0x89 come in lengths of their own; the set hands on the payload cut to, or padded
// with zeros up to, these sizes.
struct WAYPOINT_MISSION_STATUS_PUSH
{
    uint8_t missionType;    // 1: waypoint mission
    uint8_t bytes1_31[31];
};
static_assert(sizeof(WAYPOINT_MISSION_STATUS_PUSH) == 32, "wire size");

struct NONE_MISSION_STATUS_PUSH
{
    uint8_t missionType;
    uint8_t bytes1_31[31];
};
static_assert(sizeof(NONE_MISSION_STATUS_PUSH) == 32, "wire size");

struct ARRIVE_WAYPOINT_EVENT_PUSH
{
    uint8_t bytes[32];
};
static_assert(sizeof(ARRIVE_WAYPOINT_EVENT_PUSH) == 32, "wire size");

struct MISSION_FINISH_EVENT_PUSH
{
    uint8_t bytes[32];
};
static_assert(sizeof(MISSION_FINISH_EVENT_PUSH) == 32, "wire size");
