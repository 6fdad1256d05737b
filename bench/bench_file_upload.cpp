// A 1 MiB upload (lost-list engine) through the real transport and engine to the device
// simulator's receiver on a paced line of 921600 baud, lossless and with a fifth of the frames
// lost each way, in one run. Reported against the line's own time for the file's bytes (bytes /
// line rate): the share of the line rate reached, and the lossy time over the lossless time.
// Every upload must end with the receiver holding the file byte for byte.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVGeneralFileTransferLostList.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include "PacedSimulator.h"

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>

namespace {

constexpr int kBaud = 921600;
constexpr int kFileSize = 1024 * 1024;
// 10 bits a byte on the line.
constexpr double kLineSeconds = kFileSize * 10.0 / kBaud;

std::map<int, std::unique_ptr<PacedSimulator>> g_sims;
QTemporaryDir *g_dir = nullptr;
QByteArray g_content;
QString g_path;

void BM_Upload1MiB(benchmark::State &state)
{
    const int lossPercent = static_cast<int>(state.range(0));
    PacedSimulator *sim = g_sims[lossPercent].get();
    const QString saved = g_dir->filePath(QStringLiteral("held-%1").arg(lossPercent));
    sim->Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{29, 3}}, {"block_size", 976}, {"window", 64},
                  {"save_to", saved}});
    auto link = std::make_shared<ZAVCmdIo>();
    if (!link->Open(sim->pty, kBaud)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    int failures = 0;
    double seconds = 0;
    double worst = 0;
    double best = 1e9;
    for (auto _ : state) {
        ZAVGeneralFileTransferLostList upload(MODULE_ID(10, 0), MODULE_ID(29, 3), link);
        int ends = 0;
        bool ok = false;
        QElapsedTimer t;
        t.start();
        upload.TransferFile(g_path, QStringLiteral("bench.bin"),
                            [&](bool success, int progress, const QJsonObject &) {
                                if (progress < 0) {
                                    ++ends;
                                    ok = success;
                                }
                            },
                            0);
        while (ends == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double s = t.nsecsElapsed() / 1e9;
        seconds += s;
        worst = std::max(worst, s);
        best = std::min(best, s);
        QFile held(saved);
        if (!ok || !held.open(QIODevice::ReadOnly) || held.readAll() != g_content)
            ++failures;
    }
    link->Close();
    const double mean = seconds / std::max<int64_t>(1, state.iterations());
    state.counters["seconds"] = mean;
    state.counters["best_s"] = best;
    state.counters["worst_s"] = worst;
    state.counters["line_share"] = kLineSeconds / mean;
    state.counters["not_identical"] = failures;
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

BENCHMARK(BM_Upload1MiB)->Arg(0)->Arg(20)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);

class Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto it = run.counters.find("seconds");
            if (it != run.counters.end())
                seconds[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    QTemporaryDir dir;
    g_dir = &dir;
    QRandomGenerator rng(1234);
    g_content.resize(kFileSize);
    for (int i = 0; i < kFileSize; ++i)
        g_content[i] = static_cast<char>(rng.bounded(256));
    g_path = dir.filePath(QStringLiteral("bench.bin"));
    QFile f(g_path);
    if (!f.open(QIODevice::WriteOnly) || f.write(g_content) != kFileSize)
        return 1;
    f.close();
    for (int loss : {0, 20}) {
        g_sims[loss] = std::make_unique<PacedSimulator>();
        if (!g_sims[loss]->Start(QStringLiteral("ftreceiver"), kBaud, loss / 100.0)) {
            std::fprintf(stderr, "the device simulator did not start\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double clean = 0, lossy = 0;
    for (const auto &r : reporter.seconds) {
        if (r.first.find("BM_Upload1MiB/0") == 0)
            clean = r.second;
        if (r.first.find("BM_Upload1MiB/20") == 0)
            lossy = r.second;
    }
    std::printf("line time for the file's bytes at %d baud: %.2f s\n", kBaud, kLineSeconds);
    if (clean > 0)
        std::printf("lossless: %.2f s, share of the line rate: %.2f\n", clean, kLineSeconds / clean);
    if (clean > 0 && lossy > 0)
        std::printf("20%% loss each way: %.2f s, over lossless: %.2f\n", lossy, lossy / clean);
    g_sims.clear();
    benchmark::Shutdown();
    return 0;
}
