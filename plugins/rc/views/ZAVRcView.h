#pragma once
#include "ZAVDeviceView.h"

class QWebSocket;
class ZAVRcDevice;

// The controller's view base: the device base's view on the controller this plug-in holds under
// the connection's key. A controller that goes, or is replaced by a new object, is no device any
// more for the view: its commands then answer with a failure.
class ZAVRcView : public ZAVDeviceViewOf<ZAVRcDevice>
{
    Q_OBJECT
public:
    ZAVRcView(QWebSocket *socket, QObject *parent, const char *objectName);
    ~ZAVRcView() override;
};
