#pragma once
#include "ZAVExport.h"
#include "ZAVWireReader.h"

#include <QMetaType>

#include <cstdint>

// Records of the gimbal's command set (0x04), each its own wire image. Angles and speeds are in
// tenths of a degree; bytes the host does not interpret are sent as zero.

// 0x0A: move to an attitude.
struct ZAV_EXPORT tagPTZ_SET_ANGLE
{
    ZAVLeI16 yaw;
    ZAVLeI16 roll;
    ZAVLeI16 pitch;
    uint8_t bytes6_7[2];
    uint8_t control;    // always 0xA2
    uint8_t bytes9_12[4];

    // Degrees, taken in tenths truncated toward zero.
    static tagPTZ_SET_ANGLE Make(double yawDeg, double rollDeg, double pitchDeg);
};
static_assert(sizeof(tagPTZ_SET_ANGLE) == 13, "wire size");

// 0x0C: turn at a speed.
struct ZAV_EXPORT tagPTZ_SET_SPEED
{
    ZAVLeI16 yaw;
    ZAVLeI16 roll;
    ZAVLeI16 pitch;
    uint8_t control;    // always 0xD8
    uint8_t byte7;

    // Degrees per second, taken in tenths truncated toward zero.
    static tagPTZ_SET_SPEED Make(double yaw, double roll, double pitch);
};
static_assert(sizeof(tagPTZ_SET_SPEED) == 8, "wire size");

// 0x4C: work mode (always 0) and return to centre.
struct ZAV_EXPORT tagPTZ_WORK_MODE
{
    uint8_t workMode;
    uint8_t return_center;

    static tagPTZ_WORK_MODE Make(uint8_t returnCenter);
};
static_assert(sizeof(tagPTZ_WORK_MODE) == 2, "wire size");

// 0x12: start or end the gimbal's status push.
struct ZAV_EXPORT tagPTZ_SUBSCRIBE_STATUS
{
    uint8_t bytes[9];

    static tagPTZ_SUBSCRIBE_STATUS Start();
    static tagPTZ_SUBSCRIBE_STATUS Stop();
};
static_assert(sizeof(tagPTZ_SUBSCRIBE_STATUS) == 9, "wire size");

// 0x07: fine tuning of one axis.
struct ZAV_EXPORT tagPTZ_FINE_TUNING
{
    uint8_t value;
    uint8_t axis;    // bit 0 always set, bits 1-2 the axis

    // Only the axis's two low bits count.
    static tagPTZ_FINE_TUNING Make(uint8_t value, int axisType);
};
static_assert(sizeof(tagPTZ_FINE_TUNING) == 2, "wire size");

// 0xF1: five bytes filled by the caller.
struct tagPTZ_CMDF1
{
    uint8_t bytes[5];
};
static_assert(sizeof(tagPTZ_CMDF1) == 5, "wire size");

// Push 0x05: the attitude, in tenths of a degree.
struct LOOMET_ATTITUDE_PUSH
{
    ZAVLeI16 pitch;
    ZAVLeI16 roll;
    ZAVLeI16 yaw;
    uint8_t byte6;
    int8_t roll_trim_val;
    uint8_t bytes8_17[10];
    int8_t pitch_trim_val;
    int8_t yaw_trim_val;
};
static_assert(sizeof(LOOMET_ATTITUDE_PUSH) == 20, "wire size");

// Push 0x30: calibration progress and state.
struct LOOMET_CAIL_STATUS_PUSH
{
    uint8_t progress;
    uint8_t status;
};
static_assert(sizeof(LOOMET_CAIL_STATUS_PUSH) == 2, "wire size");

// Push 0x08: the hand-held gimbals' calibration status, passed on as it came.
struct BRAVIK2_CAIL_STATUS_PUSH
{
    uint8_t bytes[2];
};
static_assert(sizeof(BRAVIK2_CAIL_STATUS_PUSH) == 2, "wire size");

Q_DECLARE_METATYPE(LOOMET_ATTITUDE_PUSH)
Q_DECLARE_METATYPE(LOOMET_CAIL_STATUS_PUSH)
Q_DECLARE_METATYPE(BRAVIK2_CAIL_STATUS_PUSH)
