#pragma once
#include "ZAVUavView.h"

// The payload-kit video page of one aircraft ("/controller/payload_sdk_video/<key>"): the route
// exists so that the page can open it; it has no commands (every request gets the empty command
// list) and relays no events.
class ZAVConfigModkitVideoView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVConfigModkitVideoView(QWebSocket *socket, QObject *parent);
    ~ZAVConfigModkitVideoView() override;
};
