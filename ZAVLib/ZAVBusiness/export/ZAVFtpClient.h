#pragma once
#include "ZAVBackgroundMd5.h"
#include "ZAVExport.h"
#include "tagFTP_FILE_INFO.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QString>

#include <memory>

class QIODevice;

// A command-queue FTP client: every call queues one command and returns its id; the commands run
// one after the other on a worker thread with libcurl (one connection, kept open between them)
// and each ends with exactly one commandFinished, in queue order. Listing entries, received
// data and transfer progress arrive before their command's end. All signals are delivered on
// the thread that created the client.
//
// Connect and login run as one exchange on the wire; the command kind tells which of the two
// the caller asked for, and a refused login is told apart from a failed connection.
class ZAV_EXPORT ZAVFtpClient : public QObject
{
    Q_OBJECT
public:
    enum Command { None, ConnectToHost, Login, Close, List, Cd, Get, Put, RawCommand };
    enum State { Unconnected, LoggedIn };

    explicit ZAVFtpClient(QObject *parent = nullptr);
    // Stops the running command and the worker; nothing is delivered afterwards.
    ~ZAVFtpClient() override;

    // Names, paths and commands that hold a NUL or a line break are refused: their command ends
    // failed without reaching the server (Refused() tells), and a raw command gets no reply.
    // An empty user logs in as "anonymous" ("anonymous@" when the password is empty too).
    int Connect(const QString &host, int port, const QString &user, const QString &password,
                      Command kind = ConnectToHost);
    int CloseConnection();
    int ChangeFolder(const QString &path);
    // A folder path (ending in "/", or empty for the current folder) is listed whole; a path
    // naming a file lists that one entry.
    int ListFolder(const QString &path = QString());
    // Into target when given (written on the worker thread), else readable with ReadAll. With
    // digest, the MD5 of the bytes received is worked out on the worker as they arrive (Digest).
    int GetFile(const QString &path, QIODevice *target, bool digest = false);
    // device is read on the worker thread until the command has finished.
    int PutFile(QIODevice *device, const QString &remoteName);
    int SendRaw(const QString &command);

    // Ends the running command as failed (an inactivity guard's expiry).
    void AbortCurrent();

    State CurrentState() const { return m_state; }
    Command CurrentCommand() const { return m_current; }
    QString ErrorText() const { return m_errorText; }
    // True when the command that just failed failed at the login (USER/PASS refused).
    bool LoginRefused() const { return m_loginRefused; }
    // True when the command that just ended was refused before it reached the server.
    bool Refused() const { return m_refused; }
    // The MD5 of what the Get that just ended received, when it succeeded and was asked for its
    // digest (its Value may wait for the last bytes to be hashed); null otherwise.
    ZAVPendingMd5 Digest() const { return m_digest; }
    QByteArray ReadAll();
    // The same bytes in the blocks they came in, none copied.
    QByteArrayList ReadBlocks();

signals:
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void listInfo(const tagFTP_LIST_ENTRY &entry);
    void readyRead();
    void dataTransferProgress(qint64 done, qint64 total);
    void rawCommandReply(int code, const QString &text);

private:
    struct Job;
    struct Result;
    class Worker;
    // text: what of the command goes on the wire, checked before the command is queued.
    int Queue(std::unique_ptr<Job> job, const QString &text = QString());
    void Deliver(const std::shared_ptr<Result> &result);
    QByteArray FolderUrl(const QString &path) const;
    QByteArray FileUrl(const QString &path) const;

    QString m_host;
    int m_port = 21;
    QString m_cwd;
    int m_nextId = 1;
    State m_state = Unconnected;
    Command m_current = None;
    QString m_errorText;
    bool m_loginRefused = false;
    bool m_refused = false;
    ZAVPendingMd5 m_digest;
    std::unique_ptr<Worker> m_worker;
};
