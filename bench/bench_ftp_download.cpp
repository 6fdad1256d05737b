// A 200 MiB download from a local FTP server (the tests' pyftpdlib server) through
// ZAVFtpFileGetter against the curl command-line tool fetching the same file from the same server
// in the same run.
//
// Both sides are timed alike, inside the process that does the work, every round: a fresh output
// file (the last round's is removed before the clock starts), a fresh login, and the clock from
// the start of the login to the end of the transfer (the file whole under its name), before the
// goodbye to the server: ours by this process, curl by its own clock (its time_total). curl's
// process time, start to exit, is printed beside. A round whose file came out wrong is reported
// and left out. Prints the medians, the ratio of the two throughputs and the load.
#include "FtpBenchServer.h"
#include "RateReporter.h"

#include <benchmark/benchmark.h>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr qint64 kFileSize = 200LL * 1024 * 1024;

FtpBenchServer *g_server = nullptr;
QByteArray g_md5;
std::vector<double> g_curlProcessSeconds;
std::map<std::string, int> g_failed;

bool SameAsServed(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != kFileSize)
        return false;
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData(&file);
    return md5.result() == g_md5;
}

double LoadAverage()
{
    QFile file("/proc/loadavg");
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

bool StartServer()
{
    g_server = new FtpBenchServer();
    QFile file(g_server->Root() + "/big.bin");
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QCryptographicHash md5(QCryptographicHash::Md5);
    auto *rng = QRandomGenerator::global();
    for (qint64 done = 0; done < kFileSize; done += block.size()) {
        rng->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        file.write(block);
        md5.addData(block);
    }
    g_md5 = md5.result();
    file.close();
    return g_server->Start();
}

void BM_GetterDownload(benchmark::State &state)
{
    const QString out = g_server->Local() + "/getter.bin";
    for (auto _ : state) {
        QFile::remove(out);
        QElapsedTimer timer;
        timer.start();
        bool ok = false;
        double seconds = 0;
        {
            ZAVFtpFileGetter getter;
            if (g_server->Connect(getter)) {
                bool ended = false;
                getter.DownloadFileToLocal("/big.bin", out, [&](bool f, qint64 v, QJsonObject) {
                    if (f || v < 0) {
                        ended = true;
                        ok = f;
                    }
                });
                FtpBenchServer::Spin([&] { return ended; });
            }
            seconds = timer.nsecsElapsed() / 1e9;
            bool closed = false;
            getter.CloseFtp([&] { closed = true; });
            FtpBenchServer::Spin([&] { return closed; });
        }
        if (!ok || !SameAsServed(out)) {
            ++g_failed["BM_GetterDownload"];
            std::fprintf(stderr, "FAILED getter download: %s\n", ok ? "the file differs from the served one" : "it failed");
            state.SkipWithError("download failed or wrong");
        } else {
            state.SetIterationTime(seconds);
        }
    }
    QFile::remove(out);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CurlDownload(benchmark::State &state)
{
    const QString config = g_server->CurlConfig();
    const QString url = g_server->Url("/big.bin");
    const QString out = g_server->Local() + "/curl.bin";
    for (auto _ : state) {
        QFile::remove(out);
        QElapsedTimer timer;
        timer.start();
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-K", config, "-w", "%{time_total}", "-o", out, url});
        curl.waitForFinished(-1);
        const double seconds = timer.nsecsElapsed() / 1e9;
        const bool ran = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
        const double own = curl.readAllStandardOutput().toDouble();
        if (!ran || !SameAsServed(out) || own <= 0) {
            ++g_failed["BM_CurlDownload"];
            std::fprintf(stderr, "FAILED curl download: %s\n", ran ? "the file differs" : curl.readAllStandardError().constData());
            state.SkipWithError("curl failed or fetched something else");
        } else {
            state.SetIterationTime(own);
            g_curlProcessSeconds.push_back(seconds);
        }
    }
    QFile::remove(out);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

constexpr int kRounds = 7;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!StartServer()) {
        std::fprintf(stderr, "the FTP server did not start\n");
        return 1;
    }
    // The two alternate, so that both see the same load of a shared machine.
    for (int i = 0; i < kRounds; ++i) {
        benchmark::RegisterBenchmark("BM_GetterDownload", BM_GetterDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlDownload", BM_CurlDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    const double loadBefore = LoadAverage();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double loadAfter = LoadAverage();
    const auto getter = reporter.seconds["BM_GetterDownload"];
    const auto curl = reporter.seconds["BM_CurlDownload"];
    const double mib = double(kFileSize) / (1024.0 * 1024.0);
    std::printf("%.0f MiB; load average %.1f before, %.1f after\n", mib, loadBefore, loadAfter);
    for (const auto &failed : g_failed)
        std::printf("failed rounds of %s: %d (left out of the figures)\n", failed.first.c_str(), failed.second);
    const auto line = [mib](const char *what, const std::vector<double> &s) {
        if (!s.empty())
            std::printf("%s: median %.3f s (min %.3f, max %.3f) over %zu rounds, %.0f MiB/s\n", what, Median(s),
                        *std::min_element(s.begin(), s.end()), *std::max_element(s.begin(), s.end()), s.size(),
                        mib / Median(s));
    };
    line("getter (login and download)", getter);
    line("curl (its own time_total)", curl);
    line("curl (its process, start to exit)", g_curlProcessSeconds);
    if (!getter.empty() && !curl.empty())
        std::printf("getter throughput / curl throughput: %.2f (medians)\n", Median(curl) / Median(getter));
    delete g_server;
    int failures = 0;
    for (const auto &failed : g_failed)
        failures += failed.second;
    return failures == 0 ? 0 : 1;
}
