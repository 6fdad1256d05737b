// Request/reply round trips through the engine over a pseudo-terminal, against raw echo round trips
// of the same frame over the same terminal, in one run. The device simulator answers both without
// decoding anything (echo, or a canned answer per request), so its own cost is the same for both
// and the ratio shows what the engine adds: framing, decoding, matching and the hand-over of the
// reply to the engine's thread.
//
// The machine is shared, and its load moves within seconds: each side runs as many short
// repetitions, shuffled among those of the other side, so both see the same load, and the ratio
// is taken between the medians of the two.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVSerialDeviceIO.h"
#include "ZAVV1CmdPacker.h"

#include "RateReporter.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

QProcess *g_sim = nullptr;
QString g_pty;

bool SimCommand(const QJsonObject &cmd)
{
    g_sim->write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    while (g_sim->waitForReadyRead(10000)) {
        while (g_sim->canReadLine()) {
            if (g_sim->readLine().contains("\"done\""))
                return true;
        }
    }
    return false;
}

bool StartSim()
{
    g_sim = new QProcess;
    g_sim->start(QStringLiteral(ZAV_BENCH_PYTHON), {QStringLiteral(ZAV_BENCH_DEVSIM)});
    if (!g_sim->waitForStarted(10000))
        return false;
    while (g_sim->waitForReadyRead(20000)) {
        while (g_sim->canReadLine()) {
            const QJsonObject ev = QJsonDocument::fromJson(g_sim->readLine()).object();
            if (ev.value("event").toString() == QLatin1String("ready")) {
                g_pty = ev.value("pty").toString();
                return SimCommand(QJsonObject{{"cmd", "quiet"}, {"on", true}});
            }
        }
    }
    return false;
}

ZAVCommand Frame(int seq, bool reply)
{
    ZAVV1CmdPacker p;
    p.sender = reply ? MODULE_ID(3, 6) : MODULE_ID(10, 1);
    p.receiver = reply ? MODULE_ID(10, 1) : MODULE_ID(3, 6);
    p.cmdSet = 0x00;
    p.cmdId = 0x01;
    p.ackType = reply ? ZAVCmdPacker::kAckFrame : 2;
    ZAVCommand c;
    p.Pack(c, seq);
    return c;
}

class EchoCounter : public ZAVDeviceIOListener
{
public:
    void Feed(const uint8_t *, int32_t length) override
    {
        std::lock_guard<std::mutex> lock(m);
        received += length;
        cv.notify_all();
    }
    void WaitFor(int64_t total)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return received >= total; });
    }
    std::mutex m;
    std::condition_variable cv;
    int64_t received = 0;
};

void BM_RawEchoRoundTrip(benchmark::State &state)
{
    const QByteArray frame = Frame(30000, false).wireFrame;
    SimCommand(QJsonObject{{"cmd", "canned"}, {"size", 0}});
    SimCommand(QJsonObject{{"cmd", "echo"}, {"on", true}});
    auto listener = std::make_shared<EchoCounter>();
    ZAVSerialDeviceIO io;
    io.setPortName(g_pty.toStdString());
    if (!io.open()) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    io.SerialPort().SetBaudRate(115200);
    io.setListener(listener);
    int64_t expected = 0;
    for (auto _ : state) {
        io.writeData(reinterpret_cast<const uint8_t *>(frame.constData()), frame.size());
        expected += frame.size();
        listener->WaitFor(expected);
    }
    state.SetItemsProcessed(state.iterations());
    io.close();
    SimCommand(QJsonObject{{"cmd", "echo"}, {"on", false}});
}

void BM_EngineRoundTrip(benchmark::State &state)
{
    // One request in flight at a time, always with the same sequence number, so the device's
    // answer is always the same bytes.
    const ZAVCommand request = Frame(30000, false);
    const QByteArray answer = Frame(30000, true).wireFrame;
    SimCommand(QJsonObject{{"cmd", "canned"}, {"size", request.wireFrame.size()},
                           {"hex", QString::fromLatin1(answer.toHex())}});
    auto engine = std::make_shared<ZAVCmdIo>();
    if (!engine->Open(g_pty, 115200)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    int acks = 0, timeouts = 0;
    for (auto _ : state) {
        const int before = acks + timeouts;
        engine->WriteCommand(request, [&](const ZAVCommand &) { ++acks; }, [&](const ZAVCommand &) { ++timeouts; },
                             3, false, 1000, [] { return true; });
        while (acks + timeouts == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["timeouts"] = timeouts;
    engine->Close();
    SimCommand(QJsonObject{{"cmd", "canned"}, {"size", 0}});
}

BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_EngineRoundTrip)->UseRealTime()->MinTime(0.3)->Repetitions(9);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    if (!StartSim()) {
        std::fprintf(stderr, "the device simulator did not start\n");
        return 1;
    }
    // Repetitions of the two sides shuffled together unless the command line says otherwise.
    std::vector<char *> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(),
                     [](const char *a) { return std::strstr(a, "random_interleaving") != nullptr; }))
        args.push_back(interleave);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double raw = Median(reporter.rates["BM_RawEchoRoundTrip"]);
    const double engine = Median(reporter.rates["BM_EngineRoundTrip"]);
    if (raw > 0 && engine > 0)
        std::printf("engine round trips per second / raw echo round trips per second (medians): %.2f\n",
                    engine / raw);
    g_sim->write("{\"cmd\":\"quit\"}\n");
    g_sim->waitForFinished(5000);
    delete g_sim;
    benchmark::Shutdown();
    return 0;
}
