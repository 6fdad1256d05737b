#pragma once
#include "ZAVExport.h"
#include <QDateTime>
#include <atomic>
#include <cstdint>
#include <memory>

// The one source of time for resends, time-outs, watchdogs and file ages. Production code asks
// ZAVClock::Current(); tests install a ZAVManualClock and move it by hand, so minute-long waits
// run in milliseconds and no test sleeps for something it can observe.
class ZAV_EXPORT ZAVClock
{
public:
    virtual ~ZAVClock();
    // Monotonic milliseconds since an arbitrary start; never goes back.
    virtual int64_t MonotonicMs() const = 0;
    // Wall-clock time, for names and ages of files only (never for durations).
    virtual QDateTime WallNow() const = 0;
    // True for a clock that moves only when told to: timers then fire when it is advanced.
    virtual bool IsManual() const { return false; }

    static std::shared_ptr<ZAVClock> Current();
    // Installs a clock for the whole process (tests); null restores the system clock.
    static void Install(std::shared_ptr<ZAVClock> clock);
};

class ZAV_EXPORT ZAVSystemClock : public ZAVClock
{
public:
    int64_t MonotonicMs() const override;
    QDateTime WallNow() const override;
};

// A clock that moves only when told to.
class ZAV_EXPORT ZAVManualClock : public ZAVClock
{
public:
    explicit ZAVManualClock(int64_t startMs = 1000000,
                            const QDateTime &wall = QDateTime(QDate(2026, 1, 15), QTime(12, 0)));
    int64_t MonotonicMs() const override;
    QDateTime WallNow() const override;
    bool IsManual() const override { return true; }
    // Moves the clock on and runs every timer of ZAVTimerService that has come due (those of
    // another thread's objects are posted to that thread).
    void AdvanceMs(int64_t ms);
    void SetWall(const QDateTime &wall);

private:
    std::atomic<int64_t> m_ms;
    std::atomic<int64_t> m_wallOffsetMs{0};
    QDateTime m_wallBase;
};
