#include "ZAVGeneralView.h"

#include "ZAVDeviceMgr.h"

ZAVGeneralView::ZAVGeneralView(QWebSocket *socket, QObject *parent)
    : ZAVWebSocketHandler(socket, parent)
{
    // Device arrivals and removals, and the plug-ins' own events, reach every general client.
    if (ZAVDeviceMgr *devices = ZAVDeviceMgr::Current()) {
        connect(devices, &ZAVDeviceMgr::PushData, this, &ZAVGeneralView::WriteWebJSON);
        // A front end that connects after a device arrived (or a device that was plugged in
        // before the service started) hears of it as if it had just arrived.
        for (const QJsonObject &arrival : devices->PresentDeviceArrivals())
            WriteWebJSON(arrival);
    }
}

std::unique_ptr<ZAVWebSocketHandler> ZAVGeneralView::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVGeneralView>(socket, parent);
}
