/*
 * Passes frames both ways between the device link in the attribute record and this object's signal
 * and slot, without buffering; while the record holds no link, writes are dropped.
 */
#include "ZAVQixDockerMgr.h"

#include "ZAVCmdIo.h"
#include "tagDEVICE_ATTRIBUTE.h"

ZAVQixDockerMgr::ZAVQixDockerMgr(tagDEVICE_ATTRIBUTE *attribute) : QObject(nullptr), m_attribute(attribute)
{
    // The link is connected once, here, so it must already be in the record for ReadIO to fire
    // through this connection; WriteIO looks it up on each call.
    if (attribute->cmd_io)
        connect(attribute->cmd_io.get(), &ZAVCmdIo::CommandArrive, this, &ZAVQixDockerMgr::onCommandArrival);
}

ZAVQixDockerMgr::~ZAVQixDockerMgr() = default;

void ZAVQixDockerMgr::onCommandArrival(const ZAVCommand &command)
{
    emit ReadIO(command.frame);
}

void ZAVQixDockerMgr::WriteIO(const QByteArray &bytes)
{
    if (m_attribute->cmd_io)
        m_attribute->cmd_io->WriteData(bytes);
}
