#pragma once
#include "ZAVExport.h"
#include "ZAVTimer.h"

#include <QObject>

#include <cstdint>

// The inactivity guard of one HTTP reply: a child of the reply, so it dies with it. It runs on
// the injectable clock, so a test proves a time-out by moving the clock, not by waiting 40 s.
class ZAV_EXPORT QReplyTimeout : public QObject
{
    Q_OBJECT
public:
    QReplyTimeout(QObject *parent, int64_t intervalMs);
    // Starts the interval again: downloads count it from their latest progress.
    void Restart();
    int64_t IntervalMs() const { return m_intervalMs; }

signals:
    void timeout();

public slots:
    void onTimeout();

private:
    static constexpr int64_t kFeedMs = 1000;
    ZAVTimer m_timer;
    int64_t m_intervalMs;
    int64_t m_startedMs = 0;
};
