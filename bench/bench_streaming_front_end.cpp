// A front end's round trip to a controller's page (the upgrade page's "get_device_status") through
// the service's WebSocket server, while three controllers (the controller plug-in on three device
// simulators, lines paced at ZAV_BENCH_BAUD, 921600 by default, 0 for as fast as a terminal takes
// them) stream stick pushes with their calibration pages open, so every push also becomes an event
// on a page; against the same round trip with the same pages open and the controllers quiet, in
// the same run, timed the same way. The front end is a real WebSocket client on a thread of its
// own: each round trip is timed there, from the request's send to its answer, and the median, the
// 99th percentile and the longest are printed for both, with the ratio of the percentiles. A round
// trip that is not answered within 30 s is counted as lost, one answered with anything but the
// page's status as wrong; neither enters the figures.
#include "ProductConfigRegistry.h"
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVRcDeviceDll.h"
#include "ZAVWebEnvelope.h"
#include "ZAVWebSocketServer.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "PacedSimulator.h"
#include "RateReporter.h"
#include "RoundTripFigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kControllers = 3;
constexpr int kAnswerMs = 30000;

// The browser: one timed page and the pages whose events it takes, all on its own thread.
class FrontEnd : public QObject
{
public:
    // On the front end's thread.
    void Open(quint16 port, const QStringList &eventPaths, const QString &timedPath)
    {
        for (int i = 0; i < eventPaths.size(); ++i) {
            m_pages.push_back(std::make_unique<QWebSocket>());
            connect(m_pages.back().get(), &QWebSocket::textMessageReceived, this, [this](const QString &) { ++events; });
        }
        m_pages.push_back(std::make_unique<QWebSocket>());
        m_timed = m_pages.back().get();
        connect(m_timed, &QWebSocket::textMessageReceived, this, [this](const QString &frame) { OnTimed(frame); });
        for (auto &page : m_pages)
            connect(page.get(), &QWebSocket::connected, this, [this] { ++connected; });
        QStringList paths = eventPaths;
        paths << timedPath;
        for (size_t i = 0; i < m_pages.size(); ++i)
            m_pages[i]->open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(paths[int(i)])));
    }
    // On the front end's thread: one request on the timed page.
    void Ask(int seq)
    {
        m_asked = seq;
        const QString frame = ZAVWebEnvelope::SealText({{"CMD", "get_device_status"}, {"SEQ", seq}}, ZAVWebEnvelope::RequestKey());
        m_clock.start();
        m_timed->sendTextMessage(frame);
    }
    void Close()
    {
        for (auto &page : m_pages)
            page->close();
        m_pages.clear();
    }

    std::atomic<int> connected{0};
    std::atomic<long> events{0};
    // The last answer: its "SEQ", whether it was the page's status, and its round trip.
    std::atomic<int> answeredSeq{-1};
    std::atomic<bool> answeredRight{false};
    std::atomic<double> roundTripMs{0};

private:
    void OnTimed(const QString &frame)
    {
        const double ms = double(m_clock.nsecsElapsed()) / 1e6;
        const QJsonObject reply =
            QJsonDocument::fromJson(ZAVWebEnvelope::OpenText(frame, ZAVWebEnvelope::ReplyKey()).toUtf8()).object();
        const int seq = reply.value("SEQ").toInt(-1);
        if (seq != m_asked)
            return; // the page's greeting
        roundTripMs = ms;
        answeredRight = reply.value("ERROR").toString() == "success" && reply.value("VALUE").toObject().contains("status");
        answeredSeq = seq;
    }

    std::vector<std::unique_ptr<QWebSocket>> m_pages;
    QWebSocket *m_timed = nullptr;
    QElapsedTimer m_clock;
    int m_asked = -1;
};

struct Controller
{
    PacedSimulator sim;
    std::shared_ptr<ZAVCmdIo> io;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> record;
    long heard = 0; // stick pushes heard by the host (main thread)
};

std::array<Controller, kControllers> *g_controllers = nullptr;
FrontEnd *g_front = nullptr;
int g_seq = 0;
std::map<std::string, std::vector<double>> g_samplesMs;
std::map<std::string, int> g_lost, g_wrong;
double g_pushesPerSecond = 0, g_eventsPerSecond = 0;
std::array<int, kControllers> g_held{};

long Heard()
{
    long n = 0;
    for (const Controller &c : *g_controllers)
        n += c.heard;
    return n;
}

// One round trip; false when it was lost or wrong (then kept out of the figures).
bool RoundTrip(const char *name, double &ms)
{
    const int seq = ++g_seq;
    QMetaObject::invokeMethod(g_front, [seq] { g_front->Ask(seq); }, Qt::QueuedConnection);
    if (!Spin([seq] { return g_front->answeredSeq.load() == seq; }, kAnswerMs)) {
        ++g_lost[name];
        return false;
    }
    if (!g_front->answeredRight.load()) {
        ++g_wrong[name];
        return false;
    }
    ms = g_front->roundTripMs.load();
    g_samplesMs[name].push_back(ms);
    return true;
}

void RunRoundTrips(benchmark::State &state, const char *name)
{
    for (auto _ : state) {
        double ms = 0;
        if (!RoundTrip(name, ms)) {
            state.SkipWithError("a round trip was lost or answered wrong");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    const std::vector<double> &samples = g_samplesMs[name];
    state.counters["p50_ms"] = Percentile(samples, 0.50);
    state.counters["p99_ms"] = Percentile(samples, 0.99);
    state.counters["longest_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

QJsonObject StickPush()
{
    return QJsonObject{{"version", 1},   {"sender", QJsonArray{6, 0}}, {"receiver", QJsonArray{10, 0}},
                       {"seq", 1},       {"cmd_set", 0x06},            {"cmd_id", 0x05},
                       {"payload", "000401040204030404040000ff"}};
}

void BM_PageRoundTripQuiet(benchmark::State &state)
{
    RunRoundTrips(state, "quiet");
}

// The streams run for the whole measurement and are stopped after it.
void BM_PageRoundTripWhileThreeStream(benchmark::State &state)
{
    for (Controller &c : *g_controllers)
        c.sim.Command({{"cmd", "stream"}, {"frame", StickPush()}});
    // Measured only once every stream is under way.
    const std::array<long, kControllers> before{(*g_controllers)[0].heard, (*g_controllers)[1].heard,
                                                (*g_controllers)[2].heard};
    if (!Spin([&] {
            for (int i = 0; i < kControllers; ++i)
                if ((*g_controllers)[i].heard < before[i] + 1000)
                    return false;
            return true;
        }, 60000)) {
        state.SkipWithError("the streams did not reach the host");
    } else {
        QElapsedTimer t;
        t.start();
        const long pushes = Heard();
        const long events = g_front->events.load();
        RunRoundTrips(state, "streaming");
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        g_pushesPerSecond = double(Heard() - pushes) / seconds;
        g_eventsPerSecond = double(g_front->events.load() - events) / seconds;
        state.counters["pushes_per_s"] = g_pushesPerSecond;
        state.counters["page_events_per_s"] = g_eventsPerSecond;
    }
    for (int i = 0; i < kControllers; ++i) {
        const QJsonObject stats = (*g_controllers)[i].sim.Command({{"cmd", "stats"}});
        g_held[i] = stats.value("stream_held").toInt();
        (*g_controllers)[i].sim.Command({{"cmd", "stream"}, {"on", false}});
    }
}

BENCHMARK(BM_PageRoundTripQuiet)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageRoundTripWhileThreeStream)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

int EnvInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    // Outside a deployment the test keys serve.
    qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    const int baud = EnvInt("ZAV_BENCH_BAUD", 921600);

    ZAVWebSocketServer server;
    server.SetAdmissionSpacingMs(0);
    if (!server.Listen(0)) {
        std::fprintf(stderr, "the server cannot listen: %s\n", server.ListenError().toLocal8Bit().constData());
        return 1;
    }
    ZAVRcDeviceDll dll(nullptr);
    std::array<Controller, kControllers> controllers;
    g_controllers = &controllers;
    QObject context;
    QStringList eventPages;
    for (int i = 0; i < kControllers; ++i) {
        Controller &c = controllers[size_t(i)];
        if (!c.sim.Start(QStringLiteral("general,rc"), baud, 0.0)) {
            std::fprintf(stderr, "device simulator %d did not start\n", i + 1);
            return 1;
        }
        c.io = std::make_shared<ZAVCmdIo>();
        if (!c.io->Open(c.sim.pty, baud > 0 ? baud : 921600)) {
            std::fprintf(stderr, "cannot open the terminal of controller %d\n", i + 1);
            return 1;
        }
        QObject::connect(c.io.get(), &ZAVCmdIo::CommandArrive, &context, [&c](const ZAVCommand &cmd) {
            c.heard += cmd.frame.size() > 10 && uchar(cmd.frame[9]) == 0x06 && uchar(cmd.frame[10]) == 0x05;
        });
        auto record = std::make_shared<tagDEVICE_ATTRIBUTE>();
        record->file_name = c.sim.pty;
        record->device_key = QStringLiteral("k%1").arg(i + 1);
        record->product_type = QStringLiteral("Rc");
        record->device_name = QStringLiteral("bench-rc");
        record->module = MODULE_ID(6, 0);
        record->countrycode_module = MODULE_ID(6, 0);
        record->cmd_io = c.io;
        record->product_config = ProductConfigRegistry::Instance().Find(record->device_name);
        c.record = record;
        const ZAVDeviceDll::HandlerCreators creators = dll.GetHandlerCreators(*record);
        for (auto it = creators.constBegin(); it != creators.constEnd(); ++it)
            server.registHandler(it.key() + "/" + record->device_key, it.value());
        dll.DeviceArrival(record);
        eventPages << QStringLiteral("/rc_config/%1").arg(record->device_key);
    }

    QThread frontThread;
    FrontEnd front;
    front.moveToThread(&frontThread);
    frontThread.start();
    g_front = &front;
    const quint16 port = server.Port();
    QMetaObject::invokeMethod(&front, [&front, port, eventPages] { front.Open(port, eventPages, "/upgrade/k1"); },
                              Qt::QueuedConnection);
    double warmMs = 0;
    if (!Spin([&front] { return front.connected.load() == kControllers + 1; }, 30000) || !RoundTrip("warm-up", warmMs)) {
        std::fprintf(stderr, "the front end was not served\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::vector<double> &quiet = g_samplesMs["quiet"];
    const std::vector<double> &streaming = g_samplesMs["streaming"];
    std::printf("page round trips, three controllers (lines %s): quiet %zu, p50 %.3f ms, p99 %.3f ms, longest %.3f ms; "
                "while they stream %zu, p50 %.3f ms, p99 %.3f ms, longest %.3f ms\n",
                baud > 0 ? QByteArray::number(baud).append(" baud").constData() : "unpaced", quiet.size(),
                Percentile(quiet, 0.5), Percentile(quiet, 0.99),
                quiet.empty() ? 0 : *std::max_element(quiet.begin(), quiet.end()), streaming.size(),
                Percentile(streaming, 0.5), Percentile(streaming, 0.99),
                streaming.empty() ? 0 : *std::max_element(streaming.begin(), streaming.end()));
    std::printf("while they streamed: %.0f stick pushes handled per second, %.0f page events per second; pushes "
                "held back by the lines: %d, %d, %d times\n",
                g_pushesPerSecond, g_eventsPerSecond, g_held[0], g_held[1], g_held[2]);
    if (!quiet.empty() && !streaming.empty())
        std::printf("p99 round trip while three controllers stream / quiet: %.2f\n",
                    Percentile(streaming, 0.99) / Percentile(quiet, 0.99));
    int failed = 0;
    for (const char *name : {"quiet", "streaming"}) {
        if (g_lost[name] || g_wrong[name])
            std::printf("%s: %d round trips lost, %d answered wrong (kept out of the figures)\n", name, g_lost[name],
                        g_wrong[name]);
        failed += g_lost[name] + g_wrong[name];
    }
    QMetaObject::invokeMethod(&front, [&front] { front.Close(); }, Qt::BlockingQueuedConnection);
    frontThread.quit();
    frontThread.wait();
    for (Controller &c : controllers) {
        dll.DeviceRemoved(c.record);
        c.io->Close();
    }
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
