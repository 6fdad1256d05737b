/*
 * Turns each storage request into a JSON answer for the caller's reply function. An entry point
 * fills typed callbacks whose lambdas build the object, then passes them to a command set that
 * exists only for that one statement. The lambdas therefore hold their own copies of the reply and
 * refer to nothing on the caller's stack. Keys, letter case and the meaning of a time-out differ
 * between the requests, so a reader of the answers must handle each one separately.
 */
#include "ZAVStorageModeRequests.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVGeneralCommandSet.h"

#include "ZAVLogger.h"

namespace {

const MODULE_ID kFlyCtrl(3, 6);
constexpr uint32_t kRebootDelayMs = 100;

// Calling an empty std::function throws std::bad_function_call, so the test lets a caller pass no
// reply at all.
void Answer(const ZAVStorageModeRequests::Reply &reply, const QJsonObject &answer)
{
    if (reply)
        reply(answer);
}

QJsonObject Success()
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")}};
}

} // namespace

void ZAVStorageModeRequests::EnterFlightDataMode(const Link &link, const MODULE_ID &receiver, const char *what,
                                                 bool logFailure, Reply reply)
{
    // Copied into a QString because the lambdas may run after the buffer behind what has gone.
    const QString storage = QString::fromLatin1(what);
    // Only the pointer is captured, not the text, so the class text must outlive the last
    // callback, as a string literal does.
    const char *logClass = link.logClass;
    Callbacks<int> callbacks;
    callbacks.success = [reply, storage, logClass](const int &) {
        ZAV_LOG_AS(logClass, Info) << QStringLiteral("enter %1 success!!!").arg(storage);
        Answer(reply, Success());
    };
    callbacks.failure = [reply, logFailure, logClass](int code, const int *) {
        Answer(reply, QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                                  {QStringLiteral("ERROR_MSG"), QStringLiteral("error code: %1").arg(code)}});
        if (logFailure)
            ZAV_LOG_AS(logClass, Error) << QStringLiteral("enter sd card failed!!! Error Code: %1").arg(code);
    };
    // The object equals that of a real success, so only the log line tells the two cases apart.
    callbacks.timeout = [reply, storage, logClass]() {
        ZAV_LOG_AS(logClass, Info) << QStringLiteral("enter %1 success, but no ack").arg(storage);
        Answer(reply, Success());
    };
    ZAVControllerCommandSet(link.sender, receiver, link.io, link.hook)
        .DoEnterFlightDataMode(callbacks, kFlightDataModeTries, kFlightDataModeTimeoutMs);
}

void ZAVStorageModeRequests::LeaveFlightDataMode(const Link &link, Reply reply)
{
    tagDEVICE_REBOOT request{};
    request.target = 0;
    request.byte1 = 1;
    request.value = kRebootDelayMs;
    Callbacks<int> callbacks;
    callbacks.success = [reply](const int &) { Answer(reply, Success()); };
    // The key here is MESSAGE and the text has a space before the colon, unlike the ERROR_MSG of
    // EnterFlightDataMode; changing either alters what the reply's reader sees.
    callbacks.failure = [reply](int code, const int *) {
        Answer(reply, QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                                  {QStringLiteral("MESSAGE"), QStringLiteral("error code : %1").arg(code)}});
    };
    // Silence counts as a failure here, the opposite of EnterFlightDataMode.
    callbacks.timeout = [reply]() {
        Answer(reply, QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                                  {QStringLiteral("MESSAGE"), QStringLiteral("Time Out Error")}});
    };
    ZAVGeneralCommandSet(link.sender, kFlyCtrl, link.io, link.hook).DoDeviceReboot(request, callbacks, kRebootTries, kRebootTimeoutMs);
}

void ZAVStorageModeRequests::FormatLogStorage(const Link &link, const MODULE_ID &receiver, int tries, int timeoutMs,
                                              Reply reply)
{
    const char *logClass = link.logClass;
    Callbacks<uint8_t> callbacks;
    callbacks.success = [reply, logClass](const uint8_t &) {
        ZAV_LOG_AS(logClass, Debug) << "FormatLogfile success!";
        Answer(reply, QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    };
    // The device's code goes to the log only; the answer's step code is 1 whatever that code was.
    callbacks.failure = [reply, logClass](int code, const uint8_t *) {
        ZAV_LOG_AS(logClass, Debug) << "FormatLogfile failure, retCode: " << code;
        Answer(reply, QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("ERROR_STEP_CODE"), 1}});
    };
    callbacks.timeout = [reply, logClass]() {
        ZAV_LOG_AS(logClass, Debug) << "FormatLogfile timeout!";
        Answer(reply, QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("timeout")}, {QStringLiteral("ERROR_STEP_CODE"), 2}});
    };
    ZAVControllerCommandSet(link.sender, receiver, link.io, link.hook).FormatLogfile(callbacks, tries, timeoutMs);
}
