#pragma once
#include "ZAVChargingCaseView.h"

#include <QString>
#include <QStringList>

// The firmware-upgrade page of one charging case, hub or station ("/upgrade/<key>",
// "/controller/upgrade/<key>"). It relays every event of the device's upgrade manager and turns
// each command into a manager call with the request's writer. The device's firm-pack flag at
// connection time chooses the command table: the firm-pack commands, or the package commands
// (whose page first hears "device_upgrade_status").
//
// A pack-list refresh asks the firmware service by the row of the device's product: a version-list
// key and the service's address, a fixed address of the row (settings) or the link address of the
// product's model code or name on the link host (a setting), the name or code percent-encoded as
// one path segment; a product configuration of upgrade kind 6 names its own key and asks at the
// link address of its name. A device in no row asks under its whole name at the address its
// manager already has.
class ZAVUpgradeView : public ZAVChargingCaseView
{
    Q_OBJECT
public:
    ZAVUpgradeView(QWebSocket *socket, QObject *parent);
    ~ZAVUpgradeView() override;

    // "https://<link host>/links/links/<segment>"; empty when no link host is set.
    static QString MakeFirmwareLinkUrl(const QString &segment);
    // What a refresh of this device asks: the version-list key and the service address (empty:
    // the manager keeps the one it has). userType is the account's "user_type".
    struct PackListTarget
    {
        QString key;
        QString serviceUrl;
    };
    static PackListTarget PackList(const QString &deviceName, int registeredKind, const QString &registeredKey,
                                   const QString &userType);
    // The one-click model codes of a device name.
    static QStringList OneClickModels(const QString &deviceName);

private:
    void ProcessRefreshFirmPackList(ZAVChargingCaseDevice &device, const Reply &reply);
    void ProcessUpgradeFirmPack(ZAVChargingCaseDevice &device, const QJsonObject &request, const Reply &reply);
    void ProcessGetDeviceList(ZAVChargingCaseDevice &device, const Reply &reply);
    void ProcessGetDeviceStatus(ZAVChargingCaseDevice &device, const Reply &reply);
};
