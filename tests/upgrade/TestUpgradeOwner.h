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
    std::shared_ptr<ZAVFirmwareServiceAgent> CurrentAgent() override { return agent; }
    std::shared_ptr<ZAVFirmwarePackListRefresher> CurrentRefresher() override
    {
        return refresher;
    }
    std::shared_ptr<ZAVFirmwareServiceAgent> AccessoryAgent() override { return accessory_agent; }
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
    std::shared_ptr<ZAVFirmwarePackListRefresher> OneClickRefresher() override { return one_click_refresher; }
    std::shared_ptr<ZAVFirmServiceAgent3> OneClickAgent() override { return one_click_agent; }

    tagDEVICE_ATTRIBUTE attribute;
    ZAVDeviceInfoEnumerator *enumerator = nullptr;
    std::shared_ptr<ZAVFirmwareServiceAgent> agent;
    std::shared_ptr<ZAVFirmwarePackListRefresher> refresher;
    std::shared_ptr<ZAVFirmwareServiceAgent> accessory_agent;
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
    std::shared_ptr<ZAVFirmwarePackListRefresher> one_click_refresher;
    std::shared_ptr<ZAVFirmServiceAgent3> one_click_agent;
};
