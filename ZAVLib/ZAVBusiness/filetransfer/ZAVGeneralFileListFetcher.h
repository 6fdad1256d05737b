#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVGeneralFileDownloader.h"
#include "ZAVLifeToken.h"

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
// failure. Runs on its owner's thread.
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
    void StartExport();
    void OnConfigFileDownFinish(GENERAL_DOWNLOAD_ERR code, const QString &localPath);
    void Report(bool ok, std::shared_ptr<ZAVCommonLogInfoList> list);

    MODULE_ID m_sender;
    MODULE_ID m_receiver;
    std::shared_ptr<ZAVCmdIo> m_link;
    std::shared_ptr<ZAVLogConfigReader> m_reader;
    std::shared_ptr<ZAVGeneralCommandSet> m_command;
    std::shared_ptr<ZAVGeneralFileDownloader> m_downloader;
    ZAVLifeToken m_life;
    QString m_folder;
    ResultCallback m_callback;
};
