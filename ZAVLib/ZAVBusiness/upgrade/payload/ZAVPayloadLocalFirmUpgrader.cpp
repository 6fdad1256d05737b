/*
 * Runs a local firmware file into a payload, once or as a series. UpgradeFromRequest checks the
 * request and calls UpgradeFirmPack, which creates a job and takes it through version read-out,
 * enter, negotiation, transfer and start; an MD5 worker reads the file meanwhile. Steps hand their
 * end to a stored Next, and the last one may stay open until the payload's pushes finish it. The
 * job's end arrives in FinishRun, which reports it and either answers the requester or lets
 * ContinueSeries start another run. Callbacks are guarded by the life of the upgrader or of the
 * run.
 */
#include "ZAVPayloadLocalFirmUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "Md5Context.h"
#include "ZAVClock.h"
#include "ZAVDeviceWork.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVModkitLocalUpgradeMgr.h"
#include "ZAVReachability.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagVERSION.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

// These number the steps of the job. The step code in error_info_ is set separately by each Fail
// call: a failed probe of the FTP host during negotiation is reported with step 4, and a failure
// told by a push with step 6.
enum StepCode : int { kStepVersion = 1, kStepEnter = 2, kStepNegotiate = 3, kStepTransfer = 4, kStepStart = 5 };

QString Setting(const char *name, const QString &fallback = QString())
{
    // A setting made only of blanks counts as missing and gives the fallback.
    const QString text = QString::fromUtf8(ZAVKeyStore::Key(QLatin1String(name))).trimmed();
    return text.isEmpty() ? fallback : text;
}

QString Dev(const MODULE_ID &d) { return QStringLiteral("%1 0%2").arg(d.type).arg(d.index); }

QString Hex2(uint32_t v) { return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0')); }

// An IPv4 address text, or empty: hosts come from devices and tables and are used only in this form.
QString Ipv4(const QString &host)
{
    // QHostAddress takes literal addresses and resolves no names, so a host name comes back empty
    // here and no name look-up is started.
    QHostAddress address;
    if (!address.setAddress(host.trimmed()) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return QString();
    return address.toString();
}

uint16_t Mask(const std::vector<char> &data)
{
    // Little-endian. Fewer than two bytes give 0, which the callers treat as no transfer method.
    return data.size() < 2 ? 0 : static_cast<uint16_t>(uint8_t(data[0]) | uint8_t(data[1]) << 8);
}

uint64_t ReadU64(const std::vector<char> &data, size_t at)
{
    uint64_t v = 0;
    // Little-endian; bytes the record lacks count as 0 instead of being read past its end.
    for (size_t i = 0; i < 8 && at + i < data.size(); ++i)
        v |= uint64_t(uint8_t(data[at + i])) << (8 * i);
    return v;
}

// A NUL-ended text at an offset, bounded by the data.
QString TextAt(const std::vector<char> &data, size_t at)
{
    if (at >= data.size())
        return QString();
    const char *begin = data.data() + at;
    // Bounded by what is left of the record, because the payload need not have ended the text with
    // a NUL.
    const size_t n = strnlen(begin, data.size() - at);
    return QString::fromUtf8(begin, static_cast<int>(n));
}

// The payload's wait in ms: capped seconds first, so the product neither overflows nor truncates.
int64_t WaitMs(uint64_t seconds)
{
    return static_cast<int64_t>(std::min(seconds, ZAVPayloadLocalFirmUpgrader::kMaxWaitSeconds)) * 1000;
}

} // namespace

// A digest on its worker thread; letting go of it stops the reading and waits for the thread.
struct ZAVPayloadLocalFirmUpgrader::DigestWork
{
    // Atomic because the main thread sets it while the worker reads it. The worker looks at it
    // between chunks, so letting go waits for the chunk in hand and not for the whole file.
    std::atomic<bool> stop{false};
    std::thread thread;
    ~DigestWork()
    {
        // Set before the join; the other way round the join would last until the file had been
        // read to its end.
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

ZAVPayloadLocalFirmUpgrader::ZAVPayloadLocalFirmUpgrader(IZAVUpgradeOwner *mgr)
    : ZAVFirmwareUpgrader(mgr), step_timer_(this), series_timer_(this)
{
    ftp_user_ = Setting("payload_ftp_user", QStringLiteral("modkit_payload_ftp"));
    ftp_password_ = Setting("payload_ftp_password");
    ftp_host_ = Setting("payload_ftp_host");
    bool portOk = false;
    const int port = Setting("payload_ftp_port").toInt(&portOk);
    // Only a port from 1 to 65535 replaces the default; a missing or unreadable setting leaves
    // ftp_port_ as it was.
    if (portOk && port > 0 && port < 65536)
        ftp_port_ = port;
    reach_probe_ = [](const QString &host, std::function<void(bool)> done) { IsConnected(host, std::move(done)); };
    // Connected for the whole life of the upgrader, not per run. OnPushUpgradeStatus itself drops
    // whatever does not belong to a run that is waiting for pushes.
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushFirmwareUpgradeStatus, this,
            [this](std::vector<char> push) { OnPushUpgradeStatus(push); });
    connect(&mgr->owner_signals, &ZAVUpgradeOwnerSignals::SubDeviceChanged, this,
            &ZAVPayloadLocalFirmUpgrader::OnSubDeviceChanged);
}

ZAVPayloadLocalFirmUpgrader::~ZAVPayloadLocalFirmUpgrader()
{
    // Revoked first, so that callbacks still on their way find the upgrader gone while the members
    // below are taken down.
    m_life.Revoke();
    // Joins the worker while this object is still whole, since the worker posts its result to it.
    digest_work_.reset();
    // An upgrader that goes takes its series with it: its request is answered by its owner.
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    // The series object is shared by the process, so it is reset only by the upgrader that started
    // the series.
    if (owns_series_ && series.IsActive()) {
        series.Reset();
        series.CloseLogFile();
    }
    // The job goes before the transfer objects: their callbacks are guarded by its watch and must
    // not reach a run that is being torn down.
    job_.reset();
    file_transfer_.reset();
    ftp_getter_.reset();
}

tagDEVICE_ATTRIBUTE *ZAVPayloadLocalFirmUpgrader::Device() const
{
    return upgrade_mgr_ ? upgrade_mgr_->DeviceAttribute() : nullptr;
}

void ZAVPayloadLocalFirmUpgrader::SetFtpUserInfo(const QString &user, const QString &password)
{
    ftp_user_ = user;
    ftp_password_ = password;
}

QString ZAVPayloadLocalFirmUpgrader::BaseName(const QString &path)
{
    // Handles both separators, also mixed: "C:\fw/x.bin" is first cut to "fw/x.bin" and then to
    // "x.bin". An empty path gives an empty name.
    QStringList parts = path.split(QLatin1Char('\\'));
    if (parts.size() < 2)
        parts = path.split(QLatin1Char('/'));
    return parts.last().split(QLatin1Char('/')).last();
}

QString ZAVPayloadLocalFirmUpgrader::VersionFromFileName(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    // The character after the "_" is the version's letter ("V").
    const int underscore = stem.lastIndexOf(QLatin1Char('_'));
    return underscore < 0 ? stem : stem.mid(underscore + 2);
}

ZAVPayloadLocalFirmUpgrader::SubDeviceRecords::const_iterator
ZAVPayloadLocalFirmUpgrader::FindBBMSubDevice(const SubDeviceRecords &records)
{
    // The first record whose key begins with "BB" and ends with "M" is taken; the characters
    // between them do not matter.
    return std::find_if(records.begin(), records.end(), [](const SubDeviceRecords::value_type &r) {
        return r.first.startsWith(QLatin1String("BB")) && r.first.endsWith(QLatin1Char('M'));
    });
}

void ZAVPayloadLocalFirmUpgrader::OnSubDeviceChanged()
{
    // Built anew at each change, so the address of a payload that has been removed is not used for
    // a later upload.
    payload_hosts_.clear();
    const tagDEVICE_ATTRIBUTE *device = Device();
    if (!device)
        return;
    for (const auto &position : device->sub_devices) {
        ZAV_LOG_PAGE("upgrade", Debug) << "On SubDevice Changed";
        const auto it = FindBBMSubDevice(position.second.comm_infos);
        if (it == position.second.comm_infos.end())
            continue;
        payload_hosts_[it->second.host] = it->second.ipv4;
        ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("id: %1, ip: %2").arg(Dev(it->second.host), it->second.ipv4);
    }
}

void ZAVPayloadLocalFirmUpgrader::LookupSubDeviceHost(QString &host, const MODULE_ID &device) const
{
    // Leaves host untouched when the table has no entry; OnNegotiated relies on this to keep the
    // configured host.
    const auto it = payload_hosts_.find(device);
    if (it != payload_hosts_.end())
        host = it->second;
}

void ZAVPayloadLocalFirmUpgrader::Event(const QString &name, const QJsonObject &value)
{
    upgrade_mgr_->PushData(QJsonObject{{QStringLiteral("EVENT"), name}, {QStringLiteral("VALUE"), value}});
}

namespace {

void Reply(const ZAVPayloadLocalFirmUpgrader::Callback &reply, bool ok, const QString &message)
{
    // An empty callback is allowed: a request without a reply runs the same way.
    if (!reply)
        return;
    if (ok)
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    else
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), message}});
}

// The line that opens a run of a series.
void WriteRunBanner(const QString &path)
{
    // The run's number comes from the counter that NextFirmPath raises, so the banner has to be
    // written after that call.
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    series.WriteLog(ZAVModkitLocalUpgradeMgr::LineHead() +
                    QStringLiteral("======================A total of %1 upgrades are required, the %2 upgrade begins, "
                                   "upgrade the firmware to %3======================\n")
                        .arg(series.GetUpgradeCnt())
                        .arg(series.GetRunCount())
                        .arg(ZAVPayloadLocalFirmUpgrader::BaseName(path)));
}

} // namespace

void ZAVPayloadLocalFirmUpgrader::Answer(bool ok, const QString &message)
{
    // Moved out and cleared before the call, so a request is answered at most once, and a new
    // request made from inside the reply can store its own callback.
    Callback reply = std::move(result_callback_);
    result_callback_ = nullptr;
    Reply(reply, ok, message);
}

// --- requests ------------------------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::UpgradeFromRequest(const MODULE_ID &target, const QJsonObject &request, Callback reply)
{
    // Answers the new request directly. result_callback_ must not be touched here, since it may
    // still belong to the upgrade under way.
    const auto refuse = [&reply](const QString &why) {
        ZAV_LOG(Warning) << "local payload upgrade refused: " << why;
        Reply(reply, false, why);
    };
    // Both tests are needed: a paused series has no active run but still holds its counters, its
    // log and its unanswered reply.
    if (RunActive() || ZAVModkitLocalUpgradeMgr::Instance().IsActive()) {
        refuse(QStringLiteral("a local payload upgrade is under way"));
        return;
    }
    // The path may be a text or an array, of which the first entry counts. An empty result is
    // refused by the file test below.
    QString path = request.value(QStringLiteral("path")).toString();
    if (path.isEmpty())
        path = request.value(QStringLiteral("path")).toArray().first().toString();
    // A series needs both fields; with just one of them the request is a single run.
    const bool series = request.contains(QStringLiteral("upgrade_policy")) && request.contains(QStringLiteral("upgrade_cnt"));
    // Every file of the request must be there before anything starts.
    QStringList files;
    if (series) {
        for (const QJsonValue &p : request.value(QStringLiteral("path")).toArray())
            files << p.toString();
        if (files.isEmpty())
            files << path;
    } else {
        files << path;
    }
    QStringList canonical;
    for (const QString &f : files) {
        const QFileInfo info(f);
        // Empty when the file does not exist. Otherwise links and relative parts are resolved, so
        // later runs of a series open the file that was checked here.
        const QString c = info.canonicalFilePath();
        if (f.isEmpty() || c.isEmpty() || !QFileInfo(c).isFile()) {
            refuse(QStringLiteral("firmware file not found: %1").arg(BaseName(f)));
            return;
        }
        canonical << c;
    }
    ZAVModkitLocalUpgradeMgr &mgr = ZAVModkitLocalUpgradeMgr::Instance();
    if (series) {
        // Tested before the manager is changed. HasRunsLeft only compares for inequality: with a
        // count of 0 the first run would give 1 != 0, and -1 would become the largest 64-bit
        // number, so neither series would come to an end.
        if (static_cast<int64_t>(request.value(QStringLiteral("upgrade_cnt")).toDouble(0)) <= 0) {
            refuse(QStringLiteral("upgrade_cnt must be above 0"));
            return;
        }
        // The resolved files go in as an array even when the request had a single text, because
        // ParseRequest reads the path from an array only.
        QJsonObject parsed = request;
        parsed.insert(QStringLiteral("path"), QJsonArray::fromStringList(canonical));
        // Resets the manager, so marking it active and counting the first run have to come after
        // it.
        mgr.ParseRequest(parsed);
        mgr.SetActive(true);
        owns_series_ = true;
        path = mgr.NextFirmPath();
        // Opened before the banner, since WriteLog drops its text while no log file is open.
        mgr.OpenLogFile();
        WriteRunBanner(path);
    } else {
        path = canonical.first();
    }
    UpgradeFirmPack(target, request.value(QStringLiteral("version")).toString(), path, std::move(reply));
}

void ZAVPayloadLocalFirmUpgrader::UpgradeFirmPack(const MODULE_ID &device, const QString &version, QString path,
                                                  Callback callback)
{
    // Emptied because FinishRun copies these fields into the closing event; codes left from an
    // earlier run would show up in this one.
    error_info_ = QJsonObject();
    result_callback_ = std::move(callback);
    firm_version_ = version;
    firm_path_ = path;
    firm_name_ = BaseName(firm_path_);
    device_id_ = device;
    // From here the run alone answers the device's status pushes. A series' next run goes on
    // with the work its first one took.
    const bool claimed = HoldsRunWork() || ClaimRunWork(ZAVDeviceWork::Kind::PayloadRun);
    upgrade_start_ms_ = ZAVClock::Current()->WallNow().toMSecsSinceEpoch();
    // 255 means that no progress has been pushed yet; it lies outside the accepted range of 0 to
    // 100.
    last_push_progress_ = 255;
    ZAV_LOG(Info) << QStringLiteral("the device prepare to upgrade: type%1 id%2").arg(device_id_.type).arg(device_id_.index);
    ZAV_LOG_PAGE("upgrade", Info) << QString::fromUtf8("当前要升级的设备: type%1 id%2").arg(device_id_.type).arg(device_id_.index);

    const ZAVLifeWatch life = m_life.Watch();
    job_ = std::make_unique<ZAVJob>(this, life.Guard([this](const ZAVJob::Result &result) {
        // Stopped from outside (the owner going): the owner answers; nothing more is sent.
        if (result.end == ZAVJob::End::OwnerGone)
            return;
        FinishRun(result.Succeeded(), end_message_, end_operator_message_);
    }));
    // Reported only now that the job exists, so that this failure passes through FinishRun like
    // the others and produces the same events and reply. The texts are set before Fail because the
    // result callback reads them.
    if (!claimed) {
        end_message_ = QStringLiteral("the device is busy with other firmware work");
        end_operator_message_ = QString::fromUtf8("设备正在进行其他升级");
        job_->Fail(0, end_message_);
        return;
    }
    // Announces progress 0 before the dialogue starts, so the front end sees the run at once.
    PrepareUpgradeData();
    // The digest is read from the start of the run, beside the dialogue and the transfer.
    StartDigest();
    // Steps report through Fail, which packs an English and a Chinese text into the outcome. They
    // are unpacked here for FinishRun; an outcome without the English text falls back on its plain
    // message.
    ZAVSteps::RunJob(*job_, RunSteps(), this, [this](const ZAVSteps::Outcome &outcome) {
        end_message_ = outcome.detail.value(QStringLiteral("en")).toString(outcome.message);
        end_operator_message_ = outcome.detail.value(QStringLiteral("zh")).toString();
    });
}

ZAVSteps::Answer ZAVPayloadLocalFirmUpgrader::Fail(int type, int sub, int step, const QString &en, const QString &zh)
{
    // A negative type keeps the codes already in error_info_. It is used where the cause was
    // recorded earlier, or where only the texts are to be given.
    if (type >= 0)
        SetErrorInfo(type, sub, step);
    return ZAVSteps::Answer::Fail(0, en, QJsonObject{{QStringLiteral("en"), en}, {QStringLiteral("zh"), zh}});
}

std::vector<ZAVSteps::Step> ZAVPayloadLocalFirmUpgrader::RunSteps()
{
    using Next = ZAVSteps::Next;
    std::vector<ZAVSteps::Step> steps;
    // The payload's installed version first: the events carry what it reports.
    steps.push_back({kStepVersion, [this](Next next) {
                         // The answer is not waited for: the step ends at once, and a version that
                         // cannot be read does not stop the upgrade. When the reply arrives it
                         // replaces firm_version_, which later events then carry.
                         TryUpdateCurrentVersionInfo(device_id_);
                         next(ZAVSteps::Answer::Ok());
                     }});
    steps.push_back({kStepEnter, [this](Next next) { ActionEnterUpgrade(next, 0); }});
    steps.push_back({kStepNegotiate, [this](Next next) { ActionNegotiateUpgradeInfo(next, 0); }});
    steps.push_back({kStepTransfer, [this](Next next) { Transfer(next); }});
    steps.push_back({kStepStart, [this](Next next) { StartUpgrade(next); }});
    return steps;
}

void ZAVPayloadLocalFirmUpgrader::Send(uint16_t which, const std::vector<char> &request,
                                       const Callbacks<std::vector<char>> &callbacks)
{
    // The command set is pointed at the payload just for this request and back at the device's
    // module below, so that later commands do not go to the payload by mistake.
    general_cmd_set_->SetReceiver(device_id_);
    if (which == 0x83) {
        tagENTER_UPGRADE r;
        // Copies no more than both sides hold: a shorter request leaves the rest of the record as
        // it was constructed, and a longer one is cut.
        std::memcpy(r.bytes, request.data(), std::min(request.size(), sizeof(r.bytes)));
        general_cmd_set_->EnterUpgrade(r, callbacks, kTries, kTryMs);
    } else if (which == 0x84) {
        tagNEGOTIATE_UPGRADE_INFO r;
        std::memcpy(r.bytes, request.data(), std::min(request.size(), sizeof(r.bytes)));
        general_cmd_set_->NegotiateUpgradeInfo(r, callbacks, kTries, kTryMs);
    } else {
        tagSTART_UPGRADE r;
        std::memcpy(r.bytes, request.data(), std::min(request.size(), sizeof(r.bytes)));
        general_cmd_set_->StartUpgrade(r, callbacks, kTries, kTryMs);
    }
    general_cmd_set_->SetReceiver(Device()->module);
}

// --- enter and negotiation -----------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::ActionEnterUpgrade(ZAVSteps::Next next, int repeats)
{
    // Asks the payload to enter upgrade and learns from the reply how the file may be sent. A
    // refusal can also ask for a wait or for a repeat; every other code ends the run. The method
    // found is kept in transfer_method_, on which negotiation and transfer depend.
    const QString en = QStringLiteral("ActionEnterUpgrade failed");
    const MODULE_ID d = device_id_;
    Callbacks<std::vector<char>> cb;
    cb.success = [this, next, en, d](const std::vector<char> &data) {
        if (data.size() < 2) {
            ZAV_LOG_PAGE("upgrade", Error) << QString::fromUtf8("ActionEnterUpgrade: 设备返回的数据大小（%1）小于协议平台定义的大小（%2），通信id: %3")
                                                 .arg(data.size()).arg(2).arg(Dev(d));
            next(Fail(4, 15, 2, en, QString::fromUtf8("设备返回数据长度异常")));
            return;
        }
        const uint16_t mask = Mask(data);
        // The lowest bit wins: a mask of 3 gives method 0, which is FTP, a mask of 6 gives method
        // 1, the general file transfer, and a mask of 0 gives none. Method 2 is accepted here but
        // refused in OnNegotiated.
        transfer_method_ = (mask & 1) ? 0 : (mask & 2) ? 1 : (mask & 4) ? 2 : -1;
        if (transfer_method_ < 0) {
            ZAV_LOG(Error) << QStringLiteral("ActionEnterUpgrade: the device don't return a usable transfer method. communication_id: %1").arg(Dev(d));
            next(Fail(4, 15, 2, en, QString::fromUtf8("设备未返回支持的传输方式")));
            return;
        }
        ZAV_LOG_PAGE("upgrade", Info) << QString::fromUtf8("[ActionEnterUpgrade]成功 通信id: %1").arg(Dev(d));
        next(ZAVSteps::Answer::Ok());
    };
    cb.failure = [this, next, en, d, repeats](int code, const std::vector<char> *record) {
        const std::vector<char> data = record ? *record : std::vector<char>();
        if (code == 0xC7) {
            // Two bytes of mask and eight of waiting time in seconds make the 10 bytes needed. A
            // wait of 30 becomes 30000 ms, and longer ones are capped by WaitMs.
            if (data.size() < 10) {
                next(Fail(4, 15, 2, en, QString::fromUtf8("设备返回数据异常")));
                return;
            }
            const uint16_t mask = Mask(data);
            transfer_method_ = (mask & 1) ? 0 : (mask & 6) ? 1 : -1;
            if (transfer_method_ < 0) {
                next(Fail(4, 15, 2, en, QString::fromUtf8("设备未返回支持的传输方式")));
                return;
            }
            if (repeats >= kMaxRepeats) {
                next(Fail(4, 15, 2, en, QString::fromUtf8("设备返回数据异常")));
                return;
            }
            // The wait ends the enter step: negotiation follows it.
            step_timer_.Start(WaitMs(ReadU64(data, 2)), [next] { next(ZAVSteps::Answer::Ok()); });
            return;
        }
        if (code == 0xC8) {
            if (data.size() < 2) {
                next(Fail(4, 15, 2, en, QString::fromUtf8("设备返回数据长度异常")));
                return;
            }
            // repeats starts at 0 and goes up with each new request, so at most kMaxRepeats + 1
            // requests are made before the run fails. Without the bound, a payload that keeps
            // asking would hold the run for ever.
            if (repeats >= kMaxRepeats) {
                ZAV_LOG(Error) << "ActionEnterUpgrade: the payload asked again too often: " << repeats;
                next(Fail(1, code, 2, en, QString::fromUtf8("设备返回错误码")));
                return;
            }
            step_timer_.Start(kRepeatDelayMs, [this, next, repeats] { ActionEnterUpgrade(next, repeats + 1); });
            return;
        }
        ZAV_LOG(Error) << QStringLiteral("ActionEnterUpgrade: failed. ret_code:%1, communication_id: %2").arg(code).arg(Dev(d));
        ZAV_LOG_PAGE("upgrade", Error) << QString::fromUtf8("[ActionEnterUpgrade]未成功 回复返回码 0x%1, 升级失败, 通信id: %2").arg(Hex2(code), Dev(d));
        next(Fail(1, code, 2, en, QString::fromUtf8("设备返回错误码")));
    };
    // Error type 1 with sub code 0 marks a missing reply; when the payload does refuse, its own
    // return code stands in that place.
    cb.timeout = [this, next, en, d] {
        ZAV_LOG(Error) << QStringLiteral("ActionEnterUpgrade: timeout. communication_id: %1").arg(Dev(d));
        next(Fail(1, 0, 2, en, QString::fromUtf8("设备回复超时")));
    };
    Send(0x83, std::vector<char>{0}, cb);
}

void ZAVPayloadLocalFirmUpgrader::ActionNegotiateUpgradeInfo(ZAVSteps::Next next, int repeats)
{
    const QString en = QStringLiteral("ActionNegotiateUpgradeInfo failed");
    std::vector<char> request(12, 0);
    // Turns the chosen method back into its single mask bit: 0 becomes 1, 1 becomes 2 and 2
    // becomes 4. The payload is thus told one method and not the list it offered.
    const uint16_t mask = transfer_method_ == 0 ? 1 : transfer_method_ == 1 ? 2 : 4;
    request[9] = static_cast<char>(mask & 0xFF);
    request[10] = static_cast<char>(mask >> 8);
    request[11] = 1;
    Callbacks<std::vector<char>> cb;
    cb.success = [this, next, en](const std::vector<char> &data) {
        // FTP needs the upload path, a text that starts at byte 6 and may reach byte 70. The other
        // methods take nothing from the reply, so no length is asked of them.
        const size_t need = transfer_method_ == 0 ? 70 : 0;
        if (data.size() < need) {
            ZAV_LOG_PAGE("upgrade", Error) << QString::fromUtf8("ActionNegotiateUpgradeInfo: 设备返回的数据大小（%1）小于协议平台定义的大小（%2），通信id: %3")
                                                 .arg(data.size()).arg(70).arg(Dev(device_id_));
            next(Fail(4, 15, 3, en, QString::fromUtf8("设备返回数据异常")));
            return;
        }
        OnNegotiated(next, QString(), transfer_method_ == 0 ? TextAt(data, 6) : QString());
    };
    cb.failure = [this, next, en, repeats](int code, const std::vector<char> *record) {
        const std::vector<char> data = record ? *record : std::vector<char>();
        if (code == 0xC7) {
            // The record is the plain one behind an 8-byte wait: 8 + 70 = 78 bytes, with the path
            // at 6 + 8 = 14.
            const size_t need = transfer_method_ == 0 ? 78 : 8;
            if (data.size() < need || repeats >= kMaxRepeats) {
                next(Fail(4, 15, 3, en, QString::fromUtf8("设备返回数据异常")));
                return;
            }
            QString host;
            QString path;
            if (transfer_method_ == 0) {
                // The address is stored lowest byte first: bytes a, b, c, d at offsets 8 to 11
                // give the host d.c.b.a.
                host = QStringLiteral("%1.%2.%3.%4").arg(uint8_t(data[11])).arg(uint8_t(data[10])).arg(uint8_t(data[9])).arg(uint8_t(data[8]));
                path = TextAt(data, 14);
            }
            // Host and path are copied into the callback, since the record is no longer there when
            // the wait is over.
            step_timer_.Start(WaitMs(ReadU64(data, 0)), [this, next, host, path] { OnNegotiated(next, host, path); });
            return;
        }
        if (code == 0xC8) {
            if (repeats >= kMaxRepeats) {
                next(Fail(1, code, 3, en, QString::fromUtf8("设备返回错误码")));
                return;
            }
            // Sends the whole negotiation again after the delay; the count passed on is what ends
            // the repeating.
            step_timer_.Start(kRepeatDelayMs, [this, next, repeats] { ActionNegotiateUpgradeInfo(next, repeats + 1); });
            return;
        }
        ZAV_LOG_PAGE("upgrade", Error) << QString::fromUtf8("[ActionNegotiateUpgradeInfo]未成功 回复返回码 0x%1, 升级失败, 通信id: %2").arg(Hex2(code), Dev(device_id_));
        next(Fail(1, code, 3, en, QString::fromUtf8("设备返回错误码")));
    };
    cb.timeout = [this, next, en] {
        ZAV_LOG(Error) << QStringLiteral("ActionNegotiateUpgradeInfo: timeout. communication_id: %1").arg(Dev(device_id_));
        next(Fail(1, 0, 3, en, QString::fromUtf8("设备回复超时")));
    };
    Send(0x84, request, cb);
}

void ZAVPayloadLocalFirmUpgrader::OnNegotiated(ZAVSteps::Next next, const QString &replyHost, const QString &path)
{
    // Three sources for the FTP host, each overriding the one before: the setting, the sub-device
    // table, and the address from the payload's own reply.
    if (transfer_method_ == 0) {
        ftp_path_ = path;
        QString host = ftp_host_;
        LookupSubDeviceHost(host, device_id_);
        if (!replyHost.isEmpty())
            host = replyHost;
        ZAV_LOG_PAGE("upgrade", Info) << QStringLiteral("ftp_ip: %1 , ftp_path: %2").arg(host, ftp_path_);
        CheckFtpAndFinish(host, next, 0);
        return;
    }
    // The transfer object is made for this run and has to exist before the transfer step, which
    // uses it without a test of its own.
    if (transfer_method_ == 1) {
        tagDEVICE_ATTRIBUTE *device = Device();
        file_transfer_ = std::make_unique<ZAVGeneralFileTransfer2>(device->sender, device_id_, device->cmd_io);
        next(ZAVSteps::Answer::Ok());
        return;
    }
    // The third method has no transfer here: the run ends rather than staying in upgrade.
    ZAV_LOG(Error) << "ActionNegotiateUpgradeInfo: the payload offers only a transfer method this host does not have";
    next(Fail(4, 16, 3, QStringLiteral("ActionNegotiateUpgradeInfo failed"), QString::fromUtf8("设备未返回支持的传输方式")));
}

void ZAVPayloadLocalFirmUpgrader::CheckFtpAndFinish(const QString &host, ZAVSteps::Next next, int attempt)
{
    // attempt counts from 0. A host that does not answer is probed again after kPingRetryMs until
    // kPingAttempts probes have failed; the negotiation step stays open all that time.
    ZAV_LOG_PAGE("upgrade", Info) << QString::fromUtf8("开始 ping ftp %1 次数：%2").arg(host, QString::number(attempt + 1));
    const QString address = Ipv4(host);
    const auto unreachable = [this, host, next, attempt] {
        ZAV_LOG_PAGE("upgrade", Error) << QString::fromUtf8("传输失败 ping ftp_ip: %1 失败").arg(host);
        if (attempt + 1 >= kPingAttempts) {
            next(Fail(5, 100, 4, QStringLiteral("ActionNegotiateUpgradeInfo failed"), QString::fromUtf8("ping Ftp 失败")));
            return;
        }
        ZAV_LOG_PAGE("upgrade", Info) << QString::fromUtf8("30s 后重试");
        step_timer_.Start(kPingRetryMs, [this, host, next, attempt] { CheckFtpAndFinish(host, next, attempt + 1); });
    };
    if (address.isEmpty()) {
        // Not an IPv4 address: nothing is probed or connected to.
        ZAV_LOG(Error) << "payload FTP host is no IPv4 address: " << host;
        next(Fail(5, 100, 4, QStringLiteral("ActionNegotiateUpgradeInfo failed"), QString::fromUtf8("ping Ftp 失败")));
        return;
    }
    // Guarded by the run's watch: a probe can answer after the run has ended, and its step must
    // not be continued then.
    reach_probe_(address, job_->Watch().Guard([this, address, next, unreachable](bool reachable) {
        if (!reachable) {
            unreachable();
            return;
        }
        ftp_getter_ = std::make_unique<ZAVFtpFileGetter>();
        ftp_getter_->SetHost(address);
        ftp_getter_->SetPort(ftp_port_);
        ftp_getter_->SetUserAndPassword(ftp_user_, ftp_password_);
        // Kept for the probe that follows a failed upload.
        run_ftp_host_ = address;
        ZAV_LOG_PAGE("upgrade", Info) << QString::fromUtf8("ping ftp %1 成功").arg(address);
        next(ZAVSteps::Answer::Ok());
    }));
}

// --- transfer ------------------------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::Transfer(ZAVSteps::Next next)
{
    // Opened and closed just to find out early that the file is readable and how large it is; the
    // FTP upload opens it again. It is a member because the upload goes on after this function has
    // returned.
    firm_file_ = std::make_unique<QFile>(firm_path_);
    if (!firm_file_->exists() || !firm_file_->open(QIODevice::ReadOnly)) {
        ZAV_LOG(Error) << "can't find cache file: " << firm_path_;
        next(Fail(4, 1, 4, QStringLiteral("file not exists"), QString::fromUtf8("文件不存在")));
        return;
    }
    const qint64 size = firm_file_->size();
    firm_file_->close();
    ZAV_LOG(Info) << QStringLiteral("transfer file: %1, file size: %2").arg(firm_name_, QString::number(size));
    if (transfer_method_ == 0) {
        const ZAVLifeWatch run = job_->Watch();
        // An old connection is closed first, and the new one is made from the close's own
        // callback, so the two never overlap. Both callbacks are dropped when the run ends in
        // between.
        ftp_getter_->CloseFtp(run.Guard([this, run, next] {
            ftp_getter_->ConnectFtp(run.Guard([this, next](bool ok, QJsonObject) {
                if (!ok) {
                    next(Fail(5, 5, 4, QStringLiteral("ftp connect fail"), QString::fromUtf8("ftp连接错误！")));
                    return;
                }
                TransFirmDataByFtp(next);
            }));
        }));
        return;
    }
    // -1 marks the first attempt, which may be repeated once after a failed file check.
    TransFirmDataByV1LostList(-1, next);
}

void ZAVPayloadLocalFirmUpgrader::StartDigest()
{
    // The earlier worker is stopped and joined before the flags are cleared. A result it had
    // already queued is dropped, because that run's watch is gone.
    digest_work_.reset();
    digest_ready_ = false;
    digest_failed_ = false;
    digest_waiter_ = nullptr;
    digest_.clear();
    auto work = std::make_unique<DigestWork>();
    // Points into the heap object, so it stays valid when the owning pointer is moved into
    // digest_work_ below. Joining in the destructor keeps the object alive for as long as the
    // thread reads the flag.
    const std::atomic<bool> *stop = &work->stop;
    const QString path = firm_path_;
    const ZAVLifeWatch run = job_->Watch();
    work->thread = std::thread([this, stop, path, run] {
        QFile file(path);
        bool ok = file.open(QIODevice::ReadOnly);
        Md5Context md5;
        QByteArray chunk(int(kDigestChunk), Qt::Uninitialized);
        qint64 size = 0;
        while (ok && !*stop) {
            const qint64 n = file.read(chunk.data(), chunk.size());
            // A read gives 0 at the end of the file and -1 on an error; only the first leaves a
            // digest that may be used.
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            md5.Update(reinterpret_cast<const uint8_t *>(chunk.constData()), static_cast<uint32_t>(n));
            size += n;
        }
        // A stopped read has covered only part of the file, so its digest must not be delivered.
        if (*stop)
            return;
        // Copied, because the digest belongs to the local context, which goes when the thread
        // ends.
        const QByteArray digest(reinterpret_cast<const char *>(md5.Digest()), 16);
        // The upgrader outlives this thread (its destructor waits for it); the run may not.
        QMetaObject::invokeMethod(this, run.Guard([this, ok, digest, size] { OnDigest(ok, digest, size); }),
                                  Qt::QueuedConnection);
    });
    digest_work_ = std::move(work);
}

void ZAVPayloadLocalFirmUpgrader::OnDigest(bool ok, const QByteArray &digest, qint64 size)
{
    // Set for a failed read as well: it says that the worker has finished, and StartUpgrade would
    // otherwise wait without end.
    digest_ready_ = true;
    // An unreadable file is the transfer's failure; the start step reports it if the transfer
    // has not.
    digest_failed_ = !ok;
    if (ok) {
        digest_ = digest;
        const QString hex = QString::fromLatin1(digest_.toHex());
        ZAV_LOG(Info) << QStringLiteral("transfer file: %1, file size: %2, file md5: %3").arg(firm_name_, QString::number(size), hex);
        ZAV_LOG_PAGE("upgrade", Info)
            << QString::fromUtf8("Ftp传输，文件名: %1 , 文件大小为: %2, 文件md5: %3").arg(firm_name_, QString::number(size), hex);
    }
    if (digest_waiter_) {
        // Taken out of the member before the call, because the waiter is StartUpgrade itself,
        // which may use that member again.
        const std::function<void()> waiter = std::move(digest_waiter_);
        digest_waiter_ = nullptr;
        waiter();
    }
}

void ZAVPayloadLocalFirmUpgrader::OnTransferPercent(int percent)
{
    // Reports rising values only: 10, 10, 8, 12 gives events for 10 and 12. 100 is left to the
    // success branches, so the front end does not see a finished transfer before it has been
    // confirmed.
    if (percent < 0 || percent > 99 || percent <= transfer_percent_)
        return;
    transfer_percent_ = percent;
    PushTransmitProgress();
}

void ZAVPayloadLocalFirmUpgrader::TransFirmDataByFtp(ZAVSteps::Next next)
{
    if (!firm_file_->open(QIODevice::ReadOnly)) {
        next(Fail(4, 1, 4, QStringLiteral("file not exists"), QString::fromUtf8("文件不存在")));
        return;
    }
    // The file has to stay open until the upload ends, so it is closed in the two final branches
    // and not after this call.
    ftp_getter_->PutFile(firm_file_.get(), firm_name_, job_->Watch().Guard([this, next](bool finished, int progress, QJsonObject e) {
        if (finished) {
            firm_file_->close();
            transfer_percent_ = 100;
            PushTransmitProgress();
            next(ZAVSteps::Answer::Ok());
            return;
        }
        // The upload's error is recorded before the host is probed, and the Fail that follows
        // passes -1 so as to keep it. A sub code of -1 means that the uploader named none.
        if (progress == -1) {
            firm_file_->close();
            const int sub = e.contains(QStringLiteral("ERROR_SUB_CODE")) ? e.value(QStringLiteral("ERROR_SUB_CODE")).toInt() : -1;
            SetErrorInfo(5, sub, 4);
            const QString host = run_ftp_host_;
            ZAV_LOG(Error) << "ftp upload failed, checking host " << host;
            // The diagnostic probe of the host, then the end.
            reach_probe_(host, job_->Watch().Guard([this, host, next](bool reachable) {
                ZAV_LOG(Info) << "ftp host " << host << (reachable ? " answers" : " does not answer");
                next(Fail(-1, 0, 0, QStringLiteral("ftp net error"), QString::fromUtf8("ftp网络错误！")));
            }));
            return;
        }
        OnTransferPercent(progress);
    }));
}

void ZAVPayloadLocalFirmUpgrader::TransFirmDataByV1LostList(int allowance, ZAVSteps::Next next)
{
    // Ends in one of four ways: success, -2 for a failed file check, -1 for a failed transfer, or
    // an ordinary progress value, which leaves the step open.
    file_transfer_->TransferFile(firm_path_, firm_name_,
                                 job_->Watch().Guard([this, allowance, next](bool success, int progress, const QJsonObject &info) {
        if (success) {
            transfer_percent_ = 100;
            PushTransmitProgress();
            next(ZAVSteps::Answer::Ok());
            return;
        }
        if (progress == -2) {
            ZAV_LOG(Warning) << "[UploadDataListByMulti] file check error";
            ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("文件校验失败！");
            // The first attempt comes with -1 and the repeat with 0, so a file is sent at most
            // twice.
            if (allowance != 0) {
                ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("文件重新传输！");
                // The upload is started again from the transfer's own callback's end.
                step_timer_.Start(0, [this, next] { TransFirmDataByV1LostList(0, next); });
                return;
            }
            next(Fail(-1, 0, 0, QStringLiteral("general file re-transfer error"), QString::fromUtf8("文件重新传输失败！")));
            return;
        }
        if (progress == -1) {
            // The transfer names its own error type and sub code; they are stored first and the
            // Fail below leaves them alone.
            SetErrorInfo(info.value(QStringLiteral("ERROR_TYPE_CODE")).toInt(), info.value(QStringLiteral("ERROR_SUB_CODE")).toInt(), 4);
            next(Fail(-1, 0, 0, QStringLiteral("general file transfer error"), QString::fromUtf8("多文件传输失败!")));
            return;
        }
        OnTransferPercent(progress);
    }), 0);
}

// --- start and pushes ----------------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::StartUpgrade(ZAVSteps::Next next)
{
    // The transfer may finish before the digest does. The step then parks itself as the waiter,
    // and OnDigest calls it again, this time past this test.
    if (!digest_ready_) {
        digest_waiter_ = [this, next] { StartUpgrade(next); };
        return;
    }
    if (digest_failed_) {
        ZAV_LOG(Error) << "can't read cache file: " << firm_path_;
        next(Fail(4, 1, 4, QStringLiteral("file not exists"), QString::fromUtf8("文件不存在")));
        return;
    }
    last_push_progress_ = 255;
    const QString en = QStringLiteral("StartUpgrade failed");
    Callbacks<std::vector<char>> cb;
    // A plain success ends the run here, without waiting for pushes.
    cb.success = [next](const std::vector<char> &) {
        ZAV_LOG(Info) << "StartUpgrade response success";
        next(ZAVSteps::Answer::Ok());
    };
    cb.failure = [this, next, en](int code, const std::vector<char> *) {
        // This code counts as acceptance although it arrives as a failure: the payload goes on by
        // itself and reports through pushes. The step stays open, with its Next kept in push_end_,
        // until a closing push or a long silence.
        if (code == 6) {
            ZAV_LOG_PAGE("upgrade", Info) << QString::fromUtf8("[StartUpgrade]成功 ，进入等待升级状态推送模式");
            push_end_ = next;
            WatchPushSilence();
            return;
        }
        ZAV_LOG_PAGE("upgrade", Error) << QString::fromUtf8("[StartUpgrade]未成功 回复返回码 0x%1, 升级失败").arg(Hex2(code));
        next(Fail(4, code, 5, en, QString::fromUtf8("设备返回错误码")));
    };
    cb.timeout = [this, next, en] {
        ZAV_LOG(Error) << QStringLiteral("StartUpgrade: timeout. id: %1").arg(Dev(device_id_));
        next(Fail(1, 0, 5, en, QString::fromUtf8("设备回复超时")));
    };
    // The body of the start request is the 16-byte MD5 of the file.
    Send(0x85, std::vector<char>(digest_.begin(), digest_.end()), cb);
}

void ZAVPayloadLocalFirmUpgrader::OnPushUpgradeStatus(const std::vector<char> &push)
{
    // The length test comes before any byte is looked at, since bytes 0 to 7 are read below.
    // push_end_ is set only after the start was accepted, so earlier or left-over pushes are
    // ignored.
    tagDEVICE_ATTRIBUTE *device = Device();
    // Only the payload being upgraded, only while its run waits for its pushes.
    if (!device || !ZAVDeviceWork(device).PayloadOwnsPushes() || !RunActive() || !push_end_ || push.size() < 8)
        return;
    // Bytes 0 and 1 name the module that pushes, 2 and 3 the one it pushes to; both must match
    // this run, compared by their low bytes.
    if (uint8_t(push[0]) != (device_id_.type & 0xFF) || uint8_t(push[1]) != (device_id_.index & 0xFF) ||
        uint8_t(push[2]) != (device->sender.type & 0xFF) || uint8_t(push[3]) != (device->sender.index & 0xFF))
        return;
    const QString from = QStringLiteral("0x%1%2").arg(Hex2(uint8_t(push[0])), Hex2(uint8_t(push[1])));
    const QString to = QStringLiteral("0x%1%2").arg(Hex2(uint8_t(push[2])), Hex2(uint8_t(push[3])));
    const uint8_t status = uint8_t(push[5]);
    const uint8_t value = uint8_t(push[6]);
    if (status == 3) {
        // Any progress push restarts the silence timer, even when the value has not changed, so a
        // slow payload is not taken for a dead one.
        WatchPushSilence();
        // The first value is taken whatever it is, later ones only when they rise: 5, 5, 3, 20
        // reports 5 and 20, and values above 100 are dropped.
        if (value != last_push_progress_ && value <= 100 && (last_push_progress_ == 255 || value > last_push_progress_)) {
            last_push_progress_ = value;
            PushUpgradeProgress();
        }
        ZAV_LOG(Info) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Upgrading, progress: %3").arg(from, to).arg(value);
        return;
    }
    // Other states are only logged. They neither restart the silence timer nor end the run.
    if (status != 4) {
        ZAV_LOG(Info) << QStringLiteral("receive upgrade push status from %1 to %2,  status: %3").arg(from, to).arg(status);
        return;
    }
    // Sender and receiver are those of the push, swapped, so that the request to stop pushing goes
    // back to its source. The command set gets its usual pair back straight after.
    general_cmd_set_->SetSender(MODULE_ID(uint8_t(push[2]), uint8_t(push[3])));
    general_cmd_set_->SetReceiver(MODULE_ID(uint8_t(push[0]), uint8_t(push[1])));
    general_cmd_set_->DoSendUpgradeCtrlCmd(4, Callbacks<int>());
    general_cmd_set_->SetSender(device->sender);
    general_cmd_set_->SetReceiver(device->module);
    ZAV_LOG(Info) << "send DoSendUpgradeCtrlCmd  UCT_StopPush";
    // Emptied before it is called: ending the step leads into FinishRun, and a repeated closing
    // push must find no run waiting for it.
    ZAVSteps::Next end = std::move(push_end_);
    push_end_ = nullptr;
    if (value == 1) {
        end(ZAVSteps::Answer::Ok());
        return;
    }
    // Entries are read only as far as the push holds them.
    const size_t count = std::min<size_t>(uint8_t(push[7]), (push.size() - 8) / 8);
    QString firmError;
    QString target;
    // Entries are 8 bytes long behind an 8-byte head, so a push of 24 bytes holds two, even when
    // its count byte says five.
    for (size_t k = 0; k < count; ++k) {
        const uint8_t id = uint8_t(push[8 + 8 * k]);
        const uint8_t state = uint8_t(push[8 + 8 * k + 6]);
        // The low five bits are the type and the high three the index: 0x64 is type 4, index 3,
        // written "0403".
        target = Hex2(id & 0x1F) + Hex2(id >> 5);
        if (state == 3 || state >= 51) {
            // For a result of 2, the id 0x64 and the state 0x33, the text is "0x026433". When
            // several modules failed, the last one in the push is kept.
            firmError = QStringLiteral("0x%1%2%3").arg(Hex2(value), Hex2(id), Hex2(state));
            ZAV_LOG(Error) << QStringLiteral("Upgrade Module: %1%2  error,Error Code: %3, Reason:  %4")
                                  .arg(id & 0x1F, 2, 10, QLatin1Char('0')).arg(id >> 5, 2, 10, QLatin1Char('0'))
                                  .arg(Hex2(state), GetUpgradeErrorDescription(value, state));
        }
    }
    // The result byte becomes the sub code. The two fields added below travel with it into the
    // closing events, since the Fail at the end leaves error_info_ as it is.
    SetErrorInfo(1, value, 6);
    error_info_.insert(QStringLiteral("target"), target);
    error_info_.insert(QStringLiteral("firm_error_code"), firmError);
    end(Fail(-1, 0, 0, QStringLiteral("push upgrade failed status"), QString::fromUtf8("收到升级推送出错")));
}

void ZAVPayloadLocalFirmUpgrader::WatchPushSilence()
{
    // Uses the timer of the earlier waits, which are over by now. Each call starts the full time
    // again, so it runs out only after kPushSilenceMs without a progress push.
    step_timer_.Start(kPushSilenceMs, [this] {
        if (!push_end_)
            return;
        ZAV_LOG(Error) << "no upgrade push from the payload for " << kPushSilenceMs << " ms";
        ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("等待升级状态推送超时，通信id: %1").arg(Dev(device_id_));
        ZAVSteps::Next end = std::move(push_end_);
        push_end_ = nullptr;
        end(Fail(1, 0, 6, QStringLiteral("wait upgrade push timeout"), QString::fromUtf8("等待升级推送超时")));
    });
}

// --- events --------------------------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::PrepareUpgradeData()
{
    transfer_percent_ = 0;
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    // The manager serves the whole process, so being active is not enough: only the upgrader that
    // owns the series writes to its log and sends its events.
    if (owns_series_ && series.IsActive())
        series.WriteLog(ZAVModkitLocalUpgradeMgr::LineHead() + QStringLiteral("Firmware transfer progress is %1\n").arg(0));
    Event(QStringLiteral("push_upgrade_firm_pack_status"),
          QJsonObject{{"step", 1}, {"progress", 0}, {"version", firm_version_}});
    if (owns_series_ && series.IsActive())
        Event(QStringLiteral("push_local_upgrade_firm_pack_progress"),
              QJsonObject{{"step", 1}, {"progress", 0}, {"upgrade_times", double(series.GetRunCount())}, {"version", firm_version_}});
}

void ZAVPayloadLocalFirmUpgrader::PushTransmitProgress()
{
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    if (owns_series_ && series.IsActive())
        series.WriteLog(ZAVModkitLocalUpgradeMgr::LineHead() + QStringLiteral("Firmware transfer progress is %1\n").arg(transfer_percent_));
    // Step 1 is the file transfer and step 2, in PushUpgradeProgress, the installation; each
    // counts its own progress up to 100.
    Event(QStringLiteral("push_upgrade_firm_pack_status"),
          QJsonObject{{"step", 1}, {"progress", transfer_percent_}, {"version", firm_version_}});
    if (owns_series_ && series.IsActive())
        Event(QStringLiteral("push_local_upgrade_firm_pack_progress"),
              QJsonObject{{"step", 1}, {"progress", transfer_percent_}, {"upgrade_times", double(series.GetRunCount())}});
}

void ZAVPayloadLocalFirmUpgrader::PushUpgradeProgress()
{
    Event(QStringLiteral("push_upgrade_firm_pack_status"),
          QJsonObject{{"step", 2}, {"progress", last_push_progress_}, {"version", firm_version_}});
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    if (owns_series_ && series.IsActive()) {
        series.WriteLog(ZAVModkitLocalUpgradeMgr::LineHead() + QStringLiteral("Firmware upgrade progress is %1 \n").arg(last_push_progress_));
        Event(QStringLiteral("push_local_upgrade_firm_pack_progress"),
              QJsonObject{{"step", 2}, {"progress", last_push_progress_}, {"upgrade_times", double(series.GetRunCount())}});
    }
}

// --- end of a run --------------------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int)
{
    // An end from outside counts only while a run is active, so a late or second call changes
    // nothing and sends no events.
    if (!RunActive()) {
        ZAV_LOG(Info) << "not in upgrading";
        return;
    }
    // Stored before the job is ended, because its result callback hands these texts to FinishRun.
    end_message_ = message;
    end_operator_message_ = operatorMessage;
    if (success)
        job_->Succeed();
    else
        job_->Fail(0, message);
}

void ZAVPayloadLocalFirmUpgrader::FinishRun(bool success, const QString &message, const QString &operatorMessage)
{
    StopWait(false);
    // What could still continue the run is dropped before the end is reported: the push step, the
    // digest waiter, the worker and the timer. None of them can then reach the next run.
    push_end_ = nullptr;
    digest_waiter_ = nullptr;
    digest_work_.reset();
    step_timer_.Stop();
    // Later register-protocol upgrades of the aircraft take the pushes again.
    ReleaseRunWork();
    last_push_progress_ = 255;
    // Wall time in ms since UpgradeFirmPack, as seconds: 90500 ms shows as 90.50.
    const double seconds = (ZAVClock::Current()->WallNow().toMSecsSinceEpoch() - upgrade_start_ms_) / 1000.0;
    if (success) {
        ZAV_LOG(Info) << "======================= UPGRADE SUCCESS! " << message;
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("===============================升级成功！===============================");
    } else {
        ZAV_LOG(Info) << "======================= UPGRADE FAILURE: " << message;
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("===============================升级失败！！！失败信息：%1").arg(operatorMessage);
    }
    ZAV_LOG(Info) << QString::asprintf("======================= Time : %6.2f second", seconds);
    const QStringList hints = EndHintLines();
    for (const QString &hint : hints)
        ZAV_LOG(Debug) << hint;
    // Codes that were never set read as 0, which is what a successful run logs.
    const int typeCode = error_info_.value(QStringLiteral("error_type_code")).toInt();
    const int subCode = error_info_.value(QStringLiteral("error_sub_code")).toInt();
    const int stepCode = error_info_.value(QStringLiteral("error_step_code")).toInt();
    ZAV_LOG_AS("UpgradeError", Info) << QStringLiteral("code-1: %1, code-2: %2, code-3: %3").arg(typeCode).arg(subCode).arg(stepCode);
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::asprintf("======================= Upgrade Time : %6.2f second", seconds);
    for (const QString &hint : hints)
        ZAV_LOG_PAGE("upgrade", UiInfo) << hint;
    if (!success) {
        ZAV_LOG_TO("UpgradeError", "upgrade", Info)
            << QString::fromUtf8("类型码 : %1, 子码: %2, 步骤码: %3").arg(typeCode).arg(subCode).arg(stepCode);
        // A copy, because the target is replaced by the payload's own id here, while the closing
        // event below has to carry the target taken from the push.
        QJsonObject copy = error_info_;
        copy.insert(QStringLiteral("target"), Hex2(device_id_.type) + Hex2(device_id_.index));
        const auto two = [&copy](const char *key) {
            return QStringLiteral("%1").arg(copy.value(QLatin1String(key)).toInt(), 2, 10, QLatin1Char('0'));
        };
        // Target in hexadecimal, then step, type and sub code in decimal with at least two digits.
        // Type 4, index 0 with step 5, type 1 and sub 0 gives "0400050100"; a sub code of 100
        // takes three digits.
        const QString code = copy.value(QStringLiteral("target")).toString() + two("error_step_code") +
                             two("error_type_code") + two("error_sub_code");
        upgrade_mgr_->PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("upgrade_package_interrupt")},
                                                              {QStringLiteral("ERROR_CODE"), code}});
    }
    // Step 10 marks the end of the run for the front end, with success and failure told apart by
    // the result field.
    QJsonObject value = error_info_;
    value.insert(QStringLiteral("step"), 10);
    value.insert(QStringLiteral("result"), success ? QStringLiteral("success") : QStringLiteral("failure"));
    value.insert(QStringLiteral("version"), firm_version_);
    QJsonObject event{{QStringLiteral("EVENT"), QStringLiteral("push_upgrade_firm_pack_status")}, {QStringLiteral("VALUE"), value}};
    // On failure the error fields are sent twice: inside VALUE and at the top level of the event.
    if (!success)
        for (auto it = error_info_.begin(); it != error_info_.end(); ++it)
            event.insert(it.key(), it.value());
    upgrade_mgr_->PushData(event);

    // In a series the requester is not answered after each run; its callback is kept until
    // EndSeries. A single run is answered here, after the events.
    if (owns_series_ && ZAVModkitLocalUpgradeMgr::Instance().IsActive())
        ContinueSeries(success);
    else
        Answer(success, success ? QString() : message);
}

// --- series --------------------------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::ContinueSeries(bool ok)
{
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    // Recorded first, so that the counts in the event below include the run that has just ended.
    series.RecordRunResult(ok);
    const QString status = ok ? QStringLiteral("success") : QStringLiteral("failure");
    series.WriteLog(ZAVModkitLocalUpgradeMgr::LineHead() +
                    QStringLiteral("======================The %1 upgrade completed, the upgrade status: %2, upgrade the "
                                   "firmware to %3======================\n")
                        .arg(series.GetRunCount()).arg(status, BaseName(series.GetCurrentFirmPath())));
    Event(QStringLiteral("push_local_upgrade_firm_pack_status"),
          QJsonObject{{"total_cnt", double(series.GetUpgradeCnt())}, {"upgrade_times", double(series.GetRunCount())},
                      {"success_cnt", double(series.GetSuccessCount())}, {"failed_cnt", double(series.GetFailCount())},
                      {"upgrade_status", status}});
    // With 3 runs wanted and the second one failed, policy 1 ends the series there, while any
    // other policy goes on to the third.
    const bool due = series.HasRunsLeft() && !(!ok && series.GetUpgradePolicy() == 1);
    // The pending action is looked at before the runs left. A pause just returns: the series stays
    // active and its reply stays open, so that a later continue can pick it up.
    switch (series.GetAction()) {
    case ZAVModkitLocalUpgradeMgr::kPause:
        series.WriteLog(ZAVModkitLocalUpgradeMgr::LineHead() +
                        QStringLiteral("Pause operation  takes effect, the next upgrade will be suspended!  \n"));
        return;
    case ZAVModkitLocalUpgradeMgr::kStop:
        series.WriteLog(ZAVModkitLocalUpgradeMgr::LineHead() +
                        QStringLiteral("Stop operation  takes effect, the next upgrade will be stopped!  \n"));
        EndSeries();
        return;
    default:
        break;
    }
    if (!due) {
        EndSeries();
        return;
    }
    // The next run starts from the event loop, once this run's end has been handled everywhere.
    const QString path = series.NextFirmPath();
    // Written after NextFirmPath has counted the run, so the banner shows the number of the run
    // that is about to start.
    WriteRunBanner(path);
    // The request's version belongs to the first file, so the following runs take theirs from the
    // file name.
    const QString version = VersionFromFileName(BaseName(path));
    // This code runs inside the result callback of the current job, and UpgradeFirmPack replaces
    // job_. A direct call would destroy the job in the middle of its own callback.
    series_timer_.Start(0, [this, path, version] {
        // The requester's callback is handed on from run to run this way; UpgradeFirmPack stores
        // it again.
        UpgradeFirmPack(device_id_, version, path, std::move(result_callback_));
    });
}

void ZAVPayloadLocalFirmUpgrader::EndSeries()
{
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    const QString head = ZAVModkitLocalUpgradeMgr::LineHead();
    series.WriteLog(head + QStringLiteral("No need to continue upgrading, stop upgrade!  \n"));
    series.WriteLog(head + QStringLiteral("======================Upgrade information statistics are as follows======================  \n"));
    series.WriteLog(head + QStringLiteral("Need upgrade times: %1, total upgrade times: %2, success: %3, fail: %4  \n")
                               .arg(series.GetUpgradeCnt()).arg(series.GetRunCount())
                               .arg(series.GetSuccessCount()).arg(series.GetFailCount()));
    // Result and message are taken before Reset, which clears the counters they come from. One
    // failed run is enough to answer the whole series with a failure.
    const bool ok = series.GetFailCount() == 0;
    const QString message = QStringLiteral("%1 of %2 runs failed").arg(series.GetFailCount()).arg(series.GetRunCount());
    series.Reset();
    series.CloseLogFile();
    // Ownership is given up before the reply, so the requester hears of the end when the series no
    // longer counts as active.
    owns_series_ = false;
    Answer(ok, message);
}

void ZAVPayloadLocalFirmUpgrader::OnLocalUpgradeAction(const QJsonObject &request, Callback reply)
{
    // A request without an action reads as 0, which is a pause.
    const int action = request.value(QStringLiteral("action")).toInt(0);
    ZAVModkitLocalUpgradeMgr &series = ZAVModkitLocalUpgradeMgr::Instance();
    const auto answer = [&reply](bool ok, const QString &message) { Reply(reply, ok, message); };
    // Pause, continue and stop apply to a series only; a single run cannot be steered this way.
    if (!owns_series_ || !series.IsActive()) {
        answer(false, QStringLiteral("no repeated local upgrade is under way"));
        return;
    }
    // Stored before the cases are told apart. A continue sent during a run is refused, but it
    // still takes back a pause that had not yet taken effect.
    series.SetAction(action);
    const QString head = ZAVModkitLocalUpgradeMgr::LineHead();
    switch (action) {
    case ZAVModkitLocalUpgradeMgr::kContinue:
        // The running upgrade will start the next run itself when it ends; a second start here
        // would replace its job.
        if (RunActive()) {
            series.WriteLog(head + QStringLiteral("The equipment is upgraded, continue operation will not be executed!  \n"));
            answer(false, QStringLiteral("an upgrade run is under way"));
            return;
        }
        if (!series.HasRunsLeft()) {
            series.WriteLog(head + QStringLiteral("The number of upgrades has been exhausted, continue operation will not be executed!  \n"));
            answer(false, QStringLiteral("no runs left"));
            return;
        }
        series.WriteLog(head + QStringLiteral("Continue operation will be executed...  \n"));
        {
            const QString path = series.NextFirmPath();
            // Called directly, since no job is running. The callback handed on is the one of the
            // request that opened the series, while reply below answers just this action.
            UpgradeFirmPack(device_id_, firm_version_, path, std::move(result_callback_));
            WriteRunBanner(path);
        }
        answer(true, QString());
        return;
    case ZAVModkitLocalUpgradeMgr::kPause:
        // A pause or stop does not interrupt the run under way; ContinueSeries carries it out once
        // that run has ended.
        series.WriteLog(head + QStringLiteral("Pause operation will be executed before the next upgrade ...  \n"));
        answer(true, QString());
        return;
    case ZAVModkitLocalUpgradeMgr::kStop:
        series.WriteLog(head + QStringLiteral("Stop operation will be executed before the next upgrade ...  \n"));
        answer(true, QString());
        return;
    default:
        answer(false, QStringLiteral("unknown action %1").arg(action));
        return;
    }
}

// --- version read-out ----------------------------------------------------------------------------

void ZAVPayloadLocalFirmUpgrader::TryUpdateCurrentVersionInfo(const MODULE_ID &device)
{
    tagGET_FIRM_PACK_VERSION_INFO request;
    request.kind = 4;
    request.value1 = 0;
    request.value2 = 0xFFFFFFFFu;
    Callbacks<tagRequestCFGCmdAck2> cb;
    const ZAVLifeWatch life = m_life.Watch();
    // Guarded by the life of the upgrader and not of the run, as the request is made without
    // waiting for its answer.
    cb.success = life.Guard([this](const tagRequestCFGCmdAck2 &ack) {
        tagVERSION version;
        // The length is tested first because the four bytes are read by index below.
        if (uint32_t(ack.dataLength) != 4 || !ack.PackageVersion(version)) {
            ZAV_LOG_AS("ZAVModkitConfiger", Info) << "GetPayloadVersion failed!!! data length is wrong: " << uint32_t(ack.dataLength);
            return;
        }
        const QByteArray &d = ack.data;
        // Put together lowest byte first: 04 03 02 01 gives 0x01020304.
        const uint32_t number = uint32_t(uint8_t(d[0])) | uint32_t(uint8_t(d[1])) << 8 | uint32_t(uint8_t(d[2])) << 16 |
                                uint32_t(uint8_t(d[3])) << 24;
        tagVERSION text;
        text.FromNumber(number, tagVERSION::kDotted4);
        firm_version_ = text.text;
    });
    cb.failure = [](int code, const tagRequestCFGCmdAck2 *) {
        ZAV_LOG_AS("ZAVModkitConfiger", Error) << "GetDeviceVersion failed!!! Error Code: " << code;
    };
    cb.timeout = [] { ZAV_LOG_AS("ZAVModkitConfiger", Error) << "GetDeviceVersion timeout!!!"; };
    // The receiver is changed for this one request and set back to the device's module afterwards,
    // as in Send.
    general_cmd_set_->SetReceiver(device);
    general_cmd_set_->GetFirmPackVersionInfo(request, cb, 5, 800);
    general_cmd_set_->SetReceiver(Device()->module);
}
