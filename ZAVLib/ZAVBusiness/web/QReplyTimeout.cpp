#include "QReplyTimeout.h"

QReplyTimeout::QReplyTimeout(QObject *parent, int64_t intervalMs)
    : QObject(parent), m_timer(this), m_intervalMs(intervalMs)
{
    Restart();
}

void QReplyTimeout::Restart()
{
    m_timer.Start(m_intervalMs, [this]() { onTimeout(); });
}

void QReplyTimeout::onTimeout() { emit timeout(); }
