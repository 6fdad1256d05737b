#include "ZAVGeneral2View.h"

ZAVGeneral2View::ZAVGeneral2View(QWebSocket *socket, QObject *parent)
    : ZAVWebSocketHandler(socket, parent)
{
}

std::unique_ptr<ZAVWebSocketHandler> ZAVGeneral2View::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVGeneral2View>(socket, parent);
}
