/*
 * Passes bytes unchanged in both directions between a socket and the controller's docker relay.
 * Frames from the relay go out as web binary; bytes arriving as "binary_data" leave through the
 * WriteIO signal.
 */
#include "ZAVQixRcDeviceDocker.h"

#include "ZAVQixDockerMgr.h"
#include "ZAVRcDevice.h"

#include <QtDebug>

ZAVQixRcDeviceDocker::ZAVQixRcDeviceDocker(QWebSocket *socket, QObject *parent)
    : ZAVRcView(socket, parent, "ZAVQixRcDeviceDocker")
{
    const std::shared_ptr<ZAVRcDevice> device = Device();
    // Without a relay neither direction is connected and no binary handler is set.
    if (!device || !device->docker_mgr)
        return;
    connect(device->docker_mgr.get(), &ZAVQixDockerMgr::ReadIO, this, &ZAVQixRcDeviceDocker::SendData);
    connect(this, &ZAVQixRcDeviceDocker::WriteIO, device->docker_mgr.get(), &ZAVQixDockerMgr::WriteIO);
    SetWebBinaryHandler(QStringLiteral("binary_data"), [this](const QByteArray &bytes) { ReceivedData(bytes); });
}

void ZAVQixRcDeviceDocker::SendData(QByteArray bytes)
{
    WriteWebBinary(bytes);
}

void ZAVQixRcDeviceDocker::ReceivedData(QByteArray bytes)
{
    qDebug() << "received data: " << bytes;
    emit WriteIO(bytes);
}
