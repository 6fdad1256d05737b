#pragma once
#include "MODULE_ID.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QJsonObject>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ZAVCmdIo;
class ZAVSimulatorCommandSet;

// The bridge between the front end's simulator page and the simulation built into the flight
// controller: a start chain (handshake, parameters, start command), a keep-alive heartbeat each
// second while a run lasts, the stop, the wind, and every fly-data push turned into one flat
// "sim_state" event. A stop ends a start that is still on its way (answered as failed at its next
// step), so no run begins after it. Everything runs on the main thread; the heartbeat runs on
// ZAVTimer, so tests move it with the manual clock.
class ZAVSimulator : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(QJsonObject)>;

    static constexpr int64_t kHeartBeatMs = 1000;
    // Bytes of the fly-data push that are read; a shorter push is dropped whole.
    static constexpr size_t kFlyDataSize = 126;

    ZAVSimulator(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io);
    ~ZAVSimulator() override;

    // Set by the device object right after construction; the start chain fills it only while 0.
    void SetProductType(uint8_t type) { m_productType = type; }
    uint8_t ProductType() const { return m_productType; }

    void StartSimulation(const QJsonObject &request, Reply reply);
    // The reply function may be empty: the run is then stopped and only logged.
    void StopSimulation(Reply reply);
    void SetWind(const QJsonObject &request, Reply reply);

    // A simulator view raises the count when it is made and releases it when it goes; the run is
    // stopped when the last one goes (or one that was never counted).
    void AddView() { ++m_viewCount; }
    void ReleaseView();
    int ViewCount() const { return m_viewCount; }
    bool IsHeartBeatRunning() const { return m_heartBeat.IsActive(); }

    // The values a fly-data push carries, added to event as the "sim_state" event names them;
    // false (event unchanged) for a push shorter than kFlyDataSize.
    static bool ReadFlyData(const std::vector<char> &data, QJsonObject &event);

    // The run counter shared by every simulator of the process (tests set its start).
    static int RunCounter();
    static void SetRunCounter(int value);

signals:
    void PushData(QJsonObject event);

public slots:
    void OnHeartBeat();
    void OnPushFlyDataStatus(std::vector<char> data);

private:
    void AskSimPara(const QJsonObject &request, const Reply &reply, uint64_t stops);
    // True (the start answered as failed at nextStep) when a stop came after the start began.
    bool StoppedSince(uint64_t stops, const Reply &reply, int nextStep);
    void SendStart(const QJsonObject &request, const Reply &reply);
    void EmitRunning(bool running);

    std::shared_ptr<ZAVSimulatorCommandSet> m_cmdSet;
    ZAVTimer m_heartBeat;
    uint8_t m_productType = 0;
    bool m_runFlag = false;
    int m_viewCount = 0;
    // Stops so far: a start that sees a stop after it began goes no further.
    uint64_t m_stops = 0;
    ZAVLifeToken m_life;
};
