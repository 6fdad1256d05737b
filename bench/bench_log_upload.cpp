// A log upload to object storage through our storage client against curl, in the same run, to
// the same local store (tests/account/storage_server.py over HTTPS with a test CA made at start
// by openssl). Both send the same bytes as the same signed part requests, and both are timed the
// same way: each side is a process of its own (ours: this program started as an uploader,
// "--parts <job file>", which reads each 512 KiB part from the file and sends it; curl: one
// process sending the same parts, cut into files beforehand, with headers signed by the bench),
// started by the same call and timed by the same clock from its start to its exit. Each opens its
// one connection inside its timing; neither warms one first. Each also gives its own time of the
// part requests (ours from the first request to the last answer, curl the sum of its transfers'
// %{time_total}), printed beside. Rounds alternate ours and curl; each gets fresh credentials and
// its own multipart upload, initiated and completed outside the timing, and the stored object is
// compared with the file: a failed or wrong transfer is reported and kept out of the figures.
//   BM_PartsOurs / BM_PartsCurl: the part requests; the ratio of median throughputs is printed
//   (goal: ours at least 0.9 of curl's).
// The file (ZAV_BENCH_UPLOAD_MIB MiB, 200 by default) is made in a temporary folder at start.
#include "BenchPki.h"
#include "RateReporter.h"
#include "ZAVKeyStore.h"
#include "ZAVObjectStorageClient.h"
#include "ZAVPrivateFolder.h"
#include "ZAVUtils.h"
#include "ZAVWebTls.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

constexpr char kSignKey[] = "log-sign-key-for-the-bench-0123456";
constexpr qint64 kPart = 524288;

struct Setup
{
    std::unique_ptr<QTemporaryDir> dir;
    QProcess server;
    quint16 port = 0;
    qint64 size = 0;
    QString file, ca, md5;
    QStringList partFiles;
    bool ok = false;
};
Setup *g_setup = nullptr;


// One side's process, started and timed the same way for both: from the spawn to its exit. Its
// standard output goes to a file and is read back; -1 seconds when it did not end with 0.
double RunTimed(const QStringList &args, QByteArray &out)
{
    const QString outFile = g_setup->dir->path() + "/child-out.txt";
    std::vector<QByteArray> bytes;
    for (const QString &a : args)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, QFile::encodeName(outFile).constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QFile f(outFile);
    out = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    return seconds;
}

// The lines a side printed: "<etag> <seconds>" per part, in order; false unless there is one for
// every part. ownSeconds: the sum of the parts' times.
bool ReadParts(const QByteArray &out, QList<QPair<int, QString>> &parts, double &ownSeconds)
{
    parts.clear();
    ownSeconds = 0;
    for (const QByteArray &line : out.trimmed().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() != 2)
            return false;
        parts.append({parts.size() + 1, QString::fromLatin1(fields[0])});
        ownSeconds += fields[1].toDouble();
    }
    return parts.size() == g_setup->partFiles.size();
}

std::vector<double> g_ownSeconds[2]; // ours, curl

QString Md5Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(&f);
    return QString::fromLatin1(h.result().toHex());
}

bool PrepareSetup(Setup &s)
{
    s.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/zavbench-XXXXXX");
    const QString d = s.dir->path();
    if (!benchpki::MakePki(d))
        return false;
    s.ca = d + "/ca.pem";
    ZAVKeyStore::SetOverride("web_ca_certificates_file", s.ca.toUtf8());
    const qint64 mib = qEnvironmentVariableIsSet("ZAV_BENCH_UPLOAD_MIB") ? qgetenv("ZAV_BENCH_UPLOAD_MIB").toLongLong() : 200;
    s.size = mib * 1024 * 1024;
    s.file = d + "/flight.log";
    QFile out(s.file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, '\0');
    for (qint64 done = 0; done < s.size; done += chunk.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        out.write(chunk);
    }
    out.close();
    s.md5 = Md5Of(s.file);
    // curl's parts: the same bytes, cut beforehand.
    QFile in(s.file);
    in.open(QIODevice::ReadOnly);
    for (int n = 1; !in.atEnd(); ++n) {
        const QString part = QStringLiteral("%1/part%2").arg(d).arg(n);
        QFile p(part);
        p.open(QIODevice::WriteOnly);
        p.write(in.read(kPart));
        s.partFiles << part;
    }
    QDir().mkpath(d + "/server");
    s.server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    s.server.start(QStringLiteral(ZAV_BENCH_PYTHON), {ZAV_BENCH_STORAGE_SERVER, "--cert", d + "/server.pem", "--key",
                                                      d + "/server.key", "--work", d + "/server", "--sign-key", kSignKey});
    if (!s.server.waitForStarted(10000) || !s.server.waitForReadyRead(15000))
        return false;
    s.port = quint16(s.server.readLine().trimmed().toUInt());
    return s.port != 0;
}

QByteArray Fetch(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &post)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(ZAVWebTls::FromSettings().QtConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = post.isNull() ? nam.get(request) : nam.post(request, post);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    return reply->readAll();
}

// Fresh credentials, pre-confirmed for the file; false when the log service refused.
bool Credentials(ZAVStorageCredentials &cred, QString &key, QString &track)
{
    QNetworkAccessManager nam;
    const QJsonObject common{{"logType", ""},  {"batterySn", ""},  {"rcProductSn", ""}, {"chargeSn", ""},
                             {"uploadTime", 0}, {"droneType", "iu156"}, {"droneSn", ""}, {"smpTrackNum", ""},
                             {"uploadMode", ""}, {"region", ""},   {"chargeType", ""}, {"batteryType", ""},
                             {"caseId", "BENCH"}};
    const QJsonObject request{{"token", ""}, {"file_type", "fdpLog"}, {"rc_sn", "iu156"}, {"common_info", common},
                              {"signature", HmacSha1Hex(kSignKey, "iu156fdpLog").toUpper()}};
    const QJsonObject data =
        QJsonDocument::fromJson(Fetch(nam, QUrl(QStringLiteral("https://127.0.0.1:%1/api/log/sts_token_multi").arg(g_setup->port)),
                                      QJsonDocument(request).toJson(QJsonDocument::Compact)))
            .object()
            .value("data")
            .toObject();
    cred = {data.value("host").toString(), data.value("bucket").toString(), data.value("access_id").toString(),
            data.value("access_secret").toString(), data.value("security_token").toString()};
    key = data.value("file_store_dir").toString() + "flight.log";
    track = data.value("track_number").toString();
    QString confirm = data.value("success_action_redirect").toString();
    confirm.replace("${filename}", QString::fromLatin1(QUrl::toPercentEncoding(key)));
    confirm.replace("${filesize}", QString::number(g_setup->size));
    const QJsonObject answer = QJsonDocument::fromJson(Fetch(nam, QUrl(confirm), QByteArray())).object();
    return !cred.accessId.isEmpty() && answer.value("result").toObject().value("code").toInt(-1) == 0;
}

// Completes and compares the stored object with the file.
bool CompleteAndCheck(ZAVObjectStorageClient &client, const QString &key, const QString &uploadId,
                      const QList<QPair<int, QString>> &parts, const QString &track)
{
    ZAVStorageError error;
    if (!client.CompleteMultipartUpload(key, uploadId, parts, error)) {
        std::fprintf(stderr, "completion failed: %s %s\n", qPrintable(error.code), qPrintable(error.message));
        return false;
    }
    const QString object = g_setup->dir->path() + "/server/objects/" + track + ".bin";
    const bool same = Md5Of(object) == g_setup->md5;
    QFile::remove(object);
    QDir(g_setup->dir->path() + "/server/parts").removeRecursively();
    return same;
}

// One round's upload: fresh credentials and an initiated multipart upload, outside the timing.
struct Round
{
    ZAVStorageCredentials cred;
    QString key, track, uploadId;
    std::unique_ptr<ZAVObjectStorageClient> client;

    bool Begin(benchmark::State &state)
    {
        ZAVStorageError error;
        if (!Credentials(cred, key, track)) {
            state.SkipWithError("no credentials");
            return false;
        }
        client = std::make_unique<ZAVObjectStorageClient>(cred);
        if (!client->InitiateMultipartUpload(key, uploadId, error)) {
            state.SkipWithError("initiation failed");
            return false;
        }
        return true;
    }
};

void BM_PartsOurs(benchmark::State &state)
{
    for (auto _ : state) {
        Round round;
        if (!round.Begin(state))
            return;
        // The uploader's job: the round's credentials and upload, in an owner-only file.
        const QString job = g_setup->dir->path() + "/job.json";
        const QJsonObject description{{"endpoint", round.cred.endpoint}, {"bucket", round.cred.bucket},
                                      {"access_id", round.cred.accessId}, {"access_secret", round.cred.accessSecret},
                                      {"security_token", round.cred.securityToken}, {"key", round.key},
                                      {"upload_id", round.uploadId}, {"file", g_setup->file},
                                      {"parts", g_setup->partFiles.size()}, {"ca", g_setup->ca}};
        if (!ZAVPrivateFolder::WriteFile(job, QJsonDocument(description).toJson(QJsonDocument::Compact))) {
            state.SkipWithError("the job file could not be written");
            return;
        }
        QByteArray out;
        const double seconds = RunTimed({QCoreApplication::applicationFilePath(), "--parts", job}, out);
        QFile::remove(job);
        state.SetIterationTime(std::max(seconds, 0.0));
        QList<QPair<int, QString>> parts;
        double own = 0;
        if (seconds < 0 || !ReadParts(out, parts, own)) {
            state.SkipWithError("our uploader failed");
            return;
        }
        if (!CompleteAndCheck(*round.client, round.key, round.uploadId, parts, round.track)) {
            state.SkipWithError("stored object differs");
            return;
        }
        g_ownSeconds[0].push_back(own);
        state.counters["own_s"] = own;
    }
    state.SetBytesProcessed(state.iterations() * g_setup->size);
}

void BM_PartsCurl(benchmark::State &state)
{
    for (auto _ : state) {
        Round round;
        if (!round.Begin(state))
            return;
        ZAVObjectStorageClient &client = *round.client;
        const QString &key = round.key, &uploadId = round.uploadId, &track = round.track;
        const ZAVStorageCredentials &cred = round.cred;
        // The same requests, signed here: one Date for all, valid for the store's 15 minutes.
        const QByteArray date = QLocale::c()
                                    .toString(QDateTime::currentDateTimeUtc(), "ddd, dd MMM yyyy hh:mm:ss 'GMT'")
                                    .toLatin1();
        QByteArray config;
        for (int n = 1; n <= g_setup->partFiles.size(); ++n) {
            const ZAVObjectStorageClient::SubResources sub{{QStringLiteral("partNumber"), QString::number(n)},
                                                           {QStringLiteral("uploadId"), uploadId}};
            const QByteArray sign = ZAVObjectStorageClient::Signature(
                cred.accessSecret.toUtf8(), "PUT", QByteArray(), "application/octet-stream", date,
                {{"x-oss-security-token", cred.securityToken.toUtf8()}},
                client.Resource(key, ZAVObjectStorageClient::SubResourceText(sub)));
            config += "url = \"" + client.ObjectUrl(key, sub).toEncoded() + "\"\n";
            config += "upload-file = \"" + g_setup->partFiles[n - 1].toUtf8() + "\"\n";
            config += "cacert = \"" + g_setup->ca.toUtf8() + "\"\n";
            config += "header = \"Date: " + date + "\"\n";
            config += "header = \"Content-Type: application/octet-stream\"\n";
            config += "header = \"x-oss-security-token: " + cred.securityToken.toUtf8() + "\"\n";
            config += "header = \"Authorization: OSS " + cred.accessId.toUtf8() + ":" + sign + "\"\n";
            config += "header = \"Expect:\"\n";
            config += "output = \"/dev/null\"\nsilent\nshow-error\nfail\n";
            config += "write-out = \"%header{etag} %{time_total}\\n\"\n";
            if (n < g_setup->partFiles.size())
                config += "next\n";
        }
        const QString cfg = g_setup->dir->path() + "/curl.cfg";
        if (!ZAVPrivateFolder::WriteFile(cfg, config)) {
            state.SkipWithError("the curl configuration could not be written");
            return;
        }
        QByteArray out;
        const double seconds = RunTimed({"curl", "--config", cfg}, out);
        QFile::remove(cfg);
        state.SetIterationTime(std::max(seconds, 0.0));
        QList<QPair<int, QString>> parts;
        double own = 0;
        if (seconds < 0 || !ReadParts(out, parts, own)) {
            state.SkipWithError("curl failed");
            return;
        }
        if (!CompleteAndCheck(client, key, uploadId, parts, track)) {
            state.SkipWithError("stored object differs");
            return;
        }
        g_ownSeconds[1].push_back(own);
        state.counters["own_s"] = own;
    }
    state.SetBytesProcessed(state.iterations() * g_setup->size);
}

// The uploader: "--parts <job file>" sends the job's parts in order on one connection of a fresh
// client and prints "<etag> <seconds>" for each (the first line's time counts from the start of
// the first request, so the lines' sum is the time from the first request to the last answer);
// ends with 1 when a part failed.
int UploadParts(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QFile jobFile(QString::fromLocal8Bit(argv[2]));
    if (!jobFile.open(QIODevice::ReadOnly))
        return 1;
    const QJsonObject job = QJsonDocument::fromJson(jobFile.readAll()).object();
    ZAVKeyStore::SetOverride("web_ca_certificates_file", job.value("ca").toString().toUtf8());
    const ZAVStorageCredentials cred{job.value("endpoint").toString(), job.value("bucket").toString(),
                                     job.value("access_id").toString(), job.value("access_secret").toString(),
                                     job.value("security_token").toString()};
    const QString key = job.value("key").toString(), uploadId = job.value("upload_id").toString();
    ZAVObjectStorageClient client(cred);
    QFile file(job.value("file").toString());
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const int parts = job.value("parts").toInt();
    auto last = std::chrono::steady_clock::now();
    for (int n = 1; n <= parts; ++n) {
        file.seek((n - 1) * kPart);
        QString etag;
        ZAVStorageError error;
        if (!client.UploadPart(key, uploadId, n, file.read(kPart), etag, error)) {
            std::fprintf(stderr, "part %d failed: %s %s\n", n, qPrintable(error.code), qPrintable(error.message));
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        std::printf("%s %.6f\n", etag.toLatin1().constData(), std::chrono::duration<double>(now - last).count());
        last = now;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    if (argc == 3 && QByteArray(argv[1]) == "--parts")
        return UploadParts(argc, argv);
    QCoreApplication app(argc, argv);
    Setup setup;
    g_setup = &setup;
    if (!PrepareSetup(setup)) {
        std::fprintf(stderr, "bench_log_upload: could not set up the store and the file\n");
        return 1;
    }
    const int rounds = qEnvironmentVariableIsSet("ZAV_BENCH_ROUNDS") ? qgetenv("ZAV_BENCH_ROUNDS").toInt() : 5;
    benchmark::Initialize(&argc, argv);
    // Alternating rounds: one of ours, one of curl's.
    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("BM_PartsOurs", BM_PartsOurs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_PartsCurl", BM_PartsCurl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = Median(reporter.rates["BM_PartsOurs"]);
    const double curl = Median(reporter.rates["BM_PartsCurl"]);
    std::printf("median MiB/s, whole processes: ours %.1f (%zu good rounds), curl %.1f (%zu good rounds), ratio ours/curl "
                "%.3f (goal >= 0.9)\n",
                ours / 1048576, reporter.rates["BM_PartsOurs"].size(), curl / 1048576,
                reporter.rates["BM_PartsCurl"].size(), curl > 0 ? ours / curl : 0.0);
    const double oursOwn = Median(g_ownSeconds[0]), curlOwn = Median(g_ownSeconds[1]);
    if (oursOwn > 0 && curlOwn > 0)
        std::printf("median seconds of the part requests by their own clocks: ours %.3f, curl %.3f, throughput ratio "
                    "ours/curl %.3f\n",
                    oursOwn, curlOwn, curlOwn / oursOwn);
    setup.server.closeWriteChannel();
    setup.server.waitForFinished(15000);
    return 0;
}
