#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>


// Temporary credentials of one multipart upload, as the log service hands them out.
struct ZAVStorageCredentials
{
    QString endpoint; // host[:port], optionally with "https://"
    QString bucket;
    QString accessId;
    QString accessSecret;
    QString securityToken;
};

// What a failed storage request reports: the service's error code, message and request id, or
// for a transport failure "NetworkError" with Qt's text and no request id.
struct ZAVStorageError
{
    QString code;
    QString message;
    QString requestId;
};

// Our own client of the object store's multipart upload: initiate, one part at a time, complete.
// Every call is synchronous (libcurl, one connection kept from request to request), so one
// client is made and used on one worker thread; clients share nothing, so several may upload at
// once. Requests are signed with the header scheme (HMAC-SHA1 over verb, content type,
// date, the x-oss headers and the resource); only https is spoken, certificates are verified
// and redirects are never followed. Neither the secret nor the security token is ever logged.
class ZAV_EXPORT ZAVObjectStorageClient
{
public:
    static constexpr int kConnectTimeoutMs = 5000;
    // Silence allowed once connected; beside it every request keeps above the floor on the rate
    // of web requests ("web_min_average_rate" over "web_min_average_rate_after_ms").
    static constexpr int kRequestTimeoutMs = 10000;
    // Tries of one part on a transport error or a 5xx answer; a part is idempotent per number.
    // A part given up below the floor on the rate is not tried again.
    static constexpr int kPartTries = 3;
    // Tries of any request whose connection never came up (refused, reset or timed out before
    // the request went out): nothing of it reached the store, so sending it again is safe even
    // for the initiation and the completion, and one slow handshake does not end the upload.
    static constexpr int kConnectTries = 3;

    explicit ZAVObjectStorageClient(const ZAVStorageCredentials &credentials);
    ~ZAVObjectStorageClient();
    ZAVObjectStorageClient(const ZAVObjectStorageClient &) = delete;
    ZAVObjectStorageClient &operator=(const ZAVObjectStorageClient &) = delete;

    // False (with the reason) when the endpoint is not an https address with a host, or the
    // bucket is not a plain bucket name: such credentials are never sent anything.
    bool IsUsable(ZAVStorageError &error) const;
    // Asked while a request is under way (from the calling thread, at least once a second) and
    // before each try: once it answers true the request is given up at once and nothing is tried
    // again; the call then fails with the code "Stopped".
    void SetStopCheck(std::function<bool()> stopped) { m_stopped = std::move(stopped); }

    // Bytes the requests of every client of the process have moved (sent and received) as far as
    // their time limits have seen them. Whoever moves a clock by hand waits until the bytes a peer
    // sent are seen here before it moves the clock on, so that no limit takes them for silence.
    static int64_t BytesSeen();

    bool InitiateMultipartUpload(const QString &key, QString &uploadId, ZAVStorageError &error);
    bool UploadPart(const QString &key, const QString &uploadId, int partNumber, const QByteArray &data,
                    QString &etag, ZAVStorageError &error);
    bool CompleteMultipartUpload(const QString &key, const QString &uploadId, const QList<QPair<int, QString>> &parts,
                                 ZAVStorageError &error);

    // The sub-resources of a request, in order: a name and its raw value (a null value: the name
    // alone), and their signed form, "name=value" joined by "&" as they are.
    using SubResources = QList<QPair<QString, QString>>;
    static QString SubResourceText(const SubResources &subResources);
    // The address of an object request: path style on an IP literal or "localhost" (no DNS name
    // to put the bucket into), virtual host otherwise; the key percent-encoded, "/" kept; each
    // sub-resource's name and value encoded on their own, so that a server-chosen upload id is one
    // value whatever it holds.
    QUrl ObjectUrl(const QString &key, const SubResources &query) const;
    // Base64 of HMAC-SHA1(secret, verb \n content-md5 \n content-type \n date \n x-oss headers
    // resource); the x-oss headers lower-case, sorted, each "name:value\n".
    static QByteArray Signature(const QByteArray &secret, const QByteArray &verb, const QByteArray &contentMd5,
                                const QByteArray &contentType, const QByteArray &date,
                                const QList<QPair<QByteArray, QByteArray>> &ossHeaders, const QByteArray &resource);
    // The canonical resource: "/" bucket "/" raw key, then the sub-resources as given.
    QByteArray Resource(const QString &key, const QString &subResource) const;

    // Readers of the store's answers and the one body built from them. The upload id of an
    // initiation answer (empty when it names none); the error of a failed answer from its error
    // document, the request id from the header when the document has none, "HTTP<status>" when it
    // names no code; the ETag and request id of one answer header line (others left as they are);
    // the completion document of the parts, their ETags escaped.
    static QString UploadIdOf(const QByteArray &answer);
    static ZAVStorageError ErrorOfAnswer(int status, const QByteArray &body, const QByteArray &requestId);
    static void ReadHeaderLine(const QByteArray &line, QByteArray &etag, QByteArray &requestId);
    static QByteArray CompletionBody(const QList<QPair<int, QString>> &parts);

private:
    struct Answer
    {
        bool transportOk = false;
        bool sent = false; // the connection came up and the request went out
        int status = 0;
        QByteArray body;
        QByteArray etag;
        QByteArray requestId;
        QString transportError;
        bool stopped = false; // given up on the stop check
        bool fellBehind = false; // given up below the floor on the rate
    };
    // One request, tried again while its connection never comes up (kConnectTries in all).
    Answer Send(const QByteArray &verb, const QString &key, const SubResources &subResources, const QByteArray &contentType,
                const QByteArray &body);
    Answer SendOnce(const QByteArray &verb, const QString &key, const SubResources &subResources,
                    const QByteArray &contentType, const QByteArray &body);
    static ZAVStorageError ErrorOf(const Answer &answer);

    ZAVStorageCredentials m_credentials;
    QUrl m_endpoint;
    QByteArray m_caPem;
    QByteArray m_chainFile;
    QByteArray m_keyFile;
    void *m_curl = nullptr; // the easy handle, kept for its connection
    std::function<bool()> m_stopped;
};
