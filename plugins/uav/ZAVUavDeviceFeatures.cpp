// The aircraft device object's feature managers: which product gets which, with which endpoints,
// how the payload trackers reach the managers that list payloads, and what of them runs at
// start-up.
#include "ZAVUavDevice.h"

#include "IProductConfig.h"
#include "ZAVAdsbLogExporter.h"
#include "ZAVAppModel.h"
#include "ZAVCameraCalibrationMgr.h"
#include "ZAVComponentUpgrader.h"
#include "ZAVDataCleanerMgr.h"
#include "ZAVDirMounter1.h"
#include "ZAVDirMounter3.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVFtpDataOneClickExporter.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVModkitConfiger.h"
#include "ZAVPerceiveMgr.h"
#include "ZAVPtzConfiger.h"
#include "ZAVQixDockerMgr.h"
#include "ZAVSdkEventTrack.h"
#include "ZAVSimulator.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVUavSettings.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVV3PayloadDeviceMgr.h"
#include "ZAVVisionApp.h"

#include <array>

namespace {

const MODULE_ID kFlightController(3, 6);
const MODULE_ID kSimulatorEndpoint(3, 0);
const MODULE_ID kAdsbEndpoint(31, 1);
const MODULE_ID kGimbalEndpoint(4, 4);
const MODULE_ID kPayloadSender(10, 3);
const MODULE_ID kPayloadReceiver(8, 1);
// The perception and the camera calibration managers share this sender; only their receivers
// differ.
const MODULE_ID kPerceiveSender(10, 0);
const MODULE_ID kCameraCalibrationReceiver(29, 0);

// The device's own cleaner by product: the first list that holds the name decides.
struct CleanRow
{
    // Key of a product list in ZAVUavSettings, tested against the device name. The product names
    // live in the setting, so moving a product to another row needs no change here.
    const char *setting;
    MODULE_ID sender;
    std::vector<MODULE_ID> hosts;
};
// The order of the rows counts: a product named in both the a and the b list gets sender (10, 3)
// with hosts (8, 4) and (7, 6), and the b row is not looked at.
const std::array<CleanRow, 3> kCleanRows{{
    {"uav_data_clean_a_products", MODULE_ID(10, 3), {MODULE_ID(8, 4), MODULE_ID(7, 6)}},
    {"uav_data_clean_b_products", MODULE_ID(10, 1), {MODULE_ID(8, 4)}},
    {"uav_data_clean_c_products", MODULE_ID(10, 1), {MODULE_ID(8, 1)}},
}};

// The perception processor by product: the first list that holds the name decides.
struct PerceiveRow
{
    const char *setting;
    MODULE_ID receiver;
};
// A name in both the a and the b list gets receiver (18, 4), not (18, 0). Keep the order when
// adding rows.
const std::array<PerceiveRow, 3> kPerceiveRows{{
    {"uav_perceive_a_products", MODULE_ID(18, 4)},
    {"uav_perceive_b_products", MODULE_ID(18, 0)},
    {"uav_perceive_c_products", MODULE_ID(18, 4)},
}};

// The mounters that put a device's storage into file mode: kind 1 the flight controller's
// flight-data mode, kind 3 the device's own file-server switch, both on the device's link.
std::shared_ptr<ZAVDirMounter> MakeMounter(int kind, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    // A null attribute and a kind other than 1 or 3 both give a null mounter, so whoever calls the
    // factory has to expect one.
    if (!attribute)
        return nullptr;
    if (kind == 1)
        return std::make_shared<ZAVDirMounter1>(attribute->sender, kFlightController, attribute->cmd_io);
    // Kind 3 talks to the module the device was reported with, while kind 1 has a fixed receiver
    // whatever that module is.
    if (kind == 3)
        return std::make_shared<ZAVDirMounter3>(attribute->sender, attribute->module, attribute->cmd_io);
    return nullptr;
}

// Both trackers ask the payloads from the same host endpoint through the air-side link module.
template <typename Tracker>
Tracker *AimPayloadTracker(Tracker *tracker)
{
    // Returns the pointer it was given, with its concrete type, so that the caller can aim and
    // keep it in one expression. Ownership stays with the unique_ptr the pointer came from.
    tracker->SetSender(kPayloadSender);
    tracker->SetReceiver(kPayloadReceiver);
    return tracker;
}

} // namespace

void ZAVUavDevice::InstallMounterFactory()
{
    // The factory is set on the exporter class, not on one exporter, so MakeMounter holds no
    // device state: the attribute it works on comes in with each call.
    ZAVFtpDataExporter::SetMounterFactory(&MakeMounter);
}

void ZAVUavDevice::MakeSimulator()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    simulator = std::make_shared<ZAVSimulator>(attr.sender, kSimulatorEndpoint, attr.cmd_io);
    // Only the low byte of the product type is passed on: 0x0123 becomes 0x23. Types that differ
    // only above that byte look the same to the simulator.
    simulator->SetProductType(uint8_t(GetProductType() & 0xFF));
}

void ZAVUavDevice::MakeVisionApp()
{
    // A product in the exclusion list leaves before anything is made, so vision_app can stay null.
    // After that the two product lists win over the product's own configuration, which is asked
    // only when neither list holds the name.
    const tagDEVICE_ATTRIBUTE &attr = Attribute();
    const QString &name = attr.device_name;
    if (ZAVUavSettings::Contains("uav_no_vision_tool_products", name))
        return;
    vision_app = std::make_shared<ZAVVisionApp>(attr);
    const std::shared_ptr<IProductConfig> config = attr.product_config;
    if (ZAVUavSettings::Contains("uav_vision_tool2_products", name)) {
        vision_app->SetVariant(1);
    } else if (ZAVUavSettings::Contains("uav_vision_tool3_products", name)) {
        vision_app->SetVariant(2);
    } else if (config && config->IsVisionToolFromConfig()) {
        // The configured kind counts from one and the variant from zero: kind 2 gives variant 1
        // and kind 3 gives variant 2. Any other kind gets an app with no variant set.
        const int32_t kind = config->GetVisionToolKind();
        if (kind == 2)
            vision_app->SetVariant(1);
        else if (kind == 3)
            vision_app->SetVariant(2);
        else
            vision_app = std::make_shared<ZAVVisionApp>(attr); // the first tool's program
    }
    // Started last, once the variant is settled and the final object is in place.
    vision_app->Start();
}

void ZAVUavDevice::MakeAlwaysMadeManagers()
{
    // These four exist for every product, with no list to ask. They have to be made before
    // MakePayloadManagers, which connects its tracker to modkit_configer.
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    modkit_configer = std::make_shared<ZAVModkitConfiger>(attr);
    adsb_log_exporter = std::make_shared<ZAVAdsbLogExporter>(attr.sender, kAdsbEndpoint, attr.cmd_io);
    ptz_configer = std::make_shared<ZAVPtzConfiger>(attr.sender, kGimbalEndpoint, attr.cmd_io);
    docker_mgr = std::make_shared<ZAVQixDockerMgr>(&attr);
}

void ZAVUavDevice::MakeSdkEventTrack()
{
    if (ZAVUavSettings::Contains("uav_sdk_event_track_products", Attribute().device_name))
        sdk_event_track = std::make_shared<ZAVSdkEventTrack>(Attribute());
}

void ZAVUavDevice::MakeDataCleaner()
{
    // The lists are tried first and the product's configuration second; with neither,
    // data_cleaner_mgr is left as it was. It must run before MakePayloadManagers, because the
    // connection made there belongs to the cleaner object of that moment and would be lost if the
    // cleaner were replaced later.
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    for (const CleanRow &row : kCleanRows) {
        if (!ZAVUavSettings::Contains(row.setting, attr.device_name))
            continue;
        data_cleaner_mgr = std::make_unique<ZAVDataCleanerMgr>(&attr);
        data_cleaner_mgr->SetSenderModule(row.sender);
        for (const MODULE_ID &host : row.hosts)
            data_cleaner_mgr->AddHostModule(host);
        break;
    }
    // The product's own data-clean settings replace a cleaner made from the lists.
    const std::shared_ptr<IProductConfig> config = attr.product_config;
    if (config && config->IsDataCleanFromConfig()) {
        const IProductConfig::DataCleanConfig clean = config->GetDataCleanConfig();
        // Assigning to the unique_ptr destroys the cleaner made from the lists, so none of its
        // hosts carry over: only the configured targets are added.
        data_cleaner_mgr = std::make_unique<ZAVDataCleanerMgr>(&attr);
        data_cleaner_mgr->SetSenderModule(clean.Endpoint);
        for (const MODULE_ID &host : clean.Targets)
            data_cleaner_mgr->AddHostModule(host);
    }
}

void ZAVUavDevice::MakePayloadManagers()
{
    // Needs data_exporter, upgrade_mgr, data_cleaner_mgr and modkit_configer to be in place
    // already, since each connection is made to the object that exists now. The old trackers go
    // first; their connections end with them, so a second call does not deliver a change twice,
    // and a product no longer listed ends up with no tracker.
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    subdevice_mgr.reset();
    v3_payload_device_mgr.reset();
    if (ZAVUavSettings::Contains("uav_subdevice_products", attr.device_name)) {
        // Qt runs the slots of a signal in the order they were connected, which is what the order
        // of the connect calls below relies on.
        subdevice_mgr = std::make_unique<ZAVSubDeviceMgr>(&attr);
        ZAVSubDeviceMgr *tracker = AimPayloadTracker(subdevice_mgr.get());
        // In this order: the listeners that list payloads before the payload kit that reacts.
        if (auto *cfg = dynamic_cast<ZAVFtpDataExporterWithCfg *>(data_exporter.get()))
            connect(tracker, &ZAVPayloadTracker::SubDeviceChanged, cfg, &ZAVFtpDataExporterWithCfg::OnSubDeviceChanged);
        // Connected without a test, unlike the exporter and the cleaner: upgrade_mgr is expected
        // to exist for every product that has a tracker.
        connect(tracker, &ZAVPayloadTracker::SubDeviceChanged, upgrade_mgr.get(), &ZAVUpgradeMgr::OnSubDeviceChanged);
        if (data_cleaner_mgr)
            connect(tracker, &ZAVPayloadTracker::SubDeviceChanged, data_cleaner_mgr.get(),
                    &ZAVDataCleanerMgr::OnSubDeviceChanged);
        connect(tracker, &ZAVPayloadTracker::SubDeviceChanged, modkit_configer.get(),
                &ZAVModkitConfiger::OnSubDeviceChanged);
    }
    // Independent of the list above: a product in both gets two trackers, and upgrade_mgr then
    // hears from both. The exporter is connected only if it is a ZAVGeneralDataExpoter; another
    // type or no exporter is passed over.
    if (ZAVUavSettings::Contains("uav_v3_payload_products", attr.device_name)) {
        v3_payload_device_mgr = std::make_unique<ZAVV3PayloadDeviceMgr>(attr);
        ZAVV3PayloadDeviceMgr *tracker = AimPayloadTracker(v3_payload_device_mgr.get());
        if (auto *general = dynamic_cast<ZAVGeneralDataExpoter *>(data_exporter.get()))
            connect(tracker, &ZAVPayloadTracker::SubDeviceChanged, general, &ZAVGeneralDataExpoter::OnSubDeviceChanged);
        connect(tracker, &ZAVPayloadTracker::SubDeviceChanged, upgrade_mgr.get(), &ZAVUpgradeMgr::OnSubDeviceChanged);
    }
}

void ZAVUavDevice::MakePerceptionManagers()
{
    tagDEVICE_ATTRIBUTE &attr = Attribute();
    // At most one row takes effect, and a product in none of the lists gets no new perceive_mgr.
    // Camera calibration is decided by its own list, independent of the rows.
    for (const PerceiveRow &row : kPerceiveRows) {
        if (!ZAVUavSettings::Contains(row.setting, attr.device_name))
            continue;
        perceive_mgr = std::make_shared<ZAVPerceiveMgr>(kPerceiveSender, row.receiver, attr.cmd_io, attr);
        break;
    }
    if (ZAVUavSettings::Contains("uav_camera_calibration_products", attr.device_name))
        camera_calibration_mgr = std::make_shared<ZAVCameraCalibrationMgr>(kPerceiveSender, kCameraCalibrationReceiver,
                                                                           attr.cmd_io, attr);
}

void ZAVUavDevice::QueryPayloadPositions()
{
    const QString &name = Attribute().device_name;
    // The position lists only have an effect for products that also got the matching tracker;
    // without it the pointer is null and the query is skipped.
    if (subdevice_mgr && ZAVUavSettings::Contains("uav_subdevice_position_products", name))
        subdevice_mgr->QueryPosition();
    if (v3_payload_device_mgr && ZAVUavSettings::Contains("uav_v3_payload_position_products", name))
        v3_payload_device_mgr->QueryPosition();
}

void ZAVUavDevice::StartFeatures()
{
    // Works on what the Make methods left behind, so it comes after them.
    if (sdk_event_track)
        sdk_event_track->EnableHeartbeat(true);
    const QString &name = Attribute().device_name;
    const std::shared_ptr<IProductConfig> config = Attribute().product_config;
    // Once, whether the product is listed, configured for it, or both.
    if (ZAVUavSettings::Contains("uav_region_code_products", name) || (config && config->IsCountryCodeOnInit()))
        SetCountryCode();
    // Unlike SetCountryCode, this writes without first reading what the module holds. An empty
    // country_type sends nothing.
    if (ZAVUavSettings::Contains("uav_hdvt_region_code_products", name)) {
        const QByteArray code = AppModel().valueAt("country_type").toUpper().toLocal8Bit();
        if (!code.isEmpty())
            SetImageTransferCountryCodeToHdvt(code.toUpper());
    }
}

void ZAVUavDevice::ReleaseFeatures()
{
    // Reverse construction order: the trackers go before the managers they report to.
    v3_payload_device_mgr.reset();
    // The trackers, like the cleaner, are held by unique_ptr, so reset destroys them here. A
    // manager held by shared_ptr lives on as long as somebody else still holds it.
    subdevice_mgr.reset();
    camera_calibration_mgr.reset();
    perceive_mgr.reset();
    data_cleaner_mgr.reset();
    sdk_event_track.reset();
    adsb_log_exporter.reset();
    docker_mgr.reset();
    ptz_configer.reset();
    modkit_configer.reset();
    vision_app.reset();
    simulator.reset();
    one_click_exporter.reset();
}
