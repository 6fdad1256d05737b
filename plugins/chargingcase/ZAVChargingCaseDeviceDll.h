#pragma once
#include "SingletonEx.h"
#include "ZAVDeviceDll.h"

#include <memory>

class ZAVChargingCaseDevice;

// The charging-case plug-in's one object: one ZAVChargingCaseDevice per device key, and the
// WebSocket paths of the views each device's product has: the upgrade and parameter-table pages
// for every device, the read-out and export pages for the cases and stations that have them, the
// work-parameter page for the hubs that have one. The paths are chosen afresh for every device, so
// a device is offered only the pages its own product serves. A known key that arrives again keeps
// its device object; a removal that is not part of an upgrade lets it go, ending what it had
// pending. Every construction makes the object the process-wide instance the views find.
// Main thread only.
class ZAVChargingCaseDeviceDll : public ZAVDeviceDll, public SingletonEx<ZAVChargingCaseDeviceDll>
{
    Q_OBJECT
public:
    explicit ZAVChargingCaseDeviceDll(QObject *parent = nullptr);
    ~ZAVChargingCaseDeviceDll() override;

    void DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    void DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    // The paths of the device's product.
    HandlerCreators &GetHandlerCreators(const tagDEVICE_ATTRIBUTE &attribute) override;

    // The device under the socket's device key; empty when there is none.
    std::shared_ptr<ZAVChargingCaseDevice> GetCaseDevice(const QWebSocket *socket) const;
};
