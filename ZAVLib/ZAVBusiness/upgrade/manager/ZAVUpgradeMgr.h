#pragma once
#include "IZAVUpgradeOwner.h"
#include "MODULE_ID.h"
#include "UpgradeFetchListDeviceInfo.h"
#include "UpgradeGeneration.h"
#include "ZAVDeviceWork.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTyped.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

struct FLYLIMIT_VERSION_PUSH;
class ZAVBatteryPowerChecker;
class ZAVControllerCommandSet;
class ZAVDeviceInfoEnumerator;
class ZAVFirmPackListRefresher4;
class ZAVFirmPackListRefresher5;
class ZAVFirmRegisterUpgrader;
class ZAVFirmServiceAgent1;
class ZAVFirmServiceAgent3;
class ZAVFirmUpgrader1;
class ZAVFirmUpgrader2;
class ZAVFirmUpgrader3;
class ZAVFirmwareUpgrader;
class ZAVGeofenceServerApi;
class ZAVModuleUpgrader;
class ZAVPayloadLocalFirmUpgrader;
class ZAVQuestionnaireService;
class ZAVUpgradeLogUploads;
class IZAVDeviceInfoOwner;

// An upgrader under the kind the generation table made it as.
using ZAVTypedUpgrader = ZAVTyped<ZAVFirmwareUpgrader, ZAVFirmUpgrader1, ZAVFirmUpgrader2, ZAVFirmUpgrader3,
                                  ZAVModuleUpgrader, ZAVFirmRegisterUpgrader, ZAVPayloadLocalFirmUpgrader>;

// The switches of a device's upgrade manager that its agents, refreshers, upgraders and battery
// gate follow, and the folder they download firmware and lists into. Held by value by the
// manager; the device object writes it per product. Most fields are the owner fields the agents,
// refreshers and upgraders already read, under the names the device object uses.
struct ZAV_EXPORT FirmCacheSettings
{
    explicit FirmCacheSettings(IZAVUpgradeOwner &owner);
    FirmCacheSettings(const FirmCacheSettings &) = delete;
    FirmCacheSettings &operator=(const FirmCacheSettings &) = delete;

    bool &mark_current_version;   // on: first-generation lists skip modules already up to date
    uint8_t agent_single_file = 0; // the pack-based agent fetches a single firmware file
    uint8_t &keep_files;          // downloaded firmware stays in the cache after a run
    uint8_t &battery_check;       // the battery gates look at the battery
    uint8_t &no_ftp_tar;          // the whole-device upgrader drops FTP and tar transfers
    uint8_t &no_tar;              // ... drops tar, and FTP when the device takes many files
    bool &upgrade_list_all;       // on: a list with nothing to do writes every module again
    QString &folder;              // firmware and list downloads

    // Points the folder at the firmware cache of the user's data folder, "ZAVData/firm_cache/"
    // below it (created owner-only when missing, an open one made so; a failure is logged).
    FirmCacheSettings &UseAppFirmCache();
    // That folder's path, with the trailing slash.
    static QString AppFirmCacheFolder();
};

// The no-fly-zone product id of a product name, from the setting "nfz_product_ids"
// ("name=id" pairs, "|" between them); 10000 when the name is not there.
ZAV_EXPORT int FindNfzProductId(const QString &product);

// The per-device entry point of every upgrade feature. The device object (or the payload
// configurer, or the component check) makes one, keeps it in a shared pointer and switches it to
// an upgrade generation with SetUpgradeType; the upgrade views call it for every upgrade command.
// It owns the agent, refresher, upgraders and battery gate of its generation, which reach it as
// their IZAVUpgradeOwner, and it is the sender of every upgrade event (PushData). One table (in
// the source) says per generation what it builds and how the front end addresses its upgrades;
// every agent, refresher and upgrader the manager makes is made by it and held as it was typed
// when made, so neither the manager nor the objects it made ever cast one another.
//
// Every front-end operation answers its reply callback exactly once: through the object that does
// the work, or with {"ERROR": "FAILURE", "ERROR_MESSAGE": ...} from the manager itself when the
// operation does not apply (wrong generation, unknown request type, no upgrader, a device already
// busy with firmware). Upgrades are admitted through the device's ZAVDeviceWork: a second one on
// a busy device is refused once; CancelUpgrades, and the manager's destruction, end an admitted
// run. Replies and timers that come after the manager is gone do nothing.
//
// Everything runs on the Qt main thread.
class ZAV_EXPORT ZAVUpgradeMgr : public QObject, public IZAVUpgradeOwner
{
    Q_OBJECT
public:
    // A reply writer: takes the complete front-end reply (the view adds "SEQ").
    using ReplyCallback = std::function<void(const QJsonObject &reply)>;

    // The record outlives the manager.
    explicit ZAVUpgradeMgr(tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVUpgradeMgr() override;

    // --- construction and generations ---------------------------------------------------------
    // The variant counts for the second generation only. Switching to the standard generation,
    // or to a number without a row, keeps the objects the manager holds.
    void SetUpgradeType(UpgradeGeneration generation, UpgradeVariant variant = UpgradeVariant::Plain);
    UpgradeGeneration GetUpgradeType() const { return upgrade_type_; }
    // 0: a first-generation module upgrader, 1: the module upgrader; others change nothing.
    void SetModuleUpgradeMode(int mode);
    // Kept by the manager and handed to every upgrader it makes afterwards, so a generation
    // switch does not lose them. Never logged.
    void SetFtpUserInfo(const QString &user, const QString &password);
    void SetServiceUrl(const QString &url);
    void SetAccessoriesServiceUrl(const QString &url);
    void SetBatteryPowerThreshold(uint8_t percent);
    void SetCurrentProduct(const QString &key);
    void SetNfzUpgradeSupported(bool supported);
    bool IsNfzUpgradeSupported() const { return nfz_upgrade_supported_; }
    void SetIgnoreNfzStatus(bool ignore);
    bool GetIgnoreNfzStatus() const { return ignore_nfz_; }
    bool IsNfzUpgradeNeeded() const { return nfz_upgrade_needed_; }
    void SetUse2aTransfer(bool use);
    bool IsUse2aTransfer() const;
    // 1: the no-fly-zone database pack goes to the module upgrader; other values: the current one.
    void SetNfzUpgradeRoute(int route) { nfz_upgrade_route_ = route; }
    std::shared_ptr<UpgradeFetchListDeviceInfo> GetUpgradeFetchListDeviceInfo() const;
    // The no-fly-zone database check of the device against the geofence service.
    void CheckNfz(const QString &urlKey);

    // --- front-end queries and settings -------------------------------------------------------
    void RefreshFirmPackList(const QString &product, ReplyCallback callback);
    void GetFirmPackListFromCache(const QString &product, ReplyCallback callback);
    void GetDeviceFirmPackList(const QJsonObject &request, ReplyCallback callback);
    // The one-click set's device list; one product identifier per member (self, aircraft, base
    // station), or the connected device's alone.
    void GetDeviceList(const QStringList &productIds, ReplyCallback callback);
    void GetFirmPackReleaseNote(const QJsonObject &request, ReplyCallback callback);
    void GetDeviceReleaseNote(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback);
    void BookDeviceList(const QJsonObject &request, ReplyCallback callback);
    // "get_device_status" after the view's own answer: the running upgrade sends the event of
    // its stage again.
    void UpdateUpgradeStatus();
    void RefreshDeviceStatus(ReplyCallback callback);
    void RefreshAccessoriesFirmPackList(const QString &product, ReplyCallback callback);
    // The configuration data of the pack of that version in the pack-based agent's list.
    std::pair<bool, QByteArray> GetFirmCfgData(const QString &version);

    // --- firmware upgrade requests ------------------------------------------------------------
    // "upgrade_firm_pack" / "upgrade_package" as the view receives it (the whole request): with
    // the newer forms, its "VALUE" by "type"; with the older forms, its "PACKAGE_VERSION".
    void UpgradeFirmPackRequest(const QJsonObject &request, ReplyCallback callback);
    // The request form ("version", or in the register generation "device_id", "device_name",
    // "position") and the endpoint form.
    void UpgradeFirmPack(const QJsonObject &request, ReplyCallback callback);
    void UpgradeFirmPack(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback);
    void UpgradeOneKey(const QJsonObject &request, ReplyCallback callback);
    void UpgradeOneKeyOffline(const QJsonObject &request, ReplyCallback callback);
    void UpgradeLocalFirmPack(const QJsonObject &request, ReplyCallback callback);
    void UpgradeFirmPackFromLocalFile(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback);
    void UpgradeModule(const QJsonObject &request, ReplyCallback callback);
    void UpgradeNfzPack(ReplyCallback callback);
    void UpgradeCalibrationFile(ReplyCallback callback);
    void DoConsisUpgrade(const QJsonObject &request, ReplyCallback callback);
    void UpgradeAccessoriesFirmPack(const QJsonObject &request, ReplyCallback callback);
    void DoLocalUpgradeAction(const QJsonObject &request, ReplyCallback callback);

    // --- pack version -------------------------------------------------------------------------
    void GetPackageVersion(ReplyCallback callback);

    // --- lifetime -----------------------------------------------------------------------------
    // The device has gone for good (or the device object is going): every upgrade admitted by
    // this manager ends once, as a failure, and its request is answered if it was not yet.
    void CancelUpgrades();

    // --- IZAVUpgradeOwner ---------------------------------------------------------------------
    tagDEVICE_ATTRIBUTE *DeviceAttribute() override { return &attribute_; }
    ZAVDeviceInfoEnumerator *Enumerator() override { return enumerator_.get(); }
    const ZAVTypedAgent &TypedAgent() override { return agent_; }
    const ZAVTypedRefresher &TypedRefresher() override { return refresher_; }
    std::shared_ptr<ZAVFirmServiceAgent1> AccessoryAgent() override { return accessory_agent_; }
    std::shared_ptr<ZAVFirmwarePackListRefresher> AccessoryRefresher() override;
    bool UpgradeRuns() const override;
    std::shared_ptr<IZAVRegisterUpgrader> RegisterUpgrader() override;
    ZAVGeofenceServerApi *GeofenceApi() override { return geofence_.get(); }
    // The questionnaire link service, only for the product the setting "questionnaire_product" names.
    std::shared_ptr<ZAVQuestionnaireService> Questionnaire() const { return questionnaire_; }
    void CheckBatteryPower(std::function<void(bool ok)> done) override;
    void CheckNfzAgain() override;
    std::shared_ptr<ZAVFirmPackListRefresher4> OneClickRefresher() override { return one_click_refresher_; }
    std::shared_ptr<ZAVFirmServiceAgent3> OneClickAgent() override { return one_click_agent_; }

    // The upgraders of the current generation, for the device object and its views.
    const ZAVTypedUpgrader &CurrentUpgrader() const { return upgrader_; }
    const ZAVTypedUpgrader &ModuleUpgrader() const { return module_upgrader_; }
    std::shared_ptr<ZAVBatteryPowerChecker> BatteryGate() const { return battery_gate_; }
    bool IsConfigLoaded() const { return config_loaded_; }
    const QString &NfzVersion() const { return nfz_version_; }

    FirmCacheSettings cache_settings;
    int32_t log_upload_kind = 0; // written into the header of an uploaded upgrade log
    int32_t nfz_query_mode = 0;  // 1: the no-fly-zone check asks the device for its version

signals:
    // One front-end event; every owned object sends its events through it unchanged.
    void PushData(const QJsonObject &event) override;
    void UpgradeOk();
    void SubDeviceChanged();

public slots:
    void OnPushDownloadProgress(uint8_t progress, const QString &version) override;
    void OnPushFlylimitNfzVersion(const FLYLIMIT_VERSION_PUSH &push);
    void OnSubDeviceChanged();

private:
    struct Admission;
    struct Generation;
    struct ProductChoices;
    // How the front end names what to upgrade in a generation: a pack version, a device of the
    // register protocol (its device id), or the payload of a local payload upgrade.
    enum class Addressing { ByVersion, ByDevice, ByPayload };
    using UpgraderFactory = std::function<ZAVTypedUpgrader()>;
    // The makers the rows of the table are written with: one object of the class, typed as made.
    template <class Upgrader>
    static UpgraderFactory UpgraderOf(ZAVUpgradeMgr &mgr);
    // A row's upgrader maker that makes that class whatever the variant and the product.
    template <class Upgrader>
    static UpgraderFactory OneUpgrader(ZAVUpgradeMgr &mgr, UpgradeVariant variant, const ProductChoices &product);
    template <class Refresher>
    static ZAVTypedRefresher RefresherOf(ZAVUpgradeMgr &mgr);
    template <class Agent>
    static ZAVTypedAgent AgentOf(ZAVUpgradeMgr &mgr);
    // The row of a generation; null for a number without one.
    static const Generation *RowOf(UpgradeGeneration number);
    // Builds what the row builds, each role in turn; a role the row leaves empty keeps its object.
    void Build(const Generation &row, UpgradeVariant variant);
    // How a run ends: at the upgrader's reply, or at the end event of the run (the reply may come
    // early, at the start, or never; the manager then answers from the end event).
    enum class EndsAt { Reply, EndEvent };

    // Admits an upgrade run of the device on upgrader, as firmware work of the kind (it shows as
    // an upgrade of the device from the request on; the upgrader's run joins it and shows its own
    // kind beside), and calls start with a reply writer that answers the request at most once;
    // no upgrader, or a busy device, is answered with one failure.
    void RunAdmitted(const char *what, const std::shared_ptr<ZAVFirmwareUpgrader> &upgrader, EndsAt endsAt,
                     ReplyCallback callback, const std::function<void(ReplyCallback reply)> &start,
                     ZAVDeviceWork::Kind kind = ZAVDeviceWork::Kind::Upgrade);
    void OnRunReply(uint64_t run, const QJsonObject &reply);
    void OnOwnEvent(const QJsonObject &event);
    // The admission goes, and with it what the device's record showed of it.
    void EndAdmission();
    // Stops the running upgrade: its run ends through the upgrader's own end (a cancel, or the
    // device gone), once; an upgrader with no run going yet is replaced by a fresh one of its
    // kind. The request is answered with a failure, once.
    void StopRun(const QString &why, ZAVJob::End how);
    // Makes the slot's upgrader with make (kept for a fresh one after a stop).
    void SetUpgrader(ZAVTypedUpgrader &slot, UpgraderFactory &factorySlot, UpgraderFactory make);
    void ConnectAgent();
    void ApplyConfigThreshold();
    static void Refuse(const ReplyCallback &callback, const QString &message);

    tagDEVICE_ATTRIBUTE &attribute_;
    std::shared_ptr<ZAVDeviceInfoEnumerator> enumerator_;
    ZAVTypedAgent agent_;
    ZAVTypedRefresher refresher_;
    std::shared_ptr<ZAVFirmPackListRefresher5> accessory_refresher_;
    std::shared_ptr<ZAVFirmServiceAgent1> accessory_agent_;
    ZAVTypedUpgrader accessory_upgrader_;
    ZAVTypedUpgrader upgrader_;
    ZAVTypedUpgrader module_upgrader_;
    std::shared_ptr<ZAVBatteryPowerChecker> battery_gate_;
    std::shared_ptr<ZAVFirmPackListRefresher4> one_click_refresher_;
    std::shared_ptr<ZAVFirmServiceAgent3> one_click_agent_;
    std::unique_ptr<ZAVGeofenceServerApi> geofence_;
    std::shared_ptr<ZAVQuestionnaireService> questionnaire_;
    UpgradeGeneration upgrade_type_ = UpgradeGeneration::Standard;
    const Generation *generation_ = nullptr; // the row of upgrade_type_ (the standard one without a row)
    int32_t nfz_upgrade_route_ = 0;
    bool config_loaded_ = false;
    QString nfz_url_key_;
    bool nfz_upgrade_supported_ = true;
    bool nfz_upgrade_needed_ = false;
    bool ignore_nfz_ = false;
    std::shared_ptr<ZAVControllerCommandSet> flylimit_cmd_set_;
    QString nfz_version_;
    QString ftp_user_;
    QString ftp_password_;
    bool has_ftp_user_ = false;
    std::unique_ptr<IZAVDeviceInfoOwner> info_owner_;
    UpgraderFactory upgrader_factory_;
    UpgraderFactory module_upgrader_factory_;
    UpgraderFactory accessory_upgrader_factory_;
    bool agent_reports_progress_ = false;
    std::unique_ptr<Admission> admission_;
    uint64_t run_seq_ = 0;
    ZAVLifeToken m_life;

public:
    // --- device clock, parameter reset, upgrade log -------------------------------------------
    // The PC's local date and time to a module's clock: the short record, the long one with the
    // zone's standard offset (summer time left out), and the camera's own command. Only logged.
    void SetDateTimeToDevice(MODULE_ID target);
    void SetDateTimeToDeviceEx(MODULE_ID target);
    void SetDateTimeToCamera(MODULE_ID target);
    // The flight controller's parameters back to their defaults; answered once.
    void ResetAllParam(ReplyCallback callback);
    // The service's log and the current upgrader's device logs to the upgrade-log service, as a
    // job of the device; answered once. Only over HTTPS, only when the user's options allow it.
    void UploadLogs(ReplyCallback callback);
    // Whether the device's database version is older than the server's: the first field that
    // differs decides; a device text of fewer fields, or an empty text, is never older.
    static bool IsNeedUpgradeNfz(const QString &deviceVersion, const QString &serverVersion);
    // The answer key of the database address that the next check reads.
    const QString &NfzUrlKey() const { return nfz_url_key_; }

private:
    void AskGeofence(const QString &urlKey, const QString &deviceVersion);
    void OnGeofenceAnswer(const QString &urlKey, const QString &deviceVersion, bool headerForm, bool ok,
                          const QJsonObject &reply);
    std::shared_ptr<ZAVUpgradeLogUploads> log_uploads_;
};
