/*
 * Passes raw bytes between one web socket and the aircraft's docker manager by signals and slots.
 * An incoming binary message goes through ReceivedData and the WriteIO signal to the manager, and
 * the manager's ReadIO signal comes back through SendData. Both directions depend on the two
 * connections the constructor makes, and nothing connects them later.
 */
#include "ZAVQixDeviceDocker.h"

#include "ZAVQixDockerMgr.h"
#include "ZAVUavDeviceDll.h"

ZAVQixDeviceDocker::ZAVQixDeviceDocker(QWebSocket *socket, QObject *parent)
    : ZAVUavView(socket, parent, QStringLiteral("ZAVQixDeviceDocker"), "aircraft")
{
    // Without an aircraft the messages reach the handler and go nowhere.
    SetWebBinaryHandler(QStringLiteral("binary_data"), [this](const QByteArray &bytes) { ReceivedData(bytes); });
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device)
        return;
    ZAVUavDeviceDll *dll = ZAVUavDeviceDll::instance();
    connect(dll, &ZAVUavDeviceDll::deviceArrival, this, &ZAVQixDeviceDocker::DeviceArrival);
    connect(dll, &ZAVUavDeviceDll::deviceRemoved, this, &ZAVQixDeviceDocker::DeviceRemoved);
    // Both connections end with the relay, which ends with the aircraft.
    if (const std::shared_ptr<ZAVQixDockerMgr> relay = device->docker_mgr) {
        // A connection holds no ownership: the relay is not kept alive by it, and Qt also drops it
        // when the view is destroyed first.
        connect(relay.get(), &ZAVQixDockerMgr::ReadIO, this, &ZAVQixDeviceDocker::SendData);
        connect(this, &ZAVQixDeviceDocker::WriteIO, relay.get(), &ZAVQixDockerMgr::WriteIO);
    }
}

ZAVQixDeviceDocker::~ZAVQixDeviceDocker() = default;

void ZAVQixDeviceDocker::SendData(const QByteArray &bytes)
{
    WriteWebBinary(bytes);
}

void ZAVQixDeviceDocker::ReceivedData(const QByteArray &bytes)
{
    emit WriteIO(bytes);
}

void ZAVQixDeviceDocker::DeviceArrival(const tagDEVICE_ATTRIBUTE &) {}

void ZAVQixDeviceDocker::DeviceRemoved(const tagDEVICE_ATTRIBUTE &) {}
