#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class IZAVUpgradeOwner;
class ZAVFirmServiceAgent2;
class ZAVJob;

// The server side of a one-click upgrade of a remote controller's set: the controller itself
// ("Rc"), its aircraft ("Uav") and its base station ("Bs"). One pack-based agent per member holds
// that member's product list; the chosen packs are downloaded one member after the other under
// one progress account, and the front end sees one overall percentage.
//
// Which members are present is the set kind of the owner's one-click refresher: the aircraft from
// kind 1, the base station from kind 3. Lists of product identifiers and versions hold one element
// per present member, in the order Rc, Uav, Bs; a shorter list, or a version that its member's
// list does not hold, is refused before anything is asked.
//
// One request at a time: the progress account and the agents are shared, so a request that comes
// while another runs is refused with {"ERROR_TYPE_CODE": 4, "ERROR_SUB_CODE": 22}.
class ZAV_EXPORT ZAVFirmServiceAgent3 : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(bool, const QJsonObject &)>;

    static constexpr int kErrorType = 4;
    enum SubCode { kNotListed = 1, kBusy = 22 };

    // The device keys of the set and the prefixes of their progress events.
    static const QString kSelfKey;     // "Rc"
    static const QString kAircraftKey; // "Uav"
    static const QString kBaseKey;     // "Bs"

    // The owner is not owned and outlives the agent.
    explicit ZAVFirmServiceAgent3(IZAVUpgradeOwner *owner);
    ~ZAVFirmServiceAgent3() override;

    // Fetches the pack list (with every pack's configuration) of each present member's
    // product. Answers once: (true, {}) when all lists came, else (false, the failing agent's
    // object); members after a failure are not asked.
    void GetConfigInfo(const QStringList &productIdList, Reply callback);
    // Downloads the pack of each present member's version, one after the other; a success is
    // kept under the member's key in downloaded_cfg_. Answers once with the object of the last
    // agent asked; a failure stops the chain and keeps what was stored before it.
    void GetFirmwareData(const QStringList &versionList, Reply callback);
    // The pack list of the member with that key (exact, case-sensitive); empty for any other key.
    std::vector<tagFIRM_PACK_CFG_INFO2> GetDevicePackList(const QString &deviceKey) const;
    void SetServiceUrl(const QString &url);

    // The set kind of the owner's one-click refresher; 0 (the controller alone) without one.
    int SetKind() const;
    bool IsBusy() const;
    uint8_t LastProgress() const { return last_progress_; }

    // The configurations of the downloaded packs by device key, with their files. Written on each
    // member's successful download, never removed; the one-click upgrader reads them.
    std::map<QString, tagFIRM_PACK_CFG_INFO2> downloaded_cfg_;

public slots:
    // Progress of the member's current download in percent, and the version its agent reports.
    void OnPushSelfDownloadProgress(uint8_t progress, QString version);
    void OnPushUavDownloadProgress(uint8_t progress, QString version);
    void OnPushBsDownloadProgress(uint8_t progress, QString version);

private:
    struct Member
    {
        QString key;
        std::shared_ptr<ZAVFirmServiceAgent2> agent;
        uint64_t size = 0; // the member's pack size in the current download
    };
    // How many members the current set kind counts (the controller first).
    int PresentMembers() const;
    // One member's step of a request; the request's answer object is written as it goes.
    ZAVSteps::Step ConfigStep(size_t member, const QString &product, const std::shared_ptr<QJsonObject> &answer);
    ZAVSteps::Step FirmwareStep(size_t member, const QString &version, const std::shared_ptr<QJsonObject> &answer);
    void OnProgress(size_t member, uint8_t progress, const QString &version);
    // Runs the members' steps as the one running request; its end answers the caller once with
    // the answer object.
    void RunRequest(std::vector<ZAVSteps::Step> steps, Reply callback, const std::shared_ptr<QJsonObject> &answer);
    static QJsonObject Failure(int subCode, const QString &message);

    IZAVUpgradeOwner *owner_;
    Member members_[3];
    uint8_t last_progress_ = 0;
    uint64_t done_bytes_ = 0;
    uint64_t total_bytes_ = 0;
    // The running request; a request is refused while it runs.
    std::unique_ptr<ZAVJob> job_;
    // The agents' answers come back through watches on this.
    ZAVLifeToken life_;
};
