#include "ZAVGeneralView.h"

ZAVGeneralView::ZAVGeneralView(QWebSocket *socket, QObject *parent)
    : ZAVWebSocketHandler(socket, parent)
{
}

std::unique_ptr<ZAVWebSocketHandler> ZAVGeneralView::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVGeneralView>(socket, parent);
}
