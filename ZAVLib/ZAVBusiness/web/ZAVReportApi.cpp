/*
 * Sends application reports and event batches to the report service as signed JSON over a blocking
 * HTTP client. Both kinds go to the same address with the application id and a signature as
 * headers, but each has its own way of signing. The result is what the client's post returns.
 */
#include "ZAVReportApi.h"

#include "ZAVKeyStore.h"
#include "ZAVServerApi.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>

namespace {

const char *const kReportPath = "/api/report/web";

// Signing stops at the first zero byte, as the service computes it.
QByteArray UpToZero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

} // namespace

ZAVReportApi::ZAVReportApi()
    : m_client(nullptr), m_baseUrl(QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("report_base_url"))))
{
    // The path starts with a slash, so a base address ending in one or more would otherwise give a
    // double slash.
    while (m_baseUrl.endsWith(QLatin1Char('/')))
        m_baseUrl.chop(1);
}

ZAVReportApi::~ZAVReportApi() = default;

// HMAC-SHA256 of the whole body, as Base64 text that is then put in lower case. The folding loses
// information, so the result can be compared as text but not decoded back to the MAC. Only the key
// is cut at a zero byte.
QString ZAVReportApi::AppReportSignature(const QByteArray &key, const QByteArray &body)
{
    const QByteArray mac = QMessageAuthenticationCode::hash(body, UpToZero(key), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toBase64()).toLower();
}

// Here the cut applies to the key and body joined together, not to the key alone as above.
QString ZAVReportApi::EventTrackSignature(const QString &eventKey, const QByteArray &body)
{
    const QByteArray text = UpToZero((eventKey + QString::fromUtf8(body)).toUtf8());
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

bool ZAVReportApi::PostAppReport(const QString &appId, const tagREPORT_INFO &report)
{
    if (!ZAVServerApi::ImprovePlanAllowed())
        return false;
    const QJsonObject object{{QStringLiteral("velmar_version"), report.version},
                             {QStringLiteral("os_type"), report.osType},
                             {QStringLiteral("os_version"), report.osVersion},
                             {QStringLiteral("debug"), report.debug},
                             {QStringLiteral("flavor"), report.flavor},
                             {QStringLiteral("type"), report.type},
                             {QStringLiteral("src"), report.source},
                             {QStringLiteral("crash_msg"), report.crashMessage},
                             {QStringLiteral("dimension_0"), report.dimension}};
    // Serialised once, so the signature covers the very bytes that are sent. The single report
    // still travels inside an array.
    const QByteArray body = QJsonDocument(QJsonArray{object}).toJson(QJsonDocument::Compact);
    const ZAVWebFileGetter::RawHeaders headers{
        {QStringLiteral("appid"), appId},
        {QStringLiteral("sign"), AppReportSignature(ZAVKeyStore::Key(QStringLiteral("report_sign_key")), body)}};
    return m_client.wPostJson(m_baseUrl + QLatin1String(kReportPath), headers, body);
}

bool ZAVReportApi::PostEventTrack(const QString &appId, const QString &eventKey, const QByteArray &body)
{
    const ZAVWebFileGetter::RawHeaders headers{{QStringLiteral("appid"), QString::fromLatin1(appId.toLatin1())},
                                               {QStringLiteral("sign"), EventTrackSignature(eventKey, body)}};
    return m_client.wPostJson(m_baseUrl + QLatin1String(kReportPath), headers, body);
}

void ZAVReportApi::Abort() { m_client.AbortBlockingPosts(); }
