/*
 * Keeps a table of registered devices, pushes it to the front end as a list, and answers requests
 * for one device's firmware packs. A pack request is a job of three steps: read the signed
 * configuration from the device, ask the upgrader for its release state and server, then have the
 * agent fetch the packs and grade them against the local version. The steps meet in the table
 * entry, which holds the local configuration and the key for both fetch and cache lookup. Later
 * steps look that entry up again by id, since it can be removed meanwhile.
 */
#include "ZAVFirmRegisterPackListRefresher.h"

#include "IZAVRegisterUpgrader.h"
#include "ZAVDeviceWork.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVAppModel.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVSteps.h"
#include "ZAVSignedImage.h"
#include "ZAVUtils.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace {

// A device's configuration is a few kilobytes; a device that keeps announcing more beyond this
// is not followed further.
constexpr int kMaxCfgSize = 4 * 1024 * 1024;

// Product names that the lists treat apart; settings, "|" between names.
QStringList ProductNames(const char *setting)
{
    return SplitNameList(QString::fromUtf8(ZAVKeyStore::Key(QLatin1String(setting))));
}

// Packs type into the low five bits and index above them: type 5, index 3 gives 3 * 32 + 5 = 101.
// GetDeviceFirmPackList undoes this for indexes up to 7, so the two must change together. The
// extension is not part of the number.
int DeviceId(const MODULE_ID &id) { return int(id.index * 32 + (id.type & 31u)); }

QString TwoDigits(uint32_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// The failure object of the pack requests. Sub code 22 goes out while an upgrade keeps the device
// busy, 12 when the device or the agent is not there, and 10 when the server is invalid; a failed
// fetch takes the agent's own answer instead.
QJsonObject Failure(int sub, int step)
{
    return {{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", sub}, {"ERROR_STEP_CODE", step}};
}

bool Busy(tagDEVICE_ATTRIBUTE &attribute)
{
    return ZAVDeviceWork(&attribute).IsBusy();
}

// A "."-separated part read as an integer; a part that is not a number reads 0.
int PartValue(const QStringList &parts, int index)
{
    if (index >= parts.size())
        return 0;
    bool ok = false;
    const int value = parts[index].toInt(&ok);
    return ok ? value : 0;
}

enum class Hidden { No, ByRollback, ByCountry };

// The anti-rollback rule of the register generation: a pack below the device's anti-rollback
// value is hidden; so is one below its country anti-rollback value when the pack, the device
// and the user are of the same country.
Hidden RollbackRule(const tagFIRM_PACK_CFG_INFO2 &pack, const tagFIRM_PACK_CFG_INFO2 &local)
{
    // Strictly below: with a local value of 5, a pack of 4 is hidden and a pack of 5 stays listed.
    // This test comes first, so a pack that breaks both rules is reported as ByRollback.
    if (pack.antirollback < local.antirollback)
        return Hidden::ByRollback;
    // The country value counts only when all three countries agree. A pack of another country, or
    // a user setting that differs, skips this rule even if the pack's country value is lower than
    // the device's.
    if (pack.country_antirollback < local.country_antirollback && pack.country == local.country &&
        pack.country == AppModel().valueAt("country_type"))
        return Hidden::ByCountry;
    return Hidden::No;
}

void LogHidden(Hidden hidden, const tagFIRM_PACK_CFG_INFO2 &pack, const tagFIRM_PACK_CFG_INFO2 &local)
{
    if (hidden == Hidden::ByRollback) {
        ZAV_LOG(Warning) << pack.version.text + QStringLiteral(" has small antirollback value! [%1] < [%2]")
                                                    .arg(pack.antirollback)
                                                    .arg(local.antirollback);
        ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("防回滚生效，列表不会显示低版本%1固件").arg(pack.version.text);
    } else if (hidden == Hidden::ByCountry) {
        ZAV_LOG(Warning) << pack.version.text + QStringLiteral(" has small country-antirollback value!!!");
    }
}

} // namespace

// Maps modules (5, 3), (5, 4) and (5, 5) to positions 0, 1 and 2. Any other module also gives 0,
// so the result alone does not tell position 0 from an unknown module; only the log line does.
uint8_t GetBaylinkPosition(const MODULE_ID &id)
{
    for (uint8_t position = 0; position < 3; ++position)
        if (id == MODULE_ID(5, 3u + position))
            return position;
    ZAV_LOG(Info) << QStringLiteral("GetBaylinkPosition not in range: %1").arg(DeviceId(id));
    return 0;
}

ZAVFirmRegisterPackListRefresher::ZAVFirmRegisterPackListRefresher(IZAVUpgradeOwner *owner)
    : QObject(nullptr), ZAVFirmwarePackListRefresher(owner)
{
    // With this object as the context of the connection, Qt drops it when the refresher is
    // destroyed, so no signal reaches a dead object.
    if (owner_)
        connect(&owner_->owner_signals, &ZAVUpgradeOwnerSignals::SubDeviceChanged, this,
                &ZAVFirmRegisterPackListRefresher::OnSubDeviceChanged);
}

ZAVFirmRegisterPackListRefresher::~ZAVFirmRegisterPackListRefresher() = default;

std::shared_ptr<ZAVFirmRegisterServiceAgent> ZAVFirmRegisterPackListRefresher::Agent() const
{
    return owner_->RegisterAgent();
}

// Used for a device whose configuration arrives before AddDevice has put it in the table; key and
// main flag keep their defaults until someone fills them.
RegisterDeviceFirmInfo ZAVFirmRegisterPackListRefresher::NewEntry() const
{
    RegisterDeviceFirmInfo entry;
    entry.product_bin_code = owner_->DeviceAttribute()->product_bin_code;
    return entry;
}

// ---- the device table and its list

void ZAVFirmRegisterPackListRefresher::AddDevice(const MODULE_ID &id, const FirmPackKey &key, bool isMain)
{
    // Read before the entry is inserted below; afterwards every device would look known and a new
    // one would get no number.
    const bool known = local_firm_cfgs_.count(id) != 0;
    if (isMain)
        device_numbers_[id] = 0;
    else if (!known)
        device_numbers_[id] = next_number_++;

    // A device that registers again keeps its entry, and with it the local configuration already
    // read and its place in the list; only key, main flag and bin code are renewed.
    auto it = local_firm_cfgs_.find(id);
    if (it == local_firm_cfgs_.end())
        it = local_firm_cfgs_.emplace(id, RegisterDeviceFirmInfo()).first;
    RegisterDeviceFirmInfo &entry = it->second;
    entry.key = key;
    entry.is_main = isMain;
    entry.product_bin_code = owner_->DeviceAttribute()->product_bin_code;
    PushDeviceList();
}

void ZAVFirmRegisterPackListRefresher::RemoveDevice(MODULE_ID id)
{
    // The two maps are kept in step by id. The counter is not turned back, so a device that comes
    // back later is numbered as new and moves behind the ones that stayed.
    local_firm_cfgs_.erase(id);
    device_numbers_.erase(id);
    PushDeviceList();
}

void ZAVFirmRegisterPackListRefresher::OnSubDeviceChanged()
{
    // Positions are built anew from the current sub-devices, so one that has gone leaves no stale
    // position behind.
    device_positions_.clear();
    for (const auto &position : owner_->DeviceAttribute()->sub_devices) {
        ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("On SubDevice Changed");
        for (const auto &comm : position.second.comm_infos) {
            const QString &host = comm.first;
            // Only a host name that starts with UP and ends with M, in either case, supplies a
            // position; other communication entries of the sub-device are passed over.
            if (!host.startsWith(QLatin1String("UP"), Qt::CaseInsensitive) ||
                !host.endsWith(QLatin1String("M"), Qt::CaseInsensitive))
                continue;
            const MODULE_ID &endpoint = comm.second.host;
            device_positions_[endpoint] = int(position.first);
            ZAV_LOG_PAGE("upgrade", Debug)
                << QStringLiteral("id: %1 0%2, position: %3").arg(endpoint.type).arg(endpoint.index).arg(position.first);
            return;
        }
    }
}

void ZAVFirmRegisterPackListRefresher::OnBookDeviceList(QJsonObject request, std::function<void(QJsonObject)> reply)
{
    // The request is acknowledged first, so the front end has its answer before the first list is
    // pushed below.
    if (reply)
        reply(QJsonObject{{"ERROR", "success"}});
    booked_ = request.value(QStringLiteral("status")).toInt() != 0;
    const QString line = QStringLiteral("book the device list: %1").arg(booked_ ? 1 : 0);
    ZAV_LOG_PAGE("upgrade", Debug) << line;
    ZAV_LOG(Info) << line;
    if (booked_)
        PushDeviceList();
}

void ZAVFirmRegisterPackListRefresher::PushDeviceList()
{
    // A push that falls into an upgrade is dropped, not queued. The table already holds the
    // change, so the next push after the upgrade carries it.
    if (ZAVDeviceWork(owner_->DeviceAttribute()).IsUpgrading()) {
        ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("not push device list, is upgrading");
        ZAV_LOG(Info) << QStringLiteral("not push device list, is upgrading");
        return;
    }

    // By number; of two entries with one number (two main devices) the later one in table order.
    std::map<int, MODULE_ID> byNumber;
    for (const auto &entry : local_firm_cfgs_) {
        // An entry made by a configuration read alone has no number yet and is sorted under 0.
        const auto number = device_numbers_.find(entry.first);
        byNumber[number == device_numbers_.end() ? 0 : number->second] = entry.first;
    }

    const QStringList subTypeProduct = ProductNames("register_list_sub_type_product");
    const QStringList adapterProducts = ProductNames("register_list_adapter_products");
    const QStringList hiddenProducts = ProductNames("register_list_hidden_products");
    const std::shared_ptr<IZAVRegisterUpgrader> upgrader = owner_->RegisterUpgrader();

    QJsonArray list;
    for (const auto &numbered : byNumber) {
        const MODULE_ID &id = numbered.second;
        const RegisterDeviceFirmInfo &entry = local_firm_cfgs_.at(id);
        const QString &name = entry.key.device;
        QJsonObject device{{"device_id", DeviceId(id)}, {"device_name", name}};
        if (id.extension == 0) {
            const auto position = device_positions_.find(id);
            if (position != device_positions_.end())
                device["position"] = position->second;
        } else {
            for (const auto &position : device_positions_) {
                if (position.first.type == id.type && position.first.index == id.index &&
                    position.first.extension == id.extension) {
                    device["position"] = int(position.first.extension);
                    break;
                }
            }
        }
        // Without an upgrader the field is still sent, as 0, so the front end finds it on each
        // device of these products.
        if (subTypeProduct.contains(name))
            device["sub_product_type"] = upgrader ? upgrader->GetSubProductType(id) : 0;
        // Comes after the lookup in device_positions_ on purpose: for adapter products the
        // position derived from the module replaces whatever was found there.
        if (adapterProducts.contains(name))
            device["position"] = int(GetBaylinkPosition(id));
        device["product_bin_code"] = int(entry.product_bin_code);
        // Hides the device from the pushed list only. It stays in the table, and its packs can
        // still be requested by id.
        if (hiddenProducts.contains(name))
            continue;
        // A main device goes to the front whatever its number; the others follow in the order they
        // were first added.
        if (entry.is_main)
            list.prepend(device);
        else
            list.append(device);
    }

    owner_->PushData(QJsonObject{{"EVENT", "push_device_list"}, {"VALUE", QJsonObject{{"device_list", list}}}});
    ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("emit m_owner.PushData(ret_obj)");
}

// ---- one device's pack list

QJsonObject ZAVFirmRegisterPackListRefresher::GenerateDeviceFirmList(const MODULE_ID &id)
{
    const auto found = local_firm_cfgs_.find(id);
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    ZAVFirmRegisterServiceAgent::CfgInfoMap cached;
    // Looks the cache up with the key that OnDeviceInfo completed with release state and server
    // before the fetch. An unknown device skips this and ends with an empty pack list against a
    // default record.
    if (agent && found != local_firm_cfgs_.end())
        agent->FindCfgInfo(found->second.key, cached);
    // The filter depends on the product of the connected device, not on the name of the device
    // whose list is built.
    const bool filtered = ProductNames("register_list_filter_product").contains(owner_->DeviceAttribute()->device_name);
    return GenerateFirmList(found != local_firm_cfgs_.end() ? found->second.local_cfg : tagFIRM_PACK_CFG_INFO2(), cached,
                            filtered);
}

QJsonObject ZAVFirmRegisterPackListRefresher::GenerateFirmList(const tagFIRM_PACK_CFG_INFO2 &local,
                                                               const ZAVFirmRegisterServiceAgent::CfgInfoMap &cached,
                                                               bool filtered)
{
    tagVERSION latest;
    // Starts at version zero so that any newer pack replaces it. If no pack is newer than the
    // local one, latest_version reports this zero version rather than the installed one.
    latest.FromNumber(0, tagVERSION::kBuild16);
    const QStringList localParts = local.version.text.split(QLatin1Char('.'));
    // True for texts such as "3.0.12" or "03.00.0012", because the parts are compared as numbers
    // and not as text.
    const bool localThreeZero = PartValue(localParts, 0) == 3 && PartValue(localParts, 1) == 0;

    QJsonArray packs;
    // Walks the map from its last key to its first, which puts the highest versions at the top of
    // the front end's list.
    for (auto it = cached.rbegin(); it != cached.rend(); ++it) {
        if (!it->second)
            continue;
        const tagFIRM_PACK_CFG_INFO2 &pack = *it->second;
        const Hidden hidden = RollbackRule(pack, local);
        if (hidden != Hidden::No) {
            LogHidden(hidden, pack, local);
            continue;
        }
        QJsonObject object{{"version", it->first.text},
                           {"date", pack.release_date},
                           {"total_size", double(pack.total_size)},
                           {"type", pack.flow},
                           {"status", "current"}};
        // Compares the packed numbers, since version texts do not sort reliably. Equal versions
        // fall through both branches and keep "current".
        if (pack.version.packed > local.version.packed) {
            object["status"] = "higher";
            if (pack.version.packed > latest.packed)
                latest = pack.version;
        } else if (pack.version.packed < local.version.packed) {
            object["status"] = "lower";
        }
        // The filtered product lists nothing to a device whose version text is short, and
        // nothing below 3.0 to a device of 3.0.
        if (filtered) {
            if (localParts.size() < 3)
                continue;
            const QStringList packParts = pack.version.text.split(QLatin1Char('.'));
            if (localThreeZero && !(PartValue(packParts, 0) >= 3 && PartValue(packParts, 1) >= 0))
                continue;
        }
        packs.append(object);
    }

    // A second pass, because the newest version is certain only after the whole walk. It is
    // skipped when nothing is newer than the installed version. QJsonArray hands out copies, so
    // the changed object has to be written back.
    if (latest.packed > local.version.packed) {
        for (int i = 0; i < packs.size(); ++i) {
            QJsonObject object = packs[i].toObject();
            if (object.value("version").toString() == latest.text) {
                object["status"] = "latest";
                packs[i] = object;
            }
        }
    }
    return {{"local_version", local.version.text}, {"latest_version", latest.text}, {"pack_list", packs}};
}

// Tells whether the anti-rollback rule forbids one version for a device, with the same rule that
// hides packs from the list, so both give the same verdict. An unknown device or a missing agent
// gives false, which means "not hidden" and not "checked and allowed".
bool ZAVFirmRegisterPackListRefresher::IsNeedRollback(const FirmPackKey &key, const MODULE_ID &id, uint32_t version)
{
    const auto found = local_firm_cfgs_.find(id);
    if (found == local_firm_cfgs_.end()) {
        ZAV_LOG(Error) << QStringLiteral("Can't find current device_id,module:") +
                              QStringLiteral("%1%2").arg(TwoDigits(id.type), TwoDigits(id.index)) +
                              QStringLiteral(" local_firm_cfgs_.size:%1").arg(local_firm_cfgs_.size());
        return false;
    }
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    if (!agent) {
        ZAV_LOG(Error) << QStringLiteral("ZAVFirmRegisterServiceAgent object is nullptr!");
        return false;
    }
    const auto pack = agent->FindVersionCfgInfo(key, version);
    // A version the agent has not cached is not hidden: nothing is known against it.
    if (!pack.first || !pack.second)
        return false;
    const Hidden hidden = RollbackRule(*pack.second, found->second.local_cfg);
    LogHidden(hidden, *pack.second, found->second.local_cfg);
    return hidden != Hidden::No;
}

// ---- front-end requests

void ZAVFirmRegisterPackListRefresher::RefreshFirmPackList(const QString &deviceName, Reply reply)
{
    if (Busy(*owner_->DeviceAttribute())) {
        reply(Failure(22, 0));
        ZAV_LOG_AS("kPrompt", Info) << QStringLiteral("is upgrading, not refresh firm pack list");
        ZAV_LOG_PAGE("upgrade", Info) << QStringLiteral("升级中, 不刷新设备列表");
        return;
    }
    // Registered names are looked up in lower case, so the front end may send any spelling.
    const QString name = deviceName.toLower();
    const std::shared_ptr<IZAVRegisterUpgrader> upgrader = owner_->RegisterUpgrader();
    if (upgrader && upgrader->IsDeviceRegistered(name)) {
        // No product or bin was chosen on this path, so both stay empty; the agent then works from
        // the key that the device registered with.
        RefreshFirmPackList(upgrader->GetRegisteredDevice(name), std::move(reply), QString(), QString());
        return;
    }
    ZAV_LOG(Debug) << QStringLiteral("PackList Refresh fail, may be device didn't do transfer register, device: %1").arg(name);
    ZAV_LOG_AS("kPrompt", Info) << QStringLiteral("Refresh Pack List fail, can't find device");
    ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("没找到该设备，可能该设备未进传输注册 设备名称：%1").arg(name);
    reply(Failure(12, 0));
}

void ZAVFirmRegisterPackListRefresher::GetDeviceFirmPackList(QJsonObject request, Reply reply)
{
    if (Busy(*owner_->DeviceAttribute())) {
        // While busy, this request is answered as "success" but still carries type code 4 and sub
        // code 22. A caller has to look at the codes to tell it from a real list, unlike in
        // RefreshFirmPackList, which answers "failure".
        QJsonObject busy = Failure(22, 0);
        busy["ERROR"] = "success";
        reply(busy);
        ZAV_LOG_AS("kPrompt", Info) << QStringLiteral("is upgrading, not refresh firm pack list");
        ZAV_LOG_PAGE("upgrade", Info) << QStringLiteral("升级中, 不刷新设备列表");
        return;
    }
    const int deviceId = request.value("device_id").toInt();
    const QString productId = request.value("product_id").toString();
    const QString productName = request.value("product_name").toString();
    const QString selectedBin = request.value("user_selected_product_bin").toString();
    const int position = request.value("position").toInt();
    ZAV_LOG(Info) << QStringLiteral("user select product bin:%1").arg(selectedBin);

    // Takes the device_id of the pushed list apart again: 101 gives type 101 & 31 = 5 and index
    // 101 >> 5 = 3. The mask with 255 limits the index to 0 to 7.
    MODULE_ID id(uint32_t(deviceId) & 31u, (uint32_t(deviceId) & 255u) >> 5);
    id.name = productName;
    // The position becomes the extension only for the listed products. For the rest it must stay
    // 0, because a nonzero extension makes GetLocalFirmCfg use the V3 command set.
    id.extension = ProductNames("register_list_position_products").contains(productName) ? uint8_t(position & 0xff) : 0;
    RefreshFirmPackList(id, std::move(reply), productId, selectedBin);
}

// Runs one pack request as a job of its own. Each has its own buffer, info and answer, so several
// can run side by side; what they share is the device table and the agent. The reply is sent from
// the job's end callback, with whatever the last step left in answer.
void ZAVFirmRegisterPackListRefresher::RefreshFirmPackList(const MODULE_ID &id, Reply reply, const QString &productId,
                                                           const QString &subProductType)
{
    // Finished jobs stay in the map until the next request sweeps them out here; running ones are
    // kept, since erasing one would destroy it in the middle of its steps.
    for (auto it = jobs_.begin(); it != jobs_.end();)
        it = it->second->IsRunning() ? std::next(it) : jobs_.erase(it);
    auto answer = std::make_shared<QJsonObject>();
    std::unique_ptr<ZAVJob> &job = jobs_[++next_job_];
    job = std::make_unique<ZAVJob>(this, [reply, answer](const ZAVJob::Result &end) {
        // Gone with the refresher: unanswered, as its device answers are dropped.
        if (end.end == ZAVJob::End::OwnerGone || !reply)
            return;
        reply(*answer);
    });
    using Next = ZAVSteps::Next;
    // What the upgrader says of the device: its release state and its firmware server.
    auto info = std::make_shared<std::pair<bool, int>>(false, int(kInvalidServer));
    std::vector<ZAVSteps::Step> steps;
    // Goes on with Ok even if the read failed. The record is then reset, and the packs are still
    // fetched and graded against that empty record.
    steps.push_back({1, [this, id](Next next) {
                         GetLocalFirmCfg(id, std::make_shared<QByteArray>(),
                                         life_.Watch().Guard([next]() { next(ZAVSteps::Answer::Ok()); }));
                     }});
    steps.push_back({2, [this, id, info](Next next) {
                         const std::shared_ptr<IZAVRegisterUpgrader> upgrader = owner_->RegisterUpgrader();
                         // With no upgrader, info keeps its initial invalid server, so the next
                         // step ends the request with sub code 10 for a device that is in the
                         // table.
                         if (!upgrader) {
                             next(ZAVSteps::Answer::Ok());
                             return;
                         }
                         upgrader->GetDeviceInfo(id, life_.Watch().Guard([info, next](bool released, emSERVER_TYPE server) {
                             *info = {released, int(server)};
                             next(ZAVSteps::Answer::Ok());
                         }));
                     }});
    steps.push_back({3, [this, id, productId, subProductType, info, answer](Next next) {
                         // The answer is stored before next is called, because next can end the
                         // job at once and the end callback sends what is stored.
                         OnDeviceInfo(id, [answer, next](const QJsonObject &object) {
                                          *answer = object;
                                          next(object.value("ERROR") == "success" ? ZAVSteps::Answer::Ok()
                                                                                  : ZAVSteps::Answer::Fail());
                                      },
                                      productId, subProductType, info->first, info->second);
                     }});
    ZAVSteps::RunJob(*job, std::move(steps), this);
}

void ZAVFirmRegisterPackListRefresher::OnDeviceInfo(const MODULE_ID &id, const Reply &reply, const QString &productId,
                                                    const QString &subProductType, bool released, int server)
{
    // A device named only by the front end gets its entry from the first answered chunk of the
    // configuration read. If it never answered and never registered, there is no entry and the
    // request ends here.
    const auto found = local_firm_cfgs_.find(id);
    if (found == local_firm_cfgs_.end()) {
        reply(Failure(12, 0));
        ZAV_LOG(Debug) << QStringLiteral("PackList Refresh fail, may be device didn't do transfer register");
        ZAV_LOG_AS("kPrompt", Error) << QStringLiteral("Refresh Pack List fail, can't find device");
        return;
    }
    RegisterDeviceFirmInfo &entry = found->second;
    // Written into the table entry and not into a copy: GenerateDeviceFirmList later searches the
    // agent's cache with this same key and would miss the fetched packs if the two differed.
    entry.key.is_released = released ? 1 : 0;
    entry.key.firm_server = server;
    // A registered device keeps its own name; the requested product id only fills in for an entry
    // that came from the configuration read and has none.
    if (entry.key.device.isEmpty())
        entry.key.device = productId;

    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QStringLiteral("*******************************刷新固件列表**************************************");
    ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("device name: %1").arg(entry.key.device);
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QStringLiteral("如果无法刷新出固件列表，请将下载链接复制到浏览器确认是否可看到固件信息！然后请确认您的账号权限！");

    if (server == kInvalidServer) {
        reply(Failure(10, 0));
        ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("服务器设置无效 通信id: %1 0%2").arg(id.type).arg(id.index);
        ZAV_LOG(Error) << QStringLiteral("invalid pack list server");
        return;
    }
    if (server != kReleaseServer) {
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("当前为测试服务器|产品类型: %1 (0表示非量产，1表示量产)").arg(released ? 1 : 0);
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("提示：带 --debugger 选项启动时从正式下载服务器取固件，默认从开发服务器取固件");
    } else {
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("当前为正式服务器|产品类型: %1 (0表示非量产，1表示量产)").arg(released ? 1 : 0);
    }

    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    if (!agent) {
        ZAV_LOG(Error) << QStringLiteral("ZAVFirmRegisterServiceAgent object is nullptr!");
        reply(Failure(12, 2));
        return;
    }
    // Has to precede the fetch below, so that the agent holds this device's installed version when
    // it asks for the list.
    agent->SetFetchListDeviceInfo(
        std::make_shared<UpgradeFetchListDeviceInfo>(GetFetchListDeviceInfo(entry.local_cfg.version.text)));
    const ZAVLifeWatch watch = life_.Watch();
    // The callback captures the id and not the entry, as a reference into the table would dangle
    // if the device were removed while the fetch runs.
    agent->GetProductConfigInfo(entry.key, subProductType,
                                watch.Guard([this, id, reply](bool ok, const QJsonObject &answer) {
                                    if (local_firm_cfgs_.count(id) == 0) {
                                        reply(Failure(12, 2));
                                        ZAV_LOG(Error) << QStringLiteral(
                                            "GetProductConfigInfo return but can't find the device!!!");
                                        return;
                                    }
                                    if (ok) {
                                        reply(QJsonObject{{"ERROR", "success"}, {"VALUE", GenerateDeviceFirmList(id)}});
                                        return;
                                    }
                                    if (answer.value("ERROR_TYPE_CODE").toInt() == 2 &&
                                        answer.value("ERROR_SUB_CODE").toInt() == 0)
                                        ZAV_LOG(Error) << QStringLiteral("Get Product Config Info reply: %1")
                                                              .arg(LogExcerpt(answer.value("reply").toString()));
                                    QJsonObject failed = FailureAnswer(answer);
                                    // Set after the agent's failure object has been taken over, so
                                    // step 2 marks the fetch as the place of failure whatever the
                                    // agent wrote there.
                                    failed["ERROR_STEP_CODE"] = 2;
                                    reply(failed);
                                }));
}

void ZAVFirmRegisterPackListRefresher::ResetLocalCfg(const MODULE_ID &id)
{
    // A read that fails before its first chunk may concern a device without an entry; nothing is
    // created for it here.
    const auto found = local_firm_cfgs_.find(id);
    if (found != local_firm_cfgs_.end())
        found->second.local_cfg.Reset();
}

// Asks for one chunk of the device's configuration; OnLocalCfg calls back here until the device
// has no more. The shared buffer is also the read position, so it must start empty for each new
// read. On failure or time-out the partial data is dropped, the record is reset and next still
// runs, so the job does not hang.
void ZAVFirmRegisterPackListRefresher::GetLocalFirmCfg(MODULE_ID id, std::shared_ptr<QByteArray> buffer,
                                                       std::function<void()> next)
{
    tagDEVICE_ATTRIBUTE *attribute = owner_->DeviceAttribute();
    const std::shared_ptr<IZAVRegisterUpgrader> upgrader = owner_->RegisterUpgrader();
    // The upgrader knows which sender reaches a registered device; without one, module (10, 1) is
    // used.
    const MODULE_ID sender = upgrader ? upgrader->FindRegisterDevice(id) : MODULE_ID(10, 1);

    tagGET_FIRM_PACK_VERSION_INFO request{};
    request.kind = 1;
    // The bytes held so far are the offset of the next chunk: after a first answer of 600 bytes
    // the second request carries 600.
    request.value1 = uint32_t(buffer->size());
    request.value2 = kCfgChunk;

    const ZAVLifeWatch watch = life_.Watch();
    Callbacks<tagRequestCFGCmdAck2> callbacks;
    callbacks.success = watch.Guard([this, id, buffer, next](const tagRequestCFGCmdAck2 &ack) {
        // The length the device states is capped by the bytes that really arrived: 1000 stated
        // with 600 received takes 600, and 600 stated with 1000 received also takes 600.
        const QByteArray data = ack.data.left(int(std::min<uint32_t>(ack.dataLength.Value(), uint32_t(ack.data.size()))));
        OnLocalCfg(id, buffer, data, ack.more.Value() != 0, next);
    });
    callbacks.failure = watch.Guard([this, id, next](int code, const tagRequestCFGCmdAck2 *) {
        ZAV_LOG_PAGE("upgrade", UiError) << QStringLiteral("GetLocalFirmCfg failed!!! target device: %1 0%2), retcode: 0x%3")
                                                .arg(id.type)
                                                .arg(id.index)
                                                .arg(code & 0xff, 2, 16, QLatin1Char('0'));
        ZAV_LOG(Error) << QStringLiteral("Get local firm cfg failed, ret code : 0x%1").arg(code & 0xff, 2, 16, QLatin1Char('0'));
        ResetLocalCfg(id);
        next();
    });
    callbacks.timeout = watch.Guard([this, id, next]() {
        ZAV_LOG_PAGE("upgrade", UiError)
            << QStringLiteral("GetLocalFirmCfg timeout!!! target module: %1(%2)").arg(id.type).arg(id.index);
        ZAV_LOG(Error) << QStringLiteral("Get local firm cfg failed timeout!!!");
        ResetLocalCfg(id);
        next();
    });

    // Extension 0 means the module is addressed directly; any other value is passed along as an
    // extra address that only the V3 command set takes.
    if (id.extension == 0) {
        auto set = std::make_shared<ZAVGeneralCommandSet>(sender, id, attribute->cmd_io, watch.Hook());
        set->GetFirmPackVersionInfo(request, callbacks, kCfgTries, kCfgTimeoutMs);
    } else {
        auto set = std::make_shared<ZAVV3GeneralCommandSet>(sender, id, attribute->cmd_io, watch.Hook());
        set->GetFirmPackVersionInfo(id.extension, request, callbacks, kCfgTries, kCfgTimeoutMs);
    }
}

void ZAVFirmRegisterPackListRefresher::OnLocalCfg(const MODULE_ID &id, const std::shared_ptr<QByteArray> &buffer,
                                                  const QByteArray &data, bool more, const std::function<void()> &next)
{
    auto found = local_firm_cfgs_.find(id);
    // The first chunk proves that the device exists, so it gets an entry even if it never
    // registered. No list is pushed for it here.
    if (found == local_firm_cfgs_.end())
        found = local_firm_cfgs_.emplace(id, NewEntry()).first;
    buffer->append(data);

    if (more) {
        // A device that announces more without sending any, or more than a configuration can
        // hold, would keep the read going for ever.
        if (data.isEmpty() || buffer->size() > kMaxCfgSize) {
            ZAV_LOG(Error) << QStringLiteral("local firm config read stopped after %1 bytes").arg(buffer->size());
            found->second.local_cfg.Reset();
            next();
            return;
        }
        // Passes the same buffer on, now longer by this chunk, which moves the next request
        // forward.
        GetLocalFirmCfg(id, buffer, next);
        return;
    }

    // The signature is checked only on the complete file, after the last chunk; a part of it could
    // not pass. Only the payload of a file that passes is parsed into the record, and next runs in
    // both cases.
    if (!IsFileSignCheckOk(*buffer)) {
        ZAV_LOG_PAGE("upgrade", UiError)
            << QStringLiteral("IsFileSignCheckOk failed!!! target module: %1 0%2)").arg(id.type).arg(id.index);
        ZAV_LOG(Error) << QStringLiteral("local firm config check error!");
    } else {
        found->second.local_cfg.ParseFirmPackCfg(GetSignFilePayload(*buffer));
        ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("当前版本：%1， 通信id: %2 0%3")
                                              .arg(found->second.local_cfg.version.text, QString::number(id.type),
                                                   QString::number(id.index));
    }
    next();
}

// Answers with the version of the connected device, as text in MESSAGE. The name only decides
// whether the question is asked at all: either the connected product is in the setting, or the
// named device is registered.
void ZAVFirmRegisterPackListRefresher::GetPackageVersion(const QString &deviceName, Reply reply)
{
    tagDEVICE_ATTRIBUTE *attribute = owner_->DeviceAttribute();
    const std::shared_ptr<IZAVRegisterUpgrader> upgrader = owner_->RegisterUpgrader();
    const bool ask = ProductNames("register_list_package_version_products").contains(attribute->device_name) ||
                     (upgrader && upgrader->IsDeviceRegistered(deviceName));
    if (!ask) {
        ZAV_LOG(Info) << QStringLiteral("Get package version fail, can't find device");
        ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("没找到该设备，可能该设备未进传输注册 设备名称：%1").arg(deviceName);
        reply(QJsonObject{{"ERROR", "failure"}, {"MESSAGE", "Can't find device"}});
        return;
    }

    const ZAVLifeWatch watch = life_.Watch();
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = watch.Guard([this, reply](const tagDEVICE_VERSION_INFO &info) {
        tagVERSION version;
        version.FromNumber(info.appVersion.Value(), tagVERSION::kBuild16);
        // A device that reports version 0 has no usable number of its own, so the version text
        // already known from the device attribute is given instead.
        const QString text = version.packed == 0 ? owner_->DeviceAttribute()->version.text : version.text;
        reply(QJsonObject{{"ERROR", "success"}, {"MESSAGE", text}});
    });
    callbacks.failure = watch.Guard([reply](int, const tagDEVICE_VERSION_INFO *) {
        reply(QJsonObject{{"ERROR", "failure"}, {"MESSAGE", "Get package version failed!"}});
    });
    callbacks.timeout = watch.Guard([reply]() {
        reply(QJsonObject{{"ERROR", "failure"}, {"MESSAGE", "Get package version timeout!"}});
    });
    // The question goes to module (31, 0) of the connected device, whatever device name was
    // passed. Its three callbacks are guarded, so no reply is sent once the refresher is gone.
    auto set = std::make_shared<ZAVGeneralCommandSet>(attribute->sender, MODULE_ID(31, 0), attribute->cmd_io, watch.Hook());
    set->GetDeviceVersion(callbacks, kPackageVersionTries, kPackageVersionTimeoutMs);
}
