/*
 * Reads the type and value out of a page's JSON and passes them to the device's hub-settings
 * manager, which gives the answer. A missing manager or a value out of range is answered here, and
 * nothing is sent to the hub.
 */
#include "ZAVChargeHubSettingView.h"

#include "ZAVChargeHubSettting.h"
#include "ZAVChargingCaseDevice.h"

#include "ZAVLogger.h"

#include <cmath>

namespace {

// Exact integers of a double, where its low bits are still the number's own.
constexpr double kExactInteger = 9007199254740992.0; // 2^53

// Answers the request itself when there is no manager, so a caller that gets null must just
// return; a second reply would be wrong.
std::shared_ptr<ZAVChargeHubSettting> HubOf(ZAVChargingCaseDevice &device, const ZAVChargingCaseView::Reply &reply)
{
    if (!device.hub_setting)
        reply(ZAVChargingCaseView::Failure(QStringLiteral("the device has no work parameters")));
    return device.hub_setting;
}

} // namespace

uint8_t ZAVChargeHubSettingView::TypeOf(const QJsonValue &type)
{
    if (!type.isDouble())
        return 0;
    const double number = type.toDouble();
    // Checked before the cast, since converting NaN, an infinity or a number too large for int64_t
    // is undefined. Beyond 2^53 a double no longer holds each integer, so its low 8 bits would
    // mean nothing.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > kExactInteger)
        return 0;
    return uint8_t(int64_t(number) & 0xFF);
}

std::optional<uint32_t> ZAVChargeHubSettingView::ValueOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0u;
    // Truncated before the range check, so the fraction does not count: -0.5 becomes 0 and
    // 4294967295.9 becomes 4294967295, both accepted, while -1 is refused.
    const double number = std::trunc(value.toDouble());
    if (!std::isfinite(number) || number < 0 || number > 4294967295.0)
        return std::nullopt;
    return uint32_t(number);
}

ZAVChargeHubSettingView::ZAVChargeHubSettingView(QWebSocket *socket, QObject *parent)
    : ZAVChargingCaseView(socket, parent, "ZAVChargeHubSettingView")
{
    Register({
        {"get_work_param",
         [](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) {
             const std::shared_ptr<ZAVChargeHubSettting> hub = HubOf(d, w);
             if (!hub)
                 return;
             // The base class's name is spelled out because this class's own ValueOf, which takes
             // a single JSON value, hides it.
             const uint8_t type = TypeOf(ZAVChargingCaseView::ValueOf(r).value(QStringLiteral("type")));
             ZAV_LOG(Info) << QStringLiteral("get work param type:%1").arg(int(type));
             hub->GetWorkParam(type, w);
         }},
        {"set_work_param",
         [](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) {
             const std::shared_ptr<ZAVChargeHubSettting> hub = HubOf(d, w);
             if (!hub)
                 return;
             const QJsonObject value = ZAVChargingCaseView::ValueOf(r);
             const uint8_t type = TypeOf(value.value(QStringLiteral("type")));
             const std::optional<uint32_t> number = ValueOf(value.value(QStringLiteral("value")));
             if (!number) {
                 w(Failure(QStringLiteral("value out of range: 0 to 4294967295")));
                 return;
             }
             ZAV_LOG(Info) << QStringLiteral("set work param type:%1 value:%2").arg(int(type)).arg(*number);
             hub->SetWorkParam(type, *number, w);
         }},
    });
}
