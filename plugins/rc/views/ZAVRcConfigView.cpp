/*
 * Connects one page socket to the configuration object of its controller. The constructor relays
 * that object's PushData events to the page and registers a table in which each command forwards
 * to one rc_config method, which answers through the writer.
 */
#include "ZAVRcConfigView.h"

#include "ZAVRcConfig.h"
#include "ZAVRcDevice.h"

ZAVRcConfigView::ZAVRcConfigView(QWebSocket *socket, QObject *parent) : ZAVRcView(socket, parent, "ZAVRcConfigView")
{
    const std::shared_ptr<ZAVRcDevice> device = Device();
    // Without a controller or its configuration object, neither the event relay nor the commands
    // are set up.
    if (!device || !device->rc_config)
        return;
    connect(device->rc_config.get(), &ZAVRcConfig::PushData, this, &ZAVRcConfigView::WriteWebJSON);
    Register({
        {"get_control_mode", [](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) { d.rc_config->GetControlMode(w); }},
        {"set_control_mode",
         [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.rc_config->SetControlMode(ValueOf(r), w); }},
        {"get_calibrate_status",
         [](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) { d.rc_config->GetCalibrateStatus(w); }},
        {"start_calibrate", [](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) { d.rc_config->StartCalibrate(w); }},
        {"calibrate_ok", [](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) { d.rc_config->CalibrateOk(w); }},
    });
}
