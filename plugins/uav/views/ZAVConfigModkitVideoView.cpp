/*
 * Only passes its page name and "aircraft" to the base class, registering nothing.
 */
#include "ZAVConfigModkitVideoView.h"

ZAVConfigModkitVideoView::ZAVConfigModkitVideoView(QWebSocket *socket, QObject *parent)
    : ZAVUavView(socket, parent, QStringLiteral("ZAVConfigModkitVideoView"), "aircraft")
{
}

ZAVConfigModkitVideoView::~ZAVConfigModkitVideoView() = default;
