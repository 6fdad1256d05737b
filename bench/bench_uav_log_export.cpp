// The one-click log export journey from the front end: the real ZAVService program with the
// aircraft plug-in, the simulated aircraft (the plain device) on a pseudo-terminal, and the
// aircraft's file server as pyftpdlib over a tree whose newest offered flight record holds
// ZAV_BENCH_LOG_MIB MiB of log files (200 by default) with the small files that join it. In the
// same run, the curl tool fetches the same files from the same server, and a reference deflate
// (zlib's default level, the export's own chunk size) compresses the very pack the export built.
//
//   BM_OneClickExport    "download_file_list" on the one-click page, from the front end's send to
//                        its second answer (the download into the pack and its compression), on
//                        the front end's monotonic clock; the download is taken to end with the last
//                        progress event before the compression's
//   BM_CurlFetch         one curl process over one connection fetching the same files into fresh
//                        files, on the same clock (curl's own transfer times are printed too)
//   BM_ReferenceDeflate  the pack the export built (recovered by inflating its ".DAT") deflated
//                        into a fresh file
//
// The goal: the export within 1.2 times curl's fetch plus the reference deflate (medians). A run
// whose ".DAT" or fetched files differ from the served ones is reported and left out.
#include "RateReporter.h"
#include "UavServiceRig.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QTimer>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>

#include <utime.h>

using namespace uavtest;

namespace {

const char kAircraft[] = "tav";
constexpr int kBigFiles = 8;
constexpr int kChunk = 16384;

struct Bench
{
    QString root;                         // the served tree
    QString work;                         // outputs of the runs
    std::map<QString, QByteArray> md5;    // served path -> MD5 of the files the export fetches
    qint64 bytes = 0;
    int ftpPort = 0;
    UavService *service = nullptr;
    int page = -1;
    int round = 0;
    QString lastPack;                     // the pack of the last good export, inflated
    std::vector<double> downloadSeconds, compressSeconds, curlOwnSeconds;
};
Bench g;

double Monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
    // would spin, taking a processor from the peers and the transport.
    QTimer wake;
    wake.start(50);
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Log-like text lines with changing numbers: compressible as flight logs are.
QByteArray LogText(qint64 size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray out;
    out.reserve(int(size) + 128);
    char line[128];
    qint64 tick = 0;
    while (out.size() < size) {
        const int n = std::snprintf(line, sizeof line, "%010lld fc att roll=%d pitch=%d yaw=%d alt=%u gps=%u,%u sat=%u\n",
                                    static_cast<long long>(tick++), int(random.bounded(3600)) - 1800,
                                    int(random.bounded(1800)) - 900, int(random.bounded(3600)), random.bounded(50000u),
                                    random.bounded(90000000u), random.bounded(180000000u), random.bounded(30u));
        out.append(line, n);
    }
    out.truncate(int(size));
    return out;
}

bool Put(const QString &path, const QByteArray &data, const QDateTime &mtime, bool exported)
{
    const QString full = g.root + path;
    QDir().mkpath(QFileInfo(full).path());
    QFile f(full);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.flush())
        return false;
    f.setFileTime(mtime, QFileDevice::FileModificationTime);
    if (exported) {
        g.md5[path] = QCryptographicHash::hash(data, QCryptographicHash::Md5);
        g.bytes += data.size();
    }
    return true;
}

// Vision records 3 (the newest, never offered), 2 (the big one) and 1, with the navigation,
// flight-controller, system and LTE files that join them by time, and the root's "v2" folder.
bool MakeTree(qint64 mib)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime t0 = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), Qt::UTC).addSecs(-6 * 3600);
    const auto at = [&t0](int minutes) { return t0.addSecs(minutes * 60); };
    bool ok = Put("/blackbox/vision/3/iosd-3.txt", LogText(300, 1), at(40), false);
    const qint64 each = mib * 1024 * 1024 / kBigFiles;
    for (int i = 0; ok && i < kBigFiles; ++i)
        ok = Put(QStringLiteral("/blackbox/vision/2/flight_%1.log").arg(i), LogText(each, quint32(100 + i)), at(18), true);
    ok = ok && Put("/blackbox/vision/2/iosd-2.txt", LogText(4000, 2), at(20), true);
    ok = ok && Put("/blackbox/vision/1/iosd-1.txt", LogText(100, 3), at(-60), false);
    ok = ok && Put("/blackbox/navigation/30/a.nav", LogText(300, 4), at(39), false);
    ok = ok && Put("/blackbox/navigation/20/a.nav", LogText(20000, 5), at(19), true);
    ok = ok && Put("/blackbox/navigation/10/a.nav", LogText(100, 6), at(-61), false);
    ok = ok && Put("/flyctrl/FLY3.DAT", LogText(1000, 7), at(41), false);
    ok = ok && Put("/flyctrl/FLY2.DAT", LogText(300000, 8), at(21), true);
    ok = ok && Put("/flyctrl/FLY1.DAT", LogText(1500, 9), at(-59), false);
    ok = ok && Put("/upgrade/zav/log/system.log", LogText(50000, 10), at(30), true);
    ok = ok && Put("/lte/modem/lte.log", LogText(30000, 11), at(30), true);
    for (const auto &[folder, minutes] : std::vector<std::pair<QString, int>>{
             {"/blackbox/vision/3", 40}, {"/blackbox/vision/2", 20}, {"/blackbox/vision/1", -60},
             {"/blackbox/navigation/30", 39}, {"/blackbox/navigation/20", 19}, {"/blackbox/navigation/10", -61}}) {
        const qint64 t = at(minutes).toSecsSinceEpoch();
        struct utimbuf times{t, t};
        ok = ok && ::utime(QFile::encodeName(g.root + folder).constData(), &times) == 0;
    }
    return ok && QDir(g.root).mkpath("v2");
}

// Inflates a ".DAT" into the pack it was made from, and checks that the pack holds every file
// the export fetches, whole.
bool InflateAndCheck(const QString &dat, const QString &pack)
{
    QFile in(dat), out(pack);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    int code = Z_OK;
    while (code != Z_STREAM_END) {
        QByteArray chunk = in.read(kChunk);
        if (chunk.isEmpty())
            break;
        stream.next_in = reinterpret_cast<unsigned char *>(chunk.data());
        stream.avail_in = uInt(chunk.size());
        while (stream.avail_in > 0 && code != Z_STREAM_END) {
            stream.next_out = buffer.get();
            stream.avail_out = kChunk;
            code = inflate(&stream, Z_NO_FLUSH);
            if (code != Z_OK && code != Z_STREAM_END) {
                inflateEnd(&stream);
                return false;
            }
            out.write(reinterpret_cast<const char *>(buffer.get()), kChunk - stream.avail_out);
        }
    }
    inflateEnd(&stream);
    out.close();
    if (code != Z_STREAM_END)
        return false;
    QFile packed(pack);
    if (!packed.open(QIODevice::ReadOnly))
        return false;
    std::map<QString, QByteArray> found;
    while (!packed.atEnd()) {
        const QByteArray header = packed.read(283);
        if (header.size() != 283)
            return false;
        const quint32 length = quint8(header[1]) | quint8(header[2]) << 8 | quint8(header[3]) << 16 | quint32(quint8(header[4])) << 24;
        const QString name = QString::fromUtf8(header.mid(7, 260).constData());
        QCryptographicHash md5(QCryptographicHash::Md5);
        for (quint32 left = length; left > 0;) {
            const QByteArray data = packed.read(std::min<quint32>(left, 8u << 20));
            if (data.isEmpty())
                return false;
            md5.addData(data);
            left -= quint32(data.size());
        }
        found[name] = md5.result();
    }
    for (const auto &[path, sum] : g.md5) {
        const auto it = found.find(path);
        if (it == found.end() || it->second != sum) {
            std::fprintf(stderr, "the pack lacks %s whole\n", path.toUtf8().constData());
            return false;
        }
    }
    return true;
}

// The front end's monotonic time of the n-th reply with this "SEQ" among reports; -1 when none.
double ReplyTime(const QList<QJsonObject> &reports, const QJsonValue &seq, int n)
{
    int seen = 0;
    for (const QJsonObject &r : reports)
        if (r.value("kind") == "text" && r.value("json").toObject().value("SEQ") == seq && ++seen == n)
            return r.value("t").toDouble();
    return -1;
}

void BM_OneClickExport(benchmark::State &state)
{
    FrontEndHub &hub = g.service->Hub();
    for (auto _ : state) {
        const QString folder = QStringLiteral("%1/export%2").arg(g.work).arg(++g.round);
        const QJsonValue seq = QStringLiteral("export-%1").arg(g.round);
        const int sentBefore = int(hub.Reports(g.page).size());
        hub.Send(g.page, {{"CMD", "download_file_list"}, {"SEQ", seq},
                          {"VALUE", QJsonObject{{"save_path", folder}, {"file_index_list", QJsonArray{1}}}}});
        const QJsonObject done = hub.WaitReply(g.page, seq, 2, 1800000);
        const QList<QJsonObject> reports = hub.Reports(g.page).mid(sentBefore);
        double sent = -1, lastProgress = -1;
        for (const QJsonObject &r : reports) {
            if (sent < 0 && r.value("kind") == "sent")
                sent = r.value("t").toDouble();
            const QJsonObject json = r.value("json").toObject();
            if (json.value("EVENT") == "push_download_file_list_progress" && !json.contains("SEQ") &&
                json.value("progress").toInt() < 100)
                lastProgress = r.value("t").toDouble();
        }
        const double answered = ReplyTime(reports, seq, 2);
        const QStringList dats = QDir(folder).entryList({"*.DAT"}, QDir::Files);
        const QString pack = g.work + "/inflated.pack";
        const bool whole = done.value("ERROR") == "success" && dats.size() == 1 && sent > 0 && answered > sent &&
                           InflateAndCheck(folder + "/" + dats.value(0), pack);
        QDir(folder).removeRecursively();
        if (!whole) {
            std::fprintf(stderr, "export run failed: %s\n", QJsonDocument(done).toJson(QJsonDocument::Compact).constData());
            state.SkipWithError("the export failed or its pack differs from the served files");
            continue;
        }
        g.lastPack = pack;
        state.SetIterationTime(answered - sent);
        if (lastProgress > sent) {
            g.downloadSeconds.push_back(lastProgress - sent);
            g.compressSeconds.push_back(answered - lastProgress);
        }
    }
    state.SetBytesProcessed(state.iterations() * g.bytes);
}

void BM_CurlFetch(benchmark::State &state)
{
    for (auto _ : state) {
        const QString into = QStringLiteral("%1/curl%2").arg(g.work).arg(++g.round);
        QDir().mkpath(into);
        QStringList args{"-s", "-S", "-w", "%{time_total}\\n"};
        QStringList outputs;
        int i = 0;
        for (const auto &entry : g.md5) {
            outputs << QStringLiteral("%1/f%2").arg(into).arg(i++);
            args << "-o" << outputs.back()
                 << QStringLiteral("ftp://127.0.0.1:%1%2").arg(g.ftpPort).arg(QString::fromLatin1(QUrl::toPercentEncoding(entry.first, "/")));
        }
        QProcess curl;
        const double start = Monotonic();
        curl.start("curl", args);
        curl.waitForFinished(-1);
        const double end = Monotonic();
        double own = 0;
        for (const QByteArray &line : curl.readAllStandardOutput().split('\n'))
            own += line.trimmed().toDouble();
        bool whole = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
        i = 0;
        for (const auto &entry : g.md5) {
            QFile f(outputs.value(i++));
            whole = whole && f.open(QIODevice::ReadOnly) &&
                    QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5) == entry.second;
        }
        QDir(into).removeRecursively();
        if (!whole) {
            state.SkipWithError("curl failed or fetched something else");
            continue;
        }
        state.SetIterationTime(end - start);
        g.curlOwnSeconds.push_back(own);
    }
    state.SetBytesProcessed(state.iterations() * g.bytes);
}

void BM_ReferenceDeflate(benchmark::State &state)
{
    for (auto _ : state) {
        if (g.lastPack.isEmpty()) {
            state.SkipWithError("no pack of a good export to deflate");
            continue;
        }
        const QString output = QStringLiteral("%1/reference%2.z").arg(g.work).arg(++g.round);
        const double start = Monotonic();
        FILE *in = std::fopen(QFile::encodeName(g.lastPack).constData(), "rb");
        FILE *out = std::fopen(QFile::encodeName(output).constData(), "wb");
        z_stream stream{};
        bool ok = in && out && deflateInit(&stream, Z_DEFAULT_COMPRESSION) == Z_OK;
        std::unique_ptr<unsigned char[]> input(new unsigned char[kChunk]), buffer(new unsigned char[kChunk]);
        int flush = Z_NO_FLUSH;
        while (ok && flush != Z_FINISH) {
            const size_t got = std::fread(input.get(), 1, kChunk, in);
            flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
            stream.next_in = input.get();
            stream.avail_in = uInt(got);
            do {
                stream.next_out = buffer.get();
                stream.avail_out = kChunk;
                deflate(&stream, flush);
                const size_t have = kChunk - stream.avail_out;
                ok = std::fwrite(buffer.get(), 1, have, out) == have;
            } while (ok && stream.avail_out == 0);
        }
        deflateEnd(&stream);
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
        const double end = Monotonic();
        QFile::remove(output);
        if (!ok) {
            state.SkipWithError("the reference deflate failed");
            continue;
        }
        state.SetIterationTime(end - start);
    }
    state.SetBytesProcessed(state.iterations() * g.bytes);
}

QString LoadAverage()
{
    QFile f("/proc/loadavg");
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QStringLiteral("unknown");
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The service and the simulator read their keys, settings and data from a root of this run.
    QTemporaryDir root(QDir::tempPath() + "/zavbench-XXXXXX");
    for (const char *sub : {"config", "data", "cache", "runtime", "served", "work"})
        QDir(root.path()).mkpath(sub);
    QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root.path() + "/data").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root.path() + "/cache").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (root.path() + "/runtime").toLocal8Bit());
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE);
    QCoreApplication app(argc, argv);
    g.root = root.path() + "/served";
    g.work = root.path() + "/work";
    const qint64 mib = qEnvironmentVariableIsSet("ZAV_BENCH_LOG_MIB") ? qgetenv("ZAV_BENCH_LOG_MIB").toLongLong() : 200;
    const int rounds = qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("ZAV_BENCH_ROUNDS") : 3;
    std::printf("load before: %s\n", LoadAverage().toUtf8().constData());
    if (!MakeTree(mib)) {
        std::fprintf(stderr, "the served tree could not be made\n");
        return 1;
    }

    // The aircraft's file server takes the anonymous login, as the one-click exporter logs in.
    QProcess ftp;
    // Its session log is not kept; its event lines are read by the event loop.
    ftp.setStandardErrorFile(QProcess::nullDevice());
    ftp.start(ZAV_BENCH_PYTHON, {ZAV_BENCH_FTP_SERVER, "serve", g.root, "anonymous", ""});
    QByteArray line;
    while (ftp.waitForStarted(10000) && !line.contains('\n') && ftp.waitForReadyRead(20000))
        line += ftp.readAllStandardOutput();
    g.ftpPort = line.startsWith("PORT ") ? line.mid(5, line.indexOf('\n') - 5).toInt() : 0;
    if (g.ftpPort <= 0) {
        std::fprintf(stderr, "the FTP server did not start\n");
        return 1;
    }

    UavService service;
    g.service = &service;
    service.InstallPlugin(QStringLiteral(ZAV_UAV_PLUGIN), QStringLiteral("ZAVUavService.so"));
    service.SetKey(QStringLiteral("uav_supported_aircraft"), QString::fromLatin1(kAircraft));
    service.SetKey(QStringLiteral("uav_one_click_export_products"), QString::fromLatin1(kAircraft));
    service.SetKey(QStringLiteral("uav_export_ftp_port"), QString::number(g.ftpPort));
    if (!service.Start({{"TZ", "UTC"}})) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    FrontEndHub &hub = service.Hub();
    const int general = service.Open(QStringLiteral("/general"));
    Aircraft aircraft(service.Link());
    if (!aircraft.Start({{"name", kAircraft}}) || hub.WaitEvent(general, QStringLiteral("device_arrival")).isEmpty()) {
        std::fprintf(stderr, "the aircraft was not served: %s\n", service.Diagnose().c_str());
        return 1;
    }
    aircraft.Command({{"cmd", "quiet"}, {"on", true}});
    g.page = service.Open(QStringLiteral("/export_flight_log/") + service.DeviceKey());
    const double listStart = Monotonic();
    hub.Send(g.page, {{"CMD", "enter_sd_card_mode"}, {"SEQ", "enter"}});
    const QJsonObject entered = hub.WaitReply(g.page, QStringLiteral("enter"));
    hub.Send(g.page, {{"CMD", "get_file_list"}, {"SEQ", "list"}});
    const QJsonObject listed = hub.WaitReply(g.page, QStringLiteral("list"));
    const QJsonObject sized = hub.WaitEvent(g.page, QStringLiteral("push_file_size"), 2, 600000);
    const double listEnd = Monotonic();
    if (entered.value("ERROR") != "success" || listed.value("ERROR") != "success" || sized.isEmpty()) {
        std::fprintf(stderr, "the page did not list the records: %s\n", service.Diagnose().c_str());
        return 1;
    }
    Spin(200);

    for (int i = 0; i < rounds; ++i) {
        benchmark::RegisterBenchmark("BM_OneClickExport", BM_OneClickExport)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_CurlFetch", BM_CurlFetch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ReferenceDeflate", BM_ReferenceDeflate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto median = [](const std::vector<double> &v) { return v.empty() ? 0.0 : Median(v); };
    const double ours = median(reporter.seconds["BM_OneClickExport"]);
    const double curl = median(reporter.seconds["BM_CurlFetch"]);
    const double deflate = median(reporter.seconds["BM_ReferenceDeflate"]);
    std::printf("%.1f MiB in %zu files; SD-card mode, listing and sizes took %.2f s once\n", double(g.bytes) / (1024 * 1024),
                g.md5.size(), listEnd - listStart);
    std::printf("export (download + compression) median %.2f s: download %.2f s, compression %.2f s\n", ours,
                median(g.downloadSeconds), median(g.compressSeconds));
    std::printf("curl fetch median %.2f s (curl's own transfer times: %.2f s); reference deflate median %.2f s\n", curl,
                median(g.curlOwnSeconds), deflate);
    if (curl > 0 && deflate > 0)
        std::printf("export / (curl fetch + reference deflate): %.2f (goal <= 1.2); download / curl fetch: %.2f\n",
                    ours / (curl + deflate), median(g.downloadSeconds) / curl);
    for (const auto &[name, n] : reporter.failed)
        std::printf("%s: %d failed runs, left out\n", name.c_str(), n);
    std::printf("load after: %s\n", LoadAverage().toUtf8().constData());
    aircraft.Unplug();
    service.Stop();
    ftp.kill();
    ftp.waitForFinished(5000);
    benchmark::Shutdown();
    return 0;
}
