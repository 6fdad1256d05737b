#include "ZAVCameraRecords.h"

#include <algorithm>

bool zav_camera_get_sensor_id_rsp::ReadWire(ZAVWireReader &reader, zav_camera_get_sensor_id_rsp &out)
{
    out = zav_camera_get_sensor_id_rsp();
    if (!reader.Copy(&out.first, 1))
        return false;
    uint8_t announced = 0;
    if (!reader.Copy(&announced, 1))
        return true;    // the first byte alone is a whole reply: no text
    ZAVWireReader text = reader.Take(std::min<size_t>(announced, kMaxText));
    out.length = static_cast<uint8_t>(text.Remaining());
    text.Copy(out.text, out.length);
    return true;
}

tagCAMERA_SET_DATE_TIME tagCAMERA_SET_DATE_TIME::At(const QDateTime &instant, const QTimeZone &zone)
{
    const QDateTime local = instant.toTimeZone(zone);
    const QDate date = local.date();
    const QTime time = local.time();
    tagCAMERA_SET_DATE_TIME out{};
    out.year = static_cast<uint16_t>(date.year());
    out.month = static_cast<uint8_t>(date.month());
    out.day = static_cast<uint8_t>(date.day());
    out.hour = static_cast<uint8_t>(time.hour());
    out.minute = static_cast<uint8_t>(time.minute());
    out.second = static_cast<uint8_t>(time.second());
    // Integer division truncates toward zero, also for zones west of UTC.
    out.zoneMinutes = static_cast<int16_t>(zone.standardTimeOffset(instant) / 60);
    return out;
}

tagCAMERA_SET_DATE_TIME tagCAMERA_SET_DATE_TIME::Local(const QDateTime &instant)
{
    return At(instant, QTimeZone::systemTimeZone());
}

tagCAMERA_SET_DATE_TIME tagCAMERA_SET_DATE_TIME::Now()
{
    return Local(QDateTime::currentDateTimeUtc());
}
