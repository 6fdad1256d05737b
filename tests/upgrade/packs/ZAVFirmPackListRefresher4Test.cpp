// The one-click device list of a remote controller's set: the members (the controller, its aircraft,
// a base station) are a simulated device on a pseudo-terminal that keeps a signed pack
// configuration per member and answers the presence probes; the real one-click agent fetches each
// member's product list and configurations from the recording server over HTTPS; the answer goes
// to a real front end (ws_client.py) and is read back as it received it.
#include "OneClickServers.h"
#include "UpgradeFrontEnd.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmServiceAgent3.h"

#include <QTemporaryDir>

#include <algorithm>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace refreshtest;
using namespace oneclicktest;
using namespace webtest;

namespace {

const QStringList kProducts{"pid-rc", "pid-uav", "pid-bs"};

QJsonObject Entry(int type, const QString &owner, const QString &local, const QString &latest, const QString &date)
{
    return QJsonObject{{"type", type}, {"owner", owner}, {"local_ver", local}, {"latest_ver", latest}, {"date", date}};
}

const QJsonObject kPayload{{"type", 3}};

class OneClick : public RefresherSim
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        RefresherSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_dir.isValid());
        Servers::Get().recorder.ClearRecords();
        AppModel().setValue("user_token", "Tok-Click");
        AppModel().setValue("email", "click@example.org");
        AppModel().setValue("country_type", "de");
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();

        fe = std::make_unique<FrontEndOwner>(m_dir.path() + "/ZAVData/firm_cache/");
        fe->attribute = owner.attribute;
        fe->attribute.device_name = "tjk_rc";
        refresher = std::make_shared<ZAVFirmPackListRefresher4>(fe.get());
        agent3 = std::make_shared<ZAVFirmServiceAgent3>(fe.get());
        agent3->SetServiceUrl(Servers::Get().recorder.Url(""));
        fe->one_click_refresher = refresher;
        fe->one_click_agent = agent3;

        ServeSet();
        General(At(4, 0), {{"hardware_id", "EH107"}});
        General(At(4, 2), {{"hardware_id", "EH114"}});

        server.drip_ms = 1;
        server.Add("pid-rc", {{"01.02.0000", "3", "rc-flow", "2026-03-02", "oc-rc.bin", Pattern(100, 1)},
                              {"01.01.0300", "2", "normal", "2026-02-01"},
                              {"01.03.0000", "1", "old-ar", "2026-03-09"}});
        server.Add("pid-uav", {{"02.01.0000", "0", "uav-flow", "2026-03-03", "oc-uav.bin", Pattern(300, 2)}});
        server.Add("pid-bs", {{"03.00.0007", "0", "bs-flow", "2026-03-04", "oc-bs.bin", Pattern(600, 3)}});
        server.Publish();
    }

    // Self 01.01.0300 (anti-rollback 2, three chunks), aircraft 02.00.0100, base station 03.00.0000.
    void ServeSet()
    {
        ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}, QJsonArray(), 2001));
        ServeConfig(At(8, 1), SignedCfg({{"version", "02.00.0100"}}));
        ServeConfig(At(26, 1), SignedCfg({{"version", "03.00.0000"}}));
    }

    void TearDown() override
    {
        if (fe) {
            fe->one_click_refresher.reset();
            fe->one_click_agent.reset();
        }
        refresher.reset();
        agent3.reset();
        fe.reset();
        RefresherSim::TearDown();
    }

    // The servers answer in real time: while the one-click agent waits for them, the clock
    // stands, so the requests' own guards do not run out under the test's hand.
    bool AnswerOnItsWay() const override { return RefresherSim::AnswerOnItsWay() || (agent3 && agent3->IsBusy()); }

    bool WaitFor(const std::function<bool()> &done) { return WaitUntil(done, 90000); }

    // One device list to its reply, then past every time-out left: the reply must come once.
    QJsonObject DeviceList(const QStringList &products = kProducts)
    {
        Replies replies;
        refresher->GetDeviceList(products, replies.Sink());
        EXPECT_TRUE(WaitFor([&] { return replies.count > 0; })) << "no reply";
        RunOut();
        EXPECT_EQ(replies.count, 1);
        EXPECT_FALSE(refresher->IsBusy());
        return replies.last;
    }

    QJsonArray ListOf(const QJsonObject &answer)
    {
        EXPECT_EQ(answer.value("ERROR").toString(), "success") << QJsonDocument(answer).toJson().constData();
        return answer.value("VALUE").toObject().value("device_list").toArray();
    }

    void Reset()
    {
        sim.Command({{"cmd", "rx"}, {"clear", true}});
        sim.ClearReceived();
        Servers::Get().recorder.ClearRecords();
    }

    QTemporaryDir m_dir;
    TrustTestCa m_trust;
    SetServer server;
    std::unique_ptr<FrontEndOwner> fe;
    std::shared_ptr<ZAVFirmPackListRefresher4> refresher;
    std::shared_ptr<ZAVFirmServiceAgent3> agent3;
};

TEST_F(OneClick, FullSetListsEachMemberWithItsNewestAllowedPackAndDownloadsThem)
{
    ASSERT_TRUE(fe->front_end.Start());
    const int skipped = LogCount("01.03.0000 has small antirollback value!!!", "ZAVFirmPackListRefresher4");
    const QJsonObject answer = DeviceList();
    fe->front_end.Send(answer);

    // The newest allowed pack of each member: the controller's 01.03.0000 is newer but carries a
    // smaller anti-rollback value than the controller's own pack.
    const QJsonArray expected{Entry(0, "rc-flow", "01.01.0300", "01.02.0000", "2026-03-02"), kPayload, kPayload,
                              Entry(1, "uav-flow", "02.00.0100", "02.01.0000", "2026-03-03"),
                              Entry(2, "bs-flow", "03.00.0000", "03.00.0007", "2026-03-04")};
    EXPECT_EQ(ListOf(answer), expected);
    EXPECT_EQ(answer, (QJsonObject{{"VALUE", QJsonObject{{"device_list", expected}}}, {"ERROR", "success"}}));
    EXPECT_EQ(refresher->SetKindValue(), 3);
    EXPECT_EQ(fe->attribute.version.text, "01.01.0300");
    EXPECT_EQ(fe->attribute.version.packed, 0x0101012Cu);
    EXPECT_EQ(LogCountAtLeast("01.03.0000 has small antirollback value!!!", skipped + 1, "ZAVFirmPackListRefresher4"),
              skipped + 1);
    EXPECT_GE(LogCountAtLeast("one click upgrade connect rc-uav-bs", 1), 1);
    // Written under the class and the step that logs it.
    EXPECT_GE(LogCount("one click upgrade connect rc-uav-bs", "ZAVFirmPackListRefresher4"), 1);
    EXPECT_GE(LogCountAtLeast("Release Product: 1", 1), 1);

    // The controller's configuration is read in full chunks at rising offsets, the members' in one.
    const QList<QJsonObject> own = Requests(0, 0x4F, At(31, 0));
    ASSERT_EQ(own.size(), 3);
    for (int i = 0; i < own.size(); ++i) {
        EXPECT_EQ(own[i].value("payload").toString(), ChunkRequest(uint32_t(i * 1000)));
        EXPECT_EQ(own[i].value("sender").toArray(), At(10, 1));
    }
    EXPECT_EQ(Requests(0, 0x4F, At(8, 1)).size(), 1);
    EXPECT_EQ(Requests(0, 0x4F, At(26, 1)).size(), 1);
    // The product type is asked of the device's own endpoint; the payloads are probed.
    EXPECT_FALSE(Requests(0, 0x01, At(3, 6)).isEmpty());
    EXPECT_FALSE(Requests(0, 0x01, At(4, 0)).isEmpty());
    EXPECT_FALSE(Requests(0, 0x01, At(4, 2)).isEmpty());
    // Each member's list from its own product, in set order.
    EXPECT_EQ(Recorded("/getfile/getallfile", "product_id"), kProducts);

    // What the front end received is that answer.
    ASSERT_TRUE(zavtest::WaitFor([&] {
        for (const QJsonObject &line : fe->front_end.Lines())
            if (line.value("json").toObject().contains("VALUE"))
                return true;
        return false;
    }, 20000));
    QJsonObject received;
    for (const QJsonObject &line : fe->front_end.Lines())
        if (line.value("json").toObject().contains("VALUE"))
            received = line.value("json").toObject();
    EXPECT_EQ(received, answer);

    // The newest packs of the three members are downloaded in set order, kept by device key, and
    // their progress reaches the front end as one rising percentage.
    auto result = std::make_shared<std::pair<int, bool>>(0, false);
    refresher->GetLatestFirmwareData([result](bool ok, const QJsonObject &) {
        ++result->first;
        result->second = ok;
    });
    ASSERT_TRUE(WaitFor([&] { return result->first > 0; }));
    RunOut();
    EXPECT_EQ(result->first, 1);
    EXPECT_TRUE(result->second);
    EXPECT_EQ(Recorded("/getfile/firmware", "filename"), (QStringList{"oc-rc.bin", "oc-uav.bin", "oc-bs.bin"}));
    ASSERT_EQ(agent3->downloaded_cfg_.size(), 3u);
    const std::pair<const char *, QString> kept[] = {{"Rc", "01.02.0000"}, {"Uav", "02.01.0000"}, {"Bs", "03.00.0007"}};
    for (const auto &k : kept) {
        const tagFIRM_PACK_CFG_INFO2 &pack = agent3->downloaded_cfg_.at(k.first);
        EXPECT_EQ(pack.version.text, k.second);
        ASSERT_EQ(pack.firm_files.size(), 1u);
    }
    EXPECT_EQ(agent3->downloaded_cfg_.at("Uav").firm_files[0].data, Pattern(300, 2));
    std::vector<QJsonObject> events;
    std::vector<int> progress;
    for (const QJsonObject &e : fe->events)
        if (e.value("EVENT").toString() == "push_upgrade_firm_pack_status") {
            events.push_back(e);
            progress.push_back(e.value("VALUE").toObject().value("progress").toInt());
        }
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
    EXPECT_LT(progress.back(), 100);
    EXPECT_TRUE(events.back().value("VALUE").toObject().value("version").toString().startsWith("Bs-03.00.0007"));
    EXPECT_EQ(fe->front_end.WaitEvents("push_upgrade_firm_pack_status", events.size()), events);
}

TEST_F(OneClick, MembersThatAnswerMakeTheSet)
{
    struct Row
    {
        const char *why;
        const char *name;
        QJsonObject uav; // rule for the aircraft's version query (empty: answers)
        QJsonObject bs;
        int kind;
        QJsonArray types; // entry types of the list
        const char *log;
    };
    const QJsonObject silent{{"silent", true}};
    const QJsonObject refusing{{"loader_mode", true}};
    const Row rows[] = {
        {"full set", "tjk_rc", {}, {}, 3, {0, 3, 3, 1, 2}, "one click upgrade connect rc-uav-bs"},
        {"no base station", "tjk_rc", {}, silent, 1, {0, 3, 3, 1}, "one click upgrade get bs version timeout"},
        {"base station refuses", "tjk_rc", {}, refusing, 1, {0, 3, 3, 1}, "one click upgrade get bs version failure"},
        {"no aircraft", "tjk_rc", silent, {}, 0, {0}, "one click upgrade get uav version timeout"},
        {"aircraft refuses", "tjk_rc", refusing, {}, 0, {0}, "one click upgrade get uav version failure"},
        {"again full", "tjk_rc", {}, {}, 3, {0, 3, 3, 1, 2}, "one click upgrade connect rc-uav-bs"},
        // Not a remote controller: nobody is asked and the kind stays what it was.
        {"upper-case RC", "tjk_RC", {}, {}, 3, {0, 3, 3, 1, 2}, nullptr},
        {"charging case", "ky128", {}, {}, 3, {0, 3, 3, 1, 2}, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        sim.Command({{"cmd", "clear"}});
        Reset();
        fe->attribute.device_name = row.name;
        for (const auto &member : {std::make_pair(At(8, 1), row.uav), std::make_pair(At(26, 1), row.bs)}) {
            General(member.first, {{"loader_mode", member.second.value("loader_mode").toBool()}});
            if (member.second.value("silent").toBool())
                Silence({{"cmd_id", 1}, {"receiver", member.first}});
        }
        const int logged = row.log ? LogCount(row.log) : 0;
        const QJsonArray list = ListOf(DeviceList());
        EXPECT_EQ(refresher->SetKindValue(), row.kind);
        QJsonArray types;
        for (const QJsonValue &e : list)
            types.append(e.toObject().value("type"));
        EXPECT_EQ(types, row.types);
        if (row.log) {
            EXPECT_EQ(LogCountAtLeast(row.log, logged + 1), logged + 1) << row.log;
        }
        const bool remote = QString(row.name).endsWith("rc");
        // A remote controller asks its aircraft 11 times when it is silent; others never.
        const int uavAsked = Requests(0, 0x01, At(8, 1)).size();
        EXPECT_EQ(uavAsked > 0, remote);
        if (remote && row.uav.value("silent").toBool()) {
            EXPECT_EQ(uavAsked, 11);
        }
        EXPECT_EQ(!Requests(0, 0x01, At(26, 1)).isEmpty(), remote && row.uav.isEmpty());
        EXPECT_EQ(Recorded("/getfile/getallfile", "product_id"), kProducts.mid(0, row.kind == 3 ? 3 : row.kind + 1));
    }
}

TEST_F(OneClick, PayloadEntriesOnlyForExactHardwareCodes)
{
    struct Row
    {
        const char *gimbal0;
        const char *gimbal2;
        bool silent2;
        int payloads;
    };
    const Row rows[] = {
        {"EH100", "EH107", false, 2}, {"EH114", "SIM-0402", false, 1}, {"eh107", "EH107 ", false, 0},
        {"EH1070", "XEH100", false, 0}, {"EH107", "EH107", true, 1},
    };
    Silence({{"cmd_id", 1}, {"receiver", At(26, 1)}});
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.gimbal0) + "/" + row.gimbal2);
        sim.Command({{"cmd", "clear"}});
        Silence({{"cmd_id", 1}, {"receiver", At(26, 1)}});
        General(At(4, 0), {{"hardware_id", row.gimbal0}});
        General(At(4, 2), {{"hardware_id", row.gimbal2}});
        if (row.silent2)
            Silence({{"cmd_id", 1}, {"receiver", At(4, 2)}});
        const QJsonArray list = ListOf(DeviceList());
        ASSERT_EQ(list.size(), 2 + row.payloads);
        EXPECT_EQ(list.first().toObject().value("type").toInt(), 0);
        for (int i = 1; i <= row.payloads; ++i)
            EXPECT_EQ(list[i].toObject(), kPayload);
        EXPECT_EQ(list.last().toObject().value("type").toInt(), 1);
    }
}

TEST_F(OneClick, ConfigurationFailuresLeaveTheDefaultVersionAndTheChainGoesOn)
{
    struct Row
    {
        const char *why;
        std::function<void()> arrange;
        const char *log;
        QString self, uav, bs; // local versions afterwards
    };
    const Row rows[] = {
        {"controller signed by a stranger",
         [&] { ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}, QJsonArray(), 0, true)); },
         "IsFileSignCheckOk failed!!! target module: 31(0)", "00.00.0000", "02.00.0100", "03.00.0000"},
        {"aircraft configuration silent", [&] { Silence({{"cmd_id", 0x4F}, {"receiver", At(8, 1)}}); },
         "GetDevFirmPackCfgInfo timeout!!! target module: 8(1)", "01.01.0300", "00.00.0000", "03.00.0000"},
        {"base station refuses", [&] { Answer({{"cmd_id", 0x4F}, {"receiver", At(26, 1)}}, "e3"); },
         "GetDevFirmPackCfgInfo failed!!! target module: 26(1), retcode: 0xe3", "01.01.0300", "02.00.0100", "00.00.0000"},
        {"controller configuration without end", [&] { refresher->SetMaxConfigBytes(1500); },
         "GetDevFirmPackCfgInfo refused!!! target module: 31(0)", "00.00.0000", "02.00.0100", "03.00.0000"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Every member read well first, so a reset shows.
        sim.Command({{"cmd", "clear"}});
        ServeSet();
        refresher->SetMaxConfigBytes(ZAVFirmPackListRefresher4::kMaxConfigBytes);
        ListOf(DeviceList());
        ASSERT_EQ(refresher->AircraftPackRecord().version.text, "02.00.0100");

        Reset();
        row.arrange();
        const int logged = LogCount(row.log);
        const QJsonArray list = ListOf(DeviceList());
        EXPECT_EQ(LogCountAtLeast(row.log, logged + 1), logged + 1) << row.log;
        ASSERT_EQ(list.size(), 5);
        EXPECT_EQ(list[0].toObject().value("local_ver").toString(), row.self);
        EXPECT_EQ(list[3].toObject().value("local_ver").toString(), row.uav);
        EXPECT_EQ(list[4].toObject().value("local_ver").toString(), row.bs);
        EXPECT_EQ(refresher->SetKindValue(), 3);
    }
    // A failed own read leaves no anti-rollback: the newest listed pack of the controller shows.
    EXPECT_EQ(refresher->SelfPackRecord().version.text, "00.00.0000");
    EXPECT_EQ(ListOf(DeviceList())[0].toObject().value("latest_ver").toString(), "01.03.0000");
}

TEST_F(OneClick, ServerFailuresAndBadRequestsAnswerOnceWithAFailure)
{
    // The aircraft's list fails: the agent's object with "failure"; the base station is not asked.
    server.SetListAnswer("pid-uav", QJsonObject{{"status", 500}, {"body", "x"}});
    server.Publish();
    const int logged = LogCount("Get Uav Config Info failed");
    QJsonObject answer = DeviceList();
    EXPECT_EQ(answer.value("ERROR").toString(), "failure");
    EXPECT_EQ(answer.value("ERROR_STEP_CODE").toInt(), 1);
    EXPECT_TRUE(answer.contains("ERROR_TYPE_CODE"));
    EXPECT_FALSE(answer.contains("VALUE"));
    EXPECT_EQ(LogCountAtLeast("Get Uav Config Info failed", logged + 1), logged + 1);
    EXPECT_EQ(Recorded("/getfile/getallfile", "product_id"), (QStringList{"pid-rc", "pid-uav"}));

    // Fewer identifiers than members, or none: refused before the server is asked.
    struct Row
    {
        QStringList ids;
        const char *log;
    };
    const Row rows[] = {{{"pid-rc", "pid-uav"}, "productIdList size 2 is less than the 3 members of the set"},
                        {{}, "productIdList size is 0"}};
    for (const Row &row : rows) {
        Reset();
        const int before = LogCount(row.log);
        answer = DeviceList(row.ids);
        EXPECT_EQ(answer.value("ERROR").toString(), "failure");
        EXPECT_EQ(answer.value("ERROR_SUB_CODE").toInt(), 1);
        EXPECT_EQ(LogCountAtLeast(row.log, before + 1), before + 1) << row.log;
        EXPECT_TRUE(Recorded("/getfile/getallfile", "product_id").isEmpty());
    }

    // A second request while one runs is refused at once; the first still answers once.
    Replies first, second;
    refresher->GetDeviceList(kProducts, first.Sink());
    refresher->GetDeviceList(kProducts, second.Sink());
    EXPECT_EQ(second.count, 1);
    EXPECT_EQ(second.last.value("ERROR").toString(), "failure");
    ASSERT_TRUE(WaitFor([&] { return first.count > 0; }));
    RunOut();
    EXPECT_EQ(first.count, 1);

    // The pack-list road is not this refresher's.
    Replies refused;
    refresher->RefreshFirmPackList("pid-rc", refused.Sink());
    EXPECT_EQ(refused.count, 1);
    EXPECT_EQ(refused.last.value("ERROR").toString(), "failure");
}

TEST_F(OneClick, MembersWithoutAnAllowedPackShowTheDefaultVersion)
{
    // The base station's product lists nothing; every aircraft pack is older in anti-rollback
    // than the aircraft's own.
    ServeConfig(At(8, 1), SignedCfg({{"version", "02.00.0100"}, {"antirollback", "7"}}));
    server.Add("pid-uav", {{"02.01.0000", "6", "uav-flow", "2026-03-03"}, {"02.02.0000", "0", "uav-2", "2026-03-05"}});
    server.Add("pid-bs", {});
    server.Publish();
    const QJsonArray list = ListOf(DeviceList());
    ASSERT_EQ(list.size(), 5);
    EXPECT_EQ(list[3].toObject(), Entry(1, "", "02.00.0100", "00.00.0000", ""));
    EXPECT_EQ(list[4].toObject(), Entry(2, "", "03.00.0000", "00.00.0000", ""));
    EXPECT_EQ(refresher->LatestAircraftVersion(), "00.00.0000");
    EXPECT_EQ(refresher->LatestSelfVersion(), "01.02.0000");

    // Nothing of the aircraft to download: the set is refused before any file is asked.
    auto result = std::make_shared<std::pair<int, QJsonObject>>(0, QJsonObject());
    refresher->GetLatestFirmwareData([result](bool ok, const QJsonObject &o) {
        EXPECT_FALSE(ok);
        ++result->first;
        result->second = o;
    });
    EXPECT_EQ(result->first, 1);
    EXPECT_EQ(result->second.value("ERROR_SUB_CODE").toInt(), 1);
    EXPECT_TRUE(Recorded("/getfile/firmware", "filename").isEmpty());
}

TEST_F(OneClick, RefresherGoneDuringTheChainAnswersNothing)
{
    // Gone while the base station is being probed, and once more while the lists are on their way.
    Silence({{"cmd_id", 1}, {"receiver", At(26, 1)}});
    for (const bool atServer : {false, true}) {
        SCOPED_TRACE(atServer ? "lists on their way" : "probing the base station");
        Reset();
        auto gone = std::make_shared<ZAVFirmPackListRefresher4>(fe.get());
        fe->one_click_refresher = gone;
        Replies replies;
        gone->GetDeviceList(kProducts, replies.Sink());
        ASSERT_TRUE(WaitFor([&] {
            return atServer ? !Recorded("/getfile/getallfile", "product_id").isEmpty()
                            : !Requests(0, 0x01, At(26, 1)).isEmpty();
        }));
        fe->one_click_refresher.reset();
        gone.reset();
        RunOut();
        // Lists on their way have come back to the agent, which answered its (dropped) caller
        // before it let go of the request; every call it posted since has been delivered.
        ASSERT_TRUE(WaitFor([&] { return !agent3->IsBusy(); }));
        ASSERT_TRUE(zavtest::Flush(agent3.get()));
        RunOut();
        EXPECT_EQ(replies.count, 0);
    }
}

TEST_F(OneClick, NothingToDownloadBeforeAnyList)
{
    auto result = std::make_shared<std::pair<int, QJsonObject>>(0, QJsonObject());
    refresher->GetLatestFirmwareData([result](bool ok, const QJsonObject &o) {
        EXPECT_FALSE(ok);
        ++result->first;
        result->second = o;
    });
    EXPECT_EQ(result->first, 1);
    EXPECT_EQ(result->second.value("ERROR_SUB_CODE").toInt(), 1);
    EXPECT_TRUE(Recorded("/getfile/firmware", "filename").isEmpty());
}

// ---------------------------------------------------------------------------------------------
// The newest allowed pack

tagFIRM_PACK_CFG_INFO2 Pack(const QString &version, int ar, const QString &flow, const QString &country = "de",
                            int countryAr = 4)
{
    tagFIRM_PACK_CFG_INFO2 p;
    p.ParseFirmPackListItem(QJsonObject{{"product_version", version}, {"flow", flow}, {"released_time", "d-" + flow}});
    p.antirollback = uint8_t(ar);
    p.country = country;
    p.country_antirollback = uint8_t(countryAr);
    return p;
}

TEST(OneClickLatest, AntiRollbackAndOrderChooseTheNewestPack)
{
    ZAVLogger::CreateDebugger();
    AppModel().setValue("country_type", "de");
    TestUpgradeOwner owner;
    ZAVFirmPackListRefresher4 refresher(&owner);
    struct Case
    {
        const char *why;
        std::vector<tagFIRM_PACK_CFG_INFO2> list;
        tagFIRM_PACK_CFG_INFO2 local;
        QString version, flow, date;
    };
    const tagFIRM_PACK_CFG_INFO2 local = Pack("01.00.0000", 5, "local", "de", 4);
    const Case cases[] = {
        {"empty list", {}, local, "00.00.0000", "", ""},
        {"first of equal versions", {Pack("01.01.0000", 5, "a"), Pack("01.01.0000", 6, "b")}, local, "01.01.0000", "a", "d-a"},
        {"equal anti-rollback allowed, lower by one skipped",
         {Pack("01.05.0000", 4, "low"), Pack("01.02.0000", 5, "eq")}, local, "01.02.0000", "eq", "d-eq"},
        {"every entry skipped", {Pack("09.00.0000", 0, "x"), Pack("08.00.0000", 4, "y")}, local, "00.00.0000", "", ""},
        {"lower country value in the user's country skipped",
         {Pack("01.09.0000", 5, "c", "de", 3), Pack("01.08.0000", 5, "d", "de", 4)}, local, "01.08.0000", "d", "d-d"},
        {"other country than the local competes",
         {Pack("01.09.0000", 5, "c", "fr", 0), Pack("01.08.0000", 5, "d")}, local, "01.09.0000", "c", "d-c"},
        {"local country not the user's: competes",
         {Pack("01.09.0000", 5, "c", "us", 0)}, Pack("01.00.0000", 5, "local", "us", 4), "01.09.0000", "c", "d-c"},
        {"largest version", {Pack("255.255.65535", 5, "max"), Pack("01.00.0000", 5, "min")}, local, "255.255.65535", "max", "d-max"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const tagFIRM_PACK_CFG_INFO2 best = refresher.GetLatestVersion(c.list, c.local);
        EXPECT_EQ(best.version.text, c.version);
        EXPECT_EQ(best.flow, c.flow);
        EXPECT_EQ(best.release_date, c.date);
    }
    EXPECT_GE(LogCountAtLeast("01.05.0000 has small antirollback value!!!", 1), 1);
    EXPECT_GE(LogCountAtLeast("01.09.0000 has small country-antirollback value!!!", 1), 1);
}

// A device without a link and an owner without a one-click agent: every question fails at once
// and the request still answers exactly once.
TEST(OneClickWithoutALink, AnswersOnce)
{
    ZAVLogger::CreateDebugger();
    const auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    TestUpgradeOwner owner;
    owner.attribute.device_name = "tjk_rc";
    ZAVFirmPackListRefresher4 refresher(&owner);
    Replies replies;
    refresher.GetDeviceList(kProducts, replies.Sink());
    EXPECT_TRUE(zavtest::WaitFor([&] { return replies.count > 0; }));
    // Well past any wait the refresher could have left, and every call posted before delivered.
    clock->AdvanceMs(600000);
    QObject here;
    EXPECT_TRUE(zavtest::Flush(&here));
    ZAVClock::Install(nullptr);
    EXPECT_EQ(replies.count, 1);
    EXPECT_EQ(replies.last.value("ERROR").toString(), "failure");
    EXPECT_EQ(replies.last.value("ERROR_SUB_CODE").toInt(), 1);
    EXPECT_EQ(refresher.SelfPackRecord().version.text, "00.00.0000");
    EXPECT_EQ(refresher.SetKindValue(), 0);
    EXPECT_FALSE(refresher.IsBusy());
}

} // namespace
