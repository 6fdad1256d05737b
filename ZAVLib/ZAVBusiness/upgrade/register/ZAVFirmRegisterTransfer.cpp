/*
 * Carries the firmware of an upgrade run to its devices one after another, and builds the tar
 * archive that some of them receive. GenerateTarPack and CheckFtpAndFinish prepare the ground: an
 * archive in transfer_files_, a reachable host in ftp_hosts_. Transfer then walks order_ by index,
 * and TransferDevice prepares a device, picks FTP, the general file transfer or numbered blocks
 * from transfer_method_, and is called again with the next index when that device is done. The
 * steps are chained callbacks, so one piece is under way at a time. Most of the state lives in the
 * upgrader up_, whose maps must be filled before Transfer starts. Success and failure of the walk
 * both leave through Finish, which hands one answer to done_.
 */
#include "ZAVFirmRegisterTransfer.h"

#include "Compress_Pro.h"
#include "Tar.h"
#include "ZAVClock.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralFileTransfer.h"
#include "ZAVOfdmCommandSet.h"
#include "ZAVUpgradeSettings.h"
#include "ZAVLogger.h"
#include "ZAVReachability.h"
#include "ZAVTimer.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>

#include <algorithm>
#include <exception>

namespace {

// Returns the digest as lower-case hex, or an empty string when the file cannot be opened or read.
// QCryptographicHash reads from the file itself, so the content is not loaded whole. size is
// written only once the file is open; the caller's starting value survives a failed open.
QString FileMd5(const QString &path, qint64 &size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    size = file.size();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// The name under which a device receives its cfg, in the archive and as a single file: a device
// named cam1 gives cam1.cfg.sig. The device name is not checked here, so callers pass the result
// through IsPlainEntryName.
QString CfgEntryName(const QString &deviceName)
{
    return deviceName + QStringLiteral(".cfg.sig");
}

} // namespace

ZAVFirmRegisterTransfer::ZAVFirmRegisterTransfer(ZAVFirmRegisterUpgrader &upgrader) : up_(upgrader)
{
    // The default probe. CheckFtp calls whatever is held in reach_probe_, so it must not be empty
    // when an address is checked.
    reach_probe_ = [](const QString &host, std::function<void(bool)> done) { IsConnected(host, std::move(done)); };
}

ZAVFirmRegisterTransfer::~ZAVFirmRegisterTransfer() = default;

// Accepts names made of ASCII letters, digits, dot, underscore and hyphen, other than "." and
// "..". With slash, backslash and colon refused, an accepted name is a single path component:
// a_1.bin passes, ../a.bin and C:a.bin do not.
bool ZAVFirmRegisterTransfer::IsPlainEntryName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // The limit counts UTF-8 bytes, not QChars, so a long name in another script is refused by its
    // encoded length before its characters are looked at.
    if (name.toUtf8().size() > kMaxEntryName)
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_' ||
               u == '-';
    });
}

// The archive path is derived from the id alone, so building again for the same device writes over
// the same file. The id is rebuilt from type and index first: ids that agree in these two share
// one archive path.
QString ZAVFirmRegisterTransfer::TarPath(const MODULE_ID &id)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const MODULE_ID plain(id.type, id.index);
    return QDir::toNativeSeparators(folder + QStringLiteral("/upgrade") + plain.idText + QStringLiteral(".tar"));
}

// Gives shared ownership of the open archive, or null when none was made or it has already been
// sent and dropped. A caller's copy keeps the QFile object alive after transfer_files_ lets go of
// it.
std::shared_ptr<QFile> ZAVFirmRegisterTransfer::TransferFile(const MODULE_ID &id) const
{
    const auto found = transfer_files_.find(id);
    return found == transfer_files_.end() ? nullptr : found->second;
}

// Finds the cached file of one cfg module and compares its size and MD5 with the cfg. Returns its
// path, or an empty string with the reason in check; check may be null. GenerateTarPack uses it
// before packing and ModuleToSend uses it again right before a file is sent singly, because the
// cache can change in between.
QString ZAVFirmRegisterTransfer::CheckedCacheFile(const MODULE_ID &id, const FirmPackModule &module,
                                                  CacheCheck *check) const
{
    CacheCheck ignored;
    CacheCheck &result = check ? *check : ignored;
    // The result is set ahead of the tests it belongs to, so an early return carries the right
    // reason: kMissing covers an unknown device, an absent agent and an absent file, while
    // kDiffers covers a refused name and wrong content.
    result = CacheCheck::kMissing;
    const auto device = up_.upgrade_devices_.find(id);
    const std::shared_ptr<ZAVFirmRegisterServiceAgent> agent = up_.Agent();
    if (device == up_.upgrade_devices_.end() || !agent)
        return QString();
    // The name is tested before it becomes part of a path, so no path is ever formed from a name
    // with separators in it.
    if (!IsPlainEntryName(module.file_name)) {
        result = CacheCheck::kDiffers;
        return QString();
    }
    const QString path = up_.RunFilePath(device->second, module.file_name);
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("GenerateTarPack: 添加文件 %1").arg(path);
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        ZAV_LOG(Error) << QStringLiteral("can't find cache file: %1").arg(path);
        ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("GenerateTarPack: 添加文件失败 %1").arg(path);
        return QString();
    }
    // A cache file that is not the one the cfg names never reaches a device.
    result = CacheCheck::kDiffers;
    // A file that exists but cannot be opened leaves size at -1 and the digest empty; it then
    // fails the comparison and counts as differing, not as missing.
    qint64 size = -1;
    const QString md5 = FileMd5(path, size);
    if (size != qint64(module.size) || md5.compare(module.md5, Qt::CaseInsensitive) != 0) {
        ZAV_LOG(Error) << QStringLiteral("cache file %1 differs from its cfg: size %2/%3, md5 %4/%5")
                              .arg(path, QString::number(size), QString::number(module.size), md5, module.md5);
        ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("文件校验失败 %1").arg(module.file_name);
        return QString();
    }
    result = CacheCheck::kGood;
    return path;
}

// Turns the reason from CheckedCacheFile into the step's failure: sub code 1 for kMissing, sub
// code 8 for any other value. It ends the step through Fail, so a caller must return right after
// it.
void ZAVFirmRegisterTransfer::FailCacheFile(const MODULE_ID &id, CacheCheck check)
{
    // Found before anything of the file went out: the run fails at the verify stage.
    if (check == CacheCheck::kMissing)
        Fail(4, 1, &id, QStringLiteral("cache file not exists"), QString::fromUtf8("缓存文件不存在"),
             ZAVFirmwareUpgrader::kStageVerify);
    else
        Fail(4, 8, &id, QStringLiteral("file invalid"), QString::fromUtf8("传输文件md5和配置文件md5不一致"),
             ZAVFirmwareUpgrader::kStageVerify);
}

// Packs the cfg and its firmware files into one tar, opens it for reading and keeps it in
// transfer_files_ for SendV1Block or SendTarByGeneral. size stays 0 until the finished archive is
// open. Failures are returned, not reported: nothing here calls Fail, so the caller decides how
// the run ends.
IZAVRegisterTransfer::TarPack ZAVFirmRegisterTransfer::GenerateTarPack(const MODULE_ID &id, uint64_t &size)
{
    size = 0;
    const auto device = up_.upgrade_devices_.find(id);
    const auto files = up_.upgrade_files_.find(id);
    if (device == up_.upgrade_devices_.end() || files == up_.upgrade_files_.end() || !files->second.cfg)
        return TarPack::kFailed;
    const tagFIRM_PACK_CFG_INFO2 &cfg = *files->second.cfg;
    // Names from the device and the firmware server stay plain names inside the archive.
    const QString cfgName = CfgEntryName(device->second.device_name);
    if (!IsPlainEntryName(cfgName)) {
        ZAV_LOG(Error) << "GenerateTarPack: refused entry name " << cfgName;
        return TarPack::kFailed;
    }
    // The names of all modules are tested before the first file is hashed, so a bad name in the
    // last module costs no reading of large files and leaves an earlier archive untouched.
    for (const FirmPackModule &module : cfg.modules) {
        if (!IsPlainEntryName(module.file_name)) {
            ZAV_LOG(Error) << "GenerateTarPack: refused entry name " << module.file_name;
            return TarPack::kFailed;
        }
    }
    // Every firmware file is checked before the archive is begun.
    std::vector<QString> sources;
    for (const FirmPackModule &module : cfg.modules) {
        CacheCheck check = CacheCheck::kGood;
        // sources is filled in the order of cfg.modules, because the packing loop below pairs the
        // two by index. A failed check also adds an empty path, but the function returns before
        // that path could be used.
        sources.push_back(CheckedCacheFile(id, module, &check));
        if (check == CacheCheck::kMissing)
            return TarPack::kFileMissing;
        if (check != CacheCheck::kGood)
            return TarPack::kFileDiffers;
    }

    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(folder);
    const QString tarPath = TarPath(id);
    // The path is converted to the form that Tar can open; an empty result means there is no such
    // form and ends the attempt before the earlier archive is given up.
    const QByteArray openable = GetOpenableFilePath(tarPath);
    if (openable.isEmpty())
        return TarPack::kFailed;
    // The archive is written anew: an earlier one of the device is closed first.
    transfer_files_.erase(id);
    // This outer block catches failures of creating the archive, of the cfg entry and of Finish.
    // The inner one around PutFile exists so that the log can name the file that failed; both give
    // kFailed, and no half-written archive gets into transfer_files_.
    try {
        Tar tar(openable.constData());
        // The cfg is the first entry and the modules follow in cfg order.
        tar.PutBuffer(cfgName.toUtf8().constData(), cfg.cfg_data.constData(),
                      static_cast<uint64_t>(cfg.cfg_data.size()));
        for (size_t i = 0; i < cfg.modules.size(); ++i) {
            const FirmPackModule &module = cfg.modules[i];
            const QString &path = sources[i];
            const QByteArray source = GetOpenableFilePath(QDir::toNativeSeparators(path));
            uint64_t written = 0;
            try {
                tar.PutFile(source.constData(), module.file_name.toUtf8().constData(), written);
            } catch (const std::exception &e) {
                // A device must never get an archive with a file left out.
                ZAV_LOG_AS("ZAVFirmUpgrader2", Error)
                    << QStringLiteral("cache file: %1 tar failed!").arg(QString::fromUtf8(source)) << " " << e.what();
                return TarPack::kFailed;
            }
            ZAV_LOG_AS("ZAVFirmUpgrader2", Info)
                << QStringLiteral("cache file: %1 tar SUCCESSED, filesize: %2!").arg(QString::fromUtf8(source), QString::number(written));
            ZAV_LOG_AS("ZAVFirmRegisterUpgrader", Debug) << "In tar filename: " << module.file_name;
        }
        tar.Finish();
    } catch (const std::exception &e) {
        ZAV_LOG(Error) << "GenerateTarPack: " << e.what();
        return TarPack::kFailed;
    }

    // Opened only after Finish and after tar has gone out of scope, so the size read below is that
    // of the complete archive.
    auto file = std::make_shared<QFile>(tarPath);
    if (!file->open(QIODevice::ReadOnly))
        return TarPack::kFailed;
    transfer_files_[id] = file;
    size = static_cast<uint64_t>(file->size());
    // The device's planned bytes are swapped for the archive's real size, which includes tar
    // headers and padding. With a total of 5000, 2000 planned and an archive of 2560, the total
    // becomes 5560. As bytes then holds 2560, packing again replaces that share and does not add
    // it twice. The comparison keeps the unsigned subtraction from wrapping when the total is
    // smaller than the plan.
    const uint64_t planned = files->second.bytes;
    up_.transfer_total_ = up_.transfer_total_ >= planned ? up_.transfer_total_ - planned + size : size;
    files->second.bytes = size;
    return size != 0 ? TarPack::kMade : TarPack::kFailed;
}

// Calls done once the device's FTP host has answered. A device whose enter_upgrade_value is 3 goes
// on at once without a probe, and then no entry is made in ftp_hosts_ for it here.
void ZAVFirmRegisterTransfer::CheckFtpAndFinish(const QString &host, const QString &, const MODULE_ID &id,
                                                std::function<void()> done)
{
    const auto device = up_.upgrade_devices_.find(id);
    if (device != up_.upgrade_devices_.end() && device->second.enter_upgrade_value == 3) {
        done();
        return;
    }
    CheckFtp(host, id, std::move(done), 0);
}

// One probe of the host, with attempt counted from 0. An unreachable host is tried again after
// kPingRetryMs; when the attempts are used up, the run is ended through EndRun. Finish is not
// used, because this check reports through its own done and not through done_.
void ZAVFirmRegisterTransfer::CheckFtp(const QString &host, const MODULE_ID &id, std::function<void()> done,
                                       int attempt)
{
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("开始 ping ftp %1 次数：%2").arg(host, QString::number(attempt + 1));
    auto unreachable = [this, host, id, done, attempt] {
        ZAV_LOG(Info) << QStringLiteral("ping ftp_ip: %1 failed").arg(host);
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("传输失败 ping ftp_ip: %1 失败").arg(host);
        // attempt + 1 is the number of probes made so far: with a limit of 3, the failures of
        // attempts 0 and 1 schedule another probe and the failure of attempt 2 ends the run.
        if (attempt + 1 >= kPingAttempts) {
            up_.SetErrorInfo(5, 100, 4);
            up_.error_info_[QStringLiteral("device_id")] = ZAVFirmRegisterUpgrader::DeviceIdOf(id);
            up_.EndRun(false, QStringLiteral("Action Negotiate Upgrade Info failed"),
                           QString::fromUtf8("ping Ftp 失败"), ZAVFirmwareUpgrader::kStageTransfer);
            return;
        }
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("30s 后重试");
        up_.After(kPingRetryMs, [this, host, id, done, attempt] { CheckFtp(host, id, done, attempt + 1); });
    };
    // Only an IPv4 address of the device is probed; anything else never reaches a program.
    QHostAddress address;
    // setAddress parses address literals and looks up no names, so a host name fails the first
    // test and an IPv6 literal the second. Both take the same path as a silent host, including its
    // retries.
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        ZAV_LOG(Error) << "refused FTP address " << host;
        unreachable();
        return;
    }
    reach_probe_(host, up_.RunWatch().Guard([this, host, id, done, unreachable](bool reachable) {
        if (!reachable) {
            unreachable();
            return;
        }
        // Recorded only after the host has answered; NewFtpGetter reads the host from here for
        // later connections.
        up_.ftp_hosts_[id] = host;
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("ping ftp %1 成功").arg(host);
        done();
    }));
}

// Starts the walk over the devices in the given order. order_ and done_ hold a single transfer, so
// a second call before the first has finished would replace both and the first caller would get no
// answer.
void ZAVFirmRegisterTransfer::Transfer(const std::vector<MODULE_ID> &order, ZAVSteps::Next done)
{
    order_ = order;
    done_ = std::move(done);
    TransferDevice(0);
}

// The single exit of the walk. done_ is taken out and cleared before it is called: a second Finish
// then finds nothing to call, and the called step may start a new Transfer without its done_ being
// wiped afterwards. A moved-from std::function has no specified content, hence the explicit
// nullptr.
void ZAVFirmRegisterTransfer::Finish(ZAVSteps::Answer answer)
{
    ftp_getters_.clear();
    ZAVSteps::Next done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(std::move(answer));
}

// Stores the error codes for the upgrader's result and then finishes the step as failed. device
// may be null when the error is not to name one. The codes must be in place before Finish, because
// the answer it gives carries only texts and the stage.
void ZAVFirmRegisterTransfer::Fail(int type, int sub, const MODULE_ID *device, const QString &message,
                                   const QString &operatorMessage, int stage)
{
    up_.SetErrorInfo(type, sub, 4);
    if (device)
        up_.error_info_[QStringLiteral("device_id")] = ZAVFirmRegisterUpgrader::DeviceIdOf(*device);
    Finish(ZAVFirmRegisterUpgrader::StepFailure(message, operatorMessage, stage));
}

// For failures described by an FTP error object: its ERROR_SUB_CODE becomes the sub code under
// type 5, or -1 when the object carries none.
void ZAVFirmRegisterTransfer::FailFromError(const QJsonObject &error, const MODULE_ID *device, const QString &message,
                                            const QString &operatorMessage)
{
    const int sub = error.contains(QStringLiteral("ERROR_SUB_CODE")) ? error.value(QStringLiteral("ERROR_SUB_CODE")).toInt()
                                                                     : -1;
    Fail(5, sub, device, message, operatorMessage);
}

// One step of the walk. An index past the end means that all devices are done: the FTP connections
// are dropped, the SDR role is restored and the step succeeds. The transfer paths come back here
// with index + 1, so an empty order goes straight to the end.
void ZAVFirmRegisterTransfer::TransferDevice(size_t index)
{
    if (index >= order_.size()) {
        ftp_getters_.clear();
        TransferEnd(up_.RunWatch().Guard([this](bool ok) {
            // Cleared whether or not the role came back, so a later transfer does not take the
            // switch of this one for its own.
            up_.sdr_switched_ = false;
            if (!ok) {
                up_.SetErrorInfo(4, 14, 4);
                Finish(ZAVFirmRegisterUpgrader::StepFailure(QStringLiteral("end transfer failed"),
                                                            QString::fromUtf8("传输结束失败"),
                                                            ZAVFirmwareUpgrader::kStageTransfer));
                return;
            }
            Finish(ZAVSteps::Answer::Ok());
        }));
        return;
    }
    const MODULE_ID id = order_[index];
    TransferPrepare(id, up_.RunWatch().Guard([this, id, index](bool ok) {
        if (!ok) {
            ZAV_LOG(Debug) << QStringLiteral("ActionNegotiateUpgradeInfo: communication_id %1 prepare transfer fail")
                                  .arg(ZAVFirmRegisterUpgrader::IdText(id));
            ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("ActionNegotiateUpgradeInfo: 设备 %1 传输准备失败")
                                                  .arg(ZAVFirmRegisterUpgrader::IdText(id));
            Fail(4, 13, &id, QStringLiteral("prepare transfer failed"), QString::fromUtf8("传输准备失败"));
            return;
        }
        TransferDeviceFiles(index);
    }));
}

// Asks for an SDR role and calls done with whether that role was reached within kSdrWaitMs. The
// command always goes to module 14, 0; device is used for the log texts only. A refused command
// does not end the wait early.
void ZAVFirmRegisterTransfer::SwitchSdrRole(int mode, const MODULE_ID &device, std::function<void(bool)> done)
{
    ZAV_LOG_PAGE("upgrade", UiInfo) << QString::fromUtf8("设置sdr模式 %1").arg(mode);
    up_.ofdm_command_set_->SetReceiver(MODULE_ID(14, 0));
    const ZAVLifeWatch run = up_.RunWatch();
    Callbacks<int> callbacks;
    // The reply only notes that the role was switched by this run, which TransferEnd looks at
    // before restoring it. It does not answer done; the wait on sdr_role_mode_ below does that.
    callbacks.success = run.Guard([this, mode](const int &) { up_.sdr_switched_ = mode != 0; });
    callbacks.failure = run.Guard([mode, device](int code, const int *) {
        const QString text = mode ? QString::fromUtf8("升级设备(%1)时 翻转sdr收到失败，错误码: 0x%2")
                                  : QString::fromUtf8("升级设备(%1)时 恢复翻转sdr收到失败，错误码: %2");
        ZAV_LOG_PAGE("upgrade", Debug)
            << text.arg(ZAVFirmRegisterUpgrader::IdText(device)).arg(code & 0xFF, 2, 16, QLatin1Char('0'));
    });
    up_.ofdm_command_set_->SetSdrMode(mode ? ZAV_SDR_ROLE_MODE_TRANSFER : ZAV_SDR_ROLE_MODE_NORMAL, callbacks, 3, 5000);
    // The role push decides, whatever the command's reply said.
    const bool waiting = up_.wait_condition_.Start(
        ZAVFirmRegisterUpgrader::kSdrWaitMs, [this, mode] { return up_.sdr_role_mode_ == mode; },
        run.Guard([mode, device, done](bool met) {
            if (!met)
                ZAV_LOG_PAGE("upgrade", Debug)
                    << (mode ? QString::fromUtf8("升级设备(%1)时 翻转sdr失败") : QString::fromUtf8("设备(%1) 恢复sdr失败"))
                           .arg(ZAVFirmRegisterUpgrader::IdText(device));
            done(met);
        }));
    // When the wait could not be started, its callback cannot be relied on for the answer, so done
    // gets a no here; otherwise the walk would hang.
    if (!waiting)
        done(false);
}

// Switches the SDR role before a device's files are sent, when the main product is listed under
// register_sdr_products and the device is not the main device itself. Otherwise done(true) follows
// at once. With several devices the first switch serves the later ones, since sdr_switched_ is
// then set.
void ZAVFirmRegisterTransfer::TransferPrepare(const MODULE_ID &id, std::function<void(bool)> done)
{
    const auto device = up_.upgrade_devices_.find(id);
    const QString name = device == up_.upgrade_devices_.end() ? QString() : device->second.device_name;
    const QString main = up_.main_device_.device_name;
    // A role that is already 1 is left alone and sdr_switched_ stays as it was. A role found in
    // that state, not set by this run, is therefore not reset by TransferEnd.
    if (up_.sdr_switched_ || !up_.ofdm_command_set_ || !ZAVUpgradeSettings::Has("register_sdr_products", main) ||
        name == main || up_.sdr_role_mode_ == 1) {
        done(true);
        return;
    }
    SwitchSdrRole(1, id, std::move(done));
}

// The counterpart of TransferPrepare, run once after the last device. It succeeds at once when
// this run switched nothing or the role is already back at 0.
void ZAVFirmRegisterTransfer::TransferEnd(std::function<void(bool)> done)
{
    if (!up_.sdr_switched_ || !up_.ofdm_command_set_ || up_.sdr_role_mode_ == 0) {
        done(true);
        return;
    }
    SwitchSdrRole(0, up_.current_device_.communication_id, std::move(done));
}

// Chooses the way the files travel: method 0 is FTP, 1 the general file transfer, 2 numbered
// blocks of the archive. Method 1 sends the archive when the device's enter option is 3, and
// otherwise the cfg followed by the single files. Method 1 without a transfer object for the
// device fails just like an unknown method.
void ZAVFirmRegisterTransfer::TransferDeviceFiles(size_t index)
{
    const MODULE_ID id = order_[index];
    const auto method = up_.transfer_method_.find(id);
    const auto files = up_.upgrade_files_.find(id);
    // A device with nothing to receive (it upgrades from what it holds) is passed.
    if (files == up_.upgrade_files_.end() || !files->second.cfg) {
        TransferDevice(index + 1);
        return;
    }
    // Bytes of this device's completely sent files. It is shared because the chained callbacks
    // outlive this call; progress within a file is added on top for reporting and is not stored in
    // it.
    const Counter counter = std::make_shared<uint64_t>(0);
    if (method != up_.transfer_method_.end() && method->second == 0) {
        ConnectFtp(id, [this, id, counter, index] { PutCfgByFtp(id, counter, 0, index + 1); });
        return;
    }
    const auto general = up_.lost_list_transfers_.find(id);
    if (method != up_.transfer_method_.end() && method->second == 1 && general != up_.lost_list_transfers_.end() &&
        general->second) {
        const auto option = up_.enter_upgrade_options_.find(id);
        if (option != up_.enter_upgrade_options_.end() && option->second == 3)
            SendTarByGeneral(id, counter, false, index + 1);
        else
            SendCfgByGeneral(id, counter, false, index + 1);
        return;
    }
    if (method != up_.transfer_method_.end() && method->second == 2) {
        // A new transfer starts at block 0 with a fresh resume allowance; values left by an
        // earlier run would make MoveV1Block judge progress against the wrong block.
        v1_next_blocks_[id] = 0;
        v1_furthest_[id] = 0;
        v1_resumes_[id] = 0;
        SendV1Block(id, counter, index + 1);
        return;
    }
    Fail(4, 4, &id, QStringLiteral("transfer method not supported"), QString::fromUtf8("不支持的传输方式"));
}

// Sends the archive block that v1_next_blocks_ points at and waits for the answer before another
// goes out. The answer decides where to go on: past the acknowledged block, back to an earlier
// one, or on to the next device once the acknowledged blocks cover the whole archive.
void ZAVFirmRegisterTransfer::SendV1Block(const MODULE_ID &id, const Counter &counter, size_t next)
{
    const std::shared_ptr<QFile> archive = TransferFile(id);
    const auto sizeOf = up_.v1_block_sizes_.find(id);
    const auto commands = up_.device_command_sets_.find(id);
    if (!archive || sizeOf == up_.v1_block_sizes_.end() || sizeOf->second == 0 ||
        commands == up_.device_command_sets_.end() || !commands->second) {
        Fail(4, 4, &id, QStringLiteral("tar failed!"), QString::fromUtf8("tar 包打包失败！"));
        return;
    }
    // Held in 64 bits so that the product with seq is computed in 64 bits and does not wrap for
    // archives beyond 4 GiB.
    const uint64_t blockSize = sizeOf->second;
    const uint64_t size = static_cast<uint64_t>(archive->size());
    const uint32_t seq = static_cast<uint32_t>(v1_next_blocks_[id]);
    const uint64_t offset = blockSize * seq;
    // The last block is cut to what is left, and an offset at or past the end gives length 0 and a
    // block of header only. With blocks of 1000 and an archive of 2500, block 2 starts at 2000 and
    // carries 500 bytes.
    const uint64_t length = offset < size ? std::min<uint64_t>(blockSize, size - offset) : 0;
    // Seven header bytes come before the data: a zero byte, the block number in bytes 1 to 4 and
    // the length in bytes 5 and 6, both with the low byte first. Block 2 with 500 bytes (0x01F4)
    // gives 00, 02 00 00 00, F4 01.
    QByteArray block(7, '\0');
    for (int i = 0; i < 4; ++i)
        block[1 + i] = static_cast<char>(seq >> (8 * i));
    block[5] = static_cast<char>(length);
    block[6] = static_cast<char>(length >> 8);
    if (length) {
        archive->seek(static_cast<qint64>(offset));
        block.append(archive->read(static_cast<qint64>(length)));
    }
    const ZAVLifeWatch run = up_.RunWatch();
    Callbacks<uint32_t> callbacks;
    callbacks.success = run.Guard([this, id, counter, next, blockSize, size, seq](const uint32_t &n) {
        if (n > seq) {
            // An acknowledgement of a block never sent confirms neither it nor the blocks before
            // it: the block sent goes again, as often as a resume may.
            ZAV_LOG_AS("ZAVFirmUpgrader2", Warning)
                << QStringLiteral("block %1 acknowledged as block %2, never sent: sent again").arg(seq).arg(n);
            if (MoveV1Block(id, static_cast<int64_t>(seq), true))
                SendV1Block(id, counter, next);
            return;
        }
        // n is the number of the acknowledged block, so n + 1 blocks have arrived. With blocks of
        // 1000 and an archive of 2500, n = 1 gives 2000 and block 2 follows, while n = 2 gives
        // 3000, which is no longer below the size and completes the archive.
        const uint64_t reached = (static_cast<uint64_t>(n) + 1) * blockSize;
        // An acknowledgement of a block before the one just sent moves the transfer back, so it
        // counts as a resume.
        if (!MoveV1Block(id, static_cast<int64_t>(n) + 1, n < seq))
            return;
        if (reached < size) {
            UpdateTransferSize(id, *counter + reached);
            SendV1Block(id, counter, next);
            return;
        }
        *counter += size;
        UpdateTransferSize(id, *counter);
        // The archive is closed before it is removed, since Windows does not delete a file that
        // this process still holds open. Dropping the map entry afterwards keeps TransferFile from
        // handing out a closed file.
        if (const std::shared_ptr<QFile> done = TransferFile(id)) {
            done->close();
            QFile::remove(done->fileName());
        }
        transfer_files_.erase(id);
        TransferDevice(next);
    });
    callbacks.failure = run.Guard([this, id, counter, next, blockSize, size](int code, const uint32_t *value) {
        // A resume request too short to say where, or one that points at no block of the archive,
        // is a refusal like any other: the archive never goes on past its end.
        const bool resumeInside = value && (static_cast<uint64_t>(*value) + 1) * blockSize < size;
        // Code 0xF0 names the last block the device holds, and sending goes on with the one after
        // it. With blocks of 1000 and an archive of 2500, values 0 and 1 resume at blocks 1 and 2;
        // value 2 points past the end and falls through to the failure below.
        if (code == 0xF0 && resumeInside) {
            if (!MoveV1Block(id, static_cast<int64_t>(*value) + 1, true))
                return;
            ZAV_LOG_AS("ZAVFirmUpgrader2", Info) << QStringLiteral("re-data transmission %1").arg(v1_next_blocks_[id]);
            SendV1Block(id, counter, next);
            return;
        }
        const QString reason = ZAVFirmwareUpgrader::GetRetCodeDescription(static_cast<uint32_t>(code));
        ZAV_LOG_AS("ZAVFirmUpgrader2", Error) << QString::fromUtf8("Error Reason： %1").arg(reason);
        up_.SetErrorInfo(1, code, 5);
        Finish(ZAVFirmRegisterUpgrader::StepFailure(
            QStringLiteral("DoUpgradeDataTransmission Failed, Error Code: %1").arg(code),
            QString::fromUtf8("固件传输阶段(0x09命令)失败,PC(1001)发送命令(0x09)，收到回复：失败，错误码： %1 , "
                              "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                .arg(static_cast<uint32_t>(code), 10, 16, QLatin1Char('0'))
                .arg(reason),
            ZAVFirmwareUpgrader::kStageTransfer));
    });
    callbacks.timeout = run.Guard([this] {
        up_.SetErrorInfo(1, 0, 5);
        Finish(ZAVFirmRegisterUpgrader::StepFailure(
            QStringLiteral("DoUpgradeDataTransmission Timeout"),
            QString::fromUtf8("固件传输阶段(0x09命令)超时,PC(1001)发送命令(0x09)，超时未回复"),
            ZAVFirmwareUpgrader::kStageTransfer));
    });
    commands->second->DoUpgradeDataTransmission(block, callbacks, kV1Tries, kV1TimeoutMs);
}

// Sets the next block and decides whether the transfer may go on. When it returns false, the step
// has already been finished as failed and the caller must send nothing more.
bool ZAVFirmRegisterTransfer::MoveV1Block(const MODULE_ID &id, int64_t next, bool resume)
{
    v1_next_blocks_[id] = next;
    int64_t &furthest = v1_furthest_[id];
    int &resumes = v1_resumes_[id];
    // Only a block beyond the furthest one so far restores the allowance. After a fall back from
    // block 10 to 3, blocks 4 to 10 do not reset the count, but reaching 11 does; without this, a
    // device could loop over the same stretch endlessly.
    if (next > furthest) {
        furthest = next;
        resumes = 0;
    }
    if (!resume || ++resumes <= kMaxV1Resumes)
        return true;
    // A device that keeps sending the archive back without taking more would keep the run going
    // for ever.
    ZAV_LOG_AS("ZAVFirmUpgrader2", Error)
        << QStringLiteral("re-data transmission %1: %2 times back without progress past block %3")
               .arg(next)
               .arg(resumes)
               .arg(furthest);
    up_.SetErrorInfo(1, 0xF0, 5);
    Finish(ZAVFirmRegisterUpgrader::StepFailure(
        QStringLiteral("DoUpgradeDataTransmission Failed, Error Code: %1").arg(0xF0),
        QString::fromUtf8("固件传输阶段(0x09命令)失败,设备反复要求从之前的数据块重传，传输没有进展"),
        ZAVFirmwareUpgrader::kStageTransfer));
    return false;
}

// Reports progress inside a file as the finished bytes plus the given share of the current one:
// 6000 bytes done and 25 percent of a 4000-byte file give 7000. The percentage is clamped, so an
// odd value cannot push the total outside the file's share.
void ZAVFirmRegisterTransfer::GeneralProgress(const MODULE_ID &id, const Counter &counter, int percent, uint64_t size)
{
    const int clamped = std::max(0, std::min(100, percent));
    UpdateTransferSize(id, *counter + static_cast<uint64_t>(static_cast<double>(clamped) * size / 100));
}

// Keeps the type and sub code that the file transfer reported, where Fail would set codes chosen
// by this class.
void ZAVFirmRegisterTransfer::FailGeneral(const MODULE_ID &id, const QJsonObject &error, const QString &operatorMessage)
{
    up_.error_info_[QStringLiteral("error_type_code")] = error.value(QStringLiteral("ERROR_TYPE_CODE"));
    up_.error_info_[QStringLiteral("error_sub_code")] = error.value(QStringLiteral("ERROR_SUB_CODE"));
    up_.error_info_[QStringLiteral("error_step_code")] = 4;
    up_.error_info_[QStringLiteral("device_id")] = ZAVFirmRegisterUpgrader::DeviceIdOf(id);
    Finish(ZAVFirmRegisterUpgrader::StepFailure(QStringLiteral("general file transfer error"), operatorMessage,
                                                ZAVFirmwareUpgrader::kStageTransfer));
}

void ZAVFirmRegisterTransfer::FailResent(const MODULE_ID &id, const QString &message, const QString &operatorMessage)
{
    // A cfg or archive the device refuses twice is not sent a third time.
    Fail(4, 15, &id, message, operatorMessage);
}

// Returns the checked cfg name. An empty result means that the step has already failed, so the
// caller just returns. The device must be present in upgrade_devices_, as at() throws otherwise.
QString ZAVFirmRegisterTransfer::CfgNameToSend(const MODULE_ID &id)
{
    const QString name = CfgEntryName(up_.upgrade_devices_.at(id).device_name);
    if (IsPlainEntryName(name))
        return name;
    Fail(4, 4, &id, QStringLiteral("file invalid"), QString::fromUtf8("文件名无效"));
    return QString();
}

// First part of the general transfer without an archive: the cfg goes out from memory under its
// entry name, then the firmware files from index 0. The -1 passed on means that no file has been
// sent a second time yet.
void ZAVFirmRegisterTransfer::SendCfgByGeneral(const MODULE_ID &id, const Counter &counter, bool resent, size_t next)
{
    const ZAVFirmRegisterUpgrader::UpgradeFiles &files = up_.upgrade_files_.at(id);
    const QString name = CfgNameToSend(id);
    if (name.isEmpty())
        return;
    const QByteArray data = files.cfg->cfg_data;
    const uint64_t size = static_cast<uint64_t>(data.size());
    up_.lost_list_transfers_.at(id)->TransferData(
        data, name,
        WholeFileAnswer(id, counter, size, resent, QString::fromUtf8("配置文件"), QString::fromUtf8("多文件传输失败!"),
                        [this, id, counter, next] { SendFirmByGeneral(id, counter, 0, -1, next); },
                        [this, id, counter, next] { SendCfgByGeneral(id, counter, true, next); }));
}

// Builds the callback shared by the cfg and the archive. finished moves on through done; code -2
// is a failed check at the receiver and leads to one more sending through again; -1 is a failed
// transfer and ends the step; any other code is a percentage. The counter grows only on
// completion, so a second sending reports from the same base as the first.
FileTransferCallback ZAVFirmRegisterTransfer::WholeFileAnswer(const MODULE_ID &id, const Counter &counter, uint64_t size,
                                                              bool resent, const QString &kind, const QString &failText,
                                                              std::function<void()> done, std::function<void()> again)
{
    return up_.RunWatch().Guard([this, id, counter, size, resent, kind, failText, done, again](
                                    bool finished, int code, const QJsonObject &error) {
        if (finished) {
            *counter += size;
            UpdateTransferSize(id, *counter);
            done();
            return;
        }
        if (code == -2) {
            ZAV_LOG_AS("Upgrader", Info) << "[UploadDataListByMulti] file check error";
            ZAV_LOG_PAGE("upgrade", UiError) << kind + QString::fromUtf8("校验失败！");
            if (resent) {
                FailResent(id, QStringLiteral("general file re-transfer error"), kind + QString::fromUtf8("重新传输失败！"));
                return;
            }
            ZAV_LOG_PAGE("upgrade", UiError) << kind + QString::fromUtf8("重新传输");
            again();
            return;
        }
        if (code == -1) {
            FailGeneral(id, error, failText);
            return;
        }
        GeneralProgress(id, counter, code, size);
    });
}

// Gives the module at index file and its checked path. Null means that the matter is settled:
// either the files are used up and the next device has been started, or the failure has been
// reported. The caller must return without touching the transfer, which may belong to another
// device by then.
const FirmPackModule *ZAVFirmRegisterTransfer::ModuleToSend(const MODULE_ID &id, size_t file, size_t next,
                                                            QString *path)
{
    const tagFIRM_PACK_CFG_INFO2 &cfg = *up_.upgrade_files_.at(id).cfg;
    if (file >= cfg.modules.size()) {
        TransferDevice(next);
        return nullptr;
    }
    const FirmPackModule &module = cfg.modules[file];
    CacheCheck check = CacheCheck::kGood;
    *path = CheckedCacheFile(id, module, &check);
    if (path->isEmpty()) {
        FailCacheFile(id, check);
        return nullptr;
    }
    return &module;
}

// Sends the firmware files one by one, starting the next from the callback of the one before.
// resent holds the index of the file last sent again, not a count.
void ZAVFirmRegisterTransfer::SendFirmByGeneral(const MODULE_ID &id, const Counter &counter, size_t file, int resent,
                                                size_t next)
{
    QString path;
    const FirmPackModule *module = ModuleToSend(id, file, next, &path);
    if (!module)
        return;
    const uint64_t size = static_cast<uint64_t>(QFileInfo(path).size());
    const int64_t started = ZAVClock::Current()->MonotonicMs();
    up_.lost_list_transfers_.at(id)->TransferFile(
        path, module->file_name,
        up_.RunWatch().Guard([this, id, counter, file, resent, next, size, started](bool done, int code,
                                                                                   const QJsonObject &error) {
            if (done) {
                *counter += size;
                UpdateTransferSize(id, *counter);
                LogSpeed(size, started);
                SendFirmByGeneral(id, counter, file + 1, resent, next);
                return;
            }
            if (code == -2) {
                ZAV_LOG_AS("Upgrader", Info) << "[UploadDataListByMulti] file check error";
                ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("文件校验失败！");
                // One repeat per file: when file 2 is refused, it goes again with resent = 2, and
                // a second refusal matches and ends the step. File 3 then arrives with resent
                // still 2 and so has a repeat of its own.
                if (resent == static_cast<int>(file)) {
                    Finish(ZAVFirmRegisterUpgrader::StepFailure(QStringLiteral("general file re-transfer error"),
                                                                QString::fromUtf8("文件重新传输失败！"),
                                                                ZAVFirmwareUpgrader::kStageTransfer));
                    return;
                }
                ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("文件重新传输，iIndex为：%1").arg(file);
                SendFirmByGeneral(id, counter, file, static_cast<int>(file), next);
                return;
            }
            if (code == -1) {
                FailGeneral(id, error, QString::fromUtf8("多文件传输失败!"));
                return;
            }
            GeneralProgress(id, counter, code, size);
        }),
        0);
}

// Sends the archive from GenerateTarPack as one file under its own file name; it must have been
// made beforehand. The cfg is already inside, so the next device follows directly.
void ZAVFirmRegisterTransfer::SendTarByGeneral(const MODULE_ID &id, const Counter &counter, bool resent, size_t next)
{
    const std::shared_ptr<QFile> archive = TransferFile(id);
    if (!archive) {
        Fail(4, 4, &id, QStringLiteral("tar failed!"), QString::fromUtf8("tar 包打包失败！"));
        return;
    }
    const QString path = archive->fileName();
    const uint64_t size = static_cast<uint64_t>(archive->size());
    up_.lost_list_transfers_.at(id)->TransferFile(
        path, QFileInfo(path).fileName(),
        WholeFileAnswer(id, counter, size, resent, QString::fromUtf8("tar文件"), QString::fromUtf8("tar文件传输失败!"),
                        [this, next] { TransferDevice(next); },
                        [this, id, counter, next] { SendTarByGeneral(id, counter, true, next); }),
        0);
}

// Bytes per millisecond divided by 1.024 are units of 1024 bytes per second: 2048000 bytes in 1000
// ms log as 2000k/s. At least 1 ms is assumed, so a transfer within one clock tick does not divide
// by zero.
void ZAVFirmRegisterTransfer::LogSpeed(uint64_t size, int64_t startedMs)
{
    const int64_t ms = std::max<int64_t>(1, ZAVClock::Current()->MonotonicMs() - startedMs);
    const QString speed = QString::number(static_cast<double>(size) / ms / 1.024, 'g', 6);
    ZAV_LOG_AS("Upgrader", Info) << QStringLiteral("transfer speed: %1k/s").arg(speed);
    ZAV_LOG_PAGE("upgrade", Info) << QString::fromUtf8("传输速度：%1k/s").arg(speed);
}

// bytes is the device's running total, not an increment, so reporting the same value twice does no
// harm and a repeated file may set the figure back.
void ZAVFirmRegisterTransfer::UpdateTransferSize(const MODULE_ID &id, uint64_t bytes)
{
    up_.UpdateTransmitSize(id, static_cast<double>(bytes));
}

// Makes a new getter for a device and puts it in the place of the former one, so a reconnect does
// not start from a failed connection's state. The host comes from the probe's result and is empty
// when none was recorded.
ZAVFtpFileGetter &ZAVFirmRegisterTransfer::NewFtpGetter(const MODULE_ID &id)
{
    auto getter = std::make_shared<ZAVFtpFileGetter>();
    const auto host = up_.ftp_hosts_.find(id);
    getter->SetHost(host == up_.ftp_hosts_.end() ? QString() : host->second);
    getter->SetPort(ftp_port_);
    getter->SetUserAndPassword(up_.ftp_user_, up_.ftp_password_);
    getter->SetAbortPutOnTimeout(true);
    getter->SetPutTimeout(kFtpPutTimeoutMs);
    ftp_getters_[id] = getter;
    ++ftp_connections_begun_;
    return *getter;
}

// Opens a fresh connection and calls connected once it stands. A failed connect ends the step at
// once: the retries of the put functions cover failed puts, so a reconnect that fails uses up none
// of them and simply stops the transfer.
void ZAVFirmRegisterTransfer::ConnectFtp(const MODULE_ID &id, std::function<void()> connected)
{
    NewFtpGetter(id).ConnectFtp(up_.RunWatch().Guard([this, id, connected](bool ok, QJsonObject error) {
        if (!ok) {
            const auto host = up_.ftp_hosts_.find(id);
            FailFromError(error, &id, QStringLiteral("ftp connect fail"),
                          QString::fromUtf8("ftp(%1)连接错误！").arg(host == up_.ftp_hosts_.end() ? QString() : host->second));
            return;
        }
        connected();
    }));
}

// Sends the cfg by FTP and then starts the firmware files. It needs the getter that ConnectFtp has
// just stored. A failed put is repeated after kFtpReconnectMs over a new connection, with retry
// counting the repeats so far.
void ZAVFirmRegisterTransfer::PutCfgByFtp(const MODULE_ID &id, const Counter &counter, int retry, size_t next)
{
    const ZAVFirmRegisterUpgrader::UpgradeFiles &files = up_.upgrade_files_.at(id);
    const QString name = CfgNameToSend(id);
    if (name.isEmpty())
        return;
    // PutFile gets a raw pointer, so the callback captures the shared buffer to keep it alive
    // until the put is over. PutFirmByFtp holds its source file in the same way.
    auto buffer = std::make_shared<QBuffer>();
    buffer->setData(files.cfg->cfg_data);
    buffer->open(QIODevice::ReadOnly);
    const uint64_t size = static_cast<uint64_t>(files.cfg->cfg_data.size());
    ftp_getters_.at(id)->PutFile(
        buffer.get(), name,
        up_.RunWatch().Guard([this, id, counter, retry, next, buffer, size](bool finished, int percent, QJsonObject error) {
            if (finished) {
                *counter += size;
                UpdateTransferSize(id, *counter);
                PutFirmByFtp(id, counter, 0, 0, next);
                return;
            }
            // -1 marks a failed put; other values are the progress of one still running, which
            // must not start a retry.
            if (percent != -1) {
                UpdateTransferSize(id, *counter + static_cast<uint64_t>(static_cast<double>(percent) * size / 100));
                return;
            }
            // retry starts at 0, so the limit counts repeats and not attempts: a limit of 3 would
            // allow four puts.
            if (retry >= kFtpRetryLimit) {
                FailFromError(error, nullptr, QStringLiteral("ftp transfer error"), QString::fromUtf8("ftp传输错误！"));
                return;
            }
            ZAV_LOG(Debug) << QStringLiteral("transfer cfg file for %1 failed retry: %2")
                                  .arg(ZAVFirmRegisterUpgrader::IdText(id))
                                  .arg(retry + 1);
            ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("传输配置文件 %1 失败 重试: %2")
                                                  .arg(ZAVFirmRegisterUpgrader::IdText(id))
                                                  .arg(retry + 1);
            up_.After(kFtpReconnectMs, [this, id, counter, retry, next] {
                ConnectFtp(id, [this, id, counter, retry, next] { PutCfgByFtp(id, counter, retry + 1, next); });
            });
        }));
}

// Sends the firmware files by FTP over the connection that carried the cfg, one after another.
// ModuleToSend checks the cache file anew on each call, repeats included, and moves on to the next
// device after the last file.
void ZAVFirmRegisterTransfer::PutFirmByFtp(const MODULE_ID &id, const Counter &counter, size_t file, int retry,
                                           size_t next)
{
    QString path;
    const FirmPackModule *module = ModuleToSend(id, file, next, &path);
    if (!module)
        return;
    auto source = std::make_shared<QFile>(path);
    // The file was there a moment ago when it was checked; one that cannot be opened now is
    // reported as missing.
    if (!source->open(QIODevice::ReadOnly)) {
        FailCacheFile(id, CacheCheck::kMissing);
        return;
    }
    const uint64_t size = static_cast<uint64_t>(source->size());
    const QString name = module->file_name;
    const int64_t started = ZAVClock::Current()->MonotonicMs();
    ftp_getters_.at(id)->PutFile(
        source.get(), name,
        up_.RunWatch().Guard([this, id, counter, file, retry, next, source, size, name,
                              started](bool finished, int percent, QJsonObject error) {
            if (finished) {
                source->close();
                *counter += size;
                UpdateTransferSize(id, *counter);
                LogSpeed(size, started);
                // The next file starts with retry 0, so the allowance is per file and one bad file
                // does not shorten that of the following ones.
                PutFirmByFtp(id, counter, file + 1, 0, next);
                return;
            }
            if (percent != -1) {
                UpdateTransferSize(id, *counter + static_cast<uint64_t>(static_cast<double>(percent) * size / 100));
                return;
            }
            // Closed on failure as well, since a repeat opens the file again through a new QFile.
            source->close();
            if (retry >= kFtpRetryLimit) {
                FailFromError(error, &id, QStringLiteral("ftp transfer error"), QString::fromUtf8("ftp传输出错！"));
                return;
            }
            ZAV_LOG(Debug) << QStringLiteral("transfer file: %1 failed retry: %2").arg(name, QString::number(retry + 1));
            ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("传输文件: %1 失败重试: %2").arg(name, QString::number(retry + 1));
            up_.After(kFtpReconnectMs, [this, id, counter, file, retry, next] {
                ConnectFtp(id, [this, id, counter, file, retry, next] { PutFirmByFtp(id, counter, file, retry + 1, next); });
            });
        }));
}
