/*
 * Implements the single end of a job: each way of ending leads to Finish, where m_running lets
 * just the first one through. Cancel and TimeOut call the stop hook on the way, and Succeed
 * reports 100 percent first. Finish then closes the watches and the watchdog before it hands the
 * result to the done callback.
 */
#include "ZAVJob.h"

#include <algorithm>

ZAVJob::ZAVJob(QObject *context, DoneFn done, ProgressFn progress)
    : m_done(std::move(done)), m_progressFn(std::move(progress)), m_watchdog(context)
{
}

ZAVJob::~ZAVJob()
{
    m_watchdog.Stop();
    // The done callback may belong to a caller that outlives the owner; it hears of the end.
    Finish(End::OwnerGone, 0, QStringLiteral("owner gone"));
}

void ZAVJob::ArmWatchdog(int64_t ms, int code, const QString &message)
{
    if (!m_running)
        return;
    m_watchdog.Start(ms, [this, code, message]() { TimeOut(code, message); });
}

void ZAVJob::DisarmWatchdog() { m_watchdog.Stop(); }

void ZAVJob::Progress(int percent)
{
    if (!m_running)
        return;
    // 100 is left to Succeed. As m_progress starts at -1, a first report of 0 gets through.
    percent = std::min(99, std::max(0, percent));
    if (percent <= m_progress)
        return;
    m_progress = percent;
    if (m_progressFn)
        m_progressFn(percent);
}

void ZAVJob::Progress(uint64_t done, uint64_t total)
{
    if (total == 0)
        return;
    done = std::min(done, total);
    // 128-bit free: percent of totals up to 2^57 without overflow.
    const uint64_t percent = total > (UINT64_MAX / 100) ? done / (total / 100) : done * 100 / total;
    // 3 of 8 gives 300 / 8 = 37. For very large totals the total is divided first, which can round
    // above 100, hence the limit.
    Progress(int(std::min<uint64_t>(percent, 100)));
}

bool ZAVJob::Succeed(int code, const QString &message)
{
    if (!m_running)
        return false;
    if (m_progress < 100) {
        m_progress = 100;
        if (m_progressFn)
            m_progressFn(100);
    }
    return Finish(End::Success, code, message);
}

bool ZAVJob::Fail(int code, const QString &message) { return Finish(End::Failure, code, message); }

bool ZAVJob::Cancel(int code, const QString &message)
{
    return StopAndFinish(End::Cancelled, code, message.isEmpty() ? QStringLiteral("cancelled") : message);
}

bool ZAVJob::TimeOut(int code, const QString &message)
{
    return StopAndFinish(End::TimedOut, code, message.isEmpty() ? QStringLiteral("timed out") : message);
}

bool ZAVJob::StopAndFinish(End end, int code, const QString &message)
{
    if (!m_running)
        return false;
    // The job still counts as running here; if the hook itself ends it, the Finish below returns
    // false.
    if (m_onStop)
        m_onStop();
    return Finish(end, code, message);
}

bool ZAVJob::DeviceGone(int code, const QString &message)
{
    return Finish(End::DeviceGone, code, message.isEmpty() ? QStringLiteral("device gone") : message);
}

bool ZAVJob::Finish(End end, int code, const QString &message)
{
    if (!m_running)
        return false;
    // Cleared before the callback, so a call from inside it to end the job again returns false and
    // does nothing.
    m_running = false;
    m_life.Revoke();
    m_watchdog.Stop();
    // The callback may destroy the job's owner and with it this job: nothing of ours is touched
    // after it.
    DoneFn done = std::move(m_done);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    m_done = nullptr;
    if (done) {
        Result result;
        result.end = end;
        result.code = code;
        result.message = message;
        done(result);
    }
    return true;
}
