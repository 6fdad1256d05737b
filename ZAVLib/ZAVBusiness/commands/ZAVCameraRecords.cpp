#include "ZAVCameraRecords.h"

#include "ZAVLogger.h"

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

tagCAMERA_SET_DATE_TIME tagCAMERA_SET_DATE_TIME::At(const QDateTime &instant, const QTimeZone &givenZone)
{
    // A zone Qt cannot read would give an empty date; the C library takes such a TZ as UTC too.
    const QTimeZone zone = givenZone.isValid() ? givenZone : QTimeZone::utc();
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
    const QTimeZone zone = QTimeZone::systemTimeZone();
    if (!zone.isValid())
        ZAV_LOG(Warning) << "host time zone unknown, camera clock set in UTC | TZ: " << qgetenv("TZ").constData();
    return At(instant, zone);
}

tagCAMERA_SET_DATE_TIME tagCAMERA_SET_DATE_TIME::Now()
{
    return Local(QDateTime::currentDateTimeUtc());
}
