/*
 * Hands three page commands straight to the device, which gets the reply writer and answers
 * itself; only "format" passes on the request's "VALUE", the others ignore the request.
 */
#include "ZAVParameterTableView.h"

#include "ZAVChargingCaseDevice.h"

ZAVParameterTableView::ZAVParameterTableView(QWebSocket *socket, QObject *parent)
    : ZAVChargingCaseView(socket, parent, "ZAVParameterTableView")
{
    Register({
        {"EnterFcSdcard", [](ZAVChargingCaseDevice &d, const QJsonObject &, const Reply &w) { d.enter_sdcard(w); }},
        {"LeaveFcSdcard", [](ZAVChargingCaseDevice &d, const QJsonObject &, const Reply &w) { d.leave_fc_sdcard(w); }},
        {"format", [](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) { d.FormatLogfile(ValueOf(r), w); }},
    });
}
