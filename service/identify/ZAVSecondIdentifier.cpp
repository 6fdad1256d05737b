/*
 * Asks a device for its version, takes the kind from the second word of the hardware id and picks
 * a route by it: an immediate report, a pack-configuration read or a chain of queries. Begin
 * starts it, OnDeviceVersionInfo and ClassifyByKind choose the route, and later steps run in the
 * callbacks of earlier ones, all working on one attribute record. They also share generalCmdSet,
 * whose receiver stays as the last step set it, so a step that needs a certain module must set it
 * before sending. A route ends in ReportResult, and the record should not be used after that.
 */
#include "ZAVSecondIdentifier.h"
#include "ZAVDeviceWork.h"

#include "IProductConfig.h"
#include "ProductConfigRegistry.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVDeviceDll.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVVersionText.h"

#include <QDomElement>

namespace {

// The module of the first questions: any module that answers for the device.
const MODULE_ID kAnyModule(31, 0);
// Host endpoints: the identifier's own and the one of the controller probe.
const MODULE_ID kIdentifierHost(10, 1);
const MODULE_ID kProbeHost(10, 0);
const MODULE_ID kProbeController(3, 6);

constexpr uint8_t kProbeVariantAnswer = 0x3E;

} // namespace

// Takes its own copy of the settings, so the classification of one device works from one
// consistent set even if a key changes meanwhile.
ZAVSecondIdentifier::ZAVSecondIdentifier() : products(tagIDENTIFY_PRODUCTS::FromKeys())
{
}

ZAVSecondIdentifier::~ZAVSecondIdentifier() = default;

void ZAVSecondIdentifier::Begin(tagDEVICE_ATTRIBUTE &attribute)
{
    // Made before the upgrade check because step1_get_version sends through it on both paths, at
    // once or after the wait.
    generalCmdSet =
        std::make_shared<ZAVGeneralCommandSet>(kIdentifierHost, kAnyModule, attribute.cmd_io, Watch().Hook());
    name = QStringLiteral("SecondIdf_") + attribute.file_name;

    if (ZAVDeviceWork(&attribute).IsUpgrading()) {
        // The device restarted inside an upgrade: its upgrade pushes come first.
        ZAV_LOG_AS(name, Info) << QStringLiteral("is upgrading, delay %1ms").arg(timing.upgradeDelayMs);
        ZAV_LOG_TO(name, "upgrade", Debug)
            << QStringLiteral("正在升级并在等待设备进行升级推送，%1ms后开始设备识别").arg(timing.upgradeDelayMs);
        // Released with the identifier, the start never comes.
        Wait(timing.upgradeDelayMs, [this]() { step1_get_version(Record()); });
        // Without this return the version would be asked for at once and then again when the wait
        // ends.
        return;
    }
    step1_get_version(attribute);
}

// The callbacks capture only this and fetch the record through Record() when they run, instead of
// holding the reference passed in. Time-out and failure both report false, since without a reply
// there is no hardware id to classify by. With the default timing a silent device is given up
// after about 20 x 150 ms = 3 s.
void ZAVSecondIdentifier::step1_get_version(tagDEVICE_ATTRIBUTE &attribute)
{
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success =
        Watch().Guard([this](const tagDEVICE_VERSION_INFO &info) { OnDeviceVersionInfo(Record(), info); });
    callbacks.timeout = Watch().Guard([this]() {
        ZAV_LOG_AS(name, Error) << "GetDeviceVersion time out!)";
        ZAV_LOG_TO(name, "upgrade", UiError) << "获取设备类型超时!请确认设备是否支持响应0x01命令!";
        ReportResult(false);
    });
    callbacks.failure = Watch().Guard([this](int code, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG_AS(name, Error) << " GetDeviceVersion Error! ErrorId : " << code << std::endl;
        ZAV_LOG_TO(name, "upgrade", UiError) << "获取设备类型失败!请确认设备0x01命令回复内容！错误码:" << code;
        ReportResult(false);
    });
    generalCmdSet->GetDeviceVersion(callbacks, timing.versionTries, timing.versionTimeoutMs);
}

void ZAVSecondIdentifier::OnDeviceVersionInfo(tagDEVICE_ATTRIBUTE &attribute, const tagDEVICE_VERSION_INFO &info)
{
    TakeVersionRecord(attribute, info);
    ZAV_LOG_TO(name, "upgrade", Debug) << "识别到设备，hardware_id为：" << attribute.hardware_id;
    ZAV_LOG(Info) << "recognize device info，hardware_id：" << attribute.hardware_id;

    QStringList words = attribute.hardware_id.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Padding makes the indexing of words 0 to 2 below valid for short ids: "abc" becomes "abc",
    // "", "" and then has an empty kind.
    while (words.size() < 3)
        words << QString();
    // The kinds are compared with lower-case literals, and the product lists are compared exactly
    // with the lowered device name, so a name configured there with capitals would not match.
    for (QString &word : words)
        word = word.toLower();
    attribute.device_name = words[0];
    const QString kind = words[1];
    // Looked up under the bare first word, before a branch below appends a suffix such as "_gl" or
    // replaces the name. The configuration found here stays with the record through those changes.
    attribute.product_config = ProductConfigRegistry::Instance().Find(attribute.device_name);

    // The empty test matters for a device without a hardware id, whose empty name would otherwise
    // equal an unset setting. The probe is sent with reportAfter false: it may rename the device
    // when its answer comes, but classification goes on without waiting for it.
    if (!products.probeProduct.isEmpty() && attribute.device_name == products.probeProduct)
        SendControllerProbe(attribute, false);

    if (MatchRcVerB(attribute, words[0], words[1], words[2], products)) {
        ReportResult(true);
        return;
    }
    // The key is name and kind, for example "abc_uav". A description with an "Identifier" node
    // takes the place of the built-in classification, and no further query is sent; a description
    // without that node falls through to ClassifyByKind.
    const auto description = ZAVDeviceDll::cfg_List.find(attribute.device_name + QLatin1Char('_') + kind);
    if (description != ZAVDeviceDll::cfg_List.end()) {
        const auto node = description->second.nodes.find(QStringLiteral("Identifier"));
        if (node != description->second.nodes.end()) {
            ReadModuleList(node->second.firstChild(), attribute, kind);
            return;
        }
    }
    ClassifyByKind(attribute, words, kind);
}

void ZAVSecondIdentifier::ClassifyByKind(tagDEVICE_ATTRIBUTE &attribute, const QStringList &, const QString &kind)
{
    const QString &device = attribute.device_name;
    // Takes "uav", "ac" and any longer word that begins with "ac", such as "ac2".
    if (kind == QLatin1String("uav") || kind.startsWith(QLatin1String("ac"))) {
        attribute.product_type = QStringLiteral("Uav");
        attribute.sender = kIdentifierHost;
        attribute.module = MODULE_ID(8, 1);
        if (products.glassProducts.contains(device)) {
            attribute.product_type = QStringLiteral("YfGlass");
            generalCmdSet->SetReceiver(kAnyModule);
            ReportResult(true);
            return;
        }
        // Changes the product type only and falls through, so such a device still goes on to the
        // quick test or the full query chain. A name also on the glass list has already left
        // above.
        if (products.bravikProducts.contains(device))
            attribute.product_type = QStringLiteral("Bravik");
        if (products.quickProducts.contains(device)) {
            ReportResult(true);
            return;
        }
        RunQuerySequence(attribute);
        return;
    }
    if (kind == QLatin1String("rc")) {
        attribute.product_type = QStringLiteral("Rc");
        // Has to be decided before the suffix is added: device is a reference to
        // attribute.device_name, so after the next statement "abc" reads "abc_rc" and would no
        // longer equal the setting.
        const bool readCfg = !products.rcCfgProduct.isEmpty() && device == products.rcCfgProduct;
        attribute.device_name += QStringLiteral("_rc");
        if (readCfg)
            ReadPackCfgFromMainModule(attribute);
        else
            ReportResult(true);
        return;
    }
    if (kind == QLatin1String("gl")) {
        attribute.product_type = QStringLiteral("Gl");
        attribute.device_name += QStringLiteral("_gl");
        // The serial number comes first and the pack configuration may follow: OnProductionSn
        // hands over to PackCfgFollowUp, which makes the report or starts one more read.
        GetProductionSn(attribute, Watch().Guard([this](bool ok) { OnProductionSn(Record(), ok); }));
        return;
    }
    if (kind == QLatin1String("vtx") || kind == QLatin1String("vrx")) {
        const bool transmitter = kind == QLatin1String("vtx");
        attribute.product_type = transmitter ? QStringLiteral("Vtx") : QStringLiteral("Vrx");
        const QStringList &cfgProducts = transmitter ? products.vtxCfgProducts : products.vrxCfgProducts;
        if (cfgProducts.contains(device)) {
            // A local is enough here, because ReadPackCfgFrom uses the pointer before it returns
            // and does not keep it for the callback.
            const MODULE_ID from = transmitter ? MODULE_ID(15, 2) : MODULE_ID(16, 2);
            ReadPackCfgFrom(attribute, &from);
        } else {
            ReportResult(true);
        }
        return;
    }
    if (kind == QLatin1String("ds")) {
        attribute.product_type = QStringLiteral("Ds");
        attribute.sender = kIdentifierHost;
        attribute.module = MODULE_ID(13, 2);
        if (!products.dsActiveProduct.isEmpty() && device == products.dsActiveProduct) {
            attribute.active_module = MODULE_ID(13, 4);
            // The null receiver leaves the command set addressed to (31, 0), as Begin made it; the
            // other configured product below is asked at (13, 2) itself.
            ReadPackCfgFrom(attribute, nullptr);
        } else if (!products.dsModuleProduct.isEmpty() && device == products.dsModuleProduct) {
            const MODULE_ID from(13, 2);
            ReadPackCfgFrom(attribute, &from);
        } else {
            ReportResult(true);
        }
        return;
    }
    static const QMap<QString, QString> kPlainKinds{{QStringLiteral("bs"), QStringLiteral("Bs")},
                                                    {QStringLiteral("vt"), QStringLiteral("Vt")},
                                                    {QStringLiteral("vta"), QStringLiteral("Vta")},
                                                    {QStringLiteral("vtg"), QStringLiteral("Vtg")}};
    if (kPlainKinds.contains(kind)) {
        attribute.product_type = kPlainKinds.value(kind);
        // Unlike the video and ground-station branches above, these kinds become part of the name:
        // "abc bs" gives the device name "abc_bs" and the type "Bs".
        attribute.device_name += QLatin1Char('_') + kind;
        ReportResult(true);
        return;
    }
    if (kind == QLatin1String("cb")) {
        attribute.product_type = QStringLiteral("Center_board");
        attribute.sender = kIdentifierHost;
        attribute.module = MODULE_ID(5, 6);
        ReportResult(true);
        return;
    }
    // Copied before the report so that the log line after it does not have to read the record,
    // which may be gone by then.
    const QString hardwareId = attribute.hardware_id;
    ReportResult(false);
    ZAV_LOG_AS(name, Info) << QStringLiteral("Not support device: %1").arg(hardwareId);
    ZAV_LOG_TO(name, "upgrade", Debug) << "KV2尚不支持本类型的设备";
}

// The nesting fixes the order: short name, flight-controller board, the two serial numbers, then
// the package version. Each lambda ignores the bool it is given and takes the record afresh from
// Record().
void ZAVSecondIdentifier::RunQuerySequence(tagDEVICE_ATTRIBUTE &attribute)
{
    // Each query ends in its continuation whatever its outcome; only the package version counts.
    GetShotName(attribute, Watch().Guard([this](bool) {
        GetFcBoardId(Record(), Watch().Guard([this](bool) {
            GetUavSn(Record(), Watch().Guard([this](bool) {
                GetProductionSn(Record(), Watch().Guard([this](bool) {
                    // For one configured product the package version is read from the pack
                    // configuration, so the buffer must start empty. The receiver is set again
                    // because the queries before this one may have addressed other modules; for
                    // this kind it is (8, 1).
                    packCfgRaw.clear();
                    generalCmdSet->SetReceiver(Record().module);
                    GetPackageVersion(Record(), Watch().Guard([this](const tagVERSION &version) {
                        OnPackageVersion(Record(), version);
                    }));
                }));
            }));
        }));
    }));
}

// Overwrites the firmware version taken from the version reply. The probe test comes before the
// disk-mode test, so a device still named probeProduct ends with the probe and is not asked for
// its disk mode. If the first probe has already renamed it, the new name is what gets looked up in
// diskModeProducts.
void ZAVSecondIdentifier::OnPackageVersion(tagDEVICE_ATTRIBUTE &attribute, const tagVERSION &version)
{
    attribute.version = VersionFromText(version.text, tagVERSION::kBuild16);
    if (!products.probeProduct.isEmpty() && attribute.device_name == products.probeProduct) {
        SendControllerProbe(attribute, true);
        return;
    }
    if (products.diskModeProducts.contains(attribute.device_name)) {
        QueryDiskMode(attribute);
        return;
    }
    generalCmdSet->SetReceiver(kAnyModule);
    ReportResult(true);
}

void ZAVSecondIdentifier::SendControllerProbe(tagDEVICE_ATTRIBUTE &attribute, bool reportAfter)
{
    // Gated like every set of the identifier: the probe may stay pending for seconds, longer
    // than the identifier when the device goes.
    controllerCmdSet =
        std::make_shared<ZAVControllerCommandSet>(kProbeHost, kProbeController, attribute.cmd_io, Watch().Hook());
    Callbacks<uint8_t> callbacks;
    // The rename comes before the report so that the result carries the new name. An answer of
    // 0x3E with no probeRename configured keeps the old name instead of blanking it. With
    // reportAfter false the rename is the only effect, and the report is left to the route that
    // runs alongside.
    callbacks.success = Watch().Guard([this, reportAfter](const uint8_t &answer) {
        tagDEVICE_ATTRIBUTE &device = Record();
        if (answer == kProbeVariantAnswer && !products.probeRename.isEmpty())
            device.device_name = products.probeRename;
        if (reportAfter)
            ReportResult(true);
    });
    // A failed or unanswered probe still ends in success, with the name unchanged; leaving out
    // either report would leave the identification without an end when reportAfter is true.
    callbacks.failure = Watch().Guard([this, reportAfter](int, const uint8_t *) {
        if (reportAfter)
            ReportResult(true);
    });
    callbacks.timeout = Watch().Guard([this, reportAfter]() {
        if (reportAfter)
            ReportResult(true);
    });
    controllerCmdSet->GetPowerLevel(callbacks);
}

// All three outcomes report true, and disk_mode is written in each, so no older value survives: a
// failure or time-out counts as 0. With the default timing a silent device delays the report by
// about 5 x 800 ms = 4 s.
void ZAVSecondIdentifier::QueryDiskMode(tagDEVICE_ATTRIBUTE &attribute)
{
    generalCmdSet->SetReceiver(attribute.module);
    tagGET_POWER_LEVEL request;
    request.bytes[0] = 0x85;
    request.bytes[1] = 0x01;
    request.bytes[2] = 0x08;
    Callbacks<tagGetPowerLevelRsp> callbacks;
    callbacks.success = Watch().Guard([this](const tagGetPowerLevelRsp &reply) {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.disk_mode = reply.IsDiskMode() ? 1 : 0;
        ZAV_LOG(Info)
            << " GetPowerLevel Successfully!disk mode value: " << char(reply.powerLevel)
            << " in disk mode:" << int(device.disk_mode) << std::endl;
        ReportResult(true);
    });
    callbacks.failure = Watch().Guard([this](int code, const tagGetPowerLevelRsp *) {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.disk_mode = 0;
        ZAV_LOG(Error) << " GetPowerLevel Error!ErrorId : " << code << std::endl;
        ReportResult(true);
    });
    callbacks.timeout = Watch().Guard([this]() {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.disk_mode = 0;
        ZAV_LOG(Error) << " GetPowerLevel Timeout!" << std::endl;
        ReportResult(true);
    });
    generalCmdSet->GetPowerLevel(request, callbacks, timing.diskModeTries, timing.diskModeTimeoutMs);
}

// The outcome is only logged; a missing serial number does not stop the pack-configuration step.
void ZAVSecondIdentifier::OnProductionSn(tagDEVICE_ATTRIBUTE &attribute, bool ok)
{
    ZAV_LOG(Info)
        << "GetProductionSn ret: " << (ok ? 1 : 0) << ", SN: " << attribute.production_sn << std::endl;
    PackCfgFollowUp(attribute);
}

// Either source is enough, but they go by different names for a "gl" device: for "abc gl" the
// product configuration was found under "abc", while moduleCfgProducts must hold "abc_gl". The
// pointer is tested first because a product may have no configuration.
bool ZAVSecondIdentifier::UsesModuleCfg(const tagDEVICE_ATTRIBUTE &attribute) const
{
    return (attribute.product_config && attribute.product_config->IsIdentifyThroughQueryModules())
           || products.moduleCfgProducts.contains(attribute.device_name);
}

void ZAVSecondIdentifier::PackCfgFollowUp(tagDEVICE_ATTRIBUTE &attribute)
{
    if (!UsesModuleCfg(attribute)) {
        ReportResult(true);
        return;
    }
    const MODULE_ID from(28, 5);
    ReadPackCfgFrom(attribute, &from);
}

void ZAVSecondIdentifier::ReadPackCfgFromMainModule(tagDEVICE_ATTRIBUTE &attribute)
{
    packCfgRaw.clear();
    generalCmdSet->SetReceiver(attribute.module);
    GetFirmPackCfgInfo(Watch().Guard([this]() { FinishPackVersionRenaming(Record()); }));
}

// A null receiver means that the question goes to the module the command set already addresses.
void ZAVSecondIdentifier::ReadPackCfgFrom(tagDEVICE_ATTRIBUTE &attribute, const MODULE_ID *receiver)
{
    if (receiver)
        generalCmdSet->SetReceiver(*receiver);
    GetFirmPackCfgInfo(Watch().Guard([this]() { FinishPackVersion(Record()); }));
}

// Replaces the version from the first reply with the one in packCfg and reports success even after
// a failed read, which leaves packCfg emptied.
void ZAVSecondIdentifier::FinishPackVersion(tagDEVICE_ATTRIBUTE &attribute)
{
    attribute.version = VersionFromText(packCfg.version.text, tagVERSION::kBuild16);
    ReportResult(true);
}

void ZAVSecondIdentifier::FinishPackVersionRenaming(tagDEVICE_ATTRIBUTE &attribute)
{
    attribute.version = VersionFromText(packCfg.version.text, tagVERSION::kBuild16);
    generalCmdSet->SetReceiver(kAnyModule);
    // The top byte of packed is the major number: 0x03010005 >> 24 is 3, so that version renames.
    // The new name replaces the whole device name, including the "_rc" added during
    // classification.
    if ((attribute.version.packed >> 24) == 3 && !products.v3Rename.isEmpty())
        attribute.device_name = products.v3Rename;
    ReportResult(true);
}

// Reports success whatever the list holds, even when no entry in it is recognised.
void ZAVSecondIdentifier::ReadModuleList(const QDomNode &first, tagDEVICE_ATTRIBUTE &attribute, const QString &kind)
{
    ApplyModuleList(first, attribute, kind);
    ReportResult(true);
}

void ZAVSecondIdentifier::ApplyModuleList(const QDomNode &first, tagDEVICE_ATTRIBUTE &attribute, const QString &kind)
{
    // A missing or non-numeric attribute counts as 0, so Type "13" with Id "x" gives (13, 0).
    auto endpoint = [](const QDomElement &element) {
        bool ok = false;
        uint type = element.attribute(QStringLiteral("Type")).toUInt(&ok);
        if (!ok)
            type = 0;
        uint index = element.attribute(QStringLiteral("Id")).toUInt(&ok);
        if (!ok)
            index = 0;
        return MODULE_ID(type, index);
    };
    // Nodes that are not elements, such as XML comments, get an empty entry name and match no
    // branch. Fields without an entry keep their values, and of repeated endpoint entries the last
    // one wins.
    for (QDomNode node = first; !node.isNull(); node = node.nextSibling()) {
        const QDomElement element = node.toElement();
        const QString entry = element.isNull() ? QString() : element.attribute(QStringLiteral("Name"));
        if (entry == QLatin1String("Deviceclass")) {
            attribute.product_type = element.text();
            // Each "Deviceclass" entry appends the kind, so a list should hold one; without it the
            // device keeps its bare name.
            attribute.device_name += QLatin1Char('_') + kind;
        } else if (entry == QLatin1String("Sender")) {
            attribute.sender = endpoint(element);
        } else if (entry == QLatin1String("Module")) {
            attribute.module = endpoint(element);
        } else if (entry == QLatin1String("Active_module")) {
            attribute.active_module = endpoint(element);
        } else if (entry == QLatin1String("Countrycode_module")) {
            attribute.countrycode_module = endpoint(element);
        }
    }
}

// Reads the settings anew on each call, for callers without a record of their own; the identifier
// passes its own copy to the other overload.
bool ZAVSecondIdentifier::MatchRcVerB(tagDEVICE_ATTRIBUTE &attribute, const QString &word1, const QString &word2,
                                      const QString &word3)
{
    return MatchRcVerB(attribute, word1, word2, word3, tagIDENTIFY_PRODUCTS::FromKeys());
}

bool ZAVSecondIdentifier::MatchRcVerB(tagDEVICE_ATTRIBUTE &attribute, const QString &word1, const QString &word2,
                                      const QString &word3, const tagIDENTIFY_PRODUCTS &products)
{
    // Case must be ignored here because OnDeviceVersionInfo passes lowered words, so the third one
    // arrives as "ver.b".
    if (word2.compare(QLatin1String("rc"), Qt::CaseInsensitive) != 0
        || word3.compare(QLatin1String("Ver.B"), Qt::CaseInsensitive) != 0)
        return false;
    // Walks the map instead of looking the name up, since a lookup would miss a key "Abc" for the
    // word "abc". If keys differ only in case, the first in key order wins. The record is written
    // only on a match, so after false the caller can go on classifying it unchanged.
    for (auto it = products.rcVerB.constBegin(); it != products.rcVerB.constEnd(); ++it) {
        if (word1.compare(it.key(), Qt::CaseInsensitive) != 0)
            continue;
        attribute.device_name = it.value();
        attribute.product_type = QStringLiteral("Rc");
        attribute.sender = MODULE_ID(10, 1);
        attribute.module = MODULE_ID(13, 1);
        return true;
    }
    return false;
}
