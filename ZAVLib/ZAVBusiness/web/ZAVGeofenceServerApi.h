#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

#include "ZAVServerApi.h"
#include "ZAVWebFileGetter.h"

// (finished, progress, data, error): progress calls have finished false and 0..100; the end has
// progress -1 and either the package bytes or the error object.
using NfzPackCallback =
    std::function<void(bool finished, int progress, const QByteArray &data, const QJsonObject &error)>;

// The client of the no-fly-zone database service: whether a newer database exists for a device,
// and the download of its package. Each query is signed with an HMAC over the database version
// and the caller's timestamp. The base addresses ("geofence_base_url", and
// "geofence_test_base_url" while the no-fly-zone test switch is on when the object is made) and
// the signing key ("geofence_sign_key") are settings, never logged. Requests still outstanding
// when the object is destroyed never call back.
class ZAV_EXPORT ZAVGeofenceServerApi
{
public:
    ZAVGeofenceServerApi();
    ~ZAVGeofenceServerApi();
    ZAVGeofenceServerApi(const ZAVGeofenceServerApi &) = delete;
    ZAVGeofenceServerApi &operator=(const ZAVGeofenceServerApi &) = delete;

    void ApiGeofenceOnboardStaticData(const QString &version, const QString &timestamp, ServerReplyCallback callback);
    void ApiGeofenceQueryUpdate(const QString &version, const QString &timestamp, ServerReplyCallback callback);
    void ApiGeofenceWithHeaders(int productId, const QString &firmwareVersion, const QString &version,
                                const QString &timestamp, ServerReplyCallback callback);
    // Always downloaded afresh, never kept in the small-file cache.
    void DownloadNfzPack(const QString &url, NfzPackCallback callback);

    // Upper-case hexadecimal HMAC-SHA256 under the signing key of version followed by timestamp.
    static QString GeofenceSignature(const QString &version, const QString &timestamp);
    // version=...&timestamp=...&signature=..., percent-encoded.
    static QByteArray SignedQuery(const QString &version, const QString &timestamp);
    // The geofence services' reply handling, shared by the three queries.
    static WebReplyCallback ReplyScheme(ServerReplyCallback callback);

    const QString &BaseUrl() const { return baseUrl; }

private:
    std::unique_ptr<ZAVWebFileGetter> getter;
    QString baseUrl;
};
