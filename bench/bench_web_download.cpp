// Big-file downloads against curl, from one local nginx over HTTPS (a test CA made at run time
// with openssl) and over plain HTTP, in the same run. Both sides are timed the same way: every
// download is a process of its own (ours: this program started as a fetcher, "--fetch ..."; curl:
// the curl tool), started by the same call and timed by the same clock from its start to its
// exit, its file closed. Each also gives its own time of the transfer (ours from the request to
// its end, curl its %{time_total}), printed beside. Neither warms a connection first. Rounds
// alternate which goes first, each into a fresh file; afterwards (outside the timing) the size
// and the MD5 of both files are checked, so a failed or wrong run is reported and kept out of the
// figures. Medians of ZAV_BENCH_ROUNDS rounds (5 by default, 5 at least):
//   BM_DownloadAgainstCurl/0 (HTTPS), /1 (HTTP): the whole file into the cache folder; ratio of
//     throughputs (ours / curl's, goal at least 0.95).
//   BM_MemoryAgainstCurl: the whole file into memory (HTTPS) against curl into a file.
//   BM_ResumeAgainstRemainingHalf: a download of ours cut once half has come, resumed, against
//     curl fetching the same remaining bytes with --range; ratio of times (goal at most 1.1).
//   BM_ResumeOfACopiedHalf: the same from a first half copied in by hand, which has no kept
//     digest state, so the resume reads the half back for the digest.
//   BM_PeakMemory: peak resident memory of one download of ours in its fetcher process, beside
//     the same fetcher downloading 100 bytes (the idle size), and curl's maximum resident size
//     (GNU time's; goal: ours at most 20 MiB above idle).
// The file (ZAV_BENCH_WEB_MIB MiB, 1024 by default) is made in a temporary folder at start. The
// load average is printed at the start and the end. Pinning, for a shared machine:
// ZAV_BENCH_CLIENT_CPUS (a taskset list) runs both downloaders on the same CPUs,
// ZAV_BENCH_SERVER_CPUS runs nginx on others.
#include "BenchPki.h"
#include "ZAVKeyStore.h"
#include "ZAVWebFileGetter.h"

#include "PeerClock.h"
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
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Setup
{
    std::unique_ptr<QTemporaryDir> dir;
    QProcess nginx;
    quint16 port = 0;     // HTTPS
    quint16 httpPort = 0; // plain HTTP
    qint64 size = 0;
    QString ca, file, md5, tinyMd5;
};
Setup *g_setup = nullptr;

QStringList Pinned(const char *variable, const QStringList &command)
{
    const QByteArray cpus = qgetenv(variable);
    if (cpus.isEmpty())
        return command;
    return QStringList{"taskset", "-c", QString::fromLatin1(cpus)} + command;
}

quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool StartServer(Setup &s)
{
    const QString d = s.dir->path();
    s.port = FreePort();
    s.httpPort = FreePort();
    QString conf;
    if (getuid() == 0)
        conf += "user root root;\n";
    conf += QString("daemon off;\nworker_processes 1;\npid %1/nginx.pid;\nerror_log %1/error.log warn;\n"
                    "events { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path %1/body;\n"
                    " proxy_temp_path %1/proxy;\n fastcgi_temp_path %1/fcgi;\n uwsgi_temp_path %1/uwsgi;\n"
                    " scgi_temp_path %1/scgi;\n default_type application/octet-stream;\n sendfile on;\n"
                    " server {\n  listen 127.0.0.1:%2 ssl;\n  listen 127.0.0.1:%3;\n  ssl_certificate %1/server.pem;\n"
                    "  ssl_certificate_key %1/server.key;\n  root %1/www;\n }\n}\n")
                .arg(d)
                .arg(s.port)
                .arg(s.httpPort);
    QFile f(d + "/nginx.conf");
    f.open(QIODevice::WriteOnly);
    f.write(conf.toUtf8());
    f.close();
    s.nginx.setStandardOutputFile(QProcess::nullDevice());
    const QStringList command =
        Pinned("ZAV_BENCH_SERVER_CPUS", {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    s.nginx.start(QStringLiteral(ZAV_BENCH_PYTHON), QStringList{ZAV_BENCH_STDIN_GUARD} + command);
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

QString Md5Of(const QString &path)
{
    QProcess p;
    p.start("openssl", {"md5", "-r", path});
    p.waitForFinished(600000);
    return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0).trimmed();
}

bool PrepareSetup(Setup &s)
{
    s.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/zavbench-XXXXXX");
    const QString d = s.dir->path();
    QDir().mkpath(d + "/www");
    QDir().mkpath(d + "/out");
    s.ca = d + "/ca.pem";
    s.file = d + "/www/big.bin";
    const qint64 mib = qEnvironmentVariableIsSet("ZAV_BENCH_WEB_MIB") ? qgetenv("ZAV_BENCH_WEB_MIB").toLongLong() : 1024;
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
    QFile tiny(d + "/www/tiny.bin");
    if (!tiny.open(QIODevice::WriteOnly) || tiny.write(QByteArray(100, 't')) != 100)
        return false;
    tiny.close();
    s.tinyMd5 = Md5Of(d + "/www/tiny.bin");
    ZAVKeyStore::SetOverride("web_ca_certificates_file", s.ca.toUtf8());
    s.md5 = Md5Of(s.file);
    return !s.md5.isEmpty() && !s.tinyMd5.isEmpty();
}

QString Url(const Setup &s, bool https, const char *name = "big.bin")
{
    return https ? QString("https://127.0.0.1:%1/%2").arg(s.port).arg(name)
                 : QString("http://127.0.0.1:%1/%2").arg(s.httpPort).arg(name);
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

QString LoadAverage()
{
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(' ', 0, 2) : QString("?");
}

// One process, started and timed the same way for both sides: from the spawn to its exit (the
// file it wrote closed by then). Its standard output goes to a file and is read back.
struct ProcessRun
{
    double seconds = -1; // -1: it did not start or did not end with 0
    QByteArray out;
};

ProcessRun RunProcess(const QStringList &args)
{
    ProcessRun run;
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
                                     0644);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "%s did not start\n", argv[0]);
        return run;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", args.join(' ').toLocal8Bit().constData(), status);
        return run;
    }
    run.seconds = SecondsSince(start);
    QFile f(outFile);
    if (f.open(QIODevice::ReadOnly))
        run.out = f.readAll().trimmed();
    return run;
}

enum class Mode { Cache, Resume, Memory };

const char *ModeName(Mode mode)
{
    switch (mode) {
    case Mode::Cache: return "cache";
    case Mode::Resume: return "resume";
    case Mode::Memory: return "memory";
    }
    return "";
}

struct Timed
{
    double process = -1; // the whole process, by the harness's clock
    double own = -1;     // the transfer by the downloader's own clock
    long idleKiB = 0, peakKiB = 0;
};

// Ours in its fetcher process; -1 seconds on failure (the fetcher checks the size and digest it
// reports; the caller checks the file).
Timed RunOurs(const Setup &s, Mode mode, const QString &url, qint64 size, const QString &md5)
{
    Timed t;
    const ProcessRun run =
        RunProcess(Pinned("ZAV_BENCH_CLIENT_CPUS", {QCoreApplication::applicationFilePath(), "--fetch", ModeName(mode), url,
                                                    s.ca, s.dir->path() + "/out", QString::number(size), md5}));
    const QList<QByteArray> parts = run.out.split(' ');
    if (run.seconds < 0 || parts.size() != 3)
        return t;
    t.process = run.seconds;
    t.own = parts[0].toDouble();
    t.idleKiB = parts[1].toLong();
    t.peakKiB = parts[2].toLong();
    return t;
}

// curl in a process of its own; maxRssFile: under GNU time, which writes curl's maximum resident
// size there (a child started straight from this process would count this process's resident
// size from before its exec).
Timed RunCurl(const Setup &s, const QString &url, const QString &out, const QString &range = QString(),
              const QString &maxRssFile = QString())
{
    Timed t;
    QStringList args{"curl", "-s", "-f", "--cacert", s.ca, "-o", out, "-w", "%{time_total}"};
    if (!maxRssFile.isEmpty())
        args = QStringList{"/usr/bin/time", "-f", "%M", "-o", maxRssFile} + args;
    if (!range.isEmpty())
        args << "-r" << range;
    args << url;
    const ProcessRun run = RunProcess(Pinned("ZAV_BENCH_CLIENT_CPUS", args));
    if (run.seconds < 0)
        return t;
    t.process = run.seconds;
    t.own = run.out.toDouble();
    QFile rss(maxRssFile);
    if (!maxRssFile.isEmpty() && rss.open(QIODevice::ReadOnly))
        t.peakKiB = rss.readAll().trimmed().toLong();
    return t;
}

// The first half of the file as the cache file of a cut download.
bool PrepareCut(const Setup &s, qint64 half)
{
    const QString out = s.dir->path() + "/out/ours.bin";
    QFile::remove(out);
    QFile::remove(out + ".cache");
    QFile::remove(out + ".cache.md5");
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

struct Figures
{
    std::vector<double> oursProcess, oursOwn, curlProcess, curlOwn;
    double bytes = 0; // mean bytes transferred by each side in a good round
};

void PrintSeries(const char *label, const std::vector<double> &values)
{
    std::fprintf(stderr, "  %s:", label);
    for (double v : values)
        std::fprintf(stderr, " %.3f", v);
    std::fprintf(stderr, " s\n");
}

void Report(benchmark::State &state, const char *name, const Figures &f)
{
    const double mib = 1024.0 * 1024.0;
    const double op = Median(f.oursProcess), oo = Median(f.oursOwn), cp = Median(f.curlProcess),
                 co = Median(f.curlOwn);
    std::fprintf(stderr, "%s: %zu good rounds (load average now %s)\n", name, f.oursProcess.size(),
                 LoadAverage().toLatin1().constData());
    PrintSeries("ours, whole process", f.oursProcess);
    PrintSeries("curl, whole process", f.curlProcess);
    PrintSeries("ours, own time", f.oursOwn);
    PrintSeries("curl, own time_total", f.curlOwn);
    std::fprintf(stderr,
                 "  medians, whole process: ours %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n"
                 "  medians, own time:      ours %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n",
                 op, f.bytes / mib / op, cp, f.bytes / mib / cp, oo, f.bytes / mib / oo, co, f.bytes / mib / co);
    // Ours checks the digest of every byte it fetches: the MD5 rate of this machine is its other
    // limit, beside curl's rate.
    static const double md5 = Md5RateMiBps();
    if (md5 > 0)
        std::fprintf(stderr, "  MD5 on one core (openssl speed -evp md5, 16 KiB blocks): %.0f MiB/s; ours whole process / "
                             "MD5 %.2f, / curl %.2f\n",
                     md5, f.bytes / mib / op / md5, cp / op);
    state.counters["ours_s"] = op;
    state.counters["curl_s"] = cp;
    state.counters["ours_own_s"] = oo;
    state.counters["curl_time_total_s"] = co;
    state.counters["ours_MiBps"] = f.bytes / mib / op;
    state.counters["curl_MiBps"] = f.bytes / mib / cp;
}

// Rounds alternating ours and curl. prepare() readies a round and answers the bytes already on
// disk (0: a whole download; then curl fetches from there with --range), or -1 when it failed.
// Failed or wrong rounds are reported and kept out; false when none was left.
bool RunRounds(benchmark::State &state, const char *name, Mode mode, bool https,
               const std::function<qint64()> &prepare, Figures &f)
{
    Setup &s = *g_setup;
    const QString url = Url(s, https);
    const QString curlOut = s.dir->path() + "/out/curl.bin";
    const QString oursOut = s.dir->path() + "/out/ours.bin";
    std::fprintf(stderr, "%s: load average at the start %s\n", name, LoadAverage().toLatin1().constData());
    int failed = 0;
    for (auto _ : state) {
        for (int round = 0; round < Rounds(); ++round) {
            QFile::remove(curlOut);
            const qint64 offset = prepare();
            if (offset < 0 || offset >= s.size) {
                state.SkipWithError("could not prepare the round");
                return false;
            }
            const QString range = offset > 0 ? QString("%1-").arg(offset) : QString();
            // Alternating which goes first, so neither always meets a warmer cache.
            Timed c, o;
            if (round % 2 == 0) {
                c = RunCurl(s, url, curlOut, range);
                o = RunOurs(s, mode, url, s.size, s.md5);
            } else {
                o = RunOurs(s, mode, url, s.size, s.md5);
                c = RunCurl(s, url, curlOut, range);
            }
            // Checked after both ran, outside the timing: curl's bytes are the file's from the
            // offset on, ours (into a file) the whole file.
            bool good = c.process >= 0 && o.process >= 0 && QFileInfo(curlOut).size() == s.size - offset;
            if (good && offset == 0)
                good = Md5Of(curlOut) == s.md5;
            if (good && mode != Mode::Memory)
                good = QFileInfo(oursOut).size() == s.size && Md5Of(oursOut) == s.md5;
            if (!good) {
                ++failed;
                std::fprintf(stderr, "%s round %d failed or wrong (ours %.3f s, curl %.3f s): kept out of the figures\n",
                             name, round, o.process, c.process);
                continue;
            }
            f.bytes += double(s.size - offset);
            f.oursProcess.push_back(o.process);
            f.oursOwn.push_back(o.own);
            f.curlProcess.push_back(c.process);
            f.curlOwn.push_back(c.own);
        }
        state.SetIterationTime(f.oursProcess.empty() ? 0 : Median(f.oursProcess));
    }
    QFile::remove(curlOut);
    QFile::remove(oursOut);
    state.counters["failed_rounds"] = failed;
    if (f.oursProcess.empty()) {
        state.SkipWithError("every round failed");
        return false;
    }
    f.bytes /= double(f.oursProcess.size());
    Report(state, name, f);
    return true;
}

void RunAgainstCurl(benchmark::State &state, Mode mode, bool https, const char *name)
{
    const Setup &s = *g_setup;
    Figures f;
    auto fresh = [&s]() -> qint64 {
        const QString out = s.dir->path() + "/out/ours.bin";
        QFile::remove(out);
        QFile::remove(out + ".cache");
        QFile::remove(out + ".cache.md5");
        return 0;
    };
    if (!RunRounds(state, name, mode, https, fresh, f))
        return;
    const double process = Median(f.curlProcess) / Median(f.oursProcess);
    const double own = Median(f.curlOwn) / Median(f.oursOwn);
    state.counters["ratio_ours_to_curl_throughput"] = process;
    state.counters["ratio_own_times"] = own;
    std::fprintf(stderr, "  throughput ratio ours/curl, whole processes: %.3f (goal >= 0.95); by their own clocks: %.3f\n",
                 process, own);
}

void BM_DownloadAgainstCurl(benchmark::State &state)
{
    const bool https = state.range(0) == 0;
    RunAgainstCurl(state, Mode::Cache, https, https ? "into the cache folder, HTTPS" : "into the cache folder, HTTP");
}

void BM_MemoryAgainstCurl(benchmark::State &state)
{
    RunAgainstCurl(state, Mode::Memory, true, "into memory, HTTPS (curl into a file)");
}

// A download of ours cut part-way (its getter destroyed once half has come): the cache file and
// its kept digest state stay; returns the bytes in the cache file, or -1. Preparation, in this
// process and untimed.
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
        getter.wGetBigFileUseCache_pkg(Url(s, true), "ours.bin", s.dir->path() + "/out",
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
    Figures f;
    auto cut = [&s, cutByOurs]() -> qint64 {
        if (cutByOurs)
            return CutOurs(s);
        return PrepareCut(s, s.size / 2) ? s.size / 2 : -1;
    };
    if (!RunRounds(state, name, Mode::Resume, true, cut, f))
        return;
    const double process = Median(f.oursProcess) / Median(f.curlProcess);
    state.counters["ratio_resume_to_curl_time"] = process;
    state.counters["ratio_own_times"] = Median(f.oursOwn) / Median(f.curlOwn);
    std::fprintf(stderr,
                 "  remaining bytes (mean) %.0f; time ratio resume/curl --range, whole processes: %.3f (goal <= 1.1); "
                 "by their own clocks: %.3f\n",
                 f.bytes, process, Median(f.oursOwn) / Median(f.curlOwn));
}

void BM_ResumeAgainstRemainingHalf(benchmark::State &state)
{
    RunResume(state, true, "resume after a cut of ours (kept digest)");
}

void BM_ResumeOfACopiedHalf(benchmark::State &state)
{
    RunResume(state, false, "resume of a copied first half (digest read back)");
}

void BM_PeakMemory(benchmark::State &state)
{
    Setup &s = *g_setup;
    Timed tiny, cache, memory, curl;
    const QString out = s.dir->path() + "/out/ours.bin";
    for (auto _ : state) {
        QFile::remove(out);
        QFile::remove(s.dir->path() + "/out/curl.bin");
        tiny = RunOurs(s, Mode::Cache, Url(s, true, "tiny.bin"), 100, s.tinyMd5);
        QFile::remove(out);
        cache = RunOurs(s, Mode::Cache, Url(s, true), s.size, s.md5);
        QFile::remove(out);
        memory = RunOurs(s, Mode::Memory, Url(s, true), s.size, s.md5);
        curl = RunCurl(s, Url(s, true), s.dir->path() + "/out/curl.bin", QString(), s.dir->path() + "/curl-rss.txt");
        if (tiny.process < 0 || cache.process < 0 || memory.process < 0 || curl.process < 0) {
            state.SkipWithError("a download failed");
            return;
        }
        state.SetIterationTime(1);
    }
    QFile::remove(out);
    QFile::remove(s.dir->path() + "/out/curl.bin");
    std::fprintf(stderr,
                 "peak resident memory: ours 100-byte download %ld KiB (idle before it %ld KiB); ours %lld MiB into the "
                 "cache %ld KiB (%+ld KiB over the 100-byte download, goal <= 20480); ours into memory %ld KiB (%+ld KiB, "
                 "of which %lld KiB the body itself); curl %ld KiB\n",
                 tiny.peakKiB, tiny.idleKiB, qlonglong(s.size >> 20), cache.peakKiB, cache.peakKiB - tiny.peakKiB,
                 memory.peakKiB, memory.peakKiB - tiny.peakKiB, qlonglong(s.size >> 10), curl.peakKiB);
    state.counters["ours_idle_KiB"] = tiny.peakKiB;
    state.counters["ours_cache_peak_KiB"] = cache.peakKiB;
    state.counters["ours_cache_over_idle_KiB"] = cache.peakKiB - tiny.peakKiB;
    state.counters["ours_memory_over_idle_less_body_KiB"] = memory.peakKiB - tiny.peakKiB - (s.size >> 10);
    state.counters["curl_maxrss_KiB"] = curl.peakKiB;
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

// The fetcher: "--fetch <cache|resume|memory> <url> <ca> <folder> <size> <md5>" downloads into
// folder/ours.bin (or memory), prints "<seconds from the request to its end> <idle KiB> <peak
// KiB>" and ends with 0, or with 1 when the download failed or reported another size or digest.
int Fetch(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argv[2], url = argv[3], folder = argv[5], md5 = argv[7];
    const qint64 size = QByteArray(argv[6]).toLongLong();
    ZAVKeyStore::SetOverride("web_ca_certificates_file", QByteArray(argv[4]));
    ZAVWebFileGetter getter;
    const long idle = StatusKiB("VmRSS:");
    QEventLoop loop;
    int code = 0;
    QJsonObject json;
    qint64 bodySize = -1;
    auto finish = [&](int c, const QJsonObject &j, const QByteArray &b) {
        if (c >= ZAVWebFileGetter::kCode_Success) {
            code = c;
            json = j;
            bodySize = b.size();
            loop.quit();
        }
    };
    const auto start = Clock::now();
    if (mode == "memory")
        getter.wGetBigIntoMemory(url, size, finish);
    else if (mode == "resume")
        getter.wGetBigFileUseCache_pkg(url, "ours.bin", folder, finish, true, int32_t(size));
    else
        getter.wGetBigFileUseCache(url, "ours.bin", folder, finish, false, int32_t(size));
    loop.exec();
    const double seconds = SecondsSince(start);
    if (code != ZAVWebFileGetter::kCode_Success) {
        std::fprintf(stderr, "our download ended with %d %s\n", code,
                     QJsonDocument(json).toJson(QJsonDocument::Compact).constData());
        return 1;
    }
    const qint64 got = mode == "memory" ? bodySize : QFileInfo(folder + "/ours.bin").size();
    if (got != size || json.value("md5").toString() != md5) {
        std::fprintf(stderr, "our download is wrong: %lld bytes, md5 %s\n", qlonglong(got),
                     json.value("md5").toString().toLatin1().constData());
        return 1;
    }
    std::printf("%.6f %ld %ld\n", seconds, idle, StatusKiB("VmHWM:"));
    return 0;
}

BENCHMARK(BM_DownloadAgainstCurl)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MemoryAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ResumeAgainstRemainingHalf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ResumeOfACopiedHalf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    if (argc == 8 && QByteArray(argv[1]) == "--fetch")
        return Fetch(argc, argv);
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
