/*
 * Turns each read or write of a charger work parameter into one JSON answer. A request leaves its
 * reply in m_pending together with a time-out answer, and the callable it gets back is shared by
 * the success, failure and time-out callbacks. The command is then sent through a command set that
 * carries a hook of m_life.
 */
#include "ZAVChargeHubSettting.h"

#include "ZAVHvCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "ZAVLogger.h"

#include <utility>

namespace {

const MODULE_ID kHost(10, 1);
const MODULE_ID kCharger(5, 7);

QJsonObject Answer(int errorCode)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}, {QStringLiteral("errorCode"), errorCode}};
}

QJsonObject Answer(int errorCode, int value)
{
    QJsonObject answer = Answer(errorCode);
    answer.insert(QStringLiteral("value"), value);
    return answer;
}

} // namespace

ZAVChargeHubSettting::ZAVChargeHubSettting(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : m_attribute(std::move(attribute))
{
}

ZAVChargeHubSettting::~ZAVChargeHubSettting()
{
    // Open requests are answered first, while the members are still whole; the life token is
    // revoked after that.
    EndPending();
    m_life.Revoke();
}

void ZAVChargeHubSettting::EndPending()
{
    m_pending.EndAll();
}

void ZAVChargeHubSettting::GetWorkParam(uint8_t type, Reply reply)
{
    // The second argument is what the page gets if EndPending closes the request. It equals the
    // answer of the timeout callback below, so the two must be changed together.
    const Reply answer = m_pending.Hold(std::move(reply), Answer(-1, -1));
    Callbacks<zav_arg_get_charger_get_work_param_rsp> callbacks;
    callbacks.success = [answer, type](const zav_arg_get_charger_get_work_param_rsp &record) {
        // The answer carries the value as signed, the log as unsigned: 0xffffffff is -1 in the
        // JSON and 4294967295 in the log. A "value" of -1 is therefore a real reading when
        // "errorCode" is 0.
        const int32_t value = record.value.Value();
        ZAV_LOG(Info) << QStringLiteral("GetWorkParam %1 success value:%2").arg(int(type)).arg(uint32_t(value));
        answer(Answer(0, value));
    };
    callbacks.failure = [answer, type](int code, const zav_arg_get_charger_get_work_param_rsp *) {
        ZAV_LOG(Error) << QStringLiteral("GetWorkParam type %1 error:%2").arg(int(type)).arg(code);
        answer(Answer(code, 1));
    };
    callbacks.timeout = [answer, type]() {
        ZAV_LOG(Error) << QStringLiteral("GetWorkParam type %1 timeout").arg(int(type));
        answer(Answer(-1, -1));
    };
    // The command set is a temporary that is gone after this statement. The callbacks therefore
    // hold copies of what they need and do not capture this object.
    ZAVHvCommandSet(kHost, kCharger, m_attribute->cmd_io, m_life.Watch().Hook()).GetWorkParam(type, callbacks);
}

void ZAVChargeHubSettting::SetWorkParam(uint8_t type, uint32_t value, Reply reply)
{
    const Reply answer = m_pending.Hold(std::move(reply), Answer(-1));
    Callbacks<int32_t> callbacks;
    // The number the hub returns is not used: success reports and logs the value that was asked
    // for, not one read back.
    callbacks.success = [answer, type, value](const int32_t &) {
        ZAV_LOG(Info) << QStringLiteral("SetWorkParam success type %1 value:%2").arg(int(type)).arg(value);
        answer(Answer(0));
    };
    callbacks.failure = [answer, type, value](int code, const int32_t *) {
        ZAV_LOG(Info) << QStringLiteral("SetWorkParam error:%1 type %2 value:%3").arg(code).arg(int(type)).arg(value);
        answer(Answer(code));
    };
    callbacks.timeout = [answer, type, value]() {
        ZAV_LOG(Info) << QStringLiteral("SetWorkParam timeout type %1 value:%2").arg(int(type)).arg(value);
        answer(Answer(-1));
    };
    ZAVHvCommandSet(kHost, kCharger, m_attribute->cmd_io, m_life.Watch().Hook()).SetWorkParam(type, value, callbacks);
}
