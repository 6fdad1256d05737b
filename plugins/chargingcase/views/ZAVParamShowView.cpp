/*
 * Maps four page commands onto methods of the read-out manager through one helper, so a new
 * read-out needs only a row with its name and method.
 */
#include "ZAVParamShowView.h"

#include "ZAVChargingCaseDevice.h"
#include "ZAVParamShowMgr.h"

namespace {

using Operation = void (ZAVParamShowMgr::*)(ZAVParamShowMgr::Reply);

ZAVChargingCaseView::Command ReadOut(const char *name, Operation operation)
{
    return {name, [operation](ZAVChargingCaseDevice &d, const QJsonObject &, const ZAVChargingCaseView::Reply &w) {
                // The copied pointer keeps the manager alive during the call, even if the device
                // drops its own.
                const std::shared_ptr<ZAVParamShowMgr> mgr = d.param_show_mgr;
                if (!mgr) {
                    w(ZAVChargingCaseView::Failure(QStringLiteral("the device has no read-outs")));
                    return;
                }
                ((*mgr).*operation)(w);
            }};
}

} // namespace

ZAVParamShowView::ZAVParamShowView(QWebSocket *socket, QObject *parent)
    : ZAVChargingCaseView(socket, parent, "ZAVParamShowView")
{
    Register({
        ReadOut("GetBatteryInfo", &ZAVParamShowMgr::GetBatteryStaticInfo),
        ReadOut("GetDynamicBatteryInfo", &ZAVParamShowMgr::GetBatteryDynamicInfo),
        ReadOut("GetMachineInformation", &ZAVParamShowMgr::GetMachineInformation),
        ReadOut("GetDynamicPowerInfo", &ZAVParamShowMgr::GetDynamicPowerInfo),
    });
}
