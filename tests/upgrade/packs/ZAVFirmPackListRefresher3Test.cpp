// The pack-version refresher against a simulated device over a pseudo-terminal: the central
// board's pack version (0x62) and its failures, exactly one reply however many boards there are,
// the gimbal-pair road and the payload-kit road (0x3C/0x26).
#include "LogRecords.h"
#include "RefresherSim.h"
#include "ZAVFirmPackListRefresher3.h"
#include "ZAVKeyStore.h"

// Drives a real refresher through whole refreshes and compares the JSON it answers, the requests
// the simulated boards received and the calls the agent recorded. The fixture wires an owner, an
// agent and the refresher together. Each test then adds modules to the enumerator, sets what the
// boards report, and calls Refresh, which returns the answer. Table-driven tests share one fixture
// across their rows, so each row first restores the simulation before it applies its own change.
// The device name or the product passed in decides which road a refresh takes, so tests set these
// before refreshing.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace refreshtest;

namespace {

const char *const kUrl = "https://firmware3.test.invalid";

// Builds a listed pack with exactly one module. The number is read as kDotted4, byte by byte, so
// 0x02000100 stands for 02.00.0100. The payload-kit tests compare this module version, not the
// pack's own version, with what the device reports.
tagFIRM_PACK_CFG_INFO2 PackWithModule(const QString &version, uint32_t firstModule)
{
    tagFIRM_PACK_CFG_INFO2 p = ListedPack(version);
    FirmPackModule m;
    m.version.FromNumber(firstModule, tagVERSION::kDotted4);
    p.modules = {m};
    return p;
}

class Refresher3 : public RefresherSim
{
protected:
    void SetUp() override
    {
        RefresherSim::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would run on a half-built simulation.
        if (HasFatalFailure())
            return;
        // These overrides give the special roads plain names. The payload-kit road is chosen by
        // the owner's device name ("tkit"), whatever product is passed; the gimbal-pair road is
        // chosen by the product passed to Refresh ("tpair"). The device name "tdev" with product
        // "ab" matches neither and takes the central-board road.
        ZAVKeyStore::SetOverride("firm_refresh3_payload_kit_product", "tkit");
        ZAVKeyStore::SetOverride("firm_refresh3_gimbal_pair_product", "tpair");
        ZAVKeyStore::SetOverride("firmware_server_base_url", kUrl);
        owner.attribute.device_name = "tdev";
        refresher = std::make_shared<ZAVFirmPackListRefresher3>(&owner);
        // The owner shares ownership, so a test that wants the refresher destroyed has to clear
        // this pointer as well as the fixture's own.
        owner.refresher = refresher;
        agent->packs = {ListedPack("01.02.0000"), ListedPack("01.01.0300"), ListedPack("01.00.0000")};
    }

    QJsonObject Refresh(const QString &product = "ab") { return RefreshOnce(*refresher, product); }

    std::shared_ptr<ZAVFirmPackListRefresher3> refresher;
};

TEST_F(Refresher3, CentralBoardPackVersionIsTheLocalVersion)
{
    enumerator->AddModule(MODULE_ID(3, 6), "Fc");
    enumerator->AddModule(MODULE_ID(5, 0), "Center");
    // A pack version keeps its low 16 bits as one decimal number: 0x0101012C is 01, 01 and 0x012C
    // = 300, hence 01.01.0300, the middle entry of the fixture's list. That is why one pack comes
    // out above it and one below.
    General(At(5, 0), {{"pack_version", 0x0101012C}});
    // No busy check in this generation: the list is refreshed while an upgrade runs.
    owner.attribute.is_upgrading = 1;

    const QJsonObject answer = Refresh("ab");
    EXPECT_EQ(answer.value("ERROR").toString(), "success");
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), "01.01.0300");
    EXPECT_EQ(Statuses(answer), (QStringList{"latest", "current", "lower"}));
    EXPECT_EQ(refresher->Product(), "ab");

    // The product in an 8-byte field, to the central board only.
    const QList<QJsonObject> asked = Requests(0, 0x62);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].value("receiver").toArray(), At(5, 0));
    // "ab" is 61 62 in hex, and the remaining six bytes are padded with zeros.
    EXPECT_EQ(asked[0].value("payload").toString(), "6162000000000000");
    // A name longer than the field is cut after its eighth byte.
    Refresh("tlongname9");
    EXPECT_EQ(Requests(0, 0x62).last().value("payload").toString(), QByteArray("tlongnam").toHex());

    // The agent: the official channel, the server, and no device facts from this refresher.
    EXPECT_EQ(agent->channels, (QList<bool>{false, false}));
    EXPECT_EQ(agent->urls, (QStringList{kUrl, kUrl}));
    EXPECT_EQ(agent->products, (QStringList{"ab", "tlongname9"}));
    EXPECT_FALSE(agent->FetchListDeviceInfo());
    EXPECT_EQ(refresher->SetKindValue(), 0);

    // Newer style.
    owner.attribute.newer_events = 1;
    const QJsonObject newer = Refresh();
    EXPECT_EQ(newer.value("VALUE").toObject().value("local_version").toString(), "01.01.0300");
    EXPECT_EQ(newer.value("ERROR").toString(), "success");

    // Nothing to restore from a cache.
    agent->cfg_info_list_ = {ListedPack("07.00.0000")};
    // The list holds one entry beforehand, so both clearing it and adding to it would show in the
    // size.
    refresher->LoadFirmPackListFromCache("ab");
    EXPECT_EQ(agent->cfg_info_list_.size(), 1u);
}

// Whatever keeps the pack version from being read, the refresh still succeeds with a list; only
// the local version falls back to 00.00.0000. A board that did not answer the version pass is not
// asked for its pack version at all.
TEST_F(Refresher3, PackVersionUnknownLeavesTheLocalVersionAtZeroAndAnswersOnce)
{
    struct Row
    {
        const char *why;
        std::function<void(Refresher3 &)> arrange;
        const char *local;
        int asked; // 0x62 requests
    };
    const Row rows[] = {
        {"error code", [](Refresher3 &t) { t.Answer({{"cmd_id", 0x62}}, "05"); }, "00.00.0000", 1},
        // Five tries: six writes, then the time-out.
        {"silent", [](Refresher3 &t) { t.Silence({{"cmd_id", 0x62}}); }, "00.00.0000", 6},
        {"no central board",
         [](Refresher3 &t) {
             t.enumerator->ClearModules();
             t.enumerator->AddModule(MODULE_ID(3, 6), "");
         },
         "00.00.0000", 0},
        {"central board silent in the version pass",
         [](Refresher3 &t) { t.Silence({{"cmd_id", 1}, {"receiver", At(5, 0)}}); },
         "00.00.0000", 0},
        {"two boards, one silent", [](Refresher3 &t) {
             t.enumerator->AddModule(MODULE_ID(5, 1), "");
             t.Silence({{"cmd_id", 0x62}, {"receiver", At(5, 0)}});
             t.General(At(5, 1), {{"pack_version", 0x01020000}});
         }, "01.02.0000", 7},
        {"two boards answering", [](Refresher3 &t) {
             t.enumerator->AddModule(MODULE_ID(5, 1), "");
             t.General(At(5, 1), {{"pack_version", 0x01020000}});
         }, "01.01.0300", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        sim.Command({{"cmd", "clear"}});
        enumerator->ClearModules();
        enumerator->AddModule(MODULE_ID(3, 6), "Fc");
        enumerator->AddModule(MODULE_ID(5, 0), "Center");
        General(At(5, 0), {{"pack_version", 0x0101012C}});
        row.arrange(*this);
        // Requests are counted as a difference, so the check holds even if those of earlier rows
        // are still on record.
        const int before = Requests(0, 0x62).size();
        const QJsonObject answer = Refresh();
        EXPECT_EQ(answer.value("LOCAL VERSION").toString(), row.local);
        EXPECT_EQ(Requests(0, 0x62).size() - before, row.asked);
        if (QString(row.local) == "00.00.0000") {
            // Against a local version of zero the other packs count as higher, while the first
            // entry stays "latest" instead of becoming "higher".
            EXPECT_EQ(Statuses(answer), (QStringList{"latest", "higher", "higher"}));
        }
    }
    EXPECT_TRUE(zavtest::HasLogLine("GetPackVersion failed!!! Error Code: 5"));
    EXPECT_TRUE(zavtest::HasLogLine("GetPackVersion timeout!!!"));
}

TEST_F(Refresher3, ProductThatIsNotReleasedGetsNoList)
{
    enumerator->AddModule(MODULE_ID(5, 0), "Center");
    // The release state comes from the flags of module 3(6): with 0 the product is not released,
    // and with the top bit 0x80000000 set, as further down, the refresh goes on to the agent.
    General(At(3, 6), {{"flags", 0}});
    for (uint8_t identified : {uint8_t(0), uint8_t(1)}) {
        owner.attribute.aux_flag = identified;
        agent->channels.clear();
        const QJsonObject answer = Refresh();
        EXPECT_EQ(answer, (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}}));
        // An aux_flag of 0 selects the other channel (true), 1 the official one. Channel and
        // server address are set even though the list itself is then never requested.
        EXPECT_EQ(agent->channels, QList<bool>{identified == 0});
        EXPECT_EQ(agent->urls.last(), kUrl);
        EXPECT_TRUE(agent->products.isEmpty());
    }
    // The agent's failure passes with its codes.
    General(At(3, 6), {{"flags", qint64(0x80000000)}});
    agent->ok = false;
    agent->error = QJsonObject{{"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 0}, {"ERROR_STEP_CODE", 1}};
    EXPECT_EQ(Refresh(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 0},
                                      {"ERROR_STEP_CODE", 1}}));
}

TEST_F(Refresher3, GimbalPairTakesItsFirstModuleAndLeavesTwoGimbals)
{
    owner.attribute.device_name = "tdev";
    enumerator->AddModule(MODULE_ID(5, 0), "Center");
    enumerator->AddModule(MODULE_ID(1, 0), "Camera");
    // Module versions are read byte by byte, unlike pack versions: 0x01020304 gives 01.02.0304,
    // not 01.02.0772. The version comes from module 1(0) although 5(0) was added before it.
    General(At(1, 0), {{"app", 0x01020304}});

    const QJsonObject answer = Refresh("tpair");
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), "01.02.0304");
    // This road does not ask for a pack version, even with a central board present.
    EXPECT_TRUE(Requests(0, 0x62).isEmpty());
    const std::vector<tagMODULE_INFO> &modules = enumerator->Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].module, MODULE_ID(4, 0));
    EXPECT_EQ(modules[1].module, MODULE_ID(4, 2));
    for (const tagMODULE_INFO &m : modules) {
        EXPECT_TRUE(m.connected);
        EXPECT_EQ(m.status, 1003);
        EXPECT_EQ(m.displayName, "Gimbal");
    }

    // The next refresh finds only the gimbals; with none answering, the version stays at zero.
    Silence({{"cmd_id", 1}, {"receiver", At(4, 0)}});
    Silence({{"cmd_id", 1}, {"receiver", At(4, 2)}});
    EXPECT_EQ(Refresh("tpair").value("LOCAL VERSION").toString(), "00.00.0000");
    // The gimbals replace the module list instead of being appended, so a second refresh leaves
    // two entries, not four.
    EXPECT_EQ(enumerator->Modules().size(), 2u);
}

TEST_F(Refresher3, PayloadKitAnswersWhichPackToTake)
{
    owner.attribute.device_name = "tkit";
    enumerator->AddModule(MODULE_ID(3, 6), "Fc");
    enumerator->AddModule(MODULE_ID(4, 0), "Gimbal");
    General(At(4, 0), {{"app", 0x02000000}});
    // The older pack is listed first, so simply taking the first entry would fail the "newest
    // pack" row. The gimbal runs 0x02000000, below the module version in both packs, so either one
    // is an upgrade.
    agent->packs = {PackWithModule("01.00.0100", 0x02000100), PackWithModule("01.00.0200", 0x02000200)};

    struct Row
    {
        const char *why;
        std::function<void(Refresher3 &)> arrange;
        QJsonObject value;
    };
    const Row rows[] = {
        {"newest pack", [](Refresher3 &t) { t.Modkit(At(4, 0), {{"pack_version", 0}}); },
         {{"firm_version", "02.00.0000"}, {"is_need_upgrade", true}, {"pack_version", "01.00.0200"}}},
        {"reported pack", [](Refresher3 &t) { t.Modkit(At(4, 0), {{"pack_version", 0x02000100}}); },
         {{"firm_version", "02.00.0000"}, {"is_need_upgrade", true}, {"pack_version", "01.00.0100"}}},
        {"module newer than every pack", [](Refresher3 &t) {
             t.Modkit(At(4, 0), {{"pack_version", 0}});
             t.General(At(4, 0), {{"app", 0x03000000}});
         }, {{"firm_version", "03.00.0000"}, {"is_need_upgrade", false}, {"pack_version", "00.00.0000"}}},
        {"pack version error counts as 0", [](Refresher3 &t) { t.Modkit(At(4, 0), {{"fail_26", 5}}); },
         {{"firm_version", "02.00.0000"}, {"is_need_upgrade", true}, {"pack_version", "01.00.0200"}}},
        {"pack version silent counts as 0", [](Refresher3 &t) { t.Silence({{"cmd_set", 0x3C}}); },
         {{"firm_version", "02.00.0000"}, {"is_need_upgrade", true}, {"pack_version", "01.00.0200"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        sim.Command({{"cmd", "clear"}});
        General(At(4, 0), {{"app", 0x02000000}});
        // The null withdraws fail_26, so the row that makes this query fail does not carry over
        // into the silent row after it.
        Modkit(At(4, 0), {{"fail_26", QJsonValue::Null}, {"pack_version", 0}});
        row.arrange(*this);
        const QJsonObject answer = Refresh("tkitprod");
        // The whole object is compared, so this road must not add the list or the LOCAL VERSION of
        // the other roads.
        EXPECT_EQ(answer, (QJsonObject{{"VALUE", row.value}, {"ERROR", "success"}}));
        // The chosen module, the last that answered, is asked for its pack version.
        EXPECT_EQ(Requests(0x3C, 0x26).last().value("receiver").toArray(), At(4, 0));
        EXPECT_EQ(refresher->ModuleTable().size(), 1u);
        EXPECT_EQ(agent->products.last(), "tkitprod");
    }
    EXPECT_TRUE(zavtest::HasLogLine("GetBaylink failed, error code: 5"));
    EXPECT_TRUE(zavtest::HasLogLine("GetBaylink timeout"));
    // The payload-kit road leaves the product member alone.
    EXPECT_EQ(refresher->Product(), "");
    EXPECT_TRUE(Requests(0, 0x62).isEmpty());
}

TEST_F(Refresher3, PayloadKitFailuresAnswerOnce)
{
    owner.attribute.device_name = "tkit";
    enumerator->AddModule(MODULE_ID(4, 0), "Gimbal");
    agent->packs = {PackWithModule("01.00.0100", 0x02000100)};

    // No module answered the version pass: no further question.
    Silence({{"cmd_id", 1}});
    EXPECT_EQ(Refresh(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0},
                                      {"ERROR_STEP_CODE", 1}}));
    EXPECT_TRUE(Requests(0x3C, 0x26).isEmpty());

    // Not released: the one answer says so, and no list is asked.
    sim.Command({{"cmd", "clear"}});
    General(At(3, 6), {{"flags", 0}});
    EXPECT_EQ(Refresh(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}}));
    EXPECT_TRUE(agent->products.isEmpty());
    // One entry after two refreshes shows that the first one, where no module answered, never
    // reached the agent.
    EXPECT_EQ(agent->channels, QList<bool>{false});

    // The agent's failure carries step 2 in place of its own.
    General(At(3, 6), {{"flags", qint64(0x80000000)}});
    agent->ok = false;
    agent->error = QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 22}, {"ERROR_STEP_CODE", 1}};
    EXPECT_EQ(Refresh(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 22},
                                      {"ERROR_STEP_CODE", 2}}));
}

TEST_F(Refresher3, SecondRefreshMeanwhileIsRefusedAndAGoneRefresherStaysSilent)
{
    enumerator->AddModule(MODULE_ID(5, 0), "Center");
    Replies first, second;
    refresher->RefreshFirmPackList("ab", first.Sink());
    refresher->RefreshFirmPackList("ab", second.Sink());
    // The refusal is delivered before RefreshFirmPackList returns, as no event loop has run yet;
    // the first refresh carries on undisturbed.
    EXPECT_EQ(second.count, 1);
    EXPECT_EQ(second.last.value("ERROR").toString(), "failure");
    ASSERT_TRUE(WaitUntil([&] { return first.count > 0; }));
    // Running past the remaining time-outs proves that none of them answers a second time.
    RunOut();
    EXPECT_EQ(first.count, 1);
    // This test sets no pack version, so this is the value the simulated board reports on its own.
    EXPECT_EQ(first.last.value("LOCAL VERSION").toString(), "01.02.1906");

    // Gone while the central board is silent: nothing more happens, the agent is not asked.
    Silence({{"cmd_id", 0x62}});
    agent->products.clear();
    Replies late;
    refresher->RefreshFirmPackList("ab", late.Sink());
    // The first refresh already accounts for one 0x62 request, so a second one means the late
    // refresh is now waiting on the silent board.
    ASSERT_TRUE(WaitUntil([&] { return Requests(0, 0x62).size() >= 2; }));
    owner.refresher = nullptr;
    refresher.reset();
    RunOut();
    EXPECT_EQ(late.count, 0);
    EXPECT_TRUE(agent->products.isEmpty());
}

} // namespace
