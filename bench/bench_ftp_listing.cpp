// A listing of 100,000 lines (every tenth repeating the one before it, so 90,000 entries) from the
// tests' local FTP server, taken through ZAVFtpFileGetter as a folder listing and as a tree walk,
// against the curl command-line tool listing the same folder from the same server in the same
// run. Prints the median time of each and the ratios to curl's. A run whose entry count is wrong
// is reported and kept out of the figures.
#include "FtpBenchServer.h"

#include "RateReporter.h"

#include <benchmark/benchmark.h>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr int kLines = 100000;
constexpr size_t kEntries = kLines - kLines / 10;

FtpBenchServer *g_server = nullptr;

QString Folder()
{
    return QStringLiteral("/big%1/").arg(kLines);
}

void BM_GetterList(benchmark::State &state)
{
    ZAVFtpFileGetter getter;
    if (!g_server->Connect(getter)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        ZAVFtpFileGetter::FileList list;
        bool ended = false, ok = false;
        getter.ListPath(Folder(), list, [&](bool result, QJsonObject) { ended = true; ok = result; });
        FtpBenchServer::Spin([&] { return ended; });
        if (!ok || !list || list->size() != kEntries)
            state.SkipWithError("wrong listing");
    }
}

void BM_GetterWalk(benchmark::State &state)
{
    ZAVFtpFileGetter getter;
    if (!g_server->Connect(getter)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        tagFTP_FILE_INFO folder;
        folder.name = Folder();
        bool ended = false;
        getter.GetPathInfoRecurring(folder, nullptr, [&](bool, QJsonObject) { ended = true; });
        FtpBenchServer::Spin([&] { return ended; });
        if (!folder.children || folder.children->size() != kEntries)
            state.SkipWithError("wrong walk");
    }
}

// curl's own time_total of each good run, printed beside the times taken here.
std::vector<double> g_curlOwnSeconds;

void BM_CurlList(benchmark::State &state)
{
    const QString config = g_server->CurlConfig();
    const QString url = g_server->Url(Folder());
    const QString out = g_server->Local() + "/curl.txt";
    for (auto _ : state) {
        // A fresh output file each round, as ours lists into fresh memory.
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-K", config, "-o", out, "-w", "%{time_total}", url});
        curl.waitForFinished(-1);
        const double own = curl.readAllStandardOutput().trimmed().toDouble();
        QFile listing(out);
        if (curl.exitCode() != 0 || !listing.open(QIODevice::ReadOnly) || listing.readAll().count('\n') != kLines) {
            state.SkipWithError("curl failed");
            continue;
        }
        g_curlOwnSeconds.push_back(own);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_server = new FtpBenchServer();
    QDir().mkpath(g_server->Root() + Folder());
    if (!g_server->Start()) {
        std::fprintf(stderr, "the FTP server did not start\n");
        return 1;
    }
    // Rounds alternate, so that all three see the same load of a shared machine.
    const int rounds = qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") : 5;
    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("BM_GetterList", BM_GetterList)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_GetterWalk", BM_GetterWalk)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlList", BM_CurlList)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double curl = Median(reporter.seconds["BM_CurlList"]);
    for (const char *name : {"BM_GetterList", "BM_GetterWalk", "BM_CurlList"}) {
        const auto &all = reporter.seconds[name];
        if (all.empty()) {
            std::printf("%s: no good run (%d failed)\n", name, reporter.failed[name]);
            continue;
        }
        std::printf("%s: median %.3f s (min %.3f, max %.3f) over %zu runs, %d failed", name, Median(all),
                    *std::min_element(all.begin(), all.end()), *std::max_element(all.begin(), all.end()), all.size(),
                    reporter.failed[name]);
        if (curl > 0)
            std::printf("; / curl %.1f", Median(all) / curl);
        std::printf("\n");
    }
    if (!g_curlOwnSeconds.empty())
        std::printf("curl's own time_total: median %.3f s over %zu runs\n", Median(g_curlOwnSeconds),
                    g_curlOwnSeconds.size());
    delete g_server;
    return 0;
}
