// The gimbal's command set against the simulated gimbal (devsim_gimbal.py): every command's
// request bytes, reply cutting, tries and time-out; the commands sent without acknowledgement;
// the request records the configurers build; the pushes and their conditions.
#include "ModuleHandlersFixture.h"
#include "ZAVPtzCommandSet.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>

#include <limits>

using cmdtest::Bytes;
using cmdtest::Counting;
using cmdtest::HexOf;
using modtest::Row;

namespace {

using Set = ZAVPtzCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;
using Chars = std::vector<char>;

const MODULE_ID kHost(10, 1);
const MODULE_ID kGimbal(4, 2);    // the payload configurer's gimbal of position 1
constexpr int kSet = 0x04;

// A byte-vector command's row: the items go out as given, the gimbal answers id, AA, 55.
Row<Set> Items(const char *name, int cmdId, void (Set::*method)(const Chars &, const Callbacks<Chars> &))
{
    const QByteArray ids = "0102" + QByteArray::number(cmdId, 16).rightJustified(2, '0');
    return {name, cmdId, ids, 2, 1, -1, 5, 800, QByteArray::number(cmdId, 16).rightJustified(2, '0') + "aa55",
            [method, ids](Set &s, const T &t) { (s.*method)(Bytes(ids.constData()), Counting<Chars>(t)); }};
}

QByteArray IntOf(int cmdId)
{
    return QByteArray::number(cmdId, 16).rightJustified(2, '0') + "000000";
}

std::vector<Row<Set>> Rows()
{
    return {
        {"DoCail", 0x08, "01", 2, 1, 4, 5, 800, IntOf(0x08), [](Set &s, const T &t) { s.DoCail(1, Counting<int>(t)); }},
        Items("DoControlParaCali", 0x6A, &Set::DoControlParaCali),
        {"DoFineTurning", 0x07, "0705", 2, 1, -1, 5, 800, "07aa55",
         [](Set &s, const T &t) { s.DoFineTurning(tagPTZ_FINE_TUNING::Make(7, 2), Counting<Chars>(t)); }},
        Items("DoGimbalAdjust", 0x40, &Set::DoGimbalAdjust),
        Items("Cmd1F", 0x1F, &Set::Cmd1F),
        {"DoRecoverDefaultParams", 0x13, "", 2, 1, 4, 5, 800, IntOf(0x13),
         [](Set &s, const T &t) { s.DoRecoverDefaultParams(Counting<int>(t)); }},
        {"SubscribePtzStatus", 0x12, "6637c01df8ff1f8003", 2, 1, 4, 5, 800, IntOf(0x12),
         [](Set &s, const T &t) { s.SubscribePtzStatus(tagPTZ_SUBSCRIBE_STATUS::Start(), Counting<int>(t)); }},
        Items("GetPtzCtrlParam", 0x32, &Set::GetPtzCtrlParam),
        Items("GetPtzUserParam", 0x10, &Set::GetPtzUserParam),
        {"SetPtzAngle", 0x0A, "7b00ceff00000000a200000000", 2, 1, 4, 5, 800, IntOf(0x0A),
         [](Set &s, const T &t) { s.SetPtzAngle(tagPTZ_SET_ANGLE::Make(12.34, -5.05, 0), Counting<int>(t)); }},
        {"SetPtzSpeed", 0x0C, "ecff0a000000d800", 2, 1, 4, 5, 800, IntOf(0x0C),
         [](Set &s, const T &t) { s.SetPtzSpeed(tagPTZ_SET_SPEED::Make(-2, 1, 0.09), Counting<int>(t)); }},
        Items("SetPtzCtrlParam", 0x31, &Set::SetPtzCtrlParam),
        Items("SetPtzUserParam", 0x0F, &Set::SetPtzUserParam),
        {"SetWorkModeAndReturnCenter", 0x4C, "0001", 2, 1, 4, 5, 800, IntOf(0x4C),
         [](Set &s, const T &t) { s.SetWorkModeAndReturnCenter(tagPTZ_WORK_MODE::Make(1), Counting<int>(t)); }},
    };
}

class PtzSet : public modtest::HandlerSetTest
{
protected:
    void SetUp() override { StartSim({"gimbal"}); }
    std::unique_ptr<Set> MakeSet(const MODULE_ID &receiver = kGimbal)
    {
        return std::make_unique<Set>(kHost, receiver, io, [] { return true; });
    }
};

TEST_F(PtzSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kGimbal);
    const QJsonObject facts = Facts("gimbal", kGimbal);
    EXPECT_TRUE(facts.value("subscribed").toBool());
    EXPECT_EQ(facts.value("return_center").toInt(), 1);
}

// The int replies as the configurers see them, and a refusal with its bytes.
TEST_F(PtzSet, RepliesCutByTheirReaders)
{
    auto set = MakeSet();
    const auto angle = [&set](const T &t) { set->SetPtzAngle(tagPTZ_SET_ANGLE::Make(1, 2, 3), Counting<int>(t)); };
    const auto user = [&set](const T &t) { set->GetPtzUserParam(Bytes("01"), Counting<Chars>(t)); };
    struct Case
    {
        const char *name;
        std::function<void(const T &)> issue;
        int cmdId;
        QByteArray reply;
        int successes;
        int code;
        bool hasRecord;
        QByteArray record;
    };
    const Case cases[] = {
        {"angle: 00", angle, 0x0A, "00", 1, 0, true, "00000000"},
        {"angle: 05", angle, 0x0A, "05", 0, 5, false, ""},
        {"angle: 00 01", angle, 0x0A, "0001", 0, 0, false, ""},
        {"angle: 05 and value", angle, 0x0A, "0504030201", 0, 5, true, "04030201"},
        {"angle: empty", angle, 0x0A, "", 0, 0, false, ""},
        {"user parameters: code alone", user, 0x10, "00", 1, 0, true, ""},
        {"user parameters: refused alone", user, 0x10, "e2", 0, 0xE2, true, "e2"},
        {"user parameters: empty", user, 0x10, "", 0, 0, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto tally = Answered(c.issue, c.cmdId, kSet, c.reply);
        EXPECT_EQ(tally->Total(), 1) << tally->Describe();
        EXPECT_EQ(tally->successes, c.successes) << tally->Describe();
        EXPECT_EQ(tally->code, c.code);
        EXPECT_EQ(tally->hasRecord, c.hasRecord);
        EXPECT_EQ(tally->record.toHex(), c.record);
    }
}

// Erase, production test and 0xF1: one frame with ack type 0, no pending request, never resent.
TEST_F(PtzSet, CommandsWithoutAcknowledgement)
{
    auto set = MakeSet();
    tagPTZ_CMDF1 f1{{1, 2, 3, 4, 5}};
    struct Case
    {
        const char *name;
        std::function<void()> send;
        int cmdId;
        const char *payload;
    };
    const Case cases[] = {
        {"EraseCailData", [&] { set->EraseCailData(); }, 0x35, ""},
        {"DoPtzProductionTest", [&] { set->DoPtzProductionTest(Bytes("010104aabbccdd")); }, 0x68, "010104aabbccdd"},
        {"CmdF1", [&] { set->CmdF1(f1); }, 0xF1, "0102030405"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearReceived();
        c.send();
        ASSERT_TRUE(WaitWritten(kSet, c.cmdId, 1));
        cmdtest::ExpectFrame(LastFrame(kSet, c.cmdId), 1, modtest::Ep(kHost), modtest::Ep(kGimbal), kSet, c.cmdId,
                             c.payload, false, 0);
        for (int i = 0; i < 8; ++i)
            Tick(801);
        Barrier();
        EXPECT_EQ(Written(kSet, c.cmdId), 1);
    }
    // An earlier request's bytes never ride along: the erase after a nine-byte request is empty.
    sim.ClearReceived();
    set->SubscribePtzStatus(tagPTZ_SUBSCRIBE_STATUS::Stop(), Callbacks<int>());
    set->EraseCailData();
    ASSERT_TRUE(WaitWritten(kSet, 0x35, 1));
    EXPECT_EQ(LastFrame(kSet, 0x12).value("payload").toString(), QString("000000000000000000"));
    EXPECT_EQ(LastFrame(kSet, 0x35).value("payload").toString(), QString(""));
    EXPECT_EQ(Facts("gimbal", kGimbal).value("no_ack").toArray().size(), 4);
}

// The configurers' request records.
TEST_F(PtzSet, RequestRecords)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        const char *expect;
    };
    const double huge = 1e12;
    const Case cases[] = {
        {"angle 12.34 -5.05 0", HexOf(tagPTZ_SET_ANGLE::Make(12.34, -5.05, 0)), "7b00ceff00000000a200000000"},
        {"angle toward zero", HexOf(tagPTZ_SET_ANGLE::Make(-0.09, 0.19, -180)), "00000100f8f80000a200000000"},
        {"angle out of range", HexOf(tagPTZ_SET_ANGLE::Make(huge, std::numeric_limits<double>::quiet_NaN(), 3276.8)),
         "0000000000800000a200000000"},
        {"speed -2 1 0.09", HexOf(tagPTZ_SET_SPEED::Make(-2, 1, 0.09)), "ecff0a000000d800"},
        {"work mode, return", HexOf(tagPTZ_WORK_MODE::Make(1)), "0001"},
        {"subscribe", HexOf(tagPTZ_SUBSCRIBE_STATUS::Start()), "6637c01df8ff1f8003"},
        {"unsubscribe", HexOf(tagPTZ_SUBSCRIBE_STATUS::Stop()), "000000000000000000"},
        {"fine tuning axis 0", HexOf(tagPTZ_FINE_TUNING::Make(9, 0)), "0901"},
        {"fine tuning axis 3", HexOf(tagPTZ_FINE_TUNING::Make(9, 3)), "0907"},
        {"fine tuning axis 6: its low bits", HexOf(tagPTZ_FINE_TUNING::Make(0xFF, 6)), "ff05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, QByteArray(c.expect));
    }
}

TEST_F(PtzSet, Pushes)
{
    auto set = MakeSet();
    QStringList seen;
    const auto ep = [](const MODULE_ID &m) { return QStringLiteral("(%1,%2)").arg(m.type).arg(m.index); };
    const auto hex = [](const void *p, size_t n) {
        return QString::fromLatin1(QByteArray(static_cast<const char *>(p), static_cast<int>(n)).toHex());
    };
    QObject::connect(set.get(), &Set::PushDebugData, [&](std::vector<char> d) {
        seen << "debug " + hex(d.data(), d.size());
    });
    QObject::connect(set.get(), &Set::PushLoometAttitude, [&](const MODULE_ID &from, const LOOMET_ATTITUDE_PUSH &a) {
        seen << QStringLiteral("attitude %1 pitch %2 roll %3 yaw %4 trims %5 %6 %7")
                    .arg(ep(from))
                    .arg(a.pitch.Value())
                    .arg(a.roll.Value())
                    .arg(a.yaw.Value())
                    .arg(int{a.roll_trim_val})
                    .arg(int{a.pitch_trim_val})
                    .arg(int{a.yaw_trim_val});
    });
    QObject::connect(set.get(), &Set::PushCailProgress, [&](const MODULE_ID &from, const LOOMET_CAIL_STATUS_PUSH &s) {
        seen << QStringLiteral("cail %1 %2 %3").arg(ep(from)).arg(s.progress).arg(s.status);
    });
    QObject::connect(set.get(), &Set::PushBravik2CailProgress,
                     [&](const MODULE_ID &from, const BRAVIK2_CAIL_STATUS_PUSH &s) {
                         seen << "bravik2 " + ep(from) + " " + hex(s.bytes, sizeof(s.bytes));
                     });
    const auto packerSignal = [&](const char *name) {
        return [&seen, name](std::shared_ptr<ZAVCmdPacker> p) {
            seen << QStringLiteral("%1 %2 %3").arg(name).arg(p->cmdId).arg(
                        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(p->payload.data()),
                                                       static_cast<int>(p->payload.size()))
                                                .toHex()));
        };
    };
    QObject::connect(set.get(), &Set::PushUserParam, packerSignal("user"));
    QObject::connect(set.get(), &Set::PushBravikCtrlParam, packerSignal("ctrl"));
    QObject::connect(set.get(), &Set::PushGimbalStatus, packerSignal("status"));
    QObject::connect(set.get(), &Set::PushGimbalAdjustStatus, packerSignal("adjust"));
    QObject::connect(set.get(), &Set::PushControlParaCaliStatus, packerSignal("cali"));

    const QJsonArray gimbal{4, 2};
    const QJsonArray me{10, 1};
    const QByteArray attitude = "9cff" "3200" "f4ff" "00" "fb" + QByteArray(20, '0') + "05" "f6";
    struct Case
    {
        const char *name;
        QJsonObject frame;
        QStringList raised;
    };
    const Case cases[] = {
        {"attitude 19 bytes", PushFrame(kSet, 0x05, attitude.left(38), gimbal, me), {}},
        {"attitude 20 bytes", PushFrame(kSet, 0x05, attitude, gimbal, me),
         {"attitude (4,2) pitch -100 roll 50 yaw -12 trims -5 5 -10"}},
        {"attitude 24 bytes", PushFrame(kSet, 0x05, attitude + "01020304", gimbal, me),
         {"attitude (4,2) pitch -100 roll 50 yaw -12 trims -5 5 -10"}},
        {"attitude from another gimbal", PushFrame(kSet, 0x05, attitude, QJsonArray{4, 0}, me),
         {"attitude (4,0) pitch -100 roll 50 yaw -12 trims -5 5 -10"}},
        {"attitude to another host endpoint", PushFrame(kSet, 0x05, attitude, gimbal, QJsonArray{2, 0}),
         {"attitude (4,2) pitch -100 roll 50 yaw -12 trims -5 5 -10"}},
        {"attitude to a module, not the host", PushFrame(kSet, 0x05, attitude, gimbal, QJsonArray{4, 0}), {}},
        {"calibration 1 byte", PushFrame(kSet, 0x30, "32", gimbal, me), {}},
        {"calibration 2 bytes", PushFrame(kSet, 0x30, "3201", gimbal, me), {"cail (4,2) 50 1"}},
        {"calibration 5 bytes", PushFrame(kSet, 0x30, "6402aabbcc", gimbal, me), {"cail (4,2) 100 2"}},
        {"calibration from another gimbal", PushFrame(kSet, 0x30, "0a00", QJsonArray{4, 4}, me), {"cail (4,4) 10 0"}},
        {"calibration for another host endpoint", PushFrame(kSet, 0x30, "3201", gimbal, QJsonArray{10, 0}), {}},
        {"hand-held calibration 1 byte", PushFrame(kSet, 0x08, "aa", gimbal, me), {}},
        {"hand-held calibration 2 bytes", PushFrame(kSet, 0x08, "aabb", gimbal, me), {"bravik2 (4,2) aabb"}},
        {"hand-held calibration 3 bytes", PushFrame(kSet, 0x08, "aabbcc", gimbal, me), {"bravik2 (4,2) aabb"}},
        {"debug empty", PushFrame(kSet, 0xF2, "", gimbal, me), {}},
        {"debug 3 bytes", PushFrame(kSet, 0xF2, "010203", gimbal, me), {"debug 010203"}},
        {"user parameters, empty", PushFrame(kSet, 0x10, "", gimbal, me), {"user 16 "}},
        {"user parameters", PushFrame(kSet, 0x10, "0102", gimbal, me), {"user 16 0102"}},
        {"control parameters", PushFrame(kSet, 0x32, "03", gimbal, me), {"ctrl 50 03"}},
        {"status", PushFrame(kSet, 0x66, "0405", gimbal, me), {"status 102 0405"}},
        {"adjustment", PushFrame(kSet, 0x6F, "06", gimbal, me), {"adjust 111 06"}},
        {"control calibration", PushFrame(kSet, 0x6E, "", gimbal, me), {"cali 110 "}},
        {"unknown id", PushFrame(kSet, 0x99, "0102030405", gimbal, me), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        PushThenMark(c.frame);
        EXPECT_EQ(seen, c.raised);
    }
    EXPECT_EQ(StoredLinesOf("ZAVPtzCommandSet", "push too short, dropped | cmd_id: 5, bytes: 19, needs: 20"), 1);
    EXPECT_EQ(StoredLinesOf("ZAVPtzCommandSet", "push too short, dropped | cmd_id: 48, bytes: 1, needs: 2"), 1);
    EXPECT_EQ(StoredLinesOf("ZAVPtzCommandSet", "push too short, dropped | cmd_id: 8, bytes: 1, needs: 2"), 1);
    EXPECT_EQ(StoredLinesOf("ZAVPtzCommandSet", "push too short, dropped | cmd_id: 242, bytes: 0, needs: 1"), 1);

    // The reply to a user-parameter read ends its request and is no push.
    seen.clear();
    auto tally = std::make_shared<cmdtest::Tally>();
    set->GetPtzUserParam(Bytes("01"), Counting<Chars>(tally));
    ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
    PushThenMark(PushFrame(kSet, 0x99, "", gimbal, me));
    EXPECT_EQ(tally->successes, 1);
    EXPECT_TRUE(seen.isEmpty()) << seen.join("; ").toStdString();

    // No push is acknowledged.
    Barrier();
    EXPECT_EQ(WrittenToSet(kSet), 1);    // the read alone
}

// The payload configurer moves the receiver to the position's gimbal before each command.
TEST_F(PtzSet, ReceiverFollowsThePosition)
{
    auto set = MakeSet(MODULE_ID(4, 0));
    for (int position : {0, 1, 2, 3}) {
        SCOPED_TRACE(position);
        const MODULE_ID gimbal(4, 2 * position);
        set->SetReceiver(gimbal);
        auto tally = std::make_shared<cmdtest::Tally>();
        set->DoCail(3, Counting<int>(tally));
        ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
        EXPECT_EQ(tally->successes, 1);
        EXPECT_EQ(LastFrame(kSet, 0x08).value("receiver").toArray(), modtest::Ep(gimbal));
        const QJsonArray received = Facts("gimbal", gimbal).value("received").toArray();
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received.at(0).toObject().value("payload").toString(), QString("03"));
    }
}

TEST_F(PtzSet, ASetGoneRightAfterSendingStillEndsItsRequest)
{
    auto answered = std::make_shared<cmdtest::Tally>();
    MakeSet()->DoRecoverDefaultParams(Counting<int>(answered));
    ASSERT_TRUE(zavtest::WaitFor([&] { return answered->Total() > 0; }));
    EXPECT_EQ(answered->successes, 1);

    ExpectSilence([this](const T &t) { MakeSet()->DoCail(1, Counting<int>(t)); }, 0x08, kSet, 5, 800);
}

} // namespace
