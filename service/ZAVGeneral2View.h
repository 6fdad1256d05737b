#pragma once
#include "ZAVWebSocketHandler.h"

#include <memory>

// The service's second general view, on "/general2". It has no commands of its own: every
// request is answered with the empty command list.
class ZAVGeneral2View : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    ZAVGeneral2View(QWebSocket *socket, QObject *parent);

    static std::unique_ptr<ZAVWebSocketHandler> Create(QWebSocket *socket, QObject *parent);
};
