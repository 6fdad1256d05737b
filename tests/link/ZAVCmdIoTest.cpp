// The request/reply engine end to end: the real serial transport on a pseudo-terminal, the device
// simulator on its far side. Resend and time-out rules run on a manual clock with the engine's
// tick called by hand; one run uses the real clock and timer.
#include "LogTestUtil.h"
#include "SerialIo.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVV3CmdPacker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

const MODULE_ID kHost(10, 1);
const MODULE_ID kCamera(3, 6);

ZAVCommand Pack(int version, const MODULE_ID &from, const MODULE_ID &to, int cmdSet, int cmdId, int seq,
                std::vector<uint8_t> payload = {})
{
    std::unique_ptr<ZAVCmdPacker> p;
    if (version == 1)
        p.reset(new ZAVV1CmdPacker);
    else
        p.reset(new ZAVV3CmdPacker);
    p->sender = from;
    p->receiver = to;
    p->cmdSet = static_cast<uint32_t>(cmdSet);
    p->cmdId = static_cast<uint16_t>(cmdId);
    p->ackType = 2;
    p->payload = std::move(payload);
    ZAVCommand c;
    EXPECT_TRUE(p->Pack(c, seq));
    return c;
}

QJsonArray Ep(int type, int index) { return QJsonArray{type, index}; }

// How often the simulator has received the request with this sequence number.
int Written(const ZAVDevSim &sim, int seq)
{
    int n = 0;
    for (const QJsonObject &f : sim.Received())
        n += f.value("seq").toInt() == seq;
    return n;
}

// Outcome of one request: how often each of its handlers ran.
struct Outcome
{
    int acks = 0;
    int timeouts = 0;
    ZAVCommand reply;
    Qt::HANDLE thread = nullptr;
    int Calls() const { return acks + timeouts; }
};

// Data-transfer frames taken on the receiving thread.
class DataListener : public ZAV2APushListener
{
public:
    void OnReceive2APush(const ZAVCommand &command) override
    {
        std::lock_guard<std::mutex> lock(m);
        frames.push_back(command);
        thread = QThread::currentThreadId();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m);
        return frames.size();
    }
    std::mutex m;
    std::vector<ZAVCommand> frames;
    Qt::HANDLE thread = nullptr;
};

class Engine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        ASSERT_TRUE(sim.Start()) << sim.StdErr().constData();
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        io = std::make_shared<ZAVCmdIo>();
        io->StopCheckTimer();
        clock->AdvanceMs(5); // the writer thread's first millisecond is behind it
        QObject::connect(io.get(), &ZAVCmdIo::CommandArrive, &context, [this](ZAVCommand c) { pushes.push_back(c); });
        QObject::connect(io.get(), &ZAVCmdIo::DataTransferArrive, &context,
                         [this](ZAVCommand c) { transfers.push_back(c); });
        ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    }

    void TearDown() override
    {
        io.reset();
        ZAVClock::Install(nullptr);
    }

    std::shared_ptr<Outcome> Request(const ZAVCommand &c, uint32_t tries, uint32_t timeoutMs, bool flow = false,
                                     bool early = false)
    {
        auto out = std::make_shared<Outcome>();
        auto ack = [out](const ZAVCommand &r) {
            ++out->acks;
            out->reply = r;
            out->thread = QThread::currentThreadId();
        };
        auto timeout = [out](const ZAVCommand &) {
            ++out->timeouts;
            out->thread = QThread::currentThreadId();
        };
        if (flow)
            io->FlowWriteCommand(c, ack, timeout, tries, false, timeoutMs, [] { return true; }, early);
        else
            io->WriteCommand(c, ack, timeout, tries, false, timeoutMs, [] { return true; }, early);
        return out;
    }

    void Tick(int64_t advanceMs = 0)
    {
        clock->AdvanceMs(advanceMs);
        io->OnCheckTimerOut();
    }

    // Writes a marker frame behind everything written so far and waits until the simulator has it:
    // every earlier write has then reached the simulator too (one transport, one queue, in order).
    void Barrier()
    {
        const int seq = ++markerSeq;
        io->WriteRawData(Pack(1, kHost, MODULE_ID(30, 0), 0xEE, 0x01, seq).wireFrame);
        ASSERT_GE(sim.WaitForFrame([seq](const QJsonObject &f) {
            return f.value("cmd_set").toInt() == 0xEE && f.value("seq").toInt() == seq;
        }),
                  0);
    }

    int Written(int seq)
    {
        int n = 0;
        for (const QJsonObject &f : sim.Received())
            if (f.value("seq").toInt() == seq && f.value("cmd_set").toInt() != 0xEE)
                ++n;
        return n;
    }

    // Lets everything posted to the engine's thread so far run.
    void DrainPosted()
    {
        bool done = false;
        QMetaObject::invokeMethod(io.get(), [&done] { done = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(zavtest::WaitFor([&] { return done; }));
    }

    // A push sent behind everything the simulator has sent so far; once it arrives, every earlier
    // frame has been through the engine's routing.
    void PushBarrier()
    {
        const int seq = 40000 + ++markerSeq;
        sim.Send(QJsonObject{{"version", 1}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", seq},
                             {"cmd_set", 0xEF}, {"cmd_id", 1}});
        ASSERT_TRUE(zavtest::WaitFor([&] {
            for (const ZAVCommand &p : pushes)
                if (p.seqNumber == seq)
                    return true;
            return false;
        }));
    }

    // The device's answer to request seq (command set 0), written by hand.
    void Answer(int seq, int cmdId)
    {
        sim.Send(QJsonObject{{"version", 1}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", seq},
                             {"cmd_set", 0x00}, {"cmd_id", cmdId}, {"ack", true}, {"ack_type", 0}});
    }

    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    std::shared_ptr<ZAVCmdIo> io;
    QObject context;
    std::vector<ZAVCommand> pushes;
    std::vector<ZAVCommand> transfers;
    int markerSeq = 0;
};

TEST_F(Engine, ReplyReachesTheAckHandlerOnTheEngineThread)
{
    sim.Rule(QJsonObject{{"cmd_set", 0}, {"cmd_id", 1}}, QJsonObject{{"reply", QJsonObject{{"payload", "00aabb"}}}});
    auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x01, 10000), 3, 1000);
    ASSERT_TRUE(zavtest::WaitFor([&] { return out->acks == 1; }));
    EXPECT_EQ(out->timeouts, 0);
    EXPECT_EQ(out->thread, QThread::currentThreadId());
    EXPECT_EQ(out->reply.protocolType, 2);
    EXPECT_EQ(out->reply.seqNumber, 10000);
    EXPECT_EQ(out->reply.frame.mid(11, 3), QByteArray::fromHex("00aabb"));
    EXPECT_TRUE(out->reply.wireFrame.isEmpty());
    // Answered: nothing is resent and nothing times out later.
    Tick(5000);
    Tick(5000);
    Barrier();
    EXPECT_EQ(Written(10000), 1);
    EXPECT_EQ(out->Calls(), 1);
    EXPECT_TRUE(pushes.empty());
}

// A burst of requests answered back to back: every ack handler runs once, on the engine's thread,
// in the order the device answered (which is the order of filing).
TEST_F(Engine, BurstOfRepliesReachesTheHandlersOnceInOrder)
{
    sim.Rule(QJsonObject{{"cmd_set", 0}, {"cmd_id", 2}}, QJsonObject{});
    std::vector<int> acked;
    int timeouts = 0;
    std::vector<Qt::HANDLE> threads;
    const int kCount = 40;
    for (int i = 0; i < kCount; ++i) {
        io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x02, 11000 + i),
                         [&](const ZAVCommand &r) {
                             acked.push_back(r.seqNumber);
                             threads.push_back(QThread::currentThreadId());
                         },
                         [&](const ZAVCommand &) { ++timeouts; }, 3, false, 1000, [] { return true; });
    }
    ASSERT_TRUE(zavtest::WaitFor([&] { return acked.size() == kCount; }));
    Tick(5000);
    Tick(5000);
    PushBarrier();
    DrainPosted();
    ASSERT_EQ(acked.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(acked[i], 11000 + i);
    for (Qt::HANDLE t : threads)
        EXPECT_EQ(t, QThread::currentThreadId());
    EXPECT_EQ(timeouts, 0);
}

TEST_F(Engine, UnansweredRequestIsWrittenTriesPlusOneTimesThenTimesOutOnce)
{
    struct Case { uint32_t tries, timeout; };
    const Case cases[] = {{0, 1000}, {5, 800}, {2, 10}};
    int seq = 11000;
    for (const Case &c : cases) {
        ++seq;
        auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x02, seq), c.tries, c.timeout);
        for (uint32_t write = 1; write <= c.tries + 1; ++write) {
            Barrier();
            ASSERT_EQ(Written(seq), int(write)) << c.tries << "/" << c.timeout;
            Tick(c.timeout);  // an elapsed time equal to the time-out is not yet due
            Barrier();
            ASSERT_EQ(Written(seq), int(write)) << c.tries << "/" << c.timeout;
            ASSERT_EQ(out->Calls(), 0);
            Tick(1);
        }
        // The last tick found every try used up and the time-out passed.
        EXPECT_EQ(out->timeouts, 1) << c.tries << "/" << c.timeout;
        Barrier();
        EXPECT_EQ(Written(seq), int(c.tries + 1));
        Tick(100000);
        EXPECT_EQ(out->Calls(), 1);
    }
}

// A request filed as early goes again before its time-out once a few measured round trips have
// passed without its answer: nothing early while the link has measured nothing, then copies at
// 3 round trips plus 4 deviations (never sooner than kEarlyMinMs) and twice as long after each up
// to kEarlyBackoff times that, never more than kEarlyCopies to a write of a try, and a try's write
// starts its copies afresh: a request lost again and again is not left to one whole time-out
// after another. Written whether the request is filed directly or through the flow queue. Its
// tries and time-outs stay exactly those of a plain request: it ends with its time-out at the
// same moment, and an answer that may belong to a copy measures nothing.
TEST_F(Engine, EarlyRequestIsCopiedWithinItsOwnTriesAndTimeOut)
{
    // Nothing measured yet: an early request is written on its tries alone.
    auto blind = Request(Pack(1, kHost, kCamera, 0x00, 0x13, 30000), 0, 1000, false, true);
    for (int i = 0; i < 10; ++i) {
        Barrier();
        Tick(100);
    }
    Barrier();
    EXPECT_EQ(Written(30000), 1);
    Tick(1);
    EXPECT_EQ(blind->timeouts, 1);

    // One round trip of 100 ms measured: the first copy waits 3 x 100 + 4 x 50 = 500 ms.
    auto measured = Request(Pack(1, kHost, kCamera, 0x00, 0x13, 30001), 3, 1000);
    Barrier();
    Tick(100);
    Answer(30001, 0x13);
    ASSERT_TRUE(zavtest::WaitFor([&] { return measured->acks == 1; }));
    ZAVCmdIo::RoundTrip rt = io->MeasuredRoundTrip();
    EXPECT_EQ(rt.samples, 1u);
    EXPECT_DOUBLE_EQ(rt.smoothedMs, 100);
    EXPECT_DOUBLE_EQ(rt.deviationMs, 50);

    struct Step
    {
        int64_t advanceMs;
        int written; // after the step, by an early and by a plain request
        int plainWritten;
    };
    // One try of 2000 ms: copies at 500 and 1500 ms (the next would be at 2500, after the try's
    // write at 2001), which has copies of its own at 2501 and 3501, the time-out at 4002.
    const Step steps[] = {{499, 1, 1}, {1, 2, 1}, {999, 2, 1}, {1, 3, 1}, {500, 3, 1}, {1, 4, 2},
                          {499, 4, 2}, {1, 5, 2}, {999, 5, 2}, {1, 6, 2}, {500, 6, 2}};
    for (bool flow : {false, true}) {
        SCOPED_TRACE(flow ? "flow queue" : "direct");
        const int seq = flow ? 30010 : 30020;
        auto early = Request(Pack(1, kHost, kCamera, 0x00, 0x14, seq), 1, 2000, flow, true);
        auto plain = Request(Pack(1, kHost, kCamera, 0x00, 0x14, seq + 1), 1, 2000, flow, false);
        ASSERT_TRUE(zavtest::WaitFor([&] {
            Tick(0);
            return sim.ReceivedCount() > 0 && Written(seq) == 1 && Written(seq + 1) == 1;
        }));
        for (const Step &step : steps) {
            SCOPED_TRACE(step.advanceMs);
            Barrier();
            Tick(step.advanceMs);
            Barrier();
            EXPECT_EQ(Written(seq), step.written);
            EXPECT_EQ(Written(seq + 1), step.plainWritten);
            EXPECT_EQ(early->Calls(), 0);
            EXPECT_EQ(plain->Calls(), 0);
        }
        Tick(1);
        EXPECT_EQ(early->timeouts, 1);
        EXPECT_EQ(plain->timeouts, 1);
        Barrier();
        Tick(100000);
        Barrier();
        EXPECT_EQ(Written(seq), 6);
        EXPECT_EQ(early->Calls(), 1);
    }

    // A request its owner has given up gets no copy.
    auto wanted = std::make_shared<bool>(true);
    auto givenUp = std::make_shared<Outcome>();
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x15, 30040), [givenUp](const ZAVCommand &) { ++givenUp->acks; },
                     [givenUp](const ZAVCommand &) { ++givenUp->timeouts; }, 2, false, 60000,
                     [wanted] { return *wanted; }, true);
    Barrier();
    *wanted = false;
    for (int i = 0; i < 40; ++i) {
        Barrier();
        Tick(100);
    }
    Barrier();
    EXPECT_EQ(Written(30040), 1);

    // A long time-out: the waits stop growing at kEarlyBackoff first waits (copies at 500, 1500
    // ms and every 1000 ms after) and the copies stop at kEarlyCopies. The answer then comes,
    // which may be a copy's: it ends the request and measures nothing.
    auto patient = Request(Pack(1, kHost, kCamera, 0x00, 0x15, 30030), 2, 60000, false, true);
    const struct
    {
        int untilMs;
        int written;
    } patientSteps[] = {{6000, 7}, {20000, 1 + int(ZAVCmdIo::kEarlyCopies)}};
    int patientMs = 0;
    for (const auto &step : patientSteps) {
        for (; patientMs < step.untilMs; patientMs += 100) {
            Barrier();
            Tick(100);
        }
        Barrier();
        EXPECT_EQ(Written(30030), step.written) << step.untilMs;
    }
    Answer(30030, 0x15);
    ASSERT_TRUE(zavtest::WaitFor([&] { return patient->acks == 1; }));
    rt = io->MeasuredRoundTrip();
    EXPECT_EQ(rt.samples, 1u);
    EXPECT_DOUBLE_EQ(rt.smoothedMs, 100);
}

TEST_F(Engine, AtMostFiveResendsPerTick)
{
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < 7; ++i)
        outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x03, 12000 + i), 1, 100));
    Tick(101);
    Barrier();
    int resent = 0;
    for (int i = 0; i < 7; ++i)
        resent += Written(12000 + i) - 1;
    EXPECT_EQ(resent, 5);
    // Lowest sequence numbers first; the other two go out at the next tick.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Written(12000 + i), 2) << i;
    Tick(0);
    Barrier();
    EXPECT_EQ(Written(12005), 2);
    EXPECT_EQ(Written(12006), 2);
}

TEST_F(Engine, RequestReplacedBySameSequenceNumberEndsWithItsTimeOut)
{
    auto first = Request(Pack(1, kHost, kCamera, 0x00, 0x04, 13000), 5, 1000);
    Barrier();
    sim.Rule(QJsonObject{{"seq", 13000}}, QJsonObject{});
    auto second = Request(Pack(1, kHost, kCamera, 0x00, 0x04, 13000), 5, 1000);
    ASSERT_TRUE(zavtest::WaitFor([&] { return second->acks == 1; }));
    ASSERT_TRUE(zavtest::WaitFor([&] { return first->timeouts == 1; }));
    EXPECT_EQ(first->acks, 0);
    EXPECT_EQ(second->timeouts, 0);
}

// The engine's last owner may be a request's handler, let go of on the writer thread (here a
// request the writer replaces with a newer one of its sequence number, and which has no time-out
// handler to post): the engine then ends on its own thread, never on the writer thread, which its
// destructor waits for.
TEST_F(Engine, LastOwnerLetGoByTheWriterEndsTheEngineOnItsOwnThread)
{
    ZAVCmdIo *engine = io.get();
    const std::weak_ptr<ZAVCmdIo> weak = io;
    Qt::HANDLE endedOn = nullptr;
    QObject::connect(engine, &QObject::destroyed, &context, [&endedOn] { endedOn = QThread::currentThreadId(); },
                     Qt::DirectConnection);
    engine->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x04, 13100), [keep = io](const ZAVCommand &) {},
                         ZAVCmdIo::Handler(), 5, false, 1000, [] { return true; });
    Barrier();
    io.reset();
    ASSERT_FALSE(weak.expired()) << "the first request holds the engine";
    engine->FlowWriteCommand(Pack(1, kHost, kCamera, 0x00, 0x04, 13100), ZAVCmdIo::Handler(), ZAVCmdIo::Handler(),
                             5, false, 1000, [] { return true; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return weak.expired(); }));
    EXPECT_EQ(endedOn, QThread::currentThreadId());
}

TEST_F(Engine, ClosedLinkPostsTheTimeOutInsteadOfRunningItInsideTheCall)
{
    io->Close();
    EXPECT_FALSE(io->IsOpen());
    auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x05, 14000), 3, 1000);
    auto flow = Request(Pack(1, kHost, kCamera, 0x00, 0x05, 14001), 3, 1000, true);
    EXPECT_EQ(out->Calls(), 0) << "never inside WriteCommand";
    EXPECT_EQ(flow->Calls(), 0) << "never inside FlowWriteCommand";
    int gated = 0;
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x05, 14002), [&](const ZAVCommand &) { ++gated; },
                     [&](const ZAVCommand &) { ++gated; }, 3, false, 1000, CommandCache::Hook());
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x05, 14003), [&](const ZAVCommand &) { ++gated; },
                     [&](const ZAVCommand &) { ++gated; }, 3, false, 1000, [] { return false; });
    DrainPosted();
    EXPECT_EQ(out->timeouts, 1);
    EXPECT_EQ(flow->timeouts, 1);
    EXPECT_EQ(gated, 0) << "an empty hook, or one that answers false, lets no handler run";
}

// A request whose owner gives it up (its hook now answers false) is not written again and ends
// without a handler; one beside it whose owner stays goes on with its resends.
TEST_F(Engine, RequestGivenUpByItsOwnerIsWrittenNoMore)
{
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    int handled = 0;
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x07, 16000), [&](const ZAVCommand &) { ++handled; },
                     [&](const ZAVCommand &) { ++handled; }, 5, false, 1000, [wanted] { return wanted->load(); });
    auto kept = Request(Pack(1, kHost, kCamera, 0x00, 0x07, 16001), 5, 1000);
    Barrier();
    Tick(1001);
    Barrier();
    EXPECT_EQ(Written(16000), 2);
    wanted->store(false);
    for (int round = 0; round < 8; ++round)
        Tick(1001);
    Barrier();
    DrainPosted();
    EXPECT_EQ(Written(16000), 2) << "nobody listens to it any more";
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(Written(16001), 6);
    EXPECT_EQ(kept->timeouts, 1);
}

TEST_F(Engine, RequestsPendingAtCloseEachEndInOneTimeOut)
{
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < 3; ++i)
        outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x06, 15000 + i), 2, 500));
    Barrier();
    io->Close();
    for (int round = 0; round < 4; ++round)
        Tick(501);
    for (const auto &o : outs) {
        EXPECT_EQ(o->timeouts, 1);
        EXPECT_EQ(o->acks, 0);
    }
}

TEST_F(Engine, OpenChoosesTheTransportByName)
{
    EXPECT_FALSE(io->Open(sim.PtyPath(), 115200)) << "a transport is already open";
    auto other = std::make_shared<ZAVCmdIo>();
    EXPECT_FALSE(other->Open("com7", 115200));
    EXPECT_FALSE(other->Open("camera", 115200));
    EXPECT_FALSE(other->Open("COM7", 115200)) << "no such port here";
    EXPECT_FALSE(other->Open("USB_0000000000000000000000000000000000000000", 0)) << "no such device";
    EXPECT_FALSE(other->IsOpen());
    io->Close();
    ASSERT_TRUE(other->Open(sim.PtyPath(), 921600));
    EXPECT_TRUE(other->IsOpen());
    EXPECT_EQ(sim.Termios().value("ospeed").toInt(), 921600);
    other->SetBaudRate(115200);
    EXPECT_EQ(sim.Termios().value("ospeed").toInt(), 115200);
    ZAVCmdIo unshared;
    EXPECT_FALSE(unshared.Open(sim.PtyPath(), 115200)) << "frames could never reach an engine without owner";
}

// Reply matching: each case is one request and one answer the simulator builds from it.
TEST_F(Engine, ReplyMatchingRules)
{
    struct Case
    {
        const char *what;
        int version;
        MODULE_ID to;
        int cmdSet, cmdId;
        QJsonObject reply;  // fields over the simulator's default answer
        bool accepted;
    };
    const Case cases[] = {
        {"V1 mirrored types, other indexes", 1, kCamera, 0x00, 0x01,
         {{"sender", Ep(3, 2)}, {"receiver", Ep(10, 3)}}, true},
        {"V1 other command id", 1, kCamera, 0x00, 0x01, {{"cmd_id", 0x02}}, false},
        {"V1 0B/02 takes any command id", 1, kCamera, 0x0B, 0x02, {{"cmd_id", 0x33}}, true},
        {"V1 request to receiver byte 0", 1, MODULE_ID(0, 0), 0x00, 0x01, {{"sender", Ep(9, 4)}}, true},
        {"V1 request to type 31", 1, MODULE_ID(31, 0), 0x00, 0x01, {{"sender", Ep(5, 1)}}, true},
        {"V1 types not mirrored", 1, kCamera, 0x00, 0x01, {{"sender", Ep(4, 6)}}, false},
        {"V3 mirrored endpoints", 3, MODULE_ID(5, 1), 0x00, 0x01, {}, true},
        {"V3 receiver index 0 takes any endpoint", 3, MODULE_ID(5, 0), 0x00, 0x01, {{"sender", Ep(7, 3)}}, true},
        {"V3 other index rejected", 3, MODULE_ID(5, 1), 0x00, 0x01, {{"sender", Ep(5, 2)}}, false},
        {"V3 receiver type 31", 3, MODULE_ID(31, 4), 0x00, 0x01, {{"sender", Ep(8, 8)}}, true},
        {"V3 0B/02 takes any command id", 3, MODULE_ID(5, 1), 0x0B, 0x02, {{"cmd_id", 0x40}}, true},
        {"V3 other command id", 3, MODULE_ID(5, 1), 0x00, 0x01, {{"cmd_id", 0x40}}, false},
        {"V1 answer to a V3 request", 3, MODULE_ID(5, 1), 0x00, 0x01,
         {{"version", 1}, {"sender", Ep(4, 4)}}, true},
        // A V1 request whose command bytes happen to equal the reply's sequence number: only a
        // V3 request is compared by sequence number and command id alone.
        {"V1 request never takes the V3 fallback", 1, kCamera, 0x10, 0x27,
         {{"sender", Ep(4, 6)}}, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const int seq = c.cmdSet == 0x10 ? 10000 : 16000 + n;
        ++n;
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.Rule(QJsonObject{{"seq", seq}}, QJsonObject{{"reply", c.reply}, {"times", 1}});
        pushes.clear();
        auto out = Request(Pack(c.version, kHost, c.to, c.cmdSet, c.cmdId, seq), 0, 1000);
        if (c.accepted) {
            ASSERT_TRUE(zavtest::WaitFor([&] { return out->acks == 1; })) << c.what;
            EXPECT_TRUE(pushes.empty()) << c.what;
        } else {
            // Not the answer: the frame is taken for a device push, and the request stays.
            ASSERT_TRUE(zavtest::WaitFor([&] { return pushes.size() == 1; })) << c.what;
            EXPECT_EQ(pushes[0].seqNumber, seq) << c.what;
            DrainPosted();
            EXPECT_EQ(out->acks, 0) << c.what;
            Tick(1001);
            EXPECT_EQ(out->timeouts, 1) << c.what;
        }
        EXPECT_EQ(out->Calls(), 1) << c.what;
    }
}

TEST_F(Engine, MismatchedAnswersAreLogged)
{
    logtest::EnsureLogger();
    const QList<QByteArray> before = logtest::StoredLines();
    // Accepted on device types alone: both index mismatches are worth a line.
    sim.Rule(QJsonObject{{"seq", 25000}}, QJsonObject{{"reply", QJsonObject{{"sender", Ep(3, 2)}, {"receiver", Ep(10, 3)}}}});
    auto accepted = Request(Pack(1, kHost, kCamera, 0x00, 0x01, 25000), 0, 1000);
    // Another command id with the request's sequence number: not the answer.
    sim.Rule(QJsonObject{{"seq", 25001}}, QJsonObject{{"reply", QJsonObject{{"cmd_id", 0x7A}}}});
    auto refused = Request(Pack(1, kHost, kCamera, 0x0D, 0x79, 25001), 0, 1000);
    sim.Rule(QJsonObject{{"seq", 25002}}, QJsonObject{{"reply", QJsonObject{{"sender", Ep(5, 2)}}}});
    auto refusedV3 = Request(Pack(3, kHost, MODULE_ID(5, 1), 0x0E, 0x01, 25002), 0, 1000);
    ASSERT_TRUE(zavtest::WaitFor([&] { return accepted->acks == 1 && pushes.size() == 2; }));
    io->Close();
    auto closed = Request(Pack(1, kHost, kCamera, 0x00, 0x01, 25003), 0, 1000);
    DrainPosted();
    EXPECT_EQ(closed->timeouts, 1);
    const QList<QByteArray> after = logtest::StoredLines();
    const std::pair<QByteArray, QByteArray> expected[] = {
        {"ZAVV1CmdDecoder", "A Commnad type same but id is not matched!(1)"},
        {"ZAVV1CmdDecoder", "A Commnad type same but id is not matched!(2)"},
        {"ZAVCmdIo", "Not V1&V3 data!"},
        {"ZAVCmdIo", "Not our ack package:cmd_set: 0d,cmd_id: 79"},
        {"ZAVCmdIo", "Not our ack package, No need erase from cmd map! cmd_set: 0e,cmd_id: 01"},
        {"OnCommandArrive", "receiver 0x0a01 cmd_set 14 cmd_id 1 sender 5 2"},
        {"ZAVCmdIo", "Io device is invalid! addr:"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(logtest::CountModuleLines(after, e.first, e.second)
                      - logtest::CountModuleLines(before, e.first, e.second),
                  1)
            << e.second.constData();
}

TEST_F(Engine, ScanFrequencyReplyIsMatchedByItsValueNotItsSequenceNumber)
{
    // Value 0x1234 at bytes 13-14 of the request; the answer carries it plus 80.
    auto req = [](int seq) { return Pack(1, kHost, MODULE_ID(9, 0), 0x09, 0x2C, seq, {0x01, 0x02, 0x34, 0x12}); };
    auto out = Request(req(17000), 0, 1000);
    Barrier();
    auto scanReply = [](int seq, int value) {
        const QString payload = QStringLiteral("0102%1%2").arg(value & 0xFF, 2, 16, QLatin1Char('0')).arg(value >> 8, 2, 16, QLatin1Char('0'));
        return QJsonObject{{"version", 1}, {"sender", Ep(9, 0)}, {"receiver", Ep(10, 1)}, {"seq", seq},
                           {"cmd_set", 0x09}, {"cmd_id", 0x2C}, {"ack", true}, {"payload", payload}};
    };
    // One short of the value: dropped without a word, neither an answer nor a push.
    sim.Send(scanReply(17000, 0x1234 + 79));
    PushBarrier();
    EXPECT_EQ(out->Calls(), 0);
    EXPECT_EQ(pushes.size(), 1u) << "only the barrier";
    sim.Send(scanReply(555, 0x1234 + 80));
    ASSERT_TRUE(zavtest::WaitFor([&] { return out->acks == 1; }));
    EXPECT_EQ(out->reply.seqNumber, 555);
}

TEST_F(Engine, PushesAndFileTransferFramesGoToTheirListeners)
{
    // A frame that answers nothing: a push.
    sim.Send(QJsonObject{{"version", 1}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", 321},
                         {"cmd_set", 0x00}, {"cmd_id", 0x40}, {"payload", "0102"}});
    ASSERT_TRUE(zavtest::WaitFor([&] { return pushes.size() == 1; }));
    EXPECT_EQ(pushes[0].frame.mid(11, 2), QByteArray::fromHex("0102"));

    // General file transfer, V1 and V3: to DataTransferArrive while no listener is set.
    const QJsonObject v1Transfer{{"version", 1}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", 322},
                                 {"cmd_set", 0x00}, {"cmd_id", 0x2A}, {"payload", "aa"}};
    const QJsonObject v3Transfer{{"version", 3}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", 323},
                                 {"cmd_set", 0x00}, {"cmd_id", 0x2A}, {"payload", "bb"}};
    sim.Send(v1Transfer);
    sim.Send(v3Transfer);
    ASSERT_TRUE(zavtest::WaitFor([&] { return transfers.size() == 2; }));

    // With a listener: taken on the receiving thread, never signalled.
    auto listener = std::make_shared<DataListener>();
    io->SetDataTransferListener(listener);
    sim.Send(v1Transfer);
    sim.Send(v3Transfer);
    ASSERT_TRUE(zavtest::WaitFor([&] { return listener->Count() == 2; }));
    EXPECT_NE(listener->thread, QThread::currentThreadId());
    // A listener that has gone away counts as none.
    listener.reset();
    sim.Send(v1Transfer);
    ASSERT_TRUE(zavtest::WaitFor([&] { return transfers.size() == 3; }));
    PushBarrier();
    EXPECT_EQ(transfers.size(), 3u);
    EXPECT_EQ(pushes.size(), 2u) << "the first push and the barrier only";
}

TEST_F(Engine, FramesTunnelledInAV3TransferFrameAreDecodedAgain)
{
    auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x07, 18000), 0, 1000);
    Barrier();
    // The V1 answer travels inside the payload of a V3 frame of command id 0x2A.
    const ZAVCommand inner = Pack(1, kCamera, kHost, 0x00, 0x07, 18000, {0x00});
    sim.Send(QJsonObject{{"version", 3}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", 99},
                         {"cmd_set", 0x00}, {"cmd_id", 0x2A}, {"payload", QString::fromLatin1(inner.wireFrame.toHex())}});
    ASSERT_TRUE(zavtest::WaitFor([&] { return out->acks == 1; }));
    EXPECT_TRUE(transfers.empty());
    // The V1 decoder also sees the tunnel frame's bytes on the line: the inner frame must still
    // arrive once, not a second time as a push.
    PushBarrier();
    for (const ZAVCommand &p : pushes)
        EXPECT_NE(p.frame, inner.wireFrame) << "tunnelled frame delivered twice";
}

TEST_F(Engine, V3FrameTunnelledInAV3TransferFrameArrivesOnce)
{
    const ZAVCommand inner = Pack(3, kCamera, kHost, 0x00, 0x43, 503, {0x03});
    sim.Send(QJsonObject{{"version", 3}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", 98},
                         {"cmd_set", 0x00}, {"cmd_id", 0x2A}, {"payload", QString::fromLatin1(inner.wireFrame.toHex())}});
    PushBarrier();
    int copies = 0;
    for (const ZAVCommand &p : pushes)
        copies += p.frame == inner.wireFrame;
    EXPECT_EQ(copies, 1);
    EXPECT_TRUE(transfers.empty());
}

TEST_F(Engine, V3AndV1FramesInOneBlockAreBothDelivered)
{
    const ZAVCommand v3 = Pack(3, kCamera, kHost, 0x00, 0x41, 501, {0x01});
    const ZAVCommand v1 = Pack(1, kCamera, kHost, 0x00, 0x42, 502, {0x02});
    sim.SendHex(v3.wireFrame + v1.wireFrame);
    sim.SendHex(v1.wireFrame + v3.wireFrame);
    ASSERT_TRUE(zavtest::WaitFor([&] { return pushes.size() == 4; }));
    int v1s = 0, v3s = 0;
    for (const ZAVCommand &p : pushes)
        (p.protocolType == 2 ? v1s : v3s)++;
    EXPECT_EQ(v1s, 2);
    EXPECT_EQ(v3s, 2);
    // In the order they were sent, whichever version each is.
    std::vector<int> order;
    for (const ZAVCommand &p : pushes)
        order.push_back(p.seqNumber);
    EXPECT_EQ(order, (std::vector<int>{501, 502, 502, 501}));
}

// The other way: the simulated device takes the frames of one block in the order they were
// written, whichever version each is, so a marker written behind them sees every one of them in.
TEST_F(Engine, TheDeviceTakesFramesOfOneBlockInTheirOrder)
{
    const ZAVCommand marker = Pack(1, kHost, MODULE_ID(30, 0), 0xEE, 0x01, 604);
    io->WriteRawData(Pack(3, kHost, kCamera, 0x00, 0x41, 601).wireFrame + Pack(1, kHost, kCamera, 0x00, 0x42, 602).wireFrame +
                     Pack(3, kHost, kCamera, 0x00, 0x43, 603).wireFrame + marker.wireFrame);
    ASSERT_GE(sim.WaitForFrame([](const QJsonObject &f) { return f.value("seq").toInt() == 604; }), 0);
    std::vector<int> order;
    for (const QJsonObject &f : sim.Received())
        order.push_back(f.value("seq").toInt());
    EXPECT_EQ(order, (std::vector<int>{601, 602, 603, 604}));
}

TEST_F(Engine, DamagedAnswersOnTheLine)
{
    struct Case { const char *fault; bool needsResend; };
    const Case cases[] = {{"none", false}, {"garbage", false}, {"split", false}, {"dup", false},
                          {"corrupt", true}, {"short", true}, {"drop", true}};
    int seq = 19000;
    for (const Case &c : cases) {
        ++seq;
        sim.Command(QJsonObject{{"cmd", "clear"}});
        // The first answer suffers the fault; a resend gets a clean one.
        sim.Rule(QJsonObject{{"seq", seq}}, QJsonObject{{"fault", c.fault}, {"times", 1}});
        sim.Rule(QJsonObject{{"seq", seq}}, QJsonObject{});
        pushes.clear();
        auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x08, seq, {0x55, 0x0D, 0x04}), 2, 1000);
        if (!c.needsResend) {
            ASSERT_TRUE(zavtest::WaitFor([&] { return out->acks == 1; })) << c.fault;
        } else {
            Barrier();
            PushBarrier();  // whatever came back has been through the decoders by now
            EXPECT_EQ(out->Calls(), 0) << c.fault;
            Tick(1001);
            ASSERT_TRUE(zavtest::WaitFor([&] { return out->acks == 1; })) << c.fault;
        }
        PushBarrier();
        EXPECT_EQ(out->Calls(), 1) << c.fault;
        // A duplicate answer finds no request any more: it is a push, not a second callback.
        int strays = 0;
        for (const ZAVCommand &p : pushes)
            strays += p.seqNumber == seq;
        EXPECT_EQ(strays, std::string(c.fault) == "dup" ? 1 : 0) << c.fault;
    }
    // Line noise alone reaches nobody.
    pushes.clear();
    sim.SendHex(QByteArray::fromHex("55 55 0d 04 ff 00 55 1c 00 aa 55 0d 04 33 2a c3 10 27 40 00 01 f5 3f 7e 7e"));
    PushBarrier();
    EXPECT_EQ(pushes.size(), 1u);
}

TEST_F(Engine, LateAnswerAfterTheTimeOutIsAPushNotASecondCallback)
{
    sim.Rule(QJsonObject{{"seq", 20000}}, QJsonObject{{"delay_ms", 300}});
    auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x09, 20000), 0, 100);
    Barrier();
    Tick(101);
    EXPECT_EQ(out->timeouts, 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return pushes.size() == 1; }));
    DrainPosted();
    EXPECT_EQ(out->Calls(), 1);
}

TEST_F(Engine, DeviceVanishingMidRequestEndsEveryRequestOnce)
{
    sim.Rule(QJsonObject{{"seq", 21000}}, QJsonObject{{"fault", "vanish"}});
    std::vector<std::shared_ptr<Outcome>> outs;
    outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x0A, 21000), 2, 300));
    outs.push_back(Request(Pack(3, kHost, MODULE_ID(5, 1), 0x00, 0x0A, 21001), 1, 300, true));
    outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x0A, 21002), 0, 300));
    ASSERT_TRUE(zavtest::WaitFor([&] { return sim.HungUp(); }));
    // New requests on the dead line still end (it stays open until the device is taken down).
    outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x0A, 21003), 0, 300));
    auto allEnded = [&] {
        for (const auto &o : outs)
            if (o->Calls() == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(zavtest::WaitFor([&] {
        Tick(301);
        return allEnded();
    }));
    Tick(100000);
    Tick(100000);
    DrainPosted();
    for (const auto &o : outs) {
        EXPECT_EQ(o->timeouts, 1);
        EXPECT_EQ(o->acks, 0);
    }
    io->Close();
    EXPECT_FALSE(io->IsOpen());
}

TEST_F(Engine, FlowQueuePassesThreeRequestsPerMillisecond)
{
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < 10; ++i)
        outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x0B, 22000 + i), 0, 1000, true));
    auto count = [&] {
        int n = 0;
        for (int i = 0; i < 10; ++i)
            n += Written(22000 + i);
        return n;
    };
    for (int expected : {3, 6, 9, 10}) {
        ASSERT_TRUE(zavtest::WaitFor([&] { return count() >= expected; }));
        Barrier();
        EXPECT_EQ(count(), expected);
        clock->AdvanceMs(1);
    }
    // In order of filing.
    std::vector<int> order;
    for (const QJsonObject &f : sim.Received())
        if (f.value("cmd_id").toInt() == 0x0B)
            order.push_back(f.value("seq").toInt());
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], 22000 + int(i));
}

// Requests waiting behind others in the flow queue are not on the line yet: each one's time
// starts when the writer passes it on, so none ends before its frame has reached the device,
// however long the queue. Ten requests of a time-out shorter than the queue's wait.
TEST_F(Engine, FlowRequestsCountTheirTimeFromWhenTheWriterPassesThemOn)
{
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < 10; ++i)
        outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x13, 29100 + i), 0, 1, true));
    const auto ended = [&] {
        int n = 0;
        for (const auto &o : outs)
            n += o->Calls();
        return n;
    };
    for (int round = 0; round < 20 && ended() < 10; ++round) {
        // Everything the writer passes in this millisecond has reached the device before the
        // clock moves on past its time-out.
        ASSERT_TRUE(zavtest::WaitFor([&] {
            int written = 0;
            for (int i = 0; i < 10; ++i)
                written += Written(29100 + i);
            return written >= std::min(10, 3 * (round + 1));
        }));
        Barrier();
        Tick(2);
        DrainPosted();
        for (int i = 0; i < 10; ++i) {
            if (outs[size_t(i)]->Calls() > 0) {
                EXPECT_EQ(Written(29100 + i), 1) << "ended before its frame was written: " << i;
            }
        }
    }
    for (const auto &o : outs)
        EXPECT_EQ(o->timeouts, 1);
}

TEST_F(Engine, FlowRequestsStillQueuedAtCloseEndInTheirTimeOut)
{
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < 5; ++i)
        outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x0E, 22100 + i), 1, 200, true));
    // Three pass in this millisecond; the clock stands still, so two stay queued.
    ASSERT_TRUE(zavtest::WaitFor([&] {
        int n = 0;
        for (int i = 0; i < 5; ++i)
            n += Written(22100 + i);
        return n == 3;
    }));
    io->Close();
    clock->AdvanceMs(1);
    ASSERT_TRUE(zavtest::WaitFor([&] {
        Tick(201);
        for (const auto &o : outs)
            if (o->Calls() == 0)
                return false;
        return true;
    }));
    Tick(100000);
    DrainPosted();
    for (const auto &o : outs)
        EXPECT_EQ(o->timeouts, 1);
}

// The link is closed on the engine's thread while the writer thread is busy writing flow requests
// (the clock moves on all the time, so the writer never waits): the close and the writes agree,
// and every request still ends exactly once.
TEST_F(Engine, CloseWhileFlowRequestsAreBeingWritten)
{
    sim.Command(QJsonObject{{"cmd", "quiet"}, {"on", true}});
    std::vector<std::shared_ptr<Outcome>> outs;
    for (int i = 0; i < 2000; ++i)
        outs.push_back(Request(Pack(1, kHost, kCamera, 0x00, 0x0F, 26000 + i), 0, 200, true));
    std::atomic<bool> running{true};
    std::thread ticker([&] {
        while (running.load()) {
            clock->AdvanceMs(1);
            std::this_thread::yield();
        }
    });
    // Close once some are out and most are still to come.
    ASSERT_TRUE(zavtest::WaitFor(
        [&] { return sim.Command(QJsonObject{{"cmd", "stats"}}).value("bytes_in").toInt() > 0; }));
    io->Close();
    running = false;
    ticker.join();
    EXPECT_FALSE(io->IsOpen());
    ASSERT_TRUE(zavtest::WaitFor([&] {
        Tick(201);
        for (const auto &o : outs)
            if (o->Calls() == 0)
                return false;
        return true;
    }));
    Tick(100000);
    DrainPosted();
    for (const auto &o : outs) {
        EXPECT_EQ(o->timeouts, 1);
        EXPECT_EQ(o->acks, 0);
    }
}

// A frame that waits in the serial port's queue behind others (the device takes no input for a
// while) has not gone to the line yet: its request is neither resent nor given up until the
// frame has left the queue, and is then answered after its one write.
TEST_F(Engine, RequestQueuedInThePortCountsFromWhenItsFrameLeaves)
{
    sim.Command(QJsonObject{{"cmd", "stall"}, {"on", true}});
    // More than the terminal holds: what is written next waits in the port's own queue.
    io->WriteRawData(QByteArray(64 * 1024, '\0'));
    sim.Rule(QJsonObject{{"seq", 29000}}, QJsonObject{});
    auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x12, 29000), 1, 100);
    for (int i = 0; i < 5; ++i)
        Tick(101);
    DrainPosted();
    EXPECT_EQ(out->Calls(), 0) << "ended while its frame had not left the port";
    sim.Command(QJsonObject{{"cmd", "stall"}, {"on", false}});
    ASSERT_TRUE(zavtest::WaitFor([&] { return out->Calls() == 1; }));
    EXPECT_EQ(out->acks, 1);
    Barrier();
    EXPECT_EQ(Written(29000), 1);
}

TEST_F(Engine, DestroyingTheEngineWithRequestsInFlightCallsNothing)
{
    auto out = Request(Pack(1, kHost, kCamera, 0x00, 0x0C, 23000), 5, 1000);
    auto flow = Request(Pack(1, kHost, kCamera, 0x00, 0x0C, 23001), 5, 1000, true);
    sim.Rule(QJsonObject{{"seq", 23000}}, QJsonObject{{"delay_ms", 20}});
    io.reset();
    sim.Send(QJsonObject{{"version", 1}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)}, {"seq", 23000},
                         {"cmd_set", 0x00}, {"cmd_id", 0x0C}});
    QCoreApplication::processEvents();
    EXPECT_EQ(out->Calls(), 0);
    EXPECT_EQ(flow->Calls(), 0);
}

// Requests filed while the serial port's pause after the open holds the line are written when it
// ends and their time-outs count from then: a request whose time-out is shorter than the pause is
// answered, written once, and never times out.
TEST(EngineRealTime, RequestsFiledDuringTheOpenPauseCountFromItsEnd)
{
    ZAVDevSim sim;
    ASSERT_TRUE(sim.Start());
    // The pause is real time: the time-out is well below it, and long enough after it for a
    // loaded machine to write the frame and read the answer.
    Communication::SerialIo::SetOpenDelayMs(1500);
    auto io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    Communication::SerialIo::SetOpenDelayMs(0);
    sim.Rule(QJsonObject{{"seq", 28000}}, QJsonObject{});
    int acks = 0, timeouts = 0;
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x11, 28000), [&](const ZAVCommand &) { ++acks; },
                     [&](const ZAVCommand &) { ++timeouts; }, 0, false, 700, [] { return true; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return acks + timeouts == 1; }));
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(Written(sim, 28000), 1);
}

// An idle link runs no timer: the check timer runs while a request is pending (filed on the
// engine's thread or by the flow writer) and stops once the last one has ended, by its answer or
// its time-out. The timer runs on the injected clock: it ticks only when the clock is moved.
TEST(EngineIdle, CheckTimerRunsOnlyWhileRequestsArePending)
{
    Communication::SerialIo::SetOpenDelayMs(0);
    ZAVDevSim sim;
    ASSERT_TRUE(sim.Start());
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    auto io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    EXPECT_FALSE(io->IsCheckTimerActive());

    struct Case { const char *name; bool flow; bool answered; };
    const Case cases[] = {{"answered", false, true}, {"timed out", false, false},
                          {"flow, answered", true, true}, {"flow, timed out", true, false}};
    int seq = 27000;
    for (const Case &c : cases) {
        ++seq;
        if (c.answered)
            sim.Rule(QJsonObject{{"seq", seq}}, QJsonObject{{"delay_ms", 50}});
        int calls = 0;
        auto count = [&calls](const ZAVCommand &) { ++calls; };
        const ZAVCommand request = Pack(1, kHost, kCamera, 0x00, 0x10, seq);
        if (c.flow)
            io->FlowWriteCommand(request, count, count, 1, false, 100, [] { return true; });
        else
            io->WriteCommand(request, count, count, 1, false, 100, [] { return true; });
        ASSERT_TRUE(zavtest::WaitFor([&] { return io->IsCheckTimerActive(); })) << c.name;
        if (!c.answered) {
            // Still pending after its first time-out: the timer goes on for the resend.
            clock->AdvanceMs(101);
            ASSERT_TRUE(zavtest::WaitFor([&] { return sim.ReceivedCount() > 0 && Written(sim, seq) == 2; })) << c.name;
            EXPECT_TRUE(io->IsCheckTimerActive()) << c.name;
            clock->AdvanceMs(101);
        }
        ASSERT_TRUE(zavtest::WaitFor([&] { return calls == 1; })) << c.name;
        // The timer stops at the first tick that finds nothing pending, not at the answer itself.
        if (c.answered) {
            EXPECT_TRUE(io->IsCheckTimerActive()) << c.name;
            clock->AdvanceMs(ZAVCmdIo::kCheckIntervalMs);
        }
        EXPECT_FALSE(io->IsCheckTimerActive()) << c.name;
        EXPECT_EQ(calls, 1) << c.name;
    }
    io.reset();
    ZAVClock::Install(nullptr);
}

// The real clock and the engine's own timer, with bounds far from any plausible scheduling delay.
TEST(EngineRealTime, ResendsAndTimesOutOnTheRealClock)
{
    Communication::SerialIo::SetOpenDelayMs(0);
    ZAVDevSim sim;
    ASSERT_TRUE(sim.Start());
    auto io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    sim.Rule(QJsonObject{{"seq", 24001}}, QJsonObject{});
    int timeouts = 0, acks = 0;
    QElapsedTimer t;
    t.start();
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x0D, 24000), [&](const ZAVCommand &) { ++acks; },
                     [&](const ZAVCommand &) { ++timeouts; }, 2, false, 100, [] { return true; });
    int answered = 0;
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x0D, 24001), [&](const ZAVCommand &) { ++answered; },
                     [&](const ZAVCommand &) { ++answered; }, 2, false, 100, [] { return true; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return timeouts == 1; }, 20000));
    EXPECT_GE(t.elapsed(), 300) << "three writes 100 ms apart, then 100 ms more";
    EXPECT_EQ(acks, 0);
    ASSERT_TRUE(zavtest::WaitFor([&] { return answered == 1; }));
    int writes = 0;
    for (const QJsonObject &f : sim.Received())
        writes += f.value("seq").toInt() == 24000;
    EXPECT_EQ(writes, 3);
}

} // namespace

// The engine on a thread of its own that a test can hold, as a thread busy with other work would
// be, and the simulated device streaming numbered pushes to it as fast as the line takes them.
class HeldEngine : public ::testing::Test
{
protected:
    // Pushes of the stream: more than the inbox, the terminal and a read together hold.
    static constexpr int kPushes = 5000;

    void SetUp() override
    {
        logtest::EnsureLogger();
        heldLinesBefore = HeldLines();
        Communication::SerialIo::SetOpenDelayMs(0);
        ASSERT_TRUE(sim.Start()) << sim.StdErr().constData();
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        anchor = new QObject;
        anchor->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, anchor, &QObject::deleteLater);
        thread.start();
        bool opened = false;
        On([&] {
            io = std::make_shared<ZAVCmdIo>();
            io->StopCheckTimer();
            // Emitted on the engine's thread: this runs there, inside the engine's turn.
            QObject::connect(io.get(), &ZAVCmdIo::CommandArrive, anchor, [this](const ZAVCommand &c) {
                std::lock_guard<std::mutex> lock(m);
                heard.push_back(c);
            });
            opened = io->Open(sim.PtyPath(), 115200);
        });
        ASSERT_TRUE(opened);
    }

    void TearDown() override
    {
        Release();
        if (io)
            On([this] { io.reset(); });
        thread.quit();
        thread.wait();
        ZAVClock::Install(nullptr);
    }

    // Runs fn on the engine's thread and returns once it has run.
    void On(const std::function<void()> &fn) { QMetaObject::invokeMethod(anchor, fn, Qt::BlockingQueuedConnection); }
    // Queues fn behind everything posted to the engine's thread so far.
    void Post(std::function<void()> fn) { QMetaObject::invokeMethod(anchor, std::move(fn), Qt::QueuedConnection); }
    // The engine's thread stops at a call that returns once Release is called.
    void Hold()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            held = true;
        }
        Post([this] {
            std::unique_lock<std::mutex> lock(m);
            freed.wait(lock, [this] { return !held; });
        });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            held = false;
        }
        freed.notify_all();
    }
    size_t Heard()
    {
        std::lock_guard<std::mutex> lock(m);
        return heard.size();
    }
    bool Reported(const char *kind) const
    {
        for (const QJsonObject &r : sim.StreamReports())
            if (r.value("event").toString() == kind)
                return true;
        return false;
    }
    // The stream's pushes: a push from the camera to the host, its number after the payload.
    void StartStream() { sim.Stream(QJsonObject{{"version", 1}, {"sender", Ep(3, 6)}, {"receiver", Ep(10, 1)},
                                                {"seq", 1}, {"cmd_set", 0x00}, {"cmd_id", 0x40}}, kPushes); }
    // Until the reader has found the inbox full (its line is in the log), or the device has put
    // the whole stream on the line. True for the first.
    bool WaitForTheReaderToBeHeld()
    {
        const auto found = [this] { return HeldLines() > heldLinesBefore; };
        zavtest::WaitFor([&] { return found() || Reported("streamed"); }, 60000);
        return found();
    }
    static int HeldLines()
    {
        int n = 0;
        for (const QByteArray &line : logtest::QuickDecode(ZAVLogger::ConstData()))
            n += line.contains("its reader holds the line");
        return n;
    }
    static uint32_t Number(const ZAVCommand &push)
    {
        const QByteArray n = push.frame.mid(11, 4);
        return n.size() < 4 ? UINT32_MAX : qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(n.constData()));
    }

    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    QThread thread;
    QObject *anchor = nullptr;
    std::shared_ptr<ZAVCmdIo> io;
    std::mutex m;
    std::condition_variable freed;
    bool held = false;
    std::vector<ZAVCommand> heard;
    int heldLinesBefore = 0;
};

// While the engine's thread is held, its reader stops at a full inbox and the line pushes back:
// the device cannot put its whole stream on the line. Once the thread goes on, every push
// arrives, once and in order, and so does an answer that waited on the line behind them; the
// thread hands at most one turn of frames to their listeners before work posted to it meanwhile
// (a front end's request, say) gets its go.
TEST_F(HeldEngine, AFullInboxHoldsTheDeviceBackAndLosesNothing)
{
    Hold();
    StartStream();
    ASSERT_TRUE(WaitForTheReaderToBeHeld()) << "the device put all its pushes on the line while nothing took them";
    ASSERT_TRUE(zavsim::WaitOnEvents([&] { return Reported("held"); }, 60000)) << "the line never pushed back";
    EXPECT_FALSE(Reported("streamed"));
    EXPECT_EQ(Heard(), 0u);

    // A request answered while the stream is held: its answer waits on the line behind it.
    sim.Rule(QJsonObject{{"seq", 31000}}, QJsonObject{});
    // Shared with what runs on the engine's thread, which may outlive a failed wait here.
    auto acks = std::make_shared<std::atomic<int>>(0);
    io->WriteCommand(Pack(1, kHost, kCamera, 0x00, 0x12, 31000), [acks](const ZAVCommand &) { ++*acks; },
                     ZAVCmdIo::Handler(), 0, false, 1000, [] { return true; });
    auto beforeOtherWork = std::make_shared<std::atomic<size_t>>(SIZE_MAX);
    Post([this, beforeOtherWork] { *beforeOtherWork = Heard(); });
    Release();

    ASSERT_TRUE(zavsim::WaitOnEvents([&] { return Reported("streamed"); }, 60000));
    ASSERT_TRUE(zavtest::WaitFor([&] { return Heard() == size_t(kPushes) && *acks == 1; }, 60000))
        << Heard() << " pushes, " << *acks << " answers";
    EXPECT_LE(beforeOtherWork->load(), size_t(ZAVCmdIo::kFramesPerTurn));
    EXPECT_GT(beforeOtherWork->load(), 0u);
    EXPECT_EQ(*acks, 1);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(heard.size(), size_t(kPushes));
    for (int i = 0; i < kPushes; ++i)
        ASSERT_EQ(Number(heard[size_t(i)]), uint32_t(i)) << "push " << i;
}

// Closing the link while its reader waits for room ends the reader (it would otherwise wait for
// the very thread that joins it); what it had read is still delivered, in order.
TEST_F(HeldEngine, ClosingWhileTheReaderWaitsDoesNotHang)
{
    Hold();
    StartStream();
    ASSERT_TRUE(WaitForTheReaderToBeHeld());
    auto closed = std::make_shared<std::atomic<bool>>(false);
    Post([this, closed] {
        io->Close();
        *closed = true;
    });
    Release();
    ASSERT_TRUE(zavtest::WaitFor([&] { return closed->load(); }, 60000));
    // The full inbox's frames, at least, reach the listener after the close.
    ASSERT_TRUE(zavtest::WaitFor([&] { return Heard() >= size_t(ZAVCmdIo::kInboxFrames); }, 60000)) << Heard();
    EXPECT_FALSE(io->IsOpen());
    std::lock_guard<std::mutex> lock(m);
    EXPECT_LT(heard.size(), size_t(kPushes));
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(Number(heard[i]), uint32_t(i)) << "push " << i;
}
