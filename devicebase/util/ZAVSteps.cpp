/*
 * Runs a table of steps one at a time, beginning a step only after the one before it has answered
 * Ok. Run builds the shared state and calls Advance; each step's continuation either calls Advance
 * again or passes a failure to Finish. A step's answer, deadline and feed share one flag, so
 * whichever of them is late finds the step settled and does nothing. RunJob uses the same path and
 * turns the outcome into the job's end.
 */
#include "ZAVSteps.h"
#include "ZAVClock.h"
#include "ZAVTimer.h"

#include <algorithm>

#include <memory>
#include <utility>

ZAVSteps::Answer ZAVSteps::Answer::Fail(int code, const QString &message, const QJsonObject &detail)
{
    Answer answer;
    answer.ok = false;
    answer.code = code;
    answer.message = message;
    answer.detail = detail;
    return answer;
}

namespace {
struct Run
{
    std::vector<ZAVSteps::Step> steps;
    // The next step to begin, so it is already one past the step that is running.
    size_t index = 0;
    ZAVLifeWatch watch;
    QObject *context = nullptr;
    ZAVSteps::EndFn end;
    // 0 while no timer is pending, which works because the timer service never hands out 0 as an
    // id.
    ZAVTimerService::Id deadline = 0;
    int64_t deadlineFrom = -1; // clock time the running deadline counts from; -1: none ran yet
};

int64_t NowMs() { return ZAVClock::Current()->MonotonicMs(); }

// Takes the callback out of the run before calling it, so the end is told at most once. With a
// dead watch it is dropped untold.
void Finish(const std::shared_ptr<Run> &run, ZAVSteps::Outcome outcome)
{
    const ZAVSteps::EndFn end = std::move(run->end);
    run->end = nullptr;
    if (end && run->watch)
        end(outcome);
}

void StopDeadline(Run &run)
{
    if (run.deadline) {
        ZAVTimerService::Instance().Cancel(run.deadline);
        run.deadline = 0;
    }
}

// Only delayMs sets the timer; from is stored for a later step that continues this deadline.
void ArmDeadline(const std::shared_ptr<Run> &run, size_t at, const std::shared_ptr<bool> &answered, int64_t delayMs,
                 int64_t from)
{
    run->deadlineFrom = from;
    run->deadline = ZAVTimerService::Instance().Schedule(delayMs, run->context, run->watch, [run, at, answered]() {
        if (*answered)
            return;
        run->deadline = 0;
        // The flag stays false on this path, so the answer the step gives after its handler still
        // moves or ends the run.
        if (run->steps[at].onTimeout) {
            const std::function<void()> onTimeout = run->steps[at].onTimeout;
            onTimeout();
            return;
        }
        *answered = true;
        ZAVSteps::Outcome outcome;
        outcome.end = ZAVJob::End::TimedOut;
        outcome.code = run->steps[at].failCode;
        outcome.message = run->steps[at].timeoutMessage.isEmpty() ? QStringLiteral("timed out")
                                                                  : run->steps[at].timeoutMessage;
        outcome.step = at;
        Finish(run, std::move(outcome));
    });
}

void Advance(const std::shared_ptr<Run> &run)
{
    if (!run->watch)
        return;
    // An empty table comes straight here and succeeds with step 0.
    if (run->index >= run->steps.size()) {
        ZAVSteps::Outcome outcome;
        outcome.step = run->steps.size();
        Finish(run, std::move(outcome));
        return;
    }
    // The index moves on before the step begins, because a step may answer inside begin and so
    // re-enter Advance.
    const size_t at = run->index++;
    // Shared by the step's answer and its deadline: whichever comes first is the only one heard.
    auto answered = std::make_shared<bool>(false);
    const ZAVSteps::Step &step = run->steps[at];
    if (step.deadlineMs > 0) {
        const int64_t now = NowMs();
        // If the previous deadline started at 1000 and this step begins at 3000 with deadlineMs
        // 5000, from is 1000 and the delay 5000 - 2000 = 3000, due at 6000. A limit already passed
        // gives a delay of 0.
        const int64_t from = step.continuesDeadline && run->deadlineFrom >= 0 ? run->deadlineFrom : now;
        ArmDeadline(run, at, answered, std::max<int64_t>(0, step.deadlineMs - (now - from)), from);
    }
    ZAVSteps::Next next = [run, at, answered](ZAVSteps::Answer answer) {
        if (*answered || !run->watch)
            return;
        *answered = true;
        // Must come before Advance, since the next step stores its own timer in the same field.
        StopDeadline(*run);
        if (answer.ok) {
            Advance(run);
            return;
        }
        ZAVSteps::Outcome outcome;
        outcome.end = ZAVJob::End::Failure;
        outcome.code = answer.code != 0 ? answer.code : run->steps[at].failCode;
        outcome.message = std::move(answer.message);
        outcome.detail = std::move(answer.detail);
        outcome.step = at;
        Finish(run, std::move(outcome));
    };
    if (!step.beginFed) {
        step.begin(std::move(next));
        return;
    }
    // Weak: a step keeps its feed where it keeps its own state, and the run must not live on
    // through it once nothing can answer the step any more.
    step.beginFed(std::move(next), [weak = std::weak_ptr<Run>(run), at, answered]() {
        const std::shared_ptr<Run> run = weak.lock();
        if (!run || *answered || !run->watch || run->steps[at].deadlineMs <= 0)
            return;
        StopDeadline(*run);
        // A feed grants the full deadlineMs from now, even to a step that continued an earlier
        // deadline.
        ArmDeadline(run, at, answered, run->steps[at].deadlineMs, NowMs());
    });
}
} // namespace

void ZAVSteps::Run(std::vector<Step> steps, ZAVLifeWatch watch, QObject *context, EndFn end)
{
    // The leading :: picks the state struct; plain Run would name this member function here.
    auto run = std::make_shared<::Run>();
    run->steps = std::move(steps);
    run->watch = std::move(watch);
    run->context = context;
    run->end = std::move(end);
    Advance(run);
}

void ZAVSteps::RunJob(ZAVJob &job, std::vector<Step> steps, QObject *context, EndFn thenBeforeEnd)
{
    // The job's watch dies with the job, so the end reaches a job that still exists.
    ZAVJob *owner = &job;
    const ZAVLifeWatch running = job.Watch();
    Run(std::move(steps), running, context, [owner, running, thenBeforeEnd](const Outcome &outcome) {
        if (thenBeforeEnd)
            thenBeforeEnd(outcome);
        // thenBeforeEnd may have ended or destroyed the job.
        if (!running)
            return;
        switch (outcome.end) {
        case ZAVJob::End::Success:
            owner->Succeed(outcome.code, outcome.message);
            break;
        case ZAVJob::End::TimedOut:
            owner->TimeOut(outcome.code, outcome.message);
            break;
        default:
            owner->Fail(outcome.code, outcome.message);
            break;
        }
    });
}
