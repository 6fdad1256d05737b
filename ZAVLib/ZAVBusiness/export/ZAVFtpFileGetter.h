#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"
#include "tagFTP_FILE_INFO.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>

class QIODevice;
class ZAVFtpClient;
class ZAVPartialFile;

// The FTP client of one device link. Operations are started on the owner's thread, return at
// once and report through their callback, once. Behind it a small client queues FTP commands
// (each with an id, finished once and in order) and runs them with libcurl on a worker thread;
// the connection stays open between commands.
//
// Guard times run on ZAVClock: the 180 s guard of a connection and login, the 2 s wait before a
// retry, the upload watchdog (inactivity), and an inactivity guard over every other command, so a
// server that stalls ends the command with its failure instead of holding the queue for ever.
//
// Failures are objects {"ERROR_TYPE_CODE": 5, "ERROR_SUB_CODE": n}: 0 connect guard, 2 local file
// (and the upload watchdog, under "ERROR_CODE"), 3 connection, 4 login, 6 listing, 7 folder
// change, 8 download, 9 upload end (with both outcomes).
class ZAV_EXPORT ZAVFtpFileGetter : public QObject
{
    Q_OBJECT
public:
    using FileList = std::shared_ptr<std::deque<tagFTP_FILE_INFO>>;
    using ResultCb = std::function<void(bool ok, QJsonObject error)>;
    using CloseCb = std::function<void()>;
    using GetCb = std::function<void(bool finished, qint64 value, QJsonObject error)>;
    using DataCb = std::function<void(bool finished, qint64 value, QByteArray data, QJsonObject error)>;
    using PutCb = std::function<void(bool ok, int value, QJsonObject error)>;
    using EntryCb = std::function<void(tagFTP_FILE_INFO entry)>;
    using BlockCb = std::function<void(QString path, QByteArray block)>;
    using FileDoneCb = std::function<void(bool ok, QString path, qint64 size)>;
    using FinishCb = std::function<void(bool ok)>;

    static constexpr int kConnectGuardMs = 180000;
    static constexpr int kRetryDelayMs = 2000;
    static constexpr int kMaxRetries = 5;
    static constexpr int kDefaultPutTimeoutMs = 10000;
    static constexpr int kDefaultStallTimeoutMs = 180000;

    explicit ZAVFtpFileGetter(QObject *parent = nullptr);
    ~ZAVFtpFileGetter() override;

    // The default host is the setting "ftp_default_host"; the port starts at 21, user and
    // password empty. Owners set what they need before connecting.
    void SetHost(const QString &host);
    void SetPort(int port);
    void SetUserAndPassword(const QString &user, const QString &password);
    void SetPutTimeout(int ms);
    void SetAbortPutOnTimeout(bool abort);
    // Inactivity guard of listings, folder changes, downloads, raw commands and uploads.
    void SetStallTimeout(int ms);
    QString Host() const { return m_url.host(); }
    int Port() const { return m_url.port(21); }

    void ConnectFtp(ResultCb cb);
    void CloseFtp(CloseCb cb);
    void ListPath(const QString &path, FileList &list, ResultCb cb);
    // A file entry gets its details; a folder entry (name ending in "/") its whole tree, breadth
    // first. The entry's children list is created before the call returns and filled as the walk
    // goes on; the entry callback gets a copy of every entry found.
    void GetPathInfoRecurring(tagFTP_FILE_INFO &entry, EntryCb onEntry, ResultCb done);
    void GetPathInfo(const QString &path, tagFTP_FILE_INFO &folder, EntryCb onEntry, ResultCb done);
    void DownloadFile(const QString &remotePath, DataCb cb);
    void DownloadFileToLocal(const QString &remotePath, const QString &localPath, GetCb cb);
    void DownloadFileRecurring(tagFTP_FILE_INFO entry, BlockCb onData, FileDoneCb onFileDone, FinishCb onFinish);
    void DownloadFileInPath(const QString &path, tagFTP_FILE_INFO folder, size_t position, FinishCb onFinish,
                            BlockCb onData, FileDoneCb onFileDone);
    // The device is read on the client's worker thread until the callback's end: the caller leaves
    // it alone (and alive) until then.
    void PutFile(QIODevice *device, const QString &remoteName, PutCb cb);
    void WrapPutFileCb(PutCb cb);
    void SendRawCommand(const QString &command, ResultCb cb);
    // Ends the running command as failed at once, as its inactivity guard would (an export that
    // is stopped does not wait for a stalled transfer); its callback gets the failure.
    void AbortCurrent();

public slots:
    void OnFtpCommandFinished(int id, bool error);
    void OnListInfo(const tagFTP_LIST_ENTRY &info);
    void OnRawCommandReply(int code, const QString &text);
    void OnDataTransferProgress(qint64 done, qint64 total);

private:
    struct FolderWalk;
    void RetryLater(bool login);
    void FinishConnect(bool ok, const QJsonObject &error);
    void ListFolderStep(std::shared_ptr<FolderWalk> walk, QString path, tagFTP_FILE_INFO folder);
    void OnClientEvent();
    void ArmStallGuard();
    void OnStall();

    QUrl m_url;
    ZAVFtpClient *m_client = nullptr;
    bool m_listing = false;
    // The download into a local file: written beside the local name, renamed onto it once whole.
    std::unique_ptr<ZAVPartialFile> m_download;
    FileList m_listTarget;
    QSet<QPair<QString, int>> m_listSeen; // names and types already in m_listTarget

    ResultCb m_connectCb;
    CloseCb m_closeCb;
    ResultCb m_listCb;
    ResultCb m_rawCb;
    GetCb m_getCb;
    PutCb m_putCb;
    std::function<void()> m_watchdogCb;
    // Per listing or download step: entries and blocks go to the step that asked for them.
    std::function<void(const tagFTP_LIST_ENTRY &)> m_entryHandler;
    std::function<void()> m_readyReadHandler;

    int m_retries = 0;
    bool m_loggedIn = false;
    enum class ConnectStage { Idle, Connecting, LoggingIn } m_stage = ConnectStage::Idle;
    ZAVTimer m_retryTimer;
    ZAVTimer m_connectGuard;
    ZAVTimer m_putWatchdog;
    ZAVTimer m_stallGuard;
    int m_putTimeoutMs = kDefaultPutTimeoutMs;
    bool m_abortPutOnTimeout = false;
    bool m_putActive = false; // progress belongs to an upload, not to a download
    bool m_putTotalKnown = false; // percentages were reported: the end reports 100
    int m_stallTimeoutMs = kDefaultStallTimeoutMs;
    qint64 m_progressMark = -1;
    ZAVLifeToken m_life;
};
