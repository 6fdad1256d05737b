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
    // Early recovery of the acknowledged senders. The block the device wants first is sent once
    // more (a probe) when nothing has been heard from the device for kProbeGapFactor times the
    // usual spacing of the acknowledgements (the median of the last kGapSamples gaps while blocks
    // flow, from kProbeMinMs up to kProbeMaxMs), or once its last copy has gone unacknowledged
    // for a retransmission time after the line could begin to carry it, whichever comes first.
    // The retransmission time is the smoothed round trip of blocks that found the line free,
    // acknowledged on their only copy, plus kRetransmitDeviations times its deviation (from
    // kRetransmitMinMs up to kProbeMaxMs). On a paced line a copy waits behind every copy sent
    // before it, lost ones and needless ones too, so the upload keeps the time at which the line
    // will have carried what was sent, a block taking that round trip. After kProbeSteady probes in a row without the
    // window moving, each waits twice as long as the one before (up to kProbeMaxMs): the check
    // timer and the no-acknowledgement limit stay the outer bounds of a device that takes
    // nothing.
    static constexpr int64_t kProbeMinMs = 40;
    static constexpr int64_t kRetransmitMinMs = 10;
    // A needless copy costs one block on the line; each loss waits the whole retransmission time,
    // and at a fifth of the frames lost each way a third of the blocks do: two deviations, not
    // the four of a link where a needless copy costs more.
    static constexpr int kRetransmitDeviations = 2;
    static constexpr int64_t kProbeMaxMs = 1000;
    static constexpr int kProbeGapFactor = 4;
    static constexpr int kProbeSteady = 8;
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
    // The device's parameters have come for the running upload: until then no frame of the link
    // can acknowledge a block of it (one that comes is the late answer to an earlier exchange, a
    // file check answered twice, say).
    bool HaveParams() const { return m_params; }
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
    // Block seq went to the link (a first copy or another one), before send_seq moved past it;
    // the probe is armed for it unless the caller arms it once for several blocks.
    void NoteBlockSent(uint32_t seq, bool arm = true);
    // The device holds block s, and the window moved from oldLeft (before left_seq took its new
    // value): a block that went alone, acknowledged on its only copy with no block below it sent
    // twice (whose copy the acknowledgement may answer), gives a round trip. Blocks below
    // left_seq are forgotten.
    void NoteBlockAcked(uint32_t s, uint32_t oldLeft);
    // How often block seq went since the upload began (0: not sent, or already below the window).
    uint32_t BlockCopies(uint32_t seq) const;
    // The device holds block s (at or past left_seq), which it names in an acknowledgement.
    // Returns the place of s's first copy in the order of every copy sent (0: s is not in the
    // window): every copy sent before it that the device does not hold was lost on its way.
    uint64_t MarkHeld(uint32_t s);
    // The blocks of the window the device does not hold whose last copy went before the copy in
    // place `shown` of that order: each was lost, as a copy sent after it has arrived.
    std::vector<uint32_t> LostBefore(uint64_t shown) const;
    // The median gap between acknowledgements while blocks flow (0 before one was heard).
    int64_t UsualGapMs() const;
    // Arms the probe for the earliest of its deadlines, unless it already waits less.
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
    // The usual spacing of the acknowledgements (their median gap), and the retransmission time
    // (0 until a round trip has been measured); both before the backoff.
    int64_t SilenceWaitMs() const;

    int64_t RetransmitMs() const;
    // When the next probe is due, on ZAVClock.
    int64_t ProbeDueMs() const;

    MODULE_ID m_sender;
    bool m_params = false;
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
    // When the last probe went: the silence it waits for counts from there too.
    int64_t m_lastProbeMs = 0;
    std::vector<int64_t> m_gaps;
    size_t m_nextGap = 0;
    int m_probes = 0;
    // The blocks from left_seq on that went (see Sent).
    struct Sent
    {
        int64_t atMs = 0;
        // When the line was to begin carrying the last copy, after the copies ahead of it
        // (timed: the line's time for a block was known when it went).
        double startMs = 0;
        bool timed = false;
        uint32_t copies = 0;
        // Places of the first and the last copy in the order of all copies sent.
        uint64_t firstOrder = 0;
        uint64_t lastOrder = 0;
        bool measured = false;
        // The last copy found the line free: its round trip is the line's and the device's alone.
        bool alone = false;
        // The device named it as held.
        bool held = false;
    };
    std::map<uint32_t, Sent> m_sent;
    uint64_t m_order = 0;
    // Blocks of m_sent that the device holds.
    uint32_t m_heldAhead = 0;
    // When the line will have carried every copy sent so far, on ZAVClock (kept once the round
    // trip of a lone block is known, a block taking that long).
    double m_lineFreeMs = 0;
    // The round trip of the blocks: smoothed milliseconds, its deviation, and the samples taken.
    double m_rttMs = 0;
    double m_rttDevMs = 0;
    uint32_t m_rttSamples = 0;
};
