// The real service program with a scripted front end on "/general" (general_frontend.py, its
// browser): login against our user centre, an upload to our object store, and the update whose
// installer must have started before the service ends.
#include "PythonPeer.h"
#include "WebTestServers.h"
#include "ZAVAppModel.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

using namespace accounttest;

namespace {

// Runs one end-to-end pass across several processes: the fixture starts the account and storage
// peers, the test prepares a signed update package and a list of front-end steps, and then the
// service runs until it exits by itself. Nothing is passed to the service on its command line. It
// gets its port and browser command from saved settings and its addresses and keys from a
// generated keys file, so both must be written before the start. Results come back through the
// exit code, the installer's marker file, the front end's JSON report and the storage peer's event
// list.
constexpr int kWaitMs = 120000;
constexpr const char kUcKey[] = "user-centre-sign-key-0123456789abcdef";
constexpr const char kLogKey[] = "log-sign-key-for-the-tests-0123456";

// Wraps a command in the "request" form of a step; steps that need another field, such as
// "no_reply", are spelled out in the list instead.
QJsonObject Step(const QJsonObject &request)
{
    return {{"request", request}};
}

class GeneralServiceTest : public ::testing::Test
{
protected:
    // The order matters: the certificates go into the temporary folder, and both peers take their
    // paths as arguments. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_pki.Make(m_dir.path()));
        ASSERT_TRUE(m_account.Start("account/account_server.py", m_dir.path() + "/account",
                                    {"--cert", m_pki.serverCert, "--key", m_pki.serverKey, "--uc-key", kUcKey,
                                     "--api-key", "api-key"}));
        ASSERT_TRUE(m_storage.Start("account/storage_server.py", m_dir.path() + "/storage",
                                    {"--cert", m_pki.serverCert, "--key", m_pki.serverKey, "--sign-key", kLogKey}));
        m_port = zavtest::FreePort();
        m_marker = m_dir.path() + "/installer-started";
    }

    // The service's keys: the test keys and the addresses and keys of our peers.
    QString KeysFile(const QString &publicKey)
    {
        QFile base(QStringLiteral(ZAV_TEST_KEYS_FILE));
        EXPECT_TRUE(base.open(QIODevice::ReadOnly));
        QByteArray text = base.readAll();
        const QList<QPair<QByteArray, QString>> extra = {
            {"web_ca_certificates_file", m_pki.caFile},
            {"user_center_base_url", m_account.Url("")},
            {"user_center_sign_key", kUcKey},
            {"cloud_api_base_url", m_account.Url("")},
            {"cloud_api_sign_secret", "api-key"},
            {"update_server_base_url", m_account.Url("")},
            {"update_sign_public_key", publicKey},
            {"log_service_base_url", m_storage.Url("")},
            {"log_service_sign_key", kLogKey},
        };
        // Guards against a base file without a final line break, where the first added entry would
        // be glued to the last existing line.
        text += "\n";
        for (const auto &pair : extra)
            text += pair.first + "=" + pair.second.toUtf8() + "\n";
        const QString path = m_dir.path() + "/keys.ini";
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        // The QFile destructor flushes and closes the file on return, so the text is complete
        // before the service is started with this path.
        out.write(text);
        return path;
    }

    // Declared first and so destroyed last, after the peers whose work folders lie inside it.
    QTemporaryDir m_dir;
    webtest::TestPki m_pki;
    PythonPeer m_account, m_storage;
    quint16 m_port = 0;
    QString m_marker;
};

TEST_F(GeneralServiceTest, LoginUploadAndUpdateThroughTheService)
{
    // The installer the update server offers, signed by the openssl tool.
    const QByteArray installer = "#!/bin/sh\necho started > '" + m_marker.toUtf8() + "'\n";
    QDir().mkpath(m_account.Work() + "/files");
    const QString pkg = m_account.Work() + "/files/setup.sh";
    QFile pkgFile(pkg);
    ASSERT_TRUE(pkgFile.open(QIODevice::WriteOnly));
    pkgFile.write(installer);
    // Closed before signing, because openssl reads the file from disk and buffered bytes would be
    // missing from the signature.
    pkgFile.close();
    const QString key = m_dir.path() + "/sign.pem";
    QByteArray der;
    ASSERT_EQ(0, zavtest::RunProgram("openssl", {"genrsa", "-out", key, "2048"}));
    // The public half in DER form is caught in memory; as Base64 without line breaks it fits on
    // one line of the keys file.
    ASSERT_EQ(0, zavtest::RunProgram("openssl", {"rsa", "-in", key, "-pubout", "-outform", "DER"}, &der));
    ASSERT_EQ(0, zavtest::RunProgram("openssl", {"dgst", "-sha256", "-sign", key, "-out", pkg + ".sig", pkg}));
    QFile sig(pkg + ".sig");
    ASSERT_TRUE(sig.open(QIODevice::ReadOnly));
    // The size and MD5 come from the bytes in memory and the signature from the file on disk, so
    // any change to the script must happen before both.
    m_account.SetControl(
        {{"update",
          QJsonObject{{"upgrade", "velmar"},
                      {"upgrade_type", "force"},
                      {"new_version", "2.1.0"},
                      {"copywriting", QJsonObject()},
                      {"pkg_url", m_account.Url("/files/setup.sh")},
                      {"pkg_md5", QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Md5).toHex())},
                      {"pkg_size", QString::number(installer.size())},
                      {"pkg_sig", QString::fromLatin1(sig.readAll().toBase64())}}}});

    // 700 * 1024 gives 716800 bytes, and the space in the name takes the path handling through a
    // less simple case.
    const QString upload = webtest::MakeRandomFile(m_dir.path(), "flight log.bin", 700 * 1024);
    // Each request has its own SEQ, by which the checks below find its reply. The "event" entries
    // sit where the next request depends on something that finishes later, such as upload state 3
    // before the file list is asked for.
    const QJsonArray steps{
        Step({{"CMD", "login"},
              {"SEQ", 1},
              {"VALUE", QJsonObject{{"account", "pilot@example.org"}, {"password", "right-password"}}}}),
        Step({{"CMD", "login_status"}, {"SEQ", 2}}),
        Step({{"CMD", "start_upload_file"}, {"SEQ", 3}, {"VALUE", QJsonObject{{"file_path", "/dev/zero"}}}}),
        Step({{"CMD", "start_upload_file"}, {"SEQ", 4}, {"VALUE", QJsonObject{{"file_path", upload}}}}),
        QJsonObject{{"event", "update_upload_item_event"},
                    {"path", QJsonArray{"VALUE", "upload_item", "upload_state"}},
                    {"equals", 3}},
        Step({{"CMD", "get_upload_file_list"}, {"SEQ", 5}}),
        Step({{"CMD", "startMandatoryUpgrade"}, {"SEQ", 6}}),
        QJsonObject{{"event", "OnMandatoryUpgrade"}},
        Step({{"CMD", "startMandatoryUpgradeDownload"}, {"SEQ", 7}}),
        QJsonObject{{"request", QJsonObject{{"CMD", "startMandatoryUpgrade"}, {"SEQ", 8}}}, {"no_reply", true}},
        Step({{"CMD", "get_uploaded_records"}, {"SEQ", 9}}),
    };
    const QString out = m_dir.path() + "/frontend.json";
    ZAVAppModel &model = AppModel();
    model.saveSetting("Service", "port", m_port);
    model.saveSetting("Service", "browser_program", QStringLiteral(ZAV_PYTHON));
    // The exit code 23 is chosen to differ from the 0 expected of the service, so the two ways of
    // ending can be told apart. The steps travel as a single compact JSON argument.
    model.saveSetting("Service", "browser_arguments",
                      QStringList{zavtest::SourceDir() + "/account/general_frontend.py", "--out", out,
                                  "--request-key", QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                                  "--reply-key", QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key")),
                                  "--exit-code", "23", "--timeout", "60",
                                  QStringLiteral("ws://127.0.0.1:%1/general").arg(m_port),
                                  QString::fromUtf8(QJsonDocument(steps).toJson(QJsonDocument::Compact))});

    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Evaluated here because the public key exists only after the openssl calls; the variable must
    // be in the environment before start().
    env.insert("ZAV_KEYS_FILE", KeysFile(QString::fromLatin1(der.toBase64())));
    env.remove("DISPLAY");
    service.setProcessEnvironment(env);
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(ZAV_SERVICE_PROGRAM), QStringList());
    ASSERT_TRUE(service.waitForStarted(kWaitMs));
    ASSERT_TRUE(zavtest::WaitFor([&] { return service.state() == QProcess::NotRunning; }, kWaitMs));
    // Ended by the started installer (0), not by its front end going away (23).
    EXPECT_EQ(QProcess::NormalExit, service.exitStatus());
    EXPECT_EQ(0, service.exitCode());
    // The installer is a process of its own and may write the marker slightly after the service
    // has gone, so the file is waited for.
    EXPECT_TRUE(zavtest::WaitFor([&] { return QFile::exists(m_marker); }));

    ASSERT_TRUE(zavtest::WaitFor([&] { return QFile::exists(out); }, kWaitMs));
    QFile report(out);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QJsonObject result = QJsonDocument::fromJson(report.readAll()).object();
    // Returns the first frame with this SEQ that is not an event. With no match it returns an
    // empty object, whose "ERROR" reads as an empty string, so a missing reply fails the
    // comparison instead of crashing.
    auto reply = [&](int seq) {
        for (const QJsonValue &f : result.value("frames").toArray()) {
            const QJsonObject json = f.toObject().value("json").toObject();
            if (json.value("SEQ") == QJsonValue(seq) && !json.contains("EVENT"))
                return json;
        }
        return QJsonObject();
    };
    EXPECT_EQ(QStringLiteral("success"), reply(1).value("ERROR").toString());
    EXPECT_TRUE(reply(2).value("VALUE").toObject().value("status").toBool());
    // A refused upload says "failed" while a refused upgrade says "failure"; the two words are not
    // interchangeable.
    EXPECT_EQ(QStringLiteral("failed"), reply(3).value("ERROR").toString());
    EXPECT_EQ(QStringLiteral("success"), reply(4).value("ERROR").toString());
    const QJsonArray list = reply(5).value("VALUE").toObject().value("file_list").toArray();
    // Two uploads were requested, but /dev/zero was refused and must leave no entry, so one
    // remains.
    ASSERT_EQ(1, list.size());
    EXPECT_EQ(3, list[0].toObject().value("upload_state").toInt());
    EXPECT_EQ(QStringLiteral("pilot@example.org"), list[0].toObject().value("user_account").toString());
    // No verified package yet: refused, and the service kept running.
    EXPECT_EQ(QStringLiteral("failure"), reply(6).value("ERROR").toString());
    EXPECT_EQ(QStringLiteral("success"), reply(7).value("ERROR").toString());

    // The object in the store is the file, byte for byte.
    QString object;
    // Keeps the object path of the last "complete" event, which is then hashed as a local file.
    for (const QJsonValue &e : m_storage.Events("complete"))
        object = e.toObject().value("object").toString();
    EXPECT_EQ(webtest::Md5OfFile(upload), webtest::Md5OfFile(object));
}

} // namespace
