#include "ZAVSteps.h"
#include "ZAVTimer.h"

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
    size_t index = 0;
    ZAVLifeWatch watch;
    QObject *context = nullptr;
    ZAVSteps::EndFn end;
    ZAVTimerService::Id deadline = 0;
};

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

void Advance(const std::shared_ptr<Run> &run)
{
    if (!run->watch)
        return;
    if (run->index >= run->steps.size()) {
        ZAVSteps::Outcome outcome;
        outcome.step = run->steps.size();
        Finish(run, std::move(outcome));
        return;
    }
    const size_t at = run->index++;
    // Shared by the step's answer and its deadline: whichever comes first is the only one heard.
    auto answered = std::make_shared<bool>(false);
    const ZAVSteps::Step &step = run->steps[at];
    if (step.deadlineMs > 0) {
        run->deadline = ZAVTimerService::Instance().Schedule(
            step.deadlineMs, run->context, run->watch, [run, at, answered]() {
                if (*answered)
                    return;
                *answered = true;
                run->deadline = 0;
                ZAVSteps::Outcome outcome;
                outcome.end = ZAVJob::End::TimedOut;
                outcome.code = run->steps[at].failCode;
                outcome.message = QStringLiteral("timed out");
                outcome.step = at;
                Finish(run, std::move(outcome));
            });
    }
    step.begin([run, at, answered](ZAVSteps::Answer answer) {
        if (*answered || !run->watch)
            return;
        *answered = true;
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
    });
}
} // namespace

void ZAVSteps::Run(std::vector<Step> steps, ZAVLifeWatch watch, QObject *context, EndFn end)
{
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
