// Big-file downloads through the cached downloader against curl, from one local nginx over
// HTTPS (a test CA made at run time with openssl), in the same run:
//   BM_DownloadAgainstCurl: each iteration fetches the whole file with curl and then with the
//     cached downloader; counters give both throughputs and their ratio (ours / curl's).
//   BM_ResumeAgainstRemainingHalf: each iteration resumes a download cut at half (the first half
//     already in the cache file) and has curl fetch the remaining half alone; counters give both
//     times and their ratio (resume / remaining half).
// The file (ZAV_BENCH_WEB_MIB MiB, 200 by default) is made in a temporary folder at start.
#include "ZAVKeyStore.h"
#include "ZAVWebFileGetter.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

struct Setup
{
    std::unique_ptr<QTemporaryDir> dir;
    QProcess nginx;
    quint16 port = 0;
    qint64 size = 0;
    QString ca, file, url;
    bool ok = false;
};
Setup *g_setup = nullptr;

bool Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool MakePki(const QString &d)
{
    QFile ext(d + "/server.ext");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=IP:127.0.0.1\n");
    ext.close();
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    return Run("openssl", QStringList{"req", "-x509"} + ec +
                              QStringList{"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Bench CA"}) &&
           Run("openssl", QStringList{"req"} + ec +
                              QStringList{"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"}) &&
           Run("openssl", {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                           "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
}

bool StartServer(Setup &s)
{
    const QString d = s.dir->path();
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    s.port = probe.serverPort();
    probe.close();
    QString conf;
    if (getuid() == 0)
        conf += "user root root;\n";
    conf += QString("daemon off;\nworker_processes 1;\npid %1/nginx.pid;\nerror_log %1/error.log warn;\n"
                    "events { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path %1/body;\n"
                    " proxy_temp_path %1/proxy;\n fastcgi_temp_path %1/fcgi;\n uwsgi_temp_path %1/uwsgi;\n"
                    " scgi_temp_path %1/scgi;\n default_type application/octet-stream;\n sendfile on;\n"
                    " server {\n  listen 127.0.0.1:%2 ssl;\n  ssl_certificate %1/server.pem;\n"
                    "  ssl_certificate_key %1/server.key;\n  root %1/www;\n }\n}\n")
                .arg(d)
                .arg(s.port);
    QFile f(d + "/nginx.conf");
    f.open(QIODevice::WriteOnly);
    f.write(conf.toUtf8());
    f.close();
    s.nginx.setStandardOutputFile(QProcess::nullDevice());
    s.nginx.start(QStringLiteral(ZAV_BENCH_PYTHON),
                  {ZAV_BENCH_STDIN_GUARD, "nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    if (!s.nginx.waitForStarted(10000))
        return false;
    for (int i = 0; i < 100; ++i) {
        QSslSocket socket;
        auto config = socket.sslConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(s.ca));
        socket.setSslConfiguration(config);
        socket.connectToHostEncrypted("127.0.0.1", s.port);
        if (socket.waitForEncrypted(500))
            return true;
        QThread::msleep(100);
    }
    return false;
}

bool PrepareSetup(Setup &s)
{
    s.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/zavbench-XXXXXX");
    const QString d = s.dir->path();
    QDir().mkpath(d + "/www");
    QDir().mkpath(d + "/out");
    s.ca = d + "/ca.pem";
    s.file = d + "/www/big.bin";
    const qint64 mib = qEnvironmentVariableIsSet("ZAV_BENCH_WEB_MIB") ? qgetenv("ZAV_BENCH_WEB_MIB").toLongLong() : 200;
    s.size = mib * 1024 * 1024;
    QFile out(s.file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    for (qint64 i = 0; i < mib; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        out.write(block);
    }
    out.close();
    if (!MakePki(d) || !StartServer(s))
        return false;
    s.url = QString("https://127.0.0.1:%1/big.bin").arg(s.port);
    ZAVKeyStore::SetOverride("web_ca_certificates_file", s.ca.toUtf8());
    return true;
}

double CurlSeconds(const Setup &s, const QString &range = QString())
{
    QStringList args{"-s", "-f", "--cacert", s.ca, "-o", s.dir->path() + "/out/curl.bin"};
    if (!range.isEmpty())
        args << "-r" << range;
    args << s.url;
    QElapsedTimer t;
    t.start();
    if (!Run("curl", args)) {
        std::fprintf(stderr, "curl failed\n");
        return -1;
    }
    return t.nsecsElapsed() / 1e9;
}

// Runs one download through the cached downloader; seconds, or -1 on failure.
double OursSeconds(const Setup &s, bool resume)
{
    ZAVWebFileGetter getter;
    QEventLoop loop;
    int code = 0;
    QJsonObject error;
    QElapsedTimer t;
    t.start();
    auto finish = [&](int c, const QJsonObject &json, const QByteArray &) {
        if (c >= ZAVWebFileGetter::kCode_Success) {
            code = c;
            error = json;
            loop.quit();
        }
    };
    if (resume)
        getter.wGetBigFileUseCache_pkg(s.url, "ours.bin", s.dir->path() + "/out", finish, true, int32_t(s.size));
    else
        getter.wGetBigFileUseCache(s.url, "ours.bin", s.dir->path() + "/out", finish, false, int32_t(s.size));
    loop.exec();
    const double seconds = t.nsecsElapsed() / 1e9;
    if (code != ZAVWebFileGetter::kCode_Success)
        std::fprintf(stderr, "cached download ended with %d %s\n", code, QJsonDocument(error).toJson(QJsonDocument::Compact).constData());
    return code == ZAVWebFileGetter::kCode_Success ? seconds : -1;
}

void BM_DownloadAgainstCurl(benchmark::State &state)
{
    Setup &s = *g_setup;
    double curlTotal = 0, oursTotal = 0;
    for (auto _ : state) {
        const double curl = CurlSeconds(s);
        QFile::remove(s.dir->path() + "/out/ours.bin");
        const double ours = OursSeconds(s, false);
        if (curl < 0 || ours < 0) {
            state.SkipWithError("a download failed");
            return;
        }
        curlTotal += curl;
        oursTotal += ours;
        state.SetIterationTime(ours);
    }
    const double mib = double(s.size) / (1024 * 1024);
    state.counters["curl_MiBps"] = mib * state.iterations() / curlTotal;
    state.counters["ours_MiBps"] = mib * state.iterations() / oursTotal;
    state.counters["ratio_ours_to_curl"] = curlTotal / oursTotal;
    state.SetBytesProcessed(int64_t(state.iterations()) * s.size);
}

void BM_ResumeAgainstRemainingHalf(benchmark::State &state)
{
    Setup &s = *g_setup;
    const qint64 half = s.size / 2;
    double resumeTotal = 0, halfTotal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString out = s.dir->path() + "/out/ours.bin";
        QFile::remove(out);
        QFile::remove(out + ".cache");
        {
            QFile in(s.file);
            in.open(QIODevice::ReadOnly);
            QFile part(out + ".cache");
            part.open(QIODevice::WriteOnly);
            for (qint64 left = half; left > 0;) {
                const QByteArray chunk = in.read(std::min<qint64>(left, 1 << 22));
                part.write(chunk);
                left -= chunk.size();
            }
        }
        const double rest = CurlSeconds(s, QString("%1-").arg(half));
        state.ResumeTiming();
        const double resume = OursSeconds(s, true);
        if (rest < 0 || resume < 0 || QFileInfo(out).size() != s.size) {
            state.SkipWithError("a download failed");
            return;
        }
        resumeTotal += resume;
        halfTotal += rest;
        state.SetIterationTime(resume);
    }
    state.counters["resume_s"] = resumeTotal / state.iterations();
    state.counters["curl_remaining_half_s"] = halfTotal / state.iterations();
    state.counters["ratio_resume_to_half"] = resumeTotal / halfTotal;
}

BENCHMARK(BM_DownloadAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResumeAgainstRemainingHalf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    QCoreApplication app(argc, argv);
    Setup setup;
    g_setup = &setup;
    if (!PrepareSetup(setup)) {
        std::fprintf(stderr, "bench_web_download: could not set up nginx and the file\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    setup.nginx.closeWriteChannel();
    setup.nginx.waitForFinished(15000);
    return 0;
}
