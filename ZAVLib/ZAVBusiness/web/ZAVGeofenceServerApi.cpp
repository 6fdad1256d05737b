/*
 * Queries a no-fly-zone service and fetches its packages, all through one ZAVWebFileGetter. The
 * three queries differ only in path and headers: each sends the parameters built by SignedQuery
 * and has its answer judged by ReplyScheme, which hands the caller a success flag with either the
 * service's object or an error object. DownloadNfzPack takes a full address instead, so neither
 * the base address nor the signature plays a part in it.
 */
#include "ZAVGeofenceServerApi.h"

#include "ZAVAppModel.h"
#include "ZAVHostIdentity.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVServerReply.h"
#include "ZAVUtils.h"

namespace {

const char *const kOnboardStaticDataPath = "/api/v3/geofence/onboard_static_data";
const char *const kQueryUpdatePath = "/api/v3/geofence/query_update_for_onboard_static_data";
const char *const kAppId = "kv2";
const char *const kClientVersion = "2.0.4";
constexpr int kUnparsedAnswer = 500;

} // namespace

ZAVGeofenceServerApi::ZAVGeofenceServerApi() : getter(std::make_unique<ZAVWebFileGetter>())
{
    // The switch is read once: the address of an object never changes under its requests.
    baseUrl = IsNfzDataTestEnabled() ? ZAVServerReply::KeyedBaseUrl("geofence_test_base_url") : ZAVServerReply::KeyedBaseUrl("geofence_base_url");
}

ZAVGeofenceServerApi::~ZAVGeofenceServerApi() = default;

QString ZAVGeofenceServerApi::GeofenceSignature(const QString &version, const QString &timestamp)
{
    const QByteArray key = ZAVKeyStore::Key(QStringLiteral("geofence_sign_key"));
    // The two strings are joined with nothing between them: version "1.0" and timestamp "1700" are
    // signed as "1.01700". Changing the order, the joining or the upper case changes the signature
    // sent.
    return HmacSha256Hex(key, (version + timestamp).toUtf8()).toUpper();
}

QByteArray ZAVGeofenceServerApi::SignedQuery(const QString &version, const QString &timestamp)
{
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("version"), version);
    addToUrlQuery(query, QStringLiteral("timestamp"), timestamp);
    // The signature is computed from the plain strings, not their percent-encoded form, and from
    // the same version and timestamp that are sent beside it.
    addToUrlQuery(query, QStringLiteral("signature"), GeofenceSignature(version, timestamp));
    return query;
}

WebReplyCallback ZAVGeofenceServerApi::ReplyScheme(ServerReplyCallback callback)
{
    return ZAVServerReply::Finished([callback](int, const QJsonObject &json) { callback(false, json); },
                                    [callback](const QByteArray &body) {
                                        QJsonObject object;
                                        // A body that ParseObject rejects reaches the caller just
                                        // as a service status of 500 would.
                                        if (!ZAVServerReply::ParseObject(body, object))
                                            return callback(false, ZAVServerApi::ErrorObject(2, kUnparsedAnswer));
                                        // toInt gives 0 for a status that is missing or not a
                                        // number, so such an answer counts as success. An answer
                                        // with status 3 ends as ErrorObject(2, 3).
                                        const int status = object.value(QStringLiteral("status")).toInt(0);
                                        if (status != 0)
                                            return callback(false, ZAVServerApi::ErrorObject(2, status));
                                        callback(true, object);
                                    });
}

void ZAVGeofenceServerApi::ApiGeofenceOnboardStaticData(const QString &version, const QString &timestamp,
                                                        ServerReplyCallback callback)
{
    getter->wGetEx(baseUrl + kOnboardStaticDataPath, SignedQuery(version, timestamp), ReplyScheme(std::move(callback)));
}

void ZAVGeofenceServerApi::ApiGeofenceQueryUpdate(const QString &version, const QString &timestamp,
                                                  ServerReplyCallback callback)
{
    getter->wGetEx(baseUrl + kQueryUpdatePath, SignedQuery(version, timestamp), ReplyScheme(std::move(callback)));
}

void ZAVGeofenceServerApi::ApiGeofenceWithHeaders(int productId, const QString &firmwareVersion,
                                                  const QString &version, const QString &timestamp,
                                                  ServerReplyCallback callback)
{
    ZAVWebFileGetter::RawHeaders headers;
    // The path and signed query are those of ApiGeofenceQueryUpdate; the product and firmware
    // travel only in these headers.
    headers[QStringLiteral("X-FS-App-ID")] = QString::fromLatin1(kAppId);
    headers[QStringLiteral("X-FS-Client-OS")] = GetOsPlatform();
    headers[QStringLiteral("X-FS-Client-Version")] = QString::fromLatin1(kClientVersion);
    headers[QStringLiteral("X-FS-Firmware-Version")] = firmwareVersion;
    headers[QStringLiteral("X-FS-Product-ID")] = QString::number(productId);
    getter->wGetEx(baseUrl + kQueryUpdatePath, headers, SignedQuery(version, timestamp),
                   ReplyScheme(std::move(callback)));
}

void ZAVGeofenceServerApi::DownloadNfzPack(const QString &url, NfzPackCallback callback)
{
    // The package goes on to a device: only over a verified https connection.
    if (QUrl(url).scheme().toLower() != QLatin1String("https")) {
        ZAV_LOG(Error) << "refused package address: " << ZAVWebFileGetter::LoggableUrl(QUrl(url));
        // Queued, so the callback never runs inside this call, even for a refusal. The getter is
        // the context object: if it is destroyed first, Qt drops the pending call, so nothing
        // calls back after this object is gone.
        QMetaObject::invokeMethod(
            getter.get(),
            [callback]() {
                callback(false, -1, QByteArray(), ZAVServerApi::ErrorObject(3, QNetworkReply::ProtocolUnknownError));
            },
            Qt::QueuedConnection);
        return;
    }
    getter->wGetFileUseCache(url, false, ZAVServerApi::DownloadScheme(std::move(callback)));
}
