/*
 * Drives the general command set against a simulated module and checks both ends of each exchange.
 * The fixture builds a set on the simulator link, a test calls a request method with counting
 * callbacks, and the frame the simulator received and the shared tally are then compared with the
 * expected values. Request numbers, the simulator's rules and its received-frame count carry over
 * from one call to the next within a test, so tests note the count before a call or clear the
 * rules between cases. After a request has ended, the tests usually let more time run out, because
 * a second callback or a late resend would only show then.
 */
#include "CommandTestUtil.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVTestUtil.h"

#include <QTimeZone>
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

// kNone marks requests that take no callback. Their tally must stay at zero to the end of the
// test, which differs from kTimeout, where exactly one time-out must be counted.
enum Expect { kSuccess, kFailure, kTimeout, kNone };

// One request method, the frame the module must receive, and how the call must end against the
// simulator's general handlers.
struct Row
{
    const char *name;
    // Takes the tally as a shared pointer, so the callbacks made from it can share ownership with
    // the list the test keeps.
    std::function<void(Set &, const TallyPtr &)> call;
    // Not unique in the table: 0x30, 0x44, 0x4A and 0xF4 each serve two methods, which differ only
    // in payload. 0x30 with payload 01 is GetGeneralSnInfo, with 02 it is GetGeneralSnEnc.
    int cmdId;
    QByteArray payloadHex;
    // 2 in nearly all rows and 0 for GetDeviceVersionNoAck. A value of 2 does not mean that the
    // caller hears of the answer: the two NoCallback rows send 2 as well and still expect nothing.
    int ackType;
    Expect expect;
    QByteArray recordHex;    // of the success record; empty: not checked
};

// Builds the expected version record through the same struct the callback receives, so the
// comparison covers the full layout and not just the fields named here.
QByteArray VersionRecordHex(const char *hardwareId, uint32_t loader, uint32_t app, uint32_t flags)
{
    // The empty braces zero the struct. Bytes that are not set below therefore compare as zeros
    // instead of holding stack contents.
    tagDEVICE_VERSION_INFO r{};
    // strncpy fills the rest of the field with zeros after a short name, which gives the
    // comparison fixed bytes. A name as long as the field would get no terminator, so the field
    // must be read by its width.
    std::strncpy(r.hardwareId, hardwareId, sizeof(r.hardwareId));
    r.loaderVersion = loader;
    r.appVersion = app;
    r.flags = flags;
    return HexOf(r);
}

// Builds the table afresh on each call. The lambdas capture the prepared requests by value,
// because the locals below are gone by the time the test runs a row.
std::vector<Row> Rows()
{
    // Goes out as 02 01 e8030000 followed by the guard text: 1000 is 0x3E8, written as four bytes
    // with the lowest first.
    const auto reboot = [] {
        tagDEVICE_REBOOT r{};
        r.target = 2;
        r.byte1 = 1;
        r.value = 1000;
        std::memcpy(r.guard, tagDEVICE_REBOOT::kUpgradeGuard, sizeof(r.guard));
        return r;
    }();
    // The text is 15 characters long and the expected payload adds 34 zero digits, or 17 bytes, so
    // the name takes up 32 bytes on the wire whatever its length.
    const auto mode = tagSYSTEM_MODE::Make(tagSYSTEM_MODE::kCalibrate, "start_calibrate");
    // The fixed offset of 8 * 3600 seconds keeps the expected bytes independent of the time zone
    // of the machine running the test. The year 2026 is 0x07EA and goes out as ea07. The offset of
    // 480 minutes is 0x01E0 and goes out as e001.
    tagDATE_TIME_EX dateTimeEx =
        tagDATE_TIME_EX::FromLocal(QDateTime(QDate(2026, 3, 9), QTime(14, 5, 6), QTimeZone(8 * 3600)));
    // value1 is left at zero, so the payload is 04, then 00000000, then ffffffff.
    tagGET_FIRM_PACK_VERSION_INFO packInfo{};
    packInfo.kind = 4;
    packInfo.value2 = 0xFFFFFFFFu;
    const tagSET_COUNTRY_CODE country{{'C', 'N'}};
    tagGET_DEVICE_STATUS status{};
    tagGET_IS_OPPORTUNE opportune{};
    opportune.bytes[0] = 1;
    tagSET_RNDIS_STATUS rndisOn{};
    rndisOn.bytes[0] = 1;

    const QByteArray attributeHex = QByteArray("ZAV SIM-0306 1").toHex();
    return {
        {"GetDeviceVersion", [](Set &s, const TallyPtr &t) { s.GetDeviceVersion(Counting<tagDEVICE_VERSION_INFO>(t), 5, 800); },
         0x01, "", 2, kSuccess, VersionRecordHex("SIM-0306", 0x01000000, 0x01020304, 0x80000000u)},
        {"GetDeviceStatus", [status](Set &s, const TallyPtr &t) { s.GetDeviceStatus(status, Counting<tagDEVICE_STATUS_ACK>(t), 5, 800); },
         0x0C, "00", 2, kSuccess, "0000000000"},
        {"GetDeviceHardwareVersion", [](Set &s, const TallyPtr &t) {
             // Filled gives bytes that count up from its argument, as the rows with written-out
             // payloads show: 0xA0 over three bytes is a0a1a2. Each byte differs from its
             // neighbours, so a swapped or dropped field changes the frame.
             s.GetDeviceHardwareVersion(Filled<tagGET_DEVICE_HARDWARE_VERSION>(1), Counting<tagDEVICE_HARDWARE_VERSION>(t)); },
         0x0D, HexOf(Filled<tagGET_DEVICE_HARDWARE_VERSION>(1)), 2, kSuccess, QByteArray(34, '0')},
        {"GetGeneralSnInfo", [](Set &s, const TallyPtr &t) { s.GetGeneralSnInfo(Counting<tagGENERAL_SN_INFO>(t)); },
         0x30, "01", 2, kSuccess, QByteArray("SIM-0306").toHex() + QByteArray(46, '0')},
        {"GetGeneralSnEnc", [](Set &s, const TallyPtr &t) { s.GetGeneralSnEnc(Counting<tagGENERAL_SN_ENC>(t)); },
         0x30, "02", 2, kSuccess, "01"},
        {"GetPowerLevel", [](Set &s, const TallyPtr &t) {
             // Shares command 0x44 with SetSystemMode further down. Here the payload is three
             // bytes, there it is 34.
             s.GetPowerLevel(Filled<tagGET_POWER_LEVEL>(0xA0), Counting<tagGetPowerLevelRsp>(t), 5, 800); },
         0x44, "a0a1a2", 2, kSuccess, "01"},
        {"GetFirmPackVersionInfo", [packInfo](Set &s, const TallyPtr &t) {
             s.GetFirmPackVersionInfo(packInfo, Counting<tagRequestCFGCmdAck2>(t), 5, 800); },
         0x4F, "0400000000ffffffff", 2, kSuccess, ""},
        {"QueryProductInfo", [](Set &s, const TallyPtr &t) { s.QueryProductInfo(4, Counting<std::vector<char>>(t)); },
         0x51, "04", 2, kSuccess, "01"},
        {"GetPackVersion", [](Set &s, const TallyPtr &t) {
             s.GetPackVersion(Filled<tagGET_PACK_VERSION>(0x10), Counting<tagGET_PACK_VERSION_ACK>(t)); },
         0x62, "1011121314151617", 2, kSuccess, "0000000000000000" "72070201" "00000000"},
        {"GetBatteryInfo", [](Set &s, const TallyPtr &t) { s.GetBatteryInfo(Counting<uint8_t>(t)); },
         0x78, "01", 2, kSuccess, "64"},
        {"GetRndisStatus", [](Set &s, const TallyPtr &t) { s.GetRndisStatus(Counting<tagGET_RNDIS_STATUS_ACK>(t), 5, 800); },
         0x90, "", 2, kSuccess, "01"},
        {"GetIsOpportuneToDoSpecificActions", [opportune](Set &s, const TallyPtr &t) {
             s.GetIsOpportuneToDoSpecificActions(opportune, Counting<zav_general_get_is_opportune_to_do_specific_actions_rsp>(t), 5, 800); },
         0xB4, "01", 2, kSuccess, "00"},
        {"GetMetaData", [](Set &s, const TallyPtr &t) { s.GetMetaData(Filled<tagGET_META_DATA>(0), Counting<tagMETA_DATA_Ack>(t)); },
         0xF8, HexOf(Filled<tagGET_META_DATA>(0)), 2, kSuccess, QByteArray(18, '0')},
        // No return code: the first byte of the reply belongs to the attribute text.
        {"GetDeviceAttribute", [](Set &s, const TallyPtr &t) { s.GetDeviceAttribute(Counting<std::vector<char>>(t)); },
         0xFF, "", 2, kSuccess, attributeHex},
        {"DoDeviceReboot", [reboot](Set &s, const TallyPtr &t) { s.DoDeviceReboot(reboot, Counting<int>(t), 10, 800); },
         0x0B, "0201e8030000" + QByteArray(tagDEVICE_REBOOT::kUpgradeGuard).toHex(), 2, kSuccess, "00000000"},
        {"SetSystemMode", [mode](Set &s, const TallyPtr &t) { s.SetSystemMode(mode, Counting<std::vector<char>>(t), 5, 800); },
         0x44, "8003" + QByteArray("start_calibrate").toHex() + QByteArray(34, '0'), 2, kSuccess, ""},
        {"SetDateTimeToDevice", [dateTimeEx](Set &s, const TallyPtr &t) { s.SetDateTimeToDevice(dateTimeEx.local, Counting<int>(t)); },
         0x4A, "ea0703090e0506", 2, kSuccess, "00000000"},
        // A host at UTC+08:00 sends 480 minutes.
        {"SetDateTimeToDeviceEx", [dateTimeEx](Set &s, const TallyPtr &t) { s.SetDateTimeToDeviceEx(dateTimeEx, Counting<int>(t)); },
         0x4A, "ea0703090e0506e001", 2, kSuccess, "00000000"},
        {"DoFtpSwitchCmd", [](Set &s, const TallyPtr &t) { s.DoFtpSwitchCmd(1, Counting<uint8_t>(t)); },
         0x5B, "01", 2, kSuccess, "00"},
        {"SetPackVersion", [](Set &s, const TallyPtr &t) { s.SetPackVersion(Filled<tagSET_PACK_VERSION>(0x20), Counting<int>(t)); },
         0x61, HexOf(Filled<tagSET_PACK_VERSION>(0x20)), 2, kSuccess, "00000000"},
        {"SetCountryCode", [country](Set &s, const TallyPtr &t) { s.SetCountryCode(country, Counting<int>(t), 5, 800); },
         0x63, "434e", 2, kSuccess, "00000000"},
        {"SetRndisStatus", [rndisOn](Set &s, const TallyPtr &t) { s.SetRndisStatus(rndisOn, Counting<int>(t), 5, 800); },
         0x91, "01", 2, kSuccess, "00000000"},
        {"DataComplianceClean", [](Set &s, const TallyPtr &t) {
             s.DataComplianceClean(Filled<tagDATA_COMPLIANCE_CLEAN>(0x30), Counting<std::vector<char>>(t), 5, 800); },
         0xE3, HexOf(Filled<tagDATA_COMPLIANCE_CLEAN>(0x30)), 2, kSuccess, ""},
        // No return code: the whole echo is the record.
        {"Ping", [](Set &s, const TallyPtr &t) { s.Ping({'\x0a', '\x0b'}, Counting<std::vector<char>>(t), 5, 800); },
         0x00, "0a0b", 2, kSuccess, "0a0b"},
        {"Cmd05", [](Set &s, const TallyPtr &t) { s.Cmd05({'\x05'}, Counting<uint8_t>(t)); }, 0x05, "05", 2, kSuccess, "00"},
        {"Cmd06", [](Set &s, const TallyPtr &t) { s.Cmd06({'\x06', '\x07'}, Counting<std::vector<char>>(t)); },
         0x06, "0607", 2, kSuccess, ""},
        {"Cmd34", [](Set &s, const TallyPtr &t) { s.Cmd34({}, Counting<int8_t>(t)); }, 0x34, "", 2, kSuccess, "00"},
        {"IndustrialSecurityAuth", [](Set &s, const TallyPtr &t) {
             // The text goes out as its bare bytes, 61 62 63, with neither a length in front nor a
             // terminator behind.
             s.IndustrialSecurityAuth(QByteArray("abc"), Counting<int>(t), 5, 800); },
         0x37, "616263", 2, kSuccess, "00000000"},
        {"Cmd50", [](Set &s, const TallyPtr &t) { s.Cmd50(Filled<tagCMD50_REQUEST>(0x50), Counting<uint8_t>(t)); },
         0x50, "5051", 2, kSuccess, "00"},
        {"CmdE1", [](Set &s, const TallyPtr &t) {
             s.CmdE1(Filled<tagCMDE1_REQUEST>(0xE1), Counting<tagZAV_AMT_TASK_GENERATE_AUTH_MSG_ACK>(t)); },
         0xE1, HexOf(Filled<tagCMDE1_REQUEST>(0xE1)), 2, kSuccess, QByteArray(26, '0')},
        {"CmdE2", [](Set &s, const TallyPtr &t) { s.CmdE2(Filled<tagCMDE2_REQUEST>(0), Counting<int>(t)); },
         0xE2, HexOf(Filled<tagCMDE2_REQUEST>(0)), 2, kSuccess, "00000000"},
        {"CmdF4", [](Set &s, const TallyPtr &t) { s.CmdF4({'\x01'}, Counting<uint32_t>(t)); }, 0xF4, "01", 2, kSuccess, "00000000"},
        {"CmdF4Ex", [](Set &s, const TallyPtr &t) { s.CmdF4Ex({'\x02'}, Counting<int>(t)); }, 0xF4, "02", 2, kSuccess, "00000000"},
        {"CmdFE", [](Set &s, const TallyPtr &t) { s.CmdFE({'\x0f'}, Counting<char>(t), 5, 800); }, 0xFE, "0f", 2, kSuccess, "00"},
        // Requests that wait for nothing.
        {"GetDeviceVersionNoCallback", [](Set &s, const TallyPtr &) { s.GetDeviceVersionNoCallback(5); }, 0x01, "05", 2, kNone, ""},
        {"GetDeviceVersionNoAck", [](Set &s, const TallyPtr &) { s.GetDeviceVersionNoAck(); }, 0x01, "", 0, kNone, ""},
        {"Cmd0ENoCallback", [](Set &s, const TallyPtr &) { s.Cmd0ENoCallback(); }, 0x0E, "", 2, kNone, ""},
    };
}

// Fixture for the tests below. The simulator, the clock and the link come from SimLink; this class
// only adds how a set is built on them.
class GeneralSet : public SimLink
{
protected:
    // The set sends as 10/1 and, unless the test says otherwise, to 3/6. These are the sender and
    // receiver pairs the frame checks expect. The caller owns the set and must keep it until its
    // requests have ended.
    std::unique_ptr<Set> MakeSet(MODULE_ID receiver = MODULE_ID(3, 6))
    {
        return std::make_unique<Set>(MODULE_ID(10, 1), receiver, io, [] { return true; });
    }
};

// Runs the table through one set, one request at a time. A row must put the right frame on the
// wire under the next request number and, if it has a callback, end in a single success. Repeats
// are checked only after the loop, when all resends would have been due.
TEST_F(GeneralSet, EveryRequestReachesTheModuleAsBuiltAndEndsOnce)
{
    auto set = MakeSet();
    const std::vector<Row> rows = Rows();
    std::vector<TallyPtr> tallies;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Requests reads from this count on, so the first frame it returns belongs to this row and
        // not to an earlier one.
        const int before = sim.ReceivedCount();
        auto tally = std::make_shared<Tally>();
        // Stored for rows without a callback too, so that tallies[i] and rows[i] stay in step for
        // the final check.
        tallies.push_back(tally);
        // Must be read before the call, because sending the request uses the number up.
        const uint16_t seq = PeekNextSequence();
        row.call(*set, tally);
        const QList<QJsonObject> rx = Requests(1, before);
        // Stops the test here if nothing arrived, since rx[0] below would otherwise read past the
        // end of an empty list.
        ASSERT_GE(rx.size(), 1);
        ExpectFrame(rx[0], 1, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, row.cmdId, row.payloadHex, false, row.ackType);
        EXPECT_EQ(rx[0].value("seq").toInt(), seq);
        if (row.expect == kNone)
            continue;
        ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
        EXPECT_EQ(tally->successes, 1) << tally->Describe();
        if (!row.recordHex.isEmpty()) {
            EXPECT_EQ(tally->record.toHex(), row.recordHex);
        }
    }
    // Past every resend and time-out: no request was written again, none ended twice, and those
    // that wait for nothing heard nothing.
    RunOut(10, 800);
    // One frame for each row is the whole traffic of this test. A single resend anywhere in the
    // table makes the count too high.
    EXPECT_EQ(sim.ReceivedCount(), static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(tallies[i]->Total(), rows[i].expect == kNone ? 0 : 1) << rows[i].name << ": " << tallies[i]->Describe();
}

// An acknowledgement carries the address and the sequence number of the push it answers. Giving an
// address must affect that one frame only, so the last two calls, which name no address, must
// still go to 4/0.
TEST_F(GeneralSet, AcksGoToThePushSenderAndLeaveTheReceiverAlone)
{
    auto set = MakeSet(MODULE_ID(4, 0));
    set->AckPing({'\x01', '\x02'}, 3, 6, 1234);
    // Expected as 00 34 12 00: the value 0x1234 stands with its low byte first between two zero
    // bytes.
    set->AckAuth(0x1234, 11, 2, 77);
    set->AckIndustrialSecurityConfig({'\x09'}, 7, 1, 88);
    // Here the sequence number comes first and there is no address, unlike the three calls above.
    set->AckPayloadChanged(99, {'\x0c', '\x0d'});
    set->GetDeviceVersionNoAck();

    const QList<QJsonObject> rx = Requests(5);
    ASSERT_EQ(rx.size(), 5);
    const QJsonArray host{10, 1};
    ExpectFrame(rx[0], 1, host, QJsonArray{3, 6}, 0x00, 0x00, "0102", true, 0);
    EXPECT_EQ(rx[0].value("seq").toInt(), 1234);
    ExpectFrame(rx[1], 1, host, QJsonArray{11, 2}, 0x00, 0x35, "00341200", true, 0);
    EXPECT_EQ(rx[1].value("seq").toInt(), 77);
    ExpectFrame(rx[2], 1, host, QJsonArray{7, 1}, 0x00, 0x37, "09", true, 0);
    EXPECT_EQ(rx[2].value("seq").toInt(), 88);
    // No override: the set's own receiver, which the overrides above have left as it was.
    ExpectFrame(rx[3], 1, host, QJsonArray{4, 0}, 0x00, 0x87, "0c0d", true, 0);
    EXPECT_EQ(rx[3].value("seq").toInt(), 99);
    ExpectFrame(rx[4], 1, host, QJsonArray{4, 0}, 0x00, 0x01, "", false, 0);
}

// How a reply can go wrong, and the one way the request must end each time.
struct FaultCase
{
    const char *name;
    // The loop below adds the command to match and, where needed, the repeat limit, so a case
    // holds only the answer or the fault.
    QJsonObject rule;    // rule fields for the first answer (the simulator's handler answers later tries)
    // How many answers the rule replaces. With -1 no limit is sent, and the rule holds for all
    // tries of the case.
    int times;
    Expect expect;
    // Compared only when the case expects a failure. It is 0 for the short and empty replies,
    // which fail although the module reported no error.
    int code;
    const char *record;    // nullptr: no record
};

// Sends the same status request under each fault. A normal reply is one return code followed by a
// five-byte record, so 00aa01bbccdd gives code 0 and record aa01bbccdd. Bytes after the record are
// ignored, while missing ones turn a code of 0 into a failure without a record.
TEST_F(GeneralSet, RepliesGoneWrongEndInExactlyOneCallback)
{
    const QJsonObject noReply{{"reply", QJsonValue::Null}};
    // The request below allows 5 resends, so it is written six times. With 3 answers held back,
    // the fourth write is answered and the call succeeds. With 6 held back, no write is left to
    // answer and the call times out; a seventh write would turn that case into a success.
    const FaultCase cases[] = {
        {"good record", QJsonObject{{"reply", QJsonObject{{"payload", "00aa01bbccdd"}}}}, 1, kSuccess, 0, "aa01bbccdd"},
        {"over-long payload", QJsonObject{{"reply", QJsonObject{{"payload", "00aa01bbccdd" + QString(400, 'e')}}}}, 1,
         kSuccess, 0, "aa01bbccdd"},
        {"error code with record", QJsonObject{{"reply", QJsonObject{{"payload", "e1aa01bbccdd"}}}}, 1, kFailure, 0xE1,
         "aa01bbccdd"},
        {"error code alone", QJsonObject{{"reply", QJsonObject{{"payload", "05"}}}}, 1, kFailure, 5, nullptr},
        {"short record", QJsonObject{{"reply", QJsonObject{{"payload", "00aa01"}}}}, 1, kFailure, 0, nullptr},
        {"empty payload", QJsonObject{{"reply", QJsonObject{{"payload", ""}}}}, 1, kFailure, 0, nullptr},
        // Same device type, another index: taken, as the devices expect.
        {"sender of another index", QJsonObject{{"reply", QJsonObject{{"sender", QJsonArray{3, 2}}, {"payload", "0000010000"
                                                                                                               "00"}}}},
         1, kSuccess, 0, "0001000000"},
        // Another device type answering with the request's number: never taken.
        {"wrong sender", QJsonObject{{"reply", QJsonObject{{"sender", QJsonArray{4, 0}}, {"payload", "00aa01bbccdd"}}}}, -1,
         kTimeout, 0, nullptr},
        {"no answer", noReply, -1, kTimeout, 0, nullptr},
        {"duplicated reply", QJsonObject{{"fault", "dup"}, {"reply", QJsonObject{{"payload", "00aa01bbccdd"}}}}, 1,
         kSuccess, 0, "aa01bbccdd"},
        // A damaged answer is dropped by the decoder; the resend is answered by the handler.
        {"corrupted reply", QJsonObject{{"fault", "corrupt"}, {"reply", QJsonObject{{"payload", "00aa01bbccdd"}}}}, 1,
         kSuccess, 0, "0000000000"},
        {"first tries unanswered", noReply, 3, kSuccess, 0, "0000000000"},
        {"answer after the last try", noReply, 6, kTimeout, 0, nullptr},
    };
    auto set = MakeSet();
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Rules without a limit, such as the one for the wrong sender, would otherwise stay active
        // and spoil the next case.
        ClearRules();
        QJsonObject rule = c.rule;
        rule.insert("cmd", "rule");
        rule.insert("match", QJsonObject{{"cmd_id", 0x0C}});
        if (c.times > 0)
            rule.insert("times", c.times);
        sim.Command(rule);
        auto tally = std::make_shared<Tally>();
        set->GetDeviceStatus(tagGET_DEVICE_STATUS{}, Counting<tagDEVICE_STATUS_ACK>(tally), 5, 800);
        // Six writes of 800 ms come to 4800 ms, so the limit of 8000 ms leaves room for the
        // slowest case to reach its time-out.
        AdvanceUntil([&] { return tally->Total() > 0; }, 8000, 200);
        // Gives a duplicated or late reply the chance to cause a second callback before the total
        // is checked.
        RunOut(5, 800);
        EXPECT_EQ(tally->Total(), 1) << tally->Describe();
        EXPECT_EQ(tally->successes, c.expect == kSuccess ? 1 : 0) << tally->Describe();
        EXPECT_EQ(tally->failures, c.expect == kFailure ? 1 : 0) << tally->Describe();
        EXPECT_EQ(tally->timeouts, c.expect == kTimeout ? 1 : 0) << tally->Describe();
        if (c.expect == kFailure) {
            EXPECT_EQ(tally->code, c.code);
        }
        // A time-out has no reply and so no record to look at. For the other endings, a missing
        // record and a record of zeros are different results, which is why hasRecord is checked
        // apart from the bytes.
        if (c.expect != kTimeout) {
            EXPECT_EQ(tally->hasRecord, c.record != nullptr) << tally->Describe();
            if (c.record) {
                EXPECT_EQ(tally->record.toHex(), QByteArray(c.record));
            }
        }
    }
}

// Covers a reply of a single byte and a module that disappears in the middle of a request.
TEST_F(GeneralSet, ShortFormRepliesAndTheVanishedDevice)
{
    auto set = MakeSet();
    // A battery level is one byte: the error code alone is its record.
    sim.Rule(QJsonObject{{"cmd_id", 0x78}}, QJsonObject{{"times", 1}, {"reply", QJsonObject{{"payload", "05"}}}});
    auto error = std::make_shared<Tally>();
    set->GetBatteryInfo(Counting<uint8_t>(error));
    Settle(error);
    EXPECT_EQ(error->Total(), 1);
    EXPECT_EQ(error->failures, 1) << error->Describe();
    EXPECT_EQ(error->code, 5);
    // The status request gives no record for the same payload 05, because its record needs five
    // bytes. Here one byte is enough, so the failure carries both the code and a record.
    EXPECT_EQ(error->record.toHex(), QByteArray("05"));

    // The device goes away instead of answering: the request times out, once.
    sim.Rule(QJsonObject{{"cmd_id", 0x90}}, QJsonObject{{"fault", "vanish"}});
    auto gone = std::make_shared<Tally>();
    set->GetRndisStatus(Counting<tagGET_RNDIS_STATUS_ACK>(gone), 2, 300);
    // Two resends make three writes of 300 ms, or 900 ms in all, well inside the 3000 ms limit.
    AdvanceUntil([&] { return gone->Total() > 0; }, 3000, 50);
    RunOut(2, 300);
    EXPECT_EQ(gone->Total(), 1) << gone->Describe();
    EXPECT_EQ(gone->timeouts, 1) << gone->Describe();
}

// The number of tries counts the resends, so a request is written once more than that before it
// times out: 0 tries give one write, 5 give six. Some methods take both values from the caller,
// others have them fixed.
TEST_F(GeneralSet, TriesAndTimeOutsAsEachMethodSays)
{
    auto set = MakeSet();
    // Matches the whole command set and answers nothing, so each of the cases runs to its
    // time-out.
    sim.Rule(QJsonObject{{"cmd_set", 0}}, QJsonObject{{"reply", QJsonValue::Null}});
    struct Case
    {
        const char *name;
        std::function<void(const TallyPtr &)> call;
        // Includes the first write, so it is one more than the number in the case name.
        int writes;
        int timeoutMs;
    };
    const Case cases[] = {
        {"caller's tries 0", [&](const TallyPtr &t) { set->GetDeviceVersion(Counting<tagDEVICE_VERSION_INFO>(t), 0, 300); }, 1, 300},
        {"caller's tries 2", [&](const TallyPtr &t) { set->GetDeviceStatus({}, Counting<tagDEVICE_STATUS_ACK>(t), 2, 500); }, 3, 500},
        {"fixed 5 of 800 ms", [&](const TallyPtr &t) { set->GetBatteryInfo(Counting<uint8_t>(t)); }, 6, 800},
        {"fixed 3 of 3000 ms", [&](const TallyPtr &t) { set->Cmd34({}, Counting<int8_t>(t)); }, 4, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = sim.ReceivedCount();
        auto tally = std::make_shared<Tally>();
        const int64_t start = clock->MonotonicMs();
        c.call(tally);
        ASSERT_EQ(Requests(1, before).size(), 1);
        // The clock moves in tenths of the time-out. Smaller steps would tighten the upper bound
        // below at the cost of more turns.
        const int step = c.timeoutMs / 10;
        ASSERT_TRUE(AdvanceUntil([&] { return tally->Total() > 0; }, (c.writes + 1) * c.timeoutMs + 10 * step, step));
        const int64_t took = clock->MonotonicMs() - start;
        EXPECT_EQ(tally->timeouts, 1) << tally->Describe();
        // An expiry is only noticed at a clock step, so each write may run up to one step late,
        // and one more step is allowed at the end. For 3 writes of 500 ms the step is 50 ms, and
        // the time taken must be above 1500 ms and at most 1700 ms.
        EXPECT_GT(took, int64_t(c.writes) * c.timeoutMs);
        EXPECT_LE(took, int64_t(c.writes) * (c.timeoutMs + step) + step);
        // The simulator may still be taking in the last write when the time-out is reported, so
        // the count is read only after waiting for it.
        sim.WaitForReceived(before + c.writes, 2000);
        EXPECT_EQ(sim.ReceivedCount() - before, c.writes);
        // One more time-out period must bring neither another write nor a second callback.
        RunOut(0, c.timeoutMs);
        EXPECT_EQ(tally->Total(), 1);
        EXPECT_EQ(sim.ReceivedCount() - before, c.writes);
    }
}

// Sets facts about simulated modules and reads them back through the record types. One set is used
// for two modules in turn, switched over with SetReceiver.
TEST_F(GeneralSet, ModuleFactsThroughTheTypedRecords)
{
    auto set = MakeSet(MODULE_ID(18, 4));
    Facts(QJsonArray{18, 4}, QJsonObject{{"version2", true}, {"nfz_version", 0x02010000}});
    auto v2 = std::make_shared<Tally>();
    tagDEVICE_VERSION_INFO2 info2{};
    Callbacks<tagDEVICE_VERSION_INFO2> c2 = Counting<tagDEVICE_VERSION_INFO2>(v2);
    // Replaces the success callback made by Counting, so it has to count the success itself;
    // without that, Settle and the check below would see no ending. The lambda holds the tally by
    // value and writes the record to a local, which must outlive the request.
    c2.success = [&, v2](const tagDEVICE_VERSION_INFO2 &r) {
        ++v2->successes;
        info2 = r;
    };
    set->GetDeviceVersion2(c2);
    Settle(v2);
    ASSERT_EQ(v2->successes, 1) << v2->Describe();
    tagVERSION nfz;
    // The bytes of 0x02010000 are printed from the highest down, two digits each, which gives
    // 02.01.00.00.
    nfz.FromNumber(info2.nfzVersion, 1);
    EXPECT_EQ(nfz.text, QStringLiteral("02.01.00.00"));

    // A module in its loader answers the version query with an error code and the record.
    set->SetReceiver(MODULE_ID(3, 6));
    Facts(QJsonArray{3, 6}, QJsonObject{{"loader_mode", true}, {"hardware_id", "FC-LOADER-ABCDEF"}, {"app", 0}});
    auto version = std::make_shared<Tally>();
    tagDEVICE_VERSION_INFO info{};
    Callbacks<tagDEVICE_VERSION_INFO> cv = Counting<tagDEVICE_VERSION_INFO>(version);
    // The record arrives as a pointer because a failure can come without one, as with a reply that
    // holds only an error code. It is copied inside the callback for use after the request has
    // ended.
    cv.failure = [&, version](int code, const tagDEVICE_VERSION_INFO *r) {
        ++version->failures;
        version->code = code;
        if (r)
            info = *r;
    };
    set->GetDeviceVersion(cv, 5, 800);
    Settle(version);
    ASSERT_EQ(version->failures, 1) << version->Describe();
    EXPECT_EQ(version->code, 0xE1);
    // info starts out zeroed, so this name can only have come from the record delivered with the
    // failure.
    EXPECT_EQ(info.HardwareId(), QStringLiteral("FC-LOADER-ABCDEF"));
    EXPECT_EQ(info.appVersion.Value(), 0u);

    auto status = std::make_shared<Tally>();
    bool loader = false;
    Callbacks<tagDEVICE_STATUS_ACK> cs = Counting<tagDEVICE_STATUS_ACK>(status);
    // The same module answers the status query with a success, and its loader state shows in the
    // record instead of the return code.
    cs.success = [&, status](const tagDEVICE_STATUS_ACK &r) {
        ++status->successes;
        loader = r.IsLoader();
    };
    set->GetDeviceStatus({}, cs, 5, 1500);
    // Given the same tries and time-out as the request, so that the wait fits its longer schedule.
    Settle(status, 5, 1500);
    EXPECT_EQ(status->successes, 1) << status->Describe();
    EXPECT_TRUE(loader);
}

// Fetches a block of 450 bytes piece by piece, the way a caller has to: each request starts where
// the data so far ends, and the flag in the reply says whether to go on.
TEST_F(GeneralSet, FirmwarePackageInformationInChunks)
{
    auto set = MakeSet();
    QByteArray info;
    // Multiples of 7, cut to one byte, repeat only after 256 bytes. The pieces at 0, 200 and 400
    // therefore differ, and a repeated or misplaced one would show in the final comparison.
    for (int i = 0; i < 450; ++i)
        info.append(static_cast<char>(i * 7));
    Facts(QJsonArray{3, 6}, QJsonObject{{"package_info", QString::fromLatin1(info.toHex())}, {"chunk", 200}});

    QByteArray assembled;
    bool more = true;
    int chunks = 0;
    // The limit of 10 ends the loop even if the module keeps reporting more data.
    while (more && chunks < 10) {
        tagGET_FIRM_PACK_VERSION_INFO request{};
        request.kind = 1;
        request.value1 = static_cast<uint32_t>(assembled.size());
        // Asks for more than the simulator's chunk size of 200, so the module decides the length
        // of each piece and the caller must go by what it received.
        request.value2 = 1000;
        auto tally = std::make_shared<Tally>();
        Callbacks<tagRequestCFGCmdAck2> c = Counting<tagRequestCFGCmdAck2>(tally);
        c.success = [&, tally](const tagRequestCFGCmdAck2 &r) {
            ++tally->successes;
            // This also moves the next request on, since value1 is taken from the assembled size:
            // 0, then 200, then 400.
            assembled += r.data;
            more = r.more.Value() != 0;
            EXPECT_EQ(static_cast<int>(r.dataLength.Value()), r.data.size());
        };
        set->GetFirmPackVersionInfo(request, c, 5, 800);
        Settle(tally);
        // Leaves the test on a failed request. Otherwise the loop would ask for the same position
        // again.
        ASSERT_EQ(tally->successes, 1) << tally->Describe();
        ++chunks;
    }
    // 450 bytes in pieces of at most 200 are 200, 200 and 50, and the third reply clears the flag.
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(assembled, info);
}

} // namespace
