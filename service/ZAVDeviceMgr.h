#pragma once
#include "DEV_DESC.h"
#include "IZAVIdentifierMgr.h"
#include "SingletonEx.h"
#include "ZAVDeviceDll.h"
#include "ZAVLifeToken.h"
#include "ZAVWebSocketHandler.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLibrary;
class ZAVDeviceFinderMgr;
class ZAVWebSocketServer;

// The plug-in host. It fills the options that every plug-in reads, loads the plug-ins of the
// application folder, follows the device files that the finder reports, has each one identified,
// hands an identified device to the plug-in that serves its product (registering the plug-in's
// WebSocket routes for it) and tells the front end of arrivals and removals through PushData.
// Everything runs on the main thread.
class ZAVDeviceMgr : public QObject, public SingletonEx<ZAVDeviceMgr>
{
    Q_OBJECT
public:
    struct tagDEVICE_MGR_OPTIONS
    {
        // The application folder: plug-ins in its "ZAVServices" sub-folder, "ZAVData/auth.ini"
        // and "defaultsettings.ini".
        QString appDir;
        // The built-in device description.
        QString descriptionPath = QStringLiteral(":/devicexml/Resources/device.xml");
        // Speed of the serial links opened for identification.
        int serialBaudRate = 115200;
        // Device names that always get the firm-pack flag.
        QStringList firmPackProducts;
        // The device name whose arrival does not start a software update check.
        QString updateCheckExemptDevice;
        // The device name under which the flight-controller disk is reported.
        QString fcDiskDeviceName;
        // Device types by device name ("identified_product_types", entries "TYPE:DEVICE"): an
        // identified device of one of these names is served as a device of that type, whatever
        // type its identification gave it (the charging-case rows of the types no identifier
        // gives, "Xu" and "Voltra").
        QMap<QString, QString> productTypes;
    };
    // The application folder of the running program and the names of the installed defaults.
    static tagDEVICE_MGR_OPTIONS ReadOptions();

    // The plug-ins' own exports.
    using GetDeviceDllInstFn = ZAVDeviceDll *(*)();
    using GetSupportedInfoFn = const char *(*)();

    // Reads the options and scans the plug-ins (init_dll_option, scan_device_dll_files).
    explicit ZAVDeviceMgr(QObject *parent = nullptr);
    explicit ZAVDeviceMgr(const tagDEVICE_MGR_OPTIONS &options, QObject *parent = nullptr);
    // Destroys the plug-in objects it made (and with them their device objects).
    ~ZAVDeviceMgr() override;

    // Neighbours. The identification of found devices; without one no device gets ready.
    void SetIdentifierMgr(std::shared_ptr<IZAVIdentifierMgr> identifier);
    // Runs once for every plug-in object when it is made (the login wiring).
    void SetPluginObjectHook(std::function<void(ZAVDeviceDll *)> hook);
    // The software update check for an arrived device (device name, firmware version text).
    void SetUpdateCheck(std::function<void(const QString &, const QString &)> check);

    // Follows the finder's reports.
    void FollowFinder(ZAVDeviceFinderMgr *finder);
    // Registers and withdraws the plug-ins' routes with the server.
    void RouteTo(ZAVWebSocketServer *server);

    // The service's start-up: makes the device manager (options, plug-ins), routes its plug-in
    // routes to the server, and starts the device finder with the settings. StopDiscovery, at
    // shut-down and after the server's views are gone, stops the finder and takes the manager
    // down with its plug-in objects.
    static ZAVDeviceMgr *StartDiscovery(ZAVWebSocketServer *server);
    static void StopDiscovery();

    // Fills cfg_List and g_DllOptions; on a description that cannot be read both stay empty.
    void init_dll_option();
    // Loads every "*.so" of the plug-in folder by absolute path and records the products of each
    // plug-in that has both exports.
    void scan_device_dll_files();

    // Sends "device_arrival" again for every ready device and runs its update check.
    void RefreshDeviceInfo();
    // The "device_arrival" event of every ready device that is present, as sent at its arrival:
    // what a front end that connects later must hear first.
    QList<QJsonObject> PresentDeviceArrivals() const;

    // The manager of the process, or null while there is none (views that follow its events
    // without bringing one up).
    static ZAVDeviceMgr *Current();

    // The host callback of g_DllOptions: hands the object to the front end.
    static void HostCallback(const QJsonObject &object);

    // Device keys: the USB device file itself, else "SERIAL_" or "DISK_" and the SHA-1 of the
    // port's path in hex, so a key never holds a "/" and stays the same for the same socket.
    static QString DeviceKeyOf(const DEV_DESC &desc, bool disk);
    // "a.b.c.d" with four numbers of 0 to 255, or the package form "a.b.ccdd" (third and fourth
    // number two digits each), packed high to low; -1 when the text is no such version.
    static qint64 VersionNumber(const QString &text);

public slots:
    void OnDeviceArrival(const DEV_DESC &desc);
    void OnDeviceRemoval(const DEV_DESC &desc);
    void OnDiskArrival(const DEV_DESC &desc);
    void OnDiskRemoval(const DEV_DESC &desc);

signals:
    void PushData(const QJsonObject &object);
    void RegistHandler(const QString &route, const WebSocketHandlerCreator &creator);
    void UnRegistHandler(const QString &route);

private:
    struct tagPLUGIN
    {
        QString name; // file name, for the log
        QString path;
        QLibrary *library = nullptr;
        GetDeviceDllInstFn getInst = nullptr;
        ZAVDeviceDll *object = nullptr; // made on first use, kept to the end
        bool objectFailed = false;
    };
    enum class State { Identifying, Ready, Unserved, Failed };
    struct tagDEVICE_ENTRY
    {
        DEV_DESC desc;
        std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
        State state = State::Identifying;
        bool present = true;
        bool disk = false;
        // The plug-in that holds a device object for the key (ready, or kept through a removal
        // while the device is upgraded).
        tagPLUGIN *plugin = nullptr;
        // A disk is handed to every plug-in that serves aircraft.
        std::vector<tagPLUGIN *> diskPlugins;
    };

    void parser_support_info(tagPLUGIN *plugin, const QJsonObject &info);
    tagPLUGIN *find_service(const tagDEVICE_ATTRIBUTE &attribute) const;
    ZAVDeviceDll *PluginObject(tagPLUGIN *plugin);
    void OnIdentifyResult(bool success, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute);
    void DoDeviceReadyWorkFlow(tagDEVICE_ENTRY &entry);
    // Says once per product, on the terminal and in the log, why an identified device is not
    // served and which setting lists the products that are.
    void TellUnserved(const tagDEVICE_ATTRIBUTE &attribute);
    void RemoveDeviceByFileNmae(const QString &fileName);
    void ClearRemovedDeviceStatus(tagDEVICE_ENTRY &entry);
    // A device kept through a removal for its upgrade that has not come back: its routes go and
    // its plug-in hears of the removal, once.
    void ReleaseKeptDevice(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute);
    static void CloseLink(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute);
    void SendArrival(const tagDEVICE_ATTRIBUTE &attribute);
    static QJsonObject ArrivalEvent(const tagDEVICE_ATTRIBUTE &attribute);
    std::vector<std::shared_ptr<tagDEVICE_ATTRIBUTE>> PresentReadyDevices() const;
    void RunUpdateCheck(const tagDEVICE_ATTRIBUTE &attribute);
    tagDEVICE_ENTRY *EntryOfFile(const QString &fileName, bool disk);

    tagDEVICE_MGR_OPTIONS m_options;
    std::vector<std::unique_ptr<tagPLUGIN>> m_plugins;
    // TYPE -> DEVICE -> version number (kAnyVersion for "X.X.X.X") -> plug-in.
    std::map<QString, std::map<QString, std::map<qint64, tagPLUGIN *>>> m_services;
    // TYPE -> the settings in which the plug-ins list the products of that type they serve.
    std::map<QString, QStringList> m_productSettings;
    // "TYPE|DEVICE" of the unserved products already told of.
    QSet<QString> m_unservedTold;
    // By device key.
    std::map<QString, tagDEVICE_ENTRY> m_devices;
    std::shared_ptr<IZAVIdentifierMgr> m_identifier;
    std::function<void(ZAVDeviceDll *)> m_pluginHook;
    std::function<void(const QString &, const QString &)> m_updateCheck;
    // Reports that come after the manager is gone (an identifier outlives it) do nothing.
    ZAVLifeToken m_life;
};
