#include "ZAVFtpClient.h"
#include "ZAVBackgroundMd5.h"
#include "ZAVClock.h"

#include <QDateTime>
#include <QIODevice>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A listing larger than this is not a folder of a device but a server feeding us junk.
constexpr qint64 kMaxListingBytes = 32 * 1024 * 1024;
constexpr int kMaxReplyLines = 256;
// Progress goes to the owner's thread at most this often (and at the end of a transfer).
constexpr auto kProgressInterval = std::chrono::milliseconds(25);
// The longest wait for a socket between two turns of libcurl (a stop or an abort is seen then).
constexpr long kIdleWaitMs = 100;
// Bytes of a download handed to its digest, and of one to memory to its owner, at a time (less
// while the owner waits for bytes).
constexpr int kHashChunk = 256 * 1024;

struct CurlGlobal
{
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

QByteArray EncodePath(const QString &path)
{
    return QUrl::toPercentEncoding(path, "/");
}

// A command line ends at a line break and a C string at a NUL: a name or command holding either
// would reach the server cut short, or as two commands.
bool FitsOneCommandLine(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() == 0 || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            return false;
    }
    return true;
}

} // namespace

struct ZAVFtpClient::Job
{
    int id = 0;
    Command kind = None;
    QByteArray url;
    QByteArray customRequest;
    QByteArray postQuote;
    QByteArray user;
    QByteArray password;
    bool noBody = false;
    bool fresh = false;
    bool listing = false;
    bool toMemory = false;
    bool digest = false;
    QIODevice *target = nullptr;
    QIODevice *upload = nullptr;
    QString cwdOnSuccess;
    QString refusal; // set: the command fails without reaching the server
};

struct ZAVFtpClient::Result
{
    int id = 0;
    Command kind = None;
    bool ok = false;
    bool loginRefused = false;
    bool refused = false;
    QString errorText;
    QByteArray listing;
    QList<QByteArray> replies;
    QString cwdOnSuccess;
    QString user; // the credentials that logged in, kept for the commands that follow
    ZAVPendingMd5 digest;
};

class ZAVFtpClient::Worker
{
public:
    explicit Worker(ZAVFtpClient *owner) : m_owner(owner)
    {
        static CurlGlobal global;
        m_thread = std::thread([this] { Run(); });
    }

    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
            m_queue.clear();
        }
        m_cv.notify_all();
        ShutdownSockets();
        m_thread.join();
    }

    void Push(std::unique_ptr<Job> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_queue.push_back(std::move(job));
        }
        m_cv.notify_all();
    }

    // The running command fails at once: its sockets are shut, so libcurl sees the connection
    // end wherever it is waiting (connect, a reply, data).
    void Abort()
    {
        m_abortId.store(m_runningId.load());
        ShutdownSockets();
    }

    QByteArrayList TakeData()
    {
        std::lock_guard<std::mutex> lock(m_dataLock);
        QByteArrayList out;
        out.swap(m_data);
        m_readyPending = false;
        return out;
    }

private:
    void ShutdownSockets()
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        for (const curl_socket_t fd : m_sockets)
            ::shutdown(fd, SHUT_RDWR);
    }

    void Post(std::function<void(ZAVFtpClient *)> fn)
    {
        ZAVFtpClient *owner = m_owner;
        QMetaObject::invokeMethod(owner, [owner, fn = std::move(fn)]() { fn(owner); }, Qt::QueuedConnection);
    }

    void Run()
    {
        m_multi = curl_multi_init();
        m_easy = curl_easy_init();
        for (;;) {
            std::unique_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_stop)
                    break;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_runningId.store(job->id);
            auto result = std::make_shared<Result>();
            result->id = job->id;
            result->kind = job->kind;
            result->cwdOnSuccess = job->cwdOnSuccess;
            const int id = job->id;
            Post([id](ZAVFtpClient *owner) { emit owner->commandStarted(id); });
            if (!job->refusal.isEmpty()) {
                result->refused = true;
                result->loginRefused = job->kind == ConnectToHost || job->kind == Login;
                result->errorText = job->refusal;
            } else if (job->kind == Close) {
                RunClose(*result);
            } else {
                RunTransfer(*job, *result);
            }
            m_runningId.store(0);
            if (m_stop)
                break;
            Post([result](ZAVFtpClient *owner) { owner->Deliver(result); });
        }
        curl_easy_cleanup(m_easy);
        curl_multi_cleanup(m_multi);
    }

    void RunClose(Result &result)
    {
        // Dropping the handles closes the connection (QUIT when the server still listens).
        curl_multi_cleanup(m_multi);
        curl_easy_cleanup(m_easy);
        m_multi = curl_multi_init();
        m_easy = curl_easy_init();
        m_user.clear();
        m_password.clear();
        result.ok = true;
    }

    static size_t OnWrite(char *data, size_t size, size_t count, void *self)
    {
        return static_cast<Worker *>(self)->Write(data, size * count);
    }
    static size_t OnRead(char *data, size_t size, size_t count, void *self)
    {
        return static_cast<Worker *>(self)->Read(data, size * count);
    }
    static size_t OnHeader(char *data, size_t size, size_t count, void *self)
    {
        auto *worker = static_cast<Worker *>(self);
        if (worker->m_result->replies.size() < kMaxReplyLines)
            worker->m_result->replies.append(QByteArray(data, int(size * count)).trimmed());
        return size * count;
    }
    static int OnProgress(void *self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow)
    {
        auto *worker = static_cast<Worker *>(self);
        if (worker->m_abortId.load() == worker->m_job->id || worker->m_stop)
            return 1;
        const bool upload = worker->m_job->upload != nullptr;
        worker->Progress(upload ? ulNow : dlNow, upload ? ulTotal : dlTotal, false);
        return 0;
    }
    static curl_socket_t OnOpenSocket(void *self, curlsocktype, struct curl_sockaddr *address)
    {
        auto *worker = static_cast<Worker *>(self);
        const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
        if (fd != CURL_SOCKET_BAD) {
            std::lock_guard<std::mutex> lock(worker->m_socketLock);
            worker->m_sockets.insert(fd);
        }
        return fd;
    }
    static int OnCloseSocket(void *self, curl_socket_t fd)
    {
        auto *worker = static_cast<Worker *>(self);
        {
            std::lock_guard<std::mutex> lock(worker->m_socketLock);
            worker->m_sockets.erase(fd);
        }
        return ::close(fd);
    }

    size_t Write(const char *data, size_t length)
    {
        Job &job = *m_job;
        if (job.listing) {
            if (m_result->listing.size() + qint64(length) > kMaxListingBytes)
                return 0;
            m_result->listing.append(data, int(length));
            return length;
        }
        if (job.target) {
            if (job.digest)
                Hash(data, length);
            m_received += length;
            return job.target->write(data, qint64(length)) == qint64(length) ? length : 0;
        }
        if (job.toMemory) {
            m_received += length;
            if (m_fill.isEmpty())
                m_fill.reserve(kHashChunk + int(length));
            m_fill.append(data, int(length));
            bool taken = false;
            {
                std::lock_guard<std::mutex> lock(m_dataLock);
                taken = !m_readyPending;
            }
            // A block goes out once full, or at once while the owner waits for bytes.
            if (taken || m_fill.size() >= kHashChunk)
                Publish();
            return length;
        }
        return length;
    }

    // The block filled so far goes to the owner, and to the digest as it is: both read the same
    // bytes, and neither copies them.
    void Publish()
    {
        if (m_fill.isEmpty())
            return;
        // A block sent early would hold its whole reserve while it waits in the owner's hands.
        if (m_fill.size() < kHashChunk / 2)
            m_fill.squeeze();
        if (m_job->digest) {
            if (!m_hasher)
                m_hasher = std::make_unique<ZAVBackgroundMd5>();
            m_hasher->Add(m_fill);
        }
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(m_dataLock);
            m_data.push_back(m_fill);
            notify = !m_readyPending;
            m_readyPending = true;
        }
        m_fill = QByteArray();
        if (notify)
            Post([](ZAVFtpClient *owner) { emit owner->readyRead(); });
    }

    // The digest is worked out beside the transfer, on a thread of its own, from copies made in
    // chunks of kHashChunk while the bytes are fresh.
    void Hash(const char *data, size_t length)
    {
        if (!m_hasher)
            m_hasher = std::make_unique<ZAVBackgroundMd5>();
        if (m_hashChunk.isEmpty())
            m_hashChunk.reserve(kHashChunk + int(length));
        m_hashChunk.append(data, int(length));
        if (m_hashChunk.size() < kHashChunk)
            return;
        m_hasher->Add(m_hashChunk);
        m_hashChunk = QByteArray();
    }

    // The digest goes with the result while its last chunks may still be hashed: the next
    // transfer does not wait for them, and gets a digest of its own.
    ZAVPendingMd5 TakeDigest()
    {
        if (!m_hasher)
            m_hasher = std::make_unique<ZAVBackgroundMd5>();
        m_hasher->Add(m_hashChunk);
        m_hashChunk = QByteArray();
        return ZAVPendingMd5(std::move(m_hasher));
    }

    size_t Read(char *data, size_t length)
    {
        const qint64 n = m_job->upload->read(data, qint64(length));
        return n < 0 ? CURL_READFUNC_ABORT : size_t(n);
    }

    void Progress(qint64 done, qint64 total, bool force)
    {
        const auto now = std::chrono::steady_clock::now();
        if (done == m_lastDone && total == m_lastTotal)
            return;
        if (!force && now - m_lastPost < kProgressInterval && done != total)
            return;
        m_lastDone = done;
        m_lastTotal = total;
        m_lastPost = now;
        Post([done, total](ZAVFtpClient *owner) { emit owner->dataTransferProgress(done, total); });
    }

    // How long to wait for the sockets before driving libcurl again. Between the reply that names
    // the data port and the data connection's start it waits on no socket and sets no timer
    // (libcurl 7.88, a reused connection): a wait of its own there would hold every transfer after
    // the first for the whole of it.
    int WaitMs()
    {
        long suggested = -1;
        curl_multi_timeout(m_multi, &suggested);
        fd_set read, write, error;
        FD_ZERO(&read);
        FD_ZERO(&write);
        FD_ZERO(&error);
        int highest = -1;
        curl_multi_fdset(m_multi, &read, &write, &error, &highest);
        if (highest < 0)
            return 1;
        return suggested >= 0 && suggested < kIdleWaitMs ? int(suggested) : kIdleWaitMs;
    }

    void RunTransfer(Job &job, Result &result)
    {
        m_job = &job;
        m_result = &result;
        m_received = 0;
        if (m_hasher)
            m_hasher->Reset();
        m_hashChunk = QByteArray();
        m_fill = QByteArray();
        m_lastDone = -1;
        m_lastTotal = -1;
        m_lastPost = {};
        if (job.kind == ConnectToHost || job.kind == Login) {
            m_user = job.user;
            m_password = job.password;
        }

        CURL *easy = m_easy;
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, job.url.constData());
        curl_easy_setopt(easy, CURLOPT_USERNAME, m_user.constData());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, m_password.constData());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::OnWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Worker::OnProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Worker::OnOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Worker::OnCloseSocket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        if (job.noBody)
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        if (job.fresh)
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        if (!job.customRequest.isEmpty())
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, job.customRequest.constData());
        curl_slist *quote = nullptr;
        if (!job.postQuote.isEmpty()) {
            quote = curl_slist_append(nullptr, job.postQuote.constData());
            curl_easy_setopt(easy, CURLOPT_POSTQUOTE, quote);
        }
        if (job.upload) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Worker::OnRead);
            curl_easy_setopt(easy, CURLOPT_READDATA, this);
            if (!job.upload->isSequential())
                curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                                 curl_off_t(job.upload->size() - job.upload->pos()));
        }
        char errorBuffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);

        CURLcode code = CURLE_OK;
        curl_multi_add_handle(m_multi, easy);
        for (;;) {
            int running = 0;
            curl_multi_perform(m_multi, &running);
            bool done = false;
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    code = msg->data.result;
                    done = true;
                }
            }
            if (done)
                break;
            if (m_abortId.load() == job.id || m_stop) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            curl_multi_poll(m_multi, nullptr, 0, WaitMs(), nullptr);
        }
        curl_multi_remove_handle(m_multi, easy);
        curl_slist_free_all(quote);
        if (job.toMemory)
            Publish();
        if (job.target || job.toMemory)
            Progress(m_received, m_received, true);

        const bool aborted = m_abortId.load() == job.id;
        result.ok = code == CURLE_OK && !aborted;
        if (result.ok && job.digest)
            result.digest = TakeDigest();
        result.loginRefused = code == CURLE_LOGIN_DENIED;
        if (aborted)
            result.errorText = QStringLiteral("no progress within the guard time");
        else if (code != CURLE_OK)
            result.errorText = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        m_job = nullptr;
        m_result = nullptr;
    }

    ZAVFtpClient *m_owner;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::unique_ptr<Job>> m_queue;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_runningId{0};
    std::atomic<int> m_abortId{0};

    std::mutex m_socketLock;
    std::set<curl_socket_t> m_sockets;

    std::mutex m_dataLock;
    QByteArrayList m_data; // blocks the owner has not taken yet
    bool m_readyPending = false;

    // Worker thread only.
    CURLM *m_multi = nullptr;
    CURL *m_easy = nullptr;
    QByteArray m_user;
    QByteArray m_password;
    Job *m_job = nullptr;
    Result *m_result = nullptr;
    std::unique_ptr<ZAVBackgroundMd5> m_hasher;
    QByteArray m_hashChunk;
    QByteArray m_fill; // the block a download to memory is filling, the worker's own
    qint64 m_received = 0;
    qint64 m_lastDone = -1;
    qint64 m_lastTotal = -1;
    std::chrono::steady_clock::time_point m_lastPost;
};

ZAVFtpClient::ZAVFtpClient(QObject *parent) : QObject(parent), m_worker(new Worker(this))
{
    qRegisterMetaType<tagFTP_LIST_ENTRY>("tagFTP_LIST_ENTRY");
}

ZAVFtpClient::~ZAVFtpClient()
{
    m_worker.reset();
}

QByteArray ZAVFtpClient::FolderUrl(const QString &path) const
{
    QByteArray url = "ftp://" + QUrl::toAce(m_host) + ':' + QByteArray::number(m_port) + '/';
    if (m_host.contains(QLatin1Char(':')))
        url = "ftp://[" + m_host.toUtf8() + "]:" + QByteArray::number(m_port) + '/';
    QString folder = path;
    if (folder.startsWith(QLatin1Char('/'))) {
        url += "%2F";
        folder.remove(0, 1);
    }
    url += EncodePath(folder);
    if (!url.endsWith('/'))
        url += '/';
    return url;
}

QByteArray ZAVFtpClient::FileUrl(const QString &path) const
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash >= 0 ? path.left(slash + 1) : QString();
    return FolderUrl(folder.isEmpty() ? m_cwd : folder) + EncodePath(path.mid(slash + 1));
}

int ZAVFtpClient::Queue(std::unique_ptr<Job> job, const QString &text)
{
    if (!FitsOneCommandLine(text))
        job->refusal = QStringLiteral("refused: a name or command holds a NUL or a line break");
    job->id = m_nextId++;
    const int id = job->id;
    m_worker->Push(std::move(job));
    return id;
}

int ZAVFtpClient::Connect(const QString &host, int port, const QString &user, const QString &password,
                          Command kind)
{
    m_host = host;
    m_port = port;
    m_cwd.clear();
    auto job = std::make_unique<Job>();
    job->kind = kind;
    job->url = FolderUrl(QString());
    // No login name is the anonymous login (a device's upload server takes it); libcurl would
    // otherwise send an empty USER that such servers refuse.
    job->user = user.isEmpty() ? QByteArrayLiteral("anonymous") : user.toUtf8();
    job->password = user.isEmpty() && password.isEmpty() ? QByteArrayLiteral("anonymous@") : password.toUtf8();
    job->noBody = true;
    job->fresh = true;
    return Queue(std::move(job), host + user + password);
}

int ZAVFtpClient::CloseConnection()
{
    auto job = std::make_unique<Job>();
    job->kind = Close;
    return Queue(std::move(job));
}

int ZAVFtpClient::ChangeFolder(const QString &path)
{
    auto job = std::make_unique<Job>();
    job->kind = Cd;
    job->url = FolderUrl(path);
    job->noBody = true;
    job->cwdOnSuccess = path;
    return Queue(std::move(job), path);
}

int ZAVFtpClient::ListFolder(const QString &path)
{
    auto job = std::make_unique<Job>();
    job->kind = List;
    job->listing = true;
    if (path.isEmpty() || path.endsWith(QLatin1Char('/'))) {
        job->url = FolderUrl(path.isEmpty() ? m_cwd : path);
    } else {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        job->url = FolderUrl(slash >= 0 ? path.left(slash + 1) : m_cwd);
        job->customRequest = "LIST " + path.mid(slash + 1).toUtf8();
    }
    return Queue(std::move(job), path);
}

int ZAVFtpClient::GetFile(const QString &path, QIODevice *target, bool digest)
{
    auto job = std::make_unique<Job>();
    job->kind = Get;
    job->url = FileUrl(path);
    job->target = target;
    job->toMemory = target == nullptr;
    job->digest = digest;
    return Queue(std::move(job), path);
}

int ZAVFtpClient::PutFile(QIODevice *device, const QString &remoteName)
{
    auto job = std::make_unique<Job>();
    job->kind = Put;
    job->url = FileUrl(remoteName);
    job->upload = device;
    return Queue(std::move(job), remoteName);
}

int ZAVFtpClient::SendRaw(const QString &command)
{
    auto job = std::make_unique<Job>();
    job->kind = RawCommand;
    job->url = FolderUrl(QStringLiteral("/"));
    job->noBody = true;
    // A leading "*" lets the server refuse the command without failing the exchange: the reply,
    // whatever its code, is what the caller wants.
    job->postQuote = "*" + command.toUtf8();
    return Queue(std::move(job), command);
}

void ZAVFtpClient::AbortCurrent()
{
    m_worker->Abort();
}

QByteArray ZAVFtpClient::ReadAll()
{
    const QByteArrayList blocks = m_worker->TakeData();
    return blocks.size() == 1 ? blocks.front() : blocks.join();
}

QByteArrayList ZAVFtpClient::ReadBlocks()
{
    return m_worker->TakeData();
}

void ZAVFtpClient::Deliver(const std::shared_ptr<Result> &result)
{
    m_current = result->kind;
    m_errorText = result->errorText;
    m_loginRefused = result->loginRefused;
    m_refused = result->refused;
    m_digest = result->digest;
    switch (result->kind) {
    case ConnectToHost:
    case Login:
        m_state = result->ok ? LoggedIn : Unconnected;
        break;
    case Close:
        m_state = Unconnected;
        m_cwd.clear();
        break;
    case Cd:
        if (result->ok)
            m_cwd = result->cwdOnSuccess;
        break;
    case List:
        if (result->ok) {
            const QDateTime now = ZAVClock::Current()->WallNow().toUTC();
            const QList<QByteArray> lines = result->listing.split('\n');
            for (const QByteArray &raw : lines) {
                const QString line = QString::fromUtf8(raw).trimmed();
                if (line.isEmpty() || line.startsWith(QLatin1String("total ")))
                    continue;
                tagFTP_LIST_ENTRY entry;
                if (ParseFtpListLine(line, now, entry))
                    emit listInfo(entry);
            }
        }
        break;
    case RawCommand: {
        if (result->refused)
            break; // the server never saw it: there is no reply
        // The reply to the command is the last one the server sent: its final line and any
        // continuation lines before it.
        QStringList lines;
        int code = 0;
        for (int i = result->replies.size() - 1; i >= 0; --i) {
            const QByteArray &line = result->replies.at(i);
            if (line.isEmpty())
                continue;
            lines.prepend(QString::fromUtf8(line.mid(line.size() >= 4 && line.at(3) == ' ' ? 4 : 0)));
            if (line.size() >= 4 && line.at(3) == ' ') {
                code = line.left(3).toInt();
                // A multi-line reply starts with "NNN-".
                for (int j = i - 1; j >= 0; --j) {
                    const QByteArray &prev = result->replies.at(j);
                    if (prev.startsWith(line.left(3) + '-')) {
                        for (int k = j; k < i; ++k)
                            lines.insert(k - j, QString::fromUtf8(result->replies.at(k).mid(4)));
                        break;
                    }
                }
                break;
            }
        }
        emit rawCommandReply(code, lines.join(QLatin1Char('\n')));
        break;
    }
    default:
        break;
    }
    emit commandFinished(result->id, !result->ok);
    m_current = None;
}
