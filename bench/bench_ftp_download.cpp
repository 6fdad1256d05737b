// A 200 MiB download from a local FTP server (the tests' pyftpdlib server) through
// ZAVFtpFileGetter against the curl command-line tool fetching the same file from the same server
// in the same run. Prints the ratio of the two throughputs (median of the repetitions, with the
// spread).
#include "FtpBenchServer.h"
#include "RateReporter.h"

#include <benchmark/benchmark.h>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kFileSize = 200LL * 1024 * 1024;

FtpBenchServer *g_server = nullptr;

bool StartServer()
{
    g_server = new FtpBenchServer();
    QFile file(g_server->Root() + "/big.bin");
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    auto *rng = QRandomGenerator::global();
    for (qint64 done = 0; done < kFileSize; done += block.size()) {
        rng->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        file.write(block);
    }
    file.close();
    return g_server->Start();
}

void BM_GetterDownload(benchmark::State &state)
{
    ZAVFtpFileGetter getter;
    if (!g_server->Connect(getter)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        bool ended = false, ok = false;
        getter.DownloadFileToLocal("/big.bin", g_server->Local() + "/getter.bin", [&](bool f, qint64 v, QJsonObject) {
            if (f || v < 0) {
                ended = true;
                ok = f;
            }
        });
        FtpBenchServer::Spin([&] { return ended; });
        if (!ok)
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CurlDownload(benchmark::State &state)
{
    const QString config = g_server->CurlConfig();
    const QString url = g_server->Url("/big.bin");
    for (auto _ : state) {
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-K", config, "-o", g_server->Local() + "/curl.bin", url});
        curl.waitForFinished(-1);
        if (curl.exitCode() != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

constexpr int kRounds = 7;

// Keeps every repetition's rate to print the ratio after the table.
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
        benchmark::RegisterBenchmark("BM_GetterDownload", BM_GetterDownload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlDownload", BM_CurlDownload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto getter = reporter.rates["BM_GetterDownload"];
    auto curl = reporter.rates["BM_CurlDownload"];
    if (!getter.empty() && !curl.empty()) {
        const double mib = 1024.0 * 1024.0;
        std::printf("getter MiB/s median %.0f (min %.0f, max %.0f); curl MiB/s median %.0f (min %.0f, max %.0f)\n",
                    Median(getter) / mib, *std::min_element(getter.begin(), getter.end()) / mib,
                    *std::max_element(getter.begin(), getter.end()) / mib, Median(curl) / mib,
                    *std::min_element(curl.begin(), curl.end()) / mib, *std::max_element(curl.begin(), curl.end()) / mib);
        std::printf("getter throughput / curl throughput: %.2f (median of each)\n", Median(getter) / Median(curl));
    }
    delete g_server;
    return 0;
}
