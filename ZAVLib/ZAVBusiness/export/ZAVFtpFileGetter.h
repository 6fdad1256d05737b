#pragma once
#include "ZAVBackgroundMd5.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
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
// Each operation runs as a job of steps, and each command it queues carries its own routes (its
// listing entries, data, progress, reply and end go to the step that queued it, by the command's
// id), so operations queued behind one another never take each other's answers.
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
    // size: the listed size; md5: the digest of the bytes received, worked out beside the download
    // and perhaps still finishing while the next file comes in (null for a file that failed).
    using FileDoneCb = std::function<void(bool ok, QString path, qint64 size, ZAVPendingMd5 md5)>;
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
    struct ConnectRun;
    // The inactivity guard of a step: fed by each sign of life of the step's commands.
    struct StallGuard
    {
        ZAVSteps::Feed feed;
        void Feed() const
        {
            if (feed)
                feed();
        }
    };
    using Guard = std::shared_ptr<StallGuard>;
    // Where the signals of one queued command go; each may be empty.
    struct Command
    {
        std::function<void(const tagFTP_LIST_ENTRY &)> onEntry;
        std::function<void()> onData;
        std::function<void(qint64 done, qint64 total)> onProgress;
        std::function<void(const QString &text)> onReply;
        std::function<void(bool error)> onEnd;
        Guard guard; // of the step that queued it
    };
    using Outcome = ZAVSteps::Outcome;
    using EndFn = std::function<void(const Outcome &outcome)>;

    // Runs steps as a job of this getter; end hears its outcome once, unless the getter goes first.
    // Returns the job's watch.
    ZAVLifeWatch RunOperation(std::vector<ZAVSteps::Step> steps, EndFn end, ZAVJob::CancelFn onStop = ZAVJob::CancelFn());
    // A step that runs client commands under the inactivity guard: its deadline is fed by each sign
    // of life of its commands, and its expiry ends the running command as failed.
    ZAVSteps::Step GuardedStep(std::function<void(ZAVSteps::Next next, Guard guard)> begin);
    // Routes of a command the client has just queued under id.
    void Track(int id, Command command);
    Command *Running();
    void Attempt(const std::shared_ptr<ConnectRun> &run, const ZAVSteps::Next &next, bool login);
    void OnAttemptEnd(const std::shared_ptr<ConnectRun> &run, const ZAVSteps::Next &next, bool login, bool error);
    // After the delay between attempts; one the guard has given up on is not made.
    void RetryLater(const std::shared_ptr<ConnectRun> &run, const ZAVSteps::Next &next, bool login);
    void ListFolderStep(std::shared_ptr<FolderWalk> walk, ZAVSteps::Next next, QString path, tagFTP_FILE_INFO folder);
    // DownloadFile's work; digest, when given, holds the MD5 of the received bytes by the time cb
    // hears the file's good end.
    void FetchFile(const QString &remotePath, std::shared_ptr<ZAVPendingMd5> digest, DataCb cb);
    void OnStall();

    QUrl m_url;
    ZAVFtpClient *m_client = nullptr;
    std::map<int, Command> m_commands;
    int m_runningId = 0;
    std::map<uint64_t, std::unique_ptr<ZAVJob>> m_jobs;
    uint64_t m_lastJob = 0;
    PutCb m_nextPutCb; // WrapPutFileCb's, for the next upload

    bool m_loggedIn = false;
    int m_putTimeoutMs = kDefaultPutTimeoutMs;
    bool m_abortPutOnTimeout = false;
    int m_stallTimeoutMs = kDefaultStallTimeoutMs;
    qint64 m_progressMark = -1;
    ZAVLifeToken m_life;
};
