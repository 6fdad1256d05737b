#pragma once
#include "CommandCache.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// What a device link's reader hands to the engine's thread: matched replies with their requests,
// pushes and file-transfer frames, in the order they came off the line. It is bounded: a reader
// that finds it full waits until the engine's thread has taken some, so a device that sends
// faster than the host handles its frames is held back by the line itself (the terminal's buffer
// fills, then the device's own) and no frame is dropped. The engine's thread takes its frames in
// turns of a few (see ZAVCmdIo), so the rest of its work runs between them however fast devices
// send.
class ZAV_EXPORT ZAVFrameInbox
{
public:
    struct Arrival
    {
        enum Kind
        {
            Reply,    // frame answers request
            Push,     // a frame that answers no request
            Transfer, // a file-transfer frame while no transfer listener is set
        };
        Kind kind = Push;
        CommandCache request;
        ZAVCommand frame;
    };

    // Full once it holds maxFrames frames or maxBytes bytes of frames; a frame larger than
    // maxBytes still goes into an empty inbox.
    ZAVFrameInbox(size_t maxFrames, size_t maxBytes);
    ZAVFrameInbox(const ZAVFrameInbox &) = delete;
    ZAVFrameInbox &operator=(const ZAVFrameInbox &) = delete;

    // From a reader: queues the arrival, first waiting while the inbox is full unless mayWait is
    // false (the taker's own thread, which would wait for itself) or waits are stopped. True when
    // the taker must be given a turn: none is scheduled.
    bool Put(Arrival &&arrival, bool mayWait);
    // On the taker's thread, as its turn begins: an arrival from now on asks for another turn.
    void BeginTurn();
    // The oldest arrival; false when there is none.
    bool Take(Arrival &arrival);
    // After a turn that stopped with arrivals left: true when the taker must schedule another
    // turn for them (none is scheduled yet).
    bool NeedsTurn();

    // Readers wait no more, and those waiting go on at once: the link closes and its reader is
    // to be joined. Their arrivals are queued past the bound, never dropped.
    void StopWaits();
    // Readers wait again while the inbox is full (a new open).
    void AllowWaits();

private:
    bool Full() const;
    bool HasRoom() const;

    const size_t m_maxFrames;
    const size_t m_maxBytes;
    mutable std::mutex m_lock;
    std::condition_variable m_room;
    std::deque<Arrival> m_queue;
    size_t m_bytes = 0;
    int m_readersWaiting = 0;
    bool m_turnScheduled = false;
    bool m_waitsAllowed = true;
    // A held reader is logged at most once per kHeldLogMs (with the waits since the last line):
    // a host that cannot keep up with a device is worth one line, not one per frame.
    int64_t m_lastHeldLogMs = INT64_MIN;
    uint64_t m_waitsSinceLog = 0;
};
