/*
 * Maps command names to member functions of the payload configurer through one table that the
 * constructor installs. A request takes one of three paths: its "VALUE" goes on unchanged, an
 * object is rebuilt from chosen keys and its file paths are checked, or nothing of it is used.
 * Each path ends in WithManager, which gets the device member to use, so the table itself holds no
 * configurer pointer. Answers go back through the reply given to the operation, while events
 * arrive separately over the signal connected in the constructor.
 */
#include "ZAVConfigModkitView.h"

#include "ZAVModkitConfiger.h"

#include "ZAVLogger.h"

#include <QFileInfo>
#include <QJsonArray>

namespace {

using Operation = void (ZAVModkitConfiger::*)(const QJsonObject &, ZAVModkitConfiger::Reply);
using Builder = QJsonObject (*)(const QJsonObject &value);

const char *const kConfiger = "payload configurer";

// A missing key, a value that is not a JSON number and a number with a fraction all become 0: 2
// gives 2, but "2" and 2.5 give 0. The configurer therefore can't tell an omitted key from an
// explicit 0.
int IntOf(const QJsonObject &value, const char *key)
{
    return value.value(QLatin1String(key)).toInt(0);
}

// The configurer reads the third-party flag of a local upgrade as a number.
int FlagOf(const QJsonObject &value, const char *key)
{
    // Only a JSON true yields 1. The number 1 and the string "true" are not booleans and yield 0,
    // so the page has to send a real boolean.
    return value.value(QLatin1String(key)).toBool(false) ? 1 : 0;
}

// Keeps folders out of the log and the reply: "/a/b/fw.bin" gives "fw.bin", and a path that ends
// in a slash gives an empty name.
QString BaseName(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace

ZAVConfigModkitView::ZAVConfigModkitView(QWebSocket *socket, QObject *parent)
    : ZAVUavView(socket, parent, QStringLiteral("ZAVConfigModkitView"), "aircraft")
{
    // Without a device the view gets neither a command table nor the event connection.
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device)
        return;
    // The connection goes with either end, so no event reaches a view or comes from a configurer
    // that is gone.
    if (device->modkit_configer)
        connect(device->modkit_configer.get(), &ZAVModkitConfiger::PushData, this, &ZAVConfigModkitView::WriteWebJSON);
    // Set even when the device has no configurer: the connection above needs the object now,
    // whereas a command asks for it only when it runs.
    SetCommandTable(Commands());
}

ZAVConfigModkitView::~ZAVConfigModkitView() = default;

// Three small factories turn an operation into a table handler. The handlers capture this, so the
// table must not outlive the view.
ZAVCommandTable ZAVConfigModkitView::Commands()
{
    // The request's "VALUE" as it came (an empty object when it is none).
    const auto forward = [this](Operation operation) {
        return [this, operation](const QJsonObject &request, const Reply &reply) {
            // The value is taken out of the request here and stored in the inner function, which
            // therefore keeps no reference to the request.
            WithManager<ZAVModkitConfiger>(reply, &ZAVUavDevice::modkit_configer, kConfiger,
                                           [operation, value = ValueOf(request)](ZAVModkitConfiger &m, const Reply &w) {
                                               (m.*operation)(value, w);
                                           });
        };
    };
    // An object built from named keys of "VALUE"; files it names are checked first.
    const auto rebuild = [this](Builder build, Operation operation) {
        return [this, build, operation](const QJsonObject &request, const Reply &reply) {
            // A local copy, because CheckFiles rewrites its paths in place. The inner function
            // copies it only after the check, so the operation receives canonical paths.
            QJsonObject value = build(ValueOf(request));
            // CheckFiles has already sent the refusal when it returns false; replying here as well
            // would answer the request twice.
            if (!CheckFiles(value, reply))
                return;
            WithManager<ZAVModkitConfiger>(reply, &ZAVUavDevice::modkit_configer, kConfiger,
                                           [operation, value](ZAVModkitConfiger &m, const Reply &w) {
                                               (m.*operation)(value, w);
                                           });
        };
    };
    // Nothing of the request.
    const auto writerOnly = [this](Operation operation) {
        // All operations share one signature, so one that needs no input is still given an empty
        // object.
        return [this, operation](const QJsonObject &, const Reply &reply) {
            WithManager<ZAVModkitConfiger>(reply, &ZAVUavDevice::modkit_configer, kConfiger,
                                           [operation](ZAVModkitConfiger &m, const Reply &w) {
                                               (m.*operation)(QJsonObject(), w);
                                           });
        };
    };
    using C = ZAVModkitConfiger;
    // Only rebuild runs CheckFiles, so a command whose "path" names firmware files has to be
    // entered through it. The two local upgrades share one operation and differ in their builder:
    // the series form carries an array of paths, the other a single string.
    return {
        {"get_baylink_sn", ZAVCommandTable::kEveryVocabulary, forward(&C::GetBaylinkSn)},
        {"get_baylink_firmware_version", ZAVCommandTable::kEveryVocabulary, forward(&C::GetBaylinkFirmwareVersion)},
        {"get_payload_version", ZAVCommandTable::kEveryVocabulary, forward(&C::GetPayloadVersion)},
        {"set_kw_baudrate", ZAVCommandTable::kEveryVocabulary, forward(&C::SetKwBaudrate)},
        {"get_kw_baudrate", ZAVCommandTable::kEveryVocabulary, forward(&C::GetKwBaudrate)},
        {"set_kw_ms_push_cfg", ZAVCommandTable::kEveryVocabulary, forward(&C::SetKwMsPushCfg)},
        {"get_kw_ms_push_cfg", ZAVCommandTable::kEveryVocabulary, forward(&C::GetKwMsPushCfg)},
        {"refresh_payload_firm", ZAVCommandTable::kEveryVocabulary, forward(&C::RefreshPayloadFirm)},
        {"upgrade_payload_firm", ZAVCommandTable::kEveryVocabulary, rebuild(&FirmwareUpgrade, &C::UpgradeFirmPack)},
        {"upgrade_mul_payload_local_firm", ZAVCommandTable::kEveryVocabulary,
         rebuild(&SeriesUpgrade, &C::UpgradeLocalFirmPack)},
        {"upgrade_payload_local_firm", ZAVCommandTable::kEveryVocabulary, rebuild(&LocalUpgrade, &C::UpgradeLocalFirmPack)},
        {"get_local_upgrade_file_path", ZAVCommandTable::kEveryVocabulary, writerOnly(&C::GetLocalUpgradeFilePath)},
        {"execute_upgrade_action", ZAVCommandTable::kEveryVocabulary, rebuild(&UpgradeAction, &C::ExecuteUpgradeAction)},
        {"get_payload_firm_release_note", ZAVCommandTable::kEveryVocabulary, forward(&C::GetFirmReleaseNote)},
        {"SetPtzCtrlParam", ZAVCommandTable::kEveryVocabulary, forward(&C::SetPtzCtrlParam)},
        {"GetPtzCtrlParam", ZAVCommandTable::kEveryVocabulary, forward(&C::GetPtzCtrlParam)},
        {"SetPtzUserParam", ZAVCommandTable::kEveryVocabulary, forward(&C::SetPtzUserParam)},
        {"GetPtzUserParam", ZAVCommandTable::kEveryVocabulary, forward(&C::GetPtzUserParam)},
        {"SetPtzAngle", ZAVCommandTable::kEveryVocabulary, forward(&C::SetPtzAngle)},
        {"SetPtzSpeed", ZAVCommandTable::kEveryVocabulary, forward(&C::SetPtzSpeed)},
        {"StartSubscribePtzStatus", ZAVCommandTable::kEveryVocabulary, forward(&C::StartSubscribePtzStatus)},
        {"StopSubscribePtzStatus", ZAVCommandTable::kEveryVocabulary, forward(&C::StopSubscribePtzStatus)},
        {"DoControlParaCali", ZAVCommandTable::kEveryVocabulary, forward(&C::DoControlParaCali)},
        {"DoGimbalAdjust", ZAVCommandTable::kEveryVocabulary, forward(&C::DoGimbalAdjust)},
        {"SetReturnCenter", ZAVCommandTable::kEveryVocabulary, forward(&C::SetReturnCenter)},
        {"DoCail", ZAVCommandTable::kEveryVocabulary, forward(&C::DoCail)},
        {"DoFineTurning", ZAVCommandTable::kEveryVocabulary, forward(&C::DoFineTurning)},
        {"SetProductPhase", ZAVCommandTable::kEveryVocabulary, forward(&C::SetProductPhase)},
        {"DoRecoverDefaultParams", ZAVCommandTable::kEveryVocabulary, forward(&C::DoRecoverDefaultParams)},
        {"DoPtzProductionTest", ZAVCommandTable::kEveryVocabulary, forward(&C::DoPtzProductionTest)},
    };
}

// Given {"pack_version": "1.2", "type": 3}, the result is version "1.2", type 3 and position 0. It
// has no "path", so CheckFiles passes it unchanged.
QJsonObject ZAVConfigModkitView::FirmwareUpgrade(const QJsonObject &value)
{
    // The one renamed key: the page says "pack_version", the configurer reads "version".
    return QJsonObject{{QStringLiteral("version"), value.value(QStringLiteral("pack_version")).toString()},
                       {QStringLiteral("type"), IntOf(value, "type")},
                       {QStringLiteral("position"), IntOf(value, "position")}};
}

QJsonObject ZAVConfigModkitView::LocalUpgrade(const QJsonObject &value)
{
    // The path is read as a string; an array here turns into an empty string, which CheckFiles
    // lets through to the configurer. Keys not listed are dropped.
    return QJsonObject{{QStringLiteral("path"), value.value(QStringLiteral("path")).toString()},
                       {QStringLiteral("type"), IntOf(value, "type")},
                       {QStringLiteral("position"), IntOf(value, "position")},
                       {QStringLiteral("third_party"), FlagOf(value, "third_party")}};
}

QJsonObject ZAVConfigModkitView::SeriesUpgrade(const QJsonObject &value)
{
    // The path is read as an array; a lone string here turns into an empty array, not into a list
    // of one file.
    return QJsonObject{{QStringLiteral("path"), value.value(QStringLiteral("path")).toArray()},
                       {QStringLiteral("type"), IntOf(value, "type")},
                       {QStringLiteral("position"), IntOf(value, "position")},
                       {QStringLiteral("third_party"), FlagOf(value, "third_party")},
                       {QStringLiteral("upgrade_policy"), IntOf(value, "upgrade_policy")},
                       {QStringLiteral("upgrade_cnt"), IntOf(value, "upgrade_cnt")}};
}

QJsonObject ZAVConfigModkitView::UpgradeAction(const QJsonObject &value)
{
    return QJsonObject{{QStringLiteral("action"), IntOf(value, "action")}};
}

// The caller should use the returned path, not the one it passed in: if "/a/fw.bin" is a link to
// "/b/fw2.bin", the result is "/b/fw2.bin".
QString ZAVConfigModkitView::FirmwareFile(const QString &path)
{
    if (path.isEmpty())
        return QString();
    // Resolved before it is looked at: the check is about the file the upgrade would read.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // The canonical path is empty for a missing file or a dangling link; the second test then
    // rules out folders and special files.
    if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
        return QString();
    return canonical;
}

// On false the refusal has been sent and the object is unchanged; on true nothing has been sent,
// and the caller still has to see to the answer.
bool ZAVConfigModkitView::CheckFiles(QJsonObject &object, const Reply &reply)
{
    const QJsonValue named = object.value(QStringLiteral("path"));
    // Objects built by FirmwareUpgrade and UpgradeAction have no such key and end here.
    if (named.isUndefined())
        return true;
    // Returns false so that a caller can refuse and leave in one statement. It holds the reply by
    // reference, which is enough because it is used only during this call.
    const auto refuse = [&reply](const QString &path) {
        ZAV_LOG(Error) << "firmware file refused, not a regular file: " << BaseName(path);
        reply(Failure(QStringLiteral("firmware file not found or not a regular file: %1").arg(BaseName(path))));
        return false;
    };
    // An empty name goes on as it is: the configurer's own check tells the page what is wrong.
    if (named.isString()) {
        const QString path = named.toString();
        if (path.isEmpty())
            return true;
        const QString canonical = FirmwareFile(path);
        if (canonical.isEmpty())
            return refuse(path);
        object.insert(QStringLiteral("path"), canonical);
        return true;
    }
    // Canonical paths are gathered apart and stored only once the last entry has passed, so one
    // bad file refuses the whole list. Unlike a single name, an empty or non-string entry is
    // refused here, since FirmwareFile returns an empty path for it.
    QJsonArray files;
    for (const QJsonValue &entry : named.toArray()) {
        const QString canonical = FirmwareFile(entry.toString());
        if (canonical.isEmpty())
            return refuse(entry.toString());
        files.append(canonical);
    }
    // Order and duplicates are kept. An empty list skips the loop and goes on as an empty list.
    object.insert(QStringLiteral("path"), files);
    return true;
}
