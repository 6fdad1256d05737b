/*
 * Serves the upgrade page of one controller by translating page commands into calls on the
 * device's upgrade manager, which answers through the writer handed along. The constructor reads
 * the firm-pack flag once to choose the command table, while the upgrade and release-note handlers
 * read it again on each command. Pack-list requests first pass the debug override, then settle a
 * product name from the request, the settings lists and the device attributes. The page's two
 * vocabularies share handlers, so a change to one handler can affect both.
 */
#include "ZAVUpgradeView.h"

#include "ZAVDataExporterInterface.h"
#include "ZAVRcDevice.h"
#include "ZAVRcSettings.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradePageRequests.h"

#include "ZAVLogger.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <array>

namespace {

// The model codes of the product-code table, by position of "rc_model_code_products"; a later
// match replaces an earlier one.
// The two vocabularies of the page.
constexpr ZAVCommandTable::Vocabularies kPlain = 1, kPack = 2;

// Entry i belongs to entry i of the settings list "rc_model_code_products", so the order here must
// stay in step with that list. If the list has fewer than 20 entries, the codes beyond its end
// match nothing.
constexpr std::array<const char *, 20> kModelCodes{"jk149", "jk170", "jk177",  "jk184",  "ej121", "jk191", "ej128",
                                                   "oz107", "oz128", "oz135",  "ej107",  "jk163", "jk135", "jk100",
                                                   "jk107", "jk156", "jk121", "jkq100", "jk-v1s", "jk114"};

} // namespace

ZAVUpgradeView::ZAVUpgradeView(QWebSocket *socket, QObject *parent) : ZAVRcView(socket, parent, "ZAVUpgradeView")
{
    const std::shared_ptr<ZAVRcDevice> device = Device();
    // The handlers below dereference upgrade_mgr without a test of their own, so no command is
    // registered when the device or its manager is absent at connection time.
    if (!device || !device->upgrade_mgr)
        return;
    connect(device->upgrade_mgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVUpgradeView::WriteWebJSON);
    // Turns a manager method that takes just a reply callback into a table handler. The manager is
    // fetched from the device at each call, so the handler keeps only the method pointer.
    const auto manager = [](void (ZAVUpgradeMgr::*call)(ZAVUpgradeMgr::ReplyCallback)) {
        return [call](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) { ((*d.upgrade_mgr).*call)(w); };
    };
    // Each of these three handlers stands in two rows below, once under its firm-pack name and
    // once under its package name.
    const auto packList = [this](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { ProcessRefreshFirmPackList(d, r, w); };
    const auto upgrade = [this](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { ProcessUpgradeFirmPack(d, r, w); };
    const auto releaseNote = [this](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { ReleaseNote(d, r, w); };
    // The firm-pack commands (kPack) and the package commands (kPlain); rows of both are shared.
    const bool firmPack = device->Attribute().is_firm_pack != 0;
    Register(
        {
            {"get_firm_pack_list", kPack, packList},
            {"refresh_upgrade_package_info", kPlain, packList},
            {"upgrade_firm_pack", kPack, upgrade},
            {"upgrade_package", kPlain, upgrade},
            {"get_firm_pack_release_note", kPack, releaseNote},
            {"upgrade_query_release_note", kPlain, releaseNote},
            {"upload_logs", kPack | kPlain, manager(&ZAVUpgradeMgr::UploadLogs)},
            {"get_device_list", kPack,
             [this](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) { ProcessGetDeviceList(d, w); }},
            {"get_device_status", kPack | kPlain,
             [this](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) { ProcessGetDeviceStatus(d, w); }},
            {"refresh_device_status", kPack | kPlain, manager(&ZAVUpgradeMgr::RefreshDeviceStatus)},
            {"upgrade_path", kPack | kPlain,
             [this](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { UpgradePath(d, r, w); }},
            {"book_device_list", kPack,
             [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.upgrade_mgr->BookDeviceList(ValueOf(r), w); }},
            {"get_device_firm_pack_list", kPack,
             [this](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { ProcessGetDeviceFirmPackList(d, r, w); }},
            {"upgrade_package_consistency_confirm", kPlain,
             [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) {
                 // The package page sends "CODE" in upper case, while the manager's request uses
                 // lower-case "code". The value is passed on unconverted.
                 d.upgrade_mgr->DoConsisUpgrade(QJsonObject{{QStringLiteral("code"), r.value(QStringLiteral("CODE"))}}, w);
             }},
        },
        firmPack ? kPack : kPlain);
    if (!firmPack)
        WriteWebJSON(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("device_upgrade_status")},
                                 {QStringLiteral("IS_DEVICE_UPGRADING"), device->Attribute().is_upgrading != 0}});
}

ZAVUpgradeView::~ZAVUpgradeView() = default;

// Cuts at the last underscore only: "ab_cd_01" gives "ab_cd", and a name whose single underscore
// comes first gives an empty text.
QString ZAVUpgradeView::NameProduct(const QString &deviceName)
{
    const int cut = deviceName.lastIndexOf(QLatin1Char('_'));
    return cut < 0 ? deviceName : deviceName.left(cut);
}

// Settles the product in three stages, each overriding the one before: the name cut at its last
// underscore, then a model code from the table, then the board rule. The last two compare the
// whole device name, not the cut one.
QString ZAVUpgradeView::ProductCode(const QString &deviceName, bool boardFlag, const QString &boardCode)
{
    QString product = NameProduct(deviceName);
    const QStringList products = ZAVRcSettings::List("rc_model_code_products");
    for (size_t i = 0; i < kModelCodes.size(); ++i) {
        // value() gives an empty text beyond the end of the list. Empty entries are skipped, as
        // they would otherwise match a device without a name.
        const QString name = products.value(int(i));
        if (!name.isEmpty() && name == deviceName)
            product = QString::fromLatin1(kModelCodes[i]);
    }
    // Two pairs of products whose board tells the model apart.
    const QStringList board = ZAVRcSettings::List("rc_board_model_products");
    // The list is read as positions 0 and 1 for the first pair, 2 and 3 for the second; pair 1,
    // member 0 is position 2. The break leaves the inner loop only, so the second pair is still
    // examined.
    for (int pair = 0; pair < 2; ++pair) {
        for (int member = 0; member < 2; ++member) {
            const QString name = board.value(pair * 2 + member);
            if (!name.isEmpty() && name == deviceName) {
                // Without the board flag the product becomes the full device name, which also
                // discards a model code found above.
                product = boardFlag ? boardCode : deviceName;
                break;
            }
        }
    }
    return product;
}

QString ZAVUpgradeView::ReleaseNoteLanguage(const QString &language)
{
    return ZAVUpgradePageRequests::ReleaseNoteLanguage(language);
}

// The two tests are independent, so a name entered at both positions collects all five codes. A
// name at neither position gives an empty list, which ProcessGetDeviceList still passes to the
// manager.
QStringList ZAVUpgradeView::OneClickModels(const QString &deviceName)
{
    const QStringList names = ZAVRcSettings::List("rc_one_click_products");
    QStringList models;
    if (!names.value(0).isEmpty() && deviceName == names.value(0))
        models << QStringLiteral("jk170") << QStringLiteral("zi107") << QStringLiteral("oj100");
    if (!names.value(1).isEmpty() && deviceName == names.value(1))
        models << QStringLiteral("jk177") << QStringLiteral("zi114");
    return models;
}

QString ZAVUpgradeView::DebugFilePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tmp_upgrade_debug.json");
}

// Answers both pack-list commands. The debug file is looked at first on every request, so adding
// or removing it takes effect without a restart; unless it forces a one-key upgrade, the request
// goes on to the normal product choice.
void ZAVUpgradeView::ProcessRefreshFirmPackList(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply)
{
    ZAVUpgradeMgr &mgr = *device.upgrade_mgr;
    const QString debugFile = DebugFilePath();
    if (QFileInfo(debugFile).isFile()) {
        QFile file(debugFile);
        QJsonParseError error{};
        // The document is not an object when the file cannot be opened, does not parse, or holds a
        // JSON array. All three are logged and the normal pack list follows.
        const QJsonDocument document =
            file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error) : QJsonDocument();
        if (document.isObject()) {
            // Only a JSON true counts; the text "true" or the number 1 reads as false.
            if (document.object().value(QStringLiteral("force_one_key_upgrade")).toBool(false)) {
                // The one-key upgrade takes over the reply, so the method must return here, or the
                // same writer would also go to a list request.
                mgr.UpgradeOneKey(QJsonObject(), reply);
                return;
            }
        } else {
            ZAV_LOG_PAGE("upgrade", Error) << "Parse json error:" << error.errorString();
        }
    } else {
        ZAV_LOG_PAGE("upgrade", Error) << QStringLiteral("the debug json don't exist: %1").arg(debugFile);
    }
    const tagDEVICE_ATTRIBUTE &attr = device.Attribute();
    // The presence of "TYPE" selects this branch, whatever its value. Here the product is the cut
    // device name, not the result of ProductCode.
    if (request.contains(QStringLiteral("TYPE"))) {
        QString product = NameProduct(attr.device_name);
        const QString type = request.value(QStringLiteral("TYPE")).toString();
        const QString packType = ZAVRcSettings::Text("rc_pack_list_type");
        // An empty setting must not match, or a request with an empty "TYPE" would be given the
        // substitute product.
        if (!packType.isEmpty() && type == packType)
            product = ZAVRcSettings::Text("rc_pack_list_type_product");
        // Without a true "FORCE" the cached list is asked for. Requests without "TYPE" have no
        // such choice and go to RefreshFirmPackList.
        if (request.value(QStringLiteral("FORCE")).toBool(false))
            mgr.RefreshFirmPackList(product, reply);
        else
            mgr.GetFirmPackListFromCache(product, reply);
        return;
    }
    // The image-name flag and the image name serve as board flag and board code.
    mgr.RefreshFirmPackList(ProductCode(attr.device_name, attr.has_image_name != 0, attr.image_name), reply);
}

void ZAVUpgradeView::ProcessUpgradeFirmPack(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply)
{
    ZAVUpgradeMgr &mgr = *device.upgrade_mgr;
    // The package page sends its version at the top level as "PACKAGE_VERSION"; the firm-pack page
    // sends an object that is handed on whole.
    if (device.Attribute().is_firm_pack == 0) {
        mgr.UpgradeFirmPack(QJsonObject{{QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()}},
                            reply);
        return;
    }
    const QJsonObject value = ValueOf(request);
    // A missing or non-numeric "type" reads as 0 and therefore starts the ordinary firm-pack
    // upgrade.
    switch (value.value(QStringLiteral("type")).toInt(0)) {
    case 0:
        mgr.UpgradeFirmPack(value, reply);
        break;
    case 2:
        mgr.UpgradeOneKey(value, reply);
        break;
    case 3:
        mgr.DoConsisUpgrade(value, reply);
        break;
    default:
        // A type the page does not know is left unanswered, as the front end expects.
        ZAV_LOG(Info) << "upgrade_firm_pack: type " << value.value(QStringLiteral("type")).toInt(0) << " ignored";
        break;
    }
}

void ZAVUpgradeView::ProcessGetDeviceList(ZAVRcDevice &device, SafeWriter reply)
{
    device.upgrade_mgr->GetDeviceList(OneClickModels(device.Attribute().device_name), reply);
}

void ZAVUpgradeView::ProcessGetDeviceFirmPackList(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply)
{
    // The list request alone answers the page. Leaving the file page follows for the listed
    // products that have a data exporter, and its result is dropped by the empty callback.
    device.upgrade_mgr->GetDeviceFirmPackList(ValueOf(request), reply);
    if (device.data_exporter && ZAVRcSettings::Contains("rc_file_mode_products", device.Attribute().device_name))
        device.data_exporter->LeaveFilePage([](const QJsonObject &) {});
}

void ZAVUpgradeView::ProcessGetDeviceStatus(ZAVRcDevice &device, SafeWriter reply)
{
    // Read once, so that the status told to the page and the decision to update below rest on the
    // same value.
    const bool upgrading = device.Attribute().is_upgrading != 0;
    reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                      {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), upgrading ? 1 : 0}}}});
    // The page has its answer before the manager is told to update the running upgrade's status.
    if (upgrading)
        device.upgrade_mgr->UpdateUpgradeStatus();
}

void ZAVUpgradeView::ReleaseNote(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply)
{
    // The firm-pack flag tells the translator which of the two request shapes to read.
    device.upgrade_mgr->GetFirmPackReleaseNote(ZAVUpgradePageRequests::ReleaseNote(request, device.Attribute().is_firm_pack != 0),
                                               reply);
}

void ZAVUpgradeView::UpgradePath(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply)
{
    device.upgrade_mgr->UpgradeModule(ZAVUpgradePageRequests::ModuleUpgrade(request), reply);
}
