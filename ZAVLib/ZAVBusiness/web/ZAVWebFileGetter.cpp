#include "ZAVWebFileGetter.h"

#include "QReplyTimeout.h"
#include "ZAVRateFloor.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVCurlDownload.h"
#include "ZAVJob.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"
#include "ZAVUtils.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdio>

namespace {

// Requests of every getter of the process whose final answer has not come yet.
std::atomic<int> g_openRequests{0};

// Shared by every copy of one request's callback: the request counts as open until its final
// answer (or, when the getter goes first, until the last copy of the callback is gone).
class OpenRequest
{
public:
    OpenRequest() { ++g_openRequests; }
    ~OpenRequest() { Close(); }
    OpenRequest(const OpenRequest &) = delete;
    OpenRequest &operator=(const OpenRequest &) = delete;
    void Close()
    {
        if (!m_closed.exchange(true))
            --g_openRequests;
    }

private:
    std::atomic<bool> m_closed{false};
};

const char *const kHtmlAccept = "text/html,application/xhtml+xml,application/xml";
const char *const kFormType = "application/x-www-form-urlencoded";
constexpr qint64 kSpeedLogMinBytes = 65536;
constexpr int kSeedReadBytes = 40960;
constexpr int64_t kGuardFeedMs = 1000;

// Query keys whose values are secrets: blanked in every logged address.
const char *const kSecretKeys[] = {"token", "signature", "user_token", "access_token", "sign", "account"};
// A logged address: at most this many characters of each value and of the whole.
constexpr int kLoggedValueChars = 64;
constexpr int kLoggedUrlChars = 512;

QString FileNameOf(const QUrl &url)
{
    return url.fileName(QUrl::FullyDecoded);
}

bool IsRedirect(int status) { return status == 301 || status == 302; }

// MD5 through libcrypto: the digest runs along every byte of a download on the getter's
// thread, so it must keep up with the network.
class Md5Stream
{
public:
    Md5Stream() : m_ctx(EVP_MD_CTX_new()) { reset(); }
    ~Md5Stream() { EVP_MD_CTX_free(m_ctx); }
    Md5Stream(const Md5Stream &) = delete;
    Md5Stream &operator=(const Md5Stream &) = delete;
    void reset() { EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr); }
    void addData(const char *data, qint64 size) { EVP_DigestUpdate(m_ctx, data, size_t(size)); }
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // The digest of what was added so far; adding may go on afterwards.
    QByteArray result() const
    {
        EVP_MD_CTX *copy = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(copy, m_ctx);
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(copy, out, &length);
        EVP_MD_CTX_free(copy);
        return QByteArray(reinterpret_cast<const char *>(out), int(length));
    }

private:
    EVP_MD_CTX *m_ctx;
};

// Beside a cache file: the digest state of its bytes, kept when a download stops short.
QString DigestStatePath(const QString &cachePath) { return cachePath + ".md5"; }

void RemoveCacheFile(const QString &cachePath)
{
    QFile::remove(cachePath);
    QFile::remove(DigestStatePath(cachePath));
}

// The digest of a file on disk, read in chunks of one reused buffer.
QByteArray DigestOf(QFile &file)
{
    Md5Stream digest;
    QByteArray buffer(kSeedReadBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n <= 0)
            break;
        digest.addData(buffer.constData(), n);
    }
    return digest.result();
}

// Inflates a compressed body into out, never past cap bytes: zlib's end of stream, its last
// state for a stream cut short, kInflateTooLarge, or kInflateTrailing for bytes after the end
// that are no stream. With members, a gzip stream may be followed by further gzip members (the
// format allows any number, and each is inflated in turn); otherwise one stream is all there is.
constexpr int kInflateTooLarge = -1000;
constexpr int kInflateTrailing = -1001;

// Whether the bytes left could begin a gzip member (its two magic bytes, or the first of them
// where the body was cut short).
bool StartsGzipMember(const Bytef *next, uInt left)
{
    return (left >= 2 && next[0] == 0x1f && next[1] == 0x8b) || (left == 1 && next[0] == 0x1f);
}

int Inflate(const QByteArray &in, int windowBits, int64_t cap, bool members, QByteArray &out)
{
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return Z_MEM_ERROR;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = uInt(in.size());
    char chunk[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        const int got = int(sizeof chunk - stream.avail_out);
        if (int64_t(out.size()) + got > cap) {
            result = kInflateTooLarge;
            break;
        }
        out.append(chunk, got);
        if (result == Z_BUF_ERROR && stream.avail_in == 0)
            break; // the input ended before the stream did
        if (result == Z_STREAM_END && stream.avail_in > 0) {
            // Every member counts, not just the first; anything else after the end is refused
            // rather than dropped without a word.
            if (!members || !StartsGzipMember(stream.next_in, stream.avail_in)) {
                result = kInflateTrailing;
                break;
            }
            result = inflateReset(&stream);
        }
    }
    inflateEnd(&stream);
    return result;
}

} // namespace

// One big body coming into memory.
struct ZAVWebFileGetter::MemoryGet
{
    explicit MemoryGet(QObject *context) : guard(context), floor(context) {}
    WebReplyCallback callback;
    int64_t cap = 0;
    QUrl url;
    int hops = 0;
    bool secureChain = false;
    int generation = 0;
    int lastPercent = -1;
    int64_t startMs = 0;
    int64_t lastLogMs = 0;
    int64_t armedMs = 0;
    int64_t fedBytes = 0;       // byte count when the guard was last fed
    ZAVTimer guard;
    ZAVRateFloor floor;
    std::unique_ptr<ZAVCurlDownload> download;
};

// The state of the one big-file download of a getter.
struct ZAVWebFileGetter::BigFile
{
    BigFile(QObject *context, ZAVJob::DoneFn done, ZAVJob::ProgressFn progress)
        : job(context, std::move(done), std::move(progress)), floor(context)
    {
    }
    ZAVJob job;
    ZAVRateFloor floor;         // of the current request
    std::shared_ptr<QJsonObject> failure; // error object of a failed end
    QByteArray md5;                       // raw digest of the finished target
    QString cachePath;
    QUrl url;                   // of the current request
    int hops = 0;               // redirects taken to reach it
    bool secureChain = false;   // an https address was on the way: no way back to http
    int64_t offset = 0;         // bytes of the cache file the current request continues
    int64_t fileCap = 0;        // the most bytes the file may hold
    bool restarted = false;     // a fresh request from byte 0 was already made once
    int generation = 0;         // of the current request; reports of earlier ones are dropped
    int lastPercent = -1;
    int64_t startMs = 0;
    int64_t lastLogMs = 0;
    int64_t armedMs = 0;        // clock time the guard was last fed
    int64_t fedBytes = 0;       // byte count then: only new bytes feed it again
    // Last: destroyed first, so its threads stop before the rest goes.
    std::unique_ptr<ZAVCurlDownload> download;
};

void ZAVWebFileGetter::QuietNetworkPolling()
{
    // A negative interval would be refused with a warning at every start of the poll.
    if (!qEnvironmentVariableIsSet("QT_BEARER_POLL_TIMEOUT"))
        qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(INT_MAX));
}

ZAVWebFileGetter::ZAVWebFileGetter(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    QuietNetworkPolling();
    manager = new QNetworkAccessManager(this);
    manager->setCookieJar(new QNetworkCookieJar(manager));

    m_replyCap = ReplyCap();
    // One set of TLS settings for both stacks: Qt's here, libcurl's for the big downloads.
    m_tls = ZAVWebTls::FromSettings();
    sslConfiguration = m_tls.QtConfiguration();
}

ZAVWebFileGetter::~ZAVWebFileGetter()
{
    // Nothing outstanding calls back once the owner is gone.
    m_life.Revoke();
    bigFile.reset();
    m_memoryGets.clear();
    for (auto &entry : replies)
        entry.first->disconnect(this);
    replies.clear();
}

QString ZAVWebFileGetter::UserAgent()
{
    static const QString agent = [] {
        QString os = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("web_user_agent_os")));
        if (os.isEmpty())
            os = QStringLiteral("0");
        return QStringLiteral("ZAV Velmar 2\\Voltra") + "/" + "2.0.4" + "(Win " + os + ")";
    }();
    return agent;
}

QString ZAVWebFileGetter::SmallFileCacheFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/ZAVData");
}

QString ZAVWebFileGetter::LoggableUrl(const QUrl &url)
{
    QUrl copy(url);
    copy.setUserInfo(QString());
    QString text = copy.toString(QUrl::FullyEncoded);
    // Pairs are found in the text, not only in the query: an address built on an empty server
    // base reads as a local path, where "?" and "=" may stand encoded.
    static const QRegularExpression pair = [] {
        QStringList names;
        for (const char *secret : kSecretKeys)
            names << QRegularExpression::escape(QLatin1String(secret));
        return QRegularExpression(QStringLiteral("(^|[?&;/]|%3F|%26)(") + names.join(QLatin1Char('|')) +
                                      QStringLiteral(")(=|%3D)([^&#;]*)"),
                                  QRegularExpression::CaseInsensitiveOption);
    }();
    text.replace(pair, QStringLiteral("\\1\\2\\3***"));
    // Every value stays short, and so does the whole line.
    static const QRegularExpression value(QStringLiteral("(=|%3D)([^&#;]{%1,})").arg(kLoggedValueChars + 1),
                                          QRegularExpression::CaseInsensitiveOption);
    QString shortened;
    int from = 0;
    for (auto it = value.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        shortened += text.mid(from, m.capturedStart(2) - from) + LogExcerpt(m.captured(2), kLoggedValueChars);
        from = m.capturedEnd(2);
    }
    shortened += text.mid(from);
    return LogExcerpt(shortened, kLoggedUrlChars);
}

QString ZAVWebFileGetter::LoggableError(const QNetworkReply *reply)
{
    // Qt's error text names the whole address, query and all.
    QString text = reply->errorString();
    const QUrl url = reply->url();
    const QString safe = LoggableUrl(url);
    for (auto form : {QUrl::PrettyDecoded, QUrl::FullyEncoded})
        text.replace(url.toString(form), safe);
    return text;
}

QJsonObject ZAVWebFileGetter::ErrorObject(int type, int subCode)
{
    QJsonObject error;
    error.insert(QStringLiteral("ERROR_TYPE_CODE"), type);
    error.insert(QStringLiteral("ERROR_SUB_CODE"), subCode);
    return error;
}

bool ZAVWebFileGetter::IsAllowedAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
           !url.host().isEmpty();
}

bool ZAVWebFileGetter::IsPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QChar(0));
}

QString ZAVWebFileGetter::CacheNameOf(const QUrl &url)
{
    // Split on the separators that are really there, then decode: an encoded "%2F" stays part
    // of the name and so makes it unusable rather than a way out of the folder.
    const QString encoded = url.path(QUrl::FullyEncoded);
    const QString leaf = QUrl::fromPercentEncoding(encoded.section(QLatin1Char('/'), -1).toUtf8());
    return IsPlainFileName(leaf) ? leaf : QString();
}

// ---------------------------------------------------------------------------------------------
// Sending

QNetworkRequest ZAVWebFileGetter::BuildRequest(const Send &send) const
{
    QNetworkRequest request;
    for (const auto &known : send.known)
        request.setHeader(known.first, known.second);
    request.setUrl(send.url);
    if (send.hasContentType)
        request.setHeader(QNetworkRequest::ContentTypeHeader, send.contentType);
    for (const auto &header : send.headers)
        request.setRawHeader(header.first.toLatin1(), header.second.toLatin1());
    // Asked for by us, a compressed answer reaches us as it came, and we inflate it ourselves
    // to the bound: Qt would inflate whatever arrived at once, a megabyte into a gigabyte,
    // before the bound could be looked at.
    if (!request.hasRawHeader("Accept-Encoding"))
        request.setRawHeader("Accept-Encoding", "gzip, deflate");
    request.setSslConfiguration(sslConfiguration);
    // Redirects are ours to judge (scheme, downgrade, hop count), never Qt's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent());
    return request;
}

int ZAVWebFileGetter::OpenRequests()
{
    return g_openRequests.load();
}

WebReplyCallback ZAVWebFileGetter::Counted(WebReplyCallback callback)
{
    auto open = std::make_shared<OpenRequest>();
    return [open, callback = std::move(callback)](int code, const QJsonObject &json, const QByteArray &body) {
        if (code >= kCode_Success)
            open->Close();
        if (callback)
            callback(code, json, body);
    };
}

void ZAVWebFileGetter::FailLater(WebReplyCallback callback, int subCode)
{
    if (!callback)
        return;
    QMetaObject::invokeMethod(
        this,
        m_life.Watch().Guard([callback, subCode]() { callback(kCode_NetworkError, ErrorObject(3, subCode), QByteArray()); }),
        Qt::QueuedConnection);
}

QNetworkReply *ZAVWebFileGetter::StartRequest(Send send, WebReplyCallback callback)
{
    callback = Counted(std::move(callback));
    if (!IsAllowedAddress(send.url)) {
        ZAV_LOG(Error) << "refused address: " << LoggableUrl(send.url);
        if (send.multiPart)
            delete send.multiPart;
        FailLater(std::move(callback), QNetworkReply::ProtocolUnknownError);
        return nullptr;
    }
    const QNetworkRequest request = BuildRequest(send);
    QNetworkReply *reply = nullptr;
    switch (send.verb) {
    case Verb::Get: reply = manager->get(request); break;
    case Verb::Post: reply = manager->post(request, send.body); break;
    case Verb::Put: reply = manager->put(request, send.body); break;
    case Verb::PostMultipart:
        reply = manager->post(request, send.multiPart);
        send.multiPart->setParent(reply);
        break;
    }

    ReplyEntry entry;
    entry.callback = std::move(callback);
    entry.startMs = ZAVClock::Current()->MonotonicMs();
    entry.followRedirect = send.followRedirect;
    entry.hops = send.hops;
    entry.secureChain = send.secureChain || send.url.scheme().toLower() == QLatin1String("https");
    // Every request has a transfer time-out: a server that accepts and never answers must not
    // hold a caller forever, nor one that answers a byte now and then.
    entry.guard = new QReplyTimeout(reply, kGuardMs);
    replies[reply] = entry;

    // Every byte either way counts for the floor on the average rate.
    QReplyTimeout *guard = entry.guard;
    connect(reply, &QNetworkReply::uploadProgress, guard, [guard](qint64 sent, qint64) { guard->SetSent(sent); });
    connect(reply, &QNetworkReply::downloadProgress, guard,
            [guard](qint64 received, qint64) { guard->SetReceived(received); });
    if (send.errorLog)
        connect(reply, &QNetworkReply::errorOccurred, this, &ZAVWebFileGetter::OnNetworkError);
    if (send.uploadProgress) {
        connect(reply, &QNetworkReply::uploadProgress, this, &ZAVWebFileGetter::OnUploadProgress);
        connect(reply, &QNetworkReply::downloadProgress, this,
                [this, reply](qint64 received, qint64 total) { RefuseOversized(reply, received, total); });
    } else
        connect(reply, &QNetworkReply::downloadProgress, this, &ZAVWebFileGetter::OnProgress);
    // Queued: the final callback may destroy this getter, and with it the reply, which must not
    // happen inside the reply's own signal.
    connect(reply, &QNetworkReply::finished, this, &ZAVWebFileGetter::OnFinish, Qt::QueuedConnection);
    connect(entry.guard, &QReplyTimeout::timeout, this, &ZAVWebFileGetter::OnTimeout);

    if (QLatin1String(send.logSection) == QLatin1String("WebGetter"))
        ZAV_LOG_AS("WebGetter", Debug) << LoggableUrl(send.url);
    else
        ZAV_LOG(Debug) << LoggableUrl(send.url);
    if (send.upgradeLog)
        ZAV_LOG_PAGE("upgrade", Debug) << "下载链接为:" << LoggableUrl(send.url);
    return reply;
}

void ZAVWebFileGetter::wGet(const QString &url, const QString &token, const QByteArray &body, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.verb = Verb::Post;
    send.body = body;
    send.hasContentType = true;
    send.contentType = kFormType;
    send.headers[QStringLiteral("Token")] = token;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGet(const QString &url, const QString &token, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.hasContentType = true;
    send.contentType = kFormType;
    send.headers[QStringLiteral("Token")] = token;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGet(const QString &url, const RawHeaders &headers, const QByteArray &body, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.verb = Verb::Post;
    send.body = body;
    send.hasContentType = true;
    send.contentType = kFormType;
    send.headers = headers;
    send.errorLog = true;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGet(const QString &url, const RawHeaders &headers, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.headers = headers;
    send.errorLog = true;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGet(const QString &url, const KnownHeaders &known, const RawHeaders &headers, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.known = known;
    send.headers = headers;
    send.errorLog = true;
    send.followRedirect = true;
    send.upgradeLog = true;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGet(const QString &url, const QByteArray &body, WebReplyCallback callback, bool followRedirect)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.verb = Verb::Post;
    send.body = body;
    send.hasContentType = true;
    send.contentType = kFormType;
    send.followRedirect = followRedirect;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGet(const QString &url, QHttpMultiPart *multiPart, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.verb = Verb::PostMultipart;
    send.multiPart = multiPart;
    send.headers[QStringLiteral("Token")] = AppModel().valueAt("device_token");
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGet(const QString &url, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.hasContentType = true;
    send.contentType = QString::fromLatin1(kHtmlAccept) + "," + kFormType;
    send.errorLog = true;
    send.followRedirect = true;
    send.upgradeLog = true;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGetEx(const QString &url, const RawHeaders &headers, const QByteArray &query, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(query.isEmpty() ? url : url + "?" + QString::fromLatin1(query));
    send.hasContentType = true;
    send.contentType = kFormType;
    send.headers = headers;
    send.logSection = "WebGetter";
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGetEx(const QString &url, const RawHeaders &headers, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.hasContentType = true;
    send.contentType = kFormType;
    send.headers = headers;
    send.followRedirect = true;
    send.logSection = "WebGetter";
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGetEx(const QString &url, const QByteArray &query, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url + "?" + QString::fromLatin1(query));
    send.hasContentType = true;
    send.contentType = kFormType;
    send.logSection = "WebGetter";
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wGetEx(const QString &url, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.hasContentType = true;
    send.contentType = kHtmlAccept;
    send.errorLog = true;
    send.followRedirect = true;
    send.logSection = "WebGetter";
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wPostEx(const QString &url, const RawHeaders &headers, const QByteArray &body, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.verb = Verb::Post;
    send.body = body;
    send.hasContentType = true;
    send.contentType = QStringLiteral("application/json");
    send.headers = headers;
    send.errorLog = true;
    StartRequest(std::move(send), std::move(callback));
}

void ZAVWebFileGetter::wPut(const QString &url, const QByteArray &body, WebReplyCallback callback)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    send.verb = Verb::Put;
    send.body = body;
    send.hasContentType = true;
    send.contentType = kFormType;
    send.uploadProgress = true;
    StartRequest(std::move(send), std::move(callback));
}

bool ZAVWebFileGetter::wPostJson(const QString &url, const RawHeaders &headers, const QByteArray &body)
{
    Send send;
    send.url = QUrl::fromUserInput(url);
    if (!IsAllowedAddress(send.url)) {
        ZAV_LOG(Error) << "refused address: " << LoggableUrl(send.url);
        return false;
    }
    send.hasContentType = true;
    send.contentType = QStringLiteral("application/json");
    send.headers = headers;
    QEventLoop loop;
    // Connected before the flag is read: an abort from another thread either is seen here or
    // reaches the loop as a queued call.
    connect(this, &ZAVWebFileGetter::blockingPostsAborted, &loop, &QEventLoop::quit);
    if (m_postsAborted) {
        ZAV_LOG(Info) << "post not sent, posts are aborted: " << LoggableUrl(send.url);
        return false;
    }
    QNetworkReply *reply = manager->post(BuildRequest(send), body);
    auto *guard = new QReplyTimeout(reply, kGuardMs);
    bool oversized = false;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(guard, &QReplyTimeout::timeout, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::downloadProgress, &loop, [&, this](qint64 received, qint64 total) {
        guard->SetReceived(received);
        if (received > m_replyCap || total > m_replyCap) {
            oversized = true;
            loop.quit();
        }
    });
    connect(reply, &QNetworkReply::uploadProgress, &loop, [guard](qint64 sent, qint64) { guard->SetSent(sent); });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    ZAV_LOG(Debug) << LoggableUrl(send.url);

    bool result = false;
    if (m_postsAborted && !reply->isFinished()) {
        ZAV_LOG(Info) << "post aborted: " << LoggableUrl(send.url);
    } else if (oversized) {
        ZAV_LOG(Error) << "answer larger than " << m_replyCap << " bytes refused: " << LoggableUrl(send.url);
    } else if (reply->error() != QNetworkReply::NoError) {
        ZAV_LOG(Error) << "Reply error :" << int(reply->error());
        ZAV_LOG(Error) << "Reply error string :" << LoggableError(reply);
    } else {
        QJsonObject object;
        QString error;
        QByteArray body = reply->readAll();
        int subCode = 0;
        if (!DecodeBody(reply, body, m_replyCap, false, subCode)) {
            ZAV_LOG(Error) << "answer not taken (error " << subCode << "): " << LoggableUrl(send.url);
        } else if (ParseJsonObject(body, object, error)) {
            result = object.value(QStringLiteral("success")).toBool();
            if (!result)
                ZAV_LOG_AS("wPostJson", Error)
                    << "wPostJson failed, code: "
                    << object.value(QStringLiteral("message")).toObject().value(QStringLiteral("code")).toInt();
        } else {
            ZAV_LOG_AS("wPostJson", Error) << "get wPostJson data, but loadJson failed";
        }
    }
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
    return result;
}

void ZAVWebFileGetter::AbortBlockingPosts()
{
    m_postsAborted = true;
    emit blockingPostsAborted();
}

// ---------------------------------------------------------------------------------------------
// Answers

ZAVWebFileGetter::ReplyEntry ZAVWebFileGetter::TakeEntry(QNetworkReply *reply)
{
    ReplyEntry entry;
    auto it = replies.find(reply);
    if (it != replies.end()) {
        entry = std::move(it->second);
        replies.erase(it);
    }
    return entry;
}

QUrl ZAVWebFileGetter::RedirectTarget(const QUrl &from, const QUrl &location, int hops, bool secureChain, int &subCode)
{
    const QUrl target = from.resolved(location);
    if (hops >= kMaxRedirects) {
        subCode = QNetworkReply::TooManyRedirectsError;
        return QUrl();
    }
    const QString scheme = target.scheme().toLower();
    // Only web addresses, and once on https never back to plain http.
    if (!IsAllowedAddress(target) || (secureChain && scheme != QLatin1String("https"))) {
        subCode = QNetworkReply::InsecureRedirectError;
        return QUrl();
    }
    return target;
}

void ZAVWebFileGetter::OnFinish()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (replies.find(reply) == replies.end())
        return; // already ended by its guard
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ZAV_LOG(Info) << "[OnFinish]" << QStringLiteral("%1 reply statusCode=%2").arg(LoggableUrl(reply->url()), QString::number(status));
    ReplyEntry entry = TakeEntry(reply);

    if (IsRedirect(status) && entry.followRedirect) {
        int subCode = 0;
        const QUrl target =
            RedirectTarget(reply->url(), reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(),
                           entry.hops, entry.secureChain, subCode);
        if (target.isValid()) {
            Send send;
            send.url = target;
            send.hasContentType = true;
            send.contentType = QString::fromLatin1(kHtmlAccept) + "," + kFormType;
            send.errorLog = true;
            send.followRedirect = true;
            send.upgradeLog = true;
            send.hops = entry.hops + 1;
            send.secureChain = entry.secureChain;
            StartRequest(std::move(send), std::move(entry.callback));
            return;
        }
        ZAV_LOG(Error) << "redirect refused: " << LoggableUrl(target.isValid() ? target : reply->url())
                       << " error " << subCode;
        if (entry.callback)
            entry.callback(kCode_NetworkError, ErrorObject(3, subCode), QByteArray());
        return;
    }

    QByteArray body = reply->readAll();
    int subCode = 0;
    if (reply->error() != QNetworkReply::NoError) {
        ZAV_LOG(Error) << "Reply error :" << int(reply->error());
        ZAV_LOG(Error) << "Reply error string :" << LoggableError(reply);
        if (!DecodeBody(reply, body, m_replyCap, true, subCode))
            body.clear();
        if (entry.callback)
            entry.callback(kCode_NetworkError, ErrorObject(3, int(reply->error())), body);
        return;
    }
    if (!DecodeBody(reply, body, m_replyCap, false, subCode)) {
        ZAV_LOG(Error) << "answer not taken (error " << subCode << "): " << LoggableUrl(reply->url());
        if (entry.callback)
            entry.callback(kCode_NetworkError, ErrorObject(3, subCode), QByteArray());
        return;
    }
    if (entry.callback)
        entry.callback(kCode_Success, QJsonObject(), body);
}

void ZAVWebFileGetter::OnNetworkError(QNetworkReply::NetworkError code)
{
    ZAV_LOG(Error) << "NetworkError: " << int(code);
    ZAV_LOG_PAGE("upgrade", UiError) << "失败，网络错误(请尝试直接复制固件链接到浏览器下载检验网络状况),错误码为：" << int(code);
}

void ZAVWebFileGetter::OnProgress(qlonglong received, qlonglong total)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || RefuseOversized(reply, received, total) || total <= 0)
        return;
    auto it = replies.find(reply);
    if (it == replies.end())
        return;
    const int percent = int(received * 100 / total);
    if (it->second.guard)
        it->second.guard->Restart();
    const int64_t now = ZAVClock::Current()->MonotonicMs();
    if (total > kSpeedLogMinBytes && now > it->second.startMs) {
        const double seconds = (now - it->second.startMs) / 1000.0;
        ZAV_LOGGER(Info).print_r("Downloading [%s] %3d%% %6.2f kB/s", FileNameOf(reply->url()).toLocal8Bit().constData(),
                                 percent, received / seconds / 1024);
    }
    if (received == total)
        return; // the final call follows; 100 is never reported from here
    if (it->second.callback) {
        WebReplyCallback callback = it->second.callback;
        callback(percent, QJsonObject(), QByteArray());
    }
}

bool ZAVWebFileGetter::DecodeBody(const QNetworkReply *reply, QByteArray &body, int64_t cap, bool partial,
                                  int &subCode)
{
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (body.isEmpty() || encoding.isEmpty() || encoding == "identity")
        return true;
    const bool gzip = encoding == "gzip" || encoding == "x-gzip";
    if (!gzip && encoding != "deflate")
        return true; // not ours to undo, as Qt leaves it
    // A gzip or zlib stream; "deflate" is also sent raw by some servers.
    for (const int windowBits : {15 + 32, -15}) {
        QByteArray out;
        const int result = Inflate(body, windowBits, cap, gzip, out);
        if (result == Z_STREAM_END || (partial && (result == Z_OK || result == Z_BUF_ERROR))) {
            body = out;
            return true;
        }
        if (result == kInflateTooLarge) {
            ZAV_LOG(Error) << "answer inflates past " << cap << " bytes, refused";
            subCode = kSubCode_TooLarge;
            return false;
        }
        if (result == kInflateTrailing) {
            ZAV_LOG(Error) << "compressed answer followed by bytes that are no part of it, refused";
            break;
        }
        if (gzip)
            break;
    }
    subCode = QNetworkReply::ProtocolFailure;
    return false;
}

bool ZAVWebFileGetter::RefuseOversized(QNetworkReply *reply, qint64 received, qint64 total)
{
    if (received <= m_replyCap && total <= m_replyCap)
        return false;
    auto it = replies.find(reply);
    if (it == replies.end())
        return true;
    // An answer held in memory has a bound: past it the request fails and what came is let go.
    ZAV_LOG(Error) << "answer larger than " << m_replyCap << " bytes refused: " << LoggableUrl(reply->url());
    ReplyEntry entry = TakeEntry(reply);
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    if (entry.callback)
        entry.callback(kCode_NetworkError, ErrorObject(3, kSubCode_TooLarge), QByteArray());
    return true;
}

int64_t ZAVWebFileGetter::DownloadCap()
{
    bool ok = false;
    const qlonglong value = ZAVKeyStore::Key(QStringLiteral("web_download_max_bytes")).trimmed().toLongLong(&ok);
    return ok && value > 0 ? int64_t(value) : kDefaultDownloadCap;
}

int64_t ZAVWebFileGetter::ReplyCap()
{
    bool ok = false;
    const qlonglong value = ZAVKeyStore::Key(QStringLiteral("web_reply_max_bytes")).trimmed().toLongLong(&ok);
    return ok && value > 0 ? int64_t(value) : kDefaultReplyCap;
}

void ZAVWebFileGetter::OnUploadProgress(qlonglong sent, qlonglong total)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || total <= 0)
        return;
    auto it = replies.find(reply);
    if (it == replies.end())
        return;
    const int percent = int(sent * 100 / total);
    const int64_t now = ZAVClock::Current()->MonotonicMs();
    if (total > kSpeedLogMinBytes && now > it->second.startMs) {
        const double seconds = (now - it->second.startMs) / 1000.0;
        ZAV_LOGGER(Info).print_r("Uploading [%s] %3d%% %6.2f kB/s", FileNameOf(reply->url()).toLocal8Bit().constData(),
                                 percent, sent / seconds / 1024);
    }
    if (it->second.callback) {
        WebReplyCallback callback = it->second.callback;
        callback(percent, QJsonObject(), QByteArray());
    }
}

void ZAVWebFileGetter::OnTimeout()
{
    auto *guard = qobject_cast<QReplyTimeout *>(sender());
    auto *reply = guard ? qobject_cast<QNetworkReply *>(guard->parent()) : nullptr;
    if (!reply || replies.find(reply) == replies.end())
        return;
    if (guard->FellBehind())
        ZAV_LOG(Warning) << "answer slower than " << ZAVRateFloor::BytesPerSecond()
                         << " bytes/s on average, ended: " << LoggableUrl(reply->url());
    else
        ZAV_LOG(Debug) << "timeout";
    ReplyEntry entry = TakeEntry(reply);
    QByteArray buffered = reply->readAll();
    int subCode = 0;
    if (!DecodeBody(reply, buffered, m_replyCap, true, subCode))
        buffered.clear();
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    if (entry.callback)
        entry.callback(kCode_Timeout, ErrorObject(3, kCode_Timeout), buffered);
}

// ---------------------------------------------------------------------------------------------
// Small-file cache

void ZAVWebFileGetter::wGetFileUseCache(const QString &url, bool useCache, WebReplyCallback callback)
{
    const QString name = CacheNameOf(QUrl::fromUserInput(url));
    // A name that would leave the folder is never used: the file is downloaded, not cached.
    const QString path = name.isEmpty() ? QString() : SmallFileCacheFolder() + "/" + name;
    if (name.isEmpty() && useCache)
        ZAV_LOG(Warning) << "no usable cache name in " << LoggableUrl(QUrl::fromUserInput(url));
    if (useCache && !path.isEmpty() && QFileInfo(path).isFile()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            if (callback) {
                callback(100, QJsonObject(), QByteArray());
                callback(kCode_Success, QJsonObject(), bytes);
            }
            return;
        }
    }
    wGet(url, [useCache, path, callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code == kCode_Success && !body.isNull() && useCache && !path.isEmpty()) {
            // A fresh installation has no cache folder yet; folder and files are the owner's.
            if (ZAVPrivateFolder::Make(QFileInfo(path).path()))
                ZAVPrivateFolder::WriteFile(path, body);
        }
        if (callback)
            callback(code, json, body);
    });
}

// ---------------------------------------------------------------------------------------------
// Big files

void ZAVWebFileGetter::wGetBigFileUseCache(const QString &url, const QString &fileName, const QString &folder,
                                           WebReplyCallback callback, bool resume, int32_t expectedSize)
{
    StartBigFile(url, fileName, folder, std::move(callback), resume, expectedSize, false);
}

void ZAVWebFileGetter::wGetBigFileUseCache_pkg(const QString &url, const QString &fileName, const QString &folder,
                                               WebReplyCallback callback, bool resume, int32_t expectedSize)
{
    StartBigFile(url, fileName, folder, std::move(callback), resume, expectedSize, true);
}

void ZAVWebFileGetter::StartBigFile(const QString &url, const QString &fileName, const QString &folder,
                                    WebReplyCallback callback, bool resume, int32_t expected, bool keepCacheOnFailure)
{
    if (!IsPlainFileName(fileName)) {
        ZAV_LOG(Error) << "refused file name for a download";
        FailLater(std::move(callback), QNetworkReply::ContentAccessDenied);
        return;
    }
    if (!folder.isEmpty())
        ZAVPrivateFolder::Make(folder);
    targetPath = folder + "/" + fileName;
    expectedSize = expected;
    const QString cachePath = targetPath + ".cache";
    const QString target = targetPath;

    // What the caller hears: progress as it comes, the file's facts on success, and the
    // partial file removed on failure unless the caller keeps it for a later resume.
    auto watch = m_life.Watch();
    WebReplyCallback wrapper = [this, watch, callback, cachePath, target, keepCacheOnFailure](
                                   int code, const QJsonObject &json, const QByteArray &) {
        if (code < kCode_Success) {
            if (callback)
                callback(code, QJsonObject(), QByteArray());
            return;
        }
        if (code == kCode_Success) {
            QJsonObject result;
            if (watch.IsAlive() && bigFile) {
                result.insert(QStringLiteral("size"), double(cachedSize));
                result.insert(QStringLiteral("md5"), QString::fromLatin1(bigFile->md5.toHex()));
                result.insert(QStringLiteral("url"), target);
            }
            if (callback)
                callback(code, result, QByteArray());
            return;
        }
        if (!keepCacheOnFailure)
            RemoveCacheFile(cachePath);
        if (callback)
            callback(code, json, QByteArray());
    };
    if (!resume) {
        // A fresh download: nothing earlier is taken over.
        RemoveCacheFile(cachePath);
    }
    wGetBigFileUseCacheEx(url, std::move(wrapper));
}


void ZAVWebFileGetter::wGetBigFileUseCacheEx(const QString &url, WebReplyCallback callback)
{
    callback = Counted(std::move(callback));
    if (bigFile && bigFile->job.IsRunning()) {
        // One big-file download per getter: the newer one takes over, the older ends.
        *bigFile->failure = ErrorObject(3, QNetworkReply::OperationCanceledError);
        bigFile->job.Cancel(kCode_NetworkError);
    }
    bigFile.reset();

    // The job is the one place that reports the end: success, failure, or its watchdog (the
    // inactivity guard, fed by every chunk that arrives).
    auto failure = std::make_shared<QJsonObject>();
    auto done = [callback, failure](const ZAVJob::Result &result) {
        if (result.end == ZAVJob::End::OwnerGone || !callback)
            return;
        if (result.Succeeded())
            callback(kCode_Success, QJsonObject(), QByteArray());
        else if (result.end == ZAVJob::End::TimedOut)
            callback(kCode_Timeout, ErrorObject(3, kCode_Timeout), QByteArray());
        else
            callback(result.code, *failure, QByteArray());
    };
    auto progress = [callback](int percent) {
        if (callback)
            callback(percent, QJsonObject(), QByteArray());
    };
    bigFile = std::make_unique<BigFile>(this, std::move(done), std::move(progress));
    BigFile *state = bigFile.get();
    state->failure = failure;
    state->cachePath = targetPath + ".cache";
    state->url = QUrl::fromUserInput(url);
    state->job.SetOnStop([this, state]() { DropBigFileReply(*state); });

    cachedSize = 0;
    const int64_t expected = expectedSize;
    auto watch = m_life.Watch();
    QFileInfo targetInfo(targetPath);
    if (targetInfo.isFile()) {
        // A target of the expected size is already the file: nothing to fetch.
        if (targetInfo.size() == expected) {
            QFile file(targetPath);
            if (file.open(QIODevice::ReadOnly)) {
                state->md5 = DigestOf(file);
                cachedSize = targetInfo.size();
                QMetaObject::invokeMethod(this, watch.Guard([this, state]() {
                    if (bigFile.get() == state)
                        EndBigFile(kCode_Success, QJsonObject());
                }), Qt::QueuedConnection);
                return;
            }
        }
        if (targetInfo.size() > expected || QFileInfo(state->cachePath).exists()) {
            QFile::remove(targetPath);
        } else {
            RemoveCacheFile(state->cachePath); // a kept digest state belongs to no cache file now
            QFile::rename(targetPath, state->cachePath); // an earlier partial target continues
        }
    } else {
        ZAV_LOG(Info) << "no cache file: " << targetPath;
    }
    QFileInfo cacheInfo(state->cachePath);
    if (cacheInfo.isFile()) {
        if (cacheInfo.size() > expected)
            RemoveCacheFile(state->cachePath);
        else
            state->offset = cacheInfo.size();
    }
    SendBigFileRequest(state->url, 0, false);
}

QList<QByteArray> ZAVWebFileGetter::CurlHeaders(const QUrl &url, const QString &contentType) const
{
    QList<QByteArray> headers;
    headers << "Content-Type: " + contentType.toLatin1();
    // The cookies this getter's earlier answers set go along, as on Qt's side.
    QByteArray cookies;
    for (const QNetworkCookie &cookie : manager->cookieJar()->cookiesForUrl(url)) {
        if (!cookies.isEmpty())
            cookies += "; ";
        cookies += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    if (!cookies.isEmpty())
        headers << "Cookie: " + cookies;
    return headers;
}

void ZAVWebFileGetter::SendBigFileRequest(const QUrl &url, int hops, bool secureChain)
{
    BigFile &state = *bigFile;
    if (!IsAllowedAddress(url)) {
        ZAV_LOG(Error) << "refused address: " << LoggableUrl(url);
        BigFile *expected = bigFile.get();
        QMetaObject::invokeMethod(this, m_life.Watch().Guard([this, expected]() {
            if (bigFile.get() == expected)
                EndBigFile(kCode_NetworkError, ErrorObject(3, QNetworkReply::ProtocolUnknownError));
        }), Qt::QueuedConnection);
        return;
    }
    state.url = url;
    state.hops = hops;
    state.secureChain = secureChain || url.scheme().toLower() == QLatin1String("https");
    state.startMs = ZAVClock::Current()->MonotonicMs();
    state.lastLogMs = 0;
    state.lastPercent = -1;

    ZAVCurlDownload::Request request;
    request.url = url.toEncoded();
    request.headers = CurlHeaders(url, QString::fromLatin1(kHtmlAccept));
    request.userAgent = UserAgent().toLatin1();
    request.tls = m_tls;
    request.sendRange = true;
    request.offset = state.offset;
    // The calibration download has no size to check and says so with the largest value.
    request.expectedTotal = expectedSize >= 0 && expectedSize < INT32_MAX ? expectedSize : -1;
    request.path = state.cachePath;
    request.statePath = DigestStatePath(state.cachePath);
    // The file never grows past the size it must have, or past the bound when none is known.
    request.fileCap = request.expectedTotal > 0 ? request.expectedTotal : DownloadCap();
    state.fileCap = request.fileCap;

    // The download's threads report here, on the getter's thread; a report of an earlier
    // request (cancelled, restarted, redirected) finds another generation and is dropped.
    // Numbered across the getter's downloads: a late report of a download that was taken over
    // never passes for the new one's.
    const int generation = ++m_bigGeneration;
    state.generation = generation;
    auto watch = m_life.Watch();
    auto progress = [this, watch, generation](int64_t done, int64_t total) {
        QMetaObject::invokeMethod(this, watch.Guard([this, generation, done, total]() {
            if (bigFile && bigFile->generation == generation && bigFile->job.IsRunning())
                OnBigFileBytes(done, total);
        }), Qt::QueuedConnection);
    };
    auto finished = [this, watch, generation](ZAVCurlDownload::Result result) {
        auto shared = std::make_shared<ZAVCurlDownload::Result>(std::move(result));
        QMetaObject::invokeMethod(this, watch.Guard([this, generation, shared]() {
            if (bigFile && bigFile->generation == generation && bigFile->job.IsRunning())
                OnBigFileEnd(*shared);
        }), Qt::QueuedConnection);
    };
    state.download = std::make_unique<ZAVCurlDownload>(std::move(request), std::move(progress), std::move(finished));
    state.armedMs = ZAVClock::Current()->MonotonicMs();
    state.fedBytes = state.offset;
    state.job.ArmWatchdog(kGuardMs, kCode_Timeout);
    state.floor.Start([this, generation]() {
        if (!bigFile || bigFile->generation != generation || !bigFile->job.IsRunning())
            return;
        ZAV_LOG(Warning) << "download slower than " << ZAVRateFloor::BytesPerSecond()
                         << " bytes/s on average, ended: " << LoggableUrl(bigFile->url);
        DropBigFileReply(*bigFile);
        EndBigFile(kCode_Timeout, ErrorObject(3, kCode_Timeout));
    });
    state.download->Start();
    ZAV_LOG(Debug) << LoggableUrl(url);
}

void ZAVWebFileGetter::OnBigFileBytes(int64_t done, int64_t total)
{
    BigFile &state = *bigFile;
    if (state.download)
        state.floor.SetBytes(state.download->Received());
    // Each arming makes a timer; the guard counts in seconds, so feeding it once a second is
    // enough and keeps thousands of stale timers out of the event loop.
    const int64_t now = ZAVClock::Current()->MonotonicMs();
    // A report that brings no new byte (the transfer noting that the line went quiet) is no sign
    // of life: a silent server must still run into the guard.
    if (done > state.fedBytes && now - state.armedMs >= kGuardFeedMs) {
        state.armedMs = now;
        state.fedBytes = done;
        state.job.ArmWatchdog(kGuardMs, kCode_Timeout);
    }
    if (total <= 0)
        return;
    const int percent = int(std::min<int64_t>(100, done * 100 / total));
    if (total > kSpeedLogMinBytes && now > state.startMs && (done == total || now - state.lastLogMs >= 1000)) {
        state.lastLogMs = now;
        const double seconds = (now - state.startMs) / 1000.0;
        ZAV_LOGGER(Info).print_r("Downloading file use cache [%s] %3d%% %6.2f kB/s",
                                 FileNameOf(state.url).toLocal8Bit().constData(), percent,
                                 std::max<int64_t>(0, done - state.offset) / seconds / 1024);
    }
    // Every whole percent passed is reported once, in order, however the bytes came in; the
    // bytes already on disk when the request went out are passed before it.
    if (state.lastPercent < 0 && state.offset > 0)
        state.lastPercent = int(std::min<int64_t>(state.offset * 100 / total, 99));
    for (int p = state.lastPercent + 1; p <= std::min(percent, 99); ++p)
        state.job.Progress(p);
    state.lastPercent = std::max(state.lastPercent, percent);
}

void ZAVWebFileGetter::OnBigFileEnd(const ZAVCurlDownload::Result &result)
{
    BigFile &state = *bigFile;
    state.download.reset();
    switch (result.outcome) {
    case ZAVCurlDownload::Outcome::Redirect: {
        int subCode = 0;
        const QUrl target = RedirectTarget(state.url, QUrl::fromEncoded(result.location), state.hops,
                                           state.secureChain, subCode);
        if (!target.isValid()) {
            ZAV_LOG(Error) << "redirect refused, error " << subCode;
            FailBigFile(ErrorObject(3, subCode));
            return;
        }
        SendBigFileRequest(target, state.hops + 1, state.secureChain);
        return;
    }
    case ZAVCurlDownload::Outcome::RangeMismatch:
        ZAV_LOG(Warning) << "range answer does not continue the file: " << QString::fromLatin1(result.contentRange)
                         << " (status " << result.status << ")";
        RestartBigFileFromZero();
        return;
    case ZAVCurlDownload::Outcome::TooLarge:
        // Not the file we mean (longer than its size, or than any download may be): what came
        // is no beginning to resume from either.
        ZAV_LOG(Error) << "answer larger than the file's " << state.fileCap << " bytes refused: "
                       << LoggableUrl(state.url);
        RemoveCacheFile(state.cachePath);
        FailBigFile(ErrorObject(3, kSubCode_TooLarge));
        return;
    case ZAVCurlDownload::Outcome::LocalError:
        // A lost chunk would make a wrong file that still "succeeds": the download fails here.
        ZAV_LOG(Error) << "can't open and append cache file: " << state.cachePath;
        FailBigFile(ErrorObject(4, 1));
        return;
    case ZAVCurlDownload::Outcome::HttpError:
    case ZAVCurlDownload::Outcome::NetworkError:
    case ZAVCurlDownload::Outcome::Cancelled:
        ZAV_LOG(Error) << "Reply error :" << result.networkError;
        FailBigFile(ErrorObject(3, result.networkError));
        return;
    case ZAVCurlDownload::Outcome::Done: break;
    }
    if (result.status == 200 && state.offset > 0)
        ZAV_LOG(Info) << "range ignored by the server, started again from byte 0";
    if (result.digestFromState)
        ZAV_LOG(Info) << "digest of the first " << state.offset << " bytes taken from the kept state";
    state.md5 = result.md5;
    const qint64 originSize = result.fileSize;
    cachedSize = originSize;
    // rename(2) replaces the target in one step: a reader sees the old file or the new one.
    if (std::rename(QFile::encodeName(state.cachePath).constData(), QFile::encodeName(targetPath).constData()) != 0) {
        ZAV_LOG(Error) << "can't rename file use cache";
        EndBigFile(kCode_NetworkError, ErrorObject(4, 1));
        return;
    }
    ZAV_LOG(Info) << QString("origin size:%1, dst file size:%2").arg(originSize).arg(QFileInfo(targetPath).size());
    EndBigFile(kCode_Success, QJsonObject());
}

void ZAVWebFileGetter::DropBigFileReply(BigFile &state)
{
    // Stops the download's threads before anything else touches its file.
    state.download.reset();
}

void ZAVWebFileGetter::RestartBigFileFromZero()
{
    BigFile &state = *bigFile;
    if (state.restarted) {
        FailBigFile(ErrorObject(3, QNetworkReply::ProtocolFailure));
        return;
    }
    state.restarted = true;
    DropBigFileReply(state);
    RemoveCacheFile(state.cachePath);
    state.offset = 0;
    SendBigFileRequest(state.url, state.hops, state.secureChain);
}

void ZAVWebFileGetter::FailBigFile(const QJsonObject &error)
{
    DropBigFileReply(*bigFile);
    EndBigFile(kCode_NetworkError, error);
}

void ZAVWebFileGetter::OnBigFileUseCacheProgress(qlonglong, qlonglong)
{
    // The big downloads report through their own threads (OnBigFileBytes); the slot stays for
    // the connections made by name.
}

void ZAVWebFileGetter::OnBigFileUseCacheFinish() {}

void ZAVWebFileGetter::EndBigFile(int code, const QJsonObject &json)
{
    if (!bigFile)
        return;
    // The job reports the end; its callback may start the next download on this getter.
    if (code == kCode_Success) {
        bigFile->job.Succeed(kCode_Success);
    } else {
        *bigFile->failure = json;
        bigFile->job.Fail(code);
    }
}

// ---------------------------------------------------------------------------------------------
// Big bodies into memory

void ZAVWebFileGetter::wGetBigIntoMemory(const QString &url, int64_t maxBytes, WebReplyCallback callback)
{
    const int id = ++m_nextMemoryGet;
    auto get = std::make_unique<MemoryGet>(this);
    get->callback = Counted(std::move(callback));
    get->cap = std::min<int64_t>(std::max<int64_t>(maxBytes, 0), INT_MAX);
    m_memoryGets[id] = std::move(get);
    const QUrl address = QUrl::fromUserInput(url);
    ZAV_LOG_PAGE("upgrade", Debug) << "下载链接为:" << LoggableUrl(address);
    SendMemoryGet(id, address, 0, false);
}

void ZAVWebFileGetter::SendMemoryGet(int id, const QUrl &url, int hops, bool secureChain)
{
    MemoryGet &get = *m_memoryGets.at(id);
    if (!IsAllowedAddress(url)) {
        ZAV_LOG(Error) << "refused address: " << LoggableUrl(url);
        QMetaObject::invokeMethod(this, m_life.Watch().Guard([this, id]() {
            EndMemoryGet(id, kCode_NetworkError, ErrorObject(3, QNetworkReply::ProtocolUnknownError), QByteArray());
        }), Qt::QueuedConnection);
        return;
    }
    get.url = url;
    get.hops = hops;
    get.secureChain = secureChain || url.scheme().toLower() == QLatin1String("https");
    get.startMs = ZAVClock::Current()->MonotonicMs();
    get.armedMs = get.startMs;
    get.fedBytes = 0;

    ZAVCurlDownload::Request request;
    request.url = url.toEncoded();
    request.headers = CurlHeaders(url, QString::fromLatin1(kHtmlAccept) + "," + kFormType);
    request.userAgent = UserAgent().toLatin1();
    request.tls = m_tls;
    request.memoryCap = get.cap;
    const int generation = ++get.generation;
    auto watch = m_life.Watch();
    auto progress = [this, watch, id, generation](int64_t done, int64_t total) {
        QMetaObject::invokeMethod(this, watch.Guard([this, id, generation, done, total]() {
            auto it = m_memoryGets.find(id);
            if (it != m_memoryGets.end() && it->second->generation == generation)
                OnMemoryBytes(id, done, total);
        }), Qt::QueuedConnection);
    };
    auto finished = [this, watch, id, generation](ZAVCurlDownload::Result result) {
        auto shared = std::make_shared<ZAVCurlDownload::Result>(std::move(result));
        QMetaObject::invokeMethod(this, watch.Guard([this, id, generation, shared]() {
            auto it = m_memoryGets.find(id);
            if (it != m_memoryGets.end() && it->second->generation == generation)
                OnMemoryEnd(id, *shared);
        }), Qt::QueuedConnection);
    };
    get.download = std::make_unique<ZAVCurlDownload>(std::move(request), std::move(progress), std::move(finished));
    get.guard.Start(kGuardMs, [this, id]() {
        EndMemoryGetLater(id);
    });
    get.floor.Start([this, id]() {
        ZAV_LOG(Warning) << "download slower than " << ZAVRateFloor::BytesPerSecond()
                         << " bytes/s on average, ended: " << LoggableUrl(m_memoryGets.at(id)->url);
        EndMemoryGetLater(id);
    });
    get.download->Start();
    ZAV_LOG(Debug) << LoggableUrl(url);
}

void ZAVWebFileGetter::OnMemoryBytes(int id, int64_t done, int64_t total)
{
    MemoryGet &get = *m_memoryGets.at(id);
    get.floor.SetBytes(done);
    const int64_t now = ZAVClock::Current()->MonotonicMs();
    if (done > get.fedBytes && now - get.armedMs >= kGuardFeedMs) {
        get.armedMs = now;
        get.fedBytes = done;
        get.guard.Start(kGuardMs, [this, id]() {
            EndMemoryGetLater(id);
        });
    }
    if (total <= 0)
        return;
    const int percent = int(std::min<int64_t>(100, done * 100 / total));
    if (total > kSpeedLogMinBytes && now > get.startMs && (done == total || now - get.lastLogMs >= 1000)) {
        get.lastLogMs = now;
        const double seconds = (now - get.startMs) / 1000.0;
        ZAV_LOGGER(Info).print_r("Downloading [%s] %3d%% %6.2f kB/s", FileNameOf(get.url).toLocal8Bit().constData(),
                                 percent, done / seconds / 1024);
    }
    // Every whole percent passed, once and in order; 100 is left to the final call.
    WebReplyCallback callback = get.callback;
    const int from = get.lastPercent + 1;
    const int to = std::min(percent, 99);
    get.lastPercent = std::max(get.lastPercent, to);
    auto watch = m_life.Watch();
    for (int p = from; p <= to && callback; ++p) {
        callback(p, QJsonObject(), QByteArray());
        if (!watch.IsAlive() || m_memoryGets.find(id) == m_memoryGets.end())
            return; // the caller ended it (or the getter) from its callback
    }
}

void ZAVWebFileGetter::OnMemoryEnd(int id, const ZAVCurlDownload::Result &result)
{
    MemoryGet &get = *m_memoryGets.at(id);
    get.download.reset();
    switch (result.outcome) {
    case ZAVCurlDownload::Outcome::Redirect: {
        int subCode = 0;
        const QUrl target =
            RedirectTarget(get.url, QUrl::fromEncoded(result.location), get.hops, get.secureChain, subCode);
        if (!target.isValid()) {
            ZAV_LOG(Error) << "redirect refused: " << LoggableUrl(get.url) << " error " << subCode;
            EndMemoryGet(id, kCode_NetworkError, ErrorObject(3, subCode), QByteArray());
            return;
        }
        SendMemoryGet(id, target, get.hops + 1, get.secureChain);
        return;
    }
    case ZAVCurlDownload::Outcome::TooLarge:
        ZAV_LOG(Error) << "answer larger than " << get.cap << " bytes refused: " << LoggableUrl(get.url);
        EndMemoryGet(id, kCode_NetworkError, ErrorObject(3, kSubCode_TooLarge), QByteArray());
        return;
    case ZAVCurlDownload::Outcome::Done: {
        QJsonObject info;
        info.insert(QStringLiteral("size"), double(result.body.size()));
        info.insert(QStringLiteral("md5"), QString::fromLatin1(result.md5.toHex()));
        EndMemoryGet(id, kCode_Success, info, result.body.isNull() ? QByteArray("") : result.body);
        return;
    }
    default:
        ZAV_LOG(Error) << "Reply error :" << result.networkError;
        EndMemoryGet(id, kCode_NetworkError, ErrorObject(3, result.networkError), QByteArray());
        return;
    }
}

void ZAVWebFileGetter::EndMemoryGetLater(int id)
{
    // From the guard's own callback: the guard goes with the request, so the end runs after it.
    ZAV_LOG(Debug) << "timeout";
    QMetaObject::invokeMethod(this, m_life.Watch().Guard([this, id]() {
        EndMemoryGet(id, kCode_Timeout, ErrorObject(3, kCode_Timeout), QByteArray());
    }), Qt::QueuedConnection);
}

void ZAVWebFileGetter::EndMemoryGet(int id, int code, const QJsonObject &json, const QByteArray &body)
{
    auto it = m_memoryGets.find(id);
    if (it == m_memoryGets.end())
        return;
    // Out of the map first: the request ends once, and its callback may start the next one.
    std::unique_ptr<MemoryGet> get = std::move(it->second);
    m_memoryGets.erase(it);
    WebReplyCallback callback = std::move(get->callback);
    get.reset(); // stops the threads before the caller hears the end
    if (callback)
        callback(code, json, body);
}
