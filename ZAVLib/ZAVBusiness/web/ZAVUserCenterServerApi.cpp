/*
 * Talks to the user centre: form POSTs with signed headers for login, logout and token, and a
 * plain GET for the verification code. Each request wraps the caller's callback in a reply
 * mapping, passes the https check in RefuseInsecure and then goes to the getter, whose status and
 * body come back through that mapping. The requests send the headers as given and never compute
 * the signature, so the caller fills the five other values first, calls Signature() with
 * SignKey(), and stores the result in sign before the call.
 */
#include "ZAVUserCenterServerApi.h"

#include "ZAVAppModel.h"
#include "ZAVServerReply.h"
#include "ZAVUtils.h"

#include <QMessageAuthenticationCode>
#include <QMetaObject>
#include <QUrl>

namespace {

QJsonObject ErrorObject(int type, int subCode)
{
    return {{"ERROR_TYPE_CODE", type}, {"ERROR_SUB_CODE", subCode}};
}

// status 10000 with a JSON body: "code" (0 when missing or no number) decides; an empty body or
// no JSON object is the user centre's unusable answer; a transport failure keeps its error.
WebReplyCallback CodeReply(UserCenterCallback callback, bool passData)
{
    return [callback, passData](int status, const QJsonObject &error, const QByteArray &body) {
        // Values below kCode_Success are progress percentages; dropping them leaves the caller
        // only the final result.
        if (status < ZAVWebFileGetter::kCode_Success)
            return;
        if (status > ZAVWebFileGetter::kCode_Success)
            return callback(false, error);
        QJsonObject reply;
        if (!ZAVServerReply::ParseObject(body, reply))
            return callback(false, ErrorObject(2, 0));
        const int code = reply.value(QStringLiteral("code")).toInt(0);
        // The server's own code becomes the sub code: {"code": 1003} ends as callback(false, {type
        // 2, sub code 1003}).
        if (code != 0)
            return callback(false, ErrorObject(2, code));
        // A missing "data", or one that is no object, turns into an empty object while ok stays
        // true, so a login caller must check the fields it needs.
        callback(true, passData ? reply.value(QStringLiteral("data")).toObject() : reply);
    };
}

} // namespace

ZAVWebFileGetter::RawHeaders tagUSER_CENTER_HEADERS::ToRawHeaders() const
{
    return {{"ClientName-Mc", client_name}, {"DeviceId-Mc", device_id}, {"AppId-Mc", app_id},
            {"Timestamp-Mc", timestamp},    {"InvokeId-Mc", invoke_id}, {"Sign-Mc", sign}};
}

QString tagUSER_CENTER_HEADERS::Signature(const QByteArray &key, const tagUSER_CENTER_HEADERS &h)
{
    // Names and values are joined without separators: app_id "a1" and client_name "pc" begin
    // "AppId-Mca1ClientName-Mcpc". The signed bytes are the local 8-bit form while the getter
    // sends Latin-1; the two agree for ASCII values.
    const QString message = "AppId-Mc" + h.app_id + "ClientName-Mc" + h.client_name + "DeviceId-Mc" + h.device_id +
                            "InvokeId-Mc" + h.invoke_id + "Timestamp-Mc" + h.timestamp;
    // The hex text is turned back into the 20 digest bytes before encoding, which gives 28 base64
    // characters; encoding the 40 hex digits would give another signature.
    return QString::fromLatin1(QByteArray::fromHex(HmacSha1Hex(key, message.toLocal8Bit()).toLatin1()).toBase64());
}

// The stage switch picks the address once, here, while SignKey() looks at it on every call, so
// address and key match only as long as the switch stays put. Create a new object after changing
// it.
ZAVUserCenterServerApi::ZAVUserCenterServerApi()
    : m_getter(std::make_unique<ZAVWebFileGetter>()),
      m_baseUrl(ZAVServerReply::KeyedBaseUrl(IsUserCenterStageEnabled() ? "user_center_stage_base_url"
                                                                         : "user_center_base_url"))
{
}

ZAVUserCenterServerApi::~ZAVUserCenterServerApi() = default;

QByteArray ZAVUserCenterServerApi::SignKey()
{
    return ZAVKeyStore::Key(IsUserCenterStageEnabled() ? QStringLiteral("user_center_stage_sign_key")
                                                       : QStringLiteral("user_center_sign_key"));
}

WebReplyCallback ZAVUserCenterServerApi::OnUserLoginReply(UserCenterCallback callback)
{
    return CodeReply(std::move(callback), true);
}

WebReplyCallback ZAVUserCenterServerApi::OnLogoutReply(UserCenterCallback callback)
{
    return CodeReply(std::move(callback), false);
}

WebReplyCallback ZAVUserCenterServerApi::OnTokenReply(UserCenterCallback callback)
{
    return CodeReply(std::move(callback), false);
}

WebReplyCallback ZAVUserCenterServerApi::OnVcodeReply(UserCenterCallback callback)
{
    return [callback](int status, const QJsonObject &error, const QByteArray &body) {
        if (status < ZAVWebFileGetter::kCode_Success)
            return;
        if (status > ZAVWebFileGetter::kCode_Success)
            return callback(false, error);
        if (body.isEmpty())
            return callback(false, ErrorObject(2, 0));
        // Base64 because a JSON string can't hold raw bytes: a body of "abc" arrives as "YWJj".
        // The bytes are not inspected, so any body that isn't empty counts as a code.
        callback(true, {{"VALUE", QJsonObject{{"verify_code", QString::fromLatin1(body.toBase64())}}}});
    };
}

// Returns true when the request has already been ended, and the caller must then send nothing, or
// the callback would run twice. The error passes through the same reply mapping as a real answer,
// after the request method has returned.
bool ZAVUserCenterServerApi::RefuseInsecure(const WebReplyCallback &reply)
{
    const QUrl url(m_baseUrl, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
        return false;
    // The password and the tokens travel only over https.
    QMetaObject::invokeMethod(
        m_getter.get(),
        [reply] { reply(ZAVWebFileGetter::kCode_NetworkError, ErrorObject(3, QNetworkReply::ProtocolUnknownError), {}); },
        Qt::QueuedConnection);
    return true;
}

void ZAVUserCenterServerApi::PostSigned(const QString &path, const QByteArray &body,
                                        const tagUSER_CENTER_HEADERS &headers, WebReplyCallback reply)
{
    if (RefuseInsecure(reply))
        return;
    // Despite its name, this wGet overload sends a POST, with a form content type. It doesn't
    // follow redirects, so the body of a 302 answer reaches the reply mapping like any other.
    m_getter->wGet(m_baseUrl + path, headers.ToRawHeaders(), body, std::move(reply));
}

void ZAVUserCenterServerApi::ApisApprestV1UserLogin(const QString &areaCode, const QString &userName,
                                                    const QString &password, const QString &verificationCode,
                                                    const QString &srandom, const tagUSER_CENTER_HEADERS &headers,
                                                    UserCenterCallback callback)
{
    QByteArray body;
    addToUrlQuery(body, QStringLiteral("areaCode"), areaCode);
    addToUrlQuery(body, QStringLiteral("userName"), userName);
    addToUrlQuery(body, QStringLiteral("password"), password);
    addToUrlQuery(body, QStringLiteral("verificationCode"), verificationCode);
    addToUrlQuery(body, QStringLiteral("srandom"), srandom);
    PostSigned(QStringLiteral("/apis/apprest/v1/user_login"), body, headers, OnUserLoginReply(std::move(callback)));
}

void ZAVUserCenterServerApi::ApisApprestV1Logout(const QString &userId, const QString &token,
                                                 const tagUSER_CENTER_HEADERS &headers, UserCenterCallback callback)
{
    QByteArray body;
    // Field names go out as written here, "user_id" beside the login's "userName", so keep each
    // spelling.
    addToUrlQuery(body, QStringLiteral("user_id"), userId);
    addToUrlQuery(body, QStringLiteral("token"), token);
    PostSigned(QStringLiteral("/apis/apprest/v1/logout"), body, headers, OnLogoutReply(std::move(callback)));
}

void ZAVUserCenterServerApi::ApisApprestV1Token(const QString &token, const tagUSER_CENTER_HEADERS &headers,
                                                UserCenterCallback callback)
{
    QByteArray body;
    addToUrlQuery(body, QStringLiteral("token"), token);
    PostSigned(QStringLiteral("/apis/apprest/v1/token"), body, headers, OnTokenReply(std::move(callback)));
}

void ZAVUserCenterServerApi::ApisApprestV1Vcode(const QString &srandom, UserCenterCallback callback)
{
    // Built before the address check because a refusal is also reported through this mapping,
    // which turns it into callback(false, error).
    WebReplyCallback reply = OnVcodeReply(std::move(callback));
    if (RefuseInsecure(reply))
        return;
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("srandom"), srandom);
    m_getter->wGetEx(m_baseUrl + "/apis/apprest/v1/vcode", query, std::move(reply));
}
