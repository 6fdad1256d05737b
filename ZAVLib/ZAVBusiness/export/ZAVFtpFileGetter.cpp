#include "ZAVFtpFileGetter.h"
#include "ZAVFtpClient.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVPartialFile.h"
#include "ZAVSafePath.h"

#include <QIODevice>

#include <algorithm>

namespace {

QJsonObject FtpError(int subCode)
{
    return QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 5}, {QStringLiteral("ERROR_SUB_CODE"), subCode}};
}

// A listed name is a name inside its folder; one that is not ("..", a path, NUL) would lead the
// callers that turn remote paths into local ones out of their folder, so it is dropped.
bool IsPlainListedName(const tagFTP_LIST_ENTRY &info)
{
    QString name = info.name;
    if (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    if (IsSafePathComponent(name))
        return true;
    ZAV_LOG(Warning) << "listing entry refused (not a plain name): " << name.toStdString();
    return false;
}

tagFTP_FILE_INFO EntryFromListing(const tagFTP_LIST_ENTRY &info)
{
    tagFTP_FILE_INFO entry;
    entry.name = info.name;
    if (entry.name.endsWith(QLatin1Char('/')))
        entry.name.chop(1);
    if (info.is_symlink)
        entry.link_name = info.link_target;
    entry.size = info.is_file ? info.size : 0;
    entry.modify_time = uint32_t(std::max<qint64>(0, info.modified.toSecsSinceEpoch()));
    entry.type = info.is_dir ? tagFTP_FILE_INFO::Folder : tagFTP_FILE_INFO::File;
    if (info.is_symlink)
        entry.type = tagFTP_FILE_INFO::SymLink;
    return entry;
}

using ListedKey = QPair<QString, int>;

// Slots are called through a copy: a callback may start the next operation, which replaces the
// slot it is running from.
template <typename F, typename... Args>
void CallSlot(F slot, Args &&...args)
{
    slot(std::forward<Args>(args)...);
}

} // namespace

// The folders of a walk that are still to be listed, shared by its steps.
struct ZAVFtpFileGetter::FolderWalk
{
    std::deque<std::pair<QString, tagFTP_FILE_INFO>> pending;
    EntryCb onEntry;
    ResultCb done;
};

ZAVFtpFileGetter::ZAVFtpFileGetter(QObject *parent)
    : QObject(parent),
      m_client(new ZAVFtpClient(this)),
      m_retryTimer(this),
      m_connectGuard(this),
      m_putWatchdog(this),
      m_stallGuard(this)
{
    m_url.setScheme(QStringLiteral("ftp"));
    m_url.setHost(QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("ftp_default_host"))));
    m_url.setUserName(QString());
    m_url.setPassword(QString());
    m_url.setPort(21);
    connect(m_client, &ZAVFtpClient::commandFinished, this, &ZAVFtpFileGetter::OnFtpCommandFinished);
    connect(m_client, &ZAVFtpClient::listInfo, this, &ZAVFtpFileGetter::OnListInfo);
    connect(m_client, &ZAVFtpClient::rawCommandReply, this, &ZAVFtpFileGetter::OnRawCommandReply);
    connect(m_client, &ZAVFtpClient::dataTransferProgress, this, &ZAVFtpFileGetter::OnDataTransferProgress);
    connect(m_client, &ZAVFtpClient::readyRead, this, [this] {
        ArmStallGuard();
        if (m_readyReadHandler) {
            auto handler = m_readyReadHandler;
            handler();
        }
    });
    connect(m_client, &ZAVFtpClient::commandStarted, this, [this](int) {
        m_progressMark = -1;
        ArmStallGuard();
    });
}

ZAVFtpFileGetter::~ZAVFtpFileGetter()
{
    m_life.Revoke();
    // The worker stops before the file it may be writing goes away.
    delete m_client;
    m_client = nullptr;
}

void ZAVFtpFileGetter::SetHost(const QString &host)
{
    m_url.setHost(host, QUrl::DecodedMode);
}

void ZAVFtpFileGetter::SetPort(int port)
{
    m_url.setPort(port);
}

void ZAVFtpFileGetter::SetUserAndPassword(const QString &user, const QString &password)
{
    m_url.setUserName(user, QUrl::DecodedMode);
    m_url.setPassword(password, QUrl::DecodedMode);
}

void ZAVFtpFileGetter::SetPutTimeout(int ms)
{
    m_putTimeoutMs = ms;
}

void ZAVFtpFileGetter::SetAbortPutOnTimeout(bool abort)
{
    m_abortPutOnTimeout = abort;
}

void ZAVFtpFileGetter::SetStallTimeout(int ms)
{
    m_stallTimeoutMs = ms;
}

void ZAVFtpFileGetter::ArmStallGuard()
{
    // Connection and login have their own guard; everything else must show progress in time.
    if (m_stage != ConnectStage::Idle)
        return;
    const ZAVLifeWatch watch = m_life.Watch();
    m_stallGuard.Start(m_stallTimeoutMs, [this, watch] {
        if (watch)
            OnStall();
    });
}

void ZAVFtpFileGetter::OnStall()
{
    ZAV_LOG(Warning) << "ftp command made no progress for " << m_stallTimeoutMs << " ms, host " << m_url.host().toStdString()
                     << ": ended";
    m_client->AbortCurrent();
}

void ZAVFtpFileGetter::AbortCurrent()
{
    m_stallGuard.Stop();
    m_client->AbortCurrent();
}

void ZAVFtpFileGetter::ConnectFtp(ResultCb cb)
{
    ZAV_LOG(Debug) << "call ftp connect";
    auto answered = std::make_shared<bool>(false);
    const ZAVLifeWatch watch = m_life.Watch();
    m_connectCb = [this, watch, answered, cb](bool ok, QJsonObject error) {
        if (*answered) {
            ZAV_LOG(Debug) << "call a called ftp connect cb";
            return;
        }
        *answered = true;
        m_connectGuard.Stop();
        ZAVTimerService::Instance().Schedule(10, this, watch, [cb, ok, error] {
            if (cb)
                cb(ok, error);
        });
    };
    // Each connection counts its own attempts.
    m_retries = 0;
    m_stage = ConnectStage::Connecting;
    m_stallGuard.Stop();
    m_client->Connect(m_url.host(), m_url.port(21), m_url.userName(), m_url.password(), ZAVFtpClient::ConnectToHost);
    m_connectGuard.Start(kConnectGuardMs, [this, watch, answered, cb] {
        if (!watch || *answered)
            return;
        *answered = true;
        ZAV_LOG(Warning) << "ftp connect to " << m_url.host().toStdString() << " not done within " << kConnectGuardMs
                         << " ms";
        // Nothing of the attempt is wanted any more: stop it so later commands are not held up.
        m_retryTimer.Stop();
        m_stage = ConnectStage::Idle;
        m_client->AbortCurrent();
        if (cb)
            cb(false, FtpError(0));
    });
}

void ZAVFtpFileGetter::RetryLater(bool login)
{
    const ZAVLifeWatch watch = m_life.Watch();
    m_retryTimer.Start(kRetryDelayMs, [this, watch, login] {
        if (!watch || m_stage == ConnectStage::Idle)
            return;
        m_client->Connect(m_url.host(), m_url.port(21), m_url.userName(), m_url.password(),
                                login ? ZAVFtpClient::Login : ZAVFtpClient::ConnectToHost);
    });
}

void ZAVFtpFileGetter::FinishConnect(bool ok, const QJsonObject &error)
{
    m_stage = ConnectStage::Idle;
    if (m_connectCb)
        CallSlot(m_connectCb, ok, error);
}

void ZAVFtpFileGetter::CloseFtp(CloseCb cb)
{
    m_closeCb = std::move(cb);
    if (m_client->CurrentState() == ZAVFtpClient::Unconnected && !m_loggedIn) {
        if (m_closeCb)
            CallSlot(m_closeCb);
        return;
    }
    ZAV_LOG(Debug) << "call the CloseFtp";
    m_loggedIn = false;
    m_client->CloseConnection();
}

void ZAVFtpFileGetter::OnFtpCommandFinished(int /*id*/, bool error)
{
    const ZAVFtpClient::Command command = m_client->CurrentCommand();
    if (error) {
        ZAV_LOG(Debug) << "[OnFtpCommandFinished] cmd = " << int(command) << ", error = "
                       << m_client->ErrorText().toStdString() << "  bool error= " << int(error);
    }
    m_stallGuard.Stop();
    switch (command) {
    case ZAVFtpClient::ConnectToHost:
    case ZAVFtpClient::Login: {
        if (m_stage == ConnectStage::Idle)
            break; // an attempt the guard has already given up on
        const bool loginStage = command == ZAVFtpClient::Login;
        if (!error) {
            m_retries = 0;
            m_loggedIn = true;
            FinishConnect(true, QJsonObject());
        } else if (!loginStage && !m_client->LoginRefused()) {
            if (m_retries < kMaxRetries) {
                ++m_retries;
                RetryLater(false);
            } else {
                FinishConnect(false, FtpError(3));
            }
        } else {
            // The connection itself worked: the count starts again for the login.
            if (!loginStage)
                m_retries = 0;
            m_stage = ConnectStage::LoggingIn;
            if (m_retries < kMaxRetries) {
                ++m_retries;
                RetryLater(true);
            } else {
                ZAV_LOG(Error) << "login error";
                m_retries = 0;
                FinishConnect(false, FtpError(4));
            }
        }
        break;
    }
    case ZAVFtpClient::Close:
        if (m_listing)
            m_listing = false;
        else if (m_closeCb)
            CallSlot(m_closeCb);
        break;
    case ZAVFtpClient::List:
        if (!m_listing) {
            if (m_closeCb)
                CallSlot(m_closeCb);
            break;
        }
        m_listing = false;
        if (m_listTarget) {
            std::stable_sort(m_listTarget->begin(), m_listTarget->end(),
                             [](const tagFTP_FILE_INFO &a, const tagFTP_FILE_INFO &b) {
                                 return a.modify_time > b.modify_time;
                             });
        }
        if (m_listCb)
            CallSlot(m_listCb, !error, error ? FtpError(6) : QJsonObject());
        break;
    case ZAVFtpClient::Cd:
        if (!m_listing) {
            if (m_closeCb)
                CallSlot(m_closeCb);
            break;
        }
        if (!error) {
            m_client->ListFolder();
        } else {
            m_listing = false;
            if (m_listCb)
                CallSlot(m_listCb, false, FtpError(7));
        }
        break;
    case ZAVFtpClient::Get: {
        // Done with the local file either way: closed before the caller hears of the end (and
        // before a next download, started from the callback, makes its own).
        const std::unique_ptr<ZAVPartialFile> download = std::move(m_download);
        if (!error) {
            if (download && !download->Commit()) {
                ZAV_LOG(Warning) << "the downloaded file could not be put under its name "
                                 << download->Target().toStdString();
                if (m_getCb)
                    CallSlot(m_getCb, false, -1, FtpError(2));
                break;
            }
            if (m_getCb)
                CallSlot(m_getCb, true, -1, QJsonObject());
        } else {
            ZAV_LOG(Error) << "[OnFtpCommandFinished] Get error";
            if (m_getCb)
                CallSlot(m_getCb, false, -1, FtpError(8));
        }
        break;
    }
    case ZAVFtpClient::Put:
        // The server has answered for the whole file: only now is it all there.
        if (!error && m_putTotalKnown && m_putActive && m_putCb)
            CallSlot(m_putCb, false, 100, QJsonObject());
        if (m_putCb)
            CallSlot(m_putCb, !error, -1, FtpError(9));
        break;
    case ZAVFtpClient::RawCommand:
        // A command the server never saw has no reply to pass on: its refusal is the answer.
        if (error && m_client->Refused() && m_rawCb)
            CallSlot(m_rawCb, false, QJsonObject());
        break;
    default:
        break;
    }
}

void ZAVFtpFileGetter::OnListInfo(const tagFTP_LIST_ENTRY &info)
{
    if (m_entryHandler) {
        auto handler = m_entryHandler;
        handler(info);
        return;
    }
    if (!m_listTarget || !IsPlainListedName(info))
        return;
    const tagFTP_FILE_INFO entry = EntryFromListing(info);
    // A set of what is listed already: a folder of a hundred thousand entries is checked in
    // linear time.
    const ListedKey key(entry.name, entry.type);
    if (m_listSeen.contains(key))
        return;
    m_listSeen.insert(key);
    m_listTarget->push_back(entry);
}

void ZAVFtpFileGetter::OnRawCommandReply(int /*code*/, const QString &text)
{
    QString data = text;
    if (data.startsWith(QLatin1Char('"')))
        data.remove(0, 1);
    if (data.endsWith(QLatin1Char('"')))
        data.chop(1);
    if (m_rawCb)
        CallSlot(m_rawCb, true, QJsonObject{{QStringLiteral("data"), data}});
}

void ZAVFtpFileGetter::OnDataTransferProgress(qint64 done, qint64 total)
{
    // Only bytes that moved count as life.
    if (done > m_progressMark) {
        m_progressMark = done;
        ArmStallGuard();
    }
    if (m_getCb && !m_putActive && done >= 0)
        CallSlot(m_getCb, false, done, QJsonObject());
    if (m_putCb && m_putActive && total > 0) {
        // Bytes handed to the connection are not yet bytes the server has taken: 100 waits for
        // the server's answer to the whole upload.
        m_putTotalKnown = true;
        CallSlot(m_putCb, false, std::min(99, int(done * 100.0 / double(total))), QJsonObject());
    }
}

void ZAVFtpFileGetter::ListPath(const QString &path, FileList &list, ResultCb cb)
{
    list = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    m_listTarget = list;
    m_listSeen.clear();
    m_entryHandler = nullptr;
    m_listCb = std::move(cb);
    m_listing = true;
    m_client->ChangeFolder(path);
}

void ZAVFtpFileGetter::GetPathInfoRecurring(tagFTP_FILE_INFO &entry, EntryCb onEntry, ResultCb done)
{
    m_listTarget.reset();
    m_listSeen.clear();
    if (entry.type == tagFTP_FILE_INFO::File) {
        // The entry is worked on as a copy; the caller gets the filled-in copy through onEntry.
        auto copy = std::make_shared<tagFTP_FILE_INFO>(entry);
        const QString origin = entry.name;
        const QString baseName = origin.mid(origin.lastIndexOf(QLatin1Char('/')) + 1);
        m_entryHandler = [copy, origin, baseName, onEntry](const tagFTP_LIST_ENTRY &item) {
            QString name = item.name;
            if (name.endsWith(QLatin1Char('/')))
                name.chop(1);
            // Some servers list a file by the path they were asked for.
            if (name != baseName && name != origin) {
                ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: the return name info (" << name.toStdString()
                                                   << ") is different from origin name (" << origin.toStdString() << ")";
                return;
            }
            if (item.is_dir) {
                ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: " << origin.toStdString()
                                                   << " should be a file, but the return info show it is a directory";
                return;
            }
            if (item.is_symlink) {
                copy->type = tagFTP_FILE_INFO::SymLink;
                copy->link_name = item.link_target;
            }
            copy->size = item.size;
            copy->modify_time = uint32_t(std::max<qint64>(0, item.modified.toSecsSinceEpoch()));
            if (onEntry)
                onEntry(*copy);
        };
        m_listCb = [this, origin, done](bool ok, QJsonObject) {
            m_entryHandler = nullptr;
            if (ok)
                ZAV_LOG_AS("FtpFileGetter", Debug) << "list file (" << origin.toStdString() << ") success";
            else
                ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: list file (" << origin.toStdString() << ") return a error";
            if (done)
                done(true, QJsonObject());
        };
        ZAV_LOG_AS("FtpFileGetter", Debug) << "start list file: " << origin.toStdString() << " ";
        m_listing = true;
        m_client->ListFolder(origin);
        return;
    }
    auto walk = std::make_shared<FolderWalk>();
    walk->onEntry = std::move(onEntry);
    walk->done = std::move(done);
    entry.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    ListFolderStep(walk, entry.name, entry);
}

void ZAVFtpFileGetter::GetPathInfo(const QString &path, tagFTP_FILE_INFO &folder, EntryCb onEntry, ResultCb done)
{
    m_listTarget.reset();
    auto walk = std::make_shared<FolderWalk>();
    walk->onEntry = std::move(onEntry);
    walk->done = std::move(done);
    folder.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    ListFolderStep(walk, path, folder);
}

void ZAVFtpFileGetter::ListFolderStep(std::shared_ptr<FolderWalk> walk, QString path, tagFTP_FILE_INFO folder)
{
    if (!folder.children)
        folder.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    auto children = folder.children;
    auto seen = std::make_shared<QSet<ListedKey>>();
    m_entryHandler = [walk, path, children, seen](const tagFTP_LIST_ENTRY &item) {
        if (!IsPlainListedName(item))
            return;
        tagFTP_FILE_INFO entry = EntryFromListing(item);
        if (entry.type == tagFTP_FILE_INFO::Folder)
            entry.name += QLatin1Char('/');
        if (entry.type == tagFTP_FILE_INFO::SymLink) {
            ZAV_LOG_AS("FtpFileGetter", Debug) << "the file (" << (path + entry.name).toStdString()
                                               << ") is a symlink, link_name: " << entry.link_name.toStdString();
            return;
        }
        const ListedKey key(entry.name, entry.type);
        if (seen->contains(key))
            return;
        seen->insert(key);
        ZAV_LOG_AS("FtpFileGetter", Debug) << "get file (" << (path + entry.name).toStdString() << ") info success";
        if (entry.type == tagFTP_FILE_INFO::Folder) {
            entry.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
            ZAV_LOG_AS("FtpFileGetter", Debug) << "the file (" << (path + entry.name).toStdString() << ") is a directory";
            walk->pending.emplace_back(path, entry);
        }
        children->push_back(entry);
        tagFTP_FILE_INFO copy = entry;
        copy.children.reset();
        if (walk->onEntry)
            walk->onEntry(copy);
    };
    const ZAVLifeWatch watch = m_life.Watch();
    m_listCb = [this, watch, walk, path](bool ok, QJsonObject) {
        ZAV_LOG_AS("FtpFileGetter", Debug) << "stop get file info in the path: " << path.toStdString();
        m_entryHandler = nullptr;
        if (ok)
            ZAV_LOG_AS("FtpFileGetter", Debug) << "List path success: " << path.toStdString();
        else
            ZAV_LOG_AS("FtpFileGetter", Debug) << "List path failure: " << path.toStdString();
        if (walk->pending.empty()) {
            ZAV_LOG_AS("FtpFileGetter", Debug) << "Have get all the path info";
            m_listing = false;
            if (walk->done)
                walk->done(true, QJsonObject());
            return;
        }
        auto next = walk->pending.front();
        walk->pending.pop_front();
        ListFolderStep(walk, next.first + next.second.name, next.second);
    };
    ZAV_LOG_AS("FtpFileGetter", Debug) << "Start get file info in the path: " << path.toStdString();
    m_listing = true;
    m_client->ListFolder(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'));
}

void ZAVFtpFileGetter::DownloadFile(const QString &remotePath, DataCb cb)
{
    m_putActive = false;
    m_readyReadHandler = [this, cb] {
        const QByteArray data = m_client->ReadAll();
        if (!data.isEmpty() && cb)
            cb(false, data.size(), data, QJsonObject());
    };
    m_getCb = [this, cb](bool finished, qint64 value, QJsonObject error) {
        if (!finished && value >= 0)
            return;
        // Whatever is still buffered belongs to this file.
        if (m_readyReadHandler)
            m_readyReadHandler();
        m_readyReadHandler = nullptr;
        m_getCb = nullptr;
        if (!cb)
            return;
        if (finished)
            cb(true, 0, QByteArray(), QJsonObject());
        else
            cb(false, -1, QByteArray(), error);
    };
    m_client->GetFile(remotePath, nullptr);
}

void ZAVFtpFileGetter::DownloadFileToLocal(const QString &remotePath, const QString &localPath, GetCb cb)
{
    m_putActive = false;
    m_readyReadHandler = nullptr;
    m_getCb = std::move(cb);
    // Written beside the local name and renamed onto it once the whole file has come: a download
    // that stalls or fails leaves nothing under that name.
    auto download = std::make_unique<ZAVPartialFile>(localPath);
    if (!download->Open()) {
        ZAV_LOG(Warning) << "cannot make the local file " << localPath.toStdString() << ": "
                         << download->Device()->errorString().toStdString();
        if (m_getCb)
            CallSlot(m_getCb, false, -1, FtpError(2));
        return;
    }
    m_download = std::move(download);
    m_client->GetFile(remotePath, m_download->Device());
}

void ZAVFtpFileGetter::DownloadFileRecurring(tagFTP_FILE_INFO entry, BlockCb onData, FileDoneCb onFileDone,
                                             FinishCb onFinish)
{
    if (entry.type == tagFTP_FILE_INFO::File) {
        const QString name = entry.name;
        const qint64 size = entry.size;
        DownloadFile(name, [name, size, onData, onFileDone, onFinish](bool finished, qint64 value, QByteArray data,
                                                                      QJsonObject) {
            if (!finished && value >= 0) {
                if (onData)
                    onData(name, data);
                return;
            }
            if (finished)
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file success: " << name.toStdString();
            else
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file error: " << name.toStdString();
            if (onFileDone)
                onFileDone(finished, name, size);
            if (onFinish)
                onFinish(finished);
        });
        return;
    }
    ZAV_LOG_AS("FtpFileGetter", Debug) << "Start download file in the path: " << entry.name.toStdString();
    DownloadFileInPath(entry.name, entry, 0, std::move(onFinish), std::move(onData), std::move(onFileDone));
}

void ZAVFtpFileGetter::DownloadFileInPath(const QString &path, tagFTP_FILE_INFO folder, size_t position,
                                          FinishCb onFinish, BlockCb onData, FileDoneCb onFileDone)
{
    if (!folder.children || position >= folder.children->size()) {
        ZAV_LOG_AS("FtpFileGetter", Debug) << "get all the file in path: " << folder.name.toStdString() << " finish";
        if (onFinish)
            onFinish(true);
        return;
    }
    const tagFTP_FILE_INFO child = folder.children->at(position);
    const QString childPath = path + child.name;
    const ZAVLifeWatch watch = m_life.Watch();
    auto next = [this, watch, path, folder, position, onFinish, onData, onFileDone] {
        if (watch)
            DownloadFileInPath(path, folder, position + 1, onFinish, onData, onFileDone);
    };
    if (child.type == tagFTP_FILE_INFO::File) {
        const qint64 size = child.size;
        DownloadFile(childPath, [childPath, size, onData, onFileDone, next](bool finished, qint64 value,
                                                                           QByteArray data, QJsonObject) {
            if (!finished && value >= 0) {
                if (onData)
                    onData(childPath, data);
                return;
            }
            if (finished)
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file: " << childPath.toStdString() << " success";
            else
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file: " << childPath.toStdString() << " error";
            if (onFileDone)
                onFileDone(finished, childPath, size);
            next();
        });
        return;
    }
    if (child.type == tagFTP_FILE_INFO::Folder) {
        ZAV_LOG_AS("FtpFileGetter", Debug) << "Start download file in the path: " << childPath.toStdString();
        DownloadFileInPath(childPath, child, 0, [childPath, next](bool ok) {
            if (!ok)
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download path: " << childPath.toStdString() << " error";
            next();
        }, onData, onFileDone);
        return;
    }
    // A link was never walked into; its target may lie anywhere on the device, so it is passed by.
    ZAV_LOG_AS("FtpFileGetter", Debug) << "skip the link " << childPath.toStdString();
    next();
}

void ZAVFtpFileGetter::WrapPutFileCb(PutCb cb)
{
    auto ended = std::make_shared<bool>(false);
    const ZAVLifeWatch watch = m_life.Watch();
    m_watchdogCb = [this, watch, ended, cb] {
        if (!watch || *ended)
            return;
        m_putWatchdog.Stop();
        if (m_abortPutOnTimeout) {
            *ended = true;
            QJsonObject error{{QStringLiteral("ERROR_CODE"), 5}, {QStringLiteral("ERROR_SUB_CODE"), 2}};
            // The upload is given up: the command ends and the connection is dropped.
            m_client->AbortCurrent();
            ZAVTimerService::Instance().Schedule(10, this, watch, [cb, error] {
                if (cb)
                    cb(false, -1, error);
            });
        } else {
            ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: ftp put file time out: " << m_putTimeoutMs;
        }
    };
    auto armWatchdog = [this, watch] {
        m_putWatchdog.StartRepeating(m_putTimeoutMs, [this, watch] {
            if (watch && m_watchdogCb)
                m_watchdogCb();
        });
    };
    m_putCb = [this, watch, ended, cb, armWatchdog](bool ok, int value, QJsonObject object) {
        if (*ended) {
            ZAV_LOG_AS("FirmRegisterUpgrader", Debug) << "put file terminated cb, return";
            return;
        }
        armWatchdog();
        if (ok || value == -1) {
            *ended = true;
            m_putActive = false;
            m_putWatchdog.Stop();
            m_watchdogCb = nullptr;
            ZAVTimerService::Instance().Schedule(10, this, watch, [cb, ok, value, object] {
                if (cb)
                    cb(ok, value, object);
            });
            return;
        }
        if (cb)
            cb(false, value, object);
    };
}

void ZAVFtpFileGetter::PutFile(QIODevice *device, const QString &remoteName, PutCb cb)
{
    WrapPutFileCb(std::move(cb));
    m_putActive = true;
    m_putTotalKnown = false;
    m_client->PutFile(device, remoteName);
    const ZAVLifeWatch watch = m_life.Watch();
    m_putWatchdog.StartRepeating(m_putTimeoutMs, [this, watch] {
        if (watch && m_watchdogCb)
            m_watchdogCb();
    });
}

void ZAVFtpFileGetter::SendRawCommand(const QString &command, ResultCb cb)
{
    m_rawCb = std::move(cb);
    m_client->SendRaw(command);
}
