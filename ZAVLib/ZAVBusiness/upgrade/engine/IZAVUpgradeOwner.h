#pragma once
#include "ZAVExport.h"
#include "ZAVTyped.h"
#include "ZAVUpgradeOwnerSignals.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

struct tagDEVICE_ATTRIBUTE;
class ZAVDeviceInfoEnumerator;
class ZAVFirmwareServiceAgent;
class ZAVFirmwarePackListRefresher;
class IZAVRegisterUpgrader;
class ZAVGeofenceServerApi;
class ZAVFirmServiceAgent1;
class ZAVFirmServiceAgent2;
class ZAVFirmServiceAgent3;
class ZAVFirmRegisterServiceAgent;
class ZAVFirmPackListRefresher4;
class ZAVFirmRegisterPackListRefresher;

// The agent and the pack-list refresher of a generation, each under the kind it was made as.
using ZAVTypedAgent =
    ZAVTyped<ZAVFirmwareServiceAgent, ZAVFirmServiceAgent1, ZAVFirmServiceAgent2, ZAVFirmRegisterServiceAgent>;
using ZAVTypedRefresher = ZAVTyped<ZAVFirmwarePackListRefresher, ZAVFirmRegisterPackListRefresher>;

// What firmware agents, pack-list refreshers and upgraders use of the per-device upgrade manager
// that owns them. They keep a plain pointer to it: the manager outlives everything it made.
//
// The switches are plain members the manager sets; behaviour goes through the virtual operations, so
// agents, refreshers and upgraders can be driven by a test owner until the manager exists.
class ZAV_EXPORT IZAVUpgradeOwner
{
public:
    virtual ~IZAVUpgradeOwner() = default;

    // The connected device's record; never null while the owner lives.
    virtual tagDEVICE_ATTRIBUTE *DeviceAttribute() = 0;
    // The device-information enumerator of the connected device; may be null.
    virtual ZAVDeviceInfoEnumerator *Enumerator() = 0;

    // The current agent and refresher, chosen by the device's upgrade generation, as its row
    // made them.
    virtual const ZAVTypedAgent &TypedAgent() = 0;
    virtual const ZAVTypedRefresher &TypedRefresher() = 0;
    std::shared_ptr<ZAVFirmwareServiceAgent> CurrentAgent() { return TypedAgent().Any(); }
    std::shared_ptr<ZAVFirmwarePackListRefresher> CurrentRefresher() { return TypedRefresher().Any(); }
    // The same two for the parts that work with one kind: empty when the current one is of
    // another kind.
    std::shared_ptr<ZAVFirmServiceAgent1> VersionListAgent() { return TypedAgent().As<ZAVFirmServiceAgent1>(); }
    std::shared_ptr<ZAVFirmServiceAgent2> PackAgent() { return TypedAgent().As<ZAVFirmServiceAgent2>(); }
    std::shared_ptr<ZAVFirmRegisterServiceAgent> RegisterAgent()
    {
        return TypedAgent().As<ZAVFirmRegisterServiceAgent>();
    }
    std::shared_ptr<ZAVFirmRegisterPackListRefresher> RegisterRefresher()
    {
        return TypedRefresher().As<ZAVFirmRegisterPackListRefresher>();
    }
    // The version-list agent of the device's accessories, kept beside the current agent; null
    // until the owner has made it.
    virtual std::shared_ptr<ZAVFirmServiceAgent1> AccessoryAgent() = 0;

    // The accessory agent's pack-list refresher, whose module table an accessory pack run reads;
    // may be null.
    virtual std::shared_ptr<ZAVFirmwarePackListRefresher> AccessoryRefresher() = 0;

    // An event for the front end, sent on unchanged.
    virtual void PushData(const QJsonObject &event) = 0;
    // An agent's firmware download progress (percent of the pack, pack version text).
    virtual void OnPushDownloadProgress(uint8_t progress, const QString &version) = 0;
    // The register-protocol upgrader of the register generation; null in other generations.
    virtual std::shared_ptr<IZAVRegisterUpgrader> RegisterUpgrader() = 0;
    // The no-fly-zone database requests of the device (package downloads); null when the owner
    // has none, and then no package can be fetched.
    virtual ZAVGeofenceServerApi *GeofenceApi() { return nullptr; }
    // The battery gate of a whole-device upgrade: done(true) once when the battery allows it.
    virtual void CheckBatteryPower(std::function<void(bool ok)> done) = 0;
    // Checks the device's no-fly-zone database against the server again, with the text the
    // owner kept from its previous check (after a database pack has been installed).
    virtual void CheckNfzAgain() = 0;

    // An upgrade the owner admitted runs (the device's work record holds it).
    virtual bool UpgradeRuns() const = 0;

    // The one-click pair of a remote controller's set, kept beside the current agent and
    // refresher whatever the upgrade type. They reach each other through these (the agent reads
    // the refresher's set kind). An owner that serves no set has neither.
    virtual std::shared_ptr<ZAVFirmPackListRefresher4> OneClickRefresher() { return nullptr; }
    virtual std::shared_ptr<ZAVFirmServiceAgent3> OneClickAgent() { return nullptr; }

    // The firmware cache folder, "ZAVData/firm_cache/" in the user's data folder (with the
    // trailing slash). Only the owner points it: a run from a package on disk keeps the
    // package's folder itself.
    QString firm_cache_folder;

    uint8_t keep_downloaded_firmware = 0; // downloaded files stay in the cache and are reused
    uint8_t battery_check = 1;      // the battery gates look at the battery
    uint8_t use_cache = 0;          // passed on to the server API's cached download
    // Set by the device for its product group: the firmware goes only by the general file
    // transfer (no FTP, no tar pack); and a file list whose FTP connection fails goes on by it.
    uint8_t general_transfer_only = 0;
    uint8_t multi_file_fallback = 0;

    // The no-fly-zone offer of the owner's last database check: "url" of the package and its
    // "version". Empty when no check offered one.
    QJsonObject nfz_record;

    // A first-generation list leaves out modules that already run the pack's version.
    bool skip_same_version = true;
    // When that leaves nothing to do, every module of the pack is written again.
    bool upgrade_all_when_nothing_to_do = true;

    // Emitted by the owner; agents and refreshers connect to it.
    ZAVUpgradeOwnerSignals owner_signals;
};
