#pragma once
#include "ZAVExport.h"

#include "MODULE_ID.h"

#include <QJsonObject>

#include <functional>
#include <memory>

class ZAVCmdIo;

// The storage requests that the aircraft's and the charging case's parameter pages share: a module
// turned into its flight-data (disk) mode, the flight controller rebooted out of it, and a module's
// log storage formatted. Each sends one request through a command set made for it alone and
// answers the reply function once, from the request's success, failure or time-out, while the hook
// allows (an owner passes the hook of its life token, so nothing runs for an owner that is gone);
// an empty reply function is not called. The lines are logged under the owner's class text.
class ZAV_EXPORT ZAVStorageModeRequests
{
public:
    using Reply = std::function<void(const QJsonObject &)>;
    using Hook = std::function<bool()>;

    struct Link
    {
        MODULE_ID sender;
        std::shared_ptr<ZAVCmdIo> io;
        Hook hook;
        const char *logClass;
    };

    // Command 0x39 of set 0x03 to the receiver, written once with a 1500 ms wait:
    // {"ERROR": "SUCCESS"} on success and on silence (the module leaves the link as it turns into
    // a disk, often before it answers), {"ERROR": "FAILURE", "ERROR_MSG": "error code: n"} on a
    // failure. what names the storage in the lines ("sd card", "rtk sd card"); failures are
    // logged only when logFailure is set.
    static void EnterFlightDataMode(const Link &link, const MODULE_ID &receiver, const char *what, bool logFailure,
                                    Reply reply);
    // The general reboot 0x0B of the flight controller (3, 6) after 100 ms (10 tries of 200 ms),
    // which ends its disk mode: {"ERROR": "SUCCESS"}, {"ERROR": "FAILURE", "MESSAGE": "error code : n"}
    // or {"ERROR": "FAILURE", "MESSAGE": "Time Out Error"}.
    static void LeaveFlightDataMode(const Link &link, Reply reply);
    // Command 0x3A of set 0x03 to the receiver with the given resends and wait: {"ERROR": "success"},
    // {"ERROR": "failure", "ERROR_STEP_CODE": 1} or {"ERROR": "timeout", "ERROR_STEP_CODE": 2}.
    static void FormatLogStorage(const Link &link, const MODULE_ID &receiver, int tries, int timeoutMs, Reply reply);

    static constexpr int kFlightDataModeTries = 0;
    static constexpr int kFlightDataModeTimeoutMs = 1500;
    static constexpr int kRebootTries = 10;
    static constexpr int kRebootTimeoutMs = 200;
};
