#pragma once
#include "MODULE_ID.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVCmdIo;
class ZAVGeneralCommandSet;
struct tagFILE_TRANSFER_PARAM;

// (success, progress, info): progress 0..99 while the upload runs (success false, info empty);
// then exactly one end: (true, -1, {}) when the device took every block and the file check, or
// (false, -1 or -2, {"ERROR_TYPE_CODE", "ERROR_SUB_CODE"}), -2 when the device refused the check.
using FileTransferCallback = std::function<void(bool success, int progress, const QJsonObject &info)>;

// Uploads one file, from disk or from memory, to one device module over the general file
// transfer (command 0x2A): the receive-file request with the device's transfer parameters, data
// blocks within a sliding window, the 3 s check timer that resends a silent window and gives up
// after 12 s without an acknowledgement, the MD5 file check, and one end.
//
// This class sends every block as a request the device answers; the lost-list and per-block
// subclasses replace the sender and take their acknowledgements from the link's unsolicited 0x2A
// frames. The object may run one upload after another; everything runs on its own thread.
//
// Blocks are read from the file (seek, read) as they are sent, never the whole file at once.
class ZAV_EXPORT ZAVGeneralFileTransfer : public QObject
{
    Q_OBJECT
public:
    static constexpr int64_t kCheckIntervalMs = 3000;
    static constexpr int64_t kNoAckLimitMs = 12000;
    static constexpr int kSilentTickLimit = 4;
    static constexpr int kRequestTries = 5;
    static constexpr int kRequestTimeoutMs = 2000;
    static constexpr qint64 kDigestChunk = 52428800;
    static constexpr int kMaxRemoteName = 254;
    // Early recovery of the acknowledged senders: a window in flight with nothing heard for
    // kProbeGapFactor times the usual spacing of the acknowledgements (the median of the last
    // kGapSamples gaps; never less than kProbeMinMs, never more than kProbeMaxMs) has its lowest
    // missing block sent once more. At most kProbeLimit probes follow one another without the
    // window moving; then only the check timer resends.
    static constexpr int64_t kProbeMinMs = 40;
    static constexpr int64_t kProbeMaxMs = 1000;
    static constexpr int kProbeGapFactor = 4;
    static constexpr int kProbeLimit = 8;
    static constexpr size_t kGapSamples = 16;

    ZAVGeneralFileTransfer(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link,
                           QObject *parent = nullptr);
    ~ZAVGeneralFileTransfer() override;

    void TransferData(const QByteArray &data, const QString &remoteName, FileTransferCallback callback);
    void TransferFile(const QString &localPath, const QString &remoteName, FileTransferCallback callback,
                      uint8_t type);
    // The remote name is the last component of the path, with "\" taken as a separator too.
    void TransferFile(const QString &localPath, FileTransferCallback callback);
    void SetDeviceName(const QString &name) { device_name = name; }

    bool IsFinish() const { return isFinish; }
    uint32_t LeftSeq() const { return left_seq; }
    uint32_t SendSeq() const { return send_seq; }
    uint32_t EndSeq() const { return end_seq; }

public slots:
    // The unsolicited 0x2A frames of the link; the base sender takes none.
    virtual void OnCommandArrival(const ZAVCommand &command);

protected:
    virtual void Transfer(const QString &remoteName, uint8_t type);
    virtual void SendBlocks();
    void ResendBlock(uint32_t seq);
    void DoFileCheck();
    void EndTransfer(bool success, const QString &message, const QJsonObject &info);
    void OnCheckTimer();

    // Shared steps of Transfer: the per-upload reset (with the link's frames connected) and the
    // receive-file request with its tail bytes; the answer goes to OnTransferParam or EndTransfer
    // with the keys the caller names.
    void BeginUpload(const QString &remoteName);
    void RequestReceiveFile(const QByteArray &tail, bool lowerCaseKeys);
    // Takes the device's parameters; false (and the upload ended) when they cannot be used.
    bool TakeTransferParam(const tagFILE_TRANSFER_PARAM &param, bool lowerCaseKeys);
    // The device's parameters are in place: the first blocks go.
    virtual void OnTransferParam() { SendBlocks(); }
    const MODULE_ID &SenderId() const { return m_sender; }
    // 32-bit sequence number, then the block's bytes from the source.
    std::vector<char> BuildBlock(uint32_t seq);
    // Percent reported for an acknowledgement of block s (block_size * s * 100 / file_size).
    void ReportAckProgress(uint32_t s);
    void ReportProgress(int percent);
    // The receiver's flag byte decides V1 or V3 for requests that have a V3 twin.
    bool UseV3() const { return receiver.extension != 0; }
    // The frame's sender as the frame carries it: type and index for V1, with the extension for V3.
    bool FromReceiver(int protocolType, const MODULE_ID &frameSender) const;
    static QJsonObject ErrorInfo(int type, int sub, bool lowerCaseKeys = false);
    // A watch that dies when the running upload ends or the object goes.
    ZAVLifeWatch UploadWatch() const;
    int64_t NowMs() const;
    // An acknowledgement that moved the window: the no-acknowledgement clock starts again and the
    // probes start afresh. Acknowledgements that are dropped or move nothing never come here, so
    // an upload the device stops taking ends at the no-acknowledgement limit whatever else it
    // sends.
    void NoteProgressAck();
    // An acknowledgement taken from the receiver: the line is not silent, the probe waits again.
    // Only progress (an acknowledgement that moved the window) grants new probes.
    void NoteAckHeard(bool progress = false);
    // Blocks went out: the probe is armed unless it already waits.
    void ArmProbe();
    // Sends block seq once more, the way the sender sends its blocks.
    virtual void ProbeBlock(uint32_t seq) { ResendBlock(seq); }

    std::shared_ptr<ZAVGeneralCommandSet> command;
    FileTransferCallback callback;
    std::shared_ptr<ZAVCmdIo> link;
    uint8_t source = 0;
    std::map<uint32_t, bool> acked_ahead;
    bool isFinish = true;
    QByteArray data;
    QFile file;
    QString remote_name;
    QString device_name;
    uint32_t checked_seq = 0;
    uint32_t left_seq = 0;
    uint32_t send_seq = 0;
    uint8_t check_method = 0;
    uint16_t window_size = 0;
    uint16_t block_size = 0;
    uint32_t end_seq = 0;
    ZAVTimer check_timer;
    uint32_t file_size = 0;
    // Monotonic milliseconds (ZAVClock) of the last good acknowledgement; 0 until one comes.
    int64_t last_ack_time = 0;
    uint8_t silent_ticks = 0;
    MODULE_ID receiver;
    uint8_t keep_listening = 0;

private:
    void Connect();
    void Disconnect();
    bool StartJob(const FileTransferCallback &cb);
    void OnJobDone(const ZAVJob::Result &result);
    bool CheckSize(qint64 size);
    void OnProbe();
    int64_t ProbeWaitMs() const;

    MODULE_ID m_sender;
    ZAVLifeToken m_life;
    std::unique_ptr<ZAVJob> m_job;
    std::unique_ptr<ZAVJob> m_retired;
    FileTransferCallback m_doneCallback;
    QJsonObject m_endInfo;
    int m_endProgress = -1;
    QMetaObject::Connection m_arrival;
    // Counts connections: a frame the link queued for an earlier one is not taken.
    uint32_t m_arrivalGeneration = 0;
    ZAVTimer m_probe;
    // Monotonic milliseconds of the last acknowledgement heard, and the last gaps between
    // acknowledgements (a ring), whose median is their usual spacing while blocks flow.
    int64_t m_lastHeardMs = 0;
    std::vector<int64_t> m_gaps;
    size_t m_nextGap = 0;
    int m_probes = 0;
};
