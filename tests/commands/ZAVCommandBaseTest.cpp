/*
 * Exercises a command set's sending and receiving through a simulated device, comparing the frames
 * the simulator saw and the pushes the set was given. SimLink supplies the simulator and the link,
 * while a small subclass of ZAVCommandBase opens the protected senders and keeps its pushes for
 * inspection. A typical case installs a simulator rule, lets the set send, waits for the frames by
 * count and then checks them. Rules have to be in place before the request they answer, and
 * received frames and pushes accumulate within a test, so expected counts are running totals.
 */
#include "CommandTestUtil.h"
#include "ZAVCommandBase.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <QCoreApplication>

using cmdtest::ExpectFrame;
using cmdtest::SimLink;

namespace {

// A command set of its own command set byte that records the pushes it is given.
class RecordingSet : public ZAVCommandBase
{
public:
    RecordingSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook,
                 int protocolType, uint32_t cmdSet)
        : ZAVCommandBase(sender, receiver, io, std::move(hook), protocolType)
    {
        // The byte is written into the packer that the base constructor made, so it can only be
        // set here in the body, after the base is built.
        packer->cmdSet = cmdSet;
    }
    // Keeps the shared pointer, so a test can still read the push's fields long after the dispatch
    // has returned.
    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> push) override { pushes.push_back(push); }

    using ZAVCommandBase::packer;
    using ZAVCommandBase::PackFrame;
    using ZAVCommandBase::Request;
    using ZAVCommandBase::SetExtension;
    using ZAVCommandBase::SetFrameEndpoints;
    using ZAVCommandBase::SetPayloadBytes;
    // Grows in arrival order and is not emptied by the tests, which is why they compare cumulative
    // sizes.
    std::vector<std::shared_ptr<ZAVCmdPacker>> pushes;
};

const ZAVCommandBase::Hook kAlways = [] { return true; };

// The payload is hex text, so "0102" means two bytes. The sender {3, 6} is the module that
// MakeSet's sets talk to, and 4242 is checked again on arrival.
QJsonObject V1Push(int cmdSet, int cmdId, const QJsonArray &receiver, const char *payload = "")
{
    return QJsonObject{{"version", 1},   {"sender", QJsonArray{3, 6}}, {"receiver", receiver},
                       {"seq", 4242},     {"cmd_set", cmdSet},         {"cmd_id", cmdId},
                       {"ack", false},    {"ack_type", 0},             {"payload", payload}};
}

class CommandBase : public SimLink
{
protected:
    // The test command set has no handler in the simulator: from now on it answers every request
    // not taken by an earlier rule with its default reply (return code 0, nothing more).
    void AnswerAll() { sim.Rule(QJsonObject{{"cmd_set", 0x07}, {"ack", false}}); }

    // Protocol type 2 yields version 1 frames and type 4 yields version 3 frames; the expected
    // frames below rely on this pairing.
    std::unique_ptr<RecordingSet> MakeSet(int protocolType = 2, uint32_t cmdSet = 0x07,
                                          ZAVCommandBase::Hook hook = kAlways)
    {
        return std::make_unique<RecordingSet>(MODULE_ID(10, 1), MODULE_ID(3, 6), io, std::move(hook), protocolType,
                                              cmdSet);
    }
};

TEST_F(CommandBase, RequestSendersBuildTheirFrames)
{
    AnswerAll();
    auto set = MakeSet();
    int acks = 0;
    const ZAVCommandBase::Handler onAck = [&](const ZAVCommand &) { ++acks; };

    // Read before the first send, because each request takes the next number: the frames are then
    // expected to carry seq, seq + 1 and so on up to seq + 4.
    const uint16_t seq = PeekNextSequence();
    set->SetPayloadBytes("\x01\x02", 2);
    set->SendRequest(0x21, onAck, nullptr, 5, 800, false);
    set->SendRequestWithData(0x22, std::vector<char>{'\x0a', '\x0b', '\x0c'}, onAck, nullptr, 5, 800);
    // An empty vector must give a frame with an empty payload, and not repeat the 0a0b0c of the
    // request before it.
    set->SendRequestWithData(0x23, std::vector<char>(), onAck, nullptr, 5, 800);
    // The one sender here whose frame is expected with 1 as its last value, where the others have
    // 2.
    set->SendRequestKind1(0x24, onAck, nullptr, 5, 800);
    set->SendRequest(0x25, onAck, nullptr, 5, 800, true);

    const QList<QJsonObject> rx = Requests(5);
    ASSERT_EQ(rx.size(), 5);
    const QJsonArray host{10, 1}, module{3, 6};
    ExpectFrame(rx[0], 1, host, module, 0x07, 0x21, "0102", false, 2);
    ExpectFrame(rx[1], 1, host, module, 0x07, 0x22, "0a0b0c", false, 2);
    ExpectFrame(rx[2], 1, host, module, 0x07, 0x23, "", false, 2);
    ExpectFrame(rx[3], 1, host, module, 0x07, 0x24, "", false, 1);
    ExpectFrame(rx[4], 1, host, module, 0x07, 0x25, "", false, 2);
    // The cast keeps the comparison right when the 16-bit number wraps: with seq 65535, frame 1 is
    // expected to carry 0.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rx[i].value("seq").toInt(), static_cast<uint16_t>(seq + i)) << i;
    // The simulator answers each with its default reply; every one reaches its ack handler.
    EXPECT_TRUE(zavtest::WaitFor([&] { return acks == 5; }));
}

TEST_F(CommandBase, UnfiledSendersAndAcks)
{
    AnswerAll();
    auto set = MakeSet();
    const uint16_t seq = PeekNextSequence();
    set->SetPayloadBytes("\x05", 1);
    set->SendRequestNoCallback(0x31);
    set->SendNoAck(0x32);
    // A null pointer with length 0 is how a test states that the next frame has no payload.
    set->SetPayloadBytes(nullptr, 0);
    set->SendAck(1234, 0x81);
    // The sequence number does not fit 16 bits; 70000 goes out as 70000 - 65536 = 4464.
    set->SendAckWithData(70000, 0x82, std::vector<char>{'\x7f'});
    set->SetPayloadBytes(nullptr, 0);
    set->SendRequest(0x33, nullptr, nullptr, 0, 800, false);

    const QList<QJsonObject> rx = Requests(5);
    ASSERT_EQ(rx.size(), 5);
    const QJsonArray host{10, 1}, module{3, 6};
    ExpectFrame(rx[0], 1, host, module, 0x07, 0x31, "05", false, 2);
    EXPECT_EQ(rx[0].value("seq").toInt(), seq);
    // The payload went with the frame it was given for.
    ExpectFrame(rx[1], 1, host, module, 0x07, 0x32, "", false, 0);
    EXPECT_EQ(rx[1].value("seq").toInt(), static_cast<uint16_t>(seq + 1));
    ExpectFrame(rx[2], 1, host, module, 0x07, 0x81, "", true, 0);
    EXPECT_EQ(rx[2].value("seq").toInt(), 1234);
    ExpectFrame(rx[3], 1, host, module, 0x07, 0x82, "7f", true, 0);
    EXPECT_EQ(rx[3].value("seq").toInt(), 70000 & 0xFFFF);
    // A request after the acks takes a fresh number, not the ack's.
    ExpectFrame(rx[4], 1, host, module, 0x07, 0x33, "", false, 2);
    EXPECT_EQ(rx[4].value("seq").toInt(), static_cast<uint16_t>(seq + 2));

    // The default answer to the unfiled request answers no pending request: it comes back as a
    // push of this command set, addressed to the host.
    EXPECT_TRUE(zavtest::WaitFor([&] {
        // Searches the whole list, since the reply's position among the pushes is not assumed.
        for (const auto &p : set->pushes)
            if (p->cmdId == 0x31)
                return true;
        return false;
    }));
}

TEST_F(CommandBase, V3SetSendsItsExtensionWithTheAck)
{
    // No AnswerAll here: its rule matches command set 0x07, while this set uses 0x00 and the
    // request has no handlers waiting for a reply.
    auto set = MakeSet(4, 0x00);
    set->SendAckEx(555, 0x47, 9);
    set->SendRequest(0x48, nullptr, nullptr, 0, 800, false);
    const QList<QJsonObject> rx = Requests(2);
    ASSERT_EQ(rx.size(), 2);
    ExpectFrame(rx[0], 3, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, 0x47, "", true, 0);
    EXPECT_EQ(rx[0].value("seq").toInt(), 555);
    EXPECT_EQ(rx[0].value("receiver_ext").toInt(), 9);
    EXPECT_EQ(rx[0].value("sender_ext").toInt(), 0);
    ExpectFrame(rx[1], 3, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, 0x48, "", false, 2);
    // The 9 given to SendAckEx belonged to that ack alone; the following request is back at
    // extension 0.
    EXPECT_EQ(rx[1].value("receiver_ext").toInt(), 0);
}

// Whatever one frame was given (payload, extension, other endpoints), the next sender builds its
// frame from the set's own values and its own method's: each row sends something, then a
// request without payload, which must reach the module as such.
TEST_F(CommandBase, EverySenderStartsFromTheSetsOwnValues)
{
    AnswerAll();
    struct Case
    {
        const char *name;
        int protocolType;
        std::function<void(RecordingSet &)> before;
        // How many frames the step before makes the simulator receive. It is 0 for the frame that
        // is refused, since nothing of it reaches the link.
        int framesBefore;
    };
    // One byte above the limit, the smallest payload that cannot be framed.
    const std::vector<char> tooLong(ZAVV1CmdPacker::kMaxPayload + 1, '\x11');
    const Case cases[] = {
        {"an unfiled request with a payload", 2,
         [](RecordingSet &s) {
             s.SetPayloadBytes("\x05\x06", 2);
             s.SendRequestNoCallback(0x31);
         },
         1},
        {"an ack with data", 2, [](RecordingSet &s) { s.SendAckWithData(77, 0x82, {'\x7f'}); }, 1},
        {"a request with data", 2,
         [](RecordingSet &s) { s.SendRequestWithData(0x22, {'\x0a', '\x0b'}, nullptr, nullptr, 0, 800); }, 1},
        {"an ack to another module from another host endpoint", 2,
         [](RecordingSet &s) {
             s.SetFrameEndpoints(MODULE_ID(2, 0), MODULE_ID(4, 2));
             s.SetPayloadBytes("\x01", 1);
             s.SendAck(88, 0x81);
         },
         1},
        {"a frame too long to build", 2,
         [&tooLong](RecordingSet &s) {
             // The refused payload has to be dropped as well. Were it kept, the 0x40 frame that
             // follows would inherit it and could not be built either.
             s.SetPayloadBytes(tooLong.data(), tooLong.size());
             s.SendNoAck(0x34);
         },
         0},
        {"a frame packed for a batch", 2,
         [](RecordingSet &s) {
             s.SetPayloadBytes("\x09", 1);
             s.SetFrameEndpoints(MODULE_ID(2, 0), MODULE_ID(4, 2));
             ZAVCommand frame;
             // PackFrame only fills in the frame, and the bytes leave with WriteRawData. A failed
             // ASSERT_TRUE returns from this lambda alone; the missing frame then shows up in the
             // count check of the loop.
             ASSERT_TRUE(s.PackFrame(2, 0x35, 0, frame));
             s.WriteRawData(frame.wireFrame);
         },
         1},
        {"a V3 ack at extension 9", 4,
         [](RecordingSet &s) { s.SendAckEx(99, 0x47, 9); }, 1},
        {"a V3 request at extension 5 with data", 4,
         [](RecordingSet &s) {
             s.SetExtension(5);
             s.SendRequestWithData(0x22, {'\x0c'}, nullptr, nullptr, 0, 800);
         },
         1},
    };
    // Frames received so far over all rows. The first row waits for 0 + 1 + 1 = 2 frames, the
    // second for 2 + 1 + 1 = 4.
    int seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto set = MakeSet(c.protocolType);
        c.before(*set);
        set->SendNoAck(0x40);
        const QList<QJsonObject> rx = Requests(seen + c.framesBefore + 1);
        ASSERT_EQ(rx.size(), seen + c.framesBefore + 1);
        seen = rx.size();
        const int version = c.protocolType == 4 ? 3 : 1;
        ExpectFrame(rx.last(), version, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x07, 0x40, "", false, 0);
        // The extension is checked on version 3 frames only.
        if (version == 3) {
            EXPECT_EQ(rx.last().value("receiver_ext").toInt(), 0);
        }
    }
}

TEST_F(CommandBase, SetReceiverAndSenderAddressLaterFrames)
{
    auto set = MakeSet();
    // Unlike SetFrameEndpoints, which holds for one frame, these two change the set's own
    // addresses.
    set->SetReceiver(MODULE_ID(4, 2));
    set->SetSender(MODULE_ID(2, 0));
    set->SendNoAck(0x40);
    const QList<QJsonObject> rx = Requests(1);
    ASSERT_EQ(rx.size(), 1);
    ExpectFrame(rx[0], 1, QJsonArray{2, 0}, QJsonArray{4, 2}, 0x07, 0x40, "", false, 0);
}

TEST_F(CommandBase, RawBytesGoOutUnframed)
{
    auto set = MakeSet();
    set->WriteRawData(QByteArray("\x01\x02\x03", 3));
    // The simulator's byte counter shows that the three bytes arrived, and the empty frame list
    // below that they were not taken for a frame.
    EXPECT_TRUE(zavtest::WaitFor([&] {
        return sim.Command(QJsonObject{{"cmd", "stats"}}).value("bytes_in").toInt() == 3;
    }));
    EXPECT_EQ(sim.ReceivedCount(), 0);
}

TEST_F(CommandBase, PushesReachOnlyTheSetTheyAreFor)
{
    // v1 and v3 differ only in protocol, v1 and other only in the command set byte, so each pair
    // isolates one of the two filters.
    auto v1 = MakeSet(2, 0x07);
    auto v3 = MakeSet(4, 0x07);
    auto other = MakeSet(2, 0x08);
    // Frames reach the sets in the order they arrive, so once a marker push has reached its own
    // set every frame before it has been offered to all of them.
    auto marker = MakeSet(2, 0x09);

    struct Case
    {
        const char *name;
        QJsonObject frame;
        size_t v1, v3, other;    // pushes each set holds afterwards
    };
    QJsonObject v3Push = V1Push(0x07, 0x50, QJsonArray{10, 3}, "aa");
    v3Push["version"] = 3;
    const Case cases[] = {
        {"host of another index", V1Push(0x07, 0x51, QJsonArray{10, 3}, "0102"), 1, 0, 0},
        {"the app's device type", V1Push(0x07, 0x52, QJsonArray{2, 0}), 2, 0, 0},
        {"addressed to a camera", V1Push(0x07, 0x53, QJsonArray{1, 0}), 2, 0, 0},
        {"another command set", V1Push(0x08, 0x54, QJsonArray{10, 1}), 2, 0, 1},
        {"a V3 frame", v3Push, 2, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sending waits for the simulator, so pushes may already arrive meanwhile.
        const size_t markers = marker->pushes.size() + 1;
        // The marker count was read before this call; read afterwards, it could already include
        // the new marker and the wait would never end.
        sim.Send(c.frame);
        sim.Send(V1Push(0x09, 0x99, QJsonArray{10, 1}));
        ASSERT_TRUE(zavtest::WaitFor([&] { return marker->pushes.size() == markers; }));
        EXPECT_EQ(v1->pushes.size(), c.v1);
        EXPECT_EQ(v3->pushes.size(), c.v3);
        EXPECT_EQ(other->pushes.size(), c.other);
    }
    ASSERT_EQ(v1->pushes.size(), 2u);
    EXPECT_EQ(v1->pushes[0]->cmdId, 0x51);
    // The push keeps the address the frame carried, index 3, although the set itself is the host
    // at index 1.
    EXPECT_EQ(v1->pushes[0]->receiver.index, 3u);
    EXPECT_EQ(v1->pushes[0]->sender.type, 3u);
    EXPECT_EQ(v1->pushes[0]->seqNumber, 4242u);
    EXPECT_EQ(v1->pushes[0]->payload, (std::vector<uint8_t>{1, 2}));
    ASSERT_EQ(v3->pushes.size(), 1u);
    EXPECT_EQ(v3->pushes[0]->ProtocolType(), 4);
}

TEST_F(CommandBase, HookGatesBothHandlers)
{
    // Captured by reference, so setting it to true later opens the hook of the set that already
    // exists.
    bool open = false;
    auto set = MakeSet(2, 0x07, [&] { return open; });
    int acks = 0, timeouts = 0;
    const ZAVCommandBase::Handler onAck = [&](const ZAVCommand &) { ++acks; };
    const ZAVCommandBase::Handler onTimeout = [&](const ZAVCommand &) { ++timeouts; };

    // Has to precede AnswerAll, because an earlier rule wins: otherwise 0x61 would get the default
    // reply and its time-out could not be observed.
    sim.Rule(QJsonObject{{"cmd_id", 0x61}}, QJsonObject{{"reply", QJsonValue::Null}});
    AnswerAll();
    // Answered, but the hook says no: nothing runs.
    set->SendRequest(0x60, onAck, onTimeout, 0, 100, false);
    ASSERT_EQ(Requests(1).size(), 1);
    // Makes sure the reply to 0x60 has really been sent; without this the closed hook could pass
    // merely because nothing had come back yet.
    ASSERT_TRUE(zavtest::WaitFor([&] { return sim.Command(QJsonObject{{"cmd", "stats"}}).value("sent").toInt() == 1; }));
    RunOut(0, 100);
    // Unanswered, the hook says no: the time-out does not run either.
    set->SendRequest(0x61, onAck, onTimeout, 0, 100, false);
    RunOut(0, 100);
    EXPECT_EQ(acks, 0);
    EXPECT_EQ(timeouts, 0);

    open = true;
    set->SendRequest(0x61, onAck, onTimeout, 0, 100, false);
    EXPECT_TRUE(AdvanceUntil([&] { return timeouts == 1; }, 1000, 50));
    EXPECT_EQ(acks, 0);
}

TEST_F(CommandBase, RequestToAClosedLinkTimesOutOnce)
{
    auto set = MakeSet();
    io->Close();
    int acks = 0, timeouts = 0;
    set->SendRequest(0x62, [&](const ZAVCommand &) { ++acks; }, [&](const ZAVCommand &) { ++timeouts; }, 5, 800,
                     false);
    EXPECT_TRUE(zavtest::WaitFor([&] { return timeouts == 1; }));
    // Lets the time of the five tries go by, to show that no second time-out follows the first.
    RunOut(5, 800);
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(acks, 0);
    EXPECT_EQ(sim.ReceivedCount(), 0);
}

TEST_F(CommandBase, FrameTooLongIsRefusedAsAFailure)
{
    AnswerAll();
    auto set = MakeSet();
    auto tally = std::make_shared<cmdtest::Tally>();
    std::vector<char> big(ZAVV1CmdPacker::kMaxPayload + 1, '\x11');
    set->SetPayloadBytes(big.data(), big.size());
    // The 1 is the size of the return code ahead of the uint8_t record.
    set->Request<uint8_t>(0x63, 1, cmdtest::Counting<uint8_t>(tally), 5, 800);
    Settle(tally);
    EXPECT_EQ(tally->failures, 1) << tally->Describe();
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    // No reply exists to take a code from, so the failure arrives with code 0 and no record.
    EXPECT_EQ(tally->code, 0);
    EXPECT_FALSE(tally->hasRecord);

    // The largest payload the length field holds still goes out.
    big.pop_back();
    set->SetPayloadBytes(big.data(), big.size());
    auto fits = std::make_shared<cmdtest::Tally>();
    set->Request<uint8_t>(0x63, 1, cmdtest::Counting<uint8_t>(fits), 5, 800);
    Settle(fits);
    EXPECT_EQ(fits->successes, 1) << fits->Describe();
    // Exactly one frame in total: the one that fits. The refused one left no trace on the link.
    ASSERT_EQ(sim.ReceivedCount(), 1);
    EXPECT_EQ(sim.Received()[0].value("payload").toString().size(), 2 * ZAVV1CmdPacker::kMaxPayload);
}

TEST_F(CommandBase, PendingRequestOutlivesItsSet)
{
    auto set = MakeSet();
    auto tally = std::make_shared<cmdtest::Tally>();
    // The delay leaves time to destroy the set before the reply comes, yet stays within the 800 ms
    // time-out. The payload 0009 is code 00 followed by record 09.
    sim.Rule(QJsonObject{{"cmd_id", 0x64}}, QJsonObject{{"delay_ms", 200}, {"reply", QJsonObject{{"payload", "0009"}}}});
    set->Request<uint8_t>(0x64, 1, cmdtest::Counting<uint8_t>(tally), 5, 800);
    set.reset();
    Settle(tally);
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
    EXPECT_EQ(tally->Total(), 1);
    EXPECT_EQ(tally->record.toHex(), QByteArray("09"));
}

TEST(CommandBaseAlone, UnknownProtocolTypeFramesAsV1)
{
    // Type 7 is neither 2 nor 4 and falls back to 2. The null link is enough because nothing is
    // sent.
    RecordingSet set(MODULE_ID(10, 1), MODULE_ID(3, 6), nullptr, kAlways, 7, 0x07);
    EXPECT_EQ(set.packer->ProtocolType(), 2);
}

} // namespace
