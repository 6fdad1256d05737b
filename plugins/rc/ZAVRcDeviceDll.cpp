/*
 * Keeps one controller object per device key and hands out the views that work on it. Arrival
 * creates the object, or replaces it for certain models, before the base class handles the event;
 * removal goes through the base class first and then ends upgrades on an object that has left the
 * list. A view reaches its controller through the same list, from its socket. The route table is
 * filled once and shared by all controllers.
 */
#include "ZAVRcDeviceDll.h"

#include "ZAVDataCleanView.h"
#include "ZAVFtpDataExportView.h"
#include "ZAVParameterTableView.h"
#include "ZAVRcConfigView.h"
#include "ZAVRcDevice.h"
#include "ZAVRcSettings.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradeView.h"

#include "ZAVLogger.h"

namespace {

// Gives every view type the same plain function signature, so that its address can be stored in
// the route table.
template <class T>
std::unique_ptr<ZAVWebSocketHandler> MakeView(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<T>(socket, parent);
}

} // namespace

ZAVRcDeviceDll::ZAVRcDeviceDll(QObject *parent) : ZAVDeviceDll(parent)
{
}

ZAVRcDeviceDll::~ZAVRcDeviceDll() = default;

bool ZAVRcDeviceDll::IsRecreatedModel(const QString &deviceName)
{
    // Only the first two positions count; further names are ignored. The empty check keeps a blank
    // position from matching a device without a name.
    const QStringList models = ZAVRcSettings::List("rc_recreated_models");
    for (int i = 0; i < 2 && i < models.size(); ++i)
        if (!models[i].isEmpty() && deviceName == models[i])
            return true;
    return false;
}

void ZAVRcDeviceDll::DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    const auto it = m_deviceList.find(attribute->device_key);
    // An entry whose pointer is empty counts as absent and is filled like a new key.
    if (it == m_deviceList.end() || !it->second) {
        m_deviceList[attribute->device_key] = std::make_shared<ZAVRcDevice>(attribute);
    } else if (IsRecreatedModel(attribute->device_name) && it->second->Attribute().file_name != attribute->file_name) {
        ZAV_LOG(Info) << QStringLiteral("%1 came back on %2: a new device object").arg(attribute->device_key, attribute->file_name);
        // The new object claims the record first, so the old one's end leaves it alone.
        std::shared_ptr<ZAVDevice> old = it->second;
        // The old object stays alive in the local pointer while the new one is constructed;
        // assigning over the entry alone would not change that order but would end the old one
        // inside the assignment.
        it->second = std::make_shared<ZAVRcDevice>(attribute);
        old.reset();
    }
    ZAVDeviceDll::DeviceArrival(attribute);
}

void ZAVRcDeviceDll::DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    // Taken before the base class runs, because it may drop the list's entry. The strong pointer
    // keeps the controller usable for the check afterwards, and the list is searched again since
    // the old iterator may no longer be valid.
    const auto it = m_deviceList.find(attribute->device_key);
    const std::shared_ptr<ZAVRcDevice> device =
        it == m_deviceList.end() ? nullptr : std::dynamic_pointer_cast<ZAVRcDevice>(it->second);
    ZAVDeviceDll::DeviceRemoved(attribute);
    // Gone for good (not kept for an upgrade's reboot): what was pending on the device ends now,
    // even if someone still holds the object a moment longer.
    const auto again = m_deviceList.find(attribute->device_key);
    if (device && (again == m_deviceList.end() || again->second != device) && device->upgrade_mgr)
        device->upgrade_mgr->CancelUpgrades();
}

ZAVDeviceDll::HandlerCreators &ZAVRcDeviceDll::GetHandlerCreators(const tagDEVICE_ATTRIBUTE &)
{
    // The attribute is not looked at: the first call decides the table for every later device.
    if (!m_handlerCreators.isEmpty())
        return m_handlerCreators;
    m_handlerCreators[QStringLiteral("/upgrade")] = &MakeView<ZAVUpgradeView>;
    m_handlerCreators[QStringLiteral("/controller/upgrade")] = &MakeView<ZAVUpgradeView>;
    m_handlerCreators[QStringLiteral("/controller/q7_ext")] = &MakeView<ZAVFtpDataExportView>;
    m_handlerCreators[QStringLiteral("/rc_config")] = &MakeView<ZAVRcConfigView>;
    m_handlerCreators[QStringLiteral("/data_clean")] = &MakeView<ZAVDataCleanView>;
    m_handlerCreators[QStringLiteral("/controller/config/user")] = &MakeView<ZAVParameterTableView>;
    return m_handlerCreators;
}

std::shared_ptr<ZAVRcDevice> ZAVRcDeviceDll::GetRcDevice(const QWebSocket *socket) const
{
    return std::dynamic_pointer_cast<ZAVRcDevice>(GetDevice(socket));
}
