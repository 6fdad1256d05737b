/*
 * Writes a firmware image or a no-fly-zone database into one module of the device. A request is
 * checked, claims the device's run work, and becomes a record that runs through a fixed chain of
 * steps: enter upgrade mode, status, prepare, data packets, verify, then a finish push or a reboot
 * where needed, and the version. Each step sends a command and answers the chain from its reply,
 * while named waits bound the stages. Progress and the result go through result_callback_ to a
 * handler that turns codes into events and releases the claim.
 */
#include "ZAVModuleUpgrader.h"

#include "IProductConfig.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVAes.h"
#include "ZAVCmdIo.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeofenceServerApi.h"
#include "OnAckT.h"
#include "ZAVKeyStore.h"
#include "ZAVLocalImage.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"
#include "ZAVUtils.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace {

// With this code a 0x09 refusal can name the last packet the module holds, and the transfer goes
// on from the one after it.
constexpr int kRetSequenceNotInCommand = 0xF0;
// Arrives as a failure code of the verify command, yet means that the module goes on by itself and
// will report through status pushes.
constexpr int kRetWaitForPush = 0xF7;
constexpr uint16_t kCmdDataTransmission = 0x09;

// The module whose version push tells the owner that the aircraft itself was upgraded.
const MODULE_ID kFlightController(3, 6);
// Modules of the product rules.
const MODULE_ID kSlowBootModule(24, 1);
// For this module the log line after an upgrade shows the loader version even when firm_type is 0.
const MODULE_ID kLoaderVersionModule(3, 5);
// Where the no-fly-zone database lives unless the product says otherwise.
const MODULE_ID kNfzDefaultModule(9, 5);
const MODULE_ID kNfzFirstModule(18, 1);
const MODULE_ID kNfzSecondModule(18, 4);

// The last download progress of any no-fly-zone package in this process: repeats are not sent.
int g_lastNfzProgress = -1;

void LogStep(const QString &text)
{
    ZAV_LOG_TO("ZAVModuleUpgrader", "upgrade", Debug) << text.toStdString();
}

void LogBanner(const char *title)
{
    ZAV_LOG_TO("ZAVModuleUpgrader", "upgrade", UiInfo)
        << (QString(31, '*') + QString::fromUtf8(title) + QString(38, '*')).toStdString();
}

void LogMain(const QString &text)
{
    ZAV_LOG_AS("ZAVModuleUpgrader", Info) << text.toStdString();
}

// The status-push handler's lines of the service log are details, not steps.
void LogPush(const QString &text)
{
    ZAV_LOG_AS("ZAVModuleUpgrader", Debug) << text.toStdString();
}

QString Hex2(int value)
{
    // Only the low byte is printed, in two lower-case digits: 7 gives "07" and 0xF0 gives "f0".
    return QStringLiteral("%1").arg(static_cast<uint32_t>(value) & 0xFF, 2, 16, QChar('0'));
}

// A limit in ms as seconds (or minutes, hours) the way the operator texts print it.
QString Scaled(uint32_t ms, double unit)
{
    // Six significant digits without trailing zeros: 1500 ms with unit 1000 prints "1.5", and
    // 10000 ms prints "10".
    return QString::number(static_cast<double>(ms) / unit, 'g', 6);
}

// Whether the product is one of the names of a setting ("|" between names).
bool ProductListed(const char *setting, const QString &product)
{
    return SplitNameList(QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(setting)))).contains(product);
}

// PKCS#7 padding checked in full: the data a whole number of blocks, the count 1 to 16, and every
// padding byte equal to it. Empty when the padding is not sound (a wrong key or a damaged file).
bool StripPkcs7(const QByteArray &padded, QByteArray &plain)
{
    // The output is written only on success. Thirty-two bytes ending in five bytes of value 5
    // leave 27 bytes; a single block of sixteen bytes of value 16 is sound as well and leaves an
    // empty result.
    if (padded.isEmpty() || padded.size() % 16 != 0)
        return false;
    const int count = static_cast<uint8_t>(padded.at(padded.size() - 1));
    if (count < 1 || count > 16)
        return false;
    for (int i = padded.size() - count; i < padded.size(); ++i) {
        if (static_cast<uint8_t>(padded.at(i)) != count)
            return false;
    }
    plain = padded.left(padded.size() - count);
    return true;
}

QString Md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The packet count at the start of a 0x09 answer, if it carries one.
bool ReadCount(const std::vector<char> &after, uint32_t &count)
{
    if (after.size() < 4)
        return false;
    count = 0;
    // The count is little-endian: the bytes 01 02 00 00 give 0x0201, which is 513. The inner cast
    // to uint8_t keeps a byte of 0x80 or more from being sign-extended into the higher bits.
    for (int i = 0; i < 4; ++i)
        count |= static_cast<uint32_t>(static_cast<uint8_t>(after[static_cast<size_t>(i)])) << (8 * i);
    return true;
}

// The time of each write of a step's command. Tries n make n + 1 writes, and the link resends
// and gives a request up at its first check after that time has passed (one check every
// ZAVCmdIo::kCheckIntervalMs): with this time all the writes and the give-up fit in the step's
// limit, so a silent module ends the run through the step's own time-out and its own error
// record, before the step's stage wait of the same limit runs over.
int TryMs(uint32_t limitMs, int tries)
{
    // With a limit of 10000 ms and 4 tries there are 5 writes, so each gets 2000 ms less one check
    // interval. The arithmetic is signed and 64 bits wide, so a small limit goes below zero
    // instead of wrapping, and the floor of 1 ms then applies.
    const int64_t writes = static_cast<int64_t>(tries) + 1;
    return static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(limitMs) / writes - ZAVCmdIo::kCheckIntervalMs));
}

void WriteU32(uint8_t *at, uint32_t v)
{
    // Lowest byte first, the same order in which ReadCount takes a count apart: 0x00012345 is
    // written as 45 23 01 00.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

// Until a run names its module, commands go to the device's own module. The push connection lasts
// as long as this object, not as long as one run, so OnPushUpgradeStatus has to sort out pushes
// that belong to no run.
ZAVModuleUpgrader::ZAVModuleUpgrader(IZAVUpgradeOwner *mgr)
    : ZAVFirmwareUpgrader(mgr), receiver_(mgr->DeviceAttribute()->module)
{
    QObject::connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushFirmwareUpgradeStatus, this,
                     [this](std::vector<char> status) { OnPushUpgradeStatus(status); });
}

ZAVModuleUpgrader::~ZAVModuleUpgrader() = default;

// True from the claim of the run work until its release. That is wider than the chain of steps: it
// also covers the time in which the image file is being read.
bool ZAVModuleUpgrader::RunActive() const
{
    return HoldsRunWork();
}

// The two receivers must change together: commands go to the one in the command set, while pushes
// are filtered and log lines written by receiver_.
void ZAVModuleUpgrader::SetReceiver(const MODULE_ID &receiver)
{
    receiver_ = receiver;
    general_cmd_set_->SetReceiver(receiver);
}

QString ZAVModuleUpgrader::ReceiverText() const
{
    return QStringLiteral("%1 0%2").arg(receiver_.type).arg(receiver_.index);
}

void ZAVModuleUpgrader::Report(int code)
{
    // The call goes through a copy, because the callback may start another run, which replaces
    // result_callback_ while the old function is still executing.
    const ModuleResultCallback callback = result_callback_;
    if (callback)
        callback(code);
}

// --- request entry ------------------------------------------------------------------------------

void ZAVModuleUpgrader::PushRefusal(const QString &module, int index, int subCode)
{
    // Built without error_info_, since a refused request has no run of its own and that record may
    // belong to the run in progress. Type 4 and step 1 are fixed; the sub code tells the reason.
    upgrade_mgr_->PushData(QJsonObject{{"EVENT", "upgrade_step"},
                                       {"UPGRADE_STEP", "finish"},
                                       {"UPGRADE_RESULT", "failure"},
                                       {"DEVICE", module},
                                       {"DEVICE_INDEX", index},
                                       {"error_type_code", 4},
                                       {"error_sub_code", subCode},
                                       {"error_step_code", 1}});
}

// Entry for a page's request. The tests go from cheap to costly: a run in progress, the file's
// state, the claim on the device, and then the reading of the file, which answers later. A refusal
// at any of these points sends both a finish event and a failure reply.
void ZAVModuleUpgrader::UpgradeModule(const QJsonObject &request, ReplyCallback callback)
{
    const QString module = request.value(QStringLiteral("module")).toString();
    const int index = request.value(QStringLiteral("index")).toInt(0);
    const QString path = request.value(QStringLiteral("firm_path")).toString();
    auto answer = [callback](const char *result) {
        if (callback)
            callback(QJsonObject{{"ERROR", QString::fromLatin1(result)}});
    };

    // A second request would take over the running run's record and callback, and the first
    // request would never be answered.
    if (RunActive()) {
        LogMain(QStringLiteral("module upgrade refused: another module upgrade is running"));
        PushRefusal(module, index, kSubBusy);
        answer("failure");
        return;
    }
    // Checked before the claim, so a path that cannot be used does not take the device from other
    // firmware work. Sub code 1 stands for a missing file, 2 for any other reason.
    const ZAVLocalImage::Status found = ZAVLocalImage::Check(path);
    if (found != ZAVLocalImage::Status::Ok) {
        LogMain(QStringLiteral("module upgrade: the file cannot be used: %1").arg(QLatin1String(ZAVRegularFile::Text(found))));
        PushRefusal(module, index, found == ZAVLocalImage::Status::Missing ? 1 : 2);
        answer("failure");
        return;
    }
    // The run counts from here: a second request while the file is read is refused as busy.
    if (!ClaimRunWork(ZAVDeviceWork::Kind::ModuleUpgrade)) {
        LogMain(QStringLiteral("module upgrade refused: the device is busy with other firmware work"));
        PushRefusal(module, index, kSubBusy);
        answer("failure");
        return;
    }
    // From here the claim is held, so each way out must release it: the failure branch below does
    // so itself, and a started run does so in OnModuleResult. The life watch goes along because
    // the read may finish after this object is gone.
    ZAVLocalImage::Read(path, m_life.Watch(),
                        [this, request, module, index, callback](ZAVLocalImage::Status status, const QByteArray &bytes) {
                            if (status != ZAVLocalImage::Status::Ok) {
                                // Released before the refusal goes out, so a listener that asks
                                // again at once is not turned away as busy.
                                ReleaseRunWork();
                                LogMain(QStringLiteral("module upgrade: the file cannot be used: %1")
                                            .arg(QLatin1String(ZAVRegularFile::Text(status))));
                                PushRefusal(module, index, status == ZAVLocalImage::Status::Missing ? 1 : 2);
                                if (callback)
                                    callback(QJsonObject{{"ERROR", "failure"}});
                                return;
                            }
                            StartModuleRequest(request, bytes, callback);
                        });
}

// Turns the request and the bytes read into a record and starts the run. The claim on the device
// is already held when this is called.
void ZAVModuleUpgrader::StartModuleRequest(const QJsonObject &request, const QByteArray &image, ReplyCallback callback)
{
    const QString module = request.value(QStringLiteral("module")).toString();
    const int index = request.value(QStringLiteral("index")).toInt(0);
    tagMODULE_UPGRADE_INFO record;
    record.name = module;
    record.data = image;
    record.firm_type = static_cast<uint32_t>(request.value(QStringLiteral("firm_type")).toInt(0));
    ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr_->Enumerator();
    if (enumerator) {
        record.module_id = enumerator->FindModuleId(module, index);
    } else {
        // Without an enumerator the module's text is read as its type number: "3" with index 6
        // gives module (3, 6). Text that is not a number gives type 0.
        bool number = false;
        const uint32_t type = module.toUInt(&number, 10);
        record.module_id = MODULE_ID(number ? type : 0, static_cast<uint32_t>(index));
    }
    // Comes after the module id is set, because one of the product rules looks at it. It also
    // strips the image header, so the sizes sent later are those of the payload.
    ApplyProductSettings(record);

    upgrade_start_ms_ = NowMs();
    // 0 marks an ordinary module upgrade. OnPushUpgradeStatus forwards the progress in status
    // pushes only for kind 1, the no-fly-zone package.
    upgrade_kind_ = 0;

    // Held by a shared pointer because a std::function may be copied. Every copy then works on the
    // same request, so clearing the image and the reply in one call holds for the others too.
    const auto request_kept = std::make_shared<ModuleRequest>(ModuleRequest{record, std::move(callback), module, index});
    UpgradeModule(record, [this, request_kept](int code) { OnModuleResult(code, *request_kept); });
}

// Translates the codes of a run into page events. 1, 2, 96, 98 and 99 are the steps passed on by
// Report, the two result codes end the request, and any other number is transfer progress. The
// transfer's share runs from 5 to 95 inside the image, so it does not collide with the step codes.
void ZAVModuleUpgrader::OnModuleResult(int code, ModuleRequest &request)
{
    auto event = [&request](QJsonObject fields) {
        fields.insert("EVENT", "upgrade_step");
        fields.insert("DEVICE", request.module);
        fields.insert("DEVICE_INDEX", request.index);
        return fields;
    };
    auto newVersion = [this]() {
        return QJsonObject{{"LOADER", module_.loader_version.text}, {"FIRMWARE", module_.firmware_version.text}};
    };
    // The image is let go and the request answered, once.
    auto finish = [&request](const char *result) {
        request.record.data = QByteArray();
        // Moved out and cleared before the call, so a reply that leads back here cannot be
        // answered a second time.
        const ReplyCallback reply = std::move(request.reply);
        request.reply = nullptr;
        if (reply)
            reply(QJsonObject{{"ERROR", QString::fromLatin1(result)}});
    };
    switch (code) {
    case kResultSuccess:
        // The claim is released before the signal, the event and the reply go out, so whoever
        // reacts to them by starting another upgrade finds the device free.
        ReleaseRunWork();
        if (request.record.module_id == kFlightController)
            emit upgrade_mgr_->owner_signals.UpgradeOk();
        upgrade_mgr_->PushData(event(QJsonObject{
            {"UPGRADE_STEP", "finish"}, {"UPGRADE_RESULT", "success"}, {"NEW_VERSION", newVersion()}}));
        finish("success");
        return;
    case kResultFailure: {
        ReleaseRunWork();
        // Starts from the run's error record, which FailStep or FailRun has filled by now; the
        // event fields are added on top.
        QJsonObject fields = error_info_;
        fields.insert("UPGRADE_STEP", "finish");
        fields.insert("UPGRADE_RESULT", "failure");
        // 4, 3, 8 is the record that ActionDoQueryVersion sets for a version of zero. Only then
        // has the module reported versions in spite of the failure, so they are sent along.
        if (error_info_.value("error_type_code").toInt() == 4 && error_info_.value("error_sub_code").toInt() == 3 &&
            error_info_.value("error_step_code").toInt() == 8)
            fields.insert("NEW_VERSION", newVersion());
        upgrade_mgr_->PushData(event(fields));
        finish("failure");
        return;
    }
    case 1:
        upgrade_mgr_->PushData(event(QJsonObject{{"UPGRADE_STEP", "enter_loader"}}));
        return;
    case 2:
        upgrade_mgr_->PushData(event(QJsonObject{{"UPGRADE_STEP", "prepare"}}));
        return;
    case 96:
        upgrade_mgr_->PushData(event(QJsonObject{{"UPGRADE_STEP", "verify"}}));
        return;
    case 98:
        upgrade_mgr_->PushData(event(QJsonObject{{"UPGRADE_STEP", "reboot"}}));
        return;
    case 99:
        upgrade_mgr_->PushData(event(QJsonObject{{"UPGRADE_STEP", "version"}}));
        return;
    default:
        // The run's job hands on only progress that rises.
        upgrade_mgr_->PushData(event(QJsonObject{{"UPGRADE_STEP", "data_transmission"}, {"PROGRESS", code}}));
        return;
    }
}

// Later rules override earlier ones, so the order matters. For the pause before the version query,
// a configured 3000 ms becomes 5000 if the product is on the short-delay list, and 15000 if it is
// on the long-delay list as well.
void ZAVModuleUpgrader::ApplyProductSettings(tagMODULE_UPGRADE_INFO &record) const
{
    const QString product = ProductName();
    const std::shared_ptr<IProductConfig> config = upgrade_mgr_->DeviceAttribute()->product_config;
    if (config) {
        const IProductConfig::ModuleUpgradeConfig settings = config->GetModuleUpgradeConfig();
        // The configured wait is signed and the record's field is not. Without the lower bound of
        // 0, -1 would become a pause of about 49 days.
        if (settings.UseRebootWait)
            record.query_version_delay = static_cast<uint32_t>(std::max(0, settings.RebootWaitMs));
    }
    // Two product lists set the same pause; one setting holds both.
    if (ProductListed("module_upgrade_version_delay_products", product))
        record.query_version_delay = 8000;
    // From here record.data is the payload alone; for an image with a header, record.md5 is the
    // digest that belongs to that payload.
    StripModuleImageHeader(record);
    if (ProductListed("module_upgrade_slow_boot_products", product) && record.module_id == kSlowBootModule) {
        ZAV_LOG_AS("ModuleUpgrader", Debug) << "2401 Module  need wait 50 seconds after device reboot!";
        record.query_version_timeout = 50000;
    }
    // Placed after the slow-boot rule, so for a product on both lists the limit for module (24, 1)
    // is 90000 ms, not 50000.
    if (ProductListed("module_upgrade_long_version_products", product))
        record.query_version_timeout = 90000;
    if (ProductListed("module_upgrade_version_delay_products", product))
        record.query_version_delay = 8000;
    if (ProductListed("module_upgrade_short_delay_product", product))
        record.query_version_delay = 5000;
    if (ProductListed("module_upgrade_long_delay_product", product))
        record.query_version_delay = 15000;
    if (ProductListed("module_upgrade_long_verify_product", product))
        record.upgrade_verify_timeout = 60000;
}

// --- one module's run ---------------------------------------------------------------------------

void ZAVModuleUpgrader::UpgradeModule(const tagMODULE_UPGRADE_INFO &module, ModuleResultCallback callback)
{
    // Runs one record from start to result, for both module files and no-fly-zone packages. The
    // caller must have claimed the run work: the steps that send commands return without an answer
    // when RunActive() is false. The caller's callback must release the claim on either result
    // code.
    const MODULE_ID id = module.module_id;
    ZAV_LOG_AS("ZAVModuleUpgrader", Info) << "device type: " << id.type << ", device index: " << id.index
                                          << ", data size: " << module.data.size();
    LogStep(QString::fromUtf8("当前升级模块:%1 0%2, 数据大小:%3").arg(id.type).arg(id.index).arg(module.data.size()));
    // A fresh run: an earlier run still under way is let go unheard, so whatever it left pending
    // does nothing from here on. The transfer's share is the only progress; the step codes go to
    // the callback as they come.
    BeginRun([this](int percent) {
        if (percent < 100)
            Report(percent);
    });
    // The record tells the failure of this run only: codes of an earlier run must not show in it.
    error_info_ = QJsonObject();
    // Set after BeginRun, so that an earlier run which is let go there cannot report to the new
    // caller.
    result_callback_ = std::move(callback);
    module_ = module;
    // What the last run left must be cleared: an old furthest packet would keep the transfer wait
    // from being restarted, and an old push_next_ could move a finished chain on.
    furthest_next_ = 0;
    packet_size_ = 0;
    after_verify_ = AfterVerify::Version;
    push_next_ = nullptr;
    SetReceiver(module_.module_id);
    // The first stage's limit is started here. Later stages are started by the step before them,
    // just before it answers the chain, so that the next step begins with its own limit.
    StartWait(QStringLiteral("upgrade_request_enter"), module_.enter_upgrade_timeout);
    LogStep(QString::fromUtf8("当前升级与模块通信流程请参考：") +
            QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("module_upgrade_dialogue_doc"))));
    LogBanner("进入升级模式(0_0x07命令)");
    LogStep(QString::fromUtf8("PC(1001)发送命令(0_0x07)到模块(%1 0%2)，%3ms 内未收到回复成功则超时退出")
                .arg(receiver_.type)
                .arg(receiver_.index)
                .arg(module_.enter_upgrade_timeout));

    using Next = ZAVSteps::Next;
    // The steps run in this order, each started by its predecessor's answer. packet_size_ is read
    // when the transfer step starts, not when the list is built, so it holds the size that the
    // prepare step received. After verify, after_verify_ decides which of the push and reboot
    // steps does work; the other passes straight through.
    std::vector<ZAVSteps::Step> steps = {
        {kResultFailure, [this](Next next) { ActionDoEnterUpgradeMode(std::move(next)); }},
        {kResultFailure, [this](Next next) { ActionDoQueryStatus(std::move(next)); }},
        {kResultFailure, [this](Next next) { ActionDoUpgradePrepare(std::move(next)); }},
        {kResultFailure, [this](Next next) { ActionDoDataTransmission(0, packet_size_, std::move(next)); }},
        {kResultFailure, [this](Next next) { ActionDoUpgradeVerify(std::move(next)); }},
        {kResultFailure, [this](Next next) { AwaitFinishPush(std::move(next)); }},
        {kResultFailure, [this](Next next) { ActionDoReboot(false, std::move(next)); }},
        {kResultFailure, [this](Next next) { ActionDoQueryVersion(std::move(next)); }},
    };
    RunSteps(std::move(steps), QStringLiteral("success get version after boot"));
}

void ZAVModuleUpgrader::FailStep(const ZAVSteps::Next &next, int type, int subCode, int step, const QString &message,
                                 const QString &operatorMessage)
{
    // The record is written before the chain is answered, because the failure may end the run at
    // once and the result handlers then read error_info_.
    SetErrorInfo(type, subCode, step);
    next(StepFailure(message, operatorMessage));
}

void ZAVModuleUpgrader::RetryAfter(int ms, std::function<void()> again)
{
    // Tied to the run's watch, so a retry still waiting when the run ends does nothing, even if a
    // new run has begun by then.
    ZAVTimerService::Instance().Schedule(ms, this, RunWatch(), std::move(again));
}

// --- 0x07 enter upgrade mode --------------------------------------------------------------------

void ZAVModuleUpgrader::ActionDoEnterUpgradeMode(ZAVSteps::Next next)
{
    // Asks the module to enter upgrade mode. A refusal is retried after a pause, silence fails the
    // step with record 1, 0, 2. Each retry reports code 1 again, so the page may see the same step
    // more than once.
    if (!RunActive())
        return;
    Report(1);
    LogStep(QString::fromUtf8("[ActionDoEnterUpgradeMode]发送 0_0x07命令，加密类型= %1,升级类型=%2")
                .arg(static_cast<int>(module_.encrypt_type))
                .arg(module_.firm_type));
    tagENTER_UPGRADE_MODE request{};
    request.bytes[0] = module_.encrypt_type;
    request.bytes[1] = static_cast<uint8_t>(module_.firm_type);

    const ZAVLifeWatch run = RunWatch();
    Callbacks<tagENTER_UPGRADE_MODE_ACK> callbacks;
    callbacks.success = run.Guard([this, next](const tagENTER_UPGRADE_MODE_ACK &ack) {
        LogStep(QString::fromUtf8("[ActionDoEnterUpgradeMode]成功 0_0x07命令收到回复成功"));
        // Only logged: the transfer goes on with V1 packets even if the module says that it does
        // not support them.
        if (!ack.is_support_v1())
            LogStep(QString::fromUtf8("0_0x07 回复数据表示该模块不支持V1协议数据传输，KV2 只支持 V1 协议数据传输, 仍然按照 V1 协议传输"));
        StartWait(QStringLiteral("get_device_state"), module_.query_status_timeout);
        LogBanner("获取升级状态(0_0x0c命令)");
        LogStep(QString::fromUtf8("PC(1001)发送命令(0_0x0c)到模块(%1 0%2)，%3s 内未收到模块进入loader模式回复则超时退出")
                    .arg(receiver_.type)
                    .arg(receiver_.index)
                    .arg(Scaled(module_.query_status_timeout, 1000.0)));
        next(ZAVSteps::Answer::Ok());
    });
    callbacks.failure = run.Guard([this, next](int code, const tagENTER_UPGRADE_MODE_ACK *) {
        LogStep(QString::fromUtf8("[ActionDoEnterUpgradeMode]未成功 0_0x07命令回复返回码 0x%1, 正在重试").arg(Hex2(code)));
        // The retry does not restart the stage's wait, so a module that keeps refusing is ended by
        // enter_upgrade_timeout.
        RetryAfter(kRetryMs, [this, next] { ActionDoEnterUpgradeMode(next); });
    });
    callbacks.timeout = run.Guard([this, next]() {
        FailStep(next, 1, 0, 2, QStringLiteral("DoEnterUpgradeMode2 Timeout"),
                QString::fromUtf8("[ActionDoEnterUpgradeMode]失败 原因：PC(1001)发送命令0_0x07，%1s 内未成功，请找相关固件同事排查原因")
                    .arg(Scaled(module_.enter_upgrade_timeout, 1000.0)));
    });
    general_cmd_set_->DoEnterUpgradeMode2(request, callbacks, kEnterTries,
                                          TryMs(module_.enter_upgrade_timeout, kEnterTries));
}

// --- 0x0C status --------------------------------------------------------------------------------

void ZAVModuleUpgrader::ActionDoQueryStatus(ZAVSteps::Next next)
{
    // Polls until the module says that it is in its loader. An answer from a module not yet there,
    // a refusal and a time-out all lead to another request, so this step sets no error record
    // itself; the wait "get_device_state" puts the end to it.
    if (!RunActive())
        return;
    LogStep(QString::fromUtf8("[ActionDoQueryStatus] 发送命令(0_0x0c)到模块(%1)").arg(ReceiverText()));
    const ZAVLifeWatch run = RunWatch();
    auto again = [this, next]() { RetryAfter(kRetryMs, [this, next] { ActionDoQueryStatus(next); }); };
    Callbacks<tagDEVICE_STATUS_ACK> callbacks;
    callbacks.success = run.Guard([this, again, next](const tagDEVICE_STATUS_ACK &status) {
        LogStep(QString::fromUtf8("[ActionDoQueryStatus] 0_0x0c命令收到回复成功"));
        // A successful reply is not enough, because the module may answer before it has switched
        // over. Sending the prepare command to a module outside its loader would skip the
        // condition this step exists for.
        if (!status.IsLoader()) {
            LogMain(QStringLiteral("GetDeviceStatus"));
            LogStep(QString::fromUtf8("[ActionDoQueryStatus]未成功，0_0x0c命令回复数据表示模块未进入loader模式，正在重试"));
            again();
            return;
        }
        LogStep(QString::fromUtf8("[ActionDoQueryStatus]成功 0_0x0c命令回复数据表示模块已进入loader模式"));
        StartWait(QStringLiteral("upgrade_request_receive"), module_.upgrade_prepare_timeout);
        LogBanner("升级准备阶段(0_0x08命令)");
        LogStep(QString::fromUtf8("PC(1001)发送命令(0_0x08)到模块(%1 0%2)，%3s 内未收到回复成功则超时退出")
                    .arg(receiver_.type)
                    .arg(receiver_.index)
                    .arg(Scaled(module_.upgrade_prepare_timeout, 1000.0)));
        next(ZAVSteps::Answer::Ok());
    });
    callbacks.failure = run.Guard([again](int code, const tagDEVICE_STATUS_ACK *) {
        LogStep(QString::fromUtf8("[ActionDoQueryStatus]未成功 0_0x0c命令回复返回码 0x%1, 正在重试").arg(Hex2(code)));
        again();
    });
    callbacks.timeout = run.Guard([again]() {
        LogStep(QString::fromUtf8("[ActionDoQueryStatus]未成功 0_0x0c命令超时或断开 %1 ms后重试").arg(kRetryMs));
        again();
    });
    tagGET_DEVICE_STATUS request{};
    general_cmd_set_->GetDeviceStatus(request, callbacks, kStatusTries,
                                      TryMs(module_.query_status_timeout, kStatusTries));
}

// --- 0x08 prepare -------------------------------------------------------------------------------

void ZAVModuleUpgrader::ActionDoUpgradePrepare(ZAVSteps::Next next)
{
    // Announces the image and learns the packet size for the transfer. Refusals are retried within
    // the stage's wait; silence and a packet size of 0 fail with record 1, 0, 4.
    if (!RunActive())
        return;
    Report(2);
    const uint32_t size = static_cast<uint32_t>(module_.data.size());
    LogStep(QString::fromUtf8("[ActionDoUpgradePrepare]发送 0_0x08命令， 加密类型=%1  固件类型=%2  是否支持V1= %3  固件大小=%4")
                .arg(static_cast<int>(module_.encrypt_type))
                .arg(module_.firm_type)
                .arg(1)
                .arg(size));
    tagUPGRADE_PREPARE request{};
    // Byte 0 holds the encryption type, bytes 1 to 4 the size in little-endian order, byte 5 the
    // low byte of firm_type. A payload of 65536 bytes is announced as 00 00 01 00.
    request.bytes[0] = module_.encrypt_type;
    WriteU32(request.bytes + 1, size);
    request.bytes[5] = static_cast<uint8_t>(module_.firm_type);
    request.bytes[11] = 0x01; // the host sends V1 data packets

    const ZAVLifeWatch run = RunWatch();
    Callbacks<uint16_t> callbacks;
    callbacks.success = run.Guard([this, next](const uint16_t &packetSize) {
        LogStep(QString::fromUtf8("[ActionDoUpgradePrepare]成功 0_0x08命令收到回复成功"));
        if (packetSize == 0) {
            // No packet could ever move the transfer on.
            FailStep(next, 1, 0, 4, QStringLiteral("DoUpgradePrepare Failed, packet size 0"),
                    QString::fromUtf8("[ActionDoUpgradePrepare]失败 原因：模块回复的单包大小为0，请找相关固件同事排查原因"));
            return;
        }
        LogStep(QString::fromUtf8("开始固件传输, 每个单包传输固件大小为 %1, 每个单包 %2s 内未收到回复成功则超时退出")
                    .arg(packetSize)
                    .arg(Scaled(module_.transmission_timeout, 1000.0)));
        StartWait(QStringLiteral("firmware_data_transfer"), module_.transmission_timeout);
        furthest_next_ = 0;
        // Must be stored before the chain is answered, since the transfer step reads it as soon as
        // it starts.
        packet_size_ = packetSize;
        next(ZAVSteps::Answer::Ok());
    });
    callbacks.failure = run.Guard([this, next](int code, const uint16_t *) {
        LogStep(QString::fromUtf8("[ActionDoUpgradePrepare]未成功 0_0x08命令回复返回码 0x%1, 正在重试").arg(Hex2(code)));
        RetryAfter(kRetryMs, [this, next] { ActionDoUpgradePrepare(next); });
    });
    callbacks.timeout = run.Guard([this, next]() {
        FailStep(next, 1, 0, 4, QStringLiteral("DoUpgradePrepare Timeout"),
                QString::fromUtf8("[ActionDoUpgradePrepare]失败 原因：PC(1001)发送命令0_0x08，%1s 内未成功，请找相关固件同事排查原因")
                    .arg(Scaled(module_.upgrade_prepare_timeout, 1000.0)));
    });
    general_cmd_set_->DoUpgradePrepare(request, callbacks, kPrepareTries,
                                       TryMs(module_.upgrade_prepare_timeout, kPrepareTries));
}

// --- 0x09 data packets --------------------------------------------------------------------------

void ZAVModuleUpgrader::ActionDoDataTransmission(uint32_t index, uint16_t packet_size, ZAVSteps::Next next)
{
    // Sends one packet; its reply picks the following one through OnPacketTaken, so a single
    // packet is under way at a time. The step answers the chain only when the image is complete or
    // a packet gets no reply.
    if (!RunActive())
        return;
    const qint64 size = module_.data.size();
    // Computed in 64 bits, because a 32-bit index times a 16-bit packet size can exceed 32 bits.
    // Index 5 with 100-byte packets gives offset 500; in an image of 1000 bytes that is 500 * 90 /
    // 1000 + 5 = 50 percent.
    const qint64 offset = static_cast<qint64>(index) * packet_size;
    // An empty image reports the step's base value rather than dividing by its size.
    const int share = size > 0 ? static_cast<int>(static_cast<double>(offset) * 90.0 / static_cast<double>(size) + 5.0)
                               : 5;
    // The run's progress: a packet sent again for an earlier count does not take it back.
    RunProgress(static_cast<int>(static_cast<uint8_t>(share & 0xFF)));
    // The last packet may be shorter: for 1000 bytes in packets of 300, index 3 starts at 900 and
    // has 100 bytes left.
    const qint64 length = std::min<qint64>(size - offset, packet_size);
    // A packet past the image's end is never sent: the transfer wait ends such a run.
    if (length < 0)
        return;
    // Each packet has the full length, with zeros after the image's last byte. In the example of
    // 100 bytes left and a packet size of 300, it is 7 + 300 = 307 bytes long, the last 200 of
    // them zero.
    QByteArray packet(7 + packet_size, '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(packet.data());
    bytes[0] = module_.encrypt_type;
    // Bytes 1 to 4 carry the packet's index and bytes 5 and 6 the packet size, both little-endian.
    // The size is the agreed one, also for a last packet that is partly padding.
    WriteU32(bytes + 1, index);
    bytes[5] = static_cast<uint8_t>(packet_size & 0xFF);
    bytes[6] = static_cast<uint8_t>(packet_size >> 8);
    if (length > 0)
        std::memcpy(bytes + 7, module_.data.constData() + offset, static_cast<size_t>(length));

    const ZAVLifeWatch run = RunWatch();
    // The answer is cut here: a bare return code must not pass for a packet count.
    std::function<void(const std::vector<char> &)> taken =
        run.Guard([this, index, packet_size, next](const std::vector<char> &after) {
            uint32_t held = 0;
            if (!ReadCount(after, held)) {
                // An answer without a count cannot move the transfer on; the same packet again.
                LogStep(QString::fromUtf8("[ActionDoDataTransmission]0_0x09命令回复缺少包序号, 正在重试"));
                // Repeated at once and without restarting the transfer wait, so a module that
                // keeps answering like this still runs into the limit.
                ActionDoDataTransmission(index, packet_size, next);
                return;
            }
            OnPacketTaken(held, packet_size, next);
        });
    std::function<void(int, const std::vector<char> *)> refused =
        run.Guard([this, index, packet_size, next](int code, const std::vector<char> *after) {
            uint32_t held = 0;
            // The count names the last packet the module holds: with 6 in the reply, packet 7 is
            // sent next, whatever index was just refused. The pointer is tested first because a
            // refusal may come without any data.
            if (code == kRetSequenceNotInCommand && after && ReadCount(*after, held)) {
                const uint32_t again = held + 1;
                LogStep(QString::fromUtf8("0_0x09命令回复返回码 0x%1, 正在重发 seq: %2").arg(Hex2(code)).arg(again));
                LogMain(QStringLiteral("re-data transmission %1").arg(again));
                ActionDoDataTransmission(again, packet_size, next);
                return;
            }
            // A 0xF0 that names no packet is an ordinary refusal: the same packet again.
            LogStep(QString::fromUtf8("[ActionDoDataTransmission]发送 seq: %1 未成功 0_0x09命令回复返回码 %2, 正在重试")
                        .arg(index)
                        .arg(Hex2(code)));
            // There is no pause before this retry, unlike in the other steps. It starts a new
            // request with its own tries, so only the transfer wait limits the repetition.
            ActionDoDataTransmission(index, packet_size, next);
        });
    // Reached when the tries of one packet are used up without a reply. Record 1, 0, 5 marks the
    // transfer, and the operator's text names the packet.
    std::function<void()> timeout = run.Guard([this, index, next]() {
        FailStep(next, 1, 0, 5, QStringLiteral("DoUpgradeDataTransmission Timeout"),
                QString::fromUtf8("[ActionDoDataTransmission]发送 seq: %1 失败 原因：PC(1001)发送命令0_0x09, %2s 内未成功，请找相关固件同事排查原因")
                    .arg(index)
                    .arg(Scaled(module_.transmission_timeout, 1000.0)));
    });
    // The body's length depends on the module's packet size, so it goes out as plain bytes, not as
    // a fixed record like the other commands.
    const std::vector<char> payload(packet.begin(), packet.end());
    general_cmd_set_->SendRequestWithData(
        kCmdDataTransmission, payload,
        [taken, refused](const ZAVCommand &reply) { OnAckT<std::vector<char>>(reply, 1, taken, refused); },
        [timeout](const ZAVCommand &command) { OnAckTimeout(command, timeout); }, kDataTries,
        TryMs(module_.transmission_timeout, kDataTries));
}

void ZAVModuleUpgrader::OnPacketTaken(uint32_t held, uint16_t packet_size, const ZAVSteps::Next &next)
{
    // Widened before adding, so a count of 0xFFFFFFFF does not wrap to packet 0. For 1000 bytes in
    // packets of 300, a held count of 2 leads to packet 3, as 900 < 1000; a held count of 3 gives
    // 1200 and ends the transfer. For 900 bytes, a count of 2 already ends it.
    const uint64_t following = static_cast<uint64_t>(held) + 1;
    if (following * packet_size < static_cast<uint64_t>(module_.data.size())) {
        // The module's count picks the next packet; only a count past the furthest reached
        // restarts the wait, so answers that lead nowhere cannot keep the run alive.
        if (following > furthest_next_) {
            // Fits in 32 bits, since the test above has shown that this packet starts inside the
            // image.
            furthest_next_ = static_cast<uint32_t>(following);
            StartWait(QStringLiteral("firmware_data_transfer"), module_.transmission_timeout);
        }
        ActionDoDataTransmission(static_cast<uint32_t>(following), packet_size, next);
        return;
    }
    LogStep(QString::fromUtf8("固件传输完成"));
    // The verify stage's limit replaces the transfer's before the chain moves on; otherwise verify
    // would run on what is left of the last packet's time.
    StartWait(QStringLiteral("firmware_verify_finish"), module_.upgrade_verify_timeout);
    LogBanner("传输完成阶段(0_0x0a命令)");
    LogStep(QString::fromUtf8("PC(1001)发送命令(0_0x0a)到模块(%1 0%2)，%3s 内未收到成功或者0xF7回复则超时退出")
                .arg(receiver_.type)
                .arg(receiver_.index)
                .arg(Scaled(module_.upgrade_verify_timeout, 1000.0)));
    next(ZAVSteps::Answer::Ok());
}

// --- 0x0A verify --------------------------------------------------------------------------------

void ZAVModuleUpgrader::ActionDoUpgradeVerify(ZAVSteps::Next next)
{
    // Sends the digest for the module to check and chooses how the run goes on by setting
    // after_verify_: a reboot, a wait for pushes, or straight to the version. Other refusals are
    // retried within the same wait, and silence fails with record 1, 0, 6.
    if (!RunActive())
        return;
    Report(96);
    LogStep(QStringLiteral("nfz data md5: %1").arg(QString::fromLatin1(module_.md5.toHex())));
    LogStep(QString::fromUtf8("[ActionDoUpgradeVerify] 发送0_0x0a命令 加密类型= %1 ").arg(static_cast<int>(module_.encrypt_type)));
    tagUPGRADE_VERIFY request{};
    request.target = module_.encrypt_type;
    // Copies no more than either side holds. A shorter digest leaves zeros in the rest of the
    // field, because the request was value-initialized.
    std::memcpy(request.value, module_.md5.constData(),
                std::min<size_t>(sizeof(request.value), static_cast<size_t>(module_.md5.size())));

    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this, next](const int &) {
        // need_reboot comes from the record; ChooseNfzTarget turns it off for certain products.
        // Without a reboot the push and reboot steps both pass through, so the wait for the
        // version has to start here.
        if (module_.need_reboot) {
            LogStep(QString::fromUtf8("[ActionDoUpgradeVerify]成功 0_0x0a命令收到回复成功, 进入重启"));
            StartWait(QStringLiteral("reboot_device"), module_.reboot_timeout);
            LogBanner("模块重启阶段(0_0xb命令)");
            LogStep(QString::fromUtf8("PC(1001)发送命令(0_0xb)到模块(%1 0%2)，%3s 内未收到回复成功则超时退出")
                        .arg(receiver_.type)
                        .arg(receiver_.index)
                        .arg(Scaled(module_.reboot_timeout, 1000.0)));
            after_verify_ = AfterVerify::Reboot;
            next(ZAVSteps::Answer::Ok());
            return;
        }
        LogStep(QString::fromUtf8("[ActionDoUpgradeVerify]成功 0_0x0a命令收到回复成功, 不需要重启，开始查询升级后版本"));
        StartWait(QStringLiteral("get_version"), module_.query_version_timeout);
        after_verify_ = AfterVerify::Version;
        next(ZAVSteps::Answer::Ok());
    });
    callbacks.failure = run.Guard([this, next](int code, const int *) {
        // Though it comes as a failure, this code lets the chain go on. The wait's name
        // "push_upgrade" is also tested in OnPushUpgradeStatus, so the two texts must stay the
        // same.
        if (code == kRetWaitForPush) {
            // The module finishes by itself and reports through its status pushes.
            Report(98);
            StartWait(QStringLiteral("push_upgrade"), module_.wait_push_timeout);
            LogStep(QString::fromUtf8("[ActionDoUpgradeVerify]成功 0_0x0a命令收到回复0xF7，进入等待升级状态推送模式"));
            LogStep(QString::fromUtf8("等待升级状态推送，%1 min 内无0_0x42推送则超时退出")
                        .arg(Scaled(module_.wait_push_timeout, 60000.0)));
            after_verify_ = AfterVerify::Push;
            next(ZAVSteps::Answer::Ok());
            return;
        }
        LogStep(QString::fromUtf8("[ActionDoUpgradeVerify]未成功 0_0x0a命令回复返回码 0x%1, 正在重试").arg(Hex2(code)));
        RetryAfter(kRetryMs, [this, next] { ActionDoUpgradeVerify(next); });
    });
    callbacks.timeout = run.Guard([this, next]() {
        FailStep(next, 1, 0, 6, QStringLiteral("DoUpgradeVerify Timeout"),
                QString::fromUtf8("[ActionDoUpgradeVerify]失败 原因：PC(1001)发送命令0_0x0a，%1s 内未成功，请找相关固件同事排查原因")
                    .arg(Scaled(module_.upgrade_verify_timeout, 1000.0)));
    });
    general_cmd_set_->DoUpgradeVerify(request, callbacks, kVerifyTries,
                                      TryMs(module_.upgrade_verify_timeout, kVerifyTries));
}

// --- the module's own finish (0x42) -------------------------------------------------------------

void ZAVModuleUpgrader::AwaitFinishPush(ZAVSteps::Next next)
{
    // Works only after a 0xF7 answer to verify. In that case it sends nothing and stores the
    // chain's continuation, which OnPushUpgradeStatus calls when a successful finish is pushed.
    if (after_verify_ != AfterVerify::Push) {
        next(ZAVSteps::Answer::Ok());
        return;
    }
    // A finish push that reports success answers this step; any other end comes by EndUpgrade.
    push_next_ = std::move(next);
}

// --- 0x0B reboot --------------------------------------------------------------------------------

void ZAVModuleUpgrader::ActionDoReboot(bool again, ZAVSteps::Next next)
{
    // Passes through unless verify chose a reboot, so a module that finished through pushes is not
    // restarted from here. The argument again is true for a retry after a refusal.
    if (after_verify_ != AfterVerify::Reboot) {
        next(ZAVSteps::Answer::Ok());
        return;
    }
    if (!RunActive())
        return;
    Report(98);
    // A retry stays within the first request's wait, so a module that keeps refusing still ends.
    if (!again)
        StartWait(QStringLiteral("reboot"), kRebootWaitMs);
    LogStep(QString::fromUtf8("[ActionDoReboot]发送命令(0_0xb)到模块(%1)").arg(ReceiverText()));
    tagDEVICE_REBOOT request{};
    request.target = module_.encrypt_type;
    request.byte1 = 0x01;
    request.value = 1000u;
    // The guard text every upgrade reboot carries; the module firmware expects it.
    const QByteArray guard = ZAVKeyStore::Key(QStringLiteral("upgrade_reboot_guard"));
    // Bounded by the field and by the text, whichever is shorter; bytes not covered stay zero from
    // the initialization.
    std::memcpy(request.guard, guard.constData(), std::min<size_t>(sizeof(request.guard), static_cast<size_t>(guard.size())));

    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this, next](const int &) {
        LogStep(QString::fromUtf8("[ActionDoReboot]成功 0_0x0b命令收到回复成功"));
        LogStep(QString::fromUtf8("等待 %1ms 后发送getversion(0_0x01)指令，等待模块重启后回复").arg(module_.query_version_delay));
        // A module that is restarting cannot answer yet, so the version query waits for
        // query_version_delay. The wait "reboot" is still the current one during this pause, so
        // the pause has to fit into kRebootWaitMs; the limit for the version starts only
        // afterwards.
        RetryAfter(static_cast<int>(module_.query_version_delay), [this, next] {
            if (!RunActive())
                return;
            StartWait(QStringLiteral("get_version"), module_.query_version_timeout);
            LogBanner("获取升级后版本(0_0x01命令)");
            LogStep(QString::fromUtf8("PC(1001)发送命令(0_0x1)到模块(%1 0%2)，%3s 内未收到升级后版本则超时退出")
                        .arg(receiver_.type)
                        .arg(receiver_.index)
                        .arg(Scaled(module_.query_version_timeout, 1000.0)));
            next(ZAVSteps::Answer::Ok());
        });
    });
    callbacks.failure = run.Guard([this, next](int code, const int *) {
        LogStep(QString::fromUtf8("[ActionDoReboot]未成功 0_0x0b命令回复返回码 0x%1, 正在重试").arg(Hex2(code)));
        // Passing true keeps the wait from being started again by the retry.
        RetryAfter(kRebootRetryMs, [this, next] { ActionDoReboot(true, next); });
    });
    callbacks.timeout = run.Guard([this, next]() {
        // Silence after the reboot command counts as a failed reboot, with record 4, 6, 7, not as
        // a sign that the module has restarted.
        FailStep(next, 4, 6, 7, QStringLiteral("DoDeviceReboot Timeout"),
                QString::fromUtf8("[ActionDoReboot]失败 原因：PC(1001)发送命令0_0x0b，%1s 内未成功，请找相关固件同事排查原因")
                    .arg(Scaled(module_.reboot_timeout, 1000.0)));
    });
    general_cmd_set_->DoDeviceReboot(request, callbacks, kRebootTries,
                                     TryMs(module_.reboot_timeout, kRebootTries));
}

// --- 0x01 version -------------------------------------------------------------------------------

void ZAVModuleUpgrader::ActionDoQueryVersion(ZAVSteps::Next next)
{
    // Last step: reads the versions the module reports after the upgrade. Refusals and time-outs
    // are both retried, as the module may still be starting; the wait "get_version" limits them.
    if (!RunActive() || !result_callback_)
        return;
    Report(99);
    LogStep(QString::fromUtf8("[ActionDoQueryVersion]发送命令(0_0x1)到模块(%1)").arg(ReceiverText()));
    const ZAVLifeWatch run = RunWatch();
    auto again = [this, next]() { RetryAfter(kRetryMs, [this, next] { ActionDoQueryVersion(next); }); };
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = run.Guard([this, next](const tagDEVICE_VERSION_INFO &v) {
        LogStep(QString::fromUtf8("[ActionDoQueryVersion] 0_0x01命令收到回复成功, 开始检查版本"));
        // Stored in module_ before they are checked, so that OnModuleResult can send them with a
        // success and also with the failure for a version of zero.
        module_.firmware_version.FromNumber(v.appVersion.Value(), tagVERSION::kDotted4);
        module_.loader_version.FromNumber(v.loaderVersion.Value(), tagVERSION::kDotted4);
        // Affects only the log line, not the check below: the loader version is shown for module
        // (3, 5) or a non-zero firm_type, the application version otherwise.
        const bool loaderShown = module_.module_id == kLoaderVersionModule || module_.firm_type != 0;
        const QString shown = loaderShown ? module_.loader_version.text + QStringLiteral("(Ldr)")
                                          : module_.firmware_version.text + QStringLiteral("(App)");
        LogMain(QStringLiteral("Success upgrade to: %1").arg(shown));
        // The version that was written must not be zero: the application's for firm_type 0, the
        // loader's for firm_type 1. With firm_type 0, an application version of 0 fails with 4, 3,
        // 8, while a loader version of 0 is accepted.
        const bool badApp = module_.firm_type == 0 && v.appVersion.Value() == 0;
        const bool badLoader = module_.firm_type == 1 && v.loaderVersion.Value() == 0;
        if (badApp || badLoader) {
            FailStep(next, 4, 3, 8, QStringLiteral("unexpected firmware error"),
                    QString::fromUtf8("固件版本%1为异常版本！请找相关固件同事排查原因")
                        .arg(badApp ? module_.firmware_version.text : module_.loader_version.text));
            return;
        }
        next(ZAVSteps::Answer::Ok());
    });
    callbacks.failure = run.Guard([again](int code, const tagDEVICE_VERSION_INFO *) {
        LogStep(QString::fromUtf8("[ActionDoQueryVersion]未成功 0_0x01命令回复返回码 0x%1, 正在重试").arg(Hex2(code)));
        again();
    });
    callbacks.timeout = run.Guard([again]() {
        LogStep(QString::fromUtf8("[ActionDoQueryVersion]未成功 0_0x01命令超时或断开 %1 ms后重试").arg(kRetryMs));
        again();
    });
    general_cmd_set_->GetDeviceVersion(callbacks, kVersionTries,
                                       TryMs(module_.query_version_timeout, kVersionTries));
}

// --- status pushes ------------------------------------------------------------------------------

void ZAVModuleUpgrader::OnPushUpgradeStatus(const std::vector<char> &status)
{
    // Handles the module's own reports. A finish push either moves the waiting chain on or ends
    // the run as failed; any other state extends the wait once and may be passed on as progress.
    // The connection outlives a run, so pushes outside one are dropped here.
    if (!RunActive())
        return;
    // Fields are read up to byte 14: a shorter push carries none of them.
    if (status.size() < static_cast<size_t>(kPushMinSize)) {
        ZAV_LOG_TO("ZAVModuleUpgrader", "upgrade", Debug) << "upgrade push of " << status.size() << " bytes ignored";
        return;
    }
    // char may be signed, so bytes are read as unsigned. Bytes 0 and 1 name the sender, 2 and 3
    // the receiver, 5 the state and 6 its value; a failed finish also uses bytes 8 and 14.
    auto byte = [&status](size_t i) { return static_cast<uint8_t>(status[i]); };
    const MODULE_ID sender(byte(0), byte(1));
    // A finish or an error from another module must not decide this run.
    if (sender != receiver_) {
        LogStep(QString::fromUtf8("升级推送来自模块(%1 0%2)，不是当前升级模块(%3)，忽略")
                    .arg(sender.type)
                    .arg(sender.index)
                    .arg(ReceiverText()));
        return;
    }
    const QString from = QStringLiteral("0x%1%2").arg(Hex2(byte(0)), Hex2(byte(1)));
    const QString to = QStringLiteral("0x%1%2").arg(Hex2(byte(2)), Hex2(byte(3)));
    const uint8_t state = byte(5);
    const uint8_t value = byte(6);

    if (state == kStatusFinish) {
        // Sent for success and failure alike, with empty callbacks: the run does not depend on an
        // answer to it.
        general_cmd_set_->DoSendUpgradeCtrlCmd(kStopPush, Callbacks<int>());
        LogPush(QStringLiteral("send DoSendUpgradeCtrlCmd  UCT_StopPush"));
        LogStep(QString::fromUtf8("已收到升级完成推送，发送停止推送命令到设备"));
        LogPush(QStringLiteral("receive upgrade push status from %1 to %2,  UST_Finish, type: %3").arg(from, to).arg(static_cast<int>(value)));
        LogStep(QString::fromUtf8("收到来自 %1 到 %2 的升级推送,  状态为完成, 类型为: %3").arg(from, to).arg(static_cast<int>(value)));
        if (value == 1) {
            // The run goes on to read the version; a repeated finish push moves it on only once.
            const ZAVSteps::Next next = std::move(push_next_);
            // Cleared before the continuation is called, so a second finish push finds nothing to
            // call. If verify has not led to a wait for pushes, there is no continuation and a
            // successful finish changes nothing.
            push_next_ = nullptr;
            if (next) {
                // Started here because the reboot step, which otherwise starts this wait, passes
                // through after a push.
                StartWait(QStringLiteral("get_version"), module_.query_version_timeout);
                next(ZAVSteps::Answer::Ok());
            }
            return;
        }
        // The low five bits are the module's type and the high three its index: 0x43 stands for
        // type 3, index 2. It is used only in the texts; the sender in bytes 0 and 1 has already
        // been matched.
        const uint8_t moduleByte = byte(8);
        const uint8_t error = byte(14);
        const QString description = GetUpgradeErrorDescription(value, error);
        // Unlike the success case, this does not need a step waiting for pushes: a failed finish
        // from the current module ends the run at whatever stage it is.
        FailRun(QStringLiteral("push upgrade failed status, Error Code: 0x%1%2%3").arg(Hex2(value), Hex2(moduleByte), Hex2(error)),
                QString::fromUtf8("升级模块%1 0%2 出现错误，错误码: %3, 错误原因: %4")
                    .arg(moduleByte & 0x1F, 2, 10, QChar('0'))
                    .arg(moduleByte >> 5, 2, 10, QChar('0'))
                    .arg(Hex2(error), description),
                kStageUpgrade);
        return;
    }

    // The first push that is not a finish shows that the module is at work, so the limit for
    // hearing anything gives way to push_total_timeout for the whole job. The wait then has
    // another name, so later pushes do not extend it again.
    if (CurrentWaitName() == QLatin1String("push_upgrade")) {
        RenameWait(QStringLiteral("push_upgrade_finish"), module_.push_total_timeout);
        LogStep(QString::fromUtf8("收到0_0x42升级推送，%1h 内未收到升级完成推送则超时退出")
                    .arg(Scaled(module_.push_total_timeout, 3600000.0)));
    }
    LogPush(QStringLiteral("receive upgrade push status from %1 to %2,  status: %3").arg(from, to).arg(static_cast<int>(state)));
    LogStep(QString::fromUtf8("收到来自 %1 到 %2 的升级推送,  状态为: %3").arg(from, to).arg(static_cast<int>(state)));
    // Only a no-fly-zone run passes the pushed value on as progress, in the form the page knows.
    // An ordinary module upgrade only logs it.
    if (state == kStatusUpgrading && upgrade_kind_ == 1) {
        if (upgrade_mgr_->DeviceAttribute()->is_firm_pack)
            upgrade_mgr_->PushData(QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"},
                                               {"VALUE", QJsonObject{{"step", 1}, {"version", ""}, {"progress", static_cast<int>(value)}}}});
        else
            upgrade_mgr_->PushData(QJsonObject{
                {"EVENT", "transmit_package_progress"}, {"PACKAGE_VERSION", ""}, {"PROGRESS", static_cast<int>(value)}});
    }
}

// --- end of a run -------------------------------------------------------------------------------

void ZAVModuleUpgrader::EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage)
{
    // A call from outside the run's end ends the running run, which comes back here once.
    if (EndThroughRun(success, message, operatorMessage, stage))
        return;
    // Three cases meet in this method. A call during a run is handed to the run, which calls back;
    // that second call passes this test and does the closing work; a call with no run ending is
    // only logged, so a late reply cannot report a result twice.
    if (!EndingRun()) {
        // No run goes: whatever still comes for an ended run decides nothing more.
        ZAV_LOG_AS("ZAVModuleUpgrader", Debug) << "EndUpgrade without a run: " << message.toStdString();
        return;
    }
    push_next_ = nullptr;
    // Taken before the callback below, since a run started from there may set a new start time.
    const int64_t elapsed = NowMs() - upgrade_start_ms_;
    // Lets the image go and resets what belonged to it. The versions are kept, because
    // OnModuleResult reads them while the callback runs.
    module_.data = QByteArray();
    module_.firm_type = 0;
    module_.has_header = false;
    module_.encrypt_type = 0;
    if (success) {
        ZAV_LOG_AS("ZAVModuleUpgrader", Info) << "======================= UPGRADE SUCCESS! " << message.toStdString();
        ZAV_LOG_TO("ZAVModuleUpgrader", "upgrade", UiInfo)
            << "===============================升级成功!===============================";
    } else {
        ZAV_LOG_AS("ZAVModuleUpgrader", Info) << "======================= UPGRADE FAILURE: " << message.toStdString();
        ZAV_LOG_TO("ZAVModuleUpgrader", "upgrade", UiInfo)
            << QString::fromUtf8("===============================升级失败!!!失败信息:%1").arg(operatorMessage).toStdString();
    }
    // The result goes out before the closing lines: its owner may start another run at once.
    const ModuleResultCallback callback = result_callback_;
    // After this call the members may already belong to the next run, so the closing lines use
    // only local values such as elapsed and the log paths.
    if (callback)
        callback(success ? kResultSuccess : kResultFailure);

    const double seconds = static_cast<double>(elapsed) / 1000.0;
    ZAVLogger(ZAVLogger::SECTION("ZAVModuleUpgrader"), ZAVLogSite::FromSignature(__PRETTY_FUNCTION__),
              QStringLiteral("main"), __LINE__, ZAVLogLevel::Info)
        .println("======================= Time : %6.2f second", seconds);
    // Where this machine keeps the logs the operator is asked to look at or send.
    const QStringList hints = {
        QString::fromUtf8("中文LOG导出地址为：") + ZAVLogger::chn_log_file_path,
        QString::fromUtf8("英文LOG导出地址为：") + ZAVLogger::log_file_path,
        QString::fromUtf8("前端LOG导出地址为：") + ZAVLogger::path_for_browser_data_,
        QString::fromUtf8("Mac下LOG导出地址为：~/Library/Application Support/ZAV Velmar 2/ALL/log"),
        QString::fromUtf8("请先查看upgrade页面中的中文日志自行或找相关固件同事分析原因，如无法解决问题，再将中英文log发给KV2同事分析原因"),
    };
    for (const QString &hint : hints)
        ZAV_LOG_AS("ZAVModuleUpgrader", Debug) << hint.toStdString();
    ZAVLogger(ZAVLogger::SECTION("ZAVModuleUpgrader"), ZAVLogSite::FromSignature(__PRETTY_FUNCTION__),
              QStringLiteral("upgrade"), __LINE__, ZAVLogLevel::UiInfo)
        .println("======================= Upgrade Time : %6.2f second", seconds);
    for (const QString &hint : hints)
        ZAV_LOG_TO("ZAVModuleUpgrader", "upgrade", UiInfo) << hint.toStdString();
}

// --- calibration file ---------------------------------------------------------------------------

void ZAVModuleUpgrader::UpgradeCalibrationFile(ResultCallback callback)
{
    if (upgrade_mgr_->DeviceAttribute()->is_firm_pack && callback)
        callback(true, QJsonObject{{"ERROR", "success"}});
    ZAV_LOG_TO("ModuleUpgrader", "upgrade", UiInfo)
        << "*******************************向服务器获取限标定文件**************************************";
}

// --- no-fly-zone database -----------------------------------------------------------------------

void ZAVModuleUpgrader::UpgradeNfzPack(const QString &version, ReplyCallback callback)
{
    // A firm-pack page is answered at once, before the download has started; how it went follows
    // as push_upgrade_firm_pack_status events.
    if (upgrade_mgr_->DeviceAttribute()->is_firm_pack && callback)
        callback(QJsonObject{{"ERROR", "success"}});
    // The time starts before the download, so the duration logged at the end covers it as well as
    // the writing.
    upgrade_start_ms_ = NowMs();
    ZAV_LOG_TO("ModuleUpgrader", "upgrade", UiInfo)
        << "*******************************向服务器获取限飞数据库小包**************************************";
    // The address is the one OnGeofenceAnswer kept after the last accepted answer.
    const QString url = upgrade_mgr_->nfz_record.value(QStringLiteral("url")).toString();
    // The address may carry a signed query: only the path is logged.
    ZAV_LOG_TO(" ModuleUpgrader", "upgrade", Debug)
        << QStringLiteral("strUrl=%1").arg(url.section('?', 0, 0)).toStdString();
    ZAVGeofenceServerApi *api = upgrade_mgr_->GeofenceApi();
    if (!api) {
        // Without the service the download counts as failed: done false with progress -1 is the
        // form OnNfzDownload takes for a failure, so the page gets its event by the usual path.
        OnNfzDownload(false, -1, QByteArray(), QJsonObject{{"ERROR_TYPE_CODE", 3}, {"ERROR_SUB_CODE", 0}}, url, version);
        return;
    }
    // Guarded by this object's life, not by a run, because no run exists during the download.
    // Nothing is claimed yet either, so another upgrade can start meanwhile; OnNfzDownload tests
    // for that again.
    api->DownloadNfzPack(url, m_life.Watch().Guard([this, url, version](bool done, int progress, const QByteArray &data,
                                                                         const QJsonObject &error) {
        OnNfzDownload(done, progress, data, error, url, version);
    }));
}

// Reports a package that never reached the module. Firm-pack pages get the error codes with step
// 10, the finish step; for the older pages the codes are dropped and only the result is sent.
void ZAVModuleUpgrader::PushNfzFailure(const QString &version, int type, int subCode, int step)
{
    if (upgrade_mgr_->DeviceAttribute()->is_firm_pack) {
        ZAV_LOG_AS("ModuleUpgrader", Info) << "push_upgrade_firm_pack_status:step(0) to ui ,result: failure";
        upgrade_mgr_->PushData(QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"},
                                           {"VALUE", QJsonObject{{"step", 10},
                                                                 {"result", "failure"},
                                                                 {"version", version},
                                                                 {"error_type_code", type},
                                                                 {"error_sub_code", subCode},
                                                                 {"error_step_code", step}}}});
    } else {
        ZAV_LOG_AS("ModuleUpgrader", Debug) << "push_upgrade_package_finish to ui ,result: failure";
        upgrade_mgr_->PushData(QJsonObject{
            {"EVENT", "upgrade_package_finish"}, {"RESULT", "failure"}, {"PACKAGE_VERSION", version}});
    }
}

void ZAVModuleUpgrader::OnNfzDownload(bool done, int progress, const QByteArray &data, const QJsonObject &error,
                                      const QString &url, const QString &version)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // The calls come in three forms: not done with -1 is a failure, not done with another number
    // is progress, and done brings the data.
    if (!done && progress == -1) {
        ZAV_LOG_TO("ModuleUpgrader", "upgrade", UiError) << "获取限飞数据失败！";
        ZAV_LOG_AS("ModuleUpgrader", Info) << "GetNfzData failed";
        PushNfzFailure(version, error.value(QStringLiteral("ERROR_TYPE_CODE")).toInt(),
                       error.value(QStringLiteral("ERROR_SUB_CODE")).toInt(), 1);
        return;
    }
    if (!done) {
        if (progress == g_lastNfzProgress)
            return;
        g_lastNfzProgress = progress;
        if (device->is_firm_pack)
            upgrade_mgr_->PushData(QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"},
                                               {"VALUE", QJsonObject{{"step", 0}, {"version", version}, {"progress", progress}}}});
        else
            upgrade_mgr_->PushData(QJsonObject{
                {"EVENT", "download_package_progress"}, {"PACKAGE_VERSION", version}, {"PROGRESS", progress}});
        return;
    }

    g_lastNfzProgress = -1;
    // A module run under way keeps its record and callback; this package is not written.
    if (RunActive()) {
        ZAV_LOG_AS("ModuleUpgrader", Error) << "nfz package not written: a module upgrade is running";
        PushNfzFailure(version, 4, kSubBusy, 1);
        return;
    }
    ZAV_LOG_TO("ModuleUpgrader", "upgrade", Debug)
        << QStringLiteral("nfz before decode md5: %1").arg(Md5Hex(data)).toStdString();
    // Only a package that deciphers to sound padding, and whose header digest (when it has one)
    // matches its payload, reaches the module.
    const QByteArray key = ZAVKeyStore::Key(QStringLiteral("nfz_package_key")).left(32);
    QByteArray plain;
    // The length test comes first, so with a key shorter than 32 bytes nothing is deciphered. The
    // key setting may be longer; only its first 32 bytes are used.
    const bool deciphered = key.size() == 32 && StripPkcs7(AesDecryptWithTextKey(data, QString::fromUtf8(key)), plain);
    if (deciphered)
        ZAV_LOG_TO("ModuleUpgrader", "upgrade", Debug)
            << QStringLiteral("nfz after decode md5: %1").arg(Md5Hex(plain)).toStdString();

    tagMODULE_UPGRADE_INFO record;
    record.data = plain;
    StripModuleImageHeader(record);
    // The digest is taken over the payload after the header is stripped. A package without a
    // header carries no digest to compare and passes on its padding alone.
    const bool digestOk = !record.has_header || QCryptographicHash::hash(record.data, QCryptographicHash::Md5) == record.md5;
    if (!deciphered || !digestOk) {
        ZAV_LOG_AS("ModuleUpgrader", Error) << (deciphered ? "nfz package digest does not match its payload"
                                                             : "nfz package does not decipher");
        PushNfzFailure(version, 4, kSubBadPackage, 1);
        return;
    }

    // The earlier test covers a run of this object; the claim also fails when other firmware work
    // holds the device. From here OnNfzResult has to release it.
    if (!ClaimRunWork(ZAVDeviceWork::Kind::ModuleUpgrade)) {
        ZAV_LOG_AS("ModuleUpgrader", Error) << "nfz package not written: the device is busy with other firmware work";
        PushNfzFailure(version, 4, kSubBusy, 1);
        return;
    }
    // Set before the run starts, so that pushes during the run are passed on as package progress.
    upgrade_kind_ = 1;
    const QString fileName = url.section('/', -1);
    // The name is the address's last part without its query: an address ending in /pack.bin?x=1
    // gives pack.bin.
    record.name = fileName.section('?', 0, 0);
    // The default target, set first because ChooseNfzTarget leaves it alone when no product rule
    // applies.
    record.module_id = kNfzDefaultModule;
    ChooseNfzTarget(record);
    UpgradeModule(record, [this, version](int code) { OnNfzResult(code, version); });
}

// Chooses the module that holds the database and whether it is rebooted. A product on the module
// list goes to (18, 4) or (18, 1) without a reboot; otherwise the product configuration decides if
// it has a rule. The forced list comes last and overrides both.
void ZAVModuleUpgrader::ChooseNfzTarget(tagMODULE_UPGRADE_INFO &record) const
{
    const QString product = ProductName();
    if (ProductListed("nfz_module_products", product)) {
        record.module_id = ProductListed("nfz_module_second_products", product) ? kNfzSecondModule : kNfzFirstModule;
        record.need_reboot = false;
    } else {
        const std::shared_ptr<IProductConfig> config = upgrade_mgr_->DeviceAttribute()->product_config;
        if (config && config->IsNfzFromConfig()) {
            const IProductConfig::NfzConfig nfz = config->GetNfzConfig();
            record.module_id = nfz.NfzPackModule;
            record.need_reboot = nfz.NfzPackOption;
        }
    }
    if (ProductListed("nfz_module_forced_products", product)) {
        record.module_id = kNfzSecondModule;
        record.need_reboot = false;
    }
}

// The counterpart of OnModuleResult for a package: it turns the run's codes into package events.
// The two result codes end the package, all others are passed on as progress.
void ZAVModuleUpgrader::OnNfzResult(int code, const QString &version)
{
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    const bool pack = device->is_firm_pack != 0;
    if (code == kResultSuccess || code == kResultFailure) {
        // Released before the finish event, so a page that reacts by starting another upgrade is
        // not refused as busy.
        ReleaseRunWork();
        const QString result = code == kResultSuccess ? QStringLiteral("success") : QStringLiteral("failure");
        if (pack) {
            // Empty after a success, because UpgradeModule clears the record at the start and only
            // failures fill it; a success event therefore carries no error codes.
            QJsonObject value = error_info_;
            value.insert("step", 10);
            value.insert("result", result);
            value.insert("version", version);
            ZAV_LOG_AS("ModuleUpgrader", Info)
                << "push_upgrade_firm_pack_status:finish(step:10) to ui ,result: " << result.toStdString();
            upgrade_mgr_->PushData(QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"}, {"VALUE", value}});
        } else {
            ZAV_LOG_AS("ModuleUpgrader", Debug) << "push_upgrade_package_finish to ui ,result: " << result.toStdString();
            upgrade_mgr_->PushData(
                QJsonObject{{"EVENT", "upgrade_package_finish"}, {"RESULT", result}, {"PACKAGE_VERSION", version}});
        }
        return;
    }
    // The step codes are not told apart here, so the page sees one rising number: after the
    // transfer's share, which ends at 95 at most, come 96 for verify, 98 for the reboot or the
    // wait for pushes, and 99 for the version.
    if (pack)
        upgrade_mgr_->PushData(QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"},
                                           {"VALUE", QJsonObject{{"step", 1}, {"version", version}, {"progress", code}}}});
    else
        upgrade_mgr_->PushData(
            QJsonObject{{"EVENT", "transmit_package_progress"}, {"PACKAGE_VERSION", version}, {"PROGRESS", code}});
}
