#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

struct tagDEVICE_ATTRIBUTE;

// The pack-list refresher of devices that keep their own signed pack configuration. Before the
// firmware server is asked for the product's packs, the device's configuration is read in chunks
// (general command 0x4F); a remote controller also reports the packs of its aircraft and goggles.
// The answer lists the server's packs that anti-rollback allows, each marked against the oldest
// pack of the set, and shows a trailing "-" on the local version when a module runs firmware older
// than the device's own pack names.
//
// A refresh is a job of steps (the device's own packs, the module pass, the product type, the
// server's list) that answers once. One refresh at a time: the steps share one configuration
// buffer and the three pack records, so a refresh asked while one runs is refused at once.
//
// Settings (ZAVKeyStore, "|" between names, exact and case-sensitive comparison with the device
// name; empty singles out nothing):
//   "firm_refresh2_pack_13_1_products"     own pack read from (13, 1)
//   "firm_refresh2_pack_camera_products"   own pack read from the camera (1, 0)
//   "firm_refresh2_pack_device_product"    own pack read from the device's own endpoint
//   "firm_refresh2_no_probe_products"      remote controllers that ask no aircraft
//   "firm_refresh2_image_name_products"    image name follows the own pack version
//   "firm_refresh2_direct_list_product"    straight to the pack list, no module pass
//   "firm_refresh2_cached_products"        answers kept in the firmware list cache
//   "firm_refresh2_no_module_check_product" no mixed-module check
//   "firm_refresh2_skip_pair_product"      modules (6, 0) and (13, 1) left out of that check
//   "firmware_server_base_url"             the firmware server handed to the agent
class ZAV_EXPORT ZAVFirmPackListRefresher2 : public ZAVFirmwarePackListRefresher
{
public:
    using Done = std::function<void()>;

    struct Products
    {
        QStringList packAt13_1;
        QStringList packAtCamera;
        QString packAtDevice;
        QStringList noProbe;
        QStringList imageName;
        QString directList;
        QStringList cached;
        QString noModuleCheck;
        QString skipPair;
        QString serverUrl;

        static Products FromKeys();
    };

    // Requests of the device dialogue (tries as the engine counts them, time-out of each).
    static constexpr int kChunkBytes = 1000;
    static constexpr int kCfgTries = 3;
    static constexpr int kCfgTimeoutMs = 5000;
    static constexpr int kMemberTries = 10;
    static constexpr int kMemberTimeoutMs = 200;
    static constexpr int kTypeTries = 3;
    static constexpr int kTypeTimeoutMs = 2000;
    // A device configuration larger than this is refused: the device decides how often it is
    // asked for more, so the buffer needs a bound of our own.
    static constexpr int kMaxConfigBytes = 4 * 1024 * 1024;

    static const MODULE_ID kAircraftEndpoint; // (8, 1)
    static const MODULE_ID kGogglesEndpoint;  // (28, 1)

    explicit ZAVFirmPackListRefresher2(IZAVUpgradeOwner *owner);
    ~ZAVFirmPackListRefresher2() override;

    void RefreshFirmPackList(const QString &product, Reply reply) override;
    // Gives the current agent the pack records of the product's cached answer, when both exist.
    void LoadFirmPackListFromCache(const QString &product) override;

    // The own pack, then for a remote controller the aircraft and goggles; done runs once.
    void GetConnectDevFirmPackCfgInfo(Done done);
    // Reads one device's signed configuration into record; done runs once, whatever happens.
    void GetDevFirmPackCfgInfo(MODULE_ID target, tagFIRM_PACK_CFG_INFO2 *record, Done done);
    // Whether the device is a released product; a failure or time-out counts as not released.
    void GetConnectDevProductType(std::function<void(bool)> done);
    void GetFiramwareListFromServer(const QString &product, Reply reply);
    // The pack-list object of the agent's list against the set's records.
    QJsonObject GenerateFirmPackListInfo();

    // Everything the pack-list object is made from.
    struct ListInputs
    {
        tagFIRM_PACK_CFG_INFO2 own;
        tagFIRM_PACK_CFG_INFO2 aircraft;
        tagFIRM_PACK_CFG_INFO2 goggles;
        int setKind = kDeviceAlone;
        std::map<MODULE_ID, tagMODULE_INFO> modules;
        std::vector<tagFIRM_PACK_CFG_INFO2> packs; // the agent's list, in its order
        QString deviceName;
        bool newer = false;
        QString countryType; // the application model's "country_type"
        QString noModuleCheck;
        QString skipPair;
    };
    static QJsonObject BuildPackList(const ListInputs &in);

    const tagFIRM_PACK_CFG_INFO2 &OwnPackRecord() const { return own_record_; }
    const tagFIRM_PACK_CFG_INFO2 &AircraftPackRecord() const { return aircraft_record_; }
    const tagFIRM_PACK_CFG_INFO2 &GogglesPackRecord() const { return goggles_record_; }
    bool IsRefreshing() const override { return job_ && job_->IsRunning(); }
    // Tests give the configuration bound a small value.
    void SetMaxConfigBytes(int bytes) { max_config_bytes_ = bytes; }

    // The pack object of the answer in the key style of the device (newer: lower-case keys).
    static QJsonObject PackObject(const tagFIRM_PACK_CFG_INFO2 &pack, bool newer, const QString &status);
    static QString LocalVersionKey(bool newer);
    static QString PackListKey(bool newer);
    static QString StatusKey(bool newer);
    // Gives every pack of that version text the status "latest".
    static void MarkLatest(QJsonArray &packs, bool newer, const QString &latest);

private:
    // The agent's pack records; null without a current agent of the pack generation.
    std::vector<tagFIRM_PACK_CFG_INFO2> *AgentPackRecords() const;
    // Tells the agent which server the product type chose; true for a released product.
    bool ApplyProductType(bool released);
    // Asks a member of the set for its version; read follows its configuration, silent its silence.
    void ProbeMember(const MODULE_ID &member, tagFIRM_PACK_CFG_INFO2 *record, int kind, Done read, Done silent);
    void SetImageName();

    MODULE_ID aircraft_{kAircraftEndpoint};
    MODULE_ID goggles_{kGogglesEndpoint};
    tagFIRM_PACK_CFG_INFO2 aircraft_record_;
    tagFIRM_PACK_CFG_INFO2 goggles_record_;
    tagFIRM_PACK_CFG_INFO2 own_record_;
    QByteArray cfg_buffer_;

    Products products_;
    // The refresh under way (or the last one).
    std::unique_ptr<ZAVJob> job_;
    int max_config_bytes_ = kMaxConfigBytes;
    // Device answers, the module pass and the agent's answer come back through watches on this.
    ZAVLifeToken life_;
};
