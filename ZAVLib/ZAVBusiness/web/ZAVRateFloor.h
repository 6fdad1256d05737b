#pragma once
#include "ZAVExport.h"
#include "ZAVTimer.h"

#include <QObject>

#include <cstdint>
#include <functional>

// The floor on the average rate of one web transfer. The inactivity guard starts again with
// every byte, so a server that sends one byte every few seconds would hold a request for ever;
// this one does not: once web_min_average_rate_after_ms (default 120 s) have passed since the
// start, the transfer must have averaged at least web_min_average_rate bytes a second (default
// 1024; 0 turns the floor off) since it started, or it ends as a time-out. A small answer must
// therefore be complete by then, and a large one keep up the rate.
//
// It runs on the injectable clock and wakes only when a transfer could have fallen behind: bytes
// that arrive meanwhile just move that moment on when it comes.
class ZAV_EXPORT ZAVRateFloor
{
public:
    static constexpr int64_t kDefaultBytesPerSecond = 1024;
    static constexpr int64_t kDefaultAfterMs = 120000;

    explicit ZAVRateFloor(QObject *context);
    ZAVRateFloor(const ZAVRateFloor &) = delete;
    ZAVRateFloor &operator=(const ZAVRateFloor &) = delete;

    // Starts counting a transfer from now (the settings are read here); behind runs once, on the
    // context's thread, when it falls below the floor. Starting again forgets the earlier one.
    void Start(std::function<void()> behind);
    void Stop();
    // Bytes moved so far (sent and received), counted from the start.
    void SetBytes(int64_t bytes) { m_bytes = bytes; }
    bool IsActive() const { return m_timer.IsActive(); }

    // The settings, as read now.
    static int64_t BytesPerSecond();
    static int64_t AfterMs();
    // When, counted from the start, a transfer that has moved bytes falls behind; -1 with no
    // floor.
    static int64_t DueMs(int64_t bytes, int64_t bytesPerSecond, int64_t afterMs);

private:
    void Check();

    ZAVTimer m_timer;
    std::function<void()> m_behind;
    int64_t m_startMs = 0;
    int64_t m_bytes = 0;
    int64_t m_rate = 0;
    int64_t m_afterMs = 0;
};
