/*
 * Routes the page's four commands to the aircraft's component upgrader and forwards the events of
 * that upgrader's manager to the socket. Each row takes what it needs from the request, then
 * WithUpgrader finds the upgrader anew and runs the call with a waiting reply.
 */
#include "ZAVUpgradeComponentView.h"

#include "ZAVComponentUpgrader.h"
#include "ZAVUavDevice.h"
#include "ZAVUpgradeMgr.h"

#include <QJsonValue>

ZAVUpgradeComponentView::ZAVUpgradeComponentView(QWebSocket *socket, QObject *parent) : ZAVUavView(socket, parent, QStringLiteral("ZAVUpgradeComponentView"))
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // With no aircraft or no component upgrader, the page gets neither commands nor the opening
    // status event.
    if (!device || !device->component_upgrader)
        return;
    // A missing upgrade manager only costs the page its events; the commands are installed all the
    // same.
    if (const std::shared_ptr<ZAVUpgradeMgr> mgr = device->component_upgrader->UpgradeMgr())
        connect(mgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVUpgradeComponentView::WriteWebJSON);
    const auto value = [](const QJsonObject &request) { return request.value(QStringLiteral("VALUE")).toObject(); };
    SetCommandTable({
        {"get_connect_status", ZAVCommandTable::kEveryVocabulary,
         [this, value](const QJsonObject &request, const Reply &reply) {
             WithUpgrader(reply, [kind = value(request)](ZAVComponentUpgrader &c, const Reply &r) { c.GetConnectStatus(kind, r); });
         }},
        {"set_upgrade_component", ZAVCommandTable::kEveryVocabulary,
         [this, value](const QJsonObject &request, const Reply &reply) {
             WithUpgrader(reply, [kind = value(request)](ZAVComponentUpgrader &c, const Reply &r) { c.SetUpgradeComponent(kind, r); });
         }},
        {"refresh_upgrade_package_info", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &, const Reply &reply) {
             WithUpgrader(reply, [](ZAVComponentUpgrader &c, const Reply &r) { c.RefreshUpgradePackageInfo(r); });
         }},
        // The version is read beside "CMD", never from "VALUE".
        {"upgrade_package", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) {
             // A missing or non-text PACKAGE_VERSION becomes an empty string, so the upgrader
             // finds the "version" key in every case.
             const QJsonObject version{
                 {QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()}};
             WithUpgrader(reply, [version](ZAVComponentUpgrader &c, const Reply &r) { c.UpgradePackage(version, r); });
         }},
    });
    // Any non-zero is_upgrading is sent as true.
    WriteWebJSON(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("device_upgrade_status")},
                             {QStringLiteral("IS_DEVICE_UPGRADING"), device->Attribute().is_upgrading != 0}});
}

ZAVUpgradeComponentView::~ZAVUpgradeComponentView() = default;

void ZAVUpgradeComponentView::WithUpgrader(const Reply &reply,
                                           const std::function<void(ZAVComponentUpgrader &, const Reply &)> &fn)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // Held in a local until fn returns, so the upgrader outlives the call even if the device goes
    // meanwhile.
    const std::shared_ptr<ZAVComponentUpgrader> upgrader = device ? device->component_upgrader : nullptr;
    if (!upgrader) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    fn(*upgrader, Pending(reply));
}
