#pragma once
#include "ZAVChargingCaseView.h"

// The read-out page of a charging case or power station ("/controller/paramshow/<key>"): the
// battery's charge and static records and the station's ports and machine information, each one
// request to the device's read-out manager, answered once.
class ZAVParamShowView : public ZAVChargingCaseView
{
    Q_OBJECT
public:
    ZAVParamShowView(QWebSocket *socket, QObject *parent);
};
