#include "ZAVRateFloor.h"

#include "ZAVClock.h"
#include "ZAVKeyStore.h"

#include <algorithm>
#include <limits>

namespace {

int64_t Setting(const char *name, int64_t fallback)
{
    bool ok = false;
    const qlonglong value = ZAVKeyStore::Key(QString::fromLatin1(name)).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? int64_t(value) : fallback;
}

} // namespace

ZAVRateFloor::ZAVRateFloor(QObject *context) : m_timer(context) {}

int64_t ZAVRateFloor::BytesPerSecond()
{
    return Setting("web_min_average_rate", kDefaultBytesPerSecond);
}

int64_t ZAVRateFloor::AfterMs()
{
    return Setting("web_min_average_rate_after_ms", kDefaultAfterMs);
}

int64_t ZAVRateFloor::DueMs(int64_t bytes, int64_t bytesPerSecond, int64_t afterMs)
{
    if (bytesPerSecond <= 0)
        return -1;
    // bytes / seconds >= rate holds until seconds = bytes / rate; never before the grace.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 1000;
    const int64_t byRate = std::max<int64_t>(bytes, 0) >= limit ? std::numeric_limits<int64_t>::max() / 2
                                                                : std::max<int64_t>(bytes, 0) * 1000 / bytesPerSecond;
    return std::max(afterMs, byRate);
}

void ZAVRateFloor::Start(std::function<void()> behind)
{
    m_behind = std::move(behind);
    m_rate = BytesPerSecond();
    m_afterMs = AfterMs();
    m_startMs = ZAVClock::Current()->MonotonicMs();
    m_bytes = 0;
    m_timer.Stop();
    const int64_t due = DueMs(0, m_rate, m_afterMs);
    if (due >= 0)
        m_timer.Start(due, [this]() { Check(); });
}

void ZAVRateFloor::Stop()
{
    m_timer.Stop();
    m_behind = nullptr;
}

void ZAVRateFloor::Check()
{
    const int64_t elapsed = ZAVClock::Current()->MonotonicMs() - m_startMs;
    const int64_t due = DueMs(m_bytes, m_rate, m_afterMs);
    if (due > elapsed) {
        m_timer.Start(due - elapsed, [this]() { Check(); });
        return;
    }
    // Taken first: the call may end the transfer, and with it this floor.
    std::function<void()> behind = std::move(m_behind);
    m_behind = nullptr;
    if (behind)
        behind();
}
