#pragma once
#include "ZAVExport.h"

#include <cstdint>
#include <deque>

// The floor on the rate of one transfer, judged over a sliding window: every window of WindowMs
// that ends once the transfer has run that long must hold at least WindowBytes moved. A burst thus
// carries a transfer through one window, never more: one that slows down after it falls behind
// one window after the burst, however large the burst was.
//
// Plain arithmetic on the clock times the caller gives, so a transfer on a worker thread without
// an event loop can ask it too (ZAVRateFloor wakes a transfer of the event loop when it is due).
class ZAV_EXPORT ZAVRateWindow
{
public:
    static constexpr int64_t kDefaultBytesPerSecond = 1024;
    static constexpr int64_t kDefaultWindowMs = 120000;
    // The shortest window: a setting of less is taken as this.
    static constexpr int64_t kMinWindowMs = 1000;

    // The settings, as read now: "web_min_average_rate" (bytes a second) and
    // "web_min_average_rate_after_ms" (the window, which is also the grace after the start).
    static int64_t SettingBytesPerSecond();
    static int64_t SettingWindowMs();

    // Counts a transfer from nowMs; a rate of 0 turns the floor off.
    void Start(int64_t nowMs, int64_t bytesPerSecond, int64_t windowMs);
    // The same with the rate and the window of the settings.
    void StartWithSettings(int64_t nowMs);
    // The bytes moved since the start (sent and received), as of nowMs; a count lower than one
    // given before changes nothing.
    void SetBytes(int64_t nowMs, int64_t bytes);
    // The clock time at which the transfer falls behind if no more bytes move; -1 with no floor.
    int64_t DueMs() const;
    bool Behind(int64_t nowMs) const;

    int64_t WindowMs() const { return m_windowMs; }
    // The bytes one window must hold; 0 with no floor.
    int64_t WindowBytes() const { return m_need; }

private:
    struct Sample
    {
        int64_t ms;
        int64_t bytes;
    };
    // Oldest first. Counts a few grains apart are kept, so the history of a window stays a
    // hundred or so, whatever the rate of progress reports: a count that comes within a grain of
    // the one before the newest replaces the newest, which only ever makes a window hold more.
    std::deque<Sample> m_samples;
    int64_t m_windowMs = kMinWindowMs;
    int64_t m_grainMs = 1;
    int64_t m_need = 0;
    int64_t m_bytes = 0;
};
