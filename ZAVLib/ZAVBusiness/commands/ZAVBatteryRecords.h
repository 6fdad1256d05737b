#pragma once
#include "ZAVWireReader.h"

#include <QString>

#include <cstdint>

// Records of the battery's command set (0x0D), each its own wire image. Bytes that the host does
// not interpret keep their full width and are written as zero in requests.

// 0x02, 0x82 request.
struct tagBATTERY_INFO_REQ
{
    uint8_t bytes[4];

    // What the upgrade's battery gate asks with.
    static tagBATTERY_INFO_REQ Gate() { return tagBATTERY_INFO_REQ{{0x00, 0x00, 0x01, 0x05}}; }
};
static_assert(sizeof(tagBATTERY_INFO_REQ) == 4, "wire size");

// 0x01, 0x81 request.
struct tagBATTERY_STATIC_INFO_REQ
{
    uint8_t bytes[9];
};
static_assert(sizeof(tagBATTERY_STATIC_INFO_REQ) == 9, "wire size");

// 0x02 reply as the upgrade's battery gate reads it.
struct tagBATTERY_KY_INFO_ACK
{
    uint8_t bytes0_19[20];
    uint8_t soc;    // remaining charge in percent
    uint8_t bytes21_29[9];
};
static_assert(sizeof(tagBATTERY_KY_INFO_ACK) == 30, "wire size");

// 0x02 reply as the charging case reads it (the charge level at the same place).
struct tagBATTERY_KY_DYNAMIC_INFO_ACK
{
    uint8_t byte0;
    ZAVLe<int32_t> batvoltage;         // thousandths of a volt
    ZAVLe<int32_t> current_current;    // thousandths of an ampere, signed
    uint8_t bytes9_16[8];
    ZAVLeI16 temperature;              // tenths of a degree, signed
    uint8_t byte19;
    uint8_t soc;
    uint8_t bytes21_32[12];

    double Voltage() const { return batvoltage.Value() / 1000.0; }
    double Current() const { return current_current.Value() / 1000.0; }
    double Temperature() const { return temperature.Value() / 10.0; }
};
static_assert(sizeof(tagBATTERY_KY_DYNAMIC_INFO_ACK) == 33, "wire size");

// 0x01 reply: only its arrival is read.
struct tagBATTERY_KY_STATIC_INFO_ACK
{
    uint8_t bytes[44];
};
static_assert(sizeof(tagBATTERY_KY_STATIC_INFO_ACK) == 44, "wire size");

// 0x81 reply: the machine information.
struct tagBATTERY_STATIC_INFO_ACK
{
    uint8_t production_date[3];      // shown from byte 2 down to byte 0
    uint8_t bytes3_49[47];
    uint8_t main_board_version[4];   // shown from byte 3 down to byte 0
    uint8_t bytes54_61[8];

    // "b2-b1-b0", each byte in at least two decimal digits.
    QString ProductionDate() const
    {
        return QStringLiteral("%1-%2-%3")
            .arg(production_date[2], 2, 10, QChar('0'))
            .arg(production_date[1], 2, 10, QChar('0'))
            .arg(production_date[0], 2, 10, QChar('0'));
    }
    // "b3.b2.b1b0", each byte in at least two decimal digits.
    QString MainBoardVersion() const
    {
        return QStringLiteral("%1.%2.%3%4")
            .arg(main_board_version[3], 2, 10, QChar('0'))
            .arg(main_board_version[2], 2, 10, QChar('0'))
            .arg(main_board_version[1], 2, 10, QChar('0'))
            .arg(main_board_version[0], 2, 10, QChar('0'));
    }
};
static_assert(sizeof(tagBATTERY_STATIC_INFO_ACK) == 62, "wire size");

// Ports of the power station, values in thousandths.
struct tagPOWER_AC_PORT
{
    uint8_t status;
    ZAVLeU32 vol;
    ZAVLeU32 cur;
    ZAVLeU32 rpwr;
    ZAVLeU16 freq;
};
static_assert(sizeof(tagPOWER_AC_PORT) == 15, "wire size");

struct tagPOWER_DC_PORT
{
    uint8_t status;
    ZAVLeU16 vol;
    ZAVLeU16 cur;

    // These ports carry no power: volts times amperes from the raw thousandths.
    double Power() const { return static_cast<double>(vol.Value()) * cur.Value() / 1000000.0; }
};
static_assert(sizeof(tagPOWER_DC_PORT) == 5, "wire size");

// 0x82 reply: the power station's ports.
struct tagPOWER_KY_DYNAMIC_INFO_ACK
{
    tagPOWER_AC_PORT AcIn;
    tagPOWER_AC_PORT Acout;
    tagPOWER_DC_PORT A1out;
    tagPOWER_DC_PORT A2out;
    tagPOWER_DC_PORT C1out;
    tagPOWER_DC_PORT C2out;
    uint8_t Dcout_status;
    uint8_t bytes51_58[8];
};
static_assert(sizeof(tagPOWER_KY_DYNAMIC_INFO_ACK) == 59, "wire size");
