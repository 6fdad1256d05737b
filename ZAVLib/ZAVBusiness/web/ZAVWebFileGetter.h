#pragma once
#include "ZAVExport.h"
#include "ZAVCurlDownload.h"
#include "ZAVLifeToken.h"
#include "ZAVWebTls.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QHttpMultiPart;
class QReplyTimeout;

// (code, json, body): 0..100 progress, 10000 success with the raw body, 10001 network or HTTP
// error and 10002 time-out, each with {"ERROR_TYPE_CODE": 3, "ERROR_SUB_CODE": ...}.
using WebReplyCallback = std::function<void(int code, const QJsonObject &json, const QByteArray &body)>;

// The one HTTP client of the library. Each owner keeps its own getter; a request is one call
// that ends in exactly one final callback (10000, 10001 or 10002) unless the getter is
// destroyed first, in which case nothing is called.
//
// Every request has an inactivity guard and a floor on its rate over a sliding window
// (ZAVRateFloor) on the injectable clock, so every request ends; follows 301/302 only where the operation says so
// (https only, never down to http, at most kMaxRedirects hops), and verifies the server's
// certificate. Answers held in memory are bounded by what they hold: a compressed one is inflated
// here, never past the bound. Secrets never reach the log: query values of "token", "signature",
// "user_token" and "account" (the user's e-mail) are blanked in every logged address.
//
// The big-file downloads stream into "<target>.cache" as the data arrives, with an MD5 running
// along, resume from that file with a Range request, and replace the target atomically at the
// end; the file never grows past its expected size (or DownloadCap without one), and it and its
// folder are the owner's only. One big-file download runs per getter; starting another cancels
// the first.
class ZAV_EXPORT ZAVWebFileGetter : public QObject
{
    Q_OBJECT
public:
    using RawHeaders = std::map<QString, QString>;
    using KnownHeaders = std::map<QNetworkRequest::KnownHeaders, QVariant>;

    static constexpr int kCode_Success = 10000;
    static constexpr int kCode_NetworkError = 10001;
    static constexpr int kCode_Timeout = 10002;
    static constexpr int64_t kGuardMs = 40000;
    static constexpr int kMaxRedirects = 10;
    // ERROR_SUB_CODE of an answer larger than may be held in memory (Qt's unknown-content number).
    static constexpr int kSubCode_TooLarge = QNetworkReply::UnknownContentError;
    // Answers held in memory are refused past the setting "web_reply_max_bytes", by default this.
    static constexpr int64_t kDefaultReplyCap = 8 * 1024 * 1024;
    // A big-file download of no known size stops past "web_download_max_bytes", by default this.
    static constexpr int64_t kDefaultDownloadCap = int64_t(1) << 30;

    explicit ZAVWebFileGetter(QObject *parent = nullptr);
    ~ZAVWebFileGetter() override;

    // POST form body with a "Token" header.
    void wGet(const QString &url, const QString &token, const QByteArray &body, WebReplyCallback callback);
    // GET with a "Token" header.
    void wGet(const QString &url, const QString &token, WebReplyCallback callback);
    // POST form body with the raw headers.
    void wGet(const QString &url, const RawHeaders &headers, const QByteArray &body, WebReplyCallback callback);
    // GET with the raw headers.
    void wGet(const QString &url, const RawHeaders &headers, WebReplyCallback callback);
    // GET with known and raw headers; follows redirects.
    void wGet(const QString &url, const KnownHeaders &known, const RawHeaders &headers, WebReplyCallback callback);
    // POST form body; follows redirects when asked.
    void wGet(const QString &url, const QByteArray &body, WebReplyCallback callback, bool followRedirect);
    // POST multipart with the application model's "device_token"; the getter takes the parts.
    void wGet(const QString &url, QHttpMultiPart *multiPart, WebReplyCallback callback);
    // GET; follows redirects.
    void wGet(const QString &url, WebReplyCallback callback);

    // GET of url + "?" + query when the query is not empty.
    void wGetEx(const QString &url, const RawHeaders &headers, const QByteArray &query, WebReplyCallback callback);
    // GET with the raw headers; follows redirects.
    void wGetEx(const QString &url, const RawHeaders &headers, WebReplyCallback callback);
    // GET of url + "?" + query, also when the query is empty.
    void wGetEx(const QString &url, const QByteArray &query, WebReplyCallback callback);
    // GET; follows redirects.
    void wGetEx(const QString &url, WebReplyCallback callback);

    // POST of a JSON body.
    void wPostEx(const QString &url, const RawHeaders &headers, const QByteArray &body, WebReplyCallback callback);
    // PUT of a form body; reports upload progress, 100 included.
    void wPut(const QString &url, const QByteArray &body, WebReplyCallback callback);

    // Blocks in a nested event loop until the reply ends or the guard fires; true when the answer
    // is a JSON object whose "success" is true. Other callbacks of this thread may run meanwhile.
    bool wPostJson(const QString &url, const RawHeaders &headers, const QByteArray &body);
    // Callable from any thread: ends the blocking post in flight (it gives false) and makes every
    // later one give false at once without sending, so an owner can stop a worker mid-post.
    void AbortBlockingPosts();

    // Small files kept under the data folder's "ZAVData", named after the address's file name.
    void wGetFileUseCache(const QString &url, bool useCache, WebReplyCallback callback);

    // Big files into folder/fileName. Success: (10000, {"size", "md5", "url": the local path}).
    // The plain form removes the partial file on failure; the _pkg form keeps it for a resume.
    void wGetBigFileUseCache(const QString &url, const QString &fileName, const QString &folder,
                             WebReplyCallback callback, bool resume, int32_t expectedSize);
    void wGetBigFileUseCache_pkg(const QString &url, const QString &fileName, const QString &folder,
                                 WebReplyCallback callback, bool resume, int32_t expectedSize);
    // The resumable request for the current target; callback gets the raw codes.
    void wGetBigFileUseCacheEx(const QString &url, WebReplyCallback callback);

    // A GET of a big body into memory on the download path of the big files (follows 301/302
    // as `wGet(url, callback)` does, with the same inactivity guard): progress below 100, then
    // (10000, {"size", "md5"}, the body), where a finished body of no bytes is empty, not null.
    // A body of more than maxBytes fails with kSubCode_TooLarge and nothing held.
    void wGetBigIntoMemory(const QString &url, int64_t maxBytes, WebReplyCallback callback);

    // Requests of every getter of this process that have not had their final answer yet (a
    // request whose getter went first counts until its callback is gone). Zero says no answer
    // is on its way: whoever moves a clock by hand waits for it, so no guard fires on a reply
    // that is merely slow to arrive.
    static int OpenRequests();

    // Qt's network access looks at every network interface every 10 s from a thread of its own
    // and posts what it found to the main thread, which wakes an idle service for nothing: the
    // getters never ask whether the machine is online. Puts that look off (QT_BEARER_POLL_TIMEOUT
    // at its largest value) unless the environment already chose an interval. Called before the
    // first access manager is made.
    static void QuietNetworkPolling();

    // The bound of answers held in memory ("web_reply_max_bytes").
    static int64_t ReplyCap();
    // The bound of a big file whose size the caller does not know ("web_download_max_bytes").
    static int64_t DownloadCap();

    // The address as it may be logged: user info dropped, the values of secret keys blanked
    // wherever a "name=value" pair stands (query or path), each value and the whole kept short.
    static QString LoggableUrl(const QUrl &url);
    // A name that stays in its folder: not empty, ".", "..", and without "/", "\\" or NUL.
    static bool IsPlainFileName(const QString &name);
    // The small-file cache name of an address: its last path segment decoded, or empty when
    // that is no plain file name ("%2F" never becomes a separator).
    static QString CacheNameOf(const QUrl &url);
    // The user-agent text every request carries.
    static QString UserAgent();
    // The folder of the small-file cache.
    static QString SmallFileCacheFolder();

signals:
    void blockingPostsAborted();

public slots:
    void OnNetworkError(QNetworkReply::NetworkError code);
    void OnProgress(qlonglong received, qlonglong total);
    void OnUploadProgress(qlonglong sent, qlonglong total);
    void OnBigFileUseCacheProgress(qlonglong received, qlonglong total);
    void OnBigFileUseCacheFinish();
    void OnFinish();
    void OnTimeout();

private:
    struct ReplyEntry
    {
        WebReplyCallback callback;
        int64_t startMs = 0;
        bool followRedirect = false;
        int hops = 0;              // redirects taken to reach this reply
        bool secureChain = false;  // an https address was on the way: no way back to http
        QReplyTimeout *guard = nullptr;
    };
    struct BigFile;
    enum class Verb { Get, Post, Put, PostMultipart };
    struct Send
    {
        QUrl url;
        Verb verb = Verb::Get;
        QByteArray body;
        QHttpMultiPart *multiPart = nullptr;
        KnownHeaders known;
        bool hasContentType = false;
        QString contentType;
        RawHeaders headers;
        bool followRedirect = false;
        bool uploadProgress = false;
        bool errorLog = false;
        const char *logSection = "ZAVWebFileGetter";
        bool upgradeLog = false;
        int hops = 0;
        bool secureChain = false;
    };

    // The callback that keeps its request counted in OpenRequests until the final answer.
    static WebReplyCallback Counted(WebReplyCallback callback);
    QNetworkReply *StartRequest(Send send, WebReplyCallback callback);
    QNetworkRequest BuildRequest(const Send &send) const;
    // Ends a request that could not be sent (a refused address) on the next turn of the loop.
    void FailLater(WebReplyCallback callback, int subCode);
    // The redirect target of a 301/302, or an invalid address when it may not be followed
    // (subCode then says why).
    static QUrl RedirectTarget(const QUrl &from, const QUrl &location, int hops, bool secureChain, int &subCode);
    ReplyEntry TakeEntry(QNetworkReply *reply);
    // Ends a request whose answer outgrew the bound; true when it did.
    bool RefuseOversized(QNetworkReply *reply, qint64 received, qint64 total);
    // The answer's body as the caller gets it: a compressed one inflated, to at most cap bytes.
    // False (subCode says why) when it is larger or does not inflate; partial: a body cut short
    // (a time-out) gives what it holds.
    static bool DecodeBody(const QNetworkReply *reply, QByteArray &body, int64_t cap, bool partial, int &subCode);
    struct MemoryGet;
    void SendMemoryGet(int id, const QUrl &url, int hops, bool secureChain);
    void OnMemoryBytes(int id, int64_t done, int64_t total);
    void OnMemoryEnd(int id, const ZAVCurlDownload::Result &result);
    void EndMemoryGet(int id, int code, const QJsonObject &json, const QByteArray &body);
    void EndMemoryGetLater(int id);
    void StartBigFile(const QString &url, const QString &fileName, const QString &folder,
                      WebReplyCallback callback, bool resume, int32_t expectedSize, bool keepCacheOnFailure);
    void SendBigFileRequest(const QUrl &url, int hops, bool secureChain);
    QList<QByteArray> CurlHeaders(const QUrl &url, const QString &contentType) const;
    void OnBigFileBytes(int64_t done, int64_t total);
    void OnBigFileEnd(const ZAVCurlDownload::Result &result);
    void RestartBigFileFromZero();
    void DropBigFileReply(BigFile &state);
    void FailBigFile(const QJsonObject &error);
    void EndBigFile(int code, const QJsonObject &json);
    static QJsonObject ErrorObject(int type, int subCode);
    static QString LoggableError(const QNetworkReply *reply);
    static bool IsAllowedAddress(const QUrl &url);

public:
    // Fields in the order the rest of the library knows them.
    QNetworkAccessManager *manager;
    std::atomic<bool> m_postsAborted{false};
    QSslConfiguration sslConfiguration;

private:
    std::map<QNetworkReply *, ReplyEntry> replies;
    std::unique_ptr<BigFile> bigFile;
    std::map<int, std::unique_ptr<MemoryGet>> m_memoryGets;
    int m_nextMemoryGet = 0;
    int m_bigGeneration = 0;
    ZAVWebTls m_tls;
    int64_t m_replyCap = 0;
    ZAVLifeToken m_life;

public:
    int64_t cachedSize = 0;
    QString targetPath;
    int32_t expectedSize = 0;
};
