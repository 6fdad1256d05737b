#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVGeneralFileDownloader.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ZAVCmdIo;
class ZAVGeneralCommandSet;
struct tagDEVICE_ATTRIBUTE;
// The log entries of a device's log configuration; the fetcher hands them on unread.
class ZAVCommonLogInfoList;

// What the fetcher needs of the log configuration's parser.
class ZAV_EXPORT ZAVLogConfigReader
{
public:
    virtual ~ZAVLogConfigReader() = default;
    // The entries of the configuration file at path; an empty list when it holds none.
    virtual std::shared_ptr<ZAVCommonLogInfoList> FromConfigFile(const QString &path) = 0;
    virtual std::shared_ptr<ZAVCommonLogInfoList> NewList() = 0;
    virtual bool IsEmpty(const ZAVCommonLogInfoList &list) = 0;
};

// Learns which logs a device holds: the log-export start tells where the device keeps its log
// configuration file, the fetcher downloads it with its own downloader and has it parsed.
// The result callback runs once per fetch: (true, list) with at least one entry; (false, empty
// list) when the device has no configuration or it holds no entry; (false, null) on any other
// failure. A fetch is a job of three steps (the log-export start, the download of the file, its
// reading) whose end is that one call; a fetch asked while one runs is refused with (false, null)
// and false. Runs on its owner's thread.
class ZAV_EXPORT ZAVGeneralFileListFetcher : public QObject
{
    Q_OBJECT
public:
    using ResultCallback = std::function<void(bool ok, std::shared_ptr<ZAVCommonLogInfoList> list)>;
    static constexpr int kStartTries = 10;
    static constexpr int kStartTimeoutMs = 2000;

    ZAVGeneralFileListFetcher(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link,
                              std::shared_ptr<ZAVLogConfigReader> reader, QObject *parent = nullptr);
    // For a connected device: its link, the module that answers log exports, and its product's
    // download window.
    ZAVGeneralFileListFetcher(const tagDEVICE_ATTRIBUTE &attribute, std::shared_ptr<ZAVLogConfigReader> reader,
                              QObject *parent = nullptr);
    ~ZAVGeneralFileListFetcher() override;

    void SetReceiver(const MODULE_ID &receiver);
    bool GetConfigFilePath(ResultCallback callback);

    static QString LocalFolder();

private:
    // What a fetch found: the device's path of the file, the local copy, the result.
    struct Fetch
    {
        QString remotePath;
        QString localPath;
        bool ok = false;
        std::shared_ptr<ZAVCommonLogInfoList> list;
    };
    void StartExport(const std::shared_ptr<Fetch> &fetch, const ZAVSteps::Next &next);
    void DownloadConfig(const std::shared_ptr<Fetch> &fetch, const ZAVSteps::Next &next);

    MODULE_ID m_sender;
    MODULE_ID m_receiver;
    std::shared_ptr<ZAVCmdIo> m_link;
    std::shared_ptr<ZAVLogConfigReader> m_reader;
    std::shared_ptr<ZAVGeneralCommandSet> m_command;
    std::shared_ptr<ZAVGeneralFileDownloader> m_downloader;
    ZAVLifeToken m_life;
    QString m_folder;
    // The fetch under way (or the last one); its download answers through the step it holds.
    std::unique_ptr<ZAVJob> m_job;
    std::function<void(GENERAL_DOWNLOAD_ERR, const QString &)> m_downloaded;
};
