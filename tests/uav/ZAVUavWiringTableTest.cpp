// One table of invented products to the wiring each gets from the product lists and its
// configuration: command sets and the device timer (and what a tick sends on the wire), the
// upgrade generation and its options, the 0x2A transfer, the no-fly-zone query mode, the
// exporter, and the feature managers with what their start-up sends (payload position queries,
// the SDK heartbeat, the region code). A product in no list gets the defaults.
#include "UavDeviceFixture.h"

#include "IProductConfig.h"
#include "ZAVAppModel.h"
#include "ZAVCameraCalibrationMgr.h"
#include "ZAVDataCleaner.h"
#include "ZAVDataCleanerMgr.h"
#include "ZAVFtpDataExporter2.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVModkitConfiger.h"
#include "ZAVModuleUpgrader.h"
#include "ZAVPerceiveMgr.h"
#include "ZAVPtzConfiger.h"
#include "ZAVAdsbLogExporter.h"
#include "ZAVSdkEventTrack.h"
#include "ZAVSimulator.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVV3GeneralCommandSet.h"
#include "ZAVV3PayloadDeviceMgr.h"
#include "ZAVVisionApp.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

// What a product's own configuration may ask of the feature wiring.
struct ConfigAsks
{
    bool regionAtStart = false;
    int visionKind = 0; // 0: the configuration names no vision tool
    bool dataClean = false;
};

class AskingConfig : public IProductConfig
{
public:
    explicit AskingConfig(const ConfigAsks &asks)
    {
        CountryCodeOnInit = asks.regionAtStart;
        VisionToolFromConfig = asks.visionKind != 0;
        VisionToolKind = asks.visionKind;
        DataCleanFromConfig = asks.dataClean;
        DataClean.Endpoint = MODULE_ID(10, 2);
        DataClean.Targets = {MODULE_ID(9, 1), MODULE_ID(8, 5)};
    }
};

// The feature managers a product gets and what their start-up sends.
struct Features
{
    int simulatorType = 11;
    int vision = 0;              // the tool's program variant; -1: no vision tool
    bool sdk = false;            // tracker made, and its heartbeat goes out on the device timer's tick
    const char *cleaner = "";    // "sender>host,host" of the device's own cleaner; empty: none
    bool v1Payloads = false;     // V1 tracker made
    bool v3Payloads = false;     // V3 tracker made
    int v1Queries = 0;           // V1 0x88 position queries from (10, 3) to (8, 1) at arrival
    int v3Queries = 0;           // V3 0x88 position queries at arrival
    const char *perceive = "";   // the perception processor; empty: no manager
    bool camera = false;
    int regionReads = 0;         // the flight controller's region read at arrival
    int hdvtWrites = 0;          // the image link's region write at arrival
    ConfigAsks asks;

    // One column changed, the others kept (rows name only what differs from the defaults).
    template <typename T>
    Features With(T Features::*field, T value) const
    {
        Features out = *this;
        out.*field = value;
        return out;
    }
    Features Asks(ConfigAsks value) const { return With(&Features::asks, value); }
};
const Features F;
using FF = Features;

QString Endpoint(const MODULE_ID &id)
{
    return QStringLiteral("%1.%2").arg(id.type).arg(id.index);
}

QString CleanerText(const ZAVDataCleanerMgr *mgr)
{
    const ZAVDataCleaner *own = mgr ? mgr->Cleaner(0) : nullptr;
    if (!own)
        return QString();
    QStringList hosts;
    for (const MODULE_ID &host : own->HostModules())
        hosts << Endpoint(host);
    hosts.sort();
    return Endpoint(own->Sender()) + QLatin1Char('>') + hosts.join(QLatin1Char(','));
}

// The payload list queries (0x88 sub-command 15) of one frame version from the trackers' sender.
int PayloadQueries(const QList<QJsonObject> &frames, int version)
{
    int n = 0;
    for (const QJsonObject &frame : frames)
        n += frame.value("version").toInt() == version && frame.value("sender").toArray() == QJsonArray{10, 3} &&
                     frame.value("payload").toString().startsWith("0f00")
                 ? 1
                 : 0;
    return n;
}

} // namespace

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
    SetList("uav_no_vision_tool_products", "w-novis");
    SetList("uav_vision_tool2_products", "w-vis2|w-vis23");
    SetList("uav_vision_tool3_products", "w-vis3|w-vis23");
    SetList("uav_sdk_event_track_products", "w-sdk");
    SetList("uav_data_clean_a_products", "w-cleanab");
    SetList("uav_data_clean_b_products", "w-cleanab|w-cleanb");
    SetList("uav_data_clean_c_products", "w-cleanc");
    SetList("uav_subdevice_products", "w-sub|w-subquiet");
    SetList("uav_subdevice_position_products", "w-sub|w-posonly");
    SetList("uav_v3_payload_products", "w-v3");
    SetList("uav_v3_payload_position_products", "w-v3");
    SetList("uav_perceive_a_products", "w-pa");
    SetList("uav_perceive_b_products", "w-pb|w-pbc");
    SetList("uav_perceive_c_products", "w-pc|w-pbc");
    SetList("uav_camera_calibration_products", "w-cam");
    SetList("uav_region_code_products", "w-region");
    SetList("uav_hdvt_region_code_products", "w-hdvt");
    // The region is the user's, in whatever case the server gave it.
    AppModel().setValue("country_type", QStringLiteral("de"));
    SetList("vision_tool_programs", "w-tool-1|w-tool-2|w-tool-3");
    QStandardPaths::setTestModeEnabled(true);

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
        Features features = {};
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
        // The feature managers (the columns above at their defaults).
        {"test-pt-01", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::simulatorType, 19)},
        {"w-novis", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, -1)},
        {"w-vis2", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 1)},
        {"w-vis3", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 2)},
        {"w-vis23", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 1)},
        // The configuration's tool: 2 and 3 choose the second and third program, any other the first.
        {"w-viscfg", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 1).Asks({false, 2})},
        {"w-viscfg", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 2).Asks({false, 3})},
        {"w-viscfg", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 0).Asks({false, 1})},
        // A listed product keeps its list's program whatever the configuration says.
        {"w-vis3", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 2).Asks({false, 2})},
        {"w-sdk", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::sdk, true)},
        // Data cleaner: the first list wins; the configuration's settings replace a list's row.
        {"w-cleanab", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.3>7.6,8.4")},
        {"w-cleanb", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.1>8.4")},
        {"w-cleanc", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.1>8.1")},
        {"w-cleanb", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.2>8.5,9.1").Asks({false, 0, true})},
        {"w-cleancfg", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.2>8.5,9.1").Asks({false, 0, true})},
        // Payload trackers: positions are asked at arrival only for the position lists, and only
        // of a tracker the product has.
        {"w-sub", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::v1Payloads, true).With(&FF::v1Queries, 1)},
        {"w-subquiet", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::v1Payloads, true)},
        {"w-posonly", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F},
        {"w-v3", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::v3Payloads, true).With(&FF::v3Queries, 1)},
        // Perception: the first list wins; camera calibration by its own list.
        {"w-pa", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.4")},
        {"w-pb", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.0")},
        {"w-pc", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.4")},
        {"w-pbc", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.0")},
        {"w-cam", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::camera, true)},
        // Region code at arrival: by the list or the configuration, once when both ask; the image
        // link's own list writes the user's region in upper case.
        {"w-region", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::regionReads, 1)},
        {"w-regioncfg", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::regionReads, 1).Asks({true})},
        {"w-region", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::regionReads, 1).Asks({true})},
        {"w-hdvt", true, false, 1500, 0, 0, 1, 0, 0, 1, 0, 0, 0, false, F.With(&FF::hdvtWrites, 1)},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString key = QStringLiteral("w%1").arg(++n);
        const auto record = Record(QString::fromLatin1(row.name), key);
        const Features &f = row.features;
        const ConfigAsks &asks = f.asks;
        if (asks.regionAtStart || asks.visionKind != 0 || asks.dataClean)
            record->product_config = std::make_shared<AskingConfig>(asks);
        const int v1Queries = PayloadQueries(Requests(0x00, 0x88, QJsonArray{8, 1}), 1);
        const int v3Queries = PayloadQueries(Requests(0x00, 0x88, QJsonArray{8, 1}), 3);
        const int regionReads = Requests(0x03, 0xAF, QJsonArray{3, 6}).size();
        const QList<QJsonObject> hdvtBefore = Requests(0x07, 0x30, QJsonArray{9, 0});
        Arrive(record);
        const auto device = Device(key);
        ASSERT_TRUE(device);

        // Always made.
        ASSERT_TRUE(device->simulator);
        EXPECT_EQ(device->simulator->ProductType(), f.simulatorType);
        EXPECT_TRUE(device->modkit_configer);
        EXPECT_TRUE(device->ptz_configer);
        EXPECT_TRUE(device->adsb_log_exporter);
        EXPECT_TRUE(device->component_upgrader);
        // By product.
        EXPECT_EQ(bool(device->vision_app), f.vision >= 0);
        if (device->vision_app) {
            EXPECT_EQ(device->vision_app->Variant(), f.vision);
            EXPECT_FALSE(device->vision_app->SegmentKey().isEmpty()) << "the tool's link was not started";
        }
        EXPECT_EQ(bool(device->sdk_event_track), f.sdk);
        EXPECT_EQ(CleanerText(device->data_cleaner_mgr.get()), QString::fromLatin1(f.cleaner));
        EXPECT_EQ(bool(device->subdevice_mgr), f.v1Payloads);
        EXPECT_EQ(bool(device->v3_payload_device_mgr), f.v3Payloads);
        for (ZAVPayloadTracker *tracker : {static_cast<ZAVPayloadTracker *>(device->subdevice_mgr.get()),
                                           static_cast<ZAVPayloadTracker *>(device->v3_payload_device_mgr.get())}) {
            if (!tracker)
                continue;
            EXPECT_TRUE(tracker->Sender() == MODULE_ID(10, 3));
            EXPECT_TRUE(tracker->Receiver() == MODULE_ID(8, 1));
        }
        EXPECT_EQ(PayloadQueries(Requests(0x00, 0x88, QJsonArray{8, 1}), 1) - v1Queries, f.v1Queries);
        EXPECT_EQ(PayloadQueries(Requests(0x00, 0x88, QJsonArray{8, 1}), 3) - v3Queries, f.v3Queries);
        EXPECT_EQ(bool(device->camera_calibration_mgr), f.camera);
        EXPECT_EQ(bool(device->perceive_mgr), *f.perceive != 0);
        if (device->perceive_mgr) {
            // The processor is the one the distance test reaches, from (10, 0).
            const QString at = QString::fromLatin1(f.perceive);
            const QJsonArray receiver{at.section('.', 0, 0).toInt(), at.section('.', 1, 1).toInt()};
            const int tests = Requests(0x24, 0x25, receiver).size();
            device->perceive_mgr->DoDistanceTest();
            Settle();
            const QList<QJsonObject> sent = Requests(0x24, 0x25, receiver);
            ASSERT_EQ(sent.size(), tests + 1);
            EXPECT_EQ(sent.last().value("sender").toArray(), (QJsonArray{10, 0}));
        }
        EXPECT_EQ(Requests(0x03, 0xAF, QJsonArray{3, 6}).size() - regionReads, f.regionReads);
        const QList<QJsonObject> hdvt = Requests(0x07, 0x30, QJsonArray{9, 0});
        ASSERT_EQ(hdvt.size() - hdvtBefore.size(), f.hdvtWrites);
        if (f.hdvtWrites)
            EXPECT_TRUE(hdvt.last().value("payload").toString().startsWith("4445")) << hdvt.last().value("payload").toString().toStdString();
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
        const int sdkBeats = Requests(0x00, 0x0E, QJsonArray{17, 4}).size();
        Tick(row.timerMs > 0 ? row.timerMs : 1500);
        Settle();
        EXPECT_EQ(Requests(0x00, 0x0E, QJsonArray{8, 4}).size() - heartbeats, row.heartbeatsPerTick);
        EXPECT_EQ(Pings() - pings, row.pingsPerTick);
        EXPECT_EQ(Requests(0x00, 0x0E, QJsonArray{17, 4}).size() - sdkBeats, f.sdk ? 1 : 0);
        Remove(record);
        // The heartbeat stops with the removal.
        const int sdkAfter = Requests(0x00, 0x0E, QJsonArray{17, 4}).size();
        Tick(1500);
        Settle();
        EXPECT_EQ(Requests(0x00, 0x0E, QJsonArray{17, 4}).size(), sdkAfter);
    }
    AppModel().erase("country_type");
}
