#pragma once
#include "ZAVWebSocketHandler.h"

#include <memory>

// The service's own view on "/general". Its commands (account, software update, file upload)
// each drive a manager of the service and are registered here together with that manager; until
// then the command table is empty and every request is answered with the (empty) command list.
class ZAVGeneralView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    ZAVGeneralView(QWebSocket *socket, QObject *parent);

    // The route's creator.
    static std::unique_ptr<ZAVWebSocketHandler> Create(QWebSocket *socket, QObject *parent);
};
