#pragma once
#include "ZAVDeviceView.h"

class QWebSocket;
class ZAVChargingCaseDevice;

// The charging-case plug-in's view base: the device base's view on the device this plug-in holds
// under the connection's key. A command of a view without its device answers with a failure that
// tells a page on a key no device had from one whose device has gone.
class ZAVChargingCaseView : public ZAVDeviceViewOf<ZAVChargingCaseDevice>
{
    Q_OBJECT
public:
    ZAVChargingCaseView(QWebSocket *socket, QObject *parent, const char *objectName);
    ~ZAVChargingCaseView() override;

protected:
    QJsonObject NoDevice() const override;
};
