// 100 000 "output" events into one page of the log viewer (run under Xvfb), from feed_server.py
// over a real WebSocket connection. Ours: from the server's first send until the viewer shows the
// last line. The peer's: the server's own time to send them all, measured on the same monotonic
// clock in the same run. The page is at its line limit for most of each run.
#include "ZAVFilterLog.h"
#include "ZAVLogWin.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextBlock>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kEvents = 100000;
constexpr int kGuardMs = 300000;

QProcess *g_feed = nullptr;
ZAVLogWin *g_window = nullptr;
std::vector<double> g_viewerSeconds;
std::vector<double> g_sendSeconds;

int64_t MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray ReadLine(QProcess &process)
{
    QDeadlineTimer deadline(kGuardMs);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return QByteArray();
        process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
    }
    return process.readLine().trimmed();
}

void BM_ViewerShowsLastLine(benchmark::State &state)
{
    int run = 0;
    for (auto _ : state) {
        const QString prefix = QStringLiteral("r%1 ").arg(++run);
        const QString last = prefix + QStringLiteral("line %1").arg(kEvents - 1);
        const QJsonObject command{{"lines", kEvents}, {"page", "bench"}, {"prefix", prefix}};
        g_feed->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n");
        g_feed->waitForBytesWritten(kGuardMs);

        QDeadlineTimer deadline(kGuardMs);
        int64_t shownNs = 0;
        for (;;) {
            ZAVFilterLog *page = g_window->Page("bench");
            if (page && page->Edit()->document()->lastBlock().text() == last) {
                shownNs = MonotonicNs();
                break;
            }
            if (deadline.hasExpired())
                break;
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        const QList<QByteArray> sent = ReadLine(*g_feed).split(' ');
        if (shownNs == 0 || sent.size() != 3 || sent[0] != "sent") {
            state.SkipWithError("the last line never showed, or the server did not report its time");
            return;
        }
        const ZAVFilterLog *page = g_window->Page("bench");
        if (page->Edit()->document()->blockCount() != ZAVFilterLog::kMaxLines) {
            state.SkipWithError("the page is not at its line limit");
            return;
        }
        const int64_t startNs = sent[1].toLongLong();
        const double viewer = double(shownNs - startNs) / 1e9;
        const double send = double(sent[2].toLongLong() - startNs) / 1e9;
        state.SetIterationTime(viewer);
        g_viewerSeconds.push_back(viewer);
        g_sendSeconds.push_back(send);
        state.counters["send_s"] = send;
        state.counters["ratio"] = viewer / send;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}
BENCHMARK(BM_ViewerShowsLastLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QProcess feed;
    feed.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    feed.start(QStringLiteral(ZAV_BENCH_PYTHON), {QStringLiteral(ZAV_BENCH_FEED)});
    const QByteArray portLine = ReadLine(feed);
    if (!portLine.startsWith("port ")) {
        std::fprintf(stderr, "bench_logwin: the feed server did not start\n");
        return 1;
    }
    auto window = std::make_unique<ZAVLogWin>(QUrl(QStringLiteral("ws://127.0.0.1:%1/log").arg(QString::fromLatin1(portLine.mid(5)))));
    window->show();
    g_feed = &feed;
    g_window = window.get();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    double viewer = 0;
    double send = 0;
    for (size_t i = 0; i < g_viewerSeconds.size(); ++i) {
        viewer += g_viewerSeconds[i];
        send += g_sendSeconds[i];
    }
    if (g_viewerSeconds.empty()) {
        std::printf("no run completed: no ratio\n");
    } else {
        std::printf("%zu good runs: viewer %.3f s, feed server %.3f s per %d events; ratio %.2f (goal <= 1.5)\n",
                    g_viewerSeconds.size(), viewer / g_viewerSeconds.size(), send / g_sendSeconds.size(), kEvents,
                    viewer / send);
    }
    feed.closeWriteChannel();
    feed.waitForFinished(kGuardMs);
    return 0;
}
