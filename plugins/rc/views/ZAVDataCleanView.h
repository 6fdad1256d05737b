#pragma once
#include "ZAVRcView.h"

// The data-clean page ("/data_clean/<key>") of a controller that carries a data-clean manager:
// "clean_data" and "book_device_list" with the request's "VALUE", and every event of the manager.
// A controller without one gets a page that registers no command.
class ZAVDataCleanView : public ZAVRcView
{
    Q_OBJECT
public:
    ZAVDataCleanView(QWebSocket *socket, QObject *parent);
};
