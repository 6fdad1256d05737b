/*
 * Drives a firmware upgrade as a chain of device commands: enter upgrade mode (0x07), poll the
 * status until the loader runs (0x0C), prepare (0x08), transfer, verify (0x0A) and, for listed
 * products, reboot (0x0B). The answer to 0x07, a reachability check of the FTP host and the
 * owner's flags decide between FTP, numbered blocks and multi-file transfer. That choice lives in
 * m_bIsSupportFtp and support_tar_, with the payload in m_TargetFile or upgrade_files_ and its
 * digest in transfer_md5_, so later steps depend on AfterHostCheck having run. StepDone hands
 * control to the next step, while EndRun closes the run. Named waits bound the stages that repeat
 * a command.
 */
#include "ZAVFirmUpgrader2.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVReachability.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>

namespace {

// Ten lower-case hex digits padded with zeros: 0xFE gives "00000000fe". The cast keeps a negative
// code to its 32-bit pattern.
QString Hex10(int code)
{
    return QStringLiteral("%1").arg(static_cast<uint32_t>(code), 10, 16, QLatin1Char('0'));
}

} // namespace

// Reads the FTP host and port, connects the device's push signals to their handlers and creates
// the FTP getter and the reachability probe.
ZAVFirmUpgrader2::ZAVFirmUpgrader2(IZAVUpgradeOwner *mgr)
    : ZAVFirmwareUpgrader(mgr), simulation_timer_(this), upgrade_check_timer_(this), consis_timer_(this),
      ftp_retry_timer_(this)
{
    ftp_host_ = Setting("upgrade_ftp_host");
    bool portOk = false;
    const int port = Setting("upgrade_ftp_port").toInt(&portOk);
    // A missing, non-numeric or out-of-range port leaves ftp_port_ at the value it already had.
    if (portOk && port > 0 && port < 65536)
        ftp_port_ = port;

    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushFirmwareUpgradeStatus, this,
            [this](std::vector<char> status) { OnPushUpgradeStatus(status); });
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushUpgradeRebootStatus, this,
            [this](RebootNotification2) { OnPushUpgradeRebootStatus(); });
    connect(general_cmd_set_.get(), &ZAVGeneralCommandSet::PushConsistenryUpgradeReq, this,
            [this](uint8_t kind, uint32_t seq, MODULE_ID sender, MODULE_ID receiver) {
                OnPushConsistenryUpgradeReq(kind, seq, sender, receiver);
            });

    ftp_getter_ = std::make_shared<ZAVFtpFileGetter>();
    // OnEnterAnswer checks the FTP host through this function object, and the result comes back
    // through done rather than as a return value.
    reach_probe_ = [](const QString &host, std::function<void(bool)> done) { IsConnected(host, std::move(done)); };
}

// The life token is revoked before the transfer objects are released, so a callback guarded by it
// does not run into an upgrader that is being taken down.
ZAVFirmUpgrader2::~ZAVFirmUpgrader2()
{
    m_life.Revoke();
    file_transfer_.reset();
    ftp_getter_.reset();
}

QString ZAVFirmUpgrader2::Banner(const char *title)
{
    return QString(31, '*') + QString::fromUtf8(title) + QString(38, '*');
}

// Surrounding white space is trimmed, so a line end stored with the value does not become part of
// a host name or port.
QString ZAVFirmUpgrader2::Setting(const char *name)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(name))).trimmed();
}

bool ZAVFirmUpgrader2::PackageStatus() const
{
    return upgrade_mgr_->DeviceAttribute()->is_firm_pack != 0;
}

// Module text for the log lines. Type 3 with index 6 reads "3 06"; the zero is fixed text, so
// index 12 reads "3 012".
QString ZAVFirmUpgrader2::ReceiverText() const
{
    const MODULE_ID &m = upgrade_mgr_->DeviceAttribute()->module;
    return QStringLiteral("%1 0%2").arg(m.type).arg(m.index);
}

// A tick of zero or less keeps the previous interval and changes just the enabled state.
void ZAVFirmUpgrader2::SetSimulation(bool enabled, int tickMs)
{
    simulation_enabled_ = enabled;
    if (tickMs > 0)
        simulation_tick_ms_ = tickMs;
}

QString ZAVFirmUpgrader2::DataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString ZAVFirmUpgrader2::DeviceLogFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/device_upgrade_log/");
}

// --- V1 steps ------------------------------------------------------------------------------------

std::array<uint8_t, 2> ZAVFirmUpgrader2::MethodBytes(bool ftp, bool tar, bool nfz, bool ownerFlags)
{
    // Byte 0 is 0x02 for FTP and 0x01 otherwise. Byte 1 holds flags: 0x04 for tar, 0x08 for nfz,
    // and 0x02 for the owner's multi-file modes when neither of those applies. Tar without FTP
    // therefore gives 0x01, 0x04.
    std::array<uint8_t, 2> m{};
    m[0] = ftp ? 0x02 : 0x01;
    if (!tar && !nfz && ownerFlags)
        m[1] |= 0x02;
    if (tar)
        m[1] |= 0x04;
    if (nfz)
        m[1] |= 0x08;
    return m;
}

// Ends the run after a refusal by the device. The error info is set before EndRun closes the run,
// and reasonLine just decides whether the reason is logged as well.
void ZAVFirmUpgrader2::FailStep(int code, int step, const QString &message, const QString &operatorMessage,
                                bool reasonLine)
{
    SetErrorInfo(1, code, step);
    if (reasonLine)
        ZAV_LOG(Error) << QString::fromUtf8("Error Reason： %1").arg(GetRetCodeDescription(static_cast<uint32_t>(code)));
    EndRun(false, message, operatorMessage);
}

// The counterpart of FailStep for silence: there is no device code, so 0 is recorded together with
// the step.
void ZAVFirmUpgrader2::FailTimeout(int step, const QString &message, const QString &operatorMessage)
{
    SetErrorInfo(1, 0, step);
    EndRun(false, message, operatorMessage);
}

// Sends 0x07 and passes the two answer bytes to OnEnterAnswer. Code 0xFE repeats the request by
// calling this method again, while other codes and a timeout end the run at step 2.
void ZAVFirmUpgrader2::ActionDoEnterUpgradeMode()
{
    // A repeat on 0xFE goes on under the first request's wait, so a device that always asks
    // again still ends the run.
    if (CurrentWaitName() != QLatin1String("enter_upgrade"))
        StartWait(QStringLiteral("enter_upgrade"), kStageWaitMs);
    ZAV_LOG(Debug) << "ActionDoEnterUpgradeMode";
    ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("进入升级模式(0x07命令)");
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("PC(1001)发送命令(0x07)到模块(%1)，每次5000ms，重复10次").arg(ReceiverText());
    tagENTER_UPGRADE_MODE request{};
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    // The low byte of the refresher's set kind, or 0 when there is no refresher.
    request.bytes[1] = static_cast<uint8_t>(refresher ? refresher->SetKindValue() & 0xFF : 0);
    const ZAVLifeWatch run = RunWatch();
    Callbacks<tagENTER_UPGRADE_MODE_ACK> callbacks;
    callbacks.success = run.Guard([this](const tagENTER_UPGRADE_MODE_ACK &ack) { OnEnterAnswer(ack.byte0, ack.byte1); });
    callbacks.failure = run.Guard([this](int code, const tagENTER_UPGRADE_MODE_ACK *) {
        if (code == 0xFE) {
            ZAV_LOG(Info) << "DoEnterUpgradeMode2 receive error code 0xFE";
            ActionDoEnterUpgradeMode();
            return;
        }
        FailStep(code, 2, QStringLiteral("DoEnterUpgradeMode2 Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("进入升级模式(0x07命令)失败,PC(1001)发送命令(0x07)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 true);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(2, QStringLiteral("DoEnterUpgradeMode2 Timeout"),
                    QString::fromUtf8("进入升级模式(0x07命令)超时,PC(1001)发送命令(0x07)，超时未回复，请检查设备端是否收到0x07命令以及是否回复PC(1001)"));
    });
    // Up to 10 tries of 5000 ms each, so a silent device is given about 50 seconds unless the
    // stage wait ends first.
    general_cmd_set_->DoEnterUpgradeMode2(request, callbacks, 10, 5000);
}

// Prints the method bits under a prefix. It serves both the device's answer and the method bytes
// this side sends with 0x08, since both use the same bit layout.
void ZAVFirmUpgrader2::LogMethods(const char *prefix, const tagENTER_UPGRADE_MODE_ACK &bits)
{
    ZAV_LOG(Debug) << prefix << "is_support_ftp = " << int(bits.is_support_ftp());
    ZAV_LOG(Debug) << prefix << "is_support_v1 = " << int(bits.is_support_v1());
    ZAV_LOG(Debug) << prefix << "is_support_serial = " << int(bits.is_support_serial());
    ZAV_LOG(Debug) << prefix << "is_support_multi_file = " << int(bits.is_support_multi_file());
    ZAV_LOG(Debug) << prefix << "is_support_tar = " << int(bits.is_support_tar());
    ZAV_LOG(Debug) << prefix << "is_support_copy = " << int(bits.is_support_copy());
}

// Logs what the device supports, then goes on to AfterHostCheck. The two raw bytes are passed
// along by value because the host check may answer after this method has returned.
void ZAVFirmUpgrader2::OnEnterAnswer(uint8_t byte0, uint8_t byte1)
{
    tagENTER_UPGRADE_MODE_ACK ack{byte0, byte1};
    ZAV_LOG(Debug) << "DoEnterUpgradeMode2 success!!!";
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("进入升级模式(0x07)成功！！！");
    LogMethods("UpgradeMode ", ack);
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("设备返回升级模式信息：(1表示支持，0表示不支持)");
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("是否支持ftp ： ") << int(ack.is_support_ftp());
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("是否支持V1 ： ") << int(ack.is_support_v1());
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("是否支持串口 ： ") << int(ack.is_support_serial());
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("是否支持multi_file ： ") << int(ack.is_support_multi_file());
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("是否支持tar包传输 ： ") << int(ack.is_support_tar());
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("是否支持copy : ") << int(ack.is_support_copy());
    // The host is probed only when the device offers FTP. Otherwise the next step runs at once
    // with reachable set to false.
    if (ack.is_support_ftp()) {
        ZAV_LOG(Debug) << "Connect to FTP now";
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("正在连接FTP");
        const ZAVLifeWatch run = RunWatch();
        reach_probe_(ftp_host_, run.Guard([this, byte0, byte1](bool reachable) { AfterHostCheck(reachable, byte0, byte1); }));
        return;
    }
    AfterHostCheck(false, byte0, byte1);
}

// Hashes the open target file in chunks, so a large package is not held in memory whole, and then
// rewinds it. The file must be open for reading.
void ZAVFirmUpgrader2::DigestTargetFile()
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    for (;;) {
        const QByteArray chunk = m_TargetFile.read(kDigestChunk);
        if (chunk.isEmpty())
            break;
        md5.addData(chunk);
    }
    transfer_md5_ = md5.result();
    m_TargetFile.seek(0);
}

// Settles the transport, prepares the payload and its digest, and starts the status polling. The
// order matters: capabilities are checked first, then the owner's flags narrow them, and the
// payload is built for what remains.
void ZAVFirmUpgrader2::AfterHostCheck(bool reachable, uint8_t byte0, uint8_t byte1)
{
    const tagENTER_UPGRADE_MODE_ACK ack{byte0, byte1};
    m_bIsSupportFtp = ack.is_support_ftp();
    if (m_bIsSupportFtp) {
        ZAV_LOG(Debug) << "Connect to FTP finished";
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("已完成FTP连接");
        // The device's offer of FTP counts only if the host also answered. Otherwise one of the
        // other transports has to carry the data.
        m_bIsSupportFtp = reachable;
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("FTP连接成功,m_bIsSupportFtp=") << int(m_bIsSupportFtp);
    }
    support_tar_ = ack.is_support_tar();
    support_copy_ = ack.is_support_copy();
    const bool onlyGeneral = upgrade_mgr_->general_transfer_only != 0;
    const bool fallback = upgrade_mgr_->multi_file_fallback != 0;
    if (nfz_upgrade_) {
        // An nfz upgrade depends on the copy capability alone. The FTP, tar and V1 test below
        // applies to the other upgrades.
        if (!support_copy_) {
            EndRun(false, QStringLiteral("not support copy"), QString::fromUtf8("不支持复制！"));
            return;
        }
    } else if (!m_bIsSupportFtp && !support_tar_ && !ack.is_support_v1() && !onlyGeneral) {
        EndRun(false, QStringLiteral("not support ftp && tar && multifile"),
                   QString::fromUtf8("不支持FTP && tar &&multifile传输！"));
        return;
    }
    // general_transfer_only removes tar and FTP even if the device offers both, which leaves the
    // multi-file path in OnPrepareAnswer for an upgrade that is not nfz.
    if (onlyGeneral) {
        support_tar_ = false;
        m_bIsSupportFtp = false;
    }
    if (fallback) {
        // The fallback flag drops tar but leaves a working FTP connection in use, except for an
        // nfz upgrade.
        support_tar_ = false;
        if (nfz_upgrade_)
            m_bIsSupportFtp = false;
    }
    ZAV_LOG(Debug) << "m_bIsSupportFtp=" << int(m_bIsSupportFtp);

    if (nfz_upgrade_) {
        // An nfz upgrade sends a file of its own in place of a generated tar pack. The flag is
        // cleared here, and later steps test nfz_upgrade_ beside it.
        support_tar_ = false;
        const QByteArray content = upgrade_files_.empty() ? QByteArray() : upgrade_files_[0].content;
        transfer_md5_ = QCryptographicHash::hash(content, QCryptographicHash::Md5);
        const QString folder = DataFolder();
        QDir().mkpath(folder);
        m_TargetFile.close();
        m_TargetFile.setFileName(folder + QStringLiteral("/nfz_upgrade.tar"));
        // Truncated, so a longer earlier file leaves nothing behind; a file not written whole
        // would announce one size and carry other bytes.
        const bool written = m_TargetFile.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                             m_TargetFile.write(content) == content.size() && m_TargetFile.flush();
        // The file is closed after writing and reopened read-only, because the size sent with 0x08
        // and the blocks sent with 0x09 are both read from it.
        m_TargetFile.close();
        // The content is on disk and in the local copy by now, so the list can be released. Code
        // after this point must take the nfz payload from m_TargetFile.
        upgrade_files_.clear();
        if (!written || !m_TargetFile.open(QIODevice::ReadOnly)) {
            SetErrorInfo(4, 4, 2);
            EndRun(false, QStringLiteral("nfz file write failed!"), QString::fromUtf8("限飞数据文件写入失败！"));
            return;
        }
    } else if (support_tar_) {
        ZAV_LOG(Debug) << "Generate tar pack";
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("正在打tar包");
        if (!GenerateTarPack()) {
            SetErrorInfo(4, 4, 2);
            EndRun(false, QStringLiteral("tar failed!"), QString::fromUtf8("tar 包打包失败！"));
            return;
        }
        // The digest is read from the pack itself, so GenerateTarPack has to leave m_TargetFile
        // open and readable.
        DigestTargetFile();
    } else if (onlyGeneral || fallback) {
        transfer_md5_ = QByteArray(16, '\0');
    } else {
        // Without tar or the owner's flags, the payload is the first file alone. An empty list
        // gives the digest of empty data.
        const QByteArray content = upgrade_files_.empty() ? QByteArray() : upgrade_files_[0].content;
        transfer_md5_ = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    }
    ZAV_LOG(Debug) << "0x07(Enter Upgrade) finished, begin 0x0C(Query Device Status) to check whether is loader "
                      "status, or will continuously send 0x0c, timeout:180s";
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8(
                      "07命令完成，进入0x0c命令获取设备状态，判断是否进入loader，未进入loader将持续发送0x0c，持续180s超时");
    // The wait starts here and not in ActionDoQueryStatus, so one limit covers the whole series of
    // polls. It has to be running before StepDone moves on.
    StartWait(QStringLiteral("query_status"), kStageWaitMs);
    StepDone();
}

// Polls the device with 0x0C until it reports the loader. Each answer that says otherwise sends
// the next request straight away, and the query_status wait set in AfterHostCheck bounds the loop.
void ZAVFirmUpgrader2::ActionDoQueryStatus()
{
    tagGET_DEVICE_STATUS request{};
    const ZAVLifeWatch run = RunWatch();
    Callbacks<tagDEVICE_STATUS_ACK> callbacks;
    callbacks.success = run.Guard([this](const tagDEVICE_STATUS_ACK &ack) {
        if (ack.IsLoader()) {
            // The transfer stage is prepared before StepDone hands over to the next step.
            PrepareTransferStage();
            StepDone();
            return;
        }
        ZAV_LOG(Debug) << "Not in loader status, getDeviceStatus again";
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("模块未进入loader，继续获取设备状态");
        ActionDoQueryStatus();
    });
    callbacks.failure = run.Guard([this](int code, const tagDEVICE_STATUS_ACK *) {
        FailStep(code, 3, QStringLiteral("GetDeviceStatus Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("获取设备状态失败，错误码：%1, 设备返回的错误码，请找相关固件同事查看").arg(code), false);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(3, QStringLiteral("GetDeviceStatus Timeout"),
                    QString::fromUtf8("获取设备状态超时, 设备未答复，请找相关固件同事查看是否收到0x0c命令"));
    });
    // Up to 10 tries of 800 ms, so a device that stops answering ends the run after about 8
    // seconds, well before the limit meant for one that answers but stays out of the loader.
    general_cmd_set_->GetDeviceStatus(request, callbacks, 10, 800);
}

// Announces the size and transfer method with 0x08. Code 0xFD repeats the request with again set
// to true, and a successful reply goes to OnPrepareAnswer, which starts the transfer.
void ZAVFirmUpgrader2::ActionDoUpgradePrepare(bool again)
{
    ZAV_LOG_PAGE("upgrade", Debug) << "ActionDoUpgradePrepare Begin,m_bIsSupportFtp=" << int(m_bIsSupportFtp);
    // A repeat on 0xFD stays within the first request's wait.
    if (!again)
        StartWait(QStringLiteral("prepare"), kStageWaitMs);
    const bool ownerFlags = upgrade_mgr_->general_transfer_only || upgrade_mgr_->multi_file_fallback;
    const std::array<uint8_t, 2> method = MethodBytes(m_bIsSupportFtp, support_tar_, nfz_upgrade_, ownerFlags);
    uint32_t length = 0;
    // Tar and nfz upgrades send m_TargetFile, so its size counts. Otherwise the first file's size
    // is used, and with no file the length stays 0.
    if (support_tar_ || nfz_upgrade_)
        length = static_cast<uint32_t>(m_TargetFile.size());
    else if (!upgrade_files_.empty())
        length = static_cast<uint32_t>(upgrade_files_[0].content.size());
    // In the multi-file modes more than one file may follow, so the total replaces the single size
    // chosen above. The field holds 32 bits.
    if (method[1] & 0x02)
        length = static_cast<uint32_t>(total_bytes_ & 0xFFFFFFFFu);
    tagUPGRADE_PREPARE request{};
    // The length is written lowest byte first: 0x00012345 fills bytes 1 to 4 with 45, 23, 01, 00
    // in hex.
    request.bytes[1] = static_cast<uint8_t>(length);
    request.bytes[2] = static_cast<uint8_t>(length >> 8);
    request.bytes[3] = static_cast<uint8_t>(length >> 16);
    request.bytes[4] = static_cast<uint8_t>(length >> 24);
    request.bytes[11] = method[0];
    request.bytes[12] = method[1];
    // The method bytes share the layout of the 0x07 answer, so that type is reused to decode them
    // for the log.
    const tagENTER_UPGRADE_MODE_ACK bits{method[0], method[1]};
    ZAV_LOG(Debug) << "dataLength = " << length;
    LogMethods("", bits);
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("发送信息：(1表示支持，0表示不支持)");
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("数据长度 ： ") << length;
    ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("升级准备阶段(0x08命令)");
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("PC(1001)发送命令(0x08)到模块(%1)，每次15000ms，重复1次").arg(ReceiverText());
    const ZAVLifeWatch run = RunWatch();
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = run.Guard([this](const std::vector<char> &reply) { OnPrepareAnswer(reply); });
    callbacks.failure = run.Guard([this](int code, const std::vector<char> *) {
        if (code == 0xFD) {
            ActionDoUpgradePrepare(true);
            return;
        }
        FailStep(code, 4, QStringLiteral("DoUpgradePrepare Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("升级准备阶段(0x08命令)失败,PC(1001)发送命令(0x08)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 true);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(4, QStringLiteral("DoUpgradePrepare Timeout"),
                    QString::fromUtf8("升级准备阶段(0x08命令)超时,PC(1001)发送命令(0x08)，超时未回复，请找固件同事检查设备端是否"
                                      "收到0x08命令以及是否回复PC(1001)"));
    });
    // A single try of 15000 ms, in contrast to the repeated short tries of the other commands.
    general_cmd_set_->DoUpgradePrepare2(request, callbacks, 1, 15000);
}

// Picks the transfer from the prepare reply, testing FTP first, then numbered blocks for tar and
// nfz, then multi-file. The reply's layout depends on the path: an address and file name for FTP,
// a block size for numbered blocks.
void ZAVFirmUpgrader2::OnPrepareAnswer(const std::vector<char> &reply)
{
    // Ends the prepare wait before the transfer starts, so its limit cannot cut into the transfer.
    StopWait(true);
    ZAV_LOG(Debug) << "DoUpgradePrepare2 success!!!";
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("升级准备(0x08)成功！！！");
    const tagDEVICE_ATTRIBUTE *device = upgrade_mgr_->DeviceAttribute();
    // FTP is passed over for a listed product when a field of its version exceeds the gate. The
    // run then tries the remaining paths, whatever the host check found.
    const bool ftpRefused = ProductIn("upgrade2_ftp_refused_product", ProductName()) &&
                            AnyVersionFieldGreater(device->version.text, QString::fromLatin1(kFirmVersionGate));
    // A byte past the end of the reply reads as 0, so a short reply cannot cause an access outside
    // it.
    const auto byteAt = [&reply](size_t i) { return i < reply.size() ? static_cast<uint8_t>(reply[i]) : uint8_t(0); };
    if (m_bIsSupportFtp && !ftpRefused) {
        ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("固件传输阶段(ftp)");
        // The reported address is only logged and carried along: the connection goes to the
        // configured host, so a device cannot send the upgrade elsewhere.
        const QString ip = QStringLiteral("%1.%2.%3.%4").arg(byteAt(3)).arg(byteAt(2)).arg(byteAt(1)).arg(byteAt(0));
        QByteArray name;
        // The remote file name starts at byte 6 and ends at a NUL or at the end of the reply.
        for (size_t i = 6; i < reply.size() && reply[i] != '\0'; ++i)
            name.append(reply[i]);
        ftp_remote_name_ = QString::fromLocal8Bit(name);
        ftp_retry_count_ = 0;
        StartTransferStage();
        ActionDoDataTransmitByFtp(ip, ftp_remote_name_);
        return;
    }
    if (support_tar_ || nfz_upgrade_) {
        // The block size is two bytes, low byte first: 0x00, 0x04 means 1024.
        const uint16_t blockSize = static_cast<uint16_t>(byteAt(0) | (byteAt(1) << 8));
        if (reply.size() < 2 || blockSize == 0) {
            // No block could ever carry data: the transfer would never end.
            SetErrorInfo(1, 0, 4);
            EndRun(false, QStringLiteral("DoUpgradePrepare Failed, block size 0"),
                       QString::fromUtf8("升级准备阶段(0x08命令)失败，设备返回的块大小为0"));
            return;
        }
        // Position, furthest block and stall count restart together, so values from an earlier
        // transfer cannot end this one early or make it skip data.
        v1_block_seq_ = 0;
        v1_furthest_ = 0;
        v1_stalls_ = 0;
        ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("固件传输阶段(0x09命令)");
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("当前采用V1协议进行传输，PC(1001)发送命令(0x09)到模块(%1)，每次800ms，重复5次")
                                              .arg(ReceiverText());
        StartTransferStage();
        ActionDoDataTransmitByV1(blockSize);
        return;
    }
    if (upgrade_mgr_->general_transfer_only || upgrade_mgr_->multi_file_fallback) {
        ZAV_LOG(Debug) << "Start UploadDataListByMulti...";
        ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("固件多文件传输阶段(0x2A命令)");
        sent_bytes_ = 0;
        StartTransferStage();
        UploadDataListByMulti(0);
        return;
    }
    // Nothing left that could carry the data: end rather than leave the run open.
    SetErrorInfo(4, 4, 4);
    EndRun(false, QStringLiteral("not support ftp && tar && multifile"),
               QString::fromUtf8("不支持FTP && tar &&multifile传输！"));
}

// Sends one numbered block with 0x09. The device's answer names the block to send next, so the
// transfer proceeds by this method calling itself from the callbacks until the file is covered.
void ZAVFirmUpgrader2::ActionDoDataTransmitByV1(uint16_t block_size)
{
    const qint64 size = m_TargetFile.size();
    // Widened to 64 bits before the multiplication, so the offset of a large file does not
    // overflow.
    const qint64 offset = static_cast<qint64>(v1_block_seq_) * block_size;
    if (size <= offset) {
        ZAV_LOG(Info) << QStringLiteral("m_TargetFile.size(): %1,  blockSize: %2, block seq: %3")
                             .arg(size)
                             .arg(block_size)
                             .arg(v1_block_seq_);
        return;
    }
    // The last block may be shorter. With 2500 bytes and blocks of 1024, block 2 starts at 2048
    // and carries 452 bytes.
    const qint64 length = std::min<qint64>(block_size, size - offset);
    // A 7-byte header precedes the data: byte 0 stays zero, bytes 1 to 4 hold the block number and
    // bytes 5 and 6 the data length, both lowest byte first.
    QByteArray block(7, '\0');
    const uint32_t seq = static_cast<uint32_t>(v1_block_seq_);
    block[1] = static_cast<char>(seq);
    block[2] = static_cast<char>(seq >> 8);
    block[3] = static_cast<char>(seq >> 16);
    block[4] = static_cast<char>(seq >> 24);
    block[5] = static_cast<char>(length);
    block[6] = static_cast<char>(length >> 8);
    // The position is set for each block, because the device may ask for one that does not follow
    // the last one sent.
    m_TargetFile.seek(offset);
    block.append(m_TargetFile.read(length));
    const ZAVLifeWatch run = RunWatch();
    Callbacks<uint32_t> callbacks;
    callbacks.success = run.Guard([this, offset, size, block_size](const uint32_t &n) {
        // Progress counts from the start of the acknowledged block: in the 2500-byte example,
        // block 2 gives 204800 / 2500 = 81. The size cannot be 0 here, since it was greater than
        // the offset when the block was sent.
        const int progress = static_cast<int>(offset * 100 / size);
        // Progress only moves up, so a block sent again does not make it jump back.
        if (progress > transfer_progress_) {
            transfer_progress_ = progress;
            PushTransferProgress();
        }
        // n is the last block the device holds. An answer of 1 selects block 2, and 0xFFFFFFFF
        // wraps round to block 0.
        const int32_t next = static_cast<int32_t>(n + 1);
        // The device's count picks the next block; a device whose count never moves on would
        // otherwise be fed the same blocks for ever.
        if (next > v1_furthest_) {
            // Only a block beyond the furthest so far counts as progress and clears the stall
            // count. Going back to an earlier block adds to it.
            v1_furthest_ = next;
            v1_stalls_ = 0;
        } else if (++v1_stalls_ > kV1StallAnswers) {
            SetErrorInfo(1, 0xF0, 5);
            EndRun(false, QStringLiteral("DoUpgradeDataTransmission Failed, no progress"),
                       QString::fromUtf8("固件传输阶段(0x09命令)失败，设备多次未接收新的数据块"));
            return;
        }
        v1_block_seq_ = next;
        ZAV_LOG(Info) << QStringLiteral("current ret seq:%1 currentOffset:%2").arg(n).arg(offset);
        // The next block number times the block size shows whether data is left: after block 2 of
        // the example it is 3072, past 2500, so the transfer is complete.
        const qint64 done = static_cast<qint64>(block_size) * v1_block_seq_;
        if (done < size) {
            ActionDoDataTransmitByV1(block_size);
            return;
        }
        ZAV_LOG(Info) << QStringLiteral("has_transmit_size: %1, all_size: %2, rest_size: %3").arg(done).arg(size).arg(size - done);
        // Deleting the file before the verify step is possible because transfer_md5_ was already
        // worked out in AfterHostCheck.
        m_TargetFile.close();
        QFile::remove(m_TargetFile.fileName());
        StepDone();
    });
    callbacks.failure = run.Guard([this, size, block_size](int code, const uint32_t *n) {
        // The device names the last block it holds (0xFFFFFFFF before the first, which wraps to
        // block 0). A resume to a block at or past the end of the file names nothing that could
        // be sent: it is a refusal like any other, or the run would wait for an answer to nothing.
        const bool resumeInside = n && static_cast<qint64>(static_cast<uint32_t>(*n + 1)) * block_size < size;
        // 0xF0 asks for a resume. With 2500 bytes in blocks of 1024, n = 1 resumes at block 2,
        // while n = 2 would start at 3072 and falls through to FailStep.
        if (code == 0xF0 && resumeInside) {
            const int32_t next = static_cast<int32_t>(*n + 1);
            // The stall count is shared with the success path, so resume requests and repeated
            // acknowledgements add up toward the same limit.
            if (next > v1_furthest_) {
                v1_furthest_ = next;
                v1_stalls_ = 0;
            } else if (++v1_stalls_ > kV1StallAnswers) {
                SetErrorInfo(1, code, 5);
                EndRun(false, QStringLiteral("DoUpgradeDataTransmission Failed, Error Code: %1").arg(code),
                           QString::fromUtf8("固件传输阶段(0x09命令)失败，设备多次未接收新的数据块"));
                return;
            }
            v1_block_seq_ = next;
            ZAV_LOG(Info) << QStringLiteral("re-data transmission %1").arg(v1_block_seq_);
            ActionDoDataTransmitByV1(block_size);
            return;
        }
        if (code == 0xF0 && n && size == 0) {
            ZAV_LOG(Info) << "target size is zero, no need to resend";
            return;
        }
        FailStep(code, 5, QStringLiteral("DoUpgradeDataTransmission Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("固件传输阶段(0x09命令)失败,PC(1001)发送命令(0x09)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 true);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(5, QStringLiteral("DoUpgradeDataTransmission Timeout"),
                    QString::fromUtf8("固件传输阶段(0x09命令)超时,PC(1001)发送命令(0x09)，超时未回复，请找固件同事检查设备端是否"
                                      "收到0x09命令以及是否回复PC(1001)"));
    });
    // Up to 5 tries of 800 ms per block, so a device that falls silent ends the run after about 4
    // seconds.
    general_cmd_set_->DoUpgradeDataTransmission(block, callbacks, 5, 800);
}

// Sends the payload's MD5 with 0x0A for the device to compare. Success ends the run or leads to
// the reboot, depending on the product, and 0xF7 means the result will come later as a push.
void ZAVFirmUpgrader2::ActionDoUpgradeVerify()
{
    StartWait(QStringLiteral("verify"), kStageWaitMs);
    DoUpgradeStage();
    tagUPGRADE_VERIFY request{};
    request.target = 0;
    // At most 16 bytes are copied, the length of an MD5. A shorter digest leaves the rest of the
    // zeroed field as it is.
    std::memcpy(request.value, transfer_md5_.constData(), std::min<size_t>(16, size_t(transfer_md5_.size())));
    ZAV_LOG(Info) << "DoUpgradeVerify";
    ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("固件校验阶段(0x0A命令)");
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("PC(1001)发送命令(0x0A)到模块(%1)，每次500ms，重复10次").arg(ReceiverText());
    const bool reboot = ProductIn("upgrade2_verify_reboot_product", ProductName());
    // Products that reboot after verifying get 3000 ms per try instead of 500. With 10 tries that
    // is about 30 seconds against 5.
    const int perTry = reboot ? 3000 : 500;
    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this, reboot](const int &) {
        ZAV_LOG(Info) << "DoUpgradeVerify response";
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("固件校验(0x0A)成功！！！");
        // For products outside the list the accepted digest is the end of the upgrade, and no
        // reboot command is sent.
        if (!reboot) {
            EndRun(true, QString(), QString());
            return;
        }
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("[ActionDoUpgradeVerify] 发送0x0A命令  返回码= 0， 进入重启");
        ActionDoReboot();
    });
    callbacks.failure = run.Guard([this](int code, const int *) {
        // 0xF7 is not a refusal. The verify wait is replaced by a fresh one, so the device gets
        // the full stage time to report.
        if (code == 0xF7) {
            // The device finishes on its own and reports by push; a device that never pushes
            // still ends the run when this wait runs over.
            StopWait(true);
            ZAV_LOG(Info) << "firmware upgrade wait finish 0xF7";
            StartWait(QStringLiteral("wait_push"), kStageWaitMs);
            return;
        }
        ZAV_LOG(Info) << QStringLiteral("verify failure: error code %1").arg(code);
        FailStep(code, 6, QStringLiteral("DoUpgradeVerify Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("固件校验(0x0A命令)失败,PC(1001)发送命令(0x0A)，收到回复：失败，错误码： %1 , "
                                   "对应错误原因为： %2, 设备返回的错误码，请找相关固件同事查看")
                     .arg(Hex10(code), GetRetCodeDescription(static_cast<uint32_t>(code))),
                 false);
    });
    callbacks.timeout = run.Guard([this] {
        FailTimeout(6, QStringLiteral("DoUpgradeVerify Timeout"),
                    QString::fromUtf8("固件校验阶段(0x0A命令)超时,PC(1001)发送命令(0x0A)，超时未回复，请找固件同事检查设备端是否"
                                      "收到0x0A命令以及是否回复PC(1001)"));
    });
    general_cmd_set_->DoUpgradeVerify(request, callbacks, 10, perTry);
}

// The last step for listed products. An accepted 0x0B ends the run as a success at once, without
// waiting for the device to come back or reading its version.
void ZAVFirmUpgrader2::ActionDoReboot()
{
    StartWait(QStringLiteral("reboot"), kStageWaitMs);
    tagDEVICE_REBOOT request{};
    request.target = 0x01;
    request.byte1 = 0x01;
    request.value = 1000;
    const QByteArray guard = ZAVKeyStore::Key(QStringLiteral("upgrade_reboot_guard"));
    // The field is cleared first, so a key shorter than it is padded with zeros. A longer key is
    // cut to the field's size.
    std::memset(request.guard, 0, sizeof(request.guard));
    std::memcpy(request.guard, guard.constData(), std::min<size_t>(sizeof(request.guard), size_t(guard.size())));
    ZAV_LOG_PAGE("upgrade", UiInfo) << Banner("设备重启阶段(0x0B命令)");
    ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("PC(1001)发送命令(0x0B)到模块(%1)").arg(ReceiverText());
    const ZAVLifeWatch run = RunWatch();
    Callbacks<int> callbacks;
    callbacks.success = run.Guard([this](const int &) {
        ZAV_LOG_PAGE("upgrade", Debug) << QString::fromUtf8("不等0x01 ack包，直接升级成功");
        EndRun(true, QStringLiteral("ugrade success,no need get version after device reboot!"), QString());
    });
    callbacks.failure = run.Guard([this](int code, const int *) {
        FailStep(code, 7, QStringLiteral("DoDeviceReboot Failed, Error Code: %1").arg(code),
                 QString::fromUtf8("设备对重启命令(0x0B)回复失败，回复错误码为：%1 , 设备返回的错误码，请找相关固件同事查看原因")
                     .arg(Hex10(code)),
                 false);
    });
    callbacks.timeout = run.Guard([this] {
        // This timeout records 4, 6 at step 7 and not the 1, 0 of FailTimeout, so an unanswered
        // reboot can be told from silence in earlier steps.
        SetErrorInfo(4, 6, 7);
        EndRun(false, QStringLiteral("DoDeviceReboot Timeout"),
                   QString::fromUtf8("设备重启超时，请检查未回复重启指令(0x0B)原因"));
    });
    general_cmd_set_->DoDeviceReboot(request, callbacks, 10, 1000);
}
