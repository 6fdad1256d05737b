/*
 * Fetches one file from a device over numbered pushes: it asks for the file, answers the device's
 * announcement, writes the blocks in order and checks the MD5 digest of the whole. Intake takes
 * frames on the link's thread and queues them for the owner's thread, where OnPush sends them to
 * the parsers. A ZAVJob runs three steps, and the parsers move it on through Answer and Feed. A
 * download needs Init, then StartDown; an end that is reported passes through EndDown, which
 * resets the state before it calls the completion.
 */
#include "ZAVGeneralFileDownloader.h"

#include "IProductConfig.h"
#include "Md5Context.h"
#include "ZAV2APushListener.h"
#include "ZAVCmdIo.h"
#include "ZAVCmdPacker.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>

#include <algorithm>

namespace {

std::atomic<uint32_t> g_requestCounter{0};

void PutU32(std::vector<char> &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t U32At(const std::vector<uint8_t> &p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

QString Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QString LastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// Sits in the link's listener slot. Runs on the link's receiving thread: it keeps only the frames
// of the current download's receiver and hands them to the owner's thread in arrival order.
class ZAVGeneralFileDownloader::Intake : public ZAV2APushListener
{
public:
    explicit Intake(ZAVGeneralFileDownloader *owner) : m_owner(owner) {}

    // Checks and queues under one lock, which Detach also takes, so the owner cannot go away
    // between the test of m_owner and its use.
    void OnReceive2APush(const ZAVCommand &command) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_owner)
            return;
        const State state = m_owner->m_state.load();
        // While the send-file reply is awaited, the device's receive request may already come.
        if (state == kIdle)
            return;
        const std::shared_ptr<ZAVCmdPacker> frame = MakeCmdPacker(command);
        if (frame->cmdSet != 0x00 || frame->cmdId != 0x2A)
            return;
        // Only the module the file was asked from may feed it (a V1 frame carries no flag byte).
        if (frame->sender.type != m_receiver.type || frame->sender.index != m_receiver.index
            || (command.protocolType == ZAVCommandBase::kProtocolV3 && frame->extension != m_receiver.extension)) {
            ZAV_LOG(Warning) << "drop push from " << int(frame->sender.type) << "," << int(frame->sender.index)
                             << ", not the download's device";
            return;
        }
        // One event is posted per burst: DrainQueue empties the queue, so a frame that finds
        // others waiting is covered by the event already posted.
        const bool wake = m_queue.empty();
        m_queue.push_back({frame->payload, command.seqNumber});
        if (wake)
            QMetaObject::invokeMethod(m_owner, [owner = m_owner] { owner->DrainQueue(); }, Qt::QueuedConnection);
    }

    void SetReceiver(const MODULE_ID &receiver)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_receiver = receiver;
    }
    void Detach()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_owner = nullptr;
        m_queue.clear();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.clear();
    }
    bool Take(std::vector<uint8_t> &payload, uint32_t &seq)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_queue.empty())
            return false;
        payload = std::move(m_queue.front().first);
        seq = m_queue.front().second;
        m_queue.pop_front();
        return true;
    }

private:
    std::mutex m_lock;
    ZAVGeneralFileDownloader *m_owner;
    MODULE_ID m_receiver;
    std::deque<std::pair<std::vector<uint8_t>, uint32_t>> m_queue;
};

ZAVGeneralFileDownloader::ZAVGeneralFileDownloader(MODULE_ID sender, std::shared_ptr<ZAVCmdIo> link, QObject *parent)
    : QObject(parent)
    , m_sender(sender)
    , m_link(std::move(link))
    , m_check(this)
    , m_windowLog(this)
    , m_md5(std::make_unique<Md5Context>())
{
    qRegisterMetaType<GENERAL_DOWNLOAD_ERR>("GENERAL_DOWNLOAD_ERR");
    m_command = std::make_shared<ZAVGeneralCommandSet>(sender, m_receiver, m_link, m_life.Watch().Hook());
    m_intake = std::make_shared<Intake>(this);
}

ZAVGeneralFileDownloader::ZAVGeneralFileDownloader(const tagDEVICE_ATTRIBUTE &attribute, QObject *parent)
    : ZAVGeneralFileDownloader(MODULE_ID(10, 0), attribute.cmd_io, parent)
{
    m_window = WindowFor(attribute);
}

// Picks the window, counted in blocks, with the later rule winning: the default, then the
// slow-link value for the configured device without USB 3, then the product's own setting, taken
// only when its first number is 0 and its second is not.
uint16_t ZAVGeneralFileDownloader::WindowFor(const tagDEVICE_ATTRIBUTE &attribute)
{
    uint16_t window = kDefaultWindow;
    const QLatin1String key(kLinkWindowDeviceKey);
    const QString linkWindowDevice = ZAVKeyStore::Has(key) ? QString::fromUtf8(ZAVKeyStore::Key(key)) : QString();
    if (!linkWindowDevice.isEmpty() && attribute.device_name == linkWindowDevice)
        window = attribute.is_usb3 ? kDefaultWindow : kSlowLinkWindow;
    if (attribute.product_config && attribute.product_config->HasTransferWindow()) {
        const std::pair<int32_t, uint16_t> setting = attribute.product_config->GetTransferWindow();
        // A window of 0 would let the device send nothing at all.
        if (setting.first == 0 && setting.second != 0)
            window = setting.second;
    }
    return window;
}

ZAVGeneralFileDownloader::~ZAVGeneralFileDownloader()
{
    // A download still running ends unheard: its completion belongs to an owner going away too.
    m_job.reset();
    // Waits for a push being queued on the link's thread; after it, no new event can be posted to
    // this object.
    m_intake->Detach();
    if (m_link)
        m_link->SetDataTransferListener(std::weak_ptr<ZAV2APushListener>());
    m_life.Revoke();
    if (m_stream) {
        // An unfinished file is no file of the device's.
        if (m_fileMade)
            m_stream->reset();
        else
            m_stream->close();
    }
}

// Lays out 0x08, the path's length and bytes, then 0x09, 0x01 and the flags. For "/a" with both
// flags this is 08 02 2F 61 09 01 06. The length is one byte, so StartDown refuses paths over 255
// bytes.
std::vector<char> ZAVGeneralFileDownloader::SendFileRequest(const QByteArray &remotePath, bool zip, bool enc)
{
    std::vector<char> out;
    out.push_back(0x08);
    out.push_back(static_cast<char>(remotePath.size()));
    out.insert(out.end(), remotePath.begin(), remotePath.end());
    out.push_back(0x09);
    out.push_back(0x01);
    out.push_back(static_cast<char>((zip ? 0x02 : 0) | (enc ? 0x04 : 0)));
    return out;
}

// Gives 09 01 00 00 00, the layout that ParseCtrNotifyReq reads in the other direction.
std::vector<char> ZAVGeneralFileDownloader::StopRequest()
{
    std::vector<char> out{0x09};
    PutU32(out, 1);
    return out;
}

// Reports what has arrived: a zero byte, then the last block written if nothing is held, or else
// the highest block held followed by (start, count) ranges to send again. held must be ascending.
// With block 4 written and 7, 8 and 11 held, the ack names 11 and the ranges (4, 4) and (9, 2).
std::vector<char> ZAVGeneralFileDownloader::LostListAck(int64_t lastWritten, const std::vector<uint32_t> &held)
{
    const uint32_t last = lastWritten < 0 ? 0 : static_cast<uint32_t>(lastWritten);
    std::vector<char> out{0x00};
    if (held.empty()) {
        PutU32(out, last);
        return out;
    }
    PutU32(out, held.back());
    // The first range runs from the last block written up to the lowest one held, a block more
    // on each side than the gap; then every gap between neighbours, exactly.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    ranges.emplace_back(last, held.front() - last + 1);
    for (size_t i = 1; i < held.size() && ranges.size() < size_t(kMaxRanges); ++i) {
        if (held[i] != held[i - 1] + 1)
            ranges.emplace_back(held[i - 1] + 1, held[i] - held[i - 1] - 1);
    }
    for (const auto &r : ranges) {
        PutU32(out, r.first);
        PutU32(out, r.second);
    }
    return out;
}

// Stores the download's settings without sending anything. It refuses while a download runs,
// because the handlers read these fields throughout. The receiver goes to both the command set and
// the intake, so that requests and accepted pushes concern the same module.
bool ZAVGeneralFileDownloader::Init(const QString &remotePath, const QString &localFolder, const MODULE_ID &receiver,
                                    std::shared_ptr<ZAVBaseWriteStream> stream, bool enc, bool zip)
{
    if (m_state.load() != kIdle) {
        ZAV_LOG(Error) << "Init while a download runs, current state " << int(m_state.load());
        return false;
    }
    m_remotePath = remotePath;
    m_localFolder = localFolder;
    m_enc = enc;
    m_zip = zip;
    m_stream = std::move(stream);
    m_receiver = receiver;
    m_command->SetReceiver(receiver);
    m_intake->SetReceiver(receiver);
    m_prepared = true;
    return true;
}

// Starts the download that Init prepared; a start uses the preparation up, so another needs a new
// Init. On false nothing was sent and the state is unchanged.
bool ZAVGeneralFileDownloader::StartDown()
{
    if (!m_prepared || m_state.load() != kIdle) {
        ZAV_LOG(Error) << "StartDown without Init, current state " << int(m_state.load());
        return false;
    }
    const QByteArray path = m_remotePath.toLatin1();
    if (path.size() > 255) {
        // The request's length byte cannot carry it.
        ZAV_LOG(Error) << "remote path too long: " << path.size();
        return false;
    }
    m_prepared = false;
    // Set before the listener goes in and the request goes out, since Intake drops every frame
    // while the state is kIdle.
    m_state = kWaitSendReply;
    m_link->SetDataTransferListener(m_intake);
    // A completion that starts the next download replaces the job it is called from; ZAVJob
    // touches nothing of its own after its done callback.
    m_job = std::make_unique<ZAVJob>(this, [this](const ZAVJob::Result &result) { OnJobEnd(result); });
    ZAVSteps::RunJob(*m_job, Steps(path), this);
    if (!m_check.IsActive())
        m_check.StartRepeating(kCheckIntervalMs, [this] { OnCheckData(); });
    if (!m_windowLog.IsActive())
        m_windowLog.StartRepeating(kWindowLogIntervalMs, [this] { LogState(); });
    return true;
}

// Describes the download as three steps. The first ends with the send-file reply or the device's
// announcement, the second when ParseFileReceiveReq accepts the file, the third when
// ParseVerifyReq finds the digest right. A step that runs into its kStallMs deadline fails with
// its own code.
std::vector<ZAVSteps::Step> ZAVGeneralFileDownloader::Steps(const QByteArray &path)
{
    // A step answered by the device's pushes, in the state that lets its pushes through.
    const auto pushStep = [this](GENERAL_DOWNLOAD_ERR failCode, State state, const char *timeout) {
        ZAVSteps::Step step;
        step.failCode = failCode;
        step.deadlineMs = kStallMs;
        step.timeoutMessage = QString::fromLatin1(timeout);
        // Keeps next and feed for the push handlers, which run later than this call. Entering the
        // step also sets the state that OnPush checks.
        step.beginFed = [this, state](ZAVSteps::Next next, ZAVSteps::Feed feed) {
            m_state = state;
            m_next = std::move(next);
            m_feed = std::move(feed);
        };
        return step;
    };
    ZAVSteps::Step request;
    request.failCode = GENERAL_DOWNLOAD_NO_FILE;
    request.deadlineMs = kStallMs;
    request.timeoutMessage = QStringLiteral("wait send file download request timeout");
    request.begin = [this, path](ZAVSteps::Next next) { BeginRequest(path, std::move(next)); };
    // The device's receive request. Its wait counts on from the request's: only the device's own
    // pushes show it alive, not the engine's reply.
    ZAVSteps::Step receive = pushStep(GENERAL_DOWNLOAD_NO_RECEIVE_REQ, kWaitReceiveReq, "wait receive request timeout");
    receive.continuesDeadline = true;
    // The data up to the digest's answer; every block that brings what we lacked feeds it.
    return {request, receive, pushStep(GENERAL_DOWNLOAD_NO_DATA, kReceiving, "wait file data timeout")};
}

// Sends the request and ties each callback to its id, so that a reply to an earlier download's
// request is logged and dropped instead of answering for the present one.
void ZAVGeneralFileDownloader::BeginRequest(const QByteArray &path, ZAVSteps::Next next)
{
    m_next = next;
    m_feed = nullptr;
    const uint32_t id = ++g_requestCounter;
    m_requestId = id;
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<std::vector<char>> cbs;
    cbs.success = watch.Guard([this, id, next](const std::vector<char> &) {
        if (id != m_requestId) {
            ZAV_LOG(Error) << QStringLiteral("DoRequestSendFile Ret Success, but request id is not equal!request_id:%1, "
                                             "download_rquest_id_:%2")
                                  .arg(id)
                                  .arg(m_requestId);
            return;
        }
        next(ZAVSteps::Answer::Ok());
    });
    cbs.failure = watch.Guard([this, id, next](int code, const std::vector<char> *) {
        // The state counts too: when the device's announcement has already been taken as
        // acceptance, a late failure reply must not end the running download.
        if (id != m_requestId || m_state.load() != kWaitSendReply) {
            ZAV_LOG(Error) << QStringLiteral("DoRequestSendFile Ret Error, but request id is not equal! request_id:%1, "
                                             "download_rquest_id_:%2")
                                  .arg(id)
                                  .arg(m_requestId);
            return;
        }
        if (code == 0xDF || code == 0xE3) {
            next(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_NO_FILE,
                                        QStringLiteral("success with ret code 0x%1").arg(code, 0, 16)));
            return;
        }
        next(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_REQUEST_FAILED,
                                    QStringLiteral("DoRequestSendFile failed, ret_code 0x%1").arg(code, 0, 16)));
    });
    cbs.timeout = watch.Guard([this, id, next]() {
        if (id != m_requestId) {
            ZAV_LOG(Error) << QStringLiteral("DoRequestSendFile Ret Timeout, but request id is not equal!request_id:%1, "
                                             "download_rquest_id_:%2")
                                  .arg(id)
                                  .arg(m_requestId);
            return;
        }
        next(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_REQUEST_FAILED, QStringLiteral("DoRequestSendFile timeout")));
    });
    const std::vector<char> request = SendFileRequest(path, m_zip, m_enc);
    if (UseV3()) {
        ZAVV3GeneralCommandSet v3(m_sender, m_receiver, m_link, m_life.Watch().Hook());
        v3.DoRequestSendFile(m_receiver.extension, request, cbs);
    } else {
        m_command->DoRequestSendFile(request, cbs);
    }
}

// Answers the running step. The copy is needed because next can start another step or end the job,
// and either one replaces m_next while it is being called.
void ZAVGeneralFileDownloader::Answer(ZAVSteps::Answer answer)
{
    const ZAVSteps::Next next = m_next;
    if (next)
        next(std::move(answer));
}

// Holds off the running step's time-out; the copy is taken for the same reason as in Answer. In
// the request step m_feed is null and this does nothing.
void ZAVGeneralFileDownloader::Feed()
{
    const ZAVSteps::Feed feed = m_feed;
    if (feed)
        feed();
}

// Turns the job's end into one call of EndDown. The stored callbacks are dropped first, so a push
// handled later cannot reach a finished step. When the owner is gone nothing is reported; failures
// arrive through the default case with the code they were given.
void ZAVGeneralFileDownloader::OnJobEnd(const ZAVJob::Result &result)
{
    m_next = nullptr;
    m_feed = nullptr;
    switch (result.end) {
    case ZAVJob::End::Success:
        EndDown(GENERAL_DOWNLOAD_SUCCESS, QString());
        break;
    case ZAVJob::End::Cancelled:
        EndDown(GENERAL_DOWNLOAD_STOPPED, QStringLiteral("download was stoped by caller."));
        break;
    case ZAVJob::End::OwnerGone:
        break;
    default:
        EndDown(static_cast<GENERAL_DOWNLOAD_ERR>(result.code), result.message);
        break;
    }
}

// Cancels through the job, whose end reports GENERAL_DOWNLOAD_STOPPED by way of OnJobEnd, then
// tells the device. It does nothing when idle or while the send-file reply is still awaited.
void ZAVGeneralFileDownloader::StopDown()
{
    const State state = m_state.load();
    if (state == kIdle || state == kWaitSendReply || !m_job)
        return;
    // Copied before Cancel, since the completion may call Init and give m_receiver another module.
    const MODULE_ID receiver = m_receiver;
    // The completion goes first: it may start the next download before the device hears the stop.
    m_job->Cancel();
    Callbacks<std::vector<char>> cbs;
    cbs.success = [](const std::vector<char> &) { ZAV_LOG(Info) << "request stop success!"; };
    cbs.failure = [](int code, const std::vector<char> *) {
        ZAV_LOG(Error) << "request stop failed with recode " << code << ", force stop";
    };
    cbs.timeout = [] { ZAV_LOG(Error) << "request stop timeout, force stop. "; };
    if (receiver.extension != 0) {
        ZAVV3GeneralCommandSet v3(m_sender, receiver, m_link, m_life.Watch().Hook());
        v3.DoRequestStopSend(receiver.extension, StopRequest(), cbs);
    } else {
        m_command->DoRequestStopSend(StopRequest(), cbs);
    }
}

void ZAVGeneralFileDownloader::DrainQueue()
{
    std::vector<uint8_t> payload;
    uint32_t seq = 0;
    // Take releases the lock before OnPush runs. This matters because OnPush can end the download,
    // and Reset then calls Clear, which locks the same mutex. Clear also drops the frames that
    // this loop has not reached yet.
    while (m_intake->Take(payload, seq))
        OnPush(payload, seq);
}

// True for a late repeat of the previous announcement. Say "/log/a" was announced as "a.zip" with
// 500 bytes: the same name and size count as stale while "/log/b" is asked for, but not for
// "/x/a", whose last part is the same, nor for "/x/a.zip", which is the announced name itself.
bool ZAVGeneralFileDownloader::IsEndedAnnouncement(const QString &name, uint32_t size) const
{
    // A file asked for again, or one of the same name in another folder (two folders' zips), may
    // well be announced as the one before; and one named as asked for is taken, whatever came
    // before it.
    const QString asked = LastComponent(m_remotePath);
    return m_ended.taken && name == m_ended.name && size == m_ended.size && asked != LastComponent(m_ended.request)
           && name != asked;
}

// Checks the layout before comparing: 0x01, four size bytes, the name's length at index 5 and the
// name from index 6. The length is tested against the payload first, so the name is not read past
// its end.
bool ZAVGeneralFileDownloader::NamesRequestedFile(const std::vector<uint8_t> &p) const
{
    if (p.size() <= 6 || p[0] != 0x01 || size_t(6) + p[5] > p.size())
        return false;
    const QString name = QString::fromLatin1(reinterpret_cast<const char *>(p.data() + 6), int(p[5]));
    return !name.isEmpty() && name == LastComponent(m_remotePath);
}

void ZAVGeneralFileDownloader::OnPush(const std::vector<uint8_t> &p, uint32_t seq)
{
    State state = m_state.load();
    if (state == kWaitSendReply) {
        // The device announces the file it was just asked for: it has taken the request, whether
        // or not its reply has reached us (a lost reply would otherwise cost the whole download).
        if (!NamesRequestedFile(p)) {
            ZAV_LOG(Error) << "current state:" << int(state) << " current type:" << (p.empty() ? -1 : int(p[0]));
            return;
        }
        ZAV_LOG(Info) << "receive request for the requested file before the send-file reply; taken as its acceptance";
        Answer(ZAVSteps::Answer::Ok());
        // Answer may have started the next step, which moves the state to kWaitReceiveReq; the
        // same push is then handled below as the receive request it is.
        state = m_state.load();
    }
    if (state != kWaitReceiveReq && state != kReceiving) {
        ZAV_LOG(Error) << "current state:" << int(state) << " current type:" << (p.empty() ? -1 : int(p[0]));
        return;
    }
    if (p.empty()) {
        ZAV_LOG(Error) << "[OnReceive2APush] empty push data";
        return;
    }
    switch (p[0]) {
    case 0x01:
        ParseFileReceiveReq(p, seq);
        break;
    case 0x03:
        ParseVerifyReq(p, seq);
        break;
    case 0x04:
    case 0x05:
        ParseReceiveReq(p);
        break;
    case 0x09:
        ParseCtrNotifyReq(p);
        break;
    default:
        ZAV_LOG(Error) << "uknow operation type: " << int(p[0]);
    }
}

// Sends the result code, then the block size and the window, low byte first, and two ones. A
// window of 300 goes out as 2C 01. The device thus hears the same m_window that ParseReceiveReq
// uses as its limit for held blocks.
void ZAVGeneralFileDownloader::AckReceive(uint32_t seq, uint8_t code)
{
    std::vector<char> ack{static_cast<char>(code)};
    ack.push_back(static_cast<char>(kBlockSize & 0xFF));
    ack.push_back(static_cast<char>(kBlockSize >> 8));
    ack.push_back(static_cast<char>(m_window & 0xFF));
    ack.push_back(static_cast<char>(m_window >> 8));
    ack.push_back(1);
    ack.push_back(1);
    if (UseV3()) {
        ZAVV3GeneralCommandSet v3(m_sender, m_receiver, m_link, m_life.Watch().Hook());
        v3.AckFileReceiveReq(m_receiver.extension, seq, ack);
    } else {
        m_command->AckFileReceiveReq(seq, ack);
    }
}

void ZAVGeneralFileDownloader::AckVerify(uint32_t seq, uint8_t code)
{
    std::vector<char> ack{static_cast<char>(code)};
    if (UseV3()) {
        ZAVV3GeneralCommandSet v3(m_sender, m_receiver, m_link, m_life.Watch().Hook());
        v3.AckGeneralFileTransfer(m_receiver.extension, seq, ack);
    } else {
        m_command->AckGeneralFileTransfer(seq, ack);
    }
}

// Handles the device's announcement of a file: 0x01, a 32-bit size, the name's length and the
// name. While it is awaited, the local file is made and the step answered. During the transfer,
// only an identical announcement is acknowledged again; a different one is refused with 0xEC and
// the running file goes on untouched.
void ZAVGeneralFileDownloader::ParseFileReceiveReq(const std::vector<uint8_t> &p, uint32_t seq)
{
    const State state = m_state.load();
    if (state != kWaitReceiveReq && state != kReceiving) {
        ZAV_LOG(Info) << "receive repeted file receive req";
        m_repeatedRequest = false;
        return;
    }
    if (p.size() <= 5) {
        Feed();
        ZAV_LOG(Error) << "receive invalid data, data.size():" << p.size() << " sizeof(MSG_TRANS_RECV_REQ_t):" << 6;
        return;
    }
    const uint32_t size = U32At(p, 1);
    const size_t n = p[5];
    if (6 + n > p.size()) {
        Feed();
        ZAV_LOG(Error) << "receive request name of " << n << " bytes runs past its " << p.size() << "-byte payload";
        return;
    }
    const QString name = QString::fromLatin1(reinterpret_cast<const char *>(p.data() + 6), int(n));
    if (state == kWaitReceiveReq && IsEndedAnnouncement(name, size)) {
        // The announcement of the file before, come again (a repeat that crossed our answer, or
        // a copy the line delivered late): taking it would make that file anew under its name
        // and write this one's bytes into it. It belongs to the ended exchange; this one's is
        // still to come.
        ZAV_LOG(Warning) << "drop receive request for " << name << " (" << size
                         << " bytes): the announcement of the download before, not of " << m_remotePath;
        return;
    }
    Feed();
    uint8_t code = 0;
    if (state == kReceiving) {
        if (name == m_deviceName && size == m_expected) {
            // Our first answer may have been lost: answer again. The next block in order is then
            // dropped once, and the lost list asks for it again.
            ZAV_LOG(Info) << "reponse receive request again: " << name;
            m_repeatedRequest = true;
            AckReceive(seq, 0);
            ZAV_LOG(Debug) << QStringLiteral("get %1 receive request, start receive data. ").arg(name);
            m_trace = true;
            m_traceFirst = true;
        } else {
            ZAV_LOG(Error) << "receive stupid request, **********+++++: " << name;
            ZAV_LOG(Error) << "m_local_file_name: " << m_deviceName;
            ZAV_LOG(Error) << "local_file_name: " << name;
            ZAV_LOG(Error) << "m_file_size: " << m_expected;
            ZAV_LOG(Error) << "file_size: " << size;
            AckReceive(seq, 0xEC);
        }
        return;
    }
    m_repeatedRequest = false;
    m_deviceName = name;
    m_expected = size;
    // Kept for IsEndedAnnouncement: EndDown copies it to m_ended, which Reset leaves alone.
    m_announcement = Announcement{m_remotePath, name, size, true};
    ZAV_LOG(Info) << QStringLiteral("Receive File:%1,File Size:%2").arg(name, QString::number(size));
    // The device chooses the name: it must be one plain component that stays in the folder.
    QDir().mkpath(m_localFolder);
    m_localPath = IsSafePathComponent(name) ? SafeJoinPath(m_localFolder, name) : QString();
    if (m_localPath.isEmpty()) {
        ZAV_LOG(Error) << "refuse device file name: " << name;
        code = 0xEC;
    } else if (!m_stream) {
        ZAV_LOG(Error) << "file pointer is nullptr";
        code = 0xEC;
    } else {
        m_stream->close();
        if (!m_stream->new_file(m_localPath)) {
            ZAV_LOG(Error) << "create file fail: " << m_localPath;
            code = 0xEC;
        } else if (!m_stream->open()) {
            // The file exists although it could not be opened, so EndDown must have it removed.
            m_fileMade = true;
            ZAV_LOG(Error) << "open file fail: " << m_localPath;
            code = 0xEC;
        } else {
            m_fileMade = true;
            // An unknown size is workable only with zip, where WriteData finds the end by the
            // first short block.
            if (size == kUnknownSize && !m_zip) {
                ZAV_LOG(Error) << "file size invalied: " << -1;
                code = 0xDF;
            }
        }
    }
    // Acknowledged before Answer, because a failure runs the completion, which may set up another
    // download and change m_receiver.
    AckReceive(seq, code);
    if (code != 0) {
        Answer(ZAVSteps::Answer::Fail(
            GENERAL_DOWNLOAD_HOST_REFUSED,
            QStringLiteral("get receive request, but pc operation failed (create file error), send ret_code to "
                           "device: %1")
                .arg(code)));
        return;
    }
    ZAV_LOG(Debug) << QStringLiteral("get %1 receive request, start receive data. ").arg(name);
    m_trace = true;
    m_traceFirst = true;
    Answer(ZAVSteps::Answer::Ok());
}

// Number of blocks the announced size makes, rounded up: one byte more than two full blocks gives
// 3, and size 0 gives 0, so every block is then out of range. With zip and an unknown size there
// is no limit until WriteData learns the size.
uint64_t ZAVGeneralFileDownloader::BlockCount() const
{
    if (m_expected == kUnknownSize && m_zip)
        return UINT64_MAX;
    return (m_expected + kBlockSize - 1) / kBlockSize;
}

// Takes a data block: the type byte, a 32-bit block number, then the data. Blocks must reach the
// file and the digest in order, so the next one in line is written at once, a later one is held in
// m_held, and one already written is dropped.
void ZAVGeneralFileDownloader::ParseReceiveReq(const std::vector<uint8_t> &p)
{
    const State state = m_state.load();
    if (state != kWaitReceiveReq && state != kReceiving) {
        ZAV_LOG(Error) << "ZAVGeneralFileDownloader::ParseReceiveReq state is incorrect,current state:" << int(state)
                       << " drop seq:" << (p.size() >= 5 ? int64_t(U32At(p, 1)) : -1);
        return;
    }
    // Only a block that brings data we lacked holds off the data time-out: a device that repeats
    // what we have, or sends past the file's end, would otherwise keep a stalled download alive.
    if (p.size() <= 5) {
        ZAV_LOG(Error) << "ZAVGeneralFileDownloader::ParseReceiveReq  data size is error!";
        return;
    }
    const uint32_t seq = U32At(p, 1);
    TraceBlock(seq);
    if (state == kWaitReceiveReq || uint64_t(seq) >= BlockCount()) {
        ZAV_LOG(Debug) << "drop block " << seq << " outside the announced file";
        return;
    }
    m_highestSeen = std::max<int64_t>(m_highestSeen, seq);
    if (int64_t(seq) <= m_lastWritten) {
        ZAV_LOG(Debug) << "drop repeat data, seq: " << seq << " m_last_seq:" << m_lastWritten;
        return;
    }
    if (int64_t(seq) == m_lastWritten + 1) {
        if (m_repeatedRequest) {
            ZAV_LOG(Info) << "is file receive repeated req, " << seq;
            m_repeatedRequest = false;
            return;
        }
        if (!WriteData(seq, p))
            return;
        Feed();
        // Writes the held blocks that now follow on. With 4 written and 6 and 7 held, the arrival
        // of 5 writes 5, 6 and 7; the loop stops at the next gap. Held blocks that are already
        // written are only erased.
        for (auto it = m_held.begin(); it != m_held.end() && int64_t(it->first) <= m_lastWritten + 1;
             it = m_held.begin()) {
            // Return at once: the failure can end the download, and Reset then clears m_held,
            // which leaves the iterator invalid.
            if (int64_t(it->first) == m_lastWritten + 1 && !WriteData(it->first, it->second))
                return;
            m_held.erase(it);
        }
        return;
    }
    if (m_lastWritten < 0)
        ZAV_LOG(Info) << QStringLiteral("lost seq,need to resend,m_last_seq:%1,received seq_num: %2")
                             .arg(m_lastWritten)
                             .arg(seq);
    // Only a window's worth may be held ahead of the gap.
    if (int64_t(seq) - m_lastWritten > int64_t(m_window))
        return;
    // With 9 written and a window of 10, block 19 gets here and block 20 was dropped. Only a block
    // not yet held counts as progress.
    if (m_held.find(seq) == m_held.end())
        Feed();
    m_held[seq] = p;
}

// Appends one block and takes it into the digest and the counters. The data is cut to kBlockSize
// and to what the file still lacks: with 100 bytes missing, a block of 150 adds at most 100. False
// means that the step was answered with a failure, and the caller must touch nothing more of the
// download.
bool ZAVGeneralFileDownloader::WriteData(uint32_t seq, const std::vector<uint8_t> &block)
{
    uint64_t length = std::min<uint64_t>(block.size() - 5, kBlockSize);
    if (!(m_expected == kUnknownSize && m_zip))
        length = std::min<uint64_t>(length, m_expected > m_received ? m_expected - m_received : 0);
    if (!m_stream || !m_stream->is_open()) {
        ZAV_LOG(Error) << "local file has not been opened.";
        Answer(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_WRITE_FAILED, QStringLiteral("local file has not been opened.")));
        return false;
    }
    const char *data = reinterpret_cast<const char *>(block.data() + 5);
    if (length > 0 && m_stream->write(data, int64_t(length)) < 0) {
        ZAV_LOG(Error) << "write data to local file failed.";
        Answer(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_WRITE_FAILED, QStringLiteral("write data to local file failed.")));
        return false;
    }
    m_written += length;
    m_received += length;
    // The digest takes the same cut bytes in the same order as the file, or the device's digest
    // could not match.
    m_md5->Update(block.data() + 5, uint32_t(length));
    m_lastWritten = seq;
    // A short block marks the end of a zip; setting m_expected here lets ParseVerifyReq see the
    // file as whole and gives BlockCount a limit.
    if (m_zip && length < kBlockSize) {
        m_expected = m_received;
        ZAV_LOG(Debug) << "receive last pack size: " << length << " change total file size to " << m_expected;
    }
    return true;
}

// Tells the device what has arrived and which blocks to repeat. OnCheckData calls it on every tick
// during the transfer, so a lost ack is made up for by the next one.
void ZAVGeneralFileDownloader::OnSendAckLostList()
{
    if (m_highestSeen < 0)
        return;
    for (auto it = m_held.begin(); it != m_held.end() && int64_t(it->first) <= m_lastWritten;)
        it = m_held.erase(it);
    std::vector<uint32_t> held;
    held.reserve(m_held.size());
    // m_held iterates in ascending order, which LostListAck relies on.
    for (const auto &entry : m_held)
        held.push_back(entry.first);
    const std::vector<char> ack = LostListAck(m_lastWritten, held);
    if (UseV3()) {
        ZAVV3GeneralCommandSet v3(m_sender, m_receiver, m_link, m_life.Watch().Hook());
        v3.SendAckLostList(m_receiver.extension, ack);
    } else {
        m_command->SendAckLostList(ack);
    }
}

// Compares the device's digest, 16 bytes after the type byte, with the one built up by WriteData.
// A match ends the job as a success; a mismatch is answered with 0xE3 and fails it, upon which
// EndDown drops the file.
void ZAVGeneralFileDownloader::ParseVerifyReq(const std::vector<uint8_t> &p, uint32_t seq)
{
    if (p.size() < 17) {
        ZAV_LOG(Error) << "verify request of " << p.size() << " bytes, 17 expected; dropped";
        return;
    }
    // Only the digest of the whole file is checked; one that comes early is answered and changes
    // nothing.
    const bool whole = m_received >= m_expected && m_expected != kUnknownSize && m_state.load() == kReceiving;
    const QByteArray device(reinterpret_cast<const char *>(p.data() + 1), 16);
    const QByteArray local(reinterpret_cast<const char *>(m_md5->Digest()), 16);
    m_digest = local;
    LogTrace(whole);
    if (!whole) {
        ZAV_LOG(Error) << "receive varify request, but now state is " << int(m_state.load()) << ", ignore it";
        ZAV_LOG(Error) << QStringLiteral("Receive File Verify,device md5:%1, final_md5: %2, receive_size: %3, File "
                                         "Size:%4, SEQ:%5")
                              .arg(Hex(device), Hex(local))
                              .arg(m_received)
                              .arg(m_expected)
                              .arg(seq);
        AckVerify(seq, 0);
        return;
    }
    Feed();
    if (device == local) {
        AckVerify(seq, 0);
        ZAV_LOG(Info) << "verify seq: " << seq << "  ret_code: " << 0;
        Answer(ZAVSteps::Answer::Ok());
        return;
    }
    ZAV_LOG_AS("check md5 failed", Error) << "device: " << Hex(device) << " local:" << Hex(local);
    ZAV_LOG(Error) << "md5,device:  " << Hex(device);
    ZAV_LOG(Error) << "md5,local :  " << Hex(local);
    AckVerify(seq, 0xE3);
    ZAV_LOG(Info) << "verify seq: " << seq << "  ret_code: " << 227;
    Answer(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_DIGEST_MISMATCH, QStringLiteral("md5 mismatch")));
}

// Handles a notice from the device by its 32-bit flag: 1, 2, 6 and 7 fail the running step, other
// values are only logged. After 2 or 7 the caller gets GENERAL_DOWNLOAD_REDOWNLOAD and must start
// again itself; nothing here repeats the download.
void ZAVGeneralFileDownloader::ParseCtrNotifyReq(const std::vector<uint8_t> &p)
{
    if (p.size() < 5) {
        ZAV_LOG(Error) << "control notice of " << p.size() << " bytes, 5 expected; dropped";
        return;
    }
    const uint32_t flag = U32At(p, 1);
    switch (flag) {
    case 1:
        Answer(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_DEVICE_STOPPED, QStringLiteral("device request to stop download")));
        break;
    case 2:
    case 7:
        ZAV_LOG(Info) << "receive ctrl_notify flag:" << flag << ",need to redownlod current file:" << m_remotePath;
        Answer(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_REDOWNLOAD,
                                      QStringLiteral("Need to redownlod current file %1").arg(m_remotePath)));
        break;
    case 6:
        Answer(ZAVSteps::Answer::Fail(GENERAL_DOWNLOAD_NO_FILE, QStringLiteral("device notify error %1.").arg(flag)));
        break;
    default:
        ZAV_LOG(Warning) << "unknow ctrl_notify's flag value  " << flag;
    }
}

// Runs on the m_check timer and acts only during the transfer: it reports progress, then sends the
// ack, even if no block has come since the last tick.
void ZAVGeneralFileDownloader::OnCheckData()
{
    if (m_state.load() != kReceiving)
        return;
    emit SigDownProgress(m_received, m_expected);
    if (m_job)
        m_job->Progress(m_received, m_expected);
    OnSendAckLostList();
    if (m_expected != kUnknownSize && m_received >= m_expected)
        ZAV_LOG(Info) << "receive all data, waite verify request";
}

void ZAVGeneralFileDownloader::LogState()
{
    if (m_state.load() == kReceiving && !m_held.empty())
        ZAV_LOG(Info) << "current window left " << m_held.begin()->first << " right: " << m_held.rbegin()->first;
}

// Notes block numbers as they arrive, up to kTraceLimit, including blocks that ParseReceiveReq
// goes on to drop. An acknowledged announcement, first or repeated, starts the trace and LogTrace
// ends it.
void ZAVGeneralFileDownloader::TraceBlock(uint32_t seq)
{
    if (!m_trace)
        return;
    if (m_traceList.size() < kTraceLimit)
        m_traceList.push_back(seq);
    if (m_traceFirst) {
        m_traceFirst = false;
        m_firstBlock = seq;
        ZAV_LOG(Info) << QStringLiteral("current file %1 first receive SEQ: %2, m_last_seq: %3, m_state: %4")
                             .arg(m_deviceName, QString::number(seq), QString::number(m_lastWritten),
                                  QString::number(int(m_state.load())));
    }
}

void ZAVGeneralFileDownloader::LogTrace(bool whole)
{
    if (!m_trace)
        return;
    m_trace = false;
    // Only a verify request that comes before the data is whole needs the blocks that came.
    if (!whole) {
        ZAV_LOG(Info) << "current file first receive SEQ " << m_firstBlock << " m_state:" << int(m_state.load())
                      << " m_last_seq:" << m_lastWritten;
        for (uint32_t seq : m_traceList)
            ZAV_LOG(Info) << "current file, SEQ " << seq;
    }
    m_traceList.clear();
}

// Ends the download once, whatever the cause; in the idle state it does nothing. What the
// completion and the clean-up need is copied out first, because Reset clears it. Reset must come
// before the completion, which may start the next download and needs the idle state for that.
void ZAVGeneralFileDownloader::EndDown(GENERAL_DOWNLOAD_ERR code, const QString &reason)
{
    if (m_state.load() == kIdle)
        return;
    m_link->SetDataTransferListener(std::weak_ptr<ZAV2APushListener>());
    const QString localPath = m_localPath;
    const uint64_t written = m_written;
    QByteArray digest = m_digest;
    // Empty when no verify request came; the digest then covers the bytes written so far.
    if (digest.isEmpty()) {
        digest = QByteArray(reinterpret_cast<const char *>(m_md5->Digest()), 16);
        ZAV_LOG(Info) << "md5 " << Hex(digest);
    }
    if (code == GENERAL_DOWNLOAD_SUCCESS) {
        ZAV_LOG(Info) << "End down file success: " << m_remotePath << " devife file name:" << m_deviceName
                      << " md5:" << Hex(digest) << " m_file_size:" << written;
    } else {
        ZAV_LOG(Error) << "down result: " << int(code) << " reason: " << reason << " downloading file:" << m_remotePath
                       << " devife file name:" << m_deviceName << " md5:" << Hex(digest)
                       << " m_file_size:" << written;
        ZAV_LOG(Debug) << "md5 " << Hex(digest);
    }
    m_check.Stop();
    m_windowLog.Stop();
    // Only a file whose digest the device confirmed is the device's file: whatever else came of
    // a download (part of the data, all of it without the digest's answer, data that failed its
    // digest) must not stay looking like it. The stream knows what it made.
    const std::shared_ptr<ZAVBaseWriteStream> dropped =
        code != GENERAL_DOWNLOAD_SUCCESS && m_fileMade ? m_stream : nullptr;
    // A download that ended before its announcement came leaves the earlier m_ended in place.
    if (m_announcement.taken)
        m_ended = m_announcement;
    Reset();
    // Done before the completion, which may put the same stream to use for the next download.
    if (dropped)
        dropped->reset();
    if (m_completion) {
        // A copy, so that the completion may replace m_completion while it runs.
        Completion completion = m_completion;
        completion(code, localPath, written, digest);
    }
}

// Returns the state of one download to its start values. m_ended is left, as the next download
// compares against it, and so are the stream pointer and the receiver, which Init sets anew.
void ZAVGeneralFileDownloader::Reset()
{
    m_state = kIdle;
    m_remotePath.clear();
    m_deviceName.clear();
    m_localFolder.clear();
    m_localPath.clear();
    m_expected = 0;
    m_held.clear();
    m_lastWritten = -1;
    m_highestSeen = -1;
    m_repeatedRequest = false;
    m_trace = false;
    m_traceFirst = false;
    m_traceList.clear();
    m_md5 = std::make_unique<Md5Context>();
    m_written = 0;
    m_digest.clear();
    m_received = 0;
    m_fileMade = false;
    m_announcement = Announcement();
    if (m_stream)
        m_stream->close();
    // Drops frames still queued for the ended download. The state is already idle, so Intake adds
    // no new ones until the next start.
    m_intake->Clear();
}
