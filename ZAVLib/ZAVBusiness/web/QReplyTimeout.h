#pragma once
#include "ZAVExport.h"
#include "ZAVRateFloor.h"
#include "ZAVTimer.h"

#include <QObject>

#include <cstdint>

// The time limits of one HTTP reply: a child of the reply, so it dies with it. Two limits end it
// with timeout(): the inactivity guard (no progress for the interval), and the floor on the
// rate over a sliding window (ZAVRateFloor), which a server that sends a byte now and then runs into although
// every byte restarts the guard. Both run on the injectable clock, so a test proves a time-out by
// moving the clock, not by waiting.
class ZAV_EXPORT QReplyTimeout : public QObject
{
    Q_OBJECT
public:
    QReplyTimeout(QObject *parent, int64_t intervalMs);
    // Starts the interval again: downloads count it from their latest progress.
    void Restart();
    // What the reply has moved so far, for the floor on the average rate.
    void SetReceived(int64_t bytes);
    void SetSent(int64_t bytes);
    int64_t IntervalMs() const { return m_intervalMs; }
    // True once the floor, not the inactivity guard, has ended the reply.
    bool FellBehind() const { return m_fellBehind; }

signals:
    void timeout();

public slots:
    void onTimeout();

private:
    static constexpr int64_t kFeedMs = 1000;
    ZAVTimer m_timer;
    ZAVRateFloor m_floor;
    int64_t m_intervalMs;
    int64_t m_startedMs = 0;
    int64_t m_received = 0;
    int64_t m_sent = 0;
    bool m_fellBehind = false;
};
