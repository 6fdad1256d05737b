// One-key runs: several registered devices in one run. Online, the target versions come from the
// agent's cached firmware lists or the front end's selection, then the download stage; offline,
// from a package the user picked, unpacked into a fresh folder of its own, nothing downloaded.
#include "ZAVFirmRegisterUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVLogger.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QDir>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>

// --- online -----------------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::UpgradeOneKey(const QJsonValue &list, const QJsonValue &onlyTransfer,
                                            ReplyCallback callback)
{
    std::map<int, QString> selection;
    for (const QJsonValue &entry : list.toArray()) {
        const QJsonObject item = entry.toObject();
        // emplace: the first of a repeated device holds.
        selection.emplace(item.value(QStringLiteral("device_id")).toInt(), item.value(QStringLiteral("version")).toString());
    }
    UpgradeOneKey(selection, onlyTransfer.toInt() == 1 || onlyTransfer.toBool(), std::move(callback));
}

void ZAVFirmRegisterUpgrader::UpgradeOneKey(const std::map<int, QString> &selection, bool only_transfer,
                                            ReplyCallback callback)
{
    // The start goes to the connected device: no device of an earlier request is kept.
    requested_device_ = MODULE_ID();
    pack_version_.clear();
    upgrade_type_ = 0;
    upgrade_start_ms_ = NowMs();
    result_callback_ = nullptr;
    BeginRun();
    UpdateDownloadConfig();
    SendEvent(QStringLiteral("push_cmd_received"), QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    result_callback_ = std::move(callback);
    ResetErrorRecord();
    upgrade_devices_.clear();
    if (selection.empty())
        ZAV_LOG_TO("FirmRegisterUPgreader", "upgrade", UiInfo)
            << QString::fromUtf8("升级列表为空，默认升级所有设备到最新版本");
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    const int kind = only_transfer ? 5 : 4;
    bool any = false;
    for (const auto &entry : register_devices_) {
        const MODULE_ID &id = entry.first;
        const RegisterDeviceRecord &registered = entry.second;
        // Devices of another firmware server are not ours to upgrade in one go.
        if (registered.server_type != 0)
            continue;
        UpgradeDeviceRecord item = registered;
        item.enter_upgrade_value = 3;
        ZAVFirmRegisterServiceAgent::CfgInfoMap list;
        if (agent && agent->FindCfgInfo(registered.Key(), list) && !list.empty()) {
            if (selection.empty()) {
                item.enter_upgrade_value = kind;
                item.target_version = list.rbegin()->first.text;
            } else if (const auto chosen = selection.find(DeviceIdOf(id)); chosen != selection.end()) {
                item.enter_upgrade_value = kind;
                item.target_version = chosen->second;
            }
        }
        any = any || item.enter_upgrade_value != 3;
        upgrade_devices_[id] = item;
    }
    if (main_device_.valid && any) {
        StartTestDownloadSeries();
        UpgradeDevices();
        return;
    }
    SetErrorInfo(4, 12, 0);
    EndRun(false, QStringLiteral("can't find device to upgrade"), QString::fromUtf8("没有设备可以升级"), kStageVerify);
}

// --- offline ----------------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::UpgradeOneKeyOffline(const QJsonValue &list, const QJsonValue &filePath,
                                                   ReplyCallback callback)
{
    std::vector<MODULE_ID> selection;
    for (const QJsonValue &entry : list.toArray()) {
        const int device = entry.toObject().value(QStringLiteral("device_id")).toInt();
        const MODULE_ID id(static_cast<uint8_t>(device & 0x1F), static_cast<uint8_t>((device >> 5) & 0x07));
        if (std::find(selection.begin(), selection.end(), id) == selection.end())
            selection.push_back(id);
    }
    UpgradeOneKeyOffline(selection, filePath.toString(), std::move(callback));
}

void ZAVFirmRegisterUpgrader::UpgradeOneKeyOffline(const std::vector<MODULE_ID> &selection, const QString &path,
                                                   ReplyCallback callback)
{
    requested_device_ = MODULE_ID();
    pack_version_.clear();
    upgrade_type_ = 0;
    test_download_ = false;
    result_callback_ = nullptr;
    BeginRun();
    upgrade_order_.clear();
    upgrade_start_ms_ = NowMs();
    if (const auto main = register_devices_.find(main_device_.communication_id); main != register_devices_.end())
        main_snapshot_ = main->second;
    SendEvent(QStringLiteral("push_cmd_received"), QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}});
    decompress_percent_ = 0;
    result_callback_ = std::move(callback);
    error_info_ = QJsonObject();
    upgrade_devices_.clear();
    std::vector<MODULE_ID> chosen = selection;
    if (chosen.empty()) {
        ZAV_LOG_TO("FirmRegisterUPgreader", "upgrade", UiInfo)
            << QString::fromUtf8("离线升级列表为空，默认升级所有设备到最新版本");
        for (const auto &entry : register_devices_)
            chosen.push_back(entry.first);
    }
    for (const auto &entry : register_devices_) {
        UpgradeDeviceRecord item = entry.second;
        item.enter_upgrade_value = 3;
        upgrade_devices_[entry.first] = item;
    }
    PushDecompressProgress();

    const auto fail = [this](int code) {
        SetErrorInfo(6, code, 0);
        EndRun(false, QStringLiteral("decompress files error"), QString::fromUtf8("解压缩文件失败!"), kStageUpgrade);
    };
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    // The package is unpacked into a folder of its own under the data location, never beside the
    // package: nothing the user had there is touched, and the run's end removes only that folder.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const bool based = !base.isEmpty() && QDir().mkpath(base);
    QTemporaryDir folder(QDir(base).filePath(QStringLiteral("offline_pack_XXXXXX")));
    if (!agent || !based || !folder.isValid()) {
        ZAV_LOG(Error) << "no folder to unpack the offline package into";
        fail(ZAVFirmRegisterServiceAgent::kUnzipNoFolder);
        return;
    }
    folder.setAutoRemove(false);
    unpack_folder_ = folder.path();
    // The configurations and the run's files are read from the unpacked folder, the run's own.
    package_folder_ = unpack_folder_ + QLatin1Char('/');
    ZAV_LOG(Info) << "offline package unpacked into " << unpack_folder_;
    const ZAVLifeWatch run = RunWatch();
    agent->UnzipFirmPack(path, package_folder_, run.Guard([this, chosen](bool finished, int value) {
        OnUnpackProgress(finished, value, chosen);
    }));
}

void ZAVFirmRegisterUpgrader::OnUnpackProgress(bool finished, int value, const std::vector<MODULE_ID> &selection)
{
    if (finished) {
        decompress_percent_ = 100;
        PushDecompressProgress();
        After(kUnpackedWaitMs, [this, selection] { RequestOfflineCfgs(selection); });
        return;
    }
    // Entries refused for leaving the folder count as a failed unpack: a package that tries it
    // is not sent to any device.
    if (value < 0) {
        SetErrorInfo(6, value, 0);
        EndRun(false, QStringLiteral("decompress files error"), QString::fromUtf8("解压缩文件失败!"), kStageUpgrade);
        return;
    }
    // Percentages only rise.
    if (value <= decompress_percent_)
        return;
    decompress_percent_ = std::min(value, 100);
    PushDecompressProgress();
}

void ZAVFirmRegisterUpgrader::RequestOfflineCfgs(const std::vector<MODULE_ID> &selection)
{
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = Agent();
    const auto noDevice = [this] {
        SetErrorInfo(4, 12, 0);
        EndRun(false, QStringLiteral("no upgrade device"), QString::fromUtf8("没有升级的设备!"), kStageUpgrade);
    };
    // Nothing registered and nothing chosen: answered all the same, a run never stays open.
    if (selection.empty() || !agent) {
        noDevice();
        return;
    }
    const ZAVLifeWatch run = RunWatch();
    // The preparation starts once every configuration has been read; a failed read ends the run
    // and nothing after it acts.
    auto remaining = std::make_shared<size_t>(selection.size());
    for (const MODULE_ID &id : selection) {
        if (!upgrade_devices_.count(id)) {
            noDevice();
            return;
        }
        upgrade_order_.push_back(id);
        UpgradeDeviceRecord &item = upgrade_devices_.at(id);
        item.enter_upgrade_value = 4;
        item.target_version = QStringLiteral("00.00.0000");
        tagVERSION version;
        version.FromString(item.target_version, tagVERSION::kBuild16);
        agent->GetSingleCfgInfoOffline(item.Key(), version, package_folder_, run.Guard([this, remaining](bool ok, const QJsonObject &error) {
            if (!IsRunning())
                return;
            if (!ok) {
                error_info_ = error;
                EndRun(false, QStringLiteral("get cfg file error"), QString::fromUtf8("获取配置文件失败!"),
                           kStageUpgrade);
                return;
            }
            if (--*remaining != 0)
                return;
            transferred_bytes_ = 0;
            transfer_total_ = 0;
            transfer_percent_ = -1;
            upgrade_percent_ = 0;
            upgrade_stage_ = 1;
            // Nothing to download: the run goes straight to entering the devices.
            RunUpgrade(false);
        }));
        if (!IsRunning())
            return;
    }
}

void ZAVFirmRegisterUpgrader::DropUnpackFolder()
{
    if (unpack_folder_.isEmpty())
        return;
    // Only the folder this upgrader made for the package.
    QDir(unpack_folder_).removeRecursively();
    unpack_folder_.clear();
}
