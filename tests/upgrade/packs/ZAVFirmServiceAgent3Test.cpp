// The one-click agent against the recording server over HTTPS: each member's product list and
// signed configurations, the members' packs downloaded one after the other, the overall progress
// event that reaches a real front end (ws_client.py), and the guards of short lists, missing
// versions, failures and overlapping requests.
#include "OneClickServers.h"
#include "AgentAnswers.h"
#include "UpgradeFrontEnd.h"
#include "UpgradeTestKeys.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVDeviceDll.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmServiceAgent3.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVWebFileGetter.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <map>

#include <gtest/gtest.h>

// Drives the agent through its two chained requests, first the product lists and then the packs,
// and checks the answers, the requests the server recorded, the stored packs and the pushed
// events. The fixture builds an owner, a refresher holding the set kind, and the agent, and
// publishes packs of known sizes so that percentages can be worked out by hand. In these tests the
// kind is set before a request and lists are fetched before packs. Server changes are followed by
// a publish, and records are cleared where only later requests should count. PrintTo makes QString
// values readable in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace oneclicktest;
using namespace webtest;
using upgradetest::Answers;
using upgradetest::Record;
using upgradetest::WaitAnswer;

namespace {

// The one-click refresher as the agent sees it: only its set kind.
QJsonObject Status(const QString &version, int progress)
{
    // Builds the whole expected event, step 0 included, so that one comparison covers the event
    // name, the member's version and the percentage.
    return QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"},
                       {"VALUE", QJsonObject{{"step", 0}, {"version", version}, {"progress", progress}}}};
}

// Holds one owner, one refresher and one agent per test. The servers and their recorder come from
// Servers::Get() and are shared between tests, so SetUp clears the records before the exact
// request lists are compared.
class Agent3Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ASSERT_TRUE(m_dir.isValid());
        upgradetest::Keys();
        ZAVLogger::CreateDebugger();
        Servers::Get().recorder.ClearRecords();
        AppModel().setValue("user_token", "Tok-Click");
        AppModel().setValue("email", "click@example.org");
        AppModel().setValue("country_type", "de");
        // The options are static state, so they are emptied here to keep values set elsewhere in
        // the process out of this test.
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();
        m_owner = std::make_unique<FrontEndOwner>(m_dir.path() + "/ZAVData/firm_cache/");
        m_owner->attribute.device_name = "tjk_rc";
        // The refresher and the agent receive the owner as a raw pointer, while the owner shares
        // ownership of both. The owner therefore has to exist first and outlive their use.
        m_kind = std::make_shared<ZAVFirmPackListRefresher4>(m_owner.get());
        m_owner->one_click_refresher = m_kind;
        m_agent = std::make_shared<ZAVFirmServiceAgent3>(m_owner.get());
        m_owner->one_click_agent = m_agent;
        m_agent->SetServiceUrl(Servers::Get().recorder.Url(""));

        m_server.drip_ms = 1;
        // The sizes 100, 300 and 600 add up to 1000 bytes, so one percent of the full set is 10
        // bytes. The controller also has an older pack of 40 bytes, which lets a test tell a
        // replaced pack from a kept one.
        m_server.Add("pid-rc", {{"01.02.0000", "0", "rc", "2026-03-02", "a3-rc.bin", Pattern(100, 1)},
                                {"01.01.0000", "0", "rc-old", "2026-01-02", "a3-rc-old.bin", Pattern(40, 4)}});
        m_server.Add("pid-uav", {{"02.01.0000", "0", "uav", "2026-03-03", "a3-uav.bin", Pattern(300, 2)}});
        m_server.Add("pid-bs", {{"03.00.0007", "0", "bs", "2026-03-04", "a3-bs.bin", Pattern(600, 3)}});
        m_server.Publish();
    }
    // The agent is held by the owner and by the fixture, so both references are dropped while the
    // owner is still alive. The clock is reset afterwards, so a manual clock installed by a test
    // does not stay for the next one.
    void TearDown() override
    {
        m_owner->one_click_agent.reset();
        m_agent.reset();
        ZAVClock::Install(nullptr);
    }

    // Fetches the lists and waits for the answer. The products are given by position: controller,
    // aircraft, base station. The call count catches an answer delivered twice; success is left to
    // the caller, because some tests expect a failure.
    std::shared_ptr<Answers> Lists(const QStringList &products = {"pid-rc", "pid-uav", "pid-bs"})
    {
        auto a = std::make_shared<Answers>();
        m_agent->GetConfigInfo(products, Record(a));
        EXPECT_TRUE(WaitAnswer(a));
        EXPECT_EQ(a->calls, 1);
        return a;
    }

    // The versions go by position like the products, so the lists must have been fetched before
    // this is called. It waits for the end of the whole chain, not of one member's file.
    std::shared_ptr<Answers> Download(const QStringList &versions)
    {
        auto a = std::make_shared<Answers>();
        m_agent->GetFirmwareData(versions, Record(a));
        EXPECT_TRUE(WaitAnswer(a));
        EXPECT_EQ(a->calls, 1);
        return a;
    }

    // Returns a copy filtered from the owner's events, so a size taken before a call can be
    // compared with the size after it.
    std::vector<QJsonObject> StatusEvents() const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &e : m_owner->events)
            if (e.value("EVENT").toString() == "push_upgrade_firm_pack_status")
                out.push_back(e);
        return out;
    }

    QTemporaryDir m_dir;
    TrustTestCa m_trust;
    SetServer m_server;
    // Declared before the refresher and the agent: members are destroyed in reverse order, so the
    // fixture's references to both go before the owner does.
    std::unique_ptr<FrontEndOwner> m_owner;
    std::shared_ptr<ZAVFirmPackListRefresher4> m_kind; // the set kind the agent reads
    std::shared_ptr<ZAVFirmServiceAgent3> m_agent;
};

TEST_F(Agent3Test, SetIsDownloadedInTurnUnderOneRisingPercentage)
{
    // The front end is started before any request, since the last check expects it to have
    // received the same events as the owner, from the first one on.
    ASSERT_TRUE(m_owner->front_end.Start());
    // Kind 3 is the set of all three members. Kind 1 stands for controller and aircraft, and kind
    // 0 for the controller alone.
    m_kind->SetSetKindValue(3);
    const auto lists = Lists();
    ASSERT_TRUE(lists->ok) << QJsonDocument(lists->result).toJson().toStdString();
    EXPECT_TRUE(lists->result.isEmpty());
    EXPECT_EQ(Recorded("/getfile/getallfile", "product_id"), (QStringList{"pid-rc", "pid-uav", "pid-bs"}));

    // Each member's list by its key, exactly as written.
    const std::pair<const char *, size_t> keys[] = {{"Rc", 2}, {"Uav", 1}, {"Bs", 1}, {"rc", 0}, {"", 0}, {"UAV", 0}};
    // The keys are case-sensitive, and an unknown or empty key gives an empty list: "Uav" finds
    // one pack, "UAV" none.
    for (const auto &k : keys)
        EXPECT_EQ(m_agent->GetDevicePackList(k.first).size(), k.second) << k.first;
    EXPECT_EQ(m_agent->GetDevicePackList("Bs")[0].version.text, "03.00.0007");

    const auto a = Download({"01.02.0000", "02.01.0000", "03.00.0007"});
    ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().toStdString();
    EXPECT_EQ(Recorded("/getfile/firmware", "filename"), (QStringList{"a3-rc.bin", "a3-uav.bin", "a3-bs.bin"}));
    const std::pair<const char *, QByteArray> files[] = {{"Rc", Pattern(100, 1)}, {"Uav", Pattern(300, 2)},
                                                         {"Bs", Pattern(600, 3)}};
    // Stored packs use the same member keys as the lists. Comparing the bytes as well shows that
    // no member received another's file.
    ASSERT_EQ(m_agent->downloaded_cfg_.size(), 3u);
    for (const auto &f : files) {
        const tagFIRM_PACK_CFG_INFO2 &pack = m_agent->downloaded_cfg_.at(f.first);
        ASSERT_EQ(pack.firm_files.size(), 1u) << f.first;
        EXPECT_EQ(pack.firm_files[0].data, f.second) << f.first;
    }

    // One rising percentage over the 1000 bytes of the set, each event naming the member whose
    // download it counts: the controller's share lies below 10, the aircraft's from 10 to 39,
    // the base station's from 40. A download reports no 100 of its own; the answer ends the set.
    const std::vector<QJsonObject> events = StatusEvents();
    // Half of the aircraft's file, for example, is 150 bytes on top of the controller's finished
    // 100, so 250 of 1000 gives 25. The map gathers the versions seen, to show that all three
    // members reported at least once.
    std::map<QString, int> seen;
    int last = 0;
    for (const QJsonObject &e : events) {
        const QJsonObject v = e.value("VALUE").toObject();
        const int p = v.value("progress").toInt();
        const QString version = v.value("version").toString();
        // The comparison is strict and starts from 0, so a pushed 0, a repeated value or a step
        // back at a change of member would fail here.
        EXPECT_GT(p, last);
        last = p;
        // The default of -1 makes a missing step fail instead of passing as 0.
        EXPECT_EQ(v.value("step").toInt(-1), 0);
        ++seen[version];
        if (version == "Rc-01.02.0000")
            EXPECT_LT(p, 10);
        else if (version == "Uav-02.01.0000")
            EXPECT_TRUE(p >= 10 && p < 40) << p;
        else if (version == "Bs-03.00.0007")
            EXPECT_TRUE(p >= 40 && p < 100) << p;
        else
            ADD_FAILURE() << version.toStdString();
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(m_owner->front_end.WaitEvents("push_upgrade_firm_pack_status", events.size()), events);
}

TEST_F(Agent3Test, OverallPercentageFollowsTheMembersShares)
{
    // Controller 100 bytes, aircraft 300: the controller's file waits at the server, so its share
    // is driven here; then the aircraft's.
    auto clock = std::make_shared<ZAVManualClock>();
    // With the manual clock the download guard runs out only when the test advances the time, so
    // the stalled file stays pending as long as the steps below need it.
    ZAVClock::Install(clock);
    m_kind->SetSetKindValue(1);
    ASSERT_TRUE(Lists()->ok);
    m_server.SetFileAnswer("a3-rc.bin", QJsonObject{{"mode", "stall"}});
    m_server.Publish();
    Servers::Get().recorder.ClearRecords();
    auto a = std::make_shared<Answers>();
    m_agent->GetFirmwareData({"01.02.0000", "02.01.0000"}, Record(a));
    // Waits until the file request has reached the server, so the progress calls below fall within
    // a running download.
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));

    struct Step
    {
        bool self;
        uint8_t percent;
        int pushed; // -1: nothing
    };
    // The total is 400 bytes and fractions are cut off. 3 % of the controller is 3 bytes, or 0.75,
    // which is still 0 and pushes nothing; 4 % is 1; 50 % is 12.5, pushed as 12. The second 50 and
    // the later 40, which would be 10, do not exceed 12 and stay silent. 100 % is 25.
    const Step selfSteps[] = {{true, 0, -1}, {true, 3, -1}, {true, 4, 1}, {true, 50, 12}, {true, 50, -1},
                              {true, 40, -1}, {true, 100, 25}};
    for (const Step &s : selfSteps) {
        SCOPED_TRACE(int(s.percent));
        const size_t before = StatusEvents().size();
        m_agent->OnPushSelfDownloadProgress(s.percent, "01.02.0000");
        const std::vector<QJsonObject> events = StatusEvents();
        if (s.pushed < 0) {
            EXPECT_EQ(events.size(), before);
            continue;
        }
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back(), Status("Rc-01.02.0000", s.pushed));
    }
    // The stalled file ends in the download guard: a failure, and nothing kept for the set.
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
    ASSERT_TRUE(WaitAnswer(a));
    EXPECT_EQ(a->calls, 1);
    EXPECT_FALSE(a->ok);
    EXPECT_TRUE(m_agent->downloaded_cfg_.empty());

    // Now the controller's file comes and the aircraft's waits: its 0 % adds nothing to the
    // controller's whole share, its 100 % is the whole set.
    m_server.SetFileAnswer("a3-rc.bin", SetServer::FileAnswer(Pattern(100, 1), kFileSigned));
    m_server.SetFileAnswer("a3-uav.bin", QJsonObject{{"mode", "stall"}});
    m_server.Publish();
    Servers::Get().recorder.ClearRecords();
    auto b = std::make_shared<Answers>();
    m_agent->GetFirmwareData({"01.02.0000", "02.01.0000"}, Record(b));
    // The aircraft is asked for only after the controller's file is done, so seeing its request
    // means the controller's pack is already stored, as the next check relies on.
    ASSERT_TRUE(zavtest::WaitFor([] { return Recorded("/getfile/firmware", "filename").contains("a3-uav.bin"); }, 30000));
    EXPECT_EQ(m_agent->downloaded_cfg_.count("Rc"), 1u);
    // The finished 100 bytes count in full: (100 + 0) of 400 is 25. At 100 % the aircraft adds its
    // 300 bytes, which makes 400 of 400.
    m_agent->OnPushUavDownloadProgress(0, "02.01.0000");
    EXPECT_EQ(m_agent->LastProgress(), 25);
    const size_t before = StatusEvents().size();
    m_agent->OnPushUavDownloadProgress(100, "02.01.0000");
    ASSERT_EQ(StatusEvents().size(), before + 1);
    EXPECT_EQ(StatusEvents().back(), Status("Uav-02.01.0000", 100));
    // A repeated report leaves the percentage at 100, so no second event goes out.
    m_agent->OnPushUavDownloadProgress(100, "02.01.0000");
    EXPECT_EQ(StatusEvents().size(), before + 1);
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
    ASSERT_TRUE(WaitAnswer(b));
    EXPECT_FALSE(b->ok);
    EXPECT_EQ(m_agent->downloaded_cfg_.count("Uav"), 0u);
}

TEST_F(Agent3Test, ChainsStopAtTheFirstFailureAndKeepWhatWasStored)
{
    m_kind->SetSetKindValue(3);
    ASSERT_TRUE(Lists()->ok);
    // The older controller pack is stored first, so the next download can show by its version that
    // the controller's entry was replaced before the chain stopped.
    ASSERT_TRUE(Download({"01.01.0000", "02.01.0000", "03.00.0007"})->ok);
    ASSERT_EQ(m_agent->downloaded_cfg_.at("Rc").version.text, "01.01.0000");

    // The aircraft's file is refused: the controller's new pack is kept, the aircraft's entry of
    // the earlier download stays, the base station is not asked.
    m_server.SetFileAnswer("a3-uav.bin", QJsonObject{{"status", 404}, {"body", "gone"}});
    m_server.Publish();
    Servers::Get().recorder.ClearRecords();
    const auto failed = Download({"01.02.0000", "02.01.0000", "03.00.0007"});
    EXPECT_FALSE(failed->ok);
    EXPECT_TRUE(failed->result.contains("ERROR_TYPE_CODE"));
    EXPECT_EQ(m_agent->downloaded_cfg_.at("Rc").version.text, "01.02.0000");
    EXPECT_EQ(m_agent->downloaded_cfg_.at("Uav").version.text, "02.01.0000");
    EXPECT_FALSE(Recorded("/getfile/firmware", "filename").contains("a3-bs.bin"));

    // Requests refused before anything is fetched: a short list, a version not listed.
    struct Case
    {
        const char *why;
        QStringList versions;
    };
    // Kind 3 is still set, so three listed versions are needed. In the second case the
    // controller's version is valid, yet its file is not fetched either: the versions are checked
    // for the whole set before the first download.
    const Case cases[] = {{"two versions for three members", {"01.02.0000", "02.01.0000"}},
                          {"aircraft version not listed", {"01.02.0000", "02.09.0000", "03.00.0007"}},
                          {"nothing", {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Servers::Get().recorder.ClearRecords();
        auto a = std::make_shared<Answers>();
        m_agent->GetFirmwareData(c.versions, Record(a));
        // The count is read straight after the call without waiting, so the refusal must be
        // answered inside GetFirmwareData itself.
        EXPECT_EQ(a->calls, 1);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->result.value("ERROR_TYPE_CODE").toInt(), 4);
        EXPECT_EQ(a->result.value("ERROR_SUB_CODE").toInt(), 1);
        EXPECT_TRUE(Recorded("/getfile/firmware", "filename").isEmpty());
    }

    // The controller alone: only the first version counts, the rest is ignored.
    m_kind->SetSetKindValue(0);
    m_server.SetFileAnswer("a3-uav.bin", SetServer::FileAnswer(Pattern(300, 2), kFileSigned));
    m_server.Publish();
    Servers::Get().recorder.ClearRecords();
    ASSERT_TRUE(Download({"01.01.0000", "no-such", ""})->ok);
    // The older pack replaces the newer one, so the stored entry follows the requested version and
    // not the higher one.
    EXPECT_EQ(Recorded("/getfile/firmware", "filename"), QStringList{"a3-rc-old.bin"});
    EXPECT_EQ(m_agent->downloaded_cfg_.at("Rc").version.text, "01.01.0000");

    // No pack size known yet: a progress report pushes nothing.
    ZAVFirmServiceAgent3 fresh(m_owner.get());
    const size_t before = StatusEvents().size();
    fresh.OnPushSelfDownloadProgress(50, "01.02.0000");
    EXPECT_EQ(StatusEvents().size(), before);
}

TEST_F(Agent3Test, ListFailuresEndTheChainWithTheAgentsObject)
{
    // One row per way the list chain can end. The asked products show how far it got, and a null
    // log means that no log text is checked.
    struct Case
    {
        const char *why;
        int kind;
        const char *failing; // product whose list fails, or null
        QStringList products;
        bool ok;
        QStringList asked;
        const char *log;
    };
    const Case cases[] = {
        {"controller alone", 0, nullptr, {"pid-rc", "pid-uav", "pid-bs"}, true, {"pid-rc"}, nullptr},
        {"with aircraft", 1, nullptr, {"pid-rc", "pid-uav"}, true, {"pid-rc", "pid-uav"}, nullptr},
        {"controller's list fails", 3, "pid-rc", {"pid-rc", "pid-uav", "pid-bs"}, false, {"pid-rc"},
         "Get Self Config Info failed"},
        {"aircraft's list fails", 3, "pid-uav", {"pid-rc", "pid-uav", "pid-bs"}, false, {"pid-rc", "pid-uav"},
         "Get Uav Config Info failed"},
        {"base station's list fails", 3, "pid-bs", {"pid-rc", "pid-uav", "pid-bs"}, false,
         {"pid-rc", "pid-uav", "pid-bs"}, "Get Bs Config Info failed"},
        {"short list", 3, nullptr, {"pid-rc", "pid-uav"}, false, {}, "productIdList size 2 is less than"},
        {"empty list", 0, nullptr, {}, false, {}, "productIdList size is 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // A copy per case keeps a failing list answer out of the following cases, as m_server
        // itself stays unchanged.
        SetServer server = m_server;
        if (c.failing)
            server.SetListAnswer(c.failing, QJsonObject{{"status", 500}, {"body", "x"}});
        server.Publish();
        Servers::Get().recorder.ClearRecords();
        m_kind->SetSetKindValue(c.kind);
        // The log may already hold the same text, so the count is taken before the request and
        // exactly one more entry is expected after it.
        const int logged = c.log ? LogCount(c.log, "ZAVFirmServiceAgent3") : 0;
        const auto a = Lists(c.products);
        EXPECT_EQ(a->ok, c.ok);
        if (c.ok)
            EXPECT_TRUE(a->result.isEmpty());
        else
            EXPECT_TRUE(a->result.contains("ERROR_SUB_CODE"));
        // The step code is checked only where the server refused a list; for the short and empty
        // lists just the presence of a sub code is checked.
        if (c.failing) {
            EXPECT_EQ(a->result.value("ERROR_STEP_CODE").toInt(), 1);
        }
        // A failing product is still recorded as asked, but those after it are not. With a short
        // or empty list nothing is asked at all.
        EXPECT_EQ(Recorded("/getfile/getallfile", "product_id"), c.asked);
        if (c.log) {
            EXPECT_EQ(LogCountAtLeast(c.log, logged + 1, "ZAVFirmServiceAgent3"), logged + 1) << c.log;
        }
    }

    // One request at a time: a second one while the lists come is refused at once.
    m_server.Publish();
    m_kind->SetSetKindValue(3);
    auto first = std::make_shared<Answers>();
    auto second = std::make_shared<Answers>();
    m_agent->GetConfigInfo({"pid-rc", "pid-uav", "pid-bs"}, Record(first));
    // The second request is of the other type, which shows that list and pack requests exclude
    // each other. It is refused inside the call with sub code 22, unlike the 1 given for unusable
    // versions.
    m_agent->GetFirmwareData({"01.02.0000", "02.01.0000", "03.00.0007"}, Record(second));
    EXPECT_EQ(second->calls, 1);
    EXPECT_EQ(second->result.value("ERROR_SUB_CODE").toInt(), 22);
    // The refused request must not disturb the running one, which still ends with a single
    // successful answer.
    ASSERT_TRUE(WaitAnswer(first));
    EXPECT_EQ(first->calls, 1);
    EXPECT_TRUE(first->ok);
}

} // namespace
