/*
 * Serves the log lists of a device to the front end and exports the chosen log files into one
 * pack, optionally zipped afterwards. GetLogList fetches the boots into m_log_list, GetModuleList
 * groups the files of one boot into m_module_map, FilterLogList narrows the list in place, and the
 * Export methods fill m_export_queue from it. BeginExport takes the device's export ticket, after
 * which a request either ends in EndBegun or goes on to StartExport. There a job runs a download
 * step and a zip step; the download step is a loop in which StartNextModule starts one file or
 * folder listing and its completion handler calls StartNextModule again. m_step_done holds the
 * continuation of the running step, and m_busy_state decides whether late callbacks still count.
 * _Finish closes the job, gives the ticket back, resets the state and answers the request.
 */
#include "ZAVGeneralDataExpoter.h"

#include "Md5Context.h"
#include "ZAVClock.h"
#include "ZAVCommonLogConfigParser.h"
#include "ZAVExportPack.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileHeartbeatSender.h"
#include "ZAVGeneralFileListFetcher.h"
#include "ZAVGeneralFileTransferUtils.h"
#include "ZAVGeneralFloderLister.h"
#include "ZAVGeneralRecords.h"
#include "ZAVGeneralRequests.h"
#include "ZAVKeyStore.h"
#include "ZAVLogFileWriteStream.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"
#include "ZAVVolume.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <algorithm>

namespace {

const QString kFlyctrl = QStringLiteral("flyctrl");
const QStringList kPerception{QStringLiteral("zav_perception"), QStringLiteral("perception")};
const QString kBlackbox = QStringLiteral("/blackbox/");

// The steps of an export.
enum ExportStep { kStepDownload = 1, kStepZip = 2 };

// Gives an empty string when the key store lacks the key. Callers test for that first, so a
// missing setting turns the product rule off instead of matching a product with an empty name.
QString Setting(const char *key)
{
    const QLatin1String name(key);
    return ZAVKeyStore::Has(name) ? QString::fromUtf8(ZAVKeyStore::Key(name)) : QString();
}

// A request refused before any of its work starts.
QJsonObject Refused(const QString &why)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), why}};
}

// The three numbers the front end gets for a failure. A busy exporter, for example, answers type
// 4, sub 0 and the current m_busy_state as the step. No "ERROR" key is set here; _Finish adds one
// for an export that failed.
QJsonObject Codes(int type, int sub, int step)
{
    return QJsonObject{{QStringLiteral("error_type_code"), type},
                       {QStringLiteral("error_sub_code"), sub},
                       {QStringLiteral("error_step_code"), step}};
}

QString QueueKey(const ZAVCommonLogModule &m)
{
    // The last three values go in through one arg call, which fills its places in a single pass. A
    // device path that holds text such as "%4" therefore stays as it is and can't shift the other
    // parts of the key.
    return QStringLiteral("%1_%2_%3_%4_%5").arg(m.boot_index).arg(m.type).arg(m.addr, m.module, m.path);
}

// The relative folder of a device path inside an export: a path below "/blackbox/" loses that
// prefix, and the rest up to its last "/" is kept.
QString PathFolderPart(const QString &path)
{
    // "/blackbox/sys/a.log" becomes "sys/a.log" and then "sys", while "/data/x/a.log" lies outside
    // the prefix and gives "/data/x". If no slash is left, the remaining text itself is returned,
    // so "/blackbox/a.log" gives a folder named "a.log".
    const QString rest = path.startsWith(kBlackbox) ? path.mid(kBlackbox.size()) : path;
    const int slash = rest.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? rest : rest.left(slash);
}

// Writes the listed files (absolute path -> entry name) into a new zip; nothing else goes in.
bool ZipFiles(const QString &zipPath, const QList<QPair<QString, QString>> &files)
{
    QuaZip zip(zipPath);
    // mdCreate starts a new archive, so a zip already at this path is replaced, not extended.
    if (!zip.open(QuaZip::mdCreate))
        return false;
    bool ok = true;
    for (const auto &file : files) {
        QFile in(file.first);
        if (!in.open(QIODevice::ReadOnly)) {
            ok = false;
            break;
        }
        QuaZipFile out(&zip);
        if (!out.open(QIODevice::WriteOnly, QuaZipNewInfo(file.second, file.first))) {
            ok = false;
            break;
        }
        // The file is copied in pieces of at most 65536 bytes so that a large pack is never held
        // in memory whole; 150000 bytes go as 65536, 65536 and 18928. An empty piece before the
        // end of the file means the read failed, and without that test the loop would never end.
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(1 << 16);
            if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
                ok = false;
                break;
            }
        }
        // The break above leaves just the copy loop, so the entry is closed on both paths. Its
        // error is read after the close because finishing the entry can fail too, for instance on
        // a full disk.
        out.close();
        if (!ok || out.getZipError() != 0) {
            ok = false;
            break;
        }
    }
    zip.close();
    // Closing the archive writes its central directory, without which a zip can't be read. That is
    // why the error is checked once more here, and why a zip that failed anywhere is removed below
    // instead of being left half written.
    if (zip.getZipError() != 0)
        ok = false;
    if (!ok)
        QFile::remove(zipPath);
    return ok;
}

} // namespace

// The two signals are connected with this object as context, so Qt drops them when it is
// destroyed. The downloader's completion is a plain callback without that protection, hence the
// guard from m_life. m_volume is held as a callable so that HasSpaceFor doesn't depend on one way
// of measuring free space.
ZAVGeneralDataExpoter::ZAVGeneralDataExpoter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVDataExporterInterface(std::move(attribute))
    , m_progress_timer(this)
    , m_compress_timer(this)
    , m_retry_timer(this)
    , m_zip_timer(this)
    , m_volume(&ZAVVolume::AvailableBytes)
{
    const tagDEVICE_ATTRIBUTE &device = *m_attribute;
    m_downloader = std::make_shared<ZAVGeneralFileDownloader>(device);
    m_list_fetcher = std::make_shared<ZAVGeneralFileListFetcher>(device, std::make_shared<ZAVCommonLogConfigParser>());
    m_floder_lister = std::make_shared<ZAVGeneralFloderLister>(device);
    m_heartbeat_sender = std::make_shared<ZAVGeneralFileHeartbeatSender>(device);
    connect(m_downloader.get(), &ZAVGeneralFileDownloader::SigDownProgress, this,
            [this](quint64 received, quint64 total) { OnDownProgress(received, total); });
    connect(m_floder_lister.get(), &ZAVGeneralFloderLister::LsFinish, this,
            [this](bool ok, const QString &path) { OnFloderListFinish(ok, path); });
    m_downloader->SetCompletion(m_life.Watch().Guard(
        [this](GENERAL_DOWNLOAD_ERR result, const QString &name, uint64_t size, const QByteArray &digest) {
            OnDownLoadFinish(result, name, size, digest);
        }));
}

ZAVGeneralDataExpoter::~ZAVGeneralDataExpoter()
{
    // Revoking comes first: guarded callbacks stop reaching this object, and the zip worker, which
    // tests its watch before posting, has nothing more to deliver. The join must follow before the
    // members go, because destroying a std::thread that is still joinable terminates the program.
    m_life.Revoke();
    JoinZipWorker();
    if (m_ticket != 0)
        ZAVDeviceWork(m_attribute.get()).End(m_ticket);
    m_heartbeat_sender->Stop();
}

QString ZAVGeneralDataExpoter::ProductName() const
{
    return m_attribute->device_name;
}

// Common answer for the interface calls this exporter does not carry out: the request is logged as
// readable JSON and the caller gets "failed" with step code 1. The caller is answered at once, so
// it isn't left waiting.
void ZAVGeneralDataExpoter::UnimplementHandler(const QJsonObject &request, Reply reply)
{
    ZAV_LOG(Error) << "call unimplement function, input param: "
                   << QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Indented));
    if (reply)
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failed")}, {QStringLiteral("ERROR_STEP_CODE"), 1}});
}

void ZAVGeneralDataExpoter::GetDataFileList(const QJsonObject &request, Reply reply)
{
    UnimplementHandler(request, std::move(reply));
}

void ZAVGeneralDataExpoter::DownloadDataFile(const QJsonObject &request, Reply reply)
{
    UnimplementHandler(request, std::move(reply));
}

void ZAVGeneralDataExpoter::CompressDataFile(Reply reply)
{
    // This call has no request of its own, so an empty object stands in for it in the log.
    UnimplementHandler(QJsonObject(), std::move(reply));
}

void ZAVGeneralDataExpoter::ExportDataFiles(const QJsonObject &request, Reply reply)
{
    UnimplementHandler(request, std::move(reply));
}

void ZAVGeneralDataExpoter::Format(const QJsonObject &request, Reply reply)
{
    UnimplementHandler(request, std::move(reply));
}

void ZAVGeneralDataExpoter::ExportAllLog(const QJsonObject &request, Reply reply)
{
    UnimplementHandler(request, std::move(reply));
}

// ---- Lists and device checks ------------------------------------------------------------------

void ZAVGeneralDataExpoter::GetLogList(const QJsonObject &request, Reply reply)
{
    const uint32_t deviceId = uint32_t(request.value(QStringLiteral("device_id")).toInt(0));
    ZAV_LOG(Debug) << QStringLiteral("start get log list, device_id: %1").arg(deviceId);
    const QJsonObject failure = Codes(-1, -1, -1);
    // A list fetch would replace m_log_list and clear m_module_map, which a running export or an
    // earlier fetch may still work with, so it is refused unless the exporter is idle.
    if (m_busy_state != kIdle) {
        ZAV_LOG(Warning) << "opration other task: " << m_busy_state;
        if (reply)
            reply(Codes(4, 0, m_busy_state));
        return;
    }
    // Remembered beyond this call: StartNextModule reads it to choose the receiver for the file
    // downloads. The module groups are cleared with it because they are keyed by position in the
    // list that is about to be replaced.
    m_device_id = deviceId;
    m_module_map.clear();
    SetReceiveHost(deviceId);
    // Set before the fetch starts, so that another list, module or export request is turned away
    // with this state as its step code. The callback puts it back to idle before it replies, which
    // lets the front end send its next request from inside the reply.
    m_busy_state = kFetchingList;
    SwitchFilePage(true, [](const bool &) {});
    m_list_fetcher->GetConfigFilePath(m_life.Watch().Guard(
        [this, reply, failure](bool ok, std::shared_ptr<ZAVCommonLogInfoList> list) {
            m_busy_state = kIdle;
            if (!ok || !list) {
                if (reply)
                    reply(failure);
                return;
            }
            m_log_list = list;
            QJsonArray boots;
            // The boots are sent from last to first, but each carries its own position: a list of
            // three is sent as index 2, 1, 0. GetModuleList and the exports take that index back
            // and use it directly on m_log_list, so it must stay the position in the list and not
            // the place in this answer.
            for (int i = list->size() - 1; i >= 0; --i) {
                const ZAVCommonLogInfo &b = list->at(i);
                boots.append(QJsonObject{{QStringLiteral("index"), i},
                                         {QStringLiteral("boot_index"), b.boot_index},
                                         {QStringLiteral("size"), double(b.total_size)},
                                         {QStringLiteral("date"), b.mtime_s},
                                         {QStringLiteral("start_date"), b.ctime_s},
                                         {QStringLiteral("abnormal"), !b.description.isEmpty()},
                                         {QStringLiteral("crash"), b.tagged},
                                         {QStringLiteral("desc"), b.description},
                                         {QStringLiteral("abnormal_reboot"), b.abnormal_reboot},
                                         {QStringLiteral("exist_manual_tag"), b.manual_tag == 1}});
            }
            if (reply)
                reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                                  {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("list"), boots}}}});
            PushDeviceList();
        }));
}

// Must run before the fetch, which goes to the receiver set here. Id 0 is the device itself and
// uses its general module id; another id is looked up among the hosts that OnSubDeviceChanged
// collected. An id without a known host leaves the receiver as it was.
void ZAVGeneralDataExpoter::SetReceiveHost(uint32_t deviceId)
{
    if (!m_list_fetcher) {
        ZAV_LOG(Error) << "list fetcher object is nullptr!";
        return;
    }
    if (deviceId != 0) {
        const auto host = m_log_hosts.find(deviceId);
        if (host != m_log_hosts.end())
            m_list_fetcher->SetReceiver(host->second.host);
        return;
    }
    m_list_fetcher->SetReceiver(ZAVGeneralFileTransferUtils::GetGeneralModuleId(*m_attribute));
}

void ZAVGeneralDataExpoter::GetModuleList(const QJsonObject &request, Reply reply)
{
    if (m_busy_state != kIdle) {
        ZAV_LOG(Info) << "opration other task: " << m_busy_state;
        if (reply)
            reply(Codes(4, 0, m_busy_state));
        return;
    }
    const int index = request.value(QStringLiteral("indexe")).toInt(0);
    const int realIndex = request.value(QStringLiteral("real_index")).toInt(0);
    // There is nothing to index until GetLogList has succeeded once, and the index comes from the
    // front end, so both are checked before at() is called, which requires a valid position.
    if (!m_log_list || index < 0 || index >= m_log_list->size()) {
        ZAV_LOG(Error) << "log list empty or index ivalied";
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failed")}, {QStringLiteral("ERROR_STEP_CODE"), 0}});
        return;
    }
    const ZAVCommonLogInfo &boot = m_log_list->at(index);
    // The distinct pairs of addr and module, in order of first appearance. That order fixes the
    // position of each group, which is the number the front end later sends back as module_index.
    QList<QPair<QString, QString>> pairs;
    for (const ZAVCommonLogModule &f : boot.files) {
        const QPair<QString, QString> pair(f.addr, f.module);
        if (!pairs.contains(pair))
            pairs.append(pair);
    }
    QList<ZAVCommonLogModule> groups;
    for (const auto &pair : pairs) {
        ZAVCommonLogModule group;
        QStringList paths;
        // Folds the files of one pair into a single record: sizes add up and paths are joined by
        // line breaks. Files of 10 and 20 bytes at p1 and p2 give size 30 and path "p1\np2".
        // boot_index and mtime_s come from the last file, and tag is the last one that isn't zero,
        // so one tagged file marks the whole group.
        for (const ZAVCommonLogModule &f : boot.files) {
            if (f.addr != pair.first || f.module != pair.second)
                continue;
            paths.append(f.path);
            group.size += f.size;
            group.boot_index = f.boot_index;
            if (f.tag != 0)
                group.tag = f.tag;
            group.mtime_s = f.mtime_s;
        }
        group.path = paths.join(QLatin1Char('\n'));
        group.addr = pair.first;
        group.module = pair.second;
        groups.append(group);
    }
    // ExportModules finds its groups here, so a boot must have passed through this method before
    // its modules can be exported. Asking again for the same index replaces the earlier groups.
    m_module_map.insert(uint32_t(index), groups);

    // The map sorts its keys, so the addresses are also kept in a list, which makes the chips
    // appear in the order in which they were first met.
    QStringList addrs;
    std::map<QString, QJsonArray> byAddr;
    for (int i = 0; i < groups.size(); ++i) {
        const ZAVCommonLogModule &g = groups.at(i);
        if (!addrs.contains(g.addr))
            addrs.append(g.addr);
        // The index sent here is the position in the whole group list and not within the chip.
        // With groups A/x, B/y and A/z, chip A holds indexes 0 and 2; numbering per chip would
        // make ExportModules pick the wrong group.
        byAddr[g.addr].append(QJsonObject{{QStringLiteral("type"), 0},
                                          {QStringLiteral("filepath"), g.path},
                                          {QStringLiteral("module"), g.module},
                                          {QStringLiteral("addr"), g.addr},
                                          {QStringLiteral("size"), double(g.size)},
                                          {QStringLiteral("date"), g.mtime_s},
                                          {QStringLiteral("crash"), g.tag != 0},
                                          {QStringLiteral("index"), i}});
    }
    QJsonArray chips;
    for (const QString &addr : addrs)
        chips.append(QJsonObject{{QStringLiteral("chip_name"), QStringLiteral("%1_%2").arg(realIndex).arg(addr)},
                                 {QStringLiteral("sorties_index"), index},
                                 {QStringLiteral("modules"), byAddr[addr]}});
    if (reply)
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                          {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("list"), chips}}}});
}

void ZAVGeneralDataExpoter::FilterLogList(const QJsonObject &request, Reply reply)
{
    FilterRecord filter;
    filter.needMatch = request.value(QStringLiteral("flyctrl_perception_need_match")).toBool(false);
    for (const QJsonValue &v : request.value(QStringLiteral("filter_list")).toArray()) {
        const QJsonObject o = v.toObject();
        QStringList modules;
        for (const QJsonValue &m : o.value(QStringLiteral("module_list")).toArray())
            modules.append(m.toString());
        filter.chips[o.value(QStringLiteral("chip_name")).toString()] = modules;
    }
    FilterLogList(filter, std::move(reply));
}

// Works on m_log_list itself, so files dropped here stay gone until GetLogList fetches a new list,
// and a second filter can only narrow further. The exports read boot.files afterwards and thereby
// follow the filter, even for groups that GetModuleList built earlier.
void ZAVGeneralDataExpoter::FilterLogList(const FilterRecord &filter, Reply reply)
{
    if (m_log_list) {
        for (ZAVCommonLogInfo &boot : *m_log_list) {
            QList<ZAVCommonLogModule> kept;
            bool flyctrl = false;
            bool perception = false;
            for (const ZAVCommonLogModule &f : boot.files) {
                // Without chips in the filter each file passes this stage. Otherwise the file's
                // addr must be listed, and an empty module list for that chip means its modules
                // are all wanted. With {A: [], B: [cam]}, A keeps everything, B keeps cam, and C
                // is dropped.
                if (!filter.chips.empty()) {
                    const auto chip = filter.chips.find(f.addr);
                    if (chip == filter.chips.end())
                        continue;
                    if (!chip->second.isEmpty() && !chip->second.contains(f.module))
                        continue;
                }
                if (f.module == kFlyctrl)
                    flyctrl = true;
                if (kPerception.contains(f.module))
                    perception = true;
                kept.append(f);
            }
            // Perception logs are of use here only next to flight control logs of the same boot.
            // The two flags are set after the chip filter, so a flyctrl file that was filtered out
            // doesn't count as a match. A boot left with perception alone loses those files and
            // keeps the rest.
            if (filter.needMatch && !flyctrl && perception) {
                QList<ZAVCommonLogModule> rest;
                for (const ZAVCommonLogModule &f : kept)
                    if (!kPerception.contains(f.module))
                        rest.append(f);
                kept = rest;
            }
            boot.files = kept;
        }
    }
    if (reply)
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
}

// Asks the device whether it may export now and turns the outcome into one reply. Success carries
// no codes; the other replies put Codes in "VALUE": 6, 1 and the refusal number when the device
// says no, 6, 0, 1 for a failed command and 6, 0, 2 for a timeout. OnDownLoadFinish reads "ERROR"
// and these codes back by name, so the keys must stay in step.
void ZAVGeneralDataExpoter::IsFitLogExport(Reply reply)
{
    auto set = std::make_shared<ZAVGeneralCommandSet>(m_attribute->sender, MODULE_ID(8, 1), m_attribute->cmd_io,
                                                      [] { return true; });
    Callbacks<zav_general_get_is_opportune_to_do_specific_actions_rsp> cbs;
    cbs.success = [reply](const zav_general_get_is_opportune_to_do_specific_actions_rsp &rsp) {
        ZAV_LOG(Info) << "IsSupportForSpecialAction return ok";
        if (!reply)
            return;
        if (rsp.refusal == 0)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
        else
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                              {QStringLiteral("VALUE"), Codes(6, 1, rsp.refusal)}});
    };
    cbs.failure = [reply](int code, const zav_general_get_is_opportune_to_do_specific_actions_rsp *) {
        ZAV_LOG(Error) << "IsSupportForSpecialAction return failed, error code:" << code;
        if (!reply)
            return;
        // An aircraft that does not know the check lets the export go on.
        if (code == kFitUnknownCode)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
        else
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                              {QStringLiteral("VALUE"), Codes(6, 0, 1)}});
    };
    cbs.timeout = [reply]() {
        ZAV_LOG(Error) << "IsSupportForSpecialAction return timeout";
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                              {QStringLiteral("VALUE"), Codes(6, 0, 2)}});
    };
    tagGET_IS_OPPORTUNE request;
    request.bytes[0] = 1;
    set->GetIsOpportuneToDoSpecificActions(request, cbs, kFitTries, kFitTimeoutMs);
}

void ZAVGeneralDataExpoter::SwitchFilePage(bool enter, std::function<void(const bool &)> done)
{
    if (!enter)
        m_downloader->StopDown();
    if (done)
        done(true);
}

// Rebuilds the table of attached payloads and looks for the host each one serves logs from. Hosts
// already found are kept and not searched for again, so they outlast a change of the table. The
// first comm entry whose name starts with "BB" and ends with "M" is taken.
void ZAVGeneralDataExpoter::OnSubDeviceChanged()
{
    m_sub_device_positions.clear();
    for (const auto &entry : m_attribute->sub_devices) {
        const uint32_t position = entry.first;
        m_sub_device_positions[position] = uint16_t(position);
        if (m_log_hosts.count(position) != 0)
            continue;
        bool found = false;
        for (const auto &comm : entry.second.comm_infos) {
            if (comm.first.startsWith(QLatin1String("BB")) && comm.first.endsWith(QLatin1Char('M'))) {
                ZAV_LOG(Info) << QStringLiteral("Get Log Communication Info success position: %1").arg(position);
                m_log_hosts[position] = comm.second;
                found = true;
                break;
            }
        }
        if (!found)
            ZAV_LOG(Warning) << QStringLiteral("Can't get Log Communication Info for position: %1").arg(position);
    }
    PushDeviceList();
}

void ZAVGeneralDataExpoter::PushDeviceList()
{
    // Entry 0 is always present and stands for the device itself, matching the meaning
    // SetReceiveHost gives to id 0.
    QJsonArray list{QJsonObject{{QStringLiteral("device_id"), 0}}};
    for (const auto &entry : m_sub_device_positions) {
        // A payload that left since the table was read is passed over.
        const auto sub = m_attribute->sub_devices.find(entry.second);
        if (sub == m_attribute->sub_devices.end())
            continue;
        list.append(QJsonObject{{QStringLiteral("device_id"), double(entry.first)},
                                {QStringLiteral("device_name"), sub->second.name},
                                {QStringLiteral("position"), int(entry.second)}});
    }
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_device_list")},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("device_list"), list}}}});
}

// ---- Export requests and the queue --------------------------------------------------------------

bool ZAVGeneralDataExpoter::BeginExport(const QJsonObject &request, Reply &reply)
{
    if (m_busy_state != kIdle) {
        ZAV_LOG(Info) << "opration other task: " << m_busy_state;
        if (reply)
            reply(Codes(4, 0, m_busy_state));
        return false;
    }
    // The device's one log export: refused here, before anything of a running one is touched.
    const ZAVLifeWatch watch = m_life.Watch();
    m_ticket = ZAVDeviceWork(m_attribute.get()).Admit(ZAVDeviceWork::Kind::LogExport, [this, watch](ZAVJob::End) {
        if (watch)
            OnDeviceGone();
    });
    if (m_ticket == 0) {
        ZAV_LOG(Info) << "another log export runs on the device";
        if (reply)
            reply(Codes(4, 0, kExporting));
        return false;
    }
    // The folder the front end names must be a folder to write into (made when missing), or
    // nothing of the export starts.
    const QString named = QDir::fromNativeSeparators(request.value(QStringLiteral("path")).toString()).replace(
        QLatin1Char('\\'), QLatin1Char('/'));
    // Must be read before FrontEndOutputFolder, which makes a missing folder; afterwards the
    // answer would always be yes, and the export could no longer tell its own folder from the
    // user's.
    const bool existed = QFileInfo::exists(named);
    QString why;
    const QString folder = FrontEndOutputFolder(named, &why);
    if (folder.isEmpty()) {
        ZAV_LOG(Warning) << "export folder refused: " << why;
        ZAVDeviceWork(m_attribute.get()).End(m_ticket);
        m_ticket = 0;
        if (reply)
            reply(Refused(QStringLiteral("export folder refused: %1").arg(why)));
        return false;
    }
    // The reset has to come before the assignments below, since it clears the name, the reply,
    // m_zip and m_created_save_dir.
    ResetExportState();
    m_savePath = folder;
    // A folder this export made is its own; the user's is not touched at the end.
    m_created_save_dir = !existed;
    // Runs of spaces and slashes each become one underscore, and those at the ends vanish, so "my
    // log/1" becomes "my_log_1". Without slashes the name can't put the pack into another folder.
    QString name = request.value(QStringLiteral("name")).toString();
    name = name.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char('_'));
    name = name.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('_'));
    m_export_name = name;
    m_export_log_cb = reply;
    m_zip = true;
    m_queued_keys.clear();
    return true;
}

// Adds one record to the queue and its expected bytes to m_total_size, which serves both the space
// check and the progress. With dropDuplicates, a record whose boot, type, addr, module and path
// were queued before is skipped and not counted again.
void ZAVGeneralDataExpoter::QueueRecord(const ZAVCommonLogModule &record, bool dropDuplicates)
{
    const QString key = QueueKey(record);
    if (dropDuplicates) {
        if (m_queued_keys.contains(key))
            return;
        m_queued_keys.append(key);
    }
    ZAV_LOG(Debug) << "add normal: " << key;
    m_export_queue.push_back(record);
    const uint64_t size = record.size > 0 ? uint64_t(record.size) : 0;
    // A file that will be sent compressed counts by its rate: 1000 bytes at 0.25 add 250. The sum
    // is done in double, and a value from 1.8e19 on is set to the maximum before the cast, because
    // converting a double beyond the range of uint64_t is undefined.
    if (record.compress_enable != 0 && m_zip && record.compress_rate > 0) {
        const double estimate = double(m_total_size) + double(size) * record.compress_rate;
        m_total_size = estimate >= 1.8e19 ? UINT64_MAX : uint64_t(estimate);
    } else {
        // The comparison is turned round so that it can't overflow itself. A sum that would wrap
        // sticks at the maximum, which makes the space check refuse instead of passing on a small
        // wrapped number.
        m_total_size = size > UINT64_MAX - m_total_size ? UINT64_MAX : m_total_size + size;
    }
}

// Compares free space with the estimate in m_total_size, so it must run after the queue is filled.
// On false it has already answered through EndBegun, and the caller just returns. The sign is
// tested before the cast, since -1 as an unsigned number would look like endless room.
bool ZAVGeneralDataExpoter::HasSpaceFor(const Reply &reply, bool sayNeed)
{
    // The file system that will hold the folder; room that cannot be measured is no room.
    const int64_t available = m_volume ? m_volume(m_savePath.isEmpty() ? QDir::currentPath() : m_savePath) : -1;
    if (sayNeed)
        ZAV_LOG(Info) << "disk avalable space:" << available << " need space:" << m_total_size;
    else
        ZAV_LOG(Info) << "disk avalable space:" << available;
    if (available >= 0 && uint64_t(available) >= m_total_size)
        return true;
    ZAV_LOG(Info) << (available < 0 ? "disk space can't be measured!" : "disk space not enough!");
    EndBegun(reply, Codes(5, 1, m_busy_state));
    return false;
}

// Like HasSpaceFor, it answers and gives everything back itself when it returns false. Callers
// join the two with a short-circuit "or", so that just one of them ends the request and the reply
// isn't sent twice.
bool ZAVGeneralDataExpoter::HasChosenFiles(const Reply &reply)
{
    if (!m_export_queue.empty())
        return true;
    ZAV_LOG(Warning) << "export refused: the request chose no file of the device";
    EndBegun(reply, Refused(QStringLiteral("nothing to export: no log or module of the list was chosen")));
    return false;
}

// Undoes BeginExport for a request that never reached StartExport. The folder has to be removed
// before the reset, which clears the flag saying that this export made it. rmdir removes empty
// folders only, so a folder that has gained content stays.
void ZAVGeneralDataExpoter::EndBegun(const Reply &reply, const QJsonObject &answer)
{
    if (reply)
        reply(answer);
    m_export_log_cb = nullptr;
    ZAVDeviceWork(m_attribute.get()).End(m_ticket);
    m_ticket = 0;
    // The folder this export made for itself goes with it (it is still empty).
    if (m_created_save_dir)
        QDir().rmdir(m_savePath);
    ResetExportState();
}

void ZAVGeneralDataExpoter::ExportLogList(const QJsonObject &request, Reply reply)
{
    if (!BeginExport(request, reply))
        return;
    m_export_module = false;
    m_no_hierarchy = 0;
    const int logs = m_log_list ? m_log_list->size() : 0;
    for (const QJsonValue &v : request.value(QStringLiteral("indexes")).toArray()) {
        // A value that isn't a number becomes -1 and is skipped like an index out of range. An
        // index given twice does no harm, because its files produce keys that are already queued.
        const int index = v.toInt(-1);
        if (index < 0 || index >= logs)
            continue;
        for (const ZAVCommonLogModule &f : m_log_list->at(index).files)
            QueueRecord(f, true);
    }
    if (!HasChosenFiles(reply) || !HasSpaceFor(reply, false))
        return;
    StartExport(true, {});
}

// Takes the files of the whole list, as left by FilterLogList, and not a choice by index. An empty
// queue isn't refused here: the download step then finds nothing to do and ends at once as a
// success.
void ZAVGeneralDataExpoter::ExportSpecifiedLogList(const QJsonObject &request, Reply reply)
{
    if (!BeginExport(request, reply))
        return;
    m_export_module = request.contains(QStringLiteral("export_module"))
                          ? request.value(QStringLiteral("export_module")).toBool()
                          : false;
    m_no_hierarchy = request.contains(QStringLiteral("no_hierarchy"))
                         ? request.value(QStringLiteral("no_hierarchy")).toInt()
                         : 0;
    if (m_log_list)
        for (const ZAVCommonLogInfo &log : *m_log_list)
            for (const ZAVCommonLogModule &f : log.files)
                QueueRecord(f, true);
    if (!HasSpaceFor(reply, false))
        return;
    StartExport(request.value(QStringLiteral("encrypt")).toBool(true), {});
}

void ZAVGeneralDataExpoter::ExportModules(const QJsonObject &request, Reply reply)
{
    if (!BeginExport(request, reply))
        return;
    m_export_module = true;
    // ZipStep needs this flag together with m_export_module. No other request sets it and the
    // reset clears it, so the other exports end with the pack.
    m_need_zip = request.value(QStringLiteral("need_zip")).toBool(false);
    const QString excluded = Setting(kExcludedProductKey);
    const bool excludeMedia = !excluded.isEmpty() && ProductName() == excluded;
    const int logs = m_log_list ? m_log_list->size() : 0;
    QList<int> described;
    for (const QJsonValue &v : request.value(QStringLiteral("export_modules")).toArray()) {
        const QJsonObject o = v.toObject();
        if (!o.contains(QStringLiteral("log_index")) || !o.contains(QStringLiteral("module_index")))
            continue;
        const int logIndex = o.value(QStringLiteral("log_index")).toInt();
        const int moduleIndex = o.value(QStringLiteral("module_index")).toInt();
        // Each log is noted once, however many of its modules are chosen, so its description is
        // written once. The index isn't checked yet; StartExport tests the range before using it.
        if (!described.contains(logIndex))
            described.append(logIndex);
        const auto groups = m_module_map.find(uint32_t(logIndex));
        if (logIndex < 0 || logIndex >= logs || groups == m_module_map.end() || moduleIndex < 0
            || moduleIndex >= groups->size())
            continue;
        // The group is just the key here. The files are taken afresh from the log by addr and
        // module, because the group holds a joined path that can't be downloaded.
        const ZAVCommonLogModule group = groups->at(moduleIndex);
        const ZAVCommonLogInfo &log = m_log_list->at(logIndex);
        for (const ZAVCommonLogModule &f : log.files) {
            if (f.addr != group.addr || f.module != group.module)
                continue;
            if (excludeMedia && f.path.contains(QLatin1String("/mnt/media_rw")))
                continue;
            // Works on a copy so that filling in a missing boot_index doesn't alter m_log_list,
            // which later requests use again.
            ZAVCommonLogModule copy = f;
            if (copy.boot_index == 0)
                copy.boot_index = log.boot_index;
            QueueRecord(copy, false);
        }
    }
    if (!HasChosenFiles(reply) || !HasSpaceFor(reply, true))
        return;
    StartExport(request.value(QStringLiteral("encrypt")).toBool(true), described);
}

// Turns the filled queue into a running job. The write stream and m_zip_dir must exist before the
// descriptions are written, and the descriptions go in before the first download because both use
// the same stream one entry at a time.
void ZAVGeneralDataExpoter::StartExport(bool encrypt, const QList<int> &describedLogs)
{
    PrepareWriteStream(encrypt);
    ZAV_LOG(Info) << QStringLiteral("start export log, enc: %1, zip: %2").arg(int(m_encrypt)).arg(int(m_zip));
    ZAV_LOG(Info) << "modules:";
    for (const ZAVCommonLogModule &m : m_export_queue)
        ZAV_LOG(Info) << QStringLiteral(" %1\t%2\t%3\t%4").arg(m.boot_index).arg(m.addr, m.module, m.path);
    const int logs = m_log_list ? m_log_list->size() : 0;
    for (int logIndex : describedLogs)
        if (logIndex >= 0 && logIndex < logs && !m_log_list->at(logIndex).description.isEmpty())
            WriteDescription(m_log_list->at(logIndex), logIndex);
    EnterFilePage([](bool) {});
    m_progress_timer.StartRepeating(kProgressMs, [this] { OnPushDownloadProcess(); });
    m_heartbeat_sender->Start();
    // Has to be set before the job runs, since the completion handlers drop whatever arrives in
    // another state. A first download that ended quickly would otherwise be ignored, and the loop
    // would stop there.
    m_busy_state = kExporting;
    m_end_message.clear();
    m_job = std::make_unique<ZAVJob>(this, m_life.Watch().Guard([this](const ZAVJob::Result &result) { _Finish(result); }));
    std::vector<ZAVSteps::Step> steps;
    // The step doesn't end when this function returns. Its continuation waits in m_step_done until
    // ExportFinish calls it, after the queue has run empty or a download has failed for good.
    steps.push_back({kStepDownload, [this](ZAVSteps::Next next) {
                         m_step_done = std::move(next);
                         StartNextModule();
                     }});
    steps.push_back({kStepZip, [this](ZAVSteps::Next next) { ZipStep(std::move(next)); }});
    ZAVSteps::RunJob(*m_job, std::move(steps), this,
                     [this](const ZAVSteps::Outcome &outcome) { m_end_message = outcome.message; });
}

void ZAVGeneralDataExpoter::PrepareWriteStream(bool)
{
    m_zip_dir = m_savePath.endsWith(QLatin1Char('/')) ? m_savePath : m_savePath + QLatin1Char('/');
    // The time is written with hyphens because Windows file names can't hold colons. Name and time
    // go in through one arg call, so a "%2" inside the name isn't replaced.
    const QString name = m_export_name.isEmpty() ? QStringLiteral("EXPORT_FILE") : m_export_name;
    m_zip_name = QStringLiteral("%1_%2.DAT")
                     .arg(name, ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
    m_write_stream = std::make_shared<ZAVLogFileWriteStream>();
    m_write_stream->set_name(m_zip_dir + m_zip_name);
    m_write_stream->release();
    // The device's format expects enciphered files whatever the request asked.
    m_encrypt = true;
}

void ZAVGeneralDataExpoter::WriteDescription(const ZAVCommonLogInfo &log, int logIndex)
{
    // The description is appended after the arg calls, so percent signs in the device's text are
    // left alone.
    const QByteArray text = (QStringLiteral("bootindex: %1\nKV2 index: %2\n\n").arg(log.boot_index).arg(logIndex)
                             + log.description)
                                .toUtf8();
    const QString entry = QStringLiteral("%1/description.txt").arg(log.boot_index);
    m_write_stream->new_file(m_zip_dir + entry);
    // A description that can't be opened is left out and the export goes on; the reset makes the
    // stream ready for the next entry.
    if (!m_write_stream->open()) {
        m_write_stream->reset();
        return;
    }
    m_write_stream->write(text.constData(), text.size());
    m_write_stream->close();
    // A record with a zero header would be unreadable to every reader of the pack.
    Md5Context md5(reinterpret_cast<const uint8_t *>(text.constData()), uint32_t(text.size()));
    const QByteArray header = ZAVExportPack::BuildHeader(
        m_record_mark, uint32_t(text.size()), ZAVExportPack::EntryName(entry),
        QByteArray(reinterpret_cast<const char *>(md5.Digest()), 16));
    // The header holds the size and the MD5 of the content, so it is filled in after the body has
    // been written and closed, and before release ends the entry. The other writers of records
    // keep the same order.
    m_write_stream->update_head(reinterpret_cast<const uint8_t *>(header.constData()));
    m_write_stream->release();
}

// Notes which folders on the way to this one don't exist yet, so that the zip step can remove them
// later. It must run before the download, which may create them. For base /out and folder
// /out/a/b/ with neither present, it adds /out/a and then /out/a/b. Parents thus stand before
// children, and StartZip relies on this when it walks the list backwards.
void ZAVGeneralDataExpoter::NoteCreatedFolders(const QString &folder)
{
    QString path = QDir::cleanPath(folder);
    const QString base = QDir::cleanPath(m_zip_dir);
    QStringList missing;
    // The slash after the base keeps a neighbour such as /outer from passing as a folder inside
    // /out. The base itself is never listed; m_created_save_dir covers it.
    while (path.startsWith(base + QLatin1Char('/')) && !QFileInfo::exists(path)) {
        missing.prepend(path);
        path = QFileInfo(path).path();
    }
    for (const QString &p : missing)
        if (!m_created_folders.contains(p))
            m_created_folders.append(p);
}

// The hub of the download step: takes the next record off the queue and starts one download or one
// listing, whose completion handler comes back here. Just one is under way at a time. An empty
// queue ends the step with success.
void ZAVGeneralDataExpoter::StartNextModule()
{
    m_current_size = 0;
    if (m_export_queue.empty()) {
        ExportFinish(true, QString());
        return;
    }
    // Kept as a member copy because the handlers need it after the record has left the queue: for
    // retries, for the placeholder and for the progress message.
    m_current_module = m_export_queue.front();
    m_export_queue.pop_front();
    const ZAVCommonLogModule &m = m_current_module;
    if (m.type == ZAVCommonLogModule::kFile) {
        ZAV_LOG(Info)
            << QStringLiteral("start down  %1\t%2\t%3\tzip:%4")
                   .arg(m.addr, m.module, m.path, QString::number(m.compress_enable));
        MODULE_ID receiver(uint32_t(m.host_type), uint32_t(m.host_index));
        // For a payload the host found in OnSubDeviceChanged takes the place of the one named in
        // the record.
        if (m_device_id != 0) {
            const auto host = m_log_hosts.find(m_device_id);
            if (host != m_log_hosts.end())
                receiver = host->second.host;
        }
        const QString folder = GetModuleLocalDir(m);
        NoteCreatedFolders(folder);
        m_downloader->Init(m.path, folder, receiver, m_write_stream, m_encrypt, m.compress_enable != 0 && m_zip);
        if (!m_downloader->StartDown()) {
            // The downloader still owes the end of a download an earlier export left behind.
            m_stopped_by_caller = false;
            m_error_type_code = 4;
            m_error_sub_code = 4;
            m_error_step_code = GENERAL_DOWNLOAD_REQUEST_FAILED;
            ExportFinish(false, QStringLiteral("failed when download ") + m.path);
        }
        return;
    }
    if (m.type == ZAVCommonLogModule::kFolder) {
        ZAV_LOG(Debug)
            << QStringLiteral("start list  %1\t%2\t%3").arg(m.addr, m.module, m.path);
        // Marks that a listing still owes its end signal. OnDeviceGone reads this to know that a
        // late LsFinish must be discarded.
        m_listing = true;
        m_floder_lister->LsModule(m, 0);
        return;
    }
    ZAV_LOG(Error) << "uknow module type: " << m.type;
    // A record of an unknown type is passed over, so one odd entry doesn't stall or fail the
    // export.
    StartNextModule();
}

QString ZAVGeneralDataExpoter::GetModuleLocalDir(const ZAVCommonLogModule &module) const
{
    // addr, module and path come from the device: each becomes plain segments below the folder.
    QString relative;
    // With addr A, module cam and path /blackbox/sys/a.log the folder is A/cam/sys/ below
    // m_zip_dir, provided EntryName leaves these names as they are. With no_hierarchy set to 1 in
    // a module export it is sys/ alone.
    if (!(m_export_module && m_no_hierarchy == 1))
        relative = module.addr + QLatin1Char('/') + module.module + QLatin1Char('/');
    relative += PathFolderPart(module.path);
    const QByteArray clean = ZAVExportPack::EntryName(relative);
    QString folder = m_zip_dir;
    if (!clean.isEmpty())
        folder += QString::fromUtf8(clean) + QLatin1Char('/');
    return folder;
}

// Records are named relative to the export folder, so the pack doesn't carry local paths:
// /out/A/cam/a.log with folder /out/ is reduced to A/cam/a.log before EntryName. A name outside
// the folder is passed on whole.
QByteArray ZAVGeneralDataExpoter::RecordName(const QString &path, const QString &exportFolder)
{
    return ZAVExportPack::EntryName(path.startsWith(exportFolder) ? path.mid(exportFolder.size()) : path);
}

// ---- The download loop --------------------------------------------------------------------------

void ZAVGeneralDataExpoter::OnDownLoadFinish(GENERAL_DOWNLOAD_ERR result, const QString &name, uint64_t size,
                                             const QByteArray &digest)
{
    // Ends still owed by an export that has already finished are counted off first. This has to
    // precede the state check, because a new export may be running by then and would take the old
    // result for its own file.
    if (m_orphan_downloads > 0) {
        --m_orphan_downloads;
        return;
    }
    if (m_busy_state != kExporting)
        return;
    if (result == GENERAL_DOWNLOAD_SUCCESS || result == GENERAL_DOWNLOAD_NO_FILE) {
        TryNextFileDownload(result, name, size, digest);
        return;
    }
    // For the one product named in the settings, a result other than success or a missing file may
    // mean that the device has gone into a state unfit for exporting. The device is therefore
    // asked first, and the result is handled in the usual way only if it says it is fit.
    const QString watched = Setting(kWatchedProductKey);
    if (watched.isEmpty() || ProductName() != watched) {
        TryNextFileDownload(result, name, size, digest);
        return;
    }
    const ZAVLifeWatch watch = m_life.Watch();
    IsFitLogExport([this, watch, result, name, size, digest](const QJsonObject &reply) {
        // The answer arrives later, so the object may be gone or the export over; both are checked
        // again before a member is used.
        if (!watch || m_busy_state != kExporting)
            return;
        if (reply.value(QStringLiteral("ERROR")).toString() == QLatin1String("success")) {
            TryNextFileDownload(result, name, size, digest);
            return;
        }
        const QJsonObject value = reply.value(QStringLiteral("VALUE")).toObject();
        m_error_type_code = value.value(QStringLiteral("error_type_code")).toInt();
        m_error_sub_code = value.value(QStringLiteral("error_sub_code")).toInt();
        m_error_step_code = value.value(QStringLiteral("error_step_code")).toInt();
        ZAV_LOG(Error) << "device is in low power mode, m_error_type_code: " << m_error_type_code
                       << " m_error_sub_code:" << m_error_sub_code << " m_error_step_code:" << m_error_step_code;
        m_device_id = 0;
        m_progress_timer.Stop();
        m_heartbeat_sender->Stop();
        // The half-written entry goes as on every other failure: the pack keeps whole records only.
        AbortCurrentFile();
        ExportFinish(false, QStringLiteral("device is in low power mode, need show error!"));
    });
}

void ZAVGeneralDataExpoter::TryNextFileDownload(GENERAL_DOWNLOAD_ERR result, const QString &name, uint64_t size,
                                                const QByteArray &digest)
{
    // GENERAL_DOWNLOAD_NO_DATA is handled like success: the entry gets its header and stays in the
    // pack as a finished record.
    if (result == GENERAL_DOWNLOAD_SUCCESS || result == GENERAL_DOWNLOAD_NO_DATA) {
        ForgetRetries();
        // The finished bytes move from the running count to the done count. Clearing
        // m_current_size in the same step keeps OnPushDownloadProcess from counting the file
        // twice.
        m_done_size += size;
        m_current_size = 0;
        if (digest.size() > 16)
            ZAV_LOG(Error) << " OnDownLoadFinish cpp_len size = " << digest.size() << " info.md5 size = " << 16;
        const QByteArray header =
            ZAVExportPack::BuildHeader(m_record_mark, uint32_t(size), RecordName(name, m_zip_dir), digest);
        if (m_write_stream) {
            m_write_stream->update_head(reinterpret_cast<const uint8_t *>(header.constData()));
            m_write_stream->release();
        }
        StartNextModule();
        return;
    }
    // A file the device doesn't have or won't give doesn't fail the export. A small text record
    // takes its place, so the reader of the pack can see that it was asked for.
    if (result == GENERAL_DOWNLOAD_NO_FILE || result == GENERAL_DOWNLOAD_HOST_REFUSED) {
        ForgetRetries();
        if (!m_write_stream) {
            ZAV_LOG(Error) << "m_write_stream is null";
            StartNextModule();
            return;
        }
        RecordPlaceholder();
        StartNextModule();
        return;
    }
    // From here on the current file has failed, so its half-written entry is dropped before
    // anything else is put into the stream.
    AbortCurrentFile();
    if (result == GENERAL_DOWNLOAD_REDOWNLOAD) {
        if (m_export_module) {
            StartNextModule();
            return;
        }
        const QString path = m_current_module.path;
        auto count = m_retry_counts.find(path);
        // The first failure stores 0 and later ones count up before the test, so the limit counts
        // retries and not attempts. If kMaxRetries were 3, failures one to three would each lead
        // to another try, and the fourth would give the file up and move on.
        if (count == m_retry_counts.end()) {
            m_retry_counts.insert(path, 0);
        } else if (++count.value() >= kMaxRetries) {
            ZAV_LOG_AS("ZAVGeneralFileDownloader", Error) << "current file " << path << " has retry " << kMaxRetries
                                                          << "times";
            ForgetRetries();
            StartNextModule();
            return;
        }
        // Goes to the front so that the same file is the next one StartNextModule takes, ahead of
        // the rest of the queue.
        m_export_queue.push_front(m_current_module);
        // The pause keeps the same spacing between attempts without holding the thread.
        m_retry_timer.Start(kRetryPauseMs, [this] { StartNextModule(); });
        return;
    }
    if (result == GENERAL_DOWNLOAD_STOPPED) {
        ForgetRetries();
        ZAV_LOG(Info) << "download stoped.";
        m_stopped_by_caller = true;
        m_error_type_code = 5;
        m_error_sub_code = 2;
        m_error_step_code = 11;
        ExportFinish(false, QStringLiteral("stop log export by caller!"));
        return;
    }
    ForgetRetries();
    m_stopped_by_caller = false;
    m_error_type_code = 4;
    m_error_sub_code = 4;
    m_error_step_code = int(result);
    ZAV_LOG(Error) << "download failed with err: " << int(result) << " file: " << name;
    ExportFinish(false, QStringLiteral("failed when download ") + name);
}

// Writes a text record in place of the current file. For addr A, module cam and path
// /blackbox/sys/a.log the header name starts from A/cam/sys/a.log.empty, and the text is "file
// /blackbox/sys/a.log is empty.". A path that ends in a slash has no file name to extend, so a
// fixed name is put into that folder instead.
void ZAVGeneralDataExpoter::RecordPlaceholder()
{
    const ZAVCommonLogModule &m = m_current_module;
    m_write_stream->debug_stream_info();
    // Drops whatever the failed download had begun in the stream before a new entry is opened.
    m_write_stream->reset();
    auto withSuffix = [](QString n) {
        return n.endsWith(QLatin1Char('/')) ? n + QStringLiteral("empyt.txt") : n + QStringLiteral(".empty");
    };
    const QString shownPath = m.path.startsWith(kBlackbox) ? m.path.mid(kBlackbox.size()) : m.path;
    const QString headerName = withSuffix(m.addr + QLatin1Char('/') + m.module + QLatin1Char('/') + shownPath);
    const QString entryName = withSuffix(GetModuleLocalDir(m) + m.path.mid(m.path.lastIndexOf(QLatin1Char('/')) + 1));
    const QByteArray content = QStringLiteral("file %1 is empty.").arg(m.path).toUtf8();
    m_write_stream->new_file(entryName);
    if (!m_write_stream->open()) {
        m_write_stream->reset();
        return;
    }
    m_write_stream->write(content.constData(), content.size());
    Md5Context md5(reinterpret_cast<const uint8_t *>(content.constData()), uint32_t(content.size()));
    const QByteArray digest(reinterpret_cast<const char *>(md5.Digest()), 16);
    const QByteArray header = ZAVExportPack::BuildHeader(m_record_mark, uint32_t(content.size()),
                                                         ZAVExportPack::EntryName(headerName), digest);
    m_write_stream->close();
    m_write_stream->update_head(reinterpret_cast<const uint8_t *>(header.constData()));
    m_write_stream->release();
    ZAV_LOG(Info) << "empty file: " << m.path << " md5: " << QString::fromLatin1(digest.toHex());
}

void ZAVGeneralDataExpoter::OnFloderListFinish(bool ok, const QString &path)
{
    // Same rule as for downloads: a listing left over from an ended export is counted off before
    // the state is looked at, and m_listing isn't touched, because it may already belong to a new
    // listing.
    if (m_orphan_listings > 0) {
        --m_orphan_listings;
        return;
    }
    m_listing = false;
    if (m_busy_state != kExporting)
        return;
    if (ok) {
        const std::shared_ptr<ZAVCommonLogModuleList> entries = m_floder_lister->GetLsResult();
        if (entries)
            for (const ZAVCommonLogModule &entry : *entries)
                m_export_queue.push_front(entry);
    } else {
        // A folder that can't be listed is logged and left out; the export goes on with the next
        // record.
        ZAV_LOG(Error) << "OnFloderListFinish failed file: " << path;
    }
    StartNextModule();
}

void ZAVGeneralDataExpoter::OnDownProgress(quint64 received, quint64)
{
    m_current_size = received;
}

void ZAVGeneralDataExpoter::OnPushDownloadProcess()
{
    // With 30 bytes done, 20 of the current file and a total of 200, this gives 50 bytes and 25
    // percent. Compression estimates and listed folders can make the total too small, so it is
    // raised to what has been fetched.
    const uint64_t fetched = m_done_size + m_current_size;
    if (fetched >= m_total_size)
        m_total_size = fetched;
    // Held at 99 because 100 is reserved for the message ExportFinish sends with the path of the
    // pack. The zero test avoids a division by zero when the sizes are unknown.
    int progress = m_total_size == 0 ? 0 : int(std::min(99.0, double(fetched) / double(m_total_size) * 100.0));
    // A dropped file takes its bytes back; what the front end saw stays.
    progress = std::max(progress, m_last_progress);
    if (progress != m_last_progress) {
        m_last_progress = progress;
        ZAV_LOG(Info) << "current logexport progress:" << progress;
    }
    // The growth since the last tick times ten, capped at 2.0e9 so that it fits an int. When a
    // dropped file has made the sum shrink, the speed is 0; the unsigned difference would
    // otherwise wrap to a huge value.
    const int speed = fetched > m_last_tick_size ? int(std::min(double(fetched - m_last_tick_size) * 10.0, 2.0e9)) : 0;
    m_last_tick_size = fetched;
    emit PushData(QJsonObject{
        {QStringLiteral("EVENT"), QStringLiteral("push_download_progress")},
        {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                                              {QStringLiteral("progress"), progress},
                                              {QStringLiteral("total_size"), double(m_total_size)},
                                              {QStringLiteral("curent_size"), double(fetched)},
                                              {QStringLiteral("speed"), speed},
                                              {QStringLiteral("chip_module"), m_current_module.addr},
                                              {QStringLiteral("log_file"), m_current_module.path}}}});
}

// The zip worker reports no progress of its own, so this figure just climbs by 5 per tick and
// waits at 95. The 100 comes from OnZipDone once the zip is really there.
void ZAVGeneralDataExpoter::OnCompressTimer()
{
    if (m_compress_progress < 95)
        m_compress_progress += 5;
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_compress_progress")},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                                                                    {QStringLiteral("progress"), m_compress_progress}}}});
}

// ---- The end of an export -----------------------------------------------------------------------

void ZAVGeneralDataExpoter::ExportFinish(bool ok, const QString &message)
{
    m_device_id = 0;
    m_progress_timer.Stop();
    m_heartbeat_sender->Stop();
    if (ok) {
        m_last_progress = 100;
        ZAV_LOG(Info) << "current logexport progress:" << 100;
        emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_download_progress")},
                                  {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("zip_file_path"), m_zip_dir + m_zip_name},
                                                                        {QStringLiteral("status"), QStringLiteral("success")},
                                                                        {QStringLiteral("progress"), 100}}}});
    }
    // The continuation is taken out and the member cleared before the call, because the call may
    // run the next step at once, and ZipStep stores its own continuation in m_step_done. Clearing
    // it afterwards would wipe that one and the job would never end. A second call finds the
    // member empty and continues nothing.
    const ZAVSteps::Next done = std::move(m_step_done);
    m_step_done = nullptr;
    if (done)
        done(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, message));
}

// Succeeds at once unless a module export asked for a zip. Otherwise it keeps the continuation for
// OnZipDone, starts the compress ticks and leaves the work to StartZip after a short delay.
void ZAVGeneralDataExpoter::ZipStep(ZAVSteps::Next next)
{
    if (!m_export_module || !m_need_zip) {
        next(ZAVSteps::Answer::Ok());
        return;
    }
    m_step_done = std::move(next);
    if (!m_compress_timer.IsActive())
        m_compress_timer.StartRepeating(kCompressTickMs, [this] { OnCompressTimer(); });
    m_zip_timer.Start(kZipDelayMs, [this] { StartZip(); });
}

void ZAVGeneralDataExpoter::StartZip()
{
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // worker is joined first.
    JoinZipWorker();
    QString folder = m_savePath;
    // The trailing slashes go so that the zip lands beside the folder: /out/trip/ becomes
    // /out/trip.zip. The size test stops a lone "/" from becoming empty.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    // Only what this export wrote goes into the zip and away from the folder: the pack, and the
    // folders it made for it once they are empty.
    QList<QPair<QString, QString>> files;
    const QString pack = m_zip_dir + m_zip_name;
    if (QFileInfo::exists(pack))
        files.append(qMakePair(pack, m_zip_name));
    // The worker gets copies of what it needs, because the members belong to this object's thread
    // and may be reset while it runs.
    const QStringList created = m_created_folders;
    const bool removeFolder = m_created_save_dir;
    QPointer<ZAVGeneralDataExpoter> self(this);
    const ZAVLifeWatch watch = m_life.Watch();
    m_zip_worker = std::thread([self, watch, folder, files, created, removeFolder] {
        QString zipPath;
        bool ok = QFileInfo(folder).isDir();
        if (ok) {
            zipPath = QStringLiteral("%1.zip").arg(folder);
            ok = ZipFiles(zipPath, files);
        }
        // Files are removed only after the zip has been closed without an error, so a failed zip
        // leaves the pack in its folder. The created folders are walked backwards, children before
        // parents, and rmdir leaves a folder in place if something else is in it.
        if (ok) {
            for (const auto &file : files)
                QFile::remove(file.first);
            for (auto it = created.crbegin(); it != created.crend(); ++it)
                QDir().rmdir(*it);
            if (removeFolder)
                QDir().rmdir(folder);
        } else {
            zipPath.clear();
        }
        // The destructor revokes the watch and then waits for this thread, so the test must come
        // before anything is posted to the object.
        if (!watch)
            return;
        // The result is queued to the object's own thread, where OnZipDone may touch members,
        // timers and signals. The watch is tested again on arrival, since the object can go while
        // the call waits in the queue.
        QMetaObject::invokeMethod(
            self.data(),
            [self, watch, ok, zipPath] {
                if (watch && self)
                    self->OnZipDone(ok, zipPath);
            },
            Qt::QueuedConnection);
    });
}

void ZAVGeneralDataExpoter::OnZipDone(bool ok, const QString &zipPath)
{
    // The worker has nothing left to do after posting its result, so this join is short. It also
    // makes the thread no longer joinable, which OnDeviceGone takes as the sign that no zip is
    // running.
    JoinZipWorker();
    if (ok) {
        ZAV_LOG(Info) << "ZIP SUCCESS!";
        emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_compress_progress")},
                                  {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                                                                        {QStringLiteral("zip_file_path"), zipPath},
                                                                        {QStringLiteral("progress"), 100}}}});
    } else {
        ZAV_LOG(Error) << "ZIP FAILED!";
    }
    m_compress_timer.Stop();
    m_compress_progress = 5;
    // Taken out and cleared before the call, as in ExportFinish, so that what the continuation
    // starts finds m_step_done free.
    const ZAVSteps::Next done = std::move(m_step_done);
    m_step_done = nullptr;
    if (done)
        done(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, QStringLiteral("zip failed")));
}

void ZAVGeneralDataExpoter::JoinZipWorker()
{
    // A thread that never started or was already joined isn't joinable, and joining it would
    // throw. The test makes this callable at any time.
    if (m_zip_worker.joinable())
        m_zip_worker.join();
}

// The single end of a job that StartExport began, reached on success and on failure. On failure
// the reply carries the error codes left in the members along with "failure", while the message of
// the failed step goes to the log.
void ZAVGeneralDataExpoter::_Finish(const ZAVJob::Result &result)
{
    m_progress_timer.Stop();
    m_retry_timer.Stop();
    m_step_done = nullptr;
    const bool ok = result.Succeeded();
    QJsonObject reply{{QStringLiteral("ERROR"), QStringLiteral("success")}};
    if (!ok) {
        reply = Codes(m_error_type_code, m_error_sub_code, m_error_step_code);
        reply.insert(QStringLiteral("ERROR"), QStringLiteral("failure"));
        ZAV_LOG(Error) << m_end_message;
    }
    ZAV_LOG(Info) << "export result: " << int(ok);
    // Copied out because the reset clears the member. The reply is sent last, with the ticket
    // returned and the state idle, so the receiver can start the next export from inside its
    // callback.
    const Reply callback = m_export_log_cb;
    if (m_ticket != 0) {
        ZAVDeviceWork(m_attribute.get()).End(m_ticket);
        m_ticket = 0;
    }
    ResetExportState();
    if (callback)
        callback(reply);
    else
        ZAV_LOG(Error) << "Log Export progress not call back, m_export_log_cb is nullptr!";
}

// Brings the per-export fields back to rest. m_log_list and m_module_map are left alone so that
// the same list can be exported again, and m_savePath stays until BeginExport sets a new one.
// m_export_module isn't touched either, so each Export method has to set it.
void ZAVGeneralDataExpoter::ResetExportState()
{
    m_no_hierarchy = 0;
    m_last_progress = 0;
    m_total_size = 0;
    m_done_size = 0;
    m_current_size = 0;
    m_last_tick_size = 0;
    m_export_log_cb = nullptr;
    m_zip_dir.clear();
    m_zip_name.clear();
    m_export_name.clear();
    m_export_queue.clear();
    m_encrypt = true;
    m_zip = false;
    m_busy_state = kIdle;
    m_need_zip = false;
    m_stopped_by_caller = false;
    m_created_folders.clear();
    m_created_save_dir = false;
}

void ZAVGeneralDataExpoter::ForgetRetries()
{
    m_retry_counts.remove(m_current_module.path);
}

// Drops the entry being written, so the pack keeps the records finished before it. It may be
// called with no stream present.
void ZAVGeneralDataExpoter::AbortCurrentFile()
{
    if (!m_write_stream)
        return;
    m_write_stream->debug_stream_info();
    m_write_stream->reset();
}

// Called when the device's work ends from its side. The ticket is over by then, so it is just
// forgotten, and _Finish skips End when it sees 0. During zipping the export goes on, since the
// files are already local; the active zip timer and the joinable worker are the signs of that
// phase.
void ZAVGeneralDataExpoter::OnDeviceGone()
{
    m_ticket = 0;
    if (m_busy_state != kExporting || m_zip_timer.IsActive() || m_zip_worker.joinable())
        return;
    ZAV_LOG(Error) << "device gone, export ends";
    m_retry_timer.Stop();
    // Whatever the downloader or lister still reports belongs to this ended export.
    if (m_downloader->GetState() != ZAVGeneralFileDownloader::kIdle) {
        // Counted before StopDown, in case the stop reports its end straight away.
        // OnDownLoadFinish then discards that end, and ExportFinish below isn't run a second time
        // by a "stopped" result.
        ++m_orphan_downloads;
        m_downloader->StopDown();
    }
    if (m_listing) {
        m_listing = false;
        // The listing isn't stopped, so its LsFinish is still expected and OnFloderListFinish has
        // to swallow exactly one.
        ++m_orphan_listings;
    }
    AbortCurrentFile();
    m_stopped_by_caller = false;
    m_error_type_code = 4;
    m_error_sub_code = 4;
    m_error_step_code = 0;
    ExportFinish(false, QStringLiteral("device gone during log export"));
}
