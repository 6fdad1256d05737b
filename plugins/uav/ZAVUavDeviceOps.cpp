// The aircraft device object's operations for the front-end commands of its views.
#include "ZAVUavDevice.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVGeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "ZAVLogger.h"

namespace {

// The low-power pair speaks as the host's second endpoint to the air-side image-link processor.
const MODULE_ID kLowPowerSender(10, 1);
const MODULE_ID kImageLinkProcessor(8, 1);
const MODULE_ID kFlyCtrl(3, 6);
const MODULE_ID kFlyCtrlType(3, 0);
const MODULE_ID kRtk(26, 6);

constexpr int kSystemModeTries = 5;
constexpr int kSystemModeTimeoutMs = 800;
// The module drops the link as it turns into a disk, so one send and a long wait.
constexpr int kFlightDataModeTries = 0;
constexpr int kFlightDataModeTimeoutMs = 1500;
constexpr int kRebootTries = 10;
constexpr int kRebootTimeoutMs = 200;
constexpr uint32_t kRebootDelay = 100;

QJsonObject Success()
{
    return QJsonObject{{"ERROR", "SUCCESS"}};
}

QJsonObject FailureMsg(int code)
{
    return QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_MSG", QStringLiteral("error code: %1").arg(code)}};
}

template <typename Reply>
void Answer(const Reply &reply, QJsonObject answer)
{
    if (reply)
        reply(answer);
}

} // namespace

void ZAVUavDevice::EnterLowPower(const QJsonObject &, JsonReply reply)
{
    SendSystemMode("stop_calibrate", QStringLiteral("EnterLowPower"), std::move(reply));
}

void ZAVUavDevice::ExitLowPower(const QJsonObject &, JsonReply reply)
{
    SendSystemMode("start_calibrate", QStringLiteral("ExitLowPower"), std::move(reply));
}

void ZAVUavDevice::SendSystemMode(const char *text, const QString &name, JsonReply reply)
{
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
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<int> callbacks;
    callbacks.success = life.Guard([reply, rtk](const int &) {
        ZAV_LOG(Info) << (rtk ? "enter rtk sd card success!!!" : "enter sd card success!!!");
        Answer(reply, Success());
    });
    callbacks.failure = life.Guard([reply, rtk](int code, const int *) {
        if (!rtk)
            ZAV_LOG(Error) << QStringLiteral("enter sd card failed!!! Error Code: %1").arg(code);
        Answer(reply, FailureMsg(code));
    });
    // The module leaves the link as it becomes a disk, often before it answers: silence is the
    // usual way of saying yes.
    callbacks.timeout = life.Guard([reply, rtk]() {
        ZAV_LOG(Info) << (rtk ? "enter rtk sd card success, but no ack" : "enter sd card success, but no ack");
        Answer(reply, Success());
    });
    ZAVControllerCommandSet(Attribute().sender, receiver, Attribute().cmd_io, life.Hook())
        .DoEnterFlightDataMode(callbacks, kFlightDataModeTries, kFlightDataModeTimeoutMs);
}

void ZAVUavDevice::leave_fc_sdcard(JsonReplyMutable reply)
{
    const ZAVLifeWatch life = m_life.Watch();
    tagDEVICE_REBOOT request{};
    request.target = 0;
    request.byte1 = 1;
    request.value = kRebootDelay;
    Callbacks<int> callbacks;
    callbacks.success = life.Guard([reply](const int &) { Answer(reply, Success()); });
    callbacks.failure = life.Guard([reply](int code, const int *) {
        Answer(reply, QJsonObject{{"ERROR", "FAILURE"}, {"MESSAGE", QStringLiteral("error code : %1").arg(code)}});
    });
    callbacks.timeout = life.Guard([reply]() {
        Answer(reply, QJsonObject{{"ERROR", "FAILURE"}, {"MESSAGE", "Time Out Error"}});
    });
    ZAVGeneralCommandSet(Attribute().sender, kFlyCtrl, Attribute().cmd_io, life.Hook())
        .DoDeviceReboot(request, callbacks, kRebootTries, kRebootTimeoutMs);
}

void ZAVUavDevice::get_controller_type(JsonReplyMutable reply)
{
    const ZAVLifeWatch life = m_life.Watch();
    AG_TYPE request{};
    request.operation = AG_TYPE::kGet;
    Callbacks<AG_TYPE> callbacks;
    callbacks.success = life.Guard([reply](const AG_TYPE &type) {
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
