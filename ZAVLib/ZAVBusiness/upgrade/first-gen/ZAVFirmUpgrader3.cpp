/*
 * Sends a firmware image block by block, each answer deciding what goes next, until an
 * acknowledgement covers the image or the run fails. An acknowledgement names the block it
 * confirms, and the one after it follows; a 0xF0 refusal falls back on pre_seq_ instead, the count
 * both answer paths share. The sending method calls itself from its answer handlers, so there is
 * no loop, and sending block 0 starts the count afresh.
 */
#include "ZAVFirmUpgrader3.h"

#include "ZAVLogger.h"

namespace {
constexpr int kRetSequenceNotInCommand = 0xF0;

QString RefusalText()
{
    return QString::fromUtf8("固件传输阶段(0x09命令)失败,PC(1001)发送命令(0x09)，收到回复：失败，错误码： %1");
}
} // namespace

ZAVFirmUpgrader3::ZAVFirmUpgrader3(IZAVUpgradeOwner *mgr) : ZAVFirmUpgrader1(mgr) {}

ZAVFirmUpgrader3::~ZAVFirmUpgrader3() = default;

void ZAVFirmUpgrader3::ActionDoDataTransmission(uint32_t sequence, uint16_t block_size)
{
    if (sequence == 0)
        pre_seq_ = -1; // a new transfer (or block 0 again)
    const qint64 size = current_item_.data.size();
    // Widened before multiplying so that the offset can't overflow 32 bits. With 1000 bytes and
    // 100-byte blocks, block 5 starts at 500 and reports 500 * 90 / 1000 + 5 = 50.
    const qint64 offset = static_cast<qint64>(sequence) * block_size;
    // An empty image reports the step's base value.
    const int share =
        size > 0 ? static_cast<int8_t>(static_cast<int>(static_cast<double>(offset) * 90.0 / size + 5)) : 5;
    ReportShare(share);
    // Equality passes, so block 0 of an empty image is still sent.
    if (offset > size)
        return;

    const ZAVLifeWatch run = RunWatch();
    SendBlock(
        BuildBlock(sequence, block_size), block_size,
        run.Guard([this, block_size](const QByteArray &after) {
            if (after.size() < 4) {
                FailBlock(0, RefusalText());
                return;
            }
            const auto *b = reinterpret_cast<const uint8_t *>(after.constData());
            const uint32_t r = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
            // With 1000 bytes and 256-byte blocks, an answer of 2 gives 768, below 1000, and block
            // 3 follows; an answer of 3 gives 1024 and ends the transfer.
            if (current_item_.data.size() > static_cast<qint64>(r + 1) * block_size) {
                if (!MayResendWithoutProgress(r + 1)) {
                    FailBlock(kRetSequenceNotInCommand, RefusalText());
                    return;
                }
                ActionDoDataTransmission(r + 1, block_size);
                pre_seq_ = static_cast<int32_t>(r + 1);
                ZAV_LOG_AS("ZAVFirmUpgrader1", Debug) << "data transmission nextSeq=" << (r + 1);
                ZAV_LOG_AS("ZAVFirmUpgrader1", Debug) << "data transmission preSeq=" << pre_seq_;
                return;
            }
            TransferDone();
        }),
        run.Guard([this, block_size](int code, const QByteArray &) {
            if (code == kRetSequenceNotInCommand) {
                // A refusal leaves pre_seq_ as it is, so repeated refusals ask for the same block:
                // at 4, block 5 each time.
                const uint32_t next = static_cast<uint32_t>(pre_seq_ + 1);
                // A block past the image's end would get no answer and leave the run open.
                if (static_cast<qint64>(next) * block_size >= current_item_.data.size() && next > 0) {
                    FailBlock(code, RefusalText());
                    return;
                }
                if (!MayResendWithoutProgress(next)) {
                    FailBlock(code, RefusalText());
                    return;
                }
                ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "re-data transmission " << pre_seq_;
                ActionDoDataTransmission(next, block_size);
                return;
            }
            FailBlock(code, RefusalText());
        }),
        run.Guard([this]() {
            SetErrorInfo(1, 0, 5);
            FailRun(QStringLiteral("DoUpgradeDataTransmission Timeout"),
                    QString::fromUtf8("升级准备阶段(0x09命令)超时,PC(1001)发送命令(0x09)，超时未回复，请检查设备端是否收到0x09命令以及是否回复PC(1001)"));
        }));
}
