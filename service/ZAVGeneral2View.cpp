#include "ZAVGeneral2View.h"

#include "ZAVDeviceMgr.h"

ZAVGeneral2View::ZAVGeneral2View(QWebSocket *socket, QObject *parent)
    : ZAVWebSocketHandler(socket, parent)
{
    // Device arrivals and removals, and the plug-ins' own events, reach every general client.
    if (ZAVDeviceMgr *devices = ZAVDeviceMgr::Current())
        connect(devices, &ZAVDeviceMgr::PushData, this, &ZAVGeneral2View::WriteWebJSON);
}

std::unique_ptr<ZAVWebSocketHandler> ZAVGeneral2View::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVGeneral2View>(socket, parent);
}
