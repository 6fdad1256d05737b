// Fuzzes the JSON answers of the account side: the user centre's replies to a login, a logout, a
// token check and a verification code, the update server's check answer, the software updater's
// reading of that answer's data, and what the login keeps of its answers (token, user id and the
// country of the location answer).
//
// Input: byte 0 picks the reply, byte 1 the getter's code (a success, a progress tick or a
// failure); the rest is the body. Every reply ends in exactly one callback for a finished request
// and none for a progress tick; a success carries what the reply promises, a failure an error
// object.
//
// The seeds are answers like those tests/account/account_server.py gives.
#include "ZAVLogin.h"
#include "ZAVSoftUpdater.h"
#include "ZAVUpgradeServerApi.h"
#include "ZAVUserCenterServerApi.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

int CodeOf(uint8_t b)
{
    switch (b % 4) {
    case 0: return ZAVWebFileGetter::kCode_Success;
    case 1: return b % 101; // progress
    case 2: return ZAVWebFileGetter::kCode_NetworkError;
    default: return ZAVWebFileGetter::kCode_Timeout;
    }
}

const QJsonObject &TransportError()
{
    static const QJsonObject error{{"ERROR_TYPE_CODE", 3}, {"ERROR_SUB_CODE", 203}};
    return error;
}

// One user-centre reply: once per finished request; a success of a login is its data object.
void UserCentre(WebReplyCallback (*make)(UserCenterCallback), int code, const QByteArray &body, bool login)
{
    int calls = 0;
    const WebReplyCallback reply = make([&](bool ok, const QJsonObject &result) {
        ++calls;
        if (!ok) {
            Check(!result.isEmpty());
            return;
        }
        if (login) {
            const ZAVLogin::Account account = ZAVLogin::AccountOf(result);
            Check(account.token == result.value(QStringLiteral("token")).toString());
        }
        (void)QJsonDocument(result).toJson(QJsonDocument::Compact);
    });
    reply(code, code > ZAVWebFileGetter::kCode_Success ? TransportError() : QJsonObject(), body);
    Check(calls == (code < ZAVWebFileGetter::kCode_Success ? 0 : 1));
}

void UpdateCheck(int code, const QByteArray &body)
{
    int calls = 0;
    const WebReplyCallback reply = ZAVUpgradeServerApi::OnUpgradeVelmarReply([&](bool ok, const QJsonObject &answer) {
        ++calls;
        if (!ok) {
            Check(!answer.isEmpty());
            return;
        }
        // What the updater takes from the answer's data.
        const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
        tagUPDATE_INFO info;
        info.Parse(data);
        Check(info.is_velmar_upgrade == (data.value(QStringLiteral("upgrade")).toString() == QLatin1String("velmar")));
        Check(info.pkg_sig == data.value(QStringLiteral("pkg_sig")).toString());
        Check(info.download_dir == ZAVSoftUpdater::DownloadFolder());
    });
    reply(code, code > ZAVWebFileGetter::kCode_Success ? TransportError() : QJsonObject(), body);
    Check(calls == (code < ZAVWebFileGetter::kCode_Success ? 0 : 1));
}

void LoginAnswers(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (!doc.isObject())
        return;
    const QJsonObject answer = doc.object();
    const QString country = ZAVLogin::CountryOf(answer);
    Check(country == country.toLower());
    const ZAVLogin::Account account = ZAVLogin::AccountOf(answer);
    if (answer.value(QStringLiteral("user_id")).isString())
        Check(account.user_id == answer.value(QStringLiteral("user_id")).toString());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int code = CodeOf(data[1]);
    const QByteArray body = QByteArray(reinterpret_cast<const char *>(data + 2), int(size - 2));
    switch (data[0] % 7) {
    case 0: UserCentre(&ZAVUserCenterServerApi::OnUserLoginReply, code, body, true); break;
    case 1: UserCentre(&ZAVUserCenterServerApi::OnLogoutReply, code, body, false); break;
    case 2: UserCentre(&ZAVUserCenterServerApi::OnTokenReply, code, body, false); break;
    case 3: UserCentre(&ZAVUserCenterServerApi::OnVcodeReply, code, body, false); break;
    case 4: UpdateCheck(code, body); break;
    default: LoginAnswers(body); break;
    }
    return 0;
}
