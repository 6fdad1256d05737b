// A controller's 2 MiB log exported over file pushes (the controller log exporter: listing, file
// request, the push stream, the pack record and its compression into the user's folder) from the
// device simulator's log folder on a paced 921600-baud line, against the line time of the bytes the
// device pushed in the same run (10 bits a byte: the least the line could take to carry them). The
// ratio printed is that line time over the export's time (goal: at least 0.9). Each round exports
// into a fresh folder; a round whose answer is not a success or whose record is not byte for byte
// the device's file is reported and kept out of the figures.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVJkqLogExporter.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "PacedSimulator.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <zlib.h>

#include <cstdio>

namespace {

constexpr int kBaud = 921600;
constexpr int kFileBytes = 2 * 1024 * 1024;
constexpr int kChunk = 960; // a whole push within the V1 frame limit
// A V1 frame's header and checksum, and the push's own head before its data.
constexpr int kFrameOverhead = 13;
constexpr int kPushHead = 13;
constexpr double kGiveUpSeconds = 600;

PacedSimulator *g_sim = nullptr;
QByteArray g_file;
double g_ratio = 0;
int g_failed = 0;

QByteArray Inflate(const QByteArray &in)
{
    QByteArray out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    z.avail_in = uInt(in.size());
    char buffer[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, int(sizeof buffer - z.avail_out));
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : QByteArray();
}

// The one record of the compressed pack in folder is the device's file.
bool PackHoldsTheFile(const QString &folder)
{
    const QStringList dats = QDir(folder).entryList({"*.DAT"}, QDir::Files);
    if (dats.size() != 1)
        return false;
    QFile f(folder + "/" + dats.front());
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pack = Inflate(f.readAll());
    if (pack.size() != 283 + g_file.size())
        return false;
    const QByteArray data = pack.mid(283);
    return pack.mid(267, 16) == QCryptographicHash::hash(data, QCryptographicHash::Md5) && data == g_file;
}

void BM_ExportTwoMebibyteLogPaced(benchmark::State &state)
{
    auto io = std::make_shared<ZAVCmdIo>();
    if (!io->Open(g_sim->pty, kBaud)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    auto attr = std::make_shared<tagDEVICE_ATTRIBUTE>();
    attr->sender = MODULE_ID(10, 0);
    attr->module = MODULE_ID(6, 0);
    attr->device_name = QStringLiteral("bench-rc");
    attr->cmd_io = io;
    ZAVJkqLogExporter exporter(attr, {}, {});
    const int pushes = (kFileBytes + kChunk - 1) / kChunk;
    const double pushedBytes = double(kFileBytes) + double(pushes) * (kFrameOverhead + kPushHead);
    const double lineSeconds = pushedBytes * 10.0 / kBaud;
    double exportSeconds = 0;
    int rounds = 0;
    for (auto _ : state) {
        QTemporaryDir save;
        bool done = false;
        QJsonObject reply;
        QElapsedTimer t;
        t.start();
        exporter.ExportDataFiles({{"save_path", save.path()}}, [&](const QJsonObject &r) {
            reply = r;
            done = true;
        });
        // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
        // would spin, taking a processor from the peers and the transport.
        QTimer wake;
        wake.start(50);
        while (!done && t.nsecsElapsed() / 1e9 < kGiveUpSeconds)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        if (!done || reply.value("ERROR").toString() != "success" || !PackHoldsTheFile(save.path())) {
            ++g_failed;
            state.SkipWithError("the export failed or its pack is not the device's file");
            break;
        }
        exportSeconds += seconds;
        ++rounds;
    }
    io->Close();
    if (rounds > 0) {
        g_ratio = lineSeconds / (exportSeconds / rounds);
        state.counters["line_s"] = lineSeconds;
        state.counters["export_s"] = exportSeconds / rounds;
        state.counters["line_per_export"] = g_ratio;
        state.SetBytesProcessed(int64_t(kFileBytes) * rounds);
    }
}
BENCHMARK(BM_ExportTwoMebibyteLogPaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    PacedSimulator sim;
    if (!sim.Start(QStringLiteral("general,rclog"), kBaud, 0.0)) {
        std::fprintf(stderr, "the device simulator did not start\n");
        return 1;
    }
    g_sim = &sim;
    QRandomGenerator random(7);
    g_file.resize(kFileBytes);
    for (int i = 0; i < kFileBytes; ++i)
        g_file[i] = char(random.bounded(256));
    const QJsonObject facts = sim.Command({{"cmd", "rclog"}, {"module", QJsonArray{6, 0}},
                                           {"files", QJsonObject{{"big.log", QString::fromLatin1(g_file.toHex())}}},
                                           {"chunk", kChunk}});
    if (facts.isEmpty()) {
        std::fprintf(stderr, "the simulator took no log folder\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_ratio > 0)
        std::printf("line time of the pushed bytes / export time of a %d-byte log at %d baud: %.3f (goal >= 0.9)\n",
                    kFileBytes, kBaud, g_ratio);
    if (g_failed)
        std::printf("failed rounds: %d\n", g_failed);
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
