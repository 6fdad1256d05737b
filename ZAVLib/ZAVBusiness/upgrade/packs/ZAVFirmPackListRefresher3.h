#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVLifeToken.h"
#include "tagFIRM_PACK_CFG_INFO2.h"
#include "tagVERSION.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ZAVFirmwareServiceAgent;
class ZAVJob;
struct tagDEVICE_ATTRIBUTE;

// The pack-list refresher of devices that report the pack they run as a version number: the
// central board answers general command 0x62, and the server's packs are marked against that
// version, unfiltered. Two products take other roads: the payload-kit product answers which pack
// its payload should take (from one module's firmware version and the pack version of payload-kit
// command 0x26), and the gimbal-pair product takes its first module's version as the local one and
// leaves the enumerator with its two gimbals.
//
// Every refresh answers exactly once: the first central board that answers gives the version (none
// at all, or none answering, leaves "00.00.0000"), and the payload-kit road waits for both its
// answers before it replies. One refresh at a time; one asked meanwhile is refused at once.
//
// Settings (ZAVKeyStore, exact and case-sensitive; empty singles out nothing):
//   "firm_refresh3_payload_kit_product", "firm_refresh3_gimbal_pair_product",
//   "firmware_server_base_url" (the firmware server handed to the agent).
class ZAV_EXPORT ZAVFirmPackListRefresher3 : public ZAVFirmwarePackListRefresher
{
public:
    using Done = std::function<void()>;

    static constexpr int kTypeTries = 3;
    static constexpr int kTypeTimeoutMs = 2000;
    // Status of the gimbal records put in by hand.
    static constexpr int32_t kHandMadeStatus = 1003;

    explicit ZAVFirmPackListRefresher3(IZAVUpgradeOwner *owner);
    ~ZAVFirmPackListRefresher3() override;

    void RefreshFirmPackList(const QString &product, Reply reply) override;
    // Nothing to restore: this generation keeps no cached answers.
    void LoadFirmPackListFromCache(const QString &product) override;

    // Sets the local version from the central board; done runs once.
    void GetConnectDevFirmPackCfgInfo(Done done);
    // Whether the device is a released product; a failure or time-out counts as not released.
    void GetConnectDevProductType(std::function<void(bool)> done);
    // The pack version the payload-kit module reports; 0 when it cannot tell.
    void GetBaylink(MODULE_ID target, std::function<void(uint32_t)> done);
    QJsonObject GenerateFirmPackListInfo();
    // Which pack the payload should take, from its module's version and the reported pack version.
    QJsonObject GenerateBaylinkPackInfo(const tagVERSION &moduleVersion, uint32_t packVersion);

    // The same from explicit inputs: the local version and the agent's list.
    static QJsonObject BuildPackList(const tagVERSION &local, const std::vector<tagFIRM_PACK_CFG_INFO2> &packs,
                                     bool newer);
    static QJsonObject BaylinkPackInfo(const tagVERSION &moduleVersion, uint32_t packVersion,
                                       const std::vector<tagFIRM_PACK_CFG_INFO2> &packs);

    const QString &Product() const { return product_; }
    const tagVERSION &LocalVersion() const { return local_version_; }
    bool IsRefreshing() const override;

private:
    struct Settings
    {
        QString payloadKit;
        QString gimbalPair;
        QString serverUrl;
    };
    const std::vector<tagFIRM_PACK_CFG_INFO2> *AgentPackRecords() const;
    void OnVersionPass(const QString &product, const Reply &reply);
    // The log lines and the agent's channel and server, once the product type is known.
    void ConfigureAgent(bool released);
    void OnProductType(bool released, const QString &product, const Reply &reply);
    // The agent to ask for the packs of a released device; otherwise the refresh's failure is
    // answered (a step code above 0 goes into the one for a missing agent) and null returned.
    std::shared_ptr<ZAVFirmwareServiceAgent> ReleasedAgent(bool released, const Reply &reply, int stepCode);
    void OnPayloadKitPass(const QString &product, const Reply &reply);

    QString product_;
    tagVERSION local_version_;

    Settings settings_;
    // The running refresh; a second one is refused while it runs.
    std::unique_ptr<ZAVJob> job_;
    ZAVLifeToken life_;
};
