/*
 * Lists and exports the logs of a device and its sub-devices. Requests pick a downloader by device
 * id from m_downloaders, which OnSubDeviceChanged fills and DownloaderOnDemand completes. A list
 * request runs as a Chain and an export as an ExportRun; both register with the device's work
 * record and reply from their job's end. The export steps build on each other: the indexes select
 * the infos, the infos lead to the pack, and the pack becomes the ".DAT". Callbacks are guarded by
 * watches, because downloader and compressor can report after a run or the exporter has gone.
 */
#include "ZAVFtpDataExporterWithCfg.h"
#include "Compress_Pro.h"
#include "ZAVClock.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVExportPack.h"
#include "ZAVJob.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVRunFiles.h"
#include "ZAVSafePath.h"
#include "ZAVUtils.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

namespace {

const char *kModule = "Log Export";
const char *kSelf = "FtpDataExporterWithCfg";

QString Setting(const char *name)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QLatin1String(name)));
}

QStringList SettingList(const char *name)
{
    return SplitNameList(Setting(name));
}

QJsonObject Failure(int step)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("ERROR_STEP_CODE"), step}};
}

QJsonObject Codes(int type, int sub, int step)
{
    // Chain::Answer reads "error_type_code" back out of this object as the job's failure code, so
    // the key has to stay the same in both places.
    return QJsonObject{{QStringLiteral("error_type_code"), type},
                       {QStringLiteral("error_sub_code"), sub},
                       {QStringLiteral("error_step_code"), step}};
}

QJsonArray ToJson(const std::vector<DeviceLogInfo> &list)
{
    QJsonArray out;
    for (const DeviceLogInfo &info : list) {
        // The detour through uint32_t keeps the number from going out negative: an index held as
        // -1 would be sent as 4294967295.
        out.append(QJsonObject{{QStringLiteral("index"), qint64(uint32_t(info.index))},
                               {QStringLiteral("date"), info.date},
                               {QStringLiteral("fly_times"), int(info.fly_times)},
                               {QStringLiteral("motor_start_time"), int(info.motor_start_time)},
                               {QStringLiteral("size"), qint64(info.size)}});
    }
    return out;
}

std::set<int> IndexSet(const QJsonValue &value)
{
    std::set<int> out;
    for (const QJsonValue &v : value.toArray()) {
        const double d = v.toDouble();
        // Anything that is not a whole number becomes index 0 instead of being skipped, and
        // duplicates merge: [3, 3, 2.5, "7"] gives the set 0 and 3. A value that is no array gives
        // an empty set.
        out.insert(v.isDouble() && d == double(int(d)) ? int(d) : 0);
    }
    return out;
}

QJsonObject Answer(const char *error, const QJsonObject &value = QJsonObject())
{
    QJsonObject answer{{QStringLiteral("ERROR"), QLatin1String(error)}};
    if (!value.isEmpty())
        answer[QStringLiteral("VALUE")] = value;
    return answer;
}

QJsonObject BusyCodes()
{
    return Codes(ZAVFtpDataExporterWithCfg::kBusyTypeCode, ZAVFtpDataExporterWithCfg::kBusySubCode, 0);
}

QString Stamp()
{
    // The stamp resolves to one second, so two files of the same name made within a second get the
    // same stamp. Without an AM/PM part in the format, "hh" counts from 00 to 23.
    return ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss"));
}

// The steps of an export (the job's code when a step fails without one of its own).
enum ExportStep { kStepList = 1, kStepInfo, kStepDownload, kStepCompress };

} // namespace

// One list request on its way, run as a job: it ends once (its answer, the device going away, or
// the exporter's end, which answers nothing), and every continuation checks IsOver first.
struct ZAVFtpDataExporterWithCfg::Chain
{
    std::unique_ptr<ZAVJob> job;
    int deviceId = 0;
    // Starts below zero so that a first progress of 0 still gets past the filter in PushProgress.
    int lastProgress = -1;

    // A chain whose job has not been set yet counts as over too.
    bool IsOver() const { return !job || !job->IsRunning(); }
    // The reply goes out from the job's end.
    void Answer(const QJsonObject &reply)
    {
        // The first answer wins; a later one finds the job ended and is dropped.
        if (IsOver())
            return;
        *answer = reply;
        if (reply.value(QStringLiteral("ERROR")).toString() == QLatin1String("success"))
            job->Succeed();
        else
            job->Fail(reply.value(QStringLiteral("VALUE")).toObject().value(QStringLiteral("error_type_code")).toInt());
    }
    // Held by shared pointer so the job's end handler can keep the answer without keeping the
    // chain. Capturing the chain there would close a circle, as the chain owns the job.
    std::shared_ptr<QJsonObject> answer = std::make_shared<QJsonObject>();
};

// One export from its admission to its answer. Everything a second request could otherwise
// overwrite is here: the name, the user's folder, the pack, the progress filter, the compressor's
// job. The job is declared last, so that when a run is destroyed its job ends (and cleans up)
// while the rest still stands.
struct ZAVFtpDataExporterWithCfg::ExportRun
{
    ZAVDeviceWork::Ticket ticket = 0;
    int deviceId = 0;
    QString name;   // the name part of the pack and of the ".DAT" (empty: "EXPORT_FILE")
    QString folder; // the user's folder, ending in "/"
    std::set<int> indexes, abnormal;
    QString packPath;
    ZAVRunFiles files; // the pack
    int lastProgress = -1;
    // 0 means that no compression was started for this run.
    uint64_t compressJob = 0;
    int64_t compressed = 0;
    int lastPercent = 0;
    qint64 packSize = 0;
    QJsonObject failure; // the reply of the step that failed
    std::unique_ptr<ZAVJob> job;

    bool IsRunning() const { return job && job->IsRunning(); }
};

ZAVFtpDataExporterWithCfg::ZAVFtpDataExporterWithCfg(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter(std::move(attribute)), m_default_endpoint(0, 0), m_device_list_timer(this)
{
    // Set before any downloader exists, since each one is constructed with this mark.
    m_packMark = 0xA0;
    QString folder = Setting("log_export_temp_folder");
    // The setting becomes a directory name, and RemoveLeftovers deletes files in that directory. A
    // value that fails the path check therefore gives way to a fixed name.
    if (!IsSafePathComponent(folder))
        folder = QStringLiteral("log_export_tmp");
    m_temp_folder = ZAVExportPack::DataLocation() + QLatin1Char('/') + folder + QLatin1Char('/');
    m_device_list_timer.StartRepeating(1000, [this] { PushDeviceList(); });
}

ZAVFtpDataExporterWithCfg::~ZAVFtpDataExporterWithCfg()
{
    // Comes first so that the callbacks guarded by m_life fall silent before the objects they use
    // are taken apart.
    m_life.Revoke();
    m_device_list_timer.Stop();
    // A running export ends first (unanswered: nobody is left to hear), taking its files along.
    if (m_export)
        m_export->job.reset();
    // Then the downloaders: each finishes the log export it started on its device.
    m_downloaders.clear();
}

LogDownloaderWithCfg *ZAVFtpDataExporterWithCfg::Downloader(int deviceId) const
{
    // Looks up without creating, unlike DownloaderOnDemand, so the device-gone handlers get null
    // when the id has no downloader.
    const auto it = m_downloaders.find(deviceId);
    return it == m_downloaders.end() ? nullptr : it->second.get();
}

void ZAVFtpDataExporterWithCfg::Push(const char *event, const QJsonObject &value)
{
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QLatin1String(event)}, {QStringLiteral("VALUE"), value}});
}

void ZAVFtpDataExporterWithCfg::PushProgress(const char *event, int progress, int &last)
{
    // Lets rising values through and nothing else: 10, 10, 8, 12 is pushed as 10 and 12. The
    // caller owns last, so each run filters on its own.
    if (progress <= last)
        return;
    last = progress;
    Push(event, QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), progress}});
}

bool ZAVFtpDataExporterWithCfg::ListProgressed(int progress, const QJsonObject &errors, int &last)
{
    // A negative progress marks a failed list. True tells the caller to keep waiting; on false it
    // has to end its request itself, because this method only logs the codes.
    if (progress >= 0) {
        PushProgress("push_get_list_progress", progress, last);
        return true;
    }
    ZAV_LOG_AS("GetLogListError", Info) << "code-1: " << errors.value("error_type_code").toInt()
                                        << ", code-2: " << errors.value("error_sub_code").toInt()
                                        << ", code-3: " << errors.value("error_step_code").toInt();
    ZAV_LOG_AS(kSelf, Debug) << "Get log list error!";
    return false;
}

// --- sub-devices and the device list ---------------------------------------------------------

void ZAVFtpDataExporterWithCfg::OnSubDeviceChanged()
{
    // The positions are rebuilt from scratch while the downloaders stay. A sub-device that left
    // the table keeps its downloader, so a run that still works with it does not lose it here.
    m_positions.clear();
    const QString supported = Setting("log_export_supported_name");
    for (const auto &[position, entry] : m_attribute->sub_devices) {
        // With no supported name configured, every sub-device is passed over.
        if (supported.isEmpty() || entry.name != supported) {
            ZAV_LOG_AS(kSelf, Debug) << "don't support device name: " << entry.name.toStdString();
            continue;
        }
        // Ids are shifted by one against positions: position 0 becomes id 1, which leaves id 0 for
        // the main device that PushDeviceList puts first.
        const int deviceId = int(position) + 1;
        m_positions[deviceId] = uint16_t(position);
        if (m_downloaders.count(deviceId))
            continue;
        const SubDeviceInfo::CommInfo *host = nullptr;
        for (const auto &[name, info] : entry.comm_infos) {
            // The first entry whose name starts with "BB" and ends in "M" supplies the log host: a
            // name like "BB1M" fits, "BB1" does not.
            if (name.startsWith(QLatin1String("BB")) && name.endsWith(QLatin1Char('M'))) {
                host = &info;
                break;
            }
        }
        FtpKey key{QStringLiteral("0.0.0.0"), int(m_port), m_user, m_password};
        MODULE_ID endpoint(0, 0), sender(0, 0);
        if (!host) {
            ZAV_LOG_AS(kModule, Warning) << "Can't get Log Communication Info for position: " << position;
        } else {
            ZAV_LOG_AS(kModule, Info) << "Get Log Communication Info success position: " << position;
            ZAV_LOG_AS(kSelf, Debug) << "position: " << position << ", id:" << host->host.type << " 0" << host->host.index
                                     << ", ip: " << host->ipv4.toStdString() << ", sender_id:" << host->sender.type << " 0"
                                     << host->sender.index;
            key.address = host->ipv4;
            endpoint = host->host;
            sender = host->sender;
        }
        // "0.0.0.0" stands for a payload without a log host: its list fails at the address check
        // and never reaches this machine.
        m_downloaders[deviceId] = std::make_unique<LogDownloaderWithCfg>(endpoint, key, m_packMark, m_temp_folder, sender,
                                                                         m_attribute->cmd_io);
    }
    PushDeviceList();
}

void ZAVFtpDataExporterWithCfg::PushDeviceList()
{
    QString name = m_attribute->device_name;
    for (const QString &pair : SettingList("log_export_display_names")) {
        // A setting entry has the form name=shown and is split at its first "=", so "A=B=C" shows
        // device A as "B=C". An entry that starts with "=" is ignored.
        const int eq = pair.indexOf(QLatin1Char('='));
        if (eq > 0 && pair.left(eq) == name) {
            name = pair.mid(eq + 1);
            break;
        }
    }
    QJsonArray list{QJsonObject{{QStringLiteral("device_id"), 0}, {QStringLiteral("device_name"), name}}};
    const QString first = Setting("log_export_supported_name");
    const QString second = Setting("log_export_supported_second_name");
    for (const auto &[deviceId, position] : m_positions) {
        // Leaves without pushing anything: when the table has emptied while positions are still
        // remembered, this round sends no list at all.
        if (m_attribute->sub_devices.empty())
            return;
        const auto entry = m_attribute->sub_devices.find(position);
        // A position that left the table since the last refresh is passed by.
        if (entry == m_attribute->sub_devices.end())
            continue;
        QJsonObject item{{QStringLiteral("device_id"), deviceId},
                         {QStringLiteral("device_name"), entry->second.name},
                         {QStringLiteral("position"), int(position)}};
        // The check for an empty name keeps an unnamed sub-device from matching a setting that is
        // not configured.
        if (!entry->second.name.isEmpty() && (entry->second.name == first || entry->second.name == second))
            item[QStringLiteral("sub_product_type")] = entry->second.sub_product_type;
        if (!second.isEmpty() && entry->second.name == second)
            continue;
        list.append(item);
    }
    Push("push_device_list", QJsonObject{{QStringLiteral("device_list"), list}});
}

LogDownloaderWithCfg *ZAVFtpDataExporterWithCfg::DownloaderOnDemand(int deviceId)
{
    // Indexing creates an empty slot for an unknown id, which is filled at once. A downloader made
    // here uses the exporter's own host, default endpoint and sender, whereas those from
    // OnSubDeviceChanged use the sub-device's.
    auto &slot = m_downloaders[deviceId];
    if (!slot) {
        slot = std::make_unique<LogDownloaderWithCfg>(m_default_endpoint, FtpKey{m_host, int(m_port), m_user, m_password},
                                                      m_packMark, m_temp_folder, m_attribute->sender, m_attribute->cmd_io);
    }
    return slot.get();
}

LogDownloaderWithCfg *ZAVFtpDataExporterWithCfg::PrepareList(int deviceId)
{
    // The address map and the size setting are applied again ahead of each list run, since the
    // sub-device table can change after a downloader was made. The info and download steps skip
    // this and work with what is already set.
    LogDownloaderWithCfg *downloader = DownloaderOnDemand(deviceId);
    ApplyIpMap(deviceId, downloader);
    ApplySizeCheck(downloader);
    return downloader;
}

void ZAVFtpDataExporterWithCfg::ApplyIpMap(int deviceId, LogDownloaderWithCfg *downloader)
{
    // A device without a known position, id 0 among them, keeps whatever map its downloader has.
    const auto position = m_positions.find(deviceId);
    if (position == m_positions.end())
        return;
    const auto entry = m_attribute->sub_devices.find(position->second);
    if (entry == m_attribute->sub_devices.end())
        return;
    ZAV_LOG_AS(kSelf, Debug) << "the name to ip map is:";
    std::map<QString, QString> map;
    for (const auto &[name, info] : entry->second.comm_infos) {
        ZAV_LOG_AS(kSelf, Debug) << name.toStdString() << " : " << info.ipv4.toStdString();
        map[name] = info.ipv4;
    }
    downloader->SetIpMap(map);
}

void ZAVFtpDataExporterWithCfg::ApplySizeCheck(LogDownloaderWithCfg *downloader)
{
    // The flag is switched off for the listed products and is not switched back on here.
    if (SettingList("log_export_size_products").contains(m_attribute->device_name))
        downloader->m_info_sizes_only = false;
}

// --- requests --------------------------------------------------------------------------------

void ZAVFtpDataExporterWithCfg::GetDataFileList(const QJsonObject &, Reply reply)
{
    // The data-file requests have no meaning for this exporter, but each still replies with a
    // failure at step 1, so a caller is not left waiting.
    ZAV_LOG_AS(kSelf, Debug) << "GetDataFileList this class don't support this function";
    if (reply)
        reply(Failure(1));
}

void ZAVFtpDataExporterWithCfg::DownloadDataFile(const QJsonObject &, Reply reply)
{
    ZAV_LOG_AS(kSelf, Debug) << "DownloadDataFile this class don't support this function";
    if (reply)
        reply(Failure(1));
}

void ZAVFtpDataExporterWithCfg::ExportDataFiles(const QJsonObject &, Reply reply)
{
    ZAV_LOG_AS(kSelf, Debug) << "ExportDataFiles this class don't support this function";
    if (reply)
        reply(Failure(1));
}

void ZAVFtpDataExporterWithCfg::CompressDataFile(Reply reply)
{
    ZAV_LOG_AS(kSelf, Debug) << "CompressDataFile this class don't support this function";
    if (reply)
        reply(Failure(1));
}

void ZAVFtpDataExporterWithCfg::FilterLogList(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("fliter_log_list"));
}

void ZAVFtpDataExporterWithCfg::ExportSpecifiedLogList(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("export_specified_log_list"));
}

void ZAVFtpDataExporterWithCfg::Format(const QJsonObject &, Reply reply)
{
    // Without a command channel there is nothing to send through, so the request fails at once.
    if (!m_attribute->cmd_io) {
        if (reply)
            reply(Failure(1));
        return;
    }
    ZAVControllerCommandSet set(m_attribute->sender, MODULE_ID(3, 6), m_attribute->cmd_io, [] { return true; });
    // The callbacks hold the reply and nothing of the exporter, so they stay usable if the
    // exporter is destroyed before the device answers.
    Callbacks<uint8_t> callbacks;
    callbacks.success = [reply](const uint8_t &) {
        ZAV_LOG_AS("ZAVFtpDataExporterWithCfg", Debug) << "FormatLogfile success!";
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    };
    callbacks.failure = [reply](int code, const uint8_t *) {
        ZAV_LOG_AS("ZAVFtpDataExporterWithCfg", Debug) << "FormatLogfile failure, retCode: " << code;
        if (reply)
            reply(Failure(1));
    };
    // A timeout differs from a failure in both fields: its ERROR is "timeout" and its step is 2,
    // where a failure gives 1.
    callbacks.timeout = [reply] {
        ZAV_LOG_AS("ZAVFtpDataExporterWithCfg", Debug) << "FormatLogfile timeout!";
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("timeout")}, {QStringLiteral("ERROR_STEP_CODE"), 2}});
    };
    // One write, no resend: formatting is not asked twice.
    set.FormatLogfile(callbacks, 0, 45000);
}

// Builds the job of one list request and registers it with the device's work record. The job's end
// handler is the one place that gives the ticket back and replies, so success, failure and the
// loss of the device all pass through it.
std::shared_ptr<ZAVFtpDataExporterWithCfg::Chain> ZAVFtpDataExporterWithCfg::NewChain(int deviceId, Reply reply)
{
    auto chain = std::make_shared<Chain>();
    chain->deviceId = deviceId;
    const std::shared_ptr<QJsonObject> answer = chain->answer;
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> device = m_attribute;
    // The end handler is built before Admit hands out the ticket, so both handlers share this
    // cell. Whoever sees the ticket ended sets it to 0, which keeps it from being ended twice.
    auto ticket = std::make_shared<ZAVDeviceWork::Ticket>(0);
    chain->job = std::make_unique<ZAVJob>(this, [reply, answer, device, ticket](const ZAVJob::Result &result) {
        if (*ticket)
            ZAVDeviceWork(device.get()).End(*ticket);
        *ticket = 0;
        // The exporter went with its device and its view: nobody is left to answer.
        if (result.end == ZAVJob::End::OwnerGone || !reply)
            return;
        if (result.end == ZAVJob::End::DeviceGone) {
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                              {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("the device went away")}});
            return;
        }
        reply(*answer);
    });
    const ZAVLifeWatch watch = m_life.Watch();
    // The work record holds on to the handler below, and a weak pointer keeps that from prolonging
    // the chain's life.
    std::weak_ptr<Chain> weak = chain;
    // A device that goes away ends the list: its downloader drops the run, the request hears once.
    *ticket = ZAVDeviceWork(m_attribute.get()).Admit(ZAVDeviceWork::Kind::Export, [this, watch, weak, ticket](ZAVJob::End) {
        *ticket = 0;
        auto c = weak.lock();
        if (!watch || !c || c->IsOver())
            return;
        // The downloader drops its run before the job ends, because ending the job replies to the
        // caller, who may ask for a new list straight away.
        if (LogDownloaderWithCfg *d = Downloader(c->deviceId))
            d->Abandon();
        c->job->DeviceGone();
    });
    return chain;
}

bool ZAVFtpDataExporterWithCfg::ExportUses(int deviceId) const
{
    // Compares device ids, so a list for one sub-device may run beside an export from another.
    return m_export && m_export->IsRunning() && m_export->deviceId == deviceId;
}

void ZAVFtpDataExporterWithCfg::GetLogList(const QJsonObject &request, Reply reply)
{
    // A request without a "device_id" means the main device, id 0.
    const int deviceId = request.value(QStringLiteral("device_id")).toInt(0);
    ZAV_LOG_AS(kModule, Info) << "start get log list, device_id: " << deviceId;
    // A list run would empty the tables the running export downloads from.
    if (ExportUses(deviceId)) {
        ZAV_LOG_AS(kSelf, Warning) << "a log list was asked while an export runs on the device; refused";
        if (reply)
            reply(Answer("failure", BusyCodes()));
        return;
    }
    LogDownloaderWithCfg *downloader = PrepareList(deviceId);
    auto chain = NewChain(deviceId, std::move(reply));
    // The callback's copy of the shared pointer is what keeps the chain alive once this method has
    // returned. The guard covers the exporter's life and not the job's, which is why the callback
    // asks IsOver first.
    downloader->GetLogList(m_life.Watch().Guard([this, chain](bool done, int progress, const QJsonObject &errors,
                                                              std::vector<DeviceLogInfo> list,
                                                              std::vector<DeviceLogInfo> abnormal) {
        if (chain->IsOver())
            return;
        if (!done) {
            // Progress leaves the request open; a negative value ends it with the downloader's
            // codes as VALUE.
            if (!ListProgressed(progress, errors, chain->lastProgress))
                chain->Answer(Answer("failure", errors));
            return;
        }
        chain->Answer(Answer("success", QJsonObject{{QStringLiteral("list"), ToJson(list)},
                                                    {QStringLiteral("abnormal_list"), ToJson(abnormal)}}));
    }));
}

QString ZAVFtpDataExporterWithCfg::SaveFolder(const QJsonObject &request) const
{
    QString path = request.value(QStringLiteral("path")).toString();
    // Makes the folder ready for a file name to be appended directly: C:\logs becomes C:/logs/.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

// Registers an export with the device's work record. A null result means that the request was
// refused and has been answered already, so the caller just returns. The reply is taken by
// reference because after an admission the caller still needs it for StartExport.
std::shared_ptr<ZAVFtpDataExporterWithCfg::ExportRun> ZAVFtpDataExporterWithCfg::AdmitExport(int deviceId, const Reply &reply)
{
    auto run = std::make_shared<ExportRun>();
    run->deviceId = deviceId;
    const std::weak_ptr<ExportRun> weak = run;
    const ZAVLifeWatch watch = m_life.Watch();
    // A device that goes away ends the export: its downloader drops the run, the request hears
    // once, and the run's end takes its files along.
    run->ticket = ZAVDeviceWork(m_attribute.get()).Admit(ZAVDeviceWork::Kind::LogExport, [this, watch, weak](ZAVJob::End) {
        const std::shared_ptr<ExportRun> r = weak.lock();
        if (!watch || !r)
            return;
        // Cleared first so that the job's end handler does not end the ticket again.
        r->ticket = 0;
        if (!r->IsRunning())
            return;
        if (LogDownloaderWithCfg *d = Downloader(r->deviceId))
            d->Abandon();
        r->job->DeviceGone();
    });
    if (run->ticket == 0) {
        ZAV_LOG_AS(kSelf, Warning) << "an export was asked while another runs on the device; refused";
        if (reply)
            reply(Answer("failure", BusyCodes()));
        return nullptr;
    }
    return run;
}

// Gives the run its job, makes it the current export and starts its steps. An export of all logs
// sets listFirst, because its indexes come from the device; otherwise they are in the run already.
void ZAVFtpDataExporterWithCfg::StartExport(const std::shared_ptr<ExportRun> &run, bool listFirst, Reply reply)
{
    // A plain pointer, since a shared one held by the job's handler would make the run own itself
    // and never be freed.
    ExportRun *const self = run.get();
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> device = m_attribute;
    // Called by the run's own job only, so the run is there (its job is its last member).
    run->job = std::make_unique<ZAVJob>(this, [self, device, reply](const ZAVJob::Result &result) {
        // Happens on success too: the pack is just the compressor's input, and the finished ".DAT"
        // was not claimed by the run.
        self->files.RemoveAll();
        // The compressor is shared by the process, so a run that was stopped must not leave its
        // job going there.
        Compress_Pro::GetInstance()->Cancel(self->compressJob);
        // The ticket is given back before the reply, so that a caller who asks for the next export
        // from inside it can be admitted.
        if (self->ticket)
            ZAVDeviceWork(device.get()).End(self->ticket);
        self->ticket = 0;
        if (result.end == ZAVJob::End::OwnerGone || !reply)
            return;
        if (result.Succeeded()) {
            reply(Answer("success"));
            return;
        }
        // A failed step may bring a complete reply, which the callback at the end of this method
        // stores in failure. It goes out unchanged; without one the caller gets the general form
        // with the job's message.
        if (result.end == ZAVJob::End::Failure && !self->failure.isEmpty()) {
            reply(self->failure);
            return;
        }
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                          {QStringLiteral("ERROR_MESSAGE"), result.end == ZAVJob::End::DeviceGone
                                                                ? QStringLiteral("the device went away")
                                                                : result.message}});
    });
    // This reference keeps the run alive while its steps work with the plain pointer, so it is set
    // before they start.
    m_export = run;
    std::vector<ZAVSteps::Step> steps;
    if (listFirst)
        steps.push_back({kStepList, [this, self](ZAVSteps::Next next) { ListStep(self, std::move(next)); }});
    steps.push_back({kStepInfo, [this, self](ZAVSteps::Next next) { InfoStep(self, std::move(next)); }});
    steps.push_back({kStepDownload, [this, self](ZAVSteps::Next next) { DownloadStep(self, std::move(next)); }});
    steps.push_back({kStepCompress, [this, self](ZAVSteps::Next next) { CompressStep(self, std::move(next)); }});
    ZAVSteps::RunJob(*run->job, std::move(steps), this, [self](const ZAVSteps::Outcome &outcome) {
        if (!outcome.Succeeded())
            self->failure = outcome.detail;
    });
}

void ZAVFtpDataExporterWithCfg::ExportLogList(const QJsonObject &request, Reply reply)
{
    const int deviceId = request.value(QStringLiteral("device_id")).toInt(0);
    const std::shared_ptr<ExportRun> run = AdmitExport(deviceId, reply);
    if (!run)
        return;
    const QString name = request.value(QStringLiteral("name")).toString();
    // Runs of spaces and slashes turn into single underscores, so the name cannot point into a
    // subfolder: "my log/a b" becomes "my_log_a_b". Leading and trailing ones vanish.
    QString cleaned = name.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char('_'));
    cleaned = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('_'));
    // Stays set until a compression succeeds, so after a failed export the next ExportAllLog still
    // uses this name.
    m_packName = cleaned;
    m_savePath = SaveFolder(request);
    run->name = m_packName;
    run->folder = m_savePath;
    Push("push_cmd_received", QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    // Both sets have to be filled before the steps start, because InfoStep hands them to the
    // downloader.
    run->indexes = IndexSet(request.value(QStringLiteral("indexes")));
    run->abnormal = IndexSet(request.value(QStringLiteral("abnormal_indexes")));
    ZAV_LOG_AS(kSelf, Debug) << "start export log list, device_id: " << deviceId;
    StartExport(run, false, std::move(reply));
}

void ZAVFtpDataExporterWithCfg::ExportAllLog(const QJsonObject &request, Reply reply)
{
    const int deviceId = request.value(QStringLiteral("device_id")).toInt(0);
    const std::shared_ptr<ExportRun> run = AdmitExport(deviceId, reply);
    if (!run)
        return;
    m_savePath = SaveFolder(request);
    // The name is not asked for: the pack takes the one an earlier export left, if any.
    run->name = m_packName;
    run->folder = m_savePath;
    Push("push_cmd_received", QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    ZAV_LOG_AS(kSelf, Debug) << "start export all log, device_id: " << deviceId;
    StartExport(run, true, std::move(reply));
}

// Puts the indexes of all listed logs into the run, after which the remaining steps work just as
// they do for logs chosen by the user.
void ZAVFtpDataExporterWithCfg::ListStep(ExportRun *run, ZAVSteps::Next next)
{
    LogDownloaderWithCfg *downloader = PrepareList(run->deviceId);
    // Taken from the run's job and not from m_life, so the callbacks stop with the run and do not
    // touch its pointer afterwards.
    const ZAVLifeWatch watch = run->job->Watch();
    downloader->GetLogList(watch.Guard([this, run, watch, next](bool done, int progress, const QJsonObject &errors,
                                                                std::vector<DeviceLogInfo> list,
                                                                std::vector<DeviceLogInfo> abnormal) {
        if (!done) {
            // True means plain progress, already pushed. On false the step fails with the
            // downloader's type code as the job's code.
            if (ListProgressed(progress, errors, run->lastProgress))
                return;
            next(ZAVSteps::Answer::Fail(errors.value(QStringLiteral("error_type_code")).toInt(),
                                        QStringLiteral("Get log list error!"), Answer("failure", errors)));
            return;
        }
        for (const DeviceLogInfo &info : list)
            run->indexes.insert(info.index);
        for (const DeviceLogInfo &info : abnormal)
            run->abnormal.insert(info.index);
        // Moves on through the timer instead of from inside the callback, so the downloader can
        // finish its list run before GetLogInfo is called on it.
        ZAVTimerService::Instance().Schedule(10, this, watch, [next] { next(ZAVSteps::Answer::Ok()); });
    }));
}

void ZAVFtpDataExporterWithCfg::InfoStep(ExportRun *run, ZAVSteps::Next next)
{
    LogDownloaderWithCfg *downloader = DownloaderOnDemand(run->deviceId);
    // A failure here is logged and the step carries on.
    if (!QDir().mkpath(m_temp_folder))
        ZAV_LOG_AS(kModule, Warning) << "can't make path to put temp file";
    const QString name = run->name.isEmpty() ? QStringLiteral("EXPORT_FILE") : run->name;
    // Claimed before anything is written, because RemoveLeftovers deletes unclaimed ".BAK" files
    // when the page is left. The name "trip" gives "trip_", the stamp and ".BAK".
    run->packPath = run->files.Claim(m_temp_folder + QStringLiteral("%1_%2.BAK").arg(name, Stamp()));
    // ListStep used the same filter. Left at 100 from the list, it would swallow all the progress
    // of this step.
    run->lastProgress = -1;
    const ZAVLifeWatch watch = run->job->Watch();
    downloader->GetLogInfo(run->indexes, run->abnormal, watch.Guard([this, run, watch, next](bool ok, int progress) {
        if (ok) {
            Push("push_get_info_progress",
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), 100}});
            ZAVTimerService::Instance().Schedule(10, this, watch, [next] { next(ZAVSteps::Answer::Ok()); });
            return;
        }
        if (progress < 0) {
            Push("push_get_info_progress",
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("failure")}, {QStringLiteral("progress"), 0}});
            ZAV_LOG_AS(kModule, Info) << "Get log info error!";
            // The step code in the reply has its own scale: 1 here and 3 for compression, while
            // the job numbers these steps 2 and 4.
            next(ZAVSteps::Answer::Fail(5, QStringLiteral("Get log info error!"), Answer("failure", Codes(5, 0, 1))));
            return;
        }
        PushProgress("push_get_info_progress", progress, run->lastProgress);
    }));
}

void ZAVFtpDataExporterWithCfg::DownloadStep(ExportRun *run, ZAVSteps::Next next)
{
    // StartDownload is given just the pack's path, so it has to be the same downloader that
    // InfoStep asked for the infos.
    LogDownloaderWithCfg *downloader = DownloaderOnDemand(run->deviceId);
    const ZAVLifeWatch watch = run->job->Watch();
    downloader->StartDownload(
        run->packPath,
        watch.Guard([this](bool ok, int percent) {
            // A failed report is shown to the front end but does not end the step; the finish
            // callback below does that.
            Push("push_download_progress",
                 QJsonObject{{QStringLiteral("status"), ok ? QStringLiteral("success") : QStringLiteral("failure")},
                             {QStringLiteral("progress"), percent}});
        }),
        // The run's problems are entries of its pack: whatever the finish says, compression follows.
        watch.Guard([next](bool) { next(ZAVSteps::Answer::Ok()); }));
}

void ZAVFtpDataExporterWithCfg::CompressStep(ExportRun *run, ZAVSteps::Next next)
{
    Push("push_compress_progress", QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), 0}});
    // Read before compression starts, as the total against which the percentages are computed.
    run->packSize = QFileInfo(run->packPath).size();
    run->compressed = 0;
    run->lastPercent = 0;
    const ZAVLifeWatch watch = run->job->Watch();
    // The callback's value depends on the case: with ok set the work is finished and value is not
    // used, below zero it is an error code, and otherwise it is an amount to add to what has been
    // compressed so far.
    run->compressJob = Compress(run->packPath, run->name, run->folder, watch.Guard([this, run, next](bool ok, int value) {
        if (ok) {
            ZAV_LOG_AS(kModule, Info) << "compress file success";
            // Cleared on success only, so the name of a finished export does not carry over to a
            // later one.
            m_packName.clear();
            Push("push_compress_progress",
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), 100}});
            next(ZAVSteps::Answer::Ok());
            return;
        }
        if (value < 0) {
            ZAV_LOG_AS(kModule, Info) << "compress file error";
            Push("push_compress_progress", QJsonObject{{QStringLiteral("status"), QStringLiteral("failure")},
                                                       {QStringLiteral("error_code"), value},
                                                       {QStringLiteral("progress"), 0}});
            next(ZAVSteps::Answer::Fail(6, QStringLiteral("compress file error"), Answer("failure", Codes(6, value, 3))));
            return;
        }
        run->compressed += value;
        // An empty pack has no percentages.
        if (run->packSize <= 0)
            return;
        // For a pack of 2000, a sum of 500 gives 25 and 1990 gives 99. The cap holds the result at
        // 100 should the sum exceed the size.
        const int percent = int(std::min<int64_t>(run->compressed * 100 / run->packSize, 100));
        const int before = run->lastPercent;
        run->lastPercent = percent;
        // Repeated values are dropped, and 100 is left to the success branch, so the front end
        // does not see it before the file is complete.
        if (percent > before && percent < 100)
            Push("push_compress_progress",
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), percent}});
    }));
}

void ZAVFtpDataExporterWithCfg::CompressLogFile(const QString &packPath, CompressDone done)
{
    // Takes name and folder from the members that the latest export request set, unlike
    // CompressStep, which uses the run's own copies.
    Compress(packPath, m_packName, m_savePath, std::move(done));
}

// Starts the compression and returns the job number that Cancel takes. A result of 0 means nothing
// was started, and done has then already been called with the busy code, before this method
// returns.
uint64_t ZAVFtpDataExporterWithCfg::Compress(const QString &packPath, const QString &name, const QString &folder,
                                             CompressDone done)
{
    const QString shown = name.isEmpty() ? QStringLiteral("EXPORT_FILE") : name;
    // The folder must end in "/", as SaveFolder makes it, because the file name is appended
    // without a separator.
    const QString target = folder + QStringLiteral("%1_%2.DAT").arg(shown, Stamp());
    ZAV_LOG_AS(kModule, Info) << "compress file from " << packPath.toStdString() << " to " << target.toStdString();
    ZAV_LOG_AS(kModule, Info) << "the size before compress: " << QFileInfo(packPath).size();
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    ZAV_LOG_AS(kModule, Info) << "the time before compress: " << t0;
    // The handler captures no part of the exporter, so it can still log and remove the pack after
    // the exporter is gone. Whether done may run is up to the guard its caller put around it.
    const uint64_t job = Compress_Pro::GetInstance()->StartCancellableCompress(packPath, target, [packPath, t0, done](bool ok, int value) {
        if (ok) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            // The compressor never writes over a file: a name taken already got a number.
            ZAV_LOG_AS(kModule, Info) << "the size after compress: " << QFileInfo(Compress_Pro::GetInstance()->Destination()).size();
            ZAV_LOG_AS(kModule, Info) << "the time after compress: " << now;
            ZAV_LOG_AS(kModule, Info) << "time used in compress: " << double(now - t0) / 1000.0 << "s";
        } else if (value < 0) {
            // The compressor leaves no partial output; a file under the target's name is not
            // this export's (another export's pack of the same second, or the user's).
            QFile::remove(packPath);
            ZAV_LOG_AS(kSelf, Info) << "the ret_code of compress: " << value;
        }
        if (done)
            done(ok, value);
    });
    if (job == 0) {
        // The compressor is busy with another export: that one goes on and is answered; this one
        // fails at once, and only its own pack goes (the target's name may be the other's).
        ZAV_LOG_AS(kSelf, Info) << "the ret_code of compress: " << kCompressorBusy;
        QFile::remove(packPath);
        if (done)
            done(false, kCompressorBusy);
    }
    return job;
}

void ZAVFtpDataExporterWithCfg::RemoveLeftovers()
{
    QDir folder(m_temp_folder);
    if (!folder.exists())
        return;
    // Looks at cache and pack files directly in the temp folder; other files and subfolders are
    // left alone.
    for (const QString &file : folder.entryList({QStringLiteral("*.cache"), QStringLiteral("*.BAK")}, QDir::Files)) {
        const QString path = folder.filePath(file);
        if (!ZAVRunFiles::IsClaimed(path))
            QFile::remove(path);
    }
}

void ZAVFtpDataExporterWithCfg::SwitchFilePage(bool enter, std::function<void(const bool &)> done)
{
    // Entering needs no preparation here and is confirmed at once.
    if (enter) {
        if (done)
            done(true);
        return;
    }
    // A running export goes on: its pack and caches are its own.
    RemoveLeftovers();
    // Only downloaders whose export was started report; with none the page is left at once.
    auto total = std::make_shared<int>(0);
    auto finished = std::make_shared<int>(0);
    // Counted in full before the first downloader is told. If the total grew along the way and two
    // had started, an immediate first report would match 1 against 1 and call done too early.
    for (const auto &entry : m_downloaders) {
        if (entry.second->ExportStarted())
            ++*total;
    }
    if (*total == 0) {
        if (done)
            done(true);
        return;
    }
    // Every downloader is told to stop, including those that were not counted.
    for (const auto &entry : m_downloaders) {
        entry.second->EnableDataExport(false, [total, finished, done](bool) {
            // The last expected report calls done, whatever result the downloaders gave. The
            // counters are shared pointers because the reports may arrive after this method has
            // returned.
            if (++*finished == *total && done)
                done(true);
        });
    }
}
