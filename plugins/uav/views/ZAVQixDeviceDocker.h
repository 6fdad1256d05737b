#pragma once
#include "ZAVUavView.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QByteArray>

// Docks a client of the companion app onto one aircraft's device-protocol link: the client's
// binary messages go to the link unchanged, and every frame the link does not match to a request
// of the service's own comes back as one binary message. It has no JSON commands.
//
// A client here can send the aircraft any command at all, so no route of the plug-in leads to
// this view: it is for a server that admits only the companion app.
class ZAVQixDeviceDocker : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVQixDeviceDocker(QWebSocket *socket, QObject *parent);
    ~ZAVQixDeviceDocker() override;

signals:
    // Bytes for the aircraft's link.
    void WriteIO(QByteArray bytes);

public slots:
    // Bytes for the client, as one binary message.
    void SendData(const QByteArray &bytes);
    void ReceivedData(const QByteArray &bytes);
    // The plug-in's device changes: the view follows its own aircraft weakly and needs nothing
    // of them.
    void DeviceArrival(const tagDEVICE_ATTRIBUTE &attribute);
    void DeviceRemoved(const tagDEVICE_ATTRIBUTE &attribute);
};
