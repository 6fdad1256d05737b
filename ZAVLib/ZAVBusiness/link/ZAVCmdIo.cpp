#include "ZAVCmdIo.h"

#include "ZAVClock.h"
#include "ZAVCmdDecoderMediator.h"
#include "ZAVLogger.h"
#include "ZAVSerialDeviceIO.h"
#include "ZAVSerialPort.h"
#include "ZAVUSBDeviceIO.h"
#include "command_basic.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <cmath>

namespace {

constexpr int kV1Header = 13;
constexpr int kV3Header = 21;
// A scan-frequency request or reply carries the 16-bit value it is matched by at bytes 13-14.
constexpr int kScanFrequencyMin = 17;

inline uint8_t B(const QByteArray &f, int i) { return static_cast<uint8_t>(f[i]); }
inline uint16_t U16(const QByteArray &f, int i) { return static_cast<uint16_t>(B(f, i) | B(f, i + 1) << 8); }

int64_t Now() { return ZAVClock::Current()->MonotonicMs(); }

QString Hex2(int v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')); }

bool IsDataTransfer(const ZAVCommand &c)
{
    if (c.protocolType == 2)
        return c.frame.size() > 10 && B(c.frame, 9) == 0x00 && B(c.frame, 10) == 0x2A;
    if (c.protocolType == 4)
        return c.frame.size() > 7 && B(c.frame, 6) == 0x00 && B(c.frame, 7) == 0x2A;
    return false;
}

// One turn of the engine's thread at its inbox.
class TurnEvent : public QEvent
{
public:
    static QEvent::Type Kind()
    {
        static const QEvent::Type kind = static_cast<QEvent::Type>(QEvent::registerEventType());
        return kind;
    }
    TurnEvent() : QEvent(Kind()) {}
};

} // namespace

ZAVCmdIo::ZAVCmdIo(QObject *parent)
    : QObject(parent)
    , m_mediator(std::make_shared<ZAVCmdDecoderMediator>())
{
    CommandCache registerTypes;
    (void)registerTypes;
    (void)TurnEvent::Kind();
    m_gridOriginMs = Now();
    m_running = true;
    m_writer = std::make_shared<std::thread>(&ZAVCmdIo::WriteLoop, this, Now());
}

ZAVCmdIo::~ZAVCmdIo()
{
    m_life.Revoke();
    m_inbox.StopWaits();
    {
        std::lock_guard<std::mutex> lock(m_flowLock);
        m_running = false;
    }
    m_flowCond.notify_all();
    if (m_writer && m_writer->joinable())
        m_writer->join();
    ZAV_LOG(Info) << "ZAVCmdIo destruct.";

    std::shared_ptr<ZAVDeviceIO> io;
    {
        std::lock_guard<std::mutex> lock(m_ioLock);
        io = std::move(m_IoDevice);
    }
    if (io && QThread::currentThread() != thread()) {
        // The last holder let go on the transport's own thread (inside a frame it delivered): the
        // transport cannot wait for that thread there, so it is closed from another one.
        std::thread([io]() mutable {
            io->close();
            io.reset();
        }).detach();
    } else if (io) {
        io->close();
    }
}

QString ZAVCmdIo::Address() const
{
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
}

QString ZAVCmdIo::Name() const
{
    return m_name;
}

std::shared_ptr<ZAVDeviceIO> ZAVCmdIo::Io() const
{
    std::lock_guard<std::mutex> lock(m_ioLock);
    return m_IoDevice;
}

bool ZAVCmdIo::Open(const QString &name, int baudRate)
{
    ZAV_LOG(Info) << "open " << name << " , baud_rate " << baudRate;
    m_name = name;
    const std::weak_ptr<ZAVCmdIo> self = weak_from_this();
    if (self.expired()) {
        ZAV_LOG(Error) << "the engine is not held by a shared pointer; no frame could reach it";
        return false;
    }
    m_mediator->SetListener(self);
    m_inbox.AllowWaits();
    if (name.startsWith(QLatin1String("COM")) || name.startsWith(QLatin1String("/dev/cu.usbmodem"))
        || name.startsWith(QLatin1String("/dev/cu.usbserial")) || ZAVSerialPort::IsTerminalName(name))
        return OpenSerial(name, baudRate);
    if (name.startsWith(QLatin1String("USB")))
        return OpenUsb(name);
    return false;
}

bool ZAVCmdIo::OpenSerial(const QString &name, int baudRate)
{
    if (Io())
        return false;
    auto io = std::make_shared<ZAVSerialDeviceIO>();
    io->setPortName(name.toStdString());
    if (!io->open()) {
        ZAV_LOG(Error) << "Can't open Serial " << name;
        return false;
    }
    io->SerialPort().SetBaudRate(baudRate);
    io->setListener(m_mediator);
    {
        // Marks count the bytes of the transport they were written to, which is gone.
        std::lock_guard<std::mutex> lock(m_mapLock);
        for (auto &kv : m_pending)
            kv.second.lineMark = 0;
    }
    std::lock_guard<std::mutex> lock(m_ioLock);
    m_IoDevice = io;
    return true;
}

bool ZAVCmdIo::OpenUsb(const QString &name)
{
    if (Io()) {
        ZAV_LOG(Info) << "ZAVCmdIo::OpenUsb，io has exist, file_name: " << name;
        return false;
    }
    auto io = std::make_shared<ZAVUSBDeviceIO>();
    io->setListener(m_mediator);
    // Called on the read thread. The destructor either joins that thread before the QObject goes
    // or runs on it (the last holder let go inside a frame), after which the watch is dead; the
    // posted call runs on a live engine or is discarded with it.
    io->SetLinkLostHandler([life = m_life.Watch(), this] {
        if (life.IsAlive())
            QMetaObject::invokeMethod(this, [this] { emit LinkLost(); }, Qt::QueuedConnection);
    });
    io->setPortName(name.toStdString());
    if (!io->open()) {
        ZAV_LOG(Error) << "Can't open USB " << name;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_ioLock);
        m_IoDevice = io;
    }
    ZAV_LOG(Info) << "ZAVCmdIo::OpenUsb success, file_name: " << name << " addr:" << Address()
                            << " m_IoDevice:" << static_cast<const void *>(io.get());
    return true;
}

void ZAVCmdIo::SetBaudRate(int baudRate)
{
    ZAV_LOG(Info) << "SetBaudRate -> " << baudRate;
    if (auto serial = std::dynamic_pointer_cast<ZAVSerialDeviceIO>(Io()))
        serial->SerialPort().SetBaudRate(baudRate);
}

void ZAVCmdIo::Close()
{
    // The reader is joined below: it must not be waiting for this thread to make room.
    m_inbox.StopWaits();
    std::shared_ptr<ZAVDeviceIO> io;
    {
        std::lock_guard<std::mutex> lock(m_ioLock);
        io = std::move(m_IoDevice);
    }
    if (io) {
        io->close();
        io.reset();
        ZAV_LOG(Info) << "Io device close, addr:" << Address() << " m_IoDevice:" << static_cast<const void *>(io.get());
    }
    ZAV_LOG(Info) << "ZAVCmdIo closed.";
}

bool ZAVCmdIo::IsOpen() const
{
    const auto io = Io();
    return io && io->isOpen();
}

bool ZAVCmdIo::HasUnsentBytes() const
{
    const auto serial = std::dynamic_pointer_cast<ZAVSerialDeviceIO>(Io());
    return serial && serial->SerialPort().DoneBytes() < serial->SerialPort().AcceptedBytes();
}

void ZAVCmdIo::PostTimeout(const CommandCache &cache, const char *why)
{
    if (!cache.timeoutHandler || !cache.hook)
        return;
    // Never inside the caller's own call: the request ends later, on the engine's thread, like
    // every other request.
    QMetaObject::invokeMethod(
        this,
        [this, cache, why] {
            if (CommandCache::Call(cache.timeoutHandler, cache.hook, cache.command) && why)
                ZAV_LOG(Info) << why << Address() << " m_IoDevice:" << static_cast<const void *>(Io().get());
        },
        Qt::QueuedConnection);
}

void ZAVCmdIo::DropOnEngineThread(CommandCache &&cache)
{
    if (QThread::currentThread() == thread())
        return; // the caller's scope drops it here
    auto held = std::make_shared<CommandCache>(std::move(cache));
    QMetaObject::invokeMethod(this, [held]() mutable { held.reset(); }, Qt::QueuedConnection);
}

void ZAVCmdIo::WriteCommand(const ZAVCommand &command, Handler ackHandler, Handler timeoutHandler, uint32_t tries,
                            bool front, uint32_t timeoutMs, Hook hook, bool early)
{
    CommandCache cache(command, std::move(ackHandler), std::move(timeoutHandler), tries, timeoutMs, std::move(hook));
    cache.early = early;
    if (!IsOpen()) {
        PostTimeout(cache, "Io device is invalid! addr:");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_sendQueueLock);
        if (front)
            m_sendQueue.push_front(std::move(cache));
        else
            m_sendQueue.push_back(std::move(cache));
    }
    WriteQueued();
}

void ZAVCmdIo::WriteQueued()
{
    std::unique_lock<std::mutex> lock(m_sendQueueLock, std::try_to_lock);
    if (!lock.owns_lock())
        return; // the holder's loop, or the next tick, writes the entry
    while (!m_sendQueue.empty()) {
        CommandCache entry = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
        WriteCache(std::move(entry));
    }
}

void ZAVCmdIo::WriteCache(CommandCache entry)
{
    if (!IsOpen()) {
        ZAV_LOG(Debug) << "IO Device is null or closed";
        PostTimeout(entry, nullptr);
        DropOnEngineThread(std::move(entry));
        return;
    }
    // The frame is shared, not copied: the entry itself moves into the map.
    const QByteArray frame = entry.command.wireFrame;
    CommandCache replaced;
    bool hadReplaced = false;
    const uint16_t seq = entry.command.seqNumber;
    {
        CommandCacheItem item;
        item.sendCount = 1;
        item.cache = std::move(entry);
        std::lock_guard<std::mutex> lock(m_mapLock);
        item.lastSendTime = Now();
        auto it = m_pending.find(seq);
        if (it != m_pending.end()) {
            replaced = std::move(it->second.cache);
            hadReplaced = true;
            it->second = std::move(item);
        } else {
            m_pending.emplace(seq, std::move(item));
        }
    }
    WantTick();
    // A request that loses its sequence number to a newer one could never be answered: it ends now.
    if (hadReplaced) {
        PostTimeout(replaced, nullptr);
        DropOnEngineThread(std::move(replaced));
    }
    MarkWritten(seq, 1, WriteFrame(frame));
}

void ZAVCmdIo::MarkWritten(uint16_t seq, uint32_t sendCount, uint64_t mark)
{
    if (mark == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mapLock);
    auto it = m_pending.find(seq);
    if (it != m_pending.end() && it->second.sendCount == sendCount)
        it->second.lineMark = std::max(it->second.lineMark, mark);
}

void ZAVCmdIo::FlowWriteCommand(const ZAVCommand &command, Handler ackHandler, Handler timeoutHandler,
                                uint32_t tries, bool front, uint32_t timeoutMs, Hook hook, bool early)
{
    CommandCache cache(command, std::move(ackHandler), std::move(timeoutHandler), tries, timeoutMs, std::move(hook));
    cache.early = early;
    if (!IsOpen()) {
        PostTimeout(cache, "Io device is invalid! addr:");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_flowLock);
        if (front)
            m_flowQueue.push_front(std::move(cache));
        else
            m_flowQueue.push_back(std::move(cache));
    }
    m_flowCond.notify_all();
}

void ZAVCmdIo::WriteLoop(int64_t mark)
{
    int counter = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(m_flowLock);
        m_flowCond.wait(lock, [this] { return !m_flowQueue.empty() || !m_running; });
        if (!m_running)
            break;
        const int64_t now = Now();
        if (now > mark) {
            mark = now;
            counter = 0;
        } else {
            ++counter;
        }
        if (counter < kMaxFlowPerMs) {
            CommandCache entry = std::move(m_flowQueue.front());
            m_flowQueue.pop_front();
            lock.unlock();
            WriteCache(std::move(entry));
        } else {
            lock.unlock();
            std::this_thread::yield(); // until the clock moves on
        }
    }
}

void ZAVCmdIo::WriteData(const QByteArray &bytes)
{
    WriteFrame(bytes);
}

uint64_t ZAVCmdIo::WriteFrame(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return 0;
    const auto io = Io();
    if (!io)
        return 0;
    if (!io->isOpen()) {
        ZAV_LOG(Info) << "Write data to a closed port";
        return 0;
    }
    uint64_t mark = 0;
    {
        const auto serial = std::dynamic_pointer_cast<ZAVSerialDeviceIO>(io);
        std::lock_guard<std::mutex> lock(m_writeLock);
        io->writeData(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size());
        if (serial)
            mark = serial->SerialPort().AcceptedBytes();
    }

    // Debug lines are kept only while the log window is open: nothing is formatted otherwise.
    if (ZAVLogger::IsDebuggerWindowExist() && bytes.size() > 10
        && ((B(bytes, 9) == 0x00 && B(bytes, 10) == 0x87) || (B(bytes, 9) == 0x08 && B(bytes, 10) == 0x02))) {
        const int total = U16(bytes, 1) & 0x3FF;
        const int payload = total < 14 ? 0 : std::min(total - kV1Header, bytes.size() - 11);
        ZAV_LOG_AS("DumpWrite", Debug)
            << QStringLiteral("sender id %1 0%2, ").arg(B(bytes, 4) & 0x1F).arg(B(bytes, 4) >> 5)
            << QStringLiteral("receiver id %1 0%2, ").arg(B(bytes, 5) & 0x1F).arg(B(bytes, 5) >> 5)
            << QStringLiteral("command_set: %1, ").arg(B(bytes, 9)) << QStringLiteral("command_id: %1, ").arg(B(bytes, 10))
            << QStringLiteral("seq_num: %1, ").arg(U16(bytes, 6))
            << QStringLiteral("data: 0x%1, ").arg(QString::fromLatin1(bytes.mid(11, std::max(payload, 0)).toHex()))
            << QStringLiteral("raw_data: 0x%1").arg(QString::fromLatin1(bytes.toHex()));
    }
    return mark;
}

void ZAVCmdIo::WriteRawData(const QByteArray &bytes)
{
    const auto io = Io();
    if (!io) {
        ZAV_LOG(Debug) << "IO Device is null,addr:" << Address() << " m_IoDevice:" << static_cast<const void *>(nullptr);
        return;
    }
    if (!io->isOpen()) {
        ZAV_LOG(Warning) << "Write data to a closed port";
        return;
    }
    std::lock_guard<std::mutex> lock(m_writeLock);
    io->writeData(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size());
}

void ZAVCmdIo::StartCheckTimer()
{
    m_autoTick = true;
    bool pending;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        pending = !m_pending.empty();
    }
    if (pending) {
        m_tickArmed = true;
        ArmTick();
    }
}

void ZAVCmdIo::StopCheckTimer()
{
    m_autoTick = false;
    m_checkTimer.Stop();
    m_tickArmed = false;
}

bool ZAVCmdIo::IsCheckTimerActive() const
{
    return m_checkTimer.IsActive();
}

void ZAVCmdIo::WantTick()
{
    if (!m_autoTick.load() || m_tickArmed.exchange(true))
        return;
    if (QThread::currentThread() == thread())
        ArmTick();
    else
        QMetaObject::invokeMethod(this, [this] { ArmTick(); }, Qt::QueuedConnection);
}

void ZAVCmdIo::ArmTick()
{
    if (!m_autoTick.load() || m_checkTimer.IsActive())
        return;
    // Armed afresh for each tick at the next point of the engine's grid, so the grid holds even
    // when a tick comes late or the clock jumps; a tick that finds nothing pending arms no more.
    const int64_t phase = ((Now() - m_gridOriginMs) % kCheckIntervalMs + kCheckIntervalMs) % kCheckIntervalMs;
    m_checkTimer.Start(kCheckIntervalMs - phase, [this] { OnCheckTimerOut(); });
}

void ZAVCmdIo::SetDataTransferListener(std::weak_ptr<ZAV2APushListener> listener)
{
    std::lock_guard<std::mutex> lock(m_dataListenerLock);
    m_dataListener = std::move(listener);
}

void ZAVCmdIo::OnCheckTimerOut()
{
    struct Resend
    {
        uint16_t seq;
        uint32_t sendCount;
        QByteArray frame;
    };
    std::vector<Resend> resends;
    std::vector<CommandCache> expired;
    // Requests nobody listens to any more; let go of at the end, outside the lock, as their
    // handlers may hold the last reference to whatever owns this engine.
    std::vector<CommandCache> dropped;
    bool idle;
    // Early copies are written alongside resends; they use no try.
    struct Copy
    {
        uint16_t seq;
        QByteArray frame;
    };
    std::vector<Copy> copies;
    // While the serial port's pause after the open holds the line, nothing has been written yet:
    // the requests filed meanwhile count as written when the pause ends. Likewise a frame still
    // in the port's queue counts as written once it has left it.
    const auto serial = std::dynamic_pointer_cast<ZAVSerialDeviceIO>(Io());
    const bool held = serial && serial->SerialPort().IsSettling();
    const uint64_t gone = serial ? serial->SerialPort().DoneBytes() : UINT64_MAX;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        int resent = 0;
        const int64_t earlyWait = EarlyWaitMs();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            CommandCacheItem &item = it->second;
            const int64_t now = Now();
            if (held || item.lineMark > gone) {
                item.lastSendTime = now;
                if (item.earlyCopies > 0)
                    item.lastEarlyTime = now;
                item.queued = true;
                ++it;
                continue;
            }
            const int64_t elapsed = now - item.lastSendTime;
            const bool due = elapsed >= 0 && elapsed > static_cast<int64_t>(item.cache.timeout);
            // A request whose owner has gone (or given it up) is heard by nobody: it is written no
            // more and ends without a handler.
            if (due && item.cache.hook && !item.cache.hook()) {
                dropped.push_back(std::move(item.cache));
                it = m_pending.erase(it);
                continue;
            }
            if (due && item.cache.tries < item.sendCount) {
                expired.push_back(std::move(item.cache));
                it = m_pending.erase(it);
                continue;
            }
            if (due && resent < kMaxResendsPerTick) {
                ++item.sendCount;
                item.lastSendTime = now;
                item.lineMark = 0;
                // The try's write has copies of its own.
                item.earlyCopies = 0;
                resends.push_back(Resend{it->first, item.sendCount, item.cache.command.wireFrame});
                ++resent;
            } else if (!due && item.cache.early && earlyWait > 0 && item.earlyCopies < kEarlyCopies
                       && resent < kMaxResendsPerTick) {
                // Each copy waits twice as long as the one before (up to kEarlyBackoff first
                // waits), from the last write; a request given up by its owner gets none (it ends
                // at its time-out, as above). Only a request an earlier tick already found
                // unanswered gets one: a request written since the last tick has had no round trip
                // yet, however far the clock moved.
                const int64_t from = item.earlyCopies == 0 ? item.lastSendTime : item.lastEarlyTime;
                const int64_t wait = std::min(earlyWait * kEarlyBackoff, earlyWait << item.earlyCopies);
                if (item.ticked && now - from >= wait
                    && (!item.cache.hook || item.cache.hook())) {
                    ++item.earlyCopies;
                    item.lastEarlyTime = now;
                    copies.push_back(Copy{it->first, item.cache.command.wireFrame});
                    ++resent;
                }
            }
            item.ticked = true;
            ++it;
        }
        // Cleared under the lock that guards the map: a request filed after this sees the flag
        // down and asks for a tick of its own.
        idle = m_pending.empty();
        if (idle)
            m_tickArmed = false;
    }
    if (!idle)
        ArmTick();
    // Written after the map lock is released: the receive path needs that lock, and a write can
    // take long on a stuck port.
    for (const Resend &resend : resends)
        MarkWritten(resend.seq, resend.sendCount, WriteFrame(resend.frame));
    for (const Copy &copy : copies)
        MarkWritten(copy.seq, 1, WriteFrame(copy.frame));
    WriteQueued();
    for (const CommandCache &cache : expired)
        CommandCache::Call(cache.timeoutHandler, cache.hook, cache.command);
}

void ZAVCmdIo::NoteAnswered(const CommandCacheItem &item, int64_t now)
{
    // Only an answer that can belong to one write alone measures the line and the device.
    if (item.sendCount != 1 || item.earlyCopies != 0 || item.queued)
        return;
    const int64_t sample = now - item.lastSendTime;
    if (sample < 0 || sample > static_cast<int64_t>(item.cache.timeout))
        return;
    const double r = static_cast<double>(sample);
    RoundTrip &rt = m_roundTrip;
    if (rt.samples == 0) {
        rt.smoothedMs = r;
        rt.deviationMs = r / 2;
    } else {
        rt.deviationMs = 0.75 * rt.deviationMs + 0.25 * std::abs(rt.smoothedMs - r);
        rt.smoothedMs = 0.875 * rt.smoothedMs + 0.125 * r;
    }
    if (rt.samples < UINT32_MAX)
        ++rt.samples;
}

int64_t ZAVCmdIo::EarlyWaitMs() const
{
    const RoundTrip &rt = m_roundTrip;
    if (rt.samples == 0)
        return 0;
    const double wait = kEarlyRoundTrips * rt.smoothedMs + 4 * rt.deviationMs;
    return std::max<int64_t>(kEarlyMinMs, static_cast<int64_t>(std::ceil(wait)));
}

ZAVCmdIo::RoundTrip ZAVCmdIo::MeasuredRoundTrip() const
{
    std::lock_guard<std::mutex> lock(m_mapLock);
    return m_roundTrip;
}

void ZAVCmdIo::PostReply(CommandCache &&cache, const ZAVCommand &reply)
{
    ZAVFrameInbox::Arrival arrival;
    arrival.kind = ZAVFrameInbox::Arrival::Reply;
    arrival.request = std::move(cache);
    arrival.frame = reply;
    Hand(std::move(arrival));
}

void ZAVCmdIo::Hand(ZAVFrameInbox::Arrival &&arrival)
{
    // The engine's own thread never waits for itself.
    if (m_inbox.Put(std::move(arrival), QThread::currentThread() != thread()))
        QCoreApplication::postEvent(this, new TurnEvent);
}

bool ZAVCmdIo::event(QEvent *event)
{
    if (event->type() != TurnEvent::Kind())
        return QObject::event(event);
    TakeTurn();
    return true;
}

void ZAVCmdIo::TakeTurn()
{
    // A handler may let go of the engine's last owner; the engine lasts until the turn is over.
    const std::shared_ptr<ZAVCmdIo> self = weak_from_this().lock();
    if (!self)
        return;
    // Frames that come while this turn runs ask for the next one, which a handler's own event
    // loop may run before this turn ends: each frame is taken from the inbox as it is delivered,
    // so they are delivered in their order either way.
    m_inbox.BeginTurn();
    const int64_t started = Now();
    ZAVFrameInbox::Arrival arrival;
    for (int n = 0; n < kFramesPerTurn && (n == 0 || Now() - started < kTurnMs); ++n) {
        if (!m_inbox.Take(arrival))
            return;
        switch (arrival.kind) {
        case ZAVFrameInbox::Arrival::Reply:
            CommandCache::Call(arrival.request.ackHandler, arrival.request.hook, arrival.frame);
            break;
        case ZAVFrameInbox::Arrival::Transfer:
            emit DataTransferArrive(arrival.frame);
            break;
        case ZAVFrameInbox::Arrival::Push:
            emit CommandArrive(arrival.frame);
            break;
        }
        arrival = ZAVFrameInbox::Arrival();
    }
    // The rest waits for a later turn, behind what was posted to this thread meanwhile.
    if (m_inbox.NeedsTurn())
        QCoreApplication::postEvent(this, new TurnEvent);
}

bool ZAVCmdIo::MatchesV1Reply(const ZAVCommand &request, const QByteArray &reply)
{
    const QByteArray &req = request.frame;
    if (command_basic::is_my_ack(req, reply))
        return true;
    // A V3 request answered by a V1 frame: same sequence number and command id. The positions
    // mean other things in a V1 request, so only a V3 request is compared this way.
    return request.protocolType == 4 && req.size() >= kV3Header && reply.size() >= kV1Header
        && U16(req, 9) == U16(reply, 6) && B(req, 7) == B(reply, 10);
}

bool ZAVCmdIo::MatchesV3Reply(const ZAVCommand &request, const QByteArray &reply) const
{
    const QByteArray &req = request.frame;
    if (req.size() < kV3Header || reply.size() < kV3Header)
        return false;
    const bool sameId = B(req, 7) == B(reply, 7);
    const int reqSenderType = B(req, 13), reqSenderIndex = B(req, 14) & 0x7F;
    const int reqReceiverType = B(req, 17), reqReceiverIndex = B(req, 18) & 0x7F;
    const int repSenderType = B(reply, 13), repSenderIndex = B(reply, 14) & 0x7F;
    const int repReceiverType = B(reply, 17), repReceiverIndex = B(reply, 18) & 0x7F;
    if (sameId) {
        if (reqReceiverType == repSenderType && reqSenderType == repReceiverType && reqReceiverIndex == repSenderIndex
            && reqSenderIndex == repReceiverIndex)
            return true;
        // A request to "any" module takes the answer of whichever module gives it.
        return reqReceiverType == 0 || reqReceiverIndex == 0 || reqReceiverType == 31;
    }
    return B(req, 6) == 0x0B && B(req, 7) == 0x02;
}

bool ZAVCmdIo::TakeScanFrequencyReply(const ZAVCommand &command)
{
    const QByteArray &reply = command.frame;
    if (reply.size() < kScanFrequencyMin)
        return true; // too short to carry the value: dropped like an unmatched one
    const uint32_t want = U16(reply, 13);
    CommandCache matched;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            const ZAVCommand &request = it->second.cache.command;
            const QByteArray &req = request.frame;
            if (request.protocolType != 2 || req.size() < kScanFrequencyMin || B(req, 9) != 0x09 || B(req, 10) != 0x2C)
                continue;
            if (static_cast<uint32_t>(U16(req, 13)) + 80 == want) {
                matched = std::move(it->second.cache);
                m_pending.erase(it);
                found = true;
                break;
            }
        }
    }
    if (found)
        PostReply(std::move(matched), command);
    return true;
}

void ZAVCmdIo::OnCommandArrive(const ZAVCommand &command)
{
    const QByteArray &reply = command.frame;
    // Frames shorter than their version's fixed header carry no fields to match or route.
    if ((command.protocolType == 2 && reply.size() < kV1Header) || (command.protocolType == 4 && reply.size() < kV3Header))
        return;

    if (command.protocolType == 2 && B(reply, 9) == 0x09 && B(reply, 10) == 0x2C) {
        TakeScanFrequencyReply(command);
        return;
    }

    {
        std::unique_lock<std::mutex> lock(m_mapLock);
        auto it = m_pending.find(command.seqNumber);
        if (it != m_pending.end() && (command.protocolType == 2 || command.protocolType == 4)) {
            const ZAVCommand &request = it->second.cache.command;
            const bool match = command.protocolType == 2 ? MatchesV1Reply(request, reply) : MatchesV3Reply(request, reply);
            if (match) {
                NoteAnswered(it->second, Now());
                CommandCache matched = std::move(it->second.cache);
                m_pending.erase(it);
                lock.unlock();
                PostReply(std::move(matched), command);
                return;
            }
            const QByteArray &req = request.frame;
            if (command.protocolType == 2) {
                ZAV_LOG(Error) << "Not V1&V3 data!";
                ZAV_LOG(Error) << "Not our ack package:"
                    << QStringLiteral("cmd_set: %1,cmd_id: %2").arg(Hex2(req.size() > 10 ? B(req, 9) : 0), Hex2(req.size() > 10 ? B(req, 10) : 0));
            } else {
                ZAV_LOG(Error) << "Not our ack package, No need erase from cmd map! "
                    << QStringLiteral("cmd_set: %1,cmd_id: %2").arg(Hex2(req.size() > 7 ? B(req, 6) : 0), Hex2(req.size() > 7 ? B(req, 7) : 0));
                ZAV_LOG_AS("OnCommandArrive", Error)
                    << QStringLiteral("receiver 0x%1%2 cmd_set %3 cmd_id %4 sender %5 %6 ack_type %7")
                           .arg(Hex2(B(reply, 17)), Hex2(B(reply, 18) & 0x7F))
                           .arg(B(reply, 6)).arg(B(reply, 7)).arg(B(reply, 13)).arg(B(reply, 14) & 0x7F).arg(B(reply, 2) & 3);
            }
            // Not the answer: a device push that happens to share the sequence number.
        }
    }
    RoutePush(command);
}

void ZAVCmdIo::RoutePush(const ZAVCommand &command)
{
    ZAVFrameInbox::Arrival arrival;
    arrival.kind = ZAVFrameInbox::Arrival::Push;
    if (IsDataTransfer(command)) {
        std::shared_ptr<ZAV2APushListener> listener;
        {
            std::lock_guard<std::mutex> lock(m_dataListenerLock);
            listener = m_dataListener.lock();
        }
        if (listener) {
            listener->OnReceive2APush(command);
            return;
        }
        arrival.kind = ZAVFrameInbox::Arrival::Transfer;
    }
    arrival.frame = command;
    Hand(std::move(arrival));
}
