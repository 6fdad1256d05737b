// One table of invented products to the wiring each gets from the product lists: command sets and
// the device timer (and what a tick sends on the wire), the upgrade generation and its options,
// the 0x2A transfer, the no-fly-zone query mode and the exporter. A product in no list gets the
// defaults.
#include "UavDeviceFixture.h"

#include "ZAVFtpDataExporter2.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVModuleUpgrader.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVV3GeneralCommandSet.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace uavtest;

TEST_F(UavDeviceTest, ProductListsChooseTheWiring)
{
    SetList("uav_heartbeat_products", "w-beat");
    SetList("uav_v3_general_products", "w-ping");
    SetList("uav_no_general_set_products", "w-quiet");
    SetList("uav_no_ftp_tar_upgrade_products", "w-noftp");
    SetList("uav_ftp_user_upgrade_products", "w-ftp");
    SetList("uav_register_upgrade_products", "w-reg|w-ftp");
    SetList("uav_no_battery_check_products", "w-nobat");
    SetList("uav_use_2a_transfer_products", "w-2a");
    SetList("uav_nfz_version_query_products", "w-nfz");
    SetList("uav_exporter2_products", "w-acct");

    struct Row
    {
        const char *name;
        bool general;
        bool v3;
        int64_t timerMs;
        int heartbeatsPerTick; // 0x0E to (8, 4)
        int pingsPerTick;      // V3 ping
        int type;
        uint8_t noFtpTar;
        uint8_t noTar;
        uint8_t batteryCheck;
        uint8_t use2a;
        int32_t logKind;
        int nfzMode;
        bool accountExporter;
    };
    const Row rows[] = {
        // name       gen    v3     timer heart ping type ftp tar bat 2a log nfz acct
        {"w-plain", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false},
        {"w-beat", true, false, 1000, 1, 0, 1, 0, 0, 1, 0, 0, 0, false},
        {"w-ping", true, true, 1500, 0, 1, 1, 0, 0, 1, 0, 0, 0, false},
        {"w-quiet", false, false, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, false},
        {"w-noftp", true, false, 1500, 0, 0, 1, 1, 0, 1, 0, 0, 0, false},
        // The FTP account's products that also take the register upgrade end on generation 4.
        {"w-ftp", true, false, 1500, 0, 0, 4, 0, 1, 1, 0, 1, 0, false},
        {"w-reg", true, false, 1500, 0, 0, 4, 0, 0, 1, 0, 0, 0, false},
        {"w-nobat", true, false, 1500, 0, 0, 1, 0, 0, 0, 0, 0, 0, false},
        {"w-2a", true, false, 1500, 0, 0, 1, 0, 0, 1, 1, 0, 0, false},
        {"w-nfz", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 1, false},
        {"w-acct", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, true},
        // Names compare whole and case-sensitively.
        {"W-BEAT", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString key = QStringLiteral("w%1").arg(++n);
        const auto record = Record(QString::fromLatin1(row.name), key);
        Arrive(record);
        const auto device = Device(key);
        ASSERT_TRUE(device);
        EXPECT_EQ(bool(device->general_cmd_set), row.general);
        EXPECT_EQ(bool(device->v3_general_cmd_set), row.v3);
        EXPECT_EQ(device->TimerIntervalMs(), row.timerMs);
        const auto &mgr = device->upgrade_mgr;
        EXPECT_EQ(mgr->GetUpgradeType(), row.type);
        EXPECT_EQ(mgr->cache_settings.no_ftp_tar, row.noFtpTar);
        EXPECT_EQ(mgr->cache_settings.no_tar, row.noTar);
        EXPECT_EQ(mgr->cache_settings.battery_check, row.batteryCheck);
        EXPECT_EQ(device->Attribute().use_2a_transfer, row.use2a);
        EXPECT_EQ(mgr->log_upload_kind, row.logKind);
        EXPECT_EQ(mgr->nfz_query_mode, row.nfzMode);
        EXPECT_TRUE(std::dynamic_pointer_cast<ZAVModuleUpgrader>(mgr->ModuleUpgrader()));
        EXPECT_EQ(bool(std::dynamic_pointer_cast<ZAVFtpDataExporter2>(device->data_exporter)), row.accountExporter);

        // One tick of the device timer on the wire.
        const int heartbeats = Requests(0x00, 0x0E, QJsonArray{8, 4}).size();
        const int pings = Pings();
        Tick(row.timerMs > 0 ? row.timerMs : 1500);
        Settle();
        EXPECT_EQ(Requests(0x00, 0x0E, QJsonArray{8, 4}).size() - heartbeats, row.heartbeatsPerTick);
        EXPECT_EQ(Pings() - pings, row.pingsPerTick);
        Remove(record);
    }
}
