#pragma once
// Barriers between a test and the device simulator, so that a test moves its manual clock on
// events and never after a real-time window: a marker frame the device has once every frame
// written before it has reached the device, a question whose answer comes back behind every
// answer the device gave before, and the device's own word that it has nothing scheduled.
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"

namespace zavsim {

// A command set no device speaks: the marker is left unanswered, the question is answered from
// any endpoint by the simulator itself (a test's rule may still silence it).
constexpr int kMarkerSet = 0xEE;
constexpr int kMarkerId = 0xED;
constexpr int kQuestionId = 0xEE;

// Writes a marker behind everything written so far and waits until the device has it: every
// frame written before is then in sim.Received(). False when the device went away (or came back
// on a new terminal) first, or the marker never came.
bool Marker(ZAVDevSim &sim, ZAVCmdIo &io);
// Asks the question through the engine and waits for its answer: answers come back in order, so
// once it is in, every answer the device gave before has been handled. Tried once: a device that
// went away leaves it pending, and the clock ends it. False when it was not answered.
bool Question(ZAVDevSim &sim, ZAVCmdIo &io);
// Requests the simulator has answered (or will answer, when the answer is delayed).
int AnsweredBy(ZAVDevSim &sim);
// Until the simulator has nothing scheduled: every delayed answer and push, every vanish and
// return it planned has happened. False when it did not say so in time.
bool Idle(ZAVDevSim &sim);
// The same, and what the device has done by then: the answers of AnsweredBy and the frames it
// sent (answers and pushes). Empty when it did not say so in time.
struct Deeds
{
    int answered = -1;
    int sent = -1;
    bool operator==(const Deeds &o) const { return answered == o.answered && sent == o.sent; }
};
Deeds IdleDeeds(ZAVDevSim &sim);
// Marker and IdleDeeds in one round trip: writes a marker behind everything written so far and
// asks the simulator to say it is idle only once the marker has come in. marked says whether it
// did (false when the device went away or came back on a new terminal first).
Deeds MarkedIdleDeeds(ZAVDevSim &sim, ZAVCmdIo &io, bool &marked);
// Marker and AnsweredBy in one round trip: the count is taken once the marker has come in,
// whatever the device still has scheduled. marked as for MarkedIdleDeeds.
int MarkedAnsweredBy(ZAVDevSim &sim, ZAVCmdIo &io, bool &marked);
// The same round trip, with both counts: requests answered and frames sent (pushes included).
Deeds MarkedCounts(ZAVDevSim &sim, ZAVCmdIo &io, bool &marked);
// A marker or question of these barriers (not a frame of the code under test).
bool IsBarrierFrame(const QJsonObject &frame);

} // namespace zavsim
