/*
 * Runs one identification as a chain of asynchronous questions: each step sends a command and
 * returns, and its success, failure or timeout callback starts the next step or ends the chain.
 * Begin must come first, because it sets the module and creates the command set that steps 1 to 3
 * send through. The board text from step 3 decides whether the set-up polling of step 4 comes in
 * between, and the device name from step 2 decides whether step 6 asks anything. The chain ends in
 * ReportResult, with true through Finish or with false from step 2 or step 4.
 */
#include "ZAVGeneralIdentifier.h"

#include "IProductConfig.h"
#include "ProductConfigRegistry.h"
#include "ZAVDM368CommandSet.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVRcCommandSet.h"

namespace {

// The remote controller's own endpoints for the role and upgrade-bin questions.
const MODULE_ID kRoleModule(2, 4);
const MODULE_ID kBinModule(14, 4);

constexpr uint8_t kSetupStatusRequest = 0x77;
constexpr uint8_t kSetUp = 1;

} // namespace

// The product settings are taken once here, so the steps of one identification all work with the
// same patterns, role names and product list.
ZAVGeneralIdentifier::ZAVGeneralIdentifier() : products(tagIDENTIFY_PRODUCTS::FromKeys())
{
}

ZAVGeneralIdentifier::~ZAVGeneralIdentifier() = default;

QString ZAVGeneralIdentifier::DeviceKindName(int kind)
{
    // The position in the table is the kind's number, so the order must stay as it is: 0 gives
    // Uav, 1 gives Rc and 23 gives Vtg, while 24 and -1 give Unknown.
    static const char *const kNames[] = {"Uav", "Rc", "Robot", "Vt", "Disk", "Center_board", "Bravik", "Ds",
                                         "Vtx", "Vrx", "Rtk_cvt", "Remote_radio", "Qs_dm3xx_sky", "Controller",
                                         "Xu", "Battery", "Voltra", "Bs", "Qs_mcu_sky", "Mic", "Gl", "YfGlass",
                                         "Vta", "Vtg"};
    if (kind < 0 || kind >= int(sizeof(kNames) / sizeof(kNames[0])))
        return QStringLiteral("Unknown");
    return QString::fromLatin1(kNames[kind]);
}

QString ZAVGeneralIdentifier::RoleName(int code, const QStringList &names)
{
    // value() yields an empty string for a code outside the list, negative ones included, so a
    // missing name and a blank one are handled alike: with two names configured, code 5 becomes
    // "5".
    const QString name = names.value(code).trimmed();
    return name.isEmpty() ? QString::number(code) : name;
}

QString ZAVGeneralIdentifier::BoardText(const std::vector<char> &reply)
{
    // The reply need not contain a NUL, so its size bounds the scan as well; an empty reply gives
    // an empty text.
    size_t length = 0;
    while (length < reply.size() && reply[length] != '\0')
        ++length;
    return QString::fromLatin1(reply.data(), int(length));
}

bool ZAVGeneralIdentifier::ApplyBoardText(tagDEVICE_ATTRIBUTE &attribute, const QString &board,
                                          const QRegularExpression &pattern)
{
    // Cleared before the checks, so that a rejected text leaves no earlier board model behind.
    // Step 3 relies on this when its question fails: it passes an empty string, which has no
    // words.
    attribute.has_image_name = 0;
    attribute.image_name.clear();
    const QStringList words = board.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The word count is tested before words[3] is read. An empty pattern would match any word, so
    // it counts as no pattern at all.
    if (words.size() != 4 || pattern.pattern().isEmpty() || !pattern.match(words[3]).hasMatch())
        return false;
    const QString &model = words[3];
    attribute.has_image_name = 1;
    // For the 13-character word "ABCDEXYZ12345" this is mid(5, 3), which gives "XYZ". Below ten
    // characters the length would be negative and mid() would return the whole rest of the word;
    // qMax makes it 0, so the code is empty while the flag stays set.
    attribute.image_name = model.mid(5, qMax(0, model.size() - 10));
    return true;
}

void ZAVGeneralIdentifier::Begin(tagDEVICE_ATTRIBUTE &attribute)
{
    name = QStringLiteral("GeneralIdf_") + attribute.file_name;
    // Kept in the record because step 4 sends its set-up questions to the same module.
    attribute.module = products.generalModule;
    generalCmdSet = std::make_shared<ZAVGeneralCommandSet>(attribute.sender, attribute.module, attribute.cmd_io,
                                                           Watch().Hook());
    step1_query_if_loader(attribute);
}

// All three outcomes go on to step 2, but the flag matters there: after a failure or timeout it is
// 0, and a refused version question then ends the identification.
void ZAVGeneralIdentifier::step1_query_if_loader(tagDEVICE_ATTRIBUTE &attribute)
{
    Callbacks<tagDEVICE_STATUS_ACK> callbacks;
    callbacks.success = Watch().Guard([this](const tagDEVICE_STATUS_ACK &status) {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.is_loader = status.IsLoader() ? 1 : 0;
        ZAV_LOG_AS(name, Info) << "loader mode: " << int(device.is_loader);
        step2_get_version(device);
    });
    callbacks.failure = Watch().Guard([this](int code, const tagDEVICE_STATUS_ACK *) {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.is_loader = 0;
        ZAV_LOG_AS(name, Warning) << "GetDeviceStatus failed, Error Code: " << code;
        step2_get_version(device);
    });
    callbacks.timeout = Watch().Guard([this]() {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.is_loader = 0;
        ZAV_LOG_AS(name, Warning) << "GetDeviceStatus timeout";
        step2_get_version(device);
    });
    generalCmdSet->GetDeviceStatus(tagGET_DEVICE_STATUS{}, callbacks, timing.statusTries, timing.statusTimeoutMs);
}

void ZAVGeneralIdentifier::step2_get_version(tagDEVICE_ATTRIBUTE &attribute)
{
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = Watch().Guard([this](const tagDEVICE_VERSION_INFO &info) {
        tagDEVICE_ATTRIBUTE &device = Record();
        ApplyVersion(device, info);
        step3_get_board(device);
    });
    callbacks.failure = Watch().Guard([this](int code, const tagDEVICE_VERSION_INFO *info) {
        tagDEVICE_ATTRIBUTE &device = Record();
        // A loader refuses the version question but still sends its record.
        if (device.is_loader && info) {
            ZAV_LOG_AS(name, Info) << "GetDeviceVersion answered from the loader, code: " << code;
            ApplyVersion(device, *info);
            step3_get_board(device);
            return;
        }
        ZAV_LOG_AS(name, Error) << " GetDeviceVersion Error! ErrorId : " << code;
        ReportResult(false);
    });
    // A timeout brings no version record, so it is final even for a device in loader mode.
    callbacks.timeout = Watch().Guard([this]() {
        ZAV_LOG_AS(name, Error) << "GetDeviceVersion time out!)";
        ReportResult(false);
    });
    generalCmdSet->GetDeviceVersion(callbacks, timing.versionTries, timing.versionTimeoutMs);
}

void ZAVGeneralIdentifier::ApplyVersion(tagDEVICE_ATTRIBUTE &attribute, const tagDEVICE_VERSION_INFO &info)
{
    // The order matters: TakeVersionRecord fills hardware_id, the device name is cut from it, and
    // the registry is searched by that name. A hardware id of "  AB12 Ver.C" gives "ab12", since
    // SectionSkipEmpty ignores the leading blanks; step 6 looks up this lower-case form in
    // binProducts.
    TakeVersionRecord(attribute, info);
    attribute.device_name = attribute.hardware_id.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty).toLower();
    attribute.product_config = ProductConfigRegistry::Instance().Find(attribute.device_name);
    ZAV_LOG_AS(name, Info) << "recognize device info，hardware_id：" << attribute.hardware_id
                           << ", version: " << attribute.version.text << ", loader: " << attribute.fc_version.text;
}

void ZAVGeneralIdentifier::step3_get_board(tagDEVICE_ATTRIBUTE &attribute)
{
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = Watch().Guard([this](const std::vector<char> &reply) {
        tagDEVICE_ATTRIBUTE &device = Record();
        const QString board = BoardText(reply);
        const bool model = ApplyBoardText(device, board, products.boardPattern);
        ZAV_LOG_AS(name, Info) << "board: " << board << ", board model: "
                               << (model ? device.image_name : QStringLiteral("none"));
        // This pattern is matched against the whole board text, whether or not a board model was
        // found in it. An empty pattern would match every board and send each device through step
        // 4, hence the first test.
        if (!products.rcSetupBoard.pattern().isEmpty() && products.rcSetupBoard.match(board).hasMatch())
            step4_check_rc_setup(device);
        else
            step5_get_upgrade_role(device);
    });
    // Without a board text there is nothing to show that set-up must be awaited, so step 4 is left
    // out here and on a timeout.
    callbacks.failure = Watch().Guard([this](int code, const std::vector<char> *) {
        tagDEVICE_ATTRIBUTE &device = Record();
        ApplyBoardText(device, QString(), products.boardPattern);
        ZAV_LOG_AS(name, Warning) << "GetDeviceAttribute failed, Error Code: " << code;
        step5_get_upgrade_role(device);
    });
    callbacks.timeout = Watch().Guard([this]() {
        tagDEVICE_ATTRIBUTE &device = Record();
        ApplyBoardText(device, QString(), products.boardPattern);
        ZAV_LOG_AS(name, Warning) << "GetDeviceAttribute timeout";
        step5_get_upgrade_role(device);
    });
    generalCmdSet->GetDeviceAttribute(callbacks);
}

void ZAVGeneralIdentifier::step4_check_rc_setup(tagDEVICE_ATTRIBUTE &attribute)
{
    dm368CmdSet = std::make_shared<ZAVDM368CommandSet>(attribute.sender, attribute.module, attribute.cmd_io,
                                                       Watch().Hook());
    // CheckRcSetup is not given the record, so it takes the module for its log lines from this
    // copy.
    setupModule = attribute.module;
    CheckRcSetup(0, Watch().Guard([this](bool ok) {
        if (ok) {
            step5_get_upgrade_role(Record());
            return;
        }
        ZAV_LOG_AS(name, Error) << "the controller did not finish setting up, not identified";
        ReportResult(false);
    }));
}

// The attempt number counts the questions already asked. With rcSetupAttempts at 3, attempts 0, 1
// and 2 each send a question, while attempt 3 sends none and calls done(false), so the negative
// verdict comes only after the wait that follows the last question. Without a command set the
// check fails in the same way.
void ZAVGeneralIdentifier::CheckRcSetup(int attempt, std::function<void(bool)> done)
{
    const QString host = QString::number(setupModule.type);
    const QString index = QString::number(setupModule.index);
    if (attempt >= timing.rcSetupAttempts || !dm368CmdSet) {
        ZAV_LOG_AS(name, Debug)
            << QStringLiteral("CheckRcSetup: didn't set up in 1 minus: host id %1 0%2").arg(host, index);
        ZAV_LOG_AS(name, Error) << "didn't set up in 1 minus";
        done(false);
        return;
    }
    // The next question after the retry wait; the wait dies with the identifier.
    auto retry = [this, attempt, done]() {
        // The next attempt starts from the timer, so the call stack does not grow with the number
        // of attempts. The pause is rcSetupRetryMs; the seconds in the log lines are fixed text.
        Wait(timing.rcSetupRetryMs, [this, attempt, done]() { CheckRcSetup(attempt + 1, done); });
    };
    Callbacks<DM368_SETUP_STATUS> callbacks;
    callbacks.success = Watch().Guard([this, host, index, done, retry](const DM368_SETUP_STATUS &status) {
        // Only the value 1 in the third byte ends the polling with success; any other value leads
        // to another attempt, just as a timeout or an error code does.
        if (status[2] == kSetUp) {
            ZAV_LOG_AS(name, Debug) << QStringLiteral("already set up, host id %1 0%2").arg(host, index);
            done(true);
            return;
        }
        ZAV_LOG_AS(name, Debug)
            << QStringLiteral("CheckRcSetup: didn't set up, retry after 5 seconds: host id %1 0%2").arg(host, index);
        retry();
    });
    callbacks.timeout = Watch().Guard([this, host, index, retry]() {
        ZAV_LOG_AS(name, Debug)
            << QStringLiteral("CheckRcSetup: timeout, retry after 5 seconds: host id %1 0%2").arg(host, index);
        retry();
    });
    // The log line shows the low byte of the code as two hex digits: 10 appears as 0x0a, and so
    // does 266.
    callbacks.failure = Watch().Guard([this, host, index, retry](int code, const DM368_SETUP_STATUS *) {
        ZAV_LOG_AS(name, Debug)
            << QStringLiteral("CheckRcSetup: return error code, retry after 5 seconds: host id %1 0%2, error code: 0x%3")
                   .arg(host, index)
                   .arg(uint(code) & 0xFF, 2, 16, QLatin1Char('0'));
        retry();
    });
    dm368CmdSet->GetSetupStatus(kSetupStatusRequest, callbacks, timing.rcSetupTries, timing.rcSetupTimeoutMs);
}

// The question goes to kRoleModule, not to the module in the record. A failure or timeout leaves
// upgrade_role as it was, and the chain goes on to step 6 in every case.
void ZAVGeneralIdentifier::step5_get_upgrade_role(tagDEVICE_ATTRIBUTE &attribute)
{
    // Kept until the identifier goes.
    rcCmdSet = std::make_shared<ZAVRcCommandSet>(attribute.sender, kRoleModule, attribute.cmd_io, Watch().Hook());
    Callbacks<CONTROL_UPGRADE_ROLE_RSP> callbacks;
    callbacks.success = Watch().Guard([this](const CONTROL_UPGRADE_ROLE_RSP &reply) {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.upgrade_role = RoleName(reply.role, products.roleNames);
        ZAV_LOG_AS(name, Info) << "upgrade role: " << int(reply.role) << " " << device.upgrade_role;
        step6_get_upgrade_bin(device);
    });
    callbacks.failure = Watch().Guard([this](int code, const CONTROL_UPGRADE_ROLE_RSP *) {
        tagDEVICE_ATTRIBUTE &device = Record();
        ZAV_LOG_AS(name, Warning) << "GetUpgradeRole failed, Error Code: " << code;
        step6_get_upgrade_bin(device);
    });
    callbacks.timeout = Watch().Guard([this]() {
        tagDEVICE_ATTRIBUTE &device = Record();
        ZAV_LOG_AS(name, Warning) << "GetUpgradeRole timeout";
        step6_get_upgrade_bin(device);
    });
    rcCmdSet->GetUpgradeRole(callbacks);
}

void ZAVGeneralIdentifier::step6_get_upgrade_bin(tagDEVICE_ATTRIBUTE &attribute)
{
    if (!products.binProducts.contains(attribute.device_name)) {
        Finish(attribute);
        return;
    }
    Callbacks<ZAV_GET_RC_FIRMWARE_INFO_RSP> callbacks;
    callbacks.success = Watch().Guard([this](const ZAV_GET_RC_FIRMWARE_INFO_RSP &reply) {
        tagDEVICE_ATTRIBUTE &device = Record();
        // The record keeps the low 16 bits, while the log line shows the value as received.
        device.product_bin_code = uint16_t(reply.upgradeBin.Value());
        ZAV_LOG_AS(name, Info) << "upgrade bin: " << reply.upgradeBin.Value();
        Finish(device);
    });
    callbacks.failure = Watch().Guard([this](int code, const ZAV_GET_RC_FIRMWARE_INFO_RSP *) {
        tagDEVICE_ATTRIBUTE &device = Record();
        ZAV_LOG_AS(name, Warning) << "GetFirmwareInfo failed, Error Code: " << code;
        Finish(device);
    });
    callbacks.timeout = Watch().Guard([this]() {
        tagDEVICE_ATTRIBUTE &device = Record();
        ZAV_LOG_AS(name, Warning) << "GetFirmwareInfo timeout";
        Finish(device);
    });
    // A set for this one request: the engine keeps the callbacks once it is handed over.
    auto once = std::make_shared<ZAVRcCommandSet>(attribute.sender, kBinModule, attribute.cmd_io, Watch().Hook());
    once->GetFirmwareInfo(callbacks);
}

void ZAVGeneralIdentifier::Finish(tagDEVICE_ATTRIBUTE &attribute)
{
    // A product type already in the record wins over the one derived from the configuration. With
    // neither it stays empty, and the result is still true.
    if (attribute.product_type.isEmpty() && attribute.product_config)
        attribute.product_type = DeviceKindName(attribute.product_config->GetProductIdentity().DeviceKind);
    // The owner may abandon the identifier inside this call, so the record has to be complete
    // before it.
    ReportResult(true);
}
