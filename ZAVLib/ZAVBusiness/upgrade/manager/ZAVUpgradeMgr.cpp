/*
 * Serves the front end's firmware upgrade requests for one device: it holds the current upgrader,
 * pack-list refresher, service agent and battery gate, and turns JSON requests into calls on them,
 * answered through reply callbacks. A table of generations says which objects to make; switching
 * generation swaps in what its row makes and leaves the rest, so later requests work with whatever
 * is then current. Requests that move firmware mostly go through an admission, which takes a
 * ticket from the device's work table and lets one run through at a time. An admission ends with
 * the run's reply, with its end event seen passing on PushData, or when it is stopped. Main,
 * module and accessory upgraders sit in separate slots but share that single admission.
 */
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

// Receiver for products named in upgrade_flylimit_products; products enabled by their
// configuration use the module named there instead.
const MODULE_ID kFlylimitModule(18, 4);

// A device endpoint from the front end's device id: type in the low five bits, index above.
MODULE_ID EndpointOf(int deviceId)
{
    // Device id 100 gives type 100 & 31 = 4 and index (100 >> 5) & 7 = 3. Bits above the eighth
    // are dropped, and the cast to unsigned comes first so that a negative id shifts in zeros. A
    // request without a device id reads as 0, hence type 0, index 0.
    return MODULE_ID(static_cast<uint32_t>(deviceId) & 0x1F, (static_cast<uint32_t>(deviceId) >> 5) & 7);
}

// Goes out under "ERROR" for refusals and failed runs. The matching success value is the
// lower-case "success".
QString ReplyFailure() { return QStringLiteral("FAILURE"); }

// A generation as the log names it.
int Number(UpgradeGeneration generation) { return static_cast<int>(generation); }

// The end of a run as its upgrader tells the front end: the result text, or empty when the event
// ends no run.
QString EndResult(const QJsonObject &event)
{
    // The three event names below can end a run, and the places they keep their result differ. A
    // missing result reads as "failure", so such an event still ends the run; an empty result text
    // counts as no end.
    const QString name = event.value(QStringLiteral("EVENT")).toString();
    if (name == QLatin1String("upgrade_package_finish"))
        return event.value(QStringLiteral("RESULT")).toString(QStringLiteral("failure"));
    // In this event the step decides: 10 is the end. A missing step reads as -1 and does not
    // match, and the step 0 sent by OnPushDownloadProgress leaves the run going.
    const QJsonObject value = event.value(QStringLiteral("VALUE")).toObject();
    if (name == QLatin1String("push_upgrade_firm_pack_status") && value.value(QStringLiteral("step")).toInt(-1) == 10)
        return value.value(QStringLiteral("result")).toString(QStringLiteral("failure"));
    // A test-download series ends with its last run.
    if (name == QLatin1String("push_upgrade_result") && value.value(QStringLiteral("test_download")).toBool() &&
        !value.value(QStringLiteral("test_download_last")).toBool())
        return QString();
    // Reached for an ordinary run or for the last one of a test-download series, as the earlier
    // ones returned above. With test_download true and test_download_last absent, the event ends
    // nothing.
    if (name == QLatin1String("push_upgrade_result"))
        return value.value(QStringLiteral("status")).toString(QStringLiteral("failure"));
    // Progress, device_info and other events come here, so OnOwnEvent leaves the admission alone.
    return QString();
}

// The enumerator's view of the manager's device.
class DeviceInfoOwner : public IZAVDeviceInfoOwner
{
public:
    // Keeps a reference to the device and reads it anew at each call, so a sender or command
    // channel set later is seen by the enumerator too.
    explicit DeviceInfoOwner(tagDEVICE_ATTRIBUTE &device) : device_(device) {}
    MODULE_ID HostEndpoint() const override { return device_.sender; }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return device_.cmd_io; }

private:
    // Not owned: the device has to outlive this view.
    tagDEVICE_ATTRIBUTE &device_;
};

} // namespace

// Looks the product up in settings entries of the form "name=id". The name is trimmed and then
// compared exactly, case included, and the first match with a readable number wins.
int FindNfzProductId(const QString &product)
{
    for (const QString &pair : ZAVUpgradeSettings::Names("nfz_product_ids")) {
        // The last '=' divides the entry, so a name may contain one itself: "A=B=12" is product
        // "A=B" with id 12.
        const int eq = pair.lastIndexOf('=');
        // Zero or less means there is no '=' or nothing before it; such an entry is passed over.
        if (eq <= 0 || pair.left(eq).trimmed() != product)
            continue;
        bool ok = false;
        // A number that cannot be read, or does not fit an int, leaves ok false, and the search
        // goes on to later entries for the same product.
        const int id = pair.mid(eq + 1).trimmed().toInt(&ok);
        if (ok)
            return id;
    }
    // Given when no entry yields a number for the product.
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

// Composes the path without creating anything; UseAppFirmCache also makes the folder. The result
// ends in a slash.
QString FirmCacheSettings::AppFirmCacheFolder()
{
    // The user's own data folder, not the program's: that one is shared by every user and
    // instance of an installation, and read-only once installed.
    return ZAVWebFileGetter::SmallFileCacheFolder() + QStringLiteral("/firm_cache/");
}

// Switches the cache to the application's own folder and returns the settings, so the call can be
// chained. The new path is set even when the folder cannot be made; that failure is just logged.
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
    // Taken from run_seq_, it tells this run from earlier and later ones: a reply or cancellation
    // carrying another number is ignored.
    uint64_t run = 0;
    // The run's place in the device's work table, given back by EndAdmission.
    ZAVDeviceWork::Ticket ticket = 0;
    ZAVUpgradeMgr::ReplyCallback reply; // empty once answered
    // Shared ownership keeps the running upgrader alive and reachable for StopRun, even when a
    // generation switch has meanwhile put another one in the manager's slot.
    std::shared_ptr<ZAVFirmwareUpgrader> upgrader;
    // With Reply, the first reply ends the admission. With EndEvent, a reply merely answers the
    // request, and the device stays taken until an event that EndResult recognises.
    ZAVUpgradeMgr::EndsAt ends_at = ZAVUpgradeMgr::EndsAt::EndEvent;
    QString what;
};

// --- construction --------------------------------------------------------------------------------

ZAVUpgradeMgr::ZAVUpgradeMgr(tagDEVICE_ATTRIBUTE &attribute)
    : QObject(nullptr), cache_settings(*this), attribute_(attribute)
{
    // Qt returns an empty path when it can find no writable location; no folder is made then.
    cache_settings.folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!cache_settings.folder.isEmpty())
        ZAVPrivateFolder::Make(cache_settings.folder);
    geofence_ = std::make_unique<ZAVGeofenceServerApi>();
    // Stays null for products not on the list, and the upgrade methods test for that before
    // asking.
    if (ZAVUpgradeSettings::Has("questionnaire_product", attribute_.device_name))
        questionnaire_ = std::make_shared<ZAVQuestionnaireService>();

    // Without a product configuration nfzFromConfig stays false, and nfz is then not consulted
    // below.
    IProductConfig::NfzConfig nfz;
    bool nfzFromConfig = false;
    if (attribute_.product_config) {
        nfz = attribute_.product_config->GetNfzConfig();
        nfzFromConfig = attribute_.product_config->IsNfzFromConfig();
    }

    // Made before the enumerator, which gets a raw pointer to it and so depends on it for its
    // whole life.
    info_owner_ = std::make_unique<DeviceInfoOwner>(attribute_);
    enumerator_ = std::make_shared<ZAVDeviceInfoEnumerator>(info_owner_.get());
    // Build dereferences the row, so the initial upgrade_type_ must be a generation that the table
    // in RowOf contains.
    generation_ = RowOf(upgrade_type_);
    Build(*generation_, UpgradeVariant::Plain);
    // Mode 0 makes a ZAVFirmUpgrader1 of its own for module upgrades, apart from the current
    // upgrader of the generation.
    SetModuleUpgradeMode(0);
    // The one-click pair belongs to no generation: Build leaves it alone, and GetDeviceList relies
    // on the refresher being there.
    one_click_refresher_ = std::make_shared<ZAVFirmPackListRefresher4>(this);
    one_click_agent_ = std::make_shared<ZAVFirmServiceAgent3>(this);

    const QString configPath =
        QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("config.xml");
    // Remembers whether config.xml next to the program could be loaded. Its thresholds reach a
    // gate through ApplyConfigThreshold, which SetUpgradeType calls after building.
    config_loaded_ = PowerThresholdConfig::Instance().Load(configPath.toUtf8());

    const QString product = attribute_.device_name;
    MODULE_ID flylimitReceiver;
    bool flylimit = false;
    // The settings list is asked first, so a listed product uses the fixed module even when its
    // configuration names another.
    if (ZAVUpgradeSettings::Has("upgrade_flylimit_products", product)) {
        flylimitReceiver = kFlylimitModule;
        flylimit = true;
    } else if (nfzFromConfig && nfz.NfzMode == 1) {
        // Needs both a no-fly-zone setup that comes from the configuration and mode 1; other
        // products get no flylimit command set.
        flylimitReceiver = nfz.NfzVersionModule;
        flylimit = true;
    }
    if (flylimit) {
        // The hook ties the command set to the manager's life token, which the destructor revokes
        // before it lets the command set go.
        flylimit_cmd_set_ = std::make_shared<ZAVControllerCommandSet>(attribute_.sender, flylimitReceiver,
                                                                      attribute_.cmd_io, m_life.Watch().Hook());
        connect(flylimit_cmd_set_.get(), &ZAVControllerCommandSet::PushFlylimitVersionData, this,
                &ZAVUpgradeMgr::OnPushFlylimitNfzVersion);
    }

    // The owned objects send their events through the owner; the manager sees them pass, so it
    // knows when an admitted run has ended.
    connect(this, &ZAVUpgradeMgr::PushData, this, &ZAVUpgradeMgr::OnOwnEvent);
    // Signals raised on owner_signals are passed on as the manager's own, so a listener outside
    // needs to know just the manager.
    connect(&owner_signals, &ZAVUpgradeOwnerSignals::UpgradeOk, this, &ZAVUpgradeMgr::UpgradeOk);
    connect(&owner_signals, &ZAVUpgradeOwnerSignals::SubDeviceChanged, this, &ZAVUpgradeMgr::SubDeviceChanged);
}

// The order counts: stop the run while its helpers still exist, revoke the life token, then
// release the owned objects, users before what they use.
ZAVUpgradeMgr::~ZAVUpgradeMgr()
{
    // A run still going ends through its upgrader's one end while everything it reaches is
    // still here; nothing of it answers through the manager afterwards.
    if (admission_) {
        ZAV_LOG(Warning) << "upgrade manager gone during " << admission_->what << ": the run ends";
        // An upgrader with no run yet is let go, not replaced.
        upgrader_factory_ = nullptr;
        // With the factories empty, the SetUpgrader call that StopRun makes for an upgrader
        // without a run leaves the slot empty instead of building a new one during destruction.
        module_upgrader_factory_ = nullptr;
        accessory_upgrader_factory_ = nullptr;
        StopRun(QStringLiteral("upgrade manager gone"), ZAVJob::End::DeviceGone);
    }
    // Comes after StopRun so that the run can still end in the regular way. From here on,
    // callbacks holding a watch on this token find the manager gone and do nothing.
    m_life.Revoke();
    // The current upgrader first: it may still reach the agent and refresher while it stops.
    upgrader_ = nullptr;
    one_click_agent_.reset();
    one_click_refresher_.reset();
    battery_gate_.reset();
    module_upgrader_ = nullptr;
    accessory_upgrader_ = nullptr;
    accessory_agent_.reset();
    accessory_refresher_.reset();
    refresher_ = nullptr;
    agent_ = nullptr;
    // Released here in the body, while info_owner_, to which it was given a raw pointer, still
    // exists; that member goes after the body.
    enumerator_.reset();
    flylimit_cmd_set_.reset();
}

// Stores the factory and fills the slot from it, so StopRun can later make another upgrader of the
// same kind. The factory comes by value, which lets StopRun pass the slot's own factory: the copy
// is moved back in. An empty factory empties the slot. The old upgrader is merely let go by the
// slot; an admission holding it keeps it alive.
void ZAVUpgradeMgr::SetUpgrader(ZAVTypedUpgrader &slot, UpgraderFactory &factorySlot, UpgraderFactory make)
{
    factorySlot = std::move(make);
    slot = factorySlot ? factorySlot() : ZAVTypedUpgrader();
    // The FTP account stays with the manager, so every upgrader it makes gets it.
    if (slot && has_ftp_user_)
        slot.Any()->SetFtpUserInfo(ftp_user_, ftp_password_);
}

void ZAVUpgradeMgr::ConnectAgent()
{
    // The flag belongs to the manager, not to the agent. A replaced agent that something still
    // holds stays connected, and clearing the flag in Build silences it when the new agent is not
    // meant to report.
    agent_reports_progress_ = true;
    connect(agent_.Any().get(), &ZAVFirmwareServiceAgent::PushDownloadProgress, this,
            [this](uint8_t progress, QString version) {
                // Read at the time of the event rather than at connection, so a later generation
                // switch takes effect on connections already made.
                if (agent_reports_progress_)
                    OnPushDownloadProgress(progress, version);
            });
}

// --- generations ---------------------------------------------------------------------------------

// What the product lists choose for the objects of the generations. They are asked here and
// nowhere else in the table (each only when a row needs its answer), so that a per-product
// profile can give the same answers instead.
struct ZAVUpgradeMgr::ProductChoices
{
    // Keep makes no gate: the maker in the table then returns null, and Build leaves the current
    // gate in place.
    enum class Gate { Keep, Checker1, Checker2 };
    struct RegisterGate
    {
        Gate gate = Gate::Keep;
        uint8_t threshold = 0; // 0: the gate's own
    };

    // The register generation's battery gate.
    RegisterGate RegisterBatteryGate() const
    {
        // The lists are asked in this order and the first hit decides, so a product on several
        // lists gets the earliest one's gate and threshold.
        if (ZAVUpgradeSettings::Has("battery_gen4_product_a", product))
            return {Gate::Checker1, 50};
        if (ZAVUpgradeSettings::Has("battery_gen4_product_b", product))
            return {Gate::Checker1, 43};
        // Group C chooses the checker, and its sublists just the threshold: a product in the group
        // and on the 30 list, but not the 20 list, gets Checker2 at 30.
        if (ZAVUpgradeSettings::Has("battery_gen4_group_c", product)) {
            if (ZAVUpgradeSettings::Has("battery_gen4_group_c_20", product))
                return {Gate::Checker2, 20};
            if (ZAVUpgradeSettings::Has("battery_gen4_group_c_30", product))
                return {Gate::Checker2, 30};
            if (ZAVUpgradeSettings::Has("battery_gen4_group_c_15", product))
                return {Gate::Checker2, 15};
            // In the group but on no sublist: threshold 0, so the new checker keeps the one it was
            // made with.
            return {Gate::Checker2, 0};
        }
        if (ZAVUpgradeSettings::Has("battery_gen4_product_d", product))
            return {Gate::Checker1, 30};
        // Default values, that is Keep and 0: the product is on none of the lists.
        return {};
    }
    // The tick of the second-generation upgrader's simulated progress after the reboot, for the
    // aircraft and for the remote controller (0: no simulated progress).
    int AircraftTickMs() const
    {
        // A product on both lists gets the fast tick of 1500 ms, as this test comes first.
        if (ZAVUpgradeSettings::Has("upgrade_sim_fast_products", product))
            return 1500;
        if (ZAVUpgradeSettings::Has("upgrade_sim_slow_product", product))
            return 3500;
        return ZAVFirmUpgrader2::kSimulationTickMs;
    }
    // Unlike the aircraft, the remote controller has no default tick: a product that is not listed
    // gets 0, hence no simulation.
    int RcTickMs() const { return ZAVUpgradeSettings::Has("upgrade_sim_rc_product", product) ? 3500 : 0; }
    // The per-product second generation makes a second-generation upgrader for this product.
    bool ProductSecondGeneration() const { return ZAVUpgradeSettings::Has("upgrade_gen6_product", product); }

    // The device_name at the time of Build; the lists are matched against it.
    QString product;
};

// One upgrade generation: how the front end addresses its upgrades, and the battery gate,
// upgrader, pack-list refresher and firmware agent it builds, each typed as made (in that order:
// the register upgrader hears the owner's sub-device changes before its refresher). A maker left
// empty, or one that makes nothing for the product, keeps what the manager has of that role.
struct ZAVUpgradeMgr::Generation
{
    using GateMaker = std::shared_ptr<ZAVBatteryPowerChecker> (*)(ZAVUpgradeMgr &mgr, UpgradeVariant variant,
                                                                  const ProductChoices &product);
    using UpgraderMaker = UpgraderFactory (*)(ZAVUpgradeMgr &mgr, UpgradeVariant variant, const ProductChoices &product);
    using RefresherMaker = ZAVTypedRefresher (*)(ZAVUpgradeMgr &mgr);
    using AgentMaker = ZAVTypedAgent (*)(ZAVUpgradeMgr &mgr);

    // RowOf searches by this value, so the position of a row in the table has no meaning.
    UpgradeGeneration number;
    // What a request has to name: a package version, a device or a payload. The request methods
    // branch on this rather than on the generation's number.
    Addressing addressing;
    // The makers are plain function pointers, so the lambdas in the table must not capture. The
    // manager, and for gates and upgraders also the variant and product choices, come in as
    // arguments.
    GateMaker gate;
    UpgraderMaker upgrader;
    RefresherMaker refresher;
    AgentMaker agent;
    // A new agent's download progress goes to the front end as the manager's event.
    bool agent_progress;
};

// Returns a recipe instead of an upgrader, so that the same kind can be made again when a stopped
// request has to be cut off. The recipe holds a bare pointer to the manager and must not be called
// once that is gone.
template <class Upgrader>
ZAVUpgradeMgr::UpgraderFactory ZAVUpgradeMgr::UpgraderOf(ZAVUpgradeMgr &mgr)
{
    ZAVUpgradeMgr *owner = &mgr;
    return [owner] { return ZAVTypedUpgrader(std::make_shared<Upgrader>(owner)); };
}

// Fits UpgraderOf into the table for rows whose upgrader depends on neither the variant nor the
// product.
template <class Upgrader>
ZAVUpgradeMgr::UpgraderFactory ZAVUpgradeMgr::OneUpgrader(ZAVUpgradeMgr &mgr, UpgradeVariant, const ProductChoices &)
{
    return UpgraderOf<Upgrader>(mgr);
}

// Makes the object at once where UpgraderOf gives a factory, since StopRun replaces upgraders but
// not refreshers.
template <class Refresher>
ZAVTypedRefresher ZAVUpgradeMgr::RefresherOf(ZAVUpgradeMgr &mgr)
{
    return ZAVTypedRefresher(std::make_shared<Refresher>(&mgr));
}

template <class Agent>
ZAVTypedAgent ZAVUpgradeMgr::AgentOf(ZAVUpgradeMgr &mgr)
{
    return ZAVTypedAgent(std::make_shared<Agent>(&mgr));
}

// Returns a pointer into a static table, which generation_ can hold for as long as the program
// runs, or null for a number without a row.
const ZAVUpgradeMgr::Generation *ZAVUpgradeMgr::RowOf(UpgradeGeneration number)
{
    using G = UpgradeGeneration;
    using Gate = std::shared_ptr<ZAVBatteryPowerChecker>;
    // In each row: number, addressing, gate, upgrader, refresher, agent, progress reporting. A
    // null maker keeps the object of the previous generation, so what the manager ends up with can
    // depend on the generations passed through before.
    static const Generation kGenerations[] = {
        // The standard set, which the manager is made with.
        {G::Standard, Addressing::ByVersion,
         [](ZAVUpgradeMgr &mgr, UpgradeVariant, const ProductChoices &) -> Gate {
             return std::make_shared<ZAVBatteryPowerChecker>(&mgr);
         },
         OneUpgrader<ZAVFirmUpgrader1>, RefresherOf<ZAVFirmPackListRefresher1>, AgentOf<ZAVFirmServiceAgent1>, false},
        {G::SecondGeneration, Addressing::ByVersion,
         [](ZAVUpgradeMgr &mgr, UpgradeVariant variant, const ProductChoices &) -> Gate {
             // Plain and Aircraft get one checker, RemoteController and GroupedPackets the other.
             if (variant == UpgradeVariant::Plain || variant == UpgradeVariant::Aircraft)
                 return std::make_shared<ZAVBatteryPowerChecker1>(&mgr);
             if (variant == UpgradeVariant::RemoteController || variant == UpgradeVariant::GroupedPackets)
                 return std::make_shared<ZAVBatteryPowerChecker2>(&mgr);
             // For other variants, Build keeps the gate that is already there.
             return nullptr;
         },
         [](ZAVUpgradeMgr &mgr, UpgradeVariant variant, const ProductChoices &product) -> UpgraderFactory {
             // Simulated progress after the reboot, with the product's tick; 0 leaves it off.
             int tick = 0;
             // Plain and GroupedPackets stay at 0. An aircraft on neither tick list gets
             // ZAVFirmUpgrader2::kSimulationTickMs.
             if (variant == UpgradeVariant::Aircraft)
                 tick = product.AircraftTickMs();
             else if (variant == UpgradeVariant::RemoteController)
                 tick = product.RcTickMs();
             if (variant == UpgradeVariant::GroupedPackets)
                 ZAV_LOG(Warning) << "grouped V1 data packets are not offered by this upgrader; single packets are sent";
             ZAVUpgradeMgr *owner = &mgr;
             // The tick is captured by value, so an upgrader remade after a stopped request
             // simulates its progress just like the first one.
             return [owner, tick] {
                 auto upgrader = std::make_shared<ZAVFirmUpgrader2>(owner);
                 if (tick > 0)
                     upgrader->SetSimulation(true, tick);
                 return ZAVTypedUpgrader(upgrader);
             };
         },
         RefresherOf<ZAVFirmPackListRefresher2>, AgentOf<ZAVFirmServiceAgent2>, true},
        {G::PayloadPackList, Addressing::ByVersion, nullptr, nullptr, RefresherOf<ZAVFirmPackListRefresher3>,
         AgentOf<ZAVFirmServiceAgent2>, true},
        {G::ThirdGeneration, Addressing::ByVersion, nullptr, OneUpgrader<ZAVFirmUpgrader3>, nullptr,
         AgentOf<ZAVFirmServiceAgent2>, true},
        {G::RegisterProtocol, Addressing::ByDevice,
         [](ZAVUpgradeMgr &mgr, UpgradeVariant, const ProductChoices &product) -> Gate {
             // Asked at each switch to this generation. The threshold chosen here is not the last
             // word: SetUpgradeType applies config.xml after Build, so with 43 from the list and
             // 35 in the file the gate ends at 35.
             const ProductChoices::RegisterGate chosen = product.RegisterBatteryGate();
             Gate gate;
             if (chosen.gate == ProductChoices::Gate::Checker1)
                 gate = std::make_shared<ZAVBatteryPowerChecker1>(&mgr);
             else if (chosen.gate == ProductChoices::Gate::Checker2)
                 gate = std::make_shared<ZAVBatteryPowerChecker2>(&mgr);
             // Both tests are needed: Keep leaves the gate null, and threshold 0 means the
             // checker's own value stands.
             if (gate && chosen.threshold > 0)
                 gate->SetThreshold(chosen.threshold);
             return gate;
         },
         OneUpgrader<ZAVFirmRegisterUpgrader>, RefresherOf<ZAVFirmRegisterPackListRefresher>,
         [](ZAVUpgradeMgr &mgr) {
             // Every file of this generation's agent lies in the application's firmware cache.
             mgr.cache_settings.folder = FirmCacheSettings::AppFirmCacheFolder();
             // The folder is set before the agent is made, so it is already in place when the
             // agent's constructor runs.
             return AgentOf<ZAVFirmRegisterServiceAgent>(mgr);
         },
         false},
        {G::LocalPayload, Addressing::ByPayload, nullptr, OneUpgrader<ZAVPayloadLocalFirmUpgrader>, nullptr, nullptr,
         false},
        {G::ProductSecondGeneration, Addressing::ByVersion, nullptr,
         [](ZAVUpgradeMgr &mgr, UpgradeVariant, const ProductChoices &product) -> UpgraderFactory {
             // For a product not on the list this yields an empty factory. Build takes that as
             // nothing made and keeps both the current upgrader and its stored factory.
             return product.ProductSecondGeneration() ? UpgraderOf<ZAVFirmUpgrader2>(mgr) : nullptr;
         },
         nullptr,
         [](ZAVUpgradeMgr &mgr) {
             // No refresher of this generation hands its pack agent an address: the agent starts
             // at the deployment's firmware server, until a page sets a product's own.
             auto agent = std::make_shared<ZAVFirmServiceAgent2>(&mgr);
             agent->SetServiceUrl(ZAVUpgradeSettings::Text("firmware_server_base_url"));
             return ZAVTypedAgent(agent);
         },
         true},
    };
    // A plain search is enough for so few rows, and it spares the table any order.
    for (const Generation &row : kGenerations)
        if (row.number == number)
            return &row;
    return nullptr;
}

// Replaces just the roles the row provides. PayloadPackList, for instance, has no gate or upgrader
// maker, so those two stay and the refresher and agent are new. A running upgrade is not stopped
// here; its admission keeps the old upgrader.
void ZAVUpgradeMgr::Build(const Generation &row, UpgradeVariant variant)
{
    const ProductChoices product{attribute_.device_name};
    if (row.gate) {
        if (std::shared_ptr<ZAVBatteryPowerChecker> gate = row.gate(*this, variant, product))
            battery_gate_ = std::move(gate);
    }
    // Two ways to keep the current upgrader: no maker in the row, or a maker that returns an empty
    // factory for this product.
    if (row.upgrader) {
        if (UpgraderFactory make = row.upgrader(*this, variant, product))
            SetUpgrader(upgrader_, upgrader_factory_, std::move(make));
    }
    if (row.refresher)
        refresher_ = row.refresher(*this);
    // The progress flag changes together with the agent. LocalPayload makes no agent, so the
    // previous one stays and reports, or stays silent, as before; that row's agent_progress is not
    // read.
    if (row.agent) {
        agent_ = row.agent(*this);
        if (row.agent_progress)
            ConnectAgent();
        else
            agent_reports_progress_ = false;
    }
}

void ZAVUpgradeMgr::SetUpgradeType(UpgradeGeneration generation, UpgradeVariant variant)
{
    // The requested number is kept even when it has no row, and refusal messages quote it. The row
    // then falls back to Standard, which governs how requests are addressed.
    upgrade_type_ = generation;
    const Generation *row = RowOf(generation);
    generation_ = row ? row : RowOf(UpgradeGeneration::Standard);
    // The standard set is built once, with the manager: switching back to it keeps what is here.
    if (row && generation != UpgradeGeneration::Standard)
        Build(*row, variant);
    // Runs after Build because the gate may be new and would otherwise keep its own or its list's
    // threshold. It also runs when nothing was built.
    ApplyConfigThreshold();
}

// Sets the gate to the product's threshold from config.xml. Without a loaded file, a gate or an
// entry for the product, the threshold stays as it is.
void ZAVUpgradeMgr::ApplyConfigThreshold()
{
    if (!config_loaded_ || !battery_gate_)
        return;
    const QByteArray product = attribute_.device_name.toUtf8();
    PowerThresholdConfig &config = PowerThresholdConfig::Instance();
    // The entry is cut to its low byte, so it has to lie within 0 to 255 to arrive unchanged.
    if (config.Contains(product))
        battery_gate_->SetThreshold(static_cast<uint8_t>(config.GetEntry(product).power_threshold & 0xFF));
}

// Replaces the module upgrader by the kind that belongs to the mode; a mode not in the table
// changes nothing. Setting the same mode again still makes a fresh upgrader.
void ZAVUpgradeMgr::SetModuleUpgradeMode(int mode)
{
    // The module upgraders by mode.
    static const std::pair<int, UpgraderFactory (*)(ZAVUpgradeMgr &)> kModes[] = {
        {0, UpgraderOf<ZAVFirmUpgrader1>},
        {1, UpgraderOf<ZAVModuleUpgrader>},
    };
    for (const auto &entry : kModes)
        if (entry.first == mode)
            SetUpgrader(module_upgrader_, module_upgrader_factory_, entry.second(*this));
}

void ZAVUpgradeMgr::SetFtpUserInfo(const QString &user, const QString &password)
{
    ftp_user_ = user;
    ftp_password_ = password;
    // A flag of its own rather than a test for an empty user, so that an account with an empty
    // name is passed on as well.
    has_ftp_user_ = true;
    // Covers the upgraders that exist now; an empty slot is skipped, and SetUpgrader hands over
    // the account when the slot is filled.
    for (const ZAVTypedUpgrader *upgrader : {&upgrader_, &module_upgrader_, &accessory_upgrader_})
        if (*upgrader)
            upgrader->Any()->SetFtpUserInfo(user, password);
}

// The address goes to the current agent and is not stored here. An agent made by a later
// SetUpgradeType does not get it, so the address has to be set after the switch.
void ZAVUpgradeMgr::SetServiceUrl(const QString &url)
{
    if (agent_)
        agent_.Any()->SetServiceUrl(url);
    ZAV_LOG(Info) << "ServiceUrl : " << ZAVWebFileGetter::LoggableUrl(QUrl(url));
}

void ZAVUpgradeMgr::SetAccessoriesServiceUrl(const QString &url)
{
    // Made on first need by this method or by RefreshAccessoriesFirmPackList, whichever comes
    // first, so the address may be set before the first refresh.
    if (!accessory_agent_)
        accessory_agent_ = std::make_shared<ZAVFirmServiceAgent1>(this);
    accessory_agent_->SetServiceUrl(url);
    ZAV_LOG(Info) << "ServiceUrl : " << ZAVWebFileGetter::LoggableUrl(QUrl(url));
}

// Affects the gate in place now. A later generation switch may bring another gate, or apply the
// threshold from config.xml over this one.
void ZAVUpgradeMgr::SetBatteryPowerThreshold(uint8_t percent)
{
    if (battery_gate_)
        battery_gate_->SetThreshold(percent);
}

// Just remembers the key; the next CheckNfz, from a list request or CheckNfzAgain, uses it.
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

// The choice lies on the device as 0 or 1, not in the manager, so whatever works with the same
// device attribute sees it.
void ZAVUpgradeMgr::SetUse2aTransfer(bool use) { attribute_.use_2a_transfer = use ? 1 : 0; }

bool ZAVUpgradeMgr::IsUse2aTransfer() const { return attribute_.use_2a_transfer != 0; }

// Makes a new object for each call. Aircraft are named by production_sn, remote controllers and
// goggles by sn; an unknown product type counts as an aircraft and gets no serial number here.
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


// Hands done the gate's verdict. Without a gate the answer is true and comes before this method
// returns, so the absence of a battery check does not hold up an upgrade.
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
    // If the manager is gone by the time the gate answers, done is not called, so a caller must
    // not count on an answer beyond the manager's life.
    gate->CheckBatteryPower([gate, life, done](bool ok) {
        if (life.IsAlive())
            done(ok);
    });
}

// The common form of a refusal: ERROR is "FAILURE" and ERROR_MESSAGE gives the reason. The reason
// is logged even when there is no callback to tell.
void ZAVUpgradeMgr::Refuse(const ReplyCallback &callback, const QString &message)
{
    ZAV_LOG(Warning) << "request refused: " << message;
    if (callback)
        callback(QJsonObject{{QStringLiteral("ERROR"), ReplyFailure()}, {QStringLiteral("ERROR_MESSAGE"), message}});
}

// --- front-end queries ---------------------------------------------------------------------------

void ZAVUpgradeMgr::RefreshFirmPackList(const QString &product, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = refresher_.Any();
    // A request the refresher refuses as already running does no device work: no database
    // version queries, and the running refresh keeps its facts. The refresher answers it.
    if (refresher && refresher->IsRefreshing()) {
        refresher->RefreshFirmPackList(product, callback);
        return;
    }
    // Comes before the test for a refresher, so the no-fly-zone check is made even when the list
    // request is then refused.
    CheckNfz(nfz_url_key_);
    if (!refresher) {
        Refuse(callback, QStringLiteral("no pack-list refresher"));
        return;
    }
    refresher->SetFetchListDeviceInfo(GetUpgradeFetchListDeviceInfo());
    refresher->RefreshFirmPackList(product, callback);
}

// Answers from the cache when it holds the product, otherwise with a full refresh, whose answer
// comes from the refresher. Unlike RefreshFirmPackList it starts no no-fly-zone check.
void ZAVUpgradeMgr::GetFirmPackListFromCache(const QString &product, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = refresher_.Any();
    if (!refresher) {
        Refuse(callback, QStringLiteral("no pack-list refresher"));
        return;
    }
    QJsonObject cached;
    if (ZAVFirmwareListCacheMgr::Instance().GetFirmwareList(product, cached)) {
        // The refresher takes the cached list first and the callback comes after, so a request
        // made from within the callback meets a refresher that has already been told to load it.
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
    const std::shared_ptr<ZAVFirmRegisterPackListRefresher> registerRefresher = RegisterRefresher();
    // Both tests are needed. Going back to Standard changes the addressing but keeps the objects,
    // so a register refresher can still be there while requests are addressed by version.
    if (generation_->addressing != Addressing::ByDevice || !registerRefresher) {
        Refuse(callback, QStringLiteral("no device pack lists in this upgrade type"));
        return;
    }
    registerRefresher->SetFetchListDeviceInfo(GetUpgradeFetchListDeviceInfo());
    registerRefresher->GetDeviceFirmPackList(request, callback);
}

void ZAVUpgradeMgr::GetDeviceList(const QStringList &productIds, ReplyCallback callback)
{
    // Uses the refresher made in the constructor, so this works the same in each generation.
    const std::shared_ptr<ZAVFirmPackListRefresher4> refresher = one_click_refresher_;
    refresher->GetDeviceList(productIds, callback);
}

void ZAVUpgradeMgr::GetFirmPackReleaseNote(const QJsonObject &request, ReplyCallback callback)
{
    // By device, the note is found through the endpoint in "device_id"; otherwise "type",
    // "version" and "language" go to the current upgrader.
    if (generation_->addressing == Addressing::ByDevice) {
        GetDeviceReleaseNote(EndpointOf(request.value(QStringLiteral("device_id")).toInt()), request, callback);
        return;
    }
    const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_.Any();
    // The first- and second-generation upgraders (the third is a first) have release notes.
    if (!upgrader_.As<ZAVFirmUpgrader1>() && !upgrader_.As<ZAVFirmUpgrader2>()) {
        Refuse(callback, QStringLiteral("no upgrader for release notes"));
        return;
    }
    upgrader->GetFirmPackReleaseNote(request.value(QStringLiteral("type")).toInt(),
                                     request.value(QStringLiteral("version")).toString(),
                                     request.value(QStringLiteral("language")).toString(), callback);
}

void ZAVUpgradeMgr::GetDeviceReleaseNote(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_.As<ZAVFirmRegisterUpgrader>();
    if (!upgrader) {
        Refuse(callback, QStringLiteral("no register-protocol upgrader"));
        return;
    }
    upgrader->GetFirmPackReleaseNote(target, request.value(QStringLiteral("version")).toString(),
                                     request.value(QStringLiteral("language")).toString(), callback);
}

void ZAVUpgradeMgr::BookDeviceList(const QJsonObject &request, ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmRegisterPackListRefresher> registerRefresher = RegisterRefresher();
    if (generation_->addressing != Addressing::ByDevice || !registerRefresher) {
        Refuse(callback, QStringLiteral("no device list in this upgrade type"));
        return;
    }
    // The wrapper lets the refresher call back without knowing whether the front end gave a
    // callback.
    registerRefresher->OnBookDeviceList(request, [callback](QJsonObject reply) {
        if (callback)
            callback(reply);
    });
}

void ZAVUpgradeMgr::UpdateUpgradeStatus()
{
    // Only the register-protocol upgrader replays its stage.
    if (const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_.As<ZAVFirmRegisterUpgrader>())
        upgrader->UpdateUpgradeStatus();
}

// Queries the modules, then reports each one that answered as a device_info event, followed by one
// reply. The facts travel in the events: module_list in the reply is empty.
void ZAVUpgradeMgr::RefreshDeviceStatus(ReplyCallback callback)
{
    // The query may finish after the manager is gone; the watch is tested before anything of the
    // manager is touched.
    const ZAVLifeWatch life = m_life.Watch();
    enumerator_->QueryAll([this, life, callback]() {
        if (!life.IsAlive())
            return;
        enumerator_->DumpModules();
        for (const tagMODULE_INFO &module : enumerator_->Modules()) {
            // A module that did not answer is left out, with no event for it.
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
    // Refresher and agent for accessories are made on first use and kept. They are separate from
    // the generation's own, so SetUpgradeType does not replace them.
    if (!accessory_refresher_)
        accessory_refresher_ = std::make_shared<ZAVFirmPackListRefresher5>(this);
    if (!accessory_agent_)
        accessory_agent_ = std::make_shared<ZAVFirmServiceAgent1>(this);
    const std::shared_ptr<ZAVFirmPackListRefresher5> refresher = accessory_refresher_;
    refresher->RefreshFirmPackList(product, callback);
}

// The first value says whether the version was found; if it is false, the data is empty. It is
// also false when there is no pack agent.
std::pair<bool, QByteArray> ZAVUpgradeMgr::GetFirmCfgData(const QString &version)
{
    const std::shared_ptr<ZAVFirmServiceAgent2> agent = PackAgent();
    if (!agent)
        return {false, QByteArray()};
    const int index = agent->FindPackIndex(version);
    // The index is found by version and then used in cfg_info_list_, so it is checked against that
    // list's own length. The sign is tested before the cast, as a negative index has no meaning as
    // size_t.
    if (index < 0 || static_cast<size_t>(index) >= agent->cfg_info_list_.size())
        return {false, QByteArray()};
    return {true, agent->cfg_info_list_[static_cast<size_t>(index)].cfg_data};
}

void ZAVUpgradeMgr::OnPushDownloadProgress(uint8_t progress, const QString &version)
{
    // The device's is_firm_pack selects the event form the front end gets, just as it selects the
    // request form in UpgradeFirmPackRequest. Progress goes out as step 0, which EndResult does
    // not take for an end.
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
    return upgrader_.As<ZAVFirmRegisterUpgrader>();
}

// Asks both sides: the manager has an admission, and the device's table still counts its ticket as
// admitted. ZAVDeviceWork is made afresh for each call, so the table's state lies with the device,
// not in this object.
bool ZAVUpgradeMgr::UpgradeRuns() const
{
    return admission_ && ZAVDeviceWork(&attribute_).IsAdmitted(admission_->ticket);
}

// Raised on owner_signals, so the manager's own objects listening there hear it, and the
// connection made in the constructor passes it on outside.
void ZAVUpgradeMgr::OnSubDeviceChanged() { emit owner_signals.SubDeviceChanged(); }

// --- admitted runs -------------------------------------------------------------------------------

void ZAVUpgradeMgr::RunAdmitted(const char *what, const std::shared_ptr<ZAVFirmwareUpgrader> &upgrader,
                                EndsAt endsAt, ReplyCallback callback,
                                const std::function<void(ReplyCallback reply)> &start, ZAVDeviceWork::Kind kind)
{
    // Callers may pass a null upgrader, for instance when As finds another type; this is where
    // that gets refused. Nothing has been taken yet, so nothing has to be given back.
    if (!upgrader) {
        Refuse(callback, QStringLiteral("no upgrader for %1 in upgrade type %2").arg(QLatin1String(what)).arg(Number(upgrade_type_)));
        return;
    }
    // One run at a time for all three upgrader slots: a module upgrade is refused while a firmware
    // pack is being installed.
    if (admission_) {
        Refuse(callback, QStringLiteral("an upgrade of the device is under way"));
        return;
    }
    const ZAVLifeWatch life = m_life.Watch();
    // Numbers the attempt before Admit, because the cancel handler given to Admit has to carry the
    // number. An attempt the table refuses uses up a number, which does no more than leave a gap.
    const uint64_t run = ++run_seq_;
    const ZAVDeviceWork::Ticket ticket =
        ZAVDeviceWork(&attribute_).Admit(kind, life.Guard([this, run](ZAVJob::End why) {
            if (admission_ && admission_->run == run)
                StopRun(QStringLiteral("upgrade cancelled"), why);
        }));
    // A zero ticket means the table did not admit the work, and no admission is created.
    if (!ticket) {
        Refuse(callback, QStringLiteral("the device is busy with firmware"));
        return;
    }
    // The admission is filled in completely before start is called, because the upgrader may reply
    // or send its end event from within that call. For the same reason admission_ must not be used
    // after start: it may be gone by then.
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
    // Moved out so that the request is answered once. The explicit null matters because a
    // moved-from std::function has no specified state, and DoConsisUpgrade reads an empty reply as
    // "answered". A further reply of an EndEvent run finds it empty and is dropped.
    ReplyCallback callback = std::move(admission_->reply);
    admission_->reply = nullptr;
    const bool ends = admission_->ends_at == EndsAt::Reply;
    // The admission ends before the callback runs, so a front end that starts the next upgrade
    // from its callback is not refused as busy by this run.
    if (ends)
        EndAdmission();
    if (callback)
        callback(reply);
}

// Sees the manager's PushData events and looks for the end of an EndEvent run. Runs that end by
// their reply are left to OnRunReply, even when they send such an event as well.
void ZAVUpgradeMgr::OnOwnEvent(const QJsonObject &event)
{
    if (!admission_ || admission_->ends_at != EndsAt::EndEvent)
        return;
    const QString result = EndResult(event);
    if (result.isEmpty())
        return;
    // May be empty already, when the upgrader replied at the start or during the run. The event
    // then just ends the admission, and nothing is answered a second time.
    ReplyCallback callback = std::move(admission_->reply);
    EndAdmission();
    if (!callback)
        return;
    // An event push_upgrade_result with status "success" answers the request with success; any
    // other text, such as "failure", gives the failure answer.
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
    // Copied out because the reset below destroys the admission that holds it. The reset comes
    // before End, so if the table should call the cancel handler during End, that handler finds no
    // admission and does not stop anything again.
    const ZAVDeviceWork::Ticket ticket = admission_->ticket;
    ZAV_LOG(Info) << "upgrade ended: " << admission_->what;
    admission_.reset();
    ZAVDeviceWork(&attribute_).End(ticket);
}

// Ends the admitted run from outside and answers its request with the reason. Does nothing without
// an admission, so it can be called whether or not something is running.
void ZAVUpgradeMgr::StopRun(const QString &why, ZAVJob::End how)
{
    if (!admission_)
        return;
    // Upgrader and callback are taken out first, since EndAdmission destroys the admission they
    // lie in; this copy also keeps the upgrader alive for the calls below.
    const std::shared_ptr<ZAVFirmwareUpgrader> running = admission_->upgrader;
    ReplyCallback callback = std::move(admission_->reply);
    ZAV_LOG(Warning) << why << ": " << admission_->what << " stopped";
    // The admission goes first, so the run's own end (its event, its reply) passes the manager
    // by: the request is answered below, once, with why.
    EndAdmission();
    // A running run ends through its one end: one end event, and every continuation of the run
    // dies with it.
    const bool ended = how == ZAVJob::End::DeviceGone ? running->DeviceGone() : running->CancelRun();
    // False from the upgrader means it had no run to end. An upgrader that a generation switch has
    // already replaced matches none of the slots below and is simply let go.
    if (!ended) {
        // No run yet (a battery check or a download before it): the upgrader goes with whatever
        // it still waits for, and a fresh one of its kind takes its place, so nothing of the
        // stopped request starts later.
        if (running == upgrader_.Any())
            SetUpgrader(upgrader_, upgrader_factory_, upgrader_factory_);
        else if (running == module_upgrader_.Any())
            SetUpgrader(module_upgrader_, module_upgrader_factory_, module_upgrader_factory_);
        else if (running == accessory_upgrader_.Any())
            SetUpgrader(accessory_upgrader_, accessory_upgrader_factory_, accessory_upgrader_factory_);
    }
    // Comes last, when the device is free again and the upgrader replaced if need be, so the front
    // end may ask anew from its callback. If the request was answered earlier, the callback is
    // empty and the reason is just logged.
    Refuse(callback, why);
}

// Takes the DeviceGone way through StopRun, so the upgrader is told that the device has gone
// rather than that the user cancelled.
void ZAVUpgradeMgr::CancelUpgrades()
{
    StopRun(QStringLiteral("upgrade cancelled: device gone"), ZAVJob::End::DeviceGone);
}

// --- firmware upgrade requests -------------------------------------------------------------------

void ZAVUpgradeMgr::UpgradeFirmPackRequest(const QJsonObject &request, ReplyCallback callback)
{
    // Two forms of request. Without is_firm_pack, PACKAGE_VERSION lies at the top and is rewrapped
    // as "version"; as no device_id goes with it, a generation addressed by device refuses it.
    // With is_firm_pack, "type" in VALUE chooses the kind of upgrade.
    if (!attribute_.is_firm_pack) {
        UpgradeFirmPack(QJsonObject{{QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()}},
                        callback);
        return;
    }
    const QJsonObject value = request.value(QStringLiteral("VALUE")).toObject();
    // A missing type becomes -1 and is refused below; a default of 0 would start a firmware
    // upgrade nobody asked for.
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
    // A request that names nothing to upgrade is refused before anything reaches the device.
    if (generation_->addressing == Addressing::ByDevice && !request.value(QStringLiteral("device_id")).isDouble()) {
        Refuse(callback, QStringLiteral("no device named to upgrade (\"device_id\")"));
        return;
    }
    // A version made of blanks counts as missing. The trimming serves this test alone; the
    // upgrader gets the text as it came.
    if (generation_->addressing == Addressing::ByVersion
        && request.value(QStringLiteral("version")).toString().trimmed().isEmpty()) {
        Refuse(callback, QStringLiteral("no package version named to upgrade to"));
        return;
    }
    // The device-addressed form asks for the questionnaire link itself.
    if (questionnaire_ && generation_->addressing != Addressing::ByDevice)
        questionnaire_->AskAndShow();
    if (generation_->addressing == Addressing::ByDevice) {
        MODULE_ID target = EndpointOf(request.value(QStringLiteral("device_id")).toInt());
        // For the device names on this list, the endpoint alone does not say which unit is meant,
        // so the low byte of "position" goes into the extension. For other names the extension
        // stays as EndpointOf made it.
        if (ZAVUpgradeSettings::Has("upgrade_position_device_name", request.value(QStringLiteral("device_name")).toString()))
            target.extension = static_cast<uint8_t>(request.value(QStringLiteral("position")).toInt() & 0xFF);
        UpgradeFirmPack(target, request, callback);
        return;
    }
    // A payload upgrade has to come through the overload that takes the target endpoint.
    if (generation_->addressing == Addressing::ByPayload) {
        Refuse(callback, QStringLiteral("the local payload upgrade names its payload"));
        return;
    }
    const QString version = request.value(QStringLiteral("version")).toString();
    // The start function runs inside RunAdmitted, so upgrader_ is still the upgrader that was
    // admitted. The flag in the upgrader's answer is dropped; its JSON result is what reaches the
    // front end.
    RunAdmitted("firmware pack", upgrader_.Any(), EndsAt::EndEvent, callback, [this, version](ReplyCallback reply) {
        const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_.Any();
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
        const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_.As<ZAVFirmRegisterUpgrader>();
        // The cast upgrader may be null here; RunAdmitted refuses then, before the start function
        // that uses it is called.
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
        const std::shared_ptr<ZAVPayloadLocalFirmUpgrader> upgrader = upgrader_.As<ZAVPayloadLocalFirmUpgrader>();
        // Admitted as a PayloadRun, so the device's work table can tell it from the firmware runs
        // that use the default kind.
        RunAdmitted(
            "local payload", upgrader, EndsAt::Reply, callback,
            [upgrader, target, request](ReplyCallback reply) { upgrader->UpgradeFromRequest(target, request, reply); },
            ZAVDeviceWork::Kind::PayloadRun);
        return;
    }
    Refuse(callback, QStringLiteral("no device upgrade in upgrade type %1").arg(Number(upgrade_type_)));
}

void ZAVUpgradeMgr::UpgradeOneKey(const QJsonObject &request, ReplyCallback callback)
{
    if (generation_->addressing == Addressing::ByDevice) {
        // The register run answers once, at its end (a test-download series after its last run).
        const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_.Any();
        const QJsonValue list = request.value(QStringLiteral("upgrade_list"));
        // Exactly 1 means transfer only; a missing or different value becomes 0, a full upgrade.
        const int onlyTransfer = request.value(QStringLiteral("only_transfer")).toInt() == 1 ? 1 : 0;
        RunAdmitted("register one-key", upgrader, EndsAt::Reply, callback, [upgrader, list, onlyTransfer](ReplyCallback reply) {
            upgrader->UpgradeOneKey(list, onlyTransfer, reply);
        });
        return;
    }
    // Outside device addressing, the one-key upgrade needs a second-generation upgrader; with
    // another one this is null and RunAdmitted refuses.
    const std::shared_ptr<ZAVFirmUpgrader2> upgrader = upgrader_.As<ZAVFirmUpgrader2>();
    // Orders the list by device id and drops duplicates; emplace keeps the first entry. Ids 3 "B",
    // 1 "A", 3 "C" become 1 "A", 3 "B". Entries without a device id share the key 0, so one of
    // them remains.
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
        Refuse(callback, QStringLiteral("no offline one-key upgrader in upgrade type %1").arg(Number(upgrade_type_)));
        return;
    }
    const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_.Any();
    // List and path are handed on as raw JSON values, copied into the start function; their form
    // is not examined here.
    const QJsonValue list = request.value(QStringLiteral("upgrade_list"));
    const QJsonValue path = request.value(QStringLiteral("file_path"));
    RunAdmitted("register offline one-key", upgrader, EndsAt::Reply, callback, [upgrader, list, path](ReplyCallback reply) {
        upgrader->UpgradeOneKeyOffline(list, path, reply);
    });
}

void ZAVUpgradeMgr::UpgradeLocalFirmPack(const QJsonObject &request, ReplyCallback callback)
{
    if (generation_->addressing != Addressing::ByDevice) {
        Refuse(callback, QStringLiteral("no local pack upgrade in upgrade type %1").arg(Number(upgrade_type_)));
        return;
    }
    UpgradeFirmPackFromLocalFile(EndpointOf(request.value(QStringLiteral("device_id")).toInt()), request, callback);
}

// Can be called directly with an endpoint, not just through UpgradeLocalFirmPack, so it tests for
// the register upgrader itself instead of relying on the addressing.
void ZAVUpgradeMgr::UpgradeFirmPackFromLocalFile(const MODULE_ID &target, const QJsonObject &request, ReplyCallback callback)
{
    ZAV_LOG(Info) << "local pack upgrade of " << target.idText << " asked";
    const std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader = upgrader_.As<ZAVFirmRegisterUpgrader>();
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
    // Uses the module upgrader's slot whatever the generation, yet competes for the same admission
    // as the other upgrades.
    RunAdmitted("module", module_upgrader_.Any(), EndsAt::Reply, callback, [this, request](ReplyCallback reply) {
        const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = module_upgrader_.Any();
        upgrader->UpgradeModule(request, reply);
    });
}

void ZAVUpgradeMgr::UpgradeNfzPack(ReplyCallback callback)
{
    // The version comes from nfz_record, not from the request; without a record it is empty.
    const QString version = nfz_record.value(QStringLiteral("version")).toString();
    // Route 1 installs through the module upgrader, any other route through the current one.
    std::shared_ptr<ZAVFirmwareUpgrader> upgrader = nfz_upgrade_route_ == 1 ? module_upgrader_.Any() : upgrader_.Any();
    // Compares the objects rather than the route, so the module upgrader may still install the
    // pack in a payload generation. The null set here makes RunAdmitted refuse.
    if (upgrader && upgrader == upgrader_.Any() && generation_->addressing == Addressing::ByPayload)
        upgrader = nullptr; // the local payload upgrader installs no database packs
    RunAdmitted("no-fly-zone pack", upgrader, EndsAt::EndEvent, callback, [upgrader, version](ReplyCallback reply) {
        upgrader->UpgradeNfzPack(version, reply);
    });
}

void ZAVUpgradeMgr::UpgradeCalibrationFile(ReplyCallback callback)
{
    // The register-protocol upgrader answers once: a failure with its step, or the camera's verdict.
    if (const std::shared_ptr<ZAVFirmRegisterUpgrader> registerUpgrader = upgrader_.As<ZAVFirmRegisterUpgrader>()) {
        // Goes straight to the upgrader without an admission, so UpgradeRuns does not count it.
        // The wrapper allows for a request without a callback.
        registerUpgrader->UpgradeCalibrationFile([callback](bool, const QJsonObject &result) {
            if (callback)
                callback(result);
        });
        return;
    }
    // Of the other upgraders made here only the module upgrader answers this, and it is never the
    // current one.
    Refuse(callback, QStringLiteral("no calibration-file upgrader in upgrade type %1").arg(Number(upgrade_type_)));
}

// Answers the device's wish for consistent firmware. Just one case needs an admission: code 2 with
// a second-generation upgrader, as the others move no firmware.
void ZAVUpgradeMgr::DoConsisUpgrade(const QJsonObject &request, ReplyCallback callback)
{
    const int code = request.value(QStringLiteral("code")).toInt();
    if (const std::shared_ptr<ZAVFirmRegisterUpgrader> registerUpgrader = upgrader_.As<ZAVFirmRegisterUpgrader>()) {
        // The device's request is answered; no firmware moves in this generation.
        registerUpgrader->DoConsisUpgrade(code, callback);
        return;
    }
    const std::shared_ptr<ZAVFirmUpgrader2> upgrader = upgrader_.As<ZAVFirmUpgrader2>();
    if (!upgrader) {
        Refuse(callback, QStringLiteral("no consistency upgrader in upgrade type %1").arg(Number(upgrade_type_)));
        return;
    }
    if (code != 2) {
        // An answer to the device's request only; no firmware moves.
        upgrader->DoConsisUpgrade(code, callback);
        return;
    }
    RunAdmitted("consistency", upgrader, EndsAt::EndEvent, callback, [this, upgrader, code](ReplyCallback reply) {
        // RunAdmitted has just counted run_seq_ up for this run, so this is its own number; it is
        // read before the upgrader is called, which may end the run.
        const uint64_t run = run_seq_;
        // The upgrader may answer and finish within this call. The test after it ends the
        // admission when no run is active, the admission is still this one and its reply has been
        // used. With the reply still outstanding, the admission stays until the answer or the end
        // event comes.
        upgrader->DoConsisUpgrade(code, reply);
        // Without a newest pack to install no run starts, and the answer was the whole of it.
        if (!upgrader->RunActive() && admission_ && admission_->run == run && !admission_->reply)
            EndAdmission();
    });
}

void ZAVUpgradeMgr::UpgradeAccessoriesFirmPack(const QJsonObject &request, ReplyCallback callback)
{
    attribute_.is_accessory_upgrade = 1;
    // Made on first use and kept. The stored factory lets StopRun replace it, and SetUpgrader
    // gives it the FTP account if one was set before.
    if (!accessory_upgrader_)
        SetUpgrader(accessory_upgrader_, accessory_upgrader_factory_, UpgraderOf<ZAVFirmUpgrader1>(*this));
    const QString version = request.value(QStringLiteral("version")).toString();
    const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = accessory_upgrader_.Any();
    RunAdmitted("accessory pack", upgrader, EndsAt::EndEvent, callback, [upgrader, version](ReplyCallback reply) {
        upgrader->UpgradeAccessoriesFirmPack(version, [reply](bool, const QJsonObject &result) { reply(result); });
    });
}

void ZAVUpgradeMgr::DoLocalUpgradeAction(const QJsonObject &request, ReplyCallback callback)
{
    // Takes no admission, so an action can reach the payload upgrader while its own run holds the
    // device. The upgrader's type decides here, not the addressing.
    if (const std::shared_ptr<ZAVPayloadLocalFirmUpgrader> upgrader = upgrader_.As<ZAVPayloadLocalFirmUpgrader>()) {
        upgrader->OnLocalUpgradeAction(request, callback);
        return;
    }
    Refuse(callback, QStringLiteral("no local payload upgrader"));
}

// --- pack version --------------------------------------------------------------------------------

void ZAVUpgradeMgr::GetPackageVersion(ReplyCallback callback)
{
    const std::shared_ptr<ZAVFirmRegisterPackListRefresher> registerRefresher = RegisterRefresher();
    if (generation_->addressing != Addressing::ByDevice || !registerRefresher) {
        Refuse(callback, QStringLiteral("no pack version in upgrade type %1").arg(Number(upgrade_type_)));
        return;
    }
    // Matched by position with the products in package_version_products, so the order of that
    // setting and of this array must agree: the third product, index 2, gets "zi128".
    static const char *const kFixedCodes[] = {"zi100", "zi121", "zi128", "qrzt05_vtx", "uq100", "uq107"};
    const int index = ZAVUpgradeSettings::IndexOf("package_version_products", attribute_.device_name);
    QString code;
    // The 6 is the number of codes in the array and has to change with it. Positions 6 and 7 take
    // their code from settings; an unlisted product has a negative index and falls through with an
    // empty code.
    if (index >= 0 && index < 6)
        code = QString::fromLatin1(kFixedCodes[index]);
    else if (index == 6)
        code = ZAVUpgradeSettings::Text("package_version_code7");
    else if (index == 7)
        code = ZAVUpgradeSettings::Text("package_version_code8");
    // Catches products that are not listed, positions beyond the known ones, and a code setting
    // that has no text.
    if (code.isEmpty()) {
        Refuse(callback, QStringLiteral("no pack version for this product"));
        return;
    }
    registerRefresher->GetPackageVersion(code, callback);
}
