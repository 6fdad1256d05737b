#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>

#include <memory>

class ZAVSimulator;

// The front end's simulator page of one aircraft ("/controller/simulator/<key>"): starts and
// stops the flight controller's simulation, sets the simulated wind, tells the page the
// aircraft's product type as soon as it opens, and passes on every event of the aircraft's
// simulator (running state, flight state). Requests carry their values beside "CMD", not under
// "VALUE".
//
// Each page counts itself among the simulator's open pages while it lives: closing the last page
// of the aircraft stops the run, whether or not the page stopped it; a page closed after its
// aircraft went touches nothing. Every request is answered once with its "SEQ", with a failure
// when the aircraft is gone.
class ZAVSimulatorView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVSimulatorView(QWebSocket *socket, QObject *parent);
    ~ZAVSimulatorView() override;

    // The wind's parameter name as the table manager takes it: the front-end name the name map
    // gives the device's name, or the device's name when the map has none.
    static QString WindParameter(const QString &deviceName);

private:
    void OnStartSim(const QJsonObject &request, const Reply &reply);
    void OnStopSim(const QJsonObject &request, const Reply &reply);
    void OnWind(const QJsonObject &request, const Reply &reply);

    // The simulator this page counted itself with; empty when it did not.
    std::weak_ptr<ZAVSimulator> m_counted;
};
