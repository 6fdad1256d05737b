// Register-protocol upgrades from a local package, the connected device being the device
// simulator's register module on a paced 921600-baud pseudo-terminal, each run timed from the
// request to the device's acceptance of the start (the run then only waits for its status pushes
// and is cancelled):
// - a 50 MiB firmware by FTP to the tests' pyftpdlib server on loopback, against the curl
//   command-line tool uploading the same file to the same server in the same run; the ratio of
//   the two throughputs (median of each), for the whole run and for its part after the unpacking;
//   the upload alone, our FTP getter putting the firmware against curl putting it (both from the
//   login to the end of the put, into a fresh file, each timed inside the process doing it: ours
//   by this one, curl by its own time_total, its process time printed beside); and the whole run
//   against one shell process
//   that does what the run does with the standard tools: GNU tar extracting the same files from a
//   tar of the package, md5sum hashing them and curl putting them;
// - a 2 MiB firmware by the general file transfer (0x2A) to the simulator's receiver, against the
//   line's own time for the bytes sent (cfg and firmware), lossless and with 20% of the frames
//   lost each way (seeded).
// A run that fails, or leaves other bytes at the far end, is reported and kept out of the figures.
#include "FtpBenchServer.h"
#include "PacedSimulator.h"
#include "RateReporter.h"
#include "SerialIo.h"
#include "TransferTally.h"
#include "UpgradeTestKeys.h"
#include "ZAVCmdIo.h"
#include "ZAVFirmRegisterTransfer.h"
#include "ZAVFirmRegisterUpgrader.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kFtpSize = 50LL * 1024 * 1024;
constexpr qint64 kLineSize = 2LL * 1024 * 1024;
constexpr int kBaud = 921600;
constexpr double kGiveUpSeconds = 900;
const MODULE_ID kHost(10, 1);
const MODULE_ID kMain(1, 0);
const char *const kVersion = "01.02.0300";
const char *const kCfgName = "pkg_all_v01.02.0300_rel.pro.cfg.sig";

FtpBenchServer *g_server = nullptr;
QString g_ftpFirmware;
QString g_ftpPackage;
QByteArray g_ftpCfg;
QString g_linePackage;
QByteArray g_lineFirmware;
QByteArray g_lineCfg;
QByteArray g_ftpMd5;
int g_failed = 0;
int g_curlFailed = 0;
std::vector<double> g_unpackMs;    // request to the run's start (the package unpacked)
std::vector<double> g_afterUnpack; // from there to the accepted start
std::vector<double> g_curlProcessMs;
std::vector<double> g_digestMs;
std::vector<double> g_getterPutMs;
std::vector<double> g_peerRunMs;
int g_getterFailed = 0;
int g_peerFailed = 0;
QString g_ftpTar;
QString g_peerOut;

QByteArray Md5Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    return file.open(QIODevice::ReadOnly) && md5.addData(&file) ? md5.result() : QByteArray();
}

QByteArray RandomBytes(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The signed cfg of one module, with the tests' signing key.
QByteArray SignedCfg(const QByteArray &module)
{
    const QJsonArray list{QJsonObject{{"attrs", QJsonObject{{"id", "1100"},
                                                            {"version", "01.00.00.05"},
                                                            {"size", QString::number(module.size())},
                                                            {"md5", QString::fromLatin1(QCryptographicHash::hash(module, QCryptographicHash::Md5).toHex())}}},
                                      {"text", "app.bin"}}};
    const QJsonObject description{{"release", QJsonObject{{"version", kVersion}}}, {"modules", list}};
    return upgradetest::MakeImage(
        {upgradetest::Keys().set1Prak, "PRAK", "", {upgradetest::MakeConfig(QJsonDocument(description).toJson(QJsonDocument::Compact))}, {}});
}

// A package as the user has one: Python's zipfile over the cfg and the firmware.
bool MakePackage(const QString &out, const QString &cfg, const QString &firmware)
{
    QProcess python;
    python.start(ZAV_BENCH_PYTHON, {ZAV_BENCH_MAKE_PACKAGE, "--out", out, "--file", QString(kCfgName) + "=" + cfg,
                                    "--file", "app.bin=" + firmware});
    return python.waitForFinished(-1) && python.exitCode() == 0;
}

QString Hex(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex());
}

// The connected device's register pushes (0x81, then 0x82 as the main device).
void RegisterMain(PacedSimulator &sim)
{
    QByteArray record(64, '\0');
    record.replace(0, 7, "ac_main");
    QByteArray main = record;
    main[40] = char(kMain.index);
    main[41] = char(kMain.type);
    main[44] = 0x04;
    int seq = 200;
    for (const auto &push : {std::make_pair(0x81, record), std::make_pair(0x82, main)}) {
        sim.Command({{"cmd", "send"},
                     {"frame", QJsonObject{{"version", 1}, {"sender", QJsonArray{int(kMain.type), int(kMain.index)}},
                                           {"receiver", QJsonArray{int(kHost.type), int(kHost.index)}},
                                           {"seq", seq++}, {"cmd_set", 0}, {"cmd_id", push.first}, {"ack", false},
                                           {"ack_type", 2}, {"payload", Hex(push.second)}}},
                     {"fault", ""},
                     {"delay_ms", 0}});
    }
}

void Spin(const std::function<bool()> &done, double limitSeconds)
{
    QElapsedTimer t;
    t.start();
    // The loop sleeps between events, as the service's own loop does (a timer wakes it for the
    // limit): processEvents with a time limit drops WaitForMoreEvents and would spin, taking a
    // processor from the device simulator and the transport.
    QTimer wake;
    wake.start(20);
    while (!done() && t.nsecsElapsed() / 1e9 < limitSeconds)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// One device behind a paced line, its upgrade manager of the register generation, and the runs
// of a package on it.
struct Rig
{
    PacedSimulator sim;
    std::shared_ptr<ZAVCmdIo> io = std::make_shared<ZAVCmdIo>();
    tagDEVICE_ATTRIBUTE attribute;
    std::unique_ptr<ZAVUpgradeMgr> mgr;
    std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader;
    std::shared_ptr<ZAVFirmRegisterTransfer> transfer;

    bool Start(const QString &handlers, double loss, const QJsonObject &facts)
    {
        if (!sim.Start(handlers, kBaud, loss) || !io->Open(sim.pty, kBaud))
            return false;
        QJsonObject device = facts;
        device.insert("cmd", "register");
        device.insert("module", QJsonArray{int(kMain.type), int(kMain.index)});
        if (sim.Command(device).isEmpty())
            return false;
        attribute.cmd_io = io;
        attribute.sender = kHost;
        attribute.module = kMain;
        attribute.device_name = "prodx";
        attribute.product_type = "Uav";
        mgr = std::make_unique<ZAVUpgradeMgr>(attribute);
        mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
        upgrader = mgr->CurrentUpgrader().As<ZAVFirmRegisterUpgrader>();
        if (!upgrader)
            return false;
        transfer = std::make_shared<ZAVFirmRegisterTransfer>(*upgrader);
        transfer->SetReachProbe([](const QString &, std::function<void(bool)> done) {
            QTimer::singleShot(0, [done] { done(true); });
        });
        upgrader->SetTransfer(transfer);
        return true;
    }
    // The device registers (again: its heartbeat would lapse between runs otherwise).
    bool Register()
    {
        for (int tries = 0; tries < 20; ++tries) {
            RegisterMain(sim);
            Spin([&] { return upgrader->IsMainDeviceRegistered(); }, 2);
            if (upgrader->IsMainDeviceRegistered())
                return true;
        }
        return false;
    }
    // One run of the package up to the device's acceptance of the start; false when it ended
    // before (why says how). unpackedMs: when the package was unpacked and the run began.
    bool Run(const QString &package, QString &why, double &unpackedMs, double &seconds)
    {
        auto ended = std::make_shared<bool>(false);
        auto reply = std::make_shared<QString>();
        bool started = false;
        QElapsedTimer clock;
        unpackedMs = -1;
        // The device keeps registering during the run, as devices do every few seconds.
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, [this] { RegisterMain(sim); });
        heartbeat.start(3000);
        // Where the time goes: the unpacking, the dialogue up to the first byte sent, the
        // transfer, and the start after it.
        double firstByteMs = -1;
        double sentMs = -1;
        const QMetaObject::Connection events = QObject::connect(mgr.get(), &ZAVUpgradeMgr::PushData, [&](const QJsonObject &e) {
            const QString name = e.value("EVENT").toString();
            const int progress = e.value("VALUE").toObject().value("progress").toInt();
            if (unpackedMs < 0 && name == "push_cmd_received")
                unpackedMs = clock.nsecsElapsed() / 1e6;
            if (name == "push_transfer_progress" && progress > 0 && firstByteMs < 0)
                firstByteMs = clock.nsecsElapsed() / 1e6;
            if (name == "push_transfer_progress" && progress == 100 && sentMs < 0)
                sentMs = clock.nsecsElapsed() / 1e6;
        });
        clock.start();
        upgrader->UpgradeFirmPackFromLocalFile(kMain, package, false, [ended, reply](const QJsonObject &r) {
            *ended = true;
            *reply = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
        });
        Spin([&] { return *ended || (started = upgrader->WaitPushRunning()); }, kGiveUpSeconds);
        seconds = clock.nsecsElapsed() / 1e9;
        std::fprintf(stderr, "run: unpacked %.0f ms, first byte sent %.0f ms, all sent %.0f ms, start accepted %.0f ms\n",
                     unpackedMs, firstByteMs, sentMs, seconds * 1000);
        heartbeat.stop();
        QObject::disconnect(events);
        const bool accepted = started && !*ended;
        why = *ended ? *reply : started ? QString() : QStringLiteral("no start within the limit");
        if (!*ended)
            upgrader->CancelRun();
        return accepted;
    }
};

Rig *g_ftpRig = nullptr;
Rig *g_lineRig = nullptr;
Rig *g_lossRig = nullptr;
QString g_lineHeld;
QString g_lossHeld;

void BM_RegisterRunByFtp(benchmark::State &state)
{
    // The cfg goes up under the device kind the register record names.
    const QString cfgPut = g_server->Root() + "/ac.cfg.sig";
    const QString put = g_server->Root() + "/app.bin";
    for (auto _ : state) {
        // Manual time: what happens around the run is not counted.
        QFile::remove(put);
        QFile::remove(cfgPut);
        const bool registered = g_ftpRig->Register();
        QString why;
        double unpacked = -1;
        double seconds = 0;
        const bool ok = registered && g_ftpRig->Run(g_ftpPackage, why, unpacked, seconds);
        QFile cfg(cfgPut);
        const bool identical = Md5Of(put) == g_ftpMd5 && cfg.open(QIODevice::ReadOnly) && cfg.readAll() == g_ftpCfg;
        if (!ok || !identical) {
            ++g_failed;
            std::fprintf(stderr, "register run by FTP failed (%s): %s; the server holds %s\n", ok ? "other bytes" : "no start",
                         qPrintable(registered ? why : "not registered"),
                         qPrintable(QDir(g_server->Root()).entryList(QDir::Files).join(' ')));
            state.SkipWithError("register run by FTP failed or left other bytes");
        } else {
            state.SetIterationTime(seconds);
            g_unpackMs.push_back(unpacked);
            g_afterUnpack.push_back(seconds * 1000 - unpacked);
        }
    }
    state.SetBytesProcessed(state.iterations() * kFtpSize);
}

// The firmware's MD5 alone, as the run reads it before the put: a floor under every run (the file
// is checked against its cfg before it is sent; curl sends unchecked).
void BM_FirmwareDigest(benchmark::State &state)
{
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const QByteArray md5 = Md5Of(g_ftpFirmware);
        const double seconds = t.nsecsElapsed() / 1e9;
        if (md5 != g_ftpMd5) {
            state.SkipWithError("digest differs");
        } else {
            state.SetIterationTime(seconds);
            g_digestMs.push_back(seconds * 1000);
        }
    }
    state.SetBytesProcessed(state.iterations() * kFtpSize);
}

void BM_CurlUpload(benchmark::State &state)
{
    const QString config = g_server->CurlConfig();
    const QString url = g_server->Url("/curl.bin");
    const QString put = g_server->Root() + "/curl.bin";
    for (auto _ : state) {
        QFile::remove(put);
        QElapsedTimer t;
        t.start();
        QProcess curl;
        curl.start("curl", {"-s", "-S", "-w", "%{time_total}", "-K", config, "-T", g_ftpFirmware, url});
        curl.waitForFinished(-1);
        const double seconds = t.nsecsElapsed() / 1e9;
        // A failed or wrong upload is reported and stays out of the figures, as ours is.
        const QByteArray own = curl.readAllStandardOutput();
        if (curl.exitCode() != 0 || Md5Of(put) != g_ftpMd5 || own.toDouble() <= 0) {
            ++g_curlFailed;
            state.SkipWithError("curl failed");
        } else {
            // curl's own clock, from its login to the end of the put, as ours is timed.
            state.SetIterationTime(own.toDouble());
            std::printf("curl's own time_total: %s s; its process %.3f s\n", own.constData(), seconds);
            g_curlProcessMs.push_back(seconds * 1000);
        }
    }
    state.SetBytesProcessed(state.iterations() * kFtpSize);
}

// Our getter putting the firmware as the run does, timed as curl times itself: the login and the
// put, to the server's answer that the file is whole (the goodbye after it is not counted).
void BM_GetterPut(benchmark::State &state)
{
    const QString put = g_server->Root() + "/getter.bin";
    for (auto _ : state) {
        QFile::remove(put);
        QFile source(g_ftpFirmware);
        QElapsedTimer t;
        t.start();
        bool ok = false;
        double seconds = 0;
        {
            ZAVFtpFileGetter getter;
            if (source.open(QIODevice::ReadOnly) && g_server->Connect(getter)) {
                bool ended = false;
                getter.PutFile(&source, "getter.bin", [&](bool finished, int value, QJsonObject) {
                    if (finished || value == -1) {
                        ended = true;
                        ok = finished;
                    }
                });
                FtpBenchServer::Spin([&] { return ended; });
            }
            seconds = t.nsecsElapsed() / 1e9;
            bool closed = false;
            getter.CloseFtp([&] { closed = true; });
            FtpBenchServer::Spin([&] { return closed; });
        }
        if (!ok || Md5Of(put) != g_ftpMd5) {
            ++g_getterFailed;
            std::fprintf(stderr, "getter put FAILED (%s)\n", ok ? "other bytes" : "no upload");
            state.SkipWithError("getter put failed or left other bytes");
        } else {
            state.SetIterationTime(seconds);
            g_getterPutMs.push_back(seconds * 1000);
        }
    }
    state.SetBytesProcessed(state.iterations() * kFtpSize);
}

// The standard tools doing the run's work on the same files, as one process timed from its start
// to its exit: tar extracts, md5sum hashes both files, curl puts both over one connection. curl
// 7.88 can wait a second of its own poll before the data connection of a passive transfer on a
// reused connection, so it puts in active mode (the server connects for the data), where it does
// not.
void BM_PeerRun(benchmark::State &state)
{
    const QString config = g_server->CurlConfig();
    const QString remote = g_server->Root() + "/peer";
    const QString script = QStringLiteral(
        "set -e\n"
        "rm -rf \"$1\"; mkdir -p \"$1\"\n"
        "tar -xf \"$2\" -C \"$1\"\n"
        "md5sum \"$1/app.bin\" \"$1/%1\" > /dev/null\n"
        "curl -s -S -K \"$3\" -P 127.0.0.1 --ftp-create-dirs -T \"$1/{%1,app.bin}\" \"$4\"\n").arg(kCfgName);
    for (auto _ : state) {
        QDir(remote).removeRecursively();
        QElapsedTimer t;
        t.start();
        QProcess sh;
        sh.start("sh", {"-c", script, "sh", g_peerOut, g_ftpTar, config, g_server->Url("/peer/")});
        sh.waitForFinished(-1);
        const double seconds = t.nsecsElapsed() / 1e9;
        QFile cfg(remote + "/" + kCfgName);
        const bool ok = sh.exitStatus() == QProcess::NormalExit && sh.exitCode() == 0 &&
                        Md5Of(remote + "/app.bin") == g_ftpMd5 && cfg.open(QIODevice::ReadOnly) && cfg.readAll() == g_ftpCfg;
        if (!ok) {
            ++g_peerFailed;
            std::fprintf(stderr, "peer run FAILED: %s\n", sh.readAllStandardError().constData());
            state.SkipWithError("the peer run failed or left other bytes");
        } else {
            state.SetIterationTime(seconds);
            g_peerRunMs.push_back(seconds * 1000);
            std::fprintf(stderr, "peer run: %.0f ms\n", seconds * 1000);
        }
    }
    state.SetBytesProcessed(state.iterations() * kFtpSize);
}

// Bytes on the line: the cfg and the firmware.
double LineSeconds()
{
    return double(g_lineCfg.size() + g_lineFirmware.size()) * 10.0 / kBaud;
}

void RunByGeneralTransfer(benchmark::State &state, Rig &rig, const QString &held, const std::string &name)
{
    TransferTally &tally = Tallies()[name];
    int n = 0;
    for (auto _ : state) {
        QFile::remove(held);
        QString why;
        double unpacked = -1;
        double seconds = 0;
        const bool registered = rig.Register();
        const bool ok = registered && rig.Run(g_linePackage, why, unpacked, seconds);
        QFile file(held);
        const bool identical = file.open(QIODevice::ReadOnly) && file.readAll() == g_lineFirmware;
        tally.Add(name + " #" + std::to_string(++n), seconds, true, ok, identical,
                  registered ? why.toStdString() : "not registered");
        std::fprintf(stderr, "%s #%d: %.2f s %s\n", name.c_str(), n, seconds, ok && identical ? "ok" : "FAILED");
        if (!ok || !identical)
            state.SkipWithError("register run by general file transfer failed");
        else
            state.SetIterationTime(seconds);
    }
    tally.Report(state, LineSeconds());
    state.SetBytesProcessed(state.iterations() * kLineSize);
}

void BM_RegisterRunByFileTransfer(benchmark::State &state)
{
    RunByGeneralTransfer(state, *g_lineRig, g_lineHeld, "RegisterRunByFileTransfer2MiB");
}

void BM_RegisterRunByFileTransferLossy(benchmark::State &state)
{
    RunByGeneralTransfer(state, *g_lossRig, g_lossHeld, "RegisterRunByFileTransfer2MiBLoss20");
}

bool Prepare()
{
    upgradetest::Keys();
    g_server = new FtpBenchServer();
    const QString local = g_server->Local();
    const QByteArray ftpFirmware = RandomBytes(kFtpSize);
    g_ftpMd5 = QCryptographicHash::hash(ftpFirmware, QCryptographicHash::Md5);
    g_ftpFirmware = local + "/ftp_app.bin";
    g_ftpCfg = SignedCfg(ftpFirmware);
    g_ftpPackage = local + "/ftp_package.zip";
    g_lineFirmware = RandomBytes(kLineSize);
    g_lineCfg = SignedCfg(g_lineFirmware);
    g_linePackage = local + "/line_package.zip";
    if (!WriteFile(g_ftpFirmware, ftpFirmware) || !WriteFile(local + "/ftp.cfg", g_ftpCfg) ||
        !WriteFile(local + "/line_app.bin", g_lineFirmware) || !WriteFile(local + "/line.cfg", g_lineCfg) ||
        !MakePackage(g_ftpPackage, local + "/ftp.cfg", g_ftpFirmware) ||
        !MakePackage(g_linePackage, local + "/line.cfg", local + "/line_app.bin") || !g_server->Start())
        return false;
    // The same files as a tar, for the standard tools' run.
    const QString staged = local + "/staged";
    g_ftpTar = local + "/ftp_package.tar";
    g_peerOut = local + "/peer_out";
    QProcess tar;
    if (!QDir().mkpath(staged) || !QFile::copy(g_ftpFirmware, staged + "/app.bin") ||
        !WriteFile(staged + "/" + kCfgName, g_ftpCfg))
        return false;
    tar.start("tar", {"-cf", g_ftpTar, "-C", staged, kCfgName, "app.bin"});
    if (!tar.waitForFinished(-1) || tar.exitCode() != 0)
        return false;
    QDir(staged).removeRecursively();
    g_ftpRig = new Rig();
    if (!g_ftpRig->Start("register", 0.0, {{"methods", 1}, {"ftp_ip", "127.0.0.1"}, {"ftp_path", "/"}}))
        return false;
    g_ftpRig->transfer->SetFtpPort(g_server->Port());
    g_ftpRig->upgrader->SetFtpUserInfo(g_server->User(), g_server->Password());
    g_lineHeld = local + "/held.bin";
    g_lossHeld = local + "/held_lossy.bin";
    g_lineRig = new Rig();
    g_lossRig = new Rig();
    for (const auto &r : {std::make_pair(g_lineRig, std::make_pair(0.0, g_lineHeld)),
                          std::make_pair(g_lossRig, std::make_pair(0.2, g_lossHeld))}) {
        if (!r.first->Start("register,ftreceiver", r.second.first, {{"methods", 2}}))
            return false;
        if (r.first->sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{int(kMain.type), int(kMain.index)}},
                                  {"save_to", r.second.second}})
                .isEmpty())
            return false;
    }
    return true;
}

constexpr int kRounds = 5;
constexpr int kLineRounds = 6;

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    if (!Prepare()) {
        std::fprintf(stderr, "the packages, the FTP server or the simulators did not start\n");
        return 1;
    }
    for (int i = 0; i < kRounds; ++i) {
        benchmark::RegisterBenchmark("BM_RegisterRunByFtp", BM_RegisterRunByFtp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlUpload", BM_CurlUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_FirmwareDigest", BM_FirmwareDigest)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_GetterPut", BM_GetterPut)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_PeerRun", BM_PeerRun)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_RegisterRunByFileTransfer", BM_RegisterRunByFileTransfer)
        ->UseManualTime()->Iterations(kLineRounds)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_RegisterRunByFileTransferLossy", BM_RegisterRunByFileTransferLossy)
        ->UseManualTime()->Iterations(kLineRounds)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.rates["BM_RegisterRunByFtp"];
    const auto curl = reporter.rates["BM_CurlUpload"];
    std::printf("failed register runs by FTP: %d; failed curl uploads: %d; failed getter puts: %d; failed peer runs: %d\n",
                g_failed, g_curlFailed, g_getterFailed, g_peerFailed);
    {
        QFile loadavg("/proc/loadavg");
        if (loadavg.open(QIODevice::ReadOnly))
            std::printf("load average at the end: %s", loadavg.readAll().constData());
    }
    const auto curlMsAll = reporter.seconds["BM_CurlUpload"];
    if (!g_getterPutMs.empty() && !curlMsAll.empty())
        std::printf("getter put median %.1f ms; curl put median %.1f ms (its own time_total); getter throughput / curl throughput: %.2f "
                    "(goal at least 0.9)\n",
                    Median(g_getterPutMs), Median(curlMsAll) * 1000, Median(curlMsAll) * 1000 / Median(g_getterPutMs));
    const auto runs = reporter.seconds["BM_RegisterRunByFtp"];
    if (!runs.empty() && !g_peerRunMs.empty())
        std::printf("register run median %.1f ms; tar + md5sum + curl put median %.1f ms (the tools as processes, start to exit); run / peer: %.2f (goal at most 1.3)\n",
                    Median(runs) * 1000, Median(g_peerRunMs), Median(runs) * 1000 / Median(g_peerRunMs));
    if (!ours.empty() && !curl.empty()) {
        const double mib = 1024.0 * 1024.0;
        std::printf("register run MiB/s median %.1f; curl upload MiB/s median %.1f\n", Median(ours) / mib,
                    Median(curl) / mib);
        std::printf("register run throughput / curl throughput: %.2f (median of each, whole runs)\n",
                    Median(ours) / Median(curl));
        const double curlMs = kFtpSize / Median(curl) * 1000;
        std::printf("register run, medians: %.1f ms to unpack the package, %.1f ms from there to the accepted start\n",
                    Median(g_unpackMs), Median(g_afterUnpack));
        std::printf("curl upload, medians: %.1f ms of its own time_total, %.1f ms as a process\n", curlMs,
                    Median(g_curlProcessMs));
        std::printf("curl time / register run time after the unpacking: %.2f (medians)\n",
                    curlMs / Median(g_afterUnpack));
        if (!g_digestMs.empty()) {
            std::printf("the firmware's MD5 alone: median %.1f ms\n", Median(g_digestMs));
            std::printf("curl time / register run time after the unpacking, less the MD5: %.2f (medians)\n",
                        curlMs / (Median(g_afterUnpack) - Median(g_digestMs)));
        }
    }
    const auto lossless = Tallies()["RegisterRunByFileTransfer2MiB"];
    const auto lossy = Tallies()["RegisterRunByFileTransfer2MiBLoss20"];
    std::printf("line time for the cfg and the 2 MiB firmware at %d baud: %.2f s\n", kBaud, LineSeconds());
    if (lossless.Mean() > 0 && lossy.Mean() > 0)
        std::printf("20%% frame loss / lossless: %.2f (means)\n", lossy.Mean() / lossless.Mean());
    const int status = SummariseTallies([](const std::string &) { return LineSeconds(); });
    // The lossy runs beside the lossless ones of this process: mean and worst over the lossless mean.
    SummariseAgainstLossless([](const std::string &name) {
        return name == "RegisterRunByFileTransfer2MiBLoss20" ? std::string("RegisterRunByFileTransfer2MiB")
                                                             : std::string();
    });
    delete g_ftpRig;
    delete g_lineRig;
    delete g_lossRig;
    delete g_server;
    return (g_failed || g_curlFailed || g_getterFailed || g_peerFailed) ? 1 : status;
}
