#pragma once
// Lets a link to the device simulator settle without waiting in real time: once Settle returns,
// the device has done everything it had scheduled (delayed answers, pushes, a reboot and its
// return), every frame written to the device has reached it and every answer it gave has been
// handled by the engine, and so has what those answers started, over a few rounds. A late answer
// or a second end of a run would have shown by then. The frames it writes for this are forgotten
// from the simulator's record, so counts of what reached the device stay those of the code
// under test.
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVSimBarrier.h"

#include <QCoreApplication>

#include <functional>

class SimLinkSettler
{
public:
    // Lets the device answer and moves the clock only once the link has settled, so a loaded
    // machine does not see a time-out that the device did not cause; reopens the link when the
    // device comes back after a reboot (as discovery would). True once done holds.
    // holdClock, when given, waits for work off the link that must end before the clock moves
    // (an answer on its way from a server) and says whether it had any to wait for: the link is
    // then settled again before the clock moves.
    bool Drive(ZAVDevSim &sim, ZAVCmdIo &io, ZAVManualClock &clock, const std::function<bool()> &done,
               int maxClockMs, int stepMs, const std::function<bool()> &holdClock = nullptr)
    {
        for (int moved = 0;;) {
            Settle(sim, io, true);
            if (done())
                return true;
            if (holdClock && holdClock())
                continue;
            if (moved >= maxClockMs)
                return false;
            clock.AdvanceMs(stepMs);
            io.OnCheckTimerOut();
            moved += stepMs;
        }
    }

    // Moves the clock on by ms in steps, settling the link before the first and after each: a
    // request written just before the call has its answer handled before the clock moves, or
    // the moved clock would see its time-out and write it again.
    void Advance(ZAVDevSim &sim, ZAVCmdIo &io, ZAVManualClock &clock, int ms, int stepMs)
    {
        Settle(sim, io, false);
        for (int moved = 0; moved < ms; moved += stepMs) {
            clock.AdvanceMs(stepMs);
            io.OnCheckTimerOut();
            Settle(sim, io, false);
        }
    }

    // Settles a link that does not follow reboots (a run's own reopening is under test).
    void Settle(ZAVDevSim &sim, ZAVCmdIo &io) { Settle(sim, io, false); }

    // follow: reopen the link on the device's new terminal when it came back after a reboot.
    // Without it, a link left on the old terminal has nothing to wait for.
    void Settle(ZAVDevSim &sim, ZAVCmdIo &io, bool follow)
    {
        // Each round follows what the device did since the last: the answers and pushes it sent
        // and whatever the host did about them. A device that keeps the host asking at once (a
        // busy answer repeated for ever) keeps the chain going: after kRounds the clock moves on
        // with one request on its way, as with any device, and the next settle follows it from
        // there. A finite chain (the blocks of a small image, its check, the pushes after it and
        // what they start) must fit in those rounds on a loaded machine, where a round may see
        // only one step of it: a request of the chain still on its way when the clock moves by
        // more than its time-out is written again.
        for (int round = 0; round < kRounds; ++round) {
            QCoreApplication::processEvents();
            if (follow && sim.BackCount() > backs_) {
                backs_ = sim.BackCount();
                io.Close();
                io.Open(sim.PtyPath(), 115200);
            }
            const bool current = backs_ == sim.BackCount() && io.IsOpen() && !sim.HungUp();
            // Every frame written so far has reached the device; once it is idle it has answered
            // them and sent all it had planned. One round trip asks both.
            bool marked = false;
            const zavsim::Deeds deeds = current ? zavsim::MarkedIdleDeeds(sim, io, marked) : zavsim::IdleDeeds(sim);
            if (!marked || backs_ != sim.BackCount() || sim.HungUp()) {
                if (follow && sim.BackCount() > backs_)
                    continue; // back on a new terminal: the next round follows it there
                break;
            }
            if (deeds == deeds_)
                break;
            // The question's answer comes back behind all the device sent: the host has handled it.
            deeds_ = deeds;
            if (zavsim::Question(sim, io)) {
                ++deeds_.answered;
                ++deeds_.sent;
            }
        }
        sim.ForgetReceived(zavsim::IsBarrierFrame);
        QCoreApplication::processEvents();
    }

private:
    static constexpr int kRounds = 16;
    int backs_ = 0;       // reboots of the simulator the link has followed
    zavsim::Deeds deeds_; // what the device had done when Settle last saw it handled
};
