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

#include "ZAVDirMounter1.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVSimBarrier.h"

#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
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
        UpgradeGeneration type;
        uint8_t noFtpTar;
        uint8_t noTar;
        uint8_t batteryCheck;
        uint8_t use2a;
        int32_t logKind;
        int nfzMode;
        bool accountExporter;
        Features features = {};
    };
    // The generations the rows end on.
    constexpr UpgradeGeneration kSecond = UpgradeGeneration::SecondGeneration;
    constexpr UpgradeGeneration kRegister = UpgradeGeneration::RegisterProtocol;
    const Row rows[] = {
        // name       gen    v3     timer heart ping type ftp tar bat 2a log nfz acct
        {"w-plain", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false},
        {"w-beat", true, false, 1000, 1, 0, kSecond, 0, 0, 1, 0, 0, 0, false},
        {"w-ping", true, true, 1500, 0, 1, kSecond, 0, 0, 1, 0, 0, 0, false},
        {"w-quiet", false, false, 0, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false},
        {"w-noftp", true, false, 1500, 0, 0, kSecond, 1, 0, 1, 0, 0, 0, false},
        // The FTP account's products that also take the register upgrade end on generation 4.
        {"w-ftp", true, false, 1500, 0, 0, kRegister, 0, 1, 1, 0, 1, 0, false},
        {"w-reg", true, false, 1500, 0, 0, kRegister, 0, 0, 1, 0, 0, 0, false},
        {"w-nobat", true, false, 1500, 0, 0, kSecond, 0, 0, 0, 0, 0, 0, false},
        {"w-2a", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 1, 0, 0, false},
        {"w-nfz", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 1, false},
        {"w-acct", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, true},
        // Names compare whole and case-sensitively.
        {"W-BEAT", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false},
        // The feature managers (the columns above at their defaults).
        {"test-pt-01", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::simulatorType, 19)},
        {"w-novis", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, -1)},
        {"w-vis2", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 1)},
        {"w-vis3", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 2)},
        {"w-vis23", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 1)},
        // The configuration's tool: 2 and 3 choose the second and third program, any other the first.
        {"w-viscfg", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 1).Asks({false, 2})},
        {"w-viscfg", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 2).Asks({false, 3})},
        {"w-viscfg", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 0).Asks({false, 1})},
        // A listed product keeps its list's program whatever the configuration says.
        {"w-vis3", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::vision, 2).Asks({false, 2})},
        {"w-sdk", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::sdk, true)},
        // Data cleaner: the first list wins; the configuration's settings replace a list's row.
        {"w-cleanab", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.3>7.6,8.4")},
        {"w-cleanb", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.1>8.4")},
        {"w-cleanc", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.1>8.1")},
        {"w-cleanb", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.2>8.5,9.1").Asks({false, 0, true})},
        {"w-cleancfg", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::cleaner, "10.2>8.5,9.1").Asks({false, 0, true})},
        // Payload trackers: positions are asked at arrival only for the position lists, and only
        // of a tracker the product has.
        {"w-sub", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::v1Payloads, true).With(&FF::v1Queries, 1)},
        {"w-subquiet", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::v1Payloads, true)},
        {"w-posonly", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F},
        {"w-v3", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::v3Payloads, true).With(&FF::v3Queries, 1)},
        // Perception: the first list wins; camera calibration by its own list.
        {"w-pa", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.4")},
        {"w-pb", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.0")},
        {"w-pc", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.4")},
        {"w-pbc", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::perceive, "18.0")},
        {"w-cam", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::camera, true)},
        // Region code at arrival: by the list or the configuration, once when both ask; the image
        // link's own list writes the user's region in upper case.
        {"w-region", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::regionReads, 1)},
        {"w-regioncfg", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::regionReads, 1).Asks({true})},
        {"w-region", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::regionReads, 1).Asks({true})},
        {"w-hdvt", true, false, 1500, 0, 0, kSecond, 0, 0, 1, 0, 0, 0, false, F.With(&FF::hdvtWrites, 1)},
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
        if (f.hdvtWrites) {
            EXPECT_TRUE(hdvt.last().value("payload").toString().startsWith("4445")) << hdvt.last().value("payload").toString().toStdString();
        }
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
        EXPECT_TRUE(mgr->ModuleUpgrader().As<ZAVModuleUpgrader>());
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

namespace {


// A payload reached through a cleaning host ("SEC") and a log host ("BB...M").
SubDeviceInfo CameraPayload()
{
    SubDeviceInfo payload;
    payload.name = QStringLiteral("pay-cam");
    payload.comm_infos[QStringLiteral("SEC1")] = SubDeviceInfo::CommInfo{MODULE_ID(9, 1), MODULE_ID(10, 4), 0, QString()};
    payload.comm_infos[QStringLiteral("BB1M")] = SubDeviceInfo::CommInfo{MODULE_ID(9, 2), MODULE_ID(10, 5), 0, QString()};
    return payload;
}

} // namespace

// A payload change reported by a tracker reaches the managers the product has, in the wired
// order: the configuration-driven log exporter, the upgrade manager, the data cleaner, the
// payload kit for the V1 tracker; the module-based log exporter and the upgrade manager for the
// V3 one. A receiver of another class, or absent, is left out and the rest still hear it.
TEST_F(UavDeviceTest, PayloadChangesReachTheirListeners)
{
    SetList("uav_subdevice_products", "p-cfg|p-sub");
    SetList("uav_v3_payload_products", "p-v3|p-v3ftp");
    SetList("uav_cfg_log_export_products", "p-cfg");
    SetList("uav_data_clean_b_products", "p-cfg");
    SetList("log_export_supported_name", "pay-cam");
    QStandardPaths::setTestModeEnabled(true);
    struct Row
    {
        const char *name;
        bool ftpTransfer;
        const char *heard; // the listeners in the order they heard the change
    };
    const Row rows[] = {
        {"p-cfg", false, "cfg,upgrade,cleaner,modkit"},
        {"p-sub", false, "upgrade,modkit"},
        {"p-v3", false, "exporter,upgrade"},
        {"p-v3ftp", true, "upgrade"},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString key = QStringLiteral("p%1").arg(++n);
        const auto record = Record(QString::fromLatin1(row.name), key);
        if (row.ftpTransfer)
            record->product_config = std::make_shared<FtpTransferConfig>();
        Arrive(record);
        const auto device = Device(key);
        ASSERT_TRUE(device);
        ZAVPayloadTracker *tracker = device->subdevice_mgr ? static_cast<ZAVPayloadTracker *>(device->subdevice_mgr.get())
                                                           : device->v3_payload_device_mgr.get();
        ASSERT_TRUE(tracker);

        QStringList heard;
        auto *cfg = dynamic_cast<ZAVFtpDataExporterWithCfg *>(device->data_exporter.get());
        // The log exporter only takes note: it is seen to have heard once the next one hears.
        const auto note = [&](const char *who) {
            if (cfg && !cfg->Positions().empty() && !heard.contains("cfg"))
                heard << "cfg";
            if (who)
                heard << who;
        };
        QObject context;
        QObject::connect(device->upgrade_mgr.get(), &ZAVUpgradeMgr::SubDeviceChanged, &context, [&] { note("upgrade"); });
        QObject::connect(device->modkit_configer.get(), &ZAVModkitConfiger::SubDeviceChanged, &context,
                         [&] { note("modkit"); });
        if (device->data_cleaner_mgr)
            QObject::connect(device->data_cleaner_mgr.get(), &ZAVDataCleanerMgr::PushData, &context,
                             [&] { note("cleaner"); });
        if (auto *general = dynamic_cast<ZAVGeneralDataExpoter *>(device->data_exporter.get()))
            QObject::connect(general, &ZAVDataExporterInterface::PushData, &context, [&] { note("exporter"); });

        record->sub_devices[0] = CameraPayload();
        emit tracker->SubDeviceChanged();
        note(nullptr);
        EXPECT_EQ(heard.join(','), QString::fromLatin1(row.heard));
        if (device->data_cleaner_mgr) {
            EXPECT_TRUE(device->data_cleaner_mgr->Cleaner(1)) << "the payload's cleaner";
        }
        Remove(record);
    }
}

// The FTP exporters' storage mounter is a real one on the device's link: flight-data mode of the
// flight controller to mount (ready once the controller has had its moment), its reboot to
// unmount; a refusal or silence is a failure, answered once.
TEST_F(UavDeviceTest, ExporterMounterTalksToTheFlightController)
{
    struct Row
    {
        const char *name;
        const char *mode;   // "answer", "refuse", "silence"
        const char *reboot;
        bool mounted;
        bool unmounted;
    };
    const Row rows[] = {
        {"answered", "answer", "answer", true, true},
        {"refused", "refuse", "refuse", false, false},
        {"silent", "silence", "silence", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.Command(QJsonObject{{"cmd", "clear"}});
        const auto script = [&](const char *how, const QJsonObject &match) {
            // Both commands answer a return code and a 32-bit record.
            if (QLatin1String(how) == QLatin1String("answer"))
                Answer(match, QStringLiteral("0000000000"));
            else if (QLatin1String(how) == QLatin1String("refuse"))
                Answer(match, QStringLiteral("0500000000"));
            else
                Silence(match);
        };
        script(row.mode, QJsonObject{{"cmd_set", 3}, {"cmd_id", 0x39}});
        script(row.reboot, QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x0B}});

        const auto record = Record(QStringLiteral("mount-me"));
        record->product_config = std::make_shared<FtpTransferConfig>();
        Arrive(record);
        const auto *exporter = dynamic_cast<ZAVFtpDataExporter *>(Device()->data_exporter.get());
        ASSERT_TRUE(exporter);
        const std::shared_ptr<ZAVDirMounter> mounter = exporter->DirMounter();
        ASSERT_TRUE(dynamic_cast<ZAVDirMounter1 *>(mounter.get()));

        std::vector<bool> mounts, unmounts;
        const int modes = Requests(3, 0x39, QJsonArray{3, 6}).size();
        mounter->Mount([&](bool ok) { mounts.push_back(ok); });
        Settle();
        RunOut();
        EXPECT_EQ(mounts, std::vector<bool>{row.mounted});
        const QList<QJsonObject> sent = Requests(3, 0x39, QJsonArray{3, 6});
        ASSERT_GT(sent.size(), modes);
        EXPECT_EQ(sent.last().value("sender").toArray(), (QJsonArray{10, 0}));

        const int reboots = Requests(0, 0x0B, QJsonArray{3, 6}).size();
        mounter->DeMount([&](bool ok) { unmounts.push_back(ok); });
        Settle();
        RunOut();
        EXPECT_EQ(unmounts, std::vector<bool>{row.unmounted});
        EXPECT_GT(Requests(0, 0x0B, QJsonArray{3, 6}).size(), reboots);
        Remove(record);
    }
}

// While an upgrade owns the aircraft, an arrival only sets the clock and asks the payload
// positions: no SDK heartbeat, no region read or write. The removal in the middle of the upgrade
// stops the heartbeat of the object it keeps; the first arrival after the upgrade starts it
// again and brings the region in line.
TEST_F(UavDeviceTest, StartUpWhileUpgradingAsksOnlyThePayloads)
{
    SetList("uav_sdk_event_track_products", "all-in");
    SetList("uav_subdevice_products", "all-in");
    SetList("uav_subdevice_position_products", "all-in");
    SetList("uav_region_code_products", "all-in");
    SetList("uav_hdvt_region_code_products", "all-in");
    AppModel().setValue("country_type", QStringLiteral("FR"));
    QStandardPaths::setTestModeEnabled(true);
    const auto record = Record(QStringLiteral("all-in"));

    struct Count
    {
        int queries, beats, reads, writes;
    };
    const auto count = [&]() {
        return Count{int(Requests(0x00, 0x88, QJsonArray{8, 1}).size()), int(Requests(0x00, 0x0E, QJsonArray{17, 4}).size()),
                     int(Requests(0x03, 0xAF, QJsonArray{3, 6}).size()), int(Requests(0x07, 0x30, QJsonArray{9, 0}).size())};
    };
    // What one arrival sends at once (position queries, region read and write), and the SDK
    // heartbeats of the second after it; then every resend and time-out left runs out.
    const auto arrive = [&]() {
        const Count before = count();
        Arrive(record);
        const Count sent = count();
        Tick(1000);
        Settle();
        const Count ticked = count();
        RunOut();
        return Count{sent.queries - before.queries, ticked.beats - sent.beats, sent.reads - before.reads,
                     sent.writes - before.writes};
    };

    Count c = arrive();
    const auto device = Device();
    ASSERT_TRUE(device && device->sdk_event_track);
    EXPECT_EQ(c.beats, 1);

    record->is_upgrading = 1;
    Remove(record);
    ASSERT_EQ(Device(), device) << "kept through the upgrade's reboot";
    c = arrive();
    EXPECT_GT(c.queries, 0);
    EXPECT_EQ(c.beats, 0);
    EXPECT_EQ(c.reads, 0);
    EXPECT_EQ(c.writes, 0);

    record->is_upgrading = 0;
    Remove(record);
    c = arrive();
    EXPECT_GT(c.queries, 0);
    EXPECT_EQ(c.beats, 1);
    EXPECT_EQ(c.reads, 1);
    EXPECT_EQ(c.writes, 1);
    Remove(record);
    AppModel().erase("country_type");
}

// A device that goes while a data clean waits on it ends the clean once, as a failure; the clean
// answers nothing more when its requests run out afterwards.
TEST_F(UavDeviceTest, VanishedDeviceEndsTheCleanOnce)
{
    SetList("uav_data_clean_b_products", "clean-me");
    Silence(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xE3}});
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile file(folder.filePath("clean.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(226, 'a'));
    file.close();

    const auto record = Record(QStringLiteral("clean-me"));
    Arrive(record);
    ASSERT_TRUE(Device()->data_cleaner_mgr);
    QList<QJsonObject> answers;
    Device()->data_cleaner_mgr->CleanData(QJsonObject{{"device_id", 0}, {"file_path", file.fileName()}},
                                          [&](QJsonObject reply) { answers << reply; });
    Settle();
    ASSERT_EQ(Requests(0x00, 0xE3, QJsonArray{8, 4}).size(), 1);
    EXPECT_TRUE(answers.isEmpty());
    Remove(record);
    RunOut();
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].value("ERROR").toString(), QStringLiteral("failure"));
}

// Two aircraft of one product each get managers of their own, built on their own record: a
// payload change of one reaches only its own cleaner.
TEST_F(UavDeviceTest, TwoAircraftOfOneProductAreIndependent)
{
    SetList("uav_subdevice_products", "twin");
    SetList("uav_data_clean_c_products", "twin");
    const auto first = Record(QStringLiteral("twin"), QStringLiteral("t1"));
    const auto second = Record(QStringLiteral("twin"), QStringLiteral("t2"));
    Arrive(first);
    Arrive(second);
    const auto a = Device(QStringLiteral("t1"));
    const auto b = Device(QStringLiteral("t2"));
    ASSERT_TRUE(a && b && a->subdevice_mgr && b->subdevice_mgr && a->data_cleaner_mgr && b->data_cleaner_mgr);
    EXPECT_NE(a->subdevice_mgr.get(), b->subdevice_mgr.get());
    EXPECT_NE(a->data_cleaner_mgr.get(), b->data_cleaner_mgr.get());
    EXPECT_NE(a->simulator, b->simulator);
    EXPECT_NE(a->modkit_configer, b->modkit_configer);

    first->sub_devices[2] = CameraPayload();
    emit a->subdevice_mgr->SubDeviceChanged();
    EXPECT_TRUE(a->data_cleaner_mgr->Cleaner(3));
    EXPECT_FALSE(b->data_cleaner_mgr->Cleaner(3));
    Remove(first);
    Remove(second);
}
