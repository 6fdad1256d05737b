/*
 * Turns the page's three commands into calls on the aircraft's simulator and forwards the
 * simulator's events to the socket. The constructor counts the view in, connects the events and
 * installs the commands, and the destructor undoes the count. Each handler looks the device up
 * again, because it may have gone since the page opened, and hands the simulator a Pending reply
 * so that the request is still answered if the aircraft goes first.
 */
#include "ZAVSimulatorView.h"

#include "ZAVDynamicTableMgr.h"
#include "ZAVParamNameMap.h"
#include "ZAVSimulator.h"
#include "ZAVUavDevice.h"

#include <QJsonValue>

#include <array>

ZAVSimulatorView::ZAVSimulatorView(QWebSocket *socket, QObject *parent) : ZAVUavView(socket, parent, QStringLiteral("ZAVSimulatorView"))
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // Without a simulator no commands are installed, and m_counted stays empty, so the destructor
    // has nothing to release.
    if (!device || !device->simulator)
        return;
    device->simulator->AddView();
    // Set together with AddView, so that one ReleaseView matches it; the destructor must not look
    // the simulator up through the device instead, which could release a count that was never
    // taken.
    m_counted = device->simulator;
    connect(device->simulator.get(), &ZAVSimulator::PushData, this, &ZAVSimulatorView::WriteWebJSON);
    const auto view = [this](void (ZAVSimulatorView::*handler)(const QJsonObject &, const Reply &)) {
        return [this, handler](const QJsonObject &request, const Reply &reply) { (this->*handler)(request, reply); };
    };
    SetCommandTable({
        {"start_sim", ZAVCommandTable::kEveryVocabulary, view(&ZAVSimulatorView::OnStartSim)},
        {"stop_sim", ZAVCommandTable::kEveryVocabulary, view(&ZAVSimulatorView::OnStopSim)},
        {"wind", ZAVCommandTable::kEveryVocabulary, view(&ZAVSimulatorView::OnWind)},
    });
    WriteWebJSON(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("product_model")},
                             {QStringLiteral("PRODUCT_TYPE"), int(device->GetProductType())}});
}

ZAVSimulatorView::~ZAVSimulatorView()
{
    // The last page of the aircraft takes the run with it; a simulator that went with its
    // aircraft is not touched.
    if (const std::shared_ptr<ZAVSimulator> simulator = m_counted.lock())
        simulator->ReleaseView();
}

QString ZAVSimulatorView::WindParameter(const QString &deviceName)
{
    const QString mapped = ZAVParamNameMap::Instance().HashNameOf(deviceName);
    return mapped.isEmpty() ? deviceName : mapped;
}

void ZAVSimulatorView::OnStartSim(const QJsonObject &request, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // The local shared pointer keeps the simulator alive until the call below returns, even if the
    // device lets go of it meanwhile.
    const std::shared_ptr<ZAVSimulator> simulator = device ? device->simulator : nullptr;
    if (!simulator) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    // Copied as they are: a key the request lacks is lacking here too.
    QJsonObject start;
    for (const char *key : {"latitude", "longitude", "frequency", "battery_sim", "only_aircraft", "sim_type"}) {
        const QString name = QString::fromLatin1(key);
        if (request.contains(name))
            start.insert(name, request.value(name));
    }
    simulator->StartSimulation(start, Pending(reply));
}

void ZAVSimulatorView::OnStopSim(const QJsonObject &, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    const std::shared_ptr<ZAVSimulator> simulator = device ? device->simulator : nullptr;
    if (!simulator) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    simulator->StopSimulation(Pending(reply));
}

void ZAVSimulatorView::OnWind(const QJsonObject &request, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    const std::shared_ptr<ZAVSimulator> simulator = device ? device->simulator : nullptr;
    if (!simulator) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    // Ties the three names of one axis together: the key in the request, the key in the wind
    // record and the device's parameter name.
    struct Axis
    {
        const char *request;
        const char *wind;
        const char *parameter;
    };
    static const std::array<Axis, 3> kAxes{{{"wind_speed_x", "speed_x", "default_wind_speed_x"},
                                            {"wind_speed_y", "speed_y", "default_wind_speed_y"},
                                            {"wind_speed_z", "speed_z", "default_wind_speed_z"}}};
    QJsonObject wind;
    for (const Axis &axis : kAxes) {
        // An axis missing from the request is left out of the wind record instead of being sent as
        // 0.
        const QJsonValue speed = request.value(QLatin1String(axis.request));
        if (!speed.isUndefined())
            wind.insert(QLatin1String(axis.wind), speed);
    }
    if (request.contains(QStringLiteral("init_flag")))
        wind.insert(QStringLiteral("init_flag"), request.value(QStringLiteral("init_flag")));
    // The page's speeds are in hundredths; the default wind parameters take whole units. Their
    // outcome is not the page's: the wind record goes to the simulation regardless.
    if (const std::shared_ptr<ZAVDynamicTableMgr> tables = device->table_mgr) {
        for (const Axis &axis : kAxes) {
            // A request speed of 250 is written as 2.5. A missing or non-numeric speed reads as 0
            // here, so all three parameters are written on every wind request.
            const double speed = request.value(QLatin1String(axis.request)).toDouble(0);
            tables->Write(QJsonObject{{QStringLiteral("index"), WindParameter(QString::fromLatin1(axis.parameter))},
                                      {QStringLiteral("value"), speed / 100}},
                          [](const QJsonObject &) {});
        }
    }
    // The record carries the speeds as the page sent them, not divided by 100. This call alone
    // answers the request, since the parameter writes above were given an empty callback.
    simulator->SetWind(wind, Pending(reply));
}
