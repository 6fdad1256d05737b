// A module log export against the line it runs on: the device simulator's general module and
// file sender on a paced 921600-baud line, one file of 2 MiB, and 100 files of 16 KiB. Ours is
// the whole export request up to its reply, every file a record of the pack. The peer is the
// line itself, timed in the same run: the simulator counts the bytes each way while the export
// runs, and their line time (10 bits a byte, the busier direction: the least a full-duplex line
// could take to carry them) is what no reader of the device's files could beat over that line;
// the line time of the files' own bytes is printed beside. Each round exports into a fresh
// folder. A round whose answer is not a success or whose pack's records are not the files'
// bytes (checked against their digests) is reported and kept out of the figures; the ratio
// printed is the line time of the bytes exchanged over the export's mean time (goal: at least
// 0.9).
//
// Arguments of a case: number of files, size of each in KiB.
#include "SerialIo.h"
#include "ZAVCmdIo.h"
#include "ZAVGeneralDataExpoter.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "PacedSimulator.h"
#include "TransferTally.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kBaud = 921600;
constexpr int kRounds = 3;
constexpr double kGiveUpSeconds = 900;
const QJsonArray kHost{29, 0};

QTemporaryDir *g_dir = nullptr;
std::map<std::string, double> g_lineSeconds;      // the files' own bytes
std::map<std::string, double> g_exchangedSeconds; // the bytes exchanged during an export (mean)

double Mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

bool WaitUntil(const std::function<bool()> &done, const QElapsedTimer &t)
{
    // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
    // would spin, taking a processor from the peers and the transport.
    QTimer wake;
    wake.start(50);
    while (!done() && t.nsecsElapsed() / 1e9 < kGiveUpSeconds)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// The pack's records, name -> MD5 of the bytes, when every header and length holds.
bool PackDigests(const QString &path, std::map<QString, QByteArray> *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pack = f.readAll();
    int pos = 0;
    while (pos < pack.size()) {
        if (pack.size() - pos < 283)
            return false;
        const auto *h = reinterpret_cast<const uint8_t *>(pack.constData() + pos);
        const uint32_t length = h[1] | h[2] << 8 | h[3] << 16 | uint32_t(h[4]) << 24;
        if (pack.size() - pos - 283 < int64_t(length))
            return false;
        const QByteArray data = pack.mid(pos + 283, int(length));
        const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Md5);
        if (digest != pack.mid(pos + 267, 16))
            return false;
        (*out)[QString::fromUtf8(pack.mid(pos + 7, 260).constData())] = digest;
        pos += 283 + int(length);
    }
    return true;
}

void BM_LogExport(benchmark::State &state)
{
    const int files = int(state.range(0));
    const int size = int(state.range(1)) * 1024;
    const std::string name = std::to_string(files) + "x" + std::to_string(size / 1024) + "KiB";
    g_lineSeconds[name] = double(files) * size * 10.0 / kBaud;
    QRandomGenerator rng(99);
    std::map<QString, QByteArray> content;
    QJsonObject served;
    QJsonArray logs;
    for (int i = 0; i < files; ++i) {
        QByteArray data(size, 0);
        for (int k = 0; k < size; ++k)
            data[k] = char(rng.bounded(256));
        const QString path = QStringLiteral("/blackbox/flyctrl/0001/f%1.log").arg(i, 3, 10, QLatin1Char('0'));
        content[path] = data;
        served.insert(path, QString::fromLatin1(data.toHex()));
        logs.append(QJsonObject{{"path", path}, {"module", "flyctrl"}, {"addr", "fc"}, {"type", 1}, {"size", size},
                                {"boot_index", 1}, {"mtime", 1}, {"mtime_s", "t"}});
    }
    const QJsonObject config{{"addr_list", QJsonArray{QJsonObject{{"addr", "fc"}, {"host_type", 29}, {"host_index", 0}}}},
                             {"log_list", logs},
                             {"boot_list", QJsonArray{QJsonObject{{"boot_index", 1}, {"mtime_s", "t"}}}}};
    served.insert("/cfg/log.json", QString::fromLatin1(QJsonDocument(config).toJson(QJsonDocument::Compact).toHex()));

    PacedSimulator sim;
    if (!sim.Start(QStringLiteral("general,ftsender"), kBaud, 0)) {
        state.SkipWithError("the device simulator did not start");
        return;
    }
    sim.Command({{"cmd", "general"}, {"module", kHost}, {"log_export_path", "/cfg/log.json"}});
    sim.Command({{"cmd", "ftsender"}, {"module", kHost}, {"files", served}});
    auto link = std::make_shared<ZAVCmdIo>();
    if (!link->Open(sim.pty, kBaud)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    auto attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    attribute->cmd_io = link;
    ZAVGeneralDataExpoter exporter(attribute);
    {
        QElapsedTimer t;
        t.start();
        bool listed = false;
        exporter.GetLogList(QJsonObject{}, [&](const QJsonObject &r) {
            listed = r.value("ERROR").toString() == QLatin1String("success");
        });
        if (!WaitUntil([&] { return listed; }, t)) {
            state.SkipWithError("the log list did not come");
            return;
        }
    }
    TransferTally &ours = Tallies()["export " + name];
    std::vector<double> exchangedLine;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const QJsonObject before = sim.Command({{"cmd", "stats"}});
        const QString folder = g_dir->filePath(QStringLiteral("ours-%1-%2").arg(QString::fromStdString(name)).arg(round));
        QJsonObject reply;
        QElapsedTimer t;
        t.start();
        exporter.ExportLogList(QJsonObject{{"indexes", QJsonArray{0}}, {"path", folder}, {"name", "bench"}},
                               [&](const QJsonObject &r) { reply = r; });
        const bool ended = WaitUntil([&] { return !reply.isEmpty(); }, t);
        const double ourSeconds = t.nsecsElapsed() / 1e9;
        const QJsonObject after = sim.Command({{"cmd", "stats"}});
        const double in = after.value("bytes_in").toDouble() - before.value("bytes_in").toDouble();
        const double out = after.value("bytes_out").toDouble() - before.value("bytes_out").toDouble();
        const double lineSeconds = std::max(in, out) * 10.0 / kBaud;
        const bool success = reply.value("ERROR").toString() == QLatin1String("success");
        const QStringList packs = QDir(folder).entryList({"*.DAT"}, QDir::Files);
        std::map<QString, QByteArray> digests;
        bool whole = packs.size() == 1 && PackDigests(folder + "/" + packs.front(), &digests)
                     && digests.size() == content.size();
        for (const auto &f : content)
            whole = whole
                    && digests["fc/flyctrl/flyctrl/0001/" + f.first.mid(f.first.lastIndexOf('/') + 1)]
                           == QCryptographicHash::hash(f.second, QCryptographicHash::Md5);
        ours.Add(name + " export #" + std::to_string(round), ourSeconds, ended, success, whole,
                 QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)).toStdString());
        if (ended && success && whole)
            exchangedLine.push_back(lineSeconds);
        std::fprintf(stderr, "%s #%d: export %.2f s; line time of the %.0f bytes to the device and %.0f from it %.2f s\n",
                     name.c_str(), round, ourSeconds, in, out, lineSeconds);
    }
    link->Close();
    g_exchangedSeconds[name] = exchangedLine.empty() ? 0 : Mean(exchangedLine);
    ours.Report(state, g_lineSeconds[name]);
    state.counters["exchanged_line_s"] = g_exchangedSeconds[name];
    state.counters["ratio_exchanged_line_over_ours"] = ours.Mean() > 0 ? g_exchangedSeconds[name] / ours.Mean() : 0;
}

BENCHMARK(BM_LogExport)->Args({1, 2048})->Args({100, 16})->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kSecond);

double LineSecondsFor(const std::string &name)
{
    const std::string key = name.substr(name.find(' ') + 1);
    return g_lineSeconds.count(key) ? g_lineSeconds[key] : 1.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    QTemporaryDir dir;
    g_dir = &dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const int status = SummariseTallies(LineSecondsFor);
    for (const auto &entry : g_lineSeconds) {
        const TransferTally &ours = Tallies()["export " + entry.first];
        const double exchanged = g_exchangedSeconds[entry.first];
        std::printf("%s: export %.2f s; line time of the bytes exchanged %.2f s, ratio (line / export) %.3f (goal >= "
                    "0.9); line time of the files' bytes %.2f s, ratio %.3f\n",
                    entry.first.c_str(), ours.Mean(), exchanged, ours.Mean() > 0 ? exchanged / ours.Mean() : 0.0,
                    entry.second, ours.Mean() > 0 ? entry.second / ours.Mean() : 0.0);
    }
    benchmark::Shutdown();
    return status;
}
