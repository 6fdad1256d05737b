#include "ZAVObjectStorageClient.h"

#include "ZAVWebTls.h"

#include <QDateTime>
#include <QEventLoop>
#include <QHostAddress>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

const QByteArray kTokenHeader = "x-oss-security-token";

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
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return reader.readElementText();
    }
    return QString();
}

QString XmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

} // namespace

ZAVObjectStorageClient::ZAVObjectStorageClient(const ZAVStorageCredentials &credentials)
    : m_credentials(credentials), m_ssl(ZAVWebTls::FromSettings().QtConfiguration()),
      m_manager(std::make_unique<QNetworkAccessManager>())
{
    const QString endpoint = credentials.endpoint.trimmed();
    m_endpoint = QUrl(endpoint.contains(QLatin1String("://")) ? endpoint : QStringLiteral("https://") + endpoint,
                      QUrl::StrictMode);
}

ZAVObjectStorageClient::~ZAVObjectStorageClient() = default;

bool ZAVObjectStorageClient::IsUsable(ZAVStorageError &error) const
{
    // The log service names where the user's file goes: only an https host with nothing else
    // in the address, and a bucket that can neither leave its path segment nor its host label.
    static const QRegularExpression bucketName(QStringLiteral("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$"));
    const bool endpointOk = m_endpoint.isValid() && m_endpoint.scheme() == QLatin1String("https") &&
                            !m_endpoint.host().isEmpty() && m_endpoint.userInfo().isEmpty() &&
                            (m_endpoint.path().isEmpty() || m_endpoint.path() == QLatin1String("/")) &&
                            !m_endpoint.hasQuery() && !m_endpoint.hasFragment();
    if (!endpointOk) {
        error = {QStringLiteral("InvalidEndpoint"), QStringLiteral("the storage endpoint is not an https host"), {}};
        return false;
    }
    if (!bucketName.match(m_credentials.bucket).hasMatch()) {
        error = {QStringLiteral("InvalidBucketName"), QStringLiteral("the bucket name is not valid"), {}};
        return false;
    }
    return true;
}

QUrl ZAVObjectStorageClient::ObjectUrl(const QString &key, const QString &query) const
{
    const QString host = m_endpoint.host();
    const bool pathStyle = !QHostAddress(host).isNull() || host == QLatin1String("localhost");
    QByteArray path = "/";
    if (pathStyle)
        path += m_credentials.bucket.toUtf8() + "/";
    path += QUrl::toPercentEncoding(key, "/");
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(pathStyle ? host : m_credentials.bucket + "." + host);
    url.setPort(m_endpoint.port());
    url.setPath(QString::fromLatin1(path), QUrl::TolerantMode);
    // The sub-resources are signed raw and sent encoded: a server-chosen upload id cannot add
    // parameters of its own.
    QByteArray encoded;
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        if (!encoded.isEmpty())
            encoded += "&";
        encoded += QUrl::toPercentEncoding(eq < 0 ? pair : pair.left(eq));
        if (eq >= 0)
            encoded += "=" + QUrl::toPercentEncoding(pair.mid(eq + 1));
    }
    if (!encoded.isEmpty())
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    return url;
}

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
    std::sort(headers.begin(), headers.end());
    QByteArray message = verb + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n";
    for (const auto &header : headers)
        message += header.first + ":" + header.second + "\n";
    message += resource;
    return QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha1).toBase64();
}

ZAVObjectStorageClient::Answer ZAVObjectStorageClient::Send(const QByteArray &verb, const QString &key,
                                                            const QString &subResource,
                                                            const QByteArray &contentType, const QByteArray &body)
{
    Answer answer;
    QNetworkRequest request(ObjectUrl(key, subResource));
    request.setSslConfiguration(m_ssl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kRequestTimeoutMs);
    const QByteArray date = HttpDate();
    const QByteArray token = m_credentials.securityToken.toUtf8();
    request.setRawHeader("Date", date);
    request.setRawHeader("Content-Type", contentType);
    request.setRawHeader(kTokenHeader, token);
    const QByteArray signature = Signature(m_credentials.accessSecret.toUtf8(), verb, QByteArray(), contentType, date,
                                           {{kTokenHeader, token}}, Resource(key, subResource));
    request.setRawHeader("Authorization", "OSS " + m_credentials.accessId.toUtf8() + ":" + signature);

    QNetworkReply *reply = m_manager->sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.etag = reply->rawHeader("ETag");
    answer.requestId = reply->rawHeader("x-oss-request-id");
    // An HTTP error status still is an answer of the service; only a failure without one is
    // the transport's.
    answer.transportOk = answer.status != 0;
    if (!answer.transportOk)
        answer.transportError = reply->errorString();
    reply->deleteLater();
    return answer;
}

ZAVStorageError ZAVObjectStorageClient::ErrorOf(const Answer &answer)
{
    if (!answer.transportOk)
        return {QStringLiteral("NetworkError"), answer.transportError, {}};
    ZAVStorageError error;
    error.code = XmlText(answer.body, QStringLiteral("Code"));
    error.message = XmlText(answer.body, QStringLiteral("Message"));
    error.requestId = XmlText(answer.body, QStringLiteral("RequestId"));
    if (error.requestId.isEmpty())
        error.requestId = QString::fromLatin1(answer.requestId);
    if (error.code.isEmpty())
        error.code = QStringLiteral("HTTP%1").arg(answer.status);
    return error;
}

bool ZAVObjectStorageClient::InitiateMultipartUpload(const QString &key, QString &uploadId, ZAVStorageError &error)
{
    uploadId.clear();
    if (!IsUsable(error))
        return false;
    const Answer answer = Send("POST", key, QStringLiteral("uploads"), "application/octet-stream", QByteArray());
    if (answer.transportOk && answer.status / 100 == 2)
        uploadId = XmlText(answer.body, QStringLiteral("UploadId"));
    if (!uploadId.isEmpty())
        return true;
    error = ErrorOf(answer);
    if (answer.status / 100 == 2)
        error = {QStringLiteral("InvalidResponse"), QStringLiteral("no upload id in the answer"), error.requestId};
    return false;
}

bool ZAVObjectStorageClient::UploadPart(const QString &key, const QString &uploadId, int partNumber,
                                        const QByteArray &data, QString &etag, ZAVStorageError &error)
{
    etag.clear();
    if (!IsUsable(error))
        return false;
    const QString sub = QStringLiteral("partNumber=%1&uploadId=%2").arg(partNumber).arg(uploadId);
    for (int attempt = 1; attempt <= kPartTries; ++attempt) {
        const Answer answer = Send("PUT", key, sub, "application/octet-stream", data);
        if (answer.transportOk && answer.status / 100 == 2 && !answer.etag.isEmpty()) {
            etag = QString::fromLatin1(answer.etag);
            return true;
        }
        error = ErrorOf(answer);
        if (answer.transportOk && answer.status / 100 == 2)
            error = {QStringLiteral("InvalidResponse"), QStringLiteral("no ETag in the answer"), error.requestId};
        const bool retryable = !answer.transportOk || answer.status >= 500;
        if (!retryable)
            break;
    }
    return false;
}

bool ZAVObjectStorageClient::CompleteMultipartUpload(const QString &key, const QString &uploadId,
                                                     const QList<QPair<int, QString>> &parts, ZAVStorageError &error)
{
    if (!IsUsable(error))
        return false;
    QString xml = QStringLiteral("<CompleteMultipartUpload>");
    for (const auto &part : parts)
        xml += QStringLiteral("<Part><PartNumber>%1</PartNumber><ETag>%2</ETag></Part>")
                   .arg(part.first)
                   .arg(XmlEscaped(part.second));
    xml += QStringLiteral("</CompleteMultipartUpload>");
    const Answer answer =
        Send("POST", key, QStringLiteral("uploadId=%1").arg(uploadId), "application/xml", xml.toUtf8());
    if (answer.transportOk && answer.status / 100 == 2)
        return true;
    error = ErrorOf(answer);
    return false;
}
