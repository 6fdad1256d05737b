#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// Every wait, time-out, watchdog and retry delay of the service goes through this one service,
// measured on ZAVClock. With the system clock a timer is woken by a Qt timer of its context's
// thread; with a manual clock installed (tests) nothing fires until the clock is advanced, and
// then every timer that has come due runs, in order of its due time. So a minute-long watchdog
// is tested by moving the clock, never by sleeping.
//
// A timer runs on the thread of its context object (that thread must run an event loop), only
// while the context exists and the given watch is alive, and at most once.
class ZAV_EXPORT ZAVTimerService
{
public:
    using Id = uint64_t;

    static ZAVTimerService &Instance();

    // fn runs once, delayMs after now on ZAVClock::Current(). A delay of 0 or less runs as soon as
    // the context's thread returns to its event loop. Returns an id for Cancel (never 0).
    Id Schedule(int64_t delayMs, QObject *context, ZAVLifeWatch watch, std::function<void()> fn);
    // The timer will not run; nothing happens for an id that has run or was cancelled.
    void Cancel(Id id);
    bool IsPending(Id id) const;
    // Milliseconds until the timer is due (0 when due), -1 when it is not pending.
    int64_t RemainingMs(Id id) const;
    size_t PendingCount() const;
    // Milliseconds until the earliest live timer is due (0 when one is due), -1 when none is
    // pending: what a test on a manual clock waits for before it moves the clock.
    int64_t NextDueInMs() const;

    // Runs the timers that are due now: on this thread those whose context lives here, the
    // others posted to their own thread. A manual clock calls it each time it moves.
    void RunDue();

private:
    ZAVTimerService() = default;
    struct Entry
    {
        int64_t dueMs = 0;
        QPointer<QObject> context;
        ZAVLifeWatch watch;
        std::function<void()> fn;
    };
    void Arm(Id id, int64_t delayMs, QObject *context);
    void Fire(Id id);
    void PurgeOrphans();

    mutable std::mutex m_lock;
    std::map<Id, Entry> m_entries;
    Id m_nextId = 1;
};

// A timer owned by one object and used on its thread: starting it again replaces the pending
// run, destroying it cancels it. A repeating timer keeps a fixed grid from its start; when a run
// comes late it goes on at the next point of the grid rather than running for every one missed.
class ZAV_EXPORT ZAVTimer
{
public:
    explicit ZAVTimer(QObject *context);
    ~ZAVTimer();
    ZAVTimer(const ZAVTimer &) = delete;
    ZAVTimer &operator=(const ZAVTimer &) = delete;

    void Start(int64_t delayMs, std::function<void()> fn);
    void StartRepeating(int64_t intervalMs, std::function<void()> fn);
    void Stop();
    bool IsActive() const;
    // Milliseconds until the next run, -1 when inactive.
    int64_t RemainingMs() const;
    int64_t IntervalMs() const { return m_intervalMs; }

private:
    void Schedule(int64_t dueMs);
    void OnFire();

    QObject *m_context;
    ZAVLifeToken m_life;
    ZAVTimerService::Id m_id = 0;
    int64_t m_dueMs = 0;
    int64_t m_intervalMs = 0; // 0: single shot
    std::shared_ptr<std::function<void()>> m_fn;
};
