#pragma once
#include "IZAVRegisterUpgrader.h"
#include "IZAVUpgradeOwner.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <utility>

class ZAVDeviceInfoEnumerator;

// An upgrade owner for tests: holds a device record, the agent and refresher the test gives it,
// and records every event and download progress report.
class TestUpgradeOwner : public IZAVUpgradeOwner
{
public:
    struct Progress
    {
        uint8_t percent;
        QString version;
    };

    explicit TestUpgradeOwner(QString cacheFolder = QString())
    {
        firm_cache_folder = std::move(cacheFolder);
    }

    tagDEVICE_ATTRIBUTE *DeviceAttribute() override { return &attribute; }
    ZAVDeviceInfoEnumerator *Enumerator() override { return enumerator; }
    const ZAVTypedAgent &TypedAgent() override { return agent; }
    const ZAVTypedRefresher &TypedRefresher() override { return refresher; }
    std::shared_ptr<ZAVFirmServiceAgent1> AccessoryAgent() override { return accessory_agent; }
    std::shared_ptr<ZAVFirmwarePackListRefresher> AccessoryRefresher() override { return accessory_refresher; }
    void PushData(const QJsonObject &event) override { events.push_back(event); }
    void OnPushDownloadProgress(uint8_t progress, const QString &version) override
    {
        progress_reports.push_back({progress, version});
    }
    std::shared_ptr<IZAVRegisterUpgrader> RegisterUpgrader() override { return register_upgrader; }
    ZAVGeofenceServerApi *GeofenceApi() override { return geofence; }
    // Answers at once with battery_ok, unless a test holds the answer back.
    void CheckBatteryPower(std::function<void(bool ok)> done) override
    {
        ++battery_checks;
        if (hold_battery)
            held_battery = std::move(done);
        else
            done(battery_ok);
    }
    void CheckNfzAgain() override { ++nfz_checks; }
    // The test says whether its owner has an upgrade running.
    bool UpgradeRuns() const override { return is_upgrading != 0; }
    std::shared_ptr<ZAVFirmPackListRefresher4> OneClickRefresher() override { return one_click_refresher; }
    std::shared_ptr<ZAVFirmServiceAgent3> OneClickAgent() override { return one_click_agent; }

    tagDEVICE_ATTRIBUTE attribute;
    ZAVDeviceInfoEnumerator *enumerator = nullptr;
    // Given as the test made them, so the parts find them under their kinds.
    ZAVTypedAgent agent;
    ZAVTypedRefresher refresher;
    std::shared_ptr<ZAVFirmServiceAgent1> accessory_agent;
    std::shared_ptr<ZAVFirmwarePackListRefresher> accessory_refresher;
    QVector<QJsonObject> events;
    QVector<Progress> progress_reports;
    std::shared_ptr<IZAVRegisterUpgrader> register_upgrader;
    ZAVGeofenceServerApi *geofence = nullptr;
    bool battery_ok = true;
    bool hold_battery = false;
    std::function<void(bool)> held_battery;
    int battery_checks = 0;
    int nfz_checks = 0;
    uint8_t is_upgrading = 0;
    std::shared_ptr<ZAVFirmPackListRefresher4> one_click_refresher;
    std::shared_ptr<ZAVFirmServiceAgent3> one_click_agent;
};
