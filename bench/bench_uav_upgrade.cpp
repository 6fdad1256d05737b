// A 4 MiB module image written into a simulated aircraft from the front end: the real ZAVService
// program with the aircraft plug-in, "upgrade_path" on the aircraft's upgrade view from the
// service's own browser, the V1 dialogue over a line paced at 921600 baud, the module's reboot
// (the aircraft leaves and comes back on a new terminal) and the version read back. Reported:
//   whole_run_s / line_s    from the request leaving the front end to the result event reaching
//                           it, against the line time of the image's bytes (bytes x 10 / baud);
//                           the goal is within 1.25 times the line time
//   verify_to_event_ms      from the module answering its verify (a device-side change: the image
//                           is taken) to the front end holding the next step event, both stamped
//                           on the machine's monotonic clock by the simulator and the browser
//   version_to_event_ms     from the module answering its version after the reboot to the
//                           front end holding the result event
// A run that fails, or leaves the module with other bytes, is reported and kept out of the figures.
#include "UavServiceRig.h"

#include "ZAVKeyStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <csignal>

using namespace uavtest;

namespace {

constexpr int kBaud = 921600;
constexpr int kImageSize = 4 * 1024 * 1024;
constexpr int kBlockSize = 1000;
constexpr double kLineSeconds = kImageSize * 10.0 / kBaud;
const char kAircraft[] = "tav";

QByteArray g_image;
QString g_imagePath;

// The front end's time of the first event of that name and step at or after a moment; -1 if none.
double EventTime(FrontEndHub &hub, int session, const QString &step, double notBefore)
{
    for (const QJsonObject &r : hub.Reports(session)) {
        const QJsonObject json = r.value("json").toObject();
        if (json.value("EVENT") == "upgrade_step" && json.value("UPGRADE_STEP") == step &&
            r.value("t").toDouble() >= notBefore)
            return r.value("t").toDouble();
    }
    return -1;
}

void BM_UavModuleUpgradeFromFrontEnd4MiB(benchmark::State &state)
{
    double whole = 0, verifyDelay = 0, versionDelay = 0;
    int good = 0, failures = 0;
    for (auto _ : state) {
        UavService service;
        service.InstallPlugin(QStringLiteral(ZAV_UAV_PLUGIN), QStringLiteral("ZAVUavService.so"));
        service.SetKey(QStringLiteral("uav_supported_aircraft"), QString::fromLatin1(kAircraft));
        if (!service.Start({{"TZ", "UTC"}})) {
            state.SkipWithError("the service did not start");
            return;
        }
        const int general = service.Open(QStringLiteral("/general"));
        Aircraft aircraft(service.Link());
        if (!aircraft.Start({{"name", kAircraft}, {"upgradable", QJsonArray{QJsonValue(At(3, 6))}}},
                            {QStringLiteral("--baud"), QString::number(kBaud)})) {
            state.SkipWithError("the simulator did not start");
            return;
        }
        aircraft.Command({{"cmd", "quiet"}, {"on", true}});
        aircraft.Facts(QStringLiteral("upgrade"), 3, 6, {{"block_size", kBlockSize}, {"reboot_ms", 20}, {"back_ms", 300}});
        FrontEndHub &hub = service.Hub();
        if (hub.WaitEvent(general, QStringLiteral("device_arrival")).isEmpty()) {
            state.SkipWithError("the aircraft was not identified");
            return;
        }
        int view = service.Open(QStringLiteral("/upgrade/") + service.DeviceKey());
        hub.WaitEvent(view, QStringLiteral("device_upgrade_status"));

        hub.Send(view, {{"CMD", "upgrade_path"}, {"SEQ", 1}, {"DEVICE", "3"}, {"DEVICE_INDEX", 6},
                        {"DEVICE_FIRMWARE_TYPE", 0}, {"DEVICE_FIRMWARE_PATH", g_imagePath}});
        double sent = -1;
        for (const QJsonObject &r : hub.Reports(view))
            if (r.value("kind") == "sent")
                sent = r.value("t").toDouble();
        // The view goes with the aircraft at its reboot; the result reaches the view opened after.
        hub.WaitEvent(general, QStringLiteral("device_arrival"), 2, 600000);
        const int after = service.Open(QStringLiteral("/upgrade/") + service.DeviceKey());
        const QJsonObject finish = hub.WaitEventWhere(after, QStringLiteral("upgrade_step"), [](const QJsonObject &e) {
            return e.value("UPGRADE_STEP") == "finish";
        }, 600000);
        const double finished = EventTime(hub, after, QStringLiteral("finish"), 0);
        const QJsonObject facts = aircraft.Facts(QStringLiteral("upgrade"), 3, 6, {});
        const QJsonObject held = aircraft.Command({{"cmd", "upgrade_image"}, {"module", At(3, 6)}});
        const double verified = facts.value("answered_at").toObject().value("0a").toDouble(-1);
        const double versioned = facts.value("answered_at").toObject().value("01").toDouble(-1);
        const double stepAfterVerify = EventTime(hub, view, QStringLiteral("reboot"), verified);
        if (finish.value("UPGRADE_RESULT") != "success" ||
            QByteArray::fromHex(held.value("hex").toString().toLatin1()) != g_image || sent < 0 || finished < 0) {
            ++failures;
            std::fprintf(stderr, "run failed: %s\n", QJsonDocument(finish).toJson(QJsonDocument::Compact).constData());
        } else {
            ++good;
            whole += finished - sent;
            if (verified > 0 && stepAfterVerify > 0)
                verifyDelay += (stepAfterVerify - verified) * 1000;
            if (versioned > 0)
                versionDelay += (finished - versioned) * 1000;
        }
        aircraft.Unplug();
        service.Stop();
    }
    const double n = std::max(1, good);
    state.counters["whole_run_s"] = whole / n;
    state.counters["line_s"] = kLineSeconds;
    state.counters["whole_over_line"] = (whole / n) / kLineSeconds;
    state.counters["verify_to_event_ms"] = verifyDelay / n;
    state.counters["version_to_event_ms"] = versionDelay / n;
    state.counters["failed_runs"] = failures;
    state.SetBytesProcessed(int64_t(good) * kImageSize);
}

BENCHMARK(BM_UavModuleUpgradeFromFrontEnd4MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The service and the simulator read their keys, settings and data from a root of this run.
    QTemporaryDir root(QDir::tempPath() + "/zavbench-XXXXXX");
    for (const char *sub : {"config", "data", "cache", "runtime"})
        QDir(root.path()).mkpath(sub);
    QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root.path() + "/data").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root.path() + "/cache").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (root.path() + "/runtime").toLocal8Bit());
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    QCoreApplication app(argc, argv);

    QRandomGenerator rng(4321);
    g_image.resize(kImageSize);
    for (int i = 0; i < kImageSize; ++i)
        g_image[i] = static_cast<char>(rng.bounded(256));
    g_imagePath = root.path() + "/fc.bin";
    QFile file(g_imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(g_image) != g_image.size())
        return 1;
    file.close();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("line time for the image's bytes at %d baud: %.2f s (blocks of %d bytes)\n", kBaud, kLineSeconds,
                kBlockSize);
    benchmark::Shutdown();
    return 0;
}
