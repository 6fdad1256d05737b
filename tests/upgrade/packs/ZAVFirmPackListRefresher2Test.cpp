// The own-configuration refresher against a simulated device over a pseudo-terminal: the chunked
// configuration read and its failures, the set members of a remote controller, the endpoint and
// image-name rules, the released-product decision, the agent's answers and the cache.
#include "LogRecords.h"
#include "RefresherSim.h"
#include "ZAVFirmPackListRefresher2.h"
#include "ZAVFirmwareListCacheMgr.h"
#include "ZAVKeyStore.h"

#include <QJsonDocument>

// The tests drive a refresher end to end: the fixture wires it to an owner record, a simulated
// device and a recording agent. A refresh reads the pack configuration, may ask the set members
// and the product type, then has the agent fetch a list for the product. Each check looks at up to
// three places: the answer handed back, the requests the simulator received, and what the agent
// was given. Scripted replies, settings and recorded requests outlive a single refresh, so
// table-driven tests reset them per row. PrintTo stays outside the unnamed namespace so that
// GoogleTest finds it by argument-dependent lookup on QString.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace refreshtest;

namespace {

// Written to the settings in SetUp and compared with what the agent receives. The top-level domain
// is reserved and never resolves.
const char *const kUrl = "https://firmware.test.invalid";

// The owner and the fixture both hold the refresher through a shared pointer, so a test that wants
// it destroyed has to release both.
class Refresher2 : public RefresherSim
{
protected:
    void SetUp() override
    {
        // This must run first, because the owner, enumerator and agent used below come from the
        // base fixture.
        RefresherSim::SetUp();
        // A fatal assertion only leaves the function it stands in, so without this check the
        // set-up would carry on with a half-built simulation.
        if (HasFatalFailure())
            return;
        // Each product setting a test here may change is put back first, so a test that stopped
        // early cannot leave its device name in a list for the next one.
        for (const char *key : {"firm_refresh2_pack_13_1_products", "firm_refresh2_pack_camera_products",
                                "firm_refresh2_pack_device_product", "firm_refresh2_no_probe_products",
                                "firm_refresh2_image_name_products", "firm_refresh2_direct_list_product",
                                "firm_refresh2_cached_products", "firm_refresh2_no_module_check_product",
                                "firm_refresh2_skip_pair_product"})
            ZAVKeyStore::SetOverride(key, QByteArray());
        ZAVKeyStore::SetOverride("firmware_server_base_url", kUrl);
        // This name has no "_rc" and stands in no product list, so the default rules apply until a
        // test changes it.
        owner.attribute.device_name = "tdev";
        // Module 3:6 serves as the device's own endpoint: the product type is asked there, and so
        // is the pack when the device-product setting names the device.
        enumerator->AddModule(MODULE_ID(3, 6), "Fc");
        refresher = std::make_shared<ZAVFirmPackListRefresher2>(&owner);
        owner.refresher = refresher;
        // Newest first. The first entry is marked "latest" even when the local version is lower
        // than all three.
        agent->packs = {ListedPack("01.02.0000"), ListedPack("01.01.0300"), ListedPack("01.00.0000")};
    }

    // The product given here goes to the agent; the endpoint and probe rules look at
    // owner.attribute.device_name instead. The two names can therefore vary independently.
    QJsonObject Refresh(const QString &product = "tprod") { return RefreshOnce(*refresher, product); }

    std::shared_ptr<ZAVFirmPackListRefresher2> refresher;
};

TEST_F(Refresher2, OwnPackIsReadInChunksThenTheListIsMarkedAgainstIt)
{
    // The last argument pads the configuration to just over two full chunks, so a third request is
    // needed for the remainder.
    const QByteArray cfg = SignedCfg({{"version", "01.01.0300"}, {"antirollback", "1"}}, QJsonArray(), 2001);
    // Three requests of 1000 bytes fit only sizes from 2001 to 3000; outside that range the chunk
    // count below would fail for the wrong reason.
    ASSERT_GT(cfg.size(), 2000);
    ASSERT_LE(cfg.size(), 3000);
    ServeConfig(At(31, 0), cfg);
    auto facts = std::make_shared<UpgradeFetchListDeviceInfo>();
    facts->sn = "SN-1";
    facts->category = UpgradeFetchListDeviceInfo::kRemoteController;
    refresher->SetFetchListDeviceInfo(facts);
    // Packs as old in anti-rollback as the device's own, so none is left out.
    for (tagFIRM_PACK_CFG_INFO2 &p : agent->packs)
        p.antirollback = 1;

    const QJsonObject answer = Refresh();
    EXPECT_EQ(answer.value("ERROR").toString(), "success");
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), "01.01.0300");
    // Measured against 01.01.0300: 01.02.0000 heads the list, 01.01.0300 is equal and 01.00.0000
    // is older.
    EXPECT_EQ(Statuses(answer), (QStringList{"latest", "current", "lower"}));
    // In the older answer style the list sits at the top level; only the newer style nests it
    // under "VALUE".
    EXPECT_FALSE(answer.contains("VALUE"));

    // Offsets 0, 1000, 2000 to the last entry of the device-type table, 1000 bytes each.
    const QList<QJsonObject> chunks = Requests(0, 0x4F);
    ASSERT_EQ(chunks.size(), 3);
    for (int i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].value("receiver").toArray(), At(31, 0));
        EXPECT_EQ(chunks[i].value("sender").toArray(), At(10, 1));
        EXPECT_EQ(chunks[i].value("payload").toString(), ChunkRequest(uint32_t(i * 1000)));
    }
    EXPECT_EQ(refresher->OwnPackRecord().version.text, "01.01.0300");
    EXPECT_EQ(refresher->OwnPackRecord().antirollback, 1);
    EXPECT_EQ(owner.attribute.version.text, "01.01.0300");
    // One byte each for the first two parts and sixteen bits for the last: 01, 01 and 300 = 0x012C
    // give 0x0101012C.
    EXPECT_EQ(owner.attribute.version.packed, 0x0101012Cu);

    // No member asked (the name has no "_rc"), the module pass ran, the product type was asked
    // of the device's own endpoint.
    EXPECT_TRUE(Requests(0, 0x01, At(8, 1)).isEmpty());
    EXPECT_EQ(refresher->SetKindValue(), 0);
    EXPECT_EQ(refresher->ModuleTable().count(MODULE_ID(3, 6)), 1u);
    // One request comes from the module pass and one from the product type query. The lower bound
    // leaves room for repeated writes.
    EXPECT_GE(Requests(0, 0x01, At(3, 6)).size(), 2);

    // The agent: released product, so the official channel; the server; the device's own version.
    EXPECT_EQ(agent->channels, QList<bool>{false});
    EXPECT_EQ(agent->urls, QStringList{kUrl});
    EXPECT_EQ(agent->products, QStringList{"tprod"});
    ASSERT_EQ(agent->facts.size(), 1);
    EXPECT_EQ(agent->facts[0].sn, "SN-1");
    EXPECT_EQ(agent->facts[0].firm_version, "01.01.0300");
    EXPECT_EQ(agent->facts[0].category, 1);
    // The version is filled in on a copy for the agent; the object the caller handed over must
    // stay untouched.
    EXPECT_EQ(facts->firm_version, "");
}

// The stages share one refresher on purpose: set kind and member records carry over from one
// refresh to the next, and the later stages depend on what the earlier ones left behind.
TEST_F(Refresher2, RemoteControllerReadsTheMembersThatAnswer)
{
    // The lower-case "_rc" in the name is what makes the refresher look for other members of the
    // set.
    owner.attribute.device_name = "tjk_rc";
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}));
    ServeConfig(At(8, 1), SignedCfg({{"version", "01.00.0100"}}));
    const QByteArray goggles = SignedCfg({{"version", "00.09.0000"}});
    Silence({{"cmd_id", 1}, {"receiver", At(28, 1)}});

    // Aircraft answers, goggles do not: set kind 1, the goggles record stays the default one.
    QJsonObject answer = Refresh();
    EXPECT_EQ(refresher->SetKindValue(), 1);
    EXPECT_EQ(refresher->AircraftPackRecord().version.text, "01.00.0100");
    EXPECT_EQ(refresher->GogglesPackRecord().version.text, "00.00.0000");
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), " RC-01.01.0300 && UAV-01.00.0100");
    // The goggles were asked their version (10 tries: 11 writes) and never their configuration.
    EXPECT_EQ(Requests(0, 0x01, At(28, 1)).size(), 11);
    EXPECT_TRUE(Requests(0, 0x4F, At(28, 1)).isEmpty());
    // The device record keeps the controller's own version.
    EXPECT_EQ(owner.attribute.version.text, "01.01.0300");

    // Goggles now answer: set kind 3 and their record filled.
    sim.Command({{"cmd", "clear"}});
    ServeConfig(At(28, 1), goggles);
    answer = Refresh();
    EXPECT_EQ(refresher->SetKindValue(), 3);
    EXPECT_EQ(refresher->GogglesPackRecord().version.text, "00.09.0000");
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), " RC-01.01.0300 && UAV-01.00.0100 && GL-00.09.0000");
    // The oldest member, the goggles, is the local version all packs are compared with.
    EXPECT_EQ(Statuses(answer), (QStringList{"latest", "higher", "higher"}));

    // Goggles silent again: the set kind stays 3 and their record keeps its contents.
    Silence({{"cmd_id", 1}, {"receiver", At(28, 1)}});
    answer = Refresh();
    EXPECT_EQ(refresher->SetKindValue(), 3);
    EXPECT_EQ(refresher->GogglesPackRecord().version.text, "00.09.0000");

    // Without an aircraft nobody else is asked, and the kind still stays.
    sim.Command({{"cmd", "clear"}});
    Silence({{"cmd_id", 1}, {"receiver", At(8, 1)}});
    // Received requests add up over the refreshes of a test, so the count is taken before and
    // compared after.
    const int gogglesBefore = Requests(0, 0x01, At(28, 1)).size();
    answer = Refresh();
    EXPECT_EQ(answer.value("ERROR").toString(), "success");
    EXPECT_EQ(Requests(0, 0x01, At(28, 1)).size(), gogglesBefore);
    EXPECT_EQ(refresher->SetKindValue(), 3);
    // A member that falls silent keeps its last record, unlike the device's own pack, which is
    // reset when its read fails.
    EXPECT_EQ(refresher->AircraftPackRecord().version.text, "01.00.0100");
}

// All rows run on the same refresher and simulator, so each must undo what the one before it set.
// Several rows share a device name and differ only in the setting that lists it, which shows that
// the setting decides and not the name.
TEST_F(Refresher2, EndpointProbeAndImageNameRules)
{
    struct Row
    {
        const char *why;
        const char *name;
        // Keys ending in "_products" hold a list of names separated by '|', the others a single
        // name.
        const char *key;   // setting that names the device, or null
        QJsonArray from;   // where the own pack must be read
        const char *version;
        const char *image; // image name afterwards
        bool probes;       // the aircraft is asked
    };
    const Row rows[] = {
        {"default endpoint", "tdev", nullptr, At(31, 0), "01.00.0000", "before", false},
        {"13:1 list", "tother", "firm_refresh2_pack_13_1_products", At(13, 1), "01.00.0000", "before", false},
        {"camera list", "tother", "firm_refresh2_pack_camera_products", At(1, 0), "01.00.0000", "before", false},
        {"own endpoint", "tother", "firm_refresh2_pack_device_product", At(3, 6), "01.00.0000", "before", false},
        {"controller probes", "tx_rc", nullptr, At(31, 0), "01.00.0000", "before", true},
        {"probe exception", "tx_rc", "firm_refresh2_no_probe_products", At(31, 0), "01.00.0000", "before", false},
        {"upper-case _RC is no controller", "tx_RC", nullptr, At(31, 0), "01.00.0000", "before", false},
        {"image 3.0", "timg", "firm_refresh2_image_name_products", At(31, 0), "03.00.0123", "jk-v1-qa170", false},
        {"image 2.x", "timg", "firm_refresh2_image_name_products", At(31, 0), "02.15.0400", "jk-v1-qa114b", false},
        {"image other", "timg", "firm_refresh2_image_name_products", At(31, 0), "01.00.0000", "before", false},
        {"image for listed names only", "tdev", nullptr, At(31, 0), "03.00.0123", "before", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        sim.Command({{"cmd", "clear"}});
        // The clear command does not remove served configurations. Without this reset a row that
        // read the wrong endpoint could still find the pack of an earlier row.
        for (const QJsonArray &at : {At(31, 0), At(13, 1), At(1, 0), At(3, 6)})
            General(at, {{"package_info", ""}});
        // In a list the name is put between two others, so a comparison with the whole setting
        // instead of its entries would fail.
        if (row.key)
            ZAVKeyStore::SetOverride(row.key, QString(row.key).endsWith("_products")
                                                  ? QStringLiteral("a|%1|b").arg(row.name).toUtf8()
                                                  : QByteArray(row.name));
        owner.attribute.device_name = row.name;
        // The refresher writes these two only when an image rule applies, so leftovers from an
        // earlier row would pass for a result.
        owner.attribute.has_image_name = 0;
        owner.attribute.image_name = "before";
        ServeConfig(row.from, SignedCfg({{"version", row.version}}));
        // With the aircraft silent a probing row stops there: no member's configuration is read,
        // and the single chunk expected below is the device's own.
        Silence({{"cmd_id", 1}, {"receiver", At(8, 1)}});
        // Emptied right before the refresh, so that the requests counted below belong to this row
        // alone.
        sim.Command({{"cmd", "rx"}, {"clear", true}});
        sim.ClearReceived();

        Refresh();
        const QList<QJsonObject> chunks = Requests(0, 0x4F);
        // The configuration fits into one chunk, so a second request would mean that another
        // endpoint was read too.
        ASSERT_EQ(chunks.size(), 1);
        EXPECT_EQ(chunks[0].value("receiver").toArray(), row.from);
        EXPECT_EQ(refresher->OwnPackRecord().version.text, row.version);
        EXPECT_EQ(owner.attribute.image_name, row.image);
        EXPECT_EQ(owner.attribute.has_image_name, QString(row.image) == "before" ? 0 : 1);
        EXPECT_EQ(Requests(0, 0x01, At(8, 1)).isEmpty(), !row.probes);
        // Three rows list "tother" under different keys; a key left set would compete with the
        // next row's endpoint.
        if (row.key)
            ZAVKeyStore::SetOverride(row.key, QByteArray());
    }
}

// A failed read of the device's own pack does not fail the refresh. The record falls back to its
// defaults and the list is still fetched and marked, now against 00.00.0000.
TEST_F(Refresher2, FailedConfigurationReadResetsTheRecordAndTheRefreshGoesOn)
{
    // Five chunks of 1000 bytes reach this limit, which gives the endless row a fixed end.
    refresher->SetMaxConfigBytes(5000);
    struct Row
    {
        const char *why;
        // Runs after a good refresh and changes what the device answers to the next one.
        std::function<void(Refresher2 &)> arrange;
        int maxChunks; // requests of the failing read, at most
        QByteArray logLine;
    };
    // The raw replies start with a return code byte, then two little-endian 32-bit numbers: the
    // data length and the bytes still to come. "00 00000000 05000000" thus means success, no data,
    // 5 more, which would never advance the offset and is refused. A length of ffffff7f claims
    // 2147483647 bytes where only 10 follow; the read ends after one request and the result fails
    // the signature check.
    const Row rows[] = {
        {"signed by an unknown key",
         [](Refresher2 &t) { t.ServeConfig(At(31, 0), SignedCfg({{"version", "02.00.0000"}}, {}, 0, true)); }, 1,
         "IsFileSignCheckOk failed!!! target module: 31(0)"},
        {"cut short",
         [](Refresher2 &t) { 
             // Dropping the last 10 bytes leaves a reply that is well formed as a transfer, so the
             // damage shows only at the signature check.
             const QByteArray cfg = SignedCfg({{"version", "02.00.0000"}});
             t.ServeConfig(At(31, 0), cfg.left(cfg.size() - 10));
         }, 1, "IsFileSignCheckOk failed!!! target module: 31(0)"},
        {"error code", [](Refresher2 &t) { t.Answer({{"cmd_id", 0x4F}}, "e1"); }, 1,
         "GetDevFirmPackCfgInfo failed!!! target module: 31(0), retcode: 0xe1"},
        {"silent", [](Refresher2 &t) { t.Silence({{"cmd_id", 0x4F}}); }, 4,
         "GetDevFirmPackCfgInfo timeout!!! target module: 31(0)"},
        {"more announced without data", [](Refresher2 &t) { t.Answer({{"cmd_id", 0x4F}}, "00000000000500000000"); }, 1,
         "GetDevFirmPackCfgInfo refused!!! target module: 31(0), 0 bytes read, 5 more announced"},
        {"endless", [](Refresher2 &t) {
             // e8030000 is 1000, matched by 2000 hex digits of data, and ffffffff announces
             // 4294967295 more each time. Every chunk makes progress, so only the byte limit ends
             // the loop, after 5 requests.
             t.Answer({{"cmd_id", 0x4F}}, "00e8030000ffffffff" + QString(2000, QLatin1Char('0')));
         }, 5, "GetDevFirmPackCfgInfo refused!!! target module: 31(0), 5000 bytes read, 4294967295 more announced"},
        {"data length beyond the reply",
         [](Refresher2 &t) { t.Answer({{"cmd_id", 0x4F}}, "00ffffff7f00000000" + QString(20, QLatin1Char('a'))); }, 1,
         "IsFileSignCheckOk failed!!! target module: 31(0)"},
    };
    // Both values differ from the defaults, so a record that was not reset shows up in either
    // check.
    const QByteArray good = SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        sim.Command({{"cmd", "clear"}});
        ServeConfig(At(31, 0), good);
        // Every row begins with a successful read; otherwise the defaults expected below could
        // simply be left from the row before.
        Refresh();
        ASSERT_EQ(refresher->OwnPackRecord().version.text, "01.01.0300");

        row.arrange(*this);
        const int before = Requests(0, 0x4F).size();
        const QJsonObject answer = Refresh();
        // The caller sees success, so the failed read is visible only through the version
        // 00.00.0000 and the log.
        EXPECT_EQ(answer.value("ERROR").toString(), "success");
        EXPECT_EQ(refresher->OwnPackRecord().version.text, "00.00.0000");
        EXPECT_EQ(refresher->OwnPackRecord().antirollback, 0);
        EXPECT_EQ(owner.attribute.version.text, "00.00.0000");
        EXPECT_EQ(answer.value("LOCAL VERSION").toString(), "00.00.0000");
        EXPECT_EQ(Statuses(answer), (QStringList{"latest", "higher", "higher"}));
        const int asked = Requests(0, 0x4F).size() - before;
        // The lower bound proves that a read was tried at all; the upper one, that errors end it
        // at once and silence leads to a limited number of repeats.
        EXPECT_GE(asked, 1);
        EXPECT_LE(asked, row.maxChunks);
        EXPECT_TRUE(zavtest::HasLogLine(row.logLine)) << row.logLine.constData();
    }
}

// The answer is a bare success without any list, so a caller cannot take "success" to mean that a
// list is present.
TEST_F(Refresher2, BusyDeviceIsAnsweredAtOnceAndNotAsked)
{
    using A = tagDEVICE_ATTRIBUTE;
    // The pointer to member sets one flag at a time, which shows that each alone is enough to hold
    // the refresh back.
    for (uint8_t A::*flag : {&A::is_upgrading, &A::is_downloading, &A::is_transferring}) {
        owner.attribute.*flag = 1;
        Replies replies;
        refresher->RefreshFirmPackList("tprod", replies.Sink());
        // Checked before the event loop gets to run: the reply is delivered inside the call
        // itself.
        EXPECT_EQ(replies.count, 1);
        EXPECT_EQ(replies.last, (QJsonObject{{"ERROR", "success"}}));
        // Time for anything still pending, so that a late second reply or a stray device frame
        // would be noticed.
        RunOut();
        EXPECT_EQ(replies.count, 1);
        EXPECT_TRUE(DeviceFrames().isEmpty());
        EXPECT_TRUE(agent->products.isEmpty());
        owner.attribute.*flag = 0;
    }
    EXPECT_TRUE(zavtest::HasLogLine("no need to refresh pack list!!!"));
}

TEST_F(Refresher2, DirectListProductSkipsTheModulePassAndTheProductType)
{
    // This setting holds one name, not a list, and is compared with the device name; the agent is
    // still asked for "tprod".
    ZAVKeyStore::SetOverride("firm_refresh2_direct_list_product", "tdirect");
    owner.attribute.device_name = "tdirect";
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}));
    const QJsonObject answer = Refresh();
    EXPECT_EQ(answer.value("ERROR").toString(), "success");
    EXPECT_EQ(Statuses(answer), (QStringList{"latest", "current", "lower"}));
    // Only the later steps are skipped: the own pack is still read, and the list is marked against
    // it.
    EXPECT_EQ(Requests(0, 0x4F).size(), 1);
    EXPECT_TRUE(Requests(0, 0x01).isEmpty());
    // The agent keeps the server and channel it had: nothing was decided about the product.
    EXPECT_TRUE(agent->channels.isEmpty());
    EXPECT_TRUE(agent->urls.isEmpty());
    EXPECT_EQ(agent->products, QStringList{"tprod"});
}

TEST_F(Refresher2, ProductThatIsNotReleasedGetsNoList)
{
    struct Row
    {
        const char *why;
        std::function<void(Refresher2 &)> arrange;
        // Stored in aux_flag before the refresh. It influences the channel only; the decision to
        // refuse the list rests on the product type reply.
        uint8_t identified; // the released flag of the identification
        bool channel;
    };
    // The channel is false, the official one, if either the product type or the identification
    // says released. So a development device gives false with flag 1 and true with flag 0, and a
    // missing or failed product type reply counts as not released.
    const Row rows[] = {
        {"development device", [](Refresher2 &t) { t.General(At(3, 6), {{"flags", 0}}); }, 1, false},
        {"development device, identified so", [](Refresher2 &t) { t.General(At(3, 6), {{"flags", 0}}); }, 0, true},
        {"product type silent", [](Refresher2 &t) { t.Silence({{"cmd_id", 1}, {"receiver", At(3, 6)}}); }, 0, true},
        {"product type error",
         [](Refresher2 &t) { t.Answer({{"cmd_id", 1}, {"receiver", At(3, 6)}}, "e1"); }, 1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        sim.Command({{"cmd", "clear"}});
        // The flags survive the clear command, so the released state is restored before the row
        // changes it. The cast is needed because 0x80000000 is 2147483648, more than a 32-bit int
        // holds, and QJsonValue takes no unsigned type.
        General(At(3, 6), {{"flags", qint64(0x80000000)}});
        row.arrange(*this);
        owner.attribute.aux_flag = row.identified;
        // The agent's lists grow with every call, so they are emptied to make the exact
        // comparisons below hold per row.
        agent->channels.clear();
        agent->urls.clear();
        agent->products.clear();
        const QJsonObject answer = Refresh();
        // The same codes are returned for all rows: the caller cannot tell an unreleased device
        // from one that did not reply, only the log can.
        EXPECT_EQ(answer, (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}}));
        // Channel and server are handed to the agent before the refusal, but no list is requested.
        EXPECT_EQ(agent->channels, QList<bool>{row.channel});
        EXPECT_EQ(agent->urls, QStringList{kUrl});
        EXPECT_TRUE(agent->products.isEmpty());
    }
    EXPECT_TRUE(zavtest::HasLogLine("not release device!!!"));
    EXPECT_TRUE(zavtest::HasLogLine("GetConnectDevProductType timeout!!!"));
    EXPECT_TRUE(zavtest::HasLogLine("GetConnectDevProductType failed!!!"));
    EXPECT_TRUE(zavtest::HasLogLine("Release Product: 0"));
    // A released product takes the official channel whatever the identification said.
    sim.Command({{"cmd", "clear"}});
    General(At(3, 6), {{"flags", qint64(0x80000000)}});
    owner.attribute.aux_flag = 0;
    agent->channels.clear();
    EXPECT_EQ(Refresh().value("ERROR").toString(), "success");
    EXPECT_EQ(agent->channels, QList<bool>{false});
}

TEST_F(Refresher2, AgentAnswersStylesAndTheCache)
{
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}));

    // The agent's failure is passed on with its codes.
    agent->ok = false;
    agent->error = QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 8}, {"ERROR_STEP_CODE", 2}};
    EXPECT_EQ(Refresh(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 8},
                                      {"ERROR_STEP_CODE", 2}}));
    // The server's own answer, kept for the log, stays out of the front end's.
    agent->error = QJsonObject{{"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 0}, {"reply", "<html>"}};
    EXPECT_EQ(Refresh(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 0}}));

    // Newer style: the list under "VALUE" with lower-case keys.
    agent->ok = true;
    owner.attribute.newer_events = 1;
    const QJsonObject newer = Refresh();
    // QJsonObject returns its keys sorted, so this comparison also proves that no older-style key
    // remains at the top level.
    EXPECT_EQ(newer.keys(), (QStringList{"ERROR", "VALUE"}));
    EXPECT_EQ(newer.value("ERROR").toString(), "success");
    EXPECT_EQ(newer.value("VALUE").toObject().value("local_version").toString(), "01.01.0300");
    EXPECT_EQ(newer.value("VALUE").toObject().value("pack_list").toArray().size(), 3);

    // A cached product: the answer as sent and the agent's records are kept for the product.
    ZAVKeyStore::SetOverride("firm_refresh2_cached_products", "tcached|tother");
    // The newer style is still switched on, so the cached answer has that form too.
    const QJsonObject sent = Refresh("tcached");
    QJsonObject kept;
    ASSERT_TRUE(ZAVFirmwareListCacheMgr::Instance().GetFirmwareList("tcached", kept));
    EXPECT_EQ(kept, sent);
    // "tprod" was refreshed successfully just above but is not in the setting, so it must not be
    // cached.
    EXPECT_FALSE(ZAVFirmwareListCacheMgr::Instance().GetFirmwareList("tprod", kept));

    // Restoring it gives a fresh agent those records; an unknown product changes nothing.
    auto fresh = std::make_shared<PackAgent>(&owner);
    // A marker pack that is in no list served here, to tell "left alone" from "replaced".
    fresh->cfg_info_list_ = {ListedPack("09.09.0009")};
    // The refresher keeps no agent of its own to restore into; it uses the one the owner holds at
    // the time of the call.
    owner.agent = fresh;
    refresher->LoadFirmPackListFromCache("tnever");
    ASSERT_EQ(fresh->cfg_info_list_.size(), 1u);
    refresher->LoadFirmPackListFromCache("tcached");
    // Three, not four: the cached records replace the marker instead of being added to it.
    ASSERT_EQ(fresh->cfg_info_list_.size(), 3u);
    EXPECT_EQ(fresh->cfg_info_list_[0].version.text, "01.02.0000");
}

TEST_F(Refresher2, SecondRefreshMeanwhileIsRefusedAndTheFirstEndsOnce)
{
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}));
    Replies first, second;
    refresher->RefreshFirmPackList("tprod", first.Sink());
    // The event loop has not run since the first call, so that refresh is certainly unfinished
    // when the second arrives.
    refresher->RefreshFirmPackList("tprod", second.Sink());
    EXPECT_EQ(second.count, 1);
    EXPECT_EQ(second.last.value("ERROR").toString(), "failure");
    EXPECT_EQ(second.last.value("ERROR_TYPE_CODE").toInt(), 4);
    ASSERT_TRUE(WaitUntil([&] { return first.count > 0; }));
    // Runs on after the first reply, to catch a second one caused by the refused call.
    RunOut();
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(first.last.value("ERROR").toString(), "success");
    // A single configuration request shows that the refused call never reached the device.
    EXPECT_EQ(Requests(0, 0x4F).size(), 1);
}

// Destroying the refresher in mid-request ends the refresh without any reply, not even a failure,
// so a caller must not wait for one.
TEST_F(Refresher2, RefresherGoneBeforeTheDeviceAnswers)
{
    // An unanswered configuration read keeps the refresh pending while the object is released.
    Silence({{"cmd_id", 0x4F}});
    Replies replies;
    refresher->RefreshFirmPackList("tprod", replies.Sink());
    Settle();
    // Both references have to go; with either left, the refresher would live on and finish its
    // timeout normally.
    owner.refresher = nullptr;
    refresher.reset();
    // The repeats and the timeout would fall due in this time, and must neither reply nor go on to
    // the agent.
    RunOut();
    EXPECT_EQ(replies.count, 0);
    EXPECT_TRUE(agent->products.isEmpty());
}

} // namespace
