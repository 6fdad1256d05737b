#pragma once
#include "ZAVExport.h"
#include "ZAVRateWindow.h"
#include "ZAVTimer.h"

#include <QObject>

#include <cstdint>
#include <functional>

// The floor on the rate of one web transfer. The inactivity guard starts again with every byte,
// so a server that sends one byte every few seconds would hold a request for ever; this one does
// not: from web_min_average_rate_after_ms (default 120 s) after the start on, the transfer must
// have moved at least web_min_average_rate bytes a second (default 1024; 0 turns the floor off)
// over the last web_min_average_rate_after_ms, or it ends as a time-out. A small answer must
// therefore be complete by then, a large one keep up the rate, and a burst early on buys no more
// than that one window (ZAVRateWindow).
//
// It runs on the injectable clock and wakes only when a transfer could have fallen behind: bytes
// that arrive meanwhile just move that moment on when it comes.
class ZAV_EXPORT ZAVRateFloor
{
public:
    static constexpr int64_t kDefaultBytesPerSecond = ZAVRateWindow::kDefaultBytesPerSecond;
    static constexpr int64_t kDefaultAfterMs = ZAVRateWindow::kDefaultWindowMs;

    explicit ZAVRateFloor(QObject *context);
    ZAVRateFloor(const ZAVRateFloor &) = delete;
    ZAVRateFloor &operator=(const ZAVRateFloor &) = delete;

    // Starts counting a transfer from now (the settings are read here); behind runs once, on the
    // context's thread, when it falls below the floor. Starting again forgets the earlier one.
    void Start(std::function<void()> behind);
    void Stop();
    // Bytes moved so far (sent and received), counted from the start.
    void SetBytes(int64_t bytes);
    bool IsActive() const { return m_timer.IsActive(); }

    // The settings, as read now: the rate, and the window it is judged over (also the grace).
    static int64_t BytesPerSecond() { return ZAVRateWindow::SettingBytesPerSecond(); }
    static int64_t AfterMs() { return ZAVRateWindow::SettingWindowMs(); }

private:
    void Check();

    ZAVTimer m_timer;
    std::function<void()> m_behind;
    ZAVRateWindow m_window;
};
