#include "ZAVFtpDataExporterWithCfg.h"
#include "Compress_Pro.h"
#include "ZAVClock.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVExportPack.h"
#include "ZAVJob.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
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
    return QJsonObject{{QStringLiteral("error_type_code"), type},
                       {QStringLiteral("error_sub_code"), sub},
                       {QStringLiteral("error_step_code"), step}};
}

QJsonArray ToJson(const std::vector<DeviceLogInfo> &list)
{
    QJsonArray out;
    for (const DeviceLogInfo &info : list) {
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
        out.insert(v.isDouble() && d == double(int(d)) ? int(d) : 0);
    }
    return out;
}

} // namespace

// One list or export request on its way, run as a job: it ends once (its answer, the device
// going away, or the exporter's end, which answers nothing), and every continuation of the chain
// checks IsOver first.
struct ZAVFtpDataExporterWithCfg::Chain
{
    std::unique_ptr<ZAVJob> job;
    int deviceId = 0;
    QString packPath;
    // The compression of this chain: its own counters, so that two exports never mix them.
    int64_t compressed = 0;
    int lastPercent = 0;
    qint64 packSize = 0;

    bool IsOver() const { return !job || !job->IsRunning(); }
    // The reply goes out from the job's end.
    void Answer(const QJsonObject &answer, const std::shared_ptr<QJsonObject> &slot)
    {
        if (IsOver())
            return;
        *slot = answer;
        if (answer.value(QStringLiteral("ERROR")).toString() == QLatin1String("success"))
            job->Succeed();
        else
            job->Fail(answer.value(QStringLiteral("VALUE")).toObject().value(QStringLiteral("error_type_code")).toInt());
    }
    std::shared_ptr<QJsonObject> answer = std::make_shared<QJsonObject>();
    void Answer(const QJsonObject &reply) { Answer(reply, answer); }
};

ZAVFtpDataExporterWithCfg::ZAVFtpDataExporterWithCfg(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter(std::move(attribute)), m_default_endpoint(0, 0), m_device_list_timer(this)
{
    m_packMark = 0xA0;
    QString folder = Setting("log_export_temp_folder");
    if (!IsSafePathComponent(folder))
        folder = QStringLiteral("log_export_tmp");
    m_temp_folder = ZAVExportPack::DataLocation() + QLatin1Char('/') + folder + QLatin1Char('/');
    m_device_list_timer.StartRepeating(1000, [this] { PushDeviceList(); });
}

ZAVFtpDataExporterWithCfg::~ZAVFtpDataExporterWithCfg()
{
    m_life.Revoke();
    m_device_list_timer.Stop();
    // The downloaders go first: each finishes the log export it started on its device.
    m_downloaders.clear();
}

LogDownloaderWithCfg *ZAVFtpDataExporterWithCfg::Downloader(int deviceId) const
{
    const auto it = m_downloaders.find(deviceId);
    return it == m_downloaders.end() ? nullptr : it->second.get();
}

void ZAVFtpDataExporterWithCfg::Push(const char *event, const QJsonObject &value)
{
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QLatin1String(event)}, {QStringLiteral("VALUE"), value}});
}

void ZAVFtpDataExporterWithCfg::PushProgress(const char *event, int progress)
{
    // The list and information phases only ever push a rising value.
    if (progress <= m_last_progress)
        return;
    m_last_progress = progress;
    Push(event, QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), progress}});
}

// --- sub-devices and the device list ---------------------------------------------------------

void ZAVFtpDataExporterWithCfg::OnSubDeviceChanged()
{
    m_positions.clear();
    const QString supported = Setting("log_export_supported_name");
    for (const auto &[position, entry] : m_attribute->sub_devices) {
        if (supported.isEmpty() || entry.name != supported) {
            ZAV_LOG_AS(kSelf, Debug) << "don't support device name: " << entry.name.toStdString();
            continue;
        }
        const int deviceId = int(position) + 1;
        m_positions[deviceId] = uint16_t(position);
        if (m_downloaders.count(deviceId))
            continue;
        const SubDeviceInfo::CommInfo *host = nullptr;
        for (const auto &[name, info] : entry.comm_infos) {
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
        if (m_attribute->sub_devices.empty())
            return;
        const auto entry = m_attribute->sub_devices.find(position);
        // A position that left the table since the last refresh is passed by.
        if (entry == m_attribute->sub_devices.end())
            continue;
        QJsonObject item{{QStringLiteral("device_id"), deviceId},
                         {QStringLiteral("device_name"), entry->second.name},
                         {QStringLiteral("position"), int(position)}};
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
    auto &slot = m_downloaders[deviceId];
    if (!slot) {
        slot = std::make_unique<LogDownloaderWithCfg>(m_default_endpoint, FtpKey{m_host, int(m_port), m_user, m_password},
                                                      m_packMark, m_temp_folder, m_attribute->sender, m_attribute->cmd_io);
    }
    return slot.get();
}

LogDownloaderWithCfg *ZAVFtpDataExporterWithCfg::PrepareList(int deviceId)
{
    LogDownloaderWithCfg *downloader = DownloaderOnDemand(deviceId);
    ApplyIpMap(deviceId, downloader);
    m_last_progress = -1;
    ApplySizeCheck(downloader);
    return downloader;
}

void ZAVFtpDataExporterWithCfg::ApplyIpMap(int deviceId, LogDownloaderWithCfg *downloader)
{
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
    if (SettingList("log_export_size_products").contains(m_attribute->device_name))
        downloader->m_info_sizes_only = false;
}

// --- requests --------------------------------------------------------------------------------

void ZAVFtpDataExporterWithCfg::GetDataFileList(const QJsonObject &, Reply reply)
{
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
    if (!m_attribute->cmd_io) {
        if (reply)
            reply(Failure(1));
        return;
    }
    ZAVControllerCommandSet set(m_attribute->sender, MODULE_ID(3, 6), m_attribute->cmd_io, [] { return true; });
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
    callbacks.timeout = [reply] {
        ZAV_LOG_AS("ZAVFtpDataExporterWithCfg", Debug) << "FormatLogfile timeout!";
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("timeout")}, {QStringLiteral("ERROR_STEP_CODE"), 2}});
    };
    // One write, no resend: formatting is not asked twice.
    set.FormatLogfile(callbacks, 0, 45000);
}

std::shared_ptr<ZAVFtpDataExporterWithCfg::Chain> ZAVFtpDataExporterWithCfg::NewChain(int deviceId, Reply reply)
{
    auto chain = std::make_shared<Chain>();
    chain->deviceId = deviceId;
    const std::shared_ptr<QJsonObject> answer = chain->answer;
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> device = m_attribute;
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
    std::weak_ptr<Chain> weak = chain;
    // A device that goes away ends the chain: its downloader drops the run, the request hears once.
    *ticket = ZAVDeviceWork(m_attribute.get()).Admit(ZAVDeviceWork::Kind::Export, [this, watch, weak, ticket](ZAVJob::End) {
        *ticket = 0;
        auto c = weak.lock();
        if (!watch || !c || c->IsOver())
            return;
        if (LogDownloaderWithCfg *d = Downloader(c->deviceId))
            d->Abandon();
        if (!c->packPath.isEmpty())
            QFile::remove(c->packPath);
        c->job->DeviceGone();
    });
    return chain;
}

LogDownloaderWithCfg::ListCallback ZAVFtpDataExporterWithCfg::ListHandler(
    std::shared_ptr<Chain> chain,
    std::function<void(const std::vector<DeviceLogInfo> &, const std::vector<DeviceLogInfo> &)> onList)
{
    return m_life.Watch().Guard([this, chain, onList](bool done, int progress, const QJsonObject &errors,
                                                      std::vector<DeviceLogInfo> list,
                                                      std::vector<DeviceLogInfo> abnormal) {
        if (chain->IsOver())
            return;
        if (!done && progress >= 0) {
            PushProgress("push_get_list_progress", progress);
            return;
        }
        if (!done) {
            ZAV_LOG_AS("GetLogListError", Info) << "code-1: " << errors.value("error_type_code").toInt()
                                                << ", code-2: " << errors.value("error_sub_code").toInt()
                                                << ", code-3: " << errors.value("error_step_code").toInt();
            ZAV_LOG_AS(kSelf, Debug) << "Get log list error!";
            chain->Answer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("VALUE"), errors}});
            return;
        }
        onList(list, abnormal);
    });
}

void ZAVFtpDataExporterWithCfg::GetLogList(const QJsonObject &request, Reply reply)
{
    const int deviceId = request.value(QStringLiteral("device_id")).toInt(0);
    ZAV_LOG_AS(kModule, Info) << "start get log list, device_id: " << deviceId;
    LogDownloaderWithCfg *downloader = PrepareList(deviceId);
    auto chain = NewChain(deviceId, std::move(reply));
    downloader->GetLogList(ListHandler(chain, [chain](const std::vector<DeviceLogInfo> &list,
                                                      const std::vector<DeviceLogInfo> &abnormal) {
        chain->Answer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                                  {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("list"), ToJson(list)},
                                                                        {QStringLiteral("abnormal_list"), ToJson(abnormal)}}}});
    }));
}

QString ZAVFtpDataExporterWithCfg::SaveFolder(const QJsonObject &request) const
{
    QString path = request.value(QStringLiteral("path")).toString();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

void ZAVFtpDataExporterWithCfg::ExportLogList(const QJsonObject &request, Reply reply)
{
    m_packName.clear();
    const QString name = request.value(QStringLiteral("name")).toString();
    QString cleaned = name.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char('_'));
    cleaned = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('_'));
    m_packName = cleaned;
    m_savePath = SaveFolder(request);
    Push("push_cmd_received", QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    const std::set<int> indexes = IndexSet(request.value(QStringLiteral("indexes")));
    const std::set<int> abnormal = IndexSet(request.value(QStringLiteral("abnormal_indexes")));
    const int deviceId = request.value(QStringLiteral("device_id")).toInt(0);
    ZAV_LOG_AS(kSelf, Debug) << "start export log list, device_id: " << deviceId;
    RunExportStep(NewChain(deviceId, std::move(reply)), indexes, abnormal);
}

void ZAVFtpDataExporterWithCfg::ExportAllLog(const QJsonObject &request, Reply reply)
{
    m_savePath = SaveFolder(request);
    Push("push_cmd_received", QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    const int deviceId = request.value(QStringLiteral("device_id")).toInt(0);
    ZAV_LOG_AS(kSelf, Debug) << "start export all log, device_id: " << deviceId;
    LogDownloaderWithCfg *downloader = PrepareList(deviceId);
    auto chain = NewChain(deviceId, std::move(reply));
    const ZAVLifeWatch watch = m_life.Watch();
    downloader->GetLogList(ListHandler(chain, [this, chain, watch](const std::vector<DeviceLogInfo> &list,
                                                                   const std::vector<DeviceLogInfo> &abnormal) {
        std::set<int> indexes, abnormalIndexes;
        for (const DeviceLogInfo &info : list)
            indexes.insert(info.index);
        for (const DeviceLogInfo &info : abnormal)
            abnormalIndexes.insert(info.index);
        ZAVTimerService::Instance().Schedule(10, this, watch, [this, chain, indexes, abnormalIndexes] {
            RunExportStep(chain, indexes, abnormalIndexes);
        });
    }));
}

void ZAVFtpDataExporterWithCfg::RunExportStep(std::shared_ptr<Chain> chain, const std::set<int> &indexes,
                                              const std::set<int> &abnormal)
{
    if (chain->IsOver())
        return;
    LogDownloaderWithCfg *downloader = DownloaderOnDemand(chain->deviceId);
    if (!QDir().mkpath(m_temp_folder))
        ZAV_LOG_AS(kModule, Warning) << "can't make path to put temp file";
    const QString name = m_packName.isEmpty() ? QStringLiteral("EXPORT_FILE") : m_packName;
    chain->packPath = m_temp_folder + QStringLiteral("%1_%2.BAK").arg(
                                          name, ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
    m_last_progress = -1;
    const ZAVLifeWatch watch = m_life.Watch();
    downloader->GetLogInfo(indexes, abnormal, watch.Guard([this, chain, watch](bool ok, int progress) {
        if (chain->IsOver())
            return;
        if (ok) {
            Push("push_get_info_progress",
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), 100}});
            ZAVTimerService::Instance().Schedule(10, this, watch, [this, chain] { RunDownloadStep(chain); });
            return;
        }
        if (progress < 0) {
            Push("push_get_info_progress",
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("failure")}, {QStringLiteral("progress"), 0}});
            ZAV_LOG_AS(kModule, Info) << "Get log info error!";
            chain->Answer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("VALUE"), Codes(5, 0, 1)}});
            return;
        }
        PushProgress("push_get_info_progress", progress);
    }));
}

void ZAVFtpDataExporterWithCfg::RunDownloadStep(std::shared_ptr<Chain> chain)
{
    if (chain->IsOver())
        return;
    LogDownloaderWithCfg *downloader = DownloaderOnDemand(chain->deviceId);
    const ZAVLifeWatch watch = m_life.Watch();
    downloader->StartDownload(
        chain->packPath,
        watch.Guard([this, chain](bool ok, int percent) {
            if (chain->IsOver())
                return;
            Push("push_download_progress",
                 QJsonObject{{QStringLiteral("status"), ok ? QStringLiteral("success") : QStringLiteral("failure")},
                             {QStringLiteral("progress"), percent}});
        }),
        watch.Guard([this, chain](bool) {
            if (chain->IsOver())
                return;
            Push("push_compress_progress",
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), 0}});
            chain->packSize = QFileInfo(chain->packPath).size();
            const ZAVLifeWatch inner = m_life.Watch();
            CompressLogFile(chain->packPath, inner.Guard([this, chain](bool ok, int value) {
                if (chain->IsOver())
                    return;
                if (ok) {
                    ZAV_LOG_AS(kModule, Info) << "compress file success";
                    m_packName.clear();
                    Push("push_compress_progress",
                         QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), 100}});
                    chain->Answer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
                    return;
                }
                if (value < 0) {
                    RemoveTempFiles();
                    ZAV_LOG_AS(kModule, Info) << "compress file error";
                    Push("push_compress_progress", QJsonObject{{QStringLiteral("status"), QStringLiteral("failure")},
                                                               {QStringLiteral("error_code"), value},
                                                               {QStringLiteral("progress"), 0}});
                    chain->Answer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                                              {QStringLiteral("VALUE"), Codes(6, value, 3)}});
                    return;
                }
                chain->compressed += value;
                // An empty pack has no percentages.
                if (chain->packSize <= 0)
                    return;
                const int percent = int(std::min<int64_t>(chain->compressed * 100 / chain->packSize, 100));
                const int before = chain->lastPercent;
                chain->lastPercent = percent;
                if (percent > before && percent < 100)
                    Push("push_compress_progress",
                         QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}, {QStringLiteral("progress"), percent}});
            }));
        }));
}

void ZAVFtpDataExporterWithCfg::CompressLogFile(const QString &packPath, CompressDone done)
{
    const QString name = m_packName.isEmpty() ? QStringLiteral("EXPORT_FILE") : m_packName;
    const QString stamp = ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss"));
    const QString target = m_savePath + QStringLiteral("%1_%2.DAT").arg(name, stamp);
    ZAV_LOG_AS(kModule, Info) << "compress file from " << packPath.toStdString() << " to " << target.toStdString();
    ZAV_LOG_AS(kModule, Info) << "the size before compress: " << QFileInfo(packPath).size();
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    ZAV_LOG_AS(kModule, Info) << "the time before compress: " << t0;
    const bool started = Compress_Pro::GetInstance()->StartCompress(packPath, target, [packPath, target, t0, done](bool ok, int value) {
        if (ok) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            ZAV_LOG_AS(kModule, Info) << "the size after compress: " << QFileInfo(target).size();
            ZAV_LOG_AS(kModule, Info) << "the time after compress: " << now;
            ZAV_LOG_AS(kModule, Info) << "time used in compress: " << double(now - t0) / 1000.0 << "s";
        } else if (value < 0) {
            QFile::remove(packPath);
            QFile::remove(target);
            ZAV_LOG_AS(kSelf, Info) << "the ret_code of compress: " << value;
        }
        if (done)
            done(ok, value);
    });
    if (!started) {
        // The compressor is busy with another export: that one goes on and is answered; this one
        // fails at once, and only its own pack goes (the target's name may be the other's).
        ZAV_LOG_AS(kSelf, Info) << "the ret_code of compress: " << kCompressorBusy;
        QFile::remove(packPath);
        if (done)
            done(false, kCompressorBusy);
    }
}

void ZAVFtpDataExporterWithCfg::RemoveTempFiles()
{
    QDir folder(m_temp_folder);
    if (!folder.exists())
        return;
    for (const QString &file : folder.entryList({QStringLiteral("*.cache"), QStringLiteral("*.BAK")}, QDir::Files))
        folder.remove(file);
}

void ZAVFtpDataExporterWithCfg::SwitchFilePage(bool enter, std::function<void(const bool &)> done)
{
    if (enter) {
        if (done)
            done(true);
        return;
    }
    RemoveTempFiles();
    // Only downloaders whose export was started report; with none the page is left at once.
    auto total = std::make_shared<int>(0);
    auto finished = std::make_shared<int>(0);
    for (const auto &entry : m_downloaders) {
        if (entry.second->ExportStarted())
            ++*total;
    }
    if (*total == 0) {
        if (done)
            done(true);
        return;
    }
    for (const auto &entry : m_downloaders) {
        entry.second->EnableDataExport(false, [total, finished, done](bool) {
            if (++*finished == *total && done)
                done(true);
        });
    }
}
