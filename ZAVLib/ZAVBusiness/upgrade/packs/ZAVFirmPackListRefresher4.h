#pragma once
#include "IZAVDeviceInfoOwner.h"
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class ZAVCmdIo;
class ZAVDeviceInfoEnumerator;
class ZAVJob;
class ZAVFirmServiceAgent3;
struct tagDEVICE_ATTRIBUTE;

// The device list of a one-click upgrade of a remote controller's set. It finds out which members
// stand behind the connected device (its aircraft, then a base station), reads the signed pack
// configuration each member keeps of itself (general command 0x4F, in chunks), has the one-click
// agent fetch each member's product list, and answers the front end with one "device_list" entry
// per member: its own version and the newest pack that anti-rollback allows. The aircraft's
// payload modules with a known hardware code get an entry of their own.
//
// The owner keeps it beside its current refresher; it is never the current one, so the list work
// runs through GetDeviceList only and RefreshFirmPackList refuses.
//
// One request at a time: the chain shares one configuration buffer and the members' records, so
// a request that comes while one runs is refused at once.
class ZAV_EXPORT ZAVFirmPackListRefresher4 : public ZAVFirmwarePackListRefresher
{
public:
    using Done = std::function<void()>;
    using Answer = std::function<void(bool, const QJsonObject &)>;

    // Requests of the device dialogue (tries as the engine counts them, time-out of each).
    static constexpr int kChunkBytes = 1000;
    static constexpr int kCfgTries = 5;
    static constexpr int kCfgTimeoutMs = 800;
    static constexpr int kProbeTries = 10;
    static constexpr int kProbeTimeoutMs = 200;
    // A device configuration larger than this is refused: the device decides how often it is
    // asked for more, so the buffer needs a bound of our own.
    static constexpr int kMaxConfigBytes = 4 * 1024 * 1024;

    static const MODULE_ID kAircraftEndpoint;    // (8, 1), the sky-side video link
    static const MODULE_ID kBaseStationEndpoint; // (26, 1)
    static const MODULE_ID kSelfCfgEndpoint;     // (31, 0)

    // Device-list entry types.
    enum EntryType { kSelfEntry = 0, kAircraftEntry = 1, kBaseStationEntry = 2, kPayloadEntry = 3 };

    explicit ZAVFirmPackListRefresher4(IZAVUpgradeOwner *owner);
    ~ZAVFirmPackListRefresher4() override;

    // Not the way to this refresher: answered at once with a failure.
    void RefreshFirmPackList(const QString &product, Reply reply) override;
    void LoadFirmPackListFromCache(const QString &product) override;

    // One product identifier per member, in the order Rc, Uav, Bs. Answers exactly once:
    // {"VALUE": {"device_list": [...]}, "ERROR": "success"}, or the agent's failure object with
    // "ERROR" "failure".
    void GetDeviceList(const QStringList &productIds, Reply reply);
    // Downloads the newest packs that the last device list named, through the one-click agent.
    void GetLatestFirmwareData(Answer callback);
    // The newest entry of list that anti-rollback against local allows; the first of equals
    // wins, and with none allowed the default record ("00.00.0000", no flow, no date).
    tagFIRM_PACK_CFG_INFO2 GetLatestVersion(const std::vector<tagFIRM_PACK_CFG_INFO2> &list,
                                            tagFIRM_PACK_CFG_INFO2 local) const;

    // The own configuration, then for a remote controller the members that answer; done runs once.
    void GetConnectDevFirmPackCfgInfo(Done done);
    // Reads one device's signed configuration into record; done runs once, whatever happens.
    void GetDevFirmPackCfgInfo(MODULE_ID target, tagFIRM_PACK_CFG_INFO2 *record, Done done);
    // Whether the device is a released product; a failure or time-out counts as not released.
    void GetConnectDevProductType(std::function<void(bool)> done);
    // The {"device_list": [...]} object; stores the newest version of each present member.
    QJsonObject BuildDeviceList();

    const tagFIRM_PACK_CFG_INFO2 &SelfPackRecord() const { return self_record_; }
    const tagFIRM_PACK_CFG_INFO2 &AircraftPackRecord() const { return aircraft_record_; }
    const tagFIRM_PACK_CFG_INFO2 &BaseStationPackRecord() const { return bs_record_; }
    const QString &LatestSelfVersion() const { return latest_self_version_; }
    const QString &LatestAircraftVersion() const { return latest_uav_version_; }
    const QString &LatestBaseStationVersion() const { return latest_bs_version_; }
    bool IsBusy() const;
    // Tests give the configuration bound a small value.
    void SetMaxConfigBytes(int bytes) { max_config_bytes_ = bytes; }

private:
    // The enumerator of the payload probe asks through the connected device's link.
    class ProbeOwner : public IZAVDeviceInfoOwner
    {
    public:
        explicit ProbeOwner(IZAVUpgradeOwner *owner) : owner_(owner) {}
        MODULE_ID HostEndpoint() const override;
        std::shared_ptr<ZAVCmdIo> CmdIo() const override;

    private:
        IZAVUpgradeOwner *owner_;
    };

    std::shared_ptr<ZAVFirmServiceAgent3> Agent() const;
    // The steps of a device list; each writes the request's answer object when it ends it.
    std::vector<ZAVSteps::Step> DeviceListSteps(const QStringList &productIds, const std::shared_ptr<QJsonObject> &answer);
    enum class Probe { Answered, TimedOut, Failed };
    // Asks a member of the set for its version; outcome runs once.
    void ProbeMember(const MODULE_ID &member, std::function<void(Probe)> outcome);
    void OnAircraftProbe(Probe outcome, const Done &done);
    void OnBaseStationProbe(Probe outcome, const Done &done);
    // The entry of one member: the newest allowed pack of its list against its own record.
    QJsonObject MemberEntry(int type, const QString &key, const tagFIRM_PACK_CFG_INFO2 &record, QString &latest);
    // The enumerator made for the link the device record holds now.
    ZAVDeviceInfoEnumerator &Enumerator();

    MODULE_ID uav_module_{kAircraftEndpoint};
    MODULE_ID bs_module_{kBaseStationEndpoint};
    tagFIRM_PACK_CFG_INFO2 aircraft_record_;
    tagFIRM_PACK_CFG_INFO2 bs_record_;
    tagFIRM_PACK_CFG_INFO2 self_record_;
    QByteArray cfg_buffer_;
    QString latest_self_version_;
    QString latest_uav_version_;
    QString latest_bs_version_;
    ProbeOwner probe_owner_;
    std::shared_ptr<ZAVDeviceInfoEnumerator> enumerator_;
    std::shared_ptr<ZAVCmdIo> enumerator_io_;

    // The running device list; a second one is refused while it runs.
    std::unique_ptr<ZAVJob> job_;
    int max_config_bytes_ = kMaxConfigBytes;
    // Device answers, the payload probe and the agent's answers come back through watches on this.
    ZAVLifeToken life_;
};
