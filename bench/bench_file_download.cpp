// A 1 MiB download through the real transport and engine from the device simulator's file
// sender on a paced line of 921600 baud, lossless and with a fifth of the frames lost each way,
// in one run. Reported against the line's own time for the file's bytes (bytes / line rate):
// the share of the line rate reached, and the lossy time over the lossless time. Every download
// must end with the local file equal to the device's byte for byte.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVGeneralFileDownloader.h"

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

void BM_Download1MiB(benchmark::State &state)
{
    const int lossPercent = static_cast<int>(state.range(0));
    PacedSimulator *sim = g_sims[lossPercent].get();
    sim->Command({{"cmd", "ftsender"}, {"module", QJsonArray{29, 3}},
                  {"files", QJsonObject{{"/bench/bench.bin", QString::fromLatin1(g_content.toHex())}}}});
    auto link = std::make_shared<ZAVCmdIo>();
    if (!link->Open(sim->pty, kBaud)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    const QString folder = g_dir->filePath(QStringLiteral("in-%1").arg(lossPercent));
    int failures = 0;
    double seconds = 0;
    double worst = 0;
    double best = 1e9;
    for (auto _ : state) {
        auto down = std::make_shared<ZAVGeneralFileDownloader>(MODULE_ID(10, 0), link);
        int ends = 0;
        bool ok = false;
        QString path;
        down->SetCompletion([&](GENERAL_DOWNLOAD_ERR code, const QString &local, uint64_t, const QByteArray &) {
            ++ends;
            ok = code == GENERAL_DOWNLOAD_SUCCESS;
            path = local;
        });
        QElapsedTimer t;
        t.start();
        down->Init(QStringLiteral("/bench/bench.bin"), folder, MODULE_ID(29, 3),
                   std::make_shared<ZAVCommonFileWriteStream>(), false, false);
        down->StartDown();
        while (ends == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double s = t.nsecsElapsed() / 1e9;
        seconds += s;
        worst = std::max(worst, s);
        best = std::min(best, s);
        QFile held(path);
        if (!ok || !held.open(QIODevice::ReadOnly) || held.readAll() != g_content)
            ++failures;
        QFile::remove(path);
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

BENCHMARK(BM_Download1MiB)->Arg(0)->Arg(20)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);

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
    for (int loss : {0, 20}) {
        g_sims[loss] = std::make_unique<PacedSimulator>();
        if (!g_sims[loss]->Start(QStringLiteral("ftsender"), kBaud, loss / 100.0)) {
            std::fprintf(stderr, "the device simulator did not start\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double clean = 0, lossy = 0;
    for (const auto &r : reporter.seconds) {
        if (r.first.find("BM_Download1MiB/0") == 0)
            clean = r.second;
        if (r.first.find("BM_Download1MiB/20") == 0)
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
