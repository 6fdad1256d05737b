#pragma once
#include "ZAVExport.h"
#include "ZAVWebFileGetter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

// The six values the signed user-centre requests carry as "-Mc" headers.
struct ZAV_EXPORT tagUSER_CENTER_HEADERS
{
    QString client_name;
    QString device_id;
    QString app_id;
    QString timestamp;
    QString invoke_id;
    QString sign;

    // Header name -> value, as the getter sends raw headers.
    ZAVWebFileGetter::RawHeaders ToRawHeaders() const;
    // Base64 of HMAC-SHA1 under key over the five other headers, each name followed by its
    // value, names in alphabetical order.
    static QString Signature(const QByteArray &key, const tagUSER_CENTER_HEADERS &headers);
};

using UserCenterCallback = std::function<void(bool ok, const QJsonObject &result)>;

// The client of the user centre: log in, log out, check a token, fetch a verification code.
// Every request ends in exactly one callback, also on a time-out or an empty answer; the base
// address and the signing keys are settings ("user_center_base_url", "user_center_sign_key" and
// their "_stage_" forms, taken while the stage switch is on) and must be https.
class ZAV_EXPORT ZAVUserCenterServerApi
{
public:
    ZAVUserCenterServerApi();
    ~ZAVUserCenterServerApi();
    ZAVUserCenterServerApi(const ZAVUserCenterServerApi &) = delete;
    ZAVUserCenterServerApi &operator=(const ZAVUserCenterServerApi &) = delete;

    void ApisApprestV1UserLogin(const QString &areaCode, const QString &userName, const QString &password,
                                const QString &verificationCode, const QString &srandom,
                                const tagUSER_CENTER_HEADERS &headers, UserCenterCallback callback);
    void ApisApprestV1Logout(const QString &userId, const QString &token, const tagUSER_CENTER_HEADERS &headers,
                             UserCenterCallback callback);
    void ApisApprestV1Token(const QString &token, const tagUSER_CENTER_HEADERS &headers, UserCenterCallback callback);
    void ApisApprestV1Vcode(const QString &srandom, UserCenterCallback callback);

    const QString &BaseUrl() const { return m_baseUrl; }
    // The signing key in force now.
    static QByteArray SignKey();

    // The reply mappings: the data object of a login, the whole reply of logout and token.
    static WebReplyCallback OnUserLoginReply(UserCenterCallback callback);
    static WebReplyCallback OnLogoutReply(UserCenterCallback callback);
    static WebReplyCallback OnTokenReply(UserCenterCallback callback);
    static WebReplyCallback OnVcodeReply(UserCenterCallback callback);

private:
    void PostSigned(const QString &path, const QByteArray &body, const tagUSER_CENTER_HEADERS &headers,
                    WebReplyCallback reply);
    // Ends a request that may not be sent (a base address that is not https) on the next turn.
    bool RefuseInsecure(const WebReplyCallback &reply);

    std::unique_ptr<ZAVWebFileGetter> m_getter;
    QString m_baseUrl;
};
