// The connected device's upgrade by version alone, the download and transfer bookkeeping, and the
// test-download series: every run of it downloads every pack again and ends after the downloads,
// reported as a test.
#include "ZAVFirmRegisterUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVClock.h"
#include "ZAVDeviceWork.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRequests.h"
#include "ZAVLogger.h"
#include "ZAVUpgradeSettings.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// Whole percent of done against total in 64 bits, capped at 100 by the caller; -1 when there is
// no total to measure against.
int64_t PercentOf(double done, uint64_t total)
{
    if (total == 0)
        return -1;
    // The cast drops the fraction, so 1999 of 2000 bytes is 99 and 100 shows only once done has
    // reached total. A done beyond total gives more than 100, which is why callers cap it.
    return static_cast<int64_t>(static_cast<long double>(done) * 100 / static_cast<long double>(total));
}

bool SameKey(const FirmPackKey &a, const FirmPackKey &b)
{
    // Equality is built from operator< alone: two keys are the same when neither sorts before the
    // other.
    return !(a < b) && !(b < a);
}

} // namespace

// --- the connected device by version --------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::UpgradeFirmPack(const QString &version, ResultCallback callback)
{
    requested_device_ = MODULE_ID();
    pack_version_ = version;
    upgrade_type_ = 0;
    upgrade_start_ms_ = NowMs();
    // With the flag off, EndTestDownloadRun returns false and leaves the run to go on past its
    // downloads.
    test_download_ = false;
    // The previous request's callback is dropped before BeginRun and ResetErrorRecord; the new one
    // goes in after both.
    result_callback_ = nullptr;
    BeginRun();
    ResetErrorRecord();
    // Reduces the reply to a flag for the caller: only an ERROR of exactly "success" counts as
    // true, and a missing or non-text ERROR is false. The whole reply is passed along, so the
    // details of a failure are kept.
    result_callback_ = [callback](const QJsonObject &reply) {
        if (callback)
            callback(reply.value(QStringLiteral("ERROR")).toString() == QLatin1String("success"), reply);
    };
    UpgradeMainDeviceFirmPack(version, 4);
}

// --- the download configuration ---------------------------------------------------------------------------

QJsonObject ZAVFirmRegisterUpgrader::ReadDownloadConfig()
{
    // A file that turns upgrades into downloads only is honoured only where the deployment
    // points at it.
    const QString folder = ZAVUpgradeSettings::Text("register_download_config_folder");
    // This and each refusal below return an empty object, so readers fall back to their defaults
    // and an upgrade runs as if no file existed.
    if (folder.isEmpty())
        return QJsonObject();
    const QString path = QDir(folder).filePath(QStringLiteral("test_download.json"));
    QFile file(path);
    if (!file.exists()) {
        ZAV_LOG(Info) << QStringLiteral("the debug json don't exist : %1").arg(path);
        return QJsonObject();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Error) << "the debug json can't be read: " << path;
        return QJsonObject();
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Valid JSON whose root is an array is turned away too, since the settings are looked up by
    // name.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        ZAV_LOG(Error) << "Parse json error:" << error.errorString();
        return QJsonObject();
    }
    return document.object();
}

void ZAVFirmRegisterUpgrader::UpdateDownloadConfig()
{
    const QJsonObject config = ReadDownloadConfig();
    // Read afresh for every request: a series never outlives the file that asked for it.
    test_download_ = config.value(QStringLiteral("test_download")).toBool(false);
    // A missing or non-numeric count becomes 0. A count of 0 or 1 gives the same series, because
    // NextTestDownloadRun compares only after a run has ended.
    test_download_times_ = test_download_ ? config.value(QStringLiteral("download_times")).toInt(0) : 0;
    if (test_download_)
        ZAV_LOG(Warning) << "test download switched on: every run ends after its downloads, " << test_download_times_
                         << " runs";
}

// Resets the counters of a series but starts no run itself. It relies on test_download_, so
// UpdateDownloadConfig has to come first. test_download_ ends each run after its downloads, while
// test_series_ is what lets NextTestDownloadRun queue another.
void ZAVFirmRegisterUpgrader::StartTestDownloadSeries()
{
    if (!test_download_)
        return;
    test_series_ = true;
    test_download_errors_.clear();
    test_download_index_ = 0;
    test_download_failed_ = 0;
    ZAV_LOG_AS("Test Download", Info) << "Test Download total times: " << test_download_times_;
}

// Returns true when it has ended the run here, so a caller must not go on to the later stages;
// false means nothing was done.
bool ZAVFirmRegisterUpgrader::EndTestDownloadRun()
{
    if (!test_download_)
        return false;
    EndRun(true, QStringLiteral("end because in Test Download"), QString::fromUtf8("由于在进行下载压测，直接成功"),
               kStageUpgrade);
    return true;
}

// Takes the result of the run that just ended and decides whether another follows. True means the
// next one is scheduled; false means the series is over or there was none.
bool ZAVFirmRegisterUpgrader::NextTestDownloadRun(bool success)
{
    if (!test_series_)
        return false;
    // A cancel, or the device gone, ends the series with the run.
    if (EndingCancelled() || EndingForGoneDevice()) {
        // Leaving here skips both counters below, so the interrupted run is recorded neither as
        // finished nor as failed.
        test_download_ = false;
        test_series_ = false;
        DumpTestDownloadResult();
        return false;
    }
    if (!success) {
        // Stored before the index moves on, so the entry belongs to the run that just ended. Keys
        // count from 0.
        test_download_errors_[test_download_index_] = ZAVClock::Current()->WallNow().toString(QStringLiteral("hh:mm:ss.zzz"));
        ++test_download_failed_;
    }
    ++test_download_index_;
    // With 3 runs asked for, the index reaches 1 and 2 and schedules again, then reaches 3 and
    // falls through to the report.
    if (test_download_index_ < test_download_times_) {
        // The next run starts from BeginRun without StartTestDownloadSeries, so the index and the
        // error list carry over. The lambda holds a bare this, hence the life watch handed over
        // with it.
        ZAVTimerService::Instance().Schedule(kTestDownloadNextMs, this, m_life.Watch(), [this] {
            BeginRun();
            RunStage(ZAVDeviceWork::Stage::Running);
            UpgradeDevices();
        });
        return true;
    }
    test_download_ = false;
    test_series_ = false;
    DumpTestDownloadResult();
    return false;
}

void ZAVFirmRegisterUpgrader::DumpTestDownloadResult()
{
    // The total printed is the configured count; after a cancel fewer runs may have taken place.
    ZAV_LOG_AS("Test Download", Info) << "--------------- start dump Test Download result -------------";
    ZAV_LOG_AS("Test Download", Info) << QStringLiteral("total download times: %1,  error times: %2")
                                             .arg(test_download_times_)
                                             .arg(test_download_errors_.size());
    for (const auto &error : test_download_errors_)
        ZAV_LOG_AS("Test Download", Error)
            << QStringLiteral("index: %1, error_time: %2").arg(error.first + 1).arg(error.second);
    ZAV_LOG_AS("Test Download", Info) << "--------------- end dump Test Download result --------------";
}

// --- bookkeeping --------------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::UpdateDownloadSize(const FirmPackKey &key, const QString &packVersion, double bytes)
{
    tagVERSION version;
    version.FromString(packVersion, tagVERSION::kBuild16);
    // The map is keyed by the version's text, so it is walked and compared by packed value: two
    // spellings that parse to the same version find the same pack.
    auto found = pack_downloads_.end();
    for (auto it = pack_downloads_.begin(); it != pack_downloads_.end(); ++it) {
        tagVERSION listed;
        listed.FromString(it->first.second, tagVERSION::kBuild16);
        if (SameKey(it->first.first, key) && listed.packed == version.packed)
            found = it;
    }
    // Only the packs of the running run count.
    if (found == pack_downloads_.end() || bytes <= found->second)
        return;
    // bytes is the pack's running count, not an increment. A pack at 300 that reports 500 adds 200
    // to the sum; a later 400 was already turned away above.
    downloaded_bytes_ += bytes - found->second;
    found->second = bytes;
    // A total of zero or less is passed as 0 and gives -1, so a negative value is never cast to a
    // huge unsigned one.
    int64_t percent = PercentOf(downloaded_bytes_, download_total_ > 0 ? static_cast<uint64_t>(download_total_) : 0);
    if (percent > 100) {
        ZAV_LOG(Info) << QStringLiteral("upgrade progress overflow!realProgress:%1,current size:%2, entire size:%3")
                             .arg(percent)
                             .arg(downloaded_bytes_, 0, 'f', 0)
                             .arg(download_total_);
        percent = 100;
    }
    // Progress is pushed once per new whole percent, not for every report, and never goes
    // backwards.
    if (percent <= download_percent_)
        return;
    download_percent_ = static_cast<int32_t>(percent);
    PushDownloadProgress();
}

void ZAVFirmRegisterUpgrader::UpdateTransmitSize(const MODULE_ID &id, double sent)
{
    // The first report of a device creates its entry at 0, so its full count is added.
    double &reported = transfer_sizes_[id];
    // A retry or a re-send starts its count again from 0: the bar holds until it passes the top.
    if (sent <= reported)
        return;
    // A device that reached 400 and starts over adds nothing until it passes 400; at 450 it adds
    // 50.
    transferred_bytes_ += sent - reported;
    reported = sent;
    // With transfer_total_ at 0 this stays -1, below any real percent, while the bytes are still
    // summed.
    const int64_t percent = std::min<int64_t>(100, PercentOf(transferred_bytes_, transfer_total_));
    if (percent > transfer_percent_) {
        transfer_percent_ = static_cast<int32_t>(percent);
        PushTransmitProgress();
    }
}

// --- device actions ---------------------------------------------------------------------------------------

void ZAVFirmRegisterUpgrader::DoDualPartitionAction(const MODULE_ID &id, std::function<void(bool)> done)
{
    SendUpgradeAction(id, 1, "DoDualPartitionAction", std::move(done));
}

void ZAVFirmRegisterUpgrader::DoUpgradeToolsAction(const MODULE_ID &id, std::function<void(bool)> done)
{
    SendUpgradeAction(id, 2, "DoUpgradeToolsAction", std::move(done));
}

// Both device actions go through here and differ in one byte of the request and in the name
// logged. done is called without a check, so it must not be empty.
void ZAVFirmRegisterUpgrader::SendUpgradeAction(const MODULE_ID &id, uint8_t action, const char *name,
                                                std::function<void(bool)> done)
{
    const tagUPGRADE_ACTION request{{0x00, 0x01, 0x00, 0x01, 0x01, action, 0x01}};
    const ZAVLifeWatch life = m_life.Watch();
    const QString what = QString::fromLatin1(name);
    Callbacks<int> callbacks;
    // what and done are captured by value because the answer may come after this function has
    // returned.
    callbacks.success = life.Guard([what, done](const int &) {
        ZAV_LOG_AS("ZAVFirmRegisterUpgrader", Info) << what << " success!!!";
        done(true);
    });
    callbacks.failure = life.Guard([what, done](int code, const int *) {
        ZAV_LOG_AS("ZAVFirmRegisterUpgrader", Info) << QStringLiteral("%1 failed!!! Error Code: %2").arg(what).arg(code);
        done(false);
    });
    // A timeout reaches the caller as the same false as a refusal; only the log tells them apart.
    callbacks.timeout = life.Guard([what, done] {
        ZAV_LOG_AS("ZAVFirmRegisterUpgrader", Info) << what << " timeout!!!";
        done(false);
    });
    // A set of its own, from the endpoint the device registered to: the upgrader's set keeps its
    // endpoints for the others.
    ZAVGeneralCommandSet set(FindRegisterDevice(id), id, upgrade_mgr_->DeviceAttribute()->cmd_io, life.Hook());
    set.SendUpgradeAction(request, callbacks, kActionTries, kActionTimeoutMs);
}
