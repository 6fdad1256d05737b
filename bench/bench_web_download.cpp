// Big-file downloads against curl, from one local nginx over HTTPS (a test CA made at run time
// with openssl), in the same run, rounds alternating ours and curl, each to a fresh file and
// timed from the request to the file closed (curl: from its start to its exit; its own
// %{time_total} is printed beside). Medians of ZAV_BENCH_ROUNDS rounds (5 by default):
//   BM_DownloadAgainstCurl: the whole file into the cache folder; ratio of throughputs
//     (ours / curl's, goal at least 0.9).
//   BM_MemoryAgainstCurl: the whole file into memory against curl into a file.
//   BM_ResumeAgainstRemainingHalf: a download of ours cut once half has come, resumed, against
//     curl fetching the same remaining bytes with --range; ratio of times (goal at most 1.1).
//   BM_ResumeOfACopiedHalf: the same from a first half copied in by hand, which has no kept
//     digest state, so the resume reads the half back for the digest.
//   BM_PeakMemory: peak resident memory of one download of ours in a process of its own (the
//     bench itself, started as a probe), beside the same probe downloading 100 bytes (the idle
//     size), and curl's maximum resident size (goal: ours at most 20 MiB above idle).
// A failed or wrong transfer is reported and kept out of the figures.
// The file (ZAV_BENCH_WEB_MIB MiB, 200 by default) is made in a temporary folder at start.
#include "BenchPki.h"
#include "ZAVKeyStore.h"
#include "ZAVWebFileGetter.h"

#include "RateReporter.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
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

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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
    for (int i = 0; i < 100; ++i) { // nginx's start, not a measurement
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
    if (!benchpki::MakePki(d) || !StartServer(s))
        return false;
    s.url = QString("https://127.0.0.1:%1/big.bin").arg(s.port);
    QFile tiny(d + "/www/tiny.bin");
    if (!tiny.open(QIODevice::WriteOnly) || tiny.write(QByteArray(100, 't')) != 100)
        return false;
    tiny.close();
    ZAVKeyStore::SetOverride("web_ca_certificates_file", s.ca.toUtf8());
    return true;
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int Rounds()
{
    const int rounds = qEnvironmentVariableIsSet("ZAV_BENCH_ROUNDS") ? qgetenv("ZAV_BENCH_ROUNDS").toInt() : 5;
    return std::max(rounds, 5);
}

QString Md5Of(const QString &path)
{
    QProcess p;
    p.start("openssl", {"md5", "-r", path});
    p.waitForFinished(600000);
    return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0).trimmed();
}

struct CurlRun
{
    double seconds = -1;   // from its start to its exit, the file closed
    double timeTotal = -1; // curl's own %{time_total}
    long maxRssKiB = 0;
};

// curl as a child of its own, so that its wall time is its own. Its maximum resident size is
// taken by GNU time (memoryProbe): a child started straight from this process would count this
// process's own resident size from before its exec.
CurlRun RunCurl(const Setup &s, const QString &out, const QString &range = QString(), bool memoryProbe = false)
{
    CurlRun run;
    const QString timeFile = s.dir->path() + "/curl-time.txt";
    const QString rssFile = s.dir->path() + "/curl-rss.txt";
    QStringList args{"curl", "-s", "-f", "--cacert", s.ca, "-o", out, "-w", "%{time_total}"};
    if (memoryProbe)
        args = QStringList{"/usr/bin/time", "-f", "%M", "-o", rssFile} + args;
    if (!range.isEmpty())
        args << "-r" << range;
    args << s.url;
    std::vector<QByteArray> bytes;
    for (const QString &a : args)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, QFile::encodeName(timeFile).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        return run;
    }
    run.seconds = SecondsSince(start);
    run.maxRssKiB = usage.ru_maxrss;
    QFile rss(rssFile);
    if (memoryProbe && rss.open(QIODevice::ReadOnly))
        run.maxRssKiB = rss.readAll().trimmed().toLong();
    QFile t(timeFile);
    if (t.open(QIODevice::ReadOnly))
        run.timeTotal = t.readAll().trimmed().toDouble();
    return run;
}

enum class Mode { Cache, Resume, Memory };

// One download of ours in this process; seconds from the call to the end, or -1 on failure
// (a wrong size or digest included).
double RunOurs(const Setup &s, Mode mode, const QString &expectedMd5)
{
    ZAVWebFileGetter getter;
    QEventLoop loop;
    int code = 0;
    QJsonObject json;
    QByteArray body;
    auto finish = [&](int c, const QJsonObject &j, const QByteArray &b) {
        if (c >= ZAVWebFileGetter::kCode_Success) {
            code = c;
            json = j;
            body = b;
            loop.quit();
        }
    };
    const QString folder = s.dir->path() + "/out";
    const auto start = Clock::now();
    switch (mode) {
    case Mode::Cache: getter.wGetBigFileUseCache(s.url, "ours.bin", folder, finish, false, int32_t(s.size)); break;
    case Mode::Resume: getter.wGetBigFileUseCache_pkg(s.url, "ours.bin", folder, finish, true, int32_t(s.size)); break;
    case Mode::Memory: getter.wGetBigIntoMemory(s.url, s.size, finish); break;
    }
    loop.exec();
    const double seconds = SecondsSince(start);
    if (code != ZAVWebFileGetter::kCode_Success) {
        std::fprintf(stderr, "our download ended with %d %s\n", code,
                     QJsonDocument(json).toJson(QJsonDocument::Compact).constData());
        return -1;
    }
    const qint64 size = mode == Mode::Memory ? body.size() : QFileInfo(folder + "/ours.bin").size();
    if (size != s.size || json.value("md5").toString() != expectedMd5) {
        std::fprintf(stderr, "our download is wrong: %lld bytes, md5 %s\n", qlonglong(size),
                     json.value("md5").toString().toLatin1().constData());
        return -1;
    }
    return seconds;
}

// The first half of the file as the cache file of a cut download.
bool PrepareCut(const Setup &s, qint64 half)
{
    const QString out = s.dir->path() + "/out/ours.bin";
    QFile::remove(out);
    QFile::remove(out + ".cache");
    QFile in(s.file);
    QFile part(out + ".cache");
    if (!in.open(QIODevice::ReadOnly) || !part.open(QIODevice::WriteOnly))
        return false;
    for (qint64 left = half; left > 0;) {
        const QByteArray chunk = in.read(std::min<qint64>(left, 1 << 22));
        if (chunk.isEmpty() || part.write(chunk) != chunk.size())
            return false;
        left -= chunk.size();
    }
    return true;
}

QString g_md5;

void Report(benchmark::State &state, const char *name, const std::vector<double> &ours, const std::vector<CurlRun> &curl,
            double curlBytes, double oursBytes)
{
    std::vector<double> curlSeconds, curlTotals;
    for (const CurlRun &c : curl) {
        curlSeconds.push_back(c.seconds);
        curlTotals.push_back(c.timeTotal);
    }
    const double mib = 1024.0 * 1024.0;
    const double o = Median(ours), c = Median(curlSeconds), ct = Median(curlTotals);
    std::fprintf(stderr, "%s: %zu rounds\n  ours:", name, ours.size());
    for (double v : ours)
        std::fprintf(stderr, " %.3f", v);
    std::fprintf(stderr, " s\n  curl:");
    for (double v : curlSeconds)
        std::fprintf(stderr, " %.3f", v);
    std::fprintf(stderr, " s\n  curl time_total:");
    for (double v : curlTotals)
        std::fprintf(stderr, " %.3f", v);
    std::fprintf(stderr, " s\n  medians: ours %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s), curl time_total %.3f s\n", o,
                 oursBytes / mib / o, c, curlBytes / mib / c, ct);
    state.counters["ours_s"] = o;
    state.counters["curl_s"] = c;
    state.counters["curl_time_total_s"] = ct;
    state.counters["ours_MiBps"] = oursBytes / mib / o;
    state.counters["curl_MiBps"] = curlBytes / mib / c;
}

// Rounds alternating ours and curl. prepare() readies a round and answers the bytes already on
// disk (0: a whole download; then curl fetches from there with --range), or -1 when it failed.
// Failed rounds are reported and kept out; false when none was left.
bool RunRounds(benchmark::State &state, const char *name, Mode mode, const std::function<qint64()> &prepare,
               std::vector<double> &ours, std::vector<CurlRun> &curl, double &meanBytes)
{
    Setup &s = *g_setup;
    meanBytes = 0;
    for (auto _ : state) {
        for (int round = 0; round < Rounds(); ++round) {
            QFile::remove(s.dir->path() + "/out/curl.bin");
            const qint64 offset = prepare();
            if (offset < 0 || offset >= s.size) {
                state.SkipWithError("could not prepare the round");
                return false;
            }
            const QString range = offset > 0 ? QString("%1-").arg(offset) : QString();
            // Alternating which goes first, so neither always meets a warmer cache.
            CurlRun c;
            double o = -1;
            if (round % 2 == 0) {
                c = RunCurl(s, s.dir->path() + "/out/curl.bin", range);
                o = RunOurs(s, mode, g_md5);
            } else {
                o = RunOurs(s, mode, g_md5);
                c = RunCurl(s, s.dir->path() + "/out/curl.bin", range);
            }
            if (c.seconds < 0 || o < 0 || QFileInfo(s.dir->path() + "/out/curl.bin").size() != s.size - offset) {
                std::fprintf(stderr, "%s round %d failed: kept out of the figures\n", name, round);
                continue;
            }
            meanBytes += double(s.size - offset);
            ours.push_back(o);
            curl.push_back(c);
        }
        state.SetIterationTime(ours.empty() ? 0 : Median(ours));
    }
    if (ours.empty()) {
        state.SkipWithError("every round failed");
        return false;
    }
    meanBytes /= double(ours.size());
    state.counters["failed_rounds"] = double(Rounds() - int(ours.size()));
    Report(state, name, ours, curl, meanBytes, meanBytes);
    return true;
}

void RunAgainstCurl(benchmark::State &state, Mode mode, const char *name)
{
    const Setup &s = *g_setup;
    std::vector<double> ours;
    std::vector<CurlRun> curl;
    double bytes = 0;
    auto fresh = [&s]() -> qint64 {
        QFile::remove(s.dir->path() + "/out/ours.bin");
        return 0;
    };
    if (!RunRounds(state, name, mode, fresh, ours, curl, bytes))
        return;
    state.counters["ratio_ours_to_curl_throughput"] = state.counters["curl_s"] / state.counters["ours_s"];
    std::fprintf(stderr, "  throughput ratio ours/curl: %.2f (goal >= 0.9)\n",
                 double(state.counters["ratio_ours_to_curl_throughput"]));
}

void BM_DownloadAgainstCurl(benchmark::State &state) { RunAgainstCurl(state, Mode::Cache, "into the cache folder"); }
void BM_MemoryAgainstCurl(benchmark::State &state) { RunAgainstCurl(state, Mode::Memory, "into memory"); }

// A download of ours cut part-way (its getter destroyed once half has come): the cache file and
// its kept digest state stay; returns the bytes in the cache file, or -1.
qint64 CutOurs(const Setup &s)
{
    const QString out = s.dir->path() + "/out/ours.bin";
    QFile::remove(out);
    QFile::remove(out + ".cache");
    QFile::remove(out + ".cache.md5");
    {
        ZAVWebFileGetter getter;
        QEventLoop loop;
        bool ended = false;
        getter.wGetBigFileUseCache_pkg(s.url, "ours.bin", s.dir->path() + "/out",
                                       [&](int c, const QJsonObject &, const QByteArray &) {
                                           if (c >= ZAVWebFileGetter::kCode_Success)
                                               ended = true;
                                           if (c >= 50)
                                               loop.quit();
                                       },
                                       true, int32_t(s.size));
        loop.exec();
        if (ended)
            return -1;
    }
    return QFileInfo(out + ".cache").size();
}

// cutByOurs: the first part is what a cut download of ours left (with its kept digest state);
// otherwise the first half is copied in (the digest then reads it back).
void RunResume(benchmark::State &state, bool cutByOurs, const char *name)
{
    const Setup &s = *g_setup;
    std::vector<double> ours;
    std::vector<CurlRun> curl;
    double remaining = 0;
    auto cut = [&s, cutByOurs]() -> qint64 {
        if (cutByOurs)
            return CutOurs(s);
        return PrepareCut(s, s.size / 2) ? s.size / 2 : -1;
    };
    if (!RunRounds(state, name, Mode::Resume, cut, ours, curl, remaining))
        return;
    state.counters["ratio_resume_to_curl_time"] = state.counters["ours_s"] / state.counters["curl_s"];
    std::fprintf(stderr, "  remaining bytes (mean) %.0f; time ratio resume/curl --range: %.2f (goal <= 1.1)\n", remaining,
                 double(state.counters["ratio_resume_to_curl_time"]));
}

void BM_ResumeAgainstRemainingHalf(benchmark::State &state)
{
    RunResume(state, true, "resume after a cut of ours (kept digest)");
}

void BM_ResumeOfACopiedHalf(benchmark::State &state)
{
    RunResume(state, false, "resume of a copied first half (digest read back)");
}

// Peak and idle resident size of one download in a process of its own: this program started
// as a probe ("--probe <cache|memory> <url> <ca> <folder> <size>"), printing "<idle KiB> <peak KiB>".
bool RunProbe(const Setup &s, const QString &mode, const QString &url, qint64 size, long &idleKiB, long &peakKiB)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(),
            {"--probe", mode, url, s.ca, s.dir->path() + "/out", QString::number(size)});
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return false;
    const QList<QByteArray> parts = p.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 2)
        return false;
    idleKiB = parts[0].toLong();
    peakKiB = parts[1].toLong();
    return true;
}

void BM_PeakMemory(benchmark::State &state)
{
    Setup &s = *g_setup;
    const QString tinyUrl = QString("https://127.0.0.1:%1/tiny.bin").arg(s.port);
    long tinyIdle = 0, tinyPeak = 0, cacheIdle = 0, cachePeak = 0, memIdle = 0, memPeak = 0;
    CurlRun c;
    for (auto _ : state) {
        QFile::remove(s.dir->path() + "/out/ours.bin");
        QFile::remove(s.dir->path() + "/out/curl.bin");
        if (!RunProbe(s, "cache", tinyUrl, 100, tinyIdle, tinyPeak) ||
            !RunProbe(s, "cache", s.url, s.size, cacheIdle, cachePeak) ||
            !RunProbe(s, "memory", s.url, s.size, memIdle, memPeak)) {
            state.SkipWithError("a probe download failed");
            return;
        }
        c = RunCurl(s, s.dir->path() + "/out/curl.bin", QString(), true);
        state.SetIterationTime(1);
    }
    std::fprintf(stderr,
                 "peak resident memory: ours 100-byte download %ld KiB (idle before it %ld KiB); ours %lld MiB into the "
                 "cache %ld KiB (%+ld KiB over the 100-byte download); ours into memory %ld KiB (%+ld KiB, of which %lld "
                 "KiB the body itself); curl %ld KiB\n",
                 tinyPeak, tinyIdle, qlonglong(s.size >> 20), cachePeak, cachePeak - tinyPeak, memPeak,
                 memPeak - tinyPeak, qlonglong(s.size >> 10), c.maxRssKiB);
    state.counters["ours_idle_KiB"] = tinyPeak;
    state.counters["ours_cache_peak_KiB"] = cachePeak;
    state.counters["ours_cache_over_idle_KiB"] = cachePeak - tinyPeak;
    state.counters["ours_memory_over_idle_less_body_KiB"] = memPeak - tinyPeak - (s.size >> 10);
    state.counters["curl_maxrss_KiB"] = c.maxRssKiB;
}

long StatusKiB(const char *field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(strlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

int Probe(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argv[2], url = argv[3], folder = argv[5];
    const qint64 size = QByteArray(argv[6]).toLongLong();
    ZAVKeyStore::SetOverride("web_ca_certificates_file", QByteArray(argv[4]));
    ZAVWebFileGetter getter;
    const long idle = StatusKiB("VmRSS:");
    QEventLoop loop;
    int code = 0;
    auto finish = [&](int c, const QJsonObject &, const QByteArray &) {
        if (c >= ZAVWebFileGetter::kCode_Success) {
            code = c;
            loop.quit();
        }
    };
    if (mode == "memory")
        getter.wGetBigIntoMemory(url, size, finish);
    else
        getter.wGetBigFileUseCache(url, "probe.bin", folder, finish, false, int32_t(size));
    loop.exec();
    if (code != ZAVWebFileGetter::kCode_Success)
        return 1;
    std::printf("%ld %ld\n", idle, StatusKiB("VmHWM:"));
    return 0;
}

BENCHMARK(BM_DownloadAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MemoryAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ResumeAgainstRemainingHalf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ResumeOfACopiedHalf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    if (argc == 7 && QByteArray(argv[1]) == "--probe")
        return Probe(argc, argv);
    QCoreApplication app(argc, argv);
    Setup setup;
    g_setup = &setup;
    if (!PrepareSetup(setup)) {
        std::fprintf(stderr, "bench_web_download: could not set up nginx and the file\n");
        return 1;
    }
    g_md5 = Md5Of(setup.file);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    setup.nginx.closeWriteChannel();
    setup.nginx.waitForFinished(15000);
    return 0;
}
