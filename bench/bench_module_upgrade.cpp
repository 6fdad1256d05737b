// A 4 MiB module image written through the V1 upgrade dialogue (enter, status, prepare, 0x09
// blocks of the module's block size, verify, reboot, version) to the device simulator's upgrading
// module on a paced line of 921600 baud, through the real transport and engine, on the system
// clock with the dialogue's own time-outs and pauses. Reported against the line's own time for the
// image's bytes (bytes x 10 bits / baud): the block transfer alone and the whole run, as shares of
// the line rate. Every run must end with the module holding the image byte for byte.
#include "PacedSimulator.h"
#include "SerialIo.h"
#include "TestUpgradeOwner.h"
#include "ZAVCmdIo.h"
#include "ZAVFirmUpgrader1.h"
#include "ZAVKeyStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr int kBaud = 921600;
constexpr int kImageSize = 4 * 1024 * 1024;
// The largest block whose request still fits a V1 frame is 1003 bytes.
constexpr int kBlockSize = 1000;
constexpr double kLineSeconds = kImageSize * 10.0 / kBaud;

// Starts one module's run as the module upgrade does and notes when the transfer starts and ends.
class BenchUpgrader : public ZAVFirmUpgrader1
{
public:
    using ZAVFirmUpgrader1::ZAVFirmUpgrader1;
    void Start(const tagUPGRADE_FIRM_ITEM &item)
    {
        SetReceiver(item.module);
        RunModule(item,
                  [this](int code) {
                      // Code 2 is the prepare stage and later the block share of 2 %: the
                      // transfer counts from the first, or its first 2 % go unmeasured.
                      if (code == 2 && !transfer.isValid())
                          transfer.start();
                      else if (code == 96)
                          transferSeconds = transfer.nsecsElapsed() / 1e9;
                      else if (code >= 10000)
                          result = code;
                  },
                  [](bool) {});
    }
    QElapsedTimer transfer;
    double transferSeconds = 0;
    int result = 0;
};

PacedSimulator *g_sim = nullptr;
QByteArray g_image;

void BM_ModuleUpgrade4MiB(benchmark::State &state)
{
    const MODULE_ID module(5, 1);
    double transfer = 0, whole = 0;
    int failures = 0;
    for (auto _ : state) {
        g_sim->Command({{"cmd", "upgrade"}, {"module", QJsonArray{5, 1}}, {"block_size", kBlockSize},
                        {"reboot_ms", 20}, {"back_ms", 300}});
        auto link = std::make_shared<ZAVCmdIo>();
        if (!link->Open(g_sim->pty, kBaud)) {
            state.SkipWithError("cannot open the terminal");
            return;
        }
        TestUpgradeOwner owner; // a run needs only the device record of its owner
        owner.attribute.cmd_io = link;
        owner.attribute.module = module;
        owner.attribute.is_upgrading = 1;
        BenchUpgrader upgrader(&owner);
        tagUPGRADE_FIRM_ITEM item;
        item.module = module;
        item.data = g_image;
        item.mode_byte = 1;
        item.md5 = QCryptographicHash::hash(g_image, QCryptographicHash::Md5);
        QElapsedTimer t;
        t.start();
        upgrader.Start(item);
        // The loop sleeps between events, as the service's own loop does (a timer wakes it to
        // look for the rebooted module): processEvents with a time limit drops WaitForMoreEvents
        // and would spin, taking a processor from the device simulator and the transport.
        QTimer wake;
        wake.start(50);
        while (upgrader.result == 0) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            // The rebooted module is back on a new terminal: reopen it, as discovery would.
            const QString back = g_sim->TakeBack();
            if (!back.isEmpty()) {
                link->Close();
                link->Open(back, kBaud);
            }
        }
        const double wholeSeconds = t.nsecsElapsed() / 1e9;
        const QJsonObject held = g_sim->Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{5, 1}}});
        if (upgrader.result != ZAVFirmUpgrader1::kResultSuccess ||
            QByteArray::fromHex(held.value("hex").toString().toLatin1()) != g_image) {
            // A failed or wrong run is reported and kept out of the figures.
            ++failures;
            std::fprintf(stderr, "run failed: %s\n",
                         QJsonDocument(upgrader.ErrorInfo()).toJson(QJsonDocument::Compact).constData());
        } else {
            whole += wholeSeconds;
            transfer += upgrader.transferSeconds;
        }
        link->Close();
    }
    if (failures == state.iterations()) {
        state.SkipWithError("no run upgraded the module whole");
        return;
    }
    const double n = double(state.iterations() - failures);
    state.counters["transfer_s"] = transfer / n;
    state.counters["whole_run_s"] = whole / n;
    state.counters["transfer_line_share"] = kLineSeconds / (transfer / n);
    state.counters["whole_line_share"] = kLineSeconds / (whole / n);
    state.counters["not_identical"] = failures;
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageSize);
}

BENCHMARK(BM_ModuleUpgrade4MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    ZAVKeyStore::SetOverride(QStringLiteral("upgrade_reboot_guard"), "BENCHGRD");
    QRandomGenerator rng(4321);
    g_image.resize(kImageSize);
    for (int i = 0; i < kImageSize; ++i)
        g_image[i] = static_cast<char>(rng.bounded(256));
    PacedSimulator sim;
    if (!sim.Start(QStringLiteral("upgrade"), kBaud, 0.0)) {
        std::fprintf(stderr, "the device simulator did not start\n");
        return 1;
    }
    g_sim = &sim;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("line time for the image's bytes at %d baud: %.2f s (blocks of %d bytes)\n", kBaud, kLineSeconds,
                kBlockSize);
    g_sim = nullptr;
    benchmark::Shutdown();
    return 0;
}
