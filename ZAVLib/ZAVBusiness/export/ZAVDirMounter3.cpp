/*
 * Implements Mount and DeMount as the same command with argument 1 or 0, through Switch. Its
 * callbacks capture a watch and never this, and they drop their answer once the destructor has
 * revoked m_life. An empty done is not allowed, since it is called untested.
 */
#include "ZAVDirMounter3.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"

#include <QString>

ZAVDirMounter3::ZAVDirMounter3(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io)
    : m_general(std::make_shared<ZAVGeneralCommandSet>(sender, receiver, io, m_life.Watch().Hook()))
{
}

ZAVDirMounter3::~ZAVDirMounter3()
{
    m_life.Revoke();
}

void ZAVDirMounter3::Mount(std::function<void(bool)> done)
{
    Switch(1, std::move(done));
}

void ZAVDirMounter3::DeMount(std::function<void(bool)> done)
{
    Switch(0, std::move(done));
}

void ZAVDirMounter3::Switch(uint8_t on, std::function<void(bool)> done)
{
    const ZAVLifeWatch watch = m_life.Watch();
    // The argument becomes part of the logged name: Mount gives DoFtpSwitchCmd1 and DeMount gives
    // DoFtpSwitchCmd0, so a log line tells which direction failed.
    const QString name = QString("DoFtpSwitchCmd%1").arg(on);
    Callbacks<uint8_t> callbacks;
    callbacks.success = [watch, done](const uint8_t &) {
        if (watch)
            done(true);
    };
    callbacks.failure = [watch, done, name](int code, const uint8_t *) {
        if (!watch)
            return;
        ZAV_LOG(Error) << QString("%1 Failed, Error Code: %2").arg(name).arg(code).toStdString();
        done(false);
    };
    callbacks.timeout = [watch, done, name] {
        if (!watch)
            return;
        ZAV_LOG(Error) << QString("%1 TimeOut").arg(name).toStdString();
        done(false);
    };
    m_general->DoFtpSwitchCmd(on, callbacks);
}
