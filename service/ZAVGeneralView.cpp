#include "ZAVGeneralView.h"

#include "ZAVDeviceMgr.h"

ZAVGeneralView::ZAVGeneralView(QWebSocket *socket, QObject *parent)
    : ZAVWebSocketHandler(socket, parent)
{
    // Device arrivals and removals, and the plug-ins' own events, reach every general client.
    if (ZAVDeviceMgr *devices = ZAVDeviceMgr::Current())
        connect(devices, &ZAVDeviceMgr::PushData, this, &ZAVGeneralView::WriteWebJSON);
}

std::unique_ptr<ZAVWebSocketHandler> ZAVGeneralView::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVGeneralView>(socket, parent);
}
