// The step engine of long device work, on the manual clock: steps run in order, the first failure
// or missed deadline ends the run with its code, a step answered twice moves on once, nothing runs
// after the owner (or the job) is gone, and a run as a job ends the job exactly once.
#include "ManualTimeFixture.h"
#include "ZAVClock.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <vector>

namespace {

using End = ZAVJob::End;

class StepsTest : public ManualTime
{
public:
    // Three steps with codes 11, 12, 13 and deadlines of 100 ms; each is held until the test
    // answers it through pending[i].
    std::vector<ZAVSteps::Step> HeldSteps()
    {
        std::vector<ZAVSteps::Step> steps;
        pending.assign(3, nullptr);
        for (int i = 0; i < 3; ++i)
            steps.push_back({11 + i,
                             [this, i](ZAVSteps::Next next) {
                                 begun.push_back(i);
                                 pending[size_t(i)] = next;
                             },
                             100});
        return steps;
    }

    std::vector<int> begun;
    std::vector<ZAVSteps::Next> pending;
    std::vector<ZAVSteps::Outcome> outcomes;
    ZAVSteps::EndFn Record()
    {
        return [this](const ZAVSteps::Outcome &o) { outcomes.push_back(o); };
    }
};

TEST_F(StepsTest, RunsInOrderAndEndsOnceWithTheFirstFailureOrMissedDeadline)
{
    struct Case
    {
        const char *name;
        // What the test does to each begun step, in turn, until the run ends.
        std::function<void(StepsTest &, int step)> act;
        std::vector<int> begun;
        End end;
        int code;
        size_t step;
    };
    const std::vector<Case> cases = {
        {"all answer", [](StepsTest &t, int i) { t.pending[size_t(i)](ZAVSteps::Answer::Ok()); }, {0, 1, 2}, End::Success, 0, 3},
        {"duplicates move on once",
         [](StepsTest &t, int i) {
             t.pending[size_t(i)](ZAVSteps::Answer::Ok());
             t.pending[size_t(i)](ZAVSteps::Answer::Fail());
         },
         {0, 1, 2}, End::Success, 0, 3},
        {"the second fails with the step's code",
         [](StepsTest &t, int i) { t.pending[size_t(i)](i == 1 ? ZAVSteps::Answer::Fail() : ZAVSteps::Answer::Ok()); },
         {0, 1}, End::Failure, 12, 1},
        {"a failure with its own code",
         [](StepsTest &t, int i) { t.pending[size_t(i)](ZAVSteps::Answer::Fail(-7, "refused")); },
         {0}, End::Failure, -7, 0},
        {"the third misses its deadline",
         [](StepsTest &t, int i) {
             if (i < 2) {
                 t.clock->AdvanceMs(99); // just within each deadline
                 t.pending[size_t(i)](ZAVSteps::Answer::Ok());
             } else {
                 t.clock->AdvanceMs(100);
                 t.pending[size_t(i)](ZAVSteps::Answer::Ok()); // the late answer is not heard
             }
         },
         {0, 1, 2}, End::TimedOut, 13, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        begun.clear();
        outcomes.clear();
        ZAVLifeToken life;
        ZAVSteps::Run(HeldSteps(), life.Watch(), &context, Record());
        for (size_t acted = 0; outcomes.empty() && acted < begun.size(); ++acted)
            c.act(*this, begun[acted]);
        clock->AdvanceMs(1000); // no deadline of an answered step fires afterwards
        EXPECT_EQ(begun, c.begun);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].end, c.end);
        EXPECT_EQ(outcomes[0].code, c.code);
        EXPECT_EQ(outcomes[0].step, c.step);
        if (c.end == End::Failure && c.code == -7) {
            EXPECT_EQ(outcomes[0].message, QStringLiteral("refused"));
        }
    }
}

// A stall watch over a dialogue: step 0 (deadline 100) is answered at 60 ms; step 1 (code 12)
// continues its deadline and is fed; step 2 (code 13) starts its own. Each case names when the run
// ends after its start.
TEST_F(StepsTest, FedAndContinuedDeadlinesWatchForAStall)
{
    struct Case
    {
        const char *name;
        std::function<void(StepsTest &, ZAVSteps::Feed &)> act; // at 60 ms, step 1 running
        int64_t endsAtMs;
        int code;
    };
    const std::vector<Case> cases = {
        {"step 1 counts on from step 0's start", [](StepsTest &, ZAVSteps::Feed &) {}, 100, 12},
        {"a feed starts step 1's deadline again",
         [](StepsTest &t, ZAVSteps::Feed &feed) {
             t.clock->AdvanceMs(30);
             feed();
         },
         190, 12},
        {"step 2 starts its own deadline and a stale feed is not heard",
         [](StepsTest &t, ZAVSteps::Feed &feed) {
             t.pending[1](ZAVSteps::Answer::Ok());
             t.clock->AdvanceMs(30);
             feed();
         },
         160, 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        pending.assign(3, nullptr);
        std::vector<ZAVSteps::Feed> feeds(3);
        std::vector<ZAVSteps::Step> steps(3);
        for (size_t i = 0; i < 3; ++i) {
            steps[i].failCode = 11 + int(i);
            steps[i].deadlineMs = 100;
            steps[i].timeoutMessage = QStringLiteral("stalled %1").arg(i);
            steps[i].beginFed = [this, &feeds, i](ZAVSteps::Next next, ZAVSteps::Feed feed) {
                pending[i] = std::move(next);
                feeds[i] = std::move(feed);
            };
        }
        steps[1].continuesDeadline = true;
        const int64_t start = clock->MonotonicMs();
        ZAVLifeToken life;
        ZAVSteps::Run(steps, life.Watch(), &context, Record());
        clock->AdvanceMs(60);
        pending[0](ZAVSteps::Answer::Ok());
        c.act(*this, feeds[1]);
        while (outcomes.empty() && clock->MonotonicMs() - start < 1000)
            clock->AdvanceMs(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(clock->MonotonicMs() - start, c.endsAtMs);
        EXPECT_EQ(outcomes[0].end, End::TimedOut);
        EXPECT_EQ(outcomes[0].code, c.code);
        EXPECT_EQ(outcomes[0].message, QStringLiteral("stalled %1").arg(c.code - 11));
    }
}

// A step with its own time-out handler: the deadline calls it once and the run waits on for the
// step's answer (the stopped dialogue's failure), which ends it with the step's code; a feed after
// the handler starts the watch again.
TEST_F(StepsTest, ATimeoutHandlerStopsTheDialogueAndTheStepStillAnswers)
{
    for (bool fedAgain : {false, true}) {
        SCOPED_TRACE(fedAgain ? "fed after the handler" : "answered after the handler");
        outcomes.clear();
        int handled = 0;
        ZAVSteps::Next pendingNext;
        ZAVSteps::Feed pendingFeed;
        ZAVSteps::Step step;
        step.failCode = 21;
        step.deadlineMs = 100;
        step.beginFed = [&](ZAVSteps::Next next, ZAVSteps::Feed feed) {
            pendingNext = std::move(next);
            pendingFeed = std::move(feed);
        };
        step.onTimeout = [&] { ++handled; };
        ZAVLifeToken life;
        ZAVSteps::Run({step}, life.Watch(), &context, Record());
        clock->AdvanceMs(100);
        EXPECT_EQ(handled, 1);
        clock->AdvanceMs(1000);
        EXPECT_EQ(handled, 1);
        EXPECT_TRUE(outcomes.empty());
        if (fedAgain) {
            pendingFeed();
            clock->AdvanceMs(100);
            EXPECT_EQ(handled, 2);
        }
        pendingNext(ZAVSteps::Answer::Fail());
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].end, End::Failure);
        EXPECT_EQ(outcomes[0].code, 21);
    }
}

TEST_F(StepsTest, FailureDetailReachesTheEndUnchanged)
{
    ZAVLifeToken life;
    const QJsonObject detail{{"ERROR_SUB_CODE", 4}};
    std::vector<ZAVSteps::Step> steps = {
        {5, [&](ZAVSteps::Next next) { next(ZAVSteps::Answer::Fail(0, QString(), detail)); }}};
    ZAVSteps::Run(steps, life.Watch(), nullptr, Record());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].code, 5);
    EXPECT_EQ(outcomes[0].detail, detail);
}

TEST_F(StepsTest, NothingRunsOnceTheOwnerIsGone)
{
    ZAVLifeToken life;
    ZAVSteps::Run(HeldSteps(), life.Watch(), &context, Record());
    life.Revoke();
    pending[0](ZAVSteps::Answer::Ok()); // the peer's answer after the owner went
    clock->AdvanceMs(1000);            // and the step's deadline
    EXPECT_EQ(begun, std::vector<int>{0});
    EXPECT_TRUE(outcomes.empty());

    ZAVSteps::Run(HeldSteps(), ZAVLifeWatch(), &context, Record());
    EXPECT_EQ(begun, std::vector<int>{0});
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(StepsTest, RunAsJobEndsTheJobOnceWhateverComesFirst)
{
    struct Case
    {
        const char *name;
        std::function<void(StepsTest &, ZAVJob &)> act;
        End end;
        int code;
        bool stopped; // the job's stop hook ran
    };
    const std::vector<Case> cases = {
        {"all answer",
         [](StepsTest &t, ZAVJob &) {
             for (size_t i = 0; i < 3; ++i)
                 t.pending[i](ZAVSteps::Answer::Ok());
         },
         End::Success, 0, false},
        {"a failure", [](StepsTest &t, ZAVJob &) { t.pending[0](ZAVSteps::Answer::Fail()); }, End::Failure, 11, false},
        {"a missed deadline", [](StepsTest &t, ZAVJob &) { t.clock->AdvanceMs(100); }, End::TimedOut, 11, true},
        {"a cancel", [](StepsTest &, ZAVJob &j) { j.Cancel(3); }, End::Cancelled, 3, true},
        {"the device going away", [](StepsTest &, ZAVJob &j) { j.DeviceGone(); }, End::DeviceGone, 0, false},
        {"the job's own watchdog", [](StepsTest &t, ZAVJob &) { t.clock->AdvanceMs(50); }, End::TimedOut, 9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        begun.clear();
        std::vector<ZAVJob::Result> ends;
        std::vector<int> progress;
        int stops = 0, thenCalls = 0;
        {
            ZAVJob job(&context, [&](const ZAVJob::Result &r) { ends.push_back(r); },
                       [&](int p) { progress.push_back(p); });
            job.SetOnStop([&] { ++stops; });
            job.ArmWatchdog(50, 9);
            if (std::string(c.name) != "the job's own watchdog")
                job.DisarmWatchdog();
            ZAVSteps::RunJob(job, HeldSteps(), &context, [&](const ZAVSteps::Outcome &) { ++thenCalls; });
            c.act(*this, job);
            // Whatever still comes is ignored: answers, deadlines, further ends.
            for (auto &next : pending)
                if (next)
                    next(ZAVSteps::Answer::Fail());
            clock->AdvanceMs(1000);
            EXPECT_FALSE(job.Cancel());
        }
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].end, c.end);
        EXPECT_EQ(ends[0].code, c.code);
        EXPECT_EQ(stops, c.stopped ? 1 : 0);
        // The run's own end is seen only when the run ended the job.
        const bool byRun = c.end == End::Success || c.end == End::Failure || std::string(c.name) == "a missed deadline";
        EXPECT_EQ(thenCalls, byRun ? 1 : 0);
        EXPECT_EQ(progress, c.end == End::Success ? std::vector<int>{100} : std::vector<int>{});
    }
}

TEST_F(StepsTest, JobDestroyedMidRunStopsTheSteps)
{
    std::vector<ZAVJob::Result> ends;
    {
        ZAVJob job(&context, [&](const ZAVJob::Result &r) { ends.push_back(r); });
        ZAVSteps::RunJob(job, HeldSteps(), &context);
    }
    pending[0](ZAVSteps::Answer::Ok());
    clock->AdvanceMs(1000);
    EXPECT_EQ(begun, std::vector<int>{0});
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].end, End::OwnerGone);
}

TEST_F(StepsTest, AnEndThatDestroysTheJobIsSafe)
{
    std::unique_ptr<ZAVJob> job;
    int ends = 0;
    job = std::make_unique<ZAVJob>(&context, [&](const ZAVJob::Result &) { ++ends; });
    std::vector<ZAVSteps::Step> steps = {{1, [](ZAVSteps::Next next) { next(ZAVSteps::Answer::Fail()); }}};
    ZAVSteps::RunJob(*job, steps, &context, [&](const ZAVSteps::Outcome &) { job.reset(); });
    EXPECT_FALSE(job);
    EXPECT_EQ(ends, 1); // destroyed while running: it ended as its owner went
}

} // namespace
