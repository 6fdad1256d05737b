// The upgrade from a firmware package the user picked on disk: the zip is unpacked into a fresh
// folder under the data location, its one signed cfg is read for every registered device, and the
// run goes on from the negotiation with the files of that folder. Also the FTP hosts of the
// download configuration file, which only a setting lets in.
#include "ZAVFirmRegisterUpgrader.h"

#include "Compress_Pro.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVUpgradeSettings.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagVERSION.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

const char *const kNoVersion = "00.00.0000";

// Refusals before the run (error type 2, step 1).
constexpr int kNotZip = 251;
constexpr int kNothingUnpacked = 252;
constexpr int kNoUnpackFolder = 249;
constexpr int kNotOneCfg = 248;

} // namespace

QString ZAVFirmRegisterUpgrader::LocalPackageRoot()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/local_package");
}

QString ZAVFirmRegisterUpgrader::LocalPackageVersion(const QString &cfgFileName)
{
    const QStringList fields = cfgFileName.split(QLatin1Char('_'));
    if (fields.size() < 3)
        return QLatin1String(kNoVersion);
    return QString(fields.at(2)).remove(QLatin1Char('v'));
}

QString ZAVFirmRegisterUpgrader::LocalPackageMinimum(const QString &deviceName, const QString &country)
{
    if (country != QLatin1String("US"))
        return QString();
    // Two products refuse older packages there: the first from 05.01.01.00, the second from 05.01.00.00.
    switch (ZAVUpgradeSettings::IndexOf("register_version_limit_products", deviceName)) {
    case 0:
        return QStringLiteral("05.01.01.00");
    case 1:
        return QStringLiteral("05.01.00.00");
    default:
        return QString();
    }
}

void ZAVFirmRegisterUpgrader::RefuseLocalPackage(int sub, const ReplyCallback &callback)
{
    error_info_ = QJsonObject();
    SetErrorInfo(2, sub, 1);
    QJsonObject value = error_info_;
    value.insert(QStringLiteral("status"), QStringLiteral("failure"));
    ZAV_LOG(Error) << "local package refused: 2-" << sub << "-1";
    SendEvent(QStringLiteral("push_upgrade_result"), value);
    // The request is answered as well, so the front end never waits for an answer that never comes.
    if (callback)
        callback(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("VALUE"), error_info_}});
}

void ZAVFirmRegisterUpgrader::UpgradeFirmPackFromLocalFile(const MODULE_ID &id, const QString &zipPath, bool,
                                                           ReplyCallback callback)
{
    const QFileInfo zip(zipPath);
    ZAV_LOG(Info) << "upgrade from local package: " << zipPath;
    // A package named ".zip" has no name of its own to unpack under.
    if (zip.suffix().toLower() != QLatin1String("zip") || zip.completeBaseName().isEmpty()) {
        RefuseLocalPackage(kNotZip, callback);
        return;
    }
    Compress_Pro *unpacker = Compress_Pro::GetInstance();
    const QString root = LocalPackageRoot();
    if (!zip.isFile() || root.isEmpty() || unpacker->IsBusy()) {
        RefuseLocalPackage(kNothingUnpacked, callback);
        return;
    }
    // What earlier requests unpacked goes; the folder is the upgrader's own.
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    QTemporaryDir fresh(root + QStringLiteral("/package-XXXXXX"));
    if (!fresh.isValid()) {
        RefuseLocalPackage(kNoUnpackFolder, callback);
        return;
    }
    fresh.setAutoRemove(false);
    const QString folder = fresh.path();
    local_unpack_percent_ = -1;
    decompress_percent_ = 0;
    local_package_life_.Renew();
    const ZAVLifeWatch life = local_package_life_.Watch();
    const bool started = unpacker->StartExtract(
        zip.absoluteFilePath(), folder, true,
        life.Guard([this, id, folder, callback](bool ok, int code) { OnLocalPackageUnpacked(ok, code, id, folder, callback); }));
    if (!started) {
        QDir(folder).removeRecursively();
        RefuseLocalPackage(kNothingUnpacked, callback);
    }
}

void ZAVFirmRegisterUpgrader::OnLocalPackageUnpacked(bool ok, int code, const MODULE_ID &id, const QString &folder,
                                                     ReplyCallback callback)
{
    if (!ok && code >= 0) {
        // Progress rises only, and ends at 100 once every entry is in place.
        const int percent = std::min(99, code);
        if (percent > local_unpack_percent_) {
            local_unpack_percent_ = percent;
            decompress_percent_ = percent;
            PushDecompressProgress();
        }
        return;
    }
    local_package_life_.Renew();
    if (!ok) {
        // An entry that would have left the folder makes the whole package untrusted.
        if (code == Compress_Pro::kEntriesRefused)
            ZAV_LOG(Error) << "local package entries refused: "
                           << Compress_Pro::GetInstance()->RefusedEntries().join(QStringLiteral(", "));
        ZAV_LOG(Error) << "local package not unpacked: " << code;
        QDir(folder).removeRecursively();
        RefuseLocalPackage(kNothingUnpacked, callback);
        return;
    }
    if (!QFileInfo(folder).isDir()) {
        RefuseLocalPackage(kNoUnpackFolder, callback);
        return;
    }
    local_unpack_percent_ = 100;
    decompress_percent_ = 100;
    PushDecompressProgress();
    const QFileInfoList cfgs =
        QDir(folder).entryInfoList({QStringLiteral("*.pro.cfg.sig")}, QDir::Files | QDir::Hidden, QDir::Unsorted);
    if (cfgs.size() != 1) {
        ZAV_LOG(Error) << "local package holds " << cfgs.size() << " *.pro.cfg.sig";
        RefuseLocalPackage(kNotOneCfg, callback);
        return;
    }
    StartLocalPackageRun(id, cfgs.first().absoluteFilePath(), callback);
}

void ZAVFirmRegisterUpgrader::StartLocalPackageRun(const MODULE_ID &id, const QString &cfgPath, ReplyCallback callback)
{
    current_device_ = main_device_;
    requested_device_ = id;
    pack_version_ = LocalPackageVersion(QFileInfo(cfgPath).fileName());
    upgrade_type_ = 0;
    upgrade_start_ms_ = NowMs();
    SendEvent(QStringLiteral("push_cmd_received"), QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    ResetErrorRecord();
    result_callback_ = std::move(callback);
    // From here every end is the run's one end, which also gives the cache folder back.
    BeginRun();
    RunStage(ZAVDeviceWork::Stage::Running);

    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    package_folder_ = QFileInfo(cfgPath).absolutePath() + QLatin1Char('/');
    upgrade_devices_.clear();
    upgrade_order_.clear();
    const QString country = AppModel().valueAt("country_type").toUpper();
    ZAV_LOG(Info) << "country code:" << country;

    const auto requested = register_devices_.find(id);
    if (requested != register_devices_.end() && agent) {
        ZAV_LOG(Info) << "select product name:" << requested->second.device_name;
        const QString minimum = LocalPackageMinimum(requested->second.device_name, country);
        if (!minimum.isEmpty()) {
            tagVERSION limit;
            limit.FromString(minimum, tagVERSION::kDotted4);
            const tagVERSION package = agent->GetVersionFromLocalCfgOffline(cfgPath);
            if (package.packed < limit.packed) {
                error_info_ = QJsonObject();
                SetErrorInfo(7, 1, 0);
                EndRun(false, QStringLiteral("version limit"), QString::fromUtf8("不允许升级 5.1 以下的固件"),
                           kStageVerify);
                return;
            }
        }
    }

    std::vector<MODULE_ID> devices;
    for (const auto &entry : register_devices_) {
        devices.push_back(entry.first);
        UpgradeDeviceRecord record = entry.second;
        record.enter_upgrade_value = 3;
        upgrade_devices_[entry.first] = record;
    }
    if (!IsMainDeviceRegistered() || requested == register_devices_.end() || !agent) {
        SetErrorInfo(4, 12, 0);
        error_info_.insert(QStringLiteral("device_id"), DeviceIdOf(id));
        EndRun(false, QStringLiteral("can't find device to upgrade"),
                   QString::fromUtf8("没有设备可以升级 通信id: %1 0%2").arg(id.type).arg(id.index), kStageUpgrade);
        return;
    }
    tagVERSION none;
    none.FromString(QLatin1String(kNoVersion), tagVERSION::kBuild16);
    for (const MODULE_ID &device : devices) {
        upgrade_order_.push_back(device);
        UpgradeDeviceRecord &record = upgrade_devices_.at(device);
        record.enter_upgrade_value = 4;
        record.target_version = QLatin1String(kNoVersion);
        bool read = false;
        // The agent answers before it returns.
        agent->GetLocalCfgInfoOffline(record.Key(), none, cfgPath, [this, &read](bool ok, const QJsonObject &reply) {
            if (!ok) {
                error_info_ = reply;
                EndRun(false, QStringLiteral("get cfg file error"), QString::fromUtf8("获取配置文件失败!"),
                           kStageUpgrade);
                return;
            }
            read = true;
        });
        if (!read)
            return;
    }
    transferred_bytes_ = 0;
    transfer_total_ = 0;
    transfer_percent_ = -1;
    upgrade_percent_ = -1;
    upgrade_stage_ = 1;
    StartUpgradeStage();
    RunUpgrade();
}

// --- the download configuration's FTP hosts ---------------------------------------------------------

void ZAVFirmRegisterUpgrader::LoadFtpHostOverrides()
{
    ftp_host_overrides_.clear();
    test_hosts_used_ = false;
    // The same file, from the same deployment-named folder, as the download-only series: a file
    // beside the program must not redirect an upgrade on its own.
    const QJsonObject hosts = ReadDownloadConfig().value(QStringLiteral("ftp_hosts")).toObject();
    for (auto product = hosts.begin(); product != hosts.end(); ++product) {
        const QJsonObject devices = product.value().toObject();
        for (auto device = devices.begin(); device != devices.end(); ++device) {
            const QString host = device.value().toString();
            QHostAddress address;
            // Only IPv4 addresses: a name or anything else would be looked up or probed as given.
            if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
                ZAV_LOG(Error) << "test download host refused: " << host;
                continue;
            }
            bool ok = false;
            const uint16_t bits = static_cast<uint16_t>(device.key().toUInt(&ok, 16));
            if (!ok || device.key().size() != 6) {
                ZAV_LOG(Error) << "test download device refused: " << device.key();
                continue;
            }
            // The id text is "0x" + type + index, two hex digits each.
            const MODULE_ID id(static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xFF));
            ftp_host_overrides_[product.key()][id] = address.toString();
        }
    }
    test_hosts_used_ = !ftp_host_overrides_.empty();
    if (test_hosts_used_) {
        ZAV_LOG(Warning) << "FTP hosts of test_download.json are used: this run is a test";
        ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("使用测试配置的FTP地址，本次升级为测试");
    }
}
