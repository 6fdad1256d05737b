#pragma once
#include "ZAVDevice.h"
#include "ZAVLifeToken.h"
#include "ZAVPendingReplies.h"
#include "ZAVStorageModeRequests.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

class ZAVChargeHubSettting;
class ZAVDataExporterInterface;
class ZAVDeviceInfoEnumerator;
class ZAVParamShowMgr;
class ZAVUpgradeMgr;

// One connected charging case, charging hub, battery station or energy station inside the
// charging-case plug-in. The constructor decides from the device name (the rows of the product
// table, settings) and the product's configuration which managers the device gets: the upgrade
// manager for every device (its generation, firmware cache and module list by row), the log or data
// exporter and the read-out manager of the cases and stations that have them, the work-parameter
// manager of the hubs that have one. Init, UnInit and LoginReady do nothing: a charging case is
// sent nothing unasked.
//
// It also carries the parameter-table page's storage requests: formatting the log storage, and
// entering and leaving the storage (disk) mode. Each answers its reply once, from the device's
// answer or its silence; a request still open when the device goes is answered then, with the
// form of its time-out, and nothing the device says afterwards reaches anyone. Views and the host
// hold the object weakly. Main thread only.
class ZAVChargingCaseDevice : public ZAVDevice
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;

    // The log storage of (5, 7): one retry of 45 s each (the device takes long to format).
    static constexpr int kFormatTries = 1;
    static constexpr int kFormatTimeoutMs = 45000;

    explicit ZAVChargingCaseDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVChargingCaseDevice() override;

    void Init() override;

    // The request value is not read.
    void FormatLogfile(const QJsonObject &value, Reply reply);
    // Into the storage mode through the device's own module.
    void enter_sdcard(Reply reply);
    // Out of it by rebooting the module (3, 6), as the aircraft does.
    void leave_fc_sdcard(Reply reply);

    // The device has gone for good: every request still open on it is answered now, and the
    // upgrade admitted for it ends.
    void EndPending();
    // Requests of the device's own and of its managers still waiting for the device.
    size_t PendingRequests() const;

    // The built-in module table of the devices whose configuration lists no modules: the rows of
    // the product (device names: settings); a name in no row leaves the list as it is.
    static void InitModuleNames(ZAVDeviceInfoEnumerator &enumerator, const QString &deviceName);

    std::shared_ptr<ZAVParamShowMgr> param_show_mgr;
    std::shared_ptr<ZAVChargeHubSettting> hub_setting;
    std::shared_ptr<ZAVUpgradeMgr> upgrade_mgr;
    std::shared_ptr<ZAVDataExporterInterface> data_exporter;

private:
    void MakeUpgradeMgr();
    void PrepareFirmCache();
    ZAVStorageModeRequests::Link StorageLink() const;

    ZAVPendingReplies m_pending;
    ZAVLifeToken m_life;
};
