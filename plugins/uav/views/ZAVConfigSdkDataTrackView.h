#pragma once
#include "ZAVUavView.h"

// The data-track consent of the developer-SDK apps on one aircraft: reads and sets whether the
// aircraft may collect their usage events, through the aircraft's SDK event tracker, which
// answers. No route of the plug-in leads to this view.
class ZAVConfigSdkDataTrackView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVConfigSdkDataTrackView(QWebSocket *socket, QObject *parent);
    ~ZAVConfigSdkDataTrackView() override;
};
