#pragma once
#include "ZAVChargingCaseView.h"

#include <QJsonValue>

#include <cstdint>
#include <optional>

// The work-parameter page of a charging hub ("/controller/chargehub_setting/<key>"): one parameter
// read ("get_work_param") or written ("set_work_param") per request, by the "type" and "value" of
// the request's "VALUE", through the device's hub-settings manager.
class ZAVChargeHubSettingView : public ZAVChargingCaseView
{
    Q_OBJECT
public:
    ZAVChargeHubSettingView(QWebSocket *socket, QObject *parent);

    // The parameter type: the low 8 bits of an integral number (300 gives 44, -1 gives 255); 0 for
    // anything else (absent, a text, a fraction).
    static uint8_t TypeOf(const QJsonValue &type);
    // The value: a number truncated toward zero (12.9 gives 12), 0 when absent or not a number;
    // none for a number outside 0 to 4294967295, which is refused rather than sent altered.
    static std::optional<uint32_t> ValueOf(const QJsonValue &value);
};
