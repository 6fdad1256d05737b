#include "ZAVDeviceDll.h"
#include "ZAVDeviceWork.h"

#include "ZAVLogger.h"

#include <QUrl>
#include <QWebSocket>
#include <vector>

tagDLL_OPTIONS ZAVDeviceDll::g_DllOptions;
std::map<QString, cfgDEVICECOM> ZAVDeviceDll::cfg_List;

ZAVDeviceDll::ZAVDeviceDll(QObject *parent) : QObject(parent)
{
}

ZAVDeviceDll::~ZAVDeviceDll()
{
    m_handlerCreators.clear();
    // A device object's destructor may reach back into the plug-in; let it find an empty map.
    DeviceMap devices;
    devices.swap(m_deviceList);
    devices.clear();
}

void ZAVDeviceDll::DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    const auto it = m_deviceList.find(attribute->device_key);
    if (it == m_deviceList.end() || !it->second) {
        ZAV_LOG(Warning) << QStringLiteral("no device object for key %1").arg(attribute->device_key);
        return;
    }
    const std::shared_ptr<ZAVDevice> device = it->second;
    if (device->SharedAttribute() == attribute)
        device->ClaimAttribute();
    else
        ZAV_LOG(Warning)
            << QStringLiteral("device object of key %1 keeps its earlier record").arg(attribute->device_key);
    device->Init();
}

void ZAVDeviceDll::DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    const auto it = m_deviceList.find(attribute->device_key);
    if (it == m_deviceList.end())
        return;
    // Held here so that the object outlives its own UnInit and the erase below.
    std::shared_ptr<ZAVDevice> device = it->second;
    // Before UnInit, which may reset the record and with it the table of admitted work.
    ZAVDeviceWork(attribute.get()).DeviceGone();
    if (device)
        device->UnInit();
    if (ZAVDeviceWork(attribute.get()).UpgradeUnderWay())
        return;
    // UnInit may have changed the map.
    const auto again = m_deviceList.find(attribute->device_key);
    if (again != m_deviceList.end() && again->second == device)
        m_deviceList.erase(again);
}

std::shared_ptr<ZAVDevice> ZAVDeviceDll::GetDevice(const QWebSocket *socket) const
{
    if (!socket)
        return {};
    const QString path = socket->requestUrl().path(QUrl::FullyDecoded);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString key = slash < 0 ? path : path.mid(slash + 1);
    const auto it = m_deviceList.find(key);
    return it == m_deviceList.end() ? std::shared_ptr<ZAVDevice>() : it->second;
}

void ZAVDeviceDll::OnLoginReady()
{
    // A device object reacting to the login may change the map.
    std::vector<std::shared_ptr<ZAVDevice>> devices;
    devices.reserve(m_deviceList.size());
    for (const auto &entry : m_deviceList)
        devices.push_back(entry.second);
    for (const auto &device : devices) {
        if (device)
            device->LoginReady();
    }
}
