// A 200 MiB download from a local FTP server (the tests' pyftpdlib server) through
// ZAVFtpFileGetter against the curl command-line tool fetching the same file from the same server
// in the same run. Prints the ratio of the two throughputs (median of the repetitions, with the
// spread).
#include "ZAVFtpFileGetter.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kFileSize = 200LL * 1024 * 1024;
const char *const kUser = "bench";

QTemporaryDir *g_dir = nullptr;
QProcess *g_server = nullptr;
int g_port = 0;
QString g_password;

bool StartServer()
{
    g_dir = new QTemporaryDir();
    QDir().mkpath(g_dir->path() + "/root");
    QDir().mkpath(g_dir->path() + "/local");
    QFile file(g_dir->path() + "/root/big.bin");
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    auto *rng = QRandomGenerator::global();
    for (qint64 done = 0; done < kFileSize; done += block.size()) {
        rng->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        file.write(block);
    }
    file.close();
    g_password = QString::number(rng->generate64(), 16);
    g_server = new QProcess();
    g_server->setProcessChannelMode(QProcess::SeparateChannels);
    g_server->start(ZAV_BENCH_PYTHON, {ZAV_BENCH_FTP_SERVER, "serve", g_dir->path() + "/root", kUser, g_password});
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

void Spin(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void BM_GetterDownload(benchmark::State &state)
{
    ZAVFtpFileGetter getter;
    getter.SetHost("127.0.0.1");
    getter.SetPort(g_port);
    getter.SetUserAndPassword(kUser, g_password);
    bool connected = false, answered = false;
    getter.ConnectFtp([&](bool ok, QJsonObject) { connected = ok; answered = true; });
    Spin([&] { return answered; });
    if (!connected) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        bool ended = false, ok = false;
        getter.DownloadFileToLocal("/big.bin", g_dir->path() + "/local/getter.bin", [&](bool f, qint64 v, QJsonObject) {
            if (f || v < 0) {
                ended = true;
                ok = f;
            }
        });
        Spin([&] { return ended; });
        if (!ok)
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CurlDownload(benchmark::State &state)
{
    // The account goes to curl in a config file, not on its command line.
    const QString config = g_dir->path() + "/curl.conf";
    QFile conf(config);
    conf.open(QIODevice::WriteOnly);
    conf.write(QString("user = \"%1:%2\"\n").arg(kUser, g_password).toUtf8());
    conf.close();
    const QString url = QString("ftp://127.0.0.1:%1/big.bin").arg(g_port);
    for (auto _ : state) {
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-K", config, "-o", g_dir->path() + "/local/curl.bin", url});
        curl.waitForFinished(-1);
        if (curl.exitCode() != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

constexpr int kRounds = 7;

// Keeps every repetition's rate to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates[run.run_name.function_name].push_back(it->second.value);
        }
    }
    std::map<std::string, std::vector<double>> rates;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!StartServer()) {
        std::fprintf(stderr, "the FTP server did not start\n");
        return 1;
    }
    // The two alternate, so that both see the same load of a shared machine.
    for (int i = 0; i < kRounds; ++i) {
        benchmark::RegisterBenchmark("BM_GetterDownload", BM_GetterDownload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlDownload", BM_CurlDownload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto getter = reporter.rates["BM_GetterDownload"];
    auto curl = reporter.rates["BM_CurlDownload"];
    if (!getter.empty() && !curl.empty()) {
        const double mib = 1024.0 * 1024.0;
        std::printf("getter MiB/s median %.0f (min %.0f, max %.0f); curl MiB/s median %.0f (min %.0f, max %.0f)\n",
                    Median(getter) / mib, *std::min_element(getter.begin(), getter.end()) / mib,
                    *std::max_element(getter.begin(), getter.end()) / mib, Median(curl) / mib,
                    *std::min_element(curl.begin(), curl.end()) / mib, *std::max_element(curl.begin(), curl.end()) / mib);
        std::printf("getter throughput / curl throughput: %.2f (median of each)\n", Median(getter) / Median(curl));
    }
    g_server->kill();
    g_server->waitForFinished(5000);
    delete g_server;
    delete g_dir;
    return 0;
}
