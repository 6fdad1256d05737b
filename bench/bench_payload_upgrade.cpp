// A 20 MiB payload image installed by one local payload run by FTP (enter, negotiate, upload to
// the tests' pyftpdlib server on loopback, start) against the curl command-line tool uploading the
// same file to the same server in the same run. The payload is the device simulator's general
// command set on a pseudo-terminal. Prints the ratio of the two throughputs (median of each); a
// failed run is reported and kept out of the figures.
#include "FtpBenchServer.h"
#include "RateReporter.h"
#include "PacedSimulator.h"
#include "ZAVCmdIo.h"
#include "ZAVKeyStore.h"
#include "ZAVPayloadLocalFirmUpgrader.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kFileSize = 20LL * 1024 * 1024;
const MODULE_ID kPayload(4, 1);

FtpBenchServer *g_server = nullptr;
PacedSimulator *g_sim = nullptr;
QString g_image;
int g_failed = 0;
int g_curlFailed = 0;

bool Prepare()
{
    g_server = new FtpBenchServer();
    g_image = g_server->Local() + "/payload_V01.00.0001.bin";
    QFile file(g_image);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 done = 0; done < kFileSize; done += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        file.write(block);
    }
    file.close();
    if (!g_server->Start())
        return false;
    g_sim = new PacedSimulator();
    if (!g_sim->Start("general", 921600, 0.0))
        return false;
    QByteArray negotiation(70, '\0');
    negotiation.replace(6, 8, QByteArray("/upgrade"));
    g_sim->Command({{"cmd", "general"}, {"module", QJsonArray({int(kPayload.type), int(kPayload.index)})},
                    {"register_replies", QJsonObject{{"83", QJsonArray({"000100"})},
                                                     {"84", QJsonArray({"00" + QString::fromLatin1(negotiation.toHex())})},
                                                     {"85", QJsonArray({"00"})}}}});
    return true;
}

void BM_PayloadRunByFtp(benchmark::State &state)
{
    auto io = std::make_shared<ZAVCmdIo>();
    if (!io->Open(g_sim->pty, 921600)) {
        state.SkipWithError("no link");
        return;
    }
    tagDEVICE_ATTRIBUTE attribute;
    attribute.cmd_io = io;
    attribute.module = MODULE_ID(3, 6);
    ZAVKeyStore::SetOverride("payload_ftp_host", "127.0.0.1");
    ZAVKeyStore::SetOverride("payload_ftp_port", QByteArray::number(g_server->Port()));
    ZAVUpgradeMgr mgr(attribute);
    mgr.SetUpgradeType(5, 0);
    auto upgrader = std::dynamic_pointer_cast<ZAVPayloadLocalFirmUpgrader>(mgr.CurrentUpgrader());
    upgrader->SetFtpUserInfo(g_server->User(), g_server->Password());
    upgrader->SetReachProbe([](const QString &, std::function<void(bool)> done) { done(true); });
    for (auto _ : state) {
        QFile::remove(g_server->Root() + "/payload_V01.00.0001.bin");
        bool ended = false;
        bool ok = false;
        mgr.UpgradeFirmPack(kPayload, {{"path", g_image}, {"version", "1"}}, [&](const QJsonObject &r) {
            ended = true;
            ok = r.value("ERROR").toString() == "success";
            if (!ok)
                std::fprintf(stderr, "payload run: %s\n", qPrintable(r.value("ERROR_MESSAGE").toString()));
        });
        FtpBenchServer::Spin([&] { return ended; });
        if (!ok || QFile(g_server->Root() + "/payload_V01.00.0001.bin").size() != kFileSize) {
            ++g_failed;
            state.SkipWithError("payload run failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    io->Close();
}

void BM_CurlUpload(benchmark::State &state)
{
    const QString config = g_server->CurlConfig();
    const QString url = g_server->Url("/curl.bin");
    for (auto _ : state) {
        QFile::remove(g_server->Root() + "/curl.bin");
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-w", "%{time_total}", "-K", config, "-T", g_image, url});
        curl.waitForFinished(-1);
        // A failed or short upload is reported and stays out of the figures, as ours does.
        if (curl.exitCode() != 0 || QFile(g_server->Root() + "/curl.bin").size() != kFileSize) {
            ++g_curlFailed;
            state.SkipWithError("curl failed");
        } else {
            std::printf("curl's own time_total: %s s\n", curl.readAllStandardOutput().constData());
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

constexpr int kRounds = 5;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!Prepare()) {
        std::fprintf(stderr, "the FTP server or the simulator did not start\n");
        return 1;
    }
    for (int i = 0; i < kRounds; ++i) {
        benchmark::RegisterBenchmark("BM_PayloadRunByFtp", BM_PayloadRunByFtp)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlUpload", BM_CurlUpload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.rates["BM_PayloadRunByFtp"];
    const auto curl = reporter.rates["BM_CurlUpload"];
    std::printf("failed payload runs: %d; failed curl uploads: %d\n", g_failed, g_curlFailed);
    if (!ours.empty() && !curl.empty()) {
        const double mib = 1024.0 * 1024.0;
        std::printf("payload run MiB/s median %.1f; curl upload MiB/s median %.1f\n", Median(ours) / mib, Median(curl) / mib);
        std::printf("payload run throughput / curl throughput: %.2f (median of each)\n", Median(ours) / Median(curl));
    }
    delete g_sim;
    delete g_server;
    return 0;
}
