// Uploads through the real transport and engine to the device simulator's receiver on a paced line
// of 921600 baud with seeded loss of whole frames each way (0, 5, 10 and 20 %): the lost-list
// engine with a 1 MiB and a 256 KiB file, the per-block engine with 64 KiB, 256 KiB and 1 MiB.
// The devices: the plain one with a window of 64 (it answers only the frames that reach it), the
// rich one (it also acknowledges while idle), a plain one with a window of 1, and ones with a
// window of 8 that acknowledge each block plainly (the block taken, the block wanted) or
// cumulatively (the block before the one wanted, the one wanted).
// Reported against the line's own time for the file's bytes (bytes / line rate), and each lossy
// case against the lossless case of the same engine, file and device when both ran in the
// process. Every transfer must end with the receiver holding the file byte for byte; a transfer
// that fails, differs or does not end is reported, kept out of the times, and fails the run.
//
// Arguments of a case: loss in percent, device (0 plain, 1 rich, 2 window 1, 3 window 8
// cumulative, 4 window 8). One pair of cases per process, to run them side by side:
// --benchmark_filter='BM_UploadPerBlock1MiB/(0|20)/2/'. The Paired cases (argument: the device)
// take the lossless and the lossy transfers in turns, so that both see the same load:
// --benchmark_filter='BM_PairedPerBlock1MiB/2/'.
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
#include <QTimer>

#include <cstdio>
#include <iterator>
#include <memory>

namespace {

constexpr int kBaud = 921600;
constexpr int kBigFile = 1024 * 1024;
constexpr int kMidFile = 256 * 1024;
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

struct Device
{
    const char *name;
    int window;
    bool rich;
    bool cumulative;
};

const Device kDevices[] = {
    {"plain", 64, false, false},
    {"rich", 64, true, false},
    {"window1", 1, false, false},
    {"cumulative8", 8, false, true},
    {"window8", 8, false, false},
};

// One device behind its own paced line, and the tally of its transfers.
struct Side
{
    PacedSimulator sim;
    std::shared_ptr<ZAVCmdIo> link = std::make_shared<ZAVCmdIo>();
    QString saved;
    std::string name;
    TransferTally *tally = nullptr;
    int n = 0;

    bool Start(const std::string &kind, int lossPercent, const Device &device, int fileSize)
    {
        if (!sim.Start(QStringLiteral("ftreceiver"), kBaud, lossPercent / 100.0))
            return false;
        saved = g_dir->filePath(QStringLiteral("held-%1-%2-%3-%4")
                                    .arg(QString::fromStdString(kind))
                                    .arg(fileSize)
                                    .arg(lossPercent)
                                    .arg(device.name));
        sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{29, 3}}, {"block_size", 976},
                     {"window", device.window}, {"save_to", saved}, {"rich", device.rich},
                     {"cumulative", device.cumulative}});
        name = kind + "/" + std::to_string(lossPercent) + "/" + device.name;
        tally = &Tallies()[name];
        return link->Open(sim.pty, kBaud);
    }

    // One upload of the file, timed from the request to its end.
    template <typename Engine>
    void Upload(const QString &path, const QByteArray &content)
    {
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
        // The loop sleeps between events (a timer wakes it for the limit), as the service's own
        // loop does: a loop that spins would take a processor from the device simulator.
        QTimer wake;
        wake.start(50);
        while (ends == 0 && t.nsecsElapsed() / 1e9 < kGiveUpSeconds)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double s = t.nsecsElapsed() / 1e9;
        QFile held(saved);
        const bool identical = held.open(QIODevice::ReadOnly) && held.readAll() == content;
        tally->Add(name + " #" + std::to_string(++n), s, ends > 0, ok, identical,
                   QJsonDocument(info).toJson(QJsonDocument::Compact).toStdString());
        std::fprintf(stderr, "%s #%d: %.2f s %s\n", name.c_str(), n, s, ok && identical ? "ok" : "FAILED");
    }
};

template <typename Engine>
void RunUploads(benchmark::State &state, const std::string &kind, int fileSize)
{
    const int lossPercent = static_cast<int>(state.range(0));
    const Device &device = kDevices[state.range(1)];
    QByteArray content;
    const QString path = MakeFile(fileSize, content);
    Side side;
    if (path.isEmpty() || !side.Start(kind, lossPercent, device, fileSize)) {
        state.SkipWithError("the file, the device simulator or the terminal could not be made");
        return;
    }
    for (auto _ : state)
        side.template Upload<Engine>(path, content);
    side.link->Close();
    side.tally->Report(state, LineSeconds(fileSize));
    state.SetBytesProcessed(int64_t(state.iterations()) * fileSize);
}

// The lossless device and the one behind a fifth of the frames lost each way, taken in turns
// (each iteration one transfer to each, the order swapped every time): the machine's load, which
// drifts over a run of minutes, weighs on both alike.
template <typename Engine>
void RunPaired(benchmark::State &state, const std::string &kind, int fileSize)
{
    const Device &device = kDevices[state.range(0)];
    QByteArray content;
    const QString path = MakeFile(fileSize, content);
    Side lossless, lossy;
    if (path.isEmpty() || !lossless.Start(kind, 0, device, fileSize) || !lossy.Start(kind, 20, device, fileSize)) {
        state.SkipWithError("the file, the device simulators or the terminals could not be made");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        Side &first = round % 2 == 0 ? lossless : lossy;
        Side &second = round % 2 == 0 ? lossy : lossless;
        ++round;
        first.template Upload<Engine>(path, content);
        second.template Upload<Engine>(path, content);
    }
    lossless.link->Close();
    lossy.link->Close();
    lossy.tally->Report(state, LineSeconds(fileSize));
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * fileSize);
}

void BM_Upload1MiB(benchmark::State &state)
{
    RunUploads<ZAVGeneralFileTransferLostList>(state, "Upload1MiB", kBigFile);
}

void BM_Upload256KiB(benchmark::State &state)
{
    RunUploads<ZAVGeneralFileTransferLostList>(state, "Upload256KiB", kMidFile);
}

void BM_UploadPerBlock64KiB(benchmark::State &state)
{
    RunUploads<ZAVGeneralFileTransfer2>(state, "UploadPerBlock64KiB", kSmallFile);
}

void BM_UploadPerBlock256KiB(benchmark::State &state)
{
    RunUploads<ZAVGeneralFileTransfer2>(state, "UploadPerBlock256KiB", kMidFile);
}

void BM_UploadPerBlock1MiB(benchmark::State &state)
{
    RunUploads<ZAVGeneralFileTransfer2>(state, "UploadPerBlock1MiB", kBigFile);
}

// The plain and the rich device at every loss.
void Cases(benchmark::internal::Benchmark *b)
{
    for (int device : {0, 1})
        for (int loss : {0, 5, 10, 20})
            b->Args({loss, device});
    b->Iterations(kTransfers)->UseRealTime()->Unit(benchmark::kSecond);
}

// Every device, lossless and at a fifth of the frames lost each way.
void WindowCases(benchmark::internal::Benchmark *b)
{
    for (int device = 0; device < int(std::size(kDevices)); ++device)
        for (int loss : {0, 20})
            b->Args({loss, device});
    b->Iterations(kTransfers)->UseRealTime()->Unit(benchmark::kSecond);
}

BENCHMARK(BM_Upload1MiB)->Apply(Cases);
BENCHMARK(BM_Upload256KiB)->Apply(Cases);
BENCHMARK(BM_UploadPerBlock64KiB)->Apply(Cases);
BENCHMARK(BM_UploadPerBlock256KiB)->Apply(WindowCases);
BENCHMARK(BM_UploadPerBlock1MiB)->Apply(WindowCases);

void BM_PairedPerBlock1MiB(benchmark::State &state)
{
    RunPaired<ZAVGeneralFileTransfer2>(state, "PairedPerBlock1MiB", kBigFile);
}

void BM_PairedPerBlock256KiB(benchmark::State &state)
{
    RunPaired<ZAVGeneralFileTransfer2>(state, "PairedPerBlock256KiB", kMidFile);
}

void BM_PairedLostList256KiB(benchmark::State &state)
{
    RunPaired<ZAVGeneralFileTransferLostList>(state, "PairedLostList256KiB", kMidFile);
}

// Every device, its lossless and lossy transfers in turns.
void PairedCases(benchmark::internal::Benchmark *b)
{
    for (int device = 0; device < int(std::size(kDevices)); ++device)
        b->Arg(device);
    b->Iterations(kTransfers)->UseRealTime()->Unit(benchmark::kSecond);
}

BENCHMARK(BM_PairedPerBlock1MiB)->Apply(PairedCases);
BENCHMARK(BM_PairedPerBlock256KiB)->Apply(PairedCases);
BENCHMARK(BM_PairedLostList256KiB)->Apply(PairedCases);

double LineSecondsFor(const std::string &name)
{
    if (name.find("64KiB") != std::string::npos)
        return LineSeconds(kSmallFile);
    if (name.find("256KiB") != std::string::npos)
        return LineSeconds(kMidFile);
    return LineSeconds(kBigFile);
}

// The lossless case of the same engine, file and device: the loss field set to 0.
std::string LosslessOf(const std::string &name)
{
    const size_t first = name.find('/');
    const size_t second = name.find('/', first + 1);
    return first == std::string::npos || second == std::string::npos
               ? std::string()
               : name.substr(0, first + 1) + "0" + name.substr(second);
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
    std::printf("line time at %d baud: %.2f s for 1 MiB, %.2f s for 256 KiB, %.2f s for 64 KiB\n", kBaud,
                LineSeconds(kBigFile), LineSeconds(kMidFile), LineSeconds(kSmallFile));
    const int status = SummariseTallies(LineSecondsFor);
    SummariseAgainstLossless(LosslessOf);
    benchmark::Shutdown();
    return status;
}
