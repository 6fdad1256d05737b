// A listing of 100,000 lines (every tenth repeating the one before it, so 90,000 entries) from the
// tests' local FTP server, taken through ZAVFtpFileGetter as a folder listing and as a tree walk,
// against the curl command-line tool listing the same folder from the same server in the same
// run. Prints the median time of each and the ratios to curl's. A run whose entry count is wrong
// is reported and kept out of the figures.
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
#include <functional>
#include <map>
#include <vector>

namespace {

constexpr int kLines = 100000;
constexpr size_t kEntries = kLines - kLines / 10;
const char *const kUser = "bench";

QTemporaryDir *g_dir = nullptr;
QProcess *g_server = nullptr;
int g_port = 0;
QString g_password;

QString Folder()
{
    return QStringLiteral("/big%1/").arg(kLines);
}

bool StartServer()
{
    g_dir = new QTemporaryDir();
    QDir().mkpath(g_dir->path() + "/root" + Folder());
    g_password = QString::number(QRandomGenerator::global()->generate64(), 16);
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

bool Connect(ZAVFtpFileGetter &getter)
{
    getter.SetHost("127.0.0.1");
    getter.SetPort(g_port);
    getter.SetUserAndPassword(kUser, g_password);
    bool connected = false, answered = false;
    getter.ConnectFtp([&](bool ok, QJsonObject) { connected = ok; answered = true; });
    Spin([&] { return answered; });
    return connected;
}

void BM_GetterList(benchmark::State &state)
{
    ZAVFtpFileGetter getter;
    if (!Connect(getter)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        ZAVFtpFileGetter::FileList list;
        bool ended = false, ok = false;
        getter.ListPath(Folder(), list, [&](bool result, QJsonObject) { ended = true; ok = result; });
        Spin([&] { return ended; });
        if (!ok || !list || list->size() != kEntries)
            state.SkipWithError("wrong listing");
    }
}

void BM_GetterWalk(benchmark::State &state)
{
    ZAVFtpFileGetter getter;
    if (!Connect(getter)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        tagFTP_FILE_INFO folder;
        folder.name = Folder();
        bool ended = false;
        getter.GetPathInfoRecurring(folder, nullptr, [&](bool, QJsonObject) { ended = true; });
        Spin([&] { return ended; });
        if (!folder.children || folder.children->size() != kEntries)
            state.SkipWithError("wrong walk");
    }
}

void BM_CurlList(benchmark::State &state)
{
    // The account goes to curl in a config file, not on its command line.
    const QString config = g_dir->path() + "/curl.conf";
    QFile conf(config);
    conf.open(QIODevice::WriteOnly);
    conf.write(QString("user = \"%1:%2\"\n").arg(kUser, g_password).toUtf8());
    conf.close();
    const QString url = QString("ftp://127.0.0.1:%1%2").arg(g_port).arg(Folder());
    const QString out = g_dir->path() + "/curl.txt";
    for (auto _ : state) {
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-K", config, "-o", out, url});
        curl.waitForFinished(-1);
        QFile listing(out);
        if (curl.exitCode() != 0 || !listing.open(QIODevice::ReadOnly) || listing.readAll().count('\n') != kLines)
            state.SkipWithError("curl failed");
    }
}

// Keeps every repetition's time to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (!run.error_occurred)
                seconds[run.run_name.function_name].push_back(run.GetAdjustedRealTime() / 1000.0);
            else
                ++failed[run.run_name.function_name];
        }
    }
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, int> failed;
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
    // Rounds alternate, so that all three see the same load of a shared machine.
    const int rounds = qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") : 5;
    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("BM_GetterList", BM_GetterList)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_GetterWalk", BM_GetterWalk)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlList", BM_CurlList)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double curl = Median(reporter.seconds["BM_CurlList"]);
    for (const char *name : {"BM_GetterList", "BM_GetterWalk", "BM_CurlList"}) {
        const auto &all = reporter.seconds[name];
        if (all.empty()) {
            std::printf("%s: no good run (%d failed)\n", name, reporter.failed[name]);
            continue;
        }
        std::printf("%s: median %.3f s (min %.3f, max %.3f) over %zu runs, %d failed", name, Median(all),
                    *std::min_element(all.begin(), all.end()), *std::max_element(all.begin(), all.end()), all.size(),
                    reporter.failed[name]);
        if (curl > 0)
            std::printf("; / curl %.1f", Median(all) / curl);
        std::printf("\n");
    }
    g_server->kill();
    g_server->waitForFinished(5000);
    delete g_server;
    delete g_dir;
    return 0;
}
