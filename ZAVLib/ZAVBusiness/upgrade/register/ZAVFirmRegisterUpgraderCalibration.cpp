// The camera calibration file: the camera's serial, the calibration service's address of its
// file, the download into the data folder and the upload to the camera, with the progress events
// and the one answer of the request.
#include "ZAVFirmRegisterUpgrader.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVCalibrationServerApi.h"
#include "ZAVCameraCommandSet.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

constexpr int kSerialTries = 5;
constexpr int kSerialTimeoutMs = 800;
// The upload kind of a calibration file: the camera tells afterwards whether it applied it.
constexpr uint8_t kCalibrationFileType = 5;

} // namespace

void ZAVFirmRegisterUpgrader::OnCalibrationFileNeedUpgradeReq()
{
    upgrade_mgr_->PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("upgrade_calibration_file")},
                                       {QStringLiteral("TYPE"), 0},
                                       {QStringLiteral("MESSAGE"), QStringLiteral("Upgrade Request")}});
}

void ZAVFirmRegisterUpgrader::OnPushCameraExceptionReq()
{
    upgrade_mgr_->PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("upgrade_calibration_file")},
                                       {QStringLiteral("MESSAGE"), QStringLiteral("Upgrade Camera Calibration File Request")}});
}

void ZAVFirmRegisterUpgrader::FailCalibration(int step)
{
    // The callback is moved into a local and the member cleared before the call, so a request is
    // answered at most once and a callback that starts a new request keeps the one it has just
    // stored. The step tells where the chain stopped: 1 for the serial or the file name made from
    // it, 2 for a silent camera, 3 for the address, 4 for the download, 5 and 6 for the upload.
    // Step 7 is not sent from here but by OnTransferCameraCalibrationResult.
    ResultCallback callback = std::move(calibration_callback_);
    calibration_callback_ = nullptr;
    // Renewed before the answer goes out, so that replies still guarded by the old life do not
    // reach a request that has already failed.
    calibration_life_.Renew();
    if (callback)
        callback(false, QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                                    {QStringLiteral("ERROR_TYPE_CODE"), 2},
                                    {QStringLiteral("ERROR_SUB_CODE"), 0},
                                    {QStringLiteral("ERROR_STEP_CODE"), step}});
}

void ZAVFirmRegisterUpgrader::UpgradeCalibrationFile(ResultCallback callback)
{
    // A new request drops whatever the one before still waits for.
    calibration_life_.Renew();
    // A callback still stored from an earlier request is replaced here without being called.
    calibration_callback_ = std::move(callback);
    const tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // Taken after the Renew above: a watch taken before it would belong to the dropped request and
    // its replies would be ignored.
    const ZAVLifeWatch life = calibration_life_.Watch();
    Callbacks<zav_camera_get_sensor_id_rsp> callbacks;
    callbacks.success = life.Guard([this](const zav_camera_get_sensor_id_rsp &reply) {
        // The serial is cut at its first NUL, so "AB12" followed by zero bytes becomes "AB12"; the
        // padding would otherwise go on into the safety test and the file name.
        QString serial = reply.SensorId();
        const int nul = serial.indexOf(QChar(0));
        if (nul >= 0)
            serial.truncate(nul);
        OnCameraSerial(serial);
    });
    callbacks.failure = life.Guard([this](int code, const zav_camera_get_sensor_id_rsp *) {
        FailCalibration(1);
        ZAV_LOG(Debug) << " GetCameraSN Error!ErrorId : " << code;
    });
    callbacks.timeout = life.Guard([this] {
        ZAV_LOG(Debug) << " GetCameraSN Timeout!";
        FailCalibration(2);
    });
    // This set is a local that is gone when the method returns. Its hook follows the life of the
    // whole upgrader, while the three replies follow calibration_life_, so a newer request
    // silences the older replies.
    ZAVCameraCommandSet camera(device->sender, MODULE_ID(1, 0), device->cmd_io, m_life.Watch().Hook());
    camera.GetSensorId(tagCAMERA_GET_SENSOR_ID{}, callbacks, kSerialTries, kSerialTimeoutMs);
}

void ZAVFirmRegisterUpgrader::OnCameraSerial(const QString &serial)
{
    // The serial names a file: only a plain name of safe characters goes on (an empty one is
    // the service's to refuse).
    if (!serial.isEmpty() && !ZAVCalibrationServerApi::IsSafeSerialNumber(serial)) {
        ZAV_LOG(Error) << "camera serial refused as a file name";
        FailCalibration(1);
        return;
    }
    ZAV_LOG(Info) << " GetCameraSN Successfully! camera sn:" << serial;
    // Made on first use and kept as a member, because its answer comes later and
    // OnCalibrationAddress uses it again for the download without testing it.
    if (!calibration_api_)
        calibration_api_ = std::make_unique<ZAVCalibrationServerApi>();
    const ZAVLifeWatch life = calibration_life_.Watch();
    // The serial is captured by value: the reference given to this method need not outlive it, and
    // the file name is built from it when the address arrives.
    calibration_api_->GetCalibrationFileUrl(serial, life.Guard([this, serial](bool ok, int, const QString &text) {
        OnCalibrationAddress(ok, text, serial);
    }));
}

void ZAVFirmRegisterUpgrader::OnCalibrationAddress(bool ok, const QString &address, const QString &serial)
{
    if (!ok) {
        FailCalibration(3);
        ZAV_LOG(Debug) << "Get calibration file url failed!";
        return;
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString name = serial + QStringLiteral(".cali");
    const QString path = QDir(folder).filePath(name);
    // A second barrier behind the character test: the folder of the finished path must be the data
    // folder itself. A serial of "sub/x" would give the folder "sub" below it and be refused, and
    // an empty serial, let through earlier, stops here because it would name the file just
    // ".cali".
    if (serial.isEmpty() || QFileInfo(path).absolutePath() != QDir(folder).absolutePath()) {
        ZAV_LOG(Error) << "calibration file outside its folder refused";
        FailCalibration(1);
        return;
    }
    // Removed before the download starts, so an older file of the same serial cannot be taken for
    // the new one.
    if (QFileInfo::exists(path))
        QFile::remove(path);
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    const ZAVLifeWatch life = calibration_life_.Watch();
    calibration_api_->DownloadCalibrationFile(address, name, folder,
                                              life.Guard([this](bool finished, int progress, const QJsonObject &result) {
                                                  OnCalibrationDownload(finished, progress, result);
                                              }));
}

void ZAVFirmRegisterUpgrader::OnCalibrationDownload(bool finished, int progress, const QJsonObject &result)
{
    // This method is called repeatedly: unfinished with -1 is a failure, unfinished with another
    // value is a percentage, finished starts the upload. The test for -1 must come first, or the
    // failure would be shown as progress.
    if (!finished && progress == -1) {
        FailCalibration(4);
        ZAV_LOG(Debug) << "download calibration file failed!";
        return;
    }
    if (!finished) {
        download_percent_ = progress;
        PushDownloadProgress();
        return;
    }
    // Set by hand because the last progress report may have been below 100; then the second bar
    // starts from 0 for the upload.
    download_percent_ = 100;
    PushDownloadProgress();
    upgrade_percent_ = 0;
    PushUpgradeProgress();
    if (!calibration_transfer_)
        return;
    // The finished result carries the downloaded file's local path under "url"; its last part
    // becomes the name given to the camera.
    const QString local = result.value(QStringLiteral("url")).toString();
    const ZAVLifeWatch life = calibration_life_.Watch();
    calibration_transfer_->TransferFile(local, QFileInfo(local).fileName(),
                                        life.Guard([this](bool ok, int code, const QJsonObject &) {
                                            // A completed upload is only half of the work: the bar
                                            // goes to 50 and the callback stays stored, since the
                                            // camera's verdict arrives through
                                            // OnTransferCameraCalibrationResult.
                                            if (ok) {
                                                upgrade_percent_ = 50;
                                                PushUpgradeProgress();
                                            } else if (code == -2) {
                                                FailCalibration(5);
                                                ZAV_LOG(Info) << "calibration file check error, need retry";
                                            } else if (code == -1) {
                                                FailCalibration(6);
                                                ZAV_LOG(Info) << "calibration file transfer failed";
                                            }
                                        }),
                                        kCalibrationFileType);
}

void ZAVFirmRegisterUpgrader::OnTransferCameraCalibrationResult(bool ok)
{
    // The bar waits at 99 until the delay below has passed; 100 is shown together with the result.
    if (ok) {
        upgrade_percent_ = 99;
        PushUpgradeProgress();
    }
    // Tied to calibration_life_, so a new request made during the delay drops both the pushed
    // result and this answer.
    ZAVTimerService::Instance().Schedule(kCalibrationResultMs, this, calibration_life_.Watch(), [this, ok] {
        if (ok) {
            upgrade_percent_ = 100;
            PushUpgradeProgress();
        }
        // One object serves both the event and the answer, so they cannot disagree. On failure the
        // error codes sit inside VALUE here, whereas FailCalibration puts its codes at the top
        // level.
        QJsonObject value{{QStringLiteral("is_camera_calibration"), 1},
                          {QStringLiteral("status"), ok ? QStringLiteral("success") : QStringLiteral("failure")}};
        if (!ok) {
            value.insert(QStringLiteral("error_type_code"), 2);
            value.insert(QStringLiteral("error_sub_code"), 0);
            value.insert(QStringLiteral("error_step_code"), 7);
        }
        SendEvent(QStringLiteral("push_upgrade_result"), value);
        // The request is answered with the device's verdict as well.
        ResultCallback callback = std::move(calibration_callback_);
        calibration_callback_ = nullptr;
        if (callback)
            callback(ok, QJsonObject{{QStringLiteral("ERROR"), ok ? QStringLiteral("success") : QStringLiteral("failure")},
                                     {QStringLiteral("VALUE"), value}});
    });
}
