#pragma once
#include "ZAVExport.h"
#include "ZAVWireReader.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QTimeZone>

#include <cstdint>

// Records of the camera's command set (0x02), each laid out as on the wire.

// The camera type as the camera reports it in push 0x80: its byte, passed on unchanged.
enum ZAV_CAMERA_TYPE : int
{
    // The value a set holds before the camera has reported another one.
    ZAV_CAMERA_TYPE_UNKNOWN = 0xFF,
};

// 0xB5 request: the byte 0 and three reserved zero bytes.
struct tagCAMERA_GET_SENSOR_ID
{
    uint8_t which;
    uint8_t reserved[3];
};
static_assert(sizeof(tagCAMERA_GET_SENSOR_ID) == 4, "wire size");

// 0xB5 reply after the return code: a byte the host does not interpret, the length of the sensor
// id and the id's ASCII text (no terminator). The reply need only hold the first byte; the text
// is taken as far as the reply really carries it, and never beyond 32 bytes, so `length` is the
// number of text bytes read, which may be less than the camera announced.
struct ZAV_EXPORT zav_camera_get_sensor_id_rsp
{
    static constexpr size_t kWireSize = 1;
    static constexpr size_t kMaxText = 32;

    uint8_t first = 0;
    uint8_t length = 0;
    char text[kMaxText] = {};

    static bool ReadWire(ZAVWireReader &reader, zav_camera_get_sensor_id_rsp &out);
    QString SensorId() const { return QString::fromLatin1(text, length); }
};

// 0x54 request: the host's local date and clock time, and the local zone's standard offset from
// UTC (daylight saving left out) in minutes, east positive.
struct ZAV_EXPORT tagCAMERA_SET_DATE_TIME
{
    ZAVLeU16 year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    ZAVLeI16 zoneMinutes;

    // The record for an instant as the clocks of a zone show it; a zone that is not valid counts
    // as UTC.
    static tagCAMERA_SET_DATE_TIME At(const QDateTime &instant, const QTimeZone &zone);
    // The same in the host's zone (the TZ variable, else the system's setting; UTC, with a log
    // line, when the zone named there is unknown).
    static tagCAMERA_SET_DATE_TIME Local(const QDateTime &instant);
    // The host's local clock now.
    static tagCAMERA_SET_DATE_TIME Now();
};
static_assert(sizeof(tagCAMERA_SET_DATE_TIME) == 9, "wire size");

Q_DECLARE_METATYPE(ZAV_CAMERA_TYPE)
