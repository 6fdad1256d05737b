// The aircraft device object's operations for the front-end commands of its views.
#include "ZAVUavDevice.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVStorageModeRequests.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "ZAVLogger.h"

namespace {

// The low-power pair speaks as the host's second endpoint to the air-side image-link processor.
const MODULE_ID kLowPowerSender(10, 1);
const MODULE_ID kImageLinkProcessor(8, 1);
const MODULE_ID kFlyCtrl(3, 6);
// The controller type is asked from (3, 0), while the storage mode goes to (3, 6); the two are not
// interchangeable here.
const MODULE_ID kFlyCtrlType(3, 0);
const MODULE_ID kRtk(26, 6);

// Both low-power commands use these limits, as both go through SendSystemMode.
constexpr int kSystemModeTries = 5;
constexpr int kSystemModeTimeoutMs = 800;

QJsonObject Success()
{
    return QJsonObject{{"ERROR", "SUCCESS"}};
}

QJsonObject FailureMsg(int code)
{
    // Code 7 gives ERROR "FAILURE" and ERROR_MSG "error code: 7".
    return QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_MSG", QStringLiteral("error code: %1").arg(code)}};
}

// A template because the two reply types take their object differently. The answer is taken by
// value, so a reply that changes it works on its own copy. An empty reply is allowed: the command
// still runs and its answer is dropped.
template <typename Reply>
void Answer(const Reply &reply, QJsonObject answer)
{
    if (reply)
        reply(answer);
}

// The shared storage requests answer with a constant object; these replies take theirs to change.
ZAVStorageModeRequests::Reply Mutable(ZAVUavDevice::JsonReplyMutable reply)
{
    // An empty reply must stay empty. Wrapped in the lambda it would look set to the receiver
    // although there is nothing to call.
    if (!reply)
        return {};
    return [reply](const QJsonObject &answer) { Answer(reply, answer); };
}

} // namespace

void ZAVUavDevice::EnterLowPower(const QJsonObject &, JsonReply reply)
{
    // Entering low power sends "stop_calibrate" and leaving it sends "start_calibrate"; take care
    // not to swap them. The name is used only in the log and the timeout answer.
    SendSystemMode("stop_calibrate", QStringLiteral("EnterLowPower"), std::move(reply));
}

void ZAVUavDevice::ExitLowPower(const QJsonObject &, JsonReply reply)
{
    SendSystemMode("start_calibrate", QStringLiteral("ExitLowPower"), std::move(reply));
}

void ZAVUavDevice::SendSystemMode(const char *text, const QString &name, JsonReply reply)
{
    // The callbacks hold reply and name by value, so they do not depend on this call's locals.
    // Success, failure and timeout each answer the front end, with a different ERROR value.
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = life.Guard([reply, name](const std::vector<char> &) {
        ZAV_LOG(Info) << QStringLiteral(" %1 Successfully!").arg(name);
        Answer(reply, Success());
    });
    callbacks.failure = life.Guard([reply, name](int code, const std::vector<char> *) {
        ZAV_LOG(Error) << QStringLiteral(" %1 ERROR!error code:%2").arg(name).arg(code);
        Answer(reply, FailureMsg(code));
    });
    callbacks.timeout = life.Guard([reply, name]() {
        ZAV_LOG(Error) << QStringLiteral(" %1 Timeout!").arg(name);
        Answer(reply, QJsonObject{{"ERROR", "TIMEOUT"}, {"ERROR_MSG", QStringLiteral("%1 timeout").arg(name)}});
    });
    ZAVGeneralCommandSet(kLowPowerSender, kImageLinkProcessor, Attribute().cmd_io, life.Hook())
        .SetSystemMode(tagSYSTEM_MODE::Make(tagSYSTEM_MODE::kCalibrate, text), callbacks, kSystemModeTries,
                       kSystemModeTimeoutMs);
}

void ZAVUavDevice::enter_fc_sdcard(JsonReplyMutable reply)
{
    EnterFlightDataMode(kFlyCtrl, false, std::move(reply));
}

void ZAVUavDevice::enter_rtk_sdcard(JsonReplyMutable reply)
{
    EnterFlightDataMode(kRtk, true, std::move(reply));
}

void ZAVUavDevice::EnterFlightDataMode(const MODULE_ID &receiver, bool rtk, JsonReplyMutable reply)
{
    // The rtk flag sets both the label and, inverted, the boolean after it: the flight controller
    // goes out as "sd card" with true, the RTK module as "rtk sd card" with false.
    ZAVStorageModeRequests::EnterFlightDataMode(StorageLink(), receiver, rtk ? "rtk sd card" : "sd card", !rtk,
                                                Mutable(std::move(reply)));
}

void ZAVUavDevice::leave_fc_sdcard(JsonReplyMutable reply)
{
    // Takes no receiver, so the choice made on entering is not repeated here.
    ZAVStorageModeRequests::LeaveFlightDataMode(StorageLink(), Mutable(std::move(reply)));
}

ZAVStorageModeRequests::Link ZAVUavDevice::StorageLink() const
{
    // Built anew for each request, so it carries the sender and the connection the device has at
    // that moment.
    return {Attribute().sender, Attribute().cmd_io, m_life.Watch().Hook(), "ZAVUavDevice"};
}

void ZAVUavDevice::get_controller_type(JsonReplyMutable reply)
{
    const ZAVLifeWatch life = m_life.Watch();
    // Zeroed first, so that apart from the operation the request carries no leftover values; kGet
    // makes it a read.
    AG_TYPE request{};
    request.operation = AG_TYPE::kGet;
    Callbacks<AG_TYPE> callbacks;
    callbacks.success = life.Guard([reply](const AG_TYPE &type) {
        // The cast makes the type a plain JSON number: a type of 2 is answered as TYPE 2 with
        // ERROR "SUCCESS".
        Answer(reply, QJsonObject{{"TYPE", int(type.controllerType)}, {"ERROR", "SUCCESS"}});
    });
    callbacks.failure = life.Guard([reply](int code, const AG_TYPE *) {
        Answer(reply, QJsonObject{{"ERROR", "FAILURE"},
                                  {"ERROR_MESSAGE", QStringLiteral("get_controller_type error, ErrorCode: %1").arg(code)}});
    });
    callbacks.timeout = life.Guard([reply]() {
        Answer(reply, QJsonObject{{"ERROR", "TIMEOUT"}, {"ERROR_MSG", "get_controller_type timeout"}});
    });
    ZAVControllerCommandSet(Attribute().sender, kFlyCtrlType, Attribute().cmd_io, life.Hook())
        .RequestAgType(request, callbacks);
}
