/*
 * Turns Mount and DeMount into one device command each and maps its three outcomes to a single
 * bool. Mount adds a delay after the acknowledgement, run by m_settle, before it reports success.
 * The callbacks hold a watch on m_life and stay silent once it is revoked. Both methods call done
 * without testing it, so it must hold a callable.
 */
#include "ZAVDirMounter1.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"

#include <QString>

// Members are built in declaration order: m_life must exist before its hooks are handed out, and
// m_controller before the timer takes its raw pointer.
ZAVDirMounter1::ZAVDirMounter1(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io)
    : m_general(std::make_shared<ZAVGeneralCommandSet>(sender, receiver, io, m_life.Watch().Hook())),
      m_controller(std::make_shared<ZAVControllerCommandSet>(sender, receiver, io, m_life.Watch().Hook())),
      m_settle(std::make_unique<ZAVTimer>(m_controller.get()))
{
}

ZAVDirMounter1::~ZAVDirMounter1()
{
    // Revoking first silences the command callbacks, then dropping the timer cancels a settle
    // delay in progress, whose callback does not check the watch.
    m_life.Revoke();
    m_settle.reset();
}

void ZAVDirMounter1::Mount(std::function<void(bool)> done)
{
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<int> callbacks;
    callbacks.success = [this, watch, done](const int &) {
        // This test comes before m_settle is used, because this may already be destroyed.
        if (!watch)
            return;
        m_settle->Start(kSettleMs, [done] { done(true); });
    };
    callbacks.failure = [watch, done](int code, const int *) {
        if (!watch)
            return;
        ZAV_LOG(Error) << QString("DoEnterFlightDataMode Failed, Error Code: %1").arg(code).toStdString();
        done(false);
    };
    callbacks.timeout = [watch, done] {
        if (!watch)
            return;
        ZAV_LOG(Error) << "DoEnterFlightDataMode TimeOut";
        done(false);
    };
    m_controller->DoEnterFlightDataMode(callbacks, kModeTries, kModeTimeoutMs);
}

void ZAVDirMounter1::DeMount(std::function<void(bool)> done)
{
    // The braces zero the fields that are not set below.
    tagDEVICE_REBOOT request{};
    request.target = 0;
    request.byte1 = 1;
    request.value = 100;
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<int> callbacks;
    // True means the reboot was acknowledged, not that the device is back up.
    callbacks.success = [watch, done](const int &) {
        if (watch)
            done(true);
    };
    callbacks.failure = [watch, done](int code, const int *) {
        if (!watch)
            return;
        ZAV_LOG(Error) << QString("DoDeviceReboot Failed, Error Code: %1").arg(code).toStdString();
        done(false);
    };
    callbacks.timeout = [watch, done] {
        if (!watch)
            return;
        ZAV_LOG(Error) << "DoDeviceReboot TimeOut";
        done(false);
    };
    m_general->DoDeviceReboot(request, callbacks, kRebootTries, kRebootTimeoutMs);
}
