// The transfers of the second-generation upgrader other than V1 blocks: the tar or no-fly-zone
// file by FTP to the device's file server (one retry), the upgrade list file by file by FTP, and
// the list by the general file transfer (0x2A); the transfer progress they push.
#include "ZAVFirmUpgrader2.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVGeneralFileTransferLostList.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QFileInfo>

// The values are kept even when no client exists yet, because NewFtpGetter() passes them to the
// client it creates later. A client that already exists gets them at once.
void ZAVFirmUpgrader2::SetFtpUserInfo(const QString &user, const QString &password)
{
    ftp_user_ = user;
    ftp_password_ = password;
    if (ftp_getter_)
        ftp_getter_->SetUserAndPassword(user, password);
}

// Translates the transfer client's upper-case error keys into the keys of error_info_. The step is
// supplied by the caller: the single-file path passes 5, the list paths pass 6.
void ZAVFirmUpgrader2::CopyErrorInfo(const QJsonObject &error, int step)
{
    error_info_[QStringLiteral("error_type_code")] = error.value("ERROR_TYPE_CODE");
    error_info_[QStringLiteral("error_sub_code")] = error.value("ERROR_SUB_CODE");
    error_info_[QStringLiteral("error_step_code")] = step;
}

// Replaces ftp_getter_ and so drops this object's reference to the previous client. The new client
// is configured but not connected; callers follow with ConnectFtp(). The list path reuses its
// client and does not come through here, so ftp_connections_begun_ does not count its reconnects.
void ZAVFirmUpgrader2::NewFtpGetter()
{
    ftp_getter_ = std::make_shared<ZAVFtpFileGetter>(this);
    ftp_getter_->SetHost(ftp_host_);
    ftp_getter_->SetPort(ftp_port_);
    // Passing the stored members back through the setter leaves them unchanged and hands them to
    // the client created above.
    SetFtpUserInfo(ftp_user_, ftp_password_);
    ++ftp_connections_begun_;
}

// Diagnostic probe: the result goes to the log and does not change the outcome. done runs whether
// or not the host answers, so a caller can hang the end of its run on it; a null done is allowed.
void ZAVFirmUpgrader2::CheckFtpWhenError(std::function<void()> done)
{
    ZAV_LOG(Info) << QString::fromUtf8("测试 Ftp: ") << ftp_host_;
    // The copy keeps the logged host equal to the probed one, even if ftp_host_ changes before the
    // answer arrives.
    const QString host = ftp_host_;
    reach_probe_(host, m_life.Watch().Guard([host, done](bool reachable) {
        if (reachable)
            ZAV_LOG(Info) << QString::fromUtf8("ping 成功 Ftp: %1").arg(host);
        else
            ZAV_LOG(Info) << QString::fromUtf8("ping 失败 Ftp: %1").arg(host);
        if (done)
            done();
    }));
}

// Chooses between two FTP routes. With tar support or a no-fly-zone upgrade, m_TargetFile goes out
// as one file named remote_name; otherwise upgrade_files_ is sent entry by entry and remote_name
// serves as the remote directory.
void ZAVFirmUpgrader2::ActionDoDataTransmitByFtp(const QString &device_ip, const QString &remote_name)
{
    ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("固件传输阶段(0x09命令)");
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("当前采用FTP协议进行传输");
    if (!support_tar_ && !nfz_upgrade_) {
        // ListPercent() builds on this sum of finished files, so it must be zero before the first
        // entry starts.
        sent_bytes_ = 0;
        UploadDataListByFtp(0, device_ip, remote_name);
        return;
    }
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("新建ftp！");
    ZAV_LOG(Info) << "new FTP！";
    NewFtpGetter();
    // One watch guards both the connect callback and the put callback nested in it, which is why
    // run is captured as well.
    const ZAVLifeWatch run = RunWatch();
    ftp_getter_->ConnectFtp(run.Guard([this, run, remote_name](bool ok, QJsonObject error) {
        if (!ok) {
            CopyErrorInfo(error, 5);
            EndRun(false, QStringLiteral("ftp connect fail"), QString::fromUtf8("ftp连接错误！"));
            return;
        }
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("ftp建立连接成功");
        ZAV_LOG(Info) << "FTP Connect success！";
        // m_TargetFile is handed over as it stands, at its current position, so it must have been
        // opened before this step.
        ftp_getter_->PutFile(&m_TargetFile, remote_name, run.Guard([this](bool finished, int progress, QJsonObject e) {
            OnSinglePut(finished, progress, e);
        }));
    }));
}

// Handles the reports of both the first put and the retried one. finished takes precedence, a
// progress of -1 means failure, and other values are percentages.
void ZAVFirmUpgrader2::OnSinglePut(bool finished, int progress, const QJsonObject &error)
{
    if (finished) {
        // The local file is closed before it is deleted, since some platforms refuse to remove an
        // open file. Deletion waits for success because a retry reads the same file again.
        m_TargetFile.close();
        QFile::remove(m_TargetFile.fileName());
        StepDone();
        return;
    }
    // This must be tested before the progress comparison further down, which would discard -1 as
    // no advance and leave the failure unnoticed.
    if (progress == -1) {
        if (ftp_retry_count_ < 1) {
            ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("FTP传输失败！重试一次！");
            ZAV_LOG(Error) << "FTP transmit error！Retry once！";
            // The failed put may have read part of the file. Without the rewind the retry would
            // send just the remainder.
            m_TargetFile.seek(0);
            ++ftp_retry_count_;
            const ZAVLifeWatch run = RunWatch();
            // The reconnect goes through a timer instead of being called directly, so the client
            // is not replaced from within its own put callback.
            ftp_retry_timer_.Start(kFtpRetryDelayMs, run.Guard([this] { ReConnectFtpToPutData(); }));
            return;
        }
        CopyErrorInfo(error, 5);
        ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("FTP传输失败！");
        ZAV_LOG(Error) << "FTP transmit error！";
        const ZAVLifeWatch run = RunWatch();
        // The run ends in the probe's callback, after the reachability of the host has been
        // logged. Both probe results lead to the same EndRun().
        CheckFtpWhenError(run.Guard([this] {
            EndRun(false, QStringLiteral("ftp net error"), QString::fromUtf8("ftp网络错误！"));
        }));
        return;
    }
    // A put started again after a retry does not take the progress back.
    if (progress <= transfer_progress_)
        return;
    ZAV_LOG(Info) << QStringLiteral("FTP transmit progress: %1").arg(transfer_progress_);
    // The new value must be stored before the push, because PushTransferProgress() reads the
    // member. If a put fails at 60, the retry stays silent until it reports 61 or more.
    transfer_progress_ = progress;
    PushTransferProgress();
}

// Second attempt at the single-file put: probe the host, create a fresh client, connect, then send
// again. An unreachable host or a failed connect ends the run here, while put reports return to
// OnSinglePut(), where the used-up retry count makes another failure final.
void ZAVFirmUpgrader2::ReConnectFtpToPutData()
{
    ZAV_LOG_PAGE("upgrade", UiError) << "[ReConnectFtpToPutData]ftp reconnect to transfer firmwarm";
    const ZAVLifeWatch run = RunWatch();
    reach_probe_(ftp_host_, run.Guard([this, run](bool reachable) {
        if (!reachable) {
            SetErrorInfo(5, 4, 5);
            ZAV_LOG_PAGE("upgrade", UiError) << QStringLiteral("can't ping ftp:%1").arg(ftp_host_);
            ZAV_LOG(Error) << "can't ping ftp";
            EndRun(false, QStringLiteral("ping ftp error"), QString::fromUtf8("ftp ping 不通"));
            return;
        }
        NewFtpGetter();
        ftp_getter_->ConnectFtp(run.Guard([this, run](bool ok, QJsonObject) {
            if (!ok) {
                EndRun(false, QStringLiteral("ftp connect fail"), QString::fromUtf8("ftp连接错误！"));
                return;
            }
            ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("ftp重新建立连接成功");
            ZAV_LOG(Info) << "FTP Connect success！";
            // The timer callback carries no remote name, so it is taken from ftp_remote_name_,
            // which has to match the name used for the first put.
            ftp_getter_->PutFile(&m_TargetFile, ftp_remote_name_,
                                 run.Guard([this](bool finished, int progress, QJsonObject e) {
                                     OnSinglePut(finished, progress, e);
                                 }));
        }));
    }));
}

// Turns the percentage of the current file into that of the whole list, weighted by bytes and
// rounded down. With 1000 bytes in total, 400 already sent and a 200-byte file at 50, the result
// is (50 * 200 + 400 * 100) / 1000 = 50.
uint8_t ZAVFirmUpgrader2::ListPercent(int filePercent, uint64_t fileSize) const
{
    // Avoids a division by zero. Returning the current progress also makes the callers'
    // greater-than test fail, so nothing is pushed.
    if (total_bytes_ == 0)
        return static_cast<uint8_t>(transfer_progress_);
    const int64_t percent = (static_cast<int64_t>(filePercent) * static_cast<int64_t>(fileSize) +
                             static_cast<int64_t>(sent_bytes_) * 100) /
                            static_cast<int64_t>(total_bytes_);
    return static_cast<uint8_t>(percent);
}

// Sends one entry and calls itself with index + 1 from the put's finish callback, so the files go
// strictly one after another. Running past the end clears the list and completes the step; an
// empty list therefore completes at once. It uses the existing ftp_getter_ and creates none.
void ZAVFirmUpgrader2::UploadDataListByFtp(int index, const QString &device_ip, const QString &remote_dir)
{
    if (index >= static_cast<int>(upgrade_files_.size())) {
        upgrade_files_.clear();
        StepDone();
        return;
    }
    // Taken by value because the callbacks below use the entry after this function has returned.
    const UpgradeFileEntry entry = upgrade_files_[static_cast<size_t>(index)];
    // For a path entry, content holds the encoded local file name; otherwise it holds the file's
    // bytes themselves.
    list_file_size_ = entry.is_path ? static_cast<uint64_t>(QFileInfo(QFile::decodeName(entry.content)).size())
                                    : static_cast<uint64_t>(entry.content.size());
    ZAV_LOG(Debug) << QStringLiteral("transfer file: %1, file size: %2").arg(entry.name, QString::number(list_file_size_));
    // The list goes to the configured host too, never to one the client was not given.
    ftp_getter_->SetHost(ftp_host_);
    ftp_getter_->SetPort(ftp_port_);
    ftp_getter_->SetUserAndPassword(ftp_user_, ftp_password_);
    const ZAVLifeWatch run = RunWatch();
    // The same client is closed and connected again for each entry, so no entry relies on the
    // connection left by the previous one.
    ftp_getter_->CloseFtp(run.Guard([this, run, index, device_ip, remote_dir, entry] {
        ftp_getter_->ConnectFtp(run.Guard([this, run, index, device_ip, remote_dir, entry](bool ok, QJsonObject) {
            if (!ok) {
                ZAV_LOG(Debug) << "ConnectFtp Failed";
                if (upgrade_mgr_->multi_file_fallback) {
                    // The flag has to be cleared before the preparation is started again, so that
                    // it runs with FTP marked as unsupported.
                    m_bIsSupportFtp = false;
                    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("ftp多文件失败，转向使用v1多文件,is_support_ftp=")
                                                   << int(m_bIsSupportFtp);
                    ActionDoUpgradePrepare();
                    return;
                }
                EndRun(false, QStringLiteral("ftp connect fail"), QString::fromUtf8("ftp连接错误！"));
                return;
            }
            QIODevice *source = nullptr;
            if (entry.is_path) {
                // QFile needs to be closed before its name is changed, and it may still be open
                // from the previous entry.
                m_TargetFile.close();
                m_TargetFile.setFileName(QFile::decodeName(entry.content));
                // The client reads the source as it is: a file not opened here would go out empty.
                if (!m_TargetFile.open(QIODevice::ReadOnly)) {
                    ZAV_LOG(Debug) << QStringLiteral("can't find cache file: %1").arg(m_TargetFile.fileName());
                    SetErrorInfo(4, 1, 4);
                    EndRun(false, QStringLiteral("cache file not exists"), QString::fromUtf8("缓存文件不存在"));
                    return;
                }
                source = &m_TargetFile;
            } else {
                // QBuffer ignores setData() while it is open, so without this close the previous
                // entry's bytes would be sent again. The buffer is a member because the put reads
                // it after this callback has returned.
                transfer_buffer_.close();
                transfer_buffer_.setData(entry.content);
                transfer_buffer_.open(QIODevice::ReadOnly);
                source = &transfer_buffer_;
            }
            // An empty directory adds no slash: "a.bin" stays "a.bin", while with directory "fw"
            // it becomes "fw/a.bin".
            const QString remote = remote_dir + (remote_dir.isEmpty() ? QString() : QStringLiteral("/")) + entry.name;
            ftp_getter_->PutFile(source, remote, run.Guard([this, index, device_ip, remote_dir](bool finished, int p, QJsonObject e) {
                if (finished) {
                    // Added on completion, not during the put, as ListPercent() already counts the
                    // running file's share separately.
                    sent_bytes_ += list_file_size_;
                    UploadDataListByFtp(index + 1, device_ip, remote_dir);
                    return;
                }
                if (p == -1) {
                    CopyErrorInfo(e, 6);
                    EndRun(false, QStringLiteral("ftp net error"), QString::fromUtf8("ftp网络错误！"));
                    // Started after the run has ended, for the log alone. The probe's callback is
                    // guarded by m_life, not by the run's watch.
                    CheckFtpWhenError(nullptr);
                    return;
                }
                const int percent = static_cast<int8_t>(ListPercent(p, list_file_size_));
                if (percent > transfer_progress_) {
                    transfer_progress_ = percent;
                    PushTransferProgress();
                }
            }));
        }));
    }));
}

// Counterpart of UploadDataListByFtp() over the general file transfer, with the same step from
// index to index + 1 and the same completion at the end of the list.
void ZAVFirmUpgrader2::UploadDataListByMulti(int index)
{
    if (index >= static_cast<int>(upgrade_files_.size())) {
        upgrade_files_.clear();
        StepDone();
        return;
    }
    tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // The transfer object is chosen for the first entry and reused for later ones. The lost-list
    // variant requires both a listed product and a version that passes the gate.
    if (!file_transfer_) {
        const bool newer = AnyVersionFieldGreater(device->version.text, QString::fromLatin1(kFirmVersionGate));
        if (ProductIn("upgrade2_lost_list_product", ProductName()) && newer)
            file_transfer_ = std::make_shared<ZAVGeneralFileTransferLostList>(device->sender, device->module, device->cmd_io);
        else
            file_transfer_ = std::make_shared<ZAVGeneralFileTransfer2>(device->sender, device->module, device->cmd_io);
    }
    const UpgradeFileEntry entry = upgrade_files_[static_cast<size_t>(index)];
    list_file_size_ = entry.is_path ? static_cast<uint64_t>(QFileInfo(QFile::decodeName(entry.content)).size())
                                    : static_cast<uint64_t>(entry.content.size());
    ZAV_LOG_PAGE("upgrade", Debug)
        << QString::fromUtf8("多文件传输，文件名: %1 , 文件大小为: %2").arg(entry.name, QString::number(list_file_size_));
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("当前采用V1协议进行传输，PC(1001)发送命令(0x2A)到模块(%1 0%2)")
                                          .arg(device->module.type)
                                          .arg(device->module.index);
    ZAV_LOG(Debug) << QStringLiteral("transfer file: %1, file size: %2").arg(entry.name, QString::number(list_file_size_));
    const ZAVLifeWatch run = RunWatch();
    // code has several meanings when success is false: -2 is a failed file check, -1 a failed
    // transfer, and other values are the percentage of the current file.
    auto handling = run.Guard([this, index](bool success, int code, const QJsonObject &error) {
        if (success) {
            sent_bytes_ += list_file_size_;
            UploadDataListByMulti(index + 1);
            return;
        }
        if (code == -2) {
            ZAV_LOG(Info) << "[UploadDataListByMulti] file check error";
            ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("文件校验失败！");
            // Allows one resend per entry by remembering the index last resent. If entry 3 fails
            // its check, it is sent again; a second failure at 3 ends the run. A later failure at
            // 4 differs from the stored 3 and gets its own resend.
            if (resent_file_index_ == index) {
                EndRun(false, QStringLiteral("general file re-transfer error"),
                           QString::fromUtf8("文件重新传输失败！"));
                return;
            }
            resent_file_index_ = index;
            ZAV_LOG_PAGE("upgrade", UiError) << QString::fromUtf8("文件重新传输，iIndex为：%1").arg(index);
            // sent_bytes_ was not increased for the failed attempt, so the resent file is counted
            // once.
            UploadDataListByMulti(index);
            return;
        }
        if (code == -1) {
            CopyErrorInfo(error, 6);
            EndRun(false, QStringLiteral("general file transfer error"), QString::fromUtf8("多文件传输失败!"));
            return;
        }
        const int percent = static_cast<int8_t>(ListPercent(code, list_file_size_));
        if (percent > transfer_progress_) {
            transfer_progress_ = percent;
            PushTransferProgress();
        }
    });
    if (entry.is_path)
        file_transfer_->TransferFile(QFile::decodeName(entry.content), entry.name, handling, 0);
    else
        file_transfer_->TransferData(entry.content, entry.name, handling);
}

// Reports transfer_progress_ in one of three event layouts, so callers must update the member
// first. PackageStatus() takes precedence over the product list, and its layout nests the fields
// under VALUE while the other two keep them at the top level.
void ZAVFirmUpgrader2::PushTransferProgress()
{
    const int progress = transfer_progress_;
    if (PackageStatus()) {
        upgrade_mgr_->PushData(QJsonObject{
            {"EVENT", "push_upgrade_firm_pack_status"},
            {"VALUE", QJsonObject{{"step", 1}, {"version", target_version_}, {"progress", progress}}}});
    } else if (ProductIn("upgrade2_trigger_event_product", ProductName())) {
        upgrade_mgr_->PushData(QJsonObject{{"EVENT", "upgrade_package_progress"},
                                           {"PACKAGE_VERSION", target_version_},
                                           {"UPGRADE_TRIGGER_TYPE", int(upgrade_trigger_type_)},
                                           {"PROGRESS", progress}});
    } else {
        upgrade_mgr_->PushData(QJsonObject{
            {"EVENT", "transmit_package_progress"}, {"PACKAGE_VERSION", target_version_}, {"PROGRESS", progress}});
    }
}
