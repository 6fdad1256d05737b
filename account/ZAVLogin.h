#pragma once
#include "SingletonEx.h"
#include "ZAVServerApi.h"
#include "ZAVUserCenterServerApi.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

// The user's one cloud account login: the "/general" commands "login", "logout",
// "get_verify_code" and "login_status", the account values published in the application
// model, and the profile kept under "Accounts" (token and user id enciphered with this
// installation's own key). No log line carries a token, the e-mail or the password.
class ZAVLogin : public QObject, public SingletonEx<ZAVLogin>
{
    Q_OBJECT
public:
    using Writer = std::function<void(const QJsonObject &)>;

    explicit ZAVLogin(QObject *parent = nullptr);
    ~ZAVLogin() override;

    void login(const QJsonObject &request, Writer writer);
    void logout(Writer writer);
    void get_verify_code(Writer writer);
    void auto_login(Writer writer);

    void load_user_profile();
    void save_user_profile();
    void clear_login_status();
    void login_finish();
    void refresh_info_from_server();
    void make_request_headers(tagUSER_CENTER_HEADERS &headers) const;

    bool IsLogin() const { return m_bLogin; }
    static const QString kSettingsName;

    // What the login keeps of the servers' answers: the token and the user id of a login's data
    // (a user id sent as a number is kept as its text), and the lower-case country code of the
    // location answer.
    struct Account
    {
        QString token;
        QString user_id;
    };
    static Account AccountOf(const QJsonObject &data);
    static QString CountryOf(const QJsonObject &answer);

signals:
    void LoginReady();

private:
    tagUSER_CENTER_HEADERS Headers() const;

    ZAVServerApi m_serverApi;
    ZAVUserCenterServerApi m_userCenterApi;
    QString m_osPlatform;
    QString m_osVersion;
    QString m_srandom;
    bool m_bLogin = false;
};
