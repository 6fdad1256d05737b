#include "ZAVGeneralFileTransfer2.h"

#include "ZAVCmdPacker.h"
#include "ZAVCommandBase.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"

#include <algorithm>

namespace {

constexpr uint8_t kNotice = 0x09;
constexpr uint32_t kCalibrationApplied = 4;
constexpr size_t kBlockAckSize = 9;

uint32_t U32At(const std::vector<uint8_t> &p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

QString Six(uint32_t v)
{
    return QStringLiteral("%1").arg(v, 6, 10, QLatin1Char('0'));
}

} // namespace

ZAVGeneralFileTransfer2::ZAVGeneralFileTransfer2(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link,
                                                 QObject *parent)
    : ZAVGeneralFileTransfer(sender, receiver, std::move(link), parent)
{
}

void ZAVGeneralFileTransfer2::OnTransferParam()
{
    m_resent = UINT32_MAX;
    m_resentAt = 0;
    SendBlocks();
}

void ZAVGeneralFileTransfer2::SendBlocks()
{
    if (isFinish)
        return;
    if (left_seq >= end_seq) {
        isFinish = true;
        DoFileCheck();
        return;
    }
    // Blocks always go as V1 frames, whatever the receiver's flag byte.
    while (send_seq - left_seq < window_size && send_seq != end_seq) {
        command->SendFileData(BuildBlock(send_seq));
        ++send_seq;
        ArmProbe();
    }
}

void ZAVGeneralFileTransfer2::OnCommandArrival(const ZAVCommand &cmd)
{
    if (cmd.protocolType != ZAVCommandBase::kProtocolV1)
        return;
    const std::shared_ptr<ZAVCmdPacker> frame = MakeCmdPacker(cmd);
    if (frame->cmdSet != 0x00 || frame->cmdId != 0x2A || !FromReceiver(cmd.protocolType, frame->sender))
        return;
    TakeAck(frame->payload);
}

void ZAVGeneralFileTransfer2::TakeAck(const std::vector<uint8_t> &p)
{
    if (p.empty()) {
        if (!isFinish)
            EndTransfer(false, QStringLiteral("Data transfer ack return a ack have no data."), ErrorInfo(1, 0));
        return;
    }
    if (p[0] == kNotice && p.size() >= 5)
        emit sigTransferCameraCalibrationResult(U32At(p, 1) == kCalibrationApplied);
    if (p.size() == 6 || p.size() == 7)
        return;
    // A bare code is the device refusing the upload as well: its code must reach the caller.
    if (p[0] != 0) {
        if (!isFinish)
            EndTransfer(false, QStringLiteral("SendCmdData block Failed, Error Code: %1").arg(p[0]), ErrorInfo(1, p[0]));
        return;
    }
    if (p.size() < kBlockAckSize)
        return;
    const uint32_t s = U32At(p, 1);
    const uint32_t n = U32At(p, 5);
    // s must name a block of the file at or past the window, n at most end_seq (every block held).
    if (isFinish || s < left_seq || s >= end_seq || n > end_seq) {
        ZAV_LOG(Error) << QStringLiteral("ERROR: receiver block ack, seq:%1 next_seq:%2, total_num:%3, isFinish %4")
                              .arg(Six(s), Six(n), Six(end_seq))
                              .arg(isFinish ? 1 : 0);
        return;
    }
    // After the check timer has set send_seq back, the device may hold blocks past it: they need
    // not go again.
    send_seq = std::max({send_seq, s + 1, n});
    if (n > left_seq)
        NoteProgressAck();
    else
        NoteAckHeard();
    ReportAckProgress(s);
    // The device holds every block below n: the window never moves past a block it still wants,
    // so a lost block is sent again by the check timer if not before.
    left_seq = std::max(left_seq, n);
    // An acknowledgement of a later block while the device still wants n shows n missing; the
    // copy goes once, not once for every block that was in flight behind the lost one.
    if (n <= s && n < send_seq && (n != m_resent || s >= m_resentAt)) {
        ResendBlock(n);
        m_resent = n;
        m_resentAt = send_seq;
    }
    SendBlocks();
}
