/*
 * Holds the process-wide clock behind a mutex and implements the system clock and the hand-moved
 * one.
 */
#include "ZAVClock.h"
#include "ZAVTimer.h"

#include <QMutex>
#include <QMutexLocker>
#include <chrono>

namespace {
QMutex g_clockLock;
// Call with g_clockLock held: the reference returned is to the shared slot itself.
std::shared_ptr<ZAVClock> &CurrentSlot()
{
    static std::shared_ptr<ZAVClock> clock = std::make_shared<ZAVSystemClock>();
    return clock;
}
} // namespace

ZAVClock::~ZAVClock() = default;

std::shared_ptr<ZAVClock> ZAVClock::Current()
{
    QMutexLocker lock(&g_clockLock);
    // Returns a copy of the pointer, so a caller's clock stays alive if Install replaces it
    // meanwhile.
    return CurrentSlot();
}

void ZAVClock::Install(std::shared_ptr<ZAVClock> clock)
{
    QMutexLocker lock(&g_clockLock);
    CurrentSlot() = clock ? std::move(clock) : std::make_shared<ZAVSystemClock>();
}

int64_t ZAVSystemClock::MonotonicMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QDateTime ZAVSystemClock::WallNow() const
{
    return QDateTime::currentDateTime();
}

ZAVManualClock::ZAVManualClock(int64_t startMs, const QDateTime &wall)
    : m_ms(startMs), m_wallBase(wall)
{
}

int64_t ZAVManualClock::MonotonicMs() const { return m_ms.load(); }

QDateTime ZAVManualClock::WallNow() const { return m_wallBase.addMSecs(m_wallOffsetMs.load()); }

void ZAVManualClock::AdvanceMs(int64_t ms)
{
    m_ms += ms;
    m_wallOffsetMs += ms;
    // Runs last, so that timers coming due already read the new time.
    ZAVTimerService::Instance().RunDue();
}

void ZAVManualClock::SetWall(const QDateTime &wall)
{
    m_wallBase = wall;
    // Without this, earlier advances would be added to the new wall time.
    m_wallOffsetMs = 0;
}
