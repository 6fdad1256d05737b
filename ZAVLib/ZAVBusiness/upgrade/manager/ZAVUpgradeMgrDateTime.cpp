// The device clock and the flight controller's parameter reset: one-request command sets whose
// pending requests keep their own continuations.
#include "ZAVUpgradeMgr.h"

#include "ZAVCameraCommandSet.h"
#include "ZAVCameraRecords.h"
#include "ZAVClock.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRequests.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

namespace {

const MODULE_ID kFlightController(3, 0);

// The three log lines of a clock request, by the receiver's id text.
Callbacks<int> DateTimeLogLines(const MODULE_ID &target)
{
    const QString id = target.idText;
    Callbacks<int> callbacks;
    callbacks.success = [id](const int &) {
        ZAV_LOG(Info) << QStringLiteral("set date time to device %1 success!!!").arg(id);
    };
    callbacks.failure = [id](int code, const int *) {
        ZAV_LOG(Error) << QStringLiteral("set date time to device %1 failure!!!, error code: %2").arg(id).arg(code);
    };
    callbacks.timeout = [id]() { ZAV_LOG(Error) << QStringLiteral("set date time to device %1 timeout!!!").arg(id); };
    return callbacks;
}

QJsonObject ResetFailure(int subCode)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                       {QStringLiteral("ERROR_TYPE_CODE"), 1},
                       {QStringLiteral("ERROR_SUB_CODE"), subCode}};
}

// One reading of the clock for the date, the time and the zone's standard offset (the same
// record for the camera's command and the general set's long form).
tagCAMERA_SET_DATE_TIME LocalDateTimeNow() { return tagCAMERA_SET_DATE_TIME::Local(ZAVClock::Current()->WallNow()); }

// The short record: the same local date and time without the offset.
tagDATE_TIME DateTimeOf(const tagCAMERA_SET_DATE_TIME &now)
{
    tagDATE_TIME record{};
    record.year = now.year;
    record.month = now.month;
    record.day = now.day;
    record.hour = now.hour;
    record.minute = now.minute;
    record.second = now.second;
    return record;
}

} // namespace

void ZAVUpgradeMgr::SetDateTimeToDevice(MODULE_ID target)
{
    const tagDATE_TIME record = DateTimeOf(LocalDateTimeNow());
    ZAVGeneralCommandSet set(attribute_.sender, target, attribute_.cmd_io, m_life.Watch().Hook());
    set.SetDateTimeToDevice(record, DateTimeLogLines(target));
}

void ZAVUpgradeMgr::SetDateTimeToDeviceEx(MODULE_ID target)
{
    const tagCAMERA_SET_DATE_TIME now = LocalDateTimeNow();
    tagDATE_TIME_EX record{};
    record.local = DateTimeOf(now);
    record.utcOffsetMinutes = now.zoneMinutes;
    ZAVGeneralCommandSet set(attribute_.sender, target, attribute_.cmd_io, m_life.Watch().Hook());
    set.SetDateTimeToDeviceEx(record, DateTimeLogLines(target));
}

void ZAVUpgradeMgr::SetDateTimeToCamera(MODULE_ID target)
{
    const tagCAMERA_SET_DATE_TIME record = LocalDateTimeNow();
    ZAVCameraCommandSet set(attribute_.sender, target, attribute_.cmd_io, m_life.Watch().Hook());
    set.SetDateTime(record, DateTimeLogLines(target));
}

void ZAVUpgradeMgr::ResetAllParam(ReplyCallback callback)
{
    // The request ends with the manager: a reset whose device is gone answers nothing here, and
    // the view that asked has gone with the device.
    ZAVControllerCommandSet set(attribute_.sender, kFlightController, attribute_.cmd_io, m_life.Watch().Hook());
    Callbacks<int> callbacks;
    callbacks.success = [callback](const int &) {
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    };
    callbacks.failure = [callback](int code, const int *) {
        if (callback)
            callback(ResetFailure(code));
        ZAV_LOG(Error) << QStringLiteral("DoResetAllParam failed, error code: %1").arg(code);
    };
    callbacks.timeout = [callback]() {
        if (callback)
            callback(ResetFailure(0));
        ZAV_LOG(Error) << "DoResetAllParam timeout";
    };
    set.DoResetAllParam(callbacks);
}
