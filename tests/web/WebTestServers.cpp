/*
 * Sets up the peers the web tests talk to: a throwaway CA with its certificates, an nginx and a
 * recording server, each run as a child process on a loopback port. Servers::Get starts them once
 * per test program, certificates first because both servers are given their paths. A start counts
 * only when the port answers as expected, and a stop closes the child's input and kills it if it
 * lingers. Tests then steer and observe the servers through files in the work folders: the access
 * log, the answer script, the records and the held count. The helpers at the end make served files
 * and digest them.
 */
#include "WebTestServers.h"

#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <tuple>
#include <QTextStream>

#include <unistd.h>

namespace webtest {

namespace {

// The folder appears only in the failure text; the program is not run inside it, so the arguments
// must hold full paths. ADD_FAILURE marks the test failed without leaving the function, so callers
// still have to look at the returned code.
int Openssl(const QStringList &args, const QString &folder)
{
    QByteArray err;
    QStringList all = args;
    const int rc = zavtest::RunProgram(QStringLiteral("openssl"), all, nullptr, &err);
    if (rc != 0)
        ADD_FAILURE() << "openssl " << args.join(' ').toStdString() << " in " << folder.toStdString() << ": "
                      << err.toStdString();
    return rc;
}

// A short write counts as a failure just like a file that can't be opened. Any earlier content is
// replaced.
bool WriteText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Waits until a TLS client that trusts the test CA completes a handshake on the port.
bool WaitForTls(quint16 port, const QString &caFile)
{
    return zavtest::WaitFor([&]() {
        // A fresh socket for each try, as one that failed can't be relied on for the next. A
        // client QSslSocket verifies its peer by default, so true also means that the certificate
        // chains to the test CA and names 127.0.0.1. Another program that happens to hold the port
        // does not pass.
        QSslSocket socket;
        auto config = socket.sslConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(caFile));
        socket.setSslConfiguration(config);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return socket.waitForEncrypted(500);
    }, 15000);
}

} // namespace

// The folder must already exist. The five paths are set before anything is run, so they are filled
// in even when false is returned and the files behind them are absent.
bool TestPki::Make(const QString &folder)
{
    caFile = folder + "/ca.pem";
    serverCert = folder + "/server.pem";
    serverKey = folder + "/server.key";
    clientCert = folder + "/client.pem";
    clientKey = folder + "/client.key";
    const QString caKey = folder + "/ca.key";
    const QString ext = folder + "/server.ext";
    WriteText(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    const QString clientExt = folder + "/client.ext";
    WriteText(clientExt, "extendedKeyUsage=clientAuth\n");
    // The option -nodes leaves the private keys without a passphrase, so the servers can load them
    // with nobody there to type one.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    if (Openssl(QStringList{"req", "-x509"} + ec +
                    QStringList{"-keyout", caKey, "-out", caFile, "-days", "2", "-subj", "/CN=ZAV Web Test CA"},
                folder) != 0)
        return false;
    // Each leaf is certificate, key, extension file and subject. The request is signed in a second
    // step, where the extensions come from -extfile because openssl x509 does not by default carry
    // them over from the request.
    for (const auto &leaf : {std::make_tuple(serverCert, serverKey, ext, QStringLiteral("/CN=127.0.0.1")),
                             std::make_tuple(clientCert, clientKey, clientExt, QStringLiteral("/CN=test client"))}) {
        const QString csr = std::get<0>(leaf) + ".csr";
        if (Openssl(QStringList{"req"} + ec +
                        QStringList{"-keyout", std::get<1>(leaf), "-out", csr, "-subj", std::get<3>(leaf)},
                    folder) != 0)
            return false;
        if (Openssl({"x509", "-req", "-in", csr, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
                     std::get<0>(leaf), "-days", "2", "-extfile", std::get<2>(leaf)},
                    folder) != 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

NginxServer::~NginxServer() { Stop(); }

// Tries up to five pairs of ports. A port found free can be taken before nginx binds it, so each
// attempt picks new ones and writes the whole configuration again, including the redirects that
// spell out the port.
bool NginxServer::Start(const QString &workFolder, const QString &root, const TestPki &pki)
{
    m_work = workFolder;
    QDir().mkpath(m_work);
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = zavtest::FreePort();
        m_markPort = zavtest::FreePort();
        const QString port = QString::number(m_port);
        // Started by root, nginx would otherwise run its worker as an unprivileged user, who can't
        // enter the temporary folder, open to its owner only.
        const QString user = getuid() == 0 ? QStringLiteral("user root root;\n") : QString();
        QString conf;
        // The temporary paths all point into the work folder, so the defaults of the installed
        // nginx don't matter. A client certificate is optional in the handshake, so only
        // /client-cert turns away a client without one, with a 403. With max_ranges 0, /norange/
        // answers a Range request with 200 and the whole file. The log puts status and range
        // first, as in 206 "bytes=0-", which is what tests compare.
        QTextStream(&conf) << user << "daemon off;\nworker_processes 1;\npid " << m_work << "/nginx.pid;\n"
            << "error_log " << m_work << "/error.log warn;\nevents { worker_connections 256; }\n"
            << "http {\n"
            << "  log_format ranges '$status \"$http_range\" \"$request\"';\n"
            << "  access_log " << m_work << "/access.log ranges;\n"
            << "  client_body_temp_path " << m_work << "/body;\n  proxy_temp_path " << m_work << "/proxy;\n"
            << "  fastcgi_temp_path " << m_work << "/fcgi;\n  uwsgi_temp_path " << m_work << "/uwsgi;\n"
            << "  scgi_temp_path " << m_work << "/scgi;\n"
            << "  default_type application/octet-stream;\n  sendfile on;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << port << " ssl;\n"
            << "    ssl_certificate " << pki.serverCert << ";\n    ssl_certificate_key " << pki.serverKey << ";\n"
            << "    ssl_client_certificate " << pki.caFile << ";\n    ssl_verify_client optional;\n"
            << "    root " << root << ";\n"
            << "    location /files/ { }\n"
            << "    location /norange/ { alias " << root << "/files/; max_ranges 0; }\n"
            << "    location = /getfile/firmware { limit_rate 8m; try_files /files/$arg_filename =404; }\n"
            << "    location = /redirect/one { return 302 /files/small.bin; }\n"
            << "    location = /redirect/moved { return 301 https://127.0.0.1:" << port << "/files/small.bin; }\n"
            << "    location = /redirect/chain1 { return 302 /redirect/chain2; }\n"
            << "    location = /redirect/chain2 { return 301 /files/small.bin; }\n"
            << "    location = /redirect/big { return 302 /files/big.bin; }\n"
            << "    location = /redirect/loop { return 302 /redirect/loop; }\n"
            << "    location = /redirect/downgrade { return 302 http://127.0.0.1:" << port << "/files/small.bin; }\n"
            << "    location = /redirect/local { return 302 file:///etc/hostname; }\n"
            << "    location = /redirect/temporary { return 307 /files/small.bin; }\n"
            << "    location = /client-cert {\n"
            << "      if ($ssl_client_verify != SUCCESS) { return 403 \"no client certificate\\n\"; }\n"
            << "      return 200 \"client ok\\n\";\n    }\n"
            << "  }\n"
            // Plain HTTP for the log marks (see AccessLog): answered by the same worker.
            << "  server {\n    listen 127.0.0.1:" << m_markPort << ";\n"
            << "    location /log-mark/ { return 204; }\n  }\n}\n";
        WriteText(m_work + "/nginx.conf", conf.toUtf8());
        QFile::remove(m_work + "/access.log");
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(m_work + "/stderr.log");
        m_process.start(QStringLiteral(ZAV_PYTHON),
                        {zavtest::SourceDir() + "/web/stdin_guard.py", "nginx", "-p", m_work, "-c",
                         m_work + "/nginx.conf", "-e", m_work + "/error.log"});
        // This only tells that the Python guard runs. Should that fail, another port would not
        // help, so there is no further attempt; whether nginx itself is up is found out by the
        // handshake below.
        if (!m_process.waitForStarted(10000))
            return false;
        if (WaitForTls(m_port, pki.caFile))
            return true;
        Stop(); // the port was taken in between: try another
    }
    return false;
}

// Does nothing when no process runs, so the destructor may follow an explicit Stop, and Start may
// call it between attempts.
void NginxServer::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel(); // the guard ends nginx
    if (!m_process.waitForFinished(15000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString NginxServer::Url(const QString &path) const
{
    // The path goes in last, so a percent escape in it, such as %20, is not taken for a
    // placeholder by a further arg call.
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QStringList NginxServer::AccessLog() const
{
    // nginx writes a request's line once its answer has gone out, so a client that has the whole
    // answer may look before the line is there. A request of our own, handled by the one worker
    // after every request that ended before it, marks the end: once its line is in, theirs are.
    const QByteArray mark = "GET /log-mark/" + QByteArray::number(++m_marks) + " ";
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_markPort);
    if (socket.waitForConnected(10000)) {
        socket.write(mark + "HTTP/1.0\r\n\r\n");
        socket.waitForBytesWritten(10000);
    }
    QStringList lines;
    zavtest::WaitFor([&] {
        QFile f(m_work + "/access.log");
        const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        lines = QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
        return text.contains(mark);
    }, 10000);
    QStringList out;
    // The marks are left out, so calling this does not change the number of lines a test sees and
    // two counts can be compared.
    for (const QString &line : lines)
        if (!line.contains(QLatin1String("GET /log-mark/")))
            out << line;
    return out;
}

// ---------------------------------------------------------------------------------------------

RecordingServer::~RecordingServer() { Stop(); }

bool RecordingServer::Start(const QString &workFolder, const TestPki &pki, const QString &secret, bool plain)
{
    m_work = workFolder;
    m_plain = plain;
    QDir().mkpath(m_work);
    // Script and records are put in place before the process starts, so it finds an empty script
    // and no old requests. Both calls write below m_work, which therefore has to be set first.
    SetScript(QJsonObject());
    ClearRecords();
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    QStringList args{zavtest::SourceDir() + "/web/recording_server.py", "--cert", pki.serverCert, "--key",
                     pki.serverKey, "--records", m_work + "/records.jsonl", "--script", m_work + "/script.json",
                     "--secret", secret, "--held", m_work + "/held"};
    if (plain)
        args << "--plain";
    m_process.start(QStringLiteral(ZAV_PYTHON), args);
    if (!m_process.waitForStarted(10000))
        return false;
    if (!zavtest::WaitFor([&]() { return m_process.canReadLine(); }, 15000))
        return false;
    // The server's first output line is its port. Text that is no number becomes 0, which the next
    // line treats as a failed start. A plain server is taken as ready once it has named its port,
    // since there is no handshake to try.
    m_port = quint16(m_process.readLine().trimmed().toUInt());
    return m_port != 0 && (plain || WaitForTls(m_port, pki.caFile));
}

void RecordingServer::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString RecordingServer::Url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_plain ? "http" : "https").arg(m_port).arg(path);
}

// The rename function of the C library replaces an existing target in one step, while
// QFile::rename refuses when the target exists.
void RecordingServer::SetScript(const QJsonObject &script)
{
    // Written aside and renamed, so the server never reads half a script.
    WriteText(m_work + "/script.json.new", QJsonDocument(script).toJson());
    ::rename(QFile::encodeName(m_work + "/script.json.new").constData(),
             QFile::encodeName(m_work + "/script.json").constData());
}

QJsonArray RecordingServer::Records() const
{
    QJsonArray records;
    QFile f(m_work + "/records.jsonl");
    if (!f.open(QIODevice::ReadOnly))
        return records;
    // One JSON object per line. The empty piece after the last newline and a line only half
    // written don't parse as objects and are skipped, so a count may lag for a moment;
    // WaitForRecords simply reads again.
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            records.append(doc.object());
    }
    return records;
}

int RecordingServer::Held() const
{
    QFile f(m_work + "/held");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
}

bool RecordingServer::WaitForRecords(int count, int timeoutMs) const
{
    return zavtest::WaitFor([&]() { return Records().size() >= count; }, timeoutMs);
}

void RecordingServer::ClearRecords() { WriteText(m_work + "/records.jsonl", QByteArray()); }

// ---------------------------------------------------------------------------------------------

Servers &Servers::Get()
{
    static Servers servers;
    static bool started = false;
    if (started)
        return servers;
    // Set before the work, so a failed start is not repeated by every test: ok stays false and
    // later calls return at once.
    started = true;
    servers.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/zavweb-XXXXXX");
    const QString base = servers.dir->path();
    // The recording server gets the same signing secret as the key store gives this program, so
    // both sides work with one value.
    servers.secret = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("cloud_api_sign_secret")));
    servers.filesFolder = base + "/www/files";
    QDir().mkpath(servers.filesFolder);
    QDir().mkpath(base + "/pki");
    // The chain stops at the first failure. The members are destroyed in reverse order, so the
    // servers are stopped before the temporary folder they write to is deleted.
    servers.ok = servers.pki.Make(base + "/pki") && servers.nginx.Start(base + "/nginx", base + "/www", servers.pki) &&
                 servers.recorder.Start(base + "/recorder", servers.pki, servers.secret);
    zavtest::SetWebAnswersHeld([] { return servers.recorder.Held(); });
    return servers;
}

// Needs Get to have run, for the folder, certificates and secret. The object stays after
// StopPlainRecorder, so a later call returns the stopped server and does not start another.
RecordingServer &Servers::PlainRecorder()
{
    if (!m_plainRecorder) {
        m_plainRecorder = std::make_unique<RecordingServer>();
        if (!m_plainRecorder->Start(dir->path() + "/plain-recorder", pki, secret, true))
            ADD_FAILURE() << "the plain HTTP recording server did not start";
    }
    return *m_plainRecorder;
}

void Servers::StopPlainRecorder()
{
    if (m_plainRecorder)
        m_plainRecorder->Stop();
}

QString MakeRandomFile(const QString &folder, const QString &name, qint64 size)
{
    const QString path = folder + "/" + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    QByteArray block(1 << 20, '\0');
    auto *rng = QRandomGenerator::global();
    for (qint64 left = size; left > 0;) {
        const int n = int(std::min<qint64>(left, block.size()));
        // The whole 1 MiB block is refilled each round, but only n bytes are written: a size of
        // 12583233 gives twelve full blocks and then 321 bytes. The content differs from run to
        // run, so digests must be taken from the file.
        rng->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), n);
        left -= n;
    }
    return path;
}

QString ServedFile(const QString &name, qint64 size)
{
    const QString path = Servers::Get().filesFolder + "/" + name;
    // An existing file is kept whatever its size, so one name must go with one size throughout the
    // test program.
    if (!QFile::exists(path))
        MakeRandomFile(Servers::Get().filesFolder, name, size);
    return path;
}

QString Md5OfFile(const QString &path)
{
    QByteArray out;
    if (zavtest::RunProgram(QStringLiteral("openssl"), {"dgst", "-md5", "-r", path}, &out) != 0)
        return QString();
    // With -r openssl prints the digest, a space and then the file name, so the first field is the
    // digest. A failed run gives an empty string.
    return QString::fromLatin1(out.split(' ').value(0)).trimmed();
}

} // namespace webtest
