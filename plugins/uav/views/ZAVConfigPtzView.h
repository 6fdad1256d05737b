#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>

// The camera-gimbal debug page of one aircraft ("/controller/loomet_debug_data/<key>"): start a
// calibration, erase the stored calibration, fine-tune one axis, each on the aircraft's own gimbal
// through its gimbal configurer, which answers. Unlike the payload-kit page, the fine tuning reads
// its two keys from the top level of the request.
class ZAVConfigPtzView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVConfigPtzView(QWebSocket *socket, QObject *parent);
    ~ZAVConfigPtzView() override;

    // {"ctrl_type": request's "CTRL_TYPE", "axis_type": request's "AXIS_TYPE"}, each copied with
    // its JSON type and left out when the request lacks it.
    static QJsonObject FineTuning(const QJsonObject &request);
};
