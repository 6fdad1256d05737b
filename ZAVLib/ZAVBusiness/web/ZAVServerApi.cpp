#include "ZAVServerApi.h"

#include "ZAVAppModel.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVUtils.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QUrl>

namespace {

QString Flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

void AddIfNotEmpty(QByteArray &query, const QString &key, const QString &value)
{
    if (!value.isEmpty())
        addToUrlQuery(query, key, value);
}

} // namespace

ZAVServerApi::ZAVServerApi() : QObject(nullptr), getter(std::make_unique<ZAVWebFileGetter>())
{
    signSecret = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("cloud_api_sign_secret")));
    baseUrl = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("cloud_api_base_url")));
    while (baseUrl.endsWith(QLatin1Char('/')))
        baseUrl.chop(1);
}

ZAVServerApi::~ZAVServerApi() = default;

QJsonObject ZAVServerApi::ErrorObject(int type, int subCode)
{
    QJsonObject error;
    error.insert(QStringLiteral("ERROR_TYPE_CODE"), type);
    error.insert(QStringLiteral("ERROR_SUB_CODE"), subCode);
    return error;
}

QString ZAVServerApi::Signature(const QStringList &signedValues) const
{
    QString text = signSecret;
    for (const QString &value : signedValues)
        text += value;
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// ---------------------------------------------------------------------------------------------
// Reply schemes. Progress is ignored by all of these; a failure of the getter passes its error
// object on unchanged; a finished transfer without a body counts as an answer that does not parse.

WebReplyCallback ZAVServerApi::ObjectScheme(ServerReplyCallback callback)
{
    return [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success)
            return callback(false, json);
        QJsonObject object;
        QString error;
        if (!body.isNull() && ParseJsonObject(body, object, error))
            return callback(true, object);
        callback(false, ErrorObject(2, 0));
    };
}

WebReplyCallback ZAVServerApi::StatusScheme(ServerReplyCallback callback)
{
    return [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success)
            return callback(false, json);
        QJsonObject object;
        QString error;
        if (body.isNull() || !ParseJsonObject(body, object, error))
            return callback(false, ErrorObject(2, 0));
        const int status = object.value(QStringLiteral("status")).toInt(0);
        if (status == 0)
            return callback(true, object);
        callback(false, ErrorObject(2, status));
    };
}

WebReplyCallback ZAVServerApi::ListWithCodeScheme(ServerReplyCallback callback)
{
    return [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success)
            return callback(false, json);
        if (body.isNull())
            return callback(false, ErrorObject(2, 0));
        QJsonArray array;
        QString error;
        if (ParseJsonArray(body, array, error)) {
            QJsonObject result;
            result.insert(QStringLiteral("data"), array);
            return callback(true, result);
        }
        QJsonObject object;
        QJsonObject failure = ErrorObject(2, 0);
        if (ParseJsonObject(body, object, error))
            failure.insert(QStringLiteral("ERROR_SUB_CODE"), object.value(QStringLiteral("code")).toInt(0));
        failure.insert(QStringLiteral("reply"), QString::fromUtf8(body));
        callback(false, failure);
    };
}

WebReplyCallback ZAVServerApi::PlainListScheme(ServerReplyCallback callback)
{
    return [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success)
            return callback(false, json);
        QJsonArray array;
        QString error;
        if (!body.isNull() && ParseJsonArray(body, array, error)) {
            QJsonObject result;
            result.insert(QStringLiteral("data"), array);
            return callback(true, result);
        }
        callback(false, ErrorObject(2, 0));
    };
}

WebReplyCallback ZAVServerApi::KeyedListScheme(const QString &key, ServerReplyCallback callback)
{
    return [key, callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success)
            return callback(false, json);
        QJsonObject object;
        QString error;
        if (body.isNull() || !ParseJsonObject(body, object, error))
            return callback(false, ErrorObject(2, 0));
        QJsonObject result;
        result.insert(QStringLiteral("data"), object.value(key).toArray());
        callback(true, result);
    };
}

WebReplyCallback ZAVServerApi::RawBodyScheme(RawBodyCallback callback)
{
    return [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success)
            return callback(false, QByteArray(), json);
        if (body.isNull())
            return callback(false, QByteArray(), ErrorObject(2, 0));
        callback(true, body, QJsonObject());
    };
}

// ---------------------------------------------------------------------------------------------
// Firmware file requests

void ZAVServerApi::ApiGetfileGetallfile(const QString &productId, const QString &token, const QString &account,
                                        const QString &subProductType, bool eng, const QString &role,
                                        const QString &country, ServerReplyCallback callback)
{
    const QString signature = Signature({productId, token});
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("product_id"), productId);
    addToUrlQuery(query, QStringLiteral("token"), token);
    addToUrlQuery(query, QStringLiteral("signature"), signature);
    addToUrlQuery(query, QStringLiteral("account"), account);
    addToUrlQuery(query, QStringLiteral("force_update"), QStringLiteral("true"));
    AddIfNotEmpty(query, QStringLiteral("role"), role);
    AddIfNotEmpty(query, QStringLiteral("sub_product_type"), subProductType);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    AddIfNotEmpty(query, QStringLiteral("country"), country);
    const QString address = baseUrl + "/getfile/getallfile" + "?" + QString::fromLatin1(query);
    ZAV_LOG(Info) << "firmware download url:" << ZAVWebFileGetter::LoggableUrl(QUrl(address));
    getter->wGet(address, ListWithCodeScheme(std::move(callback)));
}

void ZAVServerApi::ApiGetfileGetallfile(const QString &productId, const QString &token, const QString &account,
                                        const QString &subProductType, bool eng, const QString &role,
                                        const QString &country, const QString &aircraftSn, const QString &gogglesSn,
                                        const QString &rcSn, const QString &batterySn, const QString &aircraftVersion,
                                        const QString &gogglesVersion, const QString &rcVersion,
                                        const QString &batteryVersion, bool forceUpdate, const QString &appVersion,
                                        ServerReplyCallback callback)
{
    const QString signature = Signature({productId, token});
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("product_id"), productId);
    addToUrlQuery(query, QStringLiteral("token"), token);
    addToUrlQuery(query, QStringLiteral("signature"), signature);
    addToUrlQuery(query, QStringLiteral("account"), account);
    AddIfNotEmpty(query, QStringLiteral("role"), role);
    AddIfNotEmpty(query, QStringLiteral("sub_product_type"), subProductType);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    if (forceUpdate)
        addToUrlQuery(query, QStringLiteral("force_update"), QStringLiteral("true"));
    AddIfNotEmpty(query, QStringLiteral("country"), country);
    const QString address = baseUrl + "/getfile/getallfile" + "?" + QString::fromLatin1(query);

    ZAVWebFileGetter::KnownHeaders known;
    known[QNetworkRequest::ContentTypeHeader] =
        QStringLiteral("text/html,application/xhtml+xml,application/xml,application/x-www-form-urlencoded");
    ZAVWebFileGetter::RawHeaders headers;
    const std::pair<const char *, QString> facts[] = {
        {"x-country", country},           {"x-drone-sn", aircraftSn},
        {"x-gl-sn", gogglesSn},           {"x-rc-sn", rcSn},
        {"x-battery-sn", batterySn},      {"x-drone-firm-ver", aircraftVersion},
        {"x-gl-firm-ver", gogglesVersion}, {"x-rc-firm-ver", rcVersion},
        {"x-battery-firm-ver", batteryVersion}, {"x-app-ver", appVersion},
    };
    for (const auto &fact : facts) {
        if (!fact.second.isEmpty())
            headers[QString::fromLatin1(fact.first)] = fact.second;
    }
    ZAV_LOG(Info) << "firmware download url:" << ZAVWebFileGetter::LoggableUrl(QUrl(address));
    getter->wGet(address, known, headers, ListWithCodeScheme(std::move(callback)));
}

void ZAVServerApi::ApiGetfileReleaseNote(const QString &productId, const QString &token, const QString &language,
                                         const QString &productVersion, const QString &account, bool eng,
                                         const QString &role, ServerReplyCallback callback)
{
    const QString signature = Signature({productId, productVersion, language, token});
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("product_id"), productId);
    addToUrlQuery(query, QStringLiteral("token"), token);
    addToUrlQuery(query, QStringLiteral("lan"), language);
    addToUrlQuery(query, QStringLiteral("product_version"), productVersion);
    addToUrlQuery(query, QStringLiteral("signature"), signature);
    addToUrlQuery(query, QStringLiteral("account"), account);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    addToUrlQuery(query, QStringLiteral("force_update"), QStringLiteral("true"));
    AddIfNotEmpty(query, QStringLiteral("role"), role);
    getter->wGet(baseUrl + "/getfile/getallfile" + "?" + QString::fromLatin1(query), PlainListScheme(std::move(callback)));
}

void ZAVServerApi::ApiGetfileGetallfileBasic(const QString &productId, const QString &token, const QString &account,
                                             const QString &subProductType, bool eng, ServerReplyCallback callback)
{
    const QString signature = Signature({productId, token});
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("product_id"), productId);
    addToUrlQuery(query, QStringLiteral("token"), token);
    addToUrlQuery(query, QStringLiteral("signature"), signature);
    addToUrlQuery(query, QStringLiteral("account"), account);
    addToUrlQuery(query, QStringLiteral("force_update"), QStringLiteral("true"));
    AddIfNotEmpty(query, QStringLiteral("sub_product_type"), subProductType);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    getter->wGet(baseUrl + "/getfile/getallfile" + "?" + QString::fromLatin1(query), ListWithCodeScheme(std::move(callback)));
}

void ZAVServerApi::ApiGetfileDownload(const QString &productVersion, const QString &productId, const QString &token,
                                      const QString &device, const QString &account, const QString &subProductType,
                                      bool eng, RawBodyCallback callback)
{
    const QString signature = Signature({productId, productVersion, token});
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("product_version"), productVersion);
    addToUrlQuery(query, QStringLiteral("product_id"), productId);
    addToUrlQuery(query, QStringLiteral("token"), token);
    addToUrlQuery(query, QStringLiteral("device"), device);
    addToUrlQuery(query, QStringLiteral("signature"), signature);
    addToUrlQuery(query, QStringLiteral("account"), account);
    AddIfNotEmpty(query, QStringLiteral("sub_product_type"), subProductType);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    ZAV_LOG_PAGE("upgrade", Debug) << "固件版本：" << productVersion;
    getter->wGet(baseUrl + "/getfile/download" + "?" + QString::fromLatin1(query), RawBodyScheme(std::move(callback)));
}

void ZAVServerApi::ApiGetfileFirmware(const QString &moduleVersion, const QString &productVersion,
                                      const QString &moduleId, const QString &token, const QString &productId,
                                      const QString &fileName, const QString &account, FileReplyCallback callback,
                                      const QString &cacheFolder, bool toFile, int32_t expectedSize)
{
    const QString signature = Signature({productId, productVersion, moduleId, moduleVersion, token});
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("module_version"), moduleVersion);
    addToUrlQuery(query, QStringLiteral("product_version"), productVersion);
    addToUrlQuery(query, QStringLiteral("module_id"), moduleId);
    addToUrlQuery(query, QStringLiteral("token"), token);
    addToUrlQuery(query, QStringLiteral("product_id"), productId);
    addToUrlQuery(query, QStringLiteral("filename"), fileName);
    addToUrlQuery(query, QStringLiteral("signature"), signature);
    addToUrlQuery(query, QStringLiteral("account"), account);
    const QString address = baseUrl + "/getfile/firmware" + "?" + QString::fromLatin1(query);

    if (toFile) {
        getter->wGetBigFileUseCache(
            address, fileName, cacheFolder,
            [callback](int code, const QJsonObject &json, const QByteArray &) {
                if (code == ZAVWebFileGetter::kCode_Success)
                    callback(true, -1, json.value(QStringLiteral("url")).toString().toLocal8Bit(), json);
                else if (code < ZAVWebFileGetter::kCode_Success)
                    callback(false, code, QByteArray(), QJsonObject());
                else
                    callback(false, -1, QByteArray(), json);
            },
            false, expectedSize);
        return;
    }
    getter->wGet(address, [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code == ZAVWebFileGetter::kCode_Success && !body.isNull()) {
            QJsonObject info;
            info.insert(QStringLiteral("size"), body.size());
            info.insert(QStringLiteral("md5"),
                        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));
            callback(true, -1, body, info);
        } else if (code > ZAVWebFileGetter::kCode_Success) {
            callback(false, -1, QByteArray(), json);
        } else {
            callback(false, code, QByteArray(), QJsonObject());
        }
    });
}
