/*
 * Connects one page to the aircraft's upgrade manager under one of two command vocabularies,
 * chosen by the device's firm-pack flag when the page opens. A request goes from the command table
 * to a handler, which shapes it into the object the manager takes, and then through WithMgr, which
 * finds the manager and attaches a waiting reply. The manager's events go straight to the socket.
 * Handlers read the device's attributes afresh, so the view caches none of them.
 */
#include "ZAVUpgradeView.h"

#include "ZAVUavDevice.h"
#include "ZAVUavDeviceDll.h"
#include "ZAVUavSettings.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradePageRequests.h"

#include "ZAVLogger.h"

#include <QJsonValue>

#include <array>

namespace {

// The codes of the products whose pack lists go by a code of their own, by their position in the
// "uav_model_code_products" list; a later match wins.
constexpr std::array<const char *, 7> kModelCodes{"ix100", "zi121", "zi128", "zi100", "qa121", "V3067", "ov1000"};

// The two vocabularies of the page: the older one, and the one of devices with the firm-pack flag.
constexpr ZAVCommandTable::Vocabularies kPlain = 1;
constexpr ZAVCommandTable::Vocabularies kPack = 2;
// Vocabularies are bits, so a row can belong to both (1 | 2 = 3), while the constructor opens the
// table with just one of them. A new vocabulary needs the next free bit, 4.
constexpr ZAVCommandTable::Vocabularies kBoth = kPlain | kPack;

} // namespace

ZAVUpgradeView::ZAVUpgradeView(QWebSocket *socket, QObject *parent) : ZAVUavView(socket, parent, QStringLiteral("ZAVUpgradeView"))
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // The page then has no command table and receives no events.
    if (!device || !device->upgrade_mgr) {
        ZAV_LOG(Debug) << "can't get the correct device object, please check the file hash in request url";
        return;
    }
    // The connection goes with the view, so a late event never reaches a view that is gone.
    connect(device->upgrade_mgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVUpgradeView::WriteWebJSON);
    // Read once for the choice of vocabulary: a flag that changes later does not change which
    // commands this page has.
    const bool firmPack = IsFirmPack();
    SetCommandTable(Commands(), firmPack ? kPack : kPlain);
    // Only the plain page is told the upgrading state unasked; a firm-pack page can ask for it
    // with "get_device_status".
    if (!firmPack) {
        WriteWebJSON(ZAVUpgradePageRequests::UpgradingEvent(IsUpgrading()));
    }
}

ZAVUpgradeView::~ZAVUpgradeView() = default;

bool ZAVUpgradeView::IsFirmPack() const
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // A device that has gone counts as not firm-pack. Handlers then take the plain form of the
    // request, and WithMgr answers it with the failure.
    return device && device->Attribute().is_firm_pack != 0;
}

bool ZAVUpgradeView::IsUpgrading() const
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    return device && device->Attribute().is_upgrading != 0;
}

ZAVCommandTable ZAVUpgradeView::Commands()
{
    using Callback = ZAVUpgradeMgr::ReplyCallback;
    const auto view = [this](void (ZAVUpgradeView::*handler)(const QJsonObject &, const Reply &)) {
        return [this, handler](const QJsonObject &r, const Reply &reply) { (this->*handler)(r, reply); };
    };
    // Commands the manager answers by itself, without anything of the request or with its "VALUE".
    const auto mgr = [this](void (ZAVUpgradeMgr::*operation)(Callback)) {
        return [this, operation](const QJsonObject &, const Reply &reply) {
            WithMgr(reply, [operation](ZAVUpgradeMgr &m, const Reply &w) { (m.*operation)(w); });
        };
    };
    const auto mgrWithValue = [this](void (ZAVUpgradeMgr::*operation)(const QJsonObject &, Callback)) {
        return [this, operation](const QJsonObject &r, const Reply &reply) {
            // The value is copied into the callback, so the operation does not depend on the
            // request object.
            WithMgr(reply, [operation, value = ValueOf(r)](ZAVUpgradeMgr &m, const Reply &w) { (m.*operation)(value, w); });
        };
    };
    // The handlers of commands both vocabularies have read the firm-pack flag again when they
    // run, so each behaves as the page that sent it expects.
    return {
        {"refresh_upgrade_package_info", kPlain, view(&ZAVUpgradeView::OnRefreshPackList)},
        {"get_firm_pack_list", kPack, view(&ZAVUpgradeView::OnRefreshPackList)},
        {"upgrade_package", kPlain, view(&ZAVUpgradeView::OnUpgradePackage)},
        {"upgrade_firm_pack", kPack, view(&ZAVUpgradeView::OnUpgradeFirmPack)},
        {"upgrade_query_release_note", kPlain, view(&ZAVUpgradeView::OnReleaseNote)},
        {"get_firm_pack_release_note", kPack, view(&ZAVUpgradeView::OnReleaseNote)},
        {"refresh_device_status", kBoth, mgr(&ZAVUpgradeMgr::RefreshDeviceStatus)},
        {"upgrade_path", kBoth, view(&ZAVUpgradeView::OnUpgradePath)},
        {"upload_logs", kBoth, mgr(&ZAVUpgradeMgr::UploadLogs)},
        {"upgrade_reset_all", kBoth, mgr(&ZAVUpgradeMgr::ResetAllParam)},
        {"upgrade_package_consistency_confirm", kPlain, view(&ZAVUpgradeView::OnConsistencyConfirm)},
        {"upgrade_nfz_pack", kPlain, mgr(&ZAVUpgradeMgr::UpgradeNfzPack)},
        {"get_device_status", kBoth, view(&ZAVUpgradeView::OnGetDeviceStatus)},
        {"set_ignore_nfz_status", kBoth, view(&ZAVUpgradeView::OnSetIgnoreNfzStatus)},
        {"book_device_list", kPack, mgrWithValue(&ZAVUpgradeMgr::BookDeviceList)},
        {"get_device_firm_pack_list", kPack, mgrWithValue(&ZAVUpgradeMgr::GetDeviceFirmPackList)},
        {"get_package_version", kPack, mgr(&ZAVUpgradeMgr::GetPackageVersion)},
    };
}

void ZAVUpgradeView::WithMgr(const Reply &reply, const std::function<void(ZAVUpgradeMgr &, const Reply &)> &fn)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // Held for the call: the manager may let the device's last holder go while it answers.
    const std::shared_ptr<ZAVUpgradeMgr> mgr = device ? device->upgrade_mgr : nullptr;
    // An aircraft that has gone and one without an upgrade manager are answered alike.
    if (!mgr) {
        reply(Failure(QStringLiteral("no upgrade manager")));
        return;
    }
    fn(*mgr, Pending(reply));
}

// Cuts the name at its last underscore, then lets the products setting override the result.
// "ab_cd_01" gives "ab_cd", and a name without an underscore stays whole; but if the third entry
// of the setting is "ab_cd_01", the code is kModelCodes[2], "zi128".
QString ZAVUpgradeView::ModelCode(const QString &deviceName)
{
    const int cut = deviceName.lastIndexOf(QLatin1Char('_'));
    QString code = cut < 0 ? deviceName : deviceName.left(cut);
    const QStringList products = ZAVUavSettings::List("uav_model_code_products");
    for (size_t i = 0; i < kModelCodes.size(); ++i) {
        // Past the end of the list value() gives an empty string, so the setting may hold fewer
        // entries than kModelCodes. The test for empty keeps such a gap from matching a device
        // with an empty name.
        const QString product = products.value(int(i));
        // The comparison uses the full device name, not the part cut at the underscore.
        if (!product.isEmpty() && product == deviceName)
            code = QString::fromLatin1(kModelCodes[i]);
    }
    return code;
}

QString ZAVUpgradeView::ReleaseNoteLanguage(const QString &language)
{
    return ZAVUpgradePageRequests::ReleaseNoteLanguage(language);
}

void ZAVUpgradeView::OnRefreshPackList(const QJsonObject &, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // Without a device the code is empty, but it goes nowhere: WithMgr finds no manager either and
    // answers with a failure.
    const QString code = device ? ModelCode(device->Attribute().device_name) : QString();
    WithMgr(reply, [code](ZAVUpgradeMgr &mgr, const Reply &writer) { mgr.RefreshFirmPackList(code, writer); });
}

void ZAVUpgradeView::OnUpgradePackage(const QJsonObject &request, const Reply &reply)
{
    const QJsonObject value = ZAVUpgradePageRequests::PackageUpgrade(request);
    WithMgr(reply, [value](ZAVUpgradeMgr &mgr, const Reply &writer) { mgr.UpgradeFirmPack(value, writer); });
}

void ZAVUpgradeView::OnUpgradeFirmPack(const QJsonObject &request, const Reply &reply)
{
    // The command belongs to the firm-pack vocabulary alone, so this branch is for a flag cleared,
    // or a device gone, since the page opened.
    if (!IsFirmPack()) {
        OnUpgradePackage(request, reply);
        return;
    }
    const QJsonObject value = ValueOf(request);
    // Read only for the failure text below; the helper gets the whole value. A missing type is
    // reported as 0.
    const int type = value.value(QStringLiteral("type")).toInt(0);
    WithMgr(reply, [value, type](ZAVUpgradeMgr &mgr, const Reply &writer) {
        // Only a false result is answered here; otherwise the answer is left to the helper, which
        // was given the writer, so that the request is not answered twice.
        if (!ZAVUpgradePageRequests::UpgradeFirmPack(mgr, value, writer, ZAVUpgradePageRequests::kEveryFirmPackType))
            writer(Failure(QStringLiteral("unknown upgrade type %1").arg(type)));
    });
}

void ZAVUpgradeView::OnReleaseNote(const QJsonObject &request, const Reply &reply)
{
    // Serves the release-note commands of both vocabularies; the flag tells the helper which kind
    // of page the request is for.
    const QJsonObject value = ZAVUpgradePageRequests::ReleaseNote(request, IsFirmPack());
    WithMgr(reply, [value](ZAVUpgradeMgr &mgr, const Reply &writer) { mgr.GetFirmPackReleaseNote(value, writer); });
}

void ZAVUpgradeView::OnUpgradePath(const QJsonObject &request, const Reply &reply)
{
    const QJsonObject value = ZAVUpgradePageRequests::ModuleUpgrade(request);
    WithMgr(reply, [value](ZAVUpgradeMgr &mgr, const Reply &writer) { mgr.UpgradeModule(value, writer); });
}

void ZAVUpgradeView::OnConsistencyConfirm(const QJsonObject &request, const Reply &reply)
{
    // The command is registered for plain pages, so "VALUE" is used only if the flag was set after
    // the page opened. Otherwise "CODE" is copied with its JSON type unchanged; when it is absent,
    // the object stays empty, because QJsonObject does not store an undefined value.
    const QJsonObject value = IsFirmPack() ? ValueOf(request)
                                           : QJsonObject{{QStringLiteral("code"), request.value(QStringLiteral("CODE"))}};
    WithMgr(reply, [value](ZAVUpgradeMgr &mgr, const Reply &writer) { mgr.DoConsisUpgrade(value, writer); });
}

void ZAVUpgradeView::OnGetDeviceStatus(const QJsonObject &, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    // Kept in a local so that the answer and the step after it rest on the same reading.
    const bool upgrading = device->Attribute().is_upgrading != 0;
    // Answered without WithMgr, so an aircraft with no upgrade manager still reports its status.
    reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                      {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), upgrading}}}});
    // Comes after the answer, so whatever the manager pushes during this call follows the status
    // on the socket.
    if (upgrading && device->upgrade_mgr)
        device->upgrade_mgr->UpdateUpgradeStatus();
}

void ZAVUpgradeView::OnSetIgnoreNfzStatus(const QJsonObject &request, const Reply &reply)
{
    // Only a JSON true turns this on: a missing STATUS, the number 1 or the text "true" all count
    // as false.
    const bool ignore = request.value(QStringLiteral("STATUS")).toBool(false);
    WithMgr(reply, [ignore](ZAVUpgradeMgr &mgr, const Reply &writer) {
        // This operation takes no callback, so the handler writes the answer itself; without that
        // the request would wait until the aircraft goes.
        mgr.SetIgnoreNfzStatus(ignore);
        writer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    });
}
