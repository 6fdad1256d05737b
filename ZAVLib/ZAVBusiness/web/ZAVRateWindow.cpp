#include "ZAVRateWindow.h"

#include "ZAVKeyStore.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int64_t kGrainsPerWindow = 64;

int64_t Setting(const char *name, int64_t fallback)
{
    bool ok = false;
    const qlonglong value = ZAVKeyStore::Key(QString::fromLatin1(name)).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? int64_t(value) : fallback;
}

} // namespace

int64_t ZAVRateWindow::SettingBytesPerSecond()
{
    return Setting("web_min_average_rate", kDefaultBytesPerSecond);
}

int64_t ZAVRateWindow::SettingWindowMs()
{
    return Setting("web_min_average_rate_after_ms", kDefaultWindowMs);
}

void ZAVRateWindow::StartWithSettings(int64_t nowMs)
{
    Start(nowMs, SettingBytesPerSecond(), SettingWindowMs());
}

void ZAVRateWindow::Start(int64_t nowMs, int64_t bytesPerSecond, int64_t windowMs)
{
    m_windowMs = std::max(windowMs, kMinWindowMs);
    m_grainMs = std::max<int64_t>(1, m_windowMs / kGrainsPerWindow);
    const int64_t rate = std::max<int64_t>(bytesPerSecond, 0);
    // rate × window / 1000 without overflow: a rate no transfer reaches is a floor none passes.
    m_need = rate > std::numeric_limits<int64_t>::max() / m_windowMs ? std::numeric_limits<int64_t>::max()
                                                                      : rate * m_windowMs / 1000;
    m_bytes = 0;
    m_samples.clear();
    m_samples.push_back({nowMs, 0});
}

void ZAVRateWindow::SetBytes(int64_t nowMs, int64_t bytes)
{
    if (bytes <= m_bytes || m_samples.empty())
        return;
    m_bytes = bytes;
    const size_t n = m_samples.size();
    if (n >= 2 && nowMs - m_samples[n - 2].ms < m_grainMs)
        m_samples.back() = {nowMs, bytes};
    else
        m_samples.push_back({nowMs, bytes});
    // The newest count at or before the start of the current window is all the past it needs.
    while (m_samples.size() >= 2 && m_samples[1].ms <= nowMs - m_windowMs)
        m_samples.pop_front();
}

int64_t ZAVRateWindow::DueMs() const
{
    if (m_need <= 0 || m_samples.empty())
        return -1;
    // A window ending at t holds the bytes moved after the count that stood at t - window. The
    // first count that leaves too little after it is the one whose window comes due first; the
    // newest always does, as nothing moved after it.
    for (const Sample &sample : m_samples) {
        if (m_bytes - sample.bytes < m_need)
            return sample.ms + m_windowMs;
    }
    return m_samples.back().ms + m_windowMs;
}

bool ZAVRateWindow::Behind(int64_t nowMs) const
{
    const int64_t due = DueMs();
    return due >= 0 && nowMs >= due;
}
