// The upgrader base (stage watchdog, version test, code texts), the module parameter sets and the
// module image header. The watchdog runs on the manual clock; its log lines are read back from the
// run's log file; the health subscription goes to the device simulator on a pseudo-terminal.
#include "LogTestUtil.h"
#include "SerialIo.h"
#include "TestUpgradeOwner.h"
#include "ZAVChecksum.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVFirmUpgrader1.h"
#include "ZAVFirmwareUpgrader.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "tagUPGRADE_FIRM_ITEM.h"
#include "upgrade_parameter.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

// Records every end of a run.
class RecordingUpgrader : public ZAVFirmwareUpgrader
{
public:
    // One entry per recorded call, with the four arguments of EndUpgrade as they came. The tests
    // count the entries to show that a run ended once.
    struct End
    {
        bool success;
        QString message;
        QString operatorMessage;
        int stage;
    };
    using ZAVFirmwareUpgrader::ZAVFirmwareUpgrader;
    // Stopping the wait is part of the end: without it the stage wait would still be set after its
    // maximum, and the next clock tick could report the same overrun again.
    void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) override
    {
        StopWait(true);
        ends.push_back({success, message, operatorMessage, stage});
    }
    QVector<End> ends;
};

// The upgraders under test are locals of the test bodies, so they are gone before TearDown takes
// the clock away and before the fixture's owner, whose address they are given, is destroyed.
class UpgraderBaseTest : public ::testing::Test
{
protected:
    // The clock goes in before a test builds its upgrader, so that stage waits are measured and
    // ticked on it from the start.
    void SetUp() override
    {
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
    }
    // The installed clock is static state, so it is taken out again and the next test in the
    // process does not inherit this one's time.
    void TearDown() override { ZAVClock::Install(nullptr); }

    std::shared_ptr<ZAVManualClock> clock;
    TestUpgradeOwner owner;
};

// The limit is exclusive: 180000 ms elapsed against a maximum of 180000 end nothing, and the tick
// at 180250 ms does. The end then clears the wait, which is why ten more minutes can pass in the
// second half without another end.
TEST_F(UpgraderBaseTest, WaitThatRunsOverEndsTheRunOnceAtTheFirstTickPastItsMaximum)
{
    RecordingUpgrader upgrader(&owner);
    upgrader.StartWait("prepare", 180000);
    clock->AdvanceMs(180000);
    EXPECT_TRUE(upgrader.ends.isEmpty()) << "exactly the maximum has not run over";
    // While a wait runs, DumpWait returns its elapsed milliseconds; once none is running it
    // returns -1, as the last line of this test shows.
    EXPECT_EQ(upgrader.DumpWait(false, false), 180000);
    clock->AdvanceMs(250);
    ASSERT_EQ(upgrader.ends.size(), 1);
    const auto &end = upgrader.ends.front();
    EXPECT_FALSE(end.success);
    EXPECT_EQ(end.stage, 3);
    // Both texts quote the maximum, 180000, and not the 180250 ms that had passed.
    EXPECT_EQ(end.message, "Wait [prepare] timeout! Max 180000");
    EXPECT_EQ(end.operatorMessage,
              QString::fromUtf8("已等待prepare，超过最大等待时间180000，请根据升级日志找相关固件同事排查"));
    // The overrun leaves an error record of type 4 with sub code 12. It has no step code, so a
    // reader has to check for the key before using it.
    EXPECT_EQ(upgrader.ErrorInfo().value("error_type_code").toInt(), 4);
    EXPECT_EQ(upgrader.ErrorInfo().value("error_sub_code").toInt(), 12);
    EXPECT_FALSE(upgrader.ErrorInfo().contains("error_step_code"));
    EXPECT_TRUE(upgrader.CurrentWaitName().isEmpty());

    // The end stopped the wait: later ticks do nothing.
    clock->AdvanceMs(600000);
    EXPECT_EQ(upgrader.ends.size(), 1);
    EXPECT_EQ(upgrader.DumpWait(false, false), -1);
}

// The second wait starts 750 ms into the first. After 4000 ms more, 4750 ms have passed since the
// first start, well over its 1000, but the second has used 4000 of its 5000, so no end may come.
TEST_F(UpgraderBaseTest, NewWaitReplacesTheRunningOneAndItsMaximum)
{
    RecordingUpgrader upgrader(&owner);
    upgrader.StartWait("short", 1000);
    clock->AdvanceMs(750);
    upgrader.StartWait("long", 5000);
    clock->AdvanceMs(4000);
    EXPECT_TRUE(upgrader.ends.isEmpty()) << "the first maximum no longer applies";
    EXPECT_EQ(upgrader.CurrentWaitName(), "long");
    // The wait is stopped at 4000 ms; the 10000 ms that follow would pass its maximum of 5000 if
    // it were still counted.
    upgrader.StopWait(false);
    clock->AdvanceMs(10000);
    EXPECT_TRUE(upgrader.ends.isEmpty());
}

// Names are right-aligned in 16 columns: quiet_wait has 10 characters and gets 6 spaces,
// forced_wait has 11 and gets 5. The third name has 26 and appears whole, so the width is a
// minimum and cuts nothing.
TEST_F(UpgraderBaseTest, WaitLinesAreWrittenPastOneTenthOfASecondOrWhenForced)
{
    logtest::EnsureLogger();
    RecordingUpgrader upgrader(&owner);
    upgrader.StartWait("quiet_wait", 1000);
    clock->AdvanceMs(50);
    upgrader.StopWait(false); // 50 ms, not forced: no line
    upgrader.StartWait("forced_wait", 1000);
    upgrader.StopWait(true); // 0 ms but forced
    upgrader.StartWait("a_wait_name_longer_than_16", 1000);
    clock->AdvanceMs(150);
    upgrader.StopWait(false);
    // This line is logged last, so once it is in the file the earlier ones are expected there too.
    // Reading sooner could let the count of 0 below pass merely because nothing had been stored
    // yet.
    ASSERT_TRUE(logtest::WaitForStored("a_wait_name_longer_than_16"));
    const QList<QByteArray> lines = logtest::StoredLines();
    EXPECT_EQ(logtest::CountModuleLines(lines, "ZAVFirmwareUpgrader", "Wait [      quiet_wait]"), 0);
    EXPECT_EQ(logtest::CountModuleLines(lines, "ZAVFirmwareUpgrader", "Wait [     forced_wait]   0.00 second"), 1);
    EXPECT_EQ(logtest::CountModuleLines(lines, "ZAVFirmwareUpgrader", "Wait [a_wait_name_longer_than_16]   0.15 second"),
              1);
}

// Two upgraders use one port and one simulator. The first is built while the device name is absent
// from the product list, the second after it has been put in, so the number of 0x21 frames the
// simulator saw tells whether the first one subscribed as well.
TEST_F(UpgraderBaseTest, HealthSubscriptionOnlyForTheNamedProducts)
{
    Communication::SerialIo::SetOpenDelayMs(0);
    ZAVDevSim sim;
    ASSERT_TRUE(sim.Start({"--handlers", "health"})) << sim.StdErr().constData();
    auto io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    owner.attribute.cmd_io = io;
    owner.attribute.device_name = "test-air-kilo";

    // The value is a list of names separated by '|'. The device's name is not among them, so the
    // health command set stays null while the general one exists regardless.
    ZAVKeyStore::SetOverride("upgrade_health_set_products", "test-air-lima|test-air-mike");
    {
        // The inner block destroys this upgrader before the lists change, so it cannot take part
        // in what the second one does.
        RecordingUpgrader plain(&owner);
        EXPECT_NE(plain.GeneralCommandSet(), nullptr);
        EXPECT_EQ(plain.HealthCommandSet(), nullptr);
        EXPECT_EQ(plain.V3GeneralCommandSet(), nullptr);
    }
    // Here the device is the second of two names, so a match needs the list to be split and not
    // compared as one text. Both lists are set before the upgrader is constructed, so it finds
    // them from the start.
    ZAVKeyStore::SetOverride("upgrade_health_set_products", "test-air-lima|test-air-kilo");
    ZAVKeyStore::SetOverride("upgrade_v3_set_products", "test-air-kilo");
    RecordingUpgrader named(&owner);
    EXPECT_NE(named.HealthCommandSet(), nullptr);
    EXPECT_NE(named.V3GeneralCommandSet(), nullptr);
    // The frame has to travel over the pseudo-terminal, hence the wait of up to 5000 ms. The
    // result is an index into Received(), and a negative one means that no such frame came.
    const int at = sim.WaitForFrame([](const QJsonObject &f) { return f.value("cmd_set").toInt() == 0x21; }, 5000);
    ASSERT_GE(at, 0);
    const QJsonObject frame = sim.Received().at(at);
    EXPECT_EQ(frame.value("cmd_id").toInt(), 0x05);
    // The payload is compared as hex text, so this is a single byte with the value 1.
    EXPECT_EQ(frame.value("payload").toString(), "01");
    EXPECT_EQ(frame.value("sender").toArray(), QJsonArray({10, 0}));
    EXPECT_EQ(frame.value("receiver").toArray(), QJsonArray({29, 0}));
    // Only the named product subscribed.
    const QList<QJsonObject> received = sim.Received();
    // A subscription by the first upgrader would make this count 2.
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const QJsonObject &f) { return f.value("cmd_set").toInt() == 0x21; }),
              1);
    // The overrides are static state and outlast the fixture, so both lists are overwritten before
    // other tests run.
    ZAVKeyStore::SetOverride("upgrade_health_set_products", QByteArray());
    ZAVKeyStore::SetOverride("upgrade_v3_set_products", QByteArray());
    // The port is closed while the simulator still holds the other end of the pseudo-terminal, and
    // the simulator is stopped after that.
    io->Close();
    sim.Stop();
}

// An upgrader whose runs are jobs: its EndUpgrade goes through the run's one end.
class RunningUpgrader : public ZAVFirmwareUpgrader
{
public:
    using ZAVFirmwareUpgrader::ZAVFirmwareUpgrader;
    using ZAVFirmwareUpgrader::BeginRun;
    using ZAVFirmwareUpgrader::EndingRun;
    using ZAVFirmwareUpgrader::FailRun;
    using ZAVFirmwareUpgrader::RunProgress;
    using ZAVFirmwareUpgrader::RunSteps;
    using ZAVFirmwareUpgrader::RunWatch;
    using ZAVFirmwareUpgrader::StepFailure;
    using ZAVFirmwareUpgrader::SucceedRun;
    // While a run goes, one end passes through here twice. EndThroughRun takes over the first
    // call, returns true and ends the run; the run's end then calls this method again,
    // EndThroughRun returns false, and the entry is recorded. With no run it returns false at once
    // and the call is recorded directly.
    void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) override
    {
        if (EndThroughRun(success, message, operatorMessage, stage))
            return;
        ends.push_back({success, message, operatorMessage, stage});
        // Both flags are read inside the call because EndingRun holds only while the run's end is
        // calling; read afterwards it would be false.
        seen.push_back({EndingRun(), EndingForGoneDevice()});
    }
    QVector<RecordingUpgrader::End> ends;
    std::vector<std::pair<bool, bool>> seen; // per end: (the run's end called, for a gone device)
};

// Each way to end gets a new upgrader with a running stage wait and the same two progress reports,
// so the checks after the end can be the same for the whole table.
TEST_F(UpgraderBaseTest, EveryWayARunEndsReachesEndUpgradeOnce)
{
    struct Case
    {
        const char *name;
        std::function<void(RunningUpgrader &)> end;
        bool success;
        QString message;
        int errorType; // -1: no error record
    };
    const Case cases[] = {
        {"failure", [](RunningUpgrader &u) { u.FailRun("step failed", "op"); }, false, "step failed", -1},
        {"success", [](RunningUpgrader &u) { u.SucceedRun("done"); }, true, "done", -1},
        {"EndUpgrade from a step", [](RunningUpgrader &u) { u.EndUpgrade(false, "legacy end", "op", 3); }, false,
         "legacy end", -1},
        {"cancel", [](RunningUpgrader &u) { EXPECT_TRUE(u.CancelRun()); }, false, "upgrade cancelled", 5},
        {"device gone", [](RunningUpgrader &u) { EXPECT_TRUE(u.DeviceGone()); }, false, "device gone", -1},
        {"stage wait runs over",
         [this](RunningUpgrader &u) {
             // This replaces the "prepare" wait that the loop started, so 1001 ms are enough to
             // run over; the 180000 ms of the earlier wait no longer matter.
             u.StartWait("verify", 1000);
             clock->AdvanceMs(1001);
         },
         false, "Wait [verify] timeout! Max 1000", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunningUpgrader upgrader(&owner);
        std::vector<int> progress;
        upgrader.BeginRun([&](int percent) { progress.push_back(percent); });
        // The watch is taken while the run is alive, because it is asked again after the end, when
        // it must say that its run is gone.
        const ZAVLifeWatch run = upgrader.RunWatch();
        upgrader.StartWait("prepare", 180000);
        // Progress does not fall: 10 is passed on and the 5 after it is dropped. A success adds
        // 100 by itself, which gives 10, 100, while the other ends add nothing and leave 10.
        upgrader.RunProgress(10);
        upgrader.RunProgress(5);
        c.end(upgrader);
        ASSERT_EQ(upgrader.ends.size(), 1);
        EXPECT_EQ(upgrader.ends.front().success, c.success);
        EXPECT_EQ(upgrader.ends.front().message, c.message);
        EXPECT_FALSE(upgrader.IsRunning());
        EXPECT_FALSE(run.IsAlive()) << "what the run left behind does nothing";
        EXPECT_TRUE(upgrader.CurrentWaitName().isEmpty()) << "the end stops the stage wait";
        if (c.errorType >= 0) {
            EXPECT_EQ(upgrader.ErrorInfo().value("error_type_code").toInt(), c.errorType);
        }
        EXPECT_EQ(progress, c.success ? std::vector<int>({10, 100}) : std::vector<int>({10}));

        // Every later end finds no run.
        EXPECT_FALSE(upgrader.FailRun("again", "op"));
        // The table above expects true from these two while a run is going. False now tells the
        // caller that there was no run to end.
        EXPECT_FALSE(upgrader.CancelRun());
        EXPECT_FALSE(upgrader.DeviceGone());
        // Ten minutes exceed both the 180000 ms "prepare" wait and the 1000 ms "verify" wait, so a
        // wait left running would add an end here.
        clock->AdvanceMs(600000);
        EXPECT_EQ(upgrader.ends.size(), 1);
    }
}

// The second and the last case make the same EndUpgrade call and differ only in whether a run was
// begun, which is what decides the first flag. A cancel ends the run just as a lost device does,
// yet it leaves the second flag false.
TEST_F(UpgraderBaseTest, OnlyTheRunsEndCountsAsEndingAndOnlyTheDevicesGoingAsGone)
{
    struct Case
    {
        const char *name;
        std::function<void(RunningUpgrader &)> end;
        bool beginRun;
        bool ending;
        bool gone;
    };
    const Case cases[] = {
        {"failure", [](RunningUpgrader &u) { u.FailRun("failed", "op"); }, true, true, false},
        {"EndUpgrade while the run goes", [](RunningUpgrader &u) { u.EndUpgrade(false, "end", "op", 3); }, true, true,
         false},
        {"cancel", [](RunningUpgrader &u) { u.CancelRun(); }, true, true, false},
        {"device gone", [](RunningUpgrader &u) { u.DeviceGone(); }, true, true, true},
        {"EndUpgrade with no run", [](RunningUpgrader &u) { u.EndUpgrade(false, "end", "op", 3); }, false, false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunningUpgrader upgrader(&owner);
        if (c.beginRun)
            upgrader.BeginRun();
        c.end(upgrader);
        ASSERT_EQ(upgrader.seen.size(), 1u);
        EXPECT_EQ(upgrader.seen.front().first, c.ending);
        EXPECT_EQ(upgrader.seen.front().second, c.gone);
        EXPECT_FALSE(upgrader.EndingRun()) << "only while the end calls EndUpgrade";
        // A later call from outside is no run's end.
        upgrader.EndUpgrade(false, "late", "op", 3);
        // A second entry means that EndUpgrade handled the call itself once the run was over. Both
        // flags are false again even after the "device gone" case, so that state does not carry
        // over into a later end.
        ASSERT_EQ(upgrader.seen.size(), 2u);
        EXPECT_FALSE(upgrader.seen.back().first);
        EXPECT_FALSE(upgrader.seen.back().second);
    }
}

// Steps 0 and 2 answer inside their own call, while step 1 keeps its continuation and is answered
// later. One table thus covers immediate and deferred answers, once to the last step and once with
// a failure in the middle.
TEST_F(UpgraderBaseTest, ARunsTableEndsWithItsFirstFailureOrItsLastStep)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "a step fails" : "every step answers");
        RunningUpgrader upgrader(&owner);
        upgrader.BeginRun();
        std::vector<int> begun;
        // Step 1 stores its continuation here through the captured reference, and the test calls
        // it after RunSteps has returned.
        ZAVSteps::Next second;
        std::vector<ZAVSteps::Step> steps;
        steps.push_back({0, [&](ZAVSteps::Next next) {
                             begun.push_back(0);
                             next(ZAVSteps::Answer::Ok());
                             next(ZAVSteps::Answer::Ok()); // a duplicate moves nothing
                         }});
        steps.push_back({0, [&](ZAVSteps::Next next) {
                             begun.push_back(1);
                             second = next;
                         }});
        steps.push_back({0, [&](ZAVSteps::Next next) {
                             begun.push_back(2);
                             next(ZAVSteps::Answer::Ok());
                         }});
        upgrader.RunSteps(std::move(steps), "table done");
        // Had the duplicate Ok of step 0 counted, it would have answered for step 1 and begun step
        // 2, giving 0, 1, 2 here.
        EXPECT_EQ(begun, std::vector<int>({0, 1}));
        EXPECT_TRUE(upgrader.ends.isEmpty());
        // StepFailure carries a message, an operator text and a stage, and the end hands them to
        // EndUpgrade unchanged. When the last step answers Ok, the end takes the text given to
        // RunSteps, an empty operator text and stage 3.
        second(fail ? RunningUpgrader::StepFailure("second failed", "op-text", 2) : ZAVSteps::Answer::Ok());
        // By now the run is over in both rounds, so this answer goes into a finished table; it
        // must neither begin a step nor add a second end.
        second(ZAVSteps::Answer::Ok());
        ASSERT_EQ(upgrader.ends.size(), 1);
        const auto &end = upgrader.ends.front();
        EXPECT_EQ(end.success, !fail);
        EXPECT_EQ(end.message, fail ? "second failed" : "table done");
        EXPECT_EQ(end.operatorMessage, fail ? "op-text" : "");
        EXPECT_EQ(end.stage, fail ? 2 : 3);
        EXPECT_EQ(begun, fail ? std::vector<int>({0, 1}) : std::vector<int>({0, 1, 2}));
    }
}

// BeginRun on a running upgrader discards the old run without calling EndUpgrade, so nobody is
// told how the old run ended. Its watch goes dead and its stage wait stops as part of that.
TEST_F(UpgraderBaseTest, ANewRunDropsTheOneBeforeUnheard)
{
    RunningUpgrader upgrader(&owner);
    upgrader.BeginRun();
    const ZAVLifeWatch first = upgrader.RunWatch();
    upgrader.StartWait("prepare", 1000);
    upgrader.BeginRun();
    EXPECT_FALSE(first.IsAlive());
    EXPECT_TRUE(upgrader.CurrentWaitName().isEmpty()) << "the dropped run's wait went with it";
    // These 5000 ms would overrun the first run's 1000 ms wait; had it survived, its timeout would
    // end the second run.
    clock->AdvanceMs(5000);
    EXPECT_TRUE(upgrader.IsRunning());
    EXPECT_TRUE(upgrader.ends.isEmpty());
    upgrader.SucceedRun("second");
    ASSERT_EQ(upgrader.ends.size(), 1);
    EXPECT_EQ(upgrader.ends.front().message, "second");
}

// This is no version ordering. Fields are paired from the left and one greater field is enough: in
// the first case 1 > 2 fails but 5 > 4 holds, so the answer is true although the version as a
// whole is the older one.
TEST(UpgraderVersionTest, AnyFieldGreaterComparesFieldsAsNumbersOverTheShorterText)
{
    struct Case
    {
        const char *a;
        const char *b;
        bool greater;
    };
    // "1.10" beats "1.9" because 10 > 9 as numbers, where a text comparison would say the
    // opposite. A field that is not a number, as in "1.x", does not count as greater than 0.
    const Case cases[] = {
        {"01.05.3000", "02.04.2100", true}, // a smaller first field does not end the scan
        {"1.2", "1.2.0", false},
        {"1.10", "1.9", true},
        {"1.x", "1.0", false},
        {"1.2.9", "1.2", false}, // fields past the shorter text are not compared
        {"", "1", false},
        {"03..1", "03..0", true}, // empty fields are kept
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZAVFirmwareUpgrader::AnyVersionFieldGreater(c.a, c.b), c.greater) << c.a << " vs " << c.b;
}

TEST(UpgraderTextsTest, CodesTurnIntoTheirTextsWithDefaultsOutsideTheTables)
{
    EXPECT_EQ(ZAVFirmwareUpgrader::GetRetCodeDescription(0xE3), QString::fromUtf8("参数无效"));
    EXPECT_EQ(ZAVFirmwareUpgrader::GetRetCodeDescription(0xF7),
              QString::fromUtf8("升级Host需要等待Client的升级状态推送(CmdID = 0x41)"));
    EXPECT_EQ(ZAVFirmwareUpgrader::GetRetCodeDescription(0xFE), QString::fromUtf8("检查连接错误"));
    // 0x1E0 does not fit into a byte and gets the default as well; the other values lie below,
    // between and above codes that have a text.
    for (uint32_t unknown : {0u, 0xEEu, 0xEFu, 0xFFu, 0x1E0u})
        EXPECT_EQ(ZAVFirmwareUpgrader::GetRetCodeDescription(unknown), QString::fromUtf8("未知错误")) << unknown;

    // For type 2 the sub code picks the text, and 17 gets an unknown-error text of that type,
    // which differs from the general one used for unknown types. Type 3 yields its text even for a
    // sub code of 99.
    EXPECT_EQ(ZAVFirmwareUpgrader::GetUpgradeErrorDescription(2, 9), QString::fromUtf8("当前模块通过V1传输固件数据失败"));
    EXPECT_EQ(ZAVFirmwareUpgrader::GetUpgradeErrorDescription(2, 17), QString::fromUtf8("当前模块未知错误"));
    EXPECT_EQ(ZAVFirmwareUpgrader::GetUpgradeErrorDescription(3, 99), QString::fromUtf8("FW_ERROR|固件错误"));
    EXPECT_EQ(ZAVFirmwareUpgrader::GetUpgradeErrorDescription(7, 0), QString::fromUtf8("MOTOR_WORKING升级电机运转"));
    EXPECT_EQ(ZAVFirmwareUpgrader::GetUpgradeErrorDescription(21, 1), QString::fromUtf8("PACKAGE_EXTRACT_ERR|大包解压错误"));
    for (uint32_t type : {0u, 1u, 22u})
        EXPECT_EQ(ZAVFirmwareUpgrader::GetUpgradeErrorDescription(type, 3), QString::fromUtf8("未知错误")) << type;

    // Stages 0 to 3 have names. The neighbours 4 and -1 give "unknown", so a number outside the
    // range, even a negative one, is a permitted argument.
    const std::pair<int, const char *> stages[] = {{0, "download"}, {1, "verify"}, {2, "transfer"}, {3, "upgrade"},
                                                   {15, "unknown"}, {4, "unknown"}, {-1, "unknown"}};
    for (const auto &s : stages)
        EXPECT_EQ(ZAVFirmwareUpgrader::GetUpgradeStageName(s.first), s.second) << s.first;
}

TEST(UpgradeParameterTest, EachDeviceTypeHasItsValuesAndEveryOtherTheDefaults)
{
    struct Row
    {
        int type;
        int status, enter, prepare, transmission, tries, erase, verify, reboot;
        bool ignoreReboot;
        int versionDelay;
    };
    // The type in this row is a placeholder; the loop below overwrites it for each number that has
    // no set of its own.
    const Row defaults{0, 3500, 3000, 3500, 1500, 10, 0, 3000, 1000, false, 5000};
    // Rows are spelled out in full. Type 25 pairs 200 ms with 25 tries, 5 s together, against the
    // default 1500 ms times 10, which is 15 s. Type 27 equals type 11 except for its verify
    // timeout, 60000 instead of 5000 ms.
    std::vector<Row> rows = {
        {3, 3500, 3000, 3500, 1500, 10, 0, 3000, 1000, true, 5000},
        {4, 3500, 3000, 3500, 1500, 10, 0, 3000, 1000, true, 5000},
        {6, 3500, 3000, 3500, 1500, 10, 0, 3000, 1000, false, 5000},
        {9, 3500, 3000, 3500, 1500, 10, 0, 3000, 2000, false, 3500},
        {11, 5000, 5000, 5000, 5000, 10, 0, 5000, 5000, false, 5000},
        {19, 1500, 5000, 6500, 5500, 10, 60000, 3000, 1000, true, 5000},
        {25, 3500, 3000, 3500, 200, 25, 0, 3000, 1000, false, 5000},
        {27, 5000, 5000, 5000, 5000, 10, 0, 60000, 5000, false, 5000},
    };
    // Zero, negative and far too large numbers still get an object with the defaults and not null.
    for (int other : {0, 1, 5, 31, -7, 1000}) {
        Row r = defaults;
        r.type = other;
        rows.push_back(r);
    }
    for (const Row &r : rows) {
        const auto p = CreateUpgradeParameter(r.type);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetQueryStatusTimeout(), r.status) << r.type;
        EXPECT_EQ(p->GetEnterUpgradeTimeout(), r.enter) << r.type;
        EXPECT_EQ(p->GetUpgradePrepareTimeout(), r.prepare) << r.type;
        EXPECT_EQ(p->GetTransmissionTimeout(), r.transmission) << r.type;
        EXPECT_EQ(p->GetTransmissionRetryTimes(), r.tries) << r.type;
        EXPECT_EQ(p->GetEraseFlashWait(), r.erase) << r.type;
        EXPECT_EQ(p->GetUpgradeVerifyTimeout(), r.verify) << r.type;
        EXPECT_EQ(p->GetRebootTimeout(), r.reboot) << r.type;
        EXPECT_EQ(p->IsIgnoreRebootTimeout(), r.ignoreReboot) << r.type;
        EXPECT_EQ(p->GetQueryVersionDelay(), r.versionDelay) << r.type;
        EXPECT_EQ(p->GetReservedValueB(), 30) << r.type;
    }
    EXPECT_EQ(CreateUpgradeParameter(3)->GetReservedValueA(), 20);
    EXPECT_FALSE(CreateUpgradeParameter(19)->IsReservedOptionA());
    EXPECT_TRUE(CreateUpgradeParameter(6)->IsReservedOptionB());
}

TEST(UpgradeParameterTest, ChecksumIsMd5ExceptTheByteSumOfType19)
{
    // The two 0xff bytes test sign handling. Unsigned, the sum is 255 + 255 + 1 + 2 = 513; read as
    // signed chars it would be 1, which has the same low byte, so the high byte 0x02 is the one
    // that tells.
    const QByteArray data("\xff\xff\x01\x02", 4);
    std::array<uint8_t, 16> result{};
    CreateUpgradeParameter(0)->CalcChecksum(data, result);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(result.data()), 16),
              QCryptographicHash::hash(data, QCryptographicHash::Md5));

    // The 0xAA filling makes leftovers visible: the byte sum uses the first two bytes, low byte
    // first, and must clear the other fourteen.
    result.fill(0xAA);
    CreateUpgradeParameter(19)->CalcChecksum(data, result);
    std::array<uint8_t, 16> sum{};
    sum[0] = 0x01; // 0xff + 0xff + 1 + 2 = 0x201
    sum[1] = 0x02;
    EXPECT_EQ(result, sum);
    // An empty input sums to 0, and the result must still be written over the filling.
    result.fill(0xAA);
    CreateUpgradeParameter(19)->CalcChecksum(QByteArray(), result);
    EXPECT_EQ(result, (std::array<uint8_t, 16>{}));
    // The sum wraps at 16 bits.
    CreateUpgradeParameter(19)->CalcChecksum(QByteArray(300, '\xff'), result);
    // 300 * 255 = 76500, and 76500 - 65536 = 10964 = 0x2AD4, so result[0] is 0xD4 and result[1] is
    // 0x2A.
    EXPECT_EQ(result[0] | result[1] << 8, (300 * 255) & 0xFFFF);
}

// A module image: 41-byte header with magic, mode byte, firm type, digest and CRC16, the payload,
// then 16 trailing bytes.
QByteArray ModuleImage(const QByteArray &payload, uint8_t mode, uint8_t firmType, bool validCrc)
{
    QByteArray image(tagUPGRADE_FIRM_ITEM::kHeaderSize, '\0');
    // The magic begins at offset 1, not 0: bytes 1 to 4 are 01 00 00 01.
    image[1] = 0x01;
    image[4] = 0x01; // 0x01000001 little-endian
    image[9] = static_cast<char>(mode);
    image[14] = static_cast<char>(firmType);
    // The digest fills bytes 23 to 38, directly before the CRC in bytes 39 and 40, and covers the
    // payload without header or trailer.
    image.replace(23, 16, QCryptographicHash::hash(payload, QCryptographicHash::Md5));
    // This has to follow the assignments above, since the CRC covers those fields. The length
    // passed includes the two CRC bytes themselves.
    AppendCrc16(reinterpret_cast<uint8_t *>(image.data()), tagUPGRADE_FIRM_ITEM::kHeaderSize);
    // One flipped bit in the last CRC byte leaves the other fields right, so a refusal of this
    // image is due to the CRC.
    if (!validCrc)
        image[40] = static_cast<char>(image[40] ^ 0x01);
    return image + payload + QByteArray(tagUPGRADE_FIRM_ITEM::kTrailerSize, 't');
}

// ParseImageHeader rewrites data in place: with a valid header it strips 41 bytes in front and 16
// behind, otherwise it leaves data as it was.
TEST(UpgradeFirmItemTest, HeaderGivesFieldsAndThePayloadOnlyWhenValid)
{
    const QByteArray payload("firmware payload bytes");
    struct Case
    {
        const char *name;
        QByteArray data;
        bool header;
        QByteArray wantData;
    };
    const QByteArray valid = ModuleImage(payload, 7, 2, true);
    const QByteArray badCrc = ModuleImage(payload, 7, 2, false);
    // Without a payload an image has 41 + 16 = 57 bytes, the shortest that can carry a header. Its
    // first 56 bytes still hold the intact header, so that case is refused for its length alone.
    const QByteArray empty57 = ModuleImage(QByteArray(), 7, 2, true);
    const Case cases[] = {
        {"valid header", valid, true, payload},
        {"wrong CRC", badCrc, false, badCrc},
        {"57 bytes with a header leave no data", empty57, true, QByteArray()},
        {"56 bytes are too short", empty57.left(56), false, empty57.left(56)},
        {"plain image", QByteArray(100, 'x'), false, QByteArray(100, 'x')},
    };
    for (const Case &c : cases) {
        tagUPGRADE_FIRM_ITEM item;
        item.data = c.data;
        item.ParseImageHeader();
        EXPECT_EQ(item.header_present, c.header) << c.name;
        EXPECT_EQ(item.data, c.wantData) << c.name;
        if (c.header) {
            EXPECT_EQ(item.mode_byte, 7) << c.name;
            EXPECT_EQ(item.firm_type, 2) << c.name;
            EXPECT_EQ(item.md5, QCryptographicHash::hash(c.wantData, QCryptographicHash::Md5)) << c.name;
        } else {
            // The wrong-CRC image carries mode 7, yet 0 stays here: nothing is taken from a header
            // that fails its check. The digest then covers the whole data, for that image 41 + 22
            // + 16 = 79 bytes.
            EXPECT_EQ(item.mode_byte, 0) << c.name;
            EXPECT_EQ(item.md5, QCryptographicHash::hash(c.data, QCryptographicHash::Md5)) << c.name;
        }
    }
}

} // namespace

namespace {

// A first-generation upgrader whose result callback the test installs.
class EndingUpgrader : public ZAVFirmUpgrader1
{
public:
    using ZAVFirmUpgrader1::ZAVFirmUpgrader1;
    void Install(ProgressCallback callback) { progress_callback_ = std::move(callback); }
    // Sets the moment from which the end's time line counts. The test does not advance the clock
    // afterwards, so 0.00 second is expected.
    void MarkStart() { upgrade_start_ms_ = ZAVClock::Current()->MonotonicMs(); }
    // Returns a reference so that a callback can overwrite itself while it is running.
    ProgressCallback &Installed() { return progress_callback_; }
};

TEST_F(UpgraderBaseTest, EndOfAModuleRunReportsItsResultOnceAndLogsItsTime)
{
    logtest::EnsureLogger();
    EndingUpgrader upgrader(&owner);
    // Before any run has installed a callback, an end reports nothing and does not fail.
    upgrader.EndUpgrade(false, "no-callback-yet", QString(), 3);

    std::vector<int> results;
    int replaced = 0;
    // This needs EndUpgrade to take the callback out of the member before calling it. Called in
    // place, the assignment below would destroy the function object that is running, and clearing
    // the member afterwards would lose the new callback.
    upgrader.Install([&](int code) {
        results.push_back(code);
        // The owner may install the next module's callback from inside this one.
        upgrader.Installed() = [&](int) { ++replaced; };
    });
    upgrader.MarkStart();
    upgrader.StartWait("verify", 180000);
    upgrader.EndUpgrade(false, "end-marker-failure", QString(), 3);
    EXPECT_EQ(results, std::vector<int>({ZAVFirmUpgrader1::kResultFailure}));
    EXPECT_TRUE(upgrader.CurrentWaitName().isEmpty()) << "the end stops the stage wait";
    upgrader.EndUpgrade(true, "end-marker-success", QString(), 3);
    // One call of the replacement shows that a callback set from inside the first end survived it
    // and served the second.
    EXPECT_EQ(replaced, 1);

    ASSERT_TRUE(logtest::WaitForStored("end-marker-success"));
    const QList<QByteArray> lines = logtest::StoredLines();
    EXPECT_EQ(logtest::CountModuleLines(lines, "ZAVFirmUpgrader1", "======================= UPGRADE FAILURE: end-marker-failure"), 1);
    EXPECT_EQ(logtest::CountModuleLines(lines, "ZAVFirmUpgrader1", "======================= UPGRADE SUCCESS! end-marker-success"), 1);
    // Both ends came within the same millisecond of the manual clock.
    EXPECT_GE(logtest::CountModuleLines(lines, "ZAVFirmUpgrader1", "======================= Time :   0.00 second"), 2);
}

} // namespace
