// The per-device upgrade manager against the device simulator on a pseudo-terminal, through the
// real serial transport, request engine and command sets: its generations, the one answer of
// every request, the admission of upgrades through the device's work table, the stop of a run
// when the device goes or the manager goes, and the battery gates with their thresholds from
// "config.xml". Every wait runs on the manual clock.
#include "../web/WebCalls.h"
#include "../web/WebTestServers.h"
#include "FtpTestServer.h"
#include "LogTestUtil.h"
#include "UpgradeTestKeys.h"
#include "WebAnswers.h"
#include "tagFIRM_PACK_CFG_INFO2.h"
#include "PowerThresholdConfig.h"
#include "ZAVLogger.h"
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "ZAVBatteryPowerChecker.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmPackListRefresher1.h"
#include "ZAVFirmPackListRefresher2.h"
#include "ZAVFirmPackListRefresher3.h"
#include "ZAVFirmRegisterPackListRefresher.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmUpgrader1.h"
#include "ZAVFirmwareListCacheMgr.h"
#include "ZAVFirmUpgrader2.h"
#include "ZAVFirmUpgrader3.h"
#include "ZAVKeyOverrides.h"
#include "ZAVKeyStore.h"
#include "ZAVModuleUpgrader.h"
#include "ZAVTestUtil.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVWebFileGetter.h"
#include "ZAVQuestionnaireService.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

const char *kProduct = "test-air-mgr";
const MODULE_ID kFc(3, 6);

using Settings = zavtest::KeyOverrides;

struct Replies
{
    // Shared with the callbacks: a manager that goes after its test's record answers its pending
    // request into the store, not into a record already gone.
    std::shared_ptr<std::vector<QJsonObject>> store = std::make_shared<std::vector<QJsonObject>>();
    std::vector<QJsonObject> &replies = *store;
    ZAVUpgradeMgr::ReplyCallback Callback()
    {
        return [store = store](const QJsonObject &reply) { store->push_back(reply); };
    }
    bool OneFailure() const
    {
        return replies.size() == 1 && replies.front().value("ERROR").toString() == "FAILURE" &&
               !replies.front().value("ERROR_MESSAGE").toString().isEmpty();
    }
};

struct Verdicts
{
    std::vector<bool> answers;
    std::function<void(bool)> Callback()
    {
        return [this](bool ok) { answers.push_back(ok); };
    }
};

QString Json(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// A simulated device (general set, battery, flight controller and an upgrading module), its link
// and a device record; the manager under test is made by each case.
class MgrRig
{
public:
    MgrRig()
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        started = sim.Start({"--handlers", "general", "--handlers", "battery", "--handlers", "fc", "--handlers",
                             "upgrade"});
        if (!started)
            return;
        io = std::make_shared<ZAVCmdIo>();
        started = io->Open(sim.PtyPath(), 115200);
        attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
        attribute->cmd_io = io;
        attribute->module = kFc;
        attribute->device_name = kProduct;
    }
    ~MgrRig()
    {
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
        PowerThresholdConfig::Instance().Reset();
    }

    bool Drive(const std::function<bool()> &done, int maxClockMs = 60000, int stepMs = 250)
    {
        return m_settler.Drive(sim, *io, *clock, done, maxClockMs, stepMs, upgradetest::AwaitAnswers);
    }
    void Advance(int ms, int stepMs = 1000) { m_settler.Advance(sim, *io, *clock, ms, stepMs); }

    void Rule(const QJsonObject &match, const QJsonValue &payloadHex, int times = -1)
    {
        QJsonObject rule{{"cmd", "rule"},
                         {"match", match},
                         {"reply", payloadHex.isNull() ? QJsonValue::Null : QJsonValue(QJsonObject{{"payload", payloadHex}})}};
        if (times >= 0)
            rule.insert("times", times);
        sim.Command(rule);
    }

    QList<QJsonObject> Requests(int cmdSet, int cmdId) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_set").toInt() == cmdSet && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool())
                out << f;
        return out;
    }

    // The flight controller as an upgrading module that takes an image and comes back with it.
    void ReadyModule()
    {
        sim.Command({{"cmd", "upgrade"}, {"module", QJsonArray{3, 6}}, {"block_size", 256},
                     {"guard", QString::fromUtf8(ZAVKeyStore::Key("upgrade_reboot_guard"))},
                     {"upgrade_mode", "0104"}, {"new_app", 0x01020305}, {"loader", 0x01000002}});
    }

    void Battery(int soc)
    {
        sim.Command({{"cmd", "battery"}, {"module", QJsonArray{11, 0}}, {"soc", soc}, {"info_size", 30}});
    }

    void Send(const MODULE_ID &from, int cmdSet, int cmdId, const QByteArray &payload)
    {
        sim.Command({{"cmd", "send"},
                     {"frame", QJsonObject{{"version", 1},
                                           {"sender", QJsonArray{static_cast<int>(from.type), static_cast<int>(from.index)}},
                                           {"receiver", QJsonArray{10, 0}},
                                           {"seq", ++m_pushSeq},
                                           {"cmd_set", cmdSet},
                                           {"cmd_id", cmdId},
                                           {"payload", QString::fromLatin1(payload.toHex())}}}});
    }

    bool started = false;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;

private:
    int m_pushSeq = 300;
    SimLinkSettler m_settler;
};

// The events the manager sent, as a view connected to it would have them.
struct EventLog
{
    explicit EventLog(ZAVUpgradeMgr &mgr)
    {
        QObject::connect(&mgr, &ZAVUpgradeMgr::PushData, [this](const QJsonObject &e) { events.push_back(e); });
    }
    std::vector<QJsonObject> Named(const QString &name) const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &e : events)
            if (e.value("EVENT").toString() == name)
                out.push_back(e);
        return out;
    }
    std::vector<QJsonObject> events;
};

QByteArray WriteModuleImage(const QString &folder, int size)
{
    QByteArray payload(size, '\0');
    for (int i = 0; i < size; ++i)
        payload[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    const QString in = folder + "/payload.bin";
    const QString out = folder + "/fc.bin";
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly) || f.write(payload) != payload.size())
        return {};
    f.close();
    QByteArray err;
    if (zavtest::RunPython("upgrade/module_image.py", QStringList{out, in, "--encrypt", "2"}, nullptr, &err) != 0) {
        ADD_FAILURE() << err.constData();
        return {};
    }
    return payload;
}

QJsonObject ModuleRequest(const QString &path)
{
    return QJsonObject{{"module", "3"}, {"index", 6}, {"firm_path", path}, {"firm_type", 0}};
}

// --- construction and generations ----------------------------------------------------------------

TEST(UpgradeMgr, StandardConfigurationAndEveryGenerationBuildTheirObjects)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    Settings settings;
    settings.Set("battery_gen4_product_b", QByteArray("other-air|") + kProduct);

    ZAVUpgradeMgr mgr(*rig.attribute);
    EXPECT_EQ(mgr.GetUpgradeType(), UpgradeGeneration::Standard);
    EXPECT_TRUE(mgr.VersionListAgent());
    const std::shared_ptr<ZAVFirmwarePackListRefresher> standard = mgr.CurrentRefresher();
    ASSERT_TRUE(standard);
    const ZAVFirmwarePackListRefresher &made = *standard;
    EXPECT_TRUE(typeid(made) == typeid(ZAVFirmPackListRefresher1));
    EXPECT_TRUE(mgr.CurrentUpgrader().As<ZAVFirmUpgrader1>());
    EXPECT_TRUE(mgr.ModuleUpgrader().As<ZAVFirmUpgrader1>());
    ASSERT_TRUE(mgr.BatteryGate());
    EXPECT_STREQ(mgr.BatteryGate()->metaObject()->className(), "ZAVBatteryPowerChecker");
    EXPECT_EQ(mgr.BatteryGate()->Threshold(), 50);
    EXPECT_TRUE(mgr.Enumerator());
    EXPECT_TRUE(mgr.OneClickRefresher());
    EXPECT_TRUE(mgr.OneClickAgent());
    EXPECT_FALSE(mgr.AccessoryAgent());
    EXPECT_FALSE(mgr.RegisterUpgrader());
    // The switches as the device object finds them, written through to what the owned objects read.
    EXPECT_TRUE(mgr.cache_settings.mark_current_version);
    EXPECT_EQ(mgr.cache_settings.agent_single_file, 0);
    EXPECT_EQ(mgr.cache_settings.keep_files, 0);
    EXPECT_EQ(mgr.cache_settings.battery_check, 1);
    EXPECT_EQ(mgr.cache_settings.no_ftp_tar, 0);
    EXPECT_EQ(mgr.cache_settings.no_tar, 0);
    EXPECT_TRUE(mgr.cache_settings.upgrade_list_all);
    mgr.cache_settings.keep_files = 1;
    mgr.cache_settings.no_tar = 1;
    mgr.cache_settings.mark_current_version = false;
    EXPECT_EQ(mgr.keep_downloaded_firmware, 1);
    EXPECT_EQ(mgr.multi_file_fallback, 1);
    EXPECT_FALSE(mgr.skip_same_version);
    EXPECT_EQ(mgr.log_upload_kind, 0);
    EXPECT_EQ(mgr.nfz_query_mode, 0);
    EXPECT_TRUE(mgr.IsNfzUpgradeSupported());
    EXPECT_FALSE(mgr.IsNfzUpgradeNeeded());
    EXPECT_FALSE(mgr.GetIgnoreNfzStatus());

    struct Case
    {
        UpgradeGeneration generation;
        UpgradeVariant variant;
        const char *agent, *refresher, *upgrader, *gate;
        int threshold;
    };
    using G = UpgradeGeneration;
    using V = UpgradeVariant;
    // Each switch builds on the one before, as a creator calling twice would see it.
    const Case cases[] = {
        {G::SecondGeneration, V::Plain, "ZAVFirmServiceAgent2", "ZAVFirmPackListRefresher2", "ZAVFirmUpgrader2", "ZAVBatteryPowerChecker1", 50},
        {G::SecondGeneration, V::RemoteController, "ZAVFirmServiceAgent2", "ZAVFirmPackListRefresher2", "ZAVFirmUpgrader2", "ZAVBatteryPowerChecker2", 50},
        {G::PayloadPackList, V::Plain, "ZAVFirmServiceAgent2", "ZAVFirmPackListRefresher3", "ZAVFirmUpgrader2", "ZAVBatteryPowerChecker2", 50},
        {G::ThirdGeneration, V::Plain, "ZAVFirmServiceAgent2", "ZAVFirmPackListRefresher3", "ZAVFirmUpgrader3", "ZAVBatteryPowerChecker2", 50},
        {G::RegisterProtocol, V::Plain, "ZAVFirmRegisterServiceAgent", "ZAVFirmRegisterPackListRefresher", "ZAVFirmRegisterUpgrader", "ZAVBatteryPowerChecker1", 43},
        {G::LocalPayload, V::Plain, "ZAVFirmRegisterServiceAgent", "ZAVFirmRegisterPackListRefresher", "ZAVPayloadLocalFirmUpgrader", "ZAVBatteryPowerChecker1", 43},
        // Back to the standard generation, or to an unknown one: the objects found stay.
        {G::Standard, V::Plain, "ZAVFirmRegisterServiceAgent", "ZAVFirmRegisterPackListRefresher", "ZAVPayloadLocalFirmUpgrader", "ZAVBatteryPowerChecker1", 43},
        {static_cast<G>(9), V::Plain, "ZAVFirmRegisterServiceAgent", "ZAVFirmRegisterPackListRefresher", "ZAVPayloadLocalFirmUpgrader", "ZAVBatteryPowerChecker1", 43},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "generation " << static_cast<int>(c.generation) << " variant "
                                        << static_cast<int>(c.variant));
        mgr.SetUpgradeType(c.generation, c.variant);
        EXPECT_EQ(mgr.GetUpgradeType(), c.generation);
        EXPECT_STREQ(mgr.CurrentAgent()->metaObject()->className(), c.agent);
        const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = mgr.CurrentRefresher();
        ASSERT_TRUE(refresher);
        const ZAVFirmwarePackListRefresher &refresherMade = *refresher;
        const QString refresherName = QString::fromLatin1(typeid(refresherMade).name());
        EXPECT_TRUE(refresherName.contains(c.refresher)) << refresherName.toStdString();
        if (*c.upgrader) {
            const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = mgr.CurrentUpgrader().Any();
            ASSERT_TRUE(upgrader);
            const ZAVFirmwareUpgrader &upgraderMade = *upgrader;
            const QString upgraderName = QString::fromLatin1(typeid(upgraderMade).name());
            EXPECT_TRUE(upgraderName.contains(c.upgrader)) << upgraderName.toStdString();
        } else {
            EXPECT_FALSE(mgr.CurrentUpgrader());
        }
        EXPECT_STREQ(mgr.BatteryGate()->metaObject()->className(), c.gate);
        EXPECT_EQ(mgr.BatteryGate()->Threshold(), c.threshold);
    }

    // Module upgrade modes: 2 changes nothing.
    mgr.SetModuleUpgradeMode(1);
    const auto moduleUpgrader = mgr.ModuleUpgrader();
    EXPECT_TRUE(moduleUpgrader.As<ZAVModuleUpgrader>());
    mgr.SetModuleUpgradeMode(2);
    EXPECT_EQ(mgr.ModuleUpgrader().Any(), moduleUpgrader.Any());
    mgr.SetModuleUpgradeMode(0);
    EXPECT_TRUE(mgr.ModuleUpgrader().As<ZAVFirmUpgrader1>());
}

// The shared firmware cache lives in the user's data folder, owner-only, never in the program's
// folder (shared by every user of an installation, read-only once installed); one that an
// earlier version left open is closed.
TEST(UpgradeMgr, TheFirmwareCacheIsTheUsersOwn)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    const QString expected = ZAVWebFileGetter::SmallFileCacheFolder() + "/firm_cache/";
    for (const bool leftOpen : {false, true}) {
        SCOPED_TRACE(leftOpen ? "left open by an earlier version" : "made fresh");
        QDir(expected).removeRecursively();
        if (leftOpen) {
            ASSERT_TRUE(QDir().mkpath(expected));
            ASSERT_TRUE(QFile::setPermissions(expected, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                            QFileDevice::ExeOther));
        }
        ZAVUpgradeMgr mgr(*rig.attribute);
        mgr.cache_settings.UseAppFirmCache();
        EXPECT_EQ(mgr.cache_settings.folder, expected);
        EXPECT_EQ(mgr.firm_cache_folder, expected);
        EXPECT_FALSE(expected.startsWith(QCoreApplication::applicationDirPath()));
        EXPECT_EQ(zavtest::FileMode(expected), 0700);
    }
    // The register generation keeps every file of its agent there as well.
    ZAVUpgradeMgr registered(*rig.attribute);
    EXPECT_NE(registered.firm_cache_folder, expected);
    registered.SetUpgradeType(UpgradeGeneration::RegisterProtocol);
    EXPECT_EQ(registered.firm_cache_folder, expected);
}

TEST(UpgradeMgr, ProductOutsideEveryGroupKeepsItsGateAndConfigXmlOverridesTheThreshold)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    QTemporaryDir dir(zavtest::TempRoot() + "/mgr-XXXXXX");
    const QString path = dir.path() + "/config.xml";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("<zav_velmar><product type=\"") + kProduct +
            "\"><power_threshold>37</power_threshold></product></zav_velmar>");
    f.close();

    {
        // Without a loaded file the gate keeps what the generation gave it.
        ZAVUpgradeMgr mgr(*rig.attribute);
        EXPECT_FALSE(mgr.IsConfigLoaded());
        mgr.SetUpgradeType(UpgradeGeneration::RegisterProtocol);
        EXPECT_STREQ(mgr.BatteryGate()->metaObject()->className(), "ZAVBatteryPowerChecker");
        EXPECT_EQ(mgr.BatteryGate()->Threshold(), 50);
        mgr.SetBatteryPowerThreshold(20);
        EXPECT_EQ(mgr.BatteryGate()->Threshold(), 20);
    }
    ASSERT_TRUE(PowerThresholdConfig::Instance().Load(path.toUtf8()));
    Settings settings;
    settings.Set("battery_gen4_product_b", kProduct);
    ZAVUpgradeMgr mgr(*rig.attribute);
    EXPECT_TRUE(mgr.IsConfigLoaded());
    mgr.SetUpgradeType(UpgradeGeneration::RegisterProtocol);
    EXPECT_STREQ(mgr.BatteryGate()->metaObject()->className(), "ZAVBatteryPowerChecker1");
    EXPECT_EQ(mgr.BatteryGate()->Threshold(), 37);
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController);
    EXPECT_EQ(mgr.BatteryGate()->Threshold(), 37);
}

TEST(UpgradeMgr, FlightLimitVersionPushOfTheListedProductIsKept)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    Settings settings;
    settings.Set("upgrade_flylimit_products", QByteArray("other-air|") + kProduct);
    ZAVUpgradeMgr mgr(*rig.attribute);
    EXPECT_TRUE(mgr.NfzVersion().isEmpty());
    QByteArray push(28, '\0');
    push[0] = 0x04; // 01.02.03.04, least significant byte first
    push[1] = 0x03;
    push[2] = 0x02;
    push[3] = 0x01;
    // From another module than the fly-limit one: not the manager's.
    rig.Send(MODULE_ID(3, 0), 3, 0xCE, push);
    rig.Send(MODULE_ID(18, 4), 3, 0xCE, push);
    ASSERT_TRUE(rig.Drive([&] { return !mgr.NfzVersion().isEmpty(); }, 5000));
    EXPECT_EQ(mgr.NfzVersion(), "01.02.03.04");

    // A product in no list, without a no-fly-zone configuration, listens to nothing.
    rig.attribute->device_name = "unlisted";
    ZAVUpgradeMgr other(*rig.attribute);
    rig.Send(MODULE_ID(18, 4), 3, 0xCE, push);
    rig.Advance(2000, 500);
    EXPECT_TRUE(other.NfzVersion().isEmpty());
}

TEST(UpgradeMgr, ConfigurationDataOfAListedPackOnlyFromThePackAgent)
{
    tagDEVICE_ATTRIBUTE attribute;
    ZAVUpgradeMgr mgr(attribute);
    EXPECT_FALSE(mgr.GetFirmCfgData("01.02.0300").first) << "the version-list agent keeps no packs";
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
    auto agent = mgr.PackAgent();
    ASSERT_TRUE(agent);
    tagFIRM_PACK_CFG_INFO2 pack;
    pack.version.text = "01.02.0300";
    pack.cfg_data = "<cfg>checked</cfg>";
    agent->cfg_info_list_.push_back(pack);
    EXPECT_EQ(mgr.GetFirmCfgData("01.02.0300"), std::make_pair(true, QByteArray("<cfg>checked</cfg>")));
    EXPECT_EQ(mgr.GetFirmCfgData("01.02.03"), std::make_pair(false, QByteArray()));
}

TEST(UpgradeMgr, CachedPackListIsAnsweredAtOnceAndRestoresTheAgentsPacks)
{
    tagDEVICE_ATTRIBUTE attribute;
    ZAVUpgradeMgr mgr(attribute);
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController);
    const QJsonObject cached{{"ERROR", "success"}, {"PACKAGE_LIST", QJsonArray{QJsonObject{{"VERSION", "01.02.0300"}}}}};
    tagFIRM_PACK_CFG_INFO2 pack;
    pack.version.text = "01.02.0300";
    pack.cfg_data = "<cfg>cached</cfg>";
    ZAVFirmwareListCacheMgr::Instance().SetFirmwareList("pid-cached", cached);
    ZAVFirmwareListCacheMgr::Instance().SetCfgInfoList("pid-cached", {pack});
    Replies replies;
    mgr.GetFirmPackListFromCache("pid-cached", replies.Callback());
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies.front(), cached);
    // The upgrade of a version from the cached list finds its pack.
    EXPECT_EQ(mgr.GetFirmCfgData("01.02.0300"), std::make_pair(true, QByteArray("<cfg>cached</cfg>")));
}

TEST(UpgradeMgr, NfzProductIdsComeFromTheirSetting)
{
    Settings settings;
    settings.Set("nfz_product_ids", "air-one=7|air two = 12|broken=x|=5");
    EXPECT_EQ(FindNfzProductId("air-one"), 7);
    EXPECT_EQ(FindNfzProductId("air two"), 12);
    EXPECT_EQ(FindNfzProductId("AIR-ONE"), 10000);
    EXPECT_EQ(FindNfzProductId("broken"), 10000);
    EXPECT_EQ(FindNfzProductId(""), 10000);
    EXPECT_EQ(FindNfzProductId("absent"), 10000);
}

TEST(UpgradeMgr, FetchListDeviceInfoFollowsTheDeviceKindExactly)
{
    tagDEVICE_ATTRIBUTE attribute;
    attribute.sn = "SN-DEV";
    attribute.production_sn = "SN-AIR";
    ZAVUpgradeMgr mgr(attribute);
    struct Case
    {
        const char *kind;
        int category;
        const char *sn;
    };
    const Case cases[] = {{"Uav", 0, "SN-AIR"}, {"Rc", 1, "SN-DEV"}, {"Gl", 2, "SN-DEV"}, {"uav", 0, ""}, {"", 0, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        attribute.product_type = c.kind;
        const auto info = mgr.GetUpgradeFetchListDeviceInfo();
        EXPECT_EQ(info->category, c.category);
        EXPECT_EQ(info->sn, c.sn);
        EXPECT_TRUE(info->firm_version.isEmpty());
    }
}

// --- one answer for every request ----------------------------------------------------------------

TEST(UpgradeMgr, RequestsNoObjectServesAreAnsweredOnceWithAFailure)
{
    tagDEVICE_ATTRIBUTE attribute;
    attribute.device_name = kProduct;
    attribute.is_firm_pack = 1;
    using Call = std::function<void(ZAVUpgradeMgr &, ZAVUpgradeMgr::ReplyCallback)>;
    struct Case
    {
        const char *name;
        UpgradeGeneration generation;
        Call call;
    };
    const auto dispatch = [](int type) {
        return [type](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) {
            m.UpgradeFirmPackRequest(QJsonObject{{"CMD", "upgrade_firm_pack"}, {"VALUE", QJsonObject{{"type", type}}}}, cb);
        };
    };
    const UpgradeGeneration second = UpgradeGeneration::SecondGeneration;
    const Case cases[] = {
        {"unknown type 4", second, dispatch(4)},
        {"unknown type 5", second, dispatch(5)},
        {"unknown type 99", second, dispatch(99)},
        {"no type", second,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.UpgradeFirmPackRequest(QJsonObject(), cb); }},
        {"offline one-key outside the register generation", second, dispatch(6)},
        {"calibration file without its upgrader", second, dispatch(7)},
        {"local pack outside the register generation", second, dispatch(8)},
        {"one-key on the first-generation upgrader", UpgradeGeneration::Standard, dispatch(2)},
        {"consistency on the first-generation upgrader", UpgradeGeneration::Standard, dispatch(3)},
        {"payload generation", UpgradeGeneration::LocalPayload, dispatch(0)},
        {"endpoint form outside generations 4 and 5", second,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.UpgradeFirmPack(MODULE_ID(3, 0), {}, cb); }},
        {"device pack list outside the register generation", second,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.GetDeviceFirmPackList({}, cb); }},
        {"device list booking outside the register generation", second,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.BookDeviceList({}, cb); }},
        {"pack version outside the register generation", second,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.GetPackageVersion(cb); }},
        {"pack version of a product in no list", UpgradeGeneration::RegisterProtocol,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.GetPackageVersion(cb); }},
        {"local payload action", UpgradeGeneration::LocalPayload,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.DoLocalUpgradeAction({}, cb); }},
        {"no-fly-zone pack without an upgrader", UpgradeGeneration::LocalPayload,
         [](ZAVUpgradeMgr &m, ZAVUpgradeMgr::ReplyCallback cb) { m.UpgradeNfzPack(cb); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZAVUpgradeMgr one(attribute);
        one.SetUpgradeType(c.generation); // the standard one keeps the manager as it was made
        Replies replies;
        c.call(one, replies.Callback());
        QCoreApplication::processEvents();
        EXPECT_TRUE(replies.OneFailure()) << replies.replies.size()
                                          << (replies.replies.empty() ? QString() : Json(replies.replies.front())).toStdString();
        // A refused request leaves the device free.
        EXPECT_FALSE(ZAVDeviceWork(&attribute).IsBusy());
    }
}

TEST(UpgradeMgr, PackVersionInTheRegisterGenerationAsksForTheProductsModelCode)
{
    tagDEVICE_ATTRIBUTE attribute;
    Settings settings;
    settings.Set("package_version_products", "p1|p2|p3|p4|p5|p6|p7|p8");
    settings.Set("package_version_code7", "code-seven");
    struct Case
    {
        const char *product;
        bool answered;
    };
    // Listed products reach the refresher, which answers "Can't find device" as no device has
    // registered; the same name in other case is in no list.
    const Case cases[] = {{"p1", true}, {"p6", true}, {"p7", true}, {"p8", false}, {"P1", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        attribute.device_name = c.product;
        ZAVUpgradeMgr mgr(attribute);
        mgr.SetUpgradeType(UpgradeGeneration::RegisterProtocol);
        Replies replies;
        mgr.GetPackageVersion(replies.Callback());
        ASSERT_EQ(replies.replies.size(), 1u);
        if (c.answered)
            EXPECT_EQ(replies.replies.front().value("MESSAGE").toString(), "Can't find device")
                << Json(replies.replies.front()).toStdString();
        else
            EXPECT_TRUE(replies.OneFailure());
    }
}

// --- events --------------------------------------------------------------------------------------

TEST(UpgradeMgr, DownloadProgressGoesOutInTheDevicesFormEveryTime)
{
    tagDEVICE_ATTRIBUTE attribute;
    ZAVUpgradeMgr mgr(attribute);
    EventLog log(mgr);
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
    // The agent of the generation is connected; its reports reach the front end unchanged.
    emit mgr.CurrentAgent()->PushDownloadProgress(40, "01.02.0300");
    emit mgr.CurrentAgent()->PushDownloadProgress(40, "01.02.0300");
    attribute.is_firm_pack = 1;
    emit mgr.CurrentAgent()->PushDownloadProgress(55, "01.02.0300");
    ASSERT_EQ(log.events.size(), 3u);
    const QJsonObject older{{"EVENT", "download_package_progress"}, {"PACKAGE_VERSION", "01.02.0300"}, {"PROGRESS", 40}};
    EXPECT_EQ(log.events[0], older);
    EXPECT_EQ(log.events[1], older);
    EXPECT_EQ(log.events[2],
              QJsonObject({{"EVENT", "push_upgrade_firm_pack_status"},
                           {"VALUE", QJsonObject{{"step", 0}, {"version", "01.02.0300"}, {"progress", 55}}}}));

    // The register agent reports its progress through the upgrader, not through the manager.
    mgr.SetUpgradeType(UpgradeGeneration::RegisterProtocol);
    emit mgr.CurrentAgent()->PushDownloadProgress(60, "x");
    EXPECT_EQ(log.events.size(), 3u);
}

TEST(UpgradeMgr, DeviceStatusSendsOneEventPerAnsweringModuleBeforeItsReply)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    ZAVUpgradeMgr mgr(*rig.attribute);
    EventLog log(mgr);
    mgr.Enumerator()->AddModule(kFc, "Fc");
    mgr.Enumerator()->AddModule(MODULE_ID(8, 1), "Gimbal");
    rig.Rule({{"cmd_id", 1}, {"receiver", QJsonArray{8, 1}}}, QJsonValue::Null);
    rig.Rule({{"cmd_id", 0x0C}, {"receiver", QJsonArray{8, 1}}}, QJsonValue::Null);

    Replies replies;
    int eventsAtReply = -1;
    mgr.RefreshDeviceStatus([&](const QJsonObject &reply) {
        eventsAtReply = static_cast<int>(log.events.size());
        replies.replies.push_back(reply);
    });
    ASSERT_TRUE(rig.Drive([&] { return !replies.replies.empty(); }));
    rig.Advance(20000);
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies.front(),
              QJsonObject({{"ERROR", "success"}, {"VALUE", QJsonObject{{"module_list", QJsonArray()}}}}));
    const auto info = log.Named("device_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(eventsAtReply, 1);
    EXPECT_EQ(info[0].value("DEVICE").toString(), "Fc");
    EXPECT_EQ(info[0].value("DEVICE_TYPE").toInt(), 3);
    EXPECT_EQ(info[0].value("DEVICE_INDEX").toInt(), 6);
    EXPECT_FALSE(info[0].value("FIRMWARE").toString().isEmpty());
}

// --- admitted upgrades ---------------------------------------------------------------------------

TEST(UpgradeMgr, ModuleUpgradeIsAdmittedOnceAndAnsweredOnceWhenItEnds)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.ReadyModule();
    QTemporaryDir dir(zavtest::TempRoot() + "/mgr-XXXXXX");
    const QByteArray payload = WriteModuleImage(dir.path(), 1000);
    ASSERT_FALSE(payload.isEmpty());

    ZAVUpgradeMgr mgr(*rig.attribute);
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
    mgr.SetModuleUpgradeMode(1);
    EventLog log(mgr);
    Replies first;
    mgr.UpgradeModule(ModuleRequest(dir.path() + "/fc.bin"), first.Callback());
    EXPECT_TRUE(first.replies.empty());
    EXPECT_TRUE(ZAVDeviceWork(rig.attribute.get()).IsBusy());

    // A second upgrade of any kind while the first runs: one failure, the first goes on.
    Replies second, third;
    mgr.UpgradeModule(ModuleRequest(dir.path() + "/fc.bin"), second.Callback());
    mgr.UpgradeFirmPack(QJsonObject{{"version", "01.02.0300"}}, third.Callback());
    EXPECT_TRUE(second.OneFailure());
    EXPECT_TRUE(third.OneFailure());

    ASSERT_TRUE(rig.Drive([&] { return !first.replies.empty(); })) << rig.sim.StdErr().constData();
    rig.Advance(30000);
    ASSERT_EQ(first.replies.size(), 1u);
    EXPECT_EQ(first.replies.front(), QJsonObject({{"ERROR", "success"}}));
    EXPECT_EQ(second.replies.size(), 1u);
    EXPECT_EQ(third.replies.size(), 1u);
    EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsBusy());
    EXPECT_EQ(rig.attribute->isModuleUpgrade, 0);
    EXPECT_FALSE(mgr.UpgradeRuns());
    EXPECT_EQ(rig.sim.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{3, 6}}}).value("hex").toString().toLatin1(),
              payload.toHex());

    // The device is free again: the next request runs.
    Replies again;
    mgr.UpgradeModule(ModuleRequest(dir.path() + "/fc.bin"), again.Callback());
    ASSERT_TRUE(rig.Drive([&] { return !again.replies.empty(); })) << rig.sim.StdErr().constData();
    EXPECT_EQ(again.replies.front(), QJsonObject({{"ERROR", "success"}}));
}

TEST(UpgradeMgr, WholeDeviceUpgradeBehindTheBatteryGateIsAnsweredOnceInBothForms)
{
    struct Case
    {
        const char *name;
        bool newerForms;
        int soc;
        // The reply: the upgrader's own at the start (newer forms), or the manager's at the end.
        const char *reply;
        bool lowBatteryEvent;
    };
    const Case cases[] = {
        {"older forms, battery low", false, 10, "FAILURE", true},
        {"newer forms, battery low", true, 10, "success", false},
        {"older forms, battery fine, no firmware server", false, 80, "FAILURE", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MgrRig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        rig.Battery(c.soc);
        rig.attribute->is_firm_pack = c.newerForms ? 1 : 0;
        ZAVUpgradeMgr mgr(*rig.attribute);
        mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
        EventLog log(mgr);
        Replies replies;
        mgr.UpgradeFirmPackRequest(c.newerForms ? QJsonObject{{"VALUE", QJsonObject{{"type", 0}, {"version", "01.02.0300"}}}}
                                                : QJsonObject{{"PACKAGE_VERSION", "01.02.0300"}},
                                   replies.Callback());
        const auto ended = [&] {
            return !log.Named("upgrade_package_finish").empty() || !log.Named("push_upgrade_firm_pack_status").empty();
        };
        ASSERT_TRUE(rig.Drive([&] { return ended() && !ZAVDeviceWork(rig.attribute.get()).IsBusy() && !mgr.UpgradeRuns(); }, 120000))
            << rig.sim.StdErr().constData();
        rig.Advance(60000, 2000);
        ASSERT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(replies.replies.front().value("ERROR").toString(), c.reply) << Json(replies.replies.front()).toStdString();
        EXPECT_EQ(!log.Named("upgrade_package_interrupt").empty(), c.lowBatteryEvent);
        // The gate asked the battery once, and nothing reached the module's upgrade dialogue.
        EXPECT_EQ(rig.Requests(13, 2).size(), 1);
        EXPECT_TRUE(rig.Requests(0, 0x07).isEmpty());
        EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsBusy());
    }
}

// How a running upgrade is ended from outside.
enum class Stop { DeviceGone, ManagerGone };

class UpgradeMgrStop : public testing::TestWithParam<Stop>
{
};

TEST_P(UpgradeMgrStop, RunningUpgradeEndsOnceAndNothingOfItComesBack)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.ReadyModule();
    QTemporaryDir dir(zavtest::TempRoot() + "/mgr-XXXXXX");
    ASSERT_FALSE(WriteModuleImage(dir.path(), 20000).isEmpty());

    auto mgr = std::make_unique<ZAVUpgradeMgr>(*rig.attribute);
    mgr->SetModuleUpgradeMode(1);
    auto log = std::make_unique<EventLog>(*mgr);
    Replies replies;
    mgr->UpgradeModule(ModuleRequest(dir.path() + "/fc.bin"), replies.Callback());
    // Into the transfer: the module has taken its first blocks.
    ASSERT_TRUE(rig.Drive([&] { return rig.Requests(0, 0x09).size() >= 3; })) << rig.sim.StdErr().constData();
    ASSERT_TRUE(replies.replies.empty());

    switch (GetParam()) {
    case Stop::DeviceGone:
        mgr->CancelUpgrades();
        break;
    case Stop::ManagerGone:
        mgr.reset();
        break;
    }
    EXPECT_TRUE(replies.OneFailure()) << replies.replies.size();
    EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsBusy());
    EXPECT_EQ(rig.attribute->isModuleUpgrade, 0);
    // What was written before the stop reaches the device first.
    rig.Drive([] { return true; }, 0);
    const size_t events = log->events.size();
    const auto blocksSent = [&] {
        QSet<QString> blocks;
        for (const QJsonObject &f : rig.Requests(0, 0x09))
            blocks.insert(f.value("payload").toString().left(10));
        return blocks.size();
    };
    const int blocks = blocksSent();

    // Whatever the stopped run still waited for comes and goes: no answer, event or block more.
    rig.Advance(400000, 2000);
    EXPECT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(log->events.size(), events);
    // A block already on its way may be sent again by the engine; no further block follows.
    EXPECT_EQ(blocksSent(), blocks);

    if (mgr) {
        // The manager serves the device again.
        Replies again;
        rig.sim.Command({{"cmd", "upgrade"}, {"module", QJsonArray{3, 6}}, {"block_size", 256}});
        mgr->UpgradeModule(ModuleRequest(dir.path() + "/missing.bin"), again.Callback());
        EXPECT_EQ(again.replies.size(), 1u);
        EXPECT_EQ(again.replies.front().value("ERROR").toString(), "failure");
        EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsBusy());
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, UpgradeMgrStop, testing::Values(Stop::DeviceGone, Stop::ManagerGone));

// A no-fly-zone pack of 900 bytes (byte i is i * factor + offset) that the recording server
// gives at path; returns its bytes.
QByteArray ServeNfzPack(const char *path, int factor, int offset)
{
    QByteArray pack(900, '\0');
    for (int i = 0; i < pack.size(); ++i)
        pack[i] = static_cast<char>((i * factor + offset) & 0xFF);
    webtest::Servers::Get().recorder.SetScript(QJsonObject{
        {QString::fromLatin1(path), QJsonObject{{"body_hex", QString::fromLatin1(pack.toHex())},
                                                {"content_type", "application/octet-stream"}}}});
    return pack;
}

// The events that end a run, whatever upgrader sent them.
size_t EndEvents(const EventLog &log)
{
    size_t ends = 0;
    for (const QJsonObject &e : log.events) {
        const QString name = e.value("EVENT").toString();
        const QJsonObject value = e.value("VALUE").toObject();
        if ((name == "upgrade_step" && e.value("UPGRADE_STEP").toString() == "finish") ||
            name == "upgrade_package_finish" || name == "push_upgrade_result" ||
            (name == "push_upgrade_firm_pack_status" && value.value("step").toInt() == 10))
            ++ends;
    }
    return ends;
}

TEST(UpgradeMgr, RunEndedFromOutsideGivesOneEndEventOneReplyAndNothingAfterwards)
{
    // The upgrader whose run is ended: the first generation's module run, the module upgrader's,
    // and the second generation's no-fly-zone pack through FTP.
    enum class Kind { Gen1Module, ModuleUpgrader, Gen2Nfz };
    enum class How { Cancel, DeviceGone, ManagerGone };
    struct Case
    {
        const char *name;
        Kind kind;
        How how;
    };
    const Case cases[] = {
        {"first-generation module run, cancelled", Kind::Gen1Module, How::Cancel},
        {"first-generation module run, device gone", Kind::Gen1Module, How::DeviceGone},
        {"first-generation module run, manager gone", Kind::Gen1Module, How::ManagerGone},
        {"module upgrader run, cancelled", Kind::ModuleUpgrader, How::Cancel},
        {"module upgrader run, device gone", Kind::ModuleUpgrader, How::DeviceGone},
        {"module upgrader run, manager gone", Kind::ModuleUpgrader, How::ManagerGone},
        {"second-generation run, cancelled", Kind::Gen2Nfz, How::Cancel},
        {"second-generation run, device gone", Kind::Gen2Nfz, How::DeviceGone},
        {"second-generation run, manager gone", Kind::Gen2Nfz, How::ManagerGone},
    };
    ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
    webtest::TrustTestCa trust;
    ServeNfzPack("/nfz/stop.bin", 5, 1);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir(zavtest::TempRoot() + "/mgr-XXXXXX");
        FtpTestServer ftp;
        Settings settings;
        MgrRig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        if (c.kind == Kind::Gen2Nfz) {
            ASSERT_TRUE(ftp.Start("serve", dir.path(), "devuser", "devsecret"));
            settings.Set("upgrade_ftp_port", QByteArray::number(ftp.Port()));
            // The module copies a third and then keeps the run waiting for the rest.
            rig.sim.Command({{"cmd", "upgrade"}, {"module", QJsonArray{3, 6}}, {"upgrade_mode", "0208"},
                             {"block_size", 512}, {"verify_push", true},
                             {"pushes", QJsonArray{QJsonObject{{"delay_ms", 5}, {"hex", "051e00"}}}},
                             {"ftp_reply", QJsonObject{{"ip", "10.1.2.3"}, {"name", "nfz_stop.tar"}}}});
            rig.attribute->is_firm_pack = 1;
        } else {
            rig.ReadyModule();
            ASSERT_FALSE(WriteModuleImage(dir.path(), 20000).isEmpty());
        }

        auto mgr = std::make_unique<ZAVUpgradeMgr>(*rig.attribute);
        auto log = std::make_unique<EventLog>(*mgr);
        Replies replies;
        // The upgrade's ticket is the next one the device's work table gives.
        const ZAVDeviceWork::Ticket probe = ZAVDeviceWork(rig.attribute.get()).Admit(ZAVDeviceWork::Kind::Export);
        ZAVDeviceWork(rig.attribute.get()).End(probe);
        std::function<bool()> underWay;
        size_t repliesAtStop = 0;
        if (c.kind == Kind::Gen2Nfz) {
            mgr->SetUpgradeType(UpgradeGeneration::SecondGeneration);
            mgr->SetFtpUserInfo("devuser", "devsecret");
            mgr->SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::Aircraft);
            auto upgrader = mgr->CurrentUpgrader().As<ZAVFirmUpgrader2>();
            ASSERT_TRUE(upgrader);
            upgrader->SetReachProbe([](const QString &, std::function<void(bool)> done) { done(true); });
            mgr->nfz_record =
                QJsonObject{{"url", webtest::Servers::Get().recorder.Url("/nfz/stop.bin")}, {"version", "nfz-4"}};
            mgr->UpgradeNfzPack(replies.Callback());
            // Into the module's copy: its first share has come.
            underWay = [&] {
                for (const QJsonObject &e : log->Named("push_upgrade_firm_pack_status"))
                    if (e.value("VALUE").toObject().value("step").toInt() == 2)
                        return true;
                return false;
            };
            // This request form is answered at the start; the run's end answers nothing more.
            repliesAtStop = 1;
        } else {
            mgr->SetModuleUpgradeMode(c.kind == Kind::Gen1Module ? 0 : 1);
            ASSERT_EQ(mgr->ModuleUpgrader().As<ZAVFirmUpgrader1>() != nullptr,
                      c.kind == Kind::Gen1Module);
            mgr->UpgradeModule(ModuleRequest(dir.path() + "/fc.bin"), replies.Callback());
            // Into the transfer: the module has taken its first blocks.
            underWay = [&] { return rig.Requests(0, 0x09).size() >= 3; };
        }
        const ZAVDeviceWork::Ticket ticket = probe + 1;
        ASSERT_TRUE(ZAVDeviceWork(rig.attribute.get()).IsAdmitted(ticket));
        ASSERT_TRUE(rig.Drive(underWay, 60000, 100)) << rig.sim.StdErr().constData();
        ASSERT_EQ(replies.replies.size(), repliesAtStop);
        ASSERT_EQ(EndEvents(*log), 0u);
        std::shared_ptr<ZAVFirmwareUpgrader> upgrader =
            (c.kind == Kind::Gen2Nfz ? mgr->CurrentUpgrader() : mgr->ModuleUpgrader()).Any();
        ASSERT_TRUE(upgrader->IsRunning());

        switch (c.how) {
        case How::Cancel:
            ZAVDeviceWork(rig.attribute.get()).Cancel(ticket);
            break;
        case How::DeviceGone:
            mgr->CancelUpgrades();
            break;
        case How::ManagerGone:
            // The upgrader goes with its manager.
            upgrader.reset();
            mgr.reset();
            break;
        }
        // The run ended through its upgrader; its one end event may wait for the device's
        // upgrade log (the second generation reads it after a failure while the device is there).
        ASSERT_TRUE(rig.Drive([&] { return EndEvents(*log) >= 1; }, 60000, 100)) << rig.sim.StdErr().constData();
        EXPECT_EQ(EndEvents(*log), 1u);
        EXPECT_NE(Json(log->events.back()).indexOf("failure"), -1) << Json(log->events.back()).toStdString();
        if (upgrader) {
            EXPECT_FALSE(upgrader->IsRunning());
        }
        ASSERT_EQ(replies.replies.size(), 1u);
        if (repliesAtStop == 0) {
            EXPECT_TRUE(replies.OneFailure()) << Json(replies.replies.front()).toStdString();
        }
        EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsBusy());
        EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsAdmitted(ticket));
        EXPECT_EQ(rig.attribute->isModuleUpgrade, 0);
        if (mgr) {
            EXPECT_FALSE(mgr->UpgradeRuns());
            // The upgrader ended its own run: it stays the manager's.
            EXPECT_EQ((c.kind == Kind::Gen2Nfz ? mgr->CurrentUpgrader() : mgr->ModuleUpgrader()).Any(), upgrader);
        }

        // Whatever the ended run still waited for comes and goes: no answer or event more.
        rig.Drive([] { return true; }, 0);
        const size_t events = log->events.size();
        rig.Advance(400000, 2000);
        EXPECT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(log->events.size(), events);
        EXPECT_EQ(EndEvents(*log), 1u);
    }
}

TEST(UpgradeMgr, FtpAccountGivenBeforeAGenerationSwitchLogsTheNewUpgraderIn)
{
    ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
    webtest::TrustTestCa trust;
    const QByteArray pack = ServeNfzPack("/nfz/mgr.bin", 7, 3);
    QTemporaryDir root(zavtest::TempRoot() + "/mgr-XXXXXX");
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "devuser", "devsecret"));
    Settings settings;
    settings.Set("upgrade_ftp_port", QByteArray::number(ftp.Port()));

    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    const QJsonArray copied = {QJsonObject{{"delay_ms", 5}, {"hex", "051e00"}},
                               QJsonObject{{"delay_ms", 15}, {"hex", "056400"}}};
    rig.sim.Command({{"cmd", "upgrade"}, {"module", QJsonArray{3, 6}}, {"upgrade_mode", "0208"}, {"block_size", 512},
                     {"verify_push", true}, {"pushes", copied},
                     {"ftp_reply", QJsonObject{{"ip", "10.1.2.3"}, {"name", "nfz_mgr.tar"}}}});
    rig.attribute->is_firm_pack = 1;
    ZAVUpgradeMgr mgr(*rig.attribute);
    // The device object hands the account over before it chooses the aircraft's generation.
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
    mgr.SetFtpUserInfo("devuser", "devsecret");
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::Aircraft);
    auto upgrader = mgr.CurrentUpgrader().As<ZAVFirmUpgrader2>();
    ASSERT_TRUE(upgrader);
    upgrader->SetReachProbe([](const QString &, std::function<void(bool)> done) { done(true); });
    mgr.nfz_record = QJsonObject{{"url", webtest::Servers::Get().recorder.Url("/nfz/mgr.bin")}, {"version", "nfz-3"}};
    EventLog log(mgr);
    Replies replies;
    mgr.UpgradeNfzPack(replies.Callback());
    const auto finishes = [&] {
        std::vector<QJsonObject> out;
        for (const QJsonObject &e : log.Named("push_upgrade_firm_pack_status"))
            if (e.value("VALUE").toObject().value("step").toInt() == 10)
                out.push_back(e);
        return out;
    };
    ASSERT_TRUE(rig.Drive([&] { return !finishes().empty() && !mgr.UpgradeRuns(); }, 60000, 100));
    rig.Advance(5000, 500);
    ASSERT_EQ(finishes().size(), 1u);
    EXPECT_EQ(finishes().front().value("VALUE").toObject().value("result").toString(), "success")
        << Json(finishes().front()).toStdString();
    QFile taken(root.filePath("nfz_mgr.tar"));
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly)) << "the FTP server took nothing";
    EXPECT_EQ(taken.readAll(), pack);
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsBusy());
}

// A pack record of version as the pack agent keeps it after its checks of the signed
// configuration: one firmware file of the main module, with the size and digest the
// configuration gives.
tagFIRM_PACK_CFG_INFO2 SignedPack(const QString &version, const QString &file, const QByteArray &bytes,
                                  const QString &md5)
{
    const QJsonObject spec{
        {"release", QJsonObject{{"version", version}, {"antirollback", "1"}, {"from", "2026/01/02"}}},
        {"modules", QJsonArray{QJsonObject{{"attrs", QJsonObject{{"id", "0306"},
                                                                 {"version", "01.02.03.04"},
                                                                 {"size", QString::number(bytes.size())},
                                                                 {"md5", md5}}},
                                           {"text", file}}}}};
    const QByteArray xml = upgradetest::MakeConfig(QJsonDocument(spec).toJson(QJsonDocument::Compact));
    const QByteArray container = upgradetest::MakeImage({upgradetest::Keys().set1Prak, "PRAK", "", {xml}, {}});
    tagFIRM_PACK_CFG_INFO2 pack;
    pack.ParseFirmPackListItem(QJsonObject{{"product_version", version}, {"released_time", "2026-01-02"},
                                           {"flow", "normal"}, {"sub_product_types", QJsonArray()}});
    pack.cfg_data = container;
    pack.ParseFirmPackCfg(GetCheckedCfgData(container));
    return pack;
}

TEST(UpgradeMgr, OnlyFirmwareThatPassedItsChecksReachesTheDevice)
{
    ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
    webtest::TrustTestCa trust;
    QByteArray body(3000, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
    {
        QFile f(webtest::Servers::Get().filesFolder + "/mgr-fw.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(body);
    }
    const QString goodMd5 = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
    struct Case
    {
        const char *name;
        QString md5;
        const char *reply;
    };
    const Case cases[] = {
        {"digest of the configuration matches", goodMd5, "success"},
        {"digest differs", QString::fromLatin1(QCryptographicHash::hash("other", QCryptographicHash::Md5).toHex()),
         "FAILURE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MgrRig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        rig.Battery(80);
        rig.sim.Command({{"cmd", "upgrade"}, {"module", QJsonArray{3, 6}}, {"upgrade_mode", "0104"}, {"block_size", 512}});
        QTemporaryDir cache(zavtest::TempRoot() + "/mgr-XXXXXX");
        ZAVUpgradeMgr mgr(*rig.attribute);
        mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
        mgr.cache_settings.folder = cache.path() + "/";
        mgr.SetServiceUrl(webtest::Servers::Get().nginx.Url(""));
        auto agent = mgr.PackAgent();
        ASSERT_TRUE(agent);
        const tagFIRM_PACK_CFG_INFO2 pack = SignedPack("01.02.0300", "mgr-fw.bin", body, c.md5);
        ASSERT_EQ(pack.modules.size(), 1u) << "the signed configuration was not taken";
        agent->SetCfgInfoList({pack});
        EventLog log(mgr);
        Replies replies;
        mgr.UpgradeFirmPackRequest(QJsonObject{{"PACKAGE_VERSION", "01.02.0300"}}, replies.Callback());
        const auto ended = [&] { return !log.Named("upgrade_package_finish").empty(); };
        // The download runs in real time: the rig holds the clock while it is on its way.
        rig.Drive([&] { return ended() && !mgr.UpgradeRuns(); }, 120000, 100);
        ASSERT_TRUE(ended()) << rig.sim.StdErr().constData();
        rig.Advance(30000, 1000);
        ASSERT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(replies.replies.front().value("ERROR").toString(), c.reply) << Json(replies.replies.front()).toStdString();
        EXPECT_FALSE(ZAVDeviceWork(rig.attribute.get()).IsBusy());
        if (QLatin1String(c.reply) != QLatin1String("success")) {
            // The firmware failed its check: the device heard nothing of an upgrade.
            EXPECT_TRUE(rig.Requests(0, 0x07).isEmpty());
            EXPECT_TRUE(rig.Requests(0, 0x09).isEmpty());
            continue;
        }
        // What the module took is a tar archive holding the checked firmware, as GNU tar reads it.
        const QByteArray taken = QByteArray::fromHex(
            rig.sim.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{3, 6}}}).value("hex").toString().toLatin1());
        ASSERT_FALSE(taken.isEmpty());
        const QString tarPath = cache.path() + "/taken.tar";
        {
            QFile f(tarPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(taken);
        }
        QByteArray listing;
        ASSERT_EQ(zavtest::RunProgram("tar", {"-tf", tarPath}, &listing), 0);
        EXPECT_TRUE(listing.contains("mgr-fw.bin")) << listing.constData();
        QByteArray content;
        ASSERT_EQ(zavtest::RunProgram("tar", {"-xOf", tarPath, "mgr-fw.bin"}, &content), 0);
        EXPECT_EQ(content, body);
    }
}

TEST(UpgradeMgr, SecretsGivenToTheManagerNeverReachTheLog)
{
    logtest::EnsureLogger();
    tagDEVICE_ATTRIBUTE attribute;
    attribute.device_name = kProduct;
    // Outlives the manager, which answers a request still pending when it goes.
    Replies replies;
    ZAVUpgradeMgr mgr(attribute);
    mgr.SetFtpUserInfo("ftp-user-5", "Ftp-Secret-9");
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::Aircraft);
    mgr.SetServiceUrl("https://svc-user:Url-Pass-7@fw.example.org/api?token=Tok-Secret-3");
    mgr.SetAccessoriesServiceUrl("https://acc.example.org/api?token=Tok-Secret-4");
    mgr.UpgradeFirmPackRequest(QJsonObject{{"VALUE", QJsonObject{{"type", 42}}}}, replies.Callback());
    ZAV_LOG(Info) << "end-marker-mgr-secrets";
    ASSERT_TRUE(logtest::WaitForStored("end-marker-mgr-secrets"));
    const QList<QByteArray> lines = logtest::StoredLines();
    int serviceLines = 0;
    for (const QByteArray &line : lines) {
        for (const char *secret : {"Ftp-Secret-9", "Url-Pass-7", "Tok-Secret-3", "Tok-Secret-4"})
            EXPECT_FALSE(line.contains(secret)) << line.constData();
        if (line.contains("ServiceUrl : ") && line.contains("example.org"))
            ++serviceLines;
    }
    EXPECT_EQ(serviceLines, 2);
}

// --- battery gates -------------------------------------------------------------------------------

TEST(BatteryGate, BaseGateAlwaysPassesAtOnce)
{
    tagDEVICE_ATTRIBUTE attribute;
    ZAVUpgradeMgr mgr(attribute);
    Verdicts v;
    mgr.CheckBatteryPower(v.Callback());
    EXPECT_EQ(v.answers, std::vector<bool>{true});
}

struct Gate1Case
{
    const char *name;
    std::function<void(MgrRig &)> device;
    bool expected;
    // The battery set went unanswered (asked again), and the parameter was asked.
    bool batteryResent, hashAsked;
};

TEST(BatteryGate, Gate1AsksTheDeviceAndRefusesWhatItCannotRead)
{
    const std::vector<Gate1Case> cases = {
        {"level 49 below 50", [](MgrRig &r) { r.Battery(49); }, false, false, false},
        {"level 50 at the threshold", [](MgrRig &r) { r.Battery(50); }, true, false, false},
        {"level 0 is no reading", [](MgrRig &r) { r.Battery(0); }, false, false, false},
        {"battery silent, parameter answers 45",
         [](MgrRig &r) {
             r.Rule({{"cmd_set", 13}, {"cmd_id", 2}}, QJsonValue::Null);
             r.Rule({{"cmd_set", 3}, {"cmd_id", 0xF8}}, "00aabbccdd2d");
         },
         false, true, true},
        {"battery refuses, parameter answers 90",
         [](MgrRig &r) {
             r.Rule({{"cmd_set", 13}, {"cmd_id", 2}}, "e1");
             r.Rule({{"cmd_set", 3}, {"cmd_id", 0xF8}}, "00aabbccdd5a");
         },
         true, false, true},
        {"battery silent, parameter reply of the wrong length",
         [](MgrRig &r) { r.Rule({{"cmd_set", 13}, {"cmd_id", 2}}, QJsonValue::Null); }, false, true, true},
        {"battery and parameter silent",
         [](MgrRig &r) {
             r.Rule({{"cmd_set", 13}, {"cmd_id", 2}}, QJsonValue::Null);
             r.Rule({{"cmd_set", 3}, {"cmd_id", 0xF8}}, QJsonValue::Null);
         },
         false, true, true},
        {"battery silent, parameter refuses",
         [](MgrRig &r) {
             r.Rule({{"cmd_set", 13}, {"cmd_id", 2}}, QJsonValue::Null);
             r.Rule({{"cmd_set", 3}, {"cmd_id", 0xF8}}, "e3");
         },
         false, true, true},
    };
    Settings settings;
    settings.Set("battery_gate_hash_param", "test_battery_param");
    for (const Gate1Case &c : cases) {
        SCOPED_TRACE(c.name);
        MgrRig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        c.device(rig);
        ZAVUpgradeMgr mgr(*rig.attribute);
        mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
        Verdicts v;
        mgr.CheckBatteryPower(v.Callback());
        EXPECT_TRUE(v.answers.empty());
        ASSERT_TRUE(rig.Drive([&] { return !v.answers.empty(); }, 30000));
        rig.Advance(20000);
        EXPECT_EQ(v.answers, std::vector<bool>{c.expected});
        EXPECT_EQ(rig.Requests(13, 2).size() > 1, c.batteryResent);
        EXPECT_EQ(!rig.Requests(3, 0xF8).isEmpty(), c.hashAsked);
        if (!rig.Requests(13, 2).isEmpty()) {
            EXPECT_EQ(rig.Requests(13, 2).front().value("payload").toString(), "00000105");
            EXPECT_EQ(rig.Requests(13, 2).front().value("receiver").toArray(), QJsonArray({11, 0}));
            EXPECT_EQ(rig.Requests(13, 2).front().value("sender").toArray(), QJsonArray({10, 1}));
        }
    }
}

TEST(BatteryGate, Gate1OfTheGeneralSetProductAndWithTheSwitchOff)
{
    Settings settings;
    settings.Set("battery_gate_general_product", kProduct);
    struct Case
    {
        const char *name;
        QJsonValue reply; // of 0x78; undefined: the simulator's own (100)
        bool expected;
    };
    const Case cases[] = {
        {"level of the general set", QJsonValue(QJsonValue::Undefined), true},
        {"refused", "e1", false},
        {"silent", QJsonValue::Null, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MgrRig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        if (!c.reply.isUndefined())
            rig.Rule({{"cmd_set", 0}, {"cmd_id", 0x78}}, c.reply);
        ZAVUpgradeMgr mgr(*rig.attribute);
        mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
        Verdicts v;
        mgr.CheckBatteryPower(v.Callback());
        ASSERT_TRUE(rig.Drive([&] { return !v.answers.empty(); }, 30000));
        rig.Advance(20000);
        EXPECT_EQ(v.answers, std::vector<bool>{c.expected});
        ASSERT_FALSE(rig.Requests(0, 0x78).isEmpty());
        EXPECT_EQ(rig.Requests(0, 0x78).front().value("receiver").toArray(), QJsonArray({2, 5}));
        EXPECT_TRUE(rig.Requests(13, 2).isEmpty());
    }

    MgrRig rig;
    ASSERT_TRUE(rig.started);
    ZAVUpgradeMgr mgr(*rig.attribute);
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
    mgr.cache_settings.battery_check = 0;
    Verdicts v;
    mgr.CheckBatteryPower(v.Callback());
    EXPECT_EQ(v.answers, std::vector<bool>{true});
    rig.Advance(5000);
    EXPECT_TRUE(rig.Requests(0, 0x78).isEmpty());
}

TEST(BatteryGate, Gate2TakesTheLastPushedLevel)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    ZAVUpgradeMgr mgr(*rig.attribute);
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController);
    Verdicts before;
    mgr.CheckBatteryPower(before.Callback());
    EXPECT_EQ(before.answers, std::vector<bool>{false}) << "no level pushed yet";

    const auto push = [&](int level) {
        QByteArray record(6, '\0');
        record[4] = static_cast<char>(level);
        rig.Send(kFc, 6, 0x1E, record);
        auto *gate = static_cast<ZAVBatteryPowerChecker2 *>(mgr.BatteryGate().get());
        ASSERT_TRUE(rig.Drive([&] { return gate->LastLevel() == level; }, 5000));
    };
    push(30);
    Verdicts low;
    mgr.CheckBatteryPower(low.Callback());
    EXPECT_EQ(low.answers, std::vector<bool>{false});
    push(60);
    Verdicts high;
    mgr.CheckBatteryPower(high.Callback());
    EXPECT_EQ(high.answers, std::vector<bool>{true});
    push(30);
    mgr.cache_settings.battery_check = 0;
    Verdicts off;
    mgr.CheckBatteryPower(off.Callback());
    EXPECT_EQ(off.answers, std::vector<bool>{true});
}

TEST(BatteryGate, ReplacedGateStillAnswersItsCheckOnce)
{
    MgrRig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Battery(70);
    ZAVUpgradeMgr mgr(*rig.attribute);
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration);
    Verdicts v;
    mgr.CheckBatteryPower(v.Callback());
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController); // the asking gate is replaced before the device answers
    ASSERT_TRUE(rig.Drive([&] { return !v.answers.empty(); }, 30000));
    rig.Advance(20000);
    EXPECT_EQ(v.answers, std::vector<bool>{true});
}

// --- config.xml ----------------------------------------------------------------------------------

TEST(PowerThresholdConfig, ReadsThresholdsAsTheFileGivesThem)
{
    QTemporaryDir dir(zavtest::TempRoot() + "/mgr-XXXXXX");
    const QString path = dir.path() + "/config.xml";
    const auto write = [&](const QByteArray &text) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
    };
    PowerThresholdConfig &config = PowerThresholdConfig::Instance();
    config.Reset();
    EXPECT_FALSE(config.Load(QByteArray()));
    EXPECT_FALSE(config.Load((dir.path() + "/missing.xml").toUtf8()));
    ASSERT_TRUE(write("<zav_velmar><product type=\"a\"><power_threshold>30</power_threshold>"));
    EXPECT_FALSE(config.Load(path.toUtf8())) << "an unfinished document is an XML error";
    EXPECT_FALSE(config.IsLoaded());

    ASSERT_TRUE(write("<other_root>\n"
                      " <product type=\"dup\"><power_threshold>30</power_threshold></product>\n"
                      " <product type=\"dup\"><power_threshold>70</power_threshold></product>\n"
                      " <product type=\"late\"><note>x</note><power_threshold>20</power_threshold></product>\n"
                      " <product type=\"word\"><power_threshold>high</power_threshold></product>\n"
                      " <product type=\"none\"></product>\n"
                      " <product><power_threshold>10</power_threshold></product>\n"
                      " <product type=\"Case\"><Power_Threshold>10</Power_Threshold></product>\n"
                      "</other_root>\n"));
    ASSERT_TRUE(config.Load(path.toUtf8()));
    struct Case
    {
        const char *type;
        bool contained;
        int threshold;
    };
    const Case cases[] = {{"dup", true, 30},   {"late", true, 50}, {"word", true, 0}, {"none", true, 50},
                          {"", false, 10},     {"Case", true, 50}, {"case", false, 50}, {"absent", false, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(config.Contains(c.type), c.contained);
        EXPECT_EQ(config.GetEntry(c.type).power_threshold, c.threshold);
    }

    // Loaded once: a changed file is not read again.
    ASSERT_TRUE(write("<zav_velmar><product type=\"dup\"><power_threshold>99</power_threshold></product></zav_velmar>"));
    EXPECT_TRUE(config.Load(path.toUtf8()));
    EXPECT_EQ(config.GetEntry("dup").power_threshold, 30);
    config.Reset();
}

// The questionnaire service exists only for the product the setting names, compared exactly.
TEST(UpgradeMgrQuestionnaire, MadeOnlyForTheNamedProduct)
{
    ZAVKeyStore::SetOverride("questionnaire_product", "Quiz Craft");
    const struct
    {
        const char *device;
        bool made;
    } cases[] = {{"Quiz Craft", true}, {"quiz craft", false}, {"Other", false}, {"", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        tagDEVICE_ATTRIBUTE attribute;
        attribute.device_name = QString::fromLatin1(c.device);
        ZAVUpgradeMgr mgr(attribute);
        EXPECT_EQ(mgr.Questionnaire() != nullptr, c.made);
    }
    ZAVKeyStore::SetOverride("questionnaire_product", QByteArray());
}

} // namespace
