// The end of a second-generation run: the one place a run is decided (its job's end), the device's upgrade logs
// read after a failure and stored enciphered, and the report to the owner and the front end.
#include "ZAVFirmUpgrader2.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVAes.h"
#include "ZAVChecksum.h"
#include "ZAVClock.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>

// Decides how a run ends, tears down what it held and sends the outcome out. EndThroughRun first
// turns an outside call into the run's own end, so the teardown happens only while EndingRun()
// holds. After it, a success or a vanished device goes straight to Report, while a failure first
// passes through CollectDeviceLogs, which reads one or two logs over the shared command set and
// then calls Report as its continuation. The log functions share device_log_buffer_ and the
// command receiver, so they work strictly one after the other.
void ZAVFirmUpgrader2::EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage)
{
    // A call from outside the run's end ends the running run, which comes back here once.
    if (EndThroughRun(success, message, operatorMessage, stage))
        return;
    if (!EndingRun()) {
        // No run goes: whatever still comes for an ended run decides nothing more.
        ZAV_LOG(Debug) << "EndUpgrade without a run: " << message;
        return;
    }
    // Dropping the parked continuation means a late StepDone finds nothing to call and cannot move
    // an ended run on.
    step_next_ = nullptr;
    ReleaseRunWork();
    upgrade_trigger_type_ = 0;
    if (simulation_timer_.IsActive()) {
        ZAV_LOG(Info) << "stop simulate progress!!!";
        simulation_timer_.Stop();
    }
    nfz_upgrade_ = false;
    device_logs_.clear();
    upgrade_check_timer_.Stop();
    ftp_retry_timer_.Stop();
    file_transfer_.reset();
    // The tar opened by GenerateTarPack is closed before its name is cleared, because a QFile must
    // not be renamed while it is open.
    m_TargetFile.close();
    m_TargetFile.setFileName(QString());
    if (!upgrade_mgr_->keep_downloaded_firmware) {
        for (const QString &path : temp_files_)
            QFile::remove(path);
    }
    // The list is emptied even when the files are kept, so the end of a later run does not delete
    // them.
    temp_files_.clear();
    if (EndingForGoneDevice()) {
        // No device is left to give its upgrade log: the end goes out at once.
        Report(success, message, operatorMessage);
        return;
    }
    // The guard is taken from the object's life, not from the run's watch: the log answers come
    // while the run is ending, and Report must still go out.
    const ZAVLifeWatch life = m_life.Watch();
    CollectDeviceLogs(success, life.Guard([this, success, message, operatorMessage] {
        Report(success, message, operatorMessage);
    }));
}

// Calls done in either case; only a failed run costs the extra requests to the device.
void ZAVFirmUpgrader2::CollectDeviceLogs(bool success, std::function<void()> done)
{
    if (success) {
        done();
        return;
    }
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    const MODULE_ID own = upgrade_mgr_->DeviceAttribute()->module;
    if (refresher && refresher->SetKindValue() != 0) {
        const MODULE_ID aircraft = refresher->LinkedAircraft();
        const ZAVLifeWatch life = m_life.Watch();
        // The aircraft's log is requested from the continuation of the first one, since both reads
        // fill the same buffer and set the same receiver. The aircraft's id is copied before the
        // wait, so the chain does not depend on the refresher still being there.
        SaveDeviceUpgradeLog(own, life.Guard([this, aircraft, done] { SaveDeviceUpgradeLog(aircraft, done); }));
        return;
    }
    SaveDeviceUpgradeLog(own, done);
}

// Puts a 23-byte header before the enciphered log: a marker byte, four length bytes, two CRC bytes
// and sixteen MD5 bytes. Numbers are stored low byte first, so a length of 70000 (0x11170) becomes
// 70 11 01 00.
QByteArray ZAVFirmUpgrader2::BuildDeviceLogFile(const QByteArray &enciphered)
{
    QByteArray file(23, '\0');
    const uint32_t length = static_cast<uint32_t>(enciphered.size());
    file[0] = static_cast<char>(0xB0);
    file[1] = static_cast<char>(length);
    file[2] = static_cast<char>(length >> 8);
    file[3] = static_cast<char>(length >> 16);
    file[4] = static_cast<char>(length >> 24);
    // The CRC covers just the marker and the length, so both must be in place before it is
    // computed.
    const uint16_t crc = Crc16Update(reinterpret_cast<const uint8_t *>(file.constData()), 5);
    file[5] = static_cast<char>(crc);
    file[6] = static_cast<char>(crc >> 8);
    // The digest is taken over the enciphered bytes, so a stored file can be checked without the
    // key.
    const QByteArray md5 = QCryptographicHash::hash(enciphered, QCryptographicHash::Md5);
    std::memcpy(file.data() + 7, md5.constData(), 16);
    file.append(enciphered);
    return file;
}

// Reads one endpoint's log, keeps it in device_logs_ and writes it enciphered to the log folder. A
// failed read, a missing key or a failed write does not stop the chain: done is called in each
// case, so the report still follows.
void ZAVFirmUpgrader2::SaveDeviceUpgradeLog(const MODULE_ID &endpoint, std::function<void()> done)
{
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    QString suffix;
    if (refresher && refresher->SetKindValue() != 0) {
        // Within a set, an endpoint that is not the linked aircraft is named _RC; outside a set
        // the file name has no suffix.
        suffix = QStringLiteral("_RC");
        if (endpoint == refresher->LinkedAircraft())
            suffix = QStringLiteral("_UAV");
    }
    // The receiver stays on this endpoint after the read; Report puts it back to the device's own
    // module.
    general_cmd_set_->SetReceiver(endpoint);
    const ZAVLifeWatch life = m_life.Watch();
    GetUpgradeLog(life.Guard([this, endpoint, suffix, done](bool ok) {
        if (ok) {
            // The endpoint is folded into one number, so type 10 with index 1 is recorded as 1001.
            device_logs_.push_back({static_cast<int32_t>(endpoint.type * 100 + endpoint.index), device_log_buffer_});
            const QString folder = DeviceLogFolder();
            // The device's own log, of the user's device: the owner's only.
            ZAVPrivateFolder::Make(folder);
            const QString key = Setting("upgrade_device_log_key");
            if (key.isEmpty()) {
                ZAV_LOG(Error) << "device upgrade log not stored: no key";
            } else {
                const QByteArray enciphered = AesContextEncryptWithTextKey(device_log_buffer_, key);
                const QString name = ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy_MM_dd@HH_mm_ss")) +
                                     QStringLiteral("_upgrade%1.log").arg(suffix);
                if (!ZAVPrivateFolder::WriteFile(folder + name, BuildDeviceLogFile(enciphered)))
                    ZAV_LOG(Error) << "device upgrade log not stored: " << folder + name;
            }
        }
        // GetUpgradeLog appends and takes its offset from the buffer's size, so the buffer must be
        // empty before the next endpoint is read. This also discards the part of a read that
        // failed midway.
        device_log_buffer_.clear();
        done();
    }));
}

void ZAVFirmUpgrader2::GetUpgradeLog(std::function<void(bool)> done)
{
    tagGET_FIRM_PACK_VERSION_INFO request{};
    request.kind = 2;
    // The bytes already held are the offset of the next request: answers of 500 and 300 bytes lead
    // to offsets 0, 500 and 800.
    request.value1 = static_cast<uint32_t>(device_log_buffer_.size());
    request.value2 = static_cast<uint32_t>(kLogChunkBytes);
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<tagRequestCFGCmdAck2> callbacks;
    callbacks.success = life.Guard([this, done](const tagRequestCFGCmdAck2 &answer) {
        // Only the announced length is taken, and the cap at INT32_MAX keeps the cast from turning
        // negative. A length beyond the data yields just the data that came.
        device_log_buffer_.append(answer.data.left(static_cast<int>(std::min<uint32_t>(answer.dataLength, INT32_MAX))));
        if (uint32_t(answer.more) != 0) {
            if (device_log_buffer_.size() >= kMaxDeviceLogBytes) {
                // A device that always has more cannot fill the memory: keep what came.
                ZAV_LOG(Error) << "GetUpgradeLog stopped at " << device_log_buffer_.size() << " bytes";
                done(true);
                return;
            }
            if (answer.dataLength == 0) {
                // Asking again at the same place would get the same answer for ever.
                ZAV_LOG(Error) << "GetUpgradeLog: empty chunk announces more";
                done(true);
                return;
            }
            GetUpgradeLog(done);
            return;
        }
        done(true);
    });
    callbacks.failure = life.Guard([done](int code, const tagRequestCFGCmdAck2 *) {
        ZAV_LOG(Error) << QStringLiteral("GetUpgradeLog Failed, Error Code: %1").arg(code);
        done(false);
    });
    callbacks.timeout = life.Guard([done] {
        ZAV_LOG(Error) << "GetUpgradeLog file timeout!!!";
        done(false);
    });
    general_cmd_set_->GetFirmPackVersionInfo(request, callbacks, 3, 5000);
}

void ZAVFirmUpgrader2::Report(bool success, const QString &message, const QString &operatorMessage)
{
    general_cmd_set_->SetReceiver(upgrade_mgr_->DeviceAttribute()->module);
    const double seconds = static_cast<double>(NowMs() - upgrade_start_ms_) / 1000.0;
    LogEndBanner(success, message, operatorMessage);
    ZAV_LOG(Info) << QString::asprintf("======================= Time : %6.2f second", seconds);
    const QStringList hints = EndHintLines();
    for (const QString &hint : hints)
        ZAV_LOG(Debug) << hint;
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << QString::asprintf("======================= Upgrade Time : %6.2f second", seconds);
    for (const QString &hint : hints)
        ZAV_LOG_PAGE("upgrade", UiInfo) << hint;
    if (success)
        emit upgrade_mgr_->owner_signals.UpgradeOk();
    UpgradeResultStage(success);
    const QString result = success ? QStringLiteral("success") : QStringLiteral("failure");
    if (PackageStatus()) {
        // A copy of the error record is extended, so error_info_ itself stays as it was. This form
        // carries the record on success too, while the other form sends it only after a failure.
        QJsonObject value = error_info_;
        value["step"] = 10;
        value["result"] = result;
        value["version"] = target_version_;
        upgrade_mgr_->PushData(QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"}, {"VALUE", value}});
        ZAV_LOG(Info) << "push_upgrade_firm_pack_status:finish(step:10) to ui ,result: " << result;
    } else {
        QJsonObject event = success ? QJsonObject() : error_info_;
        event["EVENT"] = "upgrade_package_finish";
        event["RESULT"] = result;
        event["PACKAGE_VERSION"] = target_version_;
        upgrade_mgr_->PushData(event);
        ZAV_LOG(Info) << "push_upgrade_package_finish to ui ,result: " << result;
    }
}
