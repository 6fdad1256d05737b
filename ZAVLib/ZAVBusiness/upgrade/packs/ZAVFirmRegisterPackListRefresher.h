#pragma once
#include "FirmPackKey.h"
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVMultiDevicePusher.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>


// One device of the register generation's device table.
struct RegisterDeviceFirmInfo
{
    bool is_main = false;
    FirmPackKey key;                  // how the register agent knows the device
    tagFIRM_PACK_CFG_INFO2 local_cfg; // the pack configuration the device itself returned
    uint16_t product_bin_code = 0;    // the connected device's, when the entry was last registered
};

// The pack-list refresher of the register generation, where one host upgrades the connected
// device and the devices registered behind it. It keeps those devices in a table, numbers them in
// the order they first registered (the connected device is 0; numbers are never reused), records
// the payload-adapter position of the payload sub-device, and pushes the list to the front end as
// "push_device_list". For a device of the table it reads the device's own signed configuration,
// asks the register upgrader for the device's release state and firmware server, has the register
// agent fetch the key's packs and answers with the device's pack list after anti-rollback.
//
// A device's refresh is a job of steps (its own configuration, its release state and server, the
// agent's packs) that answers once; several devices may be refreshed at once.
//
// Main thread only. Device answers and agent answers that come after the refresher is gone do
// nothing, and a refresh under way then ends unanswered.
class ZAV_EXPORT ZAVFirmRegisterPackListRefresher : public QObject,
                                                     public ZAVFirmwarePackListRefresher,
                                                     public ZAVMultiDevicePusher
{
    Q_OBJECT
public:
    // Reading the device's configuration with general command 0x4F.
    static constexpr uint32_t kCfgChunk = 1000;
    static constexpr int kCfgTries = 3;
    static constexpr int kCfgTimeoutMs = 5000;
    // The package version query.
    static constexpr int kPackageVersionTries = 0;
    static constexpr int kPackageVersionTimeoutMs = 200;

    // Connects the owner's SubDeviceChanged to OnSubDeviceChanged.
    explicit ZAVFirmRegisterPackListRefresher(IZAVUpgradeOwner *owner);
    ~ZAVFirmRegisterPackListRefresher() override;

    // ---- the device table and its list
    void AddDevice(const MODULE_ID &id, const FirmPackKey &key, bool isMain);
    void RemoveDevice(MODULE_ID id);
    void OnSubDeviceChanged();
    void OnBookDeviceList(QJsonObject request, std::function<void(QJsonObject)> reply) override;
    void PushDeviceList() override;

    // ---- one device's pack list
    QJsonObject GenerateDeviceFirmList(const MODULE_ID &id);
    // The pack list of a device whose own configuration is local, from the agent's cached packs
    // of its key; filtered applies the product filter of the one product that has it.
    static QJsonObject GenerateFirmList(const tagFIRM_PACK_CFG_INFO2 &local,
                                        const ZAVFirmRegisterServiceAgent::CfgInfoMap &cached, bool filtered);
    bool IsNeedRollback(const FirmPackKey &key, const MODULE_ID &id, uint32_t version);

    // ---- front-end requests
    // By device name (any case).
    void RefreshFirmPackList(const QString &deviceName, Reply reply) override;
    void LoadFirmPackListFromCache(const QString &) override {}
    void RefreshFirmPackList(const MODULE_ID &id, Reply reply, const QString &productId,
                             const QString &subProductType);
    void GetDeviceFirmPackList(QJsonObject request, Reply reply);
    // Reads the device's signed configuration in chunks into buffer and its table entry; next runs
    // once whatever the device answers.
    void GetLocalFirmCfg(MODULE_ID id, std::shared_ptr<QByteArray> buffer, std::function<void()> next);
    void GetPackageVersion(const QString &deviceName, Reply reply);

    const std::map<MODULE_ID, RegisterDeviceFirmInfo> &Devices() const { return local_firm_cfgs_; }
    const std::map<MODULE_ID, int> &DeviceNumbers() const { return device_numbers_; }
    const std::map<MODULE_ID, int> &DevicePositions() const { return device_positions_; }
    bool IsBooked() const { return booked_; }

private:
    std::shared_ptr<ZAVFirmRegisterServiceAgent> Agent() const;
    RegisterDeviceFirmInfo NewEntry() const;
    void OnLocalCfg(const MODULE_ID &id, const std::shared_ptr<QByteArray> &buffer, const QByteArray &data,
                    bool more, const std::function<void()> &next);
    void ResetLocalCfg(const MODULE_ID &id);
    void OnDeviceInfo(const MODULE_ID &id, const Reply &reply, const QString &productId,
                      const QString &subProductType, bool released, int server);

    std::map<MODULE_ID, RegisterDeviceFirmInfo> local_firm_cfgs_;
    std::map<MODULE_ID, int> device_numbers_;
    std::map<MODULE_ID, int> device_positions_;
    int next_number_ = 1;
    // The refreshes under way; ended ones go when the next one starts, or with the refresher.
    std::map<uint64_t, std::unique_ptr<ZAVJob>> jobs_;
    uint64_t next_job_ = 0;
    ZAVLifeToken life_;
};

// The payload-adapter position (0, 1 or 2) of an adapter endpoint; 0 for any other endpoint.
ZAV_EXPORT uint8_t GetBaylinkPosition(const MODULE_ID &id);
