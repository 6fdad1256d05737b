// Reading a 1000-parameter table from the simulated flight controller, whose replies are paced
// as a 921600-baud UART would write them, against the line time of the bytes exchanged in the
// same read (10 bits a byte, the busier direction: the least a full-duplex line could take).
// The ratio says how much of a read is the host's own doing: request pacing, decoding, the
// chained value reads and the table bookkeeping. The device's count of item attribute (0xE1)
// and value (0xE2) requests gives how often each request of a read went out: 1 when none was
// resent.
#include "SerialIo.h"
#include "ZAVAes.h"
#include "ZAVCmdIo.h"
#include "ZAVDynamicParamTable.h"
#include "ZAVDynamicTableMgr.h"
#include "ZAVKeyStore.h"
#include "ZAVParamNameMap.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kParams = 1000;
constexpr int kBaud = 921600;

QProcess *g_sim = nullptr;
QString g_pty;
double g_ratio = 0;
double g_sendsPerRequest = 0;

QJsonObject SimCommand(const QJsonObject &cmd)
{
    g_sim->write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    while (g_sim->waitForReadyRead(20000)) {
        while (g_sim->canReadLine()) {
            const QJsonObject ev = QJsonDocument::fromJson(g_sim->readLine()).object();
            if (ev.value("event").toString() == QLatin1String("done"))
                return ev;
        }
    }
    return QJsonObject();
}

bool StartSim()
{
    g_sim = new QProcess;
    g_sim->start(QStringLiteral(ZAV_BENCH_PYTHON),
                 {QStringLiteral(ZAV_BENCH_DEVSIM), "--handlers", "fctables", "--handlers", "general"});
    if (!g_sim->waitForStarted(10000))
        return false;
    while (g_sim->waitForReadyRead(20000)) {
        while (g_sim->canReadLine()) {
            const QJsonObject ev = QJsonDocument::fromJson(g_sim->readLine()).object();
            if (ev.value("event").toString() == QLatin1String("ready")) {
                g_pty = ev.value("pty").toString();
                SimCommand(QJsonObject{{"cmd", "quiet"}, {"on", true}});
                return true;
            }
        }
    }
    return false;
}

// The item attribute and value requests the device has received so far.
double ItemRequestsSeen()
{
    const QJsonObject seen = SimCommand({{"cmd", "fctables"}}).value("model").toObject().value("seen").toObject();
    return seen.value("e1").toDouble() + seen.value("e2").toDouble();
}

void WriteTemplate(const QString &folder)
{
    QFile f(folder + "/Template.cfg");
    f.open(QIODevice::WriteOnly);
    f.write(AesContextEncryptWithTextKey("# no renames\n", QString::fromUtf8(ZAVKeyStore::Key("table_template_key"))));
}

void BM_ReadThousandParamsPaced(benchmark::State &state)
{
    QTemporaryDir dir;
    WriteTemplate(dir.path());
    ZAVKeyStore::SetOverride("param_table_folder", dir.path().toUtf8());
    SimCommand(QJsonObject{{"cmd", "fctables"}, {"params", kParams}, {"tables", 2}, {"push", 0}, {"commands", 0},
                           {"pace_baud", kBaud}});
    auto io = std::make_shared<ZAVCmdIo>();
    if (!io->Open(g_pty, kBaud)) {
        state.SkipWithError("cannot open the terminal");
        return;
    }
    tagDEVICE_ATTRIBUTE attr;
    attr.sender = MODULE_ID(10, 1);
    attr.cmd_io = io;
    double lineMs = 0;
    double readMs = 0;
    double itemRequests = 0;
    int reads = 0;
    for (auto _ : state) {
        ZAVDynamicTableMgr mgr(attr);
        mgr.CreateTable(ZAVDynamicTableMgr::kParamTable);
        const double in0 = SimCommand({{"cmd", "stats"}}).value("bytes_in").toDouble();
        const double out0 = SimCommand({{"cmd", "fctables"}}).value("model").toObject().value("bytes_out").toDouble();
        const double requests0 = ItemRequestsSeen();
        bool done = false;
        QElapsedTimer t;
        t.start();
        mgr.ReadTables([&done] { done = true; });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        const double in = SimCommand({{"cmd", "stats"}}).value("bytes_in").toDouble() - in0;
        const double out =
            SimCommand({{"cmd", "fctables"}}).value("model").toObject().value("bytes_out").toDouble() - out0;
        if (!mgr.IsReady() ||
            std::static_pointer_cast<ZAVDynamicParamTable>(mgr.Table(0))->Items().size() != size_t(kParams)) {
            state.SkipWithError("the read failed");
            break;
        }
        itemRequests += ItemRequestsSeen() - requests0;
        lineMs += std::max(in, out) * 10.0 * 1000.0 / kBaud;
        readMs += ms;
        ++reads;
    }
    io->Close();
    if (reads > 0) {
        g_ratio = readMs / lineMs;
        state.counters["line_ms"] = lineMs / reads;
        state.counters["read_ms"] = readMs / reads;
        state.counters["read_per_line"] = g_ratio;
        // Two requests per item (attribute and value), each ideally sent once.
        g_sendsPerRequest = itemRequests / reads / (2.0 * kParams);
        state.counters["sends_per_request"] = g_sendsPerRequest;
    }
}
BENCHMARK(BM_ReadThousandParamsPaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    QCoreApplication app(argc, argv);
    Communication::SerialIo::SetOpenDelayMs(0);
    if (!StartSim()) {
        std::fprintf(stderr, "the device simulator did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_ratio > 0)
        std::printf("read time of %d parameters / line time of its bytes at %d baud: %.2f\n"
                    "item requests sent per request of the read (1: none resent): %.3f\n",
                    kParams, kBaud, g_ratio, g_sendsPerRequest);
    g_sim->write("{\"cmd\":\"quit\"}\n");
    g_sim->waitForFinished(5000);
    delete g_sim;
    benchmark::Shutdown();
    return 0;
}
