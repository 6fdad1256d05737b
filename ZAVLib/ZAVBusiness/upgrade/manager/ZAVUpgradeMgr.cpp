#include "ZAVUpgradeMgr.h"
#include "ZAVQuestionnaireService.h"

#include "IProductConfig.h"
#include "IZAVDeviceInfoOwner.h"
#include "PowerThresholdConfig.h"
#include "ZAVBatteryPowerChecker.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVControllerRecords.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmPackListRefresher1.h"
#include "ZAVFirmPackListRefresher2.h"
#include "ZAVFirmPackListRefresher3.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmPackListRefresher5.h"
#include "ZAVFirmRegisterPackListRefresher.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVFirmRegisterUpgrader.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmServiceAgent3.h"
#include "ZAVFirmUpgrader1.h"
#include "ZAVFirmUpgrader2.h"
#include "ZAVFirmUpgrader3.h"
#include "ZAVFirmwareListCacheMgr.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVLogger.h"
#include "ZAVModuleUpgrader.h"
#include "ZAVPayloadLocalFirmUpgrader.h"
#include "ZAVPrivateFolder.h"
#include "ZAVUpgradeSettings.h"
#include "ZAVWebFileGetter.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagVERSION.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QUrl>

#include <map>
#include <type_traits>

namespace {

const MODULE_ID kFlylimitModule(18, 4);

// A device endpoint from the front end's device id: type in the low five bits, index above.
MODULE_ID EndpointOf(int deviceId)
{
    return MODULE_ID(static_cast<uint32_t>(deviceId) & 0x1F, (static_cast<uint32_t>(deviceId) >> 5) & 7);
}

QString ReplyFailure() { return QStringLiteral("FAILURE"); }

// The end of a run as its upgrader tells the front end: the result text, or empty when the event
// ends no run.
QString EndResult(const QJsonObject &event)
{
    const QString name = event.value(QStringLiteral("EVENT")).toString();
    if (name == QLatin1String("upgrade_package_finish"))
        return event.value(QStringLiteral("RESULT")).toString(QStringLiteral("failure"));
    const QJsonObject value = event.value(QStringLiteral("VALUE")).toObject();
    if (name == QLatin1String("push_upgrade_firm_pack_status") && value.value(QStringLiteral("step")).toInt(-1) == 10)
        return value.value(QStringLiteral("result")).toString(QStringLiteral("failure"));
    // A test-download series ends with its last run.
    if (name == QLatin1String("push_upgrade_result") && value.value(QStringLiteral("test_download")).toBool() &&
        !value.value(QStringLiteral("test_download_last")).toBool())
        return QString();
    if (name == QLatin1String("push_upgrade_result"))
        return value.value(QStringLiteral("status")).toString(QStringLiteral("failure"));
    return QString();
}

// The enumerator's view of the manager's device.
class DeviceInfoOwner : public IZAVDeviceInfoOwner
{
public:
    explicit DeviceInfoOwner(tagDEVICE_ATTRIBUTE &device) : device_(device) {}
    MODULE_ID HostEndpoint() const override { return device_.sender; }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return device_.cmd_io; }

private:
    tagDEVICE_ATTRIBUTE &device_;
};

} // namespace

int FindNfzProductId(const QString &product)
{
    for (const QString &pair : ZAVUpgradeSettings::Names("nfz_product_ids")) {
        const int eq = pair.lastIndexOf('=');
        if (eq <= 0 || pair.left(eq).trimmed() != product)
            continue;
        bool ok = false;
        const int id = pair.mid(eq + 1).trimmed().toInt(&ok);
        if (ok)
            return id;
    }
    return 10000;
}

// --- FirmCacheSettings ---------------------------------------------------------------------------

FirmCacheSettings::FirmCacheSettings(IZAVUpgradeOwner &owner)
    : mark_current_version(owner.skip_same_version), keep_files(owner.keep_downloaded_firmware),
      battery_check(owner.battery_check),
      no_ftp_tar(owner.general_transfer_only), no_tar(owner.multi_file_fallback),
      upgrade_list_all(owner.upgrade_all_when_nothing_to_do), folder(owner.firm_cache_folder)
{
}

QString FirmCacheSettings::AppFirmCacheFolder()
{
    // The user's own data folder, not the program's: that one is shared by every user and
    // instance of an installation, and read-only once installed.
    return ZAVWebFileGetter::SmallFileCacheFolder() + QStringLiteral("/firm_cache/");
}

FirmCacheSettings &FirmCacheSettings::UseAppFirmCache()
{
    const QString path = AppFirmCacheFolder();
    if (!ZAVPrivateFolder::Make(path))
        ZAV_LOG(Warning) << "firmware cache folder cannot be created: " << path;
    folder = path;
    return *this;
}

// --- the run under way ---------------------------------------------------------------------------

struct ZAVUpgradeMgr::Admission
{
    uint64_t run = 0;
    ZAVDeviceWork::Ticket ticket = 0;
    ZAVUpgradeMgr::ReplyCallback reply; // empty once answered
    std::shared_ptr<ZAVFirmwareUpgrader> upgrader;
    ZAVUpgradeMgr::EndsAt ends_at = ZAVUpgradeMgr::EndsAt::EndEvent;
    QString what;
};

// --- construction --------------------------------------------------------------------------------

ZAVUpgradeMgr::ZAVUpgradeMgr(tagDEVICE_ATTRIBUTE &attribute)
    : QObject(nullptr), cache_settings(*this), attribute_(attribute)
{
    cache_settings.folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!cache_settings.folder.isEmpty())
        ZAVPrivateFolder::Make(cache_settings.folder);
    geofence_ = std::make_unique<ZAVGeofenceServerApi>();
    if (ZAVUpgradeSettings::Has("questionnaire_product", attribute_.device_name))
        questionnaire_ = std::make_shared<ZAVQuestionnaireService>();

    IProductConfig::NfzConfig nfz;
    bool nfzFromConfig = false;
    if (attribute_.product_config) {
        nfz = attribute_.product_config->GetNfzConfig();
        nfzFromConfig = attribute_.product_config->IsNfzFromConfig();
    }

    info_owner_ = std::make_unique<DeviceInfoOwner>(attribute_);
    enumerator_ = std::make_shared<ZAVDeviceInfoEnumerator>(info_owner_.get());
    agent_ = std::make_shared<ZAVFirmServiceAgent1>(this);
    refresher_ = std::make_shared<ZAVFirmPackListRefresher1>(this);
    generation_ = &GenerationOf(upgrade_type_);
    SetUpgrader(upgrader_, upgrader_factory_, [this] { return Made(std::make_shared<ZAVFirmUpgrader1>(this)); },
                &upgrader_kinds_);
    SetUpgrader(module_upgrader_, module_upgrader_factory_,
                [this] { return Made(std::make_shared<ZAVFirmUpgrader1>(this)); });
    battery_gate_ = std::make_shared<ZAVBatteryPowerChecker>(this);
    one_click_refresher_ = std::make_shared<ZAVFirmPackListRefresher4>(this);
    one_click_agent_ = std::make_shared<ZAVFirmServiceAgent3>(this);

    const QString configPath =
        QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("config.xml");
    config_loaded_ = PowerThresholdConfig::Instance().Load(configPath.toUtf8());

    const QString product = attribute_.device_name;
    MODULE_ID flylimitReceiver;
    bool flylimit = false;
    if (ZAVUpgradeSettings::Has("upgrade_flylimit_products", product)) {
        flylimitReceiver = kFlylimitModule;
        flylimit = true;
    } else if (nfzFromConfig && nfz.NfzMode == 1) {
        flylimitReceiver = nfz.NfzVersionModule;
        flylimit = true;
    }
    if (flylimit) {
        flylimit_cmd_set_ = std::make_shared<ZAVControllerCommandSet>(attribute_.sender, flylimitReceiver,
                                                                      attribute_.cmd_io, m_life.Watch().Hook());
        connect(flylimit_cmd_set_.get(), &ZAVControllerCommandSet::PushFlylimitVersionData, this,
                &ZAVUpgradeMgr::OnPushFlylimitNfzVersion);
    }

    // The owned objects send their events through the owner; the manager sees them pass, so it
    // knows when an admitted run has ended.
    connect(this, &ZAVUpgradeMgr::PushData, this, &ZAVUpgradeMgr::OnOwnEvent);
    connect(&owner_signals, &ZAVUpgradeOwnerSignals::UpgradeOk, this, &ZAVUpgradeMgr::UpgradeOk);
    connect(&owner_signals, &ZAVUpgradeOwnerSignals::SubDeviceChanged, this, &ZAVUpgradeMgr::SubDeviceChanged);
}

ZAVUpgradeMgr::~ZAVUpgradeMgr()
{
    // A run still going ends through its upgrader's one end while everything it reaches is
    // still here; nothing of it answers through the manager afterwards.
    if (admission_) {
        ZAV_LOG(Warning) << "upgrade manager gone during " << admission_->what << ": the run ends";
        // An upgrader with no run yet is let go, not replaced.
        upgrader_factory_ = nullptr;
        module_upgrader_factory_ = nullptr;
        accessory_upgrader_factory_ = nullptr;
        StopRun(QStringLiteral("upgrade manager gone"), ZAVJob::End::DeviceGone);
    }
    m_life.Revoke();
    // The current upgrader first: it may still reach the agent and refresher while it stops.
    upgrader_.reset();
    upgrader_kinds_ = UpgraderKinds();
    one_click_agent_.reset();
    one_click_refresher_.reset();
    battery_gate_.reset();
    module_upgrader_.reset();
    accessory_upgrader_.reset();
    accessory_agent_.reset();
    accessory_refresher_.reset();
    register_refresher_.reset();
    refresher_.reset();
    pack_agent_.reset();
    agent_.reset();
    enumerator_.reset();
    flylimit_cmd_set_.reset();
}

void ZAVUpgradeMgr::SetUpgrader(std::shared_ptr<ZAVFirmwareUpgrader> &slot, UpgraderFactory &factorySlot,
                                UpgraderFactory make, UpgraderKinds *kinds)
{
    factorySlot = std::move(make);
    MadeUpgrader made = factorySlot ? factorySlot() : MadeUpgrader();
    slot = std::move(made.upgrader);
    if (kinds)
        *kinds = std::move(made.kinds);
    // The FTP account stays with the manager, so every upgrader it makes gets it.
    if (slot && has_ftp_user_)
        slot->SetFtpUserInfo(ftp_user_, ftp_password_);
}

void ZAVUpgradeMgr::ConnectAgent()
{
    agent_reports_progress_ = true;
    connect(agent_.get(), &ZAVFirmwareServiceAgent::PushDownloadProgress, this,
            [this](uint8_t progress, QString version) {
                if (agent_reports_progress_)
                    OnPushDownloadProgress(progress, version);
            });
}

// --- generations ---------------------------------------------------------------------------------

// One upgrade generation: how the front end addresses its upgrades, and the battery gate,
// upgrader, pack-list refresher and firmware agent it builds (in that order: the register
// upgrader hears the owner's sub-device changes before its refresher). A maker left empty, or one
// that makes nothing for the product, keeps what the manager has of that role.
struct ZAVUpgradeMgr::Generation
{
    struct MadeAgent
    {
        std::shared_ptr<ZAVFirmwareServiceAgent> agent;
        std::shared_ptr<ZAVFirmServiceAgent2> pack_agent;
    };
    struct MadeRefresher
    {
        std::shared_ptr<ZAVFirmwarePackListRefresher> refresher;
        std::shared_ptr<ZAVFirmRegisterPackListRefresher> register_refresher;
    };
    using GateMaker = std::shared_ptr<ZAVBatteryPowerChecker> (*)(ZAVUpgradeMgr &mgr, int variant, const QString &product);
    using UpgraderMaker = UpgraderFactory (*)(ZAVUpgradeMgr &mgr, int variant, const QString &product);
    using RefresherMaker = MadeRefresher (*)(ZAVUpgradeMgr &mgr);
    using AgentMaker = MadeAgent (*)(ZAVUpgradeMgr &mgr);

    int number;
    Addressing addressing;
    GateMaker gate;
    UpgraderMaker upgrader;
    RefresherMaker refresher;
    AgentMaker agent;
    // A new agent's download progress goes to the front end as the manager's event.
    bool agent_progress;
};

template <class Upgrader>
ZAVUpgradeMgr::MadeUpgrader ZAVUpgradeMgr::Made(std::shared_ptr<Upgrader> upgrader)
{
    MadeUpgrader made;
    if constexpr (std::is_base_of<ZAVFirmRegisterUpgrader, Upgrader>::value)
        made.kinds.register_upgrader = upgrader;
    if constexpr (std::is_base_of<ZAVFirmUpgrader2, Upgrader>::value)
        made.kinds.second_gen = upgrader;
    if constexpr (std::is_base_of<ZAVPayloadLocalFirmUpgrader, Upgrader>::value)
        made.kinds.payload = upgrader;
    made.kinds.release_notes =
        std::is_base_of<ZAVFirmUpgrader1, Upgrader>::value || std::is_base_of<ZAVFirmUpgrader2, Upgrader>::value;
    made.upgrader = std::move(upgrader);
    return made;
}

const ZAVUpgradeMgr::Generation &ZAVUpgradeMgr::GenerationOf(int number)
{
    using MadeAgent = Generation::MadeAgent;
    using MadeRefresher = Generation::MadeRefresher;
    const auto packAgent = [](ZAVUpgradeMgr &mgr) {
        auto agent = std::make_shared<ZAVFirmServiceAgent2>(&mgr);
        return MadeAgent{agent, agent};
    };
    // Generations: 0 standard, 1 second V1 generation (variants 0 plain, 1 aircraft, 2 remote
    // controller, 3 remote controller with grouped V1 data packets, which the upgrader does not
    // offer: single packets go), 2 payload pack list, 3 third V1 generation, 4 register protocol,
    // 5 local payload, 6 per-product second generation.
    static const Generation kGenerations[] = {
        {0, Addressing::ByVersion, nullptr, nullptr, nullptr, nullptr, false},
        {1, Addressing::ByVersion,
         [](ZAVUpgradeMgr &mgr, int variant, const QString &) -> std::shared_ptr<ZAVBatteryPowerChecker> {
             if (variant == 0 || variant == 1)
                 return std::make_shared<ZAVBatteryPowerChecker1>(&mgr);
             if (variant == 2 || variant == 3)
                 return std::make_shared<ZAVBatteryPowerChecker2>(&mgr);
             return nullptr;
         },
         [](ZAVUpgradeMgr &mgr, int variant, const QString &product) -> UpgraderFactory {
             // Simulated progress after the reboot, with the product's tick (variant 1: the
             // aircraft, variant 2: the remote controller); 0 leaves it off.
             int tick = 0;
             if (variant == 1) {
                 tick = ZAVFirmUpgrader2::kSimulationTickMs;
                 if (ZAVUpgradeSettings::Has("upgrade_sim_fast_products", product))
                     tick = 1500;
                 else if (ZAVUpgradeSettings::Has("upgrade_sim_slow_product", product))
                     tick = 3500;
             } else if (variant == 2 && ZAVUpgradeSettings::Has("upgrade_sim_rc_product", product)) {
                 tick = 3500;
             }
             if (variant == 3)
                 ZAV_LOG(Warning) << "grouped V1 data packets are not offered by this upgrader; single packets are sent";
             ZAVUpgradeMgr *owner = &mgr;
             return [owner, tick] {
                 auto upgrader = std::make_shared<ZAVFirmUpgrader2>(owner);
                 if (tick > 0)
                     upgrader->SetSimulation(true, tick);
                 return Made(upgrader);
             };
         },
         [](ZAVUpgradeMgr &mgr) { return MadeRefresher{std::make_shared<ZAVFirmPackListRefresher2>(&mgr), nullptr}; },
         packAgent, true},
        {2, Addressing::ByVersion, nullptr, nullptr,
         [](ZAVUpgradeMgr &mgr) { return MadeRefresher{std::make_shared<ZAVFirmPackListRefresher3>(&mgr), nullptr}; },
         packAgent, true},
        {3, Addressing::ByVersion, nullptr,
         [](ZAVUpgradeMgr &mgr, int, const QString &) -> UpgraderFactory {
             ZAVUpgradeMgr *owner = &mgr;
             return [owner] { return Made(std::make_shared<ZAVFirmUpgrader3>(owner)); };
         },
         nullptr, packAgent, true},
        {4, Addressing::ByDevice,
         [](ZAVUpgradeMgr &mgr, int, const QString &product) -> std::shared_ptr<ZAVBatteryPowerChecker> {
             std::shared_ptr<ZAVBatteryPowerChecker> gate;
             if (ZAVUpgradeSettings::Has("battery_gen4_product_a", product)) {
                 gate = std::make_shared<ZAVBatteryPowerChecker1>(&mgr);
                 gate->SetThreshold(50);
             } else if (ZAVUpgradeSettings::Has("battery_gen4_product_b", product)) {
                 gate = std::make_shared<ZAVBatteryPowerChecker1>(&mgr);
                 gate->SetThreshold(43);
             } else if (ZAVUpgradeSettings::Has("battery_gen4_group_c", product)) {
                 gate = std::make_shared<ZAVBatteryPowerChecker2>(&mgr);
                 if (ZAVUpgradeSettings::Has("battery_gen4_group_c_20", product))
                     gate->SetThreshold(20);
                 else if (ZAVUpgradeSettings::Has("battery_gen4_group_c_30", product))
                     gate->SetThreshold(30);
                 else if (ZAVUpgradeSettings::Has("battery_gen4_group_c_15", product))
                     gate->SetThreshold(15);
             } else if (ZAVUpgradeSettings::Has("battery_gen4_product_d", product)) {
                 gate = std::make_shared<ZAVBatteryPowerChecker1>(&mgr);
                 gate->SetThreshold(30);
             }
             return gate;
         },
         [](ZAVUpgradeMgr &mgr, int, const QString &) -> UpgraderFactory {
             ZAVUpgradeMgr *owner = &mgr;
             return [owner] { return Made(std::make_shared<ZAVFirmRegisterUpgrader>(owner)); };
         },
         [](ZAVUpgradeMgr &mgr) {
             auto refresher = std::make_shared<ZAVFirmRegisterPackListRefresher>(&mgr);
             return MadeRefresher{refresher, refresher};
         },
         [](ZAVUpgradeMgr &mgr) {
             // Every file of this generation's agent lies in the application's firmware cache.
             mgr.cache_settings.folder = FirmCacheSettings::AppFirmCacheFolder();
             return MadeAgent{std::make_shared<ZAVFirmRegisterServiceAgent>(&mgr), nullptr};
         },
         false},
        {5, Addressing::ByPayload, nullptr,
         [](ZAVUpgradeMgr &mgr, int, const QString &) -> UpgraderFactory {
             ZAVUpgradeMgr *owner = &mgr;
             return [owner] { return Made(std::make_shared<ZAVPayloadLocalFirmUpgrader>(owner)); };
         },
         nullptr, nullptr, false},
        {6, Addressing::ByVersion, nullptr,
         [](ZAVUpgradeMgr &mgr, int, const QString &product) -> UpgraderFactory {
             if (!ZAVUpgradeSettings::Has("upgrade_gen6_product", product))
                 return nullptr;
             ZAVUpgradeMgr *owner = &mgr;
             return [owner] { return Made(std::make_shared<ZAVFirmUpgrader2>(owner)); };
         },
         nullptr, packAgent, true},
    };
    for (const Generation &row : kGenerations)
        if (row.number == number)
            return row;
    return kGenerations[0];
}

void ZAVUpgradeMgr::SetUpgradeType(int generation, int variant)
{
    upgrade_type_ = generation;
    generation_ = &GenerationOf(generation);
    const QString product = attribute_.device_name;
    if (generation_->gate) {
        if (std::shared_ptr<ZAVBatteryPowerChecker> gate = generation_->gate(*this, variant, product))
            battery_gate_ = std::move(gate);
    }
    if (generation_->upgrader) {
        if (UpgraderFactory make = generation_->upgrader(*this, variant, product))
            SetUpgrader(upgrader_, upgrader_factory_, std::move(make), &upgrader_kinds_);
    }
    if (generation_->refresher) {
        Generation::MadeRefresher made = generation_->refresher(*this);
        refresher_ = std::move(made.refresher);
        register_refresher_ = std::move(made.register_refresher);
    }
    if (generation_->agent) {
        Generation::MadeAgent made = generation_->agent(*this);
        agent_ = std::move(made.agent);
        pack_agent_ = std::move(made.pack_agent);
        if (generation_->agent_progress)
            ConnectAgent();
        else
            agent_reports_progress_ = false;
    }
    ApplyConfigThreshold();
}

void ZAVUpgradeMgr::ApplyConfigThreshold()
{
    if (!config_loaded_ || !battery_gate_)
        return;
    const QByteArray product = attribute_.device_name.toUtf8();
    PowerThresholdConfig &config = PowerThresholdConfig::Instance();
    if (config.Contains(product))
        battery_gate_->SetThreshold(static_cast<uint8_t>(config.GetEntry(product).power_threshold & 0xFF));
}

void ZAVUpgradeMgr::SetModuleUpgradeMode(int mode)
{
    if (mode == 0)
        SetUpgrader(module_upgrader_, module_upgrader_factory_,
                    [this] { return Made(std::make_shared<ZAVFirmUpgrader1>(this)); });
    else if (mode == 1)
        SetUpgrader(module_upgrader_, module_upgrader_factory_,
                    [this] { return Made(std::make_shared<ZAVModuleUpgrader>(this)); });
}

void ZAVUpgradeMgr::SetFtpUserInfo(const QString &user, const QString &password)
{
    ftp_user_ = user;
    ftp_password_ = password;
    has_ftp_user_ = true;
    for (const std::shared_ptr<ZAVFirmwareUpgrader> &upgrader : {upgrader_, module_upgrader_, accessory_upgrader_})
        if (upgrader)
            upgrader->SetFtpUserInfo(user, password);
}

void ZAVUpgradeMgr::SetServiceUrl(const QString &url)
{
    if (agent_)
        agent_->SetServiceUrl(url);
    ZAV_LOG(Info) << "ServiceUrl : " << ZAVWebFileGetter::LoggableUrl(QUrl(url));
}

void ZAVUpgradeMgr::SetAccessoriesServiceUrl(const QString &url)
{
    if (!accessory_agent_)
        accessory_agent_ = std::make_shared<ZAVFirmServiceAgent1>(this);
    accessory_agent_->SetServiceUrl(url);
    ZAV_LOG(Info) << "ServiceUrl : " << ZAVWebFileGetter::LoggableUrl(QUrl(url));
}

void ZAVUpgradeMgr::SetBatteryPowerThreshold(uint8_t percent)
{
    if (battery_gate_)
        battery_gate_->SetThreshold(percent);
}

void ZAVUpgradeMgr::SetCurrentProduct(const QString &key) { nfz_url_key_ = key; }

void ZAVUpgradeMgr::SetNfzUpgradeSupported(bool supported)
{
    if (nfz_upgrade_supported_ != supported)
        nfz_upgrade_supported_ = supported;
}

void ZAVUpgradeMgr::SetIgnoreNfzStatus(bool ignore)
{
    if (ignore_nfz_ != ignore)
        ignore_nfz_ = ignore;
}

void ZAVUpgradeMgr::SetUse2aTransfer(bool use) { attribute_.use_2a_transfer = use ? 1 : 0; }

bool ZAVUpgradeMgr::IsUse2aTransfer() const { return attribute_.use_2a_transfer != 0; }

std::shared_ptr<UpgradeFetchListDeviceInfo> ZAVUpgradeMgr::GetUpgradeFetchListDeviceInfo() const
{
    auto info = std::make_shared<UpgradeFetchListDeviceInfo>();
    const QString kind = attribute_.product_type;
    if (kind == QLatin1String("Uav")) {
        info->category = UpgradeFetchListDeviceInfo::kAircraft;
        info->sn = attribute_.production_sn;
    } else if (kind == QLatin1String("Rc")) {
        info->category = UpgradeFetchListDeviceInfo::kRemoteController;
        info->sn = attribute_.sn;
    } else if (kind == QLatin1String("Gl")) {
        info->category = UpgradeFetchListDeviceInfo::kGoggles;
        info->sn = attribute_.sn;
    } else {
        info->category = UpgradeFetchListDeviceInfo::kAircraft;
    }
    return info;
}

void ZAVUpgradeMgr::CheckNfzAgain() { CheckNfz(nfz_url_key_); }

std::shared_ptr<ZAVFirmwarePackListRefresher> ZAVUpgradeMgr::AccessoryRefresher() { return accessory_refresher_; }

std::shared_ptr<ZAVFirmwarePackListRefresher> ZAVUpgradeMgr::OneClickRefresher() { return one_click_refresher_; }

void ZAVUpgradeMgr::CheckBatteryPower(std::function<void(bool ok)> done)
{
    if (!done)
        return;
    const std::shared_ptr<ZAVBatteryPowerChecker> gate = battery_gate_;
    if (!gate) {
        done(true);
        return;
    }
    // The gate stays alive until it has answered, also when a generation switch replaces it.
    const ZAVLifeWatch life = m_life.Watch();
    gate->CheckBatteryPower([gate, life, done](bool ok) {
        if (life.IsAlive())
            done(ok);
    });
}

void ZAVUpgradeMgr::Refuse(const ReplyCallback &callback, const QString &message)
{
    ZAV_LOG(Warning) << "request refused: " << message;
    if (callback)
        callback(QJsonObject{{QStringLiteral("ERROR"), ReplyFailure()}, {QStringLiteral("ERROR_MESSAGE"), message}});
}

// --- front-end queries ---------------------------------------------------------------------------

void ZAVUpgradeMgr::RefreshFirmPackList(const QString &product, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = refresher_;
    // A request the refresher refuses as already running does no device work: no database
    // version queries, and the running refresh keeps its facts. The refresher answers it.
    if (refresher && refresher->IsRefreshing()) {
        refresher->RefreshFirmPackList(product, callback);
        return;
    }
    CheckNfz(nfz_url_key_);
    if (!refresher) {
        Refuse(callback, QStringLiteral("no pack-list refresher"));
        return;
    }
    refresher->SetFetchListDeviceInfo(GetUpgradeFetchListDeviceInfo());
    refresher->RefreshFirmPackList(product, callback);
}

void ZAVUpgradeMgr::GetFirmPackListFromCache(const QString &product, ReplyCallback callback)
{
    if (!refresher_) {
        Refuse(callback, QStringLiteral("no pack-list refresher"));
        return;
    }
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = refresher_;
    QJsonObject cached;
    if (ZAVFirmwareListCacheMgr::Instance().GetFirmwareList(product, cached)) {
        refresher->LoadFirmPackListFromCache(product);
        if (callback)
            callback(cached);
        return;
    }
    refresher->RefreshFirmPackList(product, callback);
}

void ZAVUpgradeMgr::GetDeviceFirmPackList(const QJsonObject &request, ReplyCallback callback)
{
    CheckNfz(nfz_url_key_);
    const std::shared_ptr<ZAVFirmRegisterPackListRefresher> registerRefresher = register_refresher_;
    if (generation_->addressing != Addressing::ByDevice || !registerRefresher) {
        Refuse(callback, QStringLiteral("no device pack lists in this upgrade type"));
        return;
    }
    registerRefresher->SetFetchListDeviceInfo(GetUpgradeFetchListDeviceInfo());
    registerRefresher->GetDeviceFirmPackList(request, callback);
}

void ZAVUpgradeMgr::GetDeviceList(const QStringList &productIds, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmPackListRefresher4> refresher = one_click_refresher_;
    refresher->GetDeviceList(productIds, callback);
}

void ZAVUpgradeMgr::GetFirmPackReleaseNote(const QJsonObject &request, ReplyCallback callback)
{
    if (generation_->addressing == Addressing::ByDevice) {
        GetDeviceReleaseNote(EndpointOf(request.value(QStringLiteral("device_id")).toInt()), request, callback);
        return;
    }
    const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_;
    // The first- and second-generation upgraders have release notes.
    if (!upgrader || !upgrader_kinds_.release_notes) {
        Refuse(callback, QStringLiteral("no upgrader for release notes"));
        return;
    }
    upgrader->GetFirmPackReleaseNote(request.value(QStringLiteral("type")).toInt(),
                                     request.value(QStringLiteral("version")).toString(),
                                     request.value(QStringLiteral("language")).toString(), callback);
}

void ZAVUpgradeMgr::GetDeviceReleaseNote(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_kinds_.register_upgrader;
    if (!upgrader) {
        Refuse(callback, QStringLiteral("no register-protocol upgrader"));
        return;
    }
    upgrader->GetFirmPackReleaseNote(target, request.value(QStringLiteral("version")).toString(),
                                     request.value(QStringLiteral("language")).toString(), callback);
}

void ZAVUpgradeMgr::BookDeviceList(const QJsonObject &request, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmRegisterPackListRefresher> registerRefresher = register_refresher_;
    if (generation_->addressing != Addressing::ByDevice || !registerRefresher) {
        Refuse(callback, QStringLiteral("no device list in this upgrade type"));
        return;
    }
    registerRefresher->OnBookDeviceList(request, [callback](QJsonObject reply) {
        if (callback)
            callback(reply);
    });
}

void ZAVUpgradeMgr::UpdateUpgradeStatus()
{
    // Only the register-protocol upgrader replays its stage.
    if (const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_kinds_.register_upgrader)
        upgrader->UpdateUpgradeStatus();
}

void ZAVUpgradeMgr::RefreshDeviceStatus(ReplyCallback callback)
{
    const ZAVLifeWatch life = m_life.Watch();
    enumerator_->QueryAll([this, life, callback]() {
        if (!life.IsAlive())
            return;
        enumerator_->DumpModules();
        for (const tagMODULE_INFO &module : enumerator_->Modules()) {
            if (!module.answered)
                continue;
            emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("device_info")},
                                      {QStringLiteral("DEVICE"), module.displayName},
                                      {QStringLiteral("DEVICE_TYPE"), static_cast<int>(module.module.type)},
                                      {QStringLiteral("DEVICE_INDEX"), static_cast<int>(module.module.index)},
                                      {QStringLiteral("FIRMWARE"), module.appVersion.text},
                                      {QStringLiteral("LOADER"), module.loaderVersion.text},
                                      {QStringLiteral("HARDWARE_ID"), module.hardwareText},
                                      {QStringLiteral("SN"), QString()}});
        }
        if (callback)
            callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                                 {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("module_list"), QJsonArray()}}}});
    });
}

void ZAVUpgradeMgr::RefreshAccessoriesFirmPackList(const QString &product, ReplyCallback callback)
{
    if (!accessory_refresher_)
        accessory_refresher_ = std::make_shared<ZAVFirmPackListRefresher5>(this);
    if (!accessory_agent_)
        accessory_agent_ = std::make_shared<ZAVFirmServiceAgent1>(this);
    const std::shared_ptr<ZAVFirmPackListRefresher5> refresher = accessory_refresher_;
    refresher->RefreshFirmPackList(product, callback);
}

std::pair<bool, QByteArray> ZAVUpgradeMgr::GetFirmCfgData(const QString &version)
{
    const std::shared_ptr<ZAVFirmServiceAgent2> agent = pack_agent_;
    if (!agent)
        return {false, QByteArray()};
    const int index = agent->FindPackIndex(version);
    if (index < 0 || static_cast<size_t>(index) >= agent->cfg_info_list_.size())
        return {false, QByteArray()};
    return {true, agent->cfg_info_list_[static_cast<size_t>(index)].cfg_data};
}

void ZAVUpgradeMgr::OnPushDownloadProgress(uint8_t progress, const QString &version)
{
    if (attribute_.is_firm_pack) {
        emit PushData(QJsonObject{
            {QStringLiteral("EVENT"), QStringLiteral("push_upgrade_firm_pack_status")},
            {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("step"), 0},
                                                  {QStringLiteral("version"), version},
                                                  {QStringLiteral("progress"), static_cast<int>(progress)}}}});
        return;
    }
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("download_package_progress")},
                              {QStringLiteral("PACKAGE_VERSION"), version},
                              {QStringLiteral("PROGRESS"), static_cast<int>(progress)}});
}

std::shared_ptr<IZAVRegisterUpgrader> ZAVUpgradeMgr::RegisterUpgrader()
{
    return upgrader_kinds_.register_upgrader;
}

bool ZAVUpgradeMgr::UpgradeRuns() const
{
    return admission_ && ZAVDeviceWork(&attribute_).IsAdmitted(admission_->ticket);
}

void ZAVUpgradeMgr::OnSubDeviceChanged() { emit owner_signals.SubDeviceChanged(); }

// --- admitted runs -------------------------------------------------------------------------------

void ZAVUpgradeMgr::RunAdmitted(const char *what, const std::shared_ptr<ZAVFirmwareUpgrader> &upgrader,
                                EndsAt endsAt, ReplyCallback callback,
                                const std::function<void(ReplyCallback reply)> &start, ZAVDeviceWork::Kind kind)
{
    if (!upgrader) {
        Refuse(callback, QStringLiteral("no upgrader for %1 in upgrade type %2").arg(QLatin1String(what)).arg(upgrade_type_));
        return;
    }
    if (admission_) {
        Refuse(callback, QStringLiteral("an upgrade of the device is under way"));
        return;
    }
    const ZAVLifeWatch life = m_life.Watch();
    const uint64_t run = ++run_seq_;
    const ZAVDeviceWork::Ticket ticket =
        ZAVDeviceWork(&attribute_).Admit(kind, life.Guard([this, run](ZAVJob::End why) {
            if (admission_ && admission_->run == run)
                StopRun(QStringLiteral("upgrade cancelled"), why);
        }));
    if (!ticket) {
        Refuse(callback, QStringLiteral("the device is busy with firmware"));
        return;
    }
    admission_ = std::make_unique<Admission>();
    admission_->run = run;
    admission_->ticket = ticket;
    admission_->reply = std::move(callback);
    admission_->upgrader = upgrader;
    admission_->ends_at = endsAt;
    admission_->what = QLatin1String(what);
    ZAV_LOG(Info) << "upgrade admitted: " << what;
    start(life.Guard([this, run](const QJsonObject &reply) { OnRunReply(run, reply); }));
}

void ZAVUpgradeMgr::OnRunReply(uint64_t run, const QJsonObject &reply)
{
    if (!admission_ || admission_->run != run) {
        // The request was answered already (at the run's end or when it was stopped).
        ZAV_LOG(Debug) << "late reply of an ended run dropped";
        return;
    }
    ReplyCallback callback = std::move(admission_->reply);
    admission_->reply = nullptr;
    const bool ends = admission_->ends_at == EndsAt::Reply;
    if (ends)
        EndAdmission();
    if (callback)
        callback(reply);
}

void ZAVUpgradeMgr::OnOwnEvent(const QJsonObject &event)
{
    if (!admission_ || admission_->ends_at != EndsAt::EndEvent)
        return;
    const QString result = EndResult(event);
    if (result.isEmpty())
        return;
    ReplyCallback callback = std::move(admission_->reply);
    EndAdmission();
    if (!callback)
        return;
    if (result == QLatin1String("success"))
        callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    else
        callback(QJsonObject{{QStringLiteral("ERROR"), ReplyFailure()},
                             {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("upgrade failed")}});
}

void ZAVUpgradeMgr::EndAdmission()
{
    if (!admission_)
        return;
    const ZAVDeviceWork::Ticket ticket = admission_->ticket;
    ZAV_LOG(Info) << "upgrade ended: " << admission_->what;
    admission_.reset();
    ZAVDeviceWork(&attribute_).End(ticket);
}

void ZAVUpgradeMgr::StopRun(const QString &why, ZAVJob::End how)
{
    if (!admission_)
        return;
    const std::shared_ptr<ZAVFirmwareUpgrader> running = admission_->upgrader;
    ReplyCallback callback = std::move(admission_->reply);
    ZAV_LOG(Warning) << why << ": " << admission_->what << " stopped";
    // The admission goes first, so the run's own end (its event, its reply) passes the manager
    // by: the request is answered below, once, with why.
    EndAdmission();
    // A running run ends through its one end: one end event, and every continuation of the run
    // dies with it.
    const bool ended = how == ZAVJob::End::DeviceGone ? running->DeviceGone() : running->CancelRun();
    if (!ended) {
        // No run yet (a battery check or a download before it): the upgrader goes with whatever
        // it still waits for, and a fresh one of its kind takes its place, so nothing of the
        // stopped request starts later.
        if (running == upgrader_)
            SetUpgrader(upgrader_, upgrader_factory_, upgrader_factory_, &upgrader_kinds_);
        else if (running == module_upgrader_)
            SetUpgrader(module_upgrader_, module_upgrader_factory_, module_upgrader_factory_);
        else if (running == accessory_upgrader_)
            SetUpgrader(accessory_upgrader_, accessory_upgrader_factory_, accessory_upgrader_factory_);
    }
    Refuse(callback, why);
}

void ZAVUpgradeMgr::CancelUpgrades()
{
    StopRun(QStringLiteral("upgrade cancelled: device gone"), ZAVJob::End::DeviceGone);
}

// --- firmware upgrade requests -------------------------------------------------------------------

void ZAVUpgradeMgr::UpgradeFirmPackRequest(const QJsonObject &request, ReplyCallback callback)
{
    if (!attribute_.is_firm_pack) {
        UpgradeFirmPack(QJsonObject{{QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()}},
                        callback);
        return;
    }
    const QJsonObject value = request.value(QStringLiteral("VALUE")).toObject();
    const int type = value.value(QStringLiteral("type")).toInt(-1);
    switch (type) {
    case 0:
        UpgradeFirmPack(value, callback);
        break;
    case 1:
        UpgradeNfzPack(callback);
        break;
    case 2:
        UpgradeOneKey(value, callback);
        break;
    case 3:
        DoConsisUpgrade(value, callback);
        break;
    case 6:
        UpgradeOneKeyOffline(value, callback);
        break;
    case 7:
        UpgradeCalibrationFile(callback);
        break;
    case 8:
        UpgradeLocalFirmPack(value, callback);
        break;
    default:
        Refuse(callback, QStringLiteral("unknown upgrade type %1").arg(type));
        break;
    }
}

void ZAVUpgradeMgr::UpgradeFirmPack(const QJsonObject &request, ReplyCallback callback)
{
    // The device-addressed form asks for the questionnaire link itself.
    if (questionnaire_ && generation_->addressing != Addressing::ByDevice)
        questionnaire_->AskAndShow();
    if (generation_->addressing == Addressing::ByDevice) {
        MODULE_ID target = EndpointOf(request.value(QStringLiteral("device_id")).toInt());
        if (ZAVUpgradeSettings::Has("upgrade_position_device_name", request.value(QStringLiteral("device_name")).toString()))
            target.extension = static_cast<uint8_t>(request.value(QStringLiteral("position")).toInt() & 0xFF);
        UpgradeFirmPack(target, request, callback);
        return;
    }
    if (generation_->addressing == Addressing::ByPayload) {
        Refuse(callback, QStringLiteral("the local payload upgrade names its payload"));
        return;
    }
    const QString version = request.value(QStringLiteral("version")).toString();
    RunAdmitted("firmware pack", upgrader_, EndsAt::EndEvent, callback, [this, version](ReplyCallback reply) {
        const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_;
        upgrader->UpgradeFirmPack(version, [reply](bool, const QJsonObject &result) { reply(result); });
    });
}

void ZAVUpgradeMgr::UpgradeFirmPack(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback)
{
    // The upgrade goes on at once; the link is opened when the cloud answers.
    if (questionnaire_)
        questionnaire_->AskAndShow();
    if (generation_->addressing == Addressing::ByDevice) {
        // The run answers once, at its end (or when the manager stops it).
        const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_kinds_.register_upgrader;
        const QString version = request.value(QStringLiteral("version")).toString();
        const bool onlyTransfer = request.value(QStringLiteral("only_transfer")).toInt() == 1;
        RunAdmitted("register device", upgrader, EndsAt::Reply, callback,
                    [upgrader, target, version, onlyTransfer](ReplyCallback reply) {
                        upgrader->UpgradeDeviceFirmPack(target, version, onlyTransfer, reply);
                    });
        return;
    }
    if (generation_->addressing == Addressing::ByPayload) {
        // The run, or the whole series, answers once at its end.
        const std::shared_ptr<ZAVPayloadLocalFirmUpgrader> upgrader = upgrader_kinds_.payload;
        RunAdmitted(
            "local payload", upgrader, EndsAt::Reply, callback,
            [upgrader, target, request](ReplyCallback reply) { upgrader->UpgradeFromRequest(target, request, reply); },
            ZAVDeviceWork::Kind::PayloadRun);
        return;
    }
    Refuse(callback, QStringLiteral("no device upgrade in upgrade type %1").arg(upgrade_type_));
}

void ZAVUpgradeMgr::UpgradeOneKey(const QJsonObject &request, ReplyCallback callback)
{
    if (generation_->addressing == Addressing::ByDevice) {
        // The register run answers once, at its end (a test-download series after its last run).
        const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_;
        const QJsonValue list = request.value(QStringLiteral("upgrade_list"));
        const int onlyTransfer = request.value(QStringLiteral("only_transfer")).toInt() == 1 ? 1 : 0;
        RunAdmitted("register one-key", upgrader, EndsAt::Reply, callback, [upgrader, list, onlyTransfer](ReplyCallback reply) {
            upgrader->UpgradeOneKey(list, onlyTransfer, reply);
        });
        return;
    }
    const std::shared_ptr<ZAVFirmUpgrader2> upgrader = upgrader_kinds_.second_gen;
    std::map<int, QString> versions;
    for (const QJsonValue &entry : request.value(QStringLiteral("upgrade_list")).toArray()) {
        const QJsonObject item = entry.toObject();
        versions.emplace(item.value(QStringLiteral("device_id")).toInt(), item.value(QStringLiteral("version")).toString());
    }
    QJsonArray list;
    for (const auto &v : versions)
        list.append(QJsonObject{{QStringLiteral("device_id"), v.first}, {QStringLiteral("version"), v.second}});
    const int onlyTransfer = request.value(QStringLiteral("only_transfer")).toInt();
    RunAdmitted("one-key", upgrader, EndsAt::EndEvent, callback, [upgrader, list, onlyTransfer](ReplyCallback reply) {
        upgrader->UpgradeOneKey(list, onlyTransfer == 1 ? 1 : 0, reply);
    });
}

void ZAVUpgradeMgr::UpgradeOneKeyOffline(const QJsonObject &request, ReplyCallback callback)
{
    if (generation_->addressing != Addressing::ByDevice) {
        Refuse(callback, QStringLiteral("no offline one-key upgrader in upgrade type %1").arg(upgrade_type_));
        return;
    }
    const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_;
    const QJsonValue list = request.value(QStringLiteral("upgrade_list"));
    const QJsonValue path = request.value(QStringLiteral("file_path"));
    RunAdmitted("register offline one-key", upgrader, EndsAt::Reply, callback, [upgrader, list, path](ReplyCallback reply) {
        upgrader->UpgradeOneKeyOffline(list, path, reply);
    });
}

void ZAVUpgradeMgr::UpgradeLocalFirmPack(const QJsonObject &request, ReplyCallback callback)
{
    if (generation_->addressing != Addressing::ByDevice) {
        Refuse(callback, QStringLiteral("no local pack upgrade in upgrade type %1").arg(upgrade_type_));
        return;
    }
    UpgradeFirmPackFromLocalFile(EndpointOf(request.value(QStringLiteral("device_id")).toInt()), request, callback);
}

void ZAVUpgradeMgr::UpgradeFirmPackFromLocalFile(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback)
{
    ZAV_LOG(Info) << "local pack upgrade of " << target.idText << " asked";
    const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_kinds_.register_upgrader;
    if (!upgrader) {
        Refuse(callback, QStringLiteral("no register-protocol upgrader"));
        return;
    }
    const QString path = request.value(QStringLiteral("firmware_dir_path")).toString();
    const bool onlyTransfer = request.value(QStringLiteral("only_transfer")).toInt() == 1;
    // The run, or its refusal before it starts, answers once.
    RunAdmitted("local package", upgrader, EndsAt::Reply, callback, [upgrader, target, path, onlyTransfer](ReplyCallback reply) {
        upgrader->UpgradeFirmPackFromLocalFile(target, path, onlyTransfer, reply);
    });
}

void ZAVUpgradeMgr::UpgradeModule(const QJsonObject &request, ReplyCallback callback)
{
    RunAdmitted("module", module_upgrader_, EndsAt::Reply, callback, [this, request](ReplyCallback reply) {
        const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = module_upgrader_;
        upgrader->UpgradeModule(request, reply);
    });
}

void ZAVUpgradeMgr::UpgradeNfzPack(ReplyCallback callback)
{
    const QString version = nfz_record.value(QStringLiteral("version")).toString();
    std::shared_ptr<ZAVFirmwareUpgrader> upgrader = nfz_upgrade_route_ == 1 ? module_upgrader_ : upgrader_;
    if (upgrader && upgrader == upgrader_ && generation_->addressing == Addressing::ByPayload)
        upgrader = nullptr; // the local payload upgrader installs no database packs
    RunAdmitted("no-fly-zone pack", upgrader, EndsAt::EndEvent, callback, [upgrader, version](ReplyCallback reply) {
        upgrader->UpgradeNfzPack(version, reply);
    });
}

void ZAVUpgradeMgr::UpgradeCalibrationFile(ReplyCallback callback)
{
    // The register-protocol upgrader answers once: a failure with its step, or the camera's verdict.
    if (const std::shared_ptr<ZAVFirmRegisterUpgrader> registerUpgrader = upgrader_kinds_.register_upgrader) {
        registerUpgrader->UpgradeCalibrationFile([callback](bool, const QJsonObject &result) {
            if (callback)
                callback(result);
        });
        return;
    }
    // Of the other upgraders made here only the module upgrader answers this, and it is never the
    // current one.
    Refuse(callback, QStringLiteral("no calibration-file upgrader in upgrade type %1").arg(upgrade_type_));
}

void ZAVUpgradeMgr::DoConsisUpgrade(const QJsonObject &request, ReplyCallback callback)
{
    const int code = request.value(QStringLiteral("code")).toInt();
    if (const std::shared_ptr<ZAVFirmRegisterUpgrader> registerUpgrader = upgrader_kinds_.register_upgrader) {
        // The device's request is answered; no firmware moves in this generation.
        registerUpgrader->DoConsisUpgrade(code, callback);
        return;
    }
    const std::shared_ptr<ZAVFirmUpgrader2> upgrader = upgrader_kinds_.second_gen;
    if (!upgrader) {
        Refuse(callback, QStringLiteral("no consistency upgrader in upgrade type %1").arg(upgrade_type_));
        return;
    }
    if (code != 2) {
        // An answer to the device's request only; no firmware moves.
        upgrader->DoConsisUpgrade(code, callback);
        return;
    }
    RunAdmitted("consistency", upgrader, EndsAt::EndEvent, callback, [this, upgrader, code](ReplyCallback reply) {
        const uint64_t run = run_seq_;
        upgrader->DoConsisUpgrade(code, reply);
        // Without a newest pack to install no run starts, and the answer was the whole of it.
        if (!upgrader->RunActive() && admission_ && admission_->run == run && !admission_->reply)
            EndAdmission();
    });
}

void ZAVUpgradeMgr::UpgradeAccessoriesFirmPack(const QJsonObject &request, ReplyCallback callback)
{
    attribute_.is_accessory_upgrade = 1;
    if (!accessory_upgrader_)
        SetUpgrader(accessory_upgrader_, accessory_upgrader_factory_,
                    [this] { return Made(std::make_shared<ZAVFirmUpgrader1>(this)); });
    const QString version = request.value(QStringLiteral("version")).toString();
    const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = accessory_upgrader_;
    RunAdmitted("accessory pack", upgrader, EndsAt::EndEvent, callback, [upgrader, version](ReplyCallback reply) {
        upgrader->UpgradeAccessoriesFirmPack(version, [reply](bool, const QJsonObject &result) { reply(result); });
    });
}

void ZAVUpgradeMgr::DoLocalUpgradeAction(const QJsonObject &request, ReplyCallback callback)
{
    if (const std::shared_ptr<ZAVPayloadLocalFirmUpgrader> upgrader = upgrader_kinds_.payload) {
        upgrader->OnLocalUpgradeAction(request, callback);
        return;
    }
    Refuse(callback, QStringLiteral("no local payload upgrader"));
}

// --- pack version --------------------------------------------------------------------------------

void ZAVUpgradeMgr::GetPackageVersion(ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmRegisterPackListRefresher> registerRefresher = register_refresher_;
    if (generation_->addressing != Addressing::ByDevice || !registerRefresher) {
        Refuse(callback, QStringLiteral("no pack version in upgrade type %1").arg(upgrade_type_));
        return;
    }
    static const char *const kFixedCodes[] = {"zi100", "zi121", "zi128", "qrzt05_vtx", "uq100", "uq107"};
    const int index = ZAVUpgradeSettings::IndexOf("package_version_products", attribute_.device_name);
    QString code;
    if (index >= 0 && index < 6)
        code = QString::fromLatin1(kFixedCodes[index]);
    else if (index == 6)
        code = ZAVUpgradeSettings::Text("package_version_code7");
    else if (index == 7)
        code = ZAVUpgradeSettings::Text("package_version_code8");
    if (code.isEmpty()) {
        Refuse(callback, QStringLiteral("no pack version for this product"));
        return;
    }
    registerRefresher->GetPackageVersion(code, callback);
}
