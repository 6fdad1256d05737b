// Local payload runs through the upgrade manager's generation 5, each timed from the front end's
// request to its reply:
// - a 20 MiB image by FTP (enter, negotiate, upload to the tests' pyftpdlib server on loopback,
//   start) against the curl command-line tool uploading the same file to the same server in the
//   same run; the ratio of the two throughputs (median of each);
// - a 2 MiB image by the general file transfer (0x2A) to the simulator's receiver on a paced
//   921600-baud line, against the line's own time for the image's bytes (bytes / line rate).
// The payload is the device simulator's general command set on a pseudo-terminal. A failed run,
// or one that leaves other bytes at the far end, is reported and kept out of the figures.
#include "FtpBenchServer.h"
#include "PacedSimulator.h"
#include "RateReporter.h"
#include "SerialIo.h"
#include "TransferTally.h"
#include "ZAVCmdIo.h"
#include "Md5Context.h"
#include "ZAVKeyStore.h"
#include "ZAVPayloadLocalFirmUpgrader.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kFileSize = 20LL * 1024 * 1024;
constexpr qint64 kLineFileSize = 2LL * 1024 * 1024;
constexpr int kBaud = 921600;
// 10 bits a byte on the line.
constexpr double kLineSeconds = kLineFileSize * 10.0 / kBaud;
// Far past every limit of a run that still ends on its own.
constexpr double kGiveUpSeconds = 900;
const MODULE_ID kPayload(4, 1);

FtpBenchServer *g_server = nullptr;
PacedSimulator *g_sim = nullptr;
PacedSimulator *g_lineSim = nullptr;
QString g_image;
QString g_lineImage;
QString g_lineHeld;
int g_failed = 0;
int g_curlFailed = 0;
QByteArray g_imageMd5;
std::vector<double> g_toUploaded;  // ms from the request to the upload's end
std::vector<double> g_afterUpload; // ms from the upload's end to the reply
std::vector<double> g_curlOwnMs;   // curl's own time_total
std::vector<double> g_digestMs;    // the image's MD5 alone, in this process

QByteArray Md5Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    return file.open(QIODevice::ReadOnly) && md5.addData(&file) ? md5.result() : QByteArray();
}

// The image's MD5 alone, as the run reads it: a floor under every payload run by FTP.
void BM_ImageDigest(benchmark::State &state)
{
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        QFile file(g_image);
        Md5Context md5;
        QByteArray chunk(int(ZAVPayloadLocalFirmUpgrader::kDigestChunk), Qt::Uninitialized);
        qint64 n = 0;
        if (file.open(QIODevice::ReadOnly))
            while ((n = file.read(chunk.data(), chunk.size())) > 0)
                md5.Update(reinterpret_cast<const uint8_t *>(chunk.constData()), static_cast<uint32_t>(n));
        if (QByteArray(reinterpret_cast<const char *>(md5.Digest()), 16) != g_imageMd5)
            state.SkipWithError("digest differs");
        else
            g_digestMs.push_back(t.nsecsElapsed() / 1e6);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

bool WriteRandomFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        if (file.write(block.constData(), std::min<qint64>(block.size(), size - done)) < 0)
            return false;
    }
    return true;
}

// The payload of the general-file-transfer runs: its general command set offers only that method,
// and its receiver keeps what arrives.
bool PrepareLine()
{
    g_lineImage = g_server->Local() + "/payload_V01.00.0002.bin";
    g_lineHeld = g_server->Local() + "/held.bin";
    if (!WriteRandomFile(g_lineImage, kLineFileSize))
        return false;
    g_lineSim = new PacedSimulator();
    if (!g_lineSim->Start("general,ftreceiver", kBaud, 0.0))
        return false;
    const QJsonArray module({int(kPayload.type), int(kPayload.index)});
    g_lineSim->Command({{"cmd", "general"}, {"module", module},
                        {"register_replies", QJsonObject{{"83", QJsonArray({"000200"})},
                                                         {"84", QJsonArray({"00"})},
                                                         {"85", QJsonArray({"00"})}}}});
    return !g_lineSim->Command({{"cmd", "ftreceiver"}, {"module", module}, {"save_to", g_lineHeld}}).isEmpty();
}

bool Prepare()
{
    g_server = new FtpBenchServer();
    g_image = g_server->Local() + "/payload_V01.00.0001.bin";
    if (!WriteRandomFile(g_image, kFileSize))
        return false;
    g_imageMd5 = Md5Of(g_image);
    if (!g_server->Start() || !PrepareLine())
        return false;
    g_sim = new PacedSimulator();
    if (!g_sim->Start("general", kBaud, 0.0))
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
    if (!io->Open(g_sim->pty, kBaud)) {
        state.SkipWithError("no link");
        return;
    }
    tagDEVICE_ATTRIBUTE attribute;
    attribute.cmd_io = io;
    attribute.module = MODULE_ID(3, 6);
    ZAVKeyStore::SetOverride("payload_ftp_host", "127.0.0.1");
    ZAVKeyStore::SetOverride("payload_ftp_port", QByteArray::number(g_server->Port()));
    ZAVUpgradeMgr mgr(attribute);
    mgr.SetUpgradeType(UpgradeGeneration::LocalPayload);
    auto upgrader = mgr.CurrentUpgrader().As<ZAVPayloadLocalFirmUpgrader>();
    upgrader->SetFtpUserInfo(g_server->User(), g_server->Password());
    upgrader->SetReachProbe([](const QString &, std::function<void(bool)> done) { done(true); });
    // Where the run's time goes: until the upload has ended (the device dialogue before it, the
    // connection and the upload; the digest is read beside them), and from there to the reply
    // (what is left of the digest, the start request and the end of the run).
    QElapsedTimer clock;
    qint64 uploadedNs = -1;
    QObject::connect(&mgr, &ZAVUpgradeMgr::PushData, [&](const QJsonObject &e) {
        const QJsonObject v = e.value("VALUE").toObject();
        if (uploadedNs < 0 && v.value("step").toInt() == 1 && v.value("progress").toInt() == 100)
            uploadedNs = clock.nsecsElapsed();
    });
    const QString put = g_server->Root() + "/payload_V01.00.0001.bin";
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(put);
        bool ended = false;
        bool ok = false;
        uploadedNs = -1;
        state.ResumeTiming();
        clock.start();
        mgr.UpgradeFirmPack(kPayload, {{"path", g_image}, {"version", "1"}}, [&](const QJsonObject &r) {
            ended = true;
            ok = r.value("ERROR").toString() == "success";
            if (!ok)
                std::fprintf(stderr, "payload run: %s\n", qPrintable(r.value("ERROR_MESSAGE").toString()));
        });
        FtpBenchServer::Spin([&] { return ended; });
        const qint64 endNs = clock.nsecsElapsed();
        state.PauseTiming();
        if (!ok || Md5Of(put) != g_imageMd5) {
            ++g_failed;
            state.SkipWithError("payload run failed or left other bytes");
        } else {
            g_toUploaded.push_back(uploadedNs / 1e6);
            g_afterUpload.push_back((endNs - uploadedNs) / 1e6);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    io->Close();
}

void BM_CurlUpload(benchmark::State &state)
{
    const QString config = g_server->CurlConfig();
    const QString url = g_server->Url("/curl.bin");
    const QString put = g_server->Root() + "/curl.bin";
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(put);
        state.ResumeTiming();
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-w", "%{time_total}", "-K", config, "-T", g_image, url});
        curl.waitForFinished(-1);
        state.PauseTiming();
        // A failed or wrong upload is reported and stays out of the figures, as ours does.
        if (curl.exitCode() != 0 || Md5Of(put) != g_imageMd5) {
            ++g_curlFailed;
            state.SkipWithError("curl failed");
        } else {
            const QByteArray own = curl.readAllStandardOutput();
            std::printf("curl's own time_total: %s s\n", own.constData());
            g_curlOwnMs.push_back(own.toDouble() * 1000);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_PayloadRunByFileTransfer(benchmark::State &state)
{
    auto io = std::make_shared<ZAVCmdIo>();
    if (!io->Open(g_lineSim->pty, kBaud)) {
        state.SkipWithError("no link");
        return;
    }
    QFile image(g_lineImage);
    const QByteArray content = image.open(QIODevice::ReadOnly) ? image.readAll() : QByteArray();
    tagDEVICE_ATTRIBUTE attribute;
    attribute.cmd_io = io;
    attribute.module = MODULE_ID(3, 6);
    ZAVUpgradeMgr mgr(attribute);
    mgr.SetUpgradeType(UpgradeGeneration::LocalPayload);
    TransferTally &tally = Tallies()["PayloadRunByFileTransfer2MiB"];
    int n = 0;
    for (auto _ : state) {
        QFile::remove(g_lineHeld);
        bool ended = false;
        bool ok = false;
        QString why;
        QElapsedTimer t;
        t.start();
        mgr.UpgradeFirmPack(kPayload, {{"path", g_lineImage}, {"version", "2"}}, [&](const QJsonObject &r) {
            ended = true;
            ok = r.value("ERROR").toString() == "success";
            why = r.value("ERROR_MESSAGE").toString();
        });
        // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
        // would spin, taking a processor from the peers and the transport.
        QTimer wake;
        wake.start(50);
        while (!ended && t.nsecsElapsed() / 1e9 < kGiveUpSeconds)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double s = t.nsecsElapsed() / 1e9;
        QFile held(g_lineHeld);
        const bool identical = held.open(QIODevice::ReadOnly) && held.readAll() == content;
        tally.Add("PayloadRunByFileTransfer2MiB #" + std::to_string(++n), s, ended, ok, identical, why.toStdString());
        std::fprintf(stderr, "payload run by file transfer #%d: %.2f s %s\n", n, s, ok && identical ? "ok" : "FAILED");
        if (!ended || !ok || !identical)
            state.SkipWithError("payload run by file transfer failed");
    }
    io->Close();
    tally.Report(state, kLineSeconds);
    state.SetBytesProcessed(state.iterations() * kLineFileSize);
}

constexpr int kRounds = 5;
constexpr int kLineRounds = 3;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    if (!Prepare()) {
        std::fprintf(stderr, "the FTP server or the simulator did not start\n");
        return 1;
    }
    for (int i = 0; i < kRounds; ++i) {
        benchmark::RegisterBenchmark("BM_PayloadRunByFtp", BM_PayloadRunByFtp)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlUpload", BM_CurlUpload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ImageDigest", BM_ImageDigest)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_PayloadRunByFileTransfer", BM_PayloadRunByFileTransfer)
        ->UseRealTime()
        ->Iterations(kLineRounds)
        ->Unit(benchmark::kSecond);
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
    if (!g_toUploaded.empty() && !g_curlOwnMs.empty()) {
        const double run = Median(g_toUploaded) + Median(g_afterUpload);
        std::printf("payload run, medians: %.1f ms to the upload's end, %.1f ms from there to the reply\n",
                    Median(g_toUploaded), Median(g_afterUpload));
        std::printf("curl upload, medians: %.1f ms of its own time_total, %.1f ms as a process\n", Median(g_curlOwnMs),
                    kFileSize / Median(curl) * 1000);
        std::printf("the image's MD5 alone: median %.1f ms\n", Median(g_digestMs));
        std::printf("curl's own time_total / payload run time: %.2f (medians)\n", Median(g_curlOwnMs) / run);
    }
    std::printf("line time for the 2 MiB image's bytes at %d baud: %.2f s\n", kBaud, kLineSeconds);
    const int status = SummariseTallies([](const std::string &) { return kLineSeconds; });
    delete g_sim;
    delete g_lineSim;
    delete g_server;
    return status;
}
