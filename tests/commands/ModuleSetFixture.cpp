/*
 * Runs one command through good, failing, truncated and missing replies, and checks both the
 * frames written and the callbacks counted. The Expect methods install or clear a simulator rule,
 * issue the request with a shared Tally, wait for the outcome and compare. Answered does this for
 * replies scripted in advance, while ExpectSilence steps the clock itself through Tick. Barrier
 * makes it possible to assert that a frame was not written.
 */
#include "ModuleSetFixture.h"

#include "SerialIo.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <QCoreApplication>

namespace modtest {

namespace {

// Barrier frames use a command set of their own, so they stay out of the counts for the commands
// under test.
constexpr int kMarkerSet = 0xEE;
constexpr int kWaitMs = 10000;

// Requiring ack to be false keeps the rule off acknowledgement frames that carry the same command.
QJsonObject Match(int cmdSet, int cmdId)
{
    return QJsonObject{{"cmd_set", cmdSet}, {"cmd_id", cmdId}, {"ack", false}};
}

} // namespace

QByteArray Pattern(int cmdId, int size)
{
    QByteArray out;
    // Values wrap at a byte: command 0xFE with size 4 gives feff0001.
    for (int i = 0; i < size; ++i)
        out.append(static_cast<char>((cmdId + i) & 0xFF));
    return out.toHex();
}

QJsonArray Ep(const MODULE_ID &id)
{
    return QJsonArray{static_cast<int>(id.type), static_cast<int>(id.index)};
}

void ModuleSetTest::SetUp()
{
    // The manual clock drives every wait of these tests; the settle pause after the open is real
    // time and would hold the line while the clock is moved.
    Communication::SerialIo::SetOpenDelayMs(0);
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    ASSERT_TRUE(sim.Start({"--handlers", "fc", "--handlers", "wifi", "--handlers", "rc"}))
        << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
}

void ModuleSetTest::TearDown()
{
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

void ModuleSetTest::Barrier()
{
    // A new number for each call makes the wait below match this marker and not an earlier one
    // still in the received list.
    const int seq = ++markerSeq;
    ZAVV1CmdPacker p;
    p.sender = MODULE_ID(10, 1);
    p.receiver = MODULE_ID(30, 0);
    p.cmdSet = kMarkerSet;
    p.cmdId = 0x01;
    ZAVCommand c;
    ASSERT_TRUE(p.Pack(c, seq));
    io->WriteRawData(c.wireFrame);
    ASSERT_GE(sim.WaitForFrame(
                  [seq](const QJsonObject &f) {
                      return f.value("cmd_set").toInt() == kMarkerSet && f.value("seq").toInt() == seq;
                  },
                  kWaitMs),
              0);
}

int ModuleSetTest::Written(int cmdSet, int cmdId)
{
    int n = 0;
    for (const QJsonObject &f : sim.Received())
        if (f.value("cmd_set").toInt() == cmdSet && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool())
            ++n;
    return n;
}

bool ModuleSetTest::WaitWritten(int cmdSet, int cmdId, int count)
{
    return zavtest::WaitFor([&] { return Written(cmdSet, cmdId) >= count; }, kWaitMs);
}

QJsonObject ModuleSetTest::LastFrame(int cmdSet, int cmdId)
{
    const QList<QJsonObject> rx = sim.Received();
    // Searched from the end for the newest match. With no match the result is an empty object,
    // whose fields read as defaults.
    for (int i = rx.size() - 1; i >= 0; --i)
        if (rx[i].value("cmd_set").toInt() == cmdSet && rx[i].value("cmd_id").toInt() == cmdId)
            return rx[i];
    return QJsonObject();
}

void ModuleSetTest::Tick(int64_t advanceMs)
{
    // The engine is checked once per call however far the clock jumps, so one large advance is not
    // the same as many small ones.
    clock->AdvanceMs(advanceMs);
    io->OnCheckTimerOut();
}

QJsonObject ModuleSetTest::Facts(const QString &cmd, const MODULE_ID &module, QJsonObject facts)
{
    facts.insert("cmd", cmd);
    facts.insert("module", Ep(module));
    return sim.Command(facts).value("module").toObject();
}

std::shared_ptr<Tally> ModuleSetTest::Answered(const Issue &issue, int cmdId, int cmdSet, const QByteArray &payloadHex)
{
    // Old rules go first, so that the single-use rule added next is the one that answers.
    sim.Command(QJsonObject{{"cmd", "clear"}});
    sim.Rule(Match(cmdSet, cmdId),
             QJsonObject{{"times", 1}, {"reply", QJsonObject{{"payload", QString::fromLatin1(payloadHex)}}}});
    // Flow-controlled requests pass the writer thread at three per clock millisecond.
    clock->AdvanceMs(1);
    auto tally = std::make_shared<Tally>();
    issue(tally);
    // If the wait runs out the tally comes back with a total of 0, which the callers' count checks
    // then report.
    zavtest::WaitFor([&] { return tally->Total() > 0; }, kWaitMs);
    QCoreApplication::processEvents();
    return tally;
}

void ModuleSetTest::ExpectCut(const CutCase &c, int cmdSet)
{
    const auto tally = Answered(c.issue, c.cmdId, cmdSet, c.reply);
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    EXPECT_EQ(tally->successes, c.successes) << tally->Describe();
    EXPECT_EQ(tally->code, c.code);
    EXPECT_EQ(tally->hasRecord, !c.record.isEmpty());
    EXPECT_EQ(tally->record.toHex(), c.record);
}

int ModuleSetTest::WrittenToSet(int cmdSet)
{
    int written = 0;
    for (const QJsonObject &f : sim.Received())
        written += f.value("cmd_set").toInt() == cmdSet;
    return written;
}

void ModuleSetTest::ExpectGood(const Issue &issue, int cmdId, int cmdSet, const MODULE_ID &sender,
                               const MODULE_ID &receiver, const QByteArray &request, int ackType,
                               const QByteArray &good)
{
    SCOPED_TRACE("good reply");
    // With no rules left the simulator's own handler answers. Emptying the received list makes the
    // first matching frame this request's.
    sim.Command(QJsonObject{{"cmd", "clear"}});
    sim.ClearReceived();
    clock->AdvanceMs(1);
    auto tally = std::make_shared<Tally>();
    issue(tally);
    ASSERT_TRUE(WaitWritten(cmdSet, cmdId, 1));
    cmdtest::ExpectFrame(LastFrame(cmdSet, cmdId), 1, Ep(sender), Ep(receiver), cmdSet, cmdId, request, false,
                         ackType);
    ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }, kWaitMs)) << "no answer to the request";
    QCoreApplication::processEvents();
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    EXPECT_EQ(tally->record.toHex(), good.toLower());
}

void ModuleSetTest::ExpectError(const Issue &issue, int cmdId, int cmdSet, int codeSize, int recordSize)
{
    if (codeSize == 0)
        return;    // a reply without return code has no error to carry
    SCOPED_TRACE("error code");
    // A two-byte code is little-endian: bytes 05 03 read as 0x0305. Records of any length get
    // three arbitrary bytes, which must reach the failure callback unchanged.
    const QByteArray code = codeSize == 1 ? "05" : "0503";
    const int expected = codeSize == 1 ? 5 : 0x0305;
    const QByteArray record = recordSize < 0 ? QByteArray("c0ffee") : Pattern(cmdId, recordSize);
    const auto tally = Answered(issue, cmdId, cmdSet, code + record);
    EXPECT_EQ(tally->failures, 1) << tally->Describe();
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    EXPECT_EQ(tally->code, expected);
    EXPECT_TRUE(tally->hasRecord);
    EXPECT_EQ(tally->record.toHex(), record);
}

void ModuleSetTest::ExpectShort(const Issue &issue, int cmdId, int cmdSet, int codeSize, int recordSize)
{
    if (recordSize < 0)
        return;    // byte vectors take any length
    SCOPED_TRACE("reply one byte short");
    // Two hex digits per code byte, all zero, so the code itself reports no error. With a 2-byte
    // code and a 4-byte record, 5 bytes are sent instead of 6.
    const QByteArray reply = QByteArray(codeSize * 2, '0') + Pattern(cmdId, recordSize - 1);
    const auto tally = Answered(issue, cmdId, cmdSet, reply);
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    if (codeSize > 0 && recordSize == 1) {
        // Nothing after the return code: a one-byte record is made of the code itself.
        EXPECT_EQ(tally->successes, 1) << tally->Describe();
        EXPECT_EQ(tally->record.toHex(), QByteArray("00"));
    } else {
        EXPECT_EQ(tally->failures, 1) << tally->Describe();
        // Code 0 in a failure tells a truncated reply from an error the device reported; the tally
        // starts at -1.
        EXPECT_EQ(tally->code, 0);
        EXPECT_FALSE(tally->hasRecord);
    }
}

void ModuleSetTest::ExpectSilence(const Issue &issue, int cmdId, int cmdSet, int tries, int timeoutMs)
{
    SCOPED_TRACE("silence");
    sim.Command(QJsonObject{{"cmd", "clear"}});
    // A null reply makes the simulator stay quiet instead of letting its handler answer.
    sim.Rule(Match(cmdSet, cmdId), QJsonObject{{"reply", QJsonValue::Null}});
    sim.ClearReceived();
    clock->AdvanceMs(1);
    auto tally = std::make_shared<Tally>();
    issue(tally);
    ASSERT_TRUE(WaitWritten(cmdSet, cmdId, 1));

    // Not a millisecond early: a write is due only once its time-out has passed.
    Tick(timeoutMs);
    // The marker follows any resend already written, so a resend sent too early would be in the
    // count below.
    Barrier();
    EXPECT_EQ(Written(cmdSet, cmdId), 1);
    for (int write = 2; write <= tries + 1; ++write) {
        // With 2 tries of 100 ms, writes 2 and 3 fall at 101 and 202 ms after the request, and the
        // time-out at 303. The first of these steps is 1 ms because 100 have already passed.
        Tick(write == 2 ? 1 : timeoutMs + 1);
        ASSERT_TRUE(WaitWritten(cmdSet, cmdId, write)) << "write " << write << " of " << tries + 1;
    }
    // With no tries the first Tick has already used up the only write's time-out, so a further one
    // would end the request too soon.
    if (tries >= 1)
        Tick(timeoutMs);    // the last write's time-out, to its last millisecond
    Barrier();
    EXPECT_EQ(tally->Total(), 0) << tally->Describe();
    Tick(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(tally->timeouts, 1) << tally->Describe();

    // Given up: nothing is written or called any more.
    Tick(10 * (timeoutMs + 1));
    // A second jump gives the engine another check, in case the first one had only scheduled
    // something.
    Tick(10 * (timeoutMs + 1));
    Barrier();
    QCoreApplication::processEvents();
    EXPECT_EQ(Written(cmdSet, cmdId), tries + 1);
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    sim.Command(QJsonObject{{"cmd", "clear"}});
}

} // namespace modtest
