#pragma once
#include "ZAVExport.h"
#include "ZAVWireReader.h"

#include <QDateTime>
#include <cstdint>

// Request records of the general command set. Like the reply records they are their own wire
// image (bytes, byte arrays and little-endian ZAVLe fields), so a request method copies exactly
// the record's size into the frame. Records whose fields only their users know are byte arrays
// of the size the device expects.

// Command 0x4A, short form: the host's local date and time.
struct ZAV_EXPORT tagDATE_TIME
{
    ZAVLeU16 year;
    uint8_t month;     // 1-12
    uint8_t day;
    uint8_t hour;      // 0-23
    uint8_t minute;
    uint8_t second;

    static tagDATE_TIME FromLocal(const QDateTime &local);
};
static_assert(sizeof(tagDATE_TIME) == 7, "wire size");

// Command 0x4A, long form: the same, then the host time zone's standard offset from UTC in
// minutes (daylight saving time not counted).
struct ZAV_EXPORT tagDATE_TIME_EX
{
    tagDATE_TIME local;
    ZAVLeI16 utcOffsetMinutes;

    static tagDATE_TIME_EX FromLocal(const QDateTime &local);
};
static_assert(sizeof(tagDATE_TIME_EX) == 9, "wire size");

// Command 0x44 with a mode text: switches a module's system mode.
struct ZAV_EXPORT tagSYSTEM_MODE
{
    ZAVLeU16 mode;
    char text[32];    // NUL-padded

    // Mode words and texts the host sends.
    static constexpr uint16_t kCalibrate = 0x0380;    // "start_calibrate", "stop_calibrate"
    static constexpr uint16_t kDisk = 0x0A80;         // "stop_disk"

    // The text is cut to 32 bytes; the rest of the field is zero.
    static tagSYSTEM_MODE Make(uint16_t mode, const char *text);
};
static_assert(sizeof(tagSYSTEM_MODE) == 34, "wire size");

// Command 0x0B: reboot a module.
struct ZAV_EXPORT tagDEVICE_REBOOT
{
    uint8_t target;
    uint8_t byte1;
    ZAVLeU32 value;
    char guard[8];

    // The guard text the firmware upgraders put into every reboot they ask for (the other users
    // send zero bytes).
    static constexpr char kUpgradeGuard[9] = "ZAVRBOOT";
};
static_assert(sizeof(tagDEVICE_REBOOT) == 14, "wire size");

// Command 0x4F: which firmware package information to return.
struct ZAV_EXPORT tagGET_FIRM_PACK_VERSION_INFO
{
    uint8_t kind;
    ZAVLeU32 value1;
    ZAVLeU32 value2;
};
static_assert(sizeof(tagGET_FIRM_PACK_VERSION_INFO) == 9, "wire size");

// Command 0x63: two upper-case letters.
struct ZAV_EXPORT tagSET_COUNTRY_CODE
{
    char code[2];
};
static_assert(sizeof(tagSET_COUNTRY_CODE) == 2, "wire size");

// Records the host passes through unread: only their sizes are fixed.
template <int N>
struct tagGENERAL_REQUEST_BYTES
{
    uint8_t bytes[N]{};
};

using tagGET_DEVICE_STATUS = tagGENERAL_REQUEST_BYTES<1>;            // 0x0C; every user sends 0
using tagGET_DEVICE_HARDWARE_VERSION = tagGENERAL_REQUEST_BYTES<17>; // 0x0D
using tagGET_POWER_LEVEL = tagGENERAL_REQUEST_BYTES<3>;              // 0x44
using tagGET_PACK_VERSION = tagGENERAL_REQUEST_BYTES<8>;             // 0x62
using tagGET_IS_OPPORTUNE = tagGENERAL_REQUEST_BYTES<1>;             // 0xB4; the exporter sends 1
using tagGET_META_DATA = tagGENERAL_REQUEST_BYTES<15>;               // 0xF8
using tagSET_PACK_VERSION = tagGENERAL_REQUEST_BYTES<17>;            // 0x61
using tagSET_RNDIS_STATUS = tagGENERAL_REQUEST_BYTES<1>;             // 0x91; 1 opens the interface
using tagDATA_COMPLIANCE_CLEAN = tagGENERAL_REQUEST_BYTES<113>;      // 0xE3
using tagCMD50_REQUEST = tagGENERAL_REQUEST_BYTES<2>;                // 0x50
using tagCMDE1_REQUEST = tagGENERAL_REQUEST_BYTES<8>;                // 0xE1
using tagCMDE2_REQUEST = tagGENERAL_REQUEST_BYTES<512>;              // 0xE2

// Firmware upgrade (V1 steps), general file transfer and log export. The upgraders fill these;
// the set copies exactly their sizes.
using tagENTER_UPGRADE_MODE = tagGENERAL_REQUEST_BYTES<9>;    // 0x07; bytes 0 and 1 set, the rest zero
using tagUPGRADE_PREPARE = tagGENERAL_REQUEST_BYTES<13>;      // 0x08
// 0x94; the register-protocol upgrader sends 00 01 00 01 01 01 01 or 00 01 00 01 01 02 01.
using tagUPGRADE_ACTION = tagGENERAL_REQUEST_BYTES<7>;
using tagLOG_EXPORT_START = tagGENERAL_REQUEST_BYTES<1>;      // 0xEA; 0 when an export is finished, else 1

// Command 0x0A: check the firmware just written.
struct ZAV_EXPORT tagUPGRADE_VERIFY
{
    uint8_t target;
    uint8_t value[16];
};
static_assert(sizeof(tagUPGRADE_VERIFY) == 17, "wire size");

// Command 0x0F, the host's answer to a consistency-upgrade request.
struct ZAV_EXPORT tagCONSISTENCY_UPGRADE_RESULT
{
    uint8_t byte0 = 0;
    uint8_t result = 0;
};
static_assert(sizeof(tagCONSISTENCY_UPGRADE_RESULT) == 2, "wire size");

// Command 0xEA in its heartbeat form: keeps the device's side of a general file transfer alive.
struct ZAV_EXPORT tagFILE_TRANSFER_HEARTBEAT
{
    uint8_t bytes[3] = {0x0A, 0x01, 0x05};
};
static_assert(sizeof(tagFILE_TRANSFER_HEARTBEAT) == 3, "wire size");
