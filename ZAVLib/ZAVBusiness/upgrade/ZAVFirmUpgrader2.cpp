/*
 * Drives the upgrade of a connected device with firmware packs or no-fly-zone data, from the
 * request to the final report. An entry operation gathers the files in upgrade_files_, then a
 * chain of commands runs: 0x07 enter, 0x0C status, 0x08 prepare, a transfer by FTP, 0x09 blocks or
 * 0x2A files, 0x0A verify and, for some products, 0x0B reboot. The success callback of one step
 * starts the next, and the progress, digest and file members they share belong to a single run at
 * a time. Status pushes from the device arrive beside this chain and can end the run too. Success
 * and failure meet in EndUpgrade, which acts once per run, releases its resources, fetches the
 * device logs after a failure and lets Report push the result.
 */
#include "ZAVFirmUpgrader2.h"

#include "Compress_Pro.h"
#include "IZAVUpgradeOwner.h"
#include "Tar.h"
#include "ZAVAes.h"
#include "ZAVChecksum.h"
#include "ZAVClock.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmServiceAgent3.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVFirmwareServiceAgent.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVGeneralFileTransferLostList.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVReachability.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <cstring>

// Two log channels are written side by side: "main" takes the technical trace, while "upgrade"
// takes the step banners and the mostly Chinese text meant for the operator. A step that matters
// to both logs twice, so a new step needs a line on each.
#define UPG2_MAIN(level) ZAV_LOG_TO("ZAVFirmUpgrader2", "main", level)
#define UPG2_PAGE(level) ZAV_LOG_TO("ZAVFirmUpgrader2", "upgrade", level)

namespace {

// Version limit handed to AnyVersionFieldGreater in two places: for one configured product it
// turns FTP off in OnPrepareAnswer, and for another it picks the lost-list transfer class in
// UploadDataListByMulti. Changing it moves both decisions together.
const char *const kFirmVersionGate = "02.04.2100";

QString Banner(const char *title)
{
    return QString(31, '*') + QString::fromUtf8(title) + QString(38, '*');
}

// Pads to ten hex digits without a prefix, so code 0xFE is shown as "00000000fe". The cast to
// uint32_t keeps a negative code readable: -1 becomes "00ffffffff" instead of a signed number.
QString Hex10(int code)
{
    return QStringLiteral("%1").arg(static_cast<uint32_t>(code), 10, 16, QLatin1Char('0'));
}

// Keeps only the low byte, so the result has exactly two digits: 0x1A3 gives "a3". ErrorText
// relies on this fixed width, because its three parts are joined without separators.
QString Hex2(uint32_t v)
{
    return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0'));
}

// Two is a minimum width, not a limit: 7 gives "07" while 123 stays "123". The callers pass a
// masked five-bit or shifted three-bit value, at most 31, which fits.
QString Dec2(uint32_t v)
{
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// Reads a configuration text from the key store and trims it, so blanks or a line end around a
// stored value do not break a host name, a port number or a comparison with a product name.
QString Setting(const char *name)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(name))).trimmed();
}

// The no-fly-zone progress last pushed by any upgrader of the process (the first 0 is not
// pushed, and a value equal to the last one pushed, in any run, is not pushed again).
int g_lastNfzProgress = 0;

// "0x%1%2%3" of a finish or copy push: result type, module byte, code.
QString ErrorText(uint8_t type, uint8_t module, uint8_t code)
{
    return QStringLiteral("0x") + Hex2(type) + Hex2(module) + Hex2(code);
}

} // namespace

// The three timers' owner is this object, and the signal connections use it as their context, so
// Qt drops the connections when the object is destroyed. Handlers are thus attached before any run
// exists, which is why the status handler has to check run_active_ itself.
ZAVFirmUpgrader2::ZAVFirmUpgrader2(IZAVUpgradeOwner *mgr)
    : ZAVFirmwareUpgrader(mgr), simulation_timer_(this), upgrade_check_timer_(this), consis_timer_(this),
      ftp_retry_timer_(this)
{
    ftp_host_ = Setting("upgrade_ftp_host");
    bool portOk = false;
    // The configured port replaces the default held by ftp_port_ only if the whole text is a
    // number from 1 to 65535. "21x" fails the conversion and "70000" fails the range test, and
    // both leave the default in place.
    const int port = Setting("upgrade_ftp_port").toInt(&portOk);
    if (portOk && port > 0 && port < 65536)
        ftp_port_ = port;

    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushFirmwareUpgradeStatus, this,
            [this](std::vector<char> status) { OnPushUpgradeStatus(status); });
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushUpgradeRebootStatus, this,
            [this](RebootNotification2) { OnPushUpgradeRebootStatus(); });
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushConsistenryUpgradeReq, this,
            [this](uint8_t kind, uint32_t seq, MODULE_ID sender, MODULE_ID receiver) {
                OnPushConsistenryUpgradeReq(kind, seq, sender, receiver);
            });

    ftp_getter_ = std::make_shared<ZAVFtpFileGetter>();
    // The reachability test is held as a function member, so the code asks through reach_probe_
    // and never calls IsConnected directly elsewhere. The answer comes through a callback, and
    // callers must not expect it before the call returns.
    reach_probe_ = [](const QString &host, std::function<void(bool)> done) { IsConnected(host, std::move(done)); };
}

// The watches are revoked before the transfer objects go. Releasing a transfer may still trigger
// its callbacks, and a guarded callback that finds its watch gone does not touch the members being
// torn down.
ZAVFirmUpgrader2::~ZAVFirmUpgrader2()
{
    m_run.Revoke();
    m_life.Revoke();
    file_transfer_.reset();
    ftp_getter_.reset();
}

// Chooses between the two shapes of pushed events: one event name with a nested VALUE and a step
// number when the flag is set, separate flat events otherwise. Each place that pushes progress or
// a result has to serve both shapes.
bool ZAVFirmUpgrader2::PackageStatus() const
{
    return upgrade_mgr_->DeviceAttribute()->is_firm_pack != 0;
}

QString ZAVFirmUpgrader2::ReceiverText() const
{
    const MODULE_ID &m = upgrade_mgr_->DeviceAttribute()->module;
    return QStringLiteral("%1 0%2").arg(m.type).arg(m.index);
}

// A tick of zero or less leaves the present interval untouched, so simulation can be switched on
// or off without knowing the interval. A simulation already running keeps its timer; the new
// values count when OnPushUpgradeRebootStatus starts the next one.
void ZAVFirmUpgrader2::SetSimulation(bool enabled, int tickMs)
{
    simulation_enabled_ = enabled;
    if (tickMs > 0)
        simulation_tick_ms_ = tickMs;
}

QString ZAVFirmUpgrader2::DataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString ZAVFirmUpgrader2::DeviceLogFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/device_upgrade_log/");
}

// --- entry operations ---------------------------------------------------------------------------

void ZAVFirmUpgrader2::SetFtpUserInfo(const QString &user, const QString &password)
{
    ftp_user_ = user;
    ftp_password_ = password;
    if (ftp_getter_)
        ftp_getter_->SetUserAndPassword(user, password);
}

// Common start of the command chain once the files are in upgrade_files_. Setting last_progress_
// to -1 makes the first push of 0 count as a change. The clock restarts here, so the time given in
// Report covers the dialogue with the device and not the download before it.
void ZAVFirmUpgrader2::StartDialogue()
{
    last_progress_ = -1;
    upgrade_start_ms_ = QDateTime::currentMSecsSinceEpoch();
    ActionDoEnterUpgradeMode();
}

// Order of a firmware run: battery check, download through the current agent, building of the file
// list, then StartDialogue. Both waits are asynchronous, so each callback first asks whether its
// run is still alive. The version is taken into target_version_ only after the download succeeded
// and something was found to send.
void ZAVFirmUpgrader2::UpgradeFirmPack(const QString &version, ResultCallback callback)
{
    // This reply means that the request was taken, not that the upgrade worked. The outcome
    // follows later as a pushed event from Report.
    if (PackageStatus() && callback)
        callback(true, QJsonObject{{"ERROR", "success"}});
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // Marked as upgrading before the battery is even checked, so a consistency request from the
    // device arriving in the meantime is ignored by OnPushConsistenryUpgradeReq. EndUpgrade takes
    // the mark back through ClearBusy.
    ZAVDeviceWork(device).SetUpgrading(true);
    run_active_ = true;
    m_run.Renew();
    upgrade_start_ms_ = QDateTime::currentMSecsSinceEpoch();
    UPG2_MAIN(Info) << "UpgradeFirmPack " << version;
    UPG2_PAGE(Debug) << QString::fromUtf8("当前升级版本为：") << version;
    // What an earlier run left must go before this one starts: GenerateUpgradeFirmList appends to
    // upgrade_files_, Report copies error_info_ into its event, and a kept resent_file_index_
    // would deny a file its one repeat.
    resent_file_index_ = -1;
    upgrade_files_.clear();
    error_info_ = QJsonObject();
    pack_version_ = version;
    StartUpgradeStage();

    const ZAVLifeWatch run = RunWatch();
    upgrade_mgr_->CheckBatteryPower([this, run, version](bool ok) {
        if (!run.IsAlive())
            return;
        tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
        if (!ok) {
            if (!PackageStatus())
                upgrade_mgr_->PushData(QJsonObject{{"EVENT", "upgrade_package_interrupt"},
                                                   {"ERROR_CODE", "001"},
                                                   {"ERROR_MESSAGE", "Low Battery"}});
            // The arguments are error type, sub code and step, as FailStep shows. They are stored
            // before EndUpgrade because the report made from there reads error_info_.
            SetErrorInfo(4, 11, 1);
            EndUpgrade(false, QStringLiteral("low power"), QString::fromUtf8("设备电量低！"), kStageUpgrade);
            return;
        }
        StartDownloadStage();
        ZAVDeviceWork(device).SetDownloading(true);
        const std::shared_ptr<ZAVFirmwareServiceAgent> agent = upgrade_mgr_->CurrentAgent();
        // Kept as a named function because two paths use it: the agent's answer and the case
        // without an agent. It takes the agent's error codes over unchanged and adds step 2 for
        // the download.
        auto firmware = [this, run, version](bool got, const QJsonObject &answer) {
            if (!run.IsAlive())
                return;
            if (!got) {
                error_info_[QStringLiteral("error_type_code")] = answer.value("ERROR_TYPE_CODE");
                error_info_[QStringLiteral("error_sub_code")] = answer.value("ERROR_SUB_CODE");
                error_info_[QStringLiteral("error_step_code")] = 2;
                EndUpgrade(false, QStringLiteral("GetFirmwareData failed"), QString::fromUtf8("获取固件失败！"),
                           kStageUpgrade);
                return;
            }
            GenerateUpgradeFirmList(version);
            // The first entry is the pack's signed configuration file, so a list of one holds no
            // module at all. Configuration plus two modules gives three entries and goes on;
            // configuration alone ends the run as a success with nothing to do.
            if (upgrade_files_.size() <= 1) {
                EndUpgrade(true, QStringLiteral("no firm need upgrade!!!"), QString::fromUtf8("无需升级！"),
                           kStageUpgrade);
                return;
            }
            tagDEVICE_ATTRIBUTE *d = upgrade_mgr_->DeviceAttribute();
            // The device is marked as transferring only after downloading is switched off, so the
            // two states do not overlap. PushUpgradeProgress later ends the transferring state in
            // the same way.
            ZAVDeviceWork(d).SetDownloading(false);
            ZAVDeviceWork(d).SetTransferring(true);
            target_version_ = version;
            UPG2_MAIN(Debug) << "GetFirmwareData succeed " << version;
            EnterUpgradeStage();
            StartDialogue();
        };
        if (!agent) {
            // No agent to ask: nothing can be listed, which the firmware answer reports.
            firmware(true, QJsonObject());
            return;
        }
        agent->GetFirmwareData(version, firmware);
    });
}

// A no-fly-zone run has a single file, kept in memory, and takes its address from nfz_record. The
// download callback serves three cases: done carries the data, progress -1 carries an error, and
// other values are progress. nfz_upgrade_ is set only when the data is there, and it then steers
// the later steps.
void ZAVFirmUpgrader2::UpgradeNfzPack(const QString &version, ReplyCallback callback)
{
    if (PackageStatus() && callback)
        callback(QJsonObject{{"ERROR", "success"}});
    upgrade_files_.clear();
    run_active_ = true;
    m_run.Renew();
    // The run reports its own version and error record, also when its download fails.
    error_info_ = QJsonObject();
    target_version_ = version;
    const QString url = upgrade_mgr_->nfz_record.value("url").toString();
    ZAVGeofenceServerApi *api = upgrade_mgr_->GeofenceApi();
    const ZAVLifeWatch run = RunWatch();
    auto download = [this, run, url, version](bool done, int progress, const QByteArray &data,
                                             const QJsonObject &info) {
        if (!run.IsAlive())
            return;
        if (done) {
            // The file name is what follows the last slash, cut at a question mark:
            // "a/pack.bin?x=1" gives "pack.bin". Without the cut, query parameters would become
            // part of the name. An address without a slash is used whole, since lastIndexOf
            // returns -1 and the cut then starts at 0.
            QString name = url.mid(url.lastIndexOf('/') + 1);
            const int query = name.indexOf('?');
            if (query >= 0)
                name = name.left(query);
            upgrade_files_.push_back({name, data, false});
            total_bytes_ = static_cast<uint64_t>(data.size());
            nfz_upgrade_ = true;
            target_version_ = version;
            ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).SetUpgrading(true);
            StartDialogue();
            return;
        }
        if (progress == -1) {
            error_info_[QStringLiteral("error_type_code")] = info.value("ERROR_TYPE_CODE");
            error_info_[QStringLiteral("error_sub_code")] = info.value("ERROR_SUB_CODE");
            error_info_[QStringLiteral("error_step_code")] = 2;
            EndUpgrade(false, QStringLiteral("GetNfzData failed"), QString::fromUtf8("获取限飞数据失败！"),
                       kStageUpgrade);
            return;
        }
        // Equal values are dropped, so a download that reports 40 several times pushes it once.
        // The comparison value belongs to the process and not to this object, which lets it
        // outlive a run.
        if (progress == g_lastNfzProgress)
            return;
        g_lastNfzProgress = progress;
        // Step 0 stands for the download in the nested event; PushTransferProgress uses 1,
        // PushUpgradeProgress uses 2 and Report uses 10.
        if (PackageStatus())
            upgrade_mgr_->PushData(QJsonObject{
                {"EVENT", "push_upgrade_firm_pack_status"},
                {"VALUE", QJsonObject{{"step", 0}, {"version", version}, {"progress", progress}}}});
        else
            upgrade_mgr_->PushData(QJsonObject{
                {"EVENT", "download_package_progress"}, {"PACKAGE_VERSION", version}, {"PROGRESS", progress}});
    };
    // Without the interface, the download callback is called directly with progress -1, so the run
    // ends on the same path as a failed download and is not left open.
    if (!api) {
        download(false, -1, QByteArray(), QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1}});
        return;
    }
    api->DownloadNfzPack(url, download);
}

// Shared opening of both one-key entries, which differ only in where the versions come from. It
// must run before the first EndUpgrade of the run, because EndUpgrade does nothing while
// run_active_ is false and the failure would go unreported.
void ZAVFirmUpgrader2::StartOneKeyRun()
{
    upgrade_files_.clear();
    error_info_ = QJsonObject();
    resent_file_index_ = -1;
    run_active_ = true;
    m_run.Renew();
    upgrade_start_ms_ = QDateTime::currentMSecsSinceEpoch();
}

// The separate interrupt event goes out only with the flat event shape; with the nested one the
// low battery shows up in the final result alone. In both cases the error record is filled before
// the run ends.
void ZAVFirmUpgrader2::EndLowPower(const QString &operatorMessage)
{
    if (!PackageStatus())
        upgrade_mgr_->PushData(
            QJsonObject{{"EVENT", "upgrade_package_interrupt"}, {"ERROR_CODE", "001"}, {"ERROR_MESSAGE", "Low Battery"}});
    SetErrorInfo(4, 11, 1);
    EndUpgrade(false, QStringLiteral("low power"), operatorMessage, kStageUpgrade);
}

// Takes the latest packs for the whole set from the one-click refresher. The two JSON arguments
// have no influence, and the reply is sent before any check, so it only confirms that the request
// was taken.
void ZAVFirmUpgrader2::UpgradeOneKey(const QJsonValue &, const QJsonValue &, ReplyCallback callback)
{
    if (callback)
        callback(QJsonObject{{"ERROR", "success"}});
    StartOneKeyRun();
    UPG2_MAIN(Info) << "UpgradeOneKey";
    const ZAVLifeWatch run = RunWatch();
    upgrade_mgr_->CheckBatteryPower([this, run](bool ok) {
        if (!run.IsAlive())
            return;
        if (!ok) {
            EndLowPower(QString::fromUtf8("电量低！"));
            return;
        }
        // The fetch needs the specific refresher type. A null pointer or another type gives null
        // from the cast, and that is handled as a failed download with type 4 and sub code 1.
        auto *refresher = dynamic_cast<ZAVFirmPackListRefresher4 *>(upgrade_mgr_->OneClickRefresher().get());
        if (!refresher) {
            // Without the set's refresher there is no device list to take the packs from.
            OnOneKeyFirmware(false, QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1}});
            return;
        }
        refresher->GetLatestFirmwareData(
            run.Guard([this](bool got, const QJsonObject &answer) { OnOneKeyFirmware(got, answer); }));
    });
}

// Same run as UpgradeOneKey, but with versions named by the caller. Only two or three versions are
// accepted; other counts end the run at once, after StartOneKeyRun so that the failure is
// reported.
void ZAVFirmUpgrader2::UpgradeOneKeyFiles(const QStringList &versions, ReplyCallback callback)
{
    if (callback)
        callback(QJsonObject{{"ERROR", "success"}});
    StartOneKeyRun();
    UPG2_MAIN(Info) << "UpgradeOneKeyFiles " << versions.join(',');
    if (versions.size() != 2 && versions.size() != 3) {
        EndUpgrade(false, QStringLiteral("no property bin file!!!"), QString::fromUtf8("没有合适的一键升级固件！"),
                   kStageUpgrade);
        return;
    }
    if (const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->OneClickRefresher())
        refresher->SetSetKindValue(versions.size() == 2 ? 1 : 3);
    const ZAVLifeWatch run = RunWatch();
    upgrade_mgr_->CheckBatteryPower([this, run, versions](bool ok) {
        if (!run.IsAlive())
            return;
        if (!ok) {
            EndLowPower(QString::fromUtf8("电量低！"));
            return;
        }
        const std::shared_ptr<ZAVFirmServiceAgent3> agent = upgrade_mgr_->OneClickAgent();
        if (!agent) {
            OnOneKeyFirmware(false, QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1}});
            return;
        }
        agent->GetFirmwareData(versions,
                               run.Guard([this](bool got, const QJsonObject &answer) { OnOneKeyFirmware(got, answer); }));
    });
}

// Meeting point of both one-key entries after the download. A failure keeps the agent's error
// codes and records step 2, as in UpgradeFirmPack; a success builds the list and starts the
// dialogue.
void ZAVFirmUpgrader2::OnOneKeyFirmware(bool ok, const QJsonObject &answer)
{
    if (!ok) {
        error_info_[QStringLiteral("error_type_code")] = answer.value("ERROR_TYPE_CODE");
        error_info_[QStringLiteral("error_sub_code")] = answer.value("ERROR_SUB_CODE");
        error_info_[QStringLiteral("error_step_code")] = 2;
        EndUpgrade(false, QStringLiteral("GetFirmwareData failed"), QString::fromUtf8("获取固件失败！"), kStageUpgrade);
        return;
    }
    GenerateOneKeyFirmList();
    if (upgrade_files_.size() <= 1) {
        EndUpgrade(true, QStringLiteral("no firm need upgrade!!!"), QString::fromUtf8("无需升级！"), kStageUpgrade);
        return;
    }
    // A set is made of several packs and has no single version, so the pushed events of this run
    // carry an empty one instead of the version of an earlier run.
    target_version_.clear();
    StartDialogue();
}

// Only forwards the device's request to the user interface; the decision comes back through
// DoConsisUpgrade. The sequence number is kept because the acknowledgement must carry it, cut to
// 16 bits: 0x12345 is kept as 0x2345. A second request is ignored while one is being held or an
// upgrade is going on.
void ZAVFirmUpgrader2::OnPushConsistenryUpgradeReq(uint8_t kind, uint32_t seq, MODULE_ID, MODULE_ID)
{
    if (consis_request_pending_ || upgrade_mgr_->DeviceAttribute()->is_upgrading)
        return;
    consis_request_seq_ = static_cast<uint16_t>(seq & 0xFFFF);
    upgrade_mgr_->PushData(
        QJsonObject{{"EVENT", "upgrade_package_consistency"}, {"TYPE", kind}, {"MESSAGE", "Upgrade Request"}});
}

// Answers the device with the user's decision and, for code 2, starts an upgrade to the latest
// version. The acknowledgement is sent for every code and before the upgrade begins, as it belongs
// to the request stored by OnPushConsistenryUpgradeReq.
void ZAVFirmUpgrader2::DoConsisUpgrade(int code, ReplyCallback callback)
{
    pack_version_.clear();
    upgrade_type_ = 3;
    consis_request_pending_ = true;
    if (callback)
        callback(QJsonObject{{"ERROR", "success"}});
    target_version_.clear();
    tagCONSISTENCY_UPGRADE_RESULT result;
    result.byte0 = 0;
    result.result = static_cast<uint8_t>(code);
    general_cmd_set_->AckConsistenryUpgradeReq(consis_request_seq_, result);
    // For this time further requests of the device are ignored, so a device that repeats its
    // request does not raise the same question again. The hold ends by the timer alone, whichever
    // answer was given.
    consis_timer_.Start(kConsisHoldMs, [this] { consis_request_pending_ = false; });
    if (code != 2)
        return;
    const std::shared_ptr<ZAVFirmwareServiceAgent> agent = upgrade_mgr_->CurrentAgent();
    // With no agent the version stays empty, the same as when no version is known, and the method
    // stops after the acknowledgement without opening a run.
    const QString latest = agent ? agent->GetLatestVersion() : QString();
    if (latest.isEmpty()) {
        UPG2_MAIN(Debug) << "Get Latest Pack Version Failed";
        return;
    }
    ReplyCallback reply = callback;
    UpgradeFirmPack(latest, [reply](bool, const QJsonObject &answer) {
        if (reply)
            reply(answer);
    });
}

void ZAVFirmUpgrader2::GetFirmPackReleaseNote(const int &type, const QString &version, const QString &language,
                                              ReplyCallback callback)
{
    // Comparison is done in lower case, so "ZH" and "zh" both become "zh_cn". A language not
    // listed here is passed on exactly as it was given, including its case.
    const QString lower = language.toLower();
    QString mapped = language;
    if (lower == "zh")
        mapped = "zh_cn";
    else if (lower == "zh_tw")
        mapped = "zh_tw";
    else if (lower == "jp")
        mapped = "ja";
    else if (lower == "en")
        mapped = "en";
    else if (lower == "ko")
        mapped = "kr";
    const std::shared_ptr<ZAVFirmwareServiceAgent> agent = upgrade_mgr_->CurrentAgent();
    const bool packageStatus = PackageStatus();
    // The nested reply wraps the note in VALUE, while the flat one adds ERROR to the note's own
    // fields. The agent's answer and the case without an agent go through this same function, so a
    // caller sees one form.
    auto answer = [callback, packageStatus](bool ok, const QJsonObject &note) {
        QJsonObject reply;
        if (packageStatus) {
            reply = QJsonObject{{"VALUE", note}, {"ERROR", ok ? "success" : "failure"}};
        } else {
            reply = note;
            reply["ERROR"] = ok ? "success" : "failure";
        }
        if (callback)
            callback(reply);
    };
    if (!agent) {
        answer(false, QJsonObject{{"ERROR_MESSAGE", "no agent"}});
        return;
    }
    // Guarded by the life of the object and not by a run, because release notes can be asked for
    // with no upgrade going on and must still arrive when a run ends in between.
    agent->GetReleaseNote(type, version, mapped, m_life.Watch().Guard(answer));
}

// --- upgrade list and tar pack ------------------------------------------------------------------

void ZAVFirmUpgrader2::GenerateUpgradeFirmList(const QString &version)
{
    auto *agent = dynamic_cast<ZAVFirmServiceAgent2 *>(upgrade_mgr_->CurrentAgent().get());
    if (!agent)
        return;
    total_bytes_ = 0;
    temp_files_.clear();
    const int index = agent->FindPackIndex(version);
    if (index < 0 || index >= static_cast<int>(agent->cfg_info_list_.size())) {
        UPG2_MAIN(Error) << "pack " << version << " is not in the list";
        return;
    }
    tagFIRM_PACK_CFG_INFO2 &pack = agent->cfg_info_list_[static_cast<size_t>(index)];
    const QString product = ProductName();

    QString cfgName = product;
    // The setting holds pairs separated by bars, such as "aa1=bb1|aa2=bb2". For product aa2 the
    // configuration file becomes bb2.cfg.sig. A pair without a name before the equals sign is
    // skipped, and if a product appears twice the last pair wins.
    for (const QString &pair : Setting("upgrade2_cfg_renames").split('|', Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf('=');
        if (eq > 0 && pair.left(eq).trimmed() == product)
            cfgName = pair.mid(eq + 1).trimmed();
    }
    upgrade_files_.push_back({cfgName + QStringLiteral(".cfg.sig"), pack.cfg_data, false});
    total_bytes_ += static_cast<uint64_t>(pack.cfg_data.size());

    // The tests run in order and a later match replaces an earlier one, so the two configured
    // product lists outrank the name endings. A name such as "rcgl" first gets "rc" from its
    // beginning and ends with "gl".
    QString filter = QStringLiteral("ac");
    if (product.endsWith("rc") || product.startsWith("rc"))
        filter = QStringLiteral("rc");
    if (product.endsWith("gl"))
        filter = QStringLiteral("gl");
    if (product.endsWith("bs"))
        filter = QStringLiteral("bs");
    if (ProductIn("upgrade2_rx_products", product))
        filter = QStringLiteral("rx");
    if (ProductIn("upgrade2_rckw_products", product))
        filter = QStringLiteral("rc+kw");

    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    // A set kind other than 0 means that several devices are upgraded together, so the group
    // filter is passed over and every module of the pack is taken.
    const bool wholeSet = refresher && refresher->SetKindValue() != 0;
    const bool onDisk = upgrade_mgr_->keep_downloaded_firmware != 0;
    for (const FirmFileData &module : pack.firm_files) {
        UPG2_PAGE(Debug) << QString::fromUtf8("模块:%1 , group:%2").arg(module.module_id.idText, module.group);
        // This is a substring test, which is how the filter "rc+kw" accepts both the group "rc"
        // and the group "kw" with a single text.
        const bool taken = filter.contains(module.group) || wholeSet;
        if (taken)
            AddUpgradeFile(module, onDisk);
        // Files of modules that were not taken are noted too. They were downloaded all the same,
        // and EndUpgrade would otherwise leave them on the disk.
        if (module.is_path)
            temp_files_.push_back(QFile::decodeName(module.data));
    }
    // The list has been moved over into upgrade_files_, so the agent need not hold the module data
    // as well. Calling this again before the pack is filled anew would give the configuration file
    // alone.
    pack.firm_files.clear();
}

// The data field has two meanings: the bytes of the module, or the encoded path of a file holding
// them. is_path in the new entry records which one applies, and the size is taken accordingly.
// Counting the length of a path as the file size would spoil the percentages and the announced
// length.
void ZAVFirmUpgrader2::AddUpgradeFile(const FirmFileData &module, bool onDisk)
{
    const bool isPath = module.is_path || onDisk;
    upgrade_files_.push_back({module.file_name, module.data, isPath});
    if (isPath)
        total_bytes_ += static_cast<uint64_t>(QFileInfo(QFile::decodeName(module.data)).size());
    else
        total_bytes_ += static_cast<uint64_t>(module.data.size());
}

// Builds one list out of the packs of all members of the set, each with its own configuration file
// ahead of its modules. No group filter applies here, because each pack already belongs to one
// kind of device.
void ZAVFirmUpgrader2::GenerateOneKeyFirmList()
{
    total_bytes_ = 0;
    temp_files_.clear();
    const std::shared_ptr<ZAVFirmServiceAgent3> agent = upgrade_mgr_->OneClickAgent();
    if (!agent)
        return;
    // Only the first word of the product text is used, in lower case. For "Abc X2" the member
    // "Uav" gets abc.cfg.sig and a member "Rc" gets abc_rc.cfg.sig, so the files of one set do not
    // overwrite each other in the pack.
    const QString prefix = upgrade_mgr_->DeviceAttribute()
                               ->product_text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)
                               .value(0)
                               .toLower();
    const bool onDisk = upgrade_mgr_->keep_downloaded_firmware != 0;
    for (auto &member : agent->downloaded_cfg_) {
        const QString &kind = member.first;
        tagFIRM_PACK_CFG_INFO2 &record = member.second;
        const QString cfgName = kind == QLatin1String("Uav") ? prefix + QStringLiteral(".cfg.sig")
                                                             : prefix + '_' + kind.toLower() + QStringLiteral(".cfg.sig");
        upgrade_files_.push_back({cfgName, record.cfg_data, false});
        total_bytes_ += static_cast<uint64_t>(record.cfg_data.size());
        for (const FirmFileData &module : record.firm_files) {
            AddUpgradeFile(module, onDisk);
            if (module.is_path)
                temp_files_.push_back(QFile::decodeName(module.data));
        }
        record.firm_files.clear();
    }
}

// Writes the entries into one tar file and leaves it open in m_TargetFile for the digest and the
// transfer. A false result covers a path that cannot be opened, an error of the tar writer and an
// empty file. The caller then ends the run, so no half-built pack is announced.
bool ZAVFirmUpgrader2::GenerateTarPack()
{
    const QString folder = DataFolder();
    QDir().mkpath(folder);
    const QString tarPath = QDir::toNativeSeparators(folder + QStringLiteral("/upgrade.tar"));
    const QByteArray openable = GetOpenableFilePath(tarPath);
    if (openable.isEmpty())
        return false;
    bool whole = true;
    {
        // The writer lives in an inner block, so it is destroyed before the same file is opened
        // for reading below. Otherwise data it still holds might be absent from the size and the
        // digest.
        std::unique_ptr<Tar> tar;
        try {
            tar = std::make_unique<Tar>(openable.constData());
        } catch (...) {
            return false;
        }
        for (const UpgradeFileEntry &entry : upgrade_files_) {
            const QByteArray name = entry.name.toUtf8();
            try {
                // An entry stored as a path is read from the disk by the tar writer, which avoids
                // loading a large file into memory first. In both cases the name inside the
                // archive is the entry's own name and not the path.
                if (entry.is_path) {
                    uint64_t size = 0;
                    tar->PutFile(entry.content.constData(), name.constData(), size);
                    UPG2_MAIN(Info) << QStringLiteral("cache file: %1 tar SUCCESSED, filesize: %2!")
                                           .arg(QFile::decodeName(entry.content))
                                           .arg(size);
                } else {
                    tar->PutBuffer(name.constData(), entry.content.constData(),
                                   static_cast<uint64_t>(entry.content.size()));
                    UPG2_MAIN(Info) << QStringLiteral("file: %1 tar SUCCESSED, filesize: %2!")
                                           .arg(entry.name)
                                           .arg(entry.content.size());
                }
            } catch (...) {
                // A pack without one of its files must not reach the device as if it were whole.
                UPG2_MAIN(Error) << QStringLiteral("cache file: %1 tar failed!")
                                        .arg(entry.is_path ? QFile::decodeName(entry.content) : entry.name);
                whole = false;
                break;
            }
            UPG2_MAIN(Debug) << "In tar filename: " << entry.name;
        }
        // The archive is finished only if every entry went in. An error while finishing counts
        // like a missing file, since the archive would lack its proper end.
        if (whole) {
            try {
                tar->Finish();
            } catch (...) {
                whole = false;
            }
        }
    }
    // The contents are now in the archive, so the copies in memory can go. From here on, the steps
    // after a tar pack must use m_TargetFile and not this list.
    upgrade_files_.clear();
    if (!whole)
        return false;
    m_TargetFile.close();
    m_TargetFile.setFileName(QFile::decodeName(openable));
    if (!m_TargetFile.open(QIODevice::ReadOnly))
        return false;
    return m_TargetFile.size() != 0;
}

// --- V1 steps ------------------------------------------------------------------------------------

std::array<uint8_t, 2> ZAVFirmUpgrader2::MethodBytes(bool ftp, bool tar, bool nfz, bool ownerFlags)
{
    std::array<uint8_t, 2> m{};
    m[0] = ftp ? 0x02 : 0x01;
    if (!tar && !nfz && ownerFlags)
        m[1] |= 0x02;
    if (tar)
        m[1] |= 0x04;
    if (nfz)
        m[1] |= 0x08;
    return m;
}

// Common end for a step that the device refused. The returned code becomes the sub code under
// error type 1, so the report names the device's own code together with the step number.
// reasonLine adds the description to the main log for the steps that ask for it.
void ZAVFirmUpgrader2::FailStep(int code, int step, const QString &message, const QString &operatorMessage,
                                bool reasonLine)
{
    SetErrorInfo(1, code, step);
    if (reasonLine)
        UPG2_MAIN(Error) << QString::fromUtf8("Error Reason： %1").arg(GetRetCodeDescription(static_cast<uint32_t>(code)));
    EndUpgrade(false, message, operatorMessage, kStageUpgrade);
}

// A timeout has no code from the device, so the sub code is 0 while type and step are the same as
// for a refusal in that step. That is how the two can be told apart in the report.
void ZAVFirmUpgrader2::FailTimeout(int step, const QString &message, const QString &operatorMessage)
{
    SetErrorInfo(1, 0, step);
    EndUpgrade(false, message, operatorMessage, kStageUpgrade);
}

// Sends 0x07 and carries the set kind in the second byte, 0 when there is no refresher. The last
// two arguments of the command are the number of tries and the time for each in milliseconds, as
// the log text spells out: 5000 ms, ten times.
void ZAVFirmUpgrader2::ActionDoEnterUpgradeMode()
{
    // A repeat on 0xFE goes on under the first request's wait, so a device that always asks
    // again still ends the run.
    if (CurrentWaitName() != QLatin1String("enter_upgrade"))
        StartWait(QStringLiteral("enter_upgrade"), kStageWaitMs);
    UPG2_MAIN(Debug) << "ActionDoEnterUpgradeMode";
    UPG2_PAGE(UiInfo) << Banner("进入升级模式(0x07命令)");
    UPG2_PAGE(Debug) << QString::fromUtf8("PC(1001)发送命令(0x07)到模块(%1)，每次5000ms，重复10次").arg(ReceiverText());
    tagENTER_UPGRADE_MODE request{};
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    request.bytes[1] = static_cast<uint8_t>(refresher ? refresher->SetKindValue() & 0xFF : 0);
    const ZAVLifeWatch run = RunWatch();
    Callbacks<tagENTER_UPGRADE_MODE_ACK> callbacks;
    callbacks.success = run.Guard([this](const tagENTER_UPGRADE_MODE_ACK &ack) { OnEnterAnswer(ack.byte0, ack.byte1); });
    callbacks.failure = run.Guard([this](int code, const tagENTER_UPGRADE_MODE_ACK *) {
        // This code is not treated as a refusal: the request is sent again at once, and only the
        // wait named "enter_upgrade" limits how often that happens. Other codes end the run at
        // step 2.
        if (code == 0xFE) {
            UPG2_MAIN(Info) << "DoEnterUpgradeMode2 receive error code 0xFE";
            ActionDoEnterUpgradeMode();
            return;
        }
        FailStep(code, 2, QStringLiteral("DoEnterUpgradeMode2 Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("进入升级模式(0x07命令)失败,PC(1001)发送命令(0x07)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 true);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(2, QStringLiteral("DoEnterUpgradeMode2 Timeout"),
                    QString::fromUtf8("进入升级模式(0x07命令)超时,PC(1001)发送命令(0x07)，超时未回复，请检查设备端是否收到0x07命令以及是否回复PC(1001)"));
    });
    general_cmd_set_->DoEnterUpgradeMode2(request, callbacks, 10, 5000);
}

// The device's two bytes say which ways of transfer it supports. They are passed on unchanged to
// AfterHostCheck, because the FTP bit alone does not settle the matter.
void ZAVFirmUpgrader2::OnEnterAnswer(uint8_t byte0, uint8_t byte1)
{
    tagENTER_UPGRADE_MODE_ACK ack{byte0, byte1};
    UPG2_MAIN(Debug) << "DoEnterUpgradeMode2 success!!!";
    UPG2_PAGE(Debug) << QString::fromUtf8("进入升级模式(0x07)成功！！！");
    UPG2_MAIN(Debug) << "UpgradeMode is_support_ftp = " << int(ack.is_support_ftp());
    UPG2_MAIN(Debug) << "UpgradeMode is_support_v1 = " << int(ack.is_support_v1());
    UPG2_MAIN(Debug) << "UpgradeMode is_support_serial = " << int(ack.is_support_serial());
    UPG2_MAIN(Debug) << "UpgradeMode is_support_multi_file = " << int(ack.is_support_multi_file());
    UPG2_MAIN(Debug) << "UpgradeMode is_support_tar = " << int(ack.is_support_tar());
    UPG2_MAIN(Debug) << "UpgradeMode is_support_copy = " << int(ack.is_support_copy());
    UPG2_PAGE(Debug) << QString::fromUtf8("设备返回升级模式信息：(1表示支持，0表示不支持)");
    UPG2_PAGE(Debug) << QString::fromUtf8("是否支持ftp ： ") << int(ack.is_support_ftp());
    UPG2_PAGE(Debug) << QString::fromUtf8("是否支持V1 ： ") << int(ack.is_support_v1());
    UPG2_PAGE(Debug) << QString::fromUtf8("是否支持串口 ： ") << int(ack.is_support_serial());
    UPG2_PAGE(Debug) << QString::fromUtf8("是否支持multi_file ： ") << int(ack.is_support_multi_file());
    UPG2_PAGE(Debug) << QString::fromUtf8("是否支持tar包传输 ： ") << int(ack.is_support_tar());
    UPG2_PAGE(Debug) << QString::fromUtf8("是否支持copy : ") << int(ack.is_support_copy());
    if (ack.is_support_ftp()) {
        UPG2_MAIN(Debug) << "Connect to FTP now";
        UPG2_PAGE(Debug) << QString::fromUtf8("正在连接FTP");
        const ZAVLifeWatch run = RunWatch();
        // Support by the device is not enough for FTP, as the configured host must also be
        // reachable from here. The two bytes travel in the callback by value, since the answer
        // arrives after this method has returned.
        reach_probe_(ftp_host_, run.Guard([this, byte0, byte1](bool reachable) { AfterHostCheck(reachable, byte0, byte1); }));
        return;
    }
    AfterHostCheck(false, byte0, byte1);
}

// Reads the file in pieces, so even a large pack never has to be in memory as a whole. The
// position is set back to the start afterwards; an FTP upload reading on from the end would send
// nothing.
void ZAVFirmUpgrader2::DigestTargetFile()
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    for (;;) {
        const QByteArray chunk = m_TargetFile.read(kDigestChunk);
        if (chunk.isEmpty())
            break;
        md5.addData(chunk);
    }
    transfer_md5_ = md5.result();
    m_TargetFile.seek(0);
}

// Settles the way of transfer for the run and prepares what is sent: the file, the digest and the
// flags that MethodBytes and OnPrepareAnswer read later. After this the device is asked for its
// status until it is ready for the prepare command.
void ZAVFirmUpgrader2::AfterHostCheck(bool reachable, uint8_t byte0, uint8_t byte1)
{
    const tagENTER_UPGRADE_MODE_ACK ack{byte0, byte1};
    m_bIsSupportFtp = ack.is_support_ftp();
    if (m_bIsSupportFtp) {
        UPG2_MAIN(Debug) << "Connect to FTP finished";
        UPG2_PAGE(Debug) << QString::fromUtf8("已完成FTP连接");
        // FTP stays on only if the device supports it and the host answered. If the host cannot be
        // reached, the run is not lost, because tar by blocks or the file list may still carry it.
        m_bIsSupportFtp = reachable;
        UPG2_PAGE(Debug) << QString::fromUtf8("FTP连接成功,m_bIsSupportFtp=") << int(m_bIsSupportFtp);
    }
    support_tar_ = ack.is_support_tar();
    support_copy_ = ack.is_support_copy();
    const bool onlyGeneral = upgrade_mgr_->general_transfer_only != 0;
    const bool fallback = upgrade_mgr_->multi_file_fallback != 0;
    // No-fly-zone data needs the copy ability and nothing else is tested for it here. Firmware
    // needs at least one of FTP, tar, V1 or the owner's general transfer, and the run ends before
    // any file is prepared if none is there.
    if (nfz_upgrade_) {
        if (!support_copy_) {
            EndUpgrade(false, QStringLiteral("not support copy"), QString::fromUtf8("不支持复制！"), kStageUpgrade);
            return;
        }
    } else if (!m_bIsSupportFtp && !support_tar_ && !ack.is_support_v1() && !onlyGeneral) {
        EndUpgrade(false, QStringLiteral("not support ftp && tar && multifile"),
                   QString::fromUtf8("不支持FTP && tar &&multifile传输！"), kStageUpgrade);
        return;
    }
    // The owner's flags are applied after the test above and overrule the device. With
    // general_transfer_only both tar and FTP are off, which leaves the file list by 0x2A. With
    // multi_file_fallback only tar is off for firmware, so the list is tried by FTP first and by
    // 0x2A when connecting fails.
    if (onlyGeneral) {
        support_tar_ = false;
        m_bIsSupportFtp = false;
    }
    if (fallback) {
        support_tar_ = false;
        if (nfz_upgrade_)
            m_bIsSupportFtp = false;
    }
    UPG2_MAIN(Debug) << "m_bIsSupportFtp=" << int(m_bIsSupportFtp);

    if (nfz_upgrade_) {
        support_tar_ = false;
        // The digest is taken from the bytes in memory, and the same bytes are then written to a
        // file because both FTP and the block transfer read from m_TargetFile. An empty list would
        // give the digest of empty data.
        const QByteArray content = upgrade_files_.empty() ? QByteArray() : upgrade_files_[0].content;
        transfer_md5_ = QCryptographicHash::hash(content, QCryptographicHash::Md5);
        const QString folder = DataFolder();
        QDir().mkpath(folder);
        m_TargetFile.close();
        m_TargetFile.setFileName(folder + QStringLiteral("/nfz_upgrade.tar"));
        // Truncated, so a longer earlier file leaves nothing behind; a file not written whole
        // would announce one size and carry other bytes.
        const bool written = m_TargetFile.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                             m_TargetFile.write(content) == content.size() && m_TargetFile.flush();
        m_TargetFile.close();
        upgrade_files_.clear();
        if (!written || !m_TargetFile.open(QIODevice::ReadOnly)) {
            SetErrorInfo(4, 4, 2);
            EndUpgrade(false, QStringLiteral("nfz file write failed!"), QString::fromUtf8("限飞数据文件写入失败！"),
                       kStageUpgrade);
            return;
        }
    } else if (support_tar_) {
        UPG2_MAIN(Debug) << "Generate tar pack";
        UPG2_PAGE(Debug) << QString::fromUtf8("正在打tar包");
        if (!GenerateTarPack()) {
            SetErrorInfo(4, 4, 2);
            EndUpgrade(false, QStringLiteral("tar failed!"), QString::fromUtf8("tar 包打包失败！"), kStageUpgrade);
            return;
        }
        DigestTargetFile();
    } else if (onlyGeneral || fallback) {
        // Separate files have no single stream to take a digest of, so the field sent by the
        // verify command is filled with 16 zero bytes.
        transfer_md5_ = QByteArray(16, '\0');
    } else {
        const QByteArray content = upgrade_files_.empty() ? QByteArray() : upgrade_files_[0].content;
        transfer_md5_ = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    }
    UPG2_MAIN(Debug) << "0x07(Enter Upgrade) finished, begin 0x0C(Query Device Status) to check whether is loader "
                        "status, or will continuously send 0x0c, timeout:180s";
    UPG2_PAGE(Debug) << QString::fromUtf8(
        "07命令完成，进入0x0c命令获取设备状态，判断是否进入loader，未进入loader将持续发送0x0c，持续180s超时");
    // The wait starts here and not inside ActionDoQueryStatus. That method calls itself until the
    // device is in the loader, and a wait started there would begin anew with each question and
    // never run out.
    StartWait(QStringLiteral("query_status"), kStageWaitMs);
    ActionDoQueryStatus();
}

// Polls with 0x0C until the device reports the loader state, and only then goes on to the prepare
// command. An answer of "not yet" is a success on the command level, so neither the timeout nor
// the number of tries limits the polling; the surrounding "query_status" wait does.
void ZAVFirmUpgrader2::ActionDoQueryStatus()
{
    tagGET_DEVICE_STATUS request{};
    const ZAVLifeWatch run = RunWatch();
    Callbacks<tagDEVICE_STATUS_ACK> callbacks;
    callbacks.success = run.Guard([this](const tagDEVICE_STATUS_ACK &ack) {
        if (ack.IsLoader()) {
            PrepareTransferStage();
            ActionDoUpgradePrepare();
            return;
        }
        UPG2_MAIN(Debug) << "Not in loader status, getDeviceStatus again";
        UPG2_PAGE(Debug) << QString::fromUtf8("模块未进入loader，继续获取设备状态");
        ActionDoQueryStatus();
    });
    callbacks.failure = run.Guard([this](int code, const tagDEVICE_STATUS_ACK *) {
        FailStep(code, 3, QStringLiteral("GetDeviceStatus Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("获取设备状态失败，错误码：%1, 设备返回的错误码，请找相关固件同事查看").arg(code), false);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(3, QStringLiteral("GetDeviceStatus Timeout"),
                    QString::fromUtf8("获取设备状态超时, 设备未答复，请找相关固件同事查看是否收到0x0c命令"));
    });
    general_cmd_set_->GetDeviceStatus(request, callbacks, 10, 800);
}

// Announces with 0x08 how much data will come and by which method. It is also called again in the
// middle of a run, when the file list turns from FTP to 0x2A, so it reads the present flags each
// time and does not rely on an earlier result.
void ZAVFirmUpgrader2::ActionDoUpgradePrepare(bool again)
{
    UPG2_PAGE(Debug) << "ActionDoUpgradePrepare Begin,m_bIsSupportFtp=" << int(m_bIsSupportFtp);
    // A repeat on 0xFD stays within the first request's wait.
    if (!again)
        StartWait(QStringLiteral("prepare"), kStageWaitMs);
    const bool ownerFlags = upgrade_mgr_->general_transfer_only || upgrade_mgr_->multi_file_fallback;
    const std::array<uint8_t, 2> method = MethodBytes(m_bIsSupportFtp, support_tar_, nfz_upgrade_, ownerFlags);
    // What the length means depends on the method: the size of the open file for a tar pack or
    // no-fly-zone data, the first entry for a single file, and the sum of the whole list when the
    // list bit is set. The last case overrides the others and keeps the low 32 bits.
    uint32_t length = 0;
    if (support_tar_ || nfz_upgrade_)
        length = static_cast<uint32_t>(m_TargetFile.size());
    else if (!upgrade_files_.empty())
        length = static_cast<uint32_t>(upgrade_files_[0].content.size());
    if (method[1] & 0x02)
        length = static_cast<uint32_t>(total_bytes_ & 0xFFFFFFFFu);
    tagUPGRADE_PREPARE request{};
    // The length goes out with its lowest byte first, in bytes 1 to 4. A length of 0x00012345 is
    // sent as 45 23 01 00.
    request.bytes[1] = static_cast<uint8_t>(length);
    request.bytes[2] = static_cast<uint8_t>(length >> 8);
    request.bytes[3] = static_cast<uint8_t>(length >> 16);
    request.bytes[4] = static_cast<uint8_t>(length >> 24);
    request.bytes[11] = method[0];
    request.bytes[12] = method[1];
    const tagENTER_UPGRADE_MODE_ACK bits{method[0], method[1]};
    UPG2_MAIN(Debug) << "dataLength = " << length;
    UPG2_MAIN(Debug) << "is_support_ftp = " << int(bits.is_support_ftp());
    UPG2_MAIN(Debug) << "is_support_v1 = " << int(bits.is_support_v1());
    UPG2_MAIN(Debug) << "is_support_serial = " << int(bits.is_support_serial());
    UPG2_MAIN(Debug) << "is_support_multi_file = " << int(bits.is_support_multi_file());
    UPG2_MAIN(Debug) << "is_support_tar = " << int(bits.is_support_tar());
    UPG2_MAIN(Debug) << "is_support_copy = " << int(bits.is_support_copy());
    UPG2_PAGE(Debug) << QString::fromUtf8("发送信息：(1表示支持，0表示不支持)");
    UPG2_PAGE(Debug) << QString::fromUtf8("数据长度 ： ") << length;
    UPG2_PAGE(UiInfo) << Banner("升级准备阶段(0x08命令)");
    UPG2_PAGE(Debug) << QString::fromUtf8("PC(1001)发送命令(0x08)到模块(%1)，每次15000ms，重复1次").arg(ReceiverText());
    const ZAVLifeWatch run = RunWatch();
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = run.Guard([this](const std::vector<char> &reply) { OnPrepareAnswer(reply); });
    callbacks.failure = run.Guard([this](int code, const std::vector<char> *) {
        // The device asks for a repeat with this code. Passing true keeps the wait of the first
        // request running, so the repeats share its time limit.
        if (code == 0xFD) {
            ActionDoUpgradePrepare(true);
            return;
        }
        FailStep(code, 4, QStringLiteral("DoUpgradePrepare Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("升级准备阶段(0x08命令)失败,PC(1001)发送命令(0x08)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 true);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(4, QStringLiteral("DoUpgradePrepare Timeout"),
                    QString::fromUtf8("升级准备阶段(0x08命令)超时,PC(1001)发送命令(0x08)，超时未回复，请找固件同事检查设备端是否"
                                      "收到0x08命令以及是否回复PC(1001)"));
    });
    general_cmd_set_->DoUpgradePrepare2(request, callbacks, 1, 15000);
}

// The reply is read differently for each way of transfer: for FTP it holds an address and a name,
// for blocks the block size. The order of the tests is the order of preference, FTP first, then
// blocks for a tar pack or no-fly-zone file, then the file list.
void ZAVFirmUpgrader2::OnPrepareAnswer(const std::vector<char> &reply)
{
    StopWait(true);
    UPG2_MAIN(Debug) << "DoUpgradePrepare2 success!!!";
    UPG2_PAGE(Debug) << QString::fromUtf8("升级准备(0x08)成功！！！");
    transfer_progress_ = -1;
    const tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // For the configured product with firmware above the gate, FTP is passed over although both
    // sides support it, and the tests below pick the next way that fits.
    const bool ftpRefused = ProductIn("upgrade2_ftp_refused_product", ProductName()) &&
                            AnyVersionFieldGreater(device->version.text, QString::fromLatin1(kFirmVersionGate));
    // Positions beyond the end of the reply read as 0, so a short reply cannot cause a read
    // outside the vector. The block size test below also checks the length, so a missing value is
    // not mistaken for a real one.
    const auto byteAt = [&reply](size_t i) { return i < reply.size() ? static_cast<uint8_t>(reply[i]) : uint8_t(0); };
    if (m_bIsSupportFtp && !ftpRefused) {
        UPG2_PAGE(UiInfo) << Banner("固件传输阶段(ftp)");
        // The reported address is only logged and carried along: the connection goes to the
        // configured host, so a device cannot send the upgrade elsewhere.
        const QString ip = QStringLiteral("%1.%2.%3.%4").arg(byteAt(3)).arg(byteAt(2)).arg(byteAt(1)).arg(byteAt(0));
        QByteArray name;
        // The name starts at byte 6 and ends at the first zero byte or at the end of the reply, so
        // it need not be terminated. It is kept in ftp_remote_name_ because a reconnect needs it
        // after this reply is gone. For a file list it serves as the directory.
        for (size_t i = 6; i < reply.size() && reply[i] != '\0'; ++i)
            name.append(reply[i]);
        ftp_remote_name_ = QString::fromLocal8Bit(name);
        ftp_retry_count_ = 0;
        StartTransferStage();
        ActionDoDataTransmitByFtp(ip, ftp_remote_name_);
        return;
    }
    if (support_tar_ || nfz_upgrade_) {
        // Two bytes with the lower one first: 00 04 means 1024 bytes per block.
        const uint16_t blockSize = static_cast<uint16_t>(byteAt(0) | (byteAt(1) << 8));
        if (reply.size() < 2 || blockSize == 0) {
            // No block could ever carry data: the transfer would never end.
            SetErrorInfo(1, 0, 4);
            EndUpgrade(false, QStringLiteral("DoUpgradePrepare Failed, block size 0"),
                       QString::fromUtf8("升级准备阶段(0x08命令)失败，设备返回的块大小为0"), kStageUpgrade);
            return;
        }
        // The three counters belong together and start at 0 with each transfer. A value left from
        // an earlier one would begin in the middle of the new file or count its first answers as
        // stalls.
        v1_block_seq_ = 0;
        v1_furthest_ = 0;
        v1_stalls_ = 0;
        UPG2_PAGE(UiInfo) << Banner("固件传输阶段(0x09命令)");
        UPG2_PAGE(Debug) << QString::fromUtf8("当前采用V1协议进行传输，PC(1001)发送命令(0x09)到模块(%1)，每次800ms，重复5次")
                                .arg(ReceiverText());
        StartTransferStage();
        ActionDoDataTransmitByV1(blockSize);
        return;
    }
    if (upgrade_mgr_->general_transfer_only || upgrade_mgr_->multi_file_fallback) {
        UPG2_MAIN(Debug) << "Start UploadDataListByMulti...";
        UPG2_PAGE(UiInfo) << Banner("固件多文件传输阶段(0x2A命令)");
        // The count of sent bytes starts again here, which matters when FTP gave up part of the
        // way: the list is then sent from its first file, and old bytes would push the percentage
        // too high.
        sent_bytes_ = 0;
        StartTransferStage();
        UploadDataListByMulti(0);
        return;
    }
    // Nothing left that could carry the data: end rather than leave the run open.
    SetErrorInfo(4, 4, 4);
    EndUpgrade(false, QStringLiteral("not support ftp && tar && multifile"),
               QString::fromUtf8("不支持FTP && tar &&multifile传输！"), kStageUpgrade);
}

// Sends one block and lets the device's answer choose the next, so there is one outstanding block
// at a time. With 2500 bytes and blocks of 1024, block 2 starts at 2048 and holds 452 bytes. An
// answer of 2 makes the next block 3, and since 3072 is not below 2500 the file is done.
void ZAVFirmUpgrader2::ActionDoDataTransmitByV1(uint16_t block_size)
{
    const qint64 size = m_TargetFile.size();
    const qint64 offset = static_cast<qint64>(v1_block_seq_) * block_size;
    if (size <= offset) {
        UPG2_MAIN(Info) << QStringLiteral("m_TargetFile.size(): %1,  blockSize: %2, block seq: %3")
                               .arg(size)
                               .arg(block_size)
                               .arg(v1_block_seq_);
        return;
    }
    const qint64 length = std::min<qint64>(block_size, size - offset);
    // Seven bytes stand ahead of the data: one zero, the block number in four bytes and the length
    // in two, lowest byte first. For a block of 452 bytes the length reads C4 01. The length
    // always fits, as it is never above the 16-bit block size.
    QByteArray block(7, '\0');
    const uint32_t seq = static_cast<uint32_t>(v1_block_seq_);
    block[1] = static_cast<char>(seq);
    block[2] = static_cast<char>(seq >> 8);
    block[3] = static_cast<char>(seq >> 16);
    block[4] = static_cast<char>(seq >> 24);
    block[5] = static_cast<char>(length);
    block[6] = static_cast<char>(length >> 8);
    // The position is set for each block instead of reading on, because the device may ask for an
    // earlier block again.
    m_TargetFile.seek(offset);
    block.append(m_TargetFile.read(length));
    const ZAVLifeWatch run = RunWatch();
    Callbacks<uint32_t> callbacks;
    callbacks.success = run.Guard([this, offset, size, block_size](const uint32_t &n) {
        // Counted from the start of the block just answered, so 100 is not reached here: in a file
        // of 2500 bytes the block at 2048 gives 81. A value is pushed only if it differs from the
        // last one.
        const int progress = static_cast<int>(offset * 100 / size);
        if (static_cast<int8_t>(progress) != transfer_progress_) {
            transfer_progress_ = static_cast<int8_t>(progress);
            PushTransferProgress();
        }
        // The answer names the last block received, hence the one added. The largest 32-bit number
        // wraps round to 0, which starts again at the first block and counts as a stall, because 0
        // is not beyond v1_furthest_.
        const int32_t next = static_cast<int32_t>(n + 1);
        // The device's count picks the next block; a device whose count never moves on would
        // otherwise be fed the same blocks for ever.
        if (next > v1_furthest_) {
            v1_furthest_ = next;
            v1_stalls_ = 0;
        } else if (++v1_stalls_ > kV1StallAnswers) {
            SetErrorInfo(1, 0xF0, 5);
            EndUpgrade(false, QStringLiteral("DoUpgradeDataTransmission Failed, no progress"),
                       QString::fromUtf8("固件传输阶段(0x09命令)失败，设备多次未接收新的数据块"), kStageUpgrade);
            return;
        }
        v1_block_seq_ = next;
        UPG2_MAIN(Info) << QStringLiteral("current ret seq:%1 currentOffset:%2").arg(n).arg(offset);
        const qint64 done = static_cast<qint64>(block_size) * v1_block_seq_;
        if (done < size) {
            ActionDoDataTransmitByV1(block_size);
            return;
        }
        UPG2_MAIN(Info) << QStringLiteral("has_transmit_size: %1, all_size: %2, rest_size: %3").arg(done).arg(size).arg(size - done);
        // The pack has been sent whole and the digest was taken before the transfer, so the file
        // can go before verifying. The name survives closing and is still available for the
        // removal.
        m_TargetFile.close();
        QFile::remove(m_TargetFile.fileName());
        ActionDoUpgradeVerify();
    });
    callbacks.failure = run.Guard([this, size, block_size](int code, const uint32_t *n) {
        // With this code the device reports how far it got instead of giving up, and sending
        // resumes after that block. The same stall count applies as for good answers, so a mix of
        // both kinds without progress also ends the run.
        if (code == 0xF0 && n && static_cast<const void *>(n) != nullptr && size != 0) {
            const int32_t next = static_cast<int32_t>(*n + 1);
            if (next > v1_furthest_) {
                v1_furthest_ = next;
                v1_stalls_ = 0;
            } else if (++v1_stalls_ > kV1StallAnswers) {
                SetErrorInfo(1, code, 5);
                EndUpgrade(false, QStringLiteral("DoUpgradeDataTransmission Failed, Error Code: %1").arg(code),
                           QString::fromUtf8("固件传输阶段(0x09命令)失败，设备多次未接收新的数据块"), kStageUpgrade);
                return;
            }
            v1_block_seq_ = next;
            UPG2_MAIN(Info) << QStringLiteral("re-data transmission %1").arg(v1_block_seq_);
            ActionDoDataTransmitByV1(block_size);
            return;
        }
        if (code == 0xF0 && n && size == 0) {
            UPG2_MAIN(Info) << "target size is zero, no need to resend";
            return;
        }
        FailStep(code, 5, QStringLiteral("DoUpgradeDataTransmission Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("固件传输阶段(0x09命令)失败,PC(1001)发送命令(0x09)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 true);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(5, QStringLiteral("DoUpgradeDataTransmission Timeout"),
                    QString::fromUtf8("固件传输阶段(0x09命令)超时,PC(1001)发送命令(0x09)，超时未回复，请找固件同事检查设备端是否"
                                      "收到0x09命令以及是否回复PC(1001)"));
    });
    general_cmd_set_->DoUpgradeDataTransmission(block, callbacks, 5, 800);
}

// Has the device check what it received against transfer_md5_. For most products a good answer
// ends the run as a success, while the configured reboot product gets 3000 ms per try instead of
// 500 and is then restarted by ActionDoReboot.
void ZAVFirmUpgrader2::ActionDoUpgradeVerify()
{
    StartWait(QStringLiteral("verify"), kStageWaitMs);
    DoUpgradeStage();
    tagUPGRADE_VERIFY request{};
    request.target = 0;
    // The smaller of 16 and the real length is copied, so a digest of another length can neither
    // overrun the field nor be read past its end. The request was set to zero when created, so
    // bytes not covered stay 0.
    std::memcpy(request.value, transfer_md5_.constData(), std::min<size_t>(16, size_t(transfer_md5_.size())));
    UPG2_MAIN(Info) << "DoUpgradeVerify";
    UPG2_PAGE(UiInfo) << Banner("固件校验阶段(0x0A命令)");
    UPG2_PAGE(Debug) << QString::fromUtf8("PC(1001)发送命令(0x0A)到模块(%1)，每次500ms，重复10次").arg(ReceiverText());
    const bool reboot = ProductIn("upgrade2_verify_reboot_product", ProductName());
    const int perTry = reboot ? 3000 : 500;
    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this, reboot](const int &) {
        UPG2_MAIN(Info) << "DoUpgradeVerify response";
        UPG2_PAGE(Debug) << QString::fromUtf8("固件校验(0x0A)成功！！！");
        if (!reboot) {
            EndUpgrade(true, QString(), QString(), kStageUpgrade);
            return;
        }
        UPG2_PAGE(Debug) << QString::fromUtf8("[ActionDoUpgradeVerify] 发送0x0A命令  返回码= 0， 进入重启");
        ActionDoReboot();
    });
    callbacks.failure = run.Guard([this](int code, const int *) {
        // The verify command is settled, but the upgrade goes on inside the device. From here
        // OnPushUpgradeStatus decides the run, and its first upgrading push ends the "wait_push"
        // wait and starts the longer watch.
        if (code == 0xF7) {
            // The device finishes on its own and reports by push; a device that never pushes
            // still ends the run when this wait runs over.
            StopWait(true);
            UPG2_MAIN(Info) << "firmware upgrade wait finish 0xF7";
            StartWait(QStringLiteral("wait_push"), kStageWaitMs);
            return;
        }
        UPG2_MAIN(Info) << QStringLiteral("verify failure: error code %1").arg(code);
        FailStep(code, 6, QStringLiteral("DoUpgradeVerify Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("固件校验(0x0A命令)失败,PC(1001)发送命令(0x0A)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 false);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(6, QStringLiteral("DoUpgradeVerify Timeout"),
                    QString::fromUtf8("固件校验阶段(0x0A命令)超时,PC(1001)发送命令(0x0A)，超时未回复，请找固件同事检查设备端是否"
                                      "收到0x0A命令以及是否回复PC(1001)"));
    });
    general_cmd_set_->DoUpgradeVerify(request, callbacks, 10, perTry);
}

// Restarts the device and takes its acknowledgement as the end of a good run, without reading the
// version afterwards. A refusal is reported as type 1 with the device's code, a missing answer as
// type 4 with sub code 6, both for step 7.
void ZAVFirmUpgrader2::ActionDoReboot()
{
    StartWait(QStringLiteral("reboot"), kStageWaitMs);
    tagDEVICE_REBOOT request{};
    request.target = 0x01;
    request.byte1 = 0x01;
    request.value = 1000;
    const QByteArray guard = ZAVKeyStore::Key(QStringLiteral("upgrade_reboot_guard"));
    // The field is cleared first and then filled with at most its own size. A shorter stored value
    // is followed by zeros and a longer one is cut, so no stray memory is sent.
    std::memset(request.guard, 0, sizeof(request.guard));
    std::memcpy(request.guard, guard.constData(), std::min<size_t>(sizeof(request.guard), size_t(guard.size())));
    UPG2_PAGE(UiInfo) << Banner("设备重启阶段(0x0B命令)");
    UPG2_PAGE(Debug) << QString::fromUtf8("PC(1001)发送命令(0x0B)到模块(%1)").arg(ReceiverText());
    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this](const int &) {
        UPG2_PAGE(Debug) << QString::fromUtf8("不等0x01 ack包，直接升级成功");
        EndUpgrade(true, QStringLiteral("ugrade success,no need get version after device reboot!"), QString(),
                   kStageUpgrade);
    });
    callbacks.failure = run.Guard([this](int code, const int *) {
        FailStep(code, 7, QStringLiteral("DoDeviceReboot Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("设备对重启命令(0x0B)回复失败，回复错误码为：%1 , 设备返回的错误码，请找相关固件同事查看原因")
                     .arg(Hex10(code)),
                 false);
    });
    callbacks.timeout = run.Guard([this] {
        SetErrorInfo(4, 6, 7);
        EndUpgrade(false, QStringLiteral("DoDeviceReboot Timeout"),
                   QString::fromUtf8("设备重启超时，请检查未回复重启指令(0x0B)原因"), kStageUpgrade);
    });
    general_cmd_set_->DoDeviceReboot(request, callbacks, 10, 1000);
}

// --- transfer by FTP and by the general file transfer --------------------------------------------

void ZAVFirmUpgrader2::CopyErrorInfo(const QJsonObject &error, int step)
{
    error_info_[QStringLiteral("error_type_code")] = error.value("ERROR_TYPE_CODE");
    error_info_[QStringLiteral("error_sub_code")] = error.value("ERROR_SUB_CODE");
    error_info_[QStringLiteral("error_step_code")] = step;
}

// Each single-file connection begins with a new client, so nothing of a broken session is carried
// over. Host, port and login have to be set again each time, since they belong to the client that
// was replaced.
void ZAVFirmUpgrader2::NewFtpGetter()
{
    ftp_getter_ = std::make_shared<ZAVFtpFileGetter>(this);
    ftp_getter_->SetHost(ftp_host_);
    ftp_getter_->SetPort(ftp_port_);
    SetFtpUserInfo(ftp_user_, ftp_password_);
}

// The probe's result is only written to the log, to tell a lost network from an FTP error. done is
// called in both cases, so a caller can put the end of its run behind it.
void ZAVFirmUpgrader2::CheckFtpWhenError(std::function<void()> done)
{
    UPG2_MAIN(Info) << QString::fromUtf8("测试 Ftp: ") << ftp_host_;
    const QString host = ftp_host_;
    // Guarded by the life of the object and not by the run, because UploadDataListByFtp calls this
    // after EndUpgrade, when the run's own watches no longer hold.
    reach_probe_(host, m_life.Watch().Guard([host, done](bool reachable) {
        if (reachable)
            UPG2_MAIN(Info) << QString::fromUtf8("ping 成功 Ftp: %1").arg(host);
        else
            UPG2_MAIN(Info) << QString::fromUtf8("ping 失败 Ftp: %1").arg(host);
        if (done)
            done();
    }));
}

// A tar pack or no-fly-zone file goes up as one file over a new connection, and other content goes
// file by file through UploadDataListByFtp. In the second case remote_name is used as a directory.
void ZAVFirmUpgrader2::ActionDoDataTransmitByFtp(const QString &device_ip, const QString &remote_name)
{
    UPG2_PAGE(UiInfo) << Banner("固件传输阶段(0x09命令)");
    UPG2_PAGE(Debug) << QString::fromUtf8("当前采用FTP协议进行传输");
    if (!support_tar_ && !nfz_upgrade_) {
        sent_bytes_ = 0;
        UploadDataListByFtp(0, device_ip, remote_name);
        return;
    }
    UPG2_PAGE(Debug) << QString::fromUtf8("新建ftp！");
    UPG2_MAIN(Info) << "new FTP！";
    NewFtpGetter();
    const ZAVLifeWatch run = RunWatch();
    ftp_getter_->ConnectFtp(run.Guard([this, run, remote_name](bool ok, QJsonObject error) {
        if (!ok) {
            CopyErrorInfo(error, 5);
            EndUpgrade(false, QStringLiteral("ftp connect fail"), QString::fromUtf8("ftp连接错误！"), kStageUpgrade);
            return;
        }
        UPG2_PAGE(Debug) << QString::fromUtf8("ftp建立连接成功");
        UPG2_MAIN(Info) << "FTP Connect success！";
        ftp_getter_->PutFile(&m_TargetFile, remote_name, run.Guard([this](bool finished, int progress, QJsonObject e) {
            OnSinglePut(finished, progress, e);
        }));
    }));
}

// Receives the progress and the result of the single upload, on the first attempt as well as after
// a reconnect. Finished leads to verifying, -1 means failure, and other values are percentages
// pushed only on change.
void ZAVFirmUpgrader2::OnSinglePut(bool finished, int progress, const QJsonObject &error)
{
    if (finished) {
        m_TargetFile.close();
        QFile::remove(m_TargetFile.fileName());
        ActionDoUpgradeVerify();
        return;
    }
    if (progress == -1) {
        // Exactly one repeat is allowed: the counter is set to 0 in OnPrepareAnswer and becomes 1
        // here, so the second failure falls through to the end. The file is put back to its start,
        // or the repeat would send only the part not yet read.
        if (ftp_retry_count_ < 1) {
            UPG2_PAGE(UiError) << QString::fromUtf8("FTP传输失败！重试一次！");
            UPG2_MAIN(Error) << "FTP transmit error！Retry once！";
            m_TargetFile.seek(0);
            ++ftp_retry_count_;
            const ZAVLifeWatch run = RunWatch();
            ftp_retry_timer_.Start(kFtpRetryDelayMs, run.Guard([this] { ReConnectFtpToPutData(); }));
            return;
        }
        CopyErrorInfo(error, 5);
        UPG2_PAGE(UiError) << QString::fromUtf8("FTP传输失败！");
        UPG2_MAIN(Error) << "FTP transmit error！";
        const ZAVLifeWatch run = RunWatch();
        // The end of the run waits for the probe, so the log line on the host's reachability
        // stands before the report. If the run ends in another way meanwhile, the guard drops this
        // call.
        CheckFtpWhenError(run.Guard([this] {
            EndUpgrade(false, QStringLiteral("ftp net error"), QString::fromUtf8("ftp网络错误！"), kStageUpgrade);
        }));
        return;
    }
    if (static_cast<int8_t>(progress) == transfer_progress_)
        return;
    UPG2_MAIN(Info) << QStringLiteral("FTP transmit progress: %1").arg(transfer_progress_);
    transfer_progress_ = static_cast<int8_t>(progress);
    PushTransferProgress();
}

// Second attempt after a failed upload. The host is probed before a new client is made, so an
// unreachable host is reported as its own error, type 5 with sub code 4, instead of as a failed
// connection.
void ZAVFirmUpgrader2::ReConnectFtpToPutData()
{
    UPG2_PAGE(UiError) << "[ReConnectFtpToPutData]ftp reconnect to transfer firmwarm";
    const ZAVLifeWatch run = RunWatch();
    reach_probe_(ftp_host_, run.Guard([this, run](bool reachable) {
        if (!reachable) {
            SetErrorInfo(5, 4, 5);
            UPG2_PAGE(UiError) << QStringLiteral("can't ping ftp:%1").arg(ftp_host_);
            UPG2_MAIN(Error) << "can't ping ftp";
            EndUpgrade(false, QStringLiteral("ping ftp error"), QString::fromUtf8("ftp ping 不通"), kStageUpgrade);
            return;
        }
        NewFtpGetter();
        ftp_getter_->ConnectFtp(run.Guard([this, run](bool ok, QJsonObject) {
            if (!ok) {
                EndUpgrade(false, QStringLiteral("ftp connect fail"), QString::fromUtf8("ftp连接错误！"), kStageUpgrade);
                return;
            }
            UPG2_PAGE(Debug) << QString::fromUtf8("ftp重新建立连接成功");
            UPG2_MAIN(Info) << "FTP Connect success！";
            ftp_getter_->PutFile(&m_TargetFile, ftp_remote_name_,
                                 run.Guard([this](bool finished, int progress, QJsonObject e) {
                                     OnSinglePut(finished, progress, e);
                                 }));
        }));
    }));
}

// Weighs the present file by its size within the whole list. With 1000 bytes in total, 400 already
// sent and a file of 200 bytes at 50 percent, the result is (50 * 200 + 400 * 100) / 1000 = 50.
// The products are formed in 64 bits, so large packs do not overflow.
uint8_t ZAVFirmUpgrader2::ListPercent(int filePercent, uint64_t fileSize) const
{
    // Avoids a division by zero. Returning the last value makes the callers see no change, so
    // nothing is pushed.
    if (total_bytes_ == 0)
        return static_cast<uint8_t>(transfer_progress_);
    const int64_t percent = (static_cast<int64_t>(filePercent) * static_cast<int64_t>(fileSize) +
                             static_cast<int64_t>(sent_bytes_) * 100) /
                            static_cast<int64_t>(total_bytes_);
    return static_cast<uint8_t>(percent);
}

// Sends the entry at index and calls itself with the next one when it is done; running past the
// end leads to verifying. Each file gets its own cycle of closing, connecting and putting.
// device_ip is only handed along.
void ZAVFirmUpgrader2::UploadDataListByFtp(int index, const QString &device_ip, const QString &remote_dir)
{
    if (index >= static_cast<int>(upgrade_files_.size())) {
        upgrade_files_.clear();
        ActionDoUpgradeVerify();
        return;
    }
    // Copied out of the list, because the callbacks run later and the list may have been cleared
    // by then. The same is done in UploadDataListByMulti.
    const UpgradeFileEntry entry = upgrade_files_[static_cast<size_t>(index)];
    list_file_size_ = entry.is_path ? static_cast<uint64_t>(QFileInfo(QFile::decodeName(entry.content)).size())
                                    : static_cast<uint64_t>(entry.content.size());
    UPG2_MAIN(Debug) << QStringLiteral("transfer file: %1, file size: %2").arg(entry.name).arg(list_file_size_);
    // The list goes to the configured host too, never to one the client was not given.
    ftp_getter_->SetHost(ftp_host_);
    ftp_getter_->SetPort(ftp_port_);
    ftp_getter_->SetUserAndPassword(ftp_user_, ftp_password_);
    const ZAVLifeWatch run = RunWatch();
    ftp_getter_->CloseFtp(run.Guard([this, run, index, device_ip, remote_dir, entry] {
        ftp_getter_->ConnectFtp(run.Guard([this, run, index, device_ip, remote_dir, entry](bool ok, QJsonObject) {
            if (!ok) {
                UPG2_MAIN(Debug) << "ConnectFtp Failed";
                if (upgrade_mgr_->multi_file_fallback) {
                    // FTP must be off before the prepare command is repeated, as that command
                    // builds its method bytes from this flag: 02 02 for the list by FTP becomes 01
                    // 02. OnPrepareAnswer then takes the path by 0x2A and starts the list from the
                    // beginning.
                    m_bIsSupportFtp = false;
                    UPG2_PAGE(Debug) << QString::fromUtf8("ftp多文件失败，转向使用v1多文件,is_support_ftp=")
                                     << int(m_bIsSupportFtp);
                    ActionDoUpgradePrepare();
                    return;
                }
                EndUpgrade(false, QStringLiteral("ftp connect fail"), QString::fromUtf8("ftp连接错误！"), kStageUpgrade);
                return;
            }
            QIODevice *source = nullptr;
            if (entry.is_path) {
                m_TargetFile.close();
                m_TargetFile.setFileName(QFile::decodeName(entry.content));
                // The client reads the source as it is: a file not opened here would go out empty.
                if (!m_TargetFile.open(QIODevice::ReadOnly)) {
                    UPG2_MAIN(Debug) << QStringLiteral("can't find cache file: %1").arg(m_TargetFile.fileName());
                    SetErrorInfo(4, 1, 4);
                    EndUpgrade(false, QStringLiteral("cache file not exists"), QString::fromUtf8("缓存文件不存在"),
                               kStageUpgrade);
                    return;
                }
                source = &m_TargetFile;
            } else {
                // The buffer must be closed before new data is set, since Qt ignores setData on an
                // open buffer and the previous file would be sent again. It is a member because
                // the upload reads from it after this callback has returned.
                transfer_buffer_.close();
                transfer_buffer_.setData(entry.content);
                transfer_buffer_.open(QIODevice::ReadOnly);
                source = &transfer_buffer_;
            }
            // The slash is added only if there is a directory: "fw" and "a.sig" give "fw/a.sig",
            // while an empty directory leaves "a.sig" without a leading slash.
            const QString remote = remote_dir + (remote_dir.isEmpty() ? QString() : QStringLiteral("/")) + entry.name;
            ftp_getter_->PutFile(source, remote, run.Guard([this, index, device_ip, remote_dir](bool finished, int p, QJsonObject e) {
                if (finished) {
                    sent_bytes_ += list_file_size_;
                    UploadDataListByFtp(index + 1, device_ip, remote_dir);
                    return;
                }
                if (p == -1) {
                    CopyErrorInfo(e, 6);
                    EndUpgrade(false, QStringLiteral("ftp net error"), QString::fromUtf8("ftp网络错误！"), kStageUpgrade);
                    CheckFtpWhenError(nullptr);
                    return;
                }
                const int8_t percent = static_cast<int8_t>(ListPercent(p, list_file_size_));
                if (percent != transfer_progress_) {
                    transfer_progress_ = percent;
                    PushTransferProgress();
                }
            }));
        }));
    }));
}

// Counterpart of UploadDataListByFtp over the device's command channel with 0x2A. The transfer
// object is made for the first file and kept for the rest of the list, until EndUpgrade drops it.
void ZAVFirmUpgrader2::UploadDataListByMulti(int index)
{
    if (index >= static_cast<int>(upgrade_files_.size())) {
        upgrade_files_.clear();
        ActionDoUpgradeVerify();
        return;
    }
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    if (!file_transfer_) {
        const bool newer = AnyVersionFieldGreater(device->version.text, QString::fromLatin1(kFirmVersionGate));
        if (ProductIn("upgrade2_lost_list_product", ProductName()) && newer)
            file_transfer_ = std::make_shared<ZAVGeneralFileTransferLostList>(device->sender, device->module, device->cmd_io);
        else
            file_transfer_ = std::make_shared<ZAVGeneralFileTransfer2>(device->sender, device->module, device->cmd_io);
    }
    const UpgradeFileEntry entry = upgrade_files_[static_cast<size_t>(index)];
    list_file_size_ = entry.is_path ? static_cast<uint64_t>(QFileInfo(QFile::decodeName(entry.content)).size())
                                    : static_cast<uint64_t>(entry.content.size());
    UPG2_PAGE(Debug) << QString::fromUtf8("多文件传输，文件名: %1 , 文件大小为: %2").arg(entry.name).arg(list_file_size_);
    UPG2_PAGE(Debug) << QString::fromUtf8("当前采用V1协议进行传输，PC(1001)发送命令(0x2A)到模块(%1 0%2)")
                            .arg(device->module.type)
                            .arg(device->module.index);
    UPG2_MAIN(Debug) << QStringLiteral("transfer file: %1, file size: %2").arg(entry.name).arg(list_file_size_);
    const ZAVLifeWatch run = RunWatch();
    // One callback serves as result and progress: success moves to the next file, -2 is a failed
    // file check, -1 a transfer error, and other codes are the percentage of the present file.
    auto handling = run.Guard([this, index](bool success, int code, const QJsonObject &error) {
        if (success) {
            sent_bytes_ += list_file_size_;
            UploadDataListByMulti(index + 1);
            return;
        }
        if (code == -2) {
            UPG2_MAIN(Info) << "[UploadDataListByMulti] file check error";
            UPG2_PAGE(UiError) << QString::fromUtf8("文件校验失败！");
            // A file that fails its check is sent once more. If file 3 fails, the index is noted
            // and file 3 is repeated; a second failure of file 3 ends the run, while a later
            // failure of file 5 still gets its own repeat. sent_bytes_ does not grow for the
            // failed attempt.
            if (resent_file_index_ == index) {
                EndUpgrade(false, QStringLiteral("general file re-transfer error"),
                           QString::fromUtf8("文件重新传输失败！"), kStageUpgrade);
                return;
            }
            resent_file_index_ = index;
            UPG2_PAGE(UiError) << QString::fromUtf8("文件重新传输，iIndex为：%1").arg(index);
            UploadDataListByMulti(index);
            return;
        }
        if (code == -1) {
            CopyErrorInfo(error, 6);
            EndUpgrade(false, QStringLiteral("general file transfer error"), QString::fromUtf8("多文件传输失败!"),
                       kStageUpgrade);
            return;
        }
        const int8_t percent = static_cast<int8_t>(ListPercent(code, list_file_size_));
        if (percent != transfer_progress_) {
            transfer_progress_ = percent;
            PushTransferProgress();
        }
    });
    if (entry.is_path)
        file_transfer_->TransferFile(QFile::decodeName(entry.content), entry.name, handling, 0);
    else
        file_transfer_->TransferData(entry.content, entry.name, handling);
}

// Pushes the transfer share of the run. One configured product gets the event otherwise used for
// the upgrade phase, with the trigger type added; others get transmit_package_progress when the
// flat shape applies.
void ZAVFirmUpgrader2::PushTransferProgress()
{
    const int progress = transfer_progress_;
    if (PackageStatus()) {
        upgrade_mgr_->PushData(QJsonObject{
            {"EVENT", "push_upgrade_firm_pack_status"},
            {"VALUE", QJsonObject{{"step", 1}, {"version", target_version_}, {"progress", progress}}}});
    } else if (ProductIn("upgrade2_trigger_event_product", ProductName())) {
        upgrade_mgr_->PushData(QJsonObject{{"EVENT", "upgrade_package_progress"},
                                           {"PACKAGE_VERSION", target_version_},
                                           {"UPGRADE_TRIGGER_TYPE", int(upgrade_trigger_type_)},
                                           {"PROGRESS", progress}});
    } else {
        upgrade_mgr_->PushData(QJsonObject{
            {"EVENT", "transmit_package_progress"}, {"PACKAGE_VERSION", target_version_}, {"PROGRESS", progress}});
    }
}

// --- status pushes and the watch after the reboot ------------------------------------------------

void ZAVFirmUpgrader2::PushUpgradeProgress()
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    ZAVDeviceWork(device).SetTransferring(false);
    ZAVDeviceWork(device).SetUpgrading(true);
    const int progress = last_progress_;
    if (PackageStatus())
        upgrade_mgr_->PushData(QJsonObject{
            {"EVENT", "push_upgrade_firm_pack_status"},
            {"VALUE", QJsonObject{{"step", 2}, {"version", target_version_}, {"progress", progress}}}});
    else
        upgrade_mgr_->PushData(QJsonObject{{"EVENT", "upgrade_package_progress"},
                                           {"PACKAGE_VERSION", target_version_},
                                           {"UPGRADE_TRIGGER_TYPE", int(upgrade_trigger_type_)},
                                           {"PROGRESS", progress}});
}

// Reads a push made of 5 leading bytes, a status byte, two bytes whose meaning depends on the
// status, and records of 8 bytes. Status 4 is the finish, 5 the copying of no-fly-zone data, and
// 3, 7 and 8 report progress. Other values are only logged.
void ZAVFirmUpgrader2::OnPushUpgradeStatus(const std::vector<char> &push)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    if (!device->is_upgrading && device->isModuleUpgrade)
        return;
    const auto at = [&push](size_t i) { return static_cast<uint8_t>(push[i]); };
    // Everything up to byte 7 is read without a further test below, so a shorter push must be
    // turned away here. The accessor itself does not check its index.
    if (push.size() < 5 + 3) {
        UPG2_MAIN(Warning) << "short upgrade status push ignored, bytes: " << int(push.size());
        return;
    }
    const QString from = QStringLiteral("0x%1%2").arg(Hex2(at(0)), Hex2(at(1)));
    const QString to = QStringLiteral("0x%1%2").arg(Hex2(at(2)), Hex2(at(3)));
    const size_t rec = 5;
    const uint8_t status = at(rec);
    if (!run_active_) {
        // The run's outcome is already decided; a push that comes after it decides nothing more.
        UPG2_MAIN(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  status: %3 (no run)")
                                .arg(from, to)
                                .arg(status);
        return;
    }
    // What remains after the fixed part holds the records. A push of 24 bytes leaves 16, so two
    // records; byte 6 of the second one lies at 5 + 3 + 8 + 6 = 22. The number announced by the
    // device is limited to what really came.
    const size_t entries = push.size() - rec - 3;
    const auto entryByte = [&](size_t e, size_t b) { return at(rec + 3 + e * 8 + b); };

    if (status == 4) {
        UPG2_PAGE(UiInfo) << Banner("升级进度推送完成");
        // The device is told to stop pushing before the result is evaluated, so this happens for
        // good and bad results alike. The empty callbacks mean that nothing depends on the answer.
        general_cmd_set_->DoSendUpgradeCtrlCmd(4, Callbacks<int>());
        UPG2_MAIN(Debug) << "send DoSendUpgradeCtrlCmd  UCT_StopPush";
        UPG2_MAIN(Info) << "send stop";
        UPG2_PAGE(Debug) << QString::fromUtf8("PC(1001)发送命令(0x41)到模块(%1)").arg(ReceiverText());
        const uint8_t type = at(rec + 1);
        UPG2_MAIN(Info) << "receive upgrade finish";
        UPG2_MAIN(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Finish, type: %3")
                                .arg(from, to)
                                .arg(type);
        // These three result types count as success; the records are then not looked at. With any
        // other type the run fails, even if there is no record to name a module.
        if (type == 1 || type == 24 || type == 25) {
            EndUpgrade(true, QString(), QString(), kStageUpgrade);
            return;
        }
        // Entries announced beyond the bytes that came are not read.
        const size_t count = std::min<size_t>(at(rec + 2), entries / 8);
        uint8_t module = 0, code = 0;
        QString errorText;
        const auto moduleLine = [&](uint8_t m, uint8_t c) {
            UPG2_MAIN(Error) << QStringLiteral("Upgrade Module: %1 0%2  error,Error Code: %3, Reason:  %4")
                                    .arg(Dec2(m & 0x1F), Dec2(m >> 5), Hex2(c), GetUpgradeErrorDescription(type, c));
        };
        if (ProductIn("upgrade2_module_list_products", ProductName())) {
            UPG2_PAGE(Debug) << QString::fromUtf8("升級完成返回信息中的模块數量是：%1").arg(count);
            // The last failing entry is reported; without one, the last entry and no error text.
            for (size_t e = 0; e < count; ++e) {
                const uint8_t m = entryByte(e, 0);
                const uint8_t c = entryByte(e, 6);
                // In the listed products a record with code 3 or with 51 and above is a failure;
                // other codes are passed over. With codes 2, 60 and 10 in three records, the
                // second one is reported.
                if (c == 3 || c >= 51) {
                    module = m;
                    code = c;
                    errorText = ErrorText(type, m, c);
                    moduleLine(m, c);
                }
            }
            if (errorText.isEmpty() && count > 0) {
                module = entryByte(count - 1, 0);
                code = entryByte(count - 1, 6);
            }
        } else if (count > 0) {
            module = entryByte(0, 0);
            code = entryByte(0, 6);
            errorText = ErrorText(type, module, code);
            moduleLine(module, code);
        }
        if (PackageStatus()) {
            SetErrorInfo(4, 5, 7);
            // The module byte is split into its low five and high three bits, each written with
            // two digits: 0x23 gives "03" and "01", together "0301". The flat event sends the byte
            // undivided.
            error_info_[QStringLiteral("target")] = Hex2(module & 0x1F) + Hex2(module >> 5);
            error_info_[QStringLiteral("firm_error_code")] = errorText;
        } else {
            upgrade_mgr_->PushData(QJsonObject{{"EVENT", "upgrade_package_error_notification"},
                                               {"TARGET", int(module)},
                                               {"USER_ERROR_CODE", errorText}});
        }
        const QString operatorMessage =
            QString::fromUtf8("升级模块: %1%2 出现错误,错误码: %3, 错误原因为: %4, 设备返回的错误码，请找相关固件同事查看")
                .arg(Dec2(module & 0x1F), Dec2(module >> 5), Hex2(code), GetUpgradeErrorDescription(type, code));
        EndUpgrade(false, QStringLiteral("push upgrade failed status, Error Code: ") + errorText, operatorMessage,
                   kStageUpgrade);
        return;
    }

    if (status == 5 && nfz_upgrade_) {
        const int8_t p = static_cast<int8_t>(at(rec + 1));
        // A repeated percentage is dropped before the wait is renewed, so a device that keeps
        // sending the same value runs into the time limit. It also means that the final 100 is
        // handled once.
        if (p == last_progress_)
            return;
        // A copy that goes silent still ends the run.
        StartWait(QStringLiteral("wait_push"), kStageWaitMs);
        last_progress_ = p;
        PushUpgradeProgress();
        if (last_progress_ == 100) {
            general_cmd_set_->DoSendUpgradeCtrlCmd(4, Callbacks<int>());
            const uint8_t result = at(rec + 2);
            // At 100 percent the next byte is the result, with 0 for success. The new check of the
            // no-fly-zone data comes after EndUpgrade, when the run is closed and the busy marks
            // are gone.
            if (result == 0) {
                EndUpgrade(true, QString(), QString(), kStageUpgrade);
                upgrade_mgr_->CheckNfzAgain();
            } else {
                const uint8_t module = entries >= 8 ? entryByte(0, 0) : 0;
                const uint8_t code = entries >= 8 ? entryByte(0, 6) : 0;
                const QString errorText = ErrorText(result, module, code);
                if (PackageStatus()) {
                    SetErrorInfo(4, 5, 7);
                    error_info_[QStringLiteral("target")] = Hex2(module & 0x1F) + Hex2(module >> 5);
                    error_info_[QStringLiteral("firm_error_code")] = errorText;
                } else {
                    upgrade_mgr_->PushData(QJsonObject{{"EVENT", "upgrade_package_error_notification"},
                                                       {"TARGET", int(module)},
                                                       {"USER_ERROR_CODE", errorText}});
                }
                const QString message = QStringLiteral("push nfz copying failed status, error code: ") + errorText;
                EndUpgrade(false, message, message, kStageUpgrade);
            }
        }
        UPG2_MAIN(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Copy, progress: %3")
                                .arg(from, to)
                                .arg(int(p));
        return;
    }

    if (status == 3 || status == 7 || status == 8) {
        // Recorded for the pushed progress events, and set back to 0 in EndUpgrade so that the
        // next run does not start with it.
        if (status == 7)
            upgrade_trigger_type_ = 1;
        // The device has begun to report, so the wait set after the verify answer has served its
        // purpose. Other waits are left alone, since a push does not settle the step they belong
        // to.
        if (CurrentWaitName() == QLatin1String("wait_push"))
            StopWait(true);
        // The watch starts with the first progress push and is not renewed by later ones, so it
        // limits the whole time from that push to the end of the run. The log text gives ten
        // minutes, or twenty for the long-watch products.
        if (!upgrade_check_timer_.IsActive()) {
            const QString product = ProductName();
            if (ProductIn("upgrade2_no_watch_products", product)) {
                // no watch for this product
            } else {
                if (ProductIn("upgrade2_long_watch_products", product)) {
                    upgrade_check_ms_ = kLongUpgradeCheckMs;
                    UPG2_MAIN(Info) << "start upgrade block checking timer...";
                    UPG2_PAGE(Debug) << QString::fromUtf8("开启升级推送校验定时器,定时20分钟...");
                } else {
                    UPG2_MAIN(Info) << "start upgrade block checking timer...";
                    UPG2_PAGE(Debug) << QString::fromUtf8("开启升级推送校验定时器,定时十分钟...");
                }
                const ZAVLifeWatch run = RunWatch();
                upgrade_check_timer_.Start(upgrade_check_ms_, run.Guard([this] { OnUpgradeCheckTimeout(); }));
            }
        }
        const int8_t p = static_cast<int8_t>(at(rec + 1));
        // A push is forwarded when the value changed, and also when the device is not marked as
        // upgrading, so that the mark is set even if the percentage is the same as before.
        if (p != last_progress_ || !device->is_upgrading) {
            ZAVDeviceWork(device).SetUpgrading(true);
            last_progress_ = p;
            PushUpgradeProgress();
        }
        UPG2_MAIN(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Upgrading, progress: %3, stage: %4")
                                .arg(from, to)
                                .arg(int(p))
                                .arg(status);
        // Only the low five bits are taken as the number of records here, whereas the finish push
        // uses the whole byte. A value of 0x45 thus means five records, again limited by the bytes
        // that came.
        const size_t count = std::min<size_t>(at(rec + 2) & 0x1F, entries / 8);
        if (ProductIn("upgrade2_module_list_products", ProductName())) {
            for (size_t e = 0; e < count; ++e) {
                const uint8_t state = entryByte(e, 6);
                if (state == 1 || state == 49) {
                    const uint8_t m = entryByte(e, 0);
                    UPG2_PAGE(Debug) << QString::fromUtf8("正在升级中，当前升级模块为： %1，升级进度为：%2，返回状态的模块数为：%3")
                                            .arg(Dec2(m & 0x1F) + Dec2(m >> 5))
                                            .arg(int(p))
                                            .arg(count);
                }
            }
        } else if (count > 0 && entryByte(0, 0) != 0) {
            const uint8_t m = entryByte(0, 0);
            UPG2_PAGE(Debug) << QString::fromUtf8("正在升级中，当前升级模块为： %1%2，升级进度为：%3")
                                    .arg(Dec2(m & 0x1F), Dec2(m >> 5))
                                    .arg(int(p));
        } else {
            UPG2_PAGE(Debug) << QString::fromUtf8("升级准备中，进度为：%1").arg(int(p));
        }
        return;
    }
    UPG2_MAIN(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  status: %3").arg(from, to).arg(status);
}

// Tells the user interface that the device is restarting. If simulation is on, progress is then
// counted up by a timer, as the device may be silent while it starts. A second reboot push does
// not start another timer.
void ZAVFirmUpgrader2::OnPushUpgradeRebootStatus()
{
    const tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    if (!device->is_upgrading && device->isModuleUpgrade)
        return;
    UPG2_MAIN(Info) << "push_upgrade_device_reboot...";
    upgrade_mgr_->PushData(QJsonObject{{"EVENT", PackageStatus() ? "push_device_reboot" : "upgrade_package_reboot"}});
    if (simulation_enabled_ && run_active_ && !simulation_timer_.IsActive()) {
        UPG2_MAIN(Info) << "start simulate progress!!!";
        const ZAVLifeWatch run = RunWatch();
        simulation_timer_.StartRepeating(simulation_tick_ms_, run.Guard([this] { OnSimulationProgressTimer(); }));
    }
}

// Adds one per tick and stops at 95, so simulated progress never claims that the upgrade is
// complete. From 60 it takes 35 ticks to reach 95, and the tick after that stops the timer. A real
// push may replace last_progress_ at any time, and counting goes on from there.
void ZAVFirmUpgrader2::OnSimulationProgressTimer()
{
    if (last_progress_ < 95 && upgrade_mgr_->DeviceAttribute()->is_upgrading) {
        ++last_progress_;
        UPG2_MAIN(Info) << "push simulate progress: " << int(last_progress_);
        PushUpgradeProgress();
        return;
    }
    UPG2_MAIN(Info) << "stop simulate progress!!!";
    simulation_timer_.Stop();
}

// Runs when the watch started by the first progress push is over without a finish from the device.
// The run ends as type 4 with sub code 12; no step is written here.
void ZAVFirmUpgrader2::OnUpgradeCheckTimeout()
{
    if (!upgrade_mgr_->DeviceAttribute()->is_upgrading)
        UPG2_MAIN(Debug) << "upgrade time out check : not in upgrading";
    UPG2_MAIN(Info) << "Timeout after device reboot";
    error_info_[QStringLiteral("error_type_code")] = 4;
    error_info_[QStringLiteral("error_sub_code")] = 12;
    EndUpgrade(false, QStringLiteral("Timeout After Reboot"),
               QString::fromUtf8("客户端长时间未收到设备推送，设备重启后超时"), kStageUpgrade);
}

// --- end of a run ---------------------------------------------------------------------------------

void ZAVFirmUpgrader2::EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int)
{
    StopWait(true);
    if (!run_active_) {
        // Decided already: whatever still comes for the run decides nothing more.
        UPG2_MAIN(Debug) << "EndUpgrade without a run: " << message;
        return;
    }
    // Cleared before the clean-up, so a callback set off by it that calls EndUpgrade again returns
    // at once. Renewing m_run then separates the ended run from callbacks still on their way.
    run_active_ = false;
    m_run.Renew();
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    ZAVDeviceWork(device).ClearBusy();
    upgrade_trigger_type_ = 0;
    if (simulation_timer_.IsActive()) {
        UPG2_MAIN(Info) << "stop simulate progress!!!";
        simulation_timer_.Stop();
    }
    nfz_upgrade_ = false;
    device_logs_.clear();
    upgrade_check_timer_.Stop();
    ftp_retry_timer_.Stop();
    file_transfer_.reset();
    m_TargetFile.close();
    m_TargetFile.setFileName(QString());
    // Downloaded files are removed unless the owner keeps them for later use. The list of paths is
    // cleared in both cases, so the next run does not delete files that were kept by this one.
    if (!upgrade_mgr_->keep_downloaded_firmware) {
        for (const QString &path : temp_files_)
            QFile::remove(path);
    }
    temp_files_.clear();
    // Fetching the logs happens after the run, so it is tied to the life of the object. The texts
    // are captured by value, because the caller's strings may be gone when the report is made.
    const ZAVLifeWatch life = m_life.Watch();
    CollectDeviceLogs(success, life.Guard([this, success, message, operatorMessage] {
        Report(success, message, operatorMessage);
    }));
}

// A good run needs no logs and goes straight on to done. For a set, the device's own log is
// fetched first and the aircraft's after it: both use the same receiver setting and the same
// buffer, so they cannot run at the same time.
void ZAVFirmUpgrader2::CollectDeviceLogs(bool success, std::function<void()> done)
{
    if (success) {
        done();
        return;
    }
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    const MODULE_ID own = upgrade_mgr_->DeviceAttribute()->module;
    if (refresher && refresher->SetKindValue() != 0) {
        const MODULE_ID aircraft = refresher->LinkedAircraft();
        const ZAVLifeWatch life = m_life.Watch();
        SaveDeviceUpgradeLog(own, life.Guard([this, aircraft, done] { SaveDeviceUpgradeLog(aircraft, done); }));
        return;
    }
    SaveDeviceUpgradeLog(own, done);
}

// Puts a header of 23 bytes ahead of the enciphered log: a mark, the length in four bytes, a
// checksum in two and the MD5 in sixteen. For 300 bytes the length reads 2C 01 00 00, and the file
// has 323 bytes.
QByteArray ZAVFirmUpgrader2::BuildDeviceLogFile(const QByteArray &enciphered)
{
    QByteArray file(23, '\0');
    const uint32_t length = static_cast<uint32_t>(enciphered.size());
    file[0] = static_cast<char>(0xB0);
    file[1] = static_cast<char>(length);
    file[2] = static_cast<char>(length >> 8);
    file[3] = static_cast<char>(length >> 16);
    file[4] = static_cast<char>(length >> 24);
    // Covers the first five bytes only, so the mark and the length must be in place before it is
    // computed. The MD5 that follows is taken from the enciphered data, which lets a reader check
    // the content before deciphering it.
    const uint16_t crc = Crc16Update(reinterpret_cast<const uint8_t *>(file.constData()), 5);
    file[5] = static_cast<char>(crc);
    file[6] = static_cast<char>(crc >> 8);
    const QByteArray md5 = QCryptographicHash::hash(enciphered, QCryptographicHash::Md5);
    std::memcpy(file.data() + 7, md5.constData(), 16);
    file.append(enciphered);
    return file;
}

// Fetches the log of one endpoint, keeps a copy in device_logs_ and stores it enciphered on the
// disk. done is called in every branch, because the final report of the run waits for it: a failed
// fetch, a missing key or an unwritable file must not stop the report.
void ZAVFirmUpgrader2::SaveDeviceUpgradeLog(const MODULE_ID &endpoint, std::function<void()> done)
{
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    QString suffix;
    if (refresher && refresher->SetKindValue() != 0) {
        // In a set the two logs are fetched one after the other and may get the same second in
        // their names. The suffix keeps the second from replacing the first.
        suffix = QStringLiteral("_RC");
        if (endpoint == refresher->LinkedAircraft())
            suffix = QStringLiteral("_UAV");
    }
    // This redirects the shared command set to the endpoint, also for commands sent after it.
    // Report sets the receiver back to the device's own module, so nothing meant for the device
    // should be sent in between.
    general_cmd_set_->SetReceiver(endpoint);
    const ZAVLifeWatch life = m_life.Watch();
    GetUpgradeLog(life.Guard([this, endpoint, suffix, done](bool ok) {
        if (ok) {
            // The endpoint is written as one number, type times 100 plus index: type 10 with index
            // 1 becomes 1001.
            device_logs_.push_back({static_cast<int32_t>(endpoint.type * 100 + endpoint.index), device_log_buffer_});
            const QString folder = DeviceLogFolder();
            QDir().mkpath(folder);
            const QString key = Setting("upgrade_device_log_key");
            if (key.isEmpty()) {
                UPG2_MAIN(Error) << "device upgrade log not stored: no key";
            } else {
                const QByteArray enciphered = AesContextEncryptWithTextKey(device_log_buffer_, key);
                const QString name = QDateTime::currentDateTime().toString(QStringLiteral("yyyy_MM_dd@HH_mm_ss")) +
                                     QStringLiteral("_upgrade%1.log").arg(suffix);
                QFile file(folder + name);
                if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    file.write(BuildDeviceLogFile(enciphered));
                    file.close();
                }
            }
        }
        // Must be empty before the next fetch, since GetUpgradeLog uses its size as the starting
        // position. Leftover bytes would make the second endpoint's log begin too far on and mix
        // the two.
        device_log_buffer_.clear();
        done();
    }));
}

// Fetches the log piece by piece and calls itself while the device announces more. The bytes
// already held give the next position: after two full pieces the request asks from twice
// kLogPieceBytes on. The buffer therefore has to be empty at the first call.
void ZAVFirmUpgrader2::GetUpgradeLog(std::function<void(bool)> done)
{
    tagGET_FIRM_PACK_VERSION_INFO request{};
    request.kind = 2;
    request.value1 = static_cast<uint32_t>(device_log_buffer_.size());
    request.value2 = static_cast<uint32_t>(kLogPieceBytes);
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<tagRequestCFGCmdAck2> callbacks;
    callbacks.success = life.Guard([this, done](const tagRequestCFGCmdAck2 &answer) {
        // Takes no more than the announced length, even if more bytes came. The limit is applied
        // before the cast to int, because a larger 32-bit number could turn negative.
        device_log_buffer_.append(answer.data.left(static_cast<int>(std::min<uint32_t>(answer.dataLength, INT32_MAX))));
        if (uint32_t(answer.more) != 0) {
            if (device_log_buffer_.size() >= kMaxDeviceLogBytes) {
                // A device that always has more cannot fill the memory: keep what came.
                UPG2_MAIN(Error) << "GetUpgradeLog stopped at " << device_log_buffer_.size() << " bytes";
                done(true);
                return;
            }
            if (answer.dataLength == 0) {
                // Asking again at the same place would get the same answer for ever.
                UPG2_MAIN(Error) << "GetUpgradeLog: empty chunk announces more";
                done(true);
                return;
            }
            GetUpgradeLog(done);
            return;
        }
        done(true);
    });
    // done(false) makes the caller drop the pieces received so far, in contrast to the two early
    // stops above, where the log is incomplete but still stored.
    callbacks.failure = life.Guard([done](int code, const tagRequestCFGCmdAck2 *) {
        UPG2_MAIN(Error) << QStringLiteral("GetUpgradeLog Failed, Error Code: %1").arg(code);
        done(false);
    });
    callbacks.timeout = life.Guard([done] {
        UPG2_MAIN(Error) << "GetUpgradeLog file timeout!!!";
        done(false);
    });
    general_cmd_set_->GetFirmPackVersionInfo(request, callbacks, 3, 5000);
}

// Last step of a run: writes the result and the log locations, then pushes the final event. It
// runs after the log collection and so relies on error_info_ and target_version_ still holding the
// values of the run that ended.
void ZAVFirmUpgrader2::Report(bool success, const QString &message, const QString &operatorMessage)
{
    // Undoes the redirection made by SaveDeviceUpgradeLog, which may have left the aircraft as
    // receiver. Without it the next command would go to the wrong endpoint.
    general_cmd_set_->SetReceiver(upgrade_mgr_->DeviceAttribute()->module);
    const double seconds = static_cast<double>(QDateTime::currentMSecsSinceEpoch() - upgrade_start_ms_) / 1000.0;
    if (success) {
        UPG2_MAIN(Info) << "======================= UPGRADE SUCCESS! " << message;
        UPG2_PAGE(UiInfo) << QString::fromUtf8("===============================升级成功！===============================");
    } else {
        UPG2_MAIN(Info) << "======================= UPGRADE FAILURE: " << message;
        UPG2_PAGE(UiInfo) << QString::fromUtf8("===============================升级失败！！！失败信息：%1").arg(operatorMessage);
    }
    UPG2_MAIN(Info) << QString::asprintf("======================= Time : %6.2f second", seconds);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The same list is written to both logs, so whoever opens either one finds where the files
    // are. Kept in one place, the two cannot drift apart.
    const QStringList hints = {
        QString::fromUtf8("中文LOG导出地址为：") + base + QStringLiteral("/chn_log"),
        QString::fromUtf8("英文LOG导出地址为：") + base + QStringLiteral("/log"),
        QString::fromUtf8("前端LOG导出地址为：") + Setting("upgrade_frontend_log_path"),
        QString::fromUtf8("Mac下LOG导出地址为：~/Library/Application Support/ZAV Velmar 2/ALL/log"),
        QString::fromUtf8("请先查看upgrade页面中的中文日志自行分析原因，如无法解决问题，再将中英文log发给KV2同事分析原因"),
    };
    for (const QString &hint : hints)
        UPG2_MAIN(Debug) << hint;
    UPG2_PAGE(UiInfo) << QString::asprintf("======================= Upgrade Time : %6.2f second", seconds);
    for (const QString &hint : hints)
        UPG2_PAGE(UiInfo) << hint;
    if (success)
        emit upgrade_mgr_->owner_signals.UpgradeOk();
    UpgradeResultStage(success);
    const QString result = success ? QStringLiteral("success") : QStringLiteral("failure");
    // The nested event takes the error record as its base and adds step 10, which marks the end.
    // The flat event includes the error codes only after a failure. The fixed fields are set last,
    // so they overwrite a field of the same name in the error record.
    if (PackageStatus()) {
        QJsonObject value = error_info_;
        value["step"] = 10;
        value["result"] = result;
        value["version"] = target_version_;
        upgrade_mgr_->PushData(QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"}, {"VALUE", value}});
        UPG2_MAIN(Info) << "push_upgrade_firm_pack_status:finish(step:10) to ui ,result: " << result;
    } else {
        QJsonObject event = success ? QJsonObject() : error_info_;
        event["EVENT"] = "upgrade_package_finish";
        event["RESULT"] = result;
        event["PACKAGE_VERSION"] = target_version_;
        upgrade_mgr_->PushData(event);
        UPG2_MAIN(Info) << "push_upgrade_package_finish to ui ,result: " << result;
    }
}
