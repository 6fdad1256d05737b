#pragma once
#include "SingletonEx.h"
#include "ZAVDeviceDll.h"

#include <memory>

class ZAVRcDevice;

// The remote-controller plug-in's one object: one ZAVRcDevice per device key, and the six
// WebSocket paths of the controller's views, the same for every controller. Every construction also
// makes it the process-wide instance the views find. For the two re-created models (a setting) a
// known key that arrives on another device file gets a new device object; the old one goes with its
// last holder (views hold device objects weakly, so at once), ending what it had pending.
// Main thread only.
class ZAVRcDeviceDll : public ZAVDeviceDll, public SingletonEx<ZAVRcDeviceDll>
{
    Q_OBJECT
public:
    explicit ZAVRcDeviceDll(QObject *parent = nullptr);
    ~ZAVRcDeviceDll() override;

    void DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    void DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    // Filled on the first call; later calls return the same table.
    HandlerCreators &GetHandlerCreators(const tagDEVICE_ATTRIBUTE &attribute) override;

    // The controller under the socket's device key; empty when there is none or it is no
    // controller.
    std::shared_ptr<ZAVRcDevice> GetRcDevice(const QWebSocket *socket) const;

signals:
    void deviceArrival(const tagDEVICE_ATTRIBUTE &tagAttr);
    void deviceRemoved(const tagDEVICE_ATTRIBUTE &tagAttr);

private:
    static bool IsRecreatedModel(const QString &deviceName);
};
