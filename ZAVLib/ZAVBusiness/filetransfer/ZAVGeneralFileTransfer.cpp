#include "ZAVGeneralFileTransfer.h"

#include "Md5Context.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVLogger.h"
#include "ZAVV3GeneralCommandSet.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

void PutU32(std::vector<char> &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

// The digest as the device logs show it: each byte in lower-case hexadecimal, no leading zero.
QString DigestText(const uint8_t *digest)
{
    QString text;
    for (int i = 0; i < 16; ++i)
        text += QString::number(digest[i], 16);
    return text;
}

} // namespace

ZAVGeneralFileTransfer::ZAVGeneralFileTransfer(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link,
                                               QObject *parent)
    : QObject(parent)
    , link(std::move(link))
    , check_timer(this)
    , receiver(receiver)
    , m_sender(sender)
    , m_probe(this)
{
    // Every handler of every request runs only while this object lives.
    command = std::make_shared<ZAVGeneralCommandSet>(sender, receiver, this->link, m_life.Watch().Hook());
    // The device answers a repeated request of the transfer again: a lost one need not wait out
    // its whole time-out.
    command->SetEarlyResend(true);
}

ZAVGeneralFileTransfer::~ZAVGeneralFileTransfer()
{
    // A running upload hears of its end while every member is still in place.
    m_life.Revoke();
    m_job.reset();
}

void ZAVGeneralFileTransfer::TransferData(const QByteArray &bytes, const QString &remoteName,
                                          FileTransferCallback cb)
{
    if (!StartJob(cb))
        return;
    data = bytes;
    source = 0;
    file_size = static_cast<uint32_t>(bytes.size());
    Transfer(remoteName, 0);
}

void ZAVGeneralFileTransfer::TransferFile(const QString &localPath, const QString &remoteName,
                                          FileTransferCallback cb, uint8_t type)
{
    keep_listening = 0;
    if (file.isOpen())
        file.close();
    file.setFileName(localPath);
    if (!StartJob(cb))
        return;
    if (!file.exists()) {
        EndTransfer(false, QStringLiteral("Local file not found: %1").arg(localPath), ErrorInfo(4, 1));
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        EndTransfer(false, QStringLiteral("Local file cannot be read: %1").arg(localPath), ErrorInfo(4, 2));
        return;
    }
    if (!CheckSize(file.size()))
        return;
    keep_listening = type;
    source = 1;
    file_size = static_cast<uint32_t>(file.size());
    Transfer(remoteName, type);
}

void ZAVGeneralFileTransfer::TransferFile(const QString &localPath, FileTransferCallback cb)
{
    QString path = localPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    TransferFile(localPath, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), std::move(cb), 0);
}

bool ZAVGeneralFileTransfer::CheckSize(qint64 size)
{
    if (size <= static_cast<qint64>(std::numeric_limits<uint32_t>::max()))
        return true;
    // The size field of the receive-file request has 32 bits.
    EndTransfer(false, QStringLiteral("File too large for the transfer: %1 bytes").arg(size), ErrorInfo(4, 3));
    return false;
}

bool ZAVGeneralFileTransfer::StartJob(const FileTransferCallback &cb)
{
    if (m_job && m_job->IsRunning()) {
        ZAV_LOG(Warning) << "a new upload replaces the running one to " << remote_name;
        EndTransfer(false, QStringLiteral("Upload replaced by a new one"), ErrorInfo(1, 0));
    }
    // The job that just ended may be the one whose done callback is running now (a caller that
    // starts its next upload from the result): keep it until the next start.
    m_retired = std::move(m_job);
    callback = cb;
    m_doneCallback = cb;
    m_endInfo = QJsonObject();
    m_endProgress = -1;
    m_job = std::make_unique<ZAVJob>(
        this, [this](const ZAVJob::Result &result) { OnJobDone(result); },
        [this](int percent) {
            // The end is told by the result alone, never as a progress of 100.
            if (callback && percent < 100)
                callback(false, percent, QJsonObject());
        });
    return true;
}

void ZAVGeneralFileTransfer::OnJobDone(const ZAVJob::Result &result)
{
    FileTransferCallback done = m_doneCallback;
    if (result.end != ZAVJob::End::Success && m_endInfo.isEmpty()) {
        // Ended from outside the upload's own steps (its owner went away).
        m_endInfo = ErrorInfo(1, 0);
        m_endProgress = -1;
    }
    if (done)
        done(result.Succeeded(), m_endProgress, m_endInfo);
}

ZAVLifeWatch ZAVGeneralFileTransfer::UploadWatch() const
{
    return m_job ? m_job->Watch() : ZAVLifeWatch();
}

int64_t ZAVGeneralFileTransfer::NowMs() const
{
    return ZAVClock::Current()->MonotonicMs();
}

QJsonObject ZAVGeneralFileTransfer::ErrorInfo(int type, int sub, bool lowerCaseKeys)
{
    QJsonObject info;
    info.insert(lowerCaseKeys ? QStringLiteral("error_type_code") : QStringLiteral("ERROR_TYPE_CODE"), type);
    info.insert(lowerCaseKeys ? QStringLiteral("error_sub_code") : QStringLiteral("ERROR_SUB_CODE"), sub);
    return info;
}

void ZAVGeneralFileTransfer::Connect()
{
    if (m_arrival)
        return;
    // The link emits on its reading thread, so a frame reaches us as a queued call; one that was
    // queued before Disconnect is still delivered after it, and must be dropped then.
    const uint32_t generation = ++m_arrivalGeneration;
    m_arrival = connect(link.get(), &ZAVCmdIo::DataTransferArrive, this, [this, generation](const ZAVCommand &cmd) {
        if (m_arrival && generation == m_arrivalGeneration)
            OnCommandArrival(cmd);
    });
}

void ZAVGeneralFileTransfer::Disconnect()
{
    if (m_arrival) {
        disconnect(m_arrival);
        m_arrival = QMetaObject::Connection();
    }
}

void ZAVGeneralFileTransfer::OnCommandArrival(const ZAVCommand &)
{
}

bool ZAVGeneralFileTransfer::FromReceiver(int protocolType, const MODULE_ID &frameSender) const
{
    if (frameSender.type != receiver.type || frameSender.index != receiver.index)
        return false;
    // A V1 frame carries no flag byte; a V3 frame's extension is its sender's.
    return protocolType != ZAVCommandBase::kProtocolV3 || frameSender.extension == receiver.extension;
}

void ZAVGeneralFileTransfer::BeginUpload(const QString &remoteName)
{
    Connect();
    isFinish = false;
    checked_seq = 0;
    left_seq = 0;
    send_seq = 0;
    end_seq = 100;
    silent_ticks = 0;
    last_ack_time = 0;
    remote_name = remoteName;
    acked_ahead.clear();
    m_params = false;
    m_probe.Stop();
    m_lastHeardMs = NowMs();
    m_gaps.clear();
    m_nextGap = 0;
    m_probes = 0;
    m_lastProbeMs = 0;
    m_sent.clear();
    m_order = 0;
    m_heldAhead = 0;
    m_lineFreeMs = 0;
    m_rttMs = 0;
    m_rttDevMs = 0;
    m_rttSamples = 0;
}


void ZAVGeneralFileTransfer::NoteProgressAck()
{
    last_ack_time = NowMs();
    NoteAckHeard(true);
}

void ZAVGeneralFileTransfer::NoteAckHeard(bool progress)
{
    const int64_t now = NowMs();
    const int64_t gap = now - m_lastHeardMs;
    // A gap with a probe or the check timer's resend in it is a stall, not the spacing of blocks
    // flowing: taking it would lengthen the wait of the next probe after every stall.
    if (gap >= 0 && gap < kProbeMaxMs && m_lastProbeMs <= m_lastHeardMs) {
        if (m_gaps.size() < kGapSamples)
            m_gaps.push_back(gap);
        else
            m_gaps[m_nextGap] = gap;
        m_nextGap = (m_nextGap + 1) % kGapSamples;
    }
    m_lastHeardMs = now;
    if (progress)
        m_probes = 0;
    ArmProbe();
}

void ZAVGeneralFileTransfer::NoteBlockSent(uint32_t seq, bool arm)
{
    const int64_t now = NowMs();
    Sent &sent = m_sent[seq];
    sent.atMs = now;
    if (m_rttSamples > 0) {
        // A copy goes on the line behind every copy sent before it that the line has not carried
        // yet, lost ones too (a frame the device drops has crossed the line all the same); a
        // block takes the line about one round trip of a block that went alone.
        const double start = std::max(double(now), m_lineFreeMs);
        m_lineFreeMs = start + m_rttMs;
        sent.startMs = start;
        sent.timed = true;
        sent.alone = start - double(now) < m_rttMs / 2;
    } else {
        // Before the line's time for a block is known: alone when nothing else is in flight.
        const uint32_t inWindow = send_seq - left_seq - (seq >= left_seq && seq < send_seq ? 1 : 0);
        sent.startMs = double(now);
        sent.timed = false;
        sent.alone = inWindow <= m_heldAhead;
    }
    sent.lastOrder = ++m_order;
    if (sent.copies++ == 0)
        sent.firstOrder = sent.lastOrder;
    if (arm)
        ArmProbe();
}

void ZAVGeneralFileTransfer::NoteBlockAcked(uint32_t s, uint32_t oldLeft)
{
    const int64_t now = NowMs();
    const auto it = m_sent.find(s);
    bool clean = it != m_sent.end() && it->second.copies == 1 && it->second.alone && !it->second.measured;
    for (auto below = m_sent.lower_bound(oldLeft); clean && below != it; ++below)
        clean = below->second.copies == 1;
    if (clean) {
        it->second.measured = true;
        const double r = std::max(0.0, double(now) - it->second.startMs);
        if (m_rttSamples == 0) {
            m_rttMs = r;
            m_rttDevMs = r / 2;
        } else {
            m_rttDevMs = 0.75 * m_rttDevMs + 0.25 * std::abs(m_rttMs - r);
            m_rttMs = 0.875 * m_rttMs + 0.125 * r;
        }
        ++m_rttSamples;
    }
    // The newest copy of all has been carried (the line keeps their order): nothing is on it.
    if (it != m_sent.end() && it->second.copies == 1 && it->second.lastOrder == m_order)
        m_lineFreeMs = std::min(m_lineFreeMs, double(now));
    const auto keep = m_sent.lower_bound(left_seq);
    for (auto gone = m_sent.begin(); gone != keep; ++gone)
        m_heldAhead -= gone->second.held ? 1 : 0;
    m_sent.erase(m_sent.begin(), keep);
    if (clean && m_rttSamples == 1) {
        // The line's time is known from now on: the blocks in flight are still to be carried.
        const uint32_t inFlight = send_seq - left_seq - std::min(m_heldAhead, send_seq - left_seq);
        m_lineFreeMs = double(now) + m_rttMs * inFlight;
    }
}

uint64_t ZAVGeneralFileTransfer::MarkHeld(uint32_t s)
{
    const auto it = m_sent.find(s);
    if (it == m_sent.end() || s < left_seq)
        return 0;
    if (!it->second.held) {
        it->second.held = true;
        ++m_heldAhead;
    }
    // Whichever copy arrived, the first one went no later.
    return it->second.firstOrder;
}

std::vector<uint32_t> ZAVGeneralFileTransfer::LostBefore(uint64_t shown) const
{
    std::vector<uint32_t> lost;
    for (auto it = m_sent.lower_bound(left_seq); it != m_sent.end() && it->first < send_seq; ++it)
        if (!it->second.held && it->second.lastOrder < shown)
            lost.push_back(it->first);
    return lost;
}

uint32_t ZAVGeneralFileTransfer::BlockCopies(uint32_t seq) const
{
    const auto it = m_sent.find(seq);
    return it == m_sent.end() ? 0 : it->second.copies;
}

int64_t ZAVGeneralFileTransfer::UsualGapMs() const
{
    // The median: the gaps of lost acknowledgements, however many, do not make the usual spacing.
    if (m_gaps.empty())
        return 0;
    std::vector<int64_t> gaps = m_gaps;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

int64_t ZAVGeneralFileTransfer::SilenceWaitMs() const
{
    return std::min(kProbeMaxMs, std::max(kProbeMinMs, kProbeGapFactor * UsualGapMs()));
}

int64_t ZAVGeneralFileTransfer::RetransmitMs() const
{
    if (m_rttSamples == 0)
        return 0;
    const auto rto = static_cast<int64_t>(std::ceil(m_rttMs + kRetransmitDeviations * m_rttDevMs));
    return std::min(kProbeMaxMs, std::max(kRetransmitMinMs, rto));
}

int64_t ZAVGeneralFileTransfer::ProbeDueMs() const
{
    // Past the steady probes each one waits twice as long as the one before.
    const int doublings = std::min(m_probes - kProbeSteady + 1, 10);
    const auto backoff = [doublings](int64_t wait) {
        return doublings > 0 ? std::min(kProbeMaxMs, wait << doublings) : wait;
    };
    int64_t due = std::max(m_lastHeardMs, m_lastProbeMs) + backoff(SilenceWaitMs());
    const int64_t rto = RetransmitMs();
    const auto it = m_sent.find(left_seq);
    if (rto > 0 && it != m_sent.end() && it->second.timed)
        due = std::min(due, static_cast<int64_t>(std::ceil(it->second.startMs)) + backoff(rto));
    return due;
}

void ZAVGeneralFileTransfer::ArmProbe()
{
    if (isFinish || left_seq >= end_seq || send_seq == left_seq)
        return;
    const int64_t wait = std::max<int64_t>(0, ProbeDueMs() - NowMs());
    if (m_probe.IsActive() && m_probe.RemainingMs() <= wait)
        return;
    m_probe.Start(wait, [this] { OnProbe(); });
}

void ZAVGeneralFileTransfer::OnProbe()
{
    // Nothing in flight, or the file check has begun: nothing to recover.
    if (isFinish || left_seq >= end_seq || send_seq == left_seq)
        return;
    // The deadline moves on with what was heard and sent since the probe was armed.
    const int64_t wait = ProbeDueMs() - NowMs();
    if (wait > 0) {
        m_probe.Start(wait, [this] { OnProbe(); });
        return;
    }
    // A resend is harmless to the device: the block it misses first costs one block on the line,
    // where waiting for the check timer costs seconds whenever a resend or its acknowledgement is
    // lost, which at a fifth of the frames lost each way is every third try.
    ++m_probes;
    m_lastProbeMs = NowMs();
    ProbeBlock(left_seq);
    ArmProbe();
}

void ZAVGeneralFileTransfer::Transfer(const QString &remoteName, uint8_t type)
{
    BeginUpload(remoteName);
    const char tail[3] = {static_cast<char>(type), 0, 0};
    RequestReceiveFile(QByteArray(tail, 3), false);
}

void ZAVGeneralFileTransfer::RequestReceiveFile(const QByteArray &tail, bool lowerCaseKeys)
{
    const QByteArray name = remote_name.toLocal8Bit();
    if (name.size() > kMaxRemoteName) {
        // The name's length byte counts the terminator.
        EndTransfer(false, QStringLiteral("Remote name too long: %1 bytes").arg(name.size()),
                    ErrorInfo(4, 3, lowerCaseKeys));
        return;
    }
    std::vector<char> request;
    PutU32(request, file_size);
    request.push_back(static_cast<char>(name.size() + 1));
    request.insert(request.end(), name.begin(), name.end());
    request.push_back(0);
    request.insert(request.end(), tail.begin(), tail.end());

    const ZAVLifeWatch watch = UploadWatch();
    Callbacks<tagFILE_TRANSFER_PARAM> cbs;
    cbs.success = watch.Guard([this, lowerCaseKeys](const tagFILE_TRANSFER_PARAM &param) {
        if (TakeTransferParam(param, lowerCaseKeys))
            OnTransferParam();
    });
    cbs.failure = watch.Guard([this, lowerCaseKeys](int code, const tagFILE_TRANSFER_PARAM *) {
        ZAV_LOG_PAGE("upgrade", UiError) << QStringLiteral("0x2A命令回复失败！错误码为： %1").arg(code);
        EndTransfer(false, QStringLiteral("DoRequestReceiveFile Failed, Error Code: %1").arg(code),
                    ErrorInfo(1, code, lowerCaseKeys));
    });
    cbs.timeout = watch.Guard([this, lowerCaseKeys]() {
        ZAV_LOG_PAGE("upgrade", UiError) << QStringLiteral("0x2A命令回复超时！请检查是否收到0x2A命令！");
        EndTransfer(false, QStringLiteral("DoRequestReceiveFile Timeout"), ErrorInfo(1, 0, lowerCaseKeys));
    });
    if (UseV3()) {
        ZAVV3GeneralCommandSet v3(m_sender, receiver, link, m_life.Watch().Hook());
        v3.SetEarlyResend(true);
        v3.DoRequestReceiveFile(receiver.extension, request, cbs, kRequestTries, kRequestTimeoutMs);
    } else {
        command->DoRequestReceiveFile(request, cbs, kRequestTries, kRequestTimeoutMs);
    }
}

bool ZAVGeneralFileTransfer::TakeTransferParam(const tagFILE_TRANSFER_PARAM &param, bool lowerCaseKeys)
{
    check_method = param.checkType;
    window_size = param.windowSize;
    block_size = param.blockSize;
    if (block_size == 0 || window_size == 0) {
        // No block could carry data, or none could ever be outstanding.
        EndTransfer(false,
                    QStringLiteral("Unusable transfer parameters, block size: %1, window size: %2")
                        .arg(block_size)
                        .arg(window_size),
                    ErrorInfo(1, 0, lowerCaseKeys));
        return false;
    }
    end_seq = param.BlockCount(file_size);
    m_params = true;
    m_lastHeardMs = NowMs();
    const QString line = QStringLiteral("slider windows size: %1, block size: %2, end seq: %3")
                             .arg(window_size)
                             .arg(block_size)
                             .arg(end_seq);
    ZAV_LOG(Debug) << line;
    ZAV_LOG_PAGE("upgrade", Debug) << line;
    if (!check_timer.IsActive())
        check_timer.StartRepeating(kCheckIntervalMs, [this] { OnCheckTimer(); });
    return true;
}

std::vector<char> ZAVGeneralFileTransfer::BuildBlock(uint32_t seq)
{
    const uint64_t offset = uint64_t(seq) * block_size;
    const uint64_t length = offset >= file_size ? 0 : std::min<uint64_t>(block_size, file_size - offset);
    std::vector<char> block;
    block.reserve(4 + length);
    PutU32(block, seq);
    if (length == 0)
        return block;
    block.resize(4 + length);
    if (source == 1) {
        qint64 got = -1;
        if (file.seek(static_cast<qint64>(offset)))
            got = file.read(block.data() + 4, static_cast<qint64>(length));
        if (got != static_cast<qint64>(length)) {
            // The file changed under the upload; what the device gets fails its check.
            ZAV_LOG(Error) << "read of block " << seq << " gave " << got << " of " << length << " bytes";
            std::fill(block.begin() + 4 + std::max<qint64>(got, 0), block.end(), 0);
        }
    } else {
        std::copy_n(data.constData() + offset, length, block.begin() + 4);
    }
    return block;
}

void ZAVGeneralFileTransfer::SendBlocks()
{
    if (isFinish)
        return;
    if (left_seq >= end_seq) {
        isFinish = true;
        DoFileCheck();
        return;
    }
    while (send_seq - left_seq < window_size && send_seq != end_seq) {
        const uint32_t seq = send_seq;
        const uint64_t offset = uint64_t(seq) * block_size;
        const std::vector<char> block = BuildBlock(seq);
        ++send_seq;
        const ZAVLifeWatch watch = UploadWatch();
        Callbacks<uint32_t> cbs;
        cbs.success = watch.Guard([this, offset](const uint32_t &acked) {
            if (acked == left_seq) {
                ++left_seq;
                for (auto it = acked_ahead.find(left_seq); it != acked_ahead.end(); it = acked_ahead.find(left_seq)) {
                    acked_ahead.erase(it);
                    ++left_seq;
                }
            } else if (acked > left_seq && acked < send_seq) {
                acked_ahead[acked] = true;
            }
            if (file_size > 0)
                ReportProgress(static_cast<int>(offset * 100 / file_size));
            SendBlocks();
        });
        cbs.failure = watch.Guard([this, seq](int code, const uint32_t *) {
            if (isFinish)
                return;
            EndTransfer(false,
                        QStringLiteral("DoFileDataTransfer %1/%2 Failed, Error Code: %3")
                            .arg(uint64_t(seq) + 1)
                            .arg(uint64_t(end_seq) + 1)
                            .arg(code),
                        ErrorInfo(1, code));
        });
        cbs.timeout = watch.Guard([this]() {
            if (isFinish)
                return;
            EndTransfer(false, QStringLiteral("DoFileDataTransfer Timeout"), ErrorInfo(1, 0));
        });
        if (UseV3()) {
            ZAVV3GeneralCommandSet v3(m_sender, receiver, link, m_life.Watch().Hook());
            v3.SetEarlyResend(true);
            v3.DoFileDataTransfer(receiver.extension, block, cbs);
        } else {
            command->DoFileDataTransfer(block, cbs);
        }
    }
}

void ZAVGeneralFileTransfer::ResendBlock(uint32_t seq)
{
    command->SendFileData(BuildBlock(seq));
    NoteBlockSent(seq);
}

void ZAVGeneralFileTransfer::ReportProgress(int percent)
{
    if (m_job)
        m_job->Progress(percent);
}

void ZAVGeneralFileTransfer::ReportAckProgress(uint32_t s)
{
    if (file_size == 0)
        return;
    const double p = double(block_size) * double(s) * 100.0 / double(file_size);
    ReportProgress(static_cast<int>(std::min(p, 100.0)));
}

void ZAVGeneralFileTransfer::OnCheckTimer()
{
    if (left_seq == checked_seq && left_seq < end_seq) {
        m_lastProbeMs = NowMs();
        send_seq = left_seq;
        SendBlocks();
        if (++silent_ticks >= kSilentTickLimit) {
            silent_ticks = 0;
            if (last_ack_time == 0 || NowMs() - last_ack_time > kNoAckLimitMs)
                EndTransfer(false, QStringLiteral("No ACK in Timeout Time"), ErrorInfo(1, 0));
        }
        return;
    }
    checked_seq = left_seq;
    silent_ticks = 0;
}

void ZAVGeneralFileTransfer::DoFileCheck()
{
    if (check_method != 1) {
        EndTransfer(false, QStringLiteral("Not support check method"), ErrorInfo(1, 0));
        return;
    }
    Md5Context md5;
    if (source == 1) {
        if (!file.seek(0)) {
            EndTransfer(false, QStringLiteral("Local file cannot be read for its digest"), ErrorInfo(4, 2));
            return;
        }
        QByteArray chunk;
        qint64 left = file_size;
        while (left > 0) {
            chunk = file.read(std::min<qint64>(left, kDigestChunk));
            if (chunk.isEmpty())
                break;
            md5.Update(reinterpret_cast<const uint8_t *>(chunk.constData()), static_cast<uint32_t>(chunk.size()));
            left -= chunk.size();
        }
    } else {
        md5.Update(reinterpret_cast<const uint8_t *>(data.constData()),
                   static_cast<uint32_t>(std::min<qint64>(file_size, data.size())));
    }
    const uint8_t *digest = md5.Digest();
    const QString text = DigestText(digest);
    ZAV_LOG(Debug) << "DoFileCheck " << text;
    ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("2A 03 MD5： %1").arg(text);
    const std::vector<char> check(reinterpret_cast<const char *>(digest), reinterpret_cast<const char *>(digest) + 16);

    const ZAVLifeWatch watch = UploadWatch();
    Callbacks<int> cbs;
    cbs.success = watch.Guard([this](const int &) { EndTransfer(true, QString(), QJsonObject()); });
    cbs.failure = watch.Guard([this](int code, const int *) {
        EndTransfer(false, QStringLiteral("DoFileCheck Failed, Error Code: %1").arg(code), ErrorInfo(1, code));
    });
    cbs.timeout = watch.Guard(
        [this]() { EndTransfer(false, QStringLiteral("DoFileCheck Timeout"), ErrorInfo(1, 0)); });
    if (UseV3()) {
        ZAVV3GeneralCommandSet v3(m_sender, receiver, link, m_life.Watch().Hook());
        v3.SetEarlyResend(true);
        v3.DoFileCheck(receiver.extension, check, cbs);
    } else {
        command->DoFileCheck(check, cbs);
    }
}

void ZAVGeneralFileTransfer::EndTransfer(bool success, const QString &message, const QJsonObject &info)
{
    if (!m_job || !m_job->IsRunning())
        return;
    if (keep_listening == 0)
        Disconnect();
    isFinish = true;
    if (file.isOpen())
        file.close();
    if (!success) {
        ZAV_LOG(Error) << message;
        ZAV_LOG_PAGE("upgrade", Debug) << message;
    }
    if (check_timer.IsActive()) {
        check_timer.Stop();
        silent_ticks = 0;
    }
    m_probe.Stop();
    m_endInfo = info;
    m_endProgress = message.startsWith(QStringLiteral("DoFileCheck Failed")) ? -2 : -1;
    if (success)
        m_job->Succeed();
    else
        m_job->Fail(info.value(QStringLiteral("ERROR_SUB_CODE")).toInt(info.value(QStringLiteral("error_sub_code")).toInt()),
                    message);
}
