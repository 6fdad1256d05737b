// Round trips of the admitted front end (a WebSocket client of this process, so admitted) through
// the service's WebSocket server, quiet and while refused local clients flood it (flood_peer.py:
// four threads of a detached process, so no descendant, connecting again and again without a
// payload). The ratio shows what the flood costs the front end the service exists for.
#include "ZAVWebEnvelope.h"
#include "ZAVWebSocketHandler.h"
#include "ZAVWebSocketServer.h"

#include "RateReporter.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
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

bool Spin(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// One request and its answer; false when no answer came within 30 s.
bool RoundTrip()
{
    const int seq = ++g_lastSeq;
    g_client->sendTextMessage(ZAVWebEnvelope::SealText({{"CMD", "ping"}, {"SEQ", seq}}, ZAVWebEnvelope::RequestKey()));
    return Spin([seq] { return g_replySeq == seq; }, 30000);
}

// The mean hides a front end that waits for seconds once in a while: the longest round trip and
// the ones that never came back (after 30 s) are counted too.
void RunRoundTrips(benchmark::State &state)
{
    int lost = 0;
    qint64 longestNs = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        if (!RoundTrip())
            ++lost;
        longestNs = std::max(longestNs, clock.nsecsElapsed());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = lost;
    state.counters["longest_ms"] = double(longestNs) / 1e6;
}

void BM_FrontEndRoundTripQuiet(benchmark::State &state)
{
    RunRoundTrips(state);
}

// The flood runs for the whole measurement and is stopped after it.
void BM_FrontEndRoundTripDuringFlood(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString report = dir.path() + "/flood.json";
    const QString stop = dir.path() + "/stop";
    qint64 pid = 0;
    if (!QProcess::startDetached(QStringLiteral(ZAV_BENCH_PYTHON),
                                 {QStringLiteral(ZAV_BENCH_FLOOD), "--port", QString::number(g_server->Port()), "--report",
                                  report, "--stop", stop, "--threads", "4", "--seconds", "120"},
                                 QString(), &pid)) {
        state.SkipWithError("the flood did not start");
        return;
    }
    auto refused = [&report]() {
        QFile file(report);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object().value("refused").toInt() : 0;
    };
    // Measured only once the flood is under way.
    if (!Spin([&] { return refused() >= 100; }, 30000)) {
        state.SkipWithError("the flood was not refused");
        ::kill(pid_t(pid), SIGKILL);
        return;
    }
    const int before = refused();
    RunRoundTrips(state);
    state.counters["refused_during"] = refused() - before;
    QFile(stop).open(QIODevice::WriteOnly);
    Spin([&] {
        QFile file(report);
        return file.open(QIODevice::ReadOnly) && QJsonDocument::fromJson(file.readAll()).object().value("done").toBool();
    }, 30000);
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
    const double quiet = Median(reporter.rates["BM_FrontEndRoundTripQuiet"]);
    const double flood = Median(reporter.rates["BM_FrontEndRoundTripDuringFlood"]);
    if (quiet > 0 && flood > 0)
        std::printf("front-end round trip during the flood / quiet (time ratio): %.2f\n", quiet / flood);
    client.close();
    benchmark::Shutdown();
    return 0;
}
