#pragma once
#include "ZAVChargingCaseView.h"

// The storage page of a charging case ("/controller/config/user/<key>"): the device's SD-card
// (flight-data) mode entered and left, and its log storage formatted; it carries no parameter
// tables, so a table command finds no row.
class ZAVParameterTableView : public ZAVChargingCaseView
{
    Q_OBJECT
public:
    ZAVParameterTableView(QWebSocket *socket, QObject *parent);
};
