/*
 * Keeps a device object under each device key and chooses the WebSocket paths that each device
 * offers. On arrival the object is entered before the base class handles the event; on removal the
 * base class acts first, and the table then shows whether the object was let go. The rows that
 * open a read-out, export or hub page are the ones for which the device's constructor makes the
 * matching manager, so both places must change together. GetCaseDevice leads from a page's socket
 * back to its device.
 */
#include "ZAVChargingCaseDeviceDll.h"

#include "ZAVChargeHubSettingView.h"
#include "ZAVChargingCaseDevice.h"
#include "ZAVChargingCaseProducts.h"
#include "ZAVFtpDataExportView.h"
#include "ZAVParamShowView.h"
#include "ZAVParameterTableView.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradeView.h"

namespace {

using Row = ZAVChargingCaseProducts::Row;

// Gives every view the same function signature, so that one table can hold them all. A view used
// here must derive from ZAVWebSocketHandler and be constructible from a socket and a parent.
template <class T>
std::unique_ptr<ZAVWebSocketHandler> MakeView(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<T>(socket, parent);
}

} // namespace

ZAVChargingCaseDeviceDll::ZAVChargingCaseDeviceDll(QObject *parent) : ZAVDeviceDll(parent)
{
}

ZAVChargingCaseDeviceDll::~ZAVChargingCaseDeviceDll() = default;

void ZAVChargingCaseDeviceDll::DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    // An entry that holds no object counts as unknown and is filled. The object is in the table
    // before the base class is called, so the base class finds it there.
    const auto it = m_deviceList.find(attribute->device_key);
    if (it == m_deviceList.end() || !it->second)
        m_deviceList[attribute->device_key] = std::make_shared<ZAVChargingCaseDevice>(attribute);
    ZAVDeviceDll::DeviceArrival(attribute);
}

void ZAVChargingCaseDeviceDll::DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    const auto it = m_deviceList.find(attribute->device_key);
    // The pointer is copied before the base class runs, because that call may erase the entry and
    // leave the iterator invalid. The copy also keeps the object alive until its requests have
    // been ended below.
    const std::shared_ptr<ZAVChargingCaseDevice> device =
        it == m_deviceList.end() ? nullptr : std::dynamic_pointer_cast<ZAVChargingCaseDevice>(it->second);
    ZAVDeviceDll::DeviceRemoved(attribute);
    // Gone for good (not kept for an upgrade's reboot): what was pending on the device ends now,
    // even if someone still holds the object a moment longer.
    const auto again = m_deviceList.find(attribute->device_key);
    // The objects are compared, not just the keys: a missing entry or another object under the key
    // means this one was let go. If the same object is still there, its requests stay open.
    if (device && (again == m_deviceList.end() || again->second != device))
        device->EndPending();
}

// The result refers to a member that the next call clears and fills again, so a caller must finish
// with one device's paths before asking for another's.
ZAVDeviceDll::HandlerCreators &ZAVChargingCaseDeviceDll::GetHandlerCreators(const tagDEVICE_ATTRIBUTE &attribute)
{
    // The host registers the paths of each call for that device alone, and withdraws the same
    // paths when it goes: the table holds the paths of this device's product only.
    m_handlerCreators.clear();
    // Each product gets the three common paths, and its rows add to them: Ky107 ends with five,
    // Ky128 and HubA with four each, and Fo128 stays at three.
    const QString &name = attribute.device_name;
    m_handlerCreators[QStringLiteral("/upgrade")] = &MakeView<ZAVUpgradeView>;
    m_handlerCreators[QStringLiteral("/controller/upgrade")] = &MakeView<ZAVUpgradeView>;
    m_handlerCreators[QStringLiteral("/controller/config/user")] = &MakeView<ZAVParameterTableView>;
    if (ZAVChargingCaseProducts::IsAny(name, {Row::Ky107, Row::Ky100})) {
        m_handlerCreators[QStringLiteral("/controller/paramshow")] = &MakeView<ZAVParamShowView>;
        m_handlerCreators[QStringLiteral("/controller/q7_ext")] = &MakeView<ZAVFtpDataExportView>;
    }
    if (ZAVChargingCaseProducts::IsAny(name, {Row::Ky128, Row::Ky114, Row::Ky121, Row::Ug1000}))
        m_handlerCreators[QStringLiteral("/controller/q7_ext")] = &MakeView<ZAVFtpDataExportView>;
    if (ZAVChargingCaseProducts::IsAny(name, {Row::HubA, Row::Fo156}))
        m_handlerCreators[QStringLiteral("/controller/chargehub_setting")] = &MakeView<ZAVChargeHubSettingView>;
    return m_handlerCreators;
}

// Empty as well when the device found is of another class, so callers must check the result. A
// caller that keeps it also keeps the device object alive.
std::shared_ptr<ZAVChargingCaseDevice> ZAVChargingCaseDeviceDll::GetCaseDevice(const QWebSocket *socket) const
{
    return std::dynamic_pointer_cast<ZAVChargingCaseDevice>(GetDevice(socket));
}
