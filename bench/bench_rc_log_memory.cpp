// The service's memory while controllers state 4 GiB log files and push them (the controller log
// exporter over file pushes into its pack, each controller the device simulator, unpaced, on a
// pseudo-terminal of its own): one export, then three at once. Each export runs until 256 MiB of
// the file have landed and is then ended by its device's removal. The figures: the process's peak
// resident memory above what it held before the exports (VmHWM, its mark reset through
// /proc/self/clear_refs), that peak per byte the devices pushed in the same run (the peer's own
// count: the bytes they sent of the file), and what the process still holds a second after the
// devices went. A run in which a device stops short of the mark is reported and kept out of the
// figures.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVDeviceWork.h"
#include "ZAVJkqLogExporter.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "PacedSimulator.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr double kStatedBytes = 4294967295.0;
constexpr uint32_t kStreamBytes = 256u * 1024 * 1024;
constexpr int kChunk = 960;
constexpr double kGiveUpSeconds = 300;

std::vector<std::unique_ptr<PacedSimulator>> *g_sims = nullptr;
int g_failed = 0;

// A line of /proc/self/status in kB.
int64_t StatusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').front().toLongLong();
    return -1;
}

bool ResetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

void Wait(const std::function<bool()> &done, double seconds)
{
    QElapsedTimer t;
    t.start();
    // A timer wakes the loop: processEvents with a time limit would spin.
    QTimer wake;
    wake.start(50);
    while (!done() && t.nsecsElapsed() / 1e9 < seconds)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

struct Export
{
    std::shared_ptr<ZAVCmdIo> io = std::make_shared<ZAVCmdIo>();
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attr = std::make_shared<tagDEVICE_ATTRIBUTE>();
    std::unique_ptr<ZAVJkqLogExporter> exporter;
    QTemporaryDir save;
    bool answered = false;
};

void RunExports(benchmark::State &state, int count)
{
    if (int(g_sims->size()) < count) {
        state.SkipWithError("too few simulators");
        return;
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<Export>> exports;
        for (int i = 0; i < count; ++i) {
            // The device stops a little past the mark, by itself, and sends nothing more.
            g_sims->at(size_t(i))->Command({{"cmd", "rclog"}, {"module", QJsonArray{6, 0}},
                                            {"first_streams", QJsonArray()},
                                            {"stall_after", int(kStreamBytes / kChunk) + 64}, {"stall_again", 0}});
            auto e = std::make_unique<Export>();
            if (!e->io->Open(g_sims->at(size_t(i))->pty, 921600)) {
                state.SkipWithError("cannot open a terminal");
                return;
            }
            e->attr->sender = MODULE_ID(10, 0);
            e->attr->module = MODULE_ID(6, 0);
            e->attr->device_name = QStringLiteral("bench-rc");
            e->attr->cmd_io = e->io;
            e->exporter = std::make_unique<ZAVJkqLogExporter>(e->attr, QStringList(), QStringList());
            // The bytes land in the data folder of this run; its file system is told to have room
            // for the whole file, so the stream is taken rather than refused.
            e->exporter->SetRoomMeasure([](const QString &) { return int64_t(1) << 40; });
            exports.push_back(std::move(e));
        }
        const int64_t before = StatusKb("VmRSS:");
        if (!ResetPeak()) {
            state.SkipWithError("the peak mark cannot be reset");
            return;
        }
        QElapsedTimer t;
        t.start();
        for (auto &e : exports) {
            Export *raw = e.get();
            raw->exporter->ExportDataFiles({{"save_path", raw->save.path()}},
                                           [raw](const QJsonObject &) { raw->answered = true; });
        }
        const auto landed = [&exports] {
            for (auto &e : exports)
                if (e->exporter->Fetch().Offset() < kStreamBytes)
                    return false;
            return true;
        };
        Wait([&] {
            for (auto &e : exports)
                if (e->answered)
                    return true;
            return landed();
        }, kGiveUpSeconds);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        const int64_t peak = StatusKb("VmHWM:");
        double pushed = 0;
        for (auto &e : exports)
            pushed += e->exporter->Fetch().Offset();
        const bool ok = landed();
        for (auto &e : exports)
            ZAVDeviceWork(e->attr.get()).DeviceGone();
        Wait([] { return false; }, 1.0);
        const int64_t after = StatusKb("VmRSS:");
        for (auto &e : exports)
            e->io->Close();
        state.SetIterationTime(seconds);
        if (!ok) {
            ++g_failed;
            state.SkipWithError("a device stopped before the mark or its export ended early");
            return;
        }
        const double grownMiB = double(peak - before) / 1024.0;
        state.counters["pushed_MiB"] = pushed / (1024.0 * 1024.0);
        state.counters["peak_above_start_MiB"] = grownMiB;
        state.counters["peak_per_pushed_byte"] = grownMiB * 1024.0 * 1024.0 / pushed;
        state.counters["held_after_MiB"] = double(after - before) / 1024.0;
        std::printf("%d export(s), each device stating %.0f bytes: %.0f MiB pushed in %.1f s; peak resident memory "
                    "%.1f MiB above the %.1f MiB before (%.4f of the bytes pushed); %.1f MiB above it 1 s after the "
                    "devices went\n",
                    count, kStatedBytes, pushed / (1024.0 * 1024.0), seconds, grownMiB, double(before) / 1024.0,
                    grownMiB * 1024.0 * 1024.0 / pushed, double(after - before) / 1024.0);
    }
}

void BM_OneControllerStatingFourGiB(benchmark::State &state)
{
    RunExports(state, 1);
}
BENCHMARK(BM_OneControllerStatingFourGiB)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_ThreeControllersStatingFourGiBAtOnce(benchmark::State &state)
{
    RunExports(state, 3);
}
BENCHMARK(BM_ThreeControllersStatingFourGiBAtOnce)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    // The packs of this run go to a data folder of its own.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    std::vector<std::unique_ptr<PacedSimulator>> sims;
    for (int i = 0; i < 3; ++i) {
        auto sim = std::make_unique<PacedSimulator>();
        if (!sim->Start(QStringLiteral("general,rclog"), 0, 0.0)) {
            std::fprintf(stderr, "a device simulator did not start\n");
            return 1;
        }
        const QJsonObject facts =
            sim->Command({{"cmd", "rclog"}, {"module", QJsonArray{6, 0}},
                          {"generated", QJsonObject{{"big.log", kStatedBytes}}}, {"chunk", kChunk}});
        if (facts.isEmpty()) {
            std::fprintf(stderr, "a simulator took no log folder\n");
            return 1;
        }
        sims.push_back(std::move(sim));
    }
    g_sims = &sims;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_failed)
        std::printf("failed runs: %d\n", g_failed);
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
