#pragma once
#include "ZAVRcView.h"

#include <QByteArray>

// The mobile-app docker's binary view of a controller: raw frames of the device's link to the
// socket, raw bytes of the socket to the link, through the controller's docker relay. No path of
// the plug-in routes to it and the controller object makes no relay, so it serves only an owner
// that gives the device one: raw bytes reach the device, so a route belongs behind the gateway's
// admission rule.
class ZAVQixRcDeviceDocker : public ZAVRcView
{
    Q_OBJECT
public:
    ZAVQixRcDeviceDocker(QWebSocket *socket, QObject *parent);

signals:
    void WriteIO(QByteArray bytes);

public slots:
    void SendData(QByteArray bytes);
    void ReceivedData(QByteArray bytes);
};
