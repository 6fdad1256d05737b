#include "ZAVSimFixture.h"

#include "ZAVSimBarrier.h"

#include <algorithm>

namespace {

// The first move of the clock after the device was last heard: shorter than every time-out the
// tests use, so that a question sent just before the move is answered before it is due. While
// nothing comes the moves double, up to the longest, so long time-outs come in a few moves.
constexpr int kStepMs = 100;
constexpr int kLongestStepMs = 1600;

} // namespace

QJsonObject ZAVSimFixture::ModuleFacts(const char *cmd, const QJsonArray &module, QJsonObject facts)
{
    facts.insert(QStringLiteral("cmd"), QString::fromLatin1(cmd));
    facts.insert(QStringLiteral("module"), module);
    return sim.Command(facts).value(QStringLiteral("module")).toObject();
}

void ZAVSimFixture::Answer(const QJsonObject &match, const QString &payloadHex, int times)
{
    QJsonObject rule{{"cmd", "rule"}, {"match", match}, {"reply", QJsonObject{{"payload", payloadHex}}}};
    if (times >= 0)
        rule.insert("times", times);
    sim.Command(rule);
}

void ZAVSimFixture::Silence(const QJsonObject &match, int times)
{
    QJsonObject rule{{"cmd", "rule"}, {"match", match}, {"reply", QJsonValue::Null}};
    if (times >= 0)
        rule.insert("times", times);
    sim.Command(rule);
}

bool ZAVSimFixture::WaitUntil(const std::function<bool()> &done, int maxClockMs)
{
    int step = kStepMs;
    int heard = -1;
    for (int moved = 0;;) {
        Settle();
        Pump(done);
        if (done() || moved >= maxClockMs)
            return done();
        const int frames = DeviceFrames().size();
        step = frames == heard ? std::min(2 * step, kLongestStepMs) : kStepMs;
        heard = frames;
        Tick(step);
        moved += step;
    }
}

void ZAVSimFixture::RunOut()
{
    // Each check resends or ends every request that is due, one step at a time; a resend that
    // is answered may start more, so the run is repeated while it brings the device new frames.
    for (int round = 0; round < 5; ++round) {
        const int before = DeviceFrames().size();
        for (int step = 0; step < 30; ++step)
            Tick(10000);
        Settle();
        Pump([] { return false; });
        if (DeviceFrames().size() == before)
            return;
    }
}

void ZAVSimFixture::Tick(int64_t advanceMs)
{
    clock->AdvanceMs(advanceMs);
    if (io)
        io->OnCheckTimerOut();
}

void ZAVSimFixture::Settle()
{
    if (!io || !io->IsOpen())
        return;
    // Each round follows answers that the answers before started; a chain of questions ends.
    for (int round = 0; round < 100; ++round) {
        // Every frame written so far has reached the device (and is in Received()), and what it
        // had answered by then is counted, in one round trip.
        bool marked = false;
        zavsim::Deeds deeds = zavsim::MarkedCounts(sim, *io, marked);
        ASSERT_TRUE(marked) << "no marker reached the simulator";
        // An answer or a push the device sent since the last look may still be on its way; once
        // the engine has handled the answer to a question of our own sent behind it, it has
        // handled those too, and whatever they started has been written: round again.
        if (deeds == m_deeds)
            return;
        if (AnswerBarrier()) {
            ++deeds.answered;
            ++deeds.sent;
        }
        m_deeds = deeds;
    }
}

void ZAVSimFixture::Barrier()
{
    ASSERT_TRUE(zavsim::Marker(sim, *io));
}

bool ZAVSimFixture::AnswerBarrier()
{
    // Tried once: a device told to answer nothing leaves it pending, and the clock ends it.
    return zavsim::Question(sim, *io);
}

QList<QJsonObject> ZAVSimFixture::DeviceFrames() const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : sim.Received())
        if (!zavsim::IsBarrierFrame(frame))
            out << frame;
    return out;
}

QList<QJsonObject> ZAVSimFixture::Requests(int cmdSet, int cmdId, const QJsonArray &receiver) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : DeviceFrames()) {
        if (frame.value("cmd_set").toInt() != cmdSet || (cmdId >= 0 && frame.value("cmd_id").toInt() != cmdId))
            continue;
        if (!receiver.isEmpty() && frame.value("receiver").toArray() != receiver)
            continue;
        out << frame;
    }
    return out;
}
