// The aircraft device object against the device simulator: the clock it sets at every arrival
// (module and record form by product, the host zone's standard offset), the keep-alive ping of the
// V3 product on the device timer, the wiring its product configuration chooses, the product
// type, and a reboot in the middle of an upgrade.
#include "UavDeviceFixture.h"

#include "LogRecords.h"
#include "ZAVFirmwareUpgrader.h"
#include "ZAVKeyStore.h"
#include "ZAVModuleUpgrader.h"
#include "ZAVUpgradeMgr.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

inline QJsonArray At(int type, int index)
{
    return QJsonArray{type, index};
}

// The signed zone offset (minutes) at the end of a long date-and-time record.
int OffsetOf(const QJsonObject &frame)
{
    const QByteArray payload = QByteArray::fromHex(frame.value("payload").toString().toLatin1());
    if (payload.size() != 9)
        return INT32_MIN;
    return int16_t(uint8_t(payload[7]) | uint16_t(uint8_t(payload[8])) << 8);
}

} // namespace

// The module and form of the clock record follow the product lists; a product in none gets the
// long record at (8, 1).
TEST_F(UavDeviceTest, DateTimeTargetFollowsTheProduct)
{
    SetList("uav_datetime_type9_products", "t9-a|t9-b");
    SetList("uav_datetime_plain_products", "plain-a");
    SetList("uav_datetime_zone_targets", "zone-1|zone-2|zone-3|zone-4");
    struct Case
    {
        const char *name;
        int form;
        QJsonArray target;
        int bytes;
    };
    const Case cases[] = {
        {"t9-b", 1, At(9, 1), 7},      {"plain-a", 1, At(8, 1), 7},   {"zone-1", 2, At(22, 1), 9},
        {"zone-2", 2, At(15, 1), 9},   {"zone-3", 2, At(26, 1), 9},   {"zone-4", 2, At(16, 1), 9},
        {"other", 2, At(8, 1), 9},     {"ZONE-3", 2, At(8, 1), 9},    {"zone-3x", 2, At(8, 1), 9},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = QStringLiteral("k%1").arg(++n);
        const int before = DateTimes().size();
        Arrive(Record(QString::fromLatin1(c.name), key));
        const QList<QJsonObject> sent = DateTimes();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.last().value("receiver").toArray(), c.target);
        EXPECT_EQ(sent.last().value("payload").toString().size() / 2, c.bytes);
        EXPECT_EQ(Device(key)->date_time_form, c.form);
    }
}

// The long record carries the standard offset of the host's zone: a half-hour and a
// three-quarter-hour zone, one west of UTC, and a zone with summer time whose offset stays the
// standard one all year.
TEST_F(UavDeviceTest, DateTimeOffsetIsTheZonesStandardOffset)
{
    struct Case
    {
        const char *zone;
        int minutes;
    };
    const Case cases[] = {{"Asia/Kathmandu", 345}, {"America/St_Johns", -210}, {"Europe/Berlin", 60},
                          {"Asia/Shanghai", 480}, {"UTC", 0}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTz tz(c.zone);
        Arrive(Record(QStringLiteral("other"), QStringLiteral("k%1").arg(++n)));
        ASSERT_FALSE(DateTimes().isEmpty());
        EXPECT_EQ(OffsetOf(DateTimes().last()), c.minutes);
    }
}

// A module that does not answer lets the request time out after its tries, logged once; no other
// module or form is tried.
TEST_F(UavDeviceTest, DateTimeSilenceIsOnlyLogged)
{
    Silence(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x4A}});
    Arrive(Record(QStringLiteral("other")));
    ASSERT_TRUE(WaitUntil([this]() { return zavtest::HasLogLine("set date time to device 0x0801 timeout!!!", 0); }, 20000));
    EXPECT_GT(DateTimes().size(), 1);
    EXPECT_EQ(DateTimes(At(8, 1)).size(), DateTimes().size());
}

// The V3 product is pinged once a tick; an answer of any length is a success, silence one
// time-out a tick; removal stops the pings until the next arrival.
TEST_F(UavDeviceTest, V3PingRunsWithTheDeviceTimer)
{
    SetList("uav_v3_general_products", "ping-me");
    const auto record = Record(QStringLiteral("ping-me"));
    Arrive(record);
    EXPECT_EQ(Pings(), 0);
    Tick(1500);
    Settle();
    EXPECT_EQ(Pings(), 1);
    EXPECT_TRUE(zavtest::HasLogLine("Do Ping V3 Test Success!"));

    const auto timeouts = []() { return zavtest::LogLinesWith("Do Ping V3 Test Timeout!", 0).size(); };
    const int timeoutsBefore = timeouts();
    Silence(QJsonObject{{"version", 3}, {"cmd_set", 0}, {"cmd_id", 0}});
    Tick(1500);
    Settle();
    EXPECT_EQ(Pings(), 2);
    // The ping's time-out falls well inside the tick. The clock moves in short steps that stay
    // before the next tick, so a resend would reach the device and a second ping cannot; the
    // time-out's line comes through the log's own writer thread and is waited for with the
    // clock held.
    for (int moved = 0; moved < 1000; moved += 200) {
        Tick(200);
        Settle();
    }
    EXPECT_TRUE(zavtest::WaitFor([&]() { return timeouts() == timeoutsBefore + 1; }));
    // One ping a tick: the silent one was not sent again.
    EXPECT_EQ(Pings(), 2);

    Remove(record);
    for (int i = 0; i < 4; ++i) {
        Tick(1500);
        Settle();
    }
    EXPECT_EQ(Pings(), 2);

    // Identified again: a fresh record.
    Arrive(Record(QStringLiteral("ping-me")));
    Tick(1500);
    Settle();
    EXPECT_EQ(Pings(), 3);
}

// Only the product of the V3 list is pinged: not another product, not a name that begins with it
// or differs in letter case; those get no V3 command set at all.
TEST_F(UavDeviceTest, OtherProductsAreNotPinged)
{
    SetList("uav_v3_general_products", "ping-me");
    const QStringList names{"other", "ping-me-too", "PING-ME"};
    int n = 0;
    for (const QString &name : names)
        Arrive(Record(name, QStringLiteral("k%1").arg(++n)));
    for (int i = 0; i < 4; ++i) {
        Tick(1500);
        Settle();
    }
    EXPECT_EQ(Pings(), 0);
    for (int i = 1; i <= n; ++i) {
        const auto device = Device(QStringLiteral("k%1").arg(i));
        EXPECT_FALSE(device->v3_general_cmd_set);
        EXPECT_TRUE(device->general_cmd_set);
        EXPECT_EQ(device->TimerIntervalMs(), 1500);
        // Its tick would do nothing: no timer, so an idle aircraft costs no wake-ups.
        EXPECT_FALSE(device->timer.IsActive());
    }
}

// The device timer of the heartbeat products sends 0x0E to (8, 4) every second; products without
// the general set get no timer.
TEST_F(UavDeviceTest, HeartbeatAndNoTimerProducts)
{
    SetList("uav_heartbeat_products", "beat");
    SetList("uav_v3_general_products", "beat");
    SetList("uav_no_general_set_products", "quiet");
    Arrive(Record(QStringLiteral("beat"), QStringLiteral("k1")));
    Arrive(Record(QStringLiteral("quiet"), QStringLiteral("k2")));
    EXPECT_FALSE(Device(QStringLiteral("k1"))->v3_general_cmd_set);
    EXPECT_FALSE(Device(QStringLiteral("k2"))->general_cmd_set);
    EXPECT_EQ(Device(QStringLiteral("k2"))->TimerIntervalMs(), 0);
    EXPECT_FALSE(Device(QStringLiteral("k2"))->timer.IsActive());
    for (int i = 0; i < 3; ++i) {
        Tick(1000);
        Settle();
    }
    EXPECT_EQ(Requests(0x00, 0x0E, At(8, 4)).size(), 3);
    EXPECT_EQ(Pings(), 0);
}

// An aircraft that reboots during its upgrade is kept through its removal; its next arrival only
// sets the clock again: no timer, no table read, and the same device object.
TEST_F(UavDeviceTest, RebootDuringUpgradeKeepsTheDevice)
{
    SetList("uav_v3_general_products", "ping-me");
    const auto record = Record(QStringLiteral("ping-me"));
    Arrive(record);
    const auto device = Device();
    const auto mgr = device->upgrade_mgr;
    const int dateTimes = DateTimes().size();
    record->is_upgrading = 1;
    Remove(record);
    EXPECT_EQ(Device(), device);
    EXPECT_FALSE(device->timer.IsActive());

    Arrive(record);
    EXPECT_EQ(Device(), device);
    EXPECT_EQ(device->upgrade_mgr, mgr);
    EXPECT_EQ(DateTimes().size(), dateTimes + 1);
    const int pings = Pings();
    for (int i = 0; i < 3; ++i) {
        Tick(1500);
        Settle();
    }
    EXPECT_FALSE(device->timer.IsActive());
    EXPECT_EQ(Pings(), pings);

    // The upgrade over, the next removal lets the object go.
    record->is_upgrading = 0;
    Remove(record);
    EXPECT_FALSE(Device());
}

// The product configuration picks the upgrade generation, the module upgrader and the transfer
// flag: a registered aircraft takes the register protocol with the general file transfer, an
// unregistered product the second V1 generation.
TEST_F(UavDeviceTest, ConfigurationChoosesTheUpgradeWiring)
{
    Arrive(Record(QStringLiteral("test-air-alpha"), QStringLiteral("k1")));
    Arrive(Record(QStringLiteral("unregistered"), QStringLiteral("k2")));
    const auto registered = Device(QStringLiteral("k1"));
    const auto plain = Device(QStringLiteral("k2"));
    EXPECT_EQ(registered->upgrade_mgr->GetUpgradeType(), UpgradeGeneration::RegisterProtocol);
    EXPECT_EQ(registered->Attribute().use_2a_transfer, 1);
    EXPECT_EQ(registered->upgrade_mgr->nfz_query_mode, 1);
    EXPECT_EQ(plain->upgrade_mgr->GetUpgradeType(), UpgradeGeneration::SecondGeneration);
    EXPECT_EQ(plain->Attribute().use_2a_transfer, 0);
    EXPECT_EQ(plain->upgrade_mgr->nfz_query_mode, 0);
    for (const auto &device : {registered, plain}) {
        EXPECT_TRUE(device->upgrade_mgr->ModuleUpgrader().As<ZAVModuleUpgrader>());
        EXPECT_EQ(device->upgrade_mgr->cache_settings.keep_files, 1);
        EXPECT_TRUE(device->upgrade_mgr->cache_settings.folder.endsWith("/ZAVData/firm_cache/"));
        EXPECT_TRUE(device->table_mgr);
    }
    // The register upgrade was given the aircraft's FTP account; no line of the log holds its
    // password (every line written before the test's own is in the file once that is).
    RunOut();
    ZAV_LOG(Info) << "uav test: wired";
    ASSERT_TRUE(zavtest::HasLogLine("uav test: wired"));
    EXPECT_TRUE(zavtest::LogLinesWith(ZAVKeyStore::Key("uav_ftp_password"), 0).isEmpty());
}

// Products of the FTP-account list take the whole-device upgrade without tar, with the account
// and the log upload kind 1, whatever generation their configuration then chooses; a name that
// only differs in case is in no list.
TEST_F(UavDeviceTest, FtpAccountProductsTakeTheUpgradeByFtp)
{
    SetList("uav_ftp_user_upgrade_products", "ftp-air|test-air-alpha");
    struct Case
    {
        const char *name;
        UpgradeGeneration type;
        uint8_t noTar;
        int32_t logKind;
    };
    const UpgradeGeneration second = UpgradeGeneration::SecondGeneration;
    const Case cases[] = {{"ftp-air", second, 1, 1},
                          {"test-air-alpha", UpgradeGeneration::RegisterProtocol, 1, 1},
                          {"FTP-AIR", second, 0, 0},
                          {"unregistered", second, 0, 0}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = QStringLiteral("k%1").arg(++n);
        Arrive(Record(QString::fromLatin1(c.name), key));
        const auto &mgr = Device(key)->upgrade_mgr;
        EXPECT_EQ(mgr->GetUpgradeType(), c.type);
        EXPECT_EQ(mgr->cache_settings.no_tar, c.noTar);
        EXPECT_EQ(mgr->cache_settings.no_ftp_tar, 0);
        EXPECT_EQ(mgr->log_upload_kind, c.logKind);
    }
}

// The product type: the table by exact name (two positions share one name), else the product
// configuration's, else 11.
TEST_F(UavDeviceTest, ProductTypeByNameThenConfiguration)
{
    struct Case
    {
        QString name;
        int32_t type;
    };
    const Case cases[] = {
        {"test-pt-01", 19}, {"test-pt-08", 52}, {"test-pt-45", 45}, {"test-pt-63", 59}, {"test-pt-37", 14},
        {"TEST-PT-01", 11}, {"unregistered", 11}, {"test-air-alpha", 255},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        Arrive(Record(c.name, QStringLiteral("k%1").arg(++n)));
        EXPECT_EQ(Device(QStringLiteral("k%1").arg(n))->GetProductType(), c.type);
    }
}

// The no-fly-zone address key: the configuration's data kind, then the product lists in their
// order, a later list winning; a product without the database upgrade is told so at start-up and
// keeps the manager's key.
TEST_F(UavDeviceTest, NfzKeyAndUpgradeSupport)
{
    SetList("uav_nfz_eg2_products", "both|eg2");
    SetList("uav_nfz_full_ecc_products", "both");
    SetList("uav_nfz_small_zone_products", "small");
    SetList("uav_no_nfz_upgrade_products", "no-nfz");
    struct Case
    {
        const char *name;
        const char *key;
    };
    const Case cases[] = {{"unregistered", "url"}, {"eg2", "eg_2_url"}, {"both", "full_ecc_data_url"},
                          {"small", "small_zone_data_url"}, {"BOTH", "url"}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Arrive(Record(QString::fromLatin1(c.name), QStringLiteral("k%1").arg(++n)));
        EXPECT_EQ(Device(QStringLiteral("k%1").arg(n))->NfzUrlKey(), QString::fromLatin1(c.key));
        EXPECT_TRUE(Device(QStringLiteral("k%1").arg(n))->upgrade_mgr->IsNfzUpgradeSupported());
    }
    Arrive(Record(QStringLiteral("no-nfz"), QStringLiteral("k-no")));
    EXPECT_FALSE(Device(QStringLiteral("k-no"))->upgrade_mgr->IsNfzUpgradeSupported());
    EXPECT_TRUE(zavtest::HasLogLine("hv5 & hv3q do not support nfz upgrade"));
}

// A device object that goes while its requests are pending hears nothing of them: the clock
// request and the ping time out after it has gone, and neither outcome reaches the log.
TEST_F(UavDeviceTest, NothingRunsOnADeviceThatIsGone)
{
    SetList("uav_v3_general_products", "ping-me");
    Silence(QJsonObject{{"cmd_set", 0}});
    const auto record = Record(QStringLiteral("ping-me"));
    Arrive(record);
    Tick(1500);
    Settle();
    ASSERT_EQ(Pings(), 1);
    ASSERT_FALSE(DateTimes().isEmpty());
    // Earlier tests of this process wrote such lines too: count them once the log has them all.
    ZAV_LOG(Info) << "uav test: the device goes";
    ASSERT_TRUE(zavtest::HasLogLine("uav test: the device goes"));
    const int dateLines = zavtest::LogLinesWith("set date time to device 0x0801", 0).size();
    const int pingLines = zavtest::LogLinesWith("Do Ping V3 Test", 0).size();
    std::weak_ptr<ZAVUavDevice> weak = Device();
    Remove(record);
    ASSERT_TRUE(weak.expired());
    RunOut();
    ZAV_LOG(Info) << "uav test: the clock has run out";
    ASSERT_TRUE(zavtest::HasLogLine("uav test: the clock has run out"));
    EXPECT_EQ(zavtest::LogLinesWith("set date time to device 0x0801", 0).size(), dateLines);
    EXPECT_EQ(zavtest::LogLinesWith("Do Ping V3 Test", 0).size(), pingLines);
}

// As the host does it: an aircraft that reboots in its upgrade is not reported removed; it comes
// back on a new link and is reported again. The device object keeps running and moves its own
// command sets and payload trackers onto the new link: the payload queries and the next pings
// reach the aircraft there.
TEST_F(UavDeviceTest, BackOnANewLinkDuringUpgrade)
{
    SetList("uav_v3_general_products", "ping-me");
    SetList("uav_subdevice_products", "ping-me");
    SetList("uav_subdevice_position_products", "ping-me");
    const auto record = Record(QStringLiteral("ping-me"));
    Arrive(record);
    const auto device = Device();
    Tick(1500);
    Settle();
    ASSERT_EQ(Pings(), 1);

    record->is_upgrading = 1;
    io->Close();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
    record->cmd_io = io;
    const int dateTimes = DateTimes().size();
    const int positionQueries = Requests(0x00, 0x88, QJsonArray{8, 1}).size();
    Arrive(record);
    EXPECT_EQ(Device(), device);
    EXPECT_EQ(DateTimes().size(), dateTimes + 1);
    // The payloads are asked again, on the new link.
    EXPECT_GT(Requests(0x00, 0x88, QJsonArray{8, 1}).size(), positionQueries);
    Tick(1500);
    Settle();
    EXPECT_EQ(Pings(), 2);
    record->is_upgrading = 0;
}
