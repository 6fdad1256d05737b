#include "ZAVChargingCaseView.h"

#include "ZAVChargingCaseDevice.h"
#include "ZAVChargingCaseDeviceDll.h"

ZAVChargingCaseView::ZAVChargingCaseView(QWebSocket *socket, QObject *parent, const char *objectName)
    : ZAVDeviceViewOf(socket, parent, QString::fromLatin1(objectName),
                      ZAVChargingCaseDeviceDll::instance()->GetCaseDevice(socket))
{
}

ZAVChargingCaseView::~ZAVChargingCaseView() = default;

QJsonObject ZAVChargingCaseView::NoDevice() const
{
    return HasDevice() ? ZAVDeviceView::NoDevice() : Failure(QStringLiteral("no device under this page's key"));
}
