// The version-list refreshers end to end: the module versions come from the device simulator
// (general command 0x01 over a pseudo-terminal, through the real engine and enumerator), the
// version list from the recording server over HTTPS through the real first-generation agent.
// The clock is a manual one, so silent modules time out only when the test moves it.
#include "IZAVDeviceInfoOwner.h"
#include "LogRecords.h"
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "TestUpgradeOwner.h"
#include "WatchedAgent.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmPackListRefresher1.h"
#include "ZAVFirmPackListRefresher5.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>
#include <vector>

using namespace webtest;

namespace {

const MODULE_ID kHost(10, 1);

QJsonArray Json(const MODULE_ID &m) { return QJsonArray{int(m.type), int(m.index)}; }

class DeviceOwner : public IZAVDeviceInfoOwner
{
public:
    MODULE_ID HostEndpoint() const override { return kHost; }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return io; }
    std::shared_ptr<ZAVCmdIo> io;
};

// A pack agent whose list the test sets; its list request succeeds at once.
class PackAgent : public ZAVFirmServiceAgent2
{
public:
    using ZAVFirmServiceAgent2::ZAVFirmServiceAgent2;
    void GetConfigInfo(const QString &, Reply callback) override { callback(true, QJsonObject()); }
};

struct Module
{
    uint32_t type, index;
    uint32_t loader, app;
    int group = -1;          // shared group number; -1: its own position
    bool silent = false;     // never answers 0x01
    bool dropWhenSilent = true;
};

class RefresherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ZAVLogger::CreateDebugger();
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start({"--handlers", "general"})) << sim.StdErr().constData();
        device.io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(device.io->Open(sim.PtyPath(), 115200));
        enumerator = std::make_unique<ZAVDeviceInfoEnumerator>(&device);
        owner.enumerator = enumerator.get();
        agent = std::make_shared<upgradetest::Watched<ZAVFirmServiceAgent1>>(&owner);
        agent->SetServiceUrl(Servers::Get().recorder.Url("/fw/list.json"));
        owner.agent = agent;
    }

    void TearDown() override
    {
        refresher.reset();
        owner.agent = nullptr;
        owner.accessory_agent.reset();
        agent.reset();
        enumerator.reset();
        if (device.io)
            device.io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    // The device's modules, their versions in the simulator, and which stay silent.
    void SetModules(const std::vector<Module> &modules)
    {
        enumerator->ClearModules();
        for (const Module &m : modules) {
            const MODULE_ID id(m.type, m.index);
            tagMODULE_INFO &record = enumerator->AddModule(id, QString());
            record.tries = 1;
            record.timeoutMs = 300;
            if (m.group >= 0)
                record.order = m.group;
            record.extraFlag = m.dropWhenSilent;
            sim.Command(QJsonObject{{"cmd", "general"}, {"module", Json(id)}, {"loader", qint64(m.loader)},
                                    {"app", qint64(m.app)}});
            if (m.silent)
                sim.Rule(QJsonObject{{"cmd_id", 0x01}, {"receiver", Json(id)}}, QJsonObject{{"reply", QJsonValue::Null}});
        }
        enumerator->SetLoaderTestTiming(1, 300);
    }

    // Serves the versions under "list" (each object gets a date and a note from its version).
    void ServeList(const QJsonArray &versions)
    {
        QJsonArray withDates;
        for (const QJsonValue &v : versions) {
            QJsonObject o = v.toObject();
            o.insert("date", "d-" + o.value("version").toString());
            o.insert("release_note", QJsonObject{{"en", "n-" + o.value("version").toString()}});
            withDates.append(o);
        }
        const QJsonObject doc{{"list", withDates}};
        Servers::Get().recorder.SetScript(
            {{"/fw/list.json",
              QJsonObject{{"status", 200}, {"body", QString(QJsonDocument(doc).toJson(QJsonDocument::Compact))}}}});
    }

    // One refresh; moves the clock while it waits so that silent modules time out. The clock
    // moves only once the link has settled and no answer of the server is on its way: the
    // server answers in real time, and a move must not overtake it.
    QJsonObject Refresh(ZAVFirmwarePackListRefresher &r, const QString &product = "list")
    {
        int answers = 0;
        QJsonObject reply;
        r.RefreshFirmPackList(product, [&](const QJsonObject &o) {
            ++answers;
            reply = o;
        });
        const auto serverAnswering = [this] {
            return upgradetest::AnswerPending(owner.agent.Any()) || upgradetest::AnswerPending(owner.accessory_agent);
        };
        for (int moved = 0; answers == 0 && moved < 20000;) {
            Settle();
            if (answers > 0)
                break;
            if (serverAnswering()) {
                // Never answered: the clock moves on, and the request's own guard ends it.
                if (zavtest::WaitFor([&] { return !serverAnswering() || answers > 0; }, 60000))
                    continue;
            }
            clock->AdvanceMs(100);
            device.io->OnCheckTimerOut();
            moved += 100;
        }
        // A second answer would be in once the link has settled and every posted call has run.
        Settle();
        EXPECT_EQ(answers, 1) << "exactly one answer";
        return reply;
    }

    // Every call posted so far has run, and the link has settled behind what they wrote.
    void Settle()
    {
        QObject here;
        zavtest::Flush(&here);
        settler.Settle(sim, *device.io);
    }

    static QStringList Statuses(const QJsonObject &reply)
    {
        QStringList out;
        for (const QJsonValue &v : reply.value("PACKAGE_LIST").toArray())
            out << v.toObject().value("VERSION_STATUS").toString();
        return out;
    }

    TrustTestCa trust;
    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    DeviceOwner device;
    std::unique_ptr<ZAVDeviceInfoEnumerator> enumerator;
    TestUpgradeOwner owner;
    std::shared_ptr<upgradetest::Watched<ZAVFirmServiceAgent1>> agent;
    std::unique_ptr<ZAVFirmwarePackListRefresher> refresher;
    SimLinkSettler settler;
};

// The version-list form: which entries count, which version of the module they are compared
// with, and how one listed version's status follows from its entries.
TEST_F(RefresherTest, VersionListMarksEachVersionAgainstTheModules)
{
    SetModules({{3, 5, 0x01000005, 0x02000000}, {1, 0, 0, 0x01020304}});
    struct Case
    {
        const char *version;
        QJsonObject entries;
        const char *status;
    };
    const Case cases[] = {
        {"01.00.00.01", {{"m0305", "01.00.00.05&100"}, {"m0100", "01.02.03.04"}}, "current"}, // all equal
        {"01.00.00.02", {{"m0900", "09.00.00.00"}, {"m0100_1", "99.00.00.00"}}, "current"},   // none counts
        {"01.00.00.03", {{"m0100", "01.02.03.05"}, {"m0305", "01.00.00.04"}}, "lower"},       // newer, then older
        {"01.00.00.04", {{"m0100", "01.02.03.03"}, {"m0305", "01.00.00.06"}}, "lower"},       // older, then newer
        {"01.00.00.05", {{"m0305", "01.00.00.06"}}, "higher"},
        {"01.00.00.06", {{"m0305", "02.00.00.00"}}, "higher"},     // 0x0305 by its loader, not its app
        {"01.00.00.07", {{"m0100", "255.255.255.255"}}, "higher"}, // compared unsigned
        {"01.00.00.08", {{"m0100_2", "01.02.03.03"}}, "lower"},    // kind 2 counts
        {"01.00.00.09", {{"m0100", ""}}, "lower"},                 // no version: 0
        {"01.00.00.10", {}, "current"},
    };
    QJsonArray versions;
    QStringList expected;
    for (const Case &c : cases) {
        QJsonObject o = c.entries;
        o.insert("version", c.version);
        versions.append(o);
        expected << c.status;
    }
    ServeList(versions);
    refresher = std::make_unique<ZAVFirmPackListRefresher1>(&owner);
    const QJsonObject reply = Refresh(*refresher);
    EXPECT_EQ(reply.value("ERROR").toString(), "success");
    EXPECT_EQ(Statuses(reply), expected);
    const QJsonArray list = reply.value("PACKAGE_LIST").toArray();
    ASSERT_EQ(list.size(), int(std::size(cases)));
    const QJsonObject first = list[0].toObject();
    EXPECT_EQ(first.value("VERSION").toString(), "01.00.00.01");
    EXPECT_EQ(first.value("RELEASE_DATE").toString(), "d-01.00.00.01");
    EXPECT_EQ(first.value("RELEASE_NOTE").toObject().value("en").toString(), "n-01.00.00.01");
    EXPECT_EQ(first.keys(), (QStringList{"RELEASE_DATE", "RELEASE_NOTE", "VERSION", "VERSION_STATUS"}));

    // The device's versions were asked over 0x01.
    int asked = 0;
    for (const QJsonObject &f : sim.Received())
        asked += f.value("cmd_id").toInt() == 0x01 ? 1 : 0;
    EXPECT_GE(asked, 2);
    EXPECT_EQ(refresher->ModuleTable().size(), 2u);

    // One log line per compared entry: listed version, module, word, current and target.
    EXPECT_TRUE(zavtest::HasLogLine("01.00.00.06     Controller(5) higher, Cur: 01.00.00.05, Dst: 02.00.00.00"));
    EXPECT_TRUE(zavtest::HasLogLine("01.00.00.01         Camera(0)  equal, Cur: 01.02.03.04, Dst: 01.02.03.04"));
}

// Modules of one group share the list's entries: index 0's kind-0 and kind-1 entries are copied
// to the other indices (kind 2 is not), into the agent's own list, once.
TEST_F(RefresherTest, GroupFillCopiesEntriesToTheGroupsOtherIndices)
{
    SetModules({{12, 0, 0, 0x01000000, 7},
                {12, 1, 0, 0x01000000, 7},
                {12, 2, 0, 0x02000000, 7}, // newer than the list: its copy makes the version "lower"
                {12, 3, 0, 0x01000000, 7},
                {3, 5, 0x01000000, 0x01000000}});
    ServeList({QJsonObject{{"version", "02.00.00.00"},
                           {"m1200", "01.00.00.00"},
                           {"m1200_1", "01.00.00.09"},
                           {"m1200_2", "01.00.00.08"}}});
    refresher = std::make_unique<ZAVFirmPackListRefresher1>(&owner);
    EXPECT_EQ(Statuses(Refresh(*refresher)), QStringList{"lower"});

    const tagFIRM_PACK_CFG_INFO1 &v = agent->VersionEntries().at(0);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(v.GetFirmCfgInfo(MODULE_ID(12, i), 0), nullptr);
        EXPECT_EQ(v.GetFirmCfgInfo(MODULE_ID(12, i), 0)->version.packed, 0x01000000u);
        ASSERT_NE(v.GetFirmCfgInfo(MODULE_ID(12, i), 1), nullptr);
        EXPECT_EQ(v.GetFirmCfgInfo(MODULE_ID(12, i), 1)->version.packed, 0x01000009u);
        EXPECT_EQ(v.GetFirmCfgInfo(MODULE_ID(12, i), 2) != nullptr, i == 0);
    }
    EXPECT_EQ(v.module_versions.size(), 3u + 6u);

    // A second marking of the same list adds nothing.
    static_cast<ZAVFirmPackListRefresher1 &>(*refresher).GenerateFirmPackListInfo();
    EXPECT_EQ(agent->VersionEntries().at(0).module_versions.size(), 9u);
}

// Silent modules: one kept (its versions never recorded: 0, so the list is "higher"), one dropped
// (its entries do not count).
TEST_F(RefresherTest, SilentModulesKeptOrDroppedByTheirFlag)
{
    SetModules({{11, 0, 0, 0x05000000, -1, true, false}, {11, 1, 0, 0x05000000, -1, true, true}, {3, 5, 1, 1}});
    ServeList({QJsonObject{{"version", "01.00.00.00"}, {"m1100", "01.00.00.00"}},
               QJsonObject{{"version", "01.00.00.01"}, {"m1101", "00.00.00.01"}}});
    refresher = std::make_unique<ZAVFirmPackListRefresher1>(&owner);
    const QJsonObject reply = Refresh(*refresher);
    EXPECT_EQ(Statuses(reply), (QStringList{"higher", "current"}));
    EXPECT_EQ(refresher->ModuleTable().count(MODULE_ID(11, 0)), 1u);
    EXPECT_EQ(refresher->ModuleTable().count(MODULE_ID(11, 1)), 0u);
}

// "versionlistOB114": the gimbal and radio flags by the loaders, and the device's own entries
// 0x0000 and 0x0001 in their place.
TEST_F(RefresherTest, OB114ComparesNewGimbalsAndRadioThroughTheDeviceEntries)
{
    owner.attribute.version_list_name = "versionlistOB114";
    ServeList({
        QJsonObject{{"version", "00.00.00.01"}, {"m0000", "05.00.00.00"}}, // 0x0000 counted: higher
        QJsonObject{{"version", "00.00.00.02"}, {"m0401", "00.00.00.01"}}, // gimbal compared: lower
        QJsonObject{{"version", "00.00.00.03"}, {"m0001", "00.00.00.01"}}, // 0x0001 counted: lower
        QJsonObject{{"version", "00.00.00.04"}, {"m0601", "00.00.00.01"}}, // radio compared: lower
        QJsonObject{{"version", "00.00.00.05"}, {"m0000_1", "05.00.00.00"}}, // any kind of 0x0000
    });
    struct Case
    {
        const char *name;
        std::vector<Module> modules;
        QStringList statuses;
    };
    const Case cases[] = {
        {"old loaders: the usual rules",
         {{4, 1, 0x01000005, 0x01000000}, {4, 2, 0x01000005, 0x01000000}, {4, 3, 0x01000005, 0x01000000},
          {6, 1, 0x01090000, 0x01000000}},
         {"current", "lower", "current", "lower", "current"}},
        {"one new gimbal loader (0x0402): gimbals skipped, 0x0000 against 0x0401",
         {{4, 1, 0x01000005, 0x01000000}, {4, 2, 0x01000006, 0x01000000}, {6, 1, 0x01090000, 0x01000000}},
         {"higher", "current", "current", "lower", "higher"}},
        {"new gimbal loader without 0x0401: 0x0000 skipped",
         {{4, 2, 0x01000006, 0x01000000}, {6, 1, 0x01090000, 0x01000000}},
         {"current", "current", "current", "lower", "current"}},
        {"radio loader exactly 02.00.00.00",
         {{4, 1, 0x01000005, 0x01000000}, {6, 1, 0x02000000, 0x01000000}},
         {"current", "lower", "lower", "current", "current"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetModules(c.modules);
        refresher = std::make_unique<ZAVFirmPackListRefresher1>(&owner);
        const QJsonObject reply = Refresh(*refresher);
        EXPECT_EQ(reply.value("ERROR").toString(), "success");
        EXPECT_EQ(Statuses(reply), c.statuses);
    }
}

// With a pack agent the configurations are marked: every module entry in the table counts,
// 0x0305 by its application version; groups are filled the same way.
TEST_F(RefresherTest, ConfigurationFormWithAPackAgent)
{
    SetModules({{3, 5, 0x09000000, 0x01000000}, {12, 0, 0, 0x01000000, 7}, {12, 1, 0, 0x02000000, 7}});
    auto packs = std::make_shared<PackAgent>(&owner);
    auto pack = [](const char *version, std::vector<std::pair<MODULE_ID, uint32_t>> modules) {
        tagFIRM_PACK_CFG_INFO2 c;
        c.version.FromString(version, 2);
        c.release_date = QString("rd-") + version;
        c.flow = "full";
        c.total_size = 5000000000ull;
        for (const auto &m : modules) {
            FirmPackModule fm;
            fm.module_id = m.first;
            fm.version.FromNumber(m.second, 1);
            c.modules.push_back(fm);
        }
        return c;
    };
    packs->cfg_info_list_ = {
        pack("01.00.0001", {{MODULE_ID(3, 5), 0x01000000}}),                 // app equal: current
        pack("01.00.0002", {{MODULE_ID(3, 5), 0x01000001}}),                 // app newer: higher
        pack("01.00.0003", {{MODULE_ID(12, 0), 0x01000001}}),                // copied to 0x0c01: lower
        pack("01.00.0004", {{MODULE_ID(9, 9), 0x00000001}}),                 // not on the device
    };
    owner.agent = packs;
    refresher = std::make_unique<ZAVFirmPackListRefresher1>(&owner);
    const QJsonObject reply = Refresh(*refresher);
    EXPECT_EQ(reply.value("ERROR").toString(), "success");
    EXPECT_EQ(Statuses(reply), (QStringList{"current", "higher", "lower", "current"}));
    const QJsonObject first = reply.value("PACKAGE_LIST").toArray().at(0).toObject();
    EXPECT_EQ(first.value("PACKAGE_TYPE").toString(), "full");
    EXPECT_EQ(first.value("RELEASE_DATE").toString(), "rd-01.00.0001");
    EXPECT_EQ(first.value("total_size").toVariant().toLongLong(), 5000000000ll);
    EXPECT_EQ(packs->cfg_info_list_[2].modules.size(), 2u);
    EXPECT_EQ(packs->cfg_info_list_[2].modules[1].module_id, MODULE_ID(12, 1));
}

// The agent's failure reaches the front end as its object with "ERROR" "failure"; a request
// that cannot be run is answered as a failure too.
TEST_F(RefresherTest, AgentFailureIsPassedOn)
{
    SetModules({{3, 5, 1, 1}});
    Servers::Get().recorder.SetScript({{"/fw/list.json", QJsonObject{{"status", 200}, {"body", "not json"}}}});
    refresher = std::make_unique<ZAVFirmPackListRefresher1>(&owner);
    const QJsonObject reply = Refresh(*refresher);
    EXPECT_EQ(reply.value("ERROR").toString(), "failure");
    EXPECT_EQ(reply.value("ERROR_TYPE_CODE").toInt(), 2);
    EXPECT_EQ(reply.value("ERROR_SUB_CODE").toInt(), 0);
    EXPECT_EQ(reply.value("ERROR_STEP_CODE").toInt(), 1);
    EXPECT_FALSE(reply.contains("PACKAGE_LIST"));

    // Without an agent, or without the device's module list, the request is still answered once.
    owner.agent = nullptr;
    const QJsonObject noAgent = Refresh(*refresher);
    EXPECT_EQ(noAgent.value("ERROR").toString(), "failure");
    EXPECT_FALSE(noAgent.value("ERROR_MESSAGE").toString().isEmpty());
    owner.agent = agent;
    owner.enumerator = nullptr;
    const QJsonObject noModules = Refresh(*refresher);
    EXPECT_EQ(noModules.value("ERROR").toString(), "failure");
    EXPECT_FALSE(noModules.value("ERROR_MESSAGE").toString().isEmpty());
}

// The accessory refresher marks the accessory agent's list, and for the configured product lets
// every device-type-31 entry count, compared with the first accessory module that knows its
// version.
TEST_F(RefresherTest, AccessoryListAndTheDeviceType31Rule)
{
    ZAVKeyStore::SetOverride("firmware_accessory_type31_product", "acc-product");
    owner.agent = nullptr; // only the accessory agent is asked
    owner.accessory_agent = agent;
    ServeList({
        QJsonObject{{"version", "00.00.00.01"}, {"m3100", "03.00.00.00"}},   // equal to 0x1F06
        QJsonObject{{"version", "00.00.00.02"}, {"m3100", "03.00.00.01"}},   // newer
        QJsonObject{{"version", "00.00.00.03"}, {"m3100_1", "02.00.00.00"}}, // kind 1, older
    });
    struct Case
    {
        const char *name;
        const char *product;
        std::vector<Module> modules;
        QStringList statuses;
    };
    const Case cases[] = {
        {"0x1F05 at 0: 0x1F06 gives the version", "acc-product",
         {{31, 5, 0, 0}, {31, 6, 0, 0x03000000}, {31, 4, 0, 0x07000000}},
         {"current", "higher", "lower"}},
        {"another product: 0x1F00 is not on the device", "other",
         {{31, 5, 0, 0}, {31, 6, 0, 0x03000000}},
         {"current", "current", "current"}},
        {"no accessory module knows a version: 0", "acc-product",
         {{31, 5, 0, 0}, {3, 5, 1, 1}},
         {"higher", "higher", "higher"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner.attribute.device_name = c.product;
        SetModules(c.modules);
        refresher = std::make_unique<ZAVFirmPackListRefresher5>(&owner);
        const QJsonObject reply = Refresh(*refresher);
        EXPECT_EQ(reply.value("ERROR").toString(), "success");
        EXPECT_EQ(Statuses(reply), c.statuses);
    }
    const QList<QByteArray> lines = zavtest::LogLinesWith("Dst: 03.00.00.01");
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.front().contains("ZAVFirmPackListRefresher5")) << lines.front().constData();
    EXPECT_TRUE(lines.front().contains("Last(0) higher, Cur: 03.00.00.00")) << lines.front().constData();
    ZAVKeyStore::SetOverride("firmware_accessory_type31_product", QByteArray());
}

} // namespace
