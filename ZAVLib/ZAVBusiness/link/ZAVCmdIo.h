#pragma once
#include "CommandCache.h"
#include "ZAV2APushListener.h"
#include "ZAVCmdDecoderListener.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"
#include "ZAVFrameInbox.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class ZAVDeviceIO;
class ZAVCmdDecoderMediator;

// The request/reply engine of one device link. It opens one transport (serial or USB) by device
// file name, writes the frames the command sets have packed, keeps every request that awaits an
// answer by its 16-bit sequence number, writes it again each time its time-out passes, and ends
// it with exactly one call: its ack handler with the matched reply, or its time-out handler. A
// request whose hook answers false when it comes due (its owner has gone or given it up) is
// dropped instead, unwritten and unheard, as its handlers would not run anyway.
// Frames that answer no request go out as pushes (CommandArrive) or, for the general file
// transfer, to the data-transfer listener (DataTransferArrive when none is set).
//
// A request filed as early is written again before its time-out, without using a try, once a few
// of the link's round trips have passed without its answer: the engine measures them on every
// request answered at its first write (none written again), as a smoothed round trip and its
// deviation. The first copy goes kEarlyRoundTrips smoothed round trips plus four deviations after
// the write (never sooner than kEarlyMinMs), each further one twice as long after the one before
// up to kEarlyBackoff times that first wait, at most kEarlyCopies for each write of a try: a try's
// write starts its copies afresh, so a request lost again and again on a lossy line waits at most
// kEarlyBackoff first waits for its next copy, never the whole time-out of one try after another.
// Its tries and time-outs stay the outer bounds, and a link that has measured nothing yet writes
// nothing early.
//
// A request's time counts from when its frame has gone to the line, not from when it was filed
// or handed to the transport: a frame that waits in the serial transport's queue behind others
// (the device takes input slower than it is written, or the pause after the open holds the line)
// is neither resent nor given up until it has left that queue.
//
// The check timer runs only while requests are pending (an idle link costs nothing) and then
// ticks on a 10 ms grid that starts with the engine. It is a timer of the service's timer
// service, so with a manual clock installed it ticks when the clock is moved.
//
// Frames are read and matched on the transport's thread and handed to the engine's thread through
// a bounded inbox (ZAVFrameInbox): replies, pushes and file-transfer frames in the order they came.
// A reader that finds it full waits, so a device that sends faster than the host handles is held
// back by the line itself, and nothing is dropped. The engine's thread takes them in short turns
// (kFramesPerTurn, kTurnMs), each turn a posted event behind whatever else waits there (a front
// end's request, another device's turn), so no burst of frames keeps that thread from its other
// work.
//
// Threads: handlers, the check timer, Open and Close run on the thread that created the engine;
// WriteCommand may be called from any thread; frames arrive on the transport's thread. The
// engine must be owned by a shared pointer before Open.
class ZAV_EXPORT ZAVCmdIo : public QObject,
                            public ZAVCmdDecoderListener,
                            public std::enable_shared_from_this<ZAVCmdIo>
{
    Q_OBJECT
public:
    using Handler = CommandCache::Handler;
    using Hook = CommandCache::Hook;

    // The check timer's period and the bounds of one tick and of the writer thread.
    static constexpr int kCheckIntervalMs = 10;
    static constexpr int kMaxResendsPerTick = 5;
    static constexpr int kMaxFlowPerMs = 3;
    // Early copies of a request (see above).
    static constexpr int kEarlyRoundTrips = 3;
    // A device's own work on a request (opening a file, a digest, a mode change) takes longer
    // than the line's round trip, and a copy that comes while it works costs it that work again.
    static constexpr int64_t kEarlyMinMs = 150;
    // The longest wait between copies, in first waits: however many copies in a row are lost, the
    // next one goes at most two first waits (300 ms on a quick link) after the last, so each loss
    // costs about that, and a device still at work on a request is not sent one sooner.
    static constexpr int64_t kEarlyBackoff = 2;
    // Copies to one write of a try: a long time-out is not filled with them.
    static constexpr uint32_t kEarlyCopies = 8;
    // What may wait between the reader and the engine's thread, and how much of it one turn of
    // that thread handles: at most kFramesPerTurn frames, and no more once kTurnMs have passed
    // (listeners that take long over each frame, as a page's event does, get fewer per turn).
    static constexpr size_t kInboxFrames = 256;
    static constexpr size_t kInboxBytes = 1 << 20;
    static constexpr int kFramesPerTurn = 32;
    static constexpr int64_t kTurnMs = 2;

    explicit ZAVCmdIo(QObject *parent = nullptr);
    ~ZAVCmdIo() override;

    // Opens the transport that the name calls for: serial ports ("COM…", terminals such as
    // /dev/ttyACM0, /dev/ttyUSB0, /dev/pts/3) at the given speed, "USB…" names over USB.
    bool Open(const QString &name, int baudRate);
    bool OpenSerial(const QString &name, int baudRate);
    bool OpenUsb(const QString &name);
    void SetBaudRate(int baudRate);
    // Closes and releases the transport. Pending requests stay: each ends in its time-out.
    void Close();
    bool IsOpen() const;
    // Bytes handed to the transport that have not left it yet: they wait in a serial port's queue
    // until written, given up at their deadline or dropped once the port sees the line go, and
    // a request whose frame waits there is not yet due. For tests that move a manual clock only
    // once nothing waits there.
    bool HasUnsentBytes() const;

    // Files a request and writes it on the caller's thread. On a closed link the time-out
    // handler is posted to the engine's thread instead (hook permitting).
    // early: the request may be written again before its time-out (see above).
    void WriteCommand(const ZAVCommand &command, Handler ackHandler, Handler timeoutHandler, uint32_t tries,
                      bool front, uint32_t timeoutMs, Hook hook, bool early = false);
    // Files a request for the writer thread, which passes at most three per millisecond.
    void FlowWriteCommand(const ZAVCommand &command, Handler ackHandler, Handler timeoutHandler, uint32_t tries,
                          bool front, uint32_t timeoutMs, Hook hook, bool early = false);
    // Enters the request in the pending map and writes it.
    void WriteCache(CommandCache entry);
    // Writes one wire frame (nothing for an empty buffer or without a transport).
    void WriteData(const QByteArray &bytes);
    // Writes bytes that are no frame of the engine (no pending entry, no dump).
    void WriteRawData(const QByteArray &bytes);

    // Stop: no tick runs unless OnCheckTimerOut is called by hand (tests drive the engine so).
    // Start: ticks run again while requests are pending.
    void StartCheckTimer();
    void StopCheckTimer();
    bool IsCheckTimerActive() const;

    // The general file downloader sets itself here while it downloads and clears it after.
    void SetDataTransferListener(std::weak_ptr<ZAV2APushListener> listener);

    // Decoded frames, on the transport's thread.
    void OnCommandArrive(const ZAVCommand &command) override;

    QString Name() const;

    // The measured round trip: smoothed milliseconds and its deviation, and how many requests it
    // rests on (0: nothing measured yet, nothing is written early).
    struct RoundTrip
    {
        double smoothedMs = 0;
        double deviationMs = 0;
        uint32_t samples = 0;
    };
    RoundTrip MeasuredRoundTrip() const;

signals:
    void CommandArrive(ZAVCommand command);
    void DataTransferArrive(ZAVCommand command);
    // The USB transport gave the device up after a run of read errors (it was unplugged).
    void LinkLost();

public slots:
    // One tick of resends and time-outs; the check timer calls it every 10 ms.
    void OnCheckTimerOut();

protected:
    // Runs a turn of the inbox on the engine's thread.
    bool event(QEvent *event) override;

private:
    std::shared_ptr<ZAVDeviceIO> Io() const;
    // Writes one frame to the transport; returns the serial transport's count of accepted bytes
    // after it (the frame's mark, see CommandCacheItem), 0 for any other transport.
    uint64_t WriteFrame(const QByteArray &bytes);
    // Gives the pending request its frame's mark, unless it was answered or written again since.
    void MarkWritten(uint16_t seq, uint32_t sendCount, uint64_t mark);
    // From any thread, after something became pending: makes sure a tick comes.
    void WantTick();
    // On the engine's thread: starts the timer for the next point of the grid.
    void ArmTick();
    void WriteQueued();
    // startMs: the engine's creation, the first millisecond of the flow count.
    void WriteLoop(int64_t startMs);
    // Posts the time-out handler of a request that cannot be written to the engine's thread.
    void PostTimeout(const CommandCache &cache, const char *why);
    // Hands a request the writer thread is done with to the engine's own thread, which drops it
    // there: its handlers may hold the engine's last owner, and the engine's destructor waits for
    // the writer thread, so it must never run on that thread.
    void DropOnEngineThread(CommandCache &&cache);
    // Matching of a reply against its pending request; true when it answers it.
    static bool MatchesV1Reply(const ZAVCommand &request, const QByteArray &reply);
    bool MatchesV3Reply(const ZAVCommand &request, const QByteArray &reply) const;
    bool TakeScanFrequencyReply(const ZAVCommand &command);
    // Under m_mapLock: a request answered at its first write, with nothing written again, gives
    // a round trip; the wait before an early copy (0 while nothing was measured).
    void NoteAnswered(const CommandCacheItem &item, int64_t now);
    int64_t EarlyWaitMs() const;
    void RoutePush(const ZAVCommand &command);
    // From the transport's thread, outside every lock: hands the matched request and its reply
    // to the engine's thread through the inbox.
    void PostReply(CommandCache &&cache, const ZAVCommand &reply);
    // Puts an arrival into the inbox (waiting while it is full, except on the engine's thread)
    // and posts a turn when none is scheduled.
    void Hand(ZAVFrameInbox::Arrival &&arrival);
    // On the engine's thread: delivers up to kFramesPerTurn arrivals.
    void TakeTurn();
    QString Address() const;

    QString m_name;
    std::mutex m_sendQueueLock;
    std::deque<CommandCache> m_sendQueue;
    mutable std::mutex m_mapLock;
    std::map<uint16_t, CommandCacheItem> m_pending;
    // Under m_mapLock.
    RoundTrip m_roundTrip;
    // Used on the engine's thread only: starts from other threads are posted there.
    ZAVTimer m_checkTimer{this};
    int64_t m_gridOriginMs = 0;
    std::atomic<bool> m_autoTick{true};
    // Set while a tick is due or asked for; cleared (under m_mapLock) by the tick that finds
    // nothing pending.
    std::atomic<bool> m_tickArmed{false};
    std::condition_variable m_flowCond;
    std::mutex m_flowLock;
    std::deque<CommandCache> m_flowQueue;
    std::shared_ptr<std::thread> m_writer;
    bool m_running = false;
    mutable std::mutex m_dataListenerLock;
    std::weak_ptr<ZAV2APushListener> m_dataListener;
    // Held around each write to the transport and the reading of its count that marks it.
    std::mutex m_writeLock;
    mutable std::mutex m_ioLock;
    std::shared_ptr<ZAVDeviceIO> m_IoDevice;
    std::shared_ptr<ZAVCmdDecoderMediator> m_mediator;
    ZAVFrameInbox m_inbox{kInboxFrames, kInboxBytes};
    // The transport's link-lost report holds a watch: a transport that outlives the engine (it is
    // closed from another thread when the last holder lets go on the transport's own thread)
    // reports to nobody.
    ZAVLifeToken m_life;
};
