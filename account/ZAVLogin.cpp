/*
 * Runs login, logout, the token check and the verify code request against the user centre, and
 * carries the account values between the application model and the stored settings. The servers'
 * answers arrive in callbacks that update the model and m_bLogin and reply through the caller's
 * writer. A login sends along the number drawn by get_verify_code, so that call comes first when a
 * code is used. A successful login or token check ends in login_finish, which announces it and
 * asks for the user type.
 */
#include "ZAVLogin.h"

#include "ZAVAccountKey.h"
#include "ZAVAppModel.h"
#include "ZAVHostIdentity.h"
#include "ZAVLogger.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLocale>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QUuid>

const QString ZAVLogin::kSettingsName = QStringLiteral("Accounts");

namespace {

// Goes to the servers in two places, the client name of the request headers and the device
// registration.
const QString kAppVersion = QStringLiteral("2.0.4");

// The error is taken by value and added to, so fields of the server's answer such as
// ERROR_SUB_CODE pass through to the caller. A negative stepCode leaves ERROR_STEP_CODE out, as
// logout does; login passes 3 and auto_login 1.
QJsonObject Failure(QJsonObject error, int stepCode = -1)
{
    error.insert(QStringLiteral("ERROR"), QStringLiteral("failure"));
    if (stepCode >= 0)
        error.insert(QStringLiteral("ERROR_STEP_CODE"), stepCode);
    return error;
}

QString Compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString Setting(const char *key)
{
    return AppModel().getSetting(ZAVLogin::kSettingsName, QString::fromLatin1(key)).toString();
}

void Save(const char *key, const QVariant &value)
{
    AppModel().saveSetting(ZAVLogin::kSettingsName, QString::fromLatin1(key), value);
}

} // namespace

ZAVLogin::ZAVLogin(QObject *parent) : QObject(parent)
{
    m_osPlatform = GetOsPlatform();
    // The servers hear this system's own names: its distribution's version where no other is known.
    m_osVersion = GetOsVersion();
    if (m_osVersion.isEmpty())
        m_osVersion = QSysInfo::productVersion();
    // The profile comes first: it puts device_id into the model, where the registration in
    // refresh_info_from_server reads it.
    load_user_profile();
    refresh_info_from_server();
}

ZAVLogin::~ZAVLogin() = default;

// Fills in what differs per request and signs last. Signature() is given the whole struct, so the
// caller sets the client name, device id and app id beforehand, as Headers() does; a field changed
// afterwards would no longer be the one that was signed.
void ZAVLogin::make_request_headers(tagUSER_CENTER_HEADERS &headers) const
{
    headers.timestamp = QString::number(QDateTime::currentMSecsSinceEpoch());
    headers.invoke_id = QUuid::createUuid().toString();
    headers.sign = tagUSER_CENTER_HEADERS::Signature(ZAVUserCenterServerApi::SignKey(), headers);
}

tagUSER_CENTER_HEADERS ZAVLogin::Headers() const
{
    tagUSER_CENTER_HEADERS headers;
    // With platform "linux" and version "22.04" this gives "linux-22.04-2.0.4".
    headers.client_name = m_osPlatform + "-" + m_osVersion + "-" + kAppVersion;
    headers.device_id = AppModel().valueAt("device_id");
    headers.app_id = QStringLiteral("ZavVelmar2");
    make_request_headers(headers);
    return headers;
}

// Fills the model from the settings. The stored login_status is not read: m_bLogin stays false
// until login or auto_login gets a good answer from the server.
void ZAVLogin::load_user_profile()
{
    ZAVAppModel &model = AppModel();
    model.setValue("country_type", Setting("country_type"));
    QString deviceId = Setting("device_id");
    // An id is made when none is stored and saved right away, so the next start finds it and
    // registers as the same device.
    if (deviceId.isEmpty()) {
        deviceId = QUuid::createUuid().toString();
        Save("device_id", deviceId);
    }
    model.setValue("device_id", deviceId);
    model.setValue("email", Setting("email"));
    // An empty setting, as clear_login_status leaves it, comes out as an empty token; so does a
    // stored one when the account key cannot be had.
    model.setValue("user_token", ZAVAccountKey::DecryptFromHex(Setting("user_token")));
    model.setValue("user_id", ZAVAccountKey::DecryptFromHex(Setting("user_id")));
    ZAV_LOG(Debug) << "loading default config,TEXT_USER_ID:" << model.valueAt("user_id").toStdString();
}

void ZAVLogin::save_user_profile()
{
    ZAVAppModel &model = AppModel();
    Save("login_status", m_bLogin);
    Save("email", model.valueAt("email"));
    // Without an account key EncryptToHex returns empty text, so the token is then stored as
    // nothing rather than in clear.
    Save("user_token", ZAVAccountKey::EncryptToHex(model.valueAt("user_token")));
    Save("user_id", ZAVAccountKey::EncryptToHex(model.valueAt("user_id")));
}

// Empties the account values in the model and in the settings alike, so a restart does not bring
// them back. device_id and country_type stay, since they belong to the installation and not to the
// account.
void ZAVLogin::clear_login_status()
{
    ZAVAppModel &model = AppModel();
    for (const char *key : {"email", "user_token", "user_id", "user_type"})
        model.setValue(key, QString());
    ZAV_LOG(Debug) << "clear login token info!";
    m_bLogin = false;
    for (const char *key : {"email", "user_token", "user_id", "user_type"})
        Save(key, QString());
    Save("login_status", false);
}

void ZAVLogin::login(const QJsonObject &request, Writer writer)
{
    const QJsonObject value = request.value(QStringLiteral("VALUE")).toObject();
    const QString account = value.value(QStringLiteral("account")).toString();
    // m_srandom is the number that the last get_verify_code sent with its own request; it is empty
    // when none was asked for.
    m_userCenterApi.ApisApprestV1UserLogin(
        value.value(QStringLiteral("area_code")).toString(), account, value.value(QStringLiteral("password")).toString(),
        value.value(QStringLiteral("verify_code")).toString(), m_srandom, Headers(),
        [this, account, writer](bool ok, const QJsonObject &data) {
            if (!ok) {
                m_bLogin = false;
                writer(Failure(data, 3));
                return;
            }
            m_bLogin = true;
            ZAVAppModel &model = AppModel();
            const Account answer = AccountOf(data);
            // Worked out before the model is overwritten: true when no token was held and the
            // answer brings one. Replacing "abc" by "def" gives false.
            const bool tokenChange = model.valueAt("user_token").isEmpty() && !answer.token.isEmpty();
            model.setValue("email", account);
            model.setValue("user_token", answer.token);
            model.setValue("user_id", answer.user_id);
            // save_user_profile reads m_bLogin and the model, so both have to be set before it.
            save_user_profile();
            writer({{"TOKEN_CHANGE", tokenChange}, {"ERROR", "success"}});
            // Comes after the reply, so the caller has its answer before LoginReady is emitted.
            login_finish();
        });
}

// Asks the server whether the token in the model still holds. When already logged in it answers
// from memory, without a request and without a second login_finish.
void ZAVLogin::auto_login(Writer writer)
{
    ZAV_LOG(Info) << "auto login start,m_bLogin:" << (m_bLogin ? 1 : 0);
    const auto success = [](const Writer &write) {
        write({{"ERROR", "success"},
               {"VALUE", QJsonObject{{"status", true}, {"account", AppModel().valueAt("email")}}}});
    };
    if (m_bLogin) {
        success(writer);
        return;
    }
    ZAVAppModel &model = AppModel();
    ZAV_LOG(Info) << "TEXT_USER_ID:" << model.valueAt("user_id").toStdString();
    ZAV_LOG(Info) << "TEXT_USER_TYPE:" << model.valueAt("user_type").toStdString();
    m_userCenterApi.ApisApprestV1Token(model.valueAt("user_token"), Headers(),
                                       [this, writer, success](bool ok, const QJsonObject &answer) {
                                           m_bLogin = ok;
                                           if (ok) {
                                               success(writer);
                                               ZAV_LOG(Info) << "auto login success!";
                                               login_finish();
                                               return;
                                           }
                                           // Sub code 504 wipes the settings as well as the model.
                                           // Other failures empty the model alone, so a later
                                           // load_user_profile can read the stored token again.
                                           if (answer.value(QStringLiteral("ERROR_SUB_CODE")).toInt() == 504) {
                                               clear_login_status();
                                               ZAV_LOG(Info) << "auto login failed,504 error";
                                           } else {
                                               for (const char *key : {"email", "user_token", "user_id", "user_type"})
                                                   AppModel().setValue(key, QString());
                                               ZAV_LOG(Debug) << "auto login fail, token invalid!";
                                               ZAV_LOG(Info) << "auto login failed,clear token_info";
                                           }
                                           writer(Failure(answer, 1));
                                       });
}

void ZAVLogin::logout(Writer writer)
{
    ZAVAppModel &model = AppModel();
    m_userCenterApi.ApisApprestV1Logout(model.valueAt("user_id"), model.valueAt("user_token"), Headers(),
                                        [this, writer](bool ok, const QJsonObject &answer) {
                                            // Sub code 504 counts as logged out, just like a good
                                            // answer. Another failure changes neither the model
                                            // nor the settings, so the logout can be asked again.
                                            if (ok || answer.value(QStringLiteral("ERROR_SUB_CODE")).toInt() == 504) {
                                                // The reply goes out before the values are cleared,
                                                // so a writer that looks into the model still finds
                                                // the account there.
                                                writer({{"ERROR", "success"}});
                                                clear_login_status();
                                                return;
                                            }
                                            writer(Failure(answer));
                                        });
}

void ZAVLogin::get_verify_code(Writer writer)
{
    // Each call replaces the number of the one before, so a login goes with the code asked for
    // last.
    m_srandom = QString::number(QRandomGenerator::global()->generate());
    m_userCenterApi.ApisApprestV1Vcode(m_srandom, [writer](bool ok, const QJsonObject &answer) {
        // The server's fields are passed on whole; ERROR is added, or overwritten if the answer
        // has one.
        QJsonObject reply = answer;
        reply.insert(QStringLiteral("ERROR"), ok ? QStringLiteral("success") : QStringLiteral("failure"));
        writer(reply);
    });
}

// LoginReady is emitted before the user type is asked for, so a receiver cannot count on user_type
// being up to date in its slot.
void ZAVLogin::login_finish()
{
    emit LoginReady();
    ZAVAppModel &model = AppModel();
    // device_token comes from the answer to the registration in refresh_info_from_server, not from
    // the login.
    m_serverApi.ApiUserType(model.valueAt("user_token"), model.valueAt("device_token"),
                            [](bool ok, const QJsonObject &answer) {
                                // Going through toVariant() accepts a number or a text: 2 and "2"
                                // both end as "2". A failure leaves the user_type in the model as
                                // it was.
                                if (ok)
                                    AppModel().setValue("user_type",
                                                        answer.value(QStringLiteral("user_type")).toVariant().toString());
                                else
                                    ZAV_LOG(Error) << QStringLiteral("UserType: %1").arg(Compact(answer)).toStdString();
                                ZAV_LOG(Info) << "user type:" << AppModel().valueAt("user_type").toStdString();
                            });
}

ZAVLogin::Account ZAVLogin::AccountOf(const QJsonObject &data)
{
    // QJsonValue::toString() gives empty text for a number, hence the way through toVariant() for
    // the id: 12345 becomes "12345". The token has to be sent as a text.
    return {data.value(QStringLiteral("token")).toString(), data.value(QStringLiteral("user_id")).toVariant().toString()};
}

// {"result": {"country_code": "DE"}} gives "de". A missing level gives empty text, since Qt's JSON
// getters fall back to empty values.
QString ZAVLogin::CountryOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("country_code")).toString().toLower();
}

// Sends two requests that do not depend on each other: the registration, which yields
// device_token, and the location lookup.
void ZAVLogin::refresh_info_from_server()
{
    ZAVAppModel &model = AppModel();
    m_serverApi.ApiV2RegisterDevice(kAppVersion, QStringLiteral("zavvelmar"), model.valueAt("device_id"), m_osPlatform,
                                    m_osVersion, QStringLiteral("2"), QLocale::system().name(),
                                    [](bool ok, const QJsonObject &answer) {
                                        if (ok) {
                                            AppModel().setValue("device_token",
                                                                answer.value(QStringLiteral("token")).toString());
                                            ZAV_LOG(Debug) << "[refresh info from server]";
                                        } else {
                                            ZAV_LOG(Error) << "ApiV2RegisterDevice error:" << Compact(answer).toStdString();
                                        }
                                    });
    // When the lookup fails, the country loaded from the settings stays in the model, so the last
    // known one goes on being used.
    m_serverApi.ApiGeoip([](bool ok, const QJsonObject &answer) {
        if (!ok) {
            ZAV_LOG(Error) << QStringLiteral("Location: %1").arg(Compact(answer)).toStdString();
            return;
        }
        const QString code = CountryOf(answer);
        AppModel().setValue("country_type", code);
        Save("country_type", code);
        ZAV_LOG(Info) << code.toStdString();
    });
}
