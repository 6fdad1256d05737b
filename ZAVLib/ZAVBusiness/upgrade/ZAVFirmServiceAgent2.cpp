/*
 * Fetches the list of firmware packs for a product, then each pack's configuration, and later the
 * module files of one chosen pack, checking signatures, sizes and digests on the way. The work is
 * a chain of asynchronous requests whose replies start the next one. All of them share
 * cfg_info_list_, which GetConfigInfo or SetCfgInfoList must fill before GetFirmwareData can find
 * a version. One list or download job runs at a time, and replies compare the version text again
 * because the list can be replaced while a request is out. Release notes are fetched separately
 * and do not touch the list.
 */
#include "ZAVFirmServiceAgent2.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVJob.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"
#include "ZAVSignedImage.h"
#include "ZAVUtils.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <limits>

namespace {

QString Setting(const char *name)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(name))).trimmed();
}

QJsonObject Failure(int subCode) { return ZAVServerApi::ErrorObject(ZAVFirmServiceAgent2::kErrorType, subCode); }

// Works on its own copy of the error and adds the stage that failed: 1 for the pack list, 2 for
// the configurations. Release note failures also carry 1.
QJsonObject WithStep(QJsonObject error, int step)
{
    error.insert(QStringLiteral("ERROR_STEP_CODE"), step);
    return error;
}

QString UserToken() { return AppModelValue("user_token"); }
QString UserAccount() { return AppModelValue("email"); }

// Lower-case hexadecimal MD5 of an open file, read in fixed chunks so a large image never sits in
// memory whole.
QString FileMd5(QFile &file)
{
    // Reading starts at the file's current position, so the file must be freshly opened. A read
    // error ends the loop just as the end of the file does, and the digest then covers only the
    // bytes read so far.
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray chunk;
    while (!(chunk = file.read(ZAVFirmServiceAgent2::kReadChunk)).isEmpty())
        hash.addData(chunk);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

ZAVFirmServiceAgent2::ZAVFirmServiceAgent2(IZAVUpgradeOwner *owner) : ZAVFirmwareServiceAgent(owner) {}

// The jobs end as OwnerGone (their callers are not answered) before the server API goes, which
// drops every request still out without calling back.
ZAVFirmServiceAgent2::~ZAVFirmServiceAgent2() = default;

void ZAVFirmServiceAgent2::SetServiceUrl(const QString &url) { server_api_.SetBaseUrl(url); }

// The flag goes out with the list, configuration and release note requests. The request for a
// module file does not carry it.
void ZAVFirmServiceAgent2::SetOfficialServer(const bool &flag) { eng_ = flag; }

QString ZAVFirmServiceAgent2::PackListCachePath() const
{
    // An empty path means there is no cache folder. GetFirmPackListFile then neither reads nor
    // writes a stored list.
    const QString folder = CacheFolder();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("pack.list"));
}

// ---------------------------------------------------------------------------------------------
// Device facts and settings

QString ZAVFirmServiceAgent2::DeviceProductName() const
{
    // Empty when there is no owner or no device attribute. Callers that compare the name with a
    // setting must rule out the empty case themselves.
    const tagDEVICE_ATTRIBUTE *attribute = owner_ ? owner_->DeviceAttribute() : nullptr;
    return attribute ? attribute->device_name : QString();
}

bool ZAVFirmServiceAgent2::NewerEvents() const
{
    // Without an owner or attribute this is false, so the older event and field names are used.
    const tagDEVICE_ATTRIBUTE *attribute = owner_ ? owner_->DeviceAttribute() : nullptr;
    return attribute && attribute->newer_events;
}

bool ZAVFirmServiceAgent2::IsSubProductDevice() const
{
    // An unset key names no product, also not a device whose name is unknown.
    const QString key = Setting("firmware_sub_product_key");
    return !key.isEmpty() && DeviceProductName() == key;
}

QString ZAVFirmServiceAgent2::SubProductType() const
{
    return IsSubProductDevice() ? Setting("firmware_sub_product_type") : QString();
}

bool ZAVFirmServiceAgent2::TakesUnsignedCfg() const
{
    // An unknown device is refused before the lookup, so an empty entry in the setting cannot
    // match it. The answer matters only after the signature check of a configuration has failed.
    const QString name = DeviceProductName();
    if (name.isEmpty())
        return false;
    return SplitNameList(Setting("firmware_unsigned_cfg_products")).contains(name);
}

// ---------------------------------------------------------------------------------------------
// Chains that answer once

bool ZAVFirmServiceAgent2::Busy() const
{
    // The list job and the download job exclude each other as well as themselves, because both
    // work on cfg_info_list_ by index.
    return (list_job_ && list_job_->IsRunning()) || (download_job_ && download_job_->IsRunning());
}

// ---------------------------------------------------------------------------------------------
// Pack list and configurations

void ZAVFirmServiceAgent2::GetConfigInfo(const QString &product, Reply callback)
{
    // Checked before product_ is changed, so a refused call does not switch the product under the
    // requests of the running job.
    if (Busy()) {
        ZAV_LOG(Warning) << "pack list asked while the agent is busy";
        if (callback)
            callback(false, WithStep(Failure(kBusy), 1));
        return;
    }
    product_ = product;
    // The order of the steps matters: the second one walks the list that the first one has stored.
    RunRequest(this, list_job_, {PackListStep(), ConfigurationsStep()}, std::move(callback));
}

ZAVSteps::Step ZAVFirmServiceAgent2::PackListStep()
{
    ZAVSteps::Step step;
    step.begin = [this](ZAVSteps::Next next) {
        GetFirmPackListFile([this, next](bool ok, const QJsonObject &reply) {
            if (!ok) {
                ZAV_LOG(Debug) << "GetFirmPack Info failed, please check your network status!";
                ZAV_LOG_PAGE("upgrade", Debug) << "从服务器获取固件信息失败！请检查网络问题！";
                next(ZAVSteps::Answer::Fail(0, QString(), WithStep(reply, 1)));
                return;
            }
            // The list is stored before next is called, because the following step reads it
            // straight away.
            TakePackList(reply);
            next(ZAVSteps::Answer::Ok());
        });
    };
    return step;
}

ZAVSteps::Step ZAVFirmServiceAgent2::ConfigurationsStep()
{
    ZAVSteps::Step step;
    step.begin = [this](ZAVSteps::Next next) {
        // An empty list is a valid result and ends the step well. Asking for index 0 would instead
        // fail with kPackIndexOutside.
        if (cfg_info_list_.empty()) {
            next(ZAVSteps::Answer::Ok());
            return;
        }
        GetSingleCfgInfo(0, [next](bool done, const QJsonObject &result) {
            if (!done) {
                ZAV_LOG(Debug) << "GetDevFirmPackCfgInfo failed, please check your network status or confirm that "
                                  "the cfg file is existed!";
                ZAV_LOG_PAGE("upgrade", Debug) << "从服务器获取大包配置文件失败！请检查网络问题或确认配置文件是否存在！";
                next(ZAVSteps::Answer::Fail(0, QString(), WithStep(result, 2)));
                return;
            }
            next(ZAVSteps::Answer::Ok());
        });
    };
    return step;
}

void ZAVFirmServiceAgent2::GetFirmPackListFile(Reply callback)
{
    // Consent is the number 1 exactly. A JSON true, a text "1" or a missing option all compare
    // unequal and keep the serial number out of the request.
    const bool userAllowSn = ZAVDeviceDll::g_DllOptions.options.value(QStringLiteral("sn")) == QJsonValue(1);
    const QString appVersion = QStringLiteral("kv2/csm/%1").arg(QStringLiteral("2.0.4"));
    const std::shared_ptr<UpgradeFetchListDeviceInfo> facts = fetch_list_info_;
    if (facts) {
        ZAV_LOG_TO("GetFirmPackListFile", "upgrade", Info)
            << " category -> " << facts->category << " , sn -> " << facts->sn << " , user_allow_sn -> "
            << (userAllowSn ? 1 : 0) << " , firm_version -> " << facts->firm_version << " , kv2_version -> "
            << appVersion;
    } else {
        ZAV_LOG_TO("GetFirmPackListFile", "upgrade", Info) << "fetch_list_info_ is nil";
    }

    const QString cachePath = PackListCachePath();
    // The stored list is used only during an upgrade. If it cannot be opened or parsed, or is not
    // an array, control falls through to the server request.
    if (!cachePath.isEmpty() && owner_ && owner_->is_upgrading && QFileInfo(cachePath).isFile()) {
        // While an upgrade runs the device may have lost the network path; the list that started
        // it still names every pack, and each configuration is fetched and checked again anyway.
        QFile file(cachePath);
        if (file.open(QIODevice::ReadOnly)) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
            if (error.error == QJsonParseError::NoError && doc.isArray()) {
                if (callback)
                    callback(true, QJsonObject{{QStringLiteral("data"), doc.array()}});
                return;
            }
        }
    }

    // Device headers of the facts' category only; the serial number only with the user's consent.
    QString sn[4], version[4];
    // The range is checked before the category is used as an array index. For a battery only the
    // battery slots are filled and the other three pairs go out empty. The firmware version is
    // sent whatever the user chose for the serial number.
    if (facts && facts->category >= UpgradeFetchListDeviceInfo::kAircraft &&
        facts->category <= UpgradeFetchListDeviceInfo::kBattery) {
        if (userAllowSn)
            sn[facts->category] = facts->sn;
        version[facts->category] = facts->firm_version;
    }
    const QString country = AppModelValue("country_type").toUpper();
    using Fact = UpgradeFetchListDeviceInfo;
    server_api_.ApiGetfileGetallfile(
        product_, UserToken(), UserAccount(), SubProductType(), eng_, QString(), country, sn[Fact::kAircraft],
        sn[Fact::kGoggles], sn[Fact::kRemoteController], sn[Fact::kBattery], version[Fact::kAircraft],
        version[Fact::kGoggles], version[Fact::kRemoteController], version[Fact::kBattery], true, appVersion,
        life_.Watch().Guard([this, cachePath, callback](bool ok, const QJsonObject &reply) {
            ClearSigCacheFiles();
            // A failed request leaves the previously stored list in place. Storing is optional: if
            // the file cannot be opened or restricted, the reply is still passed on.
            if (ok && !cachePath.isEmpty()) {
                // Written aside and renamed: a list cut short by a crash is never read back.
                QSaveFile file(cachePath);
                // Access is limited to the owner before any content is written, so the list is not
                // readable by others even for a moment.
                if (file.open(QIODevice::WriteOnly) &&
                    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
                    file.write(QJsonDocument(reply.value(QStringLiteral("data")).toArray()).toJson(QJsonDocument::Compact));
                    file.commit();
                }
            }
            if (callback)
                callback(ok, reply);
        }));
}

void ZAVFirmServiceAgent2::TakePackList(const QJsonObject &reply)
{
    // Replaces the whole list, so an index taken earlier may now point to another pack or past the
    // end. That is why later replies compare the version as well.
    cfg_info_list_.clear();
    const bool subProductDevice = IsSubProductDevice();
    for (const QJsonValue &entry : reply.value(QStringLiteral("data")).toArray()) {
        if (!entry.isObject())
            continue;
        tagFIRM_PACK_CFG_INFO2 pack;
        pack.ParseFirmPackListItem(entry.toObject());
        // Packs made for a sub-product are only for the device that is one.
        if (!pack.sub_product_types.isEmpty() && !subProductDevice)
            continue;
        cfg_info_list_.push_back(pack);
    }
}

// Fetches one configuration and, from its reply, starts the next, so a single request is out at a
// time and the caller is answered once at the end. Any failed request stops the chain, while a
// configuration with a bad signature only drops its pack.
void ZAVFirmServiceAgent2::GetSingleCfgInfo(int index, Reply callback)
{
    if (index < 0 || size_t(index) >= cfg_info_list_.size()) {
        if (callback)
            callback(false, Failure(kPackIndexOutside));
        return;
    }
    const QString version = cfg_info_list_[size_t(index)].version.text;
    server_api_.ApiGetfileDownload(
        version, product_, UserToken(), QStringLiteral("pc"), UserAccount(), SubProductType(), eng_,
        life_.Watch().Guard([this, index, version, callback](bool ok, const QByteArray &bytes, const QJsonObject &error) {
            if (!ok) {
                ZAV_LOG(Info) << QStringLiteral("GetCfg Info failed, please check your network status! version: %1")
                                     .arg(version);
                ZAV_LOG_PAGE("upgrade", Debug) << "从服务器获取固件cfg信息失败！请检查网络问题！";
                if (callback)
                    callback(false, error);
                return;
            }
            // The list may have been replaced while the request was out.
            if (size_t(index) >= cfg_info_list_.size() || cfg_info_list_[size_t(index)].version.text != version) {
                if (callback)
                    callback(false, Failure(kVersionNotListed));
                return;
            }
            const int count = int(cfg_info_list_.size());
            // Computed before the list can shrink. Three good packs give 0, 33 and 66, so 100 is
            // not reported. If the second is dropped, its step reports 33 and the next one, again
            // at index 1 but now of 2, reports 50.
            const int progress = index * 100 / count;
            int next = index + 1;
            // This reference is valid only until the erase below, so nothing after that branch may
            // use it.
            tagFIRM_PACK_CFG_INFO2 &pack = cfg_info_list_[size_t(index)];
            if (IsFileSignCheckOk(bytes)) {
                // The complete signed bytes are kept in cfg_data, while the parser sees only the
                // payload without the signature wrapping.
                pack.cfg_data = bytes;
                pack.ParseFirmPackCfg(GetSignFilePayload(bytes));
            } else if (TakesUnsignedCfg()) {
                ZAV_LOG(Warning) << "configuration of " << version << " taken without a signature";
                pack.cfg_data = bytes;
                pack.ParseFirmPackCfg(bytes);
            } else {
                // Its list fields alone would still offer the pack, even as the latest one, while
                // nothing of it is known to come from the maker: it leaves the list, and the next
                // pack takes its place.
                ZAV_LOG(Error) << "IsFileSignCheckOk failed! version: " << version;
                cfg_info_list_.erase(cfg_info_list_.begin() + index);
                next = index;
            }
            if (owner_) {
                if (NewerEvents())
                    owner_->PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_firm_pack_list_progress")},
                                                 {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("progress"), progress}}}});
                else
                    owner_->PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("firmware_refresh_progress")},
                                                 {QStringLiteral("PROGRESS"), progress}});
            }
            // After a removal next equals index, and the comparison uses the reduced size, so
            // dropping the last pack ends the chain.
            if (next < int(cfg_info_list_.size())) {
                GetSingleCfgInfo(next, callback);
                return;
            }
            // Dropped packs do not turn the result into a failure. Even a list emptied this way is
            // a success, and GetLatestVersion then returns an empty string.
            if (callback)
                callback(true, QJsonObject());
        }));
}

int ZAVFirmServiceAgent2::FindPackIndex(const QString &version) const
{
    // The text must match exactly. If a version is listed twice, the first entry is taken, and -1
    // means it is not listed.
    for (size_t i = 0; i < cfg_info_list_.size(); ++i) {
        if (cfg_info_list_[i].version.text == version)
            return int(i);
    }
    return -1;
}

QString ZAVFirmServiceAgent2::GetLatestVersion()
{
    if (cfg_info_list_.empty())
        return QString();
    // With every packed number 0 the first entry stays the answer.
    size_t best = 0;
    for (size_t i = 1; i < cfg_info_list_.size(); ++i) {
        // The strict comparison keeps the earlier of two equal entries: packed numbers 5, 9, 9
        // select index 1.
        if (cfg_info_list_[i].version.packed > cfg_info_list_[best].version.packed)
            best = i;
    }
    return cfg_info_list_[best].version.text;
}

void ZAVFirmServiceAgent2::SetCfgInfoList(const std::vector<tagFIRM_PACK_CFG_INFO2> &list) { cfg_info_list_ = list; }

// ---------------------------------------------------------------------------------------------
// Firmware download

void ZAVFirmServiceAgent2::GetFirmwareData(const QString &version, Reply callback)
{
    if (Busy()) {
        ZAV_LOG(Warning) << "firmware asked while the agent is busy";
        if (callback)
            callback(false, Failure(kBusy));
        return;
    }
    // The version is looked up only in the list already held. Nothing is fetched here to find it,
    // so a list must have been loaded before.
    const int index = FindPackIndex(version);
    ZAV_LOG(Debug) << "GetFirmwareData " << index << " " << version;
    ZAV_LOG_PAGE("upgrade", Debug) << "在固件列表中查询到该固件index为：" << index << "  版本号为：" << " " << version;
    if (index < 0) {
        ZAV_LOG(Info) << "not exit the package!!!";
        ZAV_LOG_PAGE("upgrade", Debug)
            << "固件列表中未找到目标固件！请确认列表中是否有此版本或者因为网络问题导致固件列表拉取失败(复制上面的网址到"
               "浏览器确认网络是否通畅)，升级结束！";
        if (callback)
            callback(false, Failure(kVersionNotListed));
        return;
    }
    // Both counters belong to one download. A progress value left from an earlier run would
    // suppress every lower percentage of this one.
    download_progress_ = 0;
    downloaded_bytes_ = 0;
    // Files are appended as they arrive, so without this a second download of the same pack would
    // hold each module twice.
    cfg_info_list_[size_t(index)].firm_files.clear();
    ZAVSteps::Step modules;
    modules.begin = [this, index](ZAVSteps::Next next) {
        GetSingleFirmData(index, 0, [next](bool ok, const QJsonObject &result) {
            next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, QString(), result));
        });
    };
    RunRequest(this, download_job_, {modules}, std::move(callback));
}

// Downloads the modules of one pack strictly one after another: each finished file is stored and
// its reply starts the next index. The caller is answered after the last module or at the first
// failure.
void ZAVFirmServiceAgent2::GetSingleFirmData(int packIndex, int moduleIndex, Reply callback)
{
    if (packIndex < 0 || size_t(packIndex) >= cfg_info_list_.size()) {
        ZAV_LOG(Error) << QStringLiteral("list size:%1, pack index:%2").arg(cfg_info_list_.size()).arg(packIndex);
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("固件列表的大小为:%1, 要寻找的固件包的索引为%2, 从服务器获取的固件列表中(可能网络问题获取固件列表失败)"
                              "没有目标固件包！请检查网络状况并复制上面的网址到浏览器确认是否可以下载固件，升级结束！")
                   .arg(cfg_info_list_.size())
                   .arg(packIndex);
        if (callback)
            callback(false, Failure(kPackIndexOutside));
        return;
    }
    tagFIRM_PACK_CFG_INFO2 &pack = cfg_info_list_[size_t(packIndex)];
    // A pack without modules fails here at index 0 with kModuleIndexOutside. It does not count as
    // an empty success.
    if (moduleIndex < 0 || size_t(moduleIndex) >= pack.modules.size()) {
        ZAV_LOG(Error) << QStringLiteral("cfg list size:%1, cfg index:%2").arg(pack.modules.size()).arg(moduleIndex);
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("cfg文件列表的大小为:%1, 要寻找的cfg文件的索引为%2, 从服务器获取的cfg文件列表中(可能网络问题获取固件列表"
                              "失败)没有目标cfg文件！请检查网络状况并复制上面的网址到浏览器确认是否可以下载固件，升级结束！")
                   .arg(pack.modules.size())
                   .arg(moduleIndex);
        if (callback)
            callback(false, Failure(kModuleIndexOutside));
        return;
    }
    // Copied, as is the version below, because the reply comes later and the list entry may be
    // gone by then.
    const FirmPackModule module = pack.modules[size_t(moduleIndex)];
    // Decides what the answer's data means. For a big file, or when downloads are kept, it is a
    // path on disk, otherwise the file's content. is_path passes this on to whoever reads
    // firm_files.
    const bool big = (owner_ && owner_->keep_downloaded_firmware) || module.size > kBigFileLimit;
    const QString version = pack.version.text;
    FetchFile(version, module, life_.Watch().Guard([this, packIndex, moduleIndex, module, version, big, callback](
                                   bool done, int percent, const QByteArray &data, const QJsonObject &info) {
        // The answer has three forms: done with data, not done with a negative percent for a
        // failure, and not done with a percent from 0 up for progress.
        if (done) {
            // The list may have been replaced while the file was on its way.
            if (size_t(packIndex) >= cfg_info_list_.size() || cfg_info_list_[size_t(packIndex)].version.text != version) {
                if (callback)
                    callback(false, Failure(kVersionNotListed));
                return;
            }
            tagFIRM_PACK_CFG_INFO2 &current = cfg_info_list_[size_t(packIndex)];
            FirmFileData file;
            file.data = data;
            file.module_id = module.module_id;
            file.group = module.group;
            file.file_name = module.file_name;
            file.is_path = big;
            current.firm_files.push_back(file);
            // The last module ends the chain before downloaded_bytes_ is raised, since no further
            // progress depends on it.
            if (size_t(moduleIndex) + 1 >= current.modules.size()) {
                if (callback)
                    callback(true, QJsonObject());
                return;
            }
            // For a big file data holds only the path, so its length would be wrong here and the
            // size is read from disk.
            downloaded_bytes_ += big ? uint64_t(QFileInfo(QString::fromLocal8Bit(data)).size()) : uint64_t(data.size());
            GetSingleFirmData(packIndex, moduleIndex + 1, callback);
            return;
        }
        if (percent < 0) {
            if (callback)
                callback(false, info);
            return;
        }
        const uint64_t total =
            size_t(packIndex) < cfg_info_list_.size() ? cfg_info_list_[size_t(packIndex)].total_size : 0;
        // A pack whose configuration names no sizes has no overall percentage.
        if (total == 0)
            return;
        const uint8_t overall = OverallProgress(module.size, percent, downloaded_bytes_, total);
        // Only a rise is passed on, so repeated or lower percentages from the network layer
        // produce no signal.
        if (overall <= download_progress_)
            return;
        download_progress_ = overall;
        if (overall > 100) {
            ZAV_LOGGER(Error).println("download process error more than 100, process = %d  real process = %d",
                                      int(overall), int(overall));
        }
        emit PushDownloadProgress(overall, version);
    }), big, 0);
}

uint8_t ZAVFirmServiceAgent2::OverallProgress(uint64_t moduleSize, int percent, uint64_t downloaded, uint64_t total)
{
    if (total == 0 || percent < 0)
        return 0;
    // Finished modules count in full and the current one by its share. With a total of 1000, 300
    // bytes done and a 400-byte module at 50 percent this is (400 * 50 + 300 * 100) / 1000 = 50.
    // Dividing once at the end avoids losing a fraction for each part.
    return uint8_t((moduleSize * uint64_t(percent) + downloaded * 100) / total);
}

void ZAVFirmServiceAgent2::GetFirmwareFile(tagFIRM_PACK_CFG_INFO2 &pack, FirmPackModule &module,
                                           FileAnswer continuation, bool big, uint8_t retries)
{
    // Only the version text of the pack is used, and the retry count lets a caller start with part
    // of the digest retries already spent.
    FetchFile(pack.version.text, module, std::move(continuation), big, retries);
}

QString ZAVFirmServiceAgent2::LocalPathOf(const FirmPackModule &module) const
{
    // The name comes from the server's configuration: a plain name inside the cache folder only.
    const QString folder = CacheFolder();
    // An empty result means refused: no cache folder is set or the name is not a plain one.
    // FetchFile then stops before any request is sent.
    if (folder.isEmpty() || !IsSafePathComponent(module.file_name))
        return QString();
    return SafeJoinPath(QDir::cleanPath(folder), module.file_name);
}

void ZAVFirmServiceAgent2::RemoveCachedFile(const QString &path) const
{
    // Only a file of the cache folder itself is ever removed, whatever the answer named.
    const QString folder = CacheFolder();
    if (path.isEmpty() || folder.isEmpty())
        return;
    const QFileInfo info(path);
    // Canonical paths resolve links and relative parts, so two spellings of the same folder still
    // compare equal. A file in a subfolder has a different parent and is left alone.
    if (!info.isFile() || QDir(info.absolutePath()).canonicalPath() != QDir(folder).canonicalPath())
        return;
    QFile::remove(info.absoluteFilePath());
}

bool ZAVFirmServiceAgent2::LocalFileMatches(const FirmPackModule &module, const QString &localPath,
                                            bool &opened) const
{
    QFile file(localPath);
    // opened tells the caller why the match failed: a file that could not be read is passed over
    // quietly, while one with wrong content is logged.
    opened = file.open(QIODevice::ReadOnly);
    if (!opened)
        return false;
    // The digest is compared as text: a configuration that writes it in upper case never matches.
    return file.size() == qint64(module.size) && FileMd5(file) == module.md5;
}

void ZAVFirmServiceAgent2::FetchFile(const QString &packVersion, const FirmPackModule &module, FileAnswer continuation,
                                     bool big, uint8_t retries)
{
    // Needed even when nothing is reused, because it checks the file name before that name and the
    // folder are given to the server API.
    const QString localPath = LocalPathOf(module);
    if (localPath.isEmpty()) {
        ZAV_LOG(Error) << "refused module file name of " << module.module_id.idText;
        ZAV_LOG_PAGE("upgrade", UiError) << "模块 " << module.module_id.idText << " 固件文件名无效";
        if (continuation)
            continuation(false, -1, QByteArray(), Failure(kNoLocalPath));
        return;
    }
    // Reuse depends on the keep flag, which also makes GetSingleFirmData treat the answer as a
    // path. That is why the path, and not the content, is returned here. A file that does not
    // match falls through to a normal download.
    if (owner_ && owner_->keep_downloaded_firmware && QFileInfo::exists(localPath)) {
        bool opened = false;
        if (LocalFileMatches(module, localPath, opened)) {
            if (continuation)
                continuation(true, -1, localPath.toLocal8Bit(), QJsonObject());
            return;
        }
        if (opened)
            ZAV_LOG(Error) << QStringLiteral("local firm file %1 invalid!").arg(module.file_name);
    }

    const QString folder = owner_ ? owner_->firm_cache_folder : QString();
    // The server API takes a signed 32-bit size; larger modules are never reused from the cache
    // by size alone, their digest is checked all the same.
    const int32_t expected = module.size > uint32_t(std::numeric_limits<int32_t>::max())
                                 ? std::numeric_limits<int32_t>::max()
                                 : int32_t(module.size);
    server_api_.ApiGetfileFirmware(
        module.version.text, packVersion, module.module_id.idText, UserToken(), product_, module.file_name,
        UserAccount(),
        life_.Watch().Guard([this, packVersion, module, big, retries, continuation](bool done, int percent, const QByteArray &data,
                                                                 const QJsonObject &info) {
            // Progress and failures are passed on unchanged, and the receiver tells them apart by
            // the sign of percent. Only a finished file goes on to CheckFile.
            if (!done) {
                if (continuation)
                    continuation(false, percent, data, info);
                return;
            }
            CheckFile(packVersion, module, big, retries, continuation, data, info);
        }),
        folder, big, expected);
}

// Decides whether a finished download may be used, by comparing the size and digest reported in
// info with those of the configuration. A wrong size fails at once, while a wrong digest of a file
// on disk is fetched again a limited number of times.
void ZAVFirmServiceAgent2::CheckFile(const QString &packVersion, const FirmPackModule &module, bool big,
                                     uint8_t retries, const FileAnswer &continuation, const QByteArray &data,
                                     const QJsonObject &info)
{
    const QString id = module.module_id.idText;
    // A missing size becomes -1, which no module size equals, so an answer without one is refused.
    const qint64 received = qint64(info.value(QStringLiteral("size")).toDouble(-1));
    const QString url = info.value(QStringLiteral("url")).toString();
    if (received != qint64(module.size)) {
        ZAV_LOG_PAGE("upgrade", UiError)
            << QStringLiteral("模块 %1 下载固件实际大小与服务器返回固件大小不同，下载固件实际大小为: %2 ，服务器返回固件大小为: %3 .")
                   .arg(id)
                   .arg(received)
                   .arg(module.size);
        ZAV_LOG(Debug) << QStringLiteral("%1 firm size is not same! local size: %2, server cfg size: %3")
                              .arg(id)
                              .arg(received)
                              .arg(module.size);
        // The lower bound leaves out the -1 of a missing size. The upper one keeps large binary
        // data out of the log.
        if (received >= 0 && received <= 100) {
            // A short answer is usually the server's own error text.
            const QString content = QString::fromUtf8(data);
            ZAV_LOG_PAGE("upgrade", UiError) << QStringLiteral("本地下载固件内容为：%1.").arg(content);
            ZAV_LOG(Debug) << QStringLiteral("local firm content is: %1").arg(content);
        }
        // A file of the wrong size is no firmware: it does not stay in the cache.
        RemoveCachedFile(url);
        if (continuation)
            continuation(false, -1, QByteArray(), Failure(kSizeMismatch));
        return;
    }
    const QString md5 = info.value(QStringLiteral("md5")).toString();
    // The comparison is by text and case-sensitive, so a digest written in upper case in the
    // configuration does not match a lower-case one.
    if (md5 != module.md5) {
        ZAV_LOG_PAGE("upgrade", UiError)
            << QStringLiteral("模块 %1 固件本地计算md5值与服务器返回的md5值不同，本地计算md5值: %2 ，服务器返回的md5值: %3 .")
                   .arg(id, md5, module.md5);
        ZAV_LOG(Debug) << QStringLiteral("%1 firm md5 is not right! local md5: %2, server cfg md5: %3")
                              .arg(id, md5, module.md5);
        // Without a file path there is nothing on disk to discard, and the mismatch is reported
        // without another attempt.
        if (url.isEmpty()) {
            if (continuation)
                continuation(false, -1, QByteArray(), Failure(kDigestMismatch));
            return;
        }
        // Removed before the retry because its size is already right: left in place, it could be
        // taken from the cache by size and fail the same way again.
        RemoveCachedFile(url);
        // Counting from 0, this allows kDigestRetries further downloads after the first one.
        if (retries < kDigestRetries) {
            FetchFile(packVersion, module, continuation, big, uint8_t(retries + 1));
            return;
        }
        if (continuation)
            continuation(false, -1, QByteArray(), Failure(kDigestMismatch));
        return;
    }
    if (continuation)
        continuation(true, -1, data, info);
}

// ---------------------------------------------------------------------------------------------
// Release notes

void ZAVFirmServiceAgent2::GetReleaseNote(const int &target, const QString &version, const QString &language,
                                          Reply callback)
{
    // product_ is switched only for the duration of this call, so every path to the end must
    // restore it. Targets other than 1 and 2 ask for the current product.
    const QString remembered = product_;
    if (target == 1) {
        const QString alternative = Setting("firmware_release_note_alt_product");
        product_ = (!alternative.isEmpty() && DeviceProductName() == alternative) ? QStringLiteral("zi114")
                                                                                   : QStringLiteral("zi107");
    } else if (target == 2) {
        product_ = QStringLiteral("oj100");
    }
    const tagDEVICE_ATTRIBUTE *attribute = owner_ ? owner_->DeviceAttribute() : nullptr;
    const QString role = attribute ? attribute->upgrade_role : QString();
    server_api_.ApiGetfileReleaseNote(
        product_, UserToken(), language, version, UserAccount(), eng_, role,
        life_.Watch().Guard([this, version, language, callback](bool ok, const QJsonObject &reply) {
            ClearSigCacheFiles();
            if (!ok) {
                if (callback)
                    callback(false, WithStep(reply, 1));
                return;
            }
            // The note is chosen by the version and language captured with the request, so later
            // calls for other notes do not affect it.
            const QString note = PickReleaseNote(reply, version, language);
            // The field name follows the device's event style at the time the reply arrives.
            if (callback)
                callback(true, QJsonObject{{NewerEvents() ? QStringLiteral("release_note") : QStringLiteral("RELEASE_NOTE"),
                                            note}});
        }));
    // Restored as soon as the request has been handed over, without waiting for the reply. The
    // reply handler does not read product_, and list or file requests made in the meantime need
    // the original value.
    product_ = remembered;
}
