// 100 000 "output" events into one page of the log viewer (run under Xvfb), from feed_server.py
// over a real WebSocket connection, with lines of 100 characters (about the length of the
// service's own lines) and, beside them, short lines of about 12. Ours: from the server's first
// send until the viewer shows the last line. The peer's: the server's own time to send them all,
// measured on the same monotonic clock in the same run. The page is at its line limit for most of
// each run. Goal: ours within 1.5 times the peer's, with lines of 100 characters.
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
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kEvents = 100000;
constexpr int kGuardMs = 300000;

QProcess *g_feed = nullptr;
ZAVLogWin *g_window = nullptr;
std::map<int, std::vector<double>> g_viewerSeconds; // by line width
std::map<int, std::vector<double>> g_sendSeconds;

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

// The feed's line: prefix + "line N", padded to the width (when there is one) with a space and
// then "-".
QString FeedLine(const QString &prefix, int n, int width)
{
    QString line = prefix + QStringLiteral("line %1").arg(n);
    if (line.size() < width)
        line += QLatin1Char(' ') + QString(width - line.size() - 1, QLatin1Char('-'));
    return line;
}

void BM_ViewerShowsLastLine(benchmark::State &state)
{
    const int width = int(state.range(0));
    int run = 0;
    for (auto _ : state) {
        const QString prefix = QStringLiteral("w%1 r%2 ").arg(width).arg(++run);
        const QString last = FeedLine(prefix, kEvents - 1, width);
        const QJsonObject command{{"lines", kEvents}, {"page", "bench"}, {"prefix", prefix}, {"width", width}};
        g_feed->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n");
        g_feed->waitForBytesWritten(kGuardMs);

        QDeadlineTimer deadline(kGuardMs);
        int64_t shownNs = 0;
        // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
        // would spin, taking a processor from the peers and the transport.
        QTimer wake;
        wake.start(50);
        for (;;) {
            ZAVFilterLog *page = g_window->Page("bench");
            if (page && page->Edit()->document()->lastBlock().text() == last) {
                shownNs = MonotonicNs();
                break;
            }
            if (deadline.hasExpired())
                break;
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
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
        g_viewerSeconds[width].push_back(viewer);
        g_sendSeconds[width].push_back(send);
        state.counters["send_s"] = send;
        state.counters["ratio"] = viewer / send;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}
// 0: the feed's short lines, "rN line M".
BENCHMARK(BM_ViewerShowsLastLine)->Arg(100)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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

    if (g_viewerSeconds.empty())
        std::printf("no run completed: no ratio\n");
    for (const auto &entry : g_viewerSeconds) {
        const std::vector<double> &viewers = entry.second;
        const std::vector<double> &sends = g_sendSeconds[entry.first];
        double viewer = 0;
        double send = 0;
        for (size_t i = 0; i < viewers.size(); ++i) {
            viewer += viewers[i];
            send += sends[i];
        }
        std::printf("lines of %s: %zu good runs: viewer %.3f s, feed server %.3f s per %d events; ratio %.2f%s\n",
                    entry.first > 0 ? QByteArray::number(entry.first).append(" characters").constData()
                                    : "about 12 characters",
                    viewers.size(), viewer / viewers.size(), send / sends.size(), kEvents, viewer / send,
                    entry.first == 100 ? " (goal <= 1.5)" : "");
    }
    feed.closeWriteChannel();
    feed.waitForFinished(kGuardMs);
    return 0;
}
