/*
 * Sends a device a file-transfer heartbeat at Start and again on each tick of a repeating timer,
 * until Stop ends the ticks. The constructor derives both the command set that sends it and the
 * receiver from the device attribute; the receiver is read only for the log lines and its
 * accessor.
 */
#include "ZAVGeneralFileHeartbeatSender.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransferUtils.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

ZAVGeneralFileHeartbeatSender::ZAVGeneralFileHeartbeatSender(const tagDEVICE_ATTRIBUTE &attribute, QObject *parent)
    : QObject(parent)
    , m_timer(this)
    , m_command(ZAVGeneralFileTransferUtils::GetGeneralCommand(attribute))
    , m_receiver(ZAVGeneralFileTransferUtils::Choose(attribute, false, nullptr))
{
}

ZAVGeneralFileHeartbeatSender::~ZAVGeneralFileHeartbeatSender() = default;

QString ZAVGeneralFileHeartbeatSender::ReceiverText() const
{
    return QStringLiteral("%1 %2 biu~ biu~ biu~").arg(m_receiver.type).arg(m_receiver.index);
}

void ZAVGeneralFileHeartbeatSender::Start()
{
    ZAV_LOG(Info) << "start send 0xea heartbeat to " << ReceiverText();
    m_command->SendFileTransferHeartbeat(tagFILE_TRANSFER_HEARTBEAT());
    // The send above covers the first interval; ticks follow about 1000 ms, 2000 ms and so on
    // after Start.
    m_timer.StartRepeating(kIntervalMs, [this] { OnSendPing(); });
}

void ZAVGeneralFileHeartbeatSender::Stop()
{
    m_timer.Stop();
    ZAV_LOG(Info) << "stop send 0xea heartbeat to " << ReceiverText();
}

void ZAVGeneralFileHeartbeatSender::OnSendPing()
{
    ZAV_LOG(Debug) << "send 0xea heartbeat to " << ReceiverText();
    m_command->SendFileTransferHeartbeat(tagFILE_TRANSFER_HEARTBEAT());
}
