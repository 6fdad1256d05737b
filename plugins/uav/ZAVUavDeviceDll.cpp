#include "ZAVUavDeviceDll.h"

#include "LogDownloaderWithCfg.h"
#include "ZAVAreaCode.h"
#include "ZAVConfigModkitVideoView.h"
#include "ZAVConfigModkitView.h"
#include "ZAVConfigPtzView.h"
#include "ZAVDataCleanView.h"
#include "ZAVFtpDataExportView.h"
#include "ZAVFtpDataOneClickExportView.h"
#include "ZAVLogExportAdsbView.h"
#include "ZAVParameterTableView.h"
#include "ZAVReachability.h"
#include "ZAVSimulatorView.h"
#include "ZAVUavDevice.h"
#include "ZAVUavSettings.h"
#include "ZAVUpgradeComponentView.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradeView.h"
#include "ZAVVisionCalibrationView.h"

#include "ZAVLogger.h"

#include <vector>

namespace {

template <class T>
std::unique_ptr<ZAVWebSocketHandler> MakeView(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<T>(socket, parent);
}

struct ViewRoute
{
    const char *path;
    std::unique_ptr<ZAVWebSocketHandler> (*make)(QWebSocket *socket, QObject *parent);
};

// The aircraft's views by path, entered in this order; a later entry of a path takes it over
// ("/controller/upgrade" comes twice, with the same view). A commented row is the place of a view
// still to come. The companion-app docker relays raw device frames and has no path: no front end
// reaches it.
const ViewRoute kViewRoutes[] = {
    {"/upgrade", &MakeView<ZAVUpgradeView>},
    {"/controller/upgrade", &MakeView<ZAVUpgradeView>},
    {"/upgrade/component", &MakeView<ZAVUpgradeComponentView>},
    {"/data_clean", &MakeView<ZAVDataCleanView>},
    {"/controller/upgrade", &MakeView<ZAVUpgradeView>},
    {"/controller/config/user", &MakeView<ZAVParameterTableView>},
    {"/controller/q7_ext", &MakeView<ZAVFtpDataExportView>},
    {"/export_flight_log", &MakeView<ZAVFtpDataOneClickExportView>},
    {"/controller/simulator", &MakeView<ZAVSimulatorView>},
    {"/controller/vision_calibration", &MakeView<ZAVVisionCalibrationView>},
    {"/controller/payload_sdk", &MakeView<ZAVConfigModkitView>},
    {"/controller/payload_sdk_video", &MakeView<ZAVConfigModkitVideoView>},
    {"/controller/loomet_debug_data", &MakeView<ZAVConfigPtzView>},
    {"/adsb/log", &MakeView<ZAVLogExportAdsbView>},
};

} // namespace

ZAVUavDeviceDll::ZAVUavDeviceDll(QObject *parent) : ZAVDeviceDll(parent)
{
    // Built here, before any device object, so that devices only ever read it.
    AreaCodeTable();
    // The configuration-driven log export asks whether a module's host answers before it
    // connects.
    LogDownloaderWithCfg::SetReachabilityProbe(
        [](const QString &host, std::function<void(bool reachable)> done) { IsConnected(host, std::move(done)); });
}

ZAVUavDeviceDll::~ZAVUavDeviceDll() = default;

bool ZAVUavDeviceDll::IsFcDisk(const tagDEVICE_ATTRIBUTE &attribute)
{
    const QString diskName = ZAVUavSettings::Text("fc_disk_device_name");
    return !diskName.isEmpty() && attribute.device_name == diskName;
}

void ZAVUavDeviceDll::DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    if (IsFcDisk(*attribute)) {
        fcDiskName = attribute->file_name;
        // A device told of the disk may change the map.
        std::vector<std::shared_ptr<ZAVDevice>> devices;
        for (const auto &entry : m_deviceList)
            devices.push_back(entry.second);
        for (const auto &device : devices) {
            if (auto *uav = dynamic_cast<ZAVUavDevice *>(device.get()))
                uav->SetFcDiskName(fcDiskName);
        }
        return;
    }
    const auto it = m_deviceList.find(attribute->device_key);
    if (it == m_deviceList.end() || !it->second) {
        auto device = std::make_shared<ZAVUavDevice>(attribute);
        m_deviceList[attribute->device_key] = device;
        if (!fcDiskName.isEmpty())
            device->SetFcDiskName(fcDiskName);
    }
    ZAVDeviceDll::DeviceArrival(attribute);
    emit deviceArrival(*attribute);
}

void ZAVUavDeviceDll::DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    if (IsFcDisk(*attribute)) {
        fcDiskName = QLatin1String("");
        return;
    }
    const auto it = m_deviceList.find(attribute->device_key);
    const std::shared_ptr<ZAVUavDevice> device =
        it == m_deviceList.end() ? nullptr : std::dynamic_pointer_cast<ZAVUavDevice>(it->second);
    ZAVDeviceDll::DeviceRemoved(attribute);
    // Gone for good (not kept for an upgrade's reboot): a view may still hold the object, but
    // what was pending on the device ends now.
    const auto again = m_deviceList.find(attribute->device_key);
    if (device && (again == m_deviceList.end() || again->second != device) && device->upgrade_mgr)
        device->upgrade_mgr->CancelUpgrades();
    emit deviceRemoved(*attribute);
}

ZAVDeviceDll::HandlerCreators &ZAVUavDeviceDll::GetHandlerCreators(const tagDEVICE_ATTRIBUTE &)
{
    if (!m_handlerCreators.isEmpty())
        return m_handlerCreators;
    for (const ViewRoute &route : kViewRoutes)
        m_handlerCreators[QString::fromLatin1(route.path)] = route.make;
    return m_handlerCreators;
}

std::shared_ptr<ZAVUavDevice> ZAVUavDeviceDll::GetUavDevice(const QWebSocket *socket) const
{
    return std::dynamic_pointer_cast<ZAVUavDevice>(GetDevice(socket));
}
