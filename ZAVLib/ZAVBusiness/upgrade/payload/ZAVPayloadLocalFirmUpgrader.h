#pragma once
#include "Callbacks.h"
#include "MODULE_ID.h"
#include "SubDeviceInfo.h"
#include "ZAVFirmwareUpgrader.h"
#include "ZAVJob.h"
#include "ZAVSteps.h"
#include "ZAVTimer.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVFtpFileGetter;
class ZAVGeneralFileTransfer2;
class QFile;
struct tagDEVICE_ATTRIBUTE;

// Installs a firmware file from the PC's disk on one payload behind the aircraft's link, with the
// register-protocol upgrade commands: 0x83 enter (the payload offers its transfer methods), 0x84
// negotiate, the file by FTP to the payload's own server or by the general file transfer (0x2A),
// 0x85 start with the file's MD5 digest; then either the start reply or the payload's status
// pushes (0x42) end the run. A run is a job of steps; it ends exactly once, through EndUpgrade,
// with one result event (and "upgrade_package_interrupt" when it failed).
//
// A repeated upgrade (ZAVModkitLocalUpgradeMgr) is driven from here: each end of run records its
// result and starts the next run, pauses or ends the series. The front-end request is answered
// once, at the end of its run or of its series.
//
// Settings: "payload_ftp_user", "payload_ftp_password" (never logged), "payload_ftp_host" (the
// payload's fixed IPv4 address on the aircraft's network), "payload_ftp_port".
//
// Main thread only, but for the reading of the file's digest: a worker thread of the run that
// touches nothing of the upgrader's and hands its result back to this thread. The upgrader's
// owner outlives it.
class ZAV_EXPORT ZAVPayloadLocalFirmUpgrader : public ZAVFirmwareUpgrader
{
    Q_OBJECT
public:
    using Callback = std::function<void(const QJsonObject &)>;
    // Whether an IPv4 host answers; done runs once, later.
    using ReachProbe = std::function<void(const QString &host, std::function<void(bool)> done)>;

    static constexpr int kTries = 15;
    static constexpr int kTryMs = 2000;
    static constexpr int kRepeatDelayMs = 1000;
    // A payload that keeps asking again (0xC8) or asks for longer waits (0xC7) is given up on.
    static constexpr int kMaxRepeats = 30;
    static constexpr uint64_t kMaxWaitSeconds = 600;
    static constexpr int kPingAttempts = 3;
    static constexpr int kPingRetryMs = 30000;
    // The digest reads the file in chunks this large (the file is never held whole).
    static constexpr qint64 kDigestChunk = 1 << 20;
    // A payload that said it will report by pushes (start reply 6) and then stays silent this long
    // after its last upgrading push, or after the start, ends the run: as a register-protocol
    // upgrade of a silent device does.
    static constexpr int kPushSilenceMs = 1200000;

    explicit ZAVPayloadLocalFirmUpgrader(IZAVUpgradeOwner *mgr);
    ~ZAVPayloadLocalFirmUpgrader() override;

    void SetFtpUserInfo(const QString &user, const QString &password) override;
    using ZAVFirmwareUpgrader::UpgradeFirmPack;

    // The front end's request for the payload at target: "path" (text, or an array of files),
    // "version", and for a series "upgrade_policy" and "upgrade_cnt". Checks it (an existing file,
    // a positive count) and starts the first run; reply is answered once.
    void UpgradeFromRequest(const MODULE_ID &target, const QJsonObject &request, Callback reply);
    // One run on the payload with the firmware at path.
    void UpgradeFirmPack(const MODULE_ID &device, const QString &version, QString path, Callback callback);
    // The front end's pause (0), continue (1) or stop (2) of a series; always answered.
    void OnLocalUpgradeAction(const QJsonObject &request, Callback reply);

    void EndUpgrade(bool success, const QString &message, const QString &operatorMessage, int stage) override;

    void OnPushUpgradeStatus(const std::vector<char> &push);
    void OnSubDeviceChanged();
    // Asks the payload for its installed version (0x4F kind 4); a well-formed answer replaces the
    // version text of the events.
    void TryUpdateCurrentVersionInfo(const MODULE_ID &device);
    void LookupSubDeviceHost(QString &host, const MODULE_ID &device) const;

    // The first record of a payload position whose name starts with "BB" and ends with "M", or
    // the end.
    using SubDeviceRecords = std::map<QString, SubDeviceInfo::CommInfo>;
    static SubDeviceRecords::const_iterator FindBBMSubDevice(const SubDeviceRecords &records);
    // The version text of a firmware file name: before its last ".", from the second character
    // after its last "_" (payload_V01.02.0300.bin gives 01.02.0300).
    static QString VersionFromFileName(const QString &name);
    // The file name of a path split at "\" and "/".
    static QString BaseName(const QString &path);

    void SetReachProbe(ReachProbe probe) { reach_probe_ = std::move(probe); }
    bool RunActive() const { return job_ && job_->IsRunning(); }
    // The file's digest is still being read on its worker thread, for tests that hold a manual
    // clock while work off the link is under way.
    bool DigestUnderWay() const { return digest_work_ && !digest_ready_; }
    const QString &FirmVersion() const { return firm_version_; }
    int TransferMethod() const { return transfer_method_; }

private:
    std::vector<ZAVSteps::Step> RunSteps();
    void Send(uint16_t which, const std::vector<char> &request, const Callbacks<std::vector<char>> &callbacks);
    void ActionEnterUpgrade(ZAVSteps::Next next, int repeats);
    void ActionNegotiateUpgradeInfo(ZAVSteps::Next next, int repeats);
    void OnNegotiated(ZAVSteps::Next next, const QString &replyHost, const QString &path);
    void CheckFtpAndFinish(const QString &host, ZAVSteps::Next next, int attempt);
    void Transfer(ZAVSteps::Next next);
    void TransFirmDataByFtp(ZAVSteps::Next next);
    void TransFirmDataByV1LostList(int allowance, ZAVSteps::Next next);
    void StartUpgrade(ZAVSteps::Next next);
    // The digest of the firmware file is read on a worker thread from the start of the run, while
    // the dialogue goes on and the file travels: the start request is the first to need it. Its
    // end comes back to this thread.
    void StartDigest();
    void OnDigest(bool ok, const QByteArray &digest, qint64 size);
    void OnTransferPercent(int percent);
    void PrepareUpgradeData();
    void PushTransmitProgress();
    void PushUpgradeProgress();
    // (Re)starts the wait for the payload's next upgrade push.
    void WatchPushSilence();
    void FinishRun(bool success, const QString &message, const QString &operatorMessage);
    void ContinueSeries(bool ok);
    void StartNextRun(const QString &version);
    void EndSeries();
    void Answer(bool ok, const QString &message);
    void Event(const QString &name, const QJsonObject &value);
    ZAVSteps::Answer Fail(int type, int sub, int step, const QString &en, const QString &zh);
    tagDEVICE_ATTRIBUTE *Device() const;

    Callback result_callback_;
    QString firm_path_;
    QString firm_name_;
    QByteArray digest_;
    std::unique_ptr<QFile> firm_file_;
    std::unique_ptr<ZAVFtpFileGetter> ftp_getter_;
    QString ftp_user_;
    QString ftp_password_;
    QString ftp_path_;
    QString ftp_host_;
    QString run_ftp_host_; // the host the run pinged
    int ftp_port_ = 21;
    MODULE_ID device_id_;
    int transfer_method_ = -1;
    int transfer_percent_ = 0;
    std::unique_ptr<ZAVGeneralFileTransfer2> file_transfer_;
    QString firm_version_;
    std::map<MODULE_ID, QString> payload_hosts_;
    ReachProbe reach_probe_;
    std::unique_ptr<ZAVJob> job_;
    ZAVSteps::Next push_end_; // the start step while the payload reports by pushes
    QString end_message_;
    QString end_operator_message_;
    uint8_t last_push_progress_ = 255;
    struct DigestWork;
    std::unique_ptr<DigestWork> digest_work_;
    bool digest_ready_ = false;
    bool digest_failed_ = false;
    std::function<void()> digest_waiter_; // the start step, when it came before the digest
    ZAVTimer step_timer_;
    ZAVTimer series_timer_;
    bool owns_series_ = false; // the process's one series was started here
};
