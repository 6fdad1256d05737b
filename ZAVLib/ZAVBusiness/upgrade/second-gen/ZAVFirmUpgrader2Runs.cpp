// The runs of the second-generation upgrader around its dialogue with the device: a pack, the
// no-fly-zone database pack, one-key runs over a remote controller's set, the device's own
// consistency request and release notes; then the device's status pushes that decide a run after
// the transfer, and the watch and simulated progress after its reboot.
#include "ZAVFirmUpgrader2.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmServiceAgent3.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVFirmwareServiceAgent.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

namespace {

// The no-fly-zone progress last pushed by any upgrader of the process (the first 0 is not
// pushed, and a value equal to the last one pushed, in any run, is not pushed again).
int g_lastNfzProgress = 0;

// Keeps the lowest byte and writes it as two lower-case digits: 0x1A5 becomes "a5".
QString Hex2(uint32_t v)
{
    return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0'));
}

// Pads to two digits but cuts nothing: 7 becomes "07" and 123 stays "123".
QString Dec2(uint32_t v)
{
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// "0x%1%2%3" of a finish or copy push: result type, module byte, code.
QString ErrorText(uint8_t type, uint8_t module, uint8_t code)
{
    // Type 2, module 0x21 and code 0x33 give "0x022133".
    return QStringLiteral("0x") + Hex2(type) + Hex2(module) + Hex2(code);
}

} // namespace

// --- entry operations ----------------------------------------------------------------------------

void ZAVFirmUpgrader2::StartRun(std::vector<ZAVSteps::Step> steps)
{
    // A run still under way is let go unheard, so all it left pending does nothing from here on.
    BeginRun();
    // A continuation left by the previous run must go before the first new step, or StepDone could
    // call into the old sequence.
    step_next_ = nullptr;
    // Starting at -1 lets a first progress of 0 count as an advance, since pushes are compared
    // with the last value.
    upgrade_progress_ = -1;
    transfer_progress_ = -1;
    RunSteps(std::move(steps));
}

// Wraps an action as a step whose continuation is parked in step_next_. The action, or an answer
// it waits for, has to call StepDone to go on or EndRun to finish; until then the run stands at
// this step.
ZAVSteps::Step ZAVFirmUpgrader2::Step(std::function<void()> begin)
{
    return ZAVSteps::Step{kStageUpgrade, [this, begin = std::move(begin)](ZAVSteps::Next next) {
                              // Parked before the action begins, because an action may call
                              // StepDone before it returns.
                              step_next_ = std::move(next);
                              begin();
                          }};
}

void ZAVFirmUpgrader2::StepDone()
{
    // The continuation is taken out before it is called, since it may start the next step, which
    // parks its own. Clearing the member after the call would wipe that one. A second StepDone for
    // the same step finds null and does nothing.
    const ZAVSteps::Next next = std::move(step_next_);
    step_next_ = nullptr;
    if (next)
        next(ZAVSteps::Answer::Ok());
}

// Finishes the run from inside a step. The parked continuation is dropped first, so no further
// step follows the decision.
void ZAVFirmUpgrader2::EndRun(bool success, const QString &message, const QString &operatorMessage)
{
    step_next_ = nullptr;
    if (success)
        SucceedRun(message, operatorMessage);
    else
        FailRun(message, operatorMessage);
}

// The part shared by pack, no-fly-zone and one-key runs, appended after the steps that fetch and
// list the files. The order matters: the device enters upgrade mode and is queried before the
// transfer is prepared, and verification comes last.
std::vector<ZAVSteps::Step> ZAVFirmUpgrader2::DialogueSteps()
{
    return {
        Step([this] {
            upgrade_progress_ = -1;
            // The clock starts again here, so the time in the final report leaves out the download
            // for a run that gets this far.
            upgrade_start_ms_ = NowMs();
            ActionDoEnterUpgradeMode();
        }),
        Step([this] { ActionDoQueryStatus(); }),
        Step([this] { ActionDoUpgradePrepare(); }),
        Step([this] { ActionDoUpgradeVerify(); }),
    };
}

// Builds a step that goes on only if the battery check passes. The optional action runs before
// StepDone, so its stage changes are made before the next step starts.
ZAVSteps::Step ZAVFirmUpgrader2::BatteryStep(const QString &operatorMessage, std::function<void()> then)
{
    return Step([this, operatorMessage, then] {
        upgrade_mgr_->CheckBatteryPower(RunWatch().Guard([this, operatorMessage, then](bool ok) {
            if (!ok) {
                EndLowPower(operatorMessage);
                return;
            }
            if (then)
                then();
            StepDone();
        }));
    });
}

// Prepares a pack run: battery check, download, file list, then the shared dialogue. The callback
// is only an immediate acceptance, given when PackageStatus() is true; the outcome travels through
// the events that Report pushes.
void ZAVFirmUpgrader2::UpgradeFirmPack(const QString &version, ResultCallback callback)
{
    if (PackageStatus() && callback)
        callback(true, QJsonObject{{"ERROR", "success"}});
    RunStage(ZAVDeviceWork::Stage::Running);
    upgrade_start_ms_ = NowMs();
    ZAV_LOG(Info) << "UpgradeFirmPack " << version;
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("当前升级版本为：") << version;
    resent_file_index_ = -1;
    upgrade_files_.clear();
    error_info_ = QJsonObject();
    // Kept apart from target_version_, which takes this version only once the pack has proved to
    // hold something to install.
    pack_version_ = version;
    StartUpgradeStage();

    std::vector<ZAVSteps::Step> steps;
    steps.push_back(BatteryStep(QString::fromUtf8("设备电量低！"), [this] {
        StartDownloadStage();
        RunStage(ZAVDeviceWork::Stage::Downloading);
    }));
    steps.push_back(Step([this, version] {
        const std::shared_ptr<ZAVFirmwareServiceAgent> agent = upgrade_mgr_->CurrentAgent();
        // Bound to the run's watch, so an answer that arrives after this run has been replaced or
        // ended is not acted on. The version is captured by value because the answer may come
        // after this method has returned.
        auto firmware = RunWatch().Guard([this, version](bool got, const QJsonObject &answer) {
            if (!got) {
                // The error record must be filled before EndRun, since Report copies it into the
                // final event.
                CopyErrorInfo(answer, 2);
                EndRun(false, QStringLiteral("GetFirmwareData failed"), QString::fromUtf8("获取固件失败！"));
                return;
            }
            GenerateUpgradeFirmList(version);
            // The configuration is always the first entry, so a single entry means that no module
            // was chosen. The run then ends as a success without entering upgrade mode.
            if (upgrade_files_.size() <= 1) {
                EndRun(true, QStringLiteral("no firm need upgrade!!!"), QString::fromUtf8("无需升级！"));
                return;
            }
            RunStage(ZAVDeviceWork::Stage::Transferring);
            target_version_ = version;
            ZAV_LOG(Debug) << "GetFirmwareData succeed " << version;
            EnterUpgradeStage();
            StepDone();
        });
        if (!agent) {
            // No agent to ask: nothing can be listed, which the firmware answer reports.
            firmware(true, QJsonObject());
            return;
        }
        agent->GetFirmwareData(version, firmware);
    }));
    for (ZAVSteps::Step &step : DialogueSteps())
        steps.push_back(std::move(step));
    StartRun(std::move(steps));
}

// Fetches the database pack from the address in nfz_record and installs it through the same
// dialogue as a firmware pack. There is no battery step and no configuration entry; the download
// is the sole file.
void ZAVFirmUpgrader2::UpgradeNfzPack(const QString &version, ReplyCallback callback)
{
    if (PackageStatus() && callback)
        callback(QJsonObject{{"ERROR", "success"}});
    upgrade_files_.clear();
    // The run reports its own version and error record, also when its download fails.
    error_info_ = QJsonObject();
    target_version_ = version;
    const QString url = upgrade_mgr_->nfz_record.value("url").toString();
    std::vector<ZAVSteps::Step> steps;
    steps.push_back(Step([this, url, version] {
        ZAVGeofenceServerApi *api = upgrade_mgr_->GeofenceApi();
        // Called repeatedly during the download: done delivers the data, a progress of -1 means
        // failure, and other values are progress to show.
        auto download = RunWatch().Guard([this, url, version](bool done, int progress, const QByteArray &data,
                                                               const QJsonObject &info) {
            if (done) {
                // The file name is what follows the last slash, without the query:
                // "a/b/db.bin?x=1" gives "db.bin".
                QString name = url.mid(url.lastIndexOf('/') + 1);
                const int query = name.indexOf('?');
                if (query >= 0)
                    name = name.left(query);
                upgrade_files_.push_back({name, data, false});
                total_bytes_ = static_cast<uint64_t>(data.size());
                // From here until the run's end, status 5 pushes are read as the progress of the
                // copy. EndUpgrade clears the flag, so a later firmware run does not take them
                // that way.
                nfz_upgrade_ = true;
                target_version_ = version;
                RunStage(ZAVDeviceWork::Stage::Running);
                StepDone();
                return;
            }
            if (progress == -1) {
                CopyErrorInfo(info, 2);
                EndRun(false, QStringLiteral("GetNfzData failed"), QString::fromUtf8("获取限飞数据失败！"));
                return;
            }
            if (progress == g_lastNfzProgress)
                return;
            // The reports 40, 40, 41 lead to two events, one for 40 and one for 41.
            g_lastNfzProgress = progress;
            if (PackageStatus())
                upgrade_mgr_->PushData(QJsonObject{
                    {"EVENT", "push_upgrade_firm_pack_status"},
                    {"VALUE", QJsonObject{{"step", 0}, {"version", version}, {"progress", progress}}}});
            else
                upgrade_mgr_->PushData(QJsonObject{
                    {"EVENT", "download_package_progress"}, {"PACKAGE_VERSION", version}, {"PROGRESS", progress}});
        });
        // A missing server interface goes through the same failure branch as a failed download,
        // with an error record made here.
        if (!api) {
            download(false, -1, QByteArray(), QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1}});
            return;
        }
        api->DownloadNfzPack(url, download);
    }));
    for (ZAVSteps::Step &step : DialogueSteps())
        steps.push_back(std::move(step));
    StartRun(std::move(steps));
}

// Completes a one-key run: the caller's steps must have the firmware downloaded by the time they
// are done, because the step added here builds the list from it. The dialogue with the device
// follows.
void ZAVFirmUpgrader2::StartOneKeyRun(std::vector<ZAVSteps::Step> firstSteps)
{
    upgrade_files_.clear();
    error_info_ = QJsonObject();
    resent_file_index_ = -1;
    upgrade_start_ms_ = NowMs();
    firstSteps.push_back(Step([this] { OnOneKeyFirmware(); }));
    for (ZAVSteps::Step &step : DialogueSteps())
        firstSteps.push_back(std::move(step));
    StartRun(std::move(firstSteps));
}

// When PackageStatus() is false the front end gets a separate interrupt event before the usual
// finish event. The error record is set before EndRun so that the report carries it.
void ZAVFirmUpgrader2::EndLowPower(const QString &operatorMessage)
{
    if (!PackageStatus())
        upgrade_mgr_->PushData(
            QJsonObject{{"EVENT", "upgrade_package_interrupt"}, {"ERROR_CODE", "001"}, {"ERROR_MESSAGE", "Low Battery"}});
    SetErrorInfo(4, 11, 1);
    EndRun(false, QStringLiteral("low power"), operatorMessage);
}

// The callback confirms that the request was accepted, not that the upgrade worked. The first two
// arguments are not used.
void ZAVFirmUpgrader2::UpgradeOneKey(const QJsonValue &, const QJsonValue &, ReplyCallback callback)
{
    if (callback)
        callback(QJsonObject{{"ERROR", "success"}});
    ZAV_LOG(Info) << "UpgradeOneKey";
    std::vector<ZAVSteps::Step> steps;
    // The battery is checked before the download, so a low battery ends the run before data is
    // fetched.
    steps.push_back(BatteryStep(QString::fromUtf8("电量低！"), nullptr));
    steps.push_back(Step([this] {
        const std::shared_ptr<ZAVFirmPackListRefresher4> refresher = upgrade_mgr_->OneClickRefresher();
        if (!refresher) {
            // Without the set's refresher there is no device list to take the packs from.
            FailOneKeyFirmware(QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1}});
            return;
        }
        refresher->GetLatestFirmwareData(RunWatch().Guard([this](bool got, const QJsonObject &answer) {
            if (!got) {
                FailOneKeyFirmware(answer);
                return;
            }
            StepDone();
        }));
    }));
    StartOneKeyRun(std::move(steps));
}

// Runs a one-key upgrade over named versions, two or three of them. The count is checked inside
// the first step and not before the run, so a wrong count still ends as a run and reaches the
// front end as a failure.
void ZAVFirmUpgrader2::UpgradeOneKeyFiles(const QStringList &versions, ReplyCallback callback)
{
    if (callback)
        callback(QJsonObject{{"ERROR", "success"}});
    ZAV_LOG(Info) << "UpgradeOneKeyFiles " << versions.join(',');
    std::vector<ZAVSteps::Step> steps;
    steps.push_back(Step([this, versions] {
        if (versions.size() != 2 && versions.size() != 3) {
            EndRun(false, QStringLiteral("no property bin file!!!"), QString::fromUtf8("没有合适的一键升级固件！"));
            return;
        }
        // Two versions select set kind 1 and three select kind 3. The kind is set before the
        // download; being nonzero, it is also what makes a refresher count as a set in the log and
        // list code.
        if (const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->OneClickRefresher())
            refresher->SetSetKindValue(versions.size() == 2 ? 1 : 3);
        StepDone();
    }));
    steps.push_back(BatteryStep(QString::fromUtf8("电量低！"), nullptr));
    steps.push_back(Step([this, versions] {
        const std::shared_ptr<ZAVFirmServiceAgent3> agent = upgrade_mgr_->OneClickAgent();
        if (!agent) {
            FailOneKeyFirmware(QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 1}});
            return;
        }
        agent->GetFirmwareData(versions, RunWatch().Guard([this](bool got, const QJsonObject &answer) {
            if (!got) {
                FailOneKeyFirmware(answer);
                return;
            }
            StepDone();
        }));
    }));
    StartOneKeyRun(std::move(steps));
}

// Common end for each way the set's firmware can fail to arrive; the answer's error fields are
// copied before the run is ended.
void ZAVFirmUpgrader2::FailOneKeyFirmware(const QJsonObject &answer)
{
    CopyErrorInfo(answer, 2);
    EndRun(false, QStringLiteral("GetFirmwareData failed"), QString::fromUtf8("获取固件失败！"));
}

void ZAVFirmUpgrader2::OnOneKeyFirmware()
{
    GenerateOneKeyFirmList();
    if (upgrade_files_.size() <= 1) {
        EndRun(true, QStringLiteral("no firm need upgrade!!!"), QString::fromUtf8("无需升级！"));
        return;
    }
    // A set has no single version here, so the progress and finish events of this run carry an
    // empty one.
    target_version_.clear();
    StepDone();
}

// Passes the device's request on to the front end unless one was answered within the hold time or
// an upgrade is under way. Nothing starts here; the front end's answer comes back through
// DoConsisUpgrade.
void ZAVFirmUpgrader2::OnPushConsistenryUpgradeReq(uint8_t kind, uint32_t seq, MODULE_ID, MODULE_ID)
{
    if (consis_request_pending_ || ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).IsUpgrading())
        return;
    // Only the low 16 bits are kept, so 0x12345 is stored as 0x2345; the later acknowledgement
    // returns this number to the device.
    consis_request_seq_ = static_cast<uint16_t>(seq & 0xFFFF);
    upgrade_mgr_->PushData(
        QJsonObject{{"EVENT", "upgrade_package_consistency"}, {"TYPE", kind}, {"MESSAGE", "Upgrade Request"}});
}

// Carries the front end's answer to the device. Each code is acknowledged, but only code 2 goes on
// to start an upgrade, to the newest version the agent knows.
void ZAVFirmUpgrader2::DoConsisUpgrade(int code, ReplyCallback callback)
{
    pack_version_.clear();
    upgrade_type_ = 3;
    // Further requests from the device are ignored until the timer below clears this flag,
    // whatever the answer was.
    consis_request_pending_ = true;
    if (callback)
        callback(QJsonObject{{"ERROR", "success"}});
    target_version_.clear();
    tagCONSISTENCY_UPGRADE_RESULT result;
    result.byte0 = 0;
    result.result = static_cast<uint8_t>(code);
    general_cmd_set_->AckConsistenryUpgradeReq(consis_request_seq_, result);
    consis_timer_.Start(kConsisHoldMs, [this] { consis_request_pending_ = false; });
    if (code != 2)
        return;
    const std::shared_ptr<ZAVFirmwareServiceAgent> agent = upgrade_mgr_->CurrentAgent();
    const QString latest = agent ? agent->GetLatestVersion() : QString();
    // Without a known version no run begins, and the acknowledgement already sent is all the
    // device gets.
    if (latest.isEmpty()) {
        ZAV_LOG(Debug) << "Get Latest Pack Version Failed";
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
    const QString lower = language.toLower();
    // Unlisted languages go to the agent exactly as given. The comparison ignores case, so "EN"
    // becomes "en", while "FR" stays "FR".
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
    // Read once at the request, so the reply has the form that applied when it was asked for, even
    // if the setting changes meanwhile.
    const bool packageStatus = PackageStatus();
    auto answer = [callback, packageStatus](bool ok, const QJsonObject &note) {
        QJsonObject reply;
        if (packageStatus) {
            // Here the note is nested under VALUE; in the other form its fields stand at the top
            // level and an ERROR field of its own is overwritten.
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
    // Bound to the object's life and not to a run, since notes can be asked for while no run
    // exists.
    agent->GetReleaseNote(type, version, mapped, m_life.Watch().Guard(answer));
}

// --- status pushes and the watch after the reboot ------------------------------------------------

void ZAVFirmUpgrader2::PushUpgradeProgress()
{
    // The stage is renewed with each progress event. OnPushUpgradeStatus relies on this: an
    // unchanged value is shown again only while the record does not say upgrading.
    RunStage(ZAVDeviceWork::Stage::Running);
    const int progress = upgrade_progress_;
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

// Hands a module's error to the front end in one of two ways: stored in the error record for the
// finish event, or pushed at once as an event of its own. In the first case it has to run before
// EndRun.
void ZAVFirmUpgrader2::NoteModuleError(uint8_t module, const QString &errorText)
{
    if (PackageStatus()) {
        SetErrorInfo(4, 5, 7);
        // The byte holds a five-bit number and a three-bit index above it: 0x23 splits into 3 and
        // 1 and is written "0301". The other form sends the whole byte, 35.
        error_info_[QStringLiteral("target")] = Hex2(module & 0x1F) + Hex2(module >> 5);
        error_info_[QStringLiteral("firm_error_code")] = errorText;
        return;
    }
    upgrade_mgr_->PushData(QJsonObject{
        {"EVENT", "upgrade_package_error_notification"}, {"TARGET", int(module)}, {"USER_ERROR_CODE", errorText}});
}

// Reads a status push and moves the run by it: status 4 decides the run, 5 follows the no-fly-zone
// copy, and 3, 7 and 8 report progress. Bytes 0 to 3 name sender and receiver, the record starts
// at byte 5 with status, type or progress, and a count or result, and entries of eight bytes
// follow from byte 8.
void ZAVFirmUpgrader2::OnPushUpgradeStatus(const std::vector<char> &push)
{
    const ZAVDeviceWork work(upgrade_mgr_->DeviceAttribute());
    if (work.ModuleOwnsPushes())
        return;
    const auto at = [&push](size_t i) { return static_cast<uint8_t>(push[i]); };
    // The eight fixed bytes must be there before anything is read, because the accessor above does
    // no range check.
    if (push.size() < 5 + 3) {
        ZAV_LOG(Warning) << "short upgrade status push ignored, bytes: " << int(push.size());
        return;
    }
    const QString from = QStringLiteral("0x%1%2").arg(Hex2(at(0)), Hex2(at(1)));
    const QString to = QStringLiteral("0x%1%2").arg(Hex2(at(2)), Hex2(at(3)));
    const size_t rec = 5;
    const uint8_t status = at(rec);
    if (!RunActive()) {
        // The run's outcome is already decided; a push that comes after it decides nothing more.
        ZAV_LOG(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  status: %3 (no run)")
                              .arg(from, to)
                              .arg(status);
        return;
    }
    // Despite its name this is a number of bytes. A push of 25 bytes leaves 17, which is two whole
    // entries and one unused byte.
    const size_t entries = push.size() - rec - 3;
    const auto entryByte = [&](size_t e, size_t b) { return at(rec + 3 + e * 8 + b); };

    if (status == 4) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("升级进度推送完成");
        // The device is told to stop pushing before the outcome is decided, for a success and a
        // failure alike.
        general_cmd_set_->DoSendUpgradeCtrlCmd(4, Callbacks<int>());
        ZAV_LOG(Debug) << "send DoSendUpgradeCtrlCmd  UCT_StopPush";
        ZAV_LOG(Info) << "send stop";
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("PC(1001)发送命令(0x41)到模块(%1)").arg(ReceiverText());
        const uint8_t type = at(rec + 1);
        ZAV_LOG(Info) << "receive upgrade finish";
        ZAV_LOG(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Finish, type: %3")
                              .arg(from, to)
                              .arg(type);
        // These three types count as success; any other type is a failure, and its entries are
        // searched for the module to blame.
        if (type == 1 || type == 24 || type == 25) {
            EndRun(true, QString(), QString());
            return;
        }
        // Entries announced beyond the bytes that came are not read.
        const size_t count = std::min<size_t>(at(rec + 2), entries / 8);
        uint8_t module = 0, code = 0;
        QString errorText;
        const auto moduleLine = [&](uint8_t m, uint8_t c) {
            ZAV_LOG(Error) << QStringLiteral("Upgrade Module: %1 0%2  error,Error Code: %3, Reason:  %4")
                                  .arg(Dec2(m & 0x1F), Dec2(m >> 5), Hex2(c), GetUpgradeErrorDescription(type, c));
        };
        if (ProductIn("upgrade2_module_list_products", ProductName())) {
            ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("升級完成返回信息中的模块數量是：%1").arg(count);
            // The last failing entry is reported; without one, the last entry and no error text.
            for (size_t e = 0; e < count; ++e) {
                const uint8_t m = entryByte(e, 0);
                const uint8_t c = entryByte(e, 6);
                // Only code 3 and codes from 51 up mark a failed module. The loop runs on after a
                // hit, so a later failing entry replaces an earlier one.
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
            // Other products are judged by their first entry alone, whatever its code.
            module = entryByte(0, 0);
            code = entryByte(0, 6);
            errorText = ErrorText(type, module, code);
            moduleLine(module, code);
        }
        // With no entry in the push, module and code remain 0 and the error text stays empty; the
        // run still ends as failed.
        NoteModuleError(module, errorText);
        const QString operatorMessage =
            QString::fromUtf8("升级模块: %1%2 出现错误,错误码: %3, 错误原因为: %4, 设备返回的错误码，请找相关固件同事查看")
                .arg(Dec2(module & 0x1F), Dec2(module >> 5), Hex2(code), GetUpgradeErrorDescription(type, code));
        EndRun(false, QStringLiteral("push upgrade failed status, Error Code: ") + errorText, operatorMessage);
        return;
    }

    if (status == 5 && nfz_upgrade_) {
        // Read as a signed byte, so a value from 128 up turns negative and is dropped as no
        // advance. A repeated value is dropped too, and does not renew the wait below.
        const int8_t p = static_cast<int8_t>(at(rec + 1));
        // The copy's progress never goes back.
        if (p <= upgrade_progress_)
            return;
        // A copy that goes silent still ends the run.
        StartWait(QStringLiteral("wait_push"), kStageWaitMs);
        upgrade_progress_ = p;
        PushUpgradeProgress();
        // Since progress must rise to get here, 100 is handled once per run. The third record byte
        // is then the copy's result, not a count of entries, and 0 means success.
        if (upgrade_progress_ == 100) {
            general_cmd_set_->DoSendUpgradeCtrlCmd(4, Callbacks<int>());
            const uint8_t result = at(rec + 2);
            if (result == 0) {
                EndRun(true, QString(), QString());
                // Asked only after the run has been ended, and only when the copy succeeded.
                upgrade_mgr_->CheckNfzAgain();
            } else {
                // The failing module is read only if a whole entry came; otherwise 0 stands for
                // both values.
                const uint8_t module = entries >= 8 ? entryByte(0, 0) : 0;
                const uint8_t code = entries >= 8 ? entryByte(0, 6) : 0;
                const QString errorText = ErrorText(result, module, code);
                NoteModuleError(module, errorText);
                const QString message = QStringLiteral("push nfz copying failed status, error code: ") + errorText;
                EndRun(false, message, message);
            }
        }
        ZAV_LOG(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Copy, progress: %3")
                              .arg(from, to)
                              .arg(int(p));
        return;
    }

    if (status == 3 || status == 7 || status == 8) {
        // Once seen, the trigger type goes out with the later progress events of the run, until
        // EndUpgrade sets it back to 0.
        if (status == 7)
            upgrade_trigger_type_ = 1;
        // The first progress push fulfils the wait for pushes. A wait under any other name is left
        // running.
        if (CurrentWaitName() == QLatin1String("wait_push"))
            StopWait(true);
        // Started once and not renewed by later pushes, so the limit covers the whole stretch from
        // the first progress push to the run's end, not the gap between two pushes.
        if (!upgrade_check_timer_.IsActive()) {
            const QString product = ProductName();
            if (ProductIn("upgrade2_no_watch_products", product)) {
                // no watch for this product
            } else {
                if (ProductIn("upgrade2_long_watch_products", product)) {
                    upgrade_check_ms_ = kLongUpgradeCheckMs;
                    ZAV_LOG(Info) << "start upgrade block checking timer...";
                    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("开启升级推送校验定时器,定时20分钟...");
                } else {
                    ZAV_LOG(Info) << "start upgrade block checking timer...";
                    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("开启升级推送校验定时器,定时十分钟...");
                }
                const ZAVLifeWatch run = RunWatch();
                upgrade_check_timer_.Start(upgrade_check_ms_, run.Guard([this] { OnUpgradeCheckTimeout(); }));
            }
        }
        const int8_t p = static_cast<int8_t>(at(rec + 1));
        // Shown again only while the record does not say upgrading; never lower than before.
        if (p > upgrade_progress_ || (p == upgrade_progress_ && !work.IsUpgrading())) {
            // A push of 55 after 60 changes nothing, whether the 60 came from the device or from
            // the simulated progress.
            upgrade_progress_ = p;
            PushUpgradeProgress();
        }
        ZAV_LOG(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Upgrading, progress: %3, stage: %4")
                              .arg(from, to)
                              .arg(int(p))
                              .arg(status);
        // Here only the low five bits are the count, so 0x43 means three entries; the finish push
        // uses the whole byte. The bytes that really came limit it again.
        const size_t count = std::min<size_t>(at(rec + 2) & 0x1F, entries / 8);
        if (ProductIn("upgrade2_module_list_products", ProductName())) {
            for (size_t e = 0; e < count; ++e) {
                const uint8_t state = entryByte(e, 6);
                // Only entries in state 1 or 49 are logged as being upgraded; this branch and the
                // ones below write log lines and decide nothing.
                if (state == 1 || state == 49) {
                    const uint8_t m = entryByte(e, 0);
                    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("正在升级中，当前升级模块为： %1，升级进度为：%2，返回状态的模块数为：%3")
                                                          .arg(Dec2(m & 0x1F) + Dec2(m >> 5))
                                                          .arg(int(p))
                                                          .arg(count);
                }
            }
        } else if (count > 0 && entryByte(0, 0) != 0) {
            const uint8_t m = entryByte(0, 0);
            ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("正在升级中，当前升级模块为： %1%2，升级进度为：%3")
                                                  .arg(Dec2(m & 0x1F), Dec2(m >> 5))
                                                  .arg(int(p));
        } else {
            ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("升级准备中，进度为：%1").arg(int(p));
        }
        return;
    }
    ZAV_LOG(Debug) << QStringLiteral("receive upgrade push status from %1 to %2,  status: %3").arg(from, to).arg(status);
}

// Tells the front end about the reboot even when no run is active. Simulated progress needs an
// active run, and a second reboot push does not start it twice.
void ZAVFirmUpgrader2::OnPushUpgradeRebootStatus()
{
    if (ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).ModuleOwnsPushes())
        return;
    ZAV_LOG(Info) << "push_upgrade_device_reboot...";
    upgrade_mgr_->PushData(QJsonObject{{"EVENT", PackageStatus() ? "push_device_reboot" : "upgrade_package_reboot"}});
    if (simulation_enabled_ && RunActive() && !simulation_timer_.IsActive()) {
        ZAV_LOG(Info) << "start simulate progress!!!";
        const ZAVLifeWatch run = RunWatch();
        simulation_timer_.StartRepeating(simulation_tick_ms_, run.Guard([this] { OnSimulationProgressTimer(); }));
    }
}

// Adds one per tick while the device cannot report. It goes no higher than 95: at 94 a tick still
// moves it, and the tick after 95 stops the timer, so completion is left to the device's own
// pushes.
void ZAVFirmUpgrader2::OnSimulationProgressTimer()
{
    if (upgrade_progress_ < 95 && ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).IsUpgrading()) {
        ++upgrade_progress_;
        ZAV_LOG(Info) << "push simulate progress: " << int(upgrade_progress_);
        PushUpgradeProgress();
        return;
    }
    ZAV_LOG(Info) << "stop simulate progress!!!";
    simulation_timer_.Stop();
}

void ZAVFirmUpgrader2::OnUpgradeCheckTimeout()
{
    // This only adds a log line; the run is ended as timed out in either case.
    if (!ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).IsUpgrading())
        ZAV_LOG(Debug) << "upgrade time out check : not in upgrading";
    ZAV_LOG(Info) << "Timeout after device reboot";
    // Two fields are set and the rest of the record is left alone, so details noted earlier in the
    // run still reach the report.
    error_info_[QStringLiteral("error_type_code")] = 4;
    error_info_[QStringLiteral("error_sub_code")] = 12;
    EndRun(false, QStringLiteral("Timeout After Reboot"), QString::fromUtf8("客户端长时间未收到设备推送，设备重启后超时"));
}
