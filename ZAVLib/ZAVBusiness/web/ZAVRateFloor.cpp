/*
 * Runs one timer against a sliding byte window, so a transfer that moves too little is ended
 * through a callback. Start and SetBytes feed the window with clock times; Check, woken by the
 * timer, either sleeps until the new due time or gives the callback away.
 */
#include "ZAVRateFloor.h"

#include "ZAVClock.h"

#include <algorithm>

namespace {

int64_t NowMs()
{
    return ZAVClock::Current()->MonotonicMs();
}

} // namespace

ZAVRateFloor::ZAVRateFloor(QObject *context) : m_timer(context) {}

void ZAVRateFloor::Start(std::function<void()> behind)
{
    m_behind = std::move(behind);
    const int64_t now = NowMs();
    m_window.StartWithSettings(now);
    m_timer.Stop();
    // A due time of -1 means no floor, and then no timer runs at all.
    const int64_t due = m_window.DueMs();
    if (due >= 0)
        m_timer.Start(std::max<int64_t>(0, due - now), [this]() { Check(); });
}

void ZAVRateFloor::Stop()
{
    m_timer.Stop();
    m_behind = nullptr;
}

void ZAVRateFloor::SetBytes(int64_t bytes)
{
    m_window.SetBytes(NowMs(), bytes);
}

void ZAVRateFloor::Check()
{
    const int64_t now = NowMs();
    const int64_t due = m_window.DueMs();
    // Bytes that came in since the timer was set have moved the due time, so only the remaining
    // difference is slept.
    if (due > now) {
        m_timer.Start(due - now, [this]() { Check(); });
        return;
    }
    // Taken first: the call may end the transfer, and with it this floor.
    std::function<void()> behind = std::move(m_behind);
    m_behind = nullptr;
    if (behind)
        behind();
}
