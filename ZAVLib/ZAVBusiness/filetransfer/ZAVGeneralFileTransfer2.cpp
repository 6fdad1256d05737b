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
    m_repeats = 0;
    m_resentLeft = false;
    m_movedAtMs = NowMs();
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
        NoteBlockSent(send_seq, false);
        ++send_seq;
    }
    ArmProbe();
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
    // A bare code is the device refusing the upload as well: its code must reach the caller. Before
    // the device's parameters it is the late answer to an earlier exchange.
    if (p[0] != 0) {
        if (!isFinish && HaveParams())
            EndTransfer(false, QStringLiteral("SendCmdData block Failed, Error Code: %1").arg(p[0]), ErrorInfo(1, p[0]));
        return;
    }
    if (p.size() < kBlockAckSize)
        return;
    const uint32_t s = U32At(p, 1);
    const uint32_t n = U32At(p, 5);
    // The acknowledgement of the block before the window again, from a device that names the
    // block before the one it wants (it acknowledges cumulatively): a later block reached it while
    // this one did not.
    if (!isFinish && HaveParams() && n == left_seq && uint32_t(s + 1) == left_seq && left_seq < end_seq) {
        TakeRepeat();
        return;
    }
    // s must name a block of the file at or past the window, n at most end_seq (every block held).
    if (isFinish || !HaveParams() || s < left_seq || s >= end_seq || n > end_seq) {
        ZAV_LOG(Error) << QStringLiteral("ERROR: receiver block ack, seq:%1 next_seq:%2, total_num:%3, isFinish %4")
                              .arg(Six(s), Six(n), Six(end_seq))
                              .arg(isFinish ? 1 : 0);
        return;
    }
    // After the check timer has set send_seq back, the device may hold blocks past it: they need
    // not go again.
    send_seq = std::max({send_seq, s + 1, n});
    const uint32_t oldLeft = left_seq;
    if (n > left_seq)
        NoteProgressAck();
    else
        NoteAckHeard();
    ReportAckProgress(s);
    // The device holds every block below n: the window never moves past a block it still wants,
    // so a lost block is sent again by the check timer if not before.
    left_seq = std::max(left_seq, n);
    if (left_seq != oldLeft) {
        m_repeats = 0;
        m_resentLeft = false;
        m_movedAtMs = NowMs();
    }
    // The device holds s. On a paced line blocks arrive in the order they went, so every block of
    // the window it does not hold whose copy went before s's first copy was lost: each goes again
    // once, now, and again only when a copy sent after that one is acknowledged.
    const uint64_t shown = MarkHeld(s);
    NoteBlockAcked(s, oldLeft);
    for (uint32_t lost : LostBefore(shown))
        ResendBlock(lost);
    SendBlocks();
}

void ZAVGeneralFileTransfer2::TakeRepeat()
{
    // The line is not silent; the window does not move, so the no-acknowledgement clock goes on.
    NoteAckHeard();
    // Each block sent after left_seq's that reaches the device brings this repeat. A repeat sent
    // along with the acknowledgement it repeats (a device that answers twice) shows nothing, so
    // one that comes at once counts half: two show left_seq missing, as does one that comes a
    // quarter of the usual spacing later, when a later block has reached the device. It goes
    // again once on that showing; its copy, if lost too, is left to the probe, which times it
    // from when it went.
    const int64_t gap = UsualGapMs();
    const bool late = gap > 0 && NowMs() - m_movedAtMs >= std::max<int64_t>(1, gap / 4);
    m_repeats += late ? kRepeatsShowingLoss : 1;
    if (!m_resentLeft && m_repeats >= kRepeatsShowingLoss && send_seq > left_seq + 1 && BlockCopies(left_seq) <= 1) {
        m_resentLeft = true;
        ResendBlock(left_seq);
    }
}
