#include "ZAVSimFixture.h"

#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <algorithm>

namespace {

// Marker frames of Barrier and questions of AnswerBarrier: a command set no device speaks, and
// command ids no rule of the tests names. The simulator (devsim_identify.py) answers the
// question, never the marker.
constexpr int kMarkerSet = 0xEE;
constexpr int kMarkerId = 0xED;
constexpr int kAnswerBarrierId = 0xEE;
// The first move of the clock after the device was last heard: shorter than every time-out the
// tests use, so that a question sent just before the move is answered before it is due. While
// nothing comes the moves double, up to the longest, so long time-outs come in a few moves.
constexpr int kStepMs = 100;
constexpr int kLongestStepMs = 1600;

// Requests the simulator has answered (or will answer, when the answer is delayed).
int AnsweredBy(ZAVDevSim &sim)
{
    const QJsonObject stats = sim.Command(QJsonObject{{"cmd", "stats"}});
    return stats.value("received").toInt() - stats.value("unanswered").toInt();
}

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
        Barrier();
        // An answer given since the last look may still be on its way; once the engine has
        // handled the answer to a question of our own sent behind it, it has handled that one too,
        // and whatever that answer started has been written: round again.
        const int answered = AnsweredBy(sim);
        if (answered == m_answered)
            return;
        m_answered = AnswerBarrier() ? answered + 1 : answered;
    }
}

void ZAVSimFixture::Barrier()
{
    static int seq = 0;
    const int mine = ++seq;
    ZAVV1CmdPacker packer;
    packer.sender = MODULE_ID(10, 1);
    packer.receiver = MODULE_ID(30, 0);
    packer.cmdSet = kMarkerSet;
    packer.cmdId = kMarkerId;
    ZAVCommand marker;
    ASSERT_TRUE(packer.Pack(marker, mine));
    io->WriteRawData(marker.wireFrame);
    const int at = sim.WaitForFrame([mine](const QJsonObject &f) {
        return f.value("cmd_set").toInt() == kMarkerSet && f.value("seq").toInt() == mine;
    });
    ASSERT_GE(at, 0);
}

bool ZAVSimFixture::AnswerBarrier()
{
    ZAVV1CmdPacker packer;
    packer.sender = MODULE_ID(10, 1);
    packer.receiver = MODULE_ID(30, 0);
    packer.cmdSet = kMarkerSet;
    packer.cmdId = kAnswerBarrierId;
    packer.ackType = 2;
    ZAVCommand question;
    if (!packer.Pack(question, 0))
        return false;
    auto answered = std::make_shared<bool>(false);
    ZAVLifeToken life;
    // Tried once: a device told to answer nothing leaves it pending, and the clock ends it.
    io->WriteCommand(question, [answered](const ZAVCommand &) { *answered = true; }, nullptr, 0, false, 1000,
                     life.Watch().Hook());
    return zavtest::WaitFor([&] { return *answered; }, 2000);
}

QList<QJsonObject> ZAVSimFixture::DeviceFrames() const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : sim.Received())
        if (frame.value("cmd_set").toInt() != kMarkerSet)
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
