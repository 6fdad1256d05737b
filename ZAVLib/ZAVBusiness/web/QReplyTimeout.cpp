#include "QReplyTimeout.h"

#include "ZAVClock.h"

QReplyTimeout::QReplyTimeout(QObject *parent, int64_t intervalMs)
    : QObject(parent), m_timer(this), m_intervalMs(intervalMs)
{
    Restart();
}

void QReplyTimeout::Restart()
{
    // Fed by every progress signal: once a second is enough for a limit counted in tens of
    // seconds, and every start makes a timer of the event loop.
    const int64_t now = ZAVClock::Current()->MonotonicMs();
    if (m_timer.IsActive() && now - m_startedMs < kFeedMs)
        return;
    m_startedMs = now;
    m_timer.Start(m_intervalMs, [this]() { onTimeout(); });
}

void QReplyTimeout::onTimeout() { emit timeout(); }
