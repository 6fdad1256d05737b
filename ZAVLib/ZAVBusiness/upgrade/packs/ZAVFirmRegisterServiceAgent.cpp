/*
 * Fetches firmware pack lists, signed pack configurations, module files and release notes from a
 * small set of numbered servers, and loads the same kind of configuration from a local package.
 * The calls meet in one cache, by key and then by version: a pack list creates the records, the
 * configuration of a version fills its record with modules, and a firmware download then takes its
 * modules from that record, so the configuration has to be read first. Requests of several steps
 * run as jobs that the agent holds. Callbacks that use the agent after a server's answer check its
 * life token first.
 */
#include "ZAVFirmRegisterServiceAgent.h"

#include "Compress_Pro.h"
#include "IZAVRegisterUpgrader.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"
#include "ZAVSafePath.h"
#include "ZAVServerApi.h"
#include "ZAVSignedImage.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>

#include <algorithm>

namespace {

// Becomes the last part of the "kv2/csm/" path that goes out with the ordinary pack-list request,
// here "kv2/csm/2.0.4".
const char *const kAppVersion = "2.0.4";

// Account and token are read from the application model at each request and not kept, so a request
// sent after a change of login carries the new values.
QString Account() { return AppModel().valueAt("email"); }
QString Token() { return AppModel().valueAt("user_token"); }

// Base addresses are joined with paths that start with "/".
QString WithoutTrailingSlash(QString address)
{
    // A loop and not a single chop, so that "host//" also ends as "host"; left in place, the slash
    // would be doubled by the joined path. An empty address stays empty.
    while (address.endsWith(QLatin1Char('/')))
        address.chop(1);
    return address;
}

// The key-store name of a server's address: index 1 gives "firm_register_server_url_1".
QString ServerSetting(int index)
{
    return QStringLiteral("firm_register_server_url_%1").arg(index);
}

// The plug-in options allow serial numbers to be sent only when "sn" is the number 1.
bool UserAllowsSerial()
{
    // A missing option, the text "1" and the value true all count as no, because the value must be
    // a JSON number.
    const QJsonValue value = ZAVDeviceDll::g_DllOptions.options.value(QStringLiteral("sn"));
    return value.isDouble() && value.toDouble() == 1.0;
}

// For these products the pack list is asked with the country found by the server's address lookup,
// not with the country set in the application. Letter case does not matter.
bool IsCountryProduct(const QString &device)
{
    return device.compare(QLatin1String("zi121"), Qt::CaseInsensitive) == 0 ||
           device.compare(QLatin1String("zi100"), Qt::CaseInsensitive) == 0;
}

// Errors of type 4. The sub codes used here are 1 for a missing server, configuration or module, 7
// for a wrong size, 8 for a wrong digest and 20 for a cache folder that can't be made.
QJsonObject FirmwareError(int subCode) { return ZAVServerApi::ErrorObject(4, subCode); }

// Errors of type 6, for configurations read from disk: sub code 1 when the file can't be opened, 2
// when its signature or one of its module names is refused.
QJsonObject LocalError(int subCode)
{
    return QJsonObject{{QStringLiteral("error_type_code"), 6},
                       {QStringLiteral("error_sub_code"), subCode},
                       {QStringLiteral("error_step_code"), 0}};
}

} // namespace

ZAVFirmRegisterServiceAgent::ZAVFirmRegisterServiceAgent(IZAVUpgradeOwner *owner)
    : ZAVFirmwareServiceAgent(owner)
{
    // The position in this loop is the number that a key's firm_server selects, so the order of
    // the stored addresses must match the server numbers used in keys.
    for (int index = 0; index < kServerCount; ++index) {
        auto server = std::make_unique<ZAVServerApi>();
        server->SetBaseUrl(WithoutTrailingSlash(QString::fromUtf8(ZAVKeyStore::Key(ServerSetting(index)))));
        servers_[index] = std::move(server);
    }
}

ZAVFirmRegisterServiceAgent::~ZAVFirmRegisterServiceAgent()
{
    // Revoked before the jobs are destroyed, so a guarded callback that runs from here on finds
    // the agent gone and leaves its members alone.
    life_.Revoke();
    // Requests still under way end unanswered, as their server answers would be dropped.
    jobs_.clear();
}

void ZAVFirmRegisterServiceAgent::RunRequest(std::vector<ZAVSteps::Step> steps, Reply callback,
                                             std::shared_ptr<QJsonObject> answer)
{
    // Ended jobs are swept here and not from their own end callback, where erasing one would
    // destroy the job while it is still calling. An ended job therefore stays in the map until the
    // next request or the destructor.
    for (auto it = jobs_.begin(); it != jobs_.end();)
        it = it->second->IsRunning() ? std::next(it) : jobs_.erase(it);
    // The reference stays valid even if a step starts another request, since inserting into a
    // std::map does not move its other entries.
    std::unique_ptr<ZAVJob> &job = jobs_[++next_job_];
    job = std::make_unique<ZAVJob>(this, [callback, answer](const ZAVJob::Result &end) {
        if (end.end == ZAVJob::End::OwnerGone || !callback)
            return;
        // The steps and this callback share the answer object, so a step must fill it before it
        // reports its end. Both kinds of request that run this way write to it only on failure; a
        // success hands out an empty object.
        callback(end.Succeeded(), *answer);
    });
    ZAVSteps::RunJob(*job, std::move(steps), this);
}

void ZAVFirmRegisterServiceAgent::SetServiceUrl(const QString &baseUrl)
{
    // Only server 0 gets the new address; keys with another firm_server go on using the address
    // read from the key store.
    servers_.at(0)->SetBaseUrl(WithoutTrailingSlash(baseUrl));
}

// This generation asks through its own keyed requests; the interface's requests are dropped.
void ZAVFirmRegisterServiceAgent::GetConfigInfo(const QString &, Reply) {}
void ZAVFirmRegisterServiceAgent::GetFirmwareData(const QString &, Reply) {}
void ZAVFirmRegisterServiceAgent::GetReleaseNote(const int &, const QString &, const QString &, Reply) {}

void ZAVFirmRegisterServiceAgent::SetOfficialServer(const bool &official)
{
    official_server_ = official;
}

ZAVServerApi *ZAVFirmRegisterServiceAgent::Server(int index) const
{
    // Returns null for a number without a server, so callers have to check before they send. The
    // agent keeps ownership.
    const auto found = servers_.find(index);
    return found == servers_.end() ? nullptr : found->second.get();
}

QString ZAVFirmRegisterServiceAgent::CacheFolderText() const
{
    return owner_ ? owner_->firm_cache_folder : QString();
}

bool ZAVFirmRegisterServiceAgent::BigFileMode(const FirmPackModule &module) const
{
    // Decides how a module is delivered: as the path of a downloaded file when true, as bytes in
    // memory when false. The size limit itself still counts as small, because the comparison is
    // strict.
    return (owner_ && owner_->keep_downloaded_firmware) || module.size > kBigFileSize;
}

void ZAVFirmRegisterServiceAgent::Later(std::function<void()> fn)
{
    // Queued on the event loop, so the callback runs after the current call has returned, and
    // guarded, so it is dropped if the agent is destroyed before its turn. Failures found before a
    // server is asked use this, and so look asynchronous to the caller like a server's answer.
    QMetaObject::invokeMethod(this, life_.Watch().Guard(std::move(fn)), Qt::QueuedConnection);
}

FirmFileData ZAVFirmRegisterServiceAgent::FileRecordOf(const FirmPackModule &module, bool bigFile)
{
    FirmFileData file;
    file.module_id = module.module_id;
    file.group = module.group;
    file.file_name = module.file_name;
    // Must be the same decision that the module was downloaded with, as it records whether the
    // firmware was delivered as a file or as bytes.
    file.is_path = bigFile;
    return file;
}

QString ZAVFirmRegisterServiceAgent::GetCacheFilePath(const FirmPackKey &key, const QString &version,
                                                      const QString &fileName) const
{
    const QString folder = CacheFolderText();
    // The five-part form of arg fills all places in one pass, so a "%1" inside a device or file
    // name is not replaced again. For device zi121, server 0, released 1, no version and
    // "pack.list" the text is "zi12101pack.list".
    const QString identity = QStringLiteral("%1%2%3%4%5")
                                 .arg(key.device, QString::number(key.firm_server),
                                      QString::number(unsigned(key.is_released)), version, fileName);
    // Hashing makes the file name 32 hexadecimal digits whatever the parts contain, so a slash or
    // dots in a server's file name can't lead out of the cache folder.
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Md5).toHex();
    return folder + QString::fromLatin1(digest) + QStringLiteral(".cache");
}

QString ZAVFirmRegisterServiceAgent::GetPackageFilePath(const QString &packageFolder, const QString &fileName)
{
    // The package's own file names are used as they are, so only plain names are accepted.
    if (packageFolder.isEmpty() || !IsSafePathComponent(fileName))
        return QString();
    // Both "pack" and "pack/" give "pack/a.bin" for the file a.bin. An empty result from the check
    // above means refused.
    return packageFolder.endsWith(QLatin1Char('/')) ? packageFolder + fileName
                                                    : packageFolder + QLatin1Char('/') + fileName;
}

// ---------------------------------------------------------------------------------------------
// Pack lists and configurations

void ZAVFirmRegisterServiceAgent::GetFirmPackListFile(const FirmPackKey &key, const QString &subProductType,
                                                      Reply callback)
{
    // Answers with the kept list while an upgrade runs, and otherwise asks the server, with the
    // country looked up first for some products. This value serves the log line only;
    // SendPackListRequest asks the option again before it fills in a serial number.
    const bool allowSerial = UserAllowsSerial();
    const QString appPath = QStringLiteral("kv2/csm/%1").arg(QLatin1String(kAppVersion));
    if (fetch_list_info_) {
        ZAV_LOG_PAGE("upgrade", Info) << " category -> " << fetch_list_info_->category << " , sn -> "
                                      << fetch_list_info_->sn << " , user_allow_sn -> " << allowSerial
                                      << " , firm_version -> " << fetch_list_info_->firm_version
                                      << " , kv2_version -> " << appPath;
    } else {
        ZAV_LOG_PAGE("upgrade", Info) << "fetch_list_info_ is nil";
    }

    // While an upgrade runs the list it started from is kept, so the server is not asked again.
    const QString cachePath = GetCacheFilePath(key, QString(), QStringLiteral("pack.list"));
    // The path has an empty version part because the list belongs to the whole key. If the file is
    // missing, can't be opened or does not hold a JSON array, control falls through to the server
    // request.
    if (owner_ && owner_->UpgradeRuns() && QFile::exists(cachePath)) {
        QFile file(cachePath);
        if (file.open(QIODevice::ReadOnly)) {
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
            if (error.error == QJsonParseError::NoError && document.isArray()) {
                // The file holds the bare array that OnPackListReply wrote. Wrapping it in "data"
                // again gives callers the same shape as a server's reply.
                const QJsonObject answer{{QStringLiteral("data"), document.array()}};
                Later([callback, answer]() { callback(true, answer); });
                return;
            }
        }
        ZAV_LOG(Warning) << "cached pack list unreadable, asking the server: " << cachePath;
    }

    if (IsCountryProduct(key.device)) {
        auto watch = life_.Watch();
        // The lookup answers with an empty country when it fails, and the list is then still
        // requested, with that empty value. The watch is tested before the member call because the
        // agent may be gone when the answer comes.
        GetCountryCode(key, [this, watch, key, subProductType, callback](const QString &country) {
            if (watch.IsAlive())
                SendPackListRequest(key, subProductType, country, true, callback);
        });
        return;
    }
    SendPackListRequest(key, subProductType, AppModel().valueAt("country_type").toUpper(), false,
                        std::move(callback));
}

void ZAVFirmRegisterServiceAgent::SendPackListRequest(const FirmPackKey &key, const QString &subProductType,
                                                      const QString &country, bool countryVariant, Reply callback)
{
    ZAVServerApi *server = Server(key.firm_server);
    if (!server) {
        ZAV_LOG(Error) << "no firmware server " << key.firm_server << " for " << key.device;
        Later([callback]() { callback(false, FirmwareError(1)); });
        return;
    }
    // The key's is_released is turned round for the server call: 0 asks for the engineering packs,
    // any other value for the released ones.
    const bool eng = key.is_released == 0;
    const tagDEVICE_ATTRIBUTE *attribute = owner_ ? owner_->DeviceAttribute() : nullptr;
    QString role = attribute ? attribute->upgrade_role : QString();
    // The connected device's own upgrade role is replaced in one case: it is the product named in
    // the key store and the list asked for is that of zi121. The role is then "new" for generation
    // 1 and "old" for any other. Without a stored product name or a connected device nothing is
    // replaced.
    const QString roleProduct = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("firm_register_role_product")));
    if (attribute && !roleProduct.isEmpty() && attribute->device_name == roleProduct &&
        key.device.compare(QLatin1String("zi121"), Qt::CaseInsensitive) == 0)
        role = attribute->generation == 1 ? QStringLiteral("new") : QStringLiteral("old");

    auto watch = life_.Watch();
    auto onReply = [this, watch, key, callback](bool ok, const QJsonObject &reply) {
        if (watch.IsAlive())
            OnPackListReply(key, ok, reply, callback);
    };
    // This form of the request takes neither serial numbers nor firmware versions, so it returns
    // before those are gathered.
    if (countryVariant) {
        server->ApiGetfileGetallfile(key.device, Token(), Account(), subProductType, eng, role, country,
                                     std::move(onReply));
        return;
    }

    // Each device kind has its own headers; only the kind of the facts is filled.
    QString serials[4];
    QString versions[4];
    if (fetch_list_info_) {
        const int kind = fetch_list_info_->category;
        // The category is used as an index into the two arrays of four, so the range check must
        // come first. With a category outside 0 to 3, or without any facts, all eight values go
        // out empty.
        if (kind >= 0 && kind < 4) {
            // The version is sent whatever the plug-in options say; only the serial number depends
            // on them.
            versions[kind] = fetch_list_info_->firm_version;
            if (UserAllowsSerial())
                serials[kind] = fetch_list_info_->sn;
        }
    }
    using Kind = UpgradeFetchListDeviceInfo::Category;
    server->ApiGetfileGetallfile(key.device, Token(), Account(), subProductType, eng, role, country,
                                 serials[Kind::kAircraft], serials[Kind::kGoggles],
                                 serials[Kind::kRemoteController], serials[Kind::kBattery],
                                 versions[Kind::kAircraft], versions[Kind::kGoggles],
                                 versions[Kind::kRemoteController], versions[Kind::kBattery], true,
                                 QStringLiteral("kv2/csm/%1").arg(QLatin1String(kAppVersion)), std::move(onReply));
}

void ZAVFirmRegisterServiceAgent::OnPackListReply(const FirmPackKey &key, bool ok, const QJsonObject &reply,
                                                  const Reply &callback)
{
    ClearSigCacheFiles();
    if (ok) {
        CacheFolder();
        const QString path = GetCacheFilePath(key, QString(), QStringLiteral("pack.list"));
        // The list is written for a later request made while an upgrade runs. Failing to write it
        // is only logged, because the caller still receives the complete reply. A reply without
        // "data" is kept as an empty array.
        if (!ZAVPrivateFolder::WriteFile(path, QJsonDocument(reply.value(QStringLiteral("data")).toArray())
                                                   .toJson(QJsonDocument::Compact)))
            ZAV_LOG(Warning) << "pack list not kept: " << path;
    }
    callback(ok, reply);
}

void ZAVFirmRegisterServiceAgent::GetCountryCode(const FirmPackKey &key, CountryCallback callback)
{
    // Calls back with the country code in upper case, or with an empty string when there is no
    // server, the request fails or the reply has no code. Callers can thus go on in every case.
    ZAVServerApi *server = Server(key.firm_server);
    if (!server) {
        ZAV_LOG(Error) << "get ip country code failed";
        Later([callback]() { callback(QString()); });
        return;
    }
    // The callback does not touch the agent and so has no life check of its own;
    // GetFirmPackListFile tests its watch inside the callback it passes in.
    server->ApiGeoip([callback](bool ok, const QJsonObject &reply) {
        if (!ok) {
            ZAV_LOG(Error) << "get ip country code failed";
            return callback(QString());
        }
        const QString code = reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("country_code")).toString();
        ZAV_LOG(Info) << "get ip country code success:" << code;
        callback(code.toUpper());
    });
}

void ZAVFirmRegisterServiceAgent::GetProductConfigInfo(const FirmPackKey &key, const QString &subProductType,
                                                       Reply callback)
{
    using Next = ZAVSteps::Next;
    // Runs in two steps: the pack list replaces the key's cached records, then the configuration
    // of each listed version is fetched into its record. Only a failed list fails the request;
    // versions whose configuration fails are just missing from the cache.
    auto answer = std::make_shared<QJsonObject>();
    std::vector<ZAVSteps::Step> steps;
    steps.push_back({1, [this, key, subProductType, answer](Next next) {
                         GetFirmPackListFile(key, subProductType, [this, key, answer, next](bool ok, const QJsonObject &reply) {
                             if (!ok) {
                                 ZAV_LOG(Error) << "GetFirmPackList Info failed, please check your network status!";
                                 ZAV_LOG_PAGE("upgrade", Error)
                                     << QStringLiteral("从服务器获取大包列表配置文件失败！请检查网络问题！ 设备名称：%1, 量产：%2， 服务器：%3")
                                            .arg(key.device, QString::number(unsigned(key.is_released)),
                                                 QString::number(key.firm_server));
                                 *answer = reply;
                                 // The reply has to be stored before this call, since ending the
                                 // step ends the job and the job then hands out the answer. The
                                 // key's earlier records are still cached at this point, because
                                 // they are cleared only after a good list.
                                 next(ZAVSteps::Answer::Fail());
                                 return;
                             }
                             // Clearing takes the old records out of the cache but does not
                             // destroy those that a running request still holds. Such a request
                             // later sees that its record is no longer the cached one.
                             CfgInfoMap &versions = cfg_cache_[key];
                             versions.clear();
                             for (const QJsonValue &item : reply.value(QStringLiteral("data")).toArray()) {
                                 if (!item.isObject())
                                     continue;
                                 auto record = std::make_shared<tagFIRM_PACK_CFG_INFO2>();
                                 record->ParseFirmPackListItem(item.toObject());
                                 versions[record->version] = record; // a later entry of the same version replaces it
                             }
                             next(ZAVSteps::Answer::Ok());
                         });
                     }});
    // Every configuration answers once, passed or failed; the list is done when all have (the
    // failed ones are left out of the cache).
    steps.push_back({2, [this, key](Next next) {
                         // The versions are copied before any request is sent, because a failed
                         // configuration erases its entry from this same map, which must not
                         // happen while the map is being walked.
                         std::vector<tagVERSION> order;
                         for (const auto &entry : cfg_cache_[key])
                             order.push_back(entry.first);
                         // With no versions there would be no answer to count, and the step would
                         // wait for ever, so it has to end here.
                         if (order.empty()) {
                             next(ZAVSteps::Answer::Ok());
                             return;
                         }
                         const size_t expected = order.size();
                         // The counter is shared by all callbacks of this step. With three
                         // versions of which one fails its signature check, three answers still
                         // arrive, the count reaches 3 and the step ends with two records in the
                         // cache.
                         auto answered = std::make_shared<size_t>(0);
                         for (const tagVERSION &version : order) {
                             GetSingleCfgInfo(key, version, [answered, expected, next](bool, const QJsonObject &) {
                                 if (++*answered == expected)
                                     next(ZAVSteps::Answer::Ok());
                             });
                         }
                     }});
    RunRequest(std::move(steps), std::move(callback), answer);
}

void ZAVFirmRegisterServiceAgent::GetSingleCfgInfo(const FirmPackKey &key, const tagVERSION &version, Reply callback)
{
    // Downloads the signed configuration of one version and fills the cached record in place. The
    // version must already be cached from a pack list, otherwise the call fails without asking the
    // server.
    ZAVServerApi *server = Server(key.firm_server);
    const auto found = FindVersionCfgInfo(key, version.packed);
    if (!server || !found.first) {
        ZAV_LOG(Error) << "download cfg failure, version: " << version.text;
        Later([callback]() { callback(false, QJsonObject()); });
        return;
    }
    // The record this request fills: a newer list of the key may replace it meanwhile, and then
    // the answer is not stored (it still answers, so the list that asked ends).
    const std::shared_ptr<tagFIRM_PACK_CFG_INFO2> record = found.second;
    auto watch = life_.Watch();
    // Compares the record itself and not just the version: a newer list may hold the same version
    // with a new record, and an old answer must neither fill nor erase that one.
    auto current = [this, key, version, record]() {
        const auto now = FindVersionCfgInfo(key, version.packed);
        return now.first && now.second == record;
    };
    // Looks the key up with find and not with the index operator, so that dropping a version does
    // not create an empty entry for a key that has gone.
    auto drop = [this, key, version]() {
        auto entry = cfg_cache_.find(key);
        if (entry != cfg_cache_.end())
            entry->second.erase(version);
    };
    server->ApiGetfileDownload(
        version.text, key.device, Token(), QStringLiteral("pc"), Account(), QString(), key.is_released == 0,
        [watch, key, version, callback, record, current, drop](bool ok, const QByteArray &body,
                                                                const QJsonObject &error) {
            // Must stay the first test, since current and drop both use the agent's cache.
            if (!watch.IsAlive())
                return;
            if (!ok) {
                ZAV_LOG(Error) << "download cfg failure, version: " << version.text;
                ZAV_LOG(Error) << "GetCfg Info failed, please check your network status!";
                ZAV_LOG_PAGE("upgrade", Error)
                    << QStringLiteral("从服务器获取固件cfg信息失败！请检查网络问题！ 产品名称：%1， 版本号：%2")
                           .arg(key.device, version.text);
                // Only the record this request was made for may be removed. A late failure for a
                // replaced list would otherwise delete the version from the new one.
                if (current())
                    drop();
                return callback(false, error);
            }
            ZAV_LOG(Info) << "download cfg success, version: " << version.text;
            // The signature is checked before anything is parsed, so a body that fails never
            // reaches the record.
            if (!IsFileSignCheckOk(body)) {
                ZAV_LOG(Error) << "IsFileSignCheckOk failed! version: " << version.text;
                ZAV_LOG_PAGE("upgrade", Error)
                    << QStringLiteral("IsFileSignCheckOk failed! device: %1, is_released: %2, firm_server: %3 version: %4")
                           .arg(key.device, QString::number(unsigned(key.is_released)),
                                QString::number(key.firm_server), version.text);
                if (current())
                    drop();
                return callback(false, QJsonObject());
            }
            if (!current()) {
                ZAV_LOG(Warning) << "cfg of version " << version.text << " arrived after its list was replaced";
                return callback(false, QJsonObject());
            }
            // The signed bytes are kept whole, while the parser gets only the payload inside them.
            // The cache points to this same record, so the modules are visible to later lookups at
            // once.
            record->cfg_data = body;
            record->ParseFirmPackCfg(GetSignFilePayload(body));
            callback(true, QJsonObject());
        });
}

bool ZAVFirmRegisterServiceAgent::FindCfgInfo(const FirmPackKey &key, CfgInfoMap &out) const
{
    const auto found = cfg_cache_.find(key);
    if (found == cfg_cache_.end())
        return false;
    // The map is copied but the records in it are shared, so what a later answer fills in also
    // shows in the caller's copy. When the key is unknown, out is left as it was.
    out = found->second;
    return true;
}

std::pair<bool, std::shared_ptr<tagFIRM_PACK_CFG_INFO2>>
ZAVFirmRegisterServiceAgent::FindVersionCfgInfo(const FirmPackKey &key, uint32_t version) const
{
    const auto entry = cfg_cache_.find(key);
    if (entry == cfg_cache_.end())
        return {false, nullptr};
    // Only the packed number is set, so the lookup relies on versions being ordered by that number
    // and not by their text.
    tagVERSION probe;
    probe.packed = version;
    const auto found = entry->second.find(probe);
    if (found == entry->second.end())
        return {false, nullptr};
    return {true, found->second};
}

// ---------------------------------------------------------------------------------------------
// Firmware files

void ZAVFirmRegisterServiceAgent::GetProductFirmwareData(const FirmPackKey &key, const QString &versionText,
                                                         Reply callback)
{
    // Downloads the modules of one version in order and adds up their bytes for the progress
    // report. The text is parsed just to get the packed number under which the version is cached.
    tagVERSION version;
    version.FromString(versionText, tagVERSION::kBuild16);
    const auto found = FindVersionCfgInfo(key, version.packed);
    if (!found.first) {
        // Only versions whose configuration was read can be downloaded.
        ZAV_LOG(Error) << "no cfg of " << key.device << " version " << versionText;
        Later([callback]() { callback(false, FirmwareError(1)); });
        return;
    }
    // Each finished module appends its file record, so without this a second download of the same
    // version would list the files twice.
    found.second->firm_files.clear();
    const QString folder = CacheFolderText();
    if (folder.isEmpty() || !ZAVPrivateFolder::Make(folder)) {
        ZAV_LOG_PAGE("upgrade", Error) << QStringLiteral("GetProductFirmwareData error: can‘t make path to put temp file");
        Later([callback]() { callback(false, FirmwareError(20)); });
        return;
    }
    // One step per module, one after another; a pack without modules fails at its first.
    auto count = std::make_shared<uint64_t>(0);
    auto answer = std::make_shared<QJsonObject>();
    const size_t modules = std::max<size_t>(1, found.second->modules.size());
    std::vector<ZAVSteps::Step> steps;
    // A step carries the version and index, not the record, and FetchModule looks the record up
    // again when its turn comes. If the version has left the cache by then, the request fails at
    // that module.
    for (size_t index = 0; index < modules; ++index)
        steps.push_back({int(index) + 1, [this, key, version, index, count, answer](ZAVSteps::Next next) {
                             FetchModule(key, version, unsigned(index), count, answer, std::move(next));
                         }});
    RunRequest(std::move(steps), std::move(callback), answer);
}

void ZAVFirmRegisterServiceAgent::FetchModule(const FirmPackKey &key, const tagVERSION &version, unsigned index,
                                              const std::shared_ptr<uint64_t> &count,
                                              const std::shared_ptr<QJsonObject> &answer, ZAVSteps::Next next)
{
    // One step of a product download: gets a module, puts it in its cache place and adds its size
    // to the shared byte count. An unknown version counts as having no modules, so the index test
    // below covers that case too.
    const auto found = FindVersionCfgInfo(key, version.packed);
    const size_t modules = found.first ? found.second->modules.size() : 0;
    if (index >= modules) {
        ZAV_LOG(Error) << "cfg list size:" << modules << ", cfg index:" << index;
        ZAV_LOG_PAGE("upgrade", Error)
            << QStringLiteral("cfg文件列表的大小为:%1, 要寻找的cfg文件的索引为%2, "
                              "从服务器获取的cfg文件列表中(可能网络问题获取固件列表失败)没有目标cfg文件！"
                              "请检查网络状况并复制上面的网址到浏览器确认是否可以下载固件，升级结束！")
                   .arg(modules)
                   .arg(index);
        *answer = FirmwareError(1);
        Later([next]() { next(ZAVSteps::Answer::Fail()); });
        return;
    }
    const std::shared_ptr<tagFIRM_PACK_CFG_INFO2> record = found.second;
    // A copy, so the callbacks keep the size, name and digest the download was started with,
    // whatever happens to the record meanwhile.
    const FirmPackModule module = record->modules[index];
    const bool big = BigFileMode(module);
    auto watch = life_.Watch();
    // A kept file that fails its check reports 1 % before the fresh download starts again from 0:
    // the module's percentage is held at the highest one reported so the sum never falls back.
    auto highest = std::make_shared<int>(0);
    // The callback has three forms: not done with percent -1 is a failure, not done with another
    // percent is progress, and done is the end. The step's next is called for the first and the
    // last, not for progress.
    GetFirmwareFile(
        key, version, index,
        [this, watch, key, version, count, answer, next, record, module, big, highest](
            bool done, int percent, uint64_t size, const QByteArray &data, const QJsonObject &reply) {
            if (!watch.IsAlive())
                return;
            // Fetched anew at each call and possibly null; the download then goes on without
            // reporting its progress.
            std::shared_ptr<IZAVRegisterUpgrader> upgrader = owner_ ? owner_->RegisterUpgrader() : nullptr;
            if (!done) {
                if (percent == -1) {
                    *answer = reply;
                    return next(ZAVSteps::Answer::Fail());
                }
                // The mark starts at 0, so this also keeps negative percentages out of the
                // unsigned arithmetic below.
                if (percent < *highest)
                    return;
                *highest = percent;
                // Reports bytes of the whole pack: those of finished modules plus the finished
                // part of this one. With 3000 bytes done and a module of 2000 bytes at 50 %, it
                // reports 2000 * 50 / 100 + 3000 = 4000. The product is formed in 64 bits so that
                // a large module does not overflow.
                if (upgrader)
                    upgrader->UpdateDownloadSize(
                        key, version.text, double(uint64_t(module.size) * uint64_t(percent)) / 100.0 + double(*count));
                return;
            }
            // The modules run one after another, so the file records end up in the same order as
            // the configuration's modules.
            record->firm_files.push_back(FileRecordOf(module, big));
            const QString path = GetCacheFilePath(key, version.text, module.file_name);
            // Empty data means that GetFirmwareFile found a good file already at this path, so
            // neither branch may touch it. Otherwise data is a path for a big module and the
            // firmware itself for a small one.
            if (!data.isEmpty() && big) {
                // QFile::rename does not overwrite, so an older file at the target has to go
                // first.
                QFile::remove(path);
                if (!QFile::rename(QString::fromLocal8Bit(data), path) || !ZAVPrivateFolder::RestrictFile(path))
                    ZAV_LOG(Error) << "can't rename cache file";
            } else if (!data.isEmpty()) {
                if (!ZAVPrivateFolder::WriteFile(path, data))
                    ZAV_LOG(Error) << "can't write cache file: " << path;
            }
            *count += size;
            // Sent after the size has been added, so the report stands at the full sum even if the
            // last progress call was below 100 %.
            if (upgrader)
                upgrader->UpdateDownloadSize(key, version.text, double(*count));
            next(ZAVSteps::Answer::Ok());
        },
        big);
}

void ZAVFirmRegisterServiceAgent::GetFirmwareFile(const FirmPackKey &key, const tagVERSION &version, unsigned index,
                                                  FileCallback callback, bool bigFile)
{
    // Hands over a module from the kept cache file when that is allowed and the file passes its
    // check, and from the server otherwise. It calls back with progress first and then with the
    // end, in the form FetchModule reads.
    const auto found = FindVersionCfgInfo(key, version.packed);
    ZAVServerApi *server = Server(key.firm_server);
    if (!found.first || index >= found.second->modules.size() || !server) {
        Later([callback]() { callback(false, -1, 0, QByteArray(), FirmwareError(1)); });
        return;
    }
    const std::shared_ptr<tagFIRM_PACK_CFG_INFO2> record = found.second;
    const FirmPackModule module = record->modules[index];
    const QString path = GetCacheFilePath(key, version.text, module.file_name);
    if (path.isEmpty()) {
        ZAV_LOG(Error) << "refused module file name: " << module.file_name;
        Later([callback]() { callback(false, -1, 0, QByteArray(), FirmwareError(1)); });
        return;
    }

    if (QFile::exists(path) && owner_ && owner_->keep_downloaded_firmware) {
        // This call is made directly, before the function returns, so the callback must be ready
        // for it. It shows progress before the whole file is read for its digest.
        callback(false, 1, 0, QByteArray(), QJsonObject());
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QCryptographicHash md5(QCryptographicHash::Md5);
            // Reading in chunks keeps a large image out of memory. An empty chunk means the end or
            // a read error; after an error the digest covers only part of the file, does not
            // match, and the module is downloaded again.
            for (;;) {
                const QByteArray chunk = file.read(kCheckChunk);
                if (chunk.isEmpty())
                    break;
                md5.addData(chunk);
            }
            const qint64 size = file.size();
            file.close();
            // The configuration's digest is compared as written: only lower-case text matches.
            if (size == qint64(module.size) && QString::fromLatin1(md5.result().toHex()) == module.md5) {
                // Answers with the file's size but no data, which tells FetchModule that the file
                // is already in place and only has to be counted.
                Later([callback, size]() { callback(true, -1, uint64_t(size), QByteArray(), QJsonObject()); });
                return;
            }
        }
        // Reached when the kept file can't be opened or differs in size or digest. It is removed,
        // and the module is downloaded as if there had been none.
        if (!QFile::remove(path))
            ZAV_LOG(Error) << "remove cache file failed!";
    }

    const QString folder = CacheFolder();
    server->ApiGetfileFirmware(
        module.version.text, record->version.text, module.module_id.idText, Token(), key.device, module.file_name,
        Account(),
        [key, module, callback](bool ok, int percent, const QByteArray &data, const QJsonObject &reply) {
            if (!ok) {
                // Not ok covers progress as well as failure, and the percent is passed on to tell
                // them apart. 50 % of 2000 bytes gives 1000; a negative percent gives 0 and is
                // thus not converted to unsigned.
                const uint64_t done = percent > 0 ? uint64_t(module.size) * uint64_t(percent) / 100 : 0;
                return callback(false, percent, done, data, reply);
            }
            // Going through a variant accepts the size as a JSON number or as text. A missing size
            // reads as 0 and fails the comparison for any module that is not empty.
            const qint64 size = reply.value(QStringLiteral("size")).toVariant().toLongLong();
            if (size != qint64(module.size)) {
                ZAV_LOG(Error) << QStringLiteral("%1 firm size is not same! local size: %2, server cfg size: %3, name: "
                                                 "%4, is_released: %5, firm_server: %6")
                                      .arg(module.module_id.idText, QString::number(size),
                                           QString::number(module.size), key.device,
                                           QString::number(unsigned(key.is_released)),
                                           QString::number(key.firm_server));
                return callback(false, -1, 0, QByteArray(), FirmwareError(7));
            }
            const QString md5 = reply.value(QStringLiteral("md5")).toString();
            // Compared as exact text, like the digest of a kept file. A mismatch in size or digest
            // is reported as percent -1, so FetchModule ends the step before it moves or writes
            // anything into the cache.
            if (md5 != module.md5) {
                ZAV_LOG_PAGE("upgrade", Error)
                    << QStringLiteral("模块 %1 固件本地计算md5值与服务器返回的md5值不同，本地计算md5值: %2 ，"
                                      "服务器返回的md5值: %3 , 名称: %4, 量产: %5, 服务器：%6")
                           .arg(module.module_id.idText, md5, module.md5, key.device,
                                QString::number(unsigned(key.is_released)), QString::number(key.firm_server));
                ZAV_LOG(Error) << QStringLiteral("%1 firm md5 is not right! local md5: %2, server cfg md5: %3, name: "
                                                 "%4, is_released: %5, firm_server: %6")
                                      .arg(module.module_id.idText, md5, module.md5, key.device,
                                           QString::number(unsigned(key.is_released)),
                                           QString::number(key.firm_server));
                ZAV_LOG(Error) << "download md5: " << md5 << ", cfg md5: " << module.md5;
                return callback(false, -1, 0, QByteArray(), FirmwareError(8));
            }
            callback(true, percent, module.size, data, reply);
        },
        folder, bigFile, int32_t(module.size));
}

void ZAVFirmRegisterServiceAgent::GetProductReleaseNote(const FirmPackKey &key, const QString &version,
                                                        const QString &language, Reply callback)
{
    // Asks for the release note of one version in one language. Both failure paths add the step
    // code 1 to the error, so the caller finds it whether the server was missing or answered with
    // an error.
    ZAVServerApi *server = Server(key.firm_server);
    if (!server) {
        QJsonObject error = FirmwareError(1);
        error.insert(QStringLiteral("ERROR_STEP_CODE"), 1);
        Later([callback, error]() { callback(false, error); });
        return;
    }
    const tagDEVICE_ATTRIBUTE *attribute = owner_ ? owner_->DeviceAttribute() : nullptr;
    const QString role = attribute ? attribute->upgrade_role : QString();
    auto watch = life_.Watch();
    server->ApiGetfileReleaseNote(
        key.device, Token(), language, version, Account(), key.is_released == 0, role,
        [this, watch, version, language, callback](bool ok, const QJsonObject &reply) {
            if (!watch.IsAlive())
                return;
            ClearSigCacheFiles();
            if (!ok) {
                QJsonObject copy = reply;
                copy.insert(QStringLiteral("ERROR_STEP_CODE"), 1);
                return callback(false, copy);
            }
            const QString note = PickReleaseNote(reply, version, language);
            // The device is asked for again and not taken from the request, because it may have
            // been exchanged or disconnected while the server was answering. Its newer_events flag
            // decides whether the note goes out under the lower-case or the upper-case name;
            // without a device it is the upper-case one.
            const tagDEVICE_ATTRIBUTE *device = owner_ ? owner_->DeviceAttribute() : nullptr;
            const bool newer = device && device->newer_events;
            callback(true, QJsonObject{{newer ? QStringLiteral("release_note") : QStringLiteral("RELEASE_NOTE"), note}});
        });
}

void ZAVFirmRegisterServiceAgent::RemoveCacheDir()
{
    const QString folder = CacheFolderText();
    const QFileInfo info(folder);
    // rmdir removes only an empty folder, so one that still holds cache files stays.
    if (!folder.isEmpty() && info.exists() && info.isDir())
        QDir().rmdir(folder);
}

// ---------------------------------------------------------------------------------------------
// Local firmware packages

void ZAVFirmRegisterServiceAgent::UnzipFirmPack(const QString &zipPath, const QString &folder, UnzipCallback callback)
{
    // Makes the target folder first, then leaves the work to the shared extractor, which calls
    // back itself once it has started.
    if (folder.isEmpty() || !ZAVPrivateFolder::Make(folder)) {
        ZAV_LOG(Error) << "UnzipFirmPack: can make path to put temp file";
        Later([callback]() { callback(false, kUnzipNoFolder); });
        return;
    }
    // The extractor refuses every entry that would leave the folder and reports on the main thread.
    if (!Compress_Pro::GetInstance()->StartExtract(zipPath, folder, true, callback)) {
        ZAV_LOG(Error) << "UnzipFirmPack: the unpacker is busy with another job";
        // A refused start has not taken over the callback, so the busy answer has to be given
        // here.
        Later([callback]() { callback(false, kUnzipBusy); });
    }
}

void ZAVFirmRegisterServiceAgent::GetLocalCfgInfoOffline(const FirmPackKey &key, const tagVERSION &version,
                                                         const QString &path, Reply callback)
{
    // Unlike the server requests, this answers before it returns, on success and on failure alike;
    // callers must not expect the reply to come later.
    LoadLocalCfg(key, version, path, callback);
}

void ZAVFirmRegisterServiceAgent::GetSingleCfgInfoOffline(const FirmPackKey &key, const tagVERSION &version,
                                                          const QString &packageFolder, Reply callback)
{
    // The device name comes from a registration: it must stay a plain name inside the folder.
    const QString path = !packageFolder.isEmpty() && IsSafePathComponent(key.device)
                             ? QStringLiteral("%1%2.cfg.sig").arg(packageFolder, key.device)
                             : QString();
    // The folder is joined as it is and has to end with "/": "pkg/" and zi121 give
    // "pkg/zi121.cfg.sig". A refused name or an empty folder gives an empty path, which
    // LoadLocalCfg answers with sub code 1.
    LoadLocalCfg(key, version, path, callback);
}

void ZAVFirmRegisterServiceAgent::LoadLocalCfg(const FirmPackKey &key, const tagVERSION &version,
                                               const QString &path, const Reply &callback)
{
    // Makes the local configuration the only cached version of its key. The earlier versions are
    // dropped before the file is read, so after a failure the key has no versions at all.
    CfgInfoMap &versions = cfg_cache_[key];
    versions.clear();
    auto record = std::make_shared<tagFIRM_PACK_CFG_INFO2>();
    // Stored under the version the caller passed, not the one in the file, so later lookups must
    // use the caller's.
    versions[version] = record;

    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Error) << "can't find cache file: " << path;
        versions.erase(version);
        return callback(false, LocalError(1));
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // Takes the record out before it answers, so a callback that looks up the version does not
    // find a half-read one. It may capture by reference because it runs only within this function.
    auto refuse = [&](const QString &why) {
        ZAV_LOG(Error) << why;
        versions.erase(version);
        callback(false, LocalError(2));
    };
    if (!IsFileSignCheckOk(bytes)) {
        return refuse(QStringLiteral("IsFileSignCheckOk failed! device: %1, is_released: %2, firm_server: %3 version: %4")
                          .arg(key.device, QString::number(unsigned(key.is_released)),
                               QString::number(key.firm_server), version.text));
    }
    // As with a downloaded configuration, the signed bytes are kept whole and only the checked
    // payload is parsed.
    record->cfg_data = bytes;
    record->ParseFirmPackCfg(GetSignFilePayload(bytes));
    // Module files are looked up by their own names in the package folder: plain names only.
    for (const FirmPackModule &module : record->modules) {
        // One bad name refuses the whole configuration. All names are checked before the loop
        // below adds file records, and returning at once matters because refuse has already taken
        // the record out of the cache.
        if (!IsSafePathComponent(module.file_name))
            return refuse(QStringLiteral("local cfg names a module file outside its folder: ") + module.file_name);
    }
    for (const FirmPackModule &module : record->modules)
        record->firm_files.push_back(FileRecordOf(module, BigFileMode(module)));
    callback(true, QJsonObject());
}

tagVERSION ZAVFirmRegisterServiceAgent::GetVersionFromLocalCfgOffline(const QString &path)
{
    tagVERSION result;
    result.FromString(QStringLiteral("00.00.00.00"), tagVERSION::kDotted4);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Error) << "can't find cfg file: " << path;
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (!IsFileSignCheckOk(bytes)) {
        ZAV_LOG(Error) << "IsFileSignCheckOk failed " << path;
        return result;
    }
    tagFIRM_PACK_CFG_INFO2 record;
    record.ParseFirmPackCfg(GetSignFilePayload(bytes));
    // Taken from a temporary record, so asking for a file's version leaves the cache as it was.
    result = record.version;
    ZAV_LOG(Info) << "product cfg version:" << result.text;
    return result;
}
