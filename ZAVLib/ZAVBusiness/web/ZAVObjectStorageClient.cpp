/*
 * Uploads one object to an OSS-style store in numbered parts over libcurl. A caller initiates to
 * get an upload id, sends the parts under it, keeps the returned ETags and passes them with their
 * numbers to the completion. Each of these calls checks the credentials, then goes through Send,
 * which repeats SendOnce while no connection comes up; SendOnce signs the request and runs it, and
 * the curl callbacks fill a Collected and a Deadlines on its stack. Requests of one client share
 * its easy handle and must not overlap, while the byte counter is shared by all clients.
 */
#include "ZAVObjectStorageClient.h"

#include "ZAVClock.h"
#include "ZAVCurlDownload.h"
#include "ZAVRateWindow.h"
#include "ZAVWebTls.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>

namespace {

// Used for the signed text and for the header line alike, so the two cannot differ.
const QByteArray kTokenHeader = "x-oss-security-token";

// Clients on several worker threads add to it from OnProgress, hence atomic.
std::atomic<int64_t> g_bytesSeen{0};

// 'GMT' is literal text in the pattern, so the time given to it must be UTC; a local time would
// carry the wrong zone into the signed date.
QByteArray HttpDate()
{
    // RFC 1123 in English whatever the user's locale.
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

// The text of the first element of that name, or empty.
QString XmlText(const QByteArray &xml, const QString &name)
{
    QXmlStreamReader reader(xml);
    // A parse error also ends the loop, so a body that is not XML gives an empty text, as does a
    // document without the element. The name is compared case-sensitively.
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return reader.readElementText();
    }
    return QString();
}

// ETags usually arrive in double quotes; "9F2" with its quotes becomes &quot;9F2&quot;, which XML
// reads back unchanged.
QString XmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// Error documents are small; anything beyond this is not kept.
constexpr int kMaxAnswerBytes = 1 << 20;

struct Collected
{
    QByteArray body;
    QByteArray etag;
    QByteArray requestId;
};

// Keeps the body up to the limit and drops the rest: with 1048000 bytes held and 1000 arriving,
// 576 are appended.
size_t OnBody(char *data, size_t size, size_t count, void *self)
{
    auto *c = static_cast<Collected *>(self);
    const size_t n = size * count;
    if (c->body.size() < kMaxAnswerBytes)
        c->body.append(data, int(std::min<size_t>(n, size_t(kMaxAnswerBytes - c->body.size()))));
    // The full count is returned even when bytes were dropped; a smaller one would make libcurl
    // abort the transfer with a write error.
    return n;
}

// libcurl hands over one header line per call without a terminating NUL, so its length must come
// from the arguments.
size_t OnHeader(char *data, size_t size, size_t count, void *self)
{
    auto *c = static_cast<Collected *>(self);
    const size_t n = size * count;
    ZAVObjectStorageClient::ReadHeaderLine(QByteArray(data, int(n)), c->etag, c->requestId);
    return n;
}

// Runs while libcurl sets up TLS, before the handshake, so that the certificates are in place when
// the server is verified. pem points to the client's m_caPem.
CURLcode OnSslContext(CURL *, void *sslContext, void *pem)
{
    ZAVCurlDownload::AddCaCertificates(sslContext, *static_cast<const QByteArray *>(pem));
    return CURLE_OK;
}

// The time-outs of one request, on the process clock rather than libcurl's own: the connection
// (with its TLS handshake) has kConnectTimeoutMs, and after it the exchange may be silent for
// kRequestTimeoutMs at most, however long a part on a slow line takes as a whole; and the request
// must keep above the floor on the rate of every web request (ZAVRateWindow), which a store that
// answers a byte now and then runs into although each byte breaks the silence.
struct Deadlines
{
    int64_t start = 0;
    // Time of the last change in the byte count, or of the connection coming up; the silence limit
    // counts from here.
    int64_t lastMove = 0;
    // Bytes in both directions at the last look, to tell movement from silence.
    curl_off_t moved = 0;
    bool connected = false;
    // Points to the client's m_stopped; a null pointer or an empty function means there is nothing
    // to ask.
    const std::function<bool()> *stopped = nullptr;
    bool wasStopped = false;
    ZAVRateWindow floor;
    bool fellBehind = false;
    // Set only when OnProgress ends the transfer; SendOnce then reports it instead of libcurl's
    // own text.
    QString reason;
};

// libcurl calls this once the connection is up, TLS included, and just before the request goes
// out. That moment decides whether Send may repeat the request.
int OnConnected(void *self, char *, char *, int, int)
{
    auto *d = static_cast<Deadlines *>(self);
    d->connected = true;
    // Silence counts from the connection: after a handshake of 4900 ms the full 10000 ms are still
    // allowed. Left at 0, lastMove could make the first look at the clock end the request.
    d->lastMove = ZAVClock::Current()->MonotonicMs();
    return CURL_PREREQFUNC_OK;
}

// A non-zero result makes libcurl abort the transfer. The order of the checks matters: the stop
// comes first, then the connect limit, and the rate floor comes before the test for movement.
int OnProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto *d = static_cast<Deadlines *>(self);
    // A stop gives the request up at once, whatever the line does.
    if (d->stopped && *d->stopped && (*d->stopped)()) {
        d->wasStopped = true;
        d->reason = QStringLiteral("stopped");
        return 1;
    }
    const int64_t now = ZAVClock::Current()->MonotonicMs();
    // Until the connection is up only the connect limit applies: a request started at 1000 goes on
    // at 5999 and is given up at 6000.
    if (!d->connected) {
        if (now - d->start < ZAVObjectStorageClient::kConnectTimeoutMs)
            return 0;
        d->reason = QStringLiteral("connection timed out after %1 ms").arg(ZAVObjectStorageClient::kConnectTimeoutMs);
        return 1;
    }
    // The window gets the newest count before it is asked. It is asked before the movement test,
    // whose early return would otherwise let a trickle of bytes escape the floor.
    d->floor.SetBytes(now, int64_t(dlnow + ulnow));
    if (d->floor.Behind(now)) {
        d->fellBehind = true;
        d->reason = QStringLiteral("fewer than %1 bytes moved in %2 ms")
                        .arg(d->floor.WindowBytes())
                        .arg(d->floor.WindowMs());
        return 1;
    }
    // libcurl's counts are running totals, so only the difference is added: 4096 followed by 10240
    // adds 6144.
    if (dlnow + ulnow != d->moved) {
        g_bytesSeen += int64_t(dlnow + ulnow - d->moved);
        d->moved = dlnow + ulnow;
        d->lastMove = now;
        return 0;
    }
    // Reached only when no byte moved since the last look: with the last movement at 20000, the
    // request ends at the first look from 30000 on.
    if (now - d->lastMove < ZAVObjectStorageClient::kRequestTimeoutMs)
        return 0;
    d->reason = QStringLiteral("no answer for %1 ms").arg(ZAVObjectStorageClient::kRequestTimeoutMs);
    return 1;
}

} // namespace

ZAVObjectStorageClient::ZAVObjectStorageClient(const ZAVStorageCredentials &credentials) : m_credentials(credentials)
{
    const QString endpoint = credentials.endpoint.trimmed();
    // Without a scheme "host:8443" would not parse as a host and port, so https is put in front.
    // An endpoint that brings another scheme keeps it and is then refused by IsUsable.
    m_endpoint = QUrl(endpoint.contains(QLatin1String("://")) ? endpoint : QStringLiteral("https://") + endpoint,
                      QUrl::StrictMode);
    const ZAVWebTls tls = ZAVWebTls::FromSettings();
    // Read once here and handed to OnSslContext from memory for every connection; a file that
    // cannot be opened leaves m_caPem empty.
    if (!tls.caFile.isEmpty()) {
        QFile file(tls.caFile);
        if (file.open(QIODevice::ReadOnly))
            m_caPem = file.readAll();
    }
    m_chainFile = QFile::encodeName(tls.chainFile);
    m_keyFile = QFile::encodeName(tls.keyFile);
    // The process-wide setup of libcurl must come before the first easy handle. If no handle can
    // be made, m_curl stays null and each request fails with "no HTTP client".
    ZAVCurlDownload::GlobalInit();
    m_curl = curl_easy_init();
}

// Cleaning up the handle also closes the connection it kept.
ZAVObjectStorageClient::~ZAVObjectStorageClient()
{
    if (m_curl)
        curl_easy_cleanup(static_cast<CURL *>(m_curl));
}

int64_t ZAVObjectStorageClient::BytesSeen()
{
    return g_bytesSeen;
}

bool ZAVObjectStorageClient::IsUsable(ZAVStorageError &error) const
{
    // The log service names where the user's file goes: only an https host with nothing else
    // in the address, and a bucket that can neither leave its path segment nor its host label.
    static const QRegularExpression bucketName(QStringLiteral("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$"));
    // A path, query or user part is refused rather than ignored, because ObjectUrl takes over only
    // the host and the port.
    const bool endpointOk = m_endpoint.isValid() && m_endpoint.scheme() == QLatin1String("https") &&
                            !m_endpoint.host().isEmpty() && m_endpoint.userInfo().isEmpty() &&
                            (m_endpoint.path().isEmpty() || m_endpoint.path() == QLatin1String("/")) &&
                            !m_endpoint.hasQuery() && !m_endpoint.hasFragment();
    // Both refusals come before anything is sent, so the request id stays empty.
    if (!endpointOk) {
        error = {QStringLiteral("InvalidEndpoint"), QStringLiteral("the storage endpoint is not an https host"), {}};
        return false;
    }
    // One character, 1 to 61 more and a last one make 3 to 63 in all: "a-b" passes, while "ab",
    // "Logs" and "a/b" do not.
    if (!bucketName.match(m_credentials.bucket).hasMatch()) {
        error = {QStringLiteral("InvalidBucketName"), QStringLiteral("the bucket name is not valid"), {}};
        return false;
    }
    return true;
}

// The order of the list is kept, since the result becomes part of the signed resource.
QString ZAVObjectStorageClient::SubResourceText(const SubResources &subResources)
{
    QString text;
    for (const auto &sub : subResources) {
        if (!text.isEmpty())
            text += QLatin1Char('&');
        text += sub.first;
        // Null and empty differ: "uploads" with a null value stays "uploads", with an empty one it
        // would become "uploads=".
        if (!sub.second.isNull())
            text += QLatin1Char('=') + sub.second;
    }
    return text;
}

QUrl ZAVObjectStorageClient::ObjectUrl(const QString &key, const SubResources &query) const
{
    const QString host = m_endpoint.host();
    // QHostAddress is null for everything but an IP literal. Bucket "logs" and key "a/b" on the
    // host "store" give the host "logs.store" and the path "/a/b"; path style keeps the host and
    // gives "/logs/a/b".
    const bool pathStyle = !QHostAddress(host).isNull() || host == QLatin1String("localhost");
    QByteArray path = "/";
    if (pathStyle)
        path += m_credentials.bucket.toUtf8() + "/";
    // "a b/c%1" becomes "a%20b/c%251".
    path += QUrl::toPercentEncoding(key, "/");
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(pathStyle ? host : m_credentials.bucket + "." + host);
    // port() is -1 when the endpoint names none, which setPort takes as the scheme's default.
    url.setPort(m_endpoint.port());
    // The path is encoded already; QUrl's default decoded mode would encode the percent signs
    // again and turn "%20" into "%2520".
    url.setPath(QString::fromLatin1(path), QUrl::TolerantMode);
    // The sub-resources are signed raw and sent encoded, each value on its own: a server-chosen
    // upload id cannot add parameters of its own, whatever "&" or "=" it holds.
    QByteArray encoded;
    for (const auto &sub : query) {
        if (!encoded.isEmpty())
            encoded += "&";
        // An upload id "A&x=1" is sent as "uploadId=A%26x%3D1".
        encoded += QUrl::toPercentEncoding(sub.first);
        if (!sub.second.isNull())
            encoded += "=" + QUrl::toPercentEncoding(sub.second);
    }
    // Left unset when there are no sub-resources, so that the address does not end in a bare "?".
    if (!encoded.isEmpty())
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    return url;
}

// The bucket is part of the signed text even when the URL carries it in the host name, and the key
// stays unencoded: "/logs/a b?partNumber=2&uploadId=X". The store builds the same text from the
// request, so any difference fails the signature.
QByteArray ZAVObjectStorageClient::Resource(const QString &key, const QString &subResource) const
{
    QByteArray resource = "/" + m_credentials.bucket.toUtf8() + "/" + key.toUtf8();
    if (!subResource.isEmpty())
        resource += "?" + subResource.toUtf8();
    return resource;
}

QByteArray ZAVObjectStorageClient::Signature(const QByteArray &secret, const QByteArray &verb,
                                             const QByteArray &contentMd5, const QByteArray &contentType,
                                             const QByteArray &date,
                                             const QList<QPair<QByteArray, QByteArray>> &ossHeaders,
                                             const QByteArray &resource)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    for (const auto &header : ossHeaders)
        headers.append({header.first.toLower(), header.second.trimmed()});
    // Sorted after the names are lower-cased, as upper-case letters would otherwise sort ahead of
    // lower-case ones.
    std::sort(headers.begin(), headers.end());
    // An empty field still takes its line: without a content MD5 the verb is followed by an empty
    // line. The resource at the end gets no line break.
    QByteArray message = verb + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n";
    for (const auto &header : headers)
        message += header.first + ":" + header.second + "\n";
    message += resource;
    return QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha1).toBase64();
}

ZAVObjectStorageClient::Answer ZAVObjectStorageClient::Send(const QByteArray &verb, const QString &key,
                                                            const SubResources &subResources,
                                                            const QByteArray &contentType, const QByteArray &body)
{
    Answer answer;
    // There is no pause between the tries, so a host that never answers costs up to 3 times 5000
    // ms.
    for (int attempt = 1; attempt <= kConnectTries; ++attempt) {
        if (m_stopped && m_stopped()) {
            // Drops what the failed try before left behind, so the answer reports the stop alone.
            answer = Answer();
            answer.stopped = true;
            answer.transportError = QStringLiteral("stopped");
            break;
        }
        answer = SendOnce(verb, key, subResources, contentType, body);
        // Once the connection was up the store may have acted on the request, and a second
        // initiation or completion would not be harmless. Without a handle every further try would
        // fail the same way.
        if (answer.transportOk || answer.sent || answer.stopped || !m_curl)
            break;
    }
    return answer;
}

ZAVObjectStorageClient::Answer ZAVObjectStorageClient::SendOnce(const QByteArray &verb, const QString &key,
                                                                const SubResources &subResources,
                                                                const QByteArray &contentType, const QByteArray &body)
{
    Answer answer;
    CURL *curl = static_cast<CURL *>(m_curl);
    if (!curl) {
        answer.transportError = QStringLiteral("no HTTP client");
        return answer;
    }
    // A reset keeps the connection; only the options go.
    curl_easy_reset(curl);
    const QByteArray url = ObjectUrl(key, subResources).toEncoded();
    // Taken once for both the signature and the Date header; two calls could fall into different
    // seconds and the signature would not match.
    const QByteArray date = HttpDate();
    const QByteArray token = m_credentials.securityToken.toUtf8();
    // The content MD5 is empty because no such header is sent.
    const QByteArray signature = Signature(m_credentials.accessSecret.toUtf8(), verb, QByteArray(), contentType, date,
                                           {{kTokenHeader, token}}, Resource(key, SubResourceText(subResources)));
    // Date, content type and token must be exactly the signed values. Naming the content type also
    // replaces the form type libcurl would add to a POST body.
    const QByteArray lines[] = {
        "Date: " + date,
        "Content-Type: " + contentType,
        kTokenHeader + ": " + token,
        "Authorization: OSS " + m_credentials.accessId.toUtf8() + ":" + signature,
        "Expect:", // the part goes at once, no interim answer awaited
    };
    curl_slist *headers = nullptr;
    // libcurl copies each line but not the list, which must therefore live until the transfer is
    // over.
    for (const QByteArray &line : lines)
        headers = curl_slist_append(headers, line.constData());
    Collected collected;
    // Stays empty when libcurl has no detailed text; the generic text of the result code is used
    // then.
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    // Setting a body makes libcurl send a POST; this puts the signed verb in its place, which
    // matters for the PUT of a part.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.constData());
    // The body is not copied, so the caller's array must stay unchanged until the transfer
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    // A part is binary; without the size libcurl would take the first zero byte as its end.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for its time-outs, which does not work with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // The signature fits this one resource. A 3xx comes back as an ordinary answer and counts as a
    // failure, not being a 2xx.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty text, unlike an unset option, also switches off proxies named in the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &m_caPem);
    if (!m_chainFile.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(curl, CURLOPT_SSLCERT, m_chainFile.constData());
        // Without a key file of its own the key is looked for in the chain file.
        if (!m_keyFile.isEmpty())
            curl_easy_setopt(curl, CURLOPT_SSLKEY, m_keyFile.constData());
    }
    // libcurl asks at least once a second; a reused connection counts as connected at once.
    Deadlines deadlines;
    // Taken just before the transfer, and the same instant starts the rate window.
    deadlines.start = ZAVClock::Current()->MonotonicMs();
    deadlines.stopped = &m_stopped;
    deadlines.floor.StartWithSettings(deadlines.start);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &OnConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &deadlines);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &deadlines);
    // Progress calls are off by default; without this line neither the stop check nor any of the
    // time limits would run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // Blocks until the transfer ends. The callbacks run inside it on this thread, so the locals
    // they fill need no lock.
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // A transfer that breaks off after its status line counts as a transport failure, so a cut-off
    // body never passes for an answer.
    answer.status = rc == CURLE_OK ? int(status) : 0;
    answer.body = collected.body;
    answer.etag = collected.etag;
    answer.requestId = collected.requestId;
    // An HTTP error status still is an answer of the service; only a failure without one is
    // the transport's.
    answer.transportOk = answer.status != 0;
    answer.sent = deadlines.connected;
    answer.stopped = !answer.transportOk && deadlines.wasStopped;
    answer.fellBehind = !answer.transportOk && deadlines.fellBehind;
    if (!answer.transportOk)
        answer.transportError = !deadlines.reason.isEmpty()
                                    ? deadlines.reason
                                    : QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(rc));
    return answer;
}

ZAVStorageError ZAVObjectStorageClient::ErrorOf(const Answer &answer)
{
    // Asked first because a stopped request also lacks an answer and would otherwise be reported
    // as "NetworkError".
    if (answer.stopped)
        return {QStringLiteral("Stopped"), QStringLiteral("the upload was stopped"), {}};
    if (!answer.transportOk)
        return {QStringLiteral("NetworkError"), answer.transportError, {}};
    return ErrorOfAnswer(answer.status, answer.body, answer.requestId);
}

// Each field is searched from the start of the document, so the order of its elements does not
// matter. A 503 with an empty body gives the code "HTTP503".
ZAVStorageError ZAVObjectStorageClient::ErrorOfAnswer(int status, const QByteArray &body, const QByteArray &requestId)
{
    ZAVStorageError error;
    error.code = XmlText(body, QStringLiteral("Code"));
    error.message = XmlText(body, QStringLiteral("Message"));
    error.requestId = XmlText(body, QStringLiteral("RequestId"));
    if (error.requestId.isEmpty())
        error.requestId = QString::fromLatin1(requestId);
    if (error.code.isEmpty())
        error.code = QStringLiteral("HTTP%1").arg(status);
    return error;
}

QString ZAVObjectStorageClient::UploadIdOf(const QByteArray &answer)
{
    return XmlText(answer, QStringLiteral("UploadId"));
}

void ZAVObjectStorageClient::ReadHeaderLine(const QByteArray &raw, QByteArray &etag, QByteArray &requestId)
{
    const QByteArray line = raw.trimmed();
    const int colon = line.indexOf(':');
    // Skips the status line, the blank line after the headers and a line that starts with a colon.
    if (colon <= 0)
        return;
    const QByteArray name = line.left(colon).trimmed().toLower();
    // The value keeps its quotes and any further colons, since only the first colon splits the
    // line.
    if (name == "etag")
        etag = line.mid(colon + 1).trimmed();
    else if (name == "x-oss-request-id")
        requestId = line.mid(colon + 1).trimmed();
}

QByteArray ZAVObjectStorageClient::CompletionBody(const QList<QPair<int, QString>> &parts)
{
    QString xml = QStringLiteral("<CompleteMultipartUpload>");
    // The ETag is filled in last, so a "%1" inside it is not taken for a placeholder. Parts are
    // written in the order given, and the store expects ascending numbers.
    for (const auto &part : parts)
        xml += QStringLiteral("<Part><PartNumber>%1</PartNumber><ETag>%2</ETag></Part>")
                   .arg(part.first)
                   .arg(XmlEscaped(part.second));
    xml += QStringLiteral("</CompleteMultipartUpload>");
    return xml.toUtf8();
}

bool ZAVObjectStorageClient::InitiateMultipartUpload(const QString &key, QString &uploadId, ZAVStorageError &error)
{
    // Cleared first, so a failed call cannot leave an earlier upload's id behind.
    uploadId.clear();
    if (!IsUsable(error))
        return false;
    const Answer answer =
        Send("POST", key, {{QStringLiteral("uploads"), QString()}}, "application/octet-stream", QByteArray());
    if (answer.transportOk && answer.status / 100 == 2)
        uploadId = UploadIdOf(answer.body);
    // The id decides, not the status: a 2xx without one falls through to the error.
    if (!uploadId.isEmpty())
        return true;
    error = ErrorOf(answer);
    // ErrorOf would name such an answer "HTTP200"; only its request id is kept.
    if (answer.status / 100 == 2)
        error = {QStringLiteral("InvalidResponse"), QStringLiteral("no upload id in the answer"), error.requestId};
    return false;
}

// Success needs a 2xx and an ETag, because the completion has to name it. After a success on a
// later try, error still holds the failure before it, so only the result tells how the call ended.
bool ZAVObjectStorageClient::UploadPart(const QString &key, const QString &uploadId, int partNumber,
                                        const QByteArray &data, QString &etag, ZAVStorageError &error)
{
    etag.clear();
    if (!IsUsable(error))
        return false;
    // The store expects signed sub-resources in alphabetical order, so partNumber stays ahead of
    // uploadId.
    const SubResources sub{{QStringLiteral("partNumber"), QString::number(partNumber)},
                           {QStringLiteral("uploadId"), uploadId}};
    for (int attempt = 1; attempt <= kPartTries; ++attempt) {
        const Answer answer = Send("PUT", key, sub, "application/octet-stream", data);
        if (answer.transportOk && answer.status / 100 == 2 && !answer.etag.isEmpty()) {
            etag = QString::fromLatin1(answer.etag);
            return true;
        }
        error = ErrorOf(answer);
        if (answer.transportOk && answer.status / 100 == 2)
            error = {QStringLiteral("InvalidResponse"), QStringLiteral("no ETag in the answer"), error.requestId};
        // A part whose connection never came up was already tried kConnectTries times; one that
        // fell below the floor would only hold the upload for another window of the same store.
        const bool retryable = !answer.stopped && !answer.fellBehind &&
                               ((!answer.transportOk && answer.sent) || answer.status >= 500);
        if (!retryable)
            break;
    }
    return false;
}

// Not repeated once the request went out: after a lost answer, false does not prove that the store
// left the object unassembled.
bool ZAVObjectStorageClient::CompleteMultipartUpload(const QString &key, const QString &uploadId,
                                                     const QList<QPair<int, QString>> &parts, ZAVStorageError &error)
{
    if (!IsUsable(error))
        return false;
    const Answer answer =
        Send("POST", key, {{QStringLiteral("uploadId"), uploadId}}, "application/xml", CompletionBody(parts));
    if (answer.transportOk && answer.status / 100 == 2)
        return true;
    error = ErrorOf(answer);
    return false;
}
