// The upgrade-log upload: the service's log and the current upgrader's device logs in one
// enciphered pack, posted with the device's identity as a job of the device.
#include "ZAVUpgradeMgr.h"

#include "ZAVAppModel.h"
#include "ZAVFirmwareUpgrader.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVUpgradeLogPack.h"
#include "ZAVUpgradeLogUploads.h"
#include "tagDEVICE_ATTRIBUTE.h"

// The pack is built and enciphered before any job exists, so a missing key refuses the callback at
// once and nothing is posted.
void ZAVUpgradeMgr::UploadLogs(ReplyCallback callback)
{
    // Stays empty when no upgrader exists; the pack then carries the service's own log without
    // device records.
    std::vector<std::pair<int32_t, QByteArray>> records;
    if (const std::shared_ptr<ZAVFirmwareUpgrader> upgrader = upgrader_.Any()) {
        for (const ZAVFirmwareUpgrader::DeviceLog &log : upgrader->DeviceLogs())
            records.emplace_back(log.device_kind, log.log);
    }
    const QByteArray pack = UpgradeLogPack(static_cast<uint32_t>(log_upload_kind), ZAVLogger::ConstData(), records);
    const QByteArray enciphered = EncipherUpgradeLogPack(pack, ZAVKeyStore::Key(QStringLiteral("upgrade_log_pack_key")));
    // An empty result is the sign that no key was available. Going on would post an empty body, so
    // the request ends here with a refusal.
    if (enciphered.isEmpty()) {
        Refuse(callback, QStringLiteral("no upgrade-log key"));
        return;
    }
    ZAVUpgradeLogUploads::Fields fields;
    fields.userId = PercentEncodedField(ZAVAppModel::instance().valueAt("user_id"));
    fields.product = PercentEncodedField(attribute_.device_name);
    fields.firmwareVersion = PercentEncodedField(attribute_.version.text);
    fields.serialNumber = PercentEncodedField(attribute_.sn);
    fields.appType = PercentEncodedField(QStringLiteral("win"));
    fields.appVersion = PercentEncodedField(QStringLiteral("2.0.4"));
    // Made at the first upload and kept in log_uploads_, so later calls go through the same
    // uploader instead of each making one.
    if (!log_uploads_)
        log_uploads_ = std::make_shared<ZAVUpgradeLogUploads>(attribute_);
    log_uploads_->Start(enciphered, fields, callback);
}
