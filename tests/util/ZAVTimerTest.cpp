/*
 * Checks how life tokens, timers and jobs decide whether a callback still runs, mostly on a clock
 * that stands still until the test advances it. The callbacks write into locals of the test, and
 * the expectations read those after each advance, so exact due times can be checked without
 * sleeping. A scheduled callback needs both its context object and its life watch to be alive when
 * it falls due. A job builds on the same clock through its watchdog and reports one end. Records a
 * job writes to are declared before the job, because destroying a running job still calls its done
 * callback.
 */
#include "ZAVClock.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"
#include "ZAVTestUtil.h"
#include "ManualTimeFixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <memory>
#include <string>
#include <vector>

namespace {


TEST(ZAVLifeTokenTest, WatchesDieWithTheTokenAndRenewSplitsRounds)
{
    std::vector<std::string> ran;
    ZAVLifeWatch early, outlived;
    {
        ZAVLifeToken token;
        early = token.Watch();
        // The guarded callable is tied to the round in which its watch was taken: the same object
        // is called before and after Renew, and only the first call may reach the vector.
        auto guarded = early.Guard([&ran](const std::string &text) { ran.push_back(text); });
        guarded(std::string("alive"));
        EXPECT_TRUE(early.IsAlive());
        EXPECT_TRUE(early.Hook()());

        token.Renew();
        guarded(std::string("after renew"));
        EXPECT_FALSE(early.IsAlive());
        // Renew kills the old watches but leaves the token usable, so a watch taken now is alive
        // until the token itself is destroyed at the end of the block.
        outlived = token.Watch();
        EXPECT_TRUE(outlived.IsAlive());
    }
    EXPECT_FALSE(outlived.IsAlive());
    EXPECT_FALSE(outlived.Hook()());
    // A watch that never came from a token counts as dead, so forgetting to pass a real one means
    // the callback does not run.
    EXPECT_FALSE(ZAVLifeWatch().IsAlive());
    EXPECT_EQ(ran, std::vector<std::string>{"alive"});
}

TEST_F(ManualTime, TimersFireInDueOrderOnlyWhenTheClockReachesThem)
{
    std::vector<int> order;
    ZAVLifeToken life;
    auto &service = ZAVTimerService::Instance();
    // Scheduled out of due order on purpose (300, 100, 200), so that running them in order of
    // insertion would fail the test.
    service.Schedule(300, &context, life.Watch(), [&] { order.push_back(300); });
    service.Schedule(100, &context, life.Watch(), [&] { order.push_back(100); });
    const auto id = service.Schedule(200, &context, life.Watch(), [&] { order.push_back(200); });
    EXPECT_EQ(service.RemainingMs(id), 200);

    clock->AdvanceMs(99);
    EXPECT_TRUE(order.empty());
    clock->AdvanceMs(1);
    EXPECT_EQ(order, (std::vector<int>{100}));
    EXPECT_EQ(service.RemainingMs(id), 100);
    // One step past two due times runs both, the earlier first.
    clock->AdvanceMs(250);
    // The clock went from 100 to 350 in one step, past both 200 and 300.
    EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
    EXPECT_FALSE(service.IsPending(id));
    // -1 marks a timer that is no longer pending, which keeps it distinct from 0, a timer due now.
    EXPECT_EQ(service.RemainingMs(id), -1);
}

TEST_F(ManualTime, CancelledDeadOrContextlessTimersNeverRun)
{
    int runs = 0;
    auto &service = ZAVTimerService::Instance();
    ZAVLifeToken life;
    const auto cancelled = service.Schedule(10, &context, life.Watch(), [&] { ++runs; });
    service.Cancel(cancelled);
    service.Cancel(cancelled); // twice is harmless

    {
        ZAVLifeToken shortLived;
        service.Schedule(10, &context, shortLived.Watch(), [&] { ++runs; });
    }
    {
        QObject gone;
        // The watch here belongs to the outer token and stays alive, so the destroyed context is
        // the one thing that can stop this callback.
        service.Schedule(10, &gone, life.Watch(), [&] { ++runs; });
    }
    clock->AdvanceMs(1000);
    EXPECT_EQ(runs, 0);
}

TEST_F(ManualTime, ZeroDelayRunsFromTheEventLoopWithoutMovingTheClock)
{
    int runs = 0;
    ZAVLifeToken life;
    ZAVTimerService::Instance().Schedule(0, &context, life.Watch(), [&] { ++runs; });
    // Even with no delay, Schedule returns before the callback runs, so a caller can finish its
    // own setup first.
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(zavtest::WaitFor([&] { return runs == 1; }, 2000));
}

TEST_F(ManualTime, CallbackMaySetFurtherTimersAndDestroyItsOwner)
{
    std::vector<std::string> seen;
    auto timer = std::make_unique<ZAVTimer>(&context);
    ZAVTimer second(&context);
    timer->Start(50, [&] {
        seen.push_back("first");
        // The new timer must be started before the reset: it starts at 50 and is due at 80, hence
        // the steps of 29 and 1 below. It is a separate object, so losing the first timer does not
        // cancel it.
        second.Start(30, [&] { seen.push_back("second"); });
        timer.reset(); // the owner goes away inside its own callback
    });
    clock->AdvanceMs(50);
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
    EXPECT_FALSE(timer);
    clock->AdvanceMs(29);
    EXPECT_EQ(seen.size(), 1u);
    clock->AdvanceMs(1);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ManualTime, RepeatingTimerKeepsItsGridAndSkipsMissedTicks)
{
    int ticks = 0;
    ZAVTimer tick(&context);
    tick.StartRepeating(10, [&] { ++ticks; });
    EXPECT_TRUE(tick.IsActive());
    clock->AdvanceMs(10);
    clock->AdvanceMs(10);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(tick.RemainingMs(), 10);
    // A late run (the clock jumped 35 ms) runs once and goes on at the next grid point.
    clock->AdvanceMs(35);
    // The clock is now at 55: the ticks due at 30, 40 and 50 collapse into one run, and the next
    // grid point is 60, which leaves 5 ms.
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(tick.RemainingMs(), 5);
    tick.Stop();
    clock->AdvanceMs(100);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(tick.IsActive());

    // Restarting replaces the pending run instead of adding one.
    int shots = 0;
    tick.Start(20, [&] { ++shots; });
    tick.Start(40, [&] { ++shots; });
    clock->AdvanceMs(100);
    // Both the 20 ms and the 40 ms due times have passed, so a first run left pending would have
    // made this 2.
    EXPECT_EQ(shots, 1);
}

TEST_F(ManualTime, TimerOfAnotherThreadRunsOnThatThread)
{
    QThread worker;
    worker.start();
    QObject onWorker;
    onWorker.moveToThread(&worker);
    // Atomic because the worker thread writes it while this thread polls it.
    std::atomic<QThread *> ranOn{nullptr};
    ZAVLifeToken life;
    ZAVTimerService::Instance().Schedule(20, &onWorker, life.Watch(), [&] { ranOn = QThread::currentThread(); });
    clock->AdvanceMs(20);
    EXPECT_TRUE(zavtest::WaitFor([&] { return ranOn.load() != nullptr; }, 5000));
    EXPECT_EQ(ranOn.load(), &worker);
    worker.quit();
    // The thread must have finished before the locals go: Qt does not allow a running QThread to
    // be destroyed, and the context object still belongs to that thread.
    worker.wait();
}

// Uses no manual clock fixture, so the timer runs on real time; 5000 ms is just the limit for
// waiting on a slow machine.
TEST(ZAVTimerSystemClock, FiresInRealTime)
{
    QObject context;
    ZAVTimer timer(&context);
    bool fired = false;
    timer.Start(5, [&] { fired = true; });
    EXPECT_TRUE(zavtest::WaitFor([&] { return fired; }, 5000));
    EXPECT_FALSE(timer.IsActive());
}

// Collects what a job reports. The callbacks capture this object's address, so it must stay in
// place and outlive the job.
struct JobEnds
{
    std::vector<ZAVJob::Result> results;
    std::vector<int> progress;
    ZAVJob::DoneFn Done()
    {
        return [this](const ZAVJob::Result &r) { results.push_back(r); };
    }
    ZAVJob::ProgressFn Step()
    {
        return [this](int p) { progress.push_back(p); };
    }
};

TEST_F(ManualTime, JobEndsExactlyOnceWhateverComesFirst)
{
    using End = ZAVJob::End;
    struct Case
    {
        const char *name;
        std::function<void(ZAVJob &, ZAVManualClock &)> first;
        End expected;
    };
    const std::vector<Case> cases = {
        {"success", [](ZAVJob &j, ZAVManualClock &) { j.Succeed(); }, End::Success},
        {"failure", [](ZAVJob &j, ZAVManualClock &) { j.Fail(7, "refused"); }, End::Failure},
        {"watchdog", [](ZAVJob &, ZAVManualClock &c) { c.AdvanceMs(5000); }, End::TimedOut},
        {"cancel", [](ZAVJob &j, ZAVManualClock &) { j.Cancel(); }, End::Cancelled},
        {"device gone", [](ZAVJob &j, ZAVManualClock &) { j.DeviceGone(); }, End::DeviceGone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobEnds ends;
        int stops = 0;
        {
            ZAVJob job(&context, ends.Done(), ends.Step());
            job.SetOnStop([&] { ++stops; });
            job.ArmWatchdog(5000, 9);
            c.first(job, *clock);
            // Everything after the first end is ignored, the watchdog included.
            EXPECT_FALSE(job.Succeed());
            EXPECT_FALSE(job.Fail(1));
            EXPECT_FALSE(job.Cancel());
            EXPECT_FALSE(job.IsRunning());
            EXPECT_FALSE(job.Watch().IsAlive());
            clock->AdvanceMs(10000);
        }
        // Counted after the job's destructor has run, so an extra owner-gone end from destroying a
        // finished job would show up as a second result.
        ASSERT_EQ(ends.results.size(), 1u);
        EXPECT_EQ(ends.results[0].end, c.expected);
        // The stop hook runs when the job itself breaks off the work (cancel or watchdog), not
        // when the work has ended or the device has gone.
        EXPECT_EQ(stops, (c.expected == End::Cancelled || c.expected == End::TimedOut) ? 1 : 0);
        if (c.expected == End::TimedOut) {
            EXPECT_EQ(ends.results[0].code, 9);
        }
    }
}

TEST_F(ManualTime, JobDestroyedWhileRunningEndsAsOwnerGoneAndLateAnswersAreIgnored)
{
    JobEnds ends;
    ZAVLifeWatch step;
    {
        ZAVJob job(&context, ends.Done());
        job.ArmWatchdog(100);
        step = job.Watch();
    }
    EXPECT_FALSE(step.IsAlive());
    clock->AdvanceMs(1000);
    ASSERT_EQ(ends.results.size(), 1u);
    EXPECT_EQ(ends.results[0].end, ZAVJob::End::OwnerGone);
}

TEST_F(ManualTime, JobDoneCallbackMayDestroyTheJob)
{
    JobEnds ends;
    // This first job is replaced while still running, and its end has no callback to go to; an
    // empty done function must therefore be accepted.
    auto job = std::make_unique<ZAVJob>(&context, nullptr);
    job = std::make_unique<ZAVJob>(&context, [&](const ZAVJob::Result &r) {
        ends.results.push_back(r);
        job.reset();
    });
    job->ArmWatchdog(10);
    clock->AdvanceMs(10);
    EXPECT_FALSE(job);
    ASSERT_EQ(ends.results.size(), 1u);
    EXPECT_EQ(ends.results[0].end, ZAVJob::End::TimedOut);
}

TEST_F(ManualTime, JobProgressRisesAndReaches100OnlyOnSuccess)
{
    JobEnds ends;
    ZAVJob job(&context, ends.Done(), ends.Step());
    job.Progress(10);
    job.Progress(5);    // backwards: dropped
    job.Progress(10);   // repeated: dropped
    job.Progress(100);  // not yet: held at 99
    job.Progress(uint64_t(50), uint64_t(0)); // no total: nothing, no division
    job.Progress(uint64_t(1), uint64_t(1));  // all units done is still not the end
    job.Progress(-3);
    // The 100 is held at 99, and the 1 of 1 units also comes to 99 and is dropped as a repeat.
    EXPECT_EQ(ends.progress, (std::vector<int>{10, 99}));
    job.Succeed();
    EXPECT_EQ(ends.progress, (std::vector<int>{10, 99, 100}));

    JobEnds big;
    ZAVJob large(&context, big.Done(), big.Step());
    // Multiplying the done units by 100 first would wrap around in 64 bits. Half of UINT64_MAX is
    // rounded down, so the exact share is a hair under 50 percent, yet 50 is expected; truncating
    // the exact quotient would give 49.
    large.Progress(UINT64_MAX / 2, UINT64_MAX); // no overflow on huge totals
    large.Fail(1);
    large.Progress(60);
    EXPECT_EQ(big.progress, (std::vector<int>{50}));
}

} // namespace
