// The runs of the first-generation upgrader around the V1 dialogue of one module: a pack's whole
// device, one module by path, the module list, the module's own status pushes and the no-fly-zone
// database package.
#include "ZAVFirmUpgrader1.h"

#include "ZAVLocalImage.h"

#include "DeviceTypeName.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVAes.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVKeyStore.h"
#include "ZAVLocalImage.h"
#include "ZAVLogger.h"
#include "ZAVWebFileGetter.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

// The exact module that gets the special enter chain, and only on the products configured for it.
const MODULE_ID kFocusMotorModule(31, 5);
// A single-module run emits UpgradeOk only when it wrote this module; pack and no-fly-zone runs
// emit it on their success.
const MODULE_ID kUpgradeOkModule(3, 6);
// The fixed target of the no-fly-zone package. In error reports it appears as the target text
// 0905.
const MODULE_ID kNfzModule(9, 5);
constexpr uint8_t kStatusFinished = 4;     // UST_Finish
constexpr uint8_t kStopPush = 4;           // UCT_StopPush
// The status push as the command set hands it on: four endpoint bytes and one header byte, then
// the push; the last byte read is the device's error code.
constexpr size_t kStatusRecordMinSize = 15;

// The last download progress pushed for a no-fly-zone package, shared by every download of the
// process: a first report equal to it is not pushed again.
int g_lastNfzProgress = 0;

// Levels other than UiInfo and UiError are written as Debug.
void LogUpgrade(const QString &text, ZAVLogLevel level = ZAVLogLevel::Debug)
{
    if (level == ZAVLogLevel::UiInfo)
        ZAV_LOG_TO("ZAVFirmUpgrader1", "upgrade", UiInfo) << text.toStdString();
    else if (level == ZAVLogLevel::UiError)
        ZAV_LOG_TO("ZAVFirmUpgrader1", "upgrade", UiError) << text.toStdString();
    else
        ZAV_LOG_TO("ZAVFirmUpgrader1", "upgrade", Debug) << text.toStdString();
}

// Keeps the low byte and prints two lower-case digits: 5 gives 05, 31 gives 1f, and 0x105 gives 05
// again.
QString Hex2(uint32_t value)
{
    return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QChar('0'));
}

// Pads to two digits but does not cut: 7 gives 07, while 123 stays 123.
QString Dec2(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QChar('0'));
}

// "%1%2%3%4": the failed module's target text, then its step, type and sub-code in two digits.
QString InterruptCode(const QJsonObject &result)
{
    // A missing number reads as 0 and prints as 00. Target 0401 with step 1, type 4 and sub-code 2
    // gives 0401010402.
    return result.value(QStringLiteral("target")).toString() +
           Dec2(result.value(QStringLiteral("error_step_code")).toInt()) +
           Dec2(result.value(QStringLiteral("error_type_code")).toInt()) +
           Dec2(result.value(QStringLiteral("error_sub_code")).toInt());
}

QJsonObject Event(const char *name)
{
    QJsonObject event;
    event.insert(QStringLiteral("EVENT"), QString::fromLatin1(name));
    return event;
}

QString Banner(const char *title)
{
    return QString(31, '*') + QString::fromUtf8(title) + QString(38, '*');
}

QString Md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

// --- pack runs ----------------------------------------------------------------------------------

void ZAVFirmUpgrader1::UpgradeFirmPack(const QString &version, ResultCallback)
{
    LogUpgrade(Banner("向服务器获取固件大包"), ZAVLogLevel::UiInfo);
    StartPackRun(false, version);
}

void ZAVFirmUpgrader1::UpgradeAccessoriesFirmPack(const QString &version, ResultCallback)
{
    LogUpgrade(Banner("向服务器获取固件大包"), ZAVLogLevel::UiInfo);
    StartPackRun(true, version);
}

void ZAVFirmUpgrader1::StartPackRun(bool accessory, const QString &version)
{
    // A pack run is one job of two steps, the pack's delivery and its module list; its one end
    // tells the front end, with the delivery's reply when the pack never came.
    struct PackEnd
    {
        bool undelivered = false;
        QJsonObject reply;  // the delivery's failure
        QJsonObject result; // the list's
    };
    // Shared by the steps and the job's end, which run after this function has returned. The steps
    // write it and the end reads it.
    const auto end = std::make_shared<PackEnd>();
    pack_job_ = std::make_unique<ZAVJob>(this, [this, accessory, version, end](const ZAVJob::Result &result) {
        if (result.end == ZAVJob::End::OwnerGone)
            return;
        // The job's result says only that a step failed. This flag tells a pack that never arrived
        // from a list that failed while being written, since the two are reported differently.
        if (end->undelivered)
            PushPackFailure(accessory, version, end->reply);
        else
            FinishPackRun(accessory, version, result.Succeeded(), end->result);
    });

    std::vector<ZAVSteps::Step> steps(2);
    steps[0].begin = [this, accessory, version, end](ZAVSteps::Next next) {
        const std::shared_ptr<ZAVFirmwareServiceAgent> agent =
            accessory ? upgrade_mgr_->AccessoryAgent() : upgrade_mgr_->CurrentAgent();
        if (!agent) {
            // No agent can deliver the pack: the run fails as a failed download would.
            end->undelivered = true;
            // The same upper-case keys that PushPackFailure reads from a delivery's reply, so both
            // failures go through one path.
            end->reply.insert(QStringLiteral("ERROR_TYPE_CODE"), 4);
            end->reply.insert(QStringLiteral("ERROR_SUB_CODE"), 0);
            next(ZAVSteps::Answer::Fail());
            return;
        }
        // The step's answer holds the run's watch: nothing of this upgrader is touched here.
        agent->GetFirmwareData(version, [end, next](bool ok, const QJsonObject &reply) {
            if (!ok) {
                end->undelivered = true;
                end->reply = reply;
            }
            next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail());
        });
    };
    steps[1].begin = [this, accessory, version, end](ZAVSteps::Next next) {
        // The builders append to both containers, so leftovers from an earlier run would be
        // written or reported again.
        module_errors_.clear();
        upgrade_firm_list_.clear();
        if (accessory)
            SelectAccessoryListBuilder(version);
        else
            SelectListBuilder(version);
        RunStage(ZAVDeviceWork::Stage::Running);
        // Has to follow the list builder, since it works on upgrade_firm_list_. The result record
        // is stored before the step answers, because the job's end reads it.
        UpgradeModuleList(0, version, [end, next](bool done, const QJsonObject &result) {
            end->result = result;
            next(done ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail());
        });
    };
    ZAVSteps::RunJob(*pack_job_, std::move(steps), this);
}

void ZAVFirmUpgrader1::PushPackFailure(bool accessory, const QString &version, const QJsonObject &reply)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // The reply's upper-case keys are sent on under lower-case names. A key missing from the reply
    // gives an undefined value, and inserting that leaves the key out of the event.
    const QJsonValue type = reply.value(QStringLiteral("ERROR_TYPE_CODE"));
    const QJsonValue sub = reply.value(QStringLiteral("ERROR_SUB_CODE"));
    // Devices in firm-pack form get the details nested in VALUE with step 10 for the end of the
    // run; others get a flat upgrade_package_finish event.
    if (device->is_firm_pack) {
        QJsonObject value;
        value.insert(QStringLiteral("error_type_code"), type);
        value.insert(QStringLiteral("error_sub_code"), sub);
        value.insert(QStringLiteral("error_step_code"), 1);
        value.insert(QStringLiteral("step"), 10);
        value.insert(QStringLiteral("result"), QStringLiteral("failure"));
        value.insert(QStringLiteral("version"), version);
        QJsonObject event = Event("push_upgrade_firm_pack_status");
        event.insert(QStringLiteral("VALUE"), value);
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "push_upgrade_firm_pack_status:finish(step:10) to ui ,result: failure";
        // Inserting EVENT again replaces the name given above, while VALUE stays in the event. An
        // accessory run thus sends both forms in one message.
        if (accessory && device->is_accessory_upgrade) {
            event.insert(QStringLiteral("EVENT"), QStringLiteral("upgrade_package_finish"));
            event.insert(QStringLiteral("RESULT"), QStringLiteral("failure"));
            event.insert(QStringLiteral("PACKAGE_VERSION"), version);
            event.insert(QStringLiteral("error_type_code"), type);
            event.insert(QStringLiteral("error_sub_code"), sub);
            event.insert(QStringLiteral("error_step_code"), 1);
            // Cleared at the end of the run because PushListProgress also reads it to choose its
            // event form, and a later run must not be taken for an accessory one.
            device->is_accessory_upgrade = 0;
        }
        upgrade_mgr_->PushData(event);
        return;
    }
    QJsonObject event = Event("upgrade_package_finish");
    event.insert(QStringLiteral("RESULT"), QStringLiteral("failure"));
    event.insert(QStringLiteral("PACKAGE_VERSION"), version);
    event.insert(QStringLiteral("error_type_code"), type);
    event.insert(QStringLiteral("error_sub_code"), sub);
    event.insert(QStringLiteral("error_step_code"), 1);
    upgrade_mgr_->PushData(event);
}

void ZAVFirmUpgrader1::PushPackEnd(bool accessory, const QString &version, bool ok, const QJsonObject &base)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    const QString result = ok ? QStringLiteral("success") : QStringLiteral("failure");
    if (device->is_firm_pack) {
        // Starts from the caller's fields, which are the error record on failure and empty on
        // success. The keys inserted afterwards win over equal names in it.
        QJsonObject value = base;
        value.insert(QStringLiteral("step"), 10);
        value.insert(QStringLiteral("result"), result);
        value.insert(QStringLiteral("version"), version);
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info)
            << "push_upgrade_firm_pack_status:finish(step:10) to ui ,result: " << result.toStdString();
        QJsonObject event = Event("push_upgrade_firm_pack_status");
        event.insert(QStringLiteral("VALUE"), value);
        if (accessory && device->is_accessory_upgrade) {
            event.insert(QStringLiteral("EVENT"), QStringLiteral("upgrade_package_finish"));
            event.insert(QStringLiteral("RESULT"), result);
            event.insert(QStringLiteral("PACKAGE_VERSION"), version);
            device->is_accessory_upgrade = 0;
        }
        upgrade_mgr_->PushData(event);
        return;
    }
    // In the flat form the error fields stand at the top level of the event, beside the result.
    QJsonObject event = base;
    event.insert(QStringLiteral("EVENT"), QStringLiteral("upgrade_package_finish"));
    event.insert(QStringLiteral("RESULT"), result);
    event.insert(QStringLiteral("PACKAGE_VERSION"), version);
    upgrade_mgr_->PushData(event);
}

// Needs a non-empty module_errors_, since the first entry is dereferenced below; both callers test
// for that.
void ZAVFirmUpgrader1::PushModuleErrors()
{
    for (const auto &entry : module_errors_)
        ZAV_LOG_AS("ZAVFirmUpgrader1", Error) << entry.second.toStdString();
    QJsonObject interrupt = Event("upgrade_package_interrupt");
    // All texts are logged, but the front end receives just the first one in module order.
    interrupt.insert(QStringLiteral("ERROR_CODE"), module_errors_.begin()->second);
    upgrade_mgr_->PushData(interrupt);
}

void ZAVFirmUpgrader1::FinishPackRun(bool accessory, const QString &version, bool ok, const QJsonObject &result)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // Released before the events go out, so that a request made in answer to them does not find
    // the device work still held by this run.
    ReleaseRunWork();
    // Tested before ok: a module that was left out as not connected, or an image that failed its
    // check, makes the run a failure even if the list itself succeeded.
    if (!module_errors_.empty()) {
        PushModuleErrors();
        PushPackEnd(accessory, version, false, device->is_firm_pack ? QJsonObject() : error_info_);
        return;
    }
    if (ok) {
        emit upgrade_mgr_->owner_signals.UpgradeOk();
        PushPackEnd(accessory, version, true, QJsonObject());
        return;
    }
    // The front end is told twice about a failed list: first the interrupt with the composed code
    // of the failed module, then the end of the pack.
    QJsonObject interrupt = Event("upgrade_package_interrupt");
    interrupt.insert(QStringLiteral("ERROR_CODE"), InterruptCode(result));
    upgrade_mgr_->PushData(interrupt);
    PushPackEnd(accessory, version, false, error_info_);
}

void ZAVFirmUpgrader1::GetFirmPackReleaseNote(const int &type, const QString &version, const QString &language,
                                              ReplyCallback callback)
{
    // Codes without a mapping are passed on unchanged, such as fr. The comparison ignores case, so
    // ZH becomes zh_cn and ZH_TW becomes zh_tw.
    QString mapped = language;
    if (language.compare(QStringLiteral("zh"), Qt::CaseInsensitive) == 0)
        mapped = QStringLiteral("zh_cn");
    else if (language.compare(QStringLiteral("zh_tw"), Qt::CaseInsensitive) == 0)
        mapped = QStringLiteral("zh_tw");
    else if (language.compare(QStringLiteral("jp"), Qt::CaseInsensitive) == 0)
        mapped = QStringLiteral("ja");
    else if (language.compare(QStringLiteral("en"), Qt::CaseInsensitive) == 0)
        mapped = QStringLiteral("en");
    const std::shared_ptr<ZAVFirmwareServiceAgent> agent = upgrade_mgr_->CurrentAgent();
    // Gives success and failure the same shape. In firm-pack form the data is nested under VALUE,
    // otherwise its fields are at the top level; ERROR is inserted last and replaces a field of
    // that name.
    const auto answer = [this, callback](bool ok, const QJsonObject &data) {
        const QString error = ok ? QStringLiteral("success") : QStringLiteral("failure");
        QJsonObject reply;
        if (upgrade_mgr_->DeviceAttribute()->is_firm_pack) {
            reply.insert(QStringLiteral("VALUE"), data);
        } else {
            reply = data;
        }
        reply.insert(QStringLiteral("ERROR"), error);
        if (callback)
            callback(reply);
    };
    if (!agent) {
        QJsonObject error;
        error.insert(QStringLiteral("ERROR_MESSAGE"), QStringLiteral("no firmware service agent"));
        answer(false, error);
        return;
    }
    // Guarded by the upgrader's life watch because answer uses this, and the reply may arrive
    // after the upgrader is gone.
    agent->GetReleaseNote(type, version, mapped, m_life.Watch().Guard(answer));
}

// --- one module ---------------------------------------------------------------------------------

void ZAVFirmUpgrader1::UpgradeModule(const QJsonObject &request, ReplyCallback callback)
{
    const QString module = request.value(QStringLiteral("module")).toString();
    // A missing index counts as 0.
    const int index = request.value(QStringLiteral("index")).toInt(0);
    const QString path = request.value(QStringLiteral("firm_path")).toString();

    // The front end is the admitted local peer: it may name any regular file it can read, of a
    // size a module can take.
    const auto subCodeOf = [](ZAVLocalImage::Status status) {
        // Sub-code 1 means there is no regular file at the path; 2 covers the other refusals, such
        // as a size that does not fit.
        return status == ZAVLocalImage::Status::Missing || status == ZAVLocalImage::Status::NotRegular ? 1 : 2;
    };
    // Checked before the device work is claimed, so a bad path is refused without disturbing a run
    // in progress.
    const ZAVLocalImage::Status found = ZAVLocalImage::Check(path);
    if (found != ZAVLocalImage::Status::Ok) {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Error) << "module file refused: " << ZAVRegularFile::Text(found);
        RefuseModuleRequest(module, index, subCodeOf(found), callback);
        return;
    }
    // One module run at a time: a second request would take over the first one's callback
    // (or a pack's module), and the first would never be answered. Busy from here: the file is
    // read off the main thread first.
    if (HoldsRunWork() || IsRunning() || !ClaimRunWork(ZAVDeviceWork::Kind::ModuleUpgrade)) {
        // Sub-code 3 stands for busy. The claim is the last test in the condition, so it is
        // attempted only when the first two found nothing running, and nothing has to be released
        // here.
        RefuseModuleRequest(module, index, 3, callback);
        return;
    }
    ZAVLocalImage::Read(path, m_life.Watch(),
                        [this, request, module, index, callback, subCodeOf](ZAVLocalImage::Status status,
                                                                            const QByteArray &bytes) {
                            // The status is tested again because the file can change between the
                            // check and the read.
                            if (status != ZAVLocalImage::Status::Ok) {
                                // The claim was taken before the read began. Without this release,
                                // later module requests would be refused as busy.
                                ReleaseRunWork();
                                ZAV_LOG_AS("ZAVFirmUpgrader1", Error)
                                    << "module file refused: " << ZAVRegularFile::Text(status);
                                RefuseModuleRequest(module, index, subCodeOf(status), callback);
                                return;
                            }
                            StartModuleRequest(request, bytes, callback);
                        });
}

void ZAVFirmUpgrader1::RefuseModuleRequest(const QString &module, int index, int subCode, ReplyCallback callback)
{
    // A refusal has the form of a failed run's finish event, so the front end handles both alike.
    // The method leaves the run state alone and can be called while another run is active.
    QJsonObject event = Event("upgrade_step");
    event.insert(QStringLiteral("UPGRADE_STEP"), QStringLiteral("finish"));
    event.insert(QStringLiteral("UPGRADE_RESULT"), QStringLiteral("failure"));
    event.insert(QStringLiteral("DEVICE"), module);
    event.insert(QStringLiteral("DEVICE_INDEX"), index);
    event.insert(QStringLiteral("error_type_code"), 4);
    event.insert(QStringLiteral("error_sub_code"), subCode);
    event.insert(QStringLiteral("error_step_code"), 1);
    upgrade_mgr_->PushData(event);
    if (callback)
        callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}});
}

void ZAVFirmUpgrader1::StartModuleRequest(const QJsonObject &request, const QByteArray &image, ReplyCallback callback)
{
    const QString module = request.value(QStringLiteral("module")).toString();
    const int index = request.value(QStringLiteral("index")).toInt(0);
    tagUPGRADE_FIRM_ITEM item;
    item.name = module;
    item.data = image;
    item.firm_type = request.value(QStringLiteral("firm_type")).toInt(0);
    ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr_->Enumerator();
    // Without an enumerator the module text is read as a type number: 31 with index 5 gives the
    // module (31, 5), and text that is not a number gives type 0.
    item.module = enumerator ? enumerator->FindModuleId(module, index)
                             : MODULE_ID(static_cast<uint32_t>(module.toInt()), static_cast<uint32_t>(index));
    // Has to come after the data is set, since the header is parsed out of it.
    item.ParseImageHeader();

    // The progress callback uses this and can be called late, so it tests the watch before
    // touching the upgrader.
    const ZAVLifeWatch life = m_life.Watch();
    UpgradeModule(item, [this, life, item, module, index, callback](int code) {
        if (!life.IsAlive())
            return;
        QJsonObject event = Event("upgrade_step");
        // Captures event by reference, so fields added by the cases below before the call are part
        // of what is pushed.
        const auto step = [&](const char *name) {
            event.insert(QStringLiteral("UPGRADE_STEP"), QString::fromLatin1(name));
            event.insert(QStringLiteral("DEVICE"), module);
            event.insert(QStringLiteral("DEVICE_INDEX"), index);
            upgrade_mgr_->PushData(event);
        };
        // The progress callback carries stages and percentages in one integer. The values 1, 2,
        // 96, 98 and 99 name stages, two constants end the run, and other values are shares of the
        // transfer: 50 is pushed as data_transmission with PROGRESS 50.
        switch (code) {
        case 1: step("enter_loader"); return;
        case 2: step("prepare"); return;
        case 96: step("verify"); return;
        case 98: step("reboot"); return;
        case 99: step("version"); return;
        case kResultSuccess: {
            // Released before the event and the callback, so that a callback may start the next
            // module at once.
            ReleaseRunWork();
            if (item.module == kUpgradeOkModule)
                emit upgrade_mgr_->owner_signals.UpgradeOk();
            QJsonObject versions;
            versions.insert(QStringLiteral("LOADER"), new_loader_version_.text);
            versions.insert(QStringLiteral("FIRMWARE"), new_firmware_version_.text);
            event.insert(QStringLiteral("UPGRADE_RESULT"), QStringLiteral("success"));
            event.insert(QStringLiteral("NEW_VERSION"), versions);
            step("finish");
            if (callback)
                callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
            return;
        }
        case kResultFailure: {
            ReleaseRunWork();
            // Replaces the whole event with the error record, so the EVENT name has to be inserted
            // again. The step call below then adds the device fields.
            event = error_info_;
            event.insert(QStringLiteral("EVENT"), QStringLiteral("upgrade_step"));
            event.insert(QStringLiteral("UPGRADE_RESULT"), QStringLiteral("failure"));
            step("finish");
            if (callback)
                callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}});
            return;
        }
        default:
            // The run reports each share once, rising only.
            event.insert(QStringLiteral("PROGRESS"), code);
            step("data_transmission");
            return;
        }
    });
}

void ZAVFirmUpgrader1::UpgradeModule(const tagUPGRADE_FIRM_ITEM &item, ProgressCallback progress)
{
    ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "device type: " << item.module.type << ", device index: "
                                         << item.module.index << ", data size: " << item.data.size();
    LogUpgrade(QString::fromUtf8("当前升级模块:%10%2, 数据大小:%3")
                   .arg(item.module.type)
                   .arg(item.module.index)
                   .arg(item.data.size()));
    // Both the product and the exact module must match; other modules of such a product take the
    // plain path.
    const bool focusMotor = ProductIn("upgrade_focus_motor_products", ProductName()) && item.module == kFocusMotorModule;
    // Set before the run starts, because OnPushUpgradeStatus drops pushes whose sender is not the
    // receiver.
    SetReceiver(item.module);
    if (!focusMotor) {
        RunModule(item, std::move(progress), [](bool) {});
        return;
    }
    // The focus motor may take 0x07 through a sibling that runs a loader.
    static const uint32_t kCandidates[] = {5, 6, 4, 7};
    ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr_->Enumerator();
    if (enumerator) {
        bool found = false;
        // The enumerator's order decides, not the order of kCandidates. If it lists (31,4) before
        // (31,6) and both report a loader version, (31,4) becomes the receiver. Without a match
        // the receiver stays the item's own module.
        for (const tagMODULE_INFO &m : enumerator->Modules()) {
            for (uint32_t index : kCandidates) {
                if (m.module == MODULE_ID(31, index) && m.loaderVersion.packed != 0) {
                    SetReceiver(m.module);
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
    }
    // The item still names the focus motor itself; only the receiver may have moved to a sibling.
    RunModule(item, std::move(progress), FocusMotorEnterChain());
}

void ZAVFirmUpgrader1::UpgradeModuleList(int index, const QString &version, ListDoneCallback done)
{
    // Nothing to write counts as success, so a pack whose modules are already at their versions
    // ends well.
    if (upgrade_firm_list_.empty()) {
        if (done)
            done(true, QJsonObject());
        return;
    }
    if (index < 0 || static_cast<size_t>(index) >= upgrade_firm_list_.size()) {
        // Callers pass an index inside the list; a stray one ends the run rather than reading
        // past it.
        if (done)
            done(false, error_info_);
        return;
    }
    // The list is one job: its end answers done once; its progress, overall across the list,
    // rises only.
    list_result_ = QJsonObject();
    // Replacing the job drops the previous one. Callbacks still on their way from that list are
    // held back by its watch.
    list_job_ = std::make_unique<ZAVJob>(
        this,
        [this, done](const ZAVJob::Result &result) {
            // A list dropped for the next one, or the upgrader going, answers nobody.
            if (result.end == ZAVJob::End::OwnerGone || !done)
                return;
            // The failure record was filled by ListModule before it failed the job. A success
            // passes an empty object.
            done(result.Succeeded(), result.Succeeded() ? QJsonObject() : list_result_);
        },
        [this, version](int percent) {
            // The list's success is told by its end, not by a progress of 100.
            if (percent < 100)
                PushListProgress(version, percent);
        });
    // The modules run strictly one after another, beginning at the given index; the end of one
    // starts the next.
    ListModule(index);
}

void ZAVFirmUpgrader1::ListModule(int index)
{
    // Copied, so the callback still has the module's address for the failure record whatever
    // happens to the list meanwhile.
    const tagUPGRADE_FIRM_ITEM element = upgrade_firm_list_[static_cast<size_t>(index)];
    const int count = static_cast<int>(upgrade_firm_list_.size());
    // Guarded by the watch of the list's job, so a report that arrives after the list was replaced
    // cannot advance or fail the new one.
    UpgradeModule(element, list_job_->Watch().Guard([this, index, count, element](int code) {
        if (code == kResultSuccess) {
            // The next module starts from inside the success callback of the previous one. The job
            // succeeds only after the last entry, and the first failure stops the list.
            if (index + 1 != count)
                ListModule(index + 1);
            else
                list_job_->Succeed();
            return;
        }
        if (code == kResultFailure) {
            // Filled before Fail, because the job's end hands list_result_ to the caller. The
            // target text, such as 0401 for the module (4, 1), is what InterruptCode puts in front
            // of the error numbers.
            list_result_ = error_info_;
            list_result_.insert(QStringLiteral("target"), Hex2(element.module.type) + Hex2(element.module.index));
            list_job_->Fail(code);
            return;
        }
        // Each module has an equal share of the whole regardless of its size. With 4 modules, code
        // 50 on index 2 gives (50 + 200) / 4 = 62. The stage codes count as percentages here, so
        // 99 on the last of 3 modules gives 299 / 3 = 99.
        list_job_->Progress(static_cast<int>(static_cast<unsigned>(code + 100 * index) / static_cast<unsigned>(count)));
    }));
}

void ZAVFirmUpgrader1::PushListProgress(const QString &version, int percent)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // An accessory run uses the flat event even on a device in firm-pack form, matching the finish
    // event it will get. Step 2 in the other form means writing in progress, as against step 10
    // for the end.
    if (!device->is_firm_pack || device->is_accessory_upgrade) {
        QJsonObject event = Event("upgrade_package_progress");
        event.insert(QStringLiteral("PACKAGE_VERSION"), version);
        event.insert(QStringLiteral("PROGRESS"), percent);
        upgrade_mgr_->PushData(event);
        return;
    }
    QJsonObject value;
    value.insert(QStringLiteral("step"), 2);
    value.insert(QStringLiteral("version"), version);
    value.insert(QStringLiteral("progress"), percent);
    QJsonObject event = Event("push_upgrade_firm_pack_status");
    event.insert(QStringLiteral("VALUE"), value);
    upgrade_mgr_->PushData(event);
}

// --- the module's own pushes --------------------------------------------------------------------

void ZAVFirmUpgrader1::OnPushUpgradeStatus(const std::vector<char> &status)
{
    // A push after the run's end (or before any) belongs to no run.
    if (!ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).IsModuleUpgrading() || !IsRunning())
        return;
    // The highest byte read below is number 14, so a record of 15 bytes is the shortest that can
    // be read without running past its end.
    if (status.size() < kStatusRecordMinSize) {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Warning) << "short upgrade status push ignored, " << status.size() << " bytes";
        return;
    }
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(status[i]); };
    const MODULE_ID sender(byte(0), byte(1));
    // Also keeps out a late push from another module, such as the one written before this one in a
    // list.
    if (sender != Receiver()) {
        LogUpgrade(QStringLiteral("push sender %1 %2 is not the receiver %3 %4")
                       .arg(sender.type)
                       .arg(sender.index)
                       .arg(Receiver().type)
                       .arg(Receiver().index));
        return;
    }
    const QString from = QStringLiteral("0x") + Hex2(byte(0)) + Hex2(byte(1));
    const QString to = QStringLiteral("0x") + Hex2(byte(2)) + Hex2(byte(3));
    // Byte 5 is the status. Bytes 0 to 3 are sender and target as type and index pairs.
    if (byte(5) != kStatusFinished) {
        // The module is still at work: the wait starts again, so that a module that falls silent
        // after a push still ends the run.
        StartWait(QStringLiteral("wait_push"), kStageWaitMs);
        ZAV_LOG_AS("ZAVFirmUpgrader1", Debug)
            << QStringLiteral("receive upgrade push status from %1 to %2,  status: %3").arg(from, to).arg(byte(5)).toStdString();
        LogUpgrade(QString::fromUtf8("收到来自 %1 到 %2 的升级推送,  状态为: %3").arg(from, to).arg(byte(5)));
        return;
    }
    // Sent for a good and a bad result alike, before the result is looked at.
    general_cmd_set_->DoSendUpgradeCtrlCmd(kStopPush, Callbacks<int>());
    ZAV_LOG_AS("ZAVFirmUpgrader1", Debug) << "send DoSendUpgradeCtrlCmd  UCT_StopPush";
    LogUpgrade(QString::fromUtf8("已收到升级完成推送，发送停止推送命令到设备"));
    // A result of 1 does not end the run yet: it goes on to the version stage. Other values fail
    // it here.
    if (byte(6) == 1) {
        JumpToVersion();
    } else {
        // Result, packed module address and device error, two hex digits each: result 2, address
        // 0x24 and error 0x0b give 0x02240b.
        const QString code = QStringLiteral("0x") + Hex2(byte(6)) + Hex2(byte(8)) + Hex2(byte(14));
        // Byte 8 packs the module address, type in the low five bits and index in the high three.
        // 0x24 is therefore type 4, index 1, and is shown as 0401.
        const QString text =
            QString::fromUtf8("升级模块%1%2 出现错误，错误码:%3 , 设备返回的错误码，请找相关固件同事查看原因")
                .arg(Dec2(byte(8) & 0x1F), Dec2(byte(8) >> 5), Hex2(byte(14)));
        FailRun(QStringLiteral("push upgrade failed status, Error Code: ") + code, text);
    }
    ZAV_LOG_AS("ZAVFirmUpgrader1", Debug)
        << QStringLiteral("receive upgrade push status from %1 to %2,  UST_Finish, type: %3").arg(from, to).arg(byte(6)).toStdString();
    LogUpgrade(QString::fromUtf8("收到来自 %1 到 %2 的升级推送,  状态为完成, 类型为: %3").arg(from, to).arg(byte(6)));
}

void ZAVFirmUpgrader1::OnPushUpgradeRebootStatus(const RebootNotification2 &)
{
    if (!ZAVDeviceWork(upgrade_mgr_->DeviceAttribute()).IsModuleUpgrading() || !IsRunning())
        return;
    // As after a status push: the wait starts again rather than ending, so a module that never
    // reports after its reboot still ends the run.
    StartWait(QStringLiteral("wait_push"), kStageWaitMs);
    ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "push_upgrade_device_reboot...";
    // Tells the front end about the reboot but ends nothing; the result still comes from the run
    // itself.
    upgrade_mgr_->PushData(Event("upgrade_package_reboot"));
}

// --- the no-fly-zone database package ------------------------------------------------------------

bool ZAVFirmUpgrader1::DecipherNfzPackage(const QByteArray &package, const QByteArray &key, QByteArray &plain)
{
    // Cleared first, so the output is empty whenever the method returns false.
    plain.clear();
    // The cipher works on blocks of 16 bytes, so a package of another length cannot be whole.
    if (key.isEmpty() || package.isEmpty() || package.size() % 16 != 0)
        return false;
    // The key is brought to 32 bytes: a longer one is cut and a shorter one filled with
    // underscores, so a key of 20 bytes is followed by 12 of them.
    QByteArray k(32, '_');
    std::copy(key.constBegin(), key.constBegin() + std::min(32, key.size()), k.begin());
    const QByteArray clear = AesDecryptWithByteKey(package, k);
    if (clear.size() != package.size())
        return false;
    // The last byte gives the length of the padding, 1 to 16, and each padding byte must repeat
    // that value. With 32 bytes ending in five bytes of value 5, 27 bytes of content remain.
    const int pad = static_cast<uint8_t>(clear.at(clear.size() - 1));
    if (pad < 1 || pad > 16)
        return false;
    for (int i = clear.size() - pad; i < clear.size(); ++i) {
        if (static_cast<uint8_t>(clear.at(i)) != pad)
            return false;
    }
    // If the padding fills a whole block, a 16-byte package yields empty content and still counts
    // as deciphered.
    plain = clear.left(clear.size() - pad);
    return true;
}

void ZAVFirmUpgrader1::UpgradeNfzPack(const QString &version, ReplyCallback)
{
    LogUpgrade(Banner("向服务器获取限飞数据库小包"), ZAVLogLevel::UiInfo);
    const QString url = upgrade_mgr_->nfz_record.value(QStringLiteral("url")).toString();
    // The address may carry a signed query.
    const QString logged = ZAVWebFileGetter::LoggableUrl(QUrl(url));
    LogUpgrade(QStringLiteral("strUrl=%1").arg(logged));
    ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "strUrl=" << logged.toStdString();

    // A no-fly-zone run is one job of two steps, the package's download and its writing into the
    // database module; its one end tells the front end.
    struct NfzEnd
    {
        bool undelivered = false;
        QJsonObject error;  // the download's failure
        QByteArray package; // the download
        QJsonObject result; // the writing's failure record
    };
    // Carries the package from the download step to the writing step, and the failure details to
    // the job's end.
    const auto end = std::make_shared<NfzEnd>();
    nfz_job_ = std::make_unique<ZAVJob>(this, [this, version, end](const ZAVJob::Result &result) {
        if (result.end == ZAVJob::End::OwnerGone)
            return;
        if (end->undelivered)
            PushNfzUndelivered(version, end->error);
        else
            OnNfzDone(version, result.Succeeded(), end->result);
    });
    std::vector<ZAVSteps::Step> steps(2);
    steps[0].begin = [this, url, version, end](ZAVSteps::Next next) {
        // Kept as a member because the download reports many times while the step may answer just
        // once. It has to be in place before the download starts, as OnNfzDownload calls it on the
        // final report.
        nfz_delivered_ = [end, next](bool ok, const QByteArray &data, const QJsonObject &error) {
            if (ok) {
                end->package = data;
            } else {
                end->undelivered = true;
                end->error = error;
            }
            next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail());
        };
        ZAVGeofenceServerApi *api = upgrade_mgr_->GeofenceApi();
        if (!api) {
            QJsonObject error;
            error.insert(QStringLiteral("ERROR_TYPE_CODE"), 4);
            error.insert(QStringLiteral("ERROR_SUB_CODE"), 0);
            // Not done together with progress -1 is how a failed download is reported, so a
            // missing server interface ends the step along the same path.
            OnNfzDownload(url, version, false, -1, QByteArray(), error);
            return;
        }
        // Guarded by the job's watch, so reports of a download whose run was replaced do not reach
        // the new run.
        api->DownloadNfzPack(url, nfz_job_->Watch().Guard([this, url, version](bool done, int progress,
                                                                                const QByteArray &data,
                                                                                const QJsonObject &error) {
            OnNfzDownload(url, version, done, progress, data, error);
        }));
    };
    // Begins only after the download step answered Ok, so end->package is filled by then.
    steps[1].begin = [this, url, version, end](ZAVSteps::Next next) {
        WriteNfzPackage(url, version, end->package, [end, next](bool ok, const QJsonObject &result) {
            end->result = result;
            next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail());
        });
    };
    ZAVSteps::RunJob(*nfz_job_, std::move(steps), this);
}

void ZAVFirmUpgrader1::OnNfzDownload(const QString &, const QString &version, bool done, int progress,
                                     const QByteArray &data, const QJsonObject &error)
{
    // Three kinds of report arrive here: done is the finished package, not done with -1 is a
    // failure, and other values are plain progress.
    if (!done && progress != -1) {
        // Reports of 10, 10 and 11 lead to two events, not three.
        if (progress == g_lastNfzProgress)
            return;
        g_lastNfzProgress = progress;
        QJsonObject event = Event("download_package_progress");
        event.insert(QStringLiteral("PACKAGE_VERSION"), version);
        event.insert(QStringLiteral("PROGRESS"), progress);
        upgrade_mgr_->PushData(event);
        return;
    }
    // The package or the failure: the run's download step hears it, once.
    const auto delivered = std::move(nfz_delivered_);
    // A moved-from function is in an unspecified state, so it is emptied explicitly. Doing so
    // before the call means that a second final report, even one made from inside the call, finds
    // nothing to answer.
    nfz_delivered_ = nullptr;
    if (delivered)
        delivered(done, data, error);
}

void ZAVFirmUpgrader1::PushNfzUndelivered(const QString &version, const QJsonObject &error)
{
    // Unlike a pack's failure, this one has the flat form on every device. The upper-case keys of
    // the download's error are renamed to lower case.
    QJsonObject event = Event("upgrade_package_finish");
    event.insert(QStringLiteral("RESULT"), QStringLiteral("failure"));
    event.insert(QStringLiteral("PACKAGE_VERSION"), version);
    event.insert(QStringLiteral("error_type_code"), error.value(QStringLiteral("ERROR_TYPE_CODE")));
    event.insert(QStringLiteral("error_sub_code"), error.value(QStringLiteral("ERROR_SUB_CODE")));
    event.insert(QStringLiteral("error_step_code"), 1);
    LogUpgrade(QString::fromUtf8("获取限飞数据失败！"), ZAVLogLevel::UiError);
    ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "GetNfzData failed";
    upgrade_mgr_->PushData(event);
}

void ZAVFirmUpgrader1::WriteNfzPackage(const QString &url, const QString &version, const QByteArray &data,
                                       ListDoneCallback done)
{
    // Starts from an empty list, so the database item added below is the run's only entry.
    module_errors_.clear();
    upgrade_firm_list_.clear();
    RunStage(ZAVDeviceWork::Stage::Running);
    // Without a slash lastIndexOf gives -1, and the whole address is taken as the name.
    const QString fileName = url.mid(url.lastIndexOf('/') + 1);
    LogUpgrade(QStringLiteral("nfz before decode md5: %1").arg(Md5Hex(data)));

    // The package is enciphered, not signed: a pad that is not whole means a wrong key or a
    // damaged package, and nothing of it may reach the module.
    QByteArray plain;
    const bool deciphered = DecipherNfzPackage(data, ZAVKeyStore::Key(QStringLiteral("nfz_package_key")), plain);
    tagUPGRADE_FIRM_ITEM item;
    item.data = plain;
    // When a header is found, item.data is reduced to the payload and md5 holds the header's
    // digest, which is what the comparison below depends on.
    item.ParseImageHeader();
    // With a module header, its digest must be the payload's own.
    const bool digestOk = !item.header_present ||
                          QCryptographicHash::hash(item.data, QCryptographicHash::Md5) == item.md5;
    if (!deciphered || !digestOk) {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Error)
            << (deciphered ? "nfz package digest does not match its header" : "nfz package does not decipher");
        LogUpgrade(QString::fromUtf8("限飞数据库解密失败"), ZAVLogLevel::UiError);
        // Sub-code 2 stands for a package that did not decipher, 3 for a digest that did not
        // match. The record is copied after this call, so it carries these codes.
        SetErrorInfo(4, deciphered ? 3 : 2, 1);
        QJsonObject result = error_info_;
        // No module was run, so ListModule did not add a target; it is set here to give
        // InterruptCode its leading part.
        result.insert(QStringLiteral("target"), Hex2(kNfzModule.type) + Hex2(kNfzModule.index));
        done(false, result);
        return;
    }
    LogUpgrade(QStringLiteral("nfz after decode md5: %1").arg(Md5Hex(plain)));
    // The query part is cut from the name: nfz.bin?a=1 becomes nfz.bin.
    const int query = fileName.indexOf('?');
    item.name = query < 0 ? fileName : fileName.left(query);
    item.module = kNfzModule;
    upgrade_firm_list_.push_back(item);
    // From here the package takes the same path as a pack, as a list of one module, with the same
    // progress events and failure record.
    UpgradeModuleList(0, version, std::move(done));
}

void ZAVFirmUpgrader1::OnNfzDone(const QString &version, bool ok, const QJsonObject &result)
{
    // As at the end of a pack run, the work is released before the first event is pushed.
    ReleaseRunWork();
    if (!module_errors_.empty()) {
        PushModuleErrors();
        QJsonObject event = error_info_;
        event.insert(QStringLiteral("EVENT"), QStringLiteral("upgrade_package_finish"));
        event.insert(QStringLiteral("RESULT"), QStringLiteral("failure"));
        event.insert(QStringLiteral("PACKAGE_VERSION"), version);
        upgrade_mgr_->PushData(event);
        return;
    }
    QJsonObject event;
    if (ok) {
        emit upgrade_mgr_->owner_signals.UpgradeOk();
        // Has the owner look at the no-fly-zone state again now that the new database is written;
        // a failed run leaves this out.
        upgrade_mgr_->CheckNfzAgain();
    } else {
        QJsonObject interrupt = Event("upgrade_package_interrupt");
        interrupt.insert(QStringLiteral("ERROR_CODE"), InterruptCode(result));
        upgrade_mgr_->PushData(interrupt);
        // The error record becomes the base of the finish event and the keys below are added to
        // it; on success the event has just those keys. The interrupt has already gone out by
        // then.
        event = error_info_;
    }
    event.insert(QStringLiteral("EVENT"), QStringLiteral("upgrade_package_finish"));
    event.insert(QStringLiteral("RESULT"), ok ? QStringLiteral("success") : QStringLiteral("failure"));
    event.insert(QStringLiteral("PACKAGE_VERSION"), version);
    upgrade_mgr_->PushData(event);
}
