/*
 * Builds the signed requests of the cloud API and turns the raw replies into the callbacks callers
 * expect. A request method collects its parameters, signs some of them, and hands the address or
 * body to the shared getter together with a reply scheme. The scheme decides what counts as
 * success: any JSON object, a status of 0, a list, or plain bytes. Requests that carry personal
 * data first check the user's options and, when these are off, call back at once without touching
 * the network.
 */
#include "ZAVServerApi.h"

#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVDeviceDll.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVServerReply.h"
#include "ZAVUtils.h"

#include <QCryptographicHash>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cstdint>

namespace {

QString Flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// An empty value leaves the key out of the query altogether, so the server sees no "role=" without
// a value.
void AddIfNotEmpty(QByteArray &query, const QString &key, const QString &value)
{
    if (!value.isEmpty())
        addToUrlQuery(query, key, value);
}

// The start of the listing requests: the product, the token, their signature and the account.
QByteArray ProductQuery(const QString &productId, const QString &token, const QString &signature,
                        const QString &account)
{
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("product_id"), productId);
    addToUrlQuery(query, QStringLiteral("token"), token);
    addToUrlQuery(query, QStringLiteral("signature"), signature);
    addToUrlQuery(query, QStringLiteral("account"), account);
    return query;
}

// Expects a query that is already percent-encoded, as it is read back as Latin-1.
QString WithQuery(const QString &baseUrl, const char *path, const QByteArray &query)
{
    return baseUrl + QLatin1String(path) + QLatin1Char('?') + QString::fromLatin1(query);
}

} // namespace

ZAVServerApi::ZAVServerApi() : QObject(nullptr), getter(std::make_unique<ZAVWebFileGetter>())
{
    // Secret and base address are read once, here; a setting changed later does not reach this
    // object.
    signSecret = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("cloud_api_sign_secret")));
    baseUrl = ZAVServerReply::KeyedBaseUrl("cloud_api_base_url");
}

ZAVServerApi::~ZAVServerApi() = default;

// The two keys callers find in a failure made here. Type 2 stands for a finished answer that could
// not be used, with the server's own status or code as sub code where there is one; type 4 with 12
// is the refusal by a user option.
QJsonObject ZAVServerApi::ErrorObject(int type, int subCode)
{
    QJsonObject error;
    error.insert(QStringLiteral("ERROR_TYPE_CODE"), type);
    error.insert(QStringLiteral("ERROR_SUB_CODE"), subCode);
    return error;
}

// MD5 in lower-case hex over the secret followed by the values, joined without a separator. The
// order of the list is therefore part of the signature: {"ab", "c"} hashes the secret plus "abc",
// {"c", "ab"} the secret plus "cab". Each request below has its own order, which is independent of
// the order in its query.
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

namespace {

// The failure half of every scheme that answers with (ok, object): the getter's error object as it is.
auto PassError(ServerReplyCallback callback)
{
    return [callback](int, const QJsonObject &json) { callback(false, json); };
}

// A finished body as a listing under "data", or false where it is not a JSON array.
bool ParseList(const QByteArray &body, QJsonObject &result)
{
    // An empty array is a valid listing and gives an empty "data". The result is left untouched on
    // failure, so callers can go on to read the body in another way.
    QJsonArray array;
    QString error;
    if (body.isNull() || !ParseJsonArray(body, array, error))
        return false;
    result.insert(QStringLiteral("data"), array);
    return true;
}

} // namespace

// Success means that the body is a JSON object, nothing more: a status inside it is not looked at,
// and callers must check it themselves.
WebReplyCallback ZAVServerApi::ObjectScheme(ServerReplyCallback callback)
{
    return ZAVServerReply::Finished(PassError(callback), [callback](const QByteArray &body) {
        QJsonObject object;
        if (ZAVServerReply::ParseObject(body, object))
            return callback(true, object);
        callback(false, ErrorObject(2, 0));
    });
}

// A "status" of 0 is success and hands over the whole object. {"status":7} becomes a failure with
// type 2 and sub code 7. An object without a status reads as 0 and so succeeds.
WebReplyCallback ZAVServerApi::StatusScheme(ServerReplyCallback callback)
{
    return ZAVServerReply::Finished(PassError(callback), [callback](const QByteArray &body) {
        QJsonObject object;
        if (!ZAVServerReply::ParseObject(body, object))
            return callback(false, ErrorObject(2, 0));
        const int status = object.value(QStringLiteral("status")).toInt(0);
        if (status == 0)
            return callback(true, object);
        callback(false, ErrorObject(2, status));
    });
}

// For replies that are an array when all is well and an object with a "code" when not. An array
// arrives as {"data": [...]}; {"code":105} gives type 2 with sub code 105; text that is neither
// gives sub code 0. The last two also carry the body under "reply", so the caller can show or log
// what the server said.
WebReplyCallback ZAVServerApi::ListWithCodeScheme(ServerReplyCallback callback)
{
    return ZAVServerReply::Finished(PassError(callback), [callback](const QByteArray &body) {
        // Checked first so that a transfer without a body fails without a "reply" entry.
        if (body.isNull())
            return callback(false, ErrorObject(2, 0));
        QJsonObject result;
        if (ParseList(body, result))
            return callback(true, result);
        QJsonObject object;
        QJsonObject failure = ErrorObject(2, 0);
        if (ZAVServerReply::ParseObject(body, object))
            failure.insert(QStringLiteral("ERROR_SUB_CODE"), object.value(QStringLiteral("code")).toInt(0));
        failure.insert(QStringLiteral("reply"), QString::fromUtf8(body));
        callback(false, failure);
    });
}

// Like the scheme above, but whatever is not an array fails with type 2 and sub code 0, without
// the server's code or text.
WebReplyCallback ZAVServerApi::PlainListScheme(ServerReplyCallback callback)
{
    return ZAVServerReply::Finished(PassError(callback), [callback](const QByteArray &body) {
        QJsonObject result;
        if (ParseList(body, result))
            return callback(true, result);
        callback(false, ErrorObject(2, 0));
    });
}

// Picks one array out of an object and renames it to "data", so callers read listings in one way.
// A key that is absent or not an array gives an empty list and still success; only a body that is
// no object fails.
WebReplyCallback ZAVServerApi::KeyedListScheme(const QString &key, ServerReplyCallback callback)
{
    return ZAVServerReply::Finished(PassError(callback), [key, callback](const QByteArray &body) {
        QJsonObject object;
        if (!ZAVServerReply::ParseObject(body, object))
            return callback(false, ErrorObject(2, 0));
        QJsonObject result;
        result.insert(QStringLiteral("data"), object.value(key).toArray());
        callback(true, result);
    });
}

// Passes the bytes on unread. The test is for a null body, not an empty one: a finished reply of
// zero bytes that is not null counts as success.
WebReplyCallback ZAVServerApi::RawBodyScheme(RawBodyCallback callback)
{
    return ZAVServerReply::Finished(
        [callback](int, const QJsonObject &json) { callback(false, QByteArray(), json); },
        [callback](const QByteArray &body) {
            if (body.isNull())
                return callback(false, QByteArray(), ErrorObject(2, 0));
            callback(true, body, QJsonObject());
        });
}

// ---------------------------------------------------------------------------------------------
// Firmware file requests

void ZAVServerApi::ApiGetfileGetallfile(const QString &productId, const QString &token, const QString &account,
                                        const QString &subProductType, bool eng, const QString &role,
                                        const QString &country, ServerReplyCallback callback)
{
    // The signature covers the product and the token; role, country and the other parameters can
    // change without signing anew.
    const QString signature = Signature({productId, token});
    QByteArray query = ProductQuery(productId, token, signature, account);
    addToUrlQuery(query, QStringLiteral("force_update"), QStringLiteral("true"));
    AddIfNotEmpty(query, QStringLiteral("role"), role);
    AddIfNotEmpty(query, QStringLiteral("sub_product_type"), subProductType);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    AddIfNotEmpty(query, QStringLiteral("country"), country);
    const QString address = WithQuery(baseUrl, "/getfile/getallfile", query);
    // The address contains the token and the account, so the log gets the form LoggableUrl makes
    // of it and not the address itself.
    ZAV_LOG(Info) << "firmware download url:" << ZAVWebFileGetter::LoggableUrl(QUrl(address));
    getter->wGet(address, ListWithCodeScheme(std::move(callback)));
}

// The same listing for a caller that knows the connected devices. Serial numbers and versions
// travel as request headers rather than in the query, and the forced update is asked for only on
// demand, while the shorter form always asks for it.
void ZAVServerApi::ApiGetfileGetallfile(const QString &productId, const QString &token, const QString &account,
                                        const QString &subProductType, bool eng, const QString &role,
                                        const QString &country, const QString &aircraftSn, const QString &gogglesSn,
                                        const QString &rcSn, const QString &batterySn, const QString &aircraftVersion,
                                        const QString &gogglesVersion, const QString &rcVersion,
                                        const QString &batteryVersion, bool forceUpdate, const QString &appVersion,
                                        ServerReplyCallback callback)
{
    const QString signature = Signature({productId, token});
    QByteArray query = ProductQuery(productId, token, signature, account);
    AddIfNotEmpty(query, QStringLiteral("role"), role);
    AddIfNotEmpty(query, QStringLiteral("sub_product_type"), subProductType);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    if (forceUpdate)
        addToUrlQuery(query, QStringLiteral("force_update"), QStringLiteral("true"));
    AddIfNotEmpty(query, QStringLiteral("country"), country);
    const QString address = WithQuery(baseUrl, "/getfile/getallfile", query);

    ZAVWebFileGetter::KnownHeaders known;
    known[QNetworkRequest::ContentTypeHeader] =
        QStringLiteral("text/html,application/xhtml+xml,application/xml,application/x-www-form-urlencoded");
    ZAVWebFileGetter::RawHeaders headers;
    // The country is sent twice, in the query and as a header. Facts that are empty get no header,
    // so a device that is not connected is simply not mentioned.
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
    // Product version and language are signed here too, between product and token; the order
    // differs from that of the query and has to stay as it is.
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
    getter->wGet(WithQuery(baseUrl, "/getfile/getallfile", query), PlainListScheme(std::move(callback)));
}

// The listing without role and country. Its replies are read as in the fuller forms, including the
// server's "code".
void ZAVServerApi::ApiGetfileGetallfileBasic(const QString &productId, const QString &token, const QString &account,
                                             const QString &subProductType, bool eng, ServerReplyCallback callback)
{
    const QString signature = Signature({productId, token});
    QByteArray query = ProductQuery(productId, token, signature, account);
    addToUrlQuery(query, QStringLiteral("force_update"), QStringLiteral("true"));
    AddIfNotEmpty(query, QStringLiteral("sub_product_type"), subProductType);
    addToUrlQuery(query, QStringLiteral("eng"), Flag(eng));
    getter->wGet(WithQuery(baseUrl, "/getfile/getallfile", query), ListWithCodeScheme(std::move(callback)));
}

// Delivers the reply as bytes without looking inside, so the caller does the parsing and checking.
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
    getter->wGet(WithQuery(baseUrl, "/getfile/download", query), RawBodyScheme(std::move(callback)));
}

// Fetches one module's file, either into the cache folder or into memory. In both cases success
// and failure pass -1 as the code, while a code below kCode_Success is passed through as (false,
// code) with an empty object. A false alone is therefore not yet a failure: callers have to look
// at the code too.
void ZAVServerApi::ApiGetfileFirmware(const QString &moduleVersion, const QString &productVersion,
                                      const QString &moduleId, const QString &token, const QString &productId,
                                      const QString &fileName, const QString &account, FileReplyCallback callback,
                                      const QString &cacheFolder, bool toFile, int32_t expectedSize)
{
    // All five values that identify the module file are signed, in this order; file name and
    // account are not.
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
    const QString address = WithQuery(baseUrl, "/getfile/firmware", query);

    if (toFile) {
        getter->wGetBigFileUseCache(
            address, fileName, cacheFolder,
            [callback](int code, const QJsonObject &json, const QByteArray &) {
                // On success the byte argument holds the path of the stored file, in the local
                // 8-bit encoding, and not its contents.
                if (code == ZAVWebFileGetter::kCode_Success)
                    callback(true, -1, json.value(QStringLiteral("url")).toString().toLocal8Bit(), json);
                else if (code < ZAVWebFileGetter::kCode_Success)
                    callback(false, code, QByteArray(), QJsonObject());
                else
                    callback(false, -1, QByteArray(), json);
            },
            false, expectedSize);
        // The file variant ends here; what follows holds the whole body in memory.
        return;
    }
    // Into memory on the big-download path: the body may be as large as the module announced,
    // and no larger; without a size, as large as any answer held in memory.
    const int64_t cap = expectedSize > 0 && expectedSize < INT32_MAX ? int64_t(expectedSize) : ZAVWebFileGetter::ReplyCap();
    // With an expected size of 5000 the cap is 5000 bytes. A size of 0, a negative one or
    // INT32_MAX says nothing useful, and the general reply cap applies.
    getter->wGetBigIntoMemory(address, cap, [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code == ZAVWebFileGetter::kCode_Success) {
            // A finished body of no bytes is a body of size 0: the caller's size check judges it.
            QJsonObject info;
            info.insert(QStringLiteral("size"), body.size());
            // Takes the hash from the getter when it supplies one, and otherwise computes it from
            // the body, so the info object has "size" and "md5" in either case.
            info.insert(QStringLiteral("md5"),
                        json.contains(QStringLiteral("md5"))
                            ? json.value(QStringLiteral("md5")).toString()
                            : QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));
            // QByteArray("") is empty but not null, which keeps a finished empty body distinct
            // from the null array that the other branches pass.
            callback(true, -1, body.isNull() ? QByteArray("") : body, info);
        } else if (code > ZAVWebFileGetter::kCode_Success) {
            callback(false, -1, QByteArray(), json);
        } else {
            callback(false, code, QByteArray(), QJsonObject());
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Other cloud requests

namespace {

const char *const kVisionView = "ZAVVisionCalibrationView";

// An option that is missing or not a number reads as 0 and so as off: consent must be stated to
// count.
bool OptionOn(const char *key)
{
    return ZAVDeviceDll::g_DllOptions.options.value(QLatin1String(key)).toInt(0) != 0;
}

QString Md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// HMAC-SHA256 in upper-case hex, whereas the MD5 helper above keeps lower case. Both end up in
// signed text, so the case matters.
QString FlyrecordSignature(const QByteArray &message)
{
    return HmacSha256Hex(ZAVKeyStore::Key(QStringLiteral("flyrecord_sign_key")), message).toUpper();
}

QByteArray Encoded(const QString &text) { return QUrl::toPercentEncoding(text); }

} // namespace

bool ZAVServerApi::ImprovePlanAllowed() { return OptionOn("improve_plan"); }

// Both options are needed, because the requests behind this check send account data and a serial
// number together.
bool ZAVServerApi::AccountAndSerialAllowed() { return OptionOn("account") && OptionOn("sn"); }

// Parts are sent in the order of these calls. The value goes in as it is; a caller that wants it
// percent-encoded does that first.
void ZAVServerApi::AddFormDataPart(const QString &name, const QByteArray &value, QHttpMultiPart *body)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"%1\"").arg(name));
    part.setBody(value);
    body->append(part);
}

// Two-digit fields on a 24-hour clock, from the largest unit to the smallest, so names sort by
// time: nine seconds past 2:07 in the afternoon gives "14_07_09" after the "@". Expects local time
// and does not convert.
QString ZAVServerApi::UpgradeLogFileName(const QDateTime &localTime)
{
    return localTime.toString(QStringLiteral("yyyy_MM_dd@HH_mm_ss")) + QStringLiteral("_upgrade.pack");
}

// Reduces a reply to listed or not. Codes below kCode_Success are passed over without a callback,
// as the request is still running; each way a finished request can go calls back once. A failed
// transfer, an unreadable body and a user who is not listed all give the same false.
WebReplyCallback ZAVServerApi::WhiteListScheme(WhiteListCallback callback)
{
    return [callback](int code, const QJsonObject &, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success) {
            ZAV_LOG_AS(kVisionView, Error) << "download data error!";
            return callback(false);
        }
        if (body.isNull())
            return callback(false);
        QJsonObject object;
        QString error;
        if (!ParseJsonObject(body, object, error)) {
            ZAV_LOG_AS(kVisionView, Error) << "json parse failed!data is:" << QString::fromUtf8(body);
            return callback(false);
        }
        // Here 1 means listed, unlike the status of other answers.
        if (object.value(QStringLiteral("status")).toInt(0) == 1) {
            ZAV_LOG_AS(kVisionView, Error) << "in whitelist,status is 1";
            return callback(true);
        }
        ZAV_LOG_AS(kVisionView, Error) << "json parse ok,status not 1!data is:" << QString::fromUtf8(body);
        callback(false);
    };
}

// Here the first argument is not plain success but the answer to "is it uploaded?". A false with
// the server's object means the file is not there yet; a false with an ERROR_TYPE_CODE means the
// question failed. Callers must look at the object to tell the two apart.
WebReplyCallback ZAVServerApi::UploadStateScheme(ServerReplyCallback callback)
{
    return ZAVServerReply::Finished(PassError(callback), [callback](const QByteArray &body) {
        QJsonObject object;
        if (!ZAVServerReply::ParseObject(body, object))
            return callback(false, ErrorObject(2, 0));
        const int status = object.value(QStringLiteral("status")).toInt(0);
        if (status != 0)
            return callback(false, ErrorObject(2, status));
        const QJsonArray meta = object.value(QStringLiteral("meta_data")).toArray();
        // An answer without any entry still ends the request: as one that says nothing.
        if (meta.isEmpty())
            return callback(false, ErrorObject(2, 0));
        // Only the first entry is read, which fits the one checksum that the request sends. An
        // entry without "is_uploaded" counts as not uploaded.
        callback(meta.first().toObject().value(QStringLiteral("is_uploaded")).toBool(), object);
    });
}

// Unlike the schemes built on Finished, this one lets codes below kCode_Success through as (false,
// code), so the callback can run several times. Success and failure both carry -1, and the error
// object is filled for a failure only.
WebReplyCallback ZAVServerApi::DownloadScheme(FileReplyCallback callback)
{
    return [callback](int code, const QJsonObject &json, const QByteArray &body) {
        if (code == ZAVWebFileGetter::kCode_Success)
            callback(true, -1, body, QJsonObject());
        else if (code > ZAVWebFileGetter::kCode_Success)
            callback(false, -1, QByteArray(), json);
        else
            callback(false, code, QByteArray(), QJsonObject());
    };
}

// Follows the same code rules as the download scheme, without a body argument.
WebReplyCallback ZAVServerApi::PutScheme(PutDataCallback callback)
{
    return [callback](int code, const QJsonObject &json, const QByteArray &) {
        // A finished PUT is a success whether or not the server says anything back.
        if (code == ZAVWebFileGetter::kCode_Success)
            callback(true, -1, QJsonObject());
        else if (code > ZAVWebFileGetter::kCode_Success)
            callback(false, -1, json);
        else
            callback(false, code, QJsonObject());
    };
}

void ZAVServerApi::ApiCalibrationInfo(const QString &recordInfo, const QString &token, ServerReplyCallback callback)
{
    // The refusal calls back before this method returns, so the caller must be ready for its
    // callback by the time it makes the request.
    if (!ImprovePlanAllowed())
        return callback(false, ErrorObject(4, 12));
    QByteArray body;
    addToUrlQuery(body, QStringLiteral("record_info"), recordInfo);
    getter->wGet(baseUrl + "/api/v2/velmar/calibration_info", token, body, StatusScheme(std::move(callback)));
}

// Sends an upgrade log as a multipart form: the describing fields first, the packed log as the
// last part.
void ZAVServerApi::ApiFirmwareUpgradeLog(const QByteArray &logPack, const QByteArray &userId,
                                         const QByteArray &product, const QByteArray &firmwareVersion,
                                         const QByteArray &serialNumber, const QByteArray &appType,
                                         const QByteArray &appVersion, ServerReplyCallback callback)
{
    // Checked before the form is allocated, so a refusal leaves nothing behind to free.
    if (!AccountAndSerialAllowed())
        return callback(false, ErrorObject(4, 12));
    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    const std::pair<const char *, QByteArray> fields[] = {
        {"user_id", userId}, {"product", product}, {"firmware_version", firmwareVersion}, {"sn", serialNumber},
        {"md5", Encoded(Md5Hex(logPack))}, {"app_type", appType}, {"app_version", appVersion},
    };
    for (const auto &field : fields)
        AddFormDataPart(QString::fromLatin1(field.first), field.second, body);
    QHttpPart file;
    file.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    file.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"log\"; filename=\"%1\"")
                       .arg(UpgradeLogFileName(ZAVClock::Current()->WallNow().toLocalTime())));
    file.setBody(logPack);
    body->append(file);
    // The form is not freed in this method; the pointer goes to the getter with the request.
    getter->wGet(baseUrl + "/api/v2/firmware/upgrade_log", body, StatusScheme(std::move(callback)));
}

void ZAVServerApi::ApiGeoip(ServerReplyCallback callback)
{
    getter->wGet(baseUrl + "/api/v2/geocoder_service/geoip", StatusScheme(std::move(callback)));
}

// Registers with a signature of its own kind: HMAC-SHA1 keyed with the secret, where Signature
// would put the secret in front of the text and use MD5. Version "1.2", name "app", serial "SN1"
// and platform "linux" are signed as "1.2appSN1linux". System version, API version and language
// are sent unsigned.
void ZAVServerApi::ApiV2RegisterDevice(const QString &appVersion, const QString &appName, const QString &deviceSn,
                                       const QString &osPlatform, const QString &osVersion,
                                       const QString &apiVersion, const QString &lang, ServerReplyCallback callback)
{
    QByteArray body;
    addToUrlQuery(body, QStringLiteral("app_version"), appVersion);
    addToUrlQuery(body, QStringLiteral("app_name"), appName);
    addToUrlQuery(body, QStringLiteral("device_sn"), deviceSn);
    addToUrlQuery(body, QStringLiteral("os_platform"), osPlatform);
    addToUrlQuery(body, QStringLiteral("os_version"), osVersion);
    addToUrlQuery(body, QStringLiteral("api_version"), apiVersion);
    addToUrlQuery(body, QStringLiteral("lang"), lang);
    addToUrlQuery(body, QStringLiteral("sign"),
                  HmacSha1Hex(signSecret.toUtf8(), (appVersion + appName + deviceSn + osPlatform).toUtf8()));
    getter->wGet(baseUrl + "/api/v2/register_device", ZAVWebFileGetter::RawHeaders(), body,
                 StatusScheme(std::move(callback)));
}

// Uses the scheme that ignores "status", so a true only says that some JSON object came back.
void ZAVServerApi::ApiUserServerLocation(const QString &token, ServerReplyCallback callback)
{
    getter->wGet(baseUrl + "/api/v2/user/server_location", token, ObjectScheme(std::move(callback)));
}

void ZAVServerApi::ApiUserType(const QString &data, const QString &token, ServerReplyCallback callback)
{
    QByteArray body;
    addToUrlQuery(body, QStringLiteral("data"), data);
    getter->wGet(baseUrl + "/api/v2/user/user_type", token, body, StatusScheme(std::move(callback)));
}

void ZAVServerApi::ApiFlysafeIsVerified(const QString &userToken, const QString &serialNumber, const QString &token,
                                        ServerReplyCallback callback)
{
    // User token and serial number would both leave the machine, hence the check for both options;
    // the refusal comes back synchronously.
    if (!AccountAndSerialAllowed())
        return callback(false, ErrorObject(4, 12));
    QByteArray body;
    addToUrlQuery(body, QStringLiteral("user_token"), userToken);
    addToUrlQuery(body, QStringLiteral("sn"), serialNumber);
    addToUrlQuery(body, QStringLiteral("type"), QStringLiteral("1"));
    getter->wGet(baseUrl + "/api/v3/flysafe/is_verified", token, body, StatusScheme(std::move(callback)));
}

// The caller gets a bare bool, so a switched-off option looks the same as a user who is not
// listed; the log is where they differ.
void ZAVServerApi::IsUserInVisionWhiteList(const QString &data, WhiteListCallback callback)
{
    if (!ImprovePlanAllowed()) {
        ZAV_LOG_AS(kVisionView, Error) << "improve_plan not open!";
        return callback(false);
    }
    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    AddFormDataPart(QStringLiteral("type"), QByteArrayLiteral("vision_flag"), body);
    AddFormDataPart(QStringLiteral("data"), data.toUtf8(), body);
    getter->wGet(baseUrl + "/api/v2/velmar/flags", body, WhiteListScheme(std::move(callback)));
}

// Asks by checksum whether a flight record is already on the server, so the file itself is not
// sent.
void ZAVServerApi::ApiGoggleFlyrecordIsUploaded(const QByteArray &file, const QByteArray &userToken,
                                                ServerReplyCallback callback)
{
    // Gives the compact text [{"md5":"..."}]. The same string is signed and sent, so its form must
    // not change between the two.
    const QString md5List = QString::fromUtf8(
        QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("md5"), Md5Hex(file)}}}).toJson(QJsonDocument::Compact));
    // Taken once, in whole seconds, because the signed time and the sent time have to be equal.
    const QString timestamp = QString::number(ZAVClock::Current()->WallNow().toSecsSinceEpoch());
    const QString signature = FlyrecordSignature(userToken + md5List.toUtf8() + timestamp.toUtf8());
    QByteArray body;
    addToUrlQuery(body, QStringLiteral("user_token"), QString::fromUtf8(userToken));
    addToUrlQuery(body, QStringLiteral("md5_list"), md5List);
    addToUrlQuery(body, QStringLiteral("timestamp"), timestamp);
    addToUrlQuery(body, QStringLiteral("signature"), signature);
    getter->wGet(baseUrl + "/api/v3/zav_goggle_flyrecord/is_uploaded", body, UploadStateScheme(std::move(callback)),
                 true);
}

// Uploads a flight record with two signatures: one binds the user token, the file name and the
// time, the other the contents of the file.
void ZAVServerApi::ApiGoggleFlyrecordUpload(const QByteArray &file, const QByteArray &userToken,
                                            const QString &fileName, ServerReplyCallback callback)
{
    const QString timestamp = QString::number(ZAVClock::Current()->WallNow().toSecsSinceEpoch());
    // Signs the plain file name, although the "file_name" field below carries it percent-encoded.
    const QString signature = FlyrecordSignature(userToken + fileName.toUtf8() + timestamp.toUtf8());
    // The contents are signed through their MD5 hex text, not byte by byte, so the keyed hash runs
    // over 32 characters whatever the file size.
    const QString fileSignature = FlyrecordSignature(Md5Hex(file).toLatin1());
    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    AddFormDataPart(QStringLiteral("user_token"), userToken, body);
    AddFormDataPart(QStringLiteral("file_name"), Encoded(fileName), body);
    AddFormDataPart(QStringLiteral("timestamp"), Encoded(timestamp), body);
    AddFormDataPart(QStringLiteral("signature"), Encoded(signature), body);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(fileName));
    part.setBody(file);
    body->append(part);
    AddFormDataPart(QStringLiteral("file_signature"), Encoded(fileSignature), body);
    getter->wGet(baseUrl + "/api/v3/zav_goggle_flyrecord/upload", body, StatusScheme(std::move(callback)));
}

// Takes a complete address: neither the base address nor a signature is added. The callback also
// sees the codes of a transfer still running.
void ZAVServerApi::DownloadFile(const QString &url, bool useCache, FileReplyCallback callback)
{
    getter->wGetFileUseCache(url, useCache, DownloadScheme(std::move(callback)));
}

// Asks the base address itself, without path or query. The key is not sent; it selects the list
// from the answer, and an unknown key gives an empty list with success.
void ZAVServerApi::RequestUrl(const QString &key, ServerReplyCallback callback)
{
    getter->wGet(baseUrl, KeyedListScheme(key, std::move(callback)));
}

// Writes the bytes to a complete address supplied by the caller, again without signing. What the
// server says in return is dropped, so callers learn only whether the transfer finished.
void ZAVServerApi::PutData(const QString &url, const QByteArray &bytes, PutDataCallback callback)
{
    getter->wPut(url, bytes, PutScheme(std::move(callback)));
}
