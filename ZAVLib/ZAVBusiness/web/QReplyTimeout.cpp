#include "QReplyTimeout.h"

#include "ZAVClock.h"

QReplyTimeout::QReplyTimeout(QObject *parent, int64_t intervalMs)
    : QObject(parent), m_timer(this), m_floor(this), m_intervalMs(intervalMs)
{
    Restart();
    m_floor.Start([this]() {
        m_fellBehind = true;
        emit timeout();
    });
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

void QReplyTimeout::SetReceived(int64_t bytes)
{
    m_received = bytes;
    m_floor.SetBytes(m_received + m_sent);
}

void QReplyTimeout::SetSent(int64_t bytes)
{
    m_sent = bytes;
    m_floor.SetBytes(m_received + m_sent);
}

void QReplyTimeout::onTimeout() { emit timeout(); }
