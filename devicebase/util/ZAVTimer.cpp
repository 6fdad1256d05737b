/*
 * Keeps pending timers in one map under a lock and calls their functions with the lock released.
 * Schedule files an entry and Arm wakes it through a Qt timer; Fire then looks the id up, checks
 * the clock again and removes the entry before calling it, so it runs at most once. On a manual
 * clock RunDue does the picking instead. ZAVTimer sits on top with one pending id, and a repeating
 * one schedules its next run from OnFire.
 */
#include "ZAVTimer.h"
#include "ZAVClock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {
int64_t NowMs() { return ZAVClock::Current()->MonotonicMs(); }
bool ClockIsManual() { return ZAVClock::Current()->IsManual(); }
} // namespace

ZAVTimerService &ZAVTimerService::Instance()
{
    static ZAVTimerService service;
    return service;
}

ZAVTimerService::Id ZAVTimerService::Schedule(int64_t delayMs, QObject *context, ZAVLifeWatch watch,
                                              std::function<void()> fn)
{
    // Without a context the timer runs on the application object's thread.
    if (!context)
        context = QCoreApplication::instance();
    if (delayMs < 0)
        delayMs = 0;
    Id id;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Entries whose context or watch has died otherwise stay until they come due, so a large
        // map is swept before it grows further.
        if (m_entries.size() >= 256)
            PurgeOrphans();
        id = m_nextId++;
        Entry &entry = m_entries[id];
        entry.dueMs = NowMs() + delayMs;
        entry.context = context;
        entry.watch = std::move(watch);
        entry.fn = std::move(fn);
    }
    // A manual clock fires what is due when it moves; only an entry already due needs a wake-up.
    if (!ClockIsManual() || delayMs == 0)
        Arm(id, ClockIsManual() ? 0 : delayMs, context);
    return id;
}

void ZAVTimerService::Arm(Id id, int64_t delayMs, QObject *context)
{
    if (!context)
        return;
    auto start = [this, id, delayMs, context]() {
        // The Qt timer takes an int, so a longer delay wakes after INT32_MAX ms (about 24 days);
        // Fire then finds time left and arms the rest.
        QTimer::singleShot(int(std::min<int64_t>(delayMs, INT32_MAX)), Qt::PreciseTimer, context,
                           [this, id]() { Fire(id); });
    };
    if (context->thread() == QThread::currentThread())
        start();
    else
        QMetaObject::invokeMethod(context, start, Qt::QueuedConnection);
}

void ZAVTimerService::Fire(Id id)
{
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        const int64_t left = it->second.dueMs - NowMs();
        if (left > 0) {
            // Woken early (a Qt timer's rounding), or a manual clock has not reached it yet.
            if (!ClockIsManual())
                Arm(id, left, it->second.context);
            return;
        }
        // Taken out of the map under the lock but called after it is released, so the callable may
        // schedule or cancel timers itself.
        entry = std::move(it->second);
        m_entries.erase(it);
    }
    if (entry.context && entry.watch.IsAlive() && entry.fn)
        entry.fn();
}

// Removes only the entry. A Qt timer already started still wakes, and Fire then finds no such id
// and returns.
void ZAVTimerService::Cancel(Id id)
{
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        dropped = std::move(it->second.fn);
        m_entries.erase(it);
    }
    // The callable is destroyed outside the lock: it may own objects whose destructors cancel timers.
}

// Looks at the map alone: an entry whose context or watch has died still counts as pending here,
// unlike in PendingCount.
bool ZAVTimerService::IsPending(Id id) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.count(id) != 0;
}

int64_t ZAVTimerService::RemainingMs(Id id) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return -1;
    return std::max<int64_t>(0, it->second.dueMs - NowMs());
}

size_t ZAVTimerService::PendingCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    size_t count = 0;
    for (const auto &item : m_entries)
        if (item.second.context && item.second.watch.IsAlive())
            ++count;
    return count;
}

int64_t ZAVTimerService::NextDueInMs() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    int64_t earliest = -1;
    for (const auto &item : m_entries) {
        if (!item.second.context || !item.second.watch.IsAlive())
            continue;
        if (earliest < 0 || item.second.dueMs < earliest)
            earliest = item.second.dueMs;
    }
    return earliest < 0 ? -1 : std::max<int64_t>(0, earliest - NowMs());
}

// The caller must hold m_lock, as Schedule does.
void ZAVTimerService::PurgeOrphans()
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (!it->second.context || !it->second.watch.IsAlive())
            it = m_entries.erase(it);
        else
            ++it;
    }
}

void ZAVTimerService::RunDue()
{
    // Timers that come due while others run (a zero delay set by a callback) run in this pass too;
    // the bound only protects against a callback that keeps scheduling itself at zero.
    for (int round = 0; round < 10000; ++round) {
        // Ids start at 1, so 0 means that nothing due was found.
        Id id = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const int64_t now = NowMs();
            int64_t best = INT64_MAX;
            for (const auto &item : m_entries) {
                // The strict comparison over ascending ids lets the older timer win a tie: with
                // ids 4 and 7 both due at 500, 4 runs first.
                if (item.second.dueMs <= now && item.second.dueMs < best) {
                    best = item.second.dueMs;
                    id = item.first;
                }
            }
            if (id == 0)
                return;
            QObject *context = m_entries[id].context;
            if (context && context->thread() != QThread::currentThread()) {
                // Its own thread runs it; mark it as handed over so this pass moves on.
                Entry entry = std::move(m_entries[id]);
                m_entries.erase(id);
                QMetaObject::invokeMethod(
                    context,
                    [entry]() {
                        if (entry.context && entry.watch.IsAlive() && entry.fn)
                            entry.fn();
                    },
                    Qt::QueuedConnection);
                continue;
            }
        }
        // One timer per round, found by a fresh search, because a callback may add or remove
        // entries. Fire looks the id up again, since the lock was released in between.
        Fire(id);
    }
}

ZAVTimer::ZAVTimer(QObject *context) : m_context(context) {}

ZAVTimer::~ZAVTimer() { Stop(); }

void ZAVTimer::Start(int64_t delayMs, std::function<void()> fn)
{
    Stop();
    m_intervalMs = 0;
    m_fn = std::make_shared<std::function<void()>>(std::move(fn));
    Schedule(NowMs() + std::max<int64_t>(0, delayMs));
}

void ZAVTimer::StartRepeating(int64_t intervalMs, std::function<void()> fn)
{
    Stop();
    // At least 1, because 0 marks a single shot and OnFire divides by the interval.
    m_intervalMs = std::max<int64_t>(1, intervalMs);
    m_fn = std::make_shared<std::function<void()>>(std::move(fn));
    Schedule(NowMs() + m_intervalMs);
}

void ZAVTimer::Stop()
{
    if (m_id)
        ZAVTimerService::Instance().Cancel(m_id);
    m_id = 0;
}

bool ZAVTimer::IsActive() const { return m_id != 0; }

int64_t ZAVTimer::RemainingMs() const
{
    if (!m_id)
        return -1;
    return std::max<int64_t>(0, m_dueMs - NowMs());
}

void ZAVTimer::Schedule(int64_t dueMs)
{
    // Holds the planned time, not the time of the actual run, so OnFire can compute the next grid
    // point without drift.
    m_dueMs = dueMs;
    m_id = ZAVTimerService::Instance().Schedule(dueMs - NowMs(), m_context, m_life.Watch(), [this]() { OnFire(); });
}

void ZAVTimer::OnFire()
{
    // This run is no longer pending, so inside a single shot's callback IsActive is false and Stop
    // has nothing to cancel.
    m_id = 0;
    // The callable is kept alive through the call even if the callback restarts or stops us.
    std::shared_ptr<std::function<void()>> fn = m_fn;
    // The next run is scheduled before the callback is called, so that a Stop or a new Start
    // inside the callback takes effect on it.
    if (m_intervalMs > 0) {
        const int64_t now = NowMs();
        int64_t next = m_dueMs + m_intervalMs;
        if (next <= now)
            next += ((now - next) / m_intervalMs + 1) * m_intervalMs;
        Schedule(next);
    }
    // Nothing of this object is touched after the call, so the callback may destroy the timer.
    if (fn && *fn)
        (*fn)();
}
