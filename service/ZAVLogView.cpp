#include "ZAVLogView.h"

#include "ZAVLogUiService.h"

ZAVLogView::ZAVLogView(QWebSocket *socket, QObject *parent) : ZAVWebSocketHandler(socket, parent)
{
    ZAVLogUiService *feed = ZAVLogUiService::Ptr();
    if (!feed)
        return;
    // Lines of the paced page come from the feed's own thread: the view's context queues them
    // onto the socket's thread.
    connect(feed, &ZAVLogUiService::Out, this, &ZAVLogView::WriteRawText);
    feed->RemoteUIConnect();
}

std::unique_ptr<ZAVWebSocketHandler> ZAVLogView::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVLogView>(socket, parent);
}
