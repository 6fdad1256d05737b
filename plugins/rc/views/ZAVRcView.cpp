/*
 * Looks up the controller for the socket once, at construction, and passes it to the base.
 */
#include "ZAVRcView.h"

#include "ZAVRcDevice.h"
#include "ZAVRcDeviceDll.h"

ZAVRcView::ZAVRcView(QWebSocket *socket, QObject *parent, const char *objectName)
    : ZAVDeviceViewOf(socket, parent, QString::fromLatin1(objectName), ZAVRcDeviceDll::instance()->GetRcDevice(socket))
{
}

ZAVRcView::~ZAVRcView() = default;
