// An export of a device's logs (ZAV_BENCH_LOG_MIB MiB of sortie files, 16 by default; 200 for the
// figures) from the tests' FTP log server on 127.0.0.2, against the curl tool fetching the same
// files from the same server in the same run. The device side of the log export is the simulator
// on a pseudo-terminal.
//
// Both sides are timed alike, inside the process that does the work, from the start of the fetch
// (the connection being made) to its end (the last file written), with fresh output files every
// round and one login per round each:
// - BM_DownloadIntoPack: the download run alone (the files into a fresh export pack, after the list
//   and the information step, which are not timed), from StartDownload to its finish;
// - BM_CurlFetch: one curl process fetching every file over one connection into fresh files, timed
//   by curl's own clock: the sum of the time_total of its transfers (the login and every file,
//   without what its own process does between them, so curl is if anything timed short); its
//   process time, start to exit, is printed beside it. curl 7.88 waits a whole second
//   of its own poll before the data connection of every passive transfer it makes on a reused
//   connection, so it fetches in active mode (the server connects for the data), where it does
//   not;
// - BM_WholeExport: a whole export from the request to its answer (log list, information, download
//   into the pack and its compression into the ".DAT");
// - BM_ReferenceDeflate: Python's zlib (the level the compressor uses) deflating a pack of the same
//   files, read in 1 MiB blocks, as one process from its start to its exit.
// The rounds alternate so that both sides see the same load. Printed: the medians, the MD5 rate of
// this machine (openssl's, 16 KiB blocks: the records need the digest of every byte), the download
// against the lower of curl's rate and that MD5 rate, and the whole export over curl's fetch plus
// the reference deflate. A run whose pack, files or output came out wrong is reported and left out
// of the figures.
#include "LogDownloaderWithCfg.h"
#include "PacedSimulator.h"
#include "PeerClock.h"
#include "RateReporter.h"
#include "ZAVCmdIo.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVKeyStore.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kFiles = 8;
const char *kUser = "benchlog";

qint64 g_total = 0;
QString g_password;
QTemporaryDir *g_dir = nullptr;
QProcess *g_server = nullptr;
int g_port = 0;
PacedSimulator *g_sim = nullptr;
std::shared_ptr<tagDEVICE_ATTRIBUTE> g_attribute;
std::vector<QByteArray> g_md5;
std::vector<double> g_curlProcessSeconds;
std::map<std::string, int> g_failed;

QString Root() { return g_dir->path() + "/root"; }
QString Local() { return g_dir->path() + "/local"; }

void Spin(const std::function<bool()> &done)
{
    // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
    // would spin, taking a processor from the peers and the transport.
    QTimer wake;
    wake.start(50);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool MakeTree(qint64 mib)
{
    const QString served = Root() + "/127.0.0.2";
    QDir().mkpath(served + "/cfg");
    QDir().mkpath(served + "/logs");
    QDir().mkpath(Local());
    QFile latest(served + "/cfg/latest");
    if (!latest.open(QIODevice::WriteOnly))
        return false;
    latest.write("0/1");
    latest.close();
    QJsonObject info{{"common", QJsonObject{{"time", "bench"}}},
                     {"log", QJsonArray{QJsonObject{{"ip_map", "127.0.0.2"},
                                                    {"sortie_path", QJsonObject{{"logs", QJsonArray{"/logs/"}}}}}}}};
    QFile infoFile(served + "/cfg/info000.json");
    if (!infoFile.open(QIODevice::WriteOnly))
        return false;
    infoFile.write(QJsonDocument(info).toJson());
    infoFile.close();
    const qint64 each = mib * 1024 * 1024 / kFiles;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < kFiles; ++i) {
        QFile file(QString("%1/logs/f%2.bin").arg(served).arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        QCryptographicHash md5(QCryptographicHash::Md5);
        for (qint64 done = 0; done < each;) {
            const int n = int(std::min<qint64>(block.size(), each - done));
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            file.write(block.constData(), n);
            md5.addData(block.constData(), n);
            done += n;
        }
        g_md5.push_back(md5.result().toHex());
        g_total += each;
    }
    return true;
}

bool StartServer()
{
    g_server = new QProcess();
    g_server->start(ZAV_BENCH_PYTHON, {ZAV_BENCH_LOG_SERVERS, Root(), kUser, g_password});
    if (!g_server->waitForStarted(10000))
        return false;
    QByteArray out;
    while (!out.contains('\n') && g_server->waitForReadyRead(20000))
        out += g_server->readAllStandardOutput();
    if (!out.startsWith("PORT "))
        return false;
    g_port = out.mid(5, out.indexOf('\n') - 5).toInt();
    return g_port > 0;
}

// The records of the pack: every served file whole, by its digest (the names are checked by the
// tests).
bool PackIsWhole(const QString &pack)
{
    QFile file(pack);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    int found = 0;
    while (!file.atEnd()) {
        const QByteArray header = file.read(283);
        if (header.size() != 283)
            return false;
        const quint32 length = quint8(header[1]) | quint8(header[2]) << 8 | quint8(header[3]) << 16 | quint32(quint8(header[4])) << 24;
        QCryptographicHash md5(QCryptographicHash::Md5);
        for (quint32 left = length; left > 0;) {
            const QByteArray data = file.read(std::min<quint32>(left, 8 << 20));
            if (data.isEmpty())
                return false;
            md5.addData(data);
            left -= quint32(data.size());
        }
        if (quint8(header[0]) == 0xA0 && std::find(g_md5.begin(), g_md5.end(), md5.result().toHex()) != g_md5.end())
            ++found;
    }
    return found == kFiles;
}

std::unique_ptr<LogDownloaderWithCfg> PreparedDownloader()
{
    auto d = std::make_unique<LogDownloaderWithCfg>(MODULE_ID(0, 0), FtpKey{"127.0.0.2", g_port, kUser, g_password}, 0xA0,
                                                    Local() + "/", g_attribute->sender, g_attribute->cmd_io);
    bool listed = false, informed = false;
    d->GetLogList([&](bool done, int progress, const QJsonObject &, std::vector<DeviceLogInfo>, std::vector<DeviceLogInfo>) {
        if (done || progress < 0)
            listed = true;
    });
    Spin([&] { return listed; });
    d->GetLogInfo({1}, {}, [&](bool done, int progress) {
        if (done || progress < 0)
            informed = true;
    });
    Spin([&] { return informed; });
    return d;
}

// A pack of the served files, kept from a download round for the reference deflate.
QString ReferencePack()
{
    return Local() + "/reference.BAK";
}

void BM_DownloadIntoPack(benchmark::State &state)
{
    for (auto _ : state) {
        auto downloader = PreparedDownloader();
        const QString pack = Local() + "/bench.BAK";
        QFile::remove(pack);
        QElapsedTimer timer;
        timer.start();
        bool finished = false;
        downloader->StartDownload(pack, nullptr, [&](bool) { finished = true; });
        Spin([&] { return finished; });
        const double seconds = timer.nsecsElapsed() / 1e9;
        const bool whole = PackIsWhole(pack);
        if (whole && !QFile::exists(ReferencePack()))
            QFile::rename(pack, ReferencePack());
        QFile::remove(pack);
        downloader.reset();
        QCoreApplication::processEvents();
        if (!whole) {
            ++g_failed["BM_DownloadIntoPack"];
            std::fprintf(stderr, "FAILED download into the pack: it does not hold every file whole\n");
            state.SkipWithError("the pack does not hold every file whole");
        } else {
            state.SetIterationTime(seconds);
        }
    }
    state.SetBytesProcessed(state.iterations() * g_total);
}

void BM_CurlFetch(benchmark::State &state)
{
    const QString config = g_dir->path() + "/curl.conf";
    QFile conf(config);
    conf.open(QIODevice::WriteOnly);
    conf.write(QString("user = \"%1:%2\"\n").arg(kUser, g_password).toUtf8());
    conf.close();
    for (auto _ : state) {
        QStringList args{"-s", "-S", "-K", config, "-P", "127.0.0.1", "-w", "%{time_total}\n"};
        for (int i = 0; i < kFiles; ++i) {
            QFile::remove(QString("%1/curl%2.bin").arg(Local()).arg(i));
            args << "-o" << QString("%1/curl%2.bin").arg(Local()).arg(i)
                 << QString("ftp://127.0.0.2:%1/logs/f%2.bin").arg(g_port).arg(i);
        }
        QElapsedTimer timer;
        timer.start();
        QProcess curl;
        curl.start("curl", args);
        curl.waitForFinished(-1);
        const double seconds = timer.nsecsElapsed() / 1e9;
        bool whole = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
        for (int i = 0; i < kFiles; ++i) {
            QFile f(QString("%1/curl%2.bin").arg(Local()).arg(i));
            whole = whole && f.open(QIODevice::ReadOnly) &&
                    QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex() == g_md5[size_t(i)];
            f.close();
            f.remove();
        }
        double own = 0;
        for (const QByteArray &line : curl.readAllStandardOutput().split('\n'))
            own += line.toDouble();
        if (!whole || own <= 0) {
            ++g_failed["BM_CurlFetch"];
            std::fprintf(stderr, "FAILED curl fetch: %s\n", curl.readAllStandardError().constData());
            state.SkipWithError("curl failed or fetched something else");
        } else {
            state.SetIterationTime(own);
            g_curlProcessSeconds.push_back(seconds);
        }
    }
    state.SetBytesProcessed(state.iterations() * g_total);
}

void BM_WholeExport(benchmark::State &state)
{
    for (auto _ : state) {
        auto exporter = std::make_shared<ZAVFtpDataExporterWithCfg>(g_attribute);
        exporter->SetHost("127.0.0.2");
        exporter->SetPort(g_port);
        exporter->SetUserAndPassword(kUser, g_password);
        const QString save = Local() + "/save";
        QDir(save).removeRecursively();
        QDir().mkpath(save);
        QElapsedTimer timer;
        timer.start();
        QJsonObject answer;
        bool answered = false;
        exporter->ExportAllLog(QJsonObject{{"path", save}}, [&](const QJsonObject &r) {
            answer = r;
            answered = true;
        });
        Spin([&] { return answered; });
        const double seconds = timer.nsecsElapsed() / 1e9;
        const bool ok = answer.value("ERROR").toString() == "success" && QDir(save).entryList({"*.DAT"}).size() == 1;
        exporter.reset();
        QCoreApplication::processEvents();
        if (!ok) {
            ++g_failed["BM_WholeExport"];
            std::fprintf(stderr, "FAILED whole export: %s\n", QJsonDocument(answer).toJson(QJsonDocument::Compact).constData());
            state.SkipWithError("the export failed");
        } else {
            state.SetIterationTime(seconds);
        }
    }
    state.SetBytesProcessed(state.iterations() * g_total);
}

// zlib's deflate at the compressor's level over the kept pack, into a fresh file every round.
void BM_ReferenceDeflate(benchmark::State &state)
{
    const QString script = QStringLiteral(
        "import sys, zlib\n"
        "c = zlib.compressobj(6)\n"
        "with open(sys.argv[1], 'rb') as src, open(sys.argv[2], 'wb') as dst:\n"
        "    while True:\n"
        "        b = src.read(1 << 20)\n"
        "        if not b:\n"
        "            break\n"
        "        dst.write(c.compress(b))\n"
        "    dst.write(c.flush())\n");
    const QString out = Local() + "/reference.deflate";
    for (auto _ : state) {
        QFile::remove(out);
        if (!QFile::exists(ReferencePack())) {
            state.SkipWithError("no pack kept from a download round");
            break;
        }
        QElapsedTimer timer;
        timer.start();
        QProcess python;
        python.start(ZAV_BENCH_PYTHON, {"-c", script, ReferencePack(), out});
        python.waitForFinished(-1);
        const double seconds = timer.nsecsElapsed() / 1e9;
        const bool ok = python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0 && QFileInfo(out).size() > 0;
        QFile::remove(out);
        if (!ok) {
            ++g_failed["BM_ReferenceDeflate"];
            state.SkipWithError("the reference deflate failed");
        } else {
            state.SetIterationTime(seconds);
        }
    }
    state.SetBytesProcessed(state.iterations() * g_total);
}

double LoadAverage()
{
    QFile file("/proc/loadavg");
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    g_password = QString::number(QRandomGenerator::global()->generate64(), 16);
    QTemporaryDir dir;
    g_dir = &dir;
    const qint64 mib = qEnvironmentVariableIsSet("ZAV_BENCH_LOG_MIB") ? qgetenv("ZAV_BENCH_LOG_MIB").toLongLong() : 16;
    const int rounds = qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") : 5;
    if (!MakeTree(mib) || !StartServer()) {
        std::fprintf(stderr, "the FTP log server did not start\n");
        return 1;
    }
    PacedSimulator sim;
    if (!sim.Start("general", 0, 0.0)) {
        std::fprintf(stderr, "the device simulator did not start\n");
        return 1;
    }
    sim.Command({{"cmd", "general"}, {"module", QJsonArray{0, 0}}, {"log_config_path", "/cfg"}});
    g_sim = &sim;
    g_attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    g_attribute->sender = MODULE_ID(10, 1);
    g_attribute->cmd_io = std::make_shared<ZAVCmdIo>();
    if (!g_attribute->cmd_io->Open(sim.pty, 115200)) {
        std::fprintf(stderr, "the link to the simulator did not open\n");
        return 1;
    }
    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("BM_DownloadIntoPack", BM_DownloadIntoPack)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlFetch", BM_CurlFetch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    for (int i = 0; i < std::max(1, rounds / 2); ++i) {
        benchmark::RegisterBenchmark("BM_WholeExport", BM_WholeExport)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ReferenceDeflate", BM_ReferenceDeflate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    const double loadBefore = LoadAverage();
    const double md5Before = Md5RateMiBps();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double md5After = Md5RateMiBps();
    const double loadAfter = LoadAverage();
    const auto ours = reporter.seconds["BM_DownloadIntoPack"];
    const auto curl = reporter.seconds["BM_CurlFetch"];
    const auto whole = reporter.seconds["BM_WholeExport"];
    const auto deflate = reporter.seconds["BM_ReferenceDeflate"];
    const double unit = 1024.0 * 1024.0;
    const double total = double(g_total) / unit;
    std::printf("%lld MiB in %d files; load average %.1f before, %.1f after\n", static_cast<long long>(g_total / (1024 * 1024)),
                kFiles, loadBefore, loadAfter);
    for (const auto &failed : g_failed)
        std::printf("failed rounds of %s: %d (left out of the figures)\n", failed.first.c_str(), failed.second);
    const auto line = [](const char *what, const std::vector<double> &s, double mib) {
        if (!s.empty())
            std::printf("%s: median %.3f s (min %.3f, max %.3f) over %zu rounds, %.0f MiB/s\n", what, Median(s),
                        *std::min_element(s.begin(), s.end()), *std::max_element(s.begin(), s.end()), s.size(),
                        mib / Median(s));
    };
    line("download into the pack", ours, total);
    line("curl fetch (its own clock: the sum of its time_total)", curl, total);
    line("curl fetch (its process, start to exit)", g_curlProcessSeconds, total);
    std::printf("MD5 on one core (openssl speed -evp md5, 16 KiB blocks): %.0f MiB/s before, %.0f MiB/s after\n",
                md5Before, md5After);
    line("whole export", whole, total);
    line("reference deflate of the pack (process)", deflate, total);
    if (!ours.empty() && !curl.empty()) {
        const double oursRate = total / Median(ours);
        const double curlRate = total / Median(curl);
        std::printf("download into the pack throughput / curl throughput: %.2f (medians)\n", oursRate / curlRate);
        const double md5 = std::min(md5Before, md5After);
        if (md5 > 0) {
            const double limit = std::min(curlRate, md5);
            std::printf("download into the pack: %.0f MiB/s against the lower of curl's %.0f MiB/s and MD5's %.0f MiB/s: "
                        "%.2f (goal at least 0.9)\n",
                        oursRate, curlRate, md5, oursRate / limit);
        }
    }
    if (!whole.empty() && !curl.empty() && !deflate.empty())
        std::printf("whole export / (curl fetch + reference deflate): %.2f (medians; goal at most 1.2)\n",
                    Median(whole) / (Median(curl) + Median(deflate)));
    g_attribute->cmd_io->Close();
    g_attribute.reset();
    g_server->kill();
    g_server->waitForFinished(5000);
    delete g_server;
    int failures = 0;
    for (const auto &failed : g_failed)
        failures += failed.second;
    return failures == 0 ? 0 : 1;
}
