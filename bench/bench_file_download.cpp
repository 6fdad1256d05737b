// 1 MiB downloads through the real transport and engine from the device simulator's file sender
// on a paced line of 921600 baud with seeded loss of whole frames each way (0, 5, 10 and 20 %),
// back to back, against the plain device (its receive request repeated 5 times 1 s apart) and the
// rich one (20 times 300 ms apart). Reported against the line's own time for the file's bytes
// (bytes / line rate). Every download must end with the local file equal to the device's byte for
// byte; a download that fails, differs or does not end is reported, kept out of the times, and
// fails the run.
//
// Arguments of a case: loss in percent, device (0 plain, 1 rich). One case per process, to run
// the cases side by side: --benchmark_filter=BM_Download1MiB/20/0/.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVGeneralFileDownloader.h"

#include "PacedSimulator.h"
#include "TransferTally.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr int kBaud = 921600;
constexpr int kFileSize = 1024 * 1024;
constexpr int kTransfers = 20;
// Far past every limit of a download that still ends on its own.
constexpr double kGiveUpSeconds = 900;
// 10 bits a byte on the line.
constexpr double kLineSeconds = kFileSize * 10.0 / kBaud;

QTemporaryDir *g_dir = nullptr;

void BM_Download1MiB(benchmark::State &state)
{
    const int lossPercent = static_cast<int>(state.range(0));
    const bool rich = state.range(1) != 0;
    QRandomGenerator rng(1234);
    QByteArray content(kFileSize, 0);
    for (int i = 0; i < kFileSize; ++i)
        content[i] = static_cast<char>(rng.bounded(256));
    PacedSimulator sim;
    if (!sim.Start(QStringLiteral("ftsender"), kBaud, lossPercent / 100.0)) {
        state.SkipWithError("the device simulator did not start");
        return;
    }
    sim.Command({{"cmd", "ftsender"}, {"module", QJsonArray{29, 3}},
                 {"files", QJsonObject{{"/bench/bench.bin", QString::fromLatin1(content.toHex())}}}, {"rich", rich}});
    auto link = std::make_shared<ZAVCmdIo>();
    if (!link->Open(sim.pty, kBaud)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    const QString folder = g_dir->filePath(QStringLiteral("in-%1-%2").arg(lossPercent).arg(rich));
    const std::string name = "Download1MiB/" + std::to_string(lossPercent) + "/" + (rich ? "rich" : "plain");
    TransferTally &tally = Tallies()[name];
    int n = 0;
    // One downloader for all, as the log export uses it: each starts as the one before ends.
    auto down = std::make_shared<ZAVGeneralFileDownloader>(MODULE_ID(10, 0), link);
    int ends = 0;
    GENERAL_DOWNLOAD_ERR code = GENERAL_DOWNLOAD_SUCCESS;
    QString path;
    down->SetCompletion([&](GENERAL_DOWNLOAD_ERR c, const QString &local, uint64_t, const QByteArray &) {
        ++ends;
        code = c;
        path = local;
    });
    for (auto _ : state) {
        ends = 0;
        path.clear();
        QFile::remove(QDir(folder).filePath(QStringLiteral("bench.bin")));
        QElapsedTimer t;
        t.start();
        const bool started = down->Init(QStringLiteral("/bench/bench.bin"), folder, MODULE_ID(29, 3),
                                        std::make_shared<ZAVCommonFileWriteStream>(), false, false)
                             && down->StartDown();
        // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
        // would spin, taking a processor from the peers and the transport.
        QTimer wake;
        wake.start(50);
        while (started && ends == 0 && t.nsecsElapsed() / 1e9 < kGiveUpSeconds)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double s = t.nsecsElapsed() / 1e9;
        const bool ok = started && ends == 1 && code == GENERAL_DOWNLOAD_SUCCESS;
        QFile held(path);
        const bool identical = !path.isEmpty() && held.open(QIODevice::ReadOnly) && held.readAll() == content;
        tally.Add(name + " #" + std::to_string(++n), s, !started || ends > 0, ok, identical,
                  started ? "code " + std::to_string(int(code)) : "did not start");
        std::fprintf(stderr, "%s #%d: %.2f s %s\n", name.c_str(), n, s, ok && identical ? "ok" : "FAILED");
    }
    link->Close();
    tally.Report(state, kLineSeconds);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void Cases(benchmark::internal::Benchmark *b)
{
    for (int rich : {0, 1})
        for (int loss : {0, 5, 10, 20})
            b->Args({loss, rich});
    b->Iterations(kTransfers)->UseRealTime()->Unit(benchmark::kSecond);
}

BENCHMARK(BM_Download1MiB)->Apply(Cases);

double LineSecondsFor(const std::string &)
{
    return kLineSeconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    QTemporaryDir dir;
    g_dir = &dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("line time for 1 MiB at %d baud: %.2f s\n", kBaud, kLineSeconds);
    const int status = SummariseTallies(LineSecondsFor);
    benchmark::Shutdown();
    return status;
}
