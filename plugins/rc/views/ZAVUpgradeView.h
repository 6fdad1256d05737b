#pragma once
#include "ZAVRcView.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

class ZAVUpgradeMgr;

// The firmware-upgrade page of one controller ("/upgrade/<key>", "/controller/upgrade/<key>"). It
// relays every event of the controller's upgrade manager and turns each command into a manager call
// with the request's writer. The device's firm-pack flag at connection time chooses the command
// table: the firm-pack commands, or the package commands (whose page first hears
// "device_upgrade_status").
//
// The product a pack list is asked for comes from the device name (the part before its last "_",
// or a model code of the product-code table), from a request's "TYPE", or from the board-model code;
// a debug file "tmp_upgrade_debug.json" in the installation's own folder (never a folder a user can
// write) can turn a pack-list request into a one-key upgrade.
class ZAVUpgradeView : public ZAVRcView
{
    Q_OBJECT
public:
    ZAVUpgradeView(QWebSocket *socket, QObject *parent);
    ~ZAVUpgradeView() override;

    // The product a pack-list request without "TYPE" asks for.
    static QString ProductCode(const QString &deviceName, bool boardFlag, const QString &boardCode);
    // The device name before its last "_" (the whole name without one).
    static QString NameProduct(const QString &deviceName);
    // The older vocabulary's release-note language.
    static QString ReleaseNoteLanguage(const QString &language);
    // The one-click model codes of a device name.
    static QStringList OneClickModels(const QString &deviceName);
    // The debug override file.
    static QString DebugFilePath();

private:
    void ProcessRefreshFirmPackList(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply);
    void ProcessUpgradeFirmPack(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply);
    void ProcessGetDeviceList(ZAVRcDevice &device, SafeWriter reply);
    void ProcessGetDeviceFirmPackList(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply);
    void ProcessGetDeviceStatus(ZAVRcDevice &device, SafeWriter reply);
    // The shared handlers of every upgrade page: the release note and the module upgrade.
    void ReleaseNote(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply);
    void UpgradePath(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply);
};
