#pragma once
#include "ZAVWebSocketHandler.h"

#include <memory>

// The log viewer's connection ("/log"): relays every event text of the log-window feed to the
// viewer as it is, a plain JSON text frame without the envelope; the viewer only listens. Its
// arrival ends the feed's wait for the viewer it started.
class ZAVLogView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    ZAVLogView(QWebSocket *socket, QObject *parent);

    static std::unique_ptr<ZAVWebSocketHandler> Create(QWebSocket *socket, QObject *parent);
};
