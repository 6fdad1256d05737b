#pragma once
#include "SingletonEx.h"
#include "ZAVDeviceDll.h"

#include <QString>
#include <memory>

class ZAVUavDevice;

// The aircraft plug-in's one object: it keeps one ZAVUavDevice per device key and hands the
// service the WebSocket paths of the aircraft views. The service asks for it once per plug-in
// file and keeps it; every construction also makes it the process-wide instance that the views
// find. The flight controller's storage, reported like a device under a device name of its own
// (a setting), gets no device object: its file name is handed to the aircraft devices instead.
// Main thread only.
class ZAVUavDeviceDll : public ZAVDeviceDll, public SingletonEx<ZAVUavDeviceDll>
{
    Q_OBJECT
public:
    explicit ZAVUavDeviceDll(QObject *parent = nullptr);
    ~ZAVUavDeviceDll() override;

    void DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    void DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    // The same table for every device, filled on the first call.
    HandlerCreators &GetHandlerCreators(const tagDEVICE_ATTRIBUTE &attribute) override;

    // The aircraft device under the socket's device key; empty when there is none or it is no
    // aircraft device.
    std::shared_ptr<ZAVUavDevice> GetUavDevice(const QWebSocket *socket) const;

    const QString &FcDiskName() const { return fcDiskName; }

signals:
    void deviceArrival(const tagDEVICE_ATTRIBUTE &attribute);
    void deviceRemoved(const tagDEVICE_ATTRIBUTE &attribute);

private:
    static bool IsFcDisk(const tagDEVICE_ATTRIBUTE &attribute);

    QString fcDiskName{QLatin1String("")};
};
