// The device information enumerator against a simulated device of several modules
// (devsim_general.py) over a pseudo-terminal, through the real serial transport, engine and
// general command set. Time is a manual clock: modules that answer do so whenever the simulator
// does, modules that stay silent time out only when the test moves the clock, so every ordering
// below is forced rather than raced.
#include "LogTestUtil.h"
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <vector>

namespace {

const MODULE_ID kHost(10, 1);
const MODULE_ID kCamera(1, 0);
const MODULE_ID kGimbal(4, 0);
const MODULE_ID kBattery(11, 0);
const MODULE_ID kEsc(12, 0);
const MODULE_ID kFc(3, 6);

QJsonArray Json(const MODULE_ID &m)
{
    return QJsonArray{static_cast<int>(m.type), static_cast<int>(m.index)};
}

// Payload of a version reply: return code, then the 29-byte record.
QString VersionReply(uint8_t code, const QByteArray &hardwareId, uint32_t loader, uint32_t app)
{
    QByteArray r(1, static_cast<char>(code));
    r += '\0';
    r += hardwareId.left(16).leftJustified(16, '\0');
    for (uint32_t word : {loader, app, 0u})
        for (int i = 0; i < 4; ++i)
            r += static_cast<char>(word >> (8 * i));
    return QString::fromLatin1(r.toHex());
}

class TestOwner : public IZAVDeviceInfoOwner
{
public:
    MODULE_ID HostEndpoint() const override { return host; }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return io; }
    MODULE_ID host;
    std::shared_ptr<ZAVCmdIo> io;
};

class Enumerator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start({QStringLiteral("--handlers"), QStringLiteral("general")})) << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
        owner.host = kHost;
        owner.io = io;
        en = std::make_unique<ZAVDeviceInfoEnumerator>(&owner);
    }

    void TearDown() override
    {
        en.reset();
        if (io)
            io->Close();
        io.reset();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    tagMODULE_INFO &Add(const MODULE_ID &m, int tries = 3, int timeoutMs = 500, bool follows = false)
    {
        tagMODULE_INFO &r = en->AddModule(m, QString());
        r.tries = tries;
        r.timeoutMs = timeoutMs;
        r.followsPrevious = follows;
        return r;
    }

    const tagMODULE_INFO &At(size_t p) const { return en->Modules().at(p); }

    void Facts(const MODULE_ID &m, QJsonObject facts)
    {
        facts.insert("cmd", "general");
        facts.insert("module", Json(m));
        sim.Command(facts);
    }
    void Silent(const MODULE_ID &m, int cmdId = 0x01, int times = -1)
    {
        QJsonObject how{{"reply", QJsonValue::Null}};
        if (times > 0)
            how.insert("times", times);
        sim.Rule(QJsonObject{{"cmd_id", cmdId}, {"receiver", Json(m)}}, how);
    }
    void ReplyWith(const MODULE_ID &m, int cmdId, const QString &payloadHex)
    {
        sim.Rule(QJsonObject{{"cmd_id", cmdId}, {"receiver", Json(m)}},
                 QJsonObject{{"reply", QJsonObject{{"payload", payloadHex}}}});
    }

    // Requests of one command the simulator has received for a module.
    int Requests(const MODULE_ID &m, int cmdId) const
    {
        int n = 0;
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_id").toInt() == cmdId && f.value("receiver").toArray() == Json(m))
                ++n;
        return n;
    }

    // Moves the clock in steps, letting the engine resend and time out after each and the link
    // settle (every answer on its way handled) before the next.
    bool AdvanceUntil(const std::function<bool()> &pred, int maxMs, int stepMs = 100)
    {
        for (int moved = 0; !pred() && moved < maxMs; moved += stepMs) {
            clock->AdvanceMs(stepMs);
            io->OnCheckTimerOut();
            settler.Settle(sim, *io);
        }
        return pred();
    }
    void RunClock(int ms) { AdvanceUntil([] { return false; }, ms); }
    // One jump of the clock and one engine tick.
    void Tick(int ms)
    {
        clock->AdvanceMs(ms);
        io->OnCheckTimerOut();
    }

    // Everything written so far has reached the simulator and been answered: a request of a
    // separate set behind it has its reply.
    void Sync()
    {
        ZAVGeneralCommandSet probe(kHost, MODULE_ID(5, 0), io, [] { return true; });
        bool done = false;
        Callbacks<tagDEVICE_VERSION_INFO> c;
        c.success = [&](const tagDEVICE_VERSION_INFO &) { done = true; };
        probe.GetDeviceVersion(c, 3, 500);
        ASSERT_TRUE(zavtest::WaitFor([&] { return done; }));
    }

    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    std::shared_ptr<ZAVCmdIo> io;
    TestOwner owner;
    std::unique_ptr<ZAVDeviceInfoEnumerator> en;
    SimLinkSettler settler;
};

// A, B and D start together; C follows B and starts only when B ends; D never answers. The pass
// completes once, after D's time-out.
TEST_F(Enumerator, ModulesRunInParallelAndInChains)
{
    Add(kCamera);
    Add(kGimbal, 3, 400);
    Add(kBattery, 3, 500, true);
    Add(kEsc, 1, 300);
    Facts(kCamera, {{"hardware_id", "CAM-A"}, {"loader", 0x01000007}, {"app", 0x0102030a}});
    Silent(kGimbal, 0x01, 1);  // its first try goes unanswered
    Silent(kEsc);

    int completions = 0;
    en->QueryAll([&] { ++completions; });
    EXPECT_TRUE(en->IsQuerying());
    ASSERT_TRUE(zavtest::WaitFor([&] { return At(0).answered; }));
    ASSERT_TRUE(sim.WaitForReceived(3));
    EXPECT_EQ(Requests(kGimbal, 0x01), 1);
    EXPECT_EQ(Requests(kEsc, 0x01), 1);
    EXPECT_EQ(Requests(kBattery, 0x01), 0) << "the battery waits for the gimbal";

    // The gimbal's resend is answered; the battery follows it.
    Tick(450);
    ASSERT_TRUE(zavtest::WaitFor([&] { return At(2).answered; }));
    EXPECT_TRUE(At(1).answered);
    EXPECT_EQ(Requests(kBattery, 0x01), 1);
    EXPECT_EQ(completions, 0) << "the esc has not ended yet";

    ASSERT_TRUE(AdvanceUntil([&] { return completions > 0; }, 2000));
    RunClock(2000);
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(en->IsQuerying());
    EXPECT_EQ(Requests(kEsc, 0x01), 2) << "one try beyond the first write";
    EXPECT_FALSE(At(3).answered);

    EXPECT_EQ(At(0).appVersion.text, QStringLiteral("01.02.03.10"));
    EXPECT_EQ(At(0).appVersion.packed, 0x0102030au);
    EXPECT_EQ(At(0).loaderVersion.text, QStringLiteral("01.00.00.07"));
    EXPECT_EQ(At(0).hardwareText, QStringLiteral("CAM-A"));
    EXPECT_EQ(At(1).hardwareText, QStringLiteral("SIM-0400"));
}

// A module that refuses the version query is asked whether it runs its loader; only a refusal
// that came with a record is asked.
TEST_F(Enumerator, LoaderTestAfterAFailedVersionQuery)
{
    logtest::EnsureLogger();
    en->SetLoaderTestTiming(1, 300);
    Add(kCamera);   // in its loader
    Add(kGimbal);   // refuses, runs its application
    Add(kBattery);  // refuses without a record
    Add(kEsc);      // refuses, then the status query goes unanswered
    Add(kFc);       // refuses, then the status query fails
    ReplyWith(kCamera, 0x01, VersionReply(0xE1, "LDR\xff-X", 0x01000005, 0));
    Facts(kCamera, {{"loader_mode", true}});
    ReplyWith(kGimbal, 0x01, VersionReply(0xE1, "GIM", 0x01000001, 0x02000002));
    Facts(kGimbal, {{"status", 0x02}});
    ReplyWith(kBattery, 0x01, QStringLiteral("e1"));
    ReplyWith(kEsc, 0x01, VersionReply(0x05, "ESC", 0x03000000, 0x04000000));
    Silent(kEsc, 0x0C);
    ReplyWith(kFc, 0x01, VersionReply(0x06, "FC", 0x03000000, 0x04000000));
    ReplyWith(kFc, 0x0C, QStringLiteral("07"));

    int completions = 0;
    en->QueryAll([&] { ++completions; });
    // Every answer is in before the clock moves; only the esc's status query is left.
    ASSERT_TRUE(zavtest::WaitFor([&] {
        return Requests(kCamera, 0x0C) == 1 && Requests(kGimbal, 0x0C) == 1 && Requests(kEsc, 0x0C) == 1
            && Requests(kFc, 0x0C) == 1;
    }));
    Sync();
    EXPECT_EQ(completions, 0);
    ASSERT_TRUE(AdvanceUntil([&] { return completions > 0; }, 3000));
    RunClock(1000);
    EXPECT_EQ(completions, 1);

    EXPECT_TRUE(At(0).answered);
    EXPECT_EQ(At(0).loaderVersion.text, QStringLiteral("01.00.00.05"));
    EXPECT_EQ(At(0).appVersion.text, QStringLiteral("00.00.00.00"));
    EXPECT_EQ(At(0).hardwareText, QStringLiteral("LDR")) << "cut at the first byte of 0x80 or above";
    for (size_t p : {1, 2, 3, 4})
        EXPECT_FALSE(At(p).answered) << p;
    EXPECT_EQ(At(1).appVersion.text, QString()) << "a module in its application keeps no versions of a refusal";
    EXPECT_EQ(Requests(kCamera, 0x0C), 1);
    EXPECT_EQ(Requests(kGimbal, 0x0C), 1);
    EXPECT_EQ(Requests(kBattery, 0x0C), 0);
    EXPECT_EQ(Requests(kEsc, 0x0C), 2) << "the loader test's own tries";
    EXPECT_EQ(Requests(kFc, 0x0C), 1);

    ZAVLogger(ZAVLogger::SECTION("EnumeratorTest"), "main", "EnumeratorTest", __LINE__, 2).Dump() << "loader-end";
    ASSERT_TRUE(logtest::WaitForStored("loader-end"));
    const QByteArray all = logtest::ReadLog(ZAVLogger::log_file_path).join('\n');
    EXPECT_TRUE(all.contains("QueryDeviceVersion Failed, Error Code: 0xe1, Fail Dev: Gimbal(4:0)"));
    EXPECT_TRUE(all.contains("QueryDeviceVersion Failed, Error Code: 0xe1, Fail Dev: Battery(11:0)"));
    EXPECT_TRUE(all.contains("QueryDeviceVersion Failed, Error Code: 0x05, Fail Dev: Esc(12:0)"));
}

TEST_F(Enumerator, StringsStepKeepsTheSecondWordOfTheAttributeText)
{
    const MODULE_ID wifi(7, 0);
    Add(kCamera).versionOnly = false;
    Add(kGimbal).versionOnly = false;
    Add(kBattery).versionOnly = false;
    Add(wifi);
    Facts(kCamera, {{"attribute", "ZAV  CAM-77\t2"}});
    Facts(kGimbal, {{"attribute", "single"}});
    ReplyWith(kBattery, 0xFF, QString());  // an empty attribute text
    int completions = 0;
    en->QueryAll([&] { ++completions; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return completions > 0; }));
    EXPECT_EQ(At(0).deviceString, QStringLiteral("CAM-77"));
    EXPECT_EQ(At(1).deviceString, QString());
    EXPECT_EQ(At(2).deviceString, QString());
    EXPECT_TRUE(At(2).answered);
    EXPECT_EQ(Requests(wifi, 0xFF), 0) << "a version-only module is finished after its version";
    EXPECT_EQ(Requests(kCamera, 0xFF), 1);
}

// The strings flag of a version-only module asks for the attribute text after the version answer
// with short tries of its own; a module that is not version-only keeps the attribute request's
// own tries (it wins when both are set); nothing follows a version request left unanswered.
TEST_F(Enumerator, StringsFlagReadsTheAttributeWithShortTries)
{
    logtest::EnsureLogger();
    const MODULE_ID wifi(7, 0);
    Add(kCamera).queryStrings = true;  // answers its attribute
    Add(kGimbal).queryStrings = true;  // leaves its attribute unanswered
    tagMODULE_INFO &both = Add(kBattery);
    both.queryStrings = true;
    both.versionOnly = false;
    Add(kEsc, 0, 200).queryStrings = true;  // leaves its version unanswered
    Add(wifi);
    Facts(kCamera, {{"attribute", "ZAV CAM-SN9 1"}});
    Silent(kGimbal, 0xFF);
    Silent(kBattery, 0xFF);
    Silent(kEsc, 0x01);
    int completions = 0;
    en->QueryAll([&] { ++completions; });
    ASSERT_TRUE(AdvanceUntil([&] { return completions > 0; }, 20000));
    RunClock(6000);
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);

    EXPECT_EQ(Requests(kCamera, 0xFF), 1);
    EXPECT_EQ(At(0).deviceString, QStringLiteral("CAM-SN9"));
    EXPECT_EQ(Requests(kGimbal, 0xFF), ZAVDeviceInfoEnumerator::kStringsTries + 1);
    EXPECT_EQ(Requests(kBattery, 0xFF), ZAVGeneralCommandSet::kTries + 1);
    EXPECT_EQ(Requests(kEsc, 0xFF), 0);
    EXPECT_EQ(Requests(wifi, 0xFF), 0);

    en->DumpModules();
    ZAVLogger(ZAVLogger::SECTION("EnumeratorTest"), "main", "EnumeratorTest", __LINE__, 2).Dump() << "strings-end";
    ASSERT_TRUE(logtest::WaitForStored("strings-end"));
    const QByteArray all = logtest::ReadLog(ZAVLogger::log_file_path).join('\n');
    EXPECT_TRUE(all.contains("CAM-SN9 SIM-0100 SN : CAM-SN9"));
    EXPECT_TRUE(all.contains("Esc            (12:0) device no reply, request timeout!   SN : "));
    EXPECT_TRUE(all.contains("QueryDeviceStrings Timeout, Fail Dev: Gimbal(0)"));
    for (const QByteArray &line : all.split('\n')) {
        if (line.contains("Wifi           (7 :0)")) {
            EXPECT_FALSE(line.contains("SN : ")) << line.constData();
        }
    }
}

TEST_F(Enumerator, EmptyListCompletesOnceAndNeverInsideTheCall)
{
    int completions = 0;
    en->QueryAll([&] { ++completions; });
    EXPECT_EQ(completions, 0);
    ASSERT_TRUE(zavtest::WaitFor([&] { return completions > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(en->IsQuerying());
    // An empty completion function is allowed.
    en->QueryAll(nullptr);
    ASSERT_TRUE(zavtest::WaitFor([&] { return !en->IsQuerying(); }));
    EXPECT_EQ(sim.ReceivedCount(), 0);
}

TEST_F(Enumerator, FirstModuleStartsWhateverItsFlagSays)
{
    Add(kCamera, 3, 500, true);
    Add(kGimbal, 3, 500, true);
    int completions = 0;
    en->QueryAll([&] { ++completions; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return completions > 0; }));
    EXPECT_TRUE(At(0).answered);
    EXPECT_TRUE(At(1).answered);
    ASSERT_EQ(sim.ReceivedCount(), 2);
    EXPECT_EQ(sim.Received().at(0).value("receiver").toArray(), Json(kCamera));
    EXPECT_EQ(sim.Received().at(1).value("receiver").toArray(), Json(kGimbal));
}

// A second pass while the first runs: the first pass's late answers are not taken (they would
// end the gimbal a second time and start the battery twice), and both callers are answered once,
// when the second pass ends.
TEST_F(Enumerator, SecondPassReplacesTheFirstAndAnswersBothCallers)
{
    Add(kCamera);
    Add(kGimbal, 0, 300);
    Add(kBattery, 3, 500, true);
    Silent(kGimbal);

    std::vector<int> calls;
    en->QueryAll([&] { calls.push_back(1); });
    ASSERT_TRUE(zavtest::WaitFor([&] { return At(0).answered; }));
    clock->AdvanceMs(200);
    en->QueryAll([&] { calls.push_back(2); });
    ASSERT_TRUE(zavtest::WaitFor([&] { return At(0).answered; }));

    // The first pass's gimbal query times out: it belongs to a pass that is over.
    Tick(150);
    Sync();
    EXPECT_EQ(Requests(kBattery, 0x01), 0);
    EXPECT_TRUE(calls.empty());

    // The second pass's gimbal query times out and the battery follows.
    Tick(200);
    ASSERT_TRUE(zavtest::WaitFor([&] { return !calls.empty(); }));
    RunClock(1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(Requests(kBattery, 0x01), 1);
    EXPECT_EQ(Requests(kCamera, 0x01), 2);
    EXPECT_TRUE(At(2).answered);
    EXPECT_FALSE(At(1).answered);
}

TEST_F(Enumerator, AnswersAfterTheEnumeratorIsGoneDoNothing)
{
    Add(kCamera, 1, 300);
    Silent(kCamera);
    int completions = 0;
    en->QueryAll([&] { ++completions; });
    ASSERT_TRUE(sim.WaitForReceived(1));
    en.reset();
    RunClock(1500);
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(Requests(kCamera, 0x01), 1) << "a request nobody listens to is not written again";
}

// The completion of a pass is posted; an enumerator let go before it runs takes it along.
TEST_F(Enumerator, PostedCompletionOfAGoneEnumeratorDoesNothing)
{
    struct Case
    {
        const char *name;
        bool withModule;
    };
    for (const Case &c : {Case{"empty list", false}, Case{"list changed during the pass", true}}) {
        SCOPED_TRACE(c.name);
        if (!en)
            en = std::make_unique<ZAVDeviceInfoEnumerator>(&owner);
        if (c.withModule)
            Add(kCamera, 1, 300);
        int completions = 0;
        en->QueryAll([&] { ++completions; });
        if (c.withModule)
            en->ClearModules();
        en.reset();
        QCoreApplication::processEvents();
        RunClock(1500);
        QCoreApplication::processEvents();
        EXPECT_EQ(completions, 0);
    }
}

TEST_F(Enumerator, ListChangeEndsTheRunningPass)
{
    Add(kCamera, 1, 300);
    Add(kGimbal, 1, 300);
    Silent(kCamera);
    Silent(kGimbal);
    int completions = 0;
    en->QueryAll([&] { ++completions; });
    ASSERT_TRUE(sim.WaitForReceived(2));
    en->ClearModules();
    Add(kBattery);
    ASSERT_TRUE(zavtest::WaitFor([&] { return completions > 0; }));
    // The old queries time out against a list that no longer has their records.
    RunClock(1500);
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(At(0).answered);
    EXPECT_EQ(Requests(kBattery, 0x01), 0);
}

TEST_F(Enumerator, ProgressAndDumpLinesReachTheLogFile)
{
    logtest::EnsureLogger();
    Add(kCamera);
    Add(kGimbal);
    Add(kEsc, 0, 200);
    Silent(kEsc);
    Facts(kCamera, {{"loader", 0x01000000}, {"app", 0x01020304}});
    en->QueryAll(nullptr);
    // The esc is the last to end: the others answer before the clock moves.
    ASSERT_TRUE(zavtest::WaitFor([&] { return At(0).answered && At(1).answered; }));
    ASSERT_TRUE(AdvanceUntil([&] { return !en->IsQuerying(); }, 2000));
    en->DumpModules();
    ZAVLogger(ZAVLogger::SECTION("EnumeratorTest"), "main", "EnumeratorTest", __LINE__, 2).Dump() << "progress-end";
    ASSERT_TRUE(logtest::WaitForStored("progress-end"));
    const QByteArray all = logtest::ReadLog(ZAVLogger::log_file_path).join('\n');
    for (const char *line : {" 33%  1/ 3 ", " 66%  2/ 3 ", "100%  3/ 3 Esc(0)"})
        EXPECT_TRUE(all.contains(line)) << line;
    EXPECT_TRUE(all.contains("QueryDeviceVersion Timeout, Fail Dev: Esc(12:0)"));
    EXPECT_TRUE(all.contains("Camera         (1 :0) Ldr : 01.00.00.00 App : 01.02.03.04   SIM-0100"));
    EXPECT_TRUE(all.contains("Esc            (12:0) device no reply, request timeout!"));
}

// Display names come from the plug-ins' module lists; one that holds "%1" or a URL-like "%2F"
// reaches the version, attribute and progress lines as it is, whichever way its module ends.
TEST_F(Enumerator, DisplayNamesHoldingPercentSignsReachTheLogAsTheyAre)
{
    logtest::EnsureLogger();
    en->AddModule(kCamera, QStringLiteral("cam%1"));        // its version goes unanswered
    en->AddModule(kGimbal, QStringLiteral("logs%2F2024"));  // refuses its version without a record
    en->AddModule(kBattery, QStringLiteral("bat%3(%1)")).versionOnly = false;  // its attribute goes unanswered
    Silent(kCamera);
    ReplyWith(kGimbal, 0x01, QStringLiteral("e1"));
    Silent(kBattery, 0xFF);
    int completions = 0;
    en->QueryAll([&] { ++completions; });
    ASSERT_TRUE(AdvanceUntil([&] { return completions > 0; }, 20000));

    ZAVLogger(ZAVLogger::SECTION("EnumeratorTest"), "main", "EnumeratorTest", __LINE__, 2).Dump() << "percent-end";
    ASSERT_TRUE(logtest::WaitForStored("percent-end"));
    const QByteArray all = logtest::ReadLog(ZAVLogger::log_file_path).join('\n');
    for (const char *line : {"QueryDeviceVersion Timeout, Fail Dev: cam%1(1:0)",
                             "QueryDeviceVersion Failed, Error Code: 0xe1, Fail Dev: logs%2F2024(4:0)",
                             "QueryDeviceStrings Timeout, Fail Dev: bat%3(%1)(0)", "/ 3 cam%1(0)",
                             "/ 3 logs%2F2024(0)", "/ 3 bat%3(%1)(0)"})
        EXPECT_TRUE(all.contains(line)) << line;
}

// --- the list itself ------------------------------------------------------------------------

TEST(EnumeratorList, LoadModuleListTakesTheDescriptorSettings)
{
    ZAVDeviceInfoEnumerator en(nullptr);
    ModuleDescriptor plain(MODULE_ID(3, 6), QStringLiteral("FC"));
    ModuleDescriptor full(MODULE_ID(4, 1), QString());
    full.AltModule = MODULE_ID(4, 2);
    full.UseAltModule = true;
    full.Group = 9;
    full.UseGroup = true;
    full.SetTiming(7, 1200);
    full.OptionA = false;
    full.Chained = true;
    full.Connected = true;
    full.VersionOnly = false;
    full.QueryStrings = true;
    full.CopyExtraMap = true;
    full.ExtraMap.insert(QStringLiteral("2"), QStringLiteral("two"));
    full.ExtraMap.insert(QStringLiteral("10"), QStringLiteral("ten"));
    ModuleDescriptor unused(MODULE_ID(11, 0), QStringLiteral("Bat"));
    unused.AltModule = MODULE_ID(9, 9);
    unused.Group = 5;
    unused.Tries = 1;
    unused.TimeoutMs = 1;
    unused.ExtraMap.insert(QStringLiteral("1"), QStringLiteral("one"));

    en.AddModule(MODULE_ID(1, 0), QStringLiteral("gone"));
    en.LoadModuleList({plain, full, unused});
    ASSERT_EQ(en.Modules().size(), 3u);
    const tagMODULE_INFO &a = en.Modules()[0];
    EXPECT_EQ(a.displayName, QStringLiteral("FC"));
    EXPECT_EQ(a.tries, 3);
    EXPECT_EQ(a.timeoutMs, 500);
    EXPECT_FALSE(a.followsPrevious);
    EXPECT_TRUE(a.versionOnly);
    EXPECT_FALSE(a.queryStrings);
    EXPECT_FALSE(a.connected);
    EXPECT_TRUE(a.extraFlag);
    EXPECT_EQ(a.order, 0);
    EXPECT_FALSE(a.hasExtraTable);

    const tagMODULE_INFO &b = en.Modules()[1];
    EXPECT_EQ(b.displayName, QStringLiteral("Gimbal"));
    EXPECT_EQ(b.secondModule, MODULE_ID(4, 2));
    EXPECT_EQ(b.order, 9);
    EXPECT_EQ(b.tries, 7);
    EXPECT_EQ(b.timeoutMs, 1200);
    EXPECT_FALSE(b.extraFlag);
    EXPECT_TRUE(b.followsPrevious);
    EXPECT_TRUE(b.connected);
    EXPECT_FALSE(b.versionOnly);
    EXPECT_TRUE(b.queryStrings);
    EXPECT_TRUE(b.hasExtraTable);
    EXPECT_EQ(b.extraTable.keys(), (QList<uint32_t>{2, 10}));
    EXPECT_EQ(b.extraTable.value(10), QStringLiteral("ten"));

    const tagMODULE_INFO &c = en.Modules()[2];
    EXPECT_EQ(c.order, 2);
    EXPECT_EQ(c.secondModule, MODULE_ID(0, 0));
    EXPECT_EQ(c.tries, 3);
    EXPECT_FALSE(c.hasExtraTable);
    EXPECT_TRUE(c.extraTable.isEmpty());
}

TEST(EnumeratorList, FindModuleIdAndIsModuleConnected)
{
    ZAVDeviceInfoEnumerator en(nullptr);
    en.AddModule(MODULE_ID(3, 6), QStringLiteral("FC")).connected = true;
    en.AddModule(MODULE_ID(4, 1), QString());
    MODULE_ID named(5, 1);
    named.name = QStringLiteral("b");
    named.extension = 2;
    en.AddModule(named, QStringLiteral("Ext")).connected = true;

    EXPECT_EQ(en.FindModuleId(QStringLiteral("FC"), 6), MODULE_ID(3, 6));
    EXPECT_EQ(en.FindModuleId(QStringLiteral("Gimbal"), 1), MODULE_ID(4, 1));
    const MODULE_ID byNumber = en.FindModuleId(QStringLiteral("12"), 3);
    EXPECT_EQ(byNumber.type, 12u);
    EXPECT_EQ(byNumber.index, 3u);
    EXPECT_EQ(byNumber.idText, QStringLiteral("0x0c03"));
    EXPECT_EQ(en.FindModuleId(QStringLiteral("FC"), 5).type, 0u) << "name and index must both match";
    EXPECT_EQ(en.FindModuleId(QStringLiteral("-4"), 1).type, 0u);

    EXPECT_TRUE(en.IsModuleConnected(MODULE_ID(3, 6)));
    EXPECT_FALSE(en.IsModuleConnected(MODULE_ID(4, 1)));
    EXPECT_FALSE(en.IsModuleConnected(MODULE_ID(9, 9)));
    EXPECT_FALSE(en.IsModuleConnected(MODULE_ID(5, 1))) << "an extension makes name and extension count";
    EXPECT_TRUE(en.IsModuleConnected(named));
}

} // namespace
