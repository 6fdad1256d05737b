#pragma once
#include "ZAVChargingCaseView.h"

// The data-file and log export page of a charging case or station ("/controller/q7_ext/<key>")
// through its data exporter, whose events it relays: the controller export page's commands
// (ZAVExportPageCommands) on this plug-in's device.
class ZAVFtpDataExportView : public ZAVChargingCaseView
{
    Q_OBJECT
public:
    ZAVFtpDataExportView(QWebSocket *socket, QObject *parent);
};
