/*
 * Serves the firmware-upgrade commands of one device by forwarding them to its ZAVUpgradeMgr. The
 * constructor registers one table of handlers, and the is_firm_pack flag picks which vocabulary of
 * it applies. A handler unpacks the request, calls the manager and passes the reply writer on, so
 * most answers come from the manager; the device status is answered here. For a pack-list refresh,
 * PackList works out a key and a service address from the device name, the product configuration
 * and the user type, and the address must reach the manager before the refresh is asked.
 */
#include "ZAVUpgradeView.h"

#include "IProductConfig.h"
#include "ZAVAppModel.h"
#include "ZAVChargingCaseDevice.h"
#include "ZAVChargingCaseProducts.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradePageRequests.h"

#include "ZAVLogger.h"

#include <QUrl>

#include <array>

namespace {

using Row = ZAVChargingCaseProducts::Row;

// The two vocabularies of the page.
constexpr ZAVCommandTable::Vocabularies kPlain = 1, kPack = 2;

// Where a row's pack list is asked.
enum class Address { Fixed, ModelCode, DeviceName };

// One product row with its version-list key and the source of its service address. fixedSetting is
// read in the Address::Fixed case alone, which is why the other rows can hold nullptr there; a new
// Fixed row needs a setting name.
struct VersionListRow
{
    Row row;
    const char *key;
    Address address;
    const char *fixedSetting; // Address::Fixed: the setting that holds the address
};

// Tested in this order; a later match replaces an earlier one.
constexpr std::array<VersionListRow, 19> kVersionLists{{
    {Row::Kw70, "versionlistKw70station", Address::Fixed, "cc_firmware_service_url_kw70"},
    {Row::Uy107, "versionlist_uy107_charger", Address::Fixed, "cc_firmware_service_url_uy107"},
    {Row::Zi121, "versionlistZI121_Station", Address::Fixed, "cc_firmware_service_url_zi121"},
    {Row::Fo156, "versionlist_fo156", Address::Fixed, "cc_firmware_service_url_fo156"},
    {Row::Fo177, "versionlist_fo177", Address::Fixed, "cc_firmware_service_url_fo177"},
    {Row::Fo191, "versionlist_fo191", Address::Fixed, "cc_firmware_service_url_fo191"},
    {Row::Fo149, "versionlist_fo149", Address::Fixed, "cc_firmware_service_url_fo149"},
    {Row::Fo128, "versionlist_fo128", Address::Fixed, "cc_firmware_service_url_fo128"},
    {Row::Fo121, "versionlist_fo121", Address::Fixed, "cc_firmware_service_url_fo121"},
    {Row::Fo114, "versionlist_fo114", Address::Fixed, "cc_firmware_service_url_fo114"},
    {Row::Ky107, "versionlist_ky107", Address::ModelCode, nullptr},
    {Row::Ky128, "ky128", Address::ModelCode, nullptr},
    {Row::Ky114, "ky114", Address::ModelCode, nullptr},
    {Row::Ky121, "ky121", Address::ModelCode, nullptr},
    {Row::Fo184, "versionlist_fo184", Address::ModelCode, nullptr},
    {Row::Fo163, "versionlist_fo163", Address::ModelCode, nullptr},
    {Row::Fo170, "versionlist_fo170", Address::ModelCode, nullptr},
    {Row::Fo142, "versionlist_fo142", Address::DeviceName, nullptr},
    {Row::Ln100, "versionlist_ln100", Address::DeviceName, nullptr},
}};

// The upgrade kind of a product configuration that names its own version list.
constexpr int32_t kOwnListKind = 6;

} // namespace

// The handlers use d.upgrade_mgr without testing it. That rests on the early return below: with no
// device or no manager, nothing is registered and no event is connected.
ZAVUpgradeView::ZAVUpgradeView(QWebSocket *socket, QObject *parent) : ZAVChargingCaseView(socket, parent, "ZAVUpgradeView")
{
    const std::shared_ptr<ZAVChargingCaseDevice> device = Device();
    if (!device || !device->upgrade_mgr)
        return;
    connect(device->upgrade_mgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVUpgradeView::WriteWebJSON);
    // Wraps a manager method that takes nothing but the reply callback into a table handler; the
    // request itself is dropped. It suits commands without arguments, such as upload_logs.
    const auto manager = [](void (ZAVUpgradeMgr::*call)(ZAVUpgradeMgr::ReplyCallback)) {
        return [call](ZAVChargingCaseDevice &d, const QJsonObject &, const Reply &w) { ((*d.upgrade_mgr).*call)(w); };
    };
    const auto packList = [this](ZAVChargingCaseDevice &d, const QJsonObject &, const Reply &w) {
        ProcessRefreshFirmPackList(d, w);
    };
    const auto upgrade = [this](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) {
        ProcessUpgradeFirmPack(d, r, w);
    };
    // The flag is read from the device when the request comes, not taken from the value the
    // constructor saw. It tells ReleaseNote which of the two request forms to unpack.
    const auto releaseNote = [](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) {
        d.upgrade_mgr->GetFirmPackReleaseNote(ZAVUpgradePageRequests::ReleaseNote(r, d.Attribute().is_firm_pack != 0), w);
    };
    // The firm-pack commands (kPack) and the package commands (kPlain); rows of both are shared.
    const bool firmPack = device->Attribute().is_firm_pack != 0;
    // The second field of a row is a bit mask: kPack | kPlain is 3 and so shares a bit with either
    // page, while a row marked 2 belongs to the firm-pack page alone. Both names of a paired
    // command, such as upgrade_firm_pack and upgrade_package, lead to the same handler, which must
    // therefore cope with both request forms.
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
             [this](ZAVChargingCaseDevice &d, const QJsonObject &, const Reply &w) { ProcessGetDeviceList(d, w); }},
            {"get_device_status", kPack,
             [this](ZAVChargingCaseDevice &d, const QJsonObject &, const Reply &w) { ProcessGetDeviceStatus(d, w); }},
            {"refresh_device_status", kPack | kPlain, manager(&ZAVUpgradeMgr::RefreshDeviceStatus)},
            {"upgrade_path", kPack | kPlain,
             [](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) {
                 d.upgrade_mgr->UpgradeModule(ZAVUpgradePageRequests::ModuleUpgrade(r), w);
             }},
            {"book_device_list", kPack,
             [](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) { d.upgrade_mgr->BookDeviceList(ValueOf(r), w); }},
            {"get_device_firm_pack_list", kPack,
             [](ZAVChargingCaseDevice &d, const QJsonObject &r, const Reply &w) {
                 d.upgrade_mgr->GetDeviceFirmPackList(ValueOf(r), w);
             }},
        },
        firmPack ? kPack : kPlain);
    if (!firmPack)
        WriteWebJSON(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("device_upgrade_status")},
                                 {QStringLiteral("IS_DEVICE_UPGRADING"), device->Attribute().is_upgrading != 0}});
}

ZAVUpgradeView::~ZAVUpgradeView() = default;

// Both values go in through one arg call, so a percent sequence in the encoded segment is not
// taken for a place marker. The segment "A B/1", for example, ends as "A%20B%2F1" and cannot add a
// path level. Encoded text is plain ASCII, so fromLatin1 loses nothing.
QString ZAVUpgradeView::MakeFirmwareLinkUrl(const QString &segment)
{
    const QString host = ZAVChargingCaseProducts::Text("cc_firmware_link_host");
    if (host.isEmpty())
        return QString();
    // A name or code from the device is one path segment, never more of the address.
    return QStringLiteral("https://%1/links/links/%2")
        .arg(host, QString::fromLatin1(QUrl::toPercentEncoding(segment)));
}

// Settles the key and the address in three steps, each overriding the one before: the device name
// with no address, then the matching rows, then a product configuration of kind 6. It reads
// settings but changes nothing on the device.
ZAVUpgradeView::PackListTarget ZAVUpgradeView::PackList(const QString &deviceName, int registeredKind,
                                                        const QString &registeredKey, const QString &userType)
{
    PackListTarget target{deviceName, QString()};
    // There is no break after a match, so the order of kVersionLists matters. A later match
    // replaces the key and the address together, even when its own address comes out empty.
    for (const VersionListRow &row : kVersionLists) {
        if (!ZAVChargingCaseProducts::Is(deviceName, row.row))
            continue;
        target.key = QString::fromLatin1(row.key);
        switch (row.address) {
        case Address::Fixed:
            // The Uy107 row is the one whose address also depends on the account: user type
            // "friend_level1" reads the friend setting instead of the row's own.
            target.serviceUrl = ZAVChargingCaseProducts::Text(row.row == Row::Uy107 && userType == QLatin1String("friend_level1")
                                                   ? "cc_firmware_service_url_uy107_friend"
                                                   : row.fixedSetting);
            break;
        case Address::ModelCode:
            target.serviceUrl = MakeFirmwareLinkUrl(ZAVChargingCaseProducts::LookupCaseModelCode(deviceName));
            break;
        case Address::DeviceName:
            target.serviceUrl = MakeFirmwareLinkUrl(deviceName);
            break;
        }
    }
    // This comes after the loop so that it wins over the rows. A Fo156 device of kind 6 ends with
    // registeredKey and its name's link address, not with versionlist_fo156; with no link host set
    // the address is empty, not the row's fixed one.
    if (registeredKind == kOwnListKind) {
        target.key = registeredKey;
        target.serviceUrl = MakeFirmwareLinkUrl(deviceName);
    }
    return target;
}

// Gives an empty list for a name that matches none of the three rows. The codes equal the keys of
// the same rows in kVersionLists.
QStringList ZAVUpgradeView::OneClickModels(const QString &deviceName)
{
    QStringList models;
    for (const auto &row : {std::make_pair(Row::Ky128, "ky128"), std::make_pair(Row::Ky114, "ky114"),
                            std::make_pair(Row::Ky121, "ky121")})
        if (ZAVChargingCaseProducts::Is(deviceName, row.first))
            models << QString::fromLatin1(row.second);
    return models;
}

void ZAVUpgradeView::ProcessRefreshFirmPackList(ZAVChargingCaseDevice &device, const Reply &reply)
{
    const tagDEVICE_ATTRIBUTE &attr = device.Attribute();
    // A device without a product configuration gets a default-constructed one, so PackList can be
    // called the same way in both cases.
    const IProductConfig::RegisterUpgradeConfig registered = attr.product_config
                                                                 ? attr.product_config->GetRegisterUpgradeConfig()
                                                                 : IProductConfig::RegisterUpgradeConfig();
    const PackListTarget target =
        PackList(attr.device_name, registered.UpgradeKind, registered.VersionListName, AppModel().valueAt("user_type"));
    // The address has to be set before RefreshFirmPackList below, which is given just the key. An
    // empty address is not passed on, since that would overwrite the one the manager holds.
    if (!target.serviceUrl.isEmpty())
        device.upgrade_mgr->SetServiceUrl(target.serviceUrl);
    else
        ZAV_LOG(Info) << "pack list of " << target.key << " asked at the address the device already has";
    device.upgrade_mgr->RefreshFirmPackList(target.key, reply);
}

void ZAVUpgradeView::ProcessUpgradeFirmPack(ZAVChargingCaseDevice &device, const QJsonObject &request, const Reply &reply)
{
    ZAVUpgradeMgr &mgr = *device.upgrade_mgr;
    // The package page sends its version at the top level as PACKAGE_VERSION, so it is rewrapped
    // here under "version", the form UpgradeFirmPack takes. A missing version goes on as an empty
    // string.
    if (device.Attribute().is_firm_pack == 0) {
        mgr.UpgradeFirmPack(QJsonObject{{QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()}},
                            reply);
        return;
    }
    const QJsonObject value = ValueOf(request);
    // A missing or non-numeric type reads as 0 and so starts an ordinary firm-pack upgrade. Types
    // 1 and 7 pass no value on; 4 and 5 have no case and fall to the default.
    switch (value.value(QStringLiteral("type")).toInt(0)) {
    case 0:
        mgr.UpgradeFirmPack(value, reply);
        break;
    case 1:
        mgr.UpgradeNfzPack(reply);
        break;
    case 2:
        mgr.UpgradeOneKey(value, reply);
        break;
    case 3:
        mgr.DoConsisUpgrade(value, reply);
        break;
    case 6:
        mgr.UpgradeOneKeyOffline(value, reply);
        break;
    case 7:
        mgr.UpgradeCalibrationFile(reply);
        break;
    case 8:
        mgr.UpgradeLocalFirmPack(value, reply);
        break;
    default:
        // A type the page does not know is left unanswered, as the front end expects.
        ZAV_LOG(Info) << "upgrade_firm_pack: type " << value.value(QStringLiteral("type")).toInt(0) << " ignored";
        break;
    }
}

void ZAVUpgradeView::ProcessGetDeviceList(ZAVChargingCaseDevice &device, const Reply &reply)
{
    device.upgrade_mgr->GetDeviceList(OneClickModels(device.Attribute().device_name), reply);
}

void ZAVUpgradeView::ProcessGetDeviceStatus(ZAVChargingCaseDevice &device, const Reply &reply)
{
    // Read once, so that the answer and the update below agree even if the flag changes while the
    // reply runs. The flag is reduced to 0 or 1 for the page.
    const bool upgrading = device.Attribute().is_upgrading != 0;
    reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                      {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), upgrading ? 1 : 0}}}});
    // This follows the reply, so the page has its answer before the manager is asked to update the
    // status of a running upgrade.
    if (upgrading)
        device.upgrade_mgr->UpdateUpgradeStatus();
}
