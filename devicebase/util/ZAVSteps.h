#pragma once
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// A long device dialogue kept as one table of steps run in order. Each step begins with the
// continuation it calls once with its answer; the first failure ends the run with that step's
// code, the end of the table ends it with success. A step may carry a deadline on ZAVClock: when
// its answer has not come by then the run ends as timed out with the step's code, and the late
// answer is ignored. An answer given twice (a peer's duplicate) moves the run on only once.
//
// The run holds a watch (its owner's, or its job's): once the watch dies no step begins, no late
// answer goes on and the end is not reported, so the steps may use their owner freely.
class ZAV_EXPORT ZAVSteps
{
public:
    // What a step answers.
    struct Answer
    {
        bool ok = true;
        int code = 0;       // a failure's own code; 0 takes the step's failCode
        QString message;    // for the log and the caller's reply
        QJsonObject detail; // handed to the end unchanged (the reply a failure answers with)

        static Answer Ok() { return Answer(); }
        static Answer Fail(int code = 0, const QString &message = QString(),
                           const QJsonObject &detail = QJsonObject());
    };
    using Next = std::function<void(Answer)>;
    // Starts the current step's deadline again from now; does nothing once the step has answered.
    using Feed = std::function<void()>;

    struct Step
    {
        int failCode = 0;                   // the run's code when this step fails or times out
        std::function<void(Next next)> begin;
        int64_t deadlineMs = 0;             // 0: the step waits for its answer as long as it takes
        // Instead of begin, for a step over a long exchange: its deadline then watches for a
        // stall (the step feeds it with each sign of life) rather than limiting the whole step.
        std::function<void(Next next, Feed feed)> beginFed{};
        // The deadline counts on from when the previous step's was last started, not from this
        // step's begin: one watch over phases of a dialogue that fail with codes of their own.
        bool continuesDeadline = false;
        QString timeoutMessage{};           // the outcome's message on time-out ("timed out" if empty)
        // The step's own time-out handler, for a dialogue that must be stopped before its end is
        // told: called once when the deadline passes instead of ending the run, and the step then
        // still answers (the stopped dialogue's failure is its answer).
        std::function<void()> onTimeout{};
    };

    struct Outcome
    {
        ZAVJob::End end = ZAVJob::End::Success; // Success, Failure or TimedOut
        int code = 0;
        QString message;
        QJsonObject detail;
        size_t step = 0; // the step that ended the run; the number of steps on success
        bool Succeeded() const { return end == ZAVJob::End::Success; }
    };
    using EndFn = std::function<void(const Outcome &)>;

    // context: the object whose thread runs the deadlines (may be null when no step has one).
    static void Run(std::vector<Step> steps, ZAVLifeWatch watch, QObject *context, EndFn end);

    // The steps as the work of a job: its watch guards the run (a cancel, the device going away
    // or the job's destruction stop it), and the run's end is the job's end: success, failure or
    // time-out with the step's code. thenBeforeEnd (optional) sees the outcome first, while the
    // job still runs, to build what the job's done callback reports.
    static void RunJob(ZAVJob &job, std::vector<Step> steps, QObject *context,
                       EndFn thenBeforeEnd = EndFn());
};
