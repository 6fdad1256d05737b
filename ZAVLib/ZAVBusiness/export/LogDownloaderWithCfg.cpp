/*
 * Exports a device's logs over FTP in three kinds of run: one lists the recorded sorties, one
 * measures the chosen ones and one downloads them into a pack file. A run is a ZAVJob with steps
 * in sequence, and a new run is refused while one is busy. The list run sends the log-export
 * start, learns the config path and parses the info files into records that the other runs use.
 * Watches tied to the job or the object drop late answers. Downloaded bytes pass through a memory
 * buffer and, when large, a cache file before they enter the pack.
 */
#include "LogDownloaderWithCfg.h"
#include "ZAVAes.h"
#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QObject>

#include <cmath>
#include <limits>
#include <mutex>

namespace {

// Guards the one probe slot that all downloaders share: SetReachabilityProbe writes it and Probe
// copies it out under this lock.
std::mutex g_probeLock;
LogDownloaderWithCfg::ReachabilityProbe &ProbeSlot()
{
    // A function-local static is built on first use, so a probe can be set even during the static
    // initialisation of other code.
    static LogDownloaderWithCfg::ReachabilityProbe probe;
    return probe;
}

const char *kModule = "Log Export";
const char *kSelf = "LogDownloaderWithCfg";

QString EndpointText(const MODULE_ID &id)
{
    return QStringLiteral("%1 0%2").arg(id.type).arg(id.index);
}

// Packs both fields into one decimal number for the log lines: index 2 and type 3 give 2 * 32 + 3
// = 67.
QString IdText(const MODULE_ID &id)
{
    return QString::number(id.index * 32 + id.type);
}

// Turns a getter's sub code into the text used in log lines and pack entries. A code that is
// present but not a number reads as -1 and gets the same general text as a missing one.
QString ReasonOf(const QJsonObject &info)
{
    if (!info.contains(QStringLiteral("ERROR_SUB_CODE")))
        return QStringLiteral("connect ftp failure!");
    switch (info.value(QStringLiteral("ERROR_SUB_CODE")).toInt(-1)) {
    case 0:
        return QStringLiteral("connect to ftp timeout!");
    case 3:
        return QStringLiteral("connect to host failure!");
    case 4:
        return QStringLiteral("login to host failure!");
    default:
        return QStringLiteral("connect ftp failure!");
    }
}

// -1 marks a code that no step has filled in yet. The steps overwrite single keys, so whatever a
// failure leaves unset reaches the caller as -1.
QJsonObject StartErrors()
{
    return QJsonObject{{QStringLiteral("error_type_code"), -1},
                       {QStringLiteral("error_sub_code"), -1},
                       {QStringLiteral("error_step_code"), -1}};
}

// Translates the getter's upper-case keys to the lower-case ones the caller receives. A key
// missing from the answer leaves the earlier value standing instead of erasing it.
void CopyCodes(QJsonObject &errors, const QJsonObject &e)
{
    if (e.contains(QStringLiteral("ERROR_TYPE_CODE")))
        errors[QStringLiteral("error_type_code")] = e.value(QStringLiteral("ERROR_TYPE_CODE"));
    if (e.contains(QStringLiteral("ERROR_SUB_CODE")))
        errors[QStringLiteral("error_sub_code")] = e.value(QStringLiteral("ERROR_SUB_CODE"));
}

// A JSON value read as the type the info files use; anything else reads empty.
QString Text(const QJsonObject &o, const char *key)
{
    // The type test matters for numbers: a size written as a JSON number instead of text reads
    // empty here and becomes 0 in ParseInfoFile.
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Durations are measured on the injectable clock, never on the wall clock.
int64_t NowMs()
{
    return ZAVClock::Current()->MonotonicMs();
}

// The step codes of a list run that fails: the log-export start, then the sortie setup.
enum ListStep { kStepStart = 0, kStepSetUp = 1 };

ZAVSteps::Answer Ok()
{
    return ZAVSteps::Answer::Ok();
}

// Builds one row for the caller. number is the sortie number handed out, not the map key, and
// common is the size of the common logs, added in because they are downloaded along with whatever
// is chosen.
DeviceLogInfo ToLogInfo(const SortieLogInfo &r, int number, int64_t common)
{
    DeviceLogInfo info;
    info.index = number;
    info.fly_times = uint8_t(r.fly_times.toULong());
    bool ok = false;
    // The text may hold a fraction, so it is read as a double and cut: "12.7" gives 12. The range
    // test stands before the int cast because converting a double that does not fit is undefined
    // behaviour.
    const double motor = r.motor_start_time.toDouble(&ok);
    info.motor_start_time = ok && std::isfinite(motor) && std::fabs(motor) < 2147483647.0 ? uint16_t(int(motor)) : 0;
    info.date = r.time;
    info.size = AddSizes(r.log_size, common);
    return info;
}

} // namespace

LogDownloaderWithCfg::LogDownloaderWithCfg(const MODULE_ID &host, const FtpKey &ftp, uint8_t packMark,
                                           const QString &cacheFolder, const MODULE_ID &sender,
                                           const std::shared_ptr<ZAVCmdIo> &io)
    : QObject(nullptr), m_host(host), m_ftp(ftp), m_pack_mark(packMark), m_cache_folder(cacheFolder), m_io(io),
      m_sender(sender)
{
    // CachePath joins folder and file name by plain concatenation, so the slash is added here
    // once. An empty folder stays empty, because a lone slash would put the cache files in the
    // root directory.
    if (!m_cache_folder.isEmpty() && !m_cache_folder.endsWith(QLatin1Char('/')))
        m_cache_folder += QLatin1Char('/');
    m_command_set = std::make_shared<ZAVGeneralCommandSet>(sender, host, io, [] { return true; });
}

// Takes the object down so that callbacks stop first: the jobs go, then the life watch, and only
// then the connections and the command set. If an export was started, the device is still told
// that it is over.
LogDownloaderWithCfg::~LogDownloaderWithCfg()
{
    // A run under way ends first, telling nobody (its caller goes with this downloader's owner).
    m_job.reset();
    m_ended.reset();
    m_life.Revoke();
    if (m_export_started) {
        m_export_started = false;
        // The finish goes out on a set of its own whose answers touch nothing of this object.
        const QString host = EndpointText(m_host);
        ZAV_LOG_AS(kSelf, Debug) << "[GetLogCfgPath] send log_export_start(finish) to " << host.toStdString();
        tagLOG_EXPORT_START request{};
        // Byte 0 selects the action: 1 starts the export, 0 finishes it.
        request.bytes[0] = 0;
        Callbacks<tagLOG_EXPORT_START_ACK> callbacks;
        callbacks.failure = [host](int code, const tagLOG_EXPORT_START_ACK *) {
            ZAV_LOG_AS(kSelf, Debug) << "[GetLogCfgPath] a error(0x" << QString::number(code, 16).toStdString()
                                     << ") return when send log_export_start(finish) to " << host.toStdString();
        };
        callbacks.timeout = [host] {
            ZAV_LOG_AS(kSelf, Debug) << "[GetLogCfgPath] time out when send log_export_start(finish) to "
                                     << host.toStdString();
        };
        if (m_io)
            ZAVGeneralCommandSet(m_sender, m_host, m_io, [] { return true; }).LogExportStart(request, callbacks, 10, 2000);
    }
    m_connections.clear();
    m_command_set.reset();
    m_pending.reset();
    m_run_files.reset();
}

void LogDownloaderWithCfg::SetReachabilityProbe(ReachabilityProbe probe)
{
    std::lock_guard<std::mutex> lock(g_probeLock);
    // Replaces the probe for all instances. An empty function turns probing off, and Probe then
    // takes usable addresses as reachable.
    ProbeSlot() = std::move(probe);
}

// Adds a line to the in-memory text that EndDownload stores in the pack. DownloadLogList empties
// it, so the stored log begins with the download run and not with the list run before it.
void LogDownloaderWithCfg::AppendProcessLog(const QString &text)
{
    // The minutes stand where the month would: the export log's readers know its lines this way.
    const QString stamp = ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy-mm-dd hh:mm:ss.zzz"));
    m_process_log += QStringLiteral("[%1] %2\r\n").arg(stamp, text);
}

// Stops at the first chunk that cannot be written, which can leave the device with part of the
// bytes. The callers deal with that: OnData drops the cache file and AppendFileEntry cuts the pack
// back.
bool LogDownloaderWithCfg::HeldBytes::WriteTo(QIODevice &device) const
{
    for (const QByteArray &chunk : chunks) {
        if (!ZAVExportPack::WriteAll(device, chunk))
            return false;
    }
    return true;
}

// The step is scheduled under the run's watch, so that one still waiting when the run ends does
// not fire into the next run.
void LogDownloaderWithCfg::Later(std::function<void()> fn, bool last)
{
    // The delay spaces the connections to successive servers; after the last there is none to
    // space, and the step only waits for the getter's callback to have returned.
    ZAVTimerService::Instance().Schedule(last ? 0 : kStepDelayMs, this, RunWatch(), std::move(fn));
}

// Makes a new job the current run. The previous one moves to m_ended and lives until the next
// BeginRun, so starting a run from inside the previous run's done callback does not destroy the
// job that is still executing it.
void LogDownloaderWithCfg::BeginRun(ZAVJob::DoneFn done)
{
    m_ended = std::move(m_job);
    m_job = std::make_unique<ZAVJob>(this, std::move(done));
}

// The watch belongs to the job and not to the object, so an answer of an ended run is ignored even
// if a new run has begun meanwhile.
ZAVLifeWatch LogDownloaderWithCfg::RunWatch() const
{
    return m_job ? m_job->Watch() : ZAVLifeWatch();
}

// Clears what an interrupted run leaves behind. The two callbacks are dropped without being
// called, and the pending entry goes before the cache file it would have been read from.
void LogDownloaderWithCfg::DropRun()
{
    CloseAllConnections();
    m_progress_cb = nullptr;
    m_finish_cb = nullptr;
    m_buffer.Clear();
    // The file cut off here leaves no cache behind, and one still to be written is not.
    m_pending.reset();
    m_cache_file.clear();
    m_run_files.reset();
}

void LogDownloaderWithCfg::Abandon()
{
    // Its steps and their late answers die with its job; its caller is not told.
    if (IsBusy())
        m_job->Cancel(0, QStringLiteral("abandoned"));
    DropRun();
}

// --- log-export start and finish -------------------------------------------------------------

void LogDownloaderWithCfg::EnableDataExport(bool enable, const std::function<void(bool)> &done)
{
    if (enable) {
        // Set before the start goes out, so that a finish follows later even if the answer is an
        // error or never comes.
        m_export_started = true;
        // Within a run, the answer belongs to the run: one that comes after its end is not taken.
        GetLogCfgPath(m_host, IsBusy() ? RunWatch() : m_life.Watch(), [this, done](bool ok) {
            if (!ok) {
                ZAV_LOG_AS(kModule, Error) << "can't get log config path";
                AppendProcessLog(QStringLiteral("can't get log config path"));
            }
            if (done)
                done(ok);
        });
        return;
    }
    // Without a started export there is nothing to finish, and this way out does not call done.
    if (!m_export_started)
        return;
    // Cleared before the send, so the destructor does not send a second finish.
    m_export_started = false;
    const MODULE_ID host = m_host;
    const ZAVLifeWatch watch = m_life.Watch();
    FinishLogExport(m_host, [this, watch, host](bool ok) {
        if (!ok && watch) {
            const QString line = QStringLiteral(" can't finish the log export host_id: %1").arg(EndpointText(host));
            ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
            AppendProcessLog(line);
        }
    });
    // The caller is not kept waiting for the device: done gets true at once, and a finish that
    // fails later shows only in the logs.
    if (done)
        done(true);
}

// Sends the start command and turns its three possible ends into one done(bool). On success the
// path and the scramble flag are stored first, because the steps that follow done build their file
// names from them. On failure the error codes are in m_errors before done is called.
void LogDownloaderWithCfg::GetLogCfgPath(const MODULE_ID &endpoint, const ZAVLifeWatch &watch,
                                         std::function<void(bool)> done)
{
    tagLOG_EXPORT_START request{};
    request.bytes[0] = 1;
    const QString id = IdText(endpoint);
    const QString host = EndpointText(endpoint);
    Callbacks<tagLOG_EXPORT_START_ACK> callbacks;
    callbacks.success = watch.Guard([this, id, host, done](const tagLOG_EXPORT_START_ACK &ack) {
        ZAV_LOG_AS(kModule, Info) << "log export start return success id:(" << id.toStdString() << ")";
        const QString line = QStringLiteral("[GetLogCfgPath] log export return success. host_id: %1").arg(host);
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
        SetLogCfgPath(ack.configPath, int(sizeof(ack.configPath)), ack.byte0);
        done(true);
    });
    callbacks.failure = watch.Guard([this, id, host, done](int code, const tagLOG_EXPORT_START_ACK *ack) {
        // 0xFD says that an export is already in process. That serves as well as a fresh start if
        // the answer carries the path; without a payload there is nowhere to read from, and the
        // call fails with codes 4 and 15.
        if (code == 0xFD) {
            ZAV_LOG_AS(kModule, Info) << "log export start return in process id:(" << id.toStdString() << ")";
            const QString line = QStringLiteral("[GetLogCfgPath] log export is in process. host_id: %1").arg(host);
            ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
            AppendProcessLog(line);
            if (ack) {
                SetLogCfgPath(ack->configPath, int(sizeof(ack->configPath)), ack->byte0);
                done(true);
                return;
            }
            ZAV_LOG_AS(kModule, Info) << "log export start return size is wrong id:(" << id.toStdString() << ")";
            const QString size = QStringLiteral("[GetLogCfgPath] the return size of LogExportStart doesn't meet the "
                                                "V1 (%1). host_id: %2")
                                     .arg(int(sizeof(tagLOG_EXPORT_START_ACK)))
                                     .arg(host);
            ZAV_LOG_AS("FtpDataExporterWithCfg", Debug) << size.toStdString();
            AppendProcessLog(size);
            m_errors[QStringLiteral("error_type_code")] = 4;
            m_errors[QStringLiteral("error_sub_code")] = 15;
            done(false);
            return;
        }
        // The log shows the low byte as two digits, so 5 appears as 05, while m_errors below keeps
        // the code unmasked.
        const QString hex = QStringLiteral("%1").arg(code & 0xFF, 2, 16, QLatin1Char('0'));
        ZAV_LOG_AS(kModule, Error) << "log export start return error: 0x" << hex.toStdString() << " id:("
                                   << id.toStdString() << ")";
        const QString line = QStringLiteral("[GetLogCfgPath] a error(0x%1) return when send log_export_start(start) to %2")
                                 .arg(hex, host);
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
        m_errors[QStringLiteral("error_type_code")] = 1;
        m_errors[QStringLiteral("error_sub_code")] = code;
        done(false);
    });
    callbacks.timeout = watch.Guard([this, id, host, done] {
        ZAV_LOG_AS(kModule, Error) << "log export start timeout id:(" << id.toStdString() << ")";
        const QString line = QStringLiteral("[GetLogCfgPath] time out when send log_export_start(start) to %1").arg(host);
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
        m_errors[QStringLiteral("error_type_code")] = 1;
        m_errors[QStringLiteral("error_sub_code")] = 0;
        done(false);
    });
    // The endpoint is the receiver for this one command. It is set back to m_host right after, so
    // that later commands on the shared set do not go to another module.
    m_command_set->SetReceiver(endpoint);
    m_command_set->LogExportStart(request, callbacks, 10, 2000);
    m_command_set->SetReceiver(m_host);
}

void LogDownloaderWithCfg::SetLogCfgPath(const char *path, int length, uint8_t scrambled)
{
    int n = 0;
    // The path sits in a fixed-size field that may be filled to its last byte, so the scan stops
    // at length as well as at a terminator.
    while (n < length && path[n] != '\0')
        ++n;
    const QString text = QString::fromLatin1(path, n);
    ZAV_LOG_AS(kModule, Info) << "get the log config path success";
    const QString line = QStringLiteral(" get the log config path: %1").arg(text);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    // File names are appended directly to m_cfg_path, hence the closing slash: /log/cfg becomes
    // /log/cfg/, and an empty path becomes a single slash.
    m_cfg_path = text.endsWith(QLatin1Char('/')) ? text : text + QLatin1Char('/');
    m_scrambled = scrambled;
}

// Sends the finish command. Its answers are guarded by the object's watch and not by a run's, so
// they are taken even when no run is active.
void LogDownloaderWithCfg::FinishLogExport(const MODULE_ID &endpoint, std::function<void(bool)> done)
{
    const QString host = EndpointText(endpoint);
    ZAV_LOG_AS(kSelf, Debug) << "[GetLogCfgPath] send log_export_start(finish) to " << host.toStdString();
    tagLOG_EXPORT_START request{};
    request.bytes[0] = 0;
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<tagLOG_EXPORT_START_ACK> callbacks;
    callbacks.success = watch.Guard([done](const tagLOG_EXPORT_START_ACK &) {
        if (done)
            done(true);
    });
    callbacks.failure = watch.Guard([this, host, done](int code, const tagLOG_EXPORT_START_ACK *) {
        const QString line = QStringLiteral("[GetLogCfgPath] a error(0x%1) return when send log_export_start(finish) to %2")
                                 .arg(code & 0xFF, 2, 16, QLatin1Char('0'))
                                 .arg(host);
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
        if (done)
            done(false);
    });
    callbacks.timeout = watch.Guard([this, host, done] {
        const QString line = QStringLiteral("[GetLogCfgPath] time out when send log_export_start(finish) to %1").arg(host);
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
        if (done)
            done(false);
    });
    m_command_set->SetReceiver(endpoint);
    m_command_set->LogExportStart(request, callbacks, 10, 2000);
    m_command_set->SetReceiver(m_host);
}

void LogDownloaderWithCfg::SetIpMap(const std::map<QString, QString> &map)
{
    // ParseInfoFile consults this table when it picks a server's address, so a new map takes
    // effect for lists read afterwards.
    m_name_ip_map = map;
    for (const auto &[name, address] : m_name_ip_map)
        AppendProcessLog(QStringLiteral("name: %1 ip: %2").arg(name, address));
}

// --- list run --------------------------------------------------------------------------------

void LogDownloaderWithCfg::GetLogList(ListCallback cb)
{
    // Runs share the records, the error codes and the connections, so a second one would overwrite
    // the state of the first. The refusal is reported from inside this call.
    if (IsBusy()) {
        ZAV_LOG_AS(kSelf, Warning) << "a log list was asked while another run is under way; refused";
        QJsonObject busy{{QStringLiteral("error_type_code"), kBusyTypeCode},
                         {QStringLiteral("error_sub_code"), kBusySubCode},
                         {QStringLiteral("error_step_code"), 0}};
        if (cb)
            cb(false, -1, busy, {}, {});
        return;
    }
    m_start_time = NowMs();
    // ParseInfoFile numbers records by the size of its map, so the maps have to start empty;
    // records left from an earlier list would shift the keys.
    m_common_log.servers.clear();
    m_sortie_logs.clear();
    m_chosen_sorties.clear();
    m_abnormal_logs.clear();
    m_chosen_abnormal.clear();
    m_connections.clear();
    m_sortie_count = 0;
    m_abnormal_count = 0;
    m_only_common = false;
    m_errors = StartErrors();

    // The run's one end: the list, or its failure with the codes of the step that failed. An
    // abandoned or destroyed run tells nobody.
    BeginRun([this, cb](const ZAVJob::Result &result) {
        if (result.Succeeded())
            ReturnLogListInfo(cb);
        else if (result.end == ZAVJob::End::Failure && cb)
            cb(false, -1, m_errors, {}, {});
    });
    const Progress progress = [cb](int p) {
        if (cb)
            cb(false, p, QJsonObject(), {}, {});
    };
    // The start command comes first because its answer supplies the path and the scramble flag
    // that the following steps need.
    std::vector<Step> steps{{kStepStart, [this](Next next) {
        EnableDataExport(true, [next](bool ok) { next(ok ? Ok() : ZAVSteps::Answer::Fail()); });
    }}};
    for (Step &step : SetUpSortieInfos(progress))
        steps.push_back(std::move(step));
    // The sizes: measured on the servers for the products that ask for it, and always when there
    // is nothing but the common logs (their size is known no other way).
    steps.push_back({kStepSetUp, [this, progress](Next next) {
        // Decided here, after both passes, since only now is it known whether any record was
        // found.
        if (m_sortie_logs.empty() && m_abnormal_logs.empty()) {
            m_only_common = true;
            ZAV_LOG_AS(kModule, Info) << "only have common logs";
            AppendProcessLog(QStringLiteral("only have common logs"));
        }
        m_start_time = NowMs();
        // With m_info_sizes_only the sizes from the info files are taken as they are, which spares
        // the walk over the servers.
        if (m_info_sizes_only && !m_only_common)
            return next(Ok());
        // All records are chosen for the measuring, because BuildProbeTable and CalculateLogSize
        // look only at chosen keys besides the common logs.
        for (const auto &entry : m_sortie_logs)
            m_chosen_sorties.insert(entry.first);
        for (const auto &entry : m_abnormal_logs)
            m_chosen_abnormal.insert(entry.first);
        RunInfoStep(progress, [this, next] {
            EndInfoStep();
            next(Ok());
        });
    }});
    // Notes which step failed. This has to be in m_errors before the run's done function hands
    // m_errors to the caller.
    ZAVSteps::RunJob(*m_job, std::move(steps), this, [this](const ZAVSteps::Outcome &outcome) {
        if (outcome.Succeeded())
            return;
        if (outcome.code == kStepStart) {
            ZAV_LOG_AS(kModule, Error) << "can't enter data export mode";
            AppendProcessLog(QStringLiteral("can't enter data export mode"));
            m_errors[QStringLiteral("error_step_code")] = kStepStart;
            return;
        }
        ZAV_LOG_AS(kSelf, Debug) << "Can't Setup Sortie Info!";
        AppendProcessLog(QStringLiteral("Can't Setup Sortie Info!"));
        m_errors[QStringLiteral("error_step_code")] = kStepSetUp;
        CloseAllConnections();
    });
}

// Finds out whether a server is worth connecting to. The address may come from an info file, so it
// is checked before anything is sent to it, and a refused address counts as unreachable.
void LogDownloaderWithCfg::Probe(const QString &address, std::function<void(bool)> done)
{
    if (!IsUsableLogHost(address)) {
        ZAV_LOG_AS(kSelf, Warning) << "refused log host address: " << address.left(64).toStdString();
        Later([done] { done(false); });
        return;
    }
    ReachabilityProbe probe;
    {
        // The probe is copied under the lock and called after its release, so a slow probe does
        // not hold up other downloaders, and one that sets a new probe does not deadlock.
        std::lock_guard<std::mutex> lock(g_probeLock);
        probe = ProbeSlot();
    }
    // Without a probe the connection attempt itself has to decide, so the address passes as
    // reachable. Later keeps done from running inside this call.
    if (!probe) {
        Later([done] { done(true); });
        return;
    }
    // A probe may answer long after the run is over, so its answer counts only while the run
    // lives.
    const ZAVLifeWatch watch = RunWatch();
    probe(address, [watch, done](bool reachable) {
        if (watch)
            done(reachable);
    });
}

// Puts a fresh getter into m_connections under the key, replacing an earlier one. The map owns it,
// so the returned pointer must not be used after the entry is replaced or the map is cleared.
ZAVFtpFileGetter *LogDownloaderWithCfg::NewConnection(const FtpKey &key)
{
    // A getter that is replaced may be the one whose answer led here: it is deleted once the
    // event loop is back, never inside its own callback.
    std::shared_ptr<ZAVFtpFileGetter> getter(new ZAVFtpFileGetter(nullptr), [](ZAVFtpFileGetter *g) { g->deleteLater(); });
    getter->SetHost(key.address);
    getter->SetUserAndPassword(key.user, key.password);
    getter->SetPort(key.port);
    m_connections[key] = getter;
    return getter.get();
}

ZAVFtpFileGetter *LogDownloaderWithCfg::Connection(const FtpKey &key) const
{
    const auto it = m_connections.find(key);
    return it == m_connections.end() ? nullptr : it->second.get();
}

// Closes the connections but keeps the getters in the map. They are released when replaced, when
// the next list run clears the map, or with this object.
void LogDownloaderWithCfg::CloseAllConnections()
{
    for (auto &entry : m_connections)
        entry.second->CloseFtp(nullptr);
}

// Undoes the scrambling of a downloaded file in place. The callers collect all chunks first and
// pass the complete file. If the flag from the start answer is not 1, the bytes are left as they
// are.
void LogDownloaderWithCfg::DescrambleFile(QByteArray &bytes) const
{
    if (m_scrambled != 1)
        return;
    DescrambleBytes(bytes, QByteArray::fromHex(ZAVKeyStore::Key(QStringLiteral("log_export_info_key"))).left(9));
}

// Builds the steps that lead from the default server to parsed records: probe, connect, read the
// latest file, then one pass for each kind of info file. The order matters, since the passes use
// the connection opened in the second step and the range read in the third.
std::vector<ZAVSteps::Step> LogDownloaderWithCfg::SetUpSortieInfos(const Progress &progress)
{
    // The steps are built before the latest file has been read, so they share a pointer to the
    // range and look up its values when they run.
    auto range = std::make_shared<IndexRange>();
    // Each pass hands its progress on and ends its step when its walk is over.
    const auto pass = [this, progress, range](const QString &pattern, std::map<int, SortieLogInfo> *target) {
        // current is passed twice: once as the fixed starting point by which the walk knows its
        // end, and once as the first index to fetch.
        return [this, progress, range, pattern, target](Next next) {
            GetInfoFileToParse(pattern, target, range->current, range->maximum, range->current, 0,
                               [progress, next](bool done, int p) {
                                   if (!done)
                                       return progress(p);
                                   next(Ok());
                               });
        };
    };
    return {
        // The default server answers at all.
        {kStepSetUp, [this, progress](Next next) {
             progress(0);
             const QString address = m_ftp.address;
             Probe(address, [this, address, next](bool reachable) {
                 if (reachable)
                     return next(Ok());
                 ZAV_LOG_AS(kModule, Error) << "can't ping ftp";
                 ZAV_LOG_AS(kSelf, Info) << "can't ping ftp: " << address.left(64).toStdString() << "!";
                 // No getter was asked yet, so the codes are set here instead of being copied from
                 // an answer.
                 m_errors[QStringLiteral("error_type_code")] = 5;
                 m_errors[QStringLiteral("error_sub_code")] = 100;
                 next(ZAVSteps::Answer::Fail());
             });
         }},
        {kStepSetUp, [this](Next next) {
             NewConnection(m_ftp)->ConnectFtp(RunWatch().Guard([this, next](bool ok, const QJsonObject &e) {
                 if (ok)
                     return next(Ok());
                 CopyCodes(m_errors, e);
                 ZAV_LOG_AS(kModule, Error) << ReasonOf(e).toStdString();
                 next(ZAVSteps::Answer::Fail());
             }));
         }},
        {kStepSetUp, [this, range](Next next) { ReadLatest(range, std::move(next)); }},
        {kStepSetUp, pass(QStringLiteral("tag_info%1.json"), &m_abnormal_logs)},
        {kStepSetUp, pass(QStringLiteral("info%1.json"), &m_sortie_logs)},
    };
}

// Reads the file that says which info slot is current and how many slots there are. A chunk
// arrives as not finished with a value of 0 or more, a failure as not finished with a negative
// value, and the end as finished.
void LogDownloaderWithCfg::ReadLatest(const std::shared_ptr<IndexRange> &range, Next next)
{
    ZAVFtpFileGetter *getter = Connection(m_ftp);
    if (!getter)
        return next(ZAVSteps::Answer::Fail());
    auto buffer = std::make_shared<QByteArray>();
    getter->DownloadFile(m_cfg_path + QStringLiteral("latest"),
                         RunWatch().Guard([this, range, buffer, next](bool finished, qint64 value, const QByteArray &data,
                                                                      const QJsonObject &e) {
        if (!finished && value >= 0) {
            buffer->append(data);
            return;
        }
        if (!finished) {
            const QString line = QStringLiteral("can't download latest file in path: %1!").arg(m_cfg_path);
            ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
            AppendProcessLog(line);
            CopyCodes(m_errors, e);
            return next(ZAVSteps::Answer::Fail());
        }
        DescrambleFile(*buffer);
        QString reason;
        if (!ParseLatestFile(*buffer, range->current, range->maximum, &reason)) {
            ZAV_LOG_AS(kModule, Error) << "a exception was thrown when parse latest file: " << reason.toStdString();
            return next(ZAVSteps::Answer::Fail());
        }
        // A maximum of 0 leaves no info file to walk over. The run fails here, so
        // GetInfoFileToParse can count on at least one slot.
        if (range->maximum == 0) {
            ZAV_LOG_AS(kSelf, Debug) << "the max sortie index is 0";
            AppendProcessLog(QStringLiteral("the max sortie index is 0"));
            m_errors[QStringLiteral("error_type_code")] = 4;
            m_errors[QStringLiteral("error_sub_code")] = 19;
            return next(ZAVSteps::Answer::Fail());
        }
        const QString line = QStringLiteral("max sortie index: %1, current index: %2").arg(range->maximum).arg(range->current);
        ZAV_LOG_AS(kModule, Info) << line.toStdString();
        AppendProcessLog(line);
        next(Ok());
    }));
}

// Fetches and parses one info file, then calls itself for the next slot until the ring is done. A
// file that cannot be fetched or parsed is passed over, so a gap does not end the list.
// done(false, p) reports progress and done(true, 100) the end.
void LogDownloaderWithCfg::GetInfoFileToParse(const QString &pattern, std::map<int, SortieLogInfo> *target,
                                              unsigned current, unsigned maximum, unsigned index, unsigned fetched,
                                              StepCallback done)
{
    // The slot number is padded to three digits: slot 7 of the sortie pass is info007.json.
    const QString name = pattern.arg(index, 3, 10, QLatin1Char('0'));
    ZAVFtpFileGetter *getter = Connection(m_ftp);
    auto buffer = std::make_shared<QByteArray>();
    auto next = [this, pattern, target, current, maximum, index, fetched, done](bool downloaded,
                                                                               const std::shared_ptr<QByteArray> &bytes) {
        if (downloaded) {
            const QString start = QStringLiteral("Start Parse a log info index: %1").arg(index);
            ZAV_LOG_AS(kModule, Info) << start.toStdString();
            AppendProcessLog(start);
            DescrambleFile(*bytes);
            const bool parsed = ParseInfoFile(*target, *bytes);
            const QString line = (parsed ? QStringLiteral("Parse success index: %1") : QStringLiteral("Parse failure index: %1")).arg(index);
            ZAV_LOG_AS(kModule, Info) << line.toStdString();
            AppendProcessLog(line);
        }
        bytes->clear();
        // The walk takes current, current - 1, ..., 0, maximum - 1, ..., current + 1: at most
        // maximum files, whatever "latest" says about current.
        const unsigned b = index == 0 ? maximum : index;
        // Slot 0 is followed by the highest slot: b is then maximum and the result maximum - 1,
        // with no unsigned step below zero.
        const unsigned following = b - 1;
        // With maximum 5 and current 2 the slots are 2, 1, 0, 4, 3, and slot 3 ends the walk
        // because b equals current + 1. If current were 9, the count would end it after 9, 8, 7,
        // 6, 5.
        if (b == current + 1 || fetched + 1 >= maximum) {
            ZAV_LOG_AS(kSelf, Debug) << "all sortie info.json was parsed!";
            AppendProcessLog(QStringLiteral("all sortie info.json was parsed!"));
            done(true, 100);
            return;
        }
        const uint64_t parsedCount = uint64_t(m_sortie_logs.size()) + uint64_t(m_abnormal_logs.size());
        // Both passes share one scale, hence the factor 2: with maximum 50 and 25 records so far
        // this gives 2500 / 100 = 25. Files that were passed over do not move it.
        done(false, int(parsedCount * 100 / (2 * uint64_t(maximum))));
        GetInfoFileToParse(pattern, target, current, maximum, following, fetched + 1, done);
    };
    if (!getter) {
        // Going through the timer keeps a walk without a connection from nesting one call deeper
        // for each slot.
        Later([next, buffer] { next(false, buffer); });
        return;
    }
    getter->DownloadFile(m_cfg_path + name, RunWatch().Guard([buffer, next](bool finished, qint64 value,
                                                                            const QByteArray &data, const QJsonObject &) {
        if (!finished && value >= 0) {
            buffer->append(data);
            return;
        }
        next(finished, buffer);
    }));
}

// Adds one record to target from the text of an info file and merges the common paths it names
// into m_common_log. Returns false, with no record added, if the text is not a JSON object or
// names no sortie path.
bool LogDownloaderWithCfg::ParseInfoFile(std::map<int, SortieLogInfo> &target, const QByteArray &text)
{
    const auto log = [this](const QString &line) {
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
    };
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (!doc.isObject()) {
        log(QStringLiteral("load info.json error : ") + error.errorString());
        return false;
    }
    const QJsonObject top = doc.object();
    // The key is the number of records so far, so keys run 0, 1, 2 without gaps in the order of
    // the walk, current slot first. ReturnLogListInfo and GetLogInfo rely on this when they
    // convert between keys and sortie numbers.
    const int k = int(target.size());
    log(QStringLiteral("start parse the sortie(%1)").arg(k));
    SortieLogInfo &record = target[k];
    if (top.contains(QStringLiteral("common"))) {
        const QJsonObject common = top.value(QStringLiteral("common")).toObject();
        record.time = Text(common, "time");
        log(QStringLiteral("time : %1").arg(record.time));
        bool ok = false;
        const double size = Text(common, "log_size").toDouble(&ok);
        // 9.2e18 lies just under the largest int64_t, so the cast cannot overflow. Text that is
        // not a finite number in this range counts as 0.
        record.log_size = ok && std::isfinite(size) && std::fabs(size) < 9.2e18 ? int64_t(size) : 0;
        log(QStringLiteral("log_size : %1").arg(record.log_size));
        record.motor_start_time = Text(common, "motor_start_time");
        log(QStringLiteral("motor_times : %1").arg(record.motor_start_time));
        record.fly_times = Text(common, "fly_times");
        log(QStringLiteral("fly_times : %1").arg(record.fly_times));
    }
    const QJsonArray servers = top.value(QStringLiteral("log")).toArray();
    for (const QJsonValue &value : servers) {
        const QJsonObject server = value.toObject();
        // A server entry overrides only the parts it names; the rest, such as the port, comes from
        // the default server.
        FtpKey key = m_ftp;
        if (server.contains(QStringLiteral("ip_map"))) {
            key.address = Text(server, "ip_map");
            log(QStringLiteral("ip_map: %1").arg(key.address));
        }
        if (server.contains(QStringLiteral("name"))) {
            // Looked up after ip_map, so an address given through SetIpMap wins over the one in
            // the file.
            const auto mapped = m_name_ip_map.find(Text(server, "name"));
            if (mapped != m_name_ip_map.end()) {
                key.address = mapped->second;
                log(QStringLiteral("change ip (%1) because name is %2").arg(mapped->second, mapped->first));
            }
        }
        if (server.contains(QStringLiteral("ftp_user"))) {
            key.user = Text(server, "ftp_user");
            log(QStringLiteral("user: %1").arg(key.user));
        }
        if (server.contains(QStringLiteral("ftp_pwd")))
            key.password = Text(server, "ftp_pwd");
        const QJsonObject common = server.value(QStringLiteral("all_export_path")).toObject();
        for (auto it = common.begin(); it != common.end(); ++it) {
            for (const QJsonValue &path : it.value().toArray()) {
                if (!path.isString())
                    continue;
                auto &paths = m_common_log.servers[key];
                const QString p = path.toString();
                // Several info files can name the same common path. Without this test it would be
                // measured and downloaded once for each mention.
                bool seen = false;
                for (const auto &entry : paths)
                    seen = seen || entry->Path() == p;
                if (seen)
                    continue;
                paths.push_back(FtpFileInfoEx::ForPath(p));
                log(QStringLiteral("a common log_path %1").arg(p));
            }
        }
        const QJsonObject own = server.value(QStringLiteral("sortie_path")).toObject();
        for (auto it = own.begin(); it != own.end(); ++it) {
            for (const QJsonValue &path : it.value().toArray()) {
                if (!path.isString())
                    continue;
                record.servers[key].push_back(FtpFileInfoEx::ForPath(path.toString()));
                log(QStringLiteral("a sortie log_path %1").arg(path.toString()));
            }
        }
    }
    if (!record.servers.empty())
        return true;
    log(QStringLiteral("warning: this sortie have no log path"));
    // Removing the record frees key k for the next file and so keeps the keys without gaps. Common
    // paths read from this file stay in m_common_log.
    target.erase(k);
    return false;
}

// Turns the records into rows for the caller. It also sets the two counts, even without a
// callback, because GetLogInfo and the download need them to convert between numbers and keys.
void LogDownloaderWithCfg::ReturnLogListInfo(const ListCallback &cb)
{
    const auto log = [this](const char *module, const QString &line) {
        ZAV_LOG_AS(module, Info) << line.toStdString();
        AppendProcessLog(line);
    };
    if (!m_info_sizes_only)
        log(kModule, QStringLiteral("common log: data: %1, size: %2")
                         .arg(m_common_log.time, QString::number(m_common_log.log_size)));
    const int64_t common = m_common_log.log_size;
    const auto build = [&](const std::map<int, SortieLogInfo> &logs, int &count, const char *kind,
                           const char *foreEnd) {
        std::vector<DeviceLogInfo> out;
        count = int(logs.size());
        for (const auto &[m, r] : logs) {
            // Keys count from the first record of the walk, sortie numbers the other way: with 3
            // records, keys 0, 1, 2 become sorties 3, 2, 1.
            const int n = count - m;
            if (r.log_size == 0)
                log(kSelf, QStringLiteral("warning: the size of index(%1) sortie(%2) is 0").arg(m).arg(n));
            log(kModule, QString::fromLatin1(kind).arg(QString::number(m), r.time, QString::number(r.log_size)));
            out.push_back(ToLogInfo(r, n, common));
            log(kModule, QString::fromLatin1(foreEnd).arg(n).arg(out.back().size));
        }
        return out;
    };
    std::vector<DeviceLogInfo> abnormal = build(m_abnormal_logs, m_abnormal_count,
                                                "abnormal sortie: map_index %1, data: %2, size: %3",
                                                "fore end abnormal sortie: sortie_index: %1, sortie_size: %2");
    std::vector<DeviceLogInfo> sorties = build(m_sortie_logs, m_sortie_count, "sortie: index %1, data: %2, size: %3",
                                               "fore end sortie: sortie_index: %1, sortie_size: %2");
    if (m_only_common) {
        log(kModule, QStringLiteral("return only common log"));
        // The common logs are the whole content here, so common is passed as 0; otherwise their
        // size would be counted twice.
        DeviceLogInfo only = ToLogInfo(m_common_log, 1, 0);
        if (cb)
            cb(true, 100, QJsonObject(), {only}, {});
        return;
    }
    if (cb)
        cb(true, 100, QJsonObject(), sorties, abnormal);
}

// --- information step ------------------------------------------------------------------------

void LogDownloaderWithCfg::GetLogInfo(const std::set<int> &sorties, const std::set<int> &abnormal, StepCallback cb)
{
    if (IsBusy()) {
        ZAV_LOG_AS(kSelf, Warning) << "log information was asked while another run is under way; refused";
        if (cb)
            cb(false, -1);
        return;
    }
    // The caller passes sortie numbers while the sets hold keys: with m_sortie_count 3, number 3
    // becomes key 0 and number 1 becomes key 2. This needs the counts that a finished list run has
    // left.
    m_chosen_sorties.clear();
    if (m_only_common) {
        ZAV_LOG_AS(kModule, Info) << "get log info for only common log";
        AppendProcessLog(QStringLiteral("get log info for only common log"));
    } else {
        // A number that names no record finds nothing later: the sizes and the run pass it by.
        for (int s : sorties)
            m_chosen_sorties.insert(m_sortie_count - s);
        m_chosen_abnormal.clear();
        for (int a : abnormal)
            m_chosen_abnormal.insert(m_abnormal_count - a);
    }
    // The step never fails: what a server refuses stays in the status of its paths.
    BeginRun([cb](const ZAVJob::Result &result) {
        if (result.Succeeded() && cb)
            cb(true, 100);
    });
    if (cb)
        cb(false, 0);
    m_start_time = NowMs();
    const Progress progress = [cb](int p) {
        if (cb)
            cb(false, p);
    };
    // Measures the chosen records and the common logs on the servers. The download run takes its
    // total from these sizes.
    ZAVSteps::RunJob(*m_job, {{0, [this, progress](Next next) {
        RunInfoStep(progress, [this, next] {
            EndInfoStep();
            next(Ok());
        });
    }}}, this);
}

// The sizes can be summed only now that the servers' answers have filled the entries.
void LogDownloaderWithCfg::EndInfoStep()
{
    const QString line = QStringLiteral("the time msec in get info: %1").arg(NowMs() - m_start_time);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    CalculateLogSize();
}

// Collects the paths to measure, grouped by server, so that a server used by several sorties is
// connected to once. The table copies shared pointers and not entries, so what the listing writes
// shows up in the records themselves.
void LogDownloaderWithCfg::BuildProbeTable()
{
    m_probe_total = 0;
    m_probe_done = 0;
    m_probe_paths = m_common_log.servers;
    const auto merge = [this](const std::set<int> &chosen, const std::map<int, SortieLogInfo> &logs) {
        for (int index : chosen) {
            const auto record = logs.find(index);
            if (record == logs.end())
                continue;
            for (const auto &[key, paths] : record->second.servers) {
                auto &into = m_probe_paths[key];
                into.insert(into.end(), paths.begin(), paths.end());
            }
        }
    };
    merge(m_chosen_sorties, m_sortie_logs);
    merge(m_chosen_abnormal, m_abnormal_logs);
    // The total counts paths, not files or bytes, because GetPathInfoInIp ticks off one path per
    // answer.
    for (const auto &entry : m_probe_paths)
        m_probe_total += int64_t(entry.second.size());
}

// Visits the servers one after another, one step each. The steps hold iterators into
// m_probe_paths, so the table must not change before done is called. A server that fails still
// answers Ok, and the next one follows.
void LogDownloaderWithCfg::RunInfoStep(Progress progress, std::function<void()> done)
{
    BuildProbeTable();
    ZAV_LOG_AS(kModule, Info) << "start get log info";
    AppendProcessLog(QStringLiteral("start get log info"));
    std::vector<Step> servers;
    for (auto it = m_probe_paths.cbegin(); it != m_probe_paths.cend(); ++it) {
        servers.push_back({0, [this, it, progress](Next next) {
            GetIpInfo(it, progress, [next] { next(Ok()); });
        }});
    }
    ZAVSteps::Run(std::move(servers), RunWatch(), this, [done](const ZAVSteps::Outcome &) { done(); });
}

// Lists the paths of one server. A failure is not passed on through done: its reason goes into the
// status of the server's entries, from where ConnectFailedEntries can later put it into the pack.
void LogDownloaderWithCfg::GetIpInfo(ServerIt it, const Progress &progress, std::function<void()> done)
{
    const FtpKey key = it->first;
    const QString line = QStringLiteral("start get a ftp(%1) info").arg(key.address);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    Probe(key.address, [this, it, progress, done, key](bool reachable) {
        if (!reachable) {
            const QString skip = QStringLiteral("can't ping the ftp(%1), get next ip info").arg(key.address);
            ZAV_LOG_AS(kSelf, Debug) << skip.toStdString();
            AppendProcessLog(skip);
            for (const auto &entry : it->second)
                entry->status = QStringLiteral("Can't ping ftp: %1 when get log info").arg(key.address);
            done();
            return;
        }
        ZAVFtpFileGetter *getter = NewConnection(key);
        getter->ConnectFtp(RunWatch().Guard([this, it, progress, done, key](bool ok, const QJsonObject &e) {
            if (!ok) {
                CopyCodes(m_errors, e);
                const QString reason = ReasonOf(e);
                ZAV_LOG_AS(kModule, Info) << reason.toStdString();
                const QString line = QStringLiteral("get a ftp(%1) info failure").arg(key.address);
                ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
                AppendProcessLog(line);
                for (const auto &entry : it->second)
                    entry->status = QStringLiteral("Can't connect ftp: %1 when get log info reason: %2").arg(key.address, reason);
                // This runs inside the getter's callback, so the next server is left to the timer
                // instead of being started from here.
                Later(done);
                return;
            }
            GetPathInfoInIp(it, 0, progress, [this, done] { Later(done); });
        }));
    });
}

// Lists one path and calls itself with i + 1 from the answer, so a server has one listing under
// way at a time.
void LogDownloaderWithCfg::GetPathInfoInIp(ServerIt it, size_t i, const Progress &progress, std::function<void()> done)
{
    const auto &paths = it->second;
    if (i >= paths.size()) {
        const QString line = QStringLiteral("get a ftp(%1) info success").arg(it->first.address);
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
        done();
        return;
    }
    const std::shared_ptr<FtpFileInfoEx> entry = paths[i];
    const QString start = QStringLiteral("start get a path(%1) info").arg(entry->Path());
    ZAV_LOG_AS(kSelf, Debug) << start.toStdString();
    AppendProcessLog(start);
    ZAVFtpFileGetter *getter = Connection(it->first);
    const ZAVLifeWatch watch = RunWatch();
    // A file's details come back through the entry callback; a folder's tree fills the entry.
    auto onEntry = [watch, entry](const tagFTP_FILE_INFO &found) {
        // The name test picks the entry itself out of what the listing reports. An entry already
        // known as a folder is left alone, so its type is not overwritten by an item of the same
        // name inside it.
        if (watch && found.name == entry->name && entry->type != tagFTP_FILE_INFO::Folder) {
            entry->type = found.type;
            entry->size = found.size;
            entry->link_name = found.link_name;
        }
    };
    getter->GetPathInfoRecurring(*entry, onEntry, watch.Guard([this, it, i, progress, done, entry](bool ok,
                                                                                                 const QJsonObject &) {
        // Failed paths count too, so the value can reach 100: with 8 paths, the third answer gives
        // 3 * 100 / 8 = 37.
        ++m_probe_done;
        if (m_probe_total > 0)
            progress(int(m_probe_done * 100 / m_probe_total));
        const QString line = (ok ? QStringLiteral("get a path(%1) success") : QStringLiteral("get a path(%1) info failure")).arg(entry->Path());
        ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
        AppendProcessLog(line);
        // ConnectFailedEntries reads this flag to tell whether status holds a reason from this
        // step.
        if (ok)
            entry->listed = true;
        else
            entry->status = QStringLiteral("list error");
        GetPathInfoInIp(it, i + 1, progress, done);
    }));
}

// Replaces sizes with sums over the listed trees, for the common logs and the chosen records.
// Records that were not chosen keep the size they had, and a key without a record is skipped.
void LogDownloaderWithCfg::CalculateLogSize()
{
    const auto sizeOf = [](const SortieLogInfo &record) {
        int64_t sum = 0;
        for (const auto &server : record.servers) {
            for (const auto &entry : server.second)
                sum = AddSizes(sum, EntryTreeSize(*entry));
        }
        return sum;
    };
    m_common_log.log_size = sizeOf(m_common_log);
    const QString line = QStringLiteral("logs: common, size: %1, date: %2").arg(m_common_log.log_size).arg(m_common_log.time);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    for (int k : m_chosen_abnormal) {
        const auto record = m_abnormal_logs.find(k);
        if (record != m_abnormal_logs.end())
            record->second.log_size = sizeOf(record->second);
    }
    for (int k : m_chosen_sorties) {
        const auto record = m_sortie_logs.find(k);
        if (record != m_sortie_logs.end())
            record->second.log_size = sizeOf(record->second);
    }
}

// --- download run ----------------------------------------------------------------------------

QString LogDownloaderWithCfg::CachePath(const QString &remotePath) const
{
    // The remote path only ever becomes a digest: nothing a device names reaches the file system.
    return m_cache_folder + QString::fromLatin1(QCryptographicHash::hash(remotePath.toUtf8(), QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".cache");
}

// Downloads the common logs and the chosen records into packPath. File entries are appended, so
// what the pack already holds stays. Choice and sizes come from an earlier list or information
// run. A refused call gets finish(false) and leaves the run under way untouched.
void LogDownloaderWithCfg::StartDownload(const QString &packPath, std::function<void(bool, int)> progress,
                                         std::function<void(bool)> finish)
{
    if (IsBusy()) {
        ZAV_LOG_AS(kSelf, Warning) << "a download was asked while another run is under way; refused";
        if (finish)
            finish(false);
        return;
    }
    m_pack_path = packPath;
    m_progress_cb = std::move(progress);
    m_finish_cb = std::move(finish);
    m_run_files = std::make_unique<ZAVRunFiles>();
    m_cache_file.clear();
    m_errors = StartErrors();
    // The run finishes true by design: every failure of a server, path or file is an entry of
    // the pack and a line of its export log. An abandoned or destroyed run tells nobody.
    BeginRun([this](const ZAVJob::Result &result) {
        // The callbacks are taken out before the call, so a finish that starts a new download does
        // not have that download's callbacks cleared afterwards.
        const std::function<void(bool)> finished = std::move(m_finish_cb);
        m_finish_cb = nullptr;
        m_progress_cb = nullptr;
        if (result.Succeeded() && finished)
            finished(true);
    });
    DownloadLogList();
}

void LogDownloaderWithCfg::DownloadLogList()
{
    const auto log = [this](const QString &line) {
        ZAV_LOG_AS(kModule, Info) << line.toStdString();
        AppendProcessLog(line);
    };
    m_process_log.clear();
    // The expected total is the yardstick for the progress: common logs of 100 bytes, an abnormal
    // sortie of 50 and a sortie of 200 give 350.
    m_total_size = m_common_log.log_size;
    m_done_size = 0;
    m_file_size = 0;
    // One below the lowest percentage, so that a first report of 0 passes the rising-only test.
    m_last_percent = -1;
    for (int k : m_chosen_abnormal) {
        log(QStringLiteral("the abnormal log need to export sortie(%1) index(%2)").arg(m_abnormal_count - k).arg(k));
        const auto record = m_abnormal_logs.find(k);
        if (record != m_abnormal_logs.end())
            m_total_size = AddSizes(m_total_size, record->second.log_size);
    }
    for (int k : m_chosen_sorties) {
        log(QStringLiteral("the log need to export sortie_index(%1) map_index(%2)").arg(m_sortie_count - k).arg(k));
        const auto record = m_sortie_logs.find(k);
        if (record != m_sortie_logs.end())
            m_total_size = AddSizes(m_total_size, record->second.log_size);
    }
    log(QStringLiteral("entire download size(%1)").arg(m_total_size));
    // Reserved once per run and kept between files (truncate, never clear, which would free it).
    m_buffer.Clear();
    m_file_failed = false;
    m_pending.reset();

    // The phases in their order: the common logs, then (unless there is nothing else) the
    // abnormal sorties, the sorties and the held-back archives; then the run's end.
    std::vector<Step> steps{{0, [this, log](Next next) {
        log(QStringLiteral("start download common log"));
        m_current_folder = QStringLiteral("/common/");
        // DownloadPathLogInIp fills this table during the common and sortie phases, so it is
        // emptied before the first of them.
        m_deferred_paths.clear();
        DownloadIpLog(&m_common_log, m_common_log.servers.cbegin(), [next](bool) { next(Ok()); });
    }}};
    if (m_only_common) {
        steps.push_back({0, [log](Next next) {
            log(QStringLiteral("only common log need download and finish"));
            next(Ok());
        }});
    } else {
        for (Step &step : DownloadSortieLog(true, QStringLiteral("/abnormal_sortie%1/")))
            steps.push_back(std::move(step));
        for (Step &step : DownloadSortieLog(false, QStringLiteral("/sortie%1/")))
            steps.push_back(std::move(step));
        steps.push_back({0, [this, log](Next next) {
            // The iterator is taken when the step runs, after the earlier phases have filled the
            // table.
            DownloadLogAtEnd(m_deferred_paths.cbegin(), [log, next](bool ok) {
                ZAV_LOG_AS(kModule, Debug) << "download system.tar.gz retcode:" << (ok ? 1 : 0);
                log(QStringLiteral("download all sortie log finish"));
                next(Ok());
            });
        }});
    }
    steps.push_back({0, [this](Next next) {
        EndDownload();
        next(Ok());
    }});
    ZAVSteps::RunJob(*m_job, std::move(steps), this);
}

// Finishes the pack. The last file's entry must be written while its buffer and cache file still
// exist. The process log goes in after it, so that it also tells how that entry went.
void LogDownloaderWithCfg::EndDownload()
{
    WritePendingEntry();
    if (m_progress_cb)
        m_progress_cb(true, 100);
    AddVelmarLogFile(QStringLiteral("kv2_export_log"), m_process_log);
    CloseAllConnections();
    m_buffer.Clear();
    m_cache_file.clear();
    m_run_files.reset();
}

// Makes one step for each chosen key. The steps keep pointers into the record map, which hold
// because std::map does not move its elements and a new list run, which would clear the map, is
// refused while this run is busy.
std::vector<ZAVSteps::Step> LogDownloaderWithCfg::DownloadSortieLog(bool abnormal, const QString &pattern)
{
    const std::set<int> &chosen = abnormal ? m_chosen_abnormal : m_chosen_sorties;
    const std::map<int, SortieLogInfo> &logs = abnormal ? m_abnormal_logs : m_sortie_logs;
    const int count = abnormal ? m_abnormal_count : m_sortie_count;
    const auto log = [this](const QString &line, bool warn = false) {
        if (warn)
            ZAV_LOG_AS(kModule, Warning) << line.toStdString();
        else
            ZAV_LOG_AS(kModule, Info) << line.toStdString();
        AppendProcessLog(line);
    };
    // Keys in ascending order: the sorties are fetched from the highest number down.
    std::vector<Step> steps;
    for (const int k : chosen) {
        // count - k turns the key back into the sortie number: with 3 sorties, key 0 goes under
        // /sortie3/. For a key without a record it gives back the number the caller asked for.
        const QString folder = pattern.arg(uint32_t(count - k));
        const auto found = logs.find(k);
        if (found == logs.end()) {
            steps.push_back({0, [log, folder](Next next) {
                log(QStringLiteral("this %1 not exit, download next").arg(folder));
                next(Ok());
            }});
            continue;
        }
        const SortieLogInfo *record = &found->second;
        steps.push_back({0, [this, log, folder, record, k, count](Next next) {
            // OnFileDone puts this folder in front of the entry names, so it is set when the step
            // runs and not while the steps are being built.
            m_current_folder = folder;
            if (record->log_size == 0)
                log(QStringLiteral("the size of this %1 log is 0").arg(folder), true);
            log(QStringLiteral("start download a sortie log map_index: %1, sortie_index: %2").arg(k).arg(count - k));
            DownloadIpLog(record, record->servers.cbegin(), [log, folder, next](bool) {
                log(QStringLiteral("download %1 log success").arg(folder));
                next(Ok());
            });
        }});
    }
    return steps;
}

// Downloads from one server of a record and moves on to the next. done gets true at the end
// whatever the servers did, because their failures are noted in the pack as text entries.
void LogDownloaderWithCfg::DownloadIpLog(const SortieLogInfo *record, ServerIt it, std::function<void(bool)> done)
{
    if (it == record->servers.cend()) {
        ZAV_LOG_AS(kModule, Info) << "download a log(common/sortie) finish";
        done(true);
        return;
    }
    const FtpKey key = it->first;
    const auto *paths = &it->second;
    ZAV_LOG_AS(kModule, Info) << "start download a ftp log";
    ZAV_LOG_AS(kSelf, Debug) << "start download a ftp(" << key.address.toStdString() << ") log";
    const auto next = [this, record, it, done] {
        Later([this, record, it, done] { DownloadIpLog(record, std::next(it), done); }, std::next(it) == record->servers.cend());
    };
    DownloadServer(key, paths, false, next);
}

// Connects to one server and downloads its paths. next is called on each way out: refused address,
// failed connection or finished paths. force is handed on to DownloadPathLogInIp, where it lets
// the held-back archives through.
void LogDownloaderWithCfg::DownloadServer(const FtpKey &key, const std::vector<std::shared_ptr<FtpFileInfoEx>> *paths,
                                          bool force, std::function<void()> next)
{
    // An address a device may not name is never connected to: its paths fail as an unreachable host's.
    if (!IsUsableLogHost(key.address)) {
        // Sub code 3 makes ReasonOf give the text for a failed connection to the host.
        ConnectFailedEntries(key, *paths, QJsonObject{{QStringLiteral("ERROR_SUB_CODE"), 3}});
        next();
        return;
    }
    ZAVFtpFileGetter *getter = NewConnection(key);
    getter->ConnectFtp(RunWatch().Guard([this, key, paths, force, next](bool ok, const QJsonObject &info) {
        if (!ok) {
            ConnectFailedEntries(key, *paths, info);
            next();
            return;
        }
        DownloadPathLogInIp(key, paths, 0, [this, key, next](bool result) {
            ZAV_LOG_AS(kModule, Info) << "download a ftp log result: " << (result ? 1 : 0);
            const QString line =
                QStringLiteral("download a ftp(%1) log result: %2").arg(key.address, QString::number(result ? 1 : 0));
            ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
            AppendProcessLog(line);
            next();
        }, force);
    }));
}

// Adds a text entry to the pack for each path of a server that could not be used. A path that had
// been listed gets the reason of this connection; one that had not keeps the reason noted in the
// information step.
void LogDownloaderWithCfg::ConnectFailedEntries(const FtpKey &key, const std::vector<std::shared_ptr<FtpFileInfoEx>> &paths,
                                                const QJsonObject &info)
{
    const QString reason = ReasonOf(info);
    ZAV_LOG_AS(kModule, Info) << reason.toStdString();
    const QString line = QStringLiteral("connect a ftp(%1) failure").arg(key.address);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    for (const auto &p : paths) {
        const QString text = p->listed
                                 ? QStringLiteral("Can't connect ftp: %1 when download reason: %2").arg(key.address, reason)
                                 : p->status;
        AddVelmarLogFile(key.address + QLatin1Char('/') + p->Path(), text);
    }
}

// Starts the download of one path and returns; the getter's final answer calls this method again
// with index + 1. The loop is there to pass over held-back paths, which have no answer to wait
// for. Only the pointer to paths is kept, so the vector must stay in place until done.
void LogDownloaderWithCfg::DownloadPathLogInIp(const FtpKey &key, const std::vector<std::shared_ptr<FtpFileInfoEx>> *paths,
                                               size_t index, std::function<void(bool)> done, bool force)
{
    for (; index < paths->size(); ++index) {
        const std::shared_ptr<FtpFileInfoEx> p = (*paths)[index];
        // Paths containing system.tar.gz are put off to DownloadLogAtEnd. That pass sets force;
        // otherwise it would add them again to the very table it is walking.
        if (!force && p->Path().contains(QLatin1String("system.tar.gz"))) {
            m_deferred_paths[key].push_back(p);
            ZAV_LOG_AS(kSelf, Debug) << "skip log " << p->Path().toStdString() << " from ftp:" << key.address.toStdString();
            continue;
        }
        const QString start = QStringLiteral("start download a path(%1) log").arg(p->Path());
        ZAV_LOG_AS(kSelf, Debug) << start.toStdString();
        AppendProcessLog(start);
        ZAVFtpFileGetter *getter = Connection(key);
        const ZAVLifeWatch watch = RunWatch();
        m_current_address = key.address;
        // The getter reports on three levels: bytes, a finished file and the finished path. All
        // three are guarded by the run's watch, so a late answer does not touch the buffer of
        // another run.
        getter->DownloadFileRecurring(
            *p, watch.Guard([this](const QString &remotePath, const QByteArray &chunk) { OnData(remotePath, chunk); }),
            watch.Guard([this, key](bool ok, const QString &remotePath, qint64 size, const ZAVPendingMd5 &md5) {
                OnFileDone(key, ok, remotePath, size, md5);
            }),
            watch.Guard([this, key, paths, index, done, force, p](bool ok) {
                const QString line = (ok ? QStringLiteral("download a path(%1) success") : QStringLiteral("download a path(%1) log failure"))
                                         .arg(p->Path());
                ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
                AppendProcessLog(line);
                DownloadPathLogInIp(key, paths, index + 1, done, force);
            }));
        return;
    }
    done(true);
}

// Collects the bytes of the file under way in memory and moves them to its cache file when
// kCacheFlushSize is reached. A file below that size goes from memory straight into the pack.
void LogDownloaderWithCfg::OnData(const QString &remotePath, const QByteArray &chunk)
{
    // m_buffer and m_cache_file belong to the previous file until its entry is written, so this
    // comes before any new bytes are added.
    WritePendingEntry();
    // Counted before the failure test, so that progress goes on for a file whose bytes are no
    // longer kept.
    m_file_size = AddSizes(m_file_size, chunk.size());
    UpdateDownloadProgress(AddSizes(m_done_size, m_file_size));
    if (m_file_failed)
        return;
    m_buffer.Add(chunk);
    if (m_buffer.size < kCacheFlushSize)
        return;
    // The file's cache belongs to this run from its first flush on: claimed, it starts empty
    // whatever an earlier run left under its name, and it goes with the run however that ends.
    if (m_cache_file.isEmpty() && m_run_files)
        m_cache_file = m_run_files->Claim(CachePath(remotePath));
    const QString cache = m_cache_file;
    QFile file(cache);
    // Append mode lets each flush continue where the last one ended. The buffer is cleared only
    // after the file's flush has succeeded.
    if (!cache.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Append) &&
        m_buffer.WriteTo(file) && file.flush()) {
        m_buffer.Clear();
        return;
    }
    // Keeping the bytes in memory until the cache opens would let one large file take all of it:
    // the file fails instead, and its entry says so.
    const QString line = QStringLiteral("warning: can't open cache file: %1").arg(cache);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    // Closed before the removal, since some systems refuse to delete an open file.
    file.close();
    DropCacheFile();
    m_buffer.Clear();
    m_file_failed = true;
}

// Also forgets the name: an empty m_cache_file is what makes the next large file claim a cache of
// its own.
void LogDownloaderWithCfg::DropCacheFile()
{
    if (!m_cache_file.isEmpty() && m_run_files)
        m_run_files->Remove(m_cache_file);
    m_cache_file.clear();
}

// Ends one file. A good one becomes the pending entry and keeps its buffer and cache for now; a
// failed one is dropped, and a text entry takes its place.
void LogDownloaderWithCfg::OnFileDone(const FtpKey &key, bool ok, const QString &remotePath, int64_t size,
                                      const ZAVPendingMd5 &md5)
{
    // An empty file brings no data, so OnData may not have written the previous entry yet, and the
    // assignment to m_pending below would discard it.
    WritePendingEntry();
    // Saved before the reset, because AppendFileEntry compares it with the number of bytes it
    // holds.
    const int64_t received = m_file_size;
    m_done_size = AddSizes(m_done_size, size);
    m_file_size = 0;
    UpdateDownloadProgress(m_done_size);
    // Folder, server address and remote path together keep equal paths of different servers and
    // sorties apart in the pack.
    const QString name = m_current_folder + key.address + QLatin1Char('/') + remotePath;
    const bool failed = m_file_failed;
    m_file_failed = false;
    if (ok && !failed) {
        // Written when the next file's first bytes come (or anything else goes into the pack, or
        // the run ends): by then the getter has the next file under way, so the wait for this
        // file's digest and the write hold up only this thread, never the transfer.
        m_pending = std::make_unique<PendingEntry>(PendingEntry{name, md5, received});
        return;
    }
    m_buffer.Clear();
    DropCacheFile();
    const QString line = QStringLiteral("download %1 failed").arg(name);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    AddVelmarLogFile(name, QStringLiteral("download file failed"));
}

// Writes the finished file that OnFileDone left waiting, if there is one. It has to be called
// before the buffer is reused or another entry is added, which also keeps the entries in the order
// in which the files ended.
void LogDownloaderWithCfg::WritePendingEntry()
{
    if (!m_pending)
        return;
    // Taken out of m_pending first, because AddVelmarLogFile below calls this method again and
    // must find nothing waiting.
    const std::unique_ptr<PendingEntry> pending = std::move(m_pending);
    // The next file is under way by now: waiting here for the last of this file's hashing holds
    // up only this thread.
    const bool appended = AppendFileEntry(pending->name, pending->digest.Value(), pending->received);
    // Cleared whether or not the entry was written, so the next file starts with an empty buffer
    // and no cache.
    m_buffer.Clear();
    DropCacheFile();
    if (appended)
        return;
    const QString line = QStringLiteral("download %1 failed").arg(pending->name);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    AddVelmarLogFile(pending->name, QStringLiteral("download file failed"));
}

// Appends a header and the file's bytes to the pack, the cached part first and then the rest from
// memory, which is the order they arrived in. Returns false if the checks fail or something cannot
// be written.
bool LogDownloaderWithCfg::AppendFileEntry(const QString &name, const QByteArray &digest, int64_t received)
{
    // Only the cache this run wrote for the file: nothing else under its name is ever read.
    QFile cache(m_cache_file);
    const bool cached = !m_cache_file.isEmpty() && cache.exists() && cache.open(QIODevice::ReadOnly);
    // With 8000000 bytes in the cache and 1500 in memory, length is 8001500, and received must be
    // the same. A cache that does not open leaves the sum short and so fails the test below.
    const int64_t length = (cached ? cache.size() : 0) + m_buffer.size;
    const QString entryName = ZAVExportPack::NormalizeEntryName(name);
    // The digest covers the bytes as they arrived: the entry holds exactly those, or is not written.
    QByteArray header;
    // The header takes the length in 32 bits and a 16-byte digest, so a larger file or a digest of
    // another size is not written. An empty header afterwards means that one of these checks
    // failed.
    if (length <= int64_t(UINT32_MAX) && length == received && digest.size() == 16)
        header = ZAVExportPack::BuildRecordHeader(m_pack_mark, entryName, uint32_t(length),
                                                  reinterpret_cast<const uint8_t *>(digest.constData()));
    QFile pack(m_pack_path);
    bool written = false;
    qint64 before = -1;
    if (!header.isEmpty() && pack.open(QIODevice::WriteOnly | QIODevice::Append)) {
        // The size before the header is the point to cut back to if a later write fails.
        before = pack.size();
        written = pack.write(header) == header.size();
        if (written && cached) {
            // The cache is copied in blocks of at most kCopyBlock, so a large file is not held in
            // memory whole.
            QByteArray block(int(std::min<int64_t>(kCopyBlock, cache.size())), Qt::Uninitialized);
            int64_t left = cache.size();
            while (written && left > 0) {
                const qint64 got = cache.read(block.data(), std::min<int64_t>(block.size(), left));
                // A read of 0 bytes while some are still due counts as a failure; otherwise left
                // would stop falling and the loop would not end.
                written = got > 0 && ZAVExportPack::WriteAll(pack, block.constData(), got);
                left -= got;
            }
        }
        // Buffered writes can still fail when they are flushed, so the flush is part of the
        // result.
        written = written && m_buffer.WriteTo(pack) && pack.flush();
        // A torn entry is cut off, so that the pack stays a run of whole entries.
        if (!written)
            pack.resize(before);
        pack.close();
    }
    if (cached)
        cache.close();
    m_buffer.Clear();
    if (!written) {
        const QString line = QStringLiteral("can't append %1 to the pack").arg(entryName);
        ZAV_LOG_AS(kSelf, Warning) << line.toStdString();
        AppendProcessLog(line);
    }
    return written;
}

// Fetches the held-back archives server by server after the sorties. Their entries go under
// /common/, even if it was a sortie that named the path.
void LogDownloaderWithCfg::DownloadLogAtEnd(FtpPathTable::const_iterator it, std::function<void(bool)> done)
{
    if (it == m_deferred_paths.cend()) {
        ZAV_LOG_AS(kModule, Info) << "download log(system.tar.gz) finish";
        done(true);
        return;
    }
    m_current_folder = QStringLiteral("/common/");
    const FtpKey key = it->first;
    const auto *paths = &it->second;
    ZAV_LOG_AS(kModule, Info) << "start download a ftp log at end";
    ZAV_LOG_AS(kSelf, Debug) << "start download a ftp(" << key.address.toStdString() << ") log at end";
    const auto next = [this, it, done] {
        Later([this, it, done] { DownloadLogAtEnd(std::next(it), done); }, std::next(it) == m_deferred_paths.cend());
    };
    DownloadServer(key, paths, true, next);
}

// Adds a short encrypted text to the pack: the reason why a file or path is missing, or the
// process log at the end of the run.
void LogDownloaderWithCfg::AddVelmarLogFile(const QString &name, const QString &text)
{
    WritePendingEntry();
    QString base = name;
    // A folder path loses its closing slash, so that logs/ gives logs(created by kv2).txt beside
    // the folder and not a file inside it.
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString entryName = ZAVExportPack::NormalizeEntryName(base + QStringLiteral("(created by kv2).txt"));
    ZAV_LOG_AS(kSelf, Debug) << "add kv2 log: " << entryName.toStdString() << ", content: " << text.toStdString();
    const QByteArray cipher = AesContextEncryptWithTextKey(
        text.toUtf8(), QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("log_export_text_key"))));
    static const char kMarker[4] = {0x2D, 0x21, char(0xEA), char(0xDA)};
    // The marker stays unencrypted in front of the cipher text.
    const QByteArray data = QByteArray(kMarker, 4) + cipher;
    // Text entries carry this fixed mark instead of m_pack_mark. A failed append is logged and not
    // passed on to the caller.
    if (!ZAVExportPack::AppendRecord(m_pack_path, 0xA4, entryName, data)) {
        ZAV_LOG_AS(kSelf, Warning) << "can't append the text entry " << entryName.toStdString() << " to the pack";
    }
}

// Reports whole percentages of the expected total, rising only and each at most once in a run. The
// 100 at the end comes from EndDownload.
void LogDownloaderWithCfg::UpdateDownloadProgress(int64_t bytes)
{
    // Bytes beyond the listed total (a file larger than its listing) report nothing until the
    // final 100; below it the percentage is worked out in integers, whatever the sizes.
    if (m_total_size <= 0 || bytes < 0 || bytes >= m_total_size)
        return;
    const int64_t total = m_total_size;
    // bytes * 100 would overflow for very large totals, so those divide first. With a total of 350
    // and 100 bytes done, 10000 / 350 gives 28.
    const int percent = int(total > std::numeric_limits<int64_t>::max() / 100 ? bytes / (total / 100) : bytes * 100 / total);
    // Dividing first rounds the divisor down, which can give 100 shortly before the end; the upper
    // limit holds that back.
    if (percent <= m_last_percent || percent > 99)
        return;
    m_last_percent = percent;
    const QString line = QStringLiteral("update download progress(%1)").arg(percent);
    ZAV_LOG_AS(kSelf, Debug) << line.toStdString();
    AppendProcessLog(line);
    if (m_progress_cb)
        m_progress_cb(true, percent);
}
