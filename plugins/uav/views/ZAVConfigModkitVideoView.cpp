#include "ZAVConfigModkitVideoView.h"

ZAVConfigModkitVideoView::ZAVConfigModkitVideoView(QWebSocket *socket, QObject *parent)
    : ZAVFeatureView(socket, parent, QStringLiteral("ZAVConfigModkitVideoView"))
{
}

ZAVConfigModkitVideoView::~ZAVConfigModkitVideoView() = default;
