// The login against our user centre and general API (account_server.py), which checks every
// signed header, the registration signature and the device token.
#include "LogRecords.h"
#include "PythonPeer.h"
#include "WebTestServers.h"
#include "ZAVAccountKey.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVLogin.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace accounttest;

namespace {

// Drives a real login object against one HTTPS peer that all tests in the process share. Each test
// sets the peer's behaviour through its control object, issues a command through Run, and then
// checks the replies, the shared model values, the stored settings and the requests the peer
// recorded. Since key overrides, model values, settings and peer events outlive a single test,
// SetUp and TearDown put them back, and a test that touches anything further has to undo it
// itself. Time comes from a manual clock, so timeouts happen when a test advances it.
constexpr const char kUcKey[] = "user-centre-sign-key-0123456789abcdef"; // 37 characters
constexpr const char kApiKey[] = "general-api-key";

struct LoginEnv
{
    // A function-local static is built on first use and lives until the process ends, so
    // certificates and peer are set up once for all tests.
    static LoginEnv &Get()
    {
        static LoginEnv env;
        return env;
    }
    bool ok = false;
    // The peer is declared after the folder and so destroyed before it.
    QTemporaryDir dir;
    webtest::TestPki pki;
    PythonPeer peer;

private:
    LoginEnv()
    {
        // ASSERT macros cannot be used in a constructor, so the outcome is kept in ok for SetUp to
        // check. The && chain stops at the first failure, and the peer is not started without
        // certificates.
        ok = dir.isValid() && pki.Make(dir.path()) &&
             peer.Start("account/account_server.py", dir.path() + "/peer",
                        {"--cert", pki.serverCert, "--key", pki.serverKey, "--uc-key", kUcKey, "--api-key", kApiKey});
    }
};

class LoginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env().ok);
        // The overrides are set again for every test because some tests replace them and leave
        // them changed. They must precede MakeLogin, whose new object soon asks the peer for a
        // device token.
        ZAVKeyStore::SetOverride("web_ca_certificates_file", env().pki.caFile.toUtf8());
        ZAVKeyStore::SetOverride("user_center_base_url", env().peer.Url("").toUtf8());
        ZAVKeyStore::SetOverride("user_center_sign_key", kUcKey);
        ZAVKeyStore::SetOverride("cloud_api_base_url", env().peer.Url("").toUtf8());
        ZAVKeyStore::SetOverride("cloud_api_sign_secret", kApiKey);
        env().peer.SetControl(QJsonObject());
        // Installed before the login object exists, so that its time comes from this clock from
        // the start.
        m_clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(m_clock);
        ZAVLogger::CreateDebugger();
        MakeLogin();
    }
    void TearDown() override
    {
        // The login object goes first, while the clock it ran under is still installed.
        m_login.reset();
        ZAVClock::Install(nullptr);
        for (const char *key : {"email", "user_token", "user_id", "user_type", "device_token"})
            AppModel().setValue(key, QString());
        // Without this the next test would find the stored profile and start out logged in.
        QFile::remove(SettingsFile());
        env().peer.ClearEvents();
    }
    static LoginEnv &env() { return LoginEnv::Get(); }
    // A new login object, as a restarted service makes it: the in-memory values start empty.
    void MakeLogin()
    {
        // The old object is gone before the values are cleared, so whatever the model holds
        // afterwards came from the settings or from the peer through the new object.
        m_login.reset();
        for (const char *key : {"email", "user_token", "user_id", "user_type", "device_token", "device_id"})
            AppModel().setValue(key, QString());
        m_login = std::make_unique<ZAVLogin>();
        // The device token arrives asynchronously and the peer checks it, so a login sent before
        // this point could be refused. A failed ASSERT leaves just this helper, not the calling
        // test.
        ASSERT_TRUE(zavtest::WaitFor([] { return !AppModel().valueAt("device_token").isEmpty(); }));
    }
    static QString SettingsFile()
    {
        // Asks QSettings for the path instead of building it by hand. The slashes in the
        // organisation name become nested folders, with "Accounts" as the file's base name.
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, "ZAV/ZAV Velmar 2/Voltra", "Accounts");
        return store.fileName();
    }
    // Runs a command and returns its replies once the first has come, after one more turn.
    QList<QJsonObject> Run(const std::function<void(ZAVLogin::Writer)> &command, bool moveClock = false)
    {
        // Shared with the writer, so a reply that comes after Run has returned still lands in a
        // live list.
        auto replies = std::make_shared<QList<QJsonObject>>();
        command([replies](const QJsonObject &reply) { replies->append(reply); });
        if (moveClock) {
            // The request must have reached the peer before time moves, or the timeout would not
            // be tested against a silent server. Any recorded event satisfies this wait, so
            // callers that move the clock clear the events first.
            EXPECT_TRUE(zavtest::WaitFor([] { return !env().peer.Events().isEmpty(); }));
            // One millisecond past the guard time is enough to make the timeout due.
            m_clock->AdvanceMs(ZAVWebFileGetter::kGuardMs + 1);
        }
        EXPECT_TRUE(zavtest::WaitFor([replies] { return !replies->isEmpty(); }, 20000));
        // Gives a wrongly sent second reply the chance to arrive, which is what makes the callers'
        // check for exactly one reply meaningful.
        QCoreApplication::processEvents();
        return *replies;
    }
    QJsonObject LoginRequest(const QString &password) const
    {
        return {{"CMD", "login"},
                {"SEQ", 1},
                {"VALUE", QJsonObject{{"account", "pilot@example.org"}, {"password", password},
                                      {"verify_code", "1234"}, {"area_code", "86"}}}};
    }
    QList<QJsonObject> Login(const QString &password = "right-password")
    {
        return Run([this, password](ZAVLogin::Writer w) { m_login->login(LoginRequest(password), w); });
    }
    // Picks the recorded requests for one path in the order the peer lists them, so last() is the
    // newest. Calling last() on an empty result is not allowed.
    QJsonArray Requests(const QString &path) const
    {
        QJsonArray out;
        for (const QJsonValue &e : env().peer.Events())
            if (e.toObject().value("path").toString() == path)
                out.append(e);
        return out;
    }

    std::shared_ptr<ZAVManualClock> m_clock;
    // Declared after the clock and so destroyed before it, also when TearDown has not reset it.
    std::unique_ptr<ZAVLogin> m_login;
};

// A login is signed, published, saved with the token enciphered under this installation's own
// key in owner-only files, and a restarted service finds it again through "login_status".
TEST_F(LoginTest, ProfileSurvivesARestartWithoutTheTokenInClear)
{
    // The spy is tied to this one object; after MakeLogin a new spy is needed, as further down.
    QSignalSpy ready(m_login.get(), &ZAVLogin::LoginReady);
    const QList<QJsonObject> replies = Login();
    ASSERT_EQ(1, replies.size());
    EXPECT_EQ(QStringLiteral("success"), replies[0].value("ERROR").toString());
    EXPECT_TRUE(replies[0].value("TOKEN_CHANGE").toBool());
    EXPECT_EQ(1, ready.size());
    const QString token = AppModel().valueAt("user_token");
    ASSERT_TRUE(token.startsWith("user-token-"));
    EXPECT_EQ(QStringLiteral("uid-42"), AppModel().valueAt("user_id"));
    // The user type is not guaranteed to be there when the login reply comes, so it is waited for,
    // unlike the user id just above.
    ASSERT_TRUE(zavtest::WaitFor([] { return AppModel().valueAt("user_type") == "pro"; }));

    QFile settings(SettingsFile());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray stored = settings.readAll();
    // Both the token and the user id are searched for in the raw file, so neither may be stored
    // readably under any key.
    EXPECT_FALSE(stored.contains(token.toUtf8()));
    EXPECT_FALSE(stored.contains("uid-42"));
    EXPECT_EQ(0600, zavtest::FileMode(SettingsFile()));
    EXPECT_EQ(0600, zavtest::FileMode(ZAVAccountKey::FilePath()));
    EXPECT_EQ(0700, zavtest::FileMode(QFileInfo(SettingsFile()).absolutePath()));

    // A second login while a token is held is no token change.
    EXPECT_FALSE(Login()[0].value("TOKEN_CHANGE").toBool());
    const QString second = AppModel().valueAt("user_token");

    MakeLogin();
    // MakeLogin emptied the model, so this value can only have been read back and deciphered from
    // the settings. It is compared with the second token because that login replaced the first.
    EXPECT_EQ(second, AppModel().valueAt("user_token"));
    QSignalSpy readyAgain(m_login.get(), &ZAVLogin::LoginReady);
    const QList<QJsonObject> status = Run([this](ZAVLogin::Writer w) { m_login->auto_login(w); });
    ASSERT_EQ(1, status.size());
    EXPECT_EQ(QStringLiteral("success"), status[0].value("ERROR").toString());
    EXPECT_TRUE(status[0].value("VALUE").toObject().value("status").toBool());
    EXPECT_EQ(QStringLiteral("pilot@example.org"), status[0].value("VALUE").toObject().value("account").toString());
    EXPECT_EQ(1, readyAgain.size());
}

// Another installation's key cannot read this one's stored token.
TEST_F(LoginTest, StoredTokenNeedsThisInstallationsKey)
{
    ASSERT_EQ(QStringLiteral("success"), Login()[0].value("ERROR").toString());
    // The enciphered profile stays in the settings and just the key file goes, as if the settings
    // had been copied to another installation.
    QFile::remove(ZAVAccountKey::FilePath());
    MakeLogin();
    EXPECT_TRUE(AppModel().valueAt("user_token").isEmpty());
}

// Every signed request carries the six headers; the peer verified them, and refuses a login
// signed under another key.
TEST_F(LoginTest, RequestsAreSigned)
{
    ASSERT_EQ(QStringLiteral("success"), Login()[0].value("ERROR").toString());
    const QJsonObject headers = Requests("/apis/apprest/v1/user_login").last().toObject().value("headers").toObject();
    EXPECT_EQ(QStringLiteral("ZavVelmar2"), headers.value("appid-mc").toString());
    EXPECT_TRUE(headers.value("clientname-mc").toString().startsWith("linux-"));
    EXPECT_TRUE(headers.value("clientname-mc").toString().endsWith("-2.0.4"));
    EXPECT_EQ(AppModel().valueAt("device_id"), headers.value("deviceid-mc").toString());
    EXPECT_EQ(28, headers.value("sign-mc").toString().size());
    EXPECT_EQ(QStringLiteral("application/x-www-form-urlencoded"), headers.value("content-type").toString());

    // This key has 37 characters like the real one, so the refusal comes from its content and not
    // its length. No new login object is made, so the check also relies on the key being looked up
    // when a request is signed.
    ZAVKeyStore::SetOverride("user_center_sign_key", "another-key-of-thirty-seven-chars-xyz");
    const QList<QJsonObject> refused = Login();
    ASSERT_EQ(1, refused.size());
    EXPECT_EQ(QStringLiteral("failure"), refused[0].value("ERROR").toString());
    EXPECT_EQ(3, refused[0].value("ERROR_STEP_CODE").toInt());
    // A request refused for its signature is reported as type 3, the type also expected when no
    // answer comes; a wrong password gives type 2.
    EXPECT_EQ(3, refused[0].value("ERROR_TYPE_CODE").toInt());
}

// Every kind of answer ends the command with exactly one reply.
TEST_F(LoginTest, EveryLoginAnswerIsRepliedOnce)
{
    // One row per kind of answer: the peer's control object, the password to send, and the type
    // and sub codes expected in the reply.
    struct Case
    {
        const char *name;
        QJsonObject control;
        const char *password;
        int type;
        int sub;
        bool moveClock;
    };
    // A readable refusal passes its own code on, so a wrong password gives sub code 1001, while an
    // unreadable or empty body gives 0. The silent row is the one that has to move the clock.
    const Case cases[] = {
        {"wrong password", {}, "wrong", 2, 1001, false},
        {"code 504", {{"user_login_mode", "code504"}}, "right-password", 2, 504, false},
        {"not json", {{"user_login_mode", "nonjson"}}, "right-password", 2, 0, false},
        {"empty body", {{"user_login_mode", "empty"}}, "right-password", 2, 0, false},
        {"no answer", {{"user_login_mode", "silent"}}, "right-password", 3, ZAVWebFileGetter::kCode_Timeout, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env().peer.SetControl(c.control);
        // Needed by the silent row: an event left from an earlier row would let Run advance the
        // clock before the new request arrived.
        env().peer.ClearEvents();
        const QList<QJsonObject> replies =
            Run([&](ZAVLogin::Writer w) { m_login->login(LoginRequest(c.password), w); }, c.moveClock);
        ASSERT_EQ(1, replies.size());
        EXPECT_EQ(QStringLiteral("failure"), replies[0].value("ERROR").toString());
        EXPECT_EQ(3, replies[0].value("ERROR_STEP_CODE").toInt());
        EXPECT_EQ(c.type, replies[0].value("ERROR_TYPE_CODE").toInt());
        EXPECT_EQ(c.sub, replies[0].value("ERROR_SUB_CODE").toInt());
        EXPECT_FALSE(m_login->IsLogin());
    }
}

// A token refused with 504 clears the stored profile; any other refusal only the memory.
TEST_F(LoginTest, LoginStatusFailuresClearAsTheCodeSays)
{
    for (const bool code504 : {false, true}) {
        SCOPED_TRACE(code504);
        ASSERT_EQ(QStringLiteral("success"), Login()[0].value("ERROR").toString());
        // Brings the profile back from the settings alone, the state in which a restarted service
        // checks its token.
        MakeLogin();
        env().peer.SetControl({{"token_mode", code504 ? "code504" : "nonjson"}});
        const QList<QJsonObject> replies = Run([this](ZAVLogin::Writer w) { m_login->auto_login(w); });
        ASSERT_EQ(1, replies.size());
        EXPECT_EQ(1, replies[0].value("ERROR_STEP_CODE").toInt());
        EXPECT_TRUE(AppModel().valueAt("user_token").isEmpty());
        EXPECT_TRUE(AppModel().valueAt("email").isEmpty());
        // Read from the settings, not the model. After "nonjson" the address is still stored, so
        // storedEmail.isEmpty() is false and equals code504; after 504 both are true.
        const QString storedEmail = AppModel().getSetting("Accounts", "email").toString();
        EXPECT_EQ(code504, storedEmail.isEmpty());
        // Back to the default answers before the next round logs in again.
        env().peer.SetControl(QJsonObject());
    }
}

// A 504 answer to a logout counts as success, because the session has ended either way. An
// unreadable answer is a failure and must leave the token in place.
TEST_F(LoginTest, LogoutClearsTheProfileAlsoOn504)
{
    for (const char *mode : {"", "code504"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(QStringLiteral("success"), Login()[0].value("ERROR").toString());
        // Set after the login, and it names the logout alone, so the login of each round is not
        // affected.
        env().peer.SetControl({{"logout_mode", mode}});
        const QList<QJsonObject> replies = Run([this](ZAVLogin::Writer w) { m_login->logout(w); });
        ASSERT_EQ(1, replies.size());
        EXPECT_EQ(QStringLiteral("success"), replies[0].value("ERROR").toString());
        EXPECT_FALSE(m_login->IsLogin());
        EXPECT_TRUE(AppModel().valueAt("user_token").isEmpty());
        EXPECT_TRUE(AppModel().getSetting("Accounts", "user_token").toString().isEmpty());
        env().peer.SetControl(QJsonObject());
    }
    env().peer.SetControl({{"logout_mode", "nonjson"}});
    ASSERT_EQ(QStringLiteral("success"), Login()[0].value("ERROR").toString());
    const QList<QJsonObject> failed = Run([this](ZAVLogin::Writer w) { m_login->logout(w); });
    EXPECT_EQ(QStringLiteral("failure"), failed[0].value("ERROR").toString());
    // The user is still logged in after a failed logout and can try again.
    EXPECT_FALSE(AppModel().valueAt("user_token").isEmpty());
}

// The code is a GET without signed headers; its random value comes back with the next login.
TEST_F(LoginTest, VerificationCodeAndItsRandom)
{
    const QList<QJsonObject> replies = Run([this](ZAVLogin::Writer w) { m_login->get_verify_code(w); });
    ASSERT_EQ(1, replies.size());
    EXPECT_EQ(QStringLiteral("success"), replies[0].value("ERROR").toString());
    const QJsonObject request = Requests("/apis/apprest/v1/vcode").last().toObject();
    EXPECT_EQ(QStringLiteral("GET"), request.value("method").toString());
    EXPECT_FALSE(request.value("headers").toObject().contains("sign-mc"));
    const QString srandom = request.value("query").toObject().value("srandom").toString();
    ASSERT_FALSE(srandom.isEmpty());
    const QByteArray image = QByteArray::fromBase64(
        replies[0].value("VALUE").toObject().value("verify_code").toString().toLatin1());
    // The peer's image is the eight-byte PNG signature followed by the random value of the
    // request, so equality shows that the bytes arrived unchanged and belong to this request.
    EXPECT_EQ(QByteArray("\x89PNG\r\n\x1a\n") + srandom.toLatin1(), image);
    Login();
    EXPECT_EQ(srandom, Requests("/apis/apprest/v1/user_login").last().toObject().value("form").toObject()
                           .value("srandom").toString());
    // QJsonObject sorts its keys, so the order in which the fields were sent is checked through
    // the separate form_keys array. The extra parentheses keep the macro from splitting the braces
    // at their commas.
    EXPECT_EQ((QJsonArray{"areaCode", "userName", "password", "verificationCode", "srandom"}),
              Requests("/apis/apprest/v1/user_login").last().toObject().value("form_keys").toArray());
}

// A code request ends once also when the answer is empty or never comes.
TEST_F(LoginTest, VerificationCodeFailuresAreAnsweredOnce)
{
    struct Case
    {
        const char *mode;
        int type;
        int sub;
    };
    for (const Case &c : {Case{"empty", 2, 0}, Case{"silent", 3, ZAVWebFileGetter::kCode_Timeout}}) {
        SCOPED_TRACE(c.mode);
        env().peer.SetControl({{"vcode_mode", c.mode}});
        env().peer.ClearEvents();
        // Wrapped in QByteArray to compare the text; comparing two char pointers would compare
        // addresses.
        const QList<QJsonObject> replies =
            Run([this](ZAVLogin::Writer w) { m_login->get_verify_code(w); }, QByteArray(c.mode) == "silent");
        ASSERT_EQ(1, replies.size());
        EXPECT_EQ(QStringLiteral("failure"), replies[0].value("ERROR").toString());
        EXPECT_EQ(c.type, replies[0].value("ERROR_TYPE_CODE").toInt());
        EXPECT_EQ(c.sub, replies[0].value("ERROR_SUB_CODE").toInt());
    }
}

// The password and tokens never leave over plain http, and never reach the log.
TEST_F(LoginTest, NoPlainHttpAndNoSecretsInTheLog)
{
    // This login has to succeed first: it supplies a real token to search for and fills the log
    // with the lines of a normal session.
    ASSERT_EQ(QStringLiteral("success"), Login()[0].value("ERROR").toString());
    const QString token = AppModel().valueAt("user_token");
    // Same host and port with just the scheme changed. The cloud API address stays on https, so
    // MakeLogin can still obtain its device token.
    ZAVKeyStore::SetOverride("user_center_base_url",
                             QStringLiteral("http://127.0.0.1:%1").arg(env().peer.Port()).toUtf8());
    MakeLogin();
    env().peer.ClearEvents();
    const QList<QJsonObject> replies = Login();
    ASSERT_EQ(1, replies.size());
    EXPECT_EQ(QStringLiteral("failure"), replies[0].value("ERROR").toString());
    EXPECT_TRUE(Requests("/apis/apprest/v1/user_login").isEmpty());
    // Makes sure the log holds records of the login; with an empty log the loop below would pass
    // without checking anything.
    ASSERT_TRUE(zavtest::HasLogLine("user type:"));
    // The records are decoded first, since a search through the encoded bytes could miss a secret
    // that is there.
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        EXPECT_FALSE(line.contains(token.toUtf8())) << line.toStdString();
        EXPECT_FALSE(line.contains("right-password")) << line.toStdString();
        EXPECT_FALSE(line.contains("pilot@example.org")) << line.toStdString();
        EXPECT_FALSE(line.contains("device-token-1")) << line.toStdString();
    }
}

// With the stage switch folder holding an entry, both the address and the signing key are the
// stage's; an empty folder switches nothing.
TEST_F(LoginTest, StageSwitchTakesStageAddressAndKey)
{
    const QString folder = QCoreApplication::applicationDirPath() + "/ZAVData/USER_CENTER_STAGE_ENABLE";
    // Created empty on purpose, for the first half of the test.
    ASSERT_TRUE(QDir().mkpath(folder));
    // A destructor does the removal so that it also happens when an ASSERT leaves the test early;
    // a folder left behind would switch later tests to the stage.
    struct Cleanup
    {
        QString root;
        ~Cleanup() { QDir(root).removeRecursively(); }
    } cleanup{QCoreApplication::applicationDirPath() + "/ZAVData"};
    // Production points nowhere usable; the stage is our peer with its key.
    ZAVKeyStore::SetOverride("user_center_base_url", "https://127.0.0.1:1");
    ZAVKeyStore::SetOverride("user_center_sign_key", "production-key-that-the-peer-refuses-x");
    ZAVKeyStore::SetOverride("user_center_stage_base_url", env().peer.Url("").toUtf8());
    ZAVKeyStore::SetOverride("user_center_stage_sign_key", kUcKey);

    MakeLogin(); // empty folder: production
    env().peer.ClearEvents();
    EXPECT_EQ(QStringLiteral("failure"), Login()[0].value("ERROR").toString());
    // The failure alone could have other causes; the empty list shows that no login went to the
    // stage address.
    EXPECT_TRUE(Requests("/apis/apprest/v1/user_login").isEmpty());

    // The file has no content, because an entry in the folder is what counts.
    QFile marker(folder + "/on");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    MakeLogin();
    EXPECT_EQ(QStringLiteral("success"), Login()[0].value("ERROR").toString());
    EXPECT_EQ(1, Requests("/apis/apprest/v1/user_login").size());
    // Put back here because SetUp sets the production names again but not the stage ones.
    for (const char *key : {"user_center_stage_base_url", "user_center_stage_sign_key"})
        ZAVKeyStore::SetOverride(key, QByteArray());
}

} // namespace
