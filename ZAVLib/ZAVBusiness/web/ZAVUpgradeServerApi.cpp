/*
 * Asks the update server about an upgrade and downloads its package, both through one
 * ZAVWebFileGetter. Each request first checks its address for https; a refused one ends through
 * FailLater with error type 3 and nothing is sent. In a download the getter's status decides what
 * the caller hears: below kCode_Success it is a percentage, kCode_Success is the end, and a higher
 * value is a failure.
 */
#include "ZAVUpgradeServerApi.h"

#include "ZAVAppModel.h"
#include "ZAVServerReply.h"

#include <QMetaObject>
#include <QUrl>

namespace {

QJsonObject ErrorObject(int type, int subCode)
{
    return {{"ERROR_TYPE_CODE", type}, {"ERROR_SUB_CODE", subCode}};
}

} // namespace

// The base address is read once, so a changed setting takes effect only in a new object.
ZAVUpgradeServerApi::ZAVUpgradeServerApi()
    : m_getter(std::make_unique<ZAVWebFileGetter>()), m_baseUrl(ZAVServerReply::KeyedBaseUrl("update_server_base_url"))
{
}

ZAVUpgradeServerApi::~ZAVUpgradeServerApi() = default;

bool ZAVUpgradeServerApi::IsHttps(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

void ZAVUpgradeServerApi::FailLater(std::function<void()> fail)
{
    // Queued, so the callback runs after the request method has returned, as it does with a real
    // reply. With the getter as context, Qt drops the call if the getter is destroyed first.
    QMetaObject::invokeMethod(m_getter.get(), std::move(fail), Qt::QueuedConnection);
}

WebReplyCallback ZAVUpgradeServerApi::OnUpgradeVelmarReply(UpgradeCheckCallback callback)
{
    return ZAVServerReply::Finished([callback](int, const QJsonObject &error) { callback(false, error); },
                                    [callback](const QByteArray &body) {
                                        QJsonObject answer;
                                        if (!ZAVServerReply::ParseObject(body, answer))
                                            return callback(false, ErrorObject(2, 0));
                                        callback(true, answer);
                                    });
}

void ZAVUpgradeServerApi::ApiV3UpgradeVelmar(const QString &product, const QString &platform, const QString &version,
                                             const QString &modelType, const QString &firmwareVersion,
                                             UpgradeCheckCallback callback)
{
    if (!IsHttps(m_baseUrl))
        return FailLater([callback] { callback(false, ErrorObject(3, QNetworkReply::ProtocolUnknownError)); });
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("product"), product);
    addToUrlQuery(query, QStringLiteral("platform"), platform);
    addToUrlQuery(query, QStringLiteral("version"), version);
    addToUrlQuery(query, QStringLiteral("model_type"), modelType);
    addToUrlQuery(query, QStringLiteral("firmware_version"), firmwareVersion);
    m_getter->wGetEx(m_baseUrl + "/api/v3/upgrade_velmar", query, OnUpgradeVelmarReply(std::move(callback)));
}

void ZAVUpgradeServerApi::DownloadPkgFile(const QString &url, const QString &fileName, const QString &folder,
                                          PkgDownloadCallback callback)
{
    if (!IsHttps(url))
        return FailLater([callback] { callback(false, -1, ErrorObject(3, QNetworkReply::ProtocolUnknownError)); });
    // The closing false removes an earlier ".cache" file before the start, and the expected size 0
    // gives no bound, so DownloadCap() limits the file. A status of 42 becomes callback(false, 42,
    // {}).
    m_getter->wGetBigFileUseCache_pkg(
        url, fileName, folder,
        [callback](int status, const QJsonObject &json, const QByteArray &) {
            if (status == ZAVWebFileGetter::kCode_Success)
                callback(true, -1, json);
            else if (status < ZAVWebFileGetter::kCode_Success)
                callback(false, status, QJsonObject());
            else
                callback(false, -1, json);
        },
        false, 0);
}
