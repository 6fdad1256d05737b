#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// One chunk of long-running device work (a transfer, an upgrade, an export, a table read), as
// the class that does the work sees it: it ends exactly once, whatever happens first (the work's
// own success or failure, its watchdog, a cancel, the device going away, its owner being
// destroyed), and its progress never goes backwards and reaches 100 only when it succeeds.
//
// The job decides nothing about the work: the owning class runs its steps, reports progress and
// the end through the job, and builds the results and events its callers expect in the done
// callback. The steps' continuations hold Watch(), which dies when the job ends, so an answer
// that comes after the end (a late reply, a stale timer) is ignored without a flag of its own.
class ZAV_EXPORT ZAVJob
{
public:
    enum class End { Success, Failure, TimedOut, Cancelled, DeviceGone, OwnerGone };

    struct Result
    {
        End end = End::Failure;
        int code = 0;     // the work's own result code (0 when it has none)
        QString message;  // what went wrong, for the log and the caller's reply
        bool Succeeded() const { return end == End::Success; }
    };

    using ProgressFn = std::function<void(int percent)>;
    using DoneFn = std::function<void(const Result &)>;
    using CancelFn = std::function<void()>;

    // context: the object whose thread runs the job's watchdog (the owner, usually).
    ZAVJob(QObject *context, DoneFn done, ProgressFn progress = ProgressFn());
    // A job still running when its owner destroys it ends with OwnerGone.
    ~ZAVJob();
    ZAVJob(const ZAVJob &) = delete;
    ZAVJob &operator=(const ZAVJob &) = delete;

    // Called when the job is cancelled or times out, before the done callback, so the work can
    // stop its steps (close a file, tell the device). Not called for the other ends.
    void SetOnStop(CancelFn onStop) { m_onStop = std::move(onStop); }

    // A watchdog over the whole job: when it runs out first, the job ends with TimedOut.
    // Starting it again restarts it (a watchdog fed by each answer of the device).
    void ArmWatchdog(int64_t ms, int code = 0, const QString &message = QString());
    void DisarmWatchdog();

    // Progress in percent, held below 100 and never lower than before; repeated values are not
    // reported again.
    void Progress(int percent);
    // Progress as done out of total units (bytes, blocks, files); a total of 0 reports nothing.
    void Progress(uint64_t done, uint64_t total);
    int LastProgress() const { return m_progress; }

    // The ends. Each returns false (and does nothing) when the job has already ended.
    bool Succeed(int code = 0, const QString &message = QString());
    bool Fail(int code, const QString &message = QString());
    bool Cancel(int code = 0, const QString &message = QString());
    bool DeviceGone(int code = 0, const QString &message = QString());
    // The end of a step's own deadline, as the watchdog's: stops the work first.
    bool TimeOut(int code = 0, const QString &message = QString());

    bool IsRunning() const { return m_running; }
    // Dies when the job ends (or is destroyed).
    ZAVLifeWatch Watch() const { return m_life.Watch(); }

private:
    bool Finish(End end, int code, const QString &message);
    // The ends that stop the work first.
    bool StopAndFinish(End end, int code, const QString &message);

    DoneFn m_done;
    ProgressFn m_progressFn;
    CancelFn m_onStop;
    ZAVTimer m_watchdog;
    ZAVLifeToken m_life;
    int m_progress = -1;
    bool m_running = true;
};
