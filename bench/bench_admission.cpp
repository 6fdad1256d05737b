// Round trips of the admitted front end (a WebSocket client of this process, so admitted) through
// the service's WebSocket server, quiet and while refused local clients flood it: 16 flooding
// threads (flood_peer.py, 4 detached processes of 4 threads each, so no descendant and no one
// interpreter's lock holding them back; ZAV_BENCH_FLOOD_PROCESSES and ZAV_BENCH_FLOOD_THREADS
// change that), each connecting again and again without a payload. The peer is the same front
// end on the quiet server, timed the same way in the same run: every round trip is timed on its
// own, and the 99th percentile (the figure the goal names), the median and the longest are
// printed for both, with the ratio of the percentiles. A round trip that never came back (after
// 30 s) is counted as lost.
#include "ZAVWebEnvelope.h"
#include "ZAVWebSocketHandler.h"
#include "ZAVWebSocketServer.h"

#include "RateReporter.h"
#include "RoundTripFigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

#include <cstdio>
#include <csignal>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

class PingView : public ZAVWebSocketHandler
{
public:
    PingView(QWebSocket *socket, QObject *parent) : ZAVWebSocketHandler(socket, parent)
    {
        SetWebCmdHandler("ping", [this](const QJsonObject &request) { GetSafeWriter(request)({{"ERROR", "SUCCESS"}}); });
    }
};

ZAVWebSocketServer *g_server = nullptr;
QWebSocket *g_client = nullptr;
int g_lastSeq = 0;
int g_replySeq = -1;

// One request and its answer; false when no answer came within 30 s.
bool RoundTrip()
{
    const int seq = ++g_lastSeq;
    g_client->sendTextMessage(ZAVWebEnvelope::SealText({{"CMD", "ping"}, {"SEQ", seq}}, ZAVWebEnvelope::RequestKey()));
    return Spin([seq] { return g_replySeq == seq; }, 30000);
}

std::map<std::string, std::vector<double>> g_samplesMs;

// Every round trip is kept: the percentiles, not the mean, show a front end that waits for
// seconds once in a while.
void RunRoundTrips(benchmark::State &state, const char *name)
{
    int lost = 0;
    std::vector<double> &samples = g_samplesMs[name];
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        if (!RoundTrip())
            ++lost;
        samples.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = lost;
    state.counters["p50_ms"] = Percentile(samples, 0.50);
    state.counters["p99_ms"] = Percentile(samples, 0.99);
    state.counters["longest_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

void BM_FrontEndRoundTripQuiet(benchmark::State &state)
{
    RunRoundTrips(state, "quiet");
}

int EnvInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// The flood runs for the whole measurement and is stopped after it.
void BM_FrontEndRoundTripDuringFlood(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString stop = dir.path() + "/stop";
    const int processes = EnvInt("ZAV_BENCH_FLOOD_PROCESSES", 4);
    const int threads = EnvInt("ZAV_BENCH_FLOOD_THREADS", 4);
    QStringList reports;
    std::vector<qint64> pids;
    for (int i = 0; i < processes; ++i) {
        const QString report = dir.path() + QStringLiteral("/flood%1.json").arg(i);
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral(ZAV_BENCH_PYTHON),
                                     {QStringLiteral(ZAV_BENCH_FLOOD), "--port", QString::number(g_server->Port()),
                                      "--report", report, "--stop", stop, "--threads", QString::number(threads),
                                      "--seconds", "300", "--max", "100000000"},
                                     QString(), &pid)) {
            state.SkipWithError("the flood did not start");
            for (qint64 p : pids)
                ::kill(pid_t(p), SIGKILL);
            return;
        }
        reports << report;
        pids.push_back(pid);
    }
    auto sum = [&reports](const char *key) {
        int total = 0;
        for (const QString &report : reports) {
            QFile file(report);
            if (file.open(QIODevice::ReadOnly))
                total += QJsonDocument::fromJson(file.readAll()).object().value(key).toInt();
        }
        return total;
    };
    auto allDone = [&reports]() {
        for (const QString &report : reports) {
            QFile file(report);
            if (!file.open(QIODevice::ReadOnly) || !QJsonDocument::fromJson(file.readAll()).object().value("done").toBool())
                return false;
        }
        return true;
    };
    // Measured only once every flooding process is under way.
    if (!Spin([&] { return sum("refused") >= 100 * processes; }, 60000)) {
        state.SkipWithError("the flood was not refused");
        for (qint64 p : pids)
            ::kill(pid_t(p), SIGKILL);
        return;
    }
    const int before = sum("refused");
    RunRoundTrips(state, "flood");
    state.counters["refused_during"] = sum("refused") - before;
    state.counters["flooding_threads"] = processes * threads;
    QFile(stop).open(QIODevice::WriteOnly);
    if (!Spin(allDone, 60000))
        for (qint64 p : pids)
            ::kill(pid_t(p), SIGKILL);
}

BENCHMARK(BM_FrontEndRoundTripQuiet)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FrontEndRoundTripDuringFlood)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    // Outside a deployment the test keys serve.
    qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    QCoreApplication app(argc, argv);
    ZAVWebSocketServer server;
    if (!server.Listen(0)) {
        std::fprintf(stderr, "the server cannot listen: %s\n", server.ListenError().toLocal8Bit().constData());
        return 1;
    }
    g_server = &server;
    server.registHandler("/bench", [](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
        return std::make_unique<PingView>(socket, parent);
    });
    QWebSocket client;
    g_client = &client;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [](const QString &frame) {
        const QJsonObject reply =
            QJsonDocument::fromJson(ZAVWebEnvelope::OpenText(frame, ZAVWebEnvelope::ReplyKey()).toUtf8()).object();
        g_replySeq = reply.value("SEQ").toInt(-1);
    });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/bench").arg(server.Port())));
    if (!Spin([&] { return client.state() == QAbstractSocket::ConnectedState; }, 30000) || !RoundTrip()) {
        std::fprintf(stderr, "the front end was not served\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::vector<double> &quiet = g_samplesMs["quiet"];
    const std::vector<double> &flood = g_samplesMs["flood"];
    std::printf("front-end round trips: quiet %zu, p50 %.3f ms, p99 %.3f ms; during the flood (%d threads) %zu, p50 "
                "%.3f ms, p99 %.3f ms\n",
                quiet.size(), Percentile(quiet, 0.5), Percentile(quiet, 0.99),
                EnvInt("ZAV_BENCH_FLOOD_PROCESSES", 4) * EnvInt("ZAV_BENCH_FLOOD_THREADS", 4), flood.size(),
                Percentile(flood, 0.5), Percentile(flood, 0.99));
    if (!quiet.empty() && !flood.empty())
        std::printf("p99 round trip during the flood / quiet: %.2f\n", Percentile(flood, 0.99) / Percentile(quiet, 0.99));
    client.close();
    benchmark::Shutdown();
    return 0;
}
