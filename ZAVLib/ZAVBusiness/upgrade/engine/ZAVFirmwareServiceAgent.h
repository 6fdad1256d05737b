#pragma once
#include "UpgradeFetchListDeviceInfo.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVSteps.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class IZAVUpgradeOwner;

// The firmware server as the upgrade manager and its refreshers see it: a product's pack list and
// pack configurations, a pack's firmware files, a release note and the newest pack version.
//
// Every request with a callback answers exactly once, on the main thread; on failure the object
// carries "ERROR_TYPE_CODE", "ERROR_SUB_CODE" and, where a step is named, "ERROR_STEP_CODE".
class ZAV_EXPORT ZAVFirmwareServiceAgent : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(bool, const QJsonObject &)>;

    // The owner is not owned and outlives the agent.
    explicit ZAVFirmwareServiceAgent(IZAVUpgradeOwner *owner);
    ~ZAVFirmwareServiceAgent() override;

    virtual void SetServiceUrl(const QString &baseUrl) = 0;
    virtual void GetConfigInfo(const QString &product, Reply callback) = 0;
    virtual void SetFetchListDeviceInfo(const std::shared_ptr<UpgradeFetchListDeviceInfo> &info);
    virtual void GetFirmwareData(const QString &version, Reply callback) = 0;
    // Agents without release notes answer with a failure at once.
    virtual void GetReleaseNote(const int &device, const QString &version, const QString &language,
                                Reply callback);
    virtual void SetOfficialServer(const bool &firmwareChannel);
    virtual QString GetLatestVersion();

    // Removes the unfinished signed-file downloads ("*.sig.cache" files) of the cache folder.
    // A missing folder means nothing to do; a file that cannot be removed stays.
    void ClearSigCacheFiles();

    IZAVUpgradeOwner *Owner() const { return owner_; }
    const QString &Product() const { return product_; }
    const std::shared_ptr<UpgradeFetchListDeviceInfo> &FetchListDeviceInfo() const
    {
        return fetch_list_info_;
    }

    // The firmware cache folder of the owner, created with its parents when missing.
    QString CacheFolder() const;

signals:
    void PushDownloadProgress(uint8_t progress, QString version);

protected:
    // Runs a request's steps as a job kept in slot (a request is refused while its job runs); the
    // end answers callback once with answer, which a failing step's detail replaces. A request
    // whose agent goes first ends unanswered.
    static void RunRequest(QObject *context, std::unique_ptr<ZAVJob> &slot, std::vector<ZAVSteps::Step> steps,
                           Reply callback, std::shared_ptr<QJsonObject> answer = nullptr);

    // The release note of version in a release-note reply of the firmware server: the first entry
    // of that version, in language where the note is given per language; empty when none is.
    static QString PickReleaseNote(const QJsonObject &reply, const QString &version, const QString &language);

    IZAVUpgradeOwner *owner_;
    QString product_;
    uint8_t download_progress_ = 0;
    std::shared_ptr<UpgradeFetchListDeviceInfo> fetch_list_info_;
};
