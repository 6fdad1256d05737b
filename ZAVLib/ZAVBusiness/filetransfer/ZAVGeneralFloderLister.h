#pragma once
#include "MODULE_ID.h"
#include "ZAVCommonLogModule.h"
#include "ZAVExport.h"
#include "ZAVGeneralFileDownloader.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class ZAVCmdIo;
class ZAVGeneralCommandSet;
struct tagDEVICE_ATTRIBUTE;

using ZAVCommonLogModuleList = QList<ZAVCommonLogModule>;

// Lists one folder of a device module: the file-list request makes the device write the listing
// into a JSON file of its own and name it; the lister downloads that file with its own
// downloader, turns its "target_path_list" into entries and ends with one LsFinish per listing.
// A listing is a job of three steps (the request, the download of the listing file, its reading)
// whose one end is the LsFinish. Runs on its owner's thread; one listing at a time.
class ZAV_EXPORT ZAVGeneralFloderLister : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRequestTries = 5;
    static constexpr int kRequestTimeoutMs = 5000;

    ZAVGeneralFloderLister(MODULE_ID sender, std::shared_ptr<ZAVCmdIo> link, QObject *parent = nullptr);
    // For a connected device: its link, and its product's download window.
    explicit ZAVGeneralFloderLister(const tagDEVICE_ATTRIBUTE &attribute, QObject *parent = nullptr);
    ~ZAVGeneralFloderLister() override;

    bool Ls(const QString &remoteFolder, const QString &localFolder, const MODULE_ID &endpoint, uint8_t v3Flag);
    bool LsModule(const ZAVCommonLogModule &module, uint8_t v3Flag);
    // The entries of the last listing; the lister lets go of them (a second call gives null).
    std::shared_ptr<ZAVCommonLogModuleList> GetLsResult();

    // The lister's own folder for listing files.
    static QString OwnFolder();

signals:
    void LsFinish(bool ok, const QString &text);

private:
    // How a listing ends; decided by the step that ends it (later steps then pass).
    struct Outcome
    {
        bool decided = false;
        bool ok = true;
        QString text;
        QString error;
        QString localPath; // the downloaded listing file
    };
    void RequestList(const std::shared_ptr<Outcome> &out, const ZAVSteps::Next &next);
    void DownloadList(const std::shared_ptr<Outcome> &out, const ZAVSteps::Next &next);
    void OnConfigFileDownFinish(GENERAL_DOWNLOAD_ERR code, const QString &localPath, const std::shared_ptr<Outcome> &out,
                                const ZAVSteps::Next &next);
    void ParseConfigFile(const QString &localPath, Outcome &out);
    void KeepInvalidCopy(const QString &localPath);
    void Finish(bool ok, const QString &text, const QString &error);

    MODULE_ID m_sender;
    std::shared_ptr<ZAVCmdIo> m_link;
    std::shared_ptr<ZAVGeneralCommandSet> m_command;
    std::shared_ptr<ZAVGeneralFileDownloader> m_downloader;
    ZAVLifeToken m_life;
    // The listing under way (or the last one); its download answers through the step it holds.
    std::unique_ptr<ZAVJob> m_job;
    std::function<void(GENERAL_DOWNLOAD_ERR, const QString &)> m_downloaded;
    QString m_ownFolder;
    QString m_remoteFolder;
    QString m_localFolder;
    QString m_listPath;
    MODULE_ID m_receiver;
    ZAVCommonLogModule m_module;
    std::shared_ptr<ZAVCommonLogModuleList> m_result;
};
