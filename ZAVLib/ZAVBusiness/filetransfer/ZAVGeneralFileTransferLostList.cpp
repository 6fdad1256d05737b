#include "ZAVGeneralFileTransferLostList.h"

#include "ZAVCmdIo.h"
#include "ZAVCmdPacker.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVV3GeneralCommandSet.h"

#include <algorithm>
#include <set>

namespace {

constexpr size_t kAckHeader = 5;
constexpr size_t kRangeSize = 8;

uint32_t U32At(const std::vector<uint8_t> &p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

QString Six(uint32_t v)
{
    return QStringLiteral("%1").arg(v, 6, 10, QLatin1Char('0'));
}

} // namespace

ZAVGeneralFileTransferLostList::ZAVGeneralFileTransferLostList(MODULE_ID sender, MODULE_ID receiver,
                                                               std::shared_ptr<ZAVCmdIo> link, QObject *parent)
    : ZAVGeneralFileTransfer(sender, receiver, std::move(link), parent)
{
}

void ZAVGeneralFileTransferLostList::Transfer(const QString &remoteName, uint8_t)
{
    const QByteArray narrow = ZAVKeyStore::Has(QLatin1String(kNarrowWindowDeviceKey))
                                  ? ZAVKeyStore::Key(QLatin1String(kNarrowWindowDeviceKey))
                                  : QByteArray();
    window_divisor = (!narrow.isEmpty() && device_name == QString::fromUtf8(narrow)) ? 20 : 4;
    BeginUpload(remoteName);
    base_window = 1;
    last_advance = 1;
    effective_window = 1;

    const char tail[3] = {0x00, 0x01, 0x01};
    RequestReceiveFile(QByteArray(tail, 3), true);
}

void ZAVGeneralFileTransferLostList::OnTransferParam()
{
    // The quotient and the whole remainder: a share of the device's window, never 0.
    base_window = static_cast<uint16_t>(std::max(1, window_size / window_divisor + window_size % window_divisor));
    effective_window = base_window;
    if (end_seq == 0) {
        isFinish = true;
        DoFileCheck();
        return;
    }
    SendBlocks();
}

void ZAVGeneralFileTransferLostList::SendBlocks()
{
    if (isFinish)
        return;
    std::vector<std::vector<char>> batch;
    while (send_seq - left_seq < effective_window && send_seq < end_seq) {
        batch.push_back(BuildBlock(send_seq));
        ++send_seq;
    }
    SendBatch(batch);
}

void ZAVGeneralFileTransferLostList::SendBatch(const std::vector<std::vector<char>> &blocks)
{
    if (blocks.empty())
        return;
    if (UseV3()) {
        ZAVV3GeneralCommandSet v3(SenderId(), receiver, link, UploadWatch().Hook());
        v3.SendFileDataBatch(receiver.extension, blocks);
    } else {
        command->SendFileDataBatch(blocks);
    }
    // Every block starts with its sequence number.
    for (const std::vector<char> &block : blocks)
        NoteBlockSent(U32At(std::vector<uint8_t>(block.begin(), block.begin() + 4), 0), false);
    ArmProbe();
}

void ZAVGeneralFileTransferLostList::ResendLostBlock(uint32_t seq)
{
    SendBatch({BuildBlock(seq)});
}

void ZAVGeneralFileTransferLostList::OnCommandArrival(const ZAVCommand &cmd)
{
    if (isFinish)
        return;
    if (cmd.protocolType != ZAVCommandBase::kProtocolV1 && cmd.protocolType != ZAVCommandBase::kProtocolV3)
        return;
    const std::shared_ptr<ZAVCmdPacker> frame = MakeCmdPacker(cmd);
    if (frame->cmdSet != 0x00 || frame->cmdId != 0x2A || !FromReceiver(cmd.protocolType, frame->sender))
        return;
    TakeAck(frame->payload);
}

void ZAVGeneralFileTransferLostList::TakeAck(const std::vector<uint8_t> &p)
{
    if (p.empty()) {
        EndTransfer(false, QStringLiteral("Data transfer ack return a ack have no data."), ErrorInfo(1, 0, true));
        return;
    }
    // Before the device's parameters no block has gone: a frame then is the late answer to an
    // earlier exchange (a file check answered twice, say), whose code would end this upload and
    // whose number would pass for block 0.
    if (!HaveParams())
        return;
    // A bare code is the device refusing the upload: its code must reach the caller.
    if (p[0] != 0 && p.size() != 6 && p.size() != 7) {
        EndTransfer(false, QStringLiteral("SendCmdData block Failed, Error Code: %1").arg(p[0]),
                    ErrorInfo(1, p[0], true));
        return;
    }
    if (p.size() < kAckHeader || p.size() == 6 || p.size() == 7 || p.size() == 9)
        return;
    const uint32_t s = U32At(p, 1);
    // s names a block the device holds with all before it: it lies below end_seq, and no lower
    // than the block before left_seq (a repeat). An s equal to end_seq would move left_seq past
    // the last block and stop the window for good.
    if (uint64_t(s) + 1 < left_seq || s >= end_seq) {
        ZAV_LOG_PAGE("upgrade", UiError)
            << QStringLiteral("ERROR: receiver block ack, seq:%1 ,left_seq:%2, end_seq:%3, isFinish %4, filename %5")
                   .arg(Six(s), Six(left_seq), Six(end_seq))
                   .arg(isFinish ? 1 : 0)
                   .arg(remote_name);
        return;
    }
    // After the check timer has set send_seq back, the device may hold blocks past it: they need
    // not go again.
    if (s >= send_seq)
        send_seq = s + 1;
    if (s + 1 > left_seq)
        NoteProgressAck();
    else
        NoteAckHeard();
    ReportAckProgress(s);

    const uint32_t v = s + 1 - left_seq;
    const uint32_t previous = left_seq == 0 ? 0 : last_advance;
    if (v < previous)
        effective_window = static_cast<uint16_t>((uint32_t(base_window) + v + 1) / 2);
    else
        effective_window = base_window;
    last_advance = static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF));
    const uint32_t oldLeft = left_seq;
    left_seq = s + 1;
    NoteBlockAcked(s, oldLeft);

    // Lost ranges: only blocks sent and not yet held (from left_seq below send_seq), each once
    // per acknowledgement however the ranges overlap or repeat, so a hostile list costs at most
    // one window of resends.
    std::set<uint32_t> lost;
    const size_t ranges = (p.size() - kAckHeader) / kRangeSize;
    for (size_t k = 0; k < ranges; ++k) {
        const uint64_t first = U32At(p, kAckHeader + k * kRangeSize);
        const uint64_t count = U32At(p, kAckHeader + k * kRangeSize + 4);
        if (count == 0 || first >= send_seq || first + count - 1 >= end_seq)
            continue;
        const uint64_t last = std::min<uint64_t>(first + count, send_seq);
        for (uint64_t b = std::max<uint64_t>(first, left_seq); b < last; ++b)
            lost.insert(static_cast<uint32_t>(b));
    }
    if (!lost.empty()) {
        std::vector<std::vector<char>> again;
        again.reserve(lost.size());
        for (uint32_t b : lost)
            again.push_back(BuildBlock(b));
        // One raw write for all of them.
        SendBatch(again);
    }
    if (send_seq - left_seq < effective_window && send_seq != end_seq)
        SendBlocks();
    if (left_seq == send_seq && send_seq == end_seq && lost.empty()) {
        isFinish = true;
        DoFileCheck();
    }
}
