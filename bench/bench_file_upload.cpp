// Uploads through the real transport and engine to the device simulator's receiver on a paced line
// of 921600 baud with seeded loss of whole frames each way (0, 5, 10 and 20 %), against the plain
// device (it answers only the frames that reach it) and the rich one (it also acknowledges while
// idle): a 1 MiB file with the lost-list engine, and a 64 KiB file with the per-block engine.
// Reported against the line's own time for the file's bytes (bytes / line rate). Every transfer
// must end with the receiver holding the file byte for byte; a transfer that fails, differs or
// does not end is reported, kept out of the times, and fails the run.
//
// Arguments of a case: loss in percent, device (0 plain, 1 rich). One case per process, to run
// the cases side by side: --benchmark_filter=BM_Upload1MiB/20/0/.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVGeneralFileTransferLostList.h"

#include "PacedSimulator.h"
#include "TransferTally.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

constexpr int kBaud = 921600;
constexpr int kBigFile = 1024 * 1024;
constexpr int kSmallFile = 64 * 1024;
constexpr int kTransfers = 20;
// Far past every limit of an upload that still ends on its own.
constexpr double kGiveUpSeconds = 900;

// 10 bits a byte on the line.
double LineSeconds(int bytes)
{
    return bytes * 10.0 / kBaud;
}

QTemporaryDir *g_dir = nullptr;

QString MakeFile(int size, QByteArray &content)
{
    QRandomGenerator rng(1234);
    content.resize(size);
    for (int i = 0; i < size; ++i)
        content[i] = static_cast<char>(rng.bounded(256));
    const QString path = g_dir->filePath(QStringLiteral("bench-%1.bin").arg(size));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != size)
        return QString();
    return path;
}

template <typename Engine>
void RunUploads(benchmark::State &state, const std::string &kind, int fileSize)
{
    const int lossPercent = static_cast<int>(state.range(0));
    const bool rich = state.range(1) != 0;
    QByteArray content;
    const QString path = MakeFile(fileSize, content);
    PacedSimulator sim;
    if (path.isEmpty() || !sim.Start(QStringLiteral("ftreceiver"), kBaud, lossPercent / 100.0)) {
        state.SkipWithError("the file or the device simulator could not be made");
        return;
    }
    const QString saved = g_dir->filePath(QStringLiteral("held-%1-%2-%3").arg(fileSize).arg(lossPercent).arg(rich));
    sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{29, 3}}, {"block_size", 976}, {"window", 64},
                 {"save_to", saved}, {"rich", rich}});
    auto link = std::make_shared<ZAVCmdIo>();
    if (!link->Open(sim.pty, kBaud)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    const std::string name = kind + "/" + std::to_string(lossPercent) + "/" + (rich ? "rich" : "plain");
    TransferTally &tally = Tallies()[name];
    int n = 0;
    for (auto _ : state) {
        QFile::remove(saved);
        Engine upload(MODULE_ID(10, 0), MODULE_ID(29, 3), link);
        int ends = 0;
        bool ok = false;
        QJsonObject info;
        QElapsedTimer t;
        t.start();
        upload.TransferFile(path, QStringLiteral("bench.bin"),
                            [&](bool success, int progress, const QJsonObject &i) {
                                if (progress < 0) {
                                    ++ends;
                                    ok = success;
                                    info = i;
                                }
                            },
                            0);
        while (ends == 0 && t.nsecsElapsed() / 1e9 < kGiveUpSeconds)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double s = t.nsecsElapsed() / 1e9;
        QFile held(saved);
        const bool identical = held.open(QIODevice::ReadOnly) && held.readAll() == content;
        tally.Add(name + " #" + std::to_string(++n), s, ends > 0, ok, identical,
                  QJsonDocument(info).toJson(QJsonDocument::Compact).toStdString());
        std::fprintf(stderr, "%s #%d: %.2f s %s\n", name.c_str(), n, s, ok && identical ? "ok" : "FAILED");
    }
    link->Close();
    tally.Report(state, LineSeconds(fileSize));
    state.SetBytesProcessed(int64_t(state.iterations()) * fileSize);
}

void BM_Upload1MiB(benchmark::State &state)
{
    RunUploads<ZAVGeneralFileTransferLostList>(state, "Upload1MiB", kBigFile);
}

void BM_UploadPerBlock64KiB(benchmark::State &state)
{
    RunUploads<ZAVGeneralFileTransfer2>(state, "UploadPerBlock64KiB", kSmallFile);
}

void Cases(benchmark::internal::Benchmark *b)
{
    for (int rich : {0, 1})
        for (int loss : {0, 5, 10, 20})
            b->Args({loss, rich});
    b->Iterations(kTransfers)->UseRealTime()->Unit(benchmark::kSecond);
}

BENCHMARK(BM_Upload1MiB)->Apply(Cases);
BENCHMARK(BM_UploadPerBlock64KiB)->Apply(Cases);

double LineSecondsFor(const std::string &name)
{
    return LineSeconds(name.find("PerBlock") != std::string::npos ? kSmallFile : kBigFile);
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
    std::printf("line time at %d baud: %.2f s for 1 MiB, %.2f s for 64 KiB\n", kBaud, LineSeconds(kBigFile),
                LineSeconds(kSmallFile));
    const int status = SummariseTallies(LineSecondsFor);
    benchmark::Shutdown();
    return status;
}
