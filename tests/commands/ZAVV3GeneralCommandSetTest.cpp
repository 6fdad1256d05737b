// The V3 general command set end to end: the real serial transport and request/reply engine on a
// pseudo-terminal, the device simulator (devsim_v3general.py) on its far side. Requests are read
// back as the simulator parsed them; the acknowledgements the host writes are compared byte for
// byte with frames built by the reference codec (zavframes.py).
#include "SerialIo.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVTestUtil.h"
#include "ZAVV3GeneralCommandSet.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <vector>

namespace {

// Each endpoint is held twice, as the MODULE_ID the set is built with and as the JSON pair the
// simulator reports, so the two forms must be changed together. Hex strings further down spell
// them out too: module 3, 6 and host 10, 1 open a status record as 03060a01.
const MODULE_ID kHost(10, 1);
const MODULE_ID kModule(3, 6);
const QJsonArray kHostJson{10, 1};
const QJsonArray kModuleJson{3, 6};

QByteArray Hex(const std::vector<char> &bytes)
{
    // toHex writes lower-case digits, so the expected strings must be lower-case as well. An empty
    // vector gives an empty string.
    return QByteArray(bytes.data(), static_cast<int>(bytes.size())).toHex();
}

// The wire bytes of a frame as the reference codec builds them.
QByteArray ReferenceFrame(const QJsonObject &fields)
{
    QByteArray out, err;
    // The fields travel as one compact JSON argument and the frame comes back as text on standard
    // output, where trimmed() removes the line end that would spoil a comparison. A failing script
    // is recorded with its error output but does not stop the test, so the caller's comparison
    // still runs on whatever was printed.
    const int rc = zavtest::RunPython(QStringLiteral("devsim/zavframes.py"),
                                      {QStringLiteral("pack"),
                                       QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact))},
                                      &out, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return out.trimmed();
}

// A push of the simulated module to the host.
QJsonObject Push(int cmdId, int senderExt, int seq, const QByteArray &payloadHex,
                 const QJsonArray &receiver = kHostJson)
{
    // The sender is fixed to the module, and sender_ext is the extension that the set later
    // reports and answers at. The caller picks seq, so an ack can be matched to its push by
    // number, as with 4242 in the register ack test.
    return QJsonObject{{"version", 3},   {"sender", kModuleJson}, {"receiver", receiver}, {"sender_ext", senderExt},
                       {"seq", seq},     {"cmd_set", 0},          {"cmd_id", cmdId},      {"ack", false},
                       {"ack_type", 0},  {"payload", QString::fromLatin1(payloadHex)}};
}

// How one request ended.
template <typename T>
struct Outcome
{
    // Endings are counted rather than flagged, so a callback that has run twice by the time of the
    // check shows up as 2. The record starts value-initialised and changes on success only.
    int successes = 0;
    int failures = 0;
    int timeouts = 0;
    T record{};
    int Total() const { return successes + failures + timeouts; }
};

template <typename T>
Callbacks<T> Into(const std::shared_ptr<Outcome<T>> &out)
{
    // Each callback holds its own share of the outcome, so one that runs after the test block has
    // ended still writes to live memory. Failure drops its code and record, because these tests
    // only need to know that it happened.
    Callbacks<T> c;
    c.success = [out](const T &r) {
        ++out->successes;
        out->record = r;
    };
    c.failure = [out](int, const T *) { ++out->failures; };
    c.timeout = [out] { ++out->timeouts; };
    return c;
}

// Each test gets its own simulator process, io and command set. Tests call the set, take the
// resulting frames in order with NextFrame, and wait for the callbacks with WaitEnded; unasked
// frames go the other way through sim.Send.
class V3GeneralSet : public ::testing::Test
{
protected:
    // The manual clock is installed before the io is created, and the simulator is started before
    // the io opens its pseudo-terminal path. A failed ASSERT returns from here, gtest skips the
    // test body, and TearDown then meets members that were never created.
    void SetUp() override
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        // Time stands still: nothing is resent or timed out behind the test's back.
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start({QStringLiteral("--handlers"), QStringLiteral("v3general")}))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
        set = std::make_unique<ZAVV3GeneralCommandSet>(kHost, kModule, io, [] { return true; });
    }

    // Teardown runs backwards: the set goes while its io is still open, the io closes while the
    // simulator still holds the far end, and the clock is taken out last so the next test does not
    // inherit it. The check on io covers a SetUp that stopped when the simulator failed to start.
    void TearDown() override
    {
        set.reset();
        if (io)
            io->Close();
        io.reset();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    // The next frame the simulator receives after those already seen.
    QJsonObject NextFrame()
    {
        // Frames are handed out strictly in arrival order. With seen at 2 this waits for a third
        // frame, returns index 2 and leaves seen at 3. Every frame a test causes must therefore be
        // taken before the one it wants to inspect, or it gets an older one.
        const int want = seen + 1;
        EXPECT_TRUE(sim.WaitForReceived(want)) << "no frame " << want;
        // On a time-out seen stays where it was and the caller gets an empty object. That also
        // keeps at() from being called beyond the end of the list.
        if (sim.ReceivedCount() < want)
            return QJsonObject();
        return sim.Received().at(seen++);
    }

    // A request as the simulator saw it: V3, from the host to the module at that extension.
    void ExpectRequest(const QJsonObject &frame, int cmdId, int extension, const QByteArray &payloadHex)
    {
        // A key missing from a QJsonObject reads as 0, so the checks against zero would pass on
        // the empty object NextFrame returns after a time-out. The version and endpoint checks are
        // the ones that fail then.
        EXPECT_EQ(frame.value("version").toInt(), 3);
        EXPECT_EQ(frame.value("sender").toArray(), kHostJson);
        EXPECT_EQ(frame.value("receiver").toArray(), kModuleJson);
        EXPECT_EQ(frame.value("sender_ext").toInt(), 0);
        EXPECT_EQ(frame.value("receiver_ext").toInt(), extension) << "cmd " << cmdId;
        EXPECT_EQ(frame.value("cmd_set").toInt(), 0);
        EXPECT_EQ(frame.value("cmd_id").toInt(), cmdId);
        EXPECT_EQ(frame.value("payload").toString().toLatin1(), payloadHex) << "cmd " << cmdId;
        EXPECT_FALSE(frame.value("ack").toBool());
        EXPECT_EQ(frame.value("ack_type").toInt(), 2);
    }

    template <typename T>
    void WaitEnded(const std::shared_ptr<Outcome<T>> &out)
    {
        // Any ending stops the wait, so a refusal is reported at once as zero successes instead of
        // using up the whole waiting time.
        EXPECT_TRUE(zavtest::WaitFor([&] { return out->Total() > 0; }));
        EXPECT_EQ(out->successes, 1);
    }

    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    std::shared_ptr<ZAVCmdIo> io;
    std::unique_ptr<ZAVV3GeneralCommandSet> set;
    // gtest builds a new fixture object for each test, so this starts at 0 together with the new
    // simulator's list of received frames.
    int seen = 0;
};

TEST_F(V3GeneralSet, RequestsGoToTheReceiverExtensionAndTheirRepliesAreTyped)
{
    {
        auto out = std::make_shared<Outcome<tagDEVICE_VERSION_INFO>>();
        // The first argument is the extension. The simulator works it into its answer, here the
        // final 2 of the hardware id and of both version numbers, so a request that reached
        // another extension would show in the record as well as in the header.
        set->GetDeviceVersion(2, Into(out), 3, 500);
        ExpectRequest(NextFrame(), 0x01, 2, "");
        WaitEnded(out);
        EXPECT_EQ(out->record.HardwareId(), QStringLiteral("V3-0306-2"));
        EXPECT_EQ(out->record.loaderVersion.Value(), 0x01000002u);
        EXPECT_EQ(out->record.appVersion.Value(), 0x02000002u);
    }
    // One row per method that hands back raw bytes. The upgrade replies consist of command and
    // extension, 8503 for 0x85 at 3, while the file replies repeat the first payload byte after
    // 6f6b. Each row thus has its own reply and cannot pass on another row's.
    struct RawCase
    {
        const char *name;
        // The wrapped lambda hides the methods' different parameter lists behind one callback
        // argument. It captures by reference, so start, enter and negotiate have to outlive the
        // table.
        std::function<void(const Callbacks<std::vector<char>> &)> call;
        int cmdId;
        int extension;
        QByteArray payload;
        QByteArray reply;
    };
    // Every byte gets a different value, so swapped or shifted bytes would show in the payload. In
    // negotiate below only index 11 is set, which puts ee at the end of a 12-byte payload and
    // proves that the whole record is sent.
    tagSTART_UPGRADE start{};
    for (int i = 0; i < 16; ++i)
        start.bytes[i] = static_cast<uint8_t>(i);
    tagENTER_UPGRADE enter{};
    enter.bytes[0] = 5;
    tagNEGOTIATE_UPGRADE_INFO negotiate{};
    negotiate.bytes[11] = 0xEE;
    const std::vector<RawCase> raw = {
        {"StartUpgrade", [&](auto cb) { set->StartUpgrade(3, start, cb, 15, 2000); }, 0x85, 3,
         "000102030405060708090a0b0c0d0e0f", "8503"},
        {"EnterUpgrade", [&](auto cb) { set->EnterUpgrade(4, enter, cb, 15, 2000); }, 0x83, 4, "05", "8304"},
        {"NegotiateUpgradeInfo", [&](auto cb) { set->NegotiateUpgradeInfo(5, negotiate, cb, 15, 2000); }, 0x84, 5,
         "0000000000000000000000ee", "8405"},
        {"DoRequestSendFile", [&](auto cb) { set->DoRequestSendFile(12, {'\x08', 'a'}, cb); }, 0x2A, 12, "0861",
         "6f6b08"},
        {"DoRequestFileList", [&](auto cb) { set->DoRequestFileList(13, {'\x06', '/'}, cb); }, 0x2A, 13, "062f",
         "6f6b06"},
        {"DoRequestStopSend", [&](auto cb) { set->DoRequestStopSend(14, {'\x09', '\x01', 0, 0, 0}, cb); }, 0x2A, 14,
         "0901000000", "6f6b09"},
    };
    for (const RawCase &c : raw) {
        SCOPED_TRACE(c.name);
        auto out = std::make_shared<Outcome<std::vector<char>>>();
        c.call(Into(out));
        // The frame is taken and the request ended before the next row runs, which keeps NextFrame
        // in step with the table.
        ExpectRequest(NextFrame(), c.cmdId, c.extension, c.payload);
        WaitEnded(out);
        EXPECT_EQ(Hex(out->record), c.reply);
    }
    {
        auto out = std::make_shared<Outcome<int>>();
        set->DoSendUpgradeCtrlCmd(6, 4, Into(out));
        ExpectRequest(NextFrame(), 0x41, 6, "04");
        WaitEnded(out);
        // The record already holds 0 before the reply, so the evidence that an answer came is the
        // single success counted by WaitEnded.
        EXPECT_EQ(out->record, 0);
    }
    {
        auto out = std::make_shared<Outcome<tagLOG_EXPORT_START_ACK_COMMON>>();
        set->LogExportStartCommon(7, tagLOG_EXPORT_START_COMMON(), Into(out), 10, 2000);
        ExpectRequest(NextFrame(), 0xEA, 7, "0a0101");
        WaitEnded(out);
        EXPECT_EQ(out->record.ExportPath(), QStringLiteral("/log/export_7.tar"));
    }
    {
        auto out = std::make_shared<Outcome<tagRequestCFGCmdAck2>>();
        // Value initialisation zeroes what is not set below. The nine bytes on the wire are kind
        // as 04, four zero bytes, then value2 as ffffffff.
        tagGET_FIRM_PACK_VERSION_INFO request{};
        request.kind = 4;
        request.value2 = 0xFFFFFFFFu;
        set->GetFirmPackVersionInfo(8, request, Into(out), 5, 800);
        ExpectRequest(NextFrame(), 0x4F, 8, "0400000000ffffffff");
        WaitEnded(out);
        tagVERSION version;
        // The version is read only if PackageVersion reports success, hence the ASSERT before the
        // text is compared.
        ASSERT_TRUE(out->record.PackageVersion(version));
        EXPECT_EQ(version.text, QStringLiteral("01.02.0308"));
    }
    {
        auto out = std::make_shared<Outcome<tagFILE_TRANSFER_PARAM>>();
        // The file methods share command 0x2A and differ in the first payload byte. This one puts
        // 01 before the caller's aabb, data transfer puts 02, the check 03 and a lost-list block
        // 04. The DoRequest calls for sending, listing and stopping in the table above add
        // nothing: their callers supply 08, 06 or 09 themselves.
        set->DoRequestReceiveFile(9, {'\xaa', '\xbb'}, Into(out), 5, 800);
        ExpectRequest(NextFrame(), 0x2A, 9, "01aabb");
        WaitEnded(out);
        EXPECT_EQ(out->record.blockSize.Value(), 1000);
        EXPECT_EQ(out->record.windowSize.Value(), 8);
        EXPECT_TRUE(out->record.ChecksMd5());
    }
    {
        auto out = std::make_shared<Outcome<uint32_t>>();
        set->DoFileDataTransfer(10, {'\x01', '\x02', '\x03'}, Into(out));
        ExpectRequest(NextFrame(), 0x2A, 10, "02010203");
        WaitEnded(out);
        EXPECT_EQ(out->record, 3u);
    }
    {
        auto out = std::make_shared<Outcome<int>>();
        set->DoFileCheck(11, std::vector<char>(16, '\x11'), Into(out));
        ExpectRequest(NextFrame(), 0x2A, 11, "03" + QByteArray(16, '\x11').toHex());
        WaitEnded(out);
    }
    // A lost-list block is written once and waits for nothing.
    set->SendFileDataByLostList(15, {'\x07', '\x07'});
    ExpectRequest(NextFrame(), 0x2A, 15, "040707");
}

// A frame carries only what its own method gives: whatever went before (an ack at another
// extension, a request at one, an ack from another host endpoint, a batch), the ping that follows
// is exactly the reference codec's frame from the host to the module at extension 0.
TEST_F(V3GeneralSet, PingCarriesOnlyItsOwnValuesWhateverWasSentBefore)
{
    std::vector<std::shared_ptr<ZAVCmdPacker>> registers;
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushV3TransferRegister,
                     [&](std::shared_ptr<ZAVCmdPacker> p) { registers.push_back(p); });
    // The before step must write exactly framesBefore frames, which the loop discards so that
    // NextFrame then returns the ping. The ping payloads differ in content and length, two of them
    // empty, so leftover payload bytes would be noticed.
    struct Case
    {
        const char *name;
        std::function<void()> before;
        int framesBefore;
        std::vector<char> ping;
    };
    const std::vector<Case> cases = {
        {"an ack with a payload at extension 9",
         [&] { set->AckGeneralFileTransfer(9, 321, {'\x02', '\x00', '\x10'}); }, 1, {'\x01', '\x02'}},
        {"a request at extension 2",
         [&] {
             auto list = std::make_shared<Outcome<std::vector<char>>>();
             set->DoRequestFileList(2, {'\x06'}, Into(list));
             // Waiting here means the request's reply has been dealt with before the ping is sent,
             // so nothing from it is still on its way.
             WaitEnded(list);
         },
         1, {'\x03'}},
        {"a register ack from another host endpoint at extension 3",
         [&] {
             registers.clear();
             // The push is addressed to 10, 3 instead of the host's 10, 1. Its ack leaves from 10,
             // 3, and the ping that follows must be back at 10, 1.
             sim.Send(Push(0x82, 3, 4243, "", QJsonArray{10, 3}));
             // An ASSERT inside a lambda leaves only the lambda. The loop would carry on without
             // the ack, and the missing frame would be reported by NextFrame.
             ASSERT_TRUE(zavtest::WaitFor([&] { return registers.size() == 1; }));
             set->AckTransferRegister(registers[0]);
         },
         1, {}},
        {"a batch of blocks at extension 4", [&] { set->SendFileDataBatch(4, {{'\x01'}, {'\x02', '\x03'}}); }, 2,
         {'\x0f'}},
        {"the lost-list ack with a payload at extension 6", [&] { set->SendAckLostList(6, {'\x01', '\x02'}); }, 1,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        for (int i = 0; i < c.framesBefore; ++i)
            NextFrame();

        auto ping = std::make_shared<Outcome<std::vector<char>>>();
        set->Ping(c.ping, Into(ping), 3, 500);
        const QJsonObject frame = NextFrame();
        // This guards the frame count of the row: had an earlier frame been left unread, it would
        // turn up here with its own command id.
        ASSERT_EQ(frame.value("cmd_id").toInt(), 0x00);
        const QByteArray payload = QByteArray(c.ping.data(), static_cast<int>(c.ping.size())).toHex();
        // The sequence number is the only field copied from the received frame, since the sender
        // chooses it. All the others are fixed, so comparing the whole frames reveals any header
        // value left over from the step before.
        const QJsonObject expected{{"version", 3},          {"sender", kHostJson},  {"receiver", kModuleJson},
                                   {"sender_ext", 0},       {"receiver_ext", 0},    {"seq", frame.value("seq")},
                                   {"cmd_set", 0},          {"cmd_id", 0x00},       {"ack", false},
                                   {"ack_type", 2},         {"payload", QString::fromLatin1(payload)}};
        EXPECT_EQ(frame.value("frame").toString().toLatin1(), ReferenceFrame(expected));
        WaitEnded(ping);
        // No return code: every byte of the reply is the record.
        EXPECT_EQ(Hex(ping->record), payload);
    }
}

TEST_F(V3GeneralSet, BatchIsOneRawWriteOfOneFramePerBlock)
{
    // The third block is empty on purpose. It still gets a frame of its own, holding just the
    // leading 04.
    set->SendFileDataBatch(4, {{'\x01', '\x02'}, {'\x03'}, {}});
    const QJsonObject first = NextFrame();
    const QJsonObject second = NextFrame();
    const QJsonObject third = NextFrame();
    ExpectRequest(first, 0x2A, 4, "040102");
    ExpectRequest(second, 0x2A, 4, "0403");
    ExpectRequest(third, 0x2A, 4, "04");
    // Each frame drew its own sequence number, in block order.
    const int seq = first.value("seq").toInt();
    // Sequence numbers are 16 bits wide, hence the mask: if the first frame had 0xFFFF, the next
    // two would carry 0 and 1.
    EXPECT_EQ(second.value("seq").toInt(), (seq + 1) & 0xFFFF);
    EXPECT_EQ(third.value("seq").toInt(), (seq + 2) & 0xFFFF);
}

TEST_F(V3GeneralSet, PushesBecomeSignalsOnTheSetsThread)
{
    std::vector<std::vector<char>> statuses;
    std::vector<std::shared_ptr<ZAVCmdPacker>> registers, transfers;
    struct Transfer
    {
        std::vector<char> payload;
        MODULE_ID sender, receiver;
        uint32_t seq;
    };
    std::vector<Transfer> files;
    bool offThread = false;
    // The slots are plain lambdas without a receiver object, so Qt runs them directly on the
    // thread that emits. The current thread is therefore the emitting one, and the |= keeps a
    // single wrong one on record until the check after the wait.
    auto onMain = [&] { offThread |= QThread::currentThread() != QCoreApplication::instance()->thread(); };
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushFirmwareUpgradeStatus, [&](std::vector<char> s) {
        onMain();
        statuses.push_back(s);
    });
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushV3DeviceRegister, [&](std::shared_ptr<ZAVCmdPacker> p) {
        onMain();
        registers.push_back(p);
    });
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushV3TransferRegister,
                     [&](std::shared_ptr<ZAVCmdPacker> p) {
                         onMain();
                         transfers.push_back(p);
                     });
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushGeneralFileTransfer,
                     [&](std::vector<char> payload, MODULE_ID sender, MODULE_ID receiver, uint32_t seq) {
                         onMain();
                         files.push_back({payload, sender, receiver, seq});
                     });
    // The engine hands general-file-transfer frames that answer no request to whoever listens
    // for them; a user of this set connects its dispatch there.
    QObject::connect(io.get(), &ZAVCmdIo::DataTransferArrive, set.get(), &ZAVV3GeneralCommandSet::OnCommandArrival);

    sim.Send(Push(0x42, 5, 100, "aabbcc"));
    sim.Send(Push(0x42, 0, 101, ""));
    sim.Send(Push(0x81, 3, 102, "01"));
    sim.Send(Push(0x82, 9, 103, ""));
    // Addressed to 2, 0 and not to the host, so the receiver in the signal has to come from the
    // frame and not from the set's own endpoints.
    sim.Send(Push(0x2A, 6, 104, "0a0b", QJsonArray{2, 0}));
    ASSERT_TRUE(zavtest::WaitFor(
        [&] { return statuses.size() == 2 && registers.size() == 1 && transfers.size() == 1 && files.size() == 1; }));
    EXPECT_FALSE(offThread);

    // A status record is the sender, the receiver and the extension, one byte for each part,
    // followed by the payload: 03 06, 0a 01, 05, then aabbcc, eight bytes in all. The empty push
    // below leaves just the five leading bytes.
    EXPECT_EQ(QByteArray(statuses[0].data(), 8).toHex(), QByteArray("03060a0105aabbcc"));
    EXPECT_EQ(statuses[1].size(), 5u);
    EXPECT_EQ(QByteArray(statuses[1].data(), 5).toHex(), QByteArray("03060a0100"));

    EXPECT_EQ(registers[0]->cmdId, 0x81);
    EXPECT_EQ(registers[0]->extension, 3);
    EXPECT_EQ(registers[0]->seqNumber, 102u);
    EXPECT_EQ(transfers[0]->extension, 9);

    // A file push hands over its payload without such a prefix. The endpoints are separate
    // arguments, and the extension the push came from is carried in the sender's extension field.
    EXPECT_EQ(Hex(files[0].payload), QByteArray("0a0b"));
    EXPECT_EQ(files[0].sender.type, 3u);
    EXPECT_EQ(files[0].sender.index, 6u);
    EXPECT_EQ(files[0].sender.extension, 6);
    EXPECT_EQ(files[0].receiver, MODULE_ID(2, 0));
    EXPECT_EQ(files[0].seq, 104u);
}

TEST_F(V3GeneralSet, PingAndUnknownPushesAreNeitherSignalledNorAnswered)
{
    // One counter serves all three signals. The closing status push accounts for 1, so any higher
    // total means that one of the three pushes before it was signalled too.
    int signalled = 0;
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushFirmwareUpgradeStatus, [&](std::vector<char>) { ++signalled; });
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushV3DeviceRegister,
                     [&](std::shared_ptr<ZAVCmdPacker>) { ++signalled; });
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushV3TransferRegister,
                     [&](std::shared_ptr<ZAVCmdPacker>) { ++signalled; });
    sim.Send(Push(0x00, 1, 200, "0102"));
    sim.Send(Push(0x47, 1, 201, "010203"));
    sim.Send(Push(0x01, 1, 202, ""));
    // A status push behind them shows that they have been dispatched.
    sim.Send(Push(0x42, 1, 203, ""));
    ASSERT_TRUE(zavtest::WaitFor([&] { return signalled > 0; }));
    EXPECT_EQ(signalled, 1);

    // A request written now queues behind any answer to those pushes: it must be the first and
    // only frame the simulator gets.
    auto out = std::make_shared<Outcome<tagDEVICE_VERSION_INFO>>();
    set->GetDeviceVersion(1, Into(out), 3, 500);
    WaitEnded(out);
    // The request has been answered, so the simulator has already read it and anything written
    // ahead of it. The count is final and needs no further wait; the ASSERT also protects the
    // at(0) below.
    ASSERT_EQ(sim.ReceivedCount(), 1);
    EXPECT_EQ(sim.Received().at(0).value("cmd_id").toInt(), 0x01);
}

// The register acks answer at the extension the push came from, not at the one of the request
// before, and leave from the endpoint the device addressed.
TEST_F(V3GeneralSet, RegisterAcksAnswerAtThePushExtension)
{
    std::vector<std::shared_ptr<ZAVCmdPacker>> pushes;
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushV3DeviceRegister,
                     [&](std::shared_ptr<ZAVCmdPacker> p) { pushes.push_back(p); });
    QObject::connect(set.get(), &ZAVV3GeneralCommandSet::PushV3TransferRegister,
                     [&](std::shared_ptr<ZAVCmdPacker> p) { pushes.push_back(p); });

    // 64-byte device-register ack: result 0, "Pc" NUL-padded to 32 bytes, then the host as the
    // device addressed it (10 * 256 + 3) at 33 and the pusher (3 * 256 + 6) at 41.
    QByteArray registerAck(64, '\0');
    registerAck.replace(1, 2, "Pc");
    // Both endpoints are stored low byte first: 10 * 256 + 3 is 0x0a03, so 03 goes to 33 and 0a to
    // 34. In the same way 0x0306 becomes 06 at 41 and 03 at 42.
    registerAck[33] = 0x03;
    registerAck[34] = 0x0a;
    registerAck[41] = 0x06;
    registerAck[42] = 0x03;

    struct Case
    {
        int cmdId;
        int extension;
        int seq;
        QByteArray ackPayload;
    };
    // The last row pushes from extension 0, where an ack that kept the 7 of the request before it
    // would be exposed. A transfer-register ack is a single zero byte.
    const std::vector<Case> cases = {
        {0x81, 3, 4242, registerAck},
        {0x82, 9, 4243, QByteArray(1, '\0')},
        {0x81, 0, 4244, registerAck},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmdId);
        SCOPED_TRACE(c.extension);
        // A request at another extension first, which the ack must not take over.
        auto version = std::make_shared<Outcome<tagDEVICE_VERSION_INFO>>();
        set->GetDeviceVersion(7, Into(version), 3, 500);
        ExpectRequest(NextFrame(), 0x01, 7, "");
        WaitEnded(version);

        // The list is emptied before the push is sent. Clearing it afterwards could throw away the
        // new push, and without clearing the size would never be 1 again.
        pushes.clear();
        sim.Send(Push(c.cmdId, c.extension, c.seq, "", QJsonArray{10, 3}));
        ASSERT_TRUE(zavtest::WaitFor([&] { return pushes.size() == 1; }));
        if (c.cmdId == 0x81)
            set->AckDeviceRegister(pushes[0]);
        else
            set->AckTransferRegister(pushes[0]);

        const QJsonObject ack = NextFrame();
        // The ack turns the push around: its sender is the endpoint the device addressed, its
        // receiver the module at the pushing extension, and it repeats the push's number. The
        // simulator's own sender_ext moves to receiver_ext.
        const QJsonObject expected{{"version", 3},
                                   {"sender", QJsonArray{10, 3}},
                                   {"receiver", kModuleJson},
                                   {"sender_ext", 0},
                                   {"receiver_ext", c.extension},
                                   {"seq", c.seq},
                                   {"cmd_set", 0},
                                   {"cmd_id", c.cmdId},
                                   {"ack", true},
                                   {"ack_type", 0},
                                   {"payload", QString::fromLatin1(c.ackPayload.toHex())}};
        EXPECT_EQ(ack.value("frame").toString().toLatin1(), ReferenceFrame(expected));

        // The set's own endpoints are back: the next request leaves from the host to the module.
        auto after = std::make_shared<Outcome<tagDEVICE_VERSION_INFO>>();
        set->GetDeviceVersion(1, Into(after), 3, 500);
        ExpectRequest(NextFrame(), 0x01, 1, "");
        WaitEnded(after);
    }
}

TEST_F(V3GeneralSet, DownloaderAcksCarryTheirVectorAndNumber)
{
    set->AckFileReceiveReq(3, 777, {'\x08', '\x01'});
    set->AckGeneralFileTransfer(5, 778, {'\x02', '\x00', '\x10'});
    // This ack takes no sequence number and is expected to carry 0. Its bytes go out as given,
    // without the leading 04 that a lost-list data block gets.
    set->SendAckLostList(6, {'\x01', '\x02'});
    struct Expect
    {
        int extension;
        int seq;
        const char *payload;
    };
    for (const Expect &e : {Expect{3, 777, "0801"}, Expect{5, 778, "020010"}, Expect{6, 0, "0102"}}) {
        const QJsonObject frame = NextFrame();
        const QJsonObject expected{{"version", 3},          {"sender", kHostJson}, {"receiver", kModuleJson},
                                   {"sender_ext", 0},       {"receiver_ext", e.extension},
                                   {"seq", e.seq},          {"cmd_set", 0},        {"cmd_id", 0x2A},
                                   {"ack", true},           {"ack_type", 0},       {"payload", e.payload}};
        EXPECT_EQ(frame.value("frame").toString().toLatin1(), ReferenceFrame(expected)) << e.payload;
    }
}

// A listener on another thread, connected by signature text: the arguments are copied into the
// queued call, which finds each type by its registered name.
class PushListener : public QObject
{
    Q_OBJECT
public slots:
    void OnStatus(std::vector<char> status)
    {
        // The slots run on the worker while the test polls Done from its own thread, so every
        // access to the fields goes through this mutex.
        std::lock_guard<std::mutex> lock(m);
        this->status = status;
        statusThread = QThread::currentThread();
    }
    void OnFile(std::vector<char> payload, MODULE_ID sender, MODULE_ID, uint32_t seq)
    {
        std::lock_guard<std::mutex> lock(m);
        filePayload = payload;
        fileSender = sender;
        fileSeq = seq;
        fileThread = QThread::currentThread();
    }
    void OnRegister(std::shared_ptr<ZAVCmdPacker> packer)
    {
        std::lock_guard<std::mutex> lock(m);
        registerPush = packer;
    }

public:
    bool Done()
    {
        std::lock_guard<std::mutex> lock(m);
        // Each kind of push needs a mark that stays unset until it arrives. A status record has
        // its five leading bytes even for an empty push, whereas a file payload could be empty, so
        // there the recorded thread serves as the mark.
        return !status.empty() && fileThread && registerPush;
    }
    std::mutex m;
    std::vector<char> status;
    QThread *statusThread = nullptr;
    std::vector<char> filePayload;
    MODULE_ID fileSender;
    uint32_t fileSeq = 0;
    QThread *fileThread = nullptr;
    std::shared_ptr<ZAVCmdPacker> registerPush;
};

TEST_F(V3GeneralSet, SignalsCrossThreadsByTheirSignatureText)
{
    QThread worker;
    PushListener listener;
    // Qt compares the emitting thread with the receiver's at each emission. Because the listener
    // now lives on the worker, the signals are queued to that thread's event loop instead of being
    // called directly.
    listener.moveToThread(&worker);
    worker.start();
    // Connections by text are matched at run time, and a signature that does not fit makes connect
    // return false instead of failing to compile. That is why each result is asserted.
    ASSERT_TRUE(QObject::connect(set.get(), SIGNAL(PushFirmwareUpgradeStatus(std::vector<char>)), &listener,
                                 SLOT(OnStatus(std::vector<char>))));
    ASSERT_TRUE(QObject::connect(set.get(),
                                 SIGNAL(PushGeneralFileTransfer(std::vector<char>, MODULE_ID, MODULE_ID, uint32_t)),
                                 &listener, SLOT(OnFile(std::vector<char>, MODULE_ID, MODULE_ID, uint32_t))));
    ASSERT_TRUE(QObject::connect(set.get(), SIGNAL(PushV3DeviceRegister(std::shared_ptr<ZAVCmdPacker>)), &listener,
                                 SLOT(OnRegister(std::shared_ptr<ZAVCmdPacker>))));
    QObject::connect(io.get(), &ZAVCmdIo::DataTransferArrive, set.get(), &ZAVV3GeneralCommandSet::OnCommandArrival);

    sim.Send(Push(0x42, 2, 300, "5a"));
    sim.Send(Push(0x2A, 4, 301, "0c0d"));
    sim.Send(Push(0x81, 1, 302, ""));
    // EXPECT and not ASSERT, so that the worker is still stopped below when the wait fails.
    // Destroying a QThread that is running aborts the program.
    EXPECT_TRUE(zavtest::WaitFor([&] { return listener.Done(); }));
    worker.quit();
    // Once the worker has finished, no slot can run any more, and the listener can be read and
    // destroyed on this thread.
    worker.wait();

    std::lock_guard<std::mutex> lock(listener.m);
    EXPECT_EQ(listener.statusThread, &worker);
    EXPECT_EQ(Hex(listener.status), QByteArray("03060a01025a"));
    EXPECT_EQ(listener.fileThread, &worker);
    EXPECT_EQ(Hex(listener.filePayload), QByteArray("0c0d"));
    EXPECT_EQ(listener.fileSender.type, 3u);
    EXPECT_EQ(listener.fileSender.index, 6u);
    EXPECT_EQ(listener.fileSender.extension, 4);
    EXPECT_EQ(listener.fileSeq, 301u);
    ASSERT_TRUE(listener.registerPush);
    EXPECT_EQ(listener.registerPush->seqNumber, 302u);
}

} // namespace

#include "ZAVV3GeneralCommandSetTest.moc"
