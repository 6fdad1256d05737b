#pragma once
#include "ZAVWireReader.h"

#include <QMetaType>

#include <cstdint>

// Records of the remote controller's command set (0x06), each its own wire image. Bytes that the
// host does not interpret keep their full width and are written as zero in requests.

// 0x80, upgrade-role read and write.
struct CONTROL_UPGRADE_ROLE_RSP
{
    uint8_t role;    // 0 to 7
    uint8_t byte1;
};
static_assert(sizeof(CONTROL_UPGRADE_ROLE_RSP) == 2, "wire size");

// 0x79: firmware information.
struct ZAV_GET_RC_FIRMWARE_INFO_RSP
{
    uint8_t bytes0_2[3];
    ZAVLeI16 upgradeBin;
    uint8_t bytes5_70[66];
};
static_assert(sizeof(ZAV_GET_RC_FIRMWARE_INFO_RSP) == 71, "wire size");

// 0x1A reply and 0x19 request: the stick control mode.
struct tagGET_CONTROL_MODE_ACK
{
    uint8_t mode;
    uint8_t bytes1_4[4];

    static tagGET_CONTROL_MODE_ACK Make(uint8_t mode)
    {
        tagGET_CONTROL_MODE_ACK out{};
        out.mode = mode;
        return out;
    }
};
static_assert(sizeof(tagGET_CONTROL_MODE_ACK) == 5, "wire size");

// 0x80, work-mode read and writes.
struct tagGET_DL_WORKMODE_ACK
{
    uint8_t bytes[2];
};
static_assert(sizeof(tagGET_DL_WORKMODE_ACK) == 2, "wire size");

struct tagSET_DL_WORKMODE_ACK
{
    uint8_t byte0;
};
static_assert(sizeof(tagSET_DL_WORKMODE_ACK) == 1, "wire size");

// 0x00, gimbal attitude: the write sends the caller's record whole behind 0x19 0x00.
struct tagYT_ATTITUDE
{
    uint8_t bytes[10];
};
static_assert(sizeof(tagYT_ATTITUDE) == 10, "wire size");

struct tagGET_YT_ATTITUDE_ACK
{
    uint8_t bytes[12];
};
static_assert(sizeof(tagGET_YT_ATTITUDE_ACK) == 12, "wire size");

struct tagSET_YT_ATTITUDE_ACK
{
    uint8_t bytes[4];
};
static_assert(sizeof(tagSET_YT_ATTITUDE_ACK) == 4, "wire size");

// Push 0x05: the stick channel values.
struct PUSH_RC_PARAM
{
    ZAVLeU16 A;
    ZAVLeU16 E;
    ZAVLeU16 T;
    ZAVLeU16 R;
    ZAVLeU16 GYRO;
    uint8_t bytes10_12[3];
};
static_assert(sizeof(PUSH_RC_PARAM) == 13, "wire size");

// Push 0x1E: the controller's battery.
struct PUSH_RC_BATTERY_INFO
{
    uint8_t bytes0_3[4];
    uint8_t charge;    // remaining charge in percent
    uint8_t byte5;
};
static_assert(sizeof(PUSH_RC_BATTERY_INFO) == 6, "wire size");

Q_DECLARE_METATYPE(PUSH_RC_PARAM)
Q_DECLARE_METATYPE(PUSH_RC_BATTERY_INFO)
