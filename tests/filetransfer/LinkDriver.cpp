#include "LinkDriver.h"

namespace fttest {

bool DriveLink(SimLinkSettler &settler, ZAVDevSim &sim, ZAVCmdIo &io, ZAVManualClock &clock,
               const std::function<bool()> &done, const std::function<qint64()> &flow, int maxClockMs,
               int stepMs)
{
    qint64 seen = -1;
    for (int moved = 0;;) {
        settler.Settle(sim, io);
        if (done())
            return true;
        // Frames still flowing: the work is moving on its own, the clock stays.
        const qint64 now = flow();
        if (now != seen) {
            seen = now;
            continue;
        }
        if (moved >= maxClockMs)
            return false;
        clock.AdvanceMs(stepMs);
        io.OnCheckTimerOut();
        moved += stepMs;
    }
}

} // namespace fttest
