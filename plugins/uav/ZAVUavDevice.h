#pragma once
#include "ZAVDevice.h"
#include "ZAVLifeToken.h"
#include "ZAVStorageModeRequests.h"
#include "ZAVTimer.h"

#include "MODULE_ID.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class ZAVAdsbLogExporter;
class ZAVCameraCalibrationMgr;
class ZAVCmdIo;
class ZAVComponentUpgrader;
class ZAVDataCleanerMgr;
class ZAVDataExporterInterface;
class ZAVDynamicTableMgr;
class ZAVDeviceInfoEnumerator;
class ZAVFtpDataOneClickExporter;
class ZAVGeneralCommandSet;
class ZAVModkitConfiger;
class ZAVPerceiveMgr;
class ZAVPtzConfiger;
class ZAVQixDockerMgr;
class ZAVSdkEventTrack;
class ZAVSimulator;
class ZAVSubDeviceMgr;
class ZAVUpgradeMgr;
class ZAVV3GeneralCommandSet;
class ZAVV3PayloadDeviceMgr;
class ZAVVisionApp;

// One connected aircraft inside the aircraft plug-in. The constructor builds what talks to the
// aircraft from the device record and the product's configuration; Init (every arrival) starts
// the work, UnInit (every removal) stops the device timer and the SDK heartbeat. The plug-in keeps
// the object through the removal and return of an aircraft that reboots during an upgrade; the
// next Init then only sets the clock again and asks the payload positions, and moves what the
// object keeps of the link onto the new one.
//
// Command sets answer only while the object lives (their hook is the object's life), and the
// device timer runs on the object, so nothing runs on a device object that is gone. Main thread
// only.
class ZAVUavDevice : public ZAVDevice
{
    Q_OBJECT
public:
    explicit ZAVUavDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVUavDevice() override;

    void Init() override;
    void UnInit() override;
    void LoginReady() override;

    // The product's type number: from the plug-in's product-type table by product name, else the
    // product configuration's, else 11.
    int32_t GetProductType() const;
    // Fills the enumerator's module list from the module catalogue for a product whose
    // configuration keeps no module list of its own; a product no selector holds gets none.
    static void BuildModuleCatalog(ZAVDeviceInfoEnumerator &enumerator, const QString &productName);
    // Sets the aircraft's clock from the host's, choosing the module and the record form by
    // product; the outcome is only logged.
    void SyncDateTime();
    // One V3 link test to the air-side image-link processor; the outcome is only logged.
    void DoPingByV3Test();
    // The flight controller's storage appeared as a disk under this file name.
    void SetFcDiskName(const QString &diskName);

    // Region code: brings the flight controller, the Wi-Fi module and the image link in line with
    // the user's region ("country_type" of the application model). Three reads in flight together,
    // a write only where a module differs; every outcome is only logged. Requests still pending
    // when the device goes answer nothing: no callback and no fall-back write runs then.
    void SetCountryCode();
    void GetFlyCtrlCountryCode(std::function<void(bool ok, uint64_t code)> callback);
    void SetFlyCtrlCountryCode(uint64_t code, std::function<void(bool ok, int code)> callback);
    void GetWifiCountryCode(std::function<void(bool ok, QString code)> callback);
    void GetImageTransferCountryCode(std::function<void(bool ok, QString code)> callback);
    // The radio writes take the code's upper-case bytes: empty bytes send and log nothing, and
    // anything but two ASCII letters is refused with one log line.
    void SetImageTransferCountryCodeToHdvt(const QByteArray &code);
    void SetImageTransferCountryCodeToSdrAgent(const QByteArray &code);
    void SetWifiCountryCode(const QByteArray &code);
    void SetWifiCountryCodeWithOldMethod(const QByteArray &code);

    // Front-end commands of the aircraft's views, one device command each. Each answers its
    // request exactly once through the reply function (empty: only logged) whatever the device
    // does; nothing answers for a device object that is gone.
    using JsonReply = std::function<void(const QJsonObject &)>;
    using JsonReplyMutable = std::function<void(QJsonObject &)>;
    void EnterLowPower(const QJsonObject &request, JsonReply reply);
    void ExitLowPower(const QJsonObject &request, JsonReply reply);
    void enter_fc_sdcard(JsonReplyMutable reply);
    void enter_rtk_sdcard(JsonReplyMutable reply);
    void leave_fc_sdcard(JsonReplyMutable reply);
    void get_controller_type(JsonReplyMutable reply);

    std::shared_ptr<ZAVGeneralCommandSet> general_cmd_set;
    std::shared_ptr<ZAVUpgradeMgr> upgrade_mgr;
    // The component page's check and upgrades, with an upgrade manager of its own.
    std::shared_ptr<ZAVComponentUpgrader> component_upgrader;
    std::shared_ptr<ZAVDynamicTableMgr> table_mgr;
    std::shared_ptr<ZAVV3GeneralCommandSet> v3_general_cmd_set;
    // The product's log and data exporter.
    std::shared_ptr<ZAVDataExporterInterface> data_exporter;
    ZAVTimer timer{this};
    int32_t date_time_form = 0;

    // Feature managers by product (empty for the products that do not get them). Views keep plain
    // pointers to them; the payload trackers report payload changes to the managers that list
    // payloads.
    std::shared_ptr<ZAVFtpDataOneClickExporter> one_click_exporter;
    std::shared_ptr<ZAVSimulator> simulator;
    std::shared_ptr<ZAVVisionApp> vision_app;
    std::shared_ptr<ZAVModkitConfiger> modkit_configer;
    std::shared_ptr<ZAVPtzConfiger> ptz_configer;
    std::shared_ptr<ZAVAdsbLogExporter> adsb_log_exporter;
    std::shared_ptr<ZAVSdkEventTrack> sdk_event_track;
    std::unique_ptr<ZAVDataCleanerMgr> data_cleaner_mgr;
    std::shared_ptr<ZAVPerceiveMgr> perceive_mgr;
    std::shared_ptr<ZAVCameraCalibrationMgr> camera_calibration_mgr;
    // Relays the link's unmatched frames to a docked companion-app client and its bytes back.
    std::shared_ptr<ZAVQixDockerMgr> docker_mgr;
    std::unique_ptr<ZAVSubDeviceMgr> subdevice_mgr;
    std::unique_ptr<ZAVV3PayloadDeviceMgr> v3_payload_device_mgr;

    // The no-fly-zone database address key this product hands the upgrade manager at start-up:
    // by the configuration's data kind, then by the product lists (a later list wins).
    QString NfzUrlKey() const;

    // What the last SyncDateTime chose (form 0: none yet).
    const MODULE_ID &DateTimeTarget() const { return m_dateTimeTarget; }
    // The interval the device timer runs at once started (0: the product gets no timer).
    int64_t TimerIntervalMs() const { return m_timerIntervalMs; }

private:
    void MakeCommandSets();
    void MakeUpgradeMgr();
    void MakeTableMgr();
    void MakeDataExporter();
    // The exporters' storage mounters are made here, where the device's link is known.
    static void InstallMounterFactory();
    // The feature managers, in construction order.
    void MakeSimulator();
    void MakeVisionApp();
    void MakeAlwaysMadeManagers();
    void MakeSdkEventTrack();
    void MakeDataCleaner();
    void MakePayloadManagers();
    void MakePerceptionManagers();
    // Start-up of the feature managers: payload positions (also during an upgrade), then the SDK
    // heartbeat and the region code (not during one).
    void QueryPayloadPositions();
    void StartFeatures();
    void ReleaseFeatures();
    void ChooseNfzQueryMode();
    void SendDateTime(int form, const MODULE_ID &target);
    void SendSystemMode(const char *text, const QString &name, JsonReply reply);
    void EnterFlightDataMode(const MODULE_ID &receiver, bool rtk, JsonReplyMutable reply);
    ZAVStorageModeRequests::Link StorageLink() const;
    void CompareFlyCtrlCountryCode(bool ok, uint64_t value, const QString &wanted);
    // Sends one region-code write to a radio module; false (nothing sent) for bytes that are not
    // a region code.
    bool SendRadioWrite(const MODULE_ID &receiver, const QByteArray &code, bool newCommand,
                        std::function<void()> success, std::function<void(int code)> failure,
                        std::function<void()> timeout);

    ZAVLifeToken m_life;
    // The link the device's own command sets and table manager were made on.
    std::shared_ptr<ZAVCmdIo> m_link;
    int64_t m_timerIntervalMs = 0;
    std::function<void()> m_tick;
    MODULE_ID m_dateTimeTarget;
};
