// The software update against our update server (account_server.py): the check, the download
// with its size, MD5 and signature checks (the signature made by the openssl tool), and the
// start of a stub installer that leaves a marker.
#include "PythonPeer.h"
#include "WebTestServers.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVSoftUpdater.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QJsonDocument>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace accounttest;

namespace {

// Built once, at the first Get, and shared by every test here, so SetUp must clear what a test
// leaves in the peer and the marker. Members are destroyed in reverse order: the peer stops before
// the temporary folder it works in is removed.
struct UpdateEnv
{
    static UpdateEnv &Get()
    {
        static UpdateEnv env;
        return env;
    }
    // Stays false unless the certificates, the peer and all the keys were made.
    bool ok = false;
    QTemporaryDir dir;
    webtest::TestPki pki;
    PythonPeer peer;
    // signKey and otherKey are paths of PEM files, publicKeyBase64 is the key itself (DER in
    // Base64), and marker is the path the stub installer writes to.
    QString signKey, otherKey, publicKeyBase64, marker;

    QString Files() const { return dir.path() + "/peer/files"; }
    // Base64 of the openssl tool's detached signature of a file under a key.
    QString Sign(const QString &file, const QString &key) const
    {
        // The signature file lies beside the signed one and is overwritten by the next call for
        // the same file. Callers keep the returned text, so an earlier signature stays usable.
        const QString sig = file + ".sig";
        EXPECT_EQ(0, zavtest::RunProgram("openssl", {"dgst", "-sha256", "-sign", key, "-out", sig, file}));
        QFile f(sig);
        f.open(QIODevice::ReadOnly);
        return QString::fromLatin1(f.readAll().toBase64());
    }

private:
    UpdateEnv()
    {
        if (!dir.isValid() || !pki.Make(dir.path()))
            return;
        ok = peer.Start("account/account_server.py", dir.path() + "/peer",
                        {"--cert", pki.serverCert, "--key", pki.serverKey, "--uc-key", "k", "--api-key", "k"});
        // QFile does not create folders, so Serve depends on this one being there.
        QDir().mkpath(Files());
        signKey = dir.path() + "/sign.pem";
        otherKey = dir.path() + "/other.pem";
        QByteArray der;
        // Without an -out argument the public key goes to standard output, which lands in der. It
        // belongs to signKey alone, so a signature made with otherKey can't verify against it.
        ok = ok && zavtest::RunProgram("openssl", {"genrsa", "-out", signKey, "2048"}) == 0 &&
             zavtest::RunProgram("openssl", {"genrsa", "-out", otherKey, "2048"}) == 0 &&
             zavtest::RunProgram("openssl", {"rsa", "-in", signKey, "-pubout", "-outform", "DER"}, &der) == 0;
        publicKeyBase64 = QString::fromLatin1(der.toBase64());
        marker = dir.path() + "/installer-started";
    }
};

// Gives each test a fresh updater and a clock that stands still, and records the updater's events
// and quit codes for the test to look at.
class SoftUpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env().ok);
        // The overrides are set before the updater is built, so they hold whether it reads a
        // setting then or at its first request.
        ZAVKeyStore::SetOverride("web_ca_certificates_file", env().pki.caFile.toUtf8());
        ZAVKeyStore::SetOverride("update_server_base_url", env().peer.Url("").toUtf8());
        ZAVKeyStore::SetOverride("update_sign_public_key", env().publicKeyBase64.toUtf8());
        env().peer.SetControl(QJsonObject());
        env().peer.ClearEvents();
        // The marker outlives a test, and one left by an earlier start would look like a forbidden
        // start in the next test.
        QFile::remove(env().marker);
        m_clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(m_clock);
        m_updater = std::make_unique<ZAVSoftUpdater>();
        // Records the exit code instead of ending the test program.
        m_updater->SetQuitHandler([this](int code) { m_quits << code; });
        QObject::connect(m_updater.get(), &ZAVSoftUpdater::PushData, [this](const QJsonObject &e) { m_events << e; });
    }
    void TearDown() override
    {
        // The updater goes first, while the manual clock is still installed and the lists its
        // callbacks write to still exist.
        m_updater.reset();
        ZAVClock::Install(nullptr);
    }
    static UpdateEnv &env() { return UpdateEnv::Get(); }

    // The stub installer: a script that leaves the marker when it runs.
    QByteArray Installer() const
    {
        return "#!/bin/sh\necho started > '" + env().marker.toUtf8() + "'\n";
    }
    // A failed ASSERT in here ends only this helper; the calling test goes on.
    void Serve(const QString &name, const QByteArray &bytes)
    {
        QFile f(env().Files() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Size and MD5 come from the bytes passed in, not from the served file, so a test can describe
    // a file wrongly on purpose. The size is sent as decimal text and the digest as lower-case
    // hex.
    QJsonObject UpdateData(const QString &name, const QByteArray &bytes, const QString &signature) const
    {
        return {{"upgrade", "velmar"},
                {"upgrade_type", "force"},
                {"new_version", "2.1.0"},
                {"copywriting", QJsonObject{{"en", "Better"}}},
                {"pkg_url", env().peer.Url("/files/" + name)},
                {"pkg_md5", QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex())},
                {"pkg_size", QString::number(bytes.size())},
                {"pkg_sig", signature}};
    }
    // The file must have been served before, as the signature is made from the copy on disk.
    QString SignatureOf(const QString &name, bool otherKey = false) const
    {
        return env().Sign(env().Files() + "/" + name, otherKey ? env().otherKey : env().signKey);
    }
    bool CheckWith(const QJsonObject &data, int status = 200)
    {
        // This replaces the whole control file, so switches set earlier, such as files_mode, are
        // gone after a check.
        env().peer.SetControl({{"update", data}, {"status", status}});
        // Every answered check rewrites the stored answer: that is when it has been handled.
        AppModel().saveSetting("Update", "update_info", "pending");
        m_updater->Check(QString(), QString());
        return zavtest::WaitFor(
            [] { return AppModel().getSetting("Update", "update_info").toString() != "pending"; });
    }
    // Runs a command and returns its replies once the first has come, waiting up to 30 seconds.
    // The list is shared with the writer, so a reply arriving after the wait gave up still has
    // somewhere to go.
    QList<QJsonObject> Run(const std::function<void(ZAVSoftUpdater::Writer)> &command)
    {
        auto replies = std::make_shared<QList<QJsonObject>>();
        command([replies](const QJsonObject &r) { replies->append(r); });
        EXPECT_TRUE(zavtest::WaitFor([replies] { return !replies->isEmpty(); }, 30000));
        // Lets a second reply already queued arrive, so that callers comparing the size with 1
        // notice it.
        QCoreApplication::processEvents();
        return *replies;
    }
    QStringList EventNames() const
    {
        QStringList names;
        for (const QJsonObject &e : m_events)
            names << e.value("EVENT").toString();
        return names;
    }

    std::shared_ptr<ZAVManualClock> m_clock;
    std::unique_ptr<ZAVSoftUpdater> m_updater;
    QList<QJsonObject> m_events;
    QList<int> m_quits;
};

// A verified package starts from its owner-only folder and only then does the service end.
TEST_F(SoftUpdaterTest, VerifiedPackageStartsAndTheServiceEnds)
{
    Serve("good.sh", Installer());
    ASSERT_TRUE(CheckWith(UpdateData("good.sh", Installer(), SignatureOf("good.sh"))));
    ASSERT_EQ(QStringList{"OnMandatoryUpgrade"}, EventNames());
    const QJsonObject value = m_events[0].value("VALUE").toObject();
    EXPECT_EQ(QStringLiteral("2.1.0"), value.value("version").toString());
    EXPECT_EQ(QStringLiteral("force"), value.value("upgrade_type").toString());
    EXPECT_EQ(QStringLiteral("Better"), value.value("copywriting").toObject().value("en").toString());
    const QByteArray stored = AppModel().getSetting("Update", "update_info").toByteArray();
    EXPECT_FALSE(stored.isEmpty());
    // The stored answer must not show its field values as readable text.
    EXPECT_FALSE(stored.contains("velmar"));
    const QJsonObject query = env().peer.Events().last().toObject().value("query").toObject();
    EXPECT_EQ(QStringLiteral("kv2_for_Voltra"), query.value("product").toString());
    EXPECT_EQ(QStringLiteral("linux"), query.value("platform").toString());

    const QList<QJsonObject> replies = Run([this](ZAVSoftUpdater::Writer w) { m_updater->DownloadPkg(w); });
    ASSERT_EQ(1, replies.size());
    EXPECT_EQ(QStringLiteral("success"), replies[0].value("ERROR").toString());
    EXPECT_EQ(QStringLiteral("OnMUDownloadFinished"), EventNames().last());
    EXPECT_EQ(0700, zavtest::FileMode(ZAVSoftUpdater::DownloadFolder()));
    // Downloading alone must not end the service.
    EXPECT_TRUE(m_quits.isEmpty());

    // Run needs a reply to return, so the command writes one itself when the quit handler was
    // called during InstallPkg: code 0 gives {"quit": 0}. A refusal answers without that key, and
    // the check fails.
    EXPECT_TRUE(Run([this](ZAVSoftUpdater::Writer w) {
                    m_updater->InstallPkg(w);
                    if (!m_quits.isEmpty())
                        w({{"quit", m_quits.first()}});
                })[0]
                    .contains("quit"));
    EXPECT_EQ(QList<int>{0}, m_quits);
    // The installer is a process of its own, so its marker may appear some time after the quit.
    EXPECT_TRUE(zavtest::WaitFor([] { return QFile::exists(env().marker); }));
}

// A package failing any check is refused, never starts, and the service keeps running.
TEST_F(SoftUpdaterTest, PackagesFailingAChecksAreNeverStarted)
{
    const QByteArray good = Installer();
    Serve("good.sh", good);
    // Three bytes are missing while the data below still states the full size.
    Serve("short.sh", good.left(good.size() - 3));
    Serve("other.sh", good + "# changed\n");
    const QString goodSig = SignatureOf("good.sh");
    struct Case
    {
        const char *name;
        QJsonObject data;
        int subCode;
    };
    // Each case breaks one check and keeps those before it satisfied, so its sub code tells which
    // check refused it: 7 for the size, 8 for the digest, 9 for the signature.
    QJsonObject shortFile = UpdateData("short.sh", good, goodSig);
    QJsonObject wrongDigest = UpdateData("other.sh", good, SignatureOf("other.sh"));
    // The added line "# changed" and its newline are 10 bytes. With the size and the signature
    // matching other.sh, only the MD5, taken from the good bytes, is wrong.
    wrongDigest["pkg_size"] = QString::number(good.size() + 10);
    QJsonObject upperDigest = UpdateData("good.sh", good, goodSig);
    // The digest has the right value, but it is compared as lower-case text.
    upperDigest["pkg_md5"] = upperDigest["pkg_md5"].toString().toUpper();
    QJsonObject numericSize = UpdateData("good.sh", good, goodSig);
    // The value is right, but a JSON number is refused where text is expected.
    numericSize["pkg_size"] = good.size();
    QJsonObject otherSigner = UpdateData("good.sh", good, SignatureOf("good.sh", true));
    QJsonObject unsignedPkg = UpdateData("good.sh", good, QString());
    // Size and MD5 are corrected below to describe other.sh, which leaves the signature, made for
    // good.sh, as the only mismatch.
    QJsonObject changedBytes = UpdateData("other.sh", good, goodSig);
    changedBytes["pkg_size"] = QString::number(good.size() + 10);
    changedBytes["pkg_md5"] = QString::fromLatin1(
        QCryptographicHash::hash(good + "# changed\n", QCryptographicHash::Md5).toHex());
    const Case cases[] = {
        {"short file", shortFile, 7},
        {"size as a number", numericSize, 7},
        {"wrong digest", wrongDigest, 8},
        {"upper-case digest", upperDigest, 8},
        {"signed by another key", otherSigner, 9},
        {"no signature", unsignedPkg, 9},
        {"signature of other bytes", changedBytes, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CheckWith(c.data));
        const QList<QJsonObject> replies = Run([this](ZAVSoftUpdater::Writer w) { m_updater->DownloadPkg(w); });
        ASSERT_EQ(1, replies.size());
        EXPECT_EQ(QStringLiteral("failure"), replies[0].value("ERROR").toString());
        EXPECT_EQ(4, replies[0].value("ERROR_TYPE_CODE").toInt());
        EXPECT_EQ(c.subCode, replies[0].value("ERROR_SUB_CODE").toInt());
        // A refused download must leave nothing that a later install would accept.
        const QList<QJsonObject> install = Run([this](ZAVSoftUpdater::Writer w) { m_updater->InstallPkg(w); });
        ASSERT_EQ(1, install.size());
        EXPECT_EQ(QStringLiteral("failure"), install[0].value("ERROR").toString());
        EXPECT_TRUE(m_quits.isEmpty());
        EXPECT_FALSE(QFile::exists(env().marker));
    }
}

// The package is checked again just before it starts.
TEST_F(SoftUpdaterTest, PackageChangedAfterItsDownloadIsRefused)
{
    Serve("good.sh", Installer());
    ASSERT_TRUE(CheckWith(UpdateData("good.sh", Installer(), SignatureOf("good.sh"))));
    ASSERT_EQ(QStringLiteral("success"),
              Run([this](ZAVSoftUpdater::Writer w) { m_updater->DownloadPkg(w); })[0].value("ERROR").toString());
    QFile pkg(m_updater->PkgPath());
    ASSERT_TRUE(pkg.open(QIODevice::ReadWrite));
    // Overwrites one byte in place, turning "#!/bin/sh" into "#!Xbin/sh". The length stays the
    // same, so a look at the size alone would not notice.
    pkg.seek(2);
    pkg.write("X");
    pkg.close();
    const QList<QJsonObject> install = Run([this](ZAVSoftUpdater::Writer w) { m_updater->InstallPkg(w); });
    EXPECT_EQ(QStringLiteral("failure"), install[0].value("ERROR").toString());
    EXPECT_TRUE(m_quits.isEmpty());
    EXPECT_FALSE(QFile::exists(env().marker));
}

// A package swapped for another between its last check and its start: the peer renames another
// program over it the moment the service opens it for that check. What starts is the package
// that was checked, never the one put in its place.
TEST_F(SoftUpdaterTest, APackageSwappedAfterItsCheckIsNotWhatRuns)
{
    // Long enough that hashing it takes a while: the swap comes well before a start by path.
    const QByteArray good = Installer() + "exit 0\n" + QByteArray(32 * 1024 * 1024, '#') + "\n";
    // The shell leaves at "exit 0", so the 32 MiB of padding add to the hashing time and not to
    // what the script does.
    Serve("big.sh", good);
    ASSERT_TRUE(CheckWith(UpdateData("big.sh", good, SignatureOf("big.sh"))));
    ASSERT_EQ(QStringLiteral("success"),
              Run([this](ZAVSoftUpdater::Writer w) { m_updater->DownloadPkg(w); })[0].value("ERROR").toString());
    const QString folder = ZAVSoftUpdater::DownloadFolder();
    // In the same folder as the package, so that a plain rename can put it in the package's place.
    const QString evil = folder + "/evil.sh";
    {
        QFile f(evil);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Writes another word than the real stub, so the marker's content tells which of the two
        // ran.
        f.write("#!/bin/sh\necho swapped > '" + env().marker.toUtf8() + "'\n");
        f.close();
        // Without the execute permission a start by path would merely fail, and the test could not
        // tell that from the right behaviour.
        ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    QProcess watcher;
    watcher.start(QStringLiteral(ZAV_PYTHON), {zavtest::SourceDir() + "/account/swap_watcher.py", folder,
                                               QFileInfo(m_updater->PkgPath()).fileName(), evil});
    ASSERT_TRUE(watcher.waitForStarted(10000));
    // The watcher must be watching before InstallPkg opens the package, or it would miss the
    // moment to swap.
    ASSERT_TRUE(zavtest::WaitFor([&] { return watcher.canReadLine(); }, 15000)) << watcher.readAllStandardError().constData();
    ASSERT_EQ(watcher.readLine().trimmed(), QByteArray("READY"));

    const QList<QJsonObject> install = Run([this](ZAVSoftUpdater::Writer w) {
        m_updater->InstallPkg(w);
        if (!m_quits.isEmpty())
            w({{"quit", m_quits.first()}});
    });
    ASSERT_EQ(1, install.size());
    EXPECT_TRUE(install[0].contains("quit")) << QJsonDocument(install[0]).toJson().constData();
    // Proves that the swap took place; without it, the marker checked below would say nothing
    // about this case.
    ASSERT_TRUE(zavtest::WaitFor([&] { return watcher.canReadLine(); }, 15000));
    EXPECT_EQ(watcher.readLine().trimmed(), QByteArray("SWAPPED"));
    ASSERT_TRUE(watcher.waitForFinished(10000));
    // The shell creates the marker before echo fills it, so waiting for the file alone could read
    // it empty. The closing newline shows that the text is complete.
    ASSERT_TRUE(zavtest::WaitFor([] {
        QFile f(env().marker);
        return f.open(QIODevice::ReadOnly) && f.readAll().endsWith('\n');
    }));
    QFile marker(env().marker);
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QByteArray("started\n"));
}

// An answer for another upgrade name, one without a digest and one with status 500 raise no event.
// The first two also leave the stored answer empty, replacing the "pending" that CheckWith put
// there. The package need not be served, since a check does not fetch it.
TEST_F(SoftUpdaterTest, ChecksWithoutAPackageAnnounceNothing)
{
    QJsonObject other = UpdateData("good.sh", Installer(), QString());
    other["upgrade"] = "something-else";
    QJsonObject noDigest = UpdateData("good.sh", Installer(), QString());
    noDigest["pkg_md5"] = "";
    for (const auto &data : {other, noDigest}) {
        ASSERT_TRUE(CheckWith(data));
        EXPECT_TRUE(m_events.isEmpty());
        EXPECT_TRUE(AppModel().getSetting("Update", "update_info").toString().isEmpty());
    }
    ASSERT_TRUE(CheckWith(UpdateData("good.sh", Installer(), QString()), 500));
    EXPECT_TRUE(m_events.isEmpty());
}

// A package address that is not https is not fetched; a second download while one runs is
// refused; a download that stalls ends at the guard with one error.
TEST_F(SoftUpdaterTest, DownloadFailuresAreAnsweredOnce)
{
    QJsonObject plain = UpdateData("good.sh", Installer(), QString());
    // Host, port and path are those of the served packages; only the scheme differs.
    plain["pkg_url"] = QStringLiteral("http://127.0.0.1:%1/files/good.sh").arg(env().peer.Port());
    ASSERT_TRUE(CheckWith(plain));
    // Cleared after the check, whose own request would otherwise be among the events expected to
    // be empty below.
    env().peer.ClearEvents();
    QList<QJsonObject> replies = Run([this](ZAVSoftUpdater::Writer w) { m_updater->DownloadPkg(w); });
    ASSERT_EQ(1, replies.size());
    EXPECT_EQ(QStringLiteral("failure"), replies[0].value("ERROR").toString());
    // Type 3 stands for a failed fetch here, in contrast to the 4 of a package that arrived but
    // failed its checks.
    EXPECT_EQ(3, replies[0].value("ERROR_TYPE_CODE").toInt());
    EXPECT_EQ(QStringLiteral("OnMUDownloadError"), EventNames().last());
    EXPECT_TRUE(env().peer.Events().isEmpty());

    Serve("good.sh", Installer());
    ASSERT_TRUE(CheckWith(UpdateData("good.sh", Installer(), SignatureOf("good.sh"))));
    // Set after the check, because CheckWith would replace it. The peer then leaves the file
    // request unanswered, which keeps the first download open.
    env().peer.SetControl({{"files_mode", "silent"}});
    auto first = std::make_shared<QList<QJsonObject>>();
    m_updater->DownloadPkg([first](const QJsonObject &r) { first->append(r); });
    // The first download has no reply yet, so this one must be refused at once and must not
    // disturb it.
    const QList<QJsonObject> second = Run([this](ZAVSoftUpdater::Writer w) { m_updater->DownloadPkg(w); });
    ASSERT_EQ(1, second.size());
    EXPECT_EQ(QStringLiteral("failure"), second[0].value("ERROR").toString());
    // The clock may move only when the request has reached the peer; moved earlier, it could pass
    // before the guard of this request was running.
    ASSERT_TRUE(zavtest::WaitFor([] {
        for (const QJsonValue &e : env().peer.Events())
            if (e.toObject().value("path").toString() == "/files/good.sh")
                return true;
        return false;
    }));
    // One millisecond past the guard, so the timeout is due without any real waiting.
    m_clock->AdvanceMs(ZAVWebFileGetter::kGuardMs + 1);
    ASSERT_TRUE(zavtest::WaitFor([first] { return !first->isEmpty(); }));
    // Gives a second reply the chance to show up before the count is compared with 1.
    QCoreApplication::processEvents();
    EXPECT_EQ(1, first->size());
    EXPECT_EQ(3, first->first().value("ERROR_TYPE_CODE").toInt());
    EXPECT_EQ(ZAVWebFileGetter::kCode_Timeout, first->first().value("ERROR_SUB_CODE").toInt());
}

} // namespace
