#pragma once
#include "ZAVRcView.h"

// The controller-configuration page ("/rc_config/<key>"): control mode and stick calibration
// through the controller's configuration object, whose events ("push_calibrate_value") reach every
// page open on the controller.
class ZAVRcConfigView : public ZAVRcView
{
    Q_OBJECT
public:
    ZAVRcConfigView(QWebSocket *socket, QObject *parent);
};
