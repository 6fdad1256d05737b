/*
 * Passes arrivals from reader threads to one taker through a queue under a single mutex, with a
 * condition variable that holds readers back and a flag that keeps no more than one turn
 * scheduled. Put returns true when it raises that flag; the taker then calls BeginTurn, Take until
 * it has had enough, and NeedsTurn, which raises the flag again if arrivals remain. StopWaits has
 * to come before a reader is joined, since the reader may be asleep in Put.
 */
#include "ZAVFrameInbox.h"

#include "ZAVClock.h"
#include "ZAVLogger.h"

#include <utility>

namespace {

constexpr int64_t kHeldLogMs = 10000;

} // namespace

ZAVFrameInbox::ZAVFrameInbox(size_t maxFrames, size_t maxBytes) : m_maxFrames(maxFrames), m_maxBytes(maxBytes)
{
}

bool ZAVFrameInbox::Full() const
{
    return !m_queue.empty() && (m_queue.size() >= m_maxFrames || m_bytes >= m_maxBytes);
}

// The halves round down: with maxFrames 5, a reader held at five frames goes on when two are left.
bool ZAVFrameInbox::HasRoom() const
{
    // A held reader goes on once half the inbox is free, not at each frame taken: it then reads
    // a good part of the line in one go instead of waking for every frame.
    return m_queue.size() <= m_maxFrames / 2 && m_bytes <= m_maxBytes / 2;
}

bool ZAVFrameInbox::Put(Arrival &&arrival, bool mayWait)
{
    uint64_t heldLine = 0;
    bool wake;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (mayWait && m_waitsAllowed && Full()) {
            ++m_waitsSinceLog;
            const int64_t now = ZAVClock::Current()->MonotonicMs();
            if (m_lastHeldLogMs == INT64_MIN || now - m_lastHeldLogMs >= kHeldLogMs) {
                m_lastHeldLogMs = now;
                heldLine = m_waitsSinceLog;
                m_waitsSinceLog = 0;
            }
            if (heldLine) {
                // Written before the wait, outside the lock: the line says why the device is held.
                lock.unlock();
                ZAV_LOG(Info) << "the engine's thread is behind the device: its reader holds the line (" << heldLine
                              << " waits since the last line)";
                lock.lock();
            }
            ++m_readersWaiting;
            // The taker may have made room while the lock was released for logging; the condition
            // is tested before sleeping, so that wake-up is not missed.
            m_room.wait(lock, [this] { return !m_waitsAllowed || HasRoom(); });
            --m_readersWaiting;
        }
        m_bytes += static_cast<size_t>(arrival.frame.frame.size());
        m_queue.push_back(std::move(arrival));
        wake = !m_turnScheduled;
        m_turnScheduled = true;
    }
    return wake;
}

void ZAVFrameInbox::BeginTurn()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared before the turn's first Take, so a frame queued just after its last Take still asks
    // for a turn.
    m_turnScheduled = false;
}

bool ZAVFrameInbox::Take(Arrival &arrival)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_queue.empty())
            return false;
        arrival = std::move(m_queue.front());
        m_queue.pop_front();
        // The size is read from the arrival just filled, because the queue's own element has been
        // moved from and popped.
        m_bytes -= static_cast<size_t>(arrival.frame.frame.size());
        wake = m_readersWaiting > 0 && HasRoom();
    }
    if (wake)
        m_room.notify_all();
    return true;
}

bool ZAVFrameInbox::NeedsTurn()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_queue.empty() || m_turnScheduled)
        return false;
    m_turnScheduled = true;
    return true;
}

void ZAVFrameInbox::StopWaits()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_waitsAllowed = false;
    }
    m_room.notify_all();
}

void ZAVFrameInbox::AllowWaits()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_waitsAllowed = true;
}
