// The manager's one-request device operations against the device simulator on a pseudo-terminal,
// through the real transport, engine and command sets: the clock records in their short, long and
// camera forms (time zone set per case, the wall time from the manual clock) and the flight
// controller's parameter reset with its one answer; the component check's hardware-id queries.
#include "../web/LogRecords.h"
#include "SerialIo.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVSimFixture.h"
#include "ZAVComponentUpgrader.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDeviceWork.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A simulated aircraft (general set, flight controller, camera) on its link and a record; each
// case of a table starts from a device without rules and with nothing received.
class MgrDeviceTest : public ZAVSimFixture
{
protected:
    // The order matters: the open delay is zeroed and the manual clock installed before the device
    // starts and the link opens. An ASSERT here returns from SetUp at once, so a simulator that
    // fails to start leaves io null.
    void SetUp() override
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "fc", "--handlers", "camera"}))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
        attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
        attribute->cmd_io = io;
        // The two numbers become the high and low byte of the id: MODULE_ID(3, 6) is 0x0306, the
        // text the log lines show, and a received frame gives the same module as the pair [3, 6].
        attribute->module = MODULE_ID(3, 6);
        attribute->device_name = "test-air-clock";
    }
    void TearDown() override
    {
        // io is still null when SetUp stopped at the simulator. The link is closed before the
        // simulator that holds its other end stops, and the clock is taken out last.
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }
    void NextCase()
    {
        // Requests of the previous case must end first. One still being retried after the clear
        // would meet the next case's rules and be counted among its frames.
        RunOut();
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
    }
    // reply: a payload in hex, or null for silence.
    void Rule(const QJsonObject &match, const QJsonValue &payloadHex)
    {
        if (payloadHex.isNull())
            Silence(match);
        else
            Answer(match, payloadHex.toString());
    }
    // A version query of one module answered with payload (hex), or never.
    void AnswerId(const QJsonArray &module, const QJsonValue &payload)
    {
        // Command 0/1 is matched together with the receiver, so two modules asked the same
        // question can get different replies.
        Rule({{"cmd_set", 0}, {"cmd_id", 1}, {"receiver", module}}, payload);
    }

    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
};

// Gives a module in the [type, index] form in which the simulator reports receivers and matches
// rules, so results can be compared as JSON arrays.
QJsonArray At(int type, int index) { return QJsonArray{type, index}; }

struct Replies
{
    // Keeps each reply instead of a flag, so that a second answer to one request shows up as a
    // size of 2.
    std::vector<QJsonObject> replies;
    ZAVUpgradeMgr::ReplyCallback Callback()
    {
        // The callback holds a pointer to this object. It must stay where it is for as long as a
        // request can still answer.
        return [this](const QJsonObject &reply) { replies.push_back(reply); };
    }
};

} // namespace

TEST_F(MgrDeviceTest, ClockRecordsCarryTheLocalTimeAndTheStandardOffset)
{
    struct Case
    {
        const char *zone;
        QDateTime utc;
        // Seven bytes of local time, then the offset in minutes, both little-endian. For Shanghai,
        // 23:08:09 UTC on 4 March is 07:08:09 on 5 March: e807 is 2024, then 03 05 07 08 09, and
        // e001 is 0x01E0 = 480. Negative offsets are two's complement: d4fe is 0xFED4 = -300. The
        // St John's case also moves back over a year's end, to 31 December 2023.
        const char *longHex;
    };
    const Case cases[] = {
        // East of UTC.
        {"Asia/Shanghai", QDateTime(QDate(2024, 3, 4), QTime(23, 8, 9), Qt::UTC), "e8070305070809e001"},
        // West of UTC in summer: the standard -300, not -240.
        {"America/New_York", QDateTime(QDate(2024, 7, 1), QTime(12, 0, 0), Qt::UTC), "e8070701080000d4fe"},
        // Summer time east of UTC: 60, not 120.
        {"Europe/Berlin", QDateTime(QDate(2024, 7, 1), QTime(12, 0, 0), Qt::UTC), "e80707010e00003c00"},
        // Half-hour zones on both sides.
        {"Asia/Kolkata", QDateTime(QDate(2024, 1, 31), QTime(20, 0, 0), Qt::UTC), "e8070201011e004a01"},
        {"America/St_Johns", QDateTime(QDate(2024, 1, 1), QTime(2, 0, 0), Qt::UTC), "e7070c1f161e002eff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        // Zone and wall time are both in place before the manager builds a record. The zone lasts
        // for one pass of the loop, so no case inherits the one before.
        zavtest::ScopedTz tz(c.zone);
        NextCase();
        clock->SetWall(c.utc);
        auto mgr = std::make_shared<ZAVUpgradeMgr>(*attribute);
        mgr->SetDateTimeToDeviceEx(MODULE_ID(8, 1));
        mgr->SetDateTimeToDevice(MODULE_ID(9, 1));
        mgr->SetDateTimeToCamera(MODULE_ID(1, 0));
        Settle();
        // The long and the short form share command 0x00/0x4A and are told apart by order of
        // sending and by receiver. The camera form has its own command, 0x02/0x54, and the long
        // payload.
        const QList<QJsonObject> general = Requests(0x00, 0x4A);
        ASSERT_EQ(general.size(), 2);
        EXPECT_EQ(general[0].value("receiver").toArray(), At(8, 1));
        EXPECT_EQ(general[0].value("payload").toString(), QString::fromLatin1(c.longHex));
        EXPECT_EQ(general[1].value("receiver").toArray(), At(9, 1));
        // 14 hex digits are 7 bytes: the short form is the long one without the two offset bytes.
        EXPECT_EQ(general[1].value("payload").toString(), QString::fromLatin1(c.longHex).left(14));
        const QList<QJsonObject> camera = Requests(0x02, 0x54);
        ASSERT_EQ(camera.size(), 1);
        EXPECT_EQ(camera[0].value("receiver").toArray(), At(1, 0));
        EXPECT_EQ(camera[0].value("payload").toString(), QString::fromLatin1(c.longHex));
    }
}

TEST_F(MgrDeviceTest, ClockOutcomesAreLoggedWithTheReceiversIdText)
{
    zavtest::ScopedTz tz("UTC");
    ZAVLogger::CreateDebugger();
    // The first payload byte is the device's return code. The three rules cover its outcomes: 00
    // is logged as success, 05 as a failure with code 5, and silence as a timeout once the tries
    // are used up.
    Rule({{"cmd_set", 0}, {"cmd_id", 0x4A}, {"receiver", At(3, 6)}}, "00");
    Rule({{"cmd_set", 0}, {"cmd_id", 0x4A}, {"receiver", At(10, 1)}}, "05");
    Rule({{"cmd_set", 0}, {"cmd_id", 0x4A}, {"receiver", At(4, 2)}}, QJsonValue::Null);
    auto mgr = std::make_shared<ZAVUpgradeMgr>(*attribute);
    mgr->SetDateTimeToDevice(MODULE_ID(3, 6));
    mgr->SetDateTimeToDeviceEx(MODULE_ID(10, 1));
    mgr->SetDateTimeToDeviceEx(MODULE_ID(4, 2));
    const auto logged = [](const char *line) { return zavtest::HasLogLine(line, 0); };
    // The three requests are in flight together, so the wait ends when the last line is there,
    // which is the timeout's. By then the silent module has been sent its last retry.
    EXPECT_TRUE(WaitUntil([&]() {
        return logged("set date time to device 0x0306 success!!!") &&
               logged("set date time to device 0x0a01 failure!!!, error code: 5") &&
               logged("set date time to device 0x0402 timeout!!!");
    }));
    // Tries n: n + 1 writes, then nothing more.
    int silent = 0;
    for (const QJsonObject &f : Requests(0, 0x4A))
        silent += f.value("receiver").toArray() == At(4, 2) ? 1 : 0;
    // Five tries after the first write make 6. Only frames to module (4, 2) are counted, since the
    // other two receivers use the same command.
    EXPECT_EQ(silent, 6);
}

TEST_F(MgrDeviceTest, ResetAnswersOnceWithTheDevicesOutcome)
{
    struct Case
    {
        const char *name;
        QJsonValue reply; // null: silence
        QJsonObject expected;
    };
    // A refusal puts the device's return code into ERROR_SUB_CODE, here 5. Silence has no code to
    // pass on and gives 0 under the same ERROR_TYPE_CODE 1.
    const Case cases[] = {
        {"accepted", "00", QJsonObject{{"ERROR", "success"}}},
        {"refused", "05", QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 5}}},
        {"silent", QJsonValue::Null, QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        Rule({{"cmd_set", 3}, {"cmd_id", 0xF3}}, c.reply);
        auto mgr = std::make_shared<ZAVUpgradeMgr>(*attribute);
        Replies replies;
        mgr->ResetAllParam(replies.Callback());
        EXPECT_TRUE(WaitUntil([&]() { return !replies.replies.empty(); }));
        // The condition is never true, so this lets 6000 ms of the clock pass. A late second
        // answer would arrive in that time and break the count of one below.
        WaitUntil([]() { return false; }, 6000);
        // ASSERT rather than EXPECT, because front() on an empty vector is undefined.
        ASSERT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(replies.replies.front(), c.expected);
        const QList<QJsonObject> sent = Requests(3, 0xF3);
        ASSERT_FALSE(sent.isEmpty());
        for (const QJsonObject &f : sent) {
            // The reset goes to index 0 of type 3, although the attribute's own module is (3, 6).
            // The frame carries no payload.
            EXPECT_EQ(f.value("receiver").toArray(), At(3, 0));
            EXPECT_EQ(f.value("payload").toString(), QString());
        }
        // An answer, even a refusal, stops the sending after one frame. Silence takes the first
        // write and five retries.
        EXPECT_EQ(sent.size(), c.reply.isNull() ? 6 : 1);
    }
}

TEST_F(MgrDeviceTest, ResetAResetWhoseManagerIsGoneAnswersNothing)
{
    // Silence keeps the request open, so the manager is destroyed while it is still waiting for an
    // answer.
    Rule({{"cmd_set", 3}, {"cmd_id", 0xF3}}, QJsonValue::Null);
    auto mgr = std::make_shared<ZAVUpgradeMgr>(*attribute);
    Replies replies;
    mgr->ResetAllParam(replies.Callback());
    Settle();
    mgr.reset();
    // Longer than the wait of the reset test above, so retries or a timeout still pending after
    // the manager's end have time to call back.
    WaitUntil([]() { return false; }, 8000);
    EXPECT_TRUE(replies.replies.empty());
}

namespace {

// A version reply whose hardware id field holds id.
QString HardwareReply(const QByteArray &id)
{
    // Cutting to 16 bytes first keeps the fill length below from going negative. The reply is 2
    // leading bytes, the first being the return code, 16 of id and 12 of zeros: 30 bytes.
    // "CMP-HW-1" has 8 characters and gets 8 zero bytes behind it.
    QByteArray field = id.left(16);
    field.append(QByteArray(16 - field.size(), '\0'));
    return "0000" + QString::fromLatin1(field.toHex()) + QString(24, '0');
}

// Kind 1's hardware id for one scope.
struct ComponentKey
{
    // The destructor puts an empty override in place even when an ASSERT leaves the test early, so
    // the id does not reach later tests.
    ComponentKey() { ZAVKeyStore::SetOverride("component_kind1_hardware_id", "CMP-HW-1"); }
    ~ComponentKey() { ZAVKeyStore::SetOverride("component_kind1_hardware_id", QByteArray()); }
};

} // namespace

TEST_F(MgrDeviceTest, ComponentPresenceIsAnsweredOnceEveryModuleHasAnswered)
{
    struct Case
    {
        const char *name;
        QJsonValue first, second; // null: silence
        bool present;
    };
    // One matching module is enough for presence, and a silent one does not spoil it. The
    // comparison heeds case, so "cmp-hw-1" is another id. A refusal counts as no match.
    const Case cases[] = {
        {"both match", HardwareReply("CMP-HW-1"), HardwareReply("CMP-HW-1"), true},
        {"first silent", QJsonValue::Null, HardwareReply("CMP-HW-1"), true},
        {"other ids", HardwareReply("CMP-HW-2"), HardwareReply("cmp-hw-1"), false},
        {"refused", "05", QJsonValue::Null, false},
    };
    ComponentKey key;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        AnswerId({4, 1}, c.first);
        AnswerId({4, 3}, c.second);
        ZAVComponentUpgrader check(*attribute);
        Replies replies;
        check.GetConnectStatus(QJsonObject{{"type", 1}}, replies.Callback());
        EXPECT_TRUE(WaitUntil([&]() { return !replies.replies.empty(); }));
        WaitUntil([]() { return false; }, 4000);
        ASSERT_EQ(replies.replies.size(), 1u);
        // ERROR tells that the query was completed, not that the component was found: it is
        // "success" in the cases with status false too.
        EXPECT_EQ(replies.replies.front(),
                  (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", c.present}}}}));
        if (c.first.isNull()) {
            // The silent module gets 11 writes, the first and ten retries, and the one that
            // answers gets 1. Both are counted because Requests is not narrowed to a receiver
            // here.
            EXPECT_EQ(Requests(0, 1).size(), 11 + 1);
        }
    }
}

TEST_F(MgrDeviceTest, ComponentOverlappingRequestsAndAKindWithoutModules)
{
    ComponentKey key;
    AnswerId({4, 1}, HardwareReply("CMP-HW-1"));
    AnswerId({4, 3}, QJsonValue::Null);
    ZAVComponentUpgrader check(*attribute);
    Replies first, second, none;
    check.GetConnectStatus(QJsonObject{{"type", 1}}, first.Callback());
    // Made while the first request is still waiting for the silent module (4, 3). Neither may
    // displace the other: each callback gets its own single answer.
    check.GetConnectStatus(QJsonObject{{"type", 1}}, second.Callback());
    check.GetConnectStatus(QJsonObject{{"type", 9}}, none.Callback());
    // Checked without any wait: a kind with no modules has nothing to ask, so its callback has
    // already run when GetConnectStatus returns.
    ASSERT_EQ(none.replies.size(), 1u);
    EXPECT_EQ(none.replies.front().value("VALUE").toObject().value("status"), false);
    EXPECT_TRUE(WaitUntil([&]() { return !first.replies.empty() && !second.replies.empty(); }));
    WaitUntil([]() { return false; }, 4000);
    ASSERT_EQ(first.replies.size(), 1u);
    ASSERT_EQ(second.replies.size(), 1u);
    EXPECT_EQ(first.replies.front().value("VALUE").toObject().value("status"), true);
    EXPECT_EQ(second.replies.front().value("VALUE").toObject().value("status"), true);
}

TEST_F(MgrDeviceTest, ComponentChosenKindsMatchingModulesBecomeTheManagersList)
{
    ComponentKey key;
    AnswerId({4, 1}, HardwareReply("CMP-OTHER"));
    AnswerId({4, 3}, HardwareReply("CMP-HW-1"));
    ZAVComponentUpgrader check(*attribute);
    EXPECT_EQ(check.UpgradeMgr()->GetUpgradeType(), UpgradeGeneration::ThirdGeneration);
    Replies replies;
    check.SetUpgradeComponent(QJsonObject{{"type", 1}}, replies.Callback());
    EXPECT_TRUE(WaitUntil([&]() { return !replies.replies.empty(); }));
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies.front(), (QJsonObject{{"ERROR", "success"}}));
    // Read after the reply, when the list has been settled. Both modules answered, but only (4, 3)
    // carries the kind's id, so one entry remains.
    const auto &modules = check.UpgradeMgr()->Enumerator()->Modules();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules.front().module, MODULE_ID(4, 3));
    EXPECT_TRUE(modules.front().answered);
    EXPECT_EQ(check.SelectedKind(), 1);
}

TEST_F(MgrDeviceTest, ComponentADeviceThatGoesEndsTheQueryOnce)
{
    ComponentKey key;
    AnswerId({4, 1}, QJsonValue::Null);
    AnswerId({4, 3}, QJsonValue::Null);
    ZAVComponentUpgrader check(*attribute);
    Replies replies;
    check.GetConnectStatus(QJsonObject{{"type", 1}}, replies.Callback());
    // Lets the queries go out first, so that the device goes while they are pending.
    Settle();
    ZAVDeviceWork(attribute.get()).DeviceGone();
    // No wait lies between DeviceGone and this check, so the failure is delivered inside that
    // call. The 6000 ms below then show that the abandoned retries add no second answer.
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies.front().value("ERROR").toString(), "failure");
    WaitUntil([]() { return false; }, 6000);
    EXPECT_EQ(replies.replies.size(), 1u);
}
