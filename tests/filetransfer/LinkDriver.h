#pragma once
// Moves a transfer's manual clock on events, never after a real-time window: the clock moves
// only once the link has settled (see SimLinkSettler) and nothing has flowed since it last
// settled, so a loaded machine shows no time-out that the device did not cause.
#include "SimLinkSettler.h"

#include <QtGlobal>

#include <functional>

namespace fttest {

// Runs until done holds: settles the link, and moves the clock stepMs (with the engine's check)
// only when a settle saw nothing flow since the one before (flow the same), maxClockMs at most in
// all. True once done holds.
bool DriveLink(SimLinkSettler &settler, ZAVDevSim &sim, ZAVCmdIo &io, ZAVManualClock &clock,
               const std::function<bool()> &done, const std::function<qint64()> &flow, int maxClockMs,
               int stepMs = 100);

} // namespace fttest
