// A log upload to object storage through our storage client against curl, in the same run, to
// the same local store (tests/account/storage_server.py over HTTPS with a test CA made at start
// by openssl). Both send the same bytes as the same signed part requests: ours reads each
// 512 KiB part from the file and sends it; curl, one process reusing its connection, sends the
// same parts (cut into files beforehand) with headers signed by the bench. Rounds alternate
// ours and curl; each gets fresh credentials and its own multipart upload, initiated and
// completed outside the timing, and the stored object is compared with the file: a failed or
// wrong transfer is reported and kept out of the figures.
//   BM_PartsOurs / BM_PartsCurl: the part requests; the ratio of median throughputs is printed
//   (goal: ours at least 0.9 of curl's).
// The file (ZAV_BENCH_UPLOAD_MIB MiB, 200 by default) is made in a temporary folder at start.
#include "BenchPki.h"
#include "RateReporter.h"
#include "ZAVKeyStore.h"
#include "ZAVObjectStorageClient.h"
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

bool Run(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    const bool ok = p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out)
        *out = p.readAllStandardOutput();
    return ok;
}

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
        ZAVObjectStorageClient &client = *round.client;
        const QString &key = round.key, &uploadId = round.uploadId, &track = round.track;
        ZAVStorageError error;
        QList<QPair<int, QString>> parts;
        const auto start = std::chrono::steady_clock::now();
        QFile file(g_setup->file);
        file.open(QIODevice::ReadOnly);
        for (int n = 1; n <= g_setup->partFiles.size(); ++n) {
            file.seek((n - 1) * kPart);
            QString etag;
            if (!client.UploadPart(key, uploadId, n, file.read(kPart), etag, error)) {
                state.SkipWithError("a part failed");
                return;
            }
            parts.append({n, etag});
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!CompleteAndCheck(client, key, uploadId, parts, track)) {
            state.SkipWithError("stored object differs");
            return;
        }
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
        ZAVStorageError error;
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
            config += "write-out = \"%header{etag}\\n\"\n";
            if (n < g_setup->partFiles.size())
                config += "next\n";
        }
        const QString cfg = g_setup->dir->path() + "/curl.cfg";
        QFile f(cfg);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(config);
        f.close();
        QByteArray out;
        const auto start = std::chrono::steady_clock::now();
        const bool ran = Run("curl", {"--config", cfg}, &out);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const QList<QByteArray> etags = out.trimmed().split('\n');
        if (!ran || etags.size() != g_setup->partFiles.size()) {
            state.SkipWithError("curl failed");
            return;
        }
        QList<QPair<int, QString>> parts;
        for (int n = 1; n <= etags.size(); ++n)
            parts.append({n, QString::fromLatin1(etags[n - 1].trimmed())});
        if (!CompleteAndCheck(client, key, uploadId, parts, track)) {
            state.SkipWithError("stored object differs");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * g_setup->size);
}

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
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
    std::printf("median MiB/s: ours %.1f (%zu good rounds), curl %.1f (%zu good rounds), ratio ours/curl %.3f (goal >= 0.9)\n",
                ours / 1048576, reporter.rates["BM_PartsOurs"].size(), curl / 1048576,
                reporter.rates["BM_PartsCurl"].size(), curl > 0 ? ours / curl : 0.0);
    setup.server.closeWriteChannel();
    setup.server.waitForFinished(15000);
    return 0;
}
