#pragma once
#include "ZAVDevice.h"
#include "ZAVExport.h"
#include "ZAVWebSocketHandler.h"
#include "cfgDEVICECOM.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagDLL_OPTIONS.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <map>
#include <memory>

class QWebSocket;

// Base of the plug-in objects: the one object a device plug-in hands the service. It keeps one
// device object per connected device of the plug-in's kind, keyed by the record's device key, and
// the WebSocket paths that the plug-in serves for each device. Everything runs on the main thread.
//
// The service asks for the paths (GetHandlerCreators), registers each path + "/" + device key as a
// route, and then reports the arrival; on removal it withdraws the routes and reports the removal.
// A derived plug-in object stores its device object under the device key in its own DeviceArrival
// before it calls the base's.
class ZAV_EXPORT ZAVDeviceDll : public QObject
{
    Q_OBJECT
public:
    using DeviceMap = std::map<QString, std::shared_ptr<ZAVDevice>>;
    using HandlerCreators = QMap<QString, WebSocketHandlerCreator>;

    explicit ZAVDeviceDll(QObject *parent = nullptr);
    // Drops the path table, then the plug-in's share of every device object.
    ~ZAVDeviceDll() override;

    // Runs Init of the device object stored under the record's device key (nothing when there is
    // none).
    virtual void DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute);
    // Runs UnInit of the device object stored under the device key and then forgets it, unless an
    // upgrade of the device is under way (its work record says so): the upgrade outlives
    // the device's restart, and the next arrival finds the same object.
    virtual void DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute);
    // The paths of the plug-in's views for the device; a derived plug-in fills the base's table on
    // the first call (it may choose paths by the record's product) and returns it.
    virtual HandlerCreators &GetHandlerCreators(const tagDEVICE_ATTRIBUTE &attribute) = 0;

    // The device whose key ends the socket's request path (the text after the last "/", or the
    // whole path without one, fully decoded); empty when none is stored under that key.
    std::shared_ptr<ZAVDevice> GetDevice(const QWebSocket *socket) const;
    DeviceMap &GetDeviceList() { return m_deviceList; }

    // Filled once by the service's device manager and shared by every plug-in of the process.
    static tagDLL_OPTIONS g_DllOptions;
    // The service's device description by device name; only the service reads it.
    static std::map<QString, cfgDEVICECOM> cfg_List;

public slots:
    // Passes the user's login on to every device object, in key order.
    void OnLoginReady();

protected:
    DeviceMap m_deviceList;
    HandlerCreators m_handlerCreators;
};
