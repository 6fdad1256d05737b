/*
 * Connects a ZAVCmdIo to a simulator process over its pseudo-terminal and drives both from one
 * manual clock. SetUp installs the clock before the port is opened, and TearDown takes the pieces
 * down in the opposite order. In between, a test issues requests, then moves time through
 * AdvanceUntil, which RunOut and Settle build on. The frames the simulator logged are read back
 * with Requests and checked by ExpectFrame.
 */
#include "CommandTestUtil.h"

#include "ZAVAppModel.h"
#include "SerialIo.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace cmdtest {

std::string Tally::Describe() const
{
    return "successes " + std::to_string(successes) + ", failures " + std::to_string(failures) + ", time-outs " +
           std::to_string(timeouts) + ", code " + std::to_string(code) +
           (hasRecord ? ", record " + record.toHex().toStdString() : ", no record");
}

void SimLink::SetUp()
{
    // The manual clock drives every wait of these tests; the settle pause after the open is real
    // time and would hold the line while the clock is moved.
    Communication::SerialIo::SetOpenDelayMs(0);
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    ASSERT_TRUE(sim.Start({QStringLiteral("--handlers"), QStringLiteral("general")})) << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
}

void SimLink::TearDown()
{
    // TearDown also runs when an assertion in SetUp failed, so io can still be null here.
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

bool SimLink::AdvanceUntil(const std::function<bool()> &pred, int maxMs, int stepMs)
{
    // The predicate is tested before the first step, so a condition that already holds costs no
    // time. The last step may overshoot maxMs by less than one step.
    for (int moved = 0; !pred() && moved < maxMs; moved += stepMs) {
        clock->AdvanceMs(stepMs);
        io->OnCheckTimerOut();
        // The resends reach the simulator and its answers are handled before the next step.
        SettleLink();
    }
    return pred();
}

void SimLink::RunOut(int tries, int timeoutMs)
{
    // With 5 tries of 800 ms the window is 7 * 820 = 5740 ms in steps of 400. The floor of 10
    // keeps the step above zero, without which the loop would never end.
    const int window = (tries + 2) * (timeoutMs + 20);
    AdvanceUntil([] { return false; }, window, std::max(10, timeoutMs / 2));
}

void SimLink::Settle(const std::shared_ptr<Tally> &tally, int tries, int timeoutMs)
{
    (void)tally;
    SettleLink();
    RunOut(tries, timeoutMs);
    QCoreApplication::processEvents();
}

void SimLink::SettleLink()
{
    if (io)
        settler.Settle(sim, *io);
}

void SimLink::ClearRules()
{
    sim.Command(QJsonObject{{"cmd", "clear"}});
}

QList<QJsonObject> SimLink::Requests(int count, int from)
{
    // The wait's result is not checked, so the list can be shorter than count, or longer if more
    // frames came in.
    sim.WaitForReceived(from + count, 10000);
    return sim.Received().mid(from);
}

QJsonObject SimLink::Facts(const QJsonArray &module, QJsonObject facts)
{
    facts.insert(QStringLiteral("cmd"), QStringLiteral("general"));
    facts.insert(QStringLiteral("module"), module);
    return sim.Command(facts).value(QStringLiteral("module")).toObject();
}

uint16_t SimLink::PeekNextSequence()
{
    // Draw one number and predict the next; the counter runs from 10000 to 90000 and round.
    const unsigned int now = AppModel().IncSequenceNumber();
    // Only the low 16 bits are returned: 70000 becomes 4464. The prediction holds as long as
    // nothing else draws a number before the request does.
    const unsigned int next = now >= 90000 ? 10000 : now + 1;
    return static_cast<uint16_t>(next & 0xFFFF);
}

void ExpectFrame(const QJsonObject &frame, int version, const QJsonArray &sender, const QJsonArray &receiver,
                 int cmdSet, int cmdId, const QByteArray &payloadHex, bool ack, int ackType)
{
    EXPECT_EQ(frame.value("version").toInt(), version);
    EXPECT_EQ(frame.value("sender").toArray(), sender);
    EXPECT_EQ(frame.value("receiver").toArray(), receiver);
    EXPECT_EQ(frame.value("cmd_set").toInt(), cmdSet);
    EXPECT_EQ(frame.value("cmd_id").toInt(), cmdId);
    EXPECT_EQ(frame.value("payload").toString().toLatin1(), payloadHex.toLower());
    EXPECT_EQ(frame.value("ack").toBool(), ack);
    EXPECT_EQ(frame.value("ack_type").toInt(), ackType);
    EXPECT_EQ(frame.value("encrypt").toInt(), 0);
}

} // namespace cmdtest
