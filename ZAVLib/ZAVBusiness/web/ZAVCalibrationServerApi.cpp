/*
 * Asks two web services for addresses and downloads calibration files, with one getter carrying
 * all the requests. A calibration request is checked, stamped with a time and a nonce, signed over
 * a canonical text and sent with the signature in its headers; the questionnaire request goes out
 * unsigned. The two scheme functions wrap the caller's callback in a reply handler that unpacks
 * the service's JSON, and each service places its status and address differently. Results arrive
 * later through the callbacks, never as return values.
 */
#include "ZAVCalibrationServerApi.h"

#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVServerReply.h"
#include "ZAVUtils.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <climits>

namespace {

// The signature covers this shorter path, while the request itself goes to kRequestPath with its
// extra leading segment. The two are not interchangeable.
const char *const kSignedPath = "/v1/calibration/geturl";
const char *const kRequestPath = "/calibration/v1/calibration/geturl";
const char *const kQuizPath = "/api/questionnaire/quiz_url";
const char *const kSignatureMethod = "HmacSHA256";
const char *const kAddressFailed = "camera calibration file download failed!";
const char *const kUnparsed = "json file parsed failed!";
const char *const kBadSerial = "invalid camera serial number";
constexpr quint32 kNonceLimit = 100000;

} // namespace

QString MakeUnixTimestampText()
{
    return QString::number(ZAVClock::Current()->WallNow().toSecsSinceEpoch());
}

QString MakeCalibrationNonce()
{
    // The upper bound is exclusive, so 100000 itself is never drawn.
    return QString::number(QRandomGenerator::system()->bounded(quint32(1), kNonceLimit));
}

QString BuildCalibrationSignString(const QString &serialNumber, const QString &timestamp, const QString &nonce)
{
    const QString secretId = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("calibration_secret_id")));
    // The multi-argument arg() fills all the places in one pass, so a "%1" inside a value is not
    // expanded again. The nonce comes before the timestamp here, the reverse of the parameter
    // order.
    return QStringLiteral("%1?sn=%2&X-Wk-Nonce=%3&X-Wk-SecretId=%4&X-Wk-Signature-Method=%5&X-Wk-Timestamp=%6")
        .arg(QString::fromLatin1(kSignedPath), serialNumber, nonce, secretId, QString::fromLatin1(kSignatureMethod),
             timestamp);
}

ZAVCalibrationServerApi::ZAVCalibrationServerApi() : getter(std::make_unique<ZAVWebFileGetter>())
{
    // Base addresses are looked up once per object, whereas the secret id and the signing key are
    // read again for each signature.
    calibrationBaseUrl = ZAVServerReply::KeyedBaseUrl("calibration_base_url");
    questionnaireBaseUrl = ZAVServerReply::KeyedBaseUrl("questionnaire_base_url");
}

ZAVCalibrationServerApi::~ZAVCalibrationServerApi() = default;

bool ZAVCalibrationServerApi::IsSafeSerialNumber(const QString &serialNumber)
{
    // The "+" also turns down an empty serial number.
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return safe.match(serialNumber).hasMatch();
}

ZAVWebFileGetter::RawHeaders ZAVCalibrationServerApi::SignedHeaders(const QString &serialNumber,
                                                                    const QString &timestamp, const QString &nonce)
{
    const QByteArray key = ZAVKeyStore::Key(QStringLiteral("calibration_sign_key"));
    const QString text = BuildCalibrationSignString(serialNumber, timestamp, nonce);
    // The HMAC comes as hex text and is turned back into its 32 raw bytes, so that X-Wk-Sign holds
    // the Base64 of the digest (44 characters) and not of its hex form.
    const QByteArray digest = QByteArray::fromHex(HmacSha256Hex(key, text.toUtf8()).toLatin1());
    ZAVWebFileGetter::RawHeaders headers;
    headers[QStringLiteral("X-Wk-Nonce")] = nonce;
    headers[QStringLiteral("X-Wk-SecretId")] = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("calibration_secret_id")));
    headers[QStringLiteral("X-Wk-Sign")] = QString::fromLatin1(digest.toBase64());
    headers[QStringLiteral("X-Wk-Signature-Method")] = QString::fromLatin1(kSignatureMethod);
    headers[QStringLiteral("X-Wk-Timestamp")] = timestamp;
    return headers;
}

WebReplyCallback ZAVCalibrationServerApi::CalibrationUrlScheme(CalibrationUrlCallback callback)
{
    return ZAVServerReply::Finished(
        [callback](int code, const QJsonObject &) { callback(false, code, QString::fromLatin1(kAddressFailed)); },
        [callback](const QByteArray &body) {
            // Only a finished transfer gets here.
            const int code = ZAVWebFileGetter::kCode_Success;
            QJsonObject object;
            if (!ZAVServerReply::ParseObject(body, object))
                return callback(false, code, QString::fromLatin1(kUnparsed));
            // The status sits at the top level here, beside "result". A reply without a numeric
            // "code" reads as 0 and counts as success.
            const int status = object.value(QStringLiteral("code")).toInt(0);
            const QJsonObject result = object.value(QStringLiteral("result")).toObject();
            if (status != 0)
                return callback(false, code, result.value(QStringLiteral("err")).toString());
            callback(true, code, result.value(QStringLiteral("url")).toString());
        });
}

WebReplyCallback ZAVCalibrationServerApi::QuizUrlScheme(QuizUrlCallback callback)
{
    return [callback](int code, const QJsonObject &, const QByteArray &body) {
        // Codes below success are progress reports; the caller hears only about the end.
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        QJsonObject object;
        QString error;
        // The order matters: the body is parsed only after a successful, non-empty reply. Failures
        // of this kind carry no text, unlike a refusal by the service, which passes on its
        // message.
        if (code > ZAVWebFileGetter::kCode_Success || body.isEmpty() || !ParseJsonObject(body, object, error))
            return callback(false, QString());
        // Unlike the calibration reply, this one keeps its status inside "result".
        const QJsonObject result = object.value(QStringLiteral("result")).toObject();
        if (result.value(QStringLiteral("code")).toInt(0) != 0)
            return callback(false, result.value(QStringLiteral("message")).toString());
        // The address sits beside "result", not inside it.
        callback(true, object.value(QStringLiteral("data")).toString());
    };
}

void ZAVCalibrationServerApi::GetCalibrationFileUrl(const QString &serialNumber, CalibrationUrlCallback callback)
{
    // The serial comes from a device and ends up in a URL and, with the caller, a file name.
    if (!IsSafeSerialNumber(serialNumber)) {
        ZAV_LOG(Error) << kBadSerial;
        // Queued, so the callback runs from the event loop after this method has returned, as a
        // caller expects of a network reply. With the getter as context, the call is dropped if
        // this object is destroyed first.
        QMetaObject::invokeMethod(
            getter.get(),
            [callback]() { callback(false, ZAVWebFileGetter::kCode_NetworkError, QString::fromLatin1(kBadSerial)); },
            Qt::QueuedConnection);
        return;
    }
    // Made once and used for both the signed text and the headers; a second call could give other
    // values and the signature would no longer match.
    const QString timestamp = MakeUnixTimestampText();
    const QString nonce = MakeCalibrationNonce();
    // Percent-encoding leaves the characters that passed the check unchanged, so the "sn" sent
    // equals the one signed.
    const QString url = calibrationBaseUrl + kRequestPath + "?sn=" +
                        QString::fromLatin1(QUrl::toPercentEncoding(serialNumber));
    getter->wGet(url, SignedHeaders(serialNumber, timestamp, nonce), CalibrationUrlScheme(std::move(callback)));
}

void ZAVCalibrationServerApi::GetQuizUrl(const QString &deviceId, int activationTime, int productType, int appType,
                                         QuizUrlCallback callback)
{
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("device_id"), deviceId);
    addToUrlQuery(query, QStringLiteral("activation_time"), QString::number(activationTime));
    addToUrlQuery(query, QStringLiteral("product_type"), QString::number(productType));
    addToUrlQuery(query, QStringLiteral("app_type"), QString::number(appType));
    getter->wGetEx(questionnaireBaseUrl + kQuizPath, ZAVWebFileGetter::RawHeaders(), query,
                   QuizUrlScheme(std::move(callback)));
}

void ZAVCalibrationServerApi::DownloadCalibrationFile(const QString &url, const QString &fileName,
                                                      const QString &folder, CalibrationFileCallback callback)
{
    getter->wGetBigFileUseCache_pkg(
        url, fileName, folder,
        [callback](int code, const QJsonObject &json, const QByteArray &) {
            // The getter's single code is split into three cases: a code of 40 is passed on as
            // (false, 40, empty object), success as (true, -1, json) and an error as (false, -1,
            // json). A caller therefore tells failure from progress by the -1, not by the flag.
            if (code == ZAVWebFileGetter::kCode_Success)
                callback(true, -1, json);
            else if (code > ZAVWebFileGetter::kCode_Success)
                callback(false, -1, json);
            else
                callback(false, code, QJsonObject());
        },
        true, INT_MAX);
}
