#pragma once
#include "ZAVFirmRegisterUpgrader.h"

#include "ZAVGeneralFileTransfer.h"

#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVFtpFileGetter;
struct FirmPackModule;

// How the register upgrader's files reach its devices: the one archive a device may take whole,
// the reachability of a device's FTP server, and the run's transfer, device after device in the
// run's order, by the method each negotiated.
//
// FTP (method 0): a client per device on the address the reachability check kept; the cfg goes up
// as "<device name>.cfg.sig", then each firmware file of the cfg under its own name, each file
// tried at most kFtpRetryLimit + 1 times, every retry on a new connection.
//
// Every firmware file is checked against the size and MD5 its cfg gives before it is sent or
// packed, and every name that reaches the archive or the device's server is a plain name.
//
// Everything runs on the upgrader's thread, every continuation on its run: when the run ends (a
// failure elsewhere, a device gone, a cancel) nothing here acts any more.
class ZAV_EXPORT ZAVFirmRegisterTransfer : public IZAVRegisterTransfer
{
public:
    // Reachability of an address: done(reachable) once, later.
    using ReachProbe = std::function<void(const QString &host, std::function<void(bool)> done)>;

    static constexpr int kPingAttempts = 3;
    static constexpr int64_t kPingRetryMs = 30000;
    static constexpr int64_t kFtpReconnectMs = 100;
    static constexpr int kFtpRetryLimit = 2;
    static constexpr int kFtpPutTimeoutMs = 120000;
    static constexpr int kV1Tries = 5;
    static constexpr int kV1TimeoutMs = 800;
    // Times a device may send the archive back to an earlier block (0xF0, or an acknowledgement
    // naming a block before the one sent, or one naming a block not sent yet, which has the block
    // sent again) without the furthest block it confirmed moving on.
    static constexpr int kMaxV1Resumes = 8;
    // ustar names hold at most 99 bytes.
    static constexpr int kMaxEntryName = 99;

    explicit ZAVFirmRegisterTransfer(ZAVFirmRegisterUpgrader &upgrader);
    ~ZAVFirmRegisterTransfer() override;

    void SetReachProbe(ReachProbe probe) { reach_probe_ = std::move(probe); }
    // The devices' FTP servers listen on 21; tests put their own server elsewhere.
    void SetFtpPort(int port) { ftp_port_ = port; }

    TarPack GenerateTarPack(const MODULE_ID &id, uint64_t &size) override;
    void CheckFtpAndFinish(const QString &host, const QString &path, const MODULE_ID &id,
                           std::function<void()> done) override;
    void Transfer(const std::vector<MODULE_ID> &order, ZAVSteps::Next done) override;

    // A name the archive and a device's server take: 1 to 99 of letters, digits, ".", "_", "-",
    // and not "." or "..".
    static bool IsPlainEntryName(const QString &name);
    // The archive of a device: "upgrade" + its id text + ".tar" in the application's data folder.
    static QString TarPath(const MODULE_ID &id);
    // The archive of a device made by GenerateTarPack, open for reading; null when none.
    std::shared_ptr<QFile> TransferFile(const MODULE_ID &id) const;
    // Whether the run is talking to a device's FTP server (for tests that move a manual clock
    // only when nothing off the link is under way).
    bool FtpInFlight() const { return !ftp_getters_.empty() && up_.IsRunning(); }
    // Connections to the devices' FTP servers begun so far (each retry begins one), for tests that
    // move a manual clock past a stalled put until its retry has begun.
    int FtpConnectionsBegun() const { return ftp_connections_begun_; }

private:
    // A device's transfer: bytes delivered so far, shared by every continuation of it.
    using Counter = std::shared_ptr<uint64_t>;

    void CheckFtp(const QString &host, const MODULE_ID &id, std::function<void()> done, int attempt);
    void TransferDevice(size_t index);
    void TransferDeviceFiles(size_t index);
    // The entry name of a device's cfg; empty once a name that is no plain name failed the run.
    QString CfgNameToSend(const MODULE_ID &id);
    // Module file of a device's cfg and its checked cache file in path; after the last one the
    // next device's transfer, and null; null too once a cache file that fails its check ended
    // the run.
    const FirmPackModule *ModuleToSend(const MODULE_ID &id, size_t file, size_t next, QString *path);
    // The image link's role around the transfer, on main devices of register_sdr_products: switched
    // to the transfer role before a device other than the main one, and back after the last; each
    // answers with whether the link reported the role within kSdrWaitMs.
    void TransferPrepare(const MODULE_ID &id, std::function<void(bool)> done);
    void TransferEnd(std::function<void(bool)> done);
    void SwitchSdrRole(int mode, const MODULE_ID &device, std::function<void(bool)> done);
    void Finish(ZAVSteps::Answer answer);
    // A failure of the transfer: the error record as given, then the run's one answer.
    void Fail(int type, int sub, const MODULE_ID *device, const QString &message, const QString &operatorMessage,
              int stage = ZAVFirmwareUpgrader::kStageTransfer);
    void FailFromError(const QJsonObject &error, const MODULE_ID *device, const QString &message,
                       const QString &operatorMessage);
    // The cache file of a module of a device, checked against its cfg; empty (after the log line)
    // when it is missing or differs (a name that is no plain name differs), check telling which.
    enum class CacheCheck { kGood, kMissing, kDiffers };
    QString CheckedCacheFile(const MODULE_ID &id, const FirmPackModule &module, CacheCheck *check = nullptr) const;
    // The run's end for a module that failed its check: the verify stage, 4/1 or 4/8.
    void FailCacheFile(const MODULE_ID &id, CacheCheck check);
    // Progress of a device: never lowers what was reported for it before.
    void UpdateTransferSize(const MODULE_ID &id, uint64_t bytes);

    static void LogSpeed(uint64_t size, int64_t startedMs);

    // The general file transfer (0x2A): the cfg then each firmware file, or the one archive. A cfg
    // or archive that fails the device's check is sent once more; a firmware file too, and a second
    // failure of the same file ends the run.
    void GeneralProgress(const MODULE_ID &id, const Counter &counter, int percent, uint64_t size);
    void FailGeneral(const MODULE_ID &id, const QJsonObject &error, const QString &operatorMessage);
    void FailResent(const MODULE_ID &id, const QString &message, const QString &operatorMessage);
    void SendCfgByGeneral(const MODULE_ID &id, const Counter &counter, bool resent, size_t next);
    void SendFirmByGeneral(const MODULE_ID &id, const Counter &counter, size_t file, int resent, size_t next);
    void SendTarByGeneral(const MODULE_ID &id, const Counter &counter, bool resent, size_t next);
    // The answer of a cfg or archive sent whole: done after it arrived, again after a first
    // failed check, the run's end after a second one or a failed transfer.
    FileTransferCallback WholeFileAnswer(const MODULE_ID &id, const Counter &counter, uint64_t size, bool resent,
                                         const QString &kind, const QString &failText, std::function<void()> done,
                                         std::function<void()> again);

    // The archive in V1 blocks (0x09): the device acknowledges each block by number, or asks with
    // 0xF0 to go on after the block its reply names; a resume to no block of the archive, or one
    // whose reply names none, is a refusal.
    void SendV1Block(const MODULE_ID &id, const Counter &counter, size_t next);
    // Records where the device's reply sends the archive next; false (after ending the run) when
    // it has gone back more than kMaxV1Resumes times without getting further.
    bool MoveV1Block(const MODULE_ID &id, int64_t next, bool resume);

    // FTP
    ZAVFtpFileGetter &NewFtpGetter(const MODULE_ID &id);
    void ConnectFtp(const MODULE_ID &id, std::function<void()> connected);
    void PutCfgByFtp(const MODULE_ID &id, const Counter &counter, int retry, size_t next);
    void PutFirmByFtp(const MODULE_ID &id, const Counter &counter, size_t file, int retry, size_t next);

    ZAVFirmRegisterUpgrader &up_;
    ReachProbe reach_probe_;
    int ftp_port_ = 21;
    std::vector<MODULE_ID> order_;
    ZAVSteps::Next done_;
    std::map<MODULE_ID, std::shared_ptr<QFile>> transfer_files_;
    std::map<MODULE_ID, std::shared_ptr<ZAVFtpFileGetter>> ftp_getters_;
    int ftp_connections_begun_ = 0;
    std::map<MODULE_ID, int64_t> v1_next_blocks_;
    // Per device: the furthest next block its replies confirmed, and the resumes since it moved.
    std::map<MODULE_ID, int64_t> v1_furthest_;
    std::map<MODULE_ID, int> v1_resumes_;
};
