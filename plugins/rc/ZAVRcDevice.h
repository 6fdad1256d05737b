#pragma once
#include "ZAVDevice.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QString>

#include <cstdint>
#include <memory>

class ZAVCmdIo;
class ZAVDataCleanerMgr;
class ZAVDataExporterInterface;
class ZAVDeviceInfoEnumerator;
class ZAVDynamicTableMgr;
class ZAVGeneralCommandSet;
class ZAVQixDockerMgr;
class ZAVRcConfig;
class ZAVSubDeviceMgr;
class ZAVUpgradeMgr;

// One connected remote controller inside the remote-controller plug-in. The constructor builds,
// from the product name (compared whole with the plug-in's product lists, settings) and the
// product's configuration, every manager the controller's views drive: upgrade (generation,
// transfer switches, register protocol, module upgrader, firmware cache, module list), log and data
// export, control mode and stick calibration, parameter tables, data clean and payload tracking. It
// sends nothing; Init (every arrival) sets the clock, starts the keep-alive, reads the tables and
// sends the user's region code; UnInit (every removal) stops the keep-alive.
//
// Views and the host reach the managers through the object and hold it weakly; command sets answer
// only while the object lives (their hook is its life), and its timers run on it, so nothing runs
// for a controller object that is gone. The object's end ends what it admitted (upgrades, exports)
// and answers its managers' open requests once. Main thread only.
class ZAVRcDevice : public ZAVDevice
{
    Q_OBJECT
public:
    static constexpr int64_t kKeepAliveMs = 1500;

    explicit ZAVRcDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVRcDevice() override;

    void Init() override;
    void UnInit() override;

    // The built-in module table of the controllers whose configuration lists no modules: the
    // rows of the product's row set (product names: settings), in their order; none for a name
    // in no set.
    static void InitModuleNames(ZAVDeviceInfoEnumerator &enumerator, const QString &productName);
    // true starts the keep-alive when it is not running (a running one keeps its phase); false
    // stops it.
    void EnableKeepAlive(bool on);
    bool IsKeepAliveRunning() const { return keep_alive.IsActive(); }
    // The user's region code ("country_type" of the application model) to the region-code product's
    // region module; only logged.
    void setCountryCode();

    std::shared_ptr<ZAVGeneralCommandSet> general_cmd_set;
    std::shared_ptr<ZAVUpgradeMgr> upgrade_mgr;
    std::shared_ptr<ZAVDataExporterInterface> data_exporter;
    std::shared_ptr<ZAVRcConfig> rc_config;
    std::shared_ptr<ZAVDynamicTableMgr> table_mgr;
    std::unique_ptr<ZAVDataCleanerMgr> data_cleaner_mgr;
    ZAVTimer keep_alive{this};
    std::unique_ptr<ZAVSubDeviceMgr> subdevice_mgr;
    // The mobile-app docker relay: kept for the docker view, never made here.
    std::shared_ptr<ZAVQixDockerMgr> docker_mgr;

private:
    // What talks to the controller over its link; made again when it comes back on a new one.
    void MakeLinkManagers();
    void MakeUpgradeMgr();
    void MakeDataExporter();
    void MakeDataCleaners();
    void MakePayloadTracker();
    void MakeTableMgr();
    static void InstallMounterFactory();

    ZAVLifeToken m_life;
    std::shared_ptr<ZAVCmdIo> m_link;
};
