#pragma once
// Shared by the benchmarks that time a front end's round trips: waiting on the event loop for an
// answer, and the percentiles printed for every round trip kept.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

// Runs the event loop until done holds; false when timeoutMs passed first.
inline bool Spin(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
    // would spin, taking a processor from the peers and the transport.
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}
