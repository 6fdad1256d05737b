// Firmware-upgrade, file-transfer and log-export commands of the general set against the device
// simulator's general module (devsim_general.py) over a pseudo-terminal, through the real serial
// transport and engine, with the clock held by hand.
#include "CommandTestUtil.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <cstring>

using cmdtest::Counting;
using cmdtest::ExpectFrame;
using cmdtest::Filled;
using cmdtest::HexOf;
using cmdtest::SimLink;
using cmdtest::Tally;

namespace {

using Set = ZAVGeneralCommandSet;
using TallyPtr = std::shared_ptr<Tally>;

// How a reply is cut: a record of at most 4 bytes (short form: the code alone still makes one), a
// longer record, the raw bytes after the code, or no reply at all.
enum Form { kShort, kLong, kRaw, kNoReply };

struct Row
{
    const char *name;
    std::function<void(Set &, const TallyPtr &)> call;
    int cmdId;
    QByteArray payloadHex;
    int ackType;
    Form form;
    int recordSize;          // of a short-form record
    QByteArray recordHex;    // what the simulator's module answers
    int tries;
    int timeoutMs;
};

QByteArray Padded(const QByteArray &text, int size)
{
    QByteArray out = text;
    out.append(QByteArray(size - text.size(), '\0'));
    return out.toHex();
}

std::vector<Row> Rows()
{
    tagENTER_UPGRADE_MODE enterMode{};
    enterMode.bytes[0] = 0x01;
    enterMode.bytes[1] = 0x02;
    tagUPGRADE_VERIFY verify{};
    verify.target = 1;
    for (int i = 0; i < 16; ++i)
        verify.value[i] = static_cast<uint8_t>(0xA0 + i);
    tagENTER_UPGRADE enter{};
    enter.bytes[0] = 5;
    const tagUPGRADE_ACTION action{{0x00, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01}};
    tagLOG_EXPORT_START exportStart{};
    exportStart.bytes[0] = 1;
    const std::vector<char> fileInfo = {'\x03', 0, 0, 0, 0, '\xff', '\xff', '\xff', '\xff', 4, 'a', '.', 'b', 0};

    return {
        // The firmware block comes first: the module answers with its running byte count.
        {"DoUpgradeDataTransmission", [](Set &s, const TallyPtr &t) {
             s.DoUpgradeDataTransmission(QByteArray("\x10\x11\x12", 3), Counting<uint32_t>(t), 4, 700); },
         0x09, "101112", 2, kShort, 4, "03000000", 4, 700},
        {"DoEnterUpgradeMode2", [enterMode](Set &s, const TallyPtr &t) {
             s.DoEnterUpgradeMode2(enterMode, Counting<tagENTER_UPGRADE_MODE_ACK>(t), 3, 1000); },
         0x07, "010200000000000000", 2, kShort, 2, "0104", 3, 1000},
        {"DoEnterUpgradeMode", [enterMode](Set &s, const TallyPtr &t) {
             s.DoEnterUpgradeMode(enterMode, Counting<uint8_t>(t), 1, 500); },
         0x07, "010200000000000000", 2, kShort, 1, "01", 1, 500},
        {"DoUpgradePrepare2", [](Set &s, const TallyPtr &t) {
             s.DoUpgradePrepare2(Filled<tagUPGRADE_PREPARE>(0x30), Counting<std::vector<char>>(t), 2, 600); },
         0x08, HexOf(Filled<tagUPGRADE_PREPARE>(0x30)), 2, kRaw, 0, "0000", 2, 600},
        {"DoUpgradePrepare", [](Set &s, const TallyPtr &t) {
             s.DoUpgradePrepare(Filled<tagUPGRADE_PREPARE>(0x40), Counting<uint16_t>(t), 2, 600); },
         0x08, HexOf(Filled<tagUPGRADE_PREPARE>(0x40)), 2, kShort, 2, "0000", 2, 600},
        {"DoUpgradeVerify", [verify](Set &s, const TallyPtr &t) { s.DoUpgradeVerify(verify, Counting<int>(t), 10, 800); },
         0x0A, "01a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", 2, kShort, 4, "00000000", 10, 800},
        // Every user sends UCT_StopPush; the set tries twice more at 800 ms.
        {"DoSendUpgradeCtrlCmd", [](Set &s, const TallyPtr &t) { s.DoSendUpgradeCtrlCmd(4, Counting<int>(t)); },
         0x41, "04", 2, kShort, 4, "00000000", 2, 800},
        {"EnterUpgrade", [enter](Set &s, const TallyPtr &t) { s.EnterUpgrade(enter, Counting<std::vector<char>>(t), 15, 2000); },
         0x83, "05", 2, kRaw, 0, "01", 15, 2000},
        {"NegotiateUpgradeInfo", [](Set &s, const TallyPtr &t) {
             s.NegotiateUpgradeInfo(Filled<tagNEGOTIATE_UPGRADE_INFO>(1), Counting<std::vector<char>>(t), 15, 2000); },
         0x84, HexOf(Filled<tagNEGOTIATE_UPGRADE_INFO>(1)), 2, kRaw, 0, "01", 15, 2000},
        {"StartUpgrade", [](Set &s, const TallyPtr &t) {
             s.StartUpgrade(Filled<tagSTART_UPGRADE>(0x50), Counting<std::vector<char>>(t), 15, 2000); },
         0x85, HexOf(Filled<tagSTART_UPGRADE>(0x50)), 2, kRaw, 0, "01", 15, 2000},
        {"SendUpgradeAction", [action](Set &s, const TallyPtr &t) { s.SendUpgradeAction(action, Counting<int>(t), 3, 900); },
         0x94, "00010001010201", 2, kShort, 4, "00000000", 3, 900},
        {"DoRequestReceiveFile", [](Set &s, const TallyPtr &t) {
             s.DoRequestReceiveFile({'\xaa', '\xbb'}, Counting<tagFILE_TRANSFER_PARAM>(t), 5, 800); },
         0x2A, "01aabb", 2, kLong, 0, "e803080001", 5, 800},
        {"DoFileDataTransfer", [](Set &s, const TallyPtr &t) { s.DoFileDataTransfer({'\x01', '\x02', '\x03'}, Counting<uint32_t>(t)); },
         0x2A, "02010203", 2, kShort, 4, "03000000", 5, 800},
        {"Cmd2A", [](Set &s, const TallyPtr &t) { s.Cmd2A({'\x09'}, Counting<tagTRANSFER_DATA_ACK>(t), 1, 400); },
         0x2A, "0209", 2, kLong, 0, "0100000000000000", 1, 400},
        {"DoFileCheck", [](Set &s, const TallyPtr &t) { s.DoFileCheck(std::vector<char>(16, '\x11'), Counting<int>(t)); },
         0x2A, "03" + QByteArray(16, '\x11').toHex(), 2, kShort, 4, "00000000", 10, 5000},
        {"DoRequestSendFile", [](Set &s, const TallyPtr &t) { s.DoRequestSendFile({'\x08', 'a'}, Counting<std::vector<char>>(t)); },
         0x2A, "0861", 2, kRaw, 0, "5a5a", 5, 5000},
        {"DoRequestFileList", [](Set &s, const TallyPtr &t) { s.DoRequestFileList({'\x06', '/'}, Counting<std::vector<char>>(t)); },
         0x2A, "062f", 2, kRaw, 0, "2f6c6f67", 5, 5000},
        // The downloader's stop: 0x09 and the u32 value 1.
        {"DoRequestStopSend", [](Set &s, const TallyPtr &t) {
             s.DoRequestStopSend({'\x09', '\x01', 0, 0, 0}, Counting<std::vector<char>>(t)); },
         0x2A, "0901000000", 2, kRaw, 0, "", 5, 5000},
        {"LogExportStart", [exportStart](Set &s, const TallyPtr &t) {
             s.LogExportStart(exportStart, Counting<tagLOG_EXPORT_START_ACK>(t), 4, 1500); },
         0xEA, "01", 2, kLong, 0, "00" + Padded("/log/cfg.json", 32), 4, 1500},
        {"LogExportStartCommon", [](Set &s, const TallyPtr &t) {
             s.LogExportStartCommon(tagLOG_EXPORT_START_COMMON(), Counting<tagLOG_EXPORT_START_ACK_COMMON>(t), 10, 2000); },
         0xEA, "0a0101", 2, kLong, 0, "00000000" + Padded("/log/export.tar", 128), 10, 2000},
        {"GetFileInfoReq", [fileInfo](Set &s, const TallyPtr &t) { s.GetFileInfoReq(fileInfo, Counting<uint8_t>(t)); },
         0x1F, "0300000000ffffffff04612e6200", 2, kShort, 1, "00", 5, 800},
        // The controller log exporters list "/log".
        {"GetFileList", [](Set &s, const TallyPtr &t) { s.GetFileList({'/', 'l', 'o', 'g', 0}, Counting<std::vector<char>>(t)); },
         0x20, "2f6c6f6700", 2, kRaw, 0, "", 5, 800},
        // Written once; nothing waits for an answer.
        {"DoUpgradeDataTransmissionNoAck", [](Set &s, const TallyPtr &) { s.DoUpgradeDataTransmissionNoAck(QByteArray("\x20\x21", 2)); },
         0x09, "2021", 0, kNoReply, 0, "", 0, 0},
        {"SendFileData", [](Set &s, const TallyPtr &) { s.SendFileData({'\x05', '\x06'}); }, 0x2A, "020506", 2, kNoReply, 0, "", 0, 0},
        {"SendFileDataByLostList", [](Set &s, const TallyPtr &) { s.SendFileDataByLostList({'\x07'}); }, 0x2A, "0407", 2, kNoReply,
         0, "", 0, 0},
        {"Cmd2ANoAck", [](Set &s, const TallyPtr &) { s.Cmd2ANoAck(); }, 0x2A, "06", 0, kNoReply, 0, "", 0, 0},
        {"SendFileTransferHeartbeat", [](Set &s, const TallyPtr &) { s.SendFileTransferHeartbeat(tagFILE_TRANSFER_HEARTBEAT()); },
         0xEA, "0a0105", 0, kNoReply, 0, "", 0, 0},
        // An empty block is sent as an empty request.
        {"DoUpgradeDataTransmission, empty block", [](Set &s, const TallyPtr &t) {
             s.DoUpgradeDataTransmission(QByteArray(), Counting<uint32_t>(t), 1, 500); },
         0x09, "", 2, kShort, 4, "05000000", 1, 500},
    };
}

class UpgradeCommands : public SimLink
{
protected:
    void SetUp() override
    {
        SimLink::SetUp();
        if (HasFatalFailure())
            return;
        set = std::make_unique<Set>(MODULE_ID(10, 1), MODULE_ID(3, 6), io, [] { return true; });
        Facts(QJsonArray{3, 6}, QJsonObject{{"send_reply", "5a5a"}, {"listing", "2f6c6f67"}});
    }
    void TearDown() override
    {
        set.reset();
        SimLink::TearDown();
    }

    std::unique_ptr<Set> set;
};

TEST_F(UpgradeCommands, EveryRequestReachesTheModuleAsBuiltAndEndsOnce)
{
    const std::vector<Row> rows = Rows();
    std::vector<TallyPtr> tallies;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int before = sim.ReceivedCount();
        auto tally = std::make_shared<Tally>();
        tallies.push_back(tally);
        const uint16_t seq = PeekNextSequence();
        row.call(*set, tally);
        const QList<QJsonObject> rx = Requests(1, before);
        ASSERT_GE(rx.size(), 1);
        ExpectFrame(rx[0], 1, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, row.cmdId, row.payloadHex, false, row.ackType);
        EXPECT_EQ(rx[0].value("seq").toInt(), seq);
        if (row.form == kNoReply)
            continue;
        ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
        EXPECT_EQ(tally->successes, 1) << tally->Describe();
        EXPECT_EQ(tally->record.toHex(), row.recordHex);
    }
    // Past every resend and time-out: nothing was written again, nothing ended twice, and the
    // sends that wait for nothing heard nothing.
    RunOut(15, 2000);
    EXPECT_EQ(sim.ReceivedCount(), static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(tallies[i]->Total(), rows[i].form == kNoReply ? 0 : 1) << rows[i].name << ": " << tallies[i]->Describe();
    // The module took the blocks that wanted no answer.
    const QJsonArray received = Facts(QJsonArray{3, 6}, QJsonObject()).value("received").toArray();
    QStringList taken;
    for (const QJsonValue &v : received)
        taken << QString::number(v.toObject().value("cmd_id").toInt(), 16) + ":" + v.toObject().value("payload").toString();
    EXPECT_TRUE(taken.contains("9:2021")) << taken.join(' ').toStdString();
    EXPECT_TRUE(taken.contains("ea:0a0105")) << taken.join(' ').toStdString();
}

// Each typed request against a device error, a reply too short for anything and a device that
// stays silent: one callback each time, and the silent one after exactly the method's tries.
TEST_F(UpgradeCommands, ErrorShortAndSilentRepliesEndInExactlyOneCallback)
{
    for (const Row &row : Rows()) {
        if (row.form == kNoReply)
            continue;
        SCOPED_TRACE(row.name);
        const QJsonObject match{{"cmd_id", row.cmdId}};

        // A device error code alone.
        ClearRules();
        sim.Rule(match, QJsonObject{{"times", 1}, {"reply", QJsonObject{{"payload", "e5"}}}});
        auto error = std::make_shared<Tally>();
        row.call(*set, error);
        ASSERT_TRUE(zavtest::WaitFor([&] { return error->Total() > 0; }));
        EXPECT_EQ(error->failures, 1) << error->Describe();
        EXPECT_EQ(error->code, 0xE5);
        if (row.form == kRaw || (row.form != kLong && row.recordSize == 1)) {
            // The raw form hands the code's byte over, and so does a one-byte record.
            EXPECT_EQ(error->record.toHex(), QByteArray("e5")) << error->Describe();
        } else {
            // A wider record is never made up of bytes the device did not send.
            EXPECT_FALSE(error->hasRecord) << error->Describe();
        }

        // Not even the return code.
        ClearRules();
        sim.Rule(match, QJsonObject{{"times", 1}, {"reply", QJsonObject{{"payload", ""}}}});
        auto empty = std::make_shared<Tally>();
        row.call(*set, empty);
        ASSERT_TRUE(zavtest::WaitFor([&] { return empty->Total() > 0; }));
        EXPECT_EQ(empty->failures, 1) << empty->Describe();
        EXPECT_EQ(empty->code, 0);
        EXPECT_EQ(empty->record, QByteArray());

        // No answer to any try.
        ClearRules();
        sim.Rule(match, QJsonObject{{"reply", QJsonValue::Null}});
        const int before = sim.ReceivedCount();
        auto silent = std::make_shared<Tally>();
        const int64_t start = clock->MonotonicMs();
        row.call(*set, silent);
        const int writes = row.tries + 1;
        const int step = row.timeoutMs / 4;
        // A try is due once more than its time-out has passed: at the next step after it.
        ASSERT_TRUE(AdvanceUntil([&] { return silent->Total() > 0; }, (writes + 1) * (row.timeoutMs + step), step));
        const int64_t took = clock->MonotonicMs() - start;
        EXPECT_EQ(silent->timeouts, 1) << silent->Describe();
        EXPECT_GT(took, int64_t(writes) * row.timeoutMs);
        EXPECT_LE(took, int64_t(writes) * (row.timeoutMs + step) + step);
        sim.WaitForReceived(before + writes, 2000);
        RunOut(0, row.timeoutMs);
        EXPECT_EQ(sim.ReceivedCount() - before, writes);

        QCoreApplication::processEvents();
        EXPECT_EQ(error->Total() + empty->Total() + silent->Total(), 3);
    }
}

// The device-register ack leaves from the endpoint the device addressed and goes back to the
// module that pushed; the transfer-register ack likewise; the set's endpoints are unchanged after.
TEST_F(UpgradeCommands, RegisterAcksSwapBothEndpointsForOneSend)
{
    set = std::make_unique<Set>(MODULE_ID(10, 1), MODULE_ID(4, 0), io, [] { return true; });
    std::vector<std::shared_ptr<ZAVCmdPacker>> pushes;
    QObject::connect(set.get(), &Set::PushDeviceRegister, [&](std::shared_ptr<ZAVCmdPacker> p) {
        pushes.push_back(p);
        set->AckDeviceRegister(p);
    });
    QObject::connect(set.get(), &Set::PushTransferRegister, [&](std::shared_ptr<ZAVCmdPacker> p) {
        pushes.push_back(p);
        set->AckTransferRegister(p);
    });

    // The module (3, 6) registers with the host it calls (10, 2), then, answered, opens the
    // transfer; the simulator checks each ack byte for byte.
    const QJsonObject transfer{{"module", QJsonArray{3, 6}}, {"host", QJsonArray{10, 2}}, {"cmd_id", 0x82}, {"seq", 4243}};
    sim.Command(QJsonObject{{"cmd", "general_push"},
                            {"module", QJsonArray{3, 6}},
                            {"host", QJsonArray{10, 2}},
                            {"cmd_id", 0x81},
                            {"seq", 4242},
                            {"payload", "0102"},
                            {"then", QJsonArray{transfer}}});
    ASSERT_TRUE(zavtest::WaitFor([&] { return sim.ReceivedCount() >= 2; }));
    const QJsonArray acks = sim.Command(QJsonObject{{"cmd", "general_acks"}}).value("acks").toArray();
    ASSERT_EQ(acks.size(), 2);
    for (const QJsonValue &a : acks) {
        EXPECT_TRUE(a.toObject().value("match").toBool())
            << "got  " << a.toObject().value("got").toString().toStdString() << "\nwant "
            << a.toObject().value("want").toString().toStdString();
    }
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0]->seqNumber, 4242u);

    // The ack's fields, read back: from (10, 2) to (3, 6); "Pc" for the set's own type; the host
    // as addressed, 10 * 256 + 2, at 33 and the pusher, 3 * 256 + 6, at 41.
    const QList<QJsonObject> rx = sim.Received();
    QByteArray payload(64, '\0');
    payload.replace(1, 2, "Pc");
    payload[33] = 0x02;
    payload[34] = 0x0a;
    payload[41] = 0x06;
    payload[42] = 0x03;
    ExpectFrame(rx[0], 1, QJsonArray{10, 2}, QJsonArray{3, 6}, 0x00, 0x81, payload.toHex(), true, 0);
    EXPECT_EQ(rx[0].value("seq").toInt(), 4242);
    ExpectFrame(rx[1], 1, QJsonArray{10, 2}, QJsonArray{3, 6}, 0x00, 0x82, "00", true, 0);
    EXPECT_EQ(rx[1].value("seq").toInt(), 4243);

    // Endpoints are back: the next request leaves from (10, 1) to (4, 0).
    set->Cmd2ANoAck();
    const QList<QJsonObject> after = Requests(1, 2);
    ASSERT_EQ(after.size(), 1);
    ExpectFrame(after[0], 1, QJsonArray{10, 1}, QJsonArray{4, 0}, 0x00, 0x2A, "06", false, 0);

    // A null packer sends nothing.
    set->AckDeviceRegister(nullptr);
    set->AckTransferRegister(nullptr);
    set->Cmd2ANoAck();
    ASSERT_EQ(Requests(1, 3).size(), 1);
    EXPECT_EQ(sim.ReceivedCount(), 4);
}

// An ack to another module addresses that ack only; the next frame goes to the set's module.
TEST_F(UpgradeCommands, AckToAnotherModuleAddressesThatAckOnly)
{
    set = std::make_unique<Set>(MODULE_ID(10, 1), MODULE_ID(4, 0), io, [] { return true; });
    set->AckPing({'\x0a', '\x0b'}, 5, 2, 55);
    set->Cmd2ANoAck();
    const QList<QJsonObject> rx = Requests(2);
    ASSERT_EQ(rx.size(), 2);
    ExpectFrame(rx[0], 1, QJsonArray{10, 1}, QJsonArray{5, 2}, 0x00, 0x00, "0a0b", true, 0);
    EXPECT_EQ(rx[0].value("seq").toInt(), 55);
    ExpectFrame(rx[1], 1, QJsonArray{10, 1}, QJsonArray{4, 0}, 0x00, 0x2A, "06", false, 0);
}

TEST_F(UpgradeCommands, AcksOfTheTransferCarryTheirVectorAndNumber)
{
    tagCONSISTENCY_UPGRADE_RESULT result;
    result.result = 7;
    set->AckConsistenryUpgradeReq(0xBEEF, result);
    set->AckFileReceiveReq(777, {'\x08', '\x01'});
    set->AckGeneralFileTransfer(70000, {'\x02', '\x00', '\x10'});
    // The lost list goes with number 0, whatever the packer last sent.
    set->SendAckLostList({'\x01', '\x02'});
    set->SendAckLostList({});

    const QList<QJsonObject> rx = Requests(5);
    ASSERT_EQ(rx.size(), 5);
    const QJsonArray host{10, 1}, module{3, 6};
    ExpectFrame(rx[0], 1, host, module, 0x00, 0x0F, "0007", true, 0);
    EXPECT_EQ(rx[0].value("seq").toInt(), 0xBEEF);
    ExpectFrame(rx[1], 1, host, module, 0x00, 0x2A, "0801", true, 0);
    EXPECT_EQ(rx[1].value("seq").toInt(), 777);
    // Only the low 16 bits of a number reach the wire.
    ExpectFrame(rx[2], 1, host, module, 0x00, 0x2A, "020010", true, 0);
    EXPECT_EQ(rx[2].value("seq").toInt(), 70000 & 0xFFFF);
    ExpectFrame(rx[3], 1, host, module, 0x00, 0x2A, "0102", true, 0);
    EXPECT_EQ(rx[3].value("seq").toInt(), 0);
    ExpectFrame(rx[4], 1, host, module, 0x00, 0x2A, "", true, 0);
    EXPECT_EQ(rx[4].value("seq").toInt(), 0);
}

TEST_F(UpgradeCommands, BatchFramesEachBlockWithAFreshNumberAndFilesNone)
{
    const uint16_t first = PeekNextSequence();
    // The largest block a V1 frame holds behind the sub-command byte, and one byte more, which
    // no frame can carry: it is left out and draws no number.
    const std::vector<char> largest(1009, '\x5a');
    const std::vector<char> tooLarge(1010, '\x5b');
    set->SendFileDataBatch({{'\x01', '\x02'}, {}, tooLarge, largest, {'\x03'}});
    const QList<QJsonObject> rx = Requests(4);
    ASSERT_EQ(rx.size(), 4);
    const QByteArray payloads[] = {"040102", "04", "04" + QByteArray(largest.data(), 1009).toHex(), "0403"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ExpectFrame(rx[i], 1, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, 0x2A, payloads[i], false, 2);
        EXPECT_EQ(rx[i].value("seq").toInt(), (first + i) & 0xFFFF);
    }
    // None of them was filed: nothing is resent, and the module answers none of them.
    RunOut(5, 800);
    EXPECT_EQ(sim.ReceivedCount(), 4);

    // An empty batch writes nothing; the next request takes the next number.
    set->SendFileDataBatch({});
    const uint16_t next = PeekNextSequence();
    set->Cmd2ANoAck();
    const QList<QJsonObject> after = Requests(1, 4);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].value("payload").toString(), QStringLiteral("06"));
    EXPECT_EQ(after[0].value("seq").toInt(), next);
}

// A block that leaves no room in the frame is never sent: a request ends in one failure, a send
// without reply reports nothing.
TEST_F(UpgradeCommands, BlocksTooLargeForAFrameAreNeverSent)
{
    auto firmware = std::make_shared<Tally>();
    set->DoUpgradeDataTransmission(QByteArray(1011, 'x'), Counting<uint32_t>(firmware), 5, 800);
    auto block = std::make_shared<Tally>();
    set->DoFileDataTransfer(std::vector<char>(1010, 'y'), Counting<uint32_t>(block));
    set->SendFileData(std::vector<char>(1010, 'z'));
    ASSERT_TRUE(zavtest::WaitFor([&] { return firmware->Total() > 0 && block->Total() > 0; }));
    // The largest that fits goes out and is answered.
    auto fits = std::make_shared<Tally>();
    set->DoFileDataTransfer(std::vector<char>(1009, 'y'), Counting<uint32_t>(fits));
    Settle(fits);
    EXPECT_EQ(fits->successes, 1) << fits->Describe();
    EXPECT_EQ(fits->record.toHex(), QByteArray("f1030000"));
    EXPECT_EQ(sim.ReceivedCount(), 1);
    for (const TallyPtr &t : {firmware, block}) {
        EXPECT_EQ(t->Total(), 1) << t->Describe();
        EXPECT_EQ(t->failures, 1) << t->Describe();
        EXPECT_EQ(t->code, 0);
        EXPECT_FALSE(t->hasRecord);
    }
}

} // namespace
