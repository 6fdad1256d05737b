#pragma once
#include "MODULE_ID.h"
#include "ZAVBaseWriteStream.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "ZAVTimer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class Md5Context;
class ZAVCmdIo;
class ZAVGeneralCommandSet;
struct tagDEVICE_ATTRIBUTE;

enum GENERAL_DOWNLOAD_ERR : int {
    GENERAL_DOWNLOAD_SUCCESS = 1,
    GENERAL_DOWNLOAD_NO_FILE = 3,
    GENERAL_DOWNLOAD_HOST_REFUSED = 4,
    GENERAL_DOWNLOAD_REQUEST_FAILED = 5,
    GENERAL_DOWNLOAD_NO_RECEIVE_REQ = 6,
    GENERAL_DOWNLOAD_NO_DATA = 7,
    GENERAL_DOWNLOAD_WRITE_FAILED = 10,
    GENERAL_DOWNLOAD_STOPPED = 11,
    GENERAL_DOWNLOAD_DEVICE_STOPPED = 12,
    GENERAL_DOWNLOAD_REDOWNLOAD = 15,
    // The data received does not match the device's digest; the local file is removed.
    GENERAL_DOWNLOAD_DIGEST_MISMATCH = 16,
};
Q_DECLARE_METATYPE(GENERAL_DOWNLOAD_ERR)

// Fetches one file at a time from a device module over the general file transfer: the send-file
// request, then the device's pushes (receive request, data blocks, verify request, control
// notices). Blocks are written in order as they come, blocks ahead of a gap are held (at most a
// window of them), the missing ones are named every 100 ms in a lost-list acknowledgement, the
// MD5 is computed while writing and compared at the end, and exactly one completion follows every
// StartDown that returned true. Only a file whose digest the device confirmed stays: a download
// that ends in any other way (or whose owner goes away first) resets its stream, which takes away
// what it made.
//
// Each download is a job of three steps (the request, the device's receive request, the data up
// to its digest); each step fails with its own code, and its deadline on ZAVClock, started again by
// every sign of life, notices a stalled device. The caller's stop cancels the job.
//
// The link's receiving thread only parses, checks the sender and queues; all file work, the
// acknowledgements and the end run on the owner's thread, so no counter, digest or stream is
// shared between threads. One downloader per link: it takes the link's push listener slot while
// it runs. The completion callback may start the next download.
class ZAV_EXPORT ZAVGeneralFileDownloader : public QObject
{
    Q_OBJECT
public:
    // The step a download is in (the numbers are those of the log lines).
    enum State : int {
        kIdle = 0,
        kWaitSendReply = 1,
        kWaitReceiveReq = 3,
        kReceiving = 4,
    };
    static constexpr uint16_t kBlockSize = 976;
    static constexpr uint16_t kDefaultWindow = 4000;
    // The window of the named product when its link is not USB 3.0.
    static constexpr uint16_t kSlowLinkWindow = 2800;
    // The setting that names the product whose window follows its link's speed.
    static constexpr const char *kLinkWindowDeviceKey = "file_transfer_link_window_device";
    static constexpr int64_t kWindowLogIntervalMs = 1000;
    // Block numbers kept for the trace lines of one file; a device that never verifies must not
    // grow the list without end.
    static constexpr size_t kTraceLimit = 4096;
    // The cadence of the lost lists and the progress.
    static constexpr int64_t kCheckIntervalMs = 100;
    // A step that hears nothing new from the device for this long ends the download.
    static constexpr int64_t kStallMs = 15100;
    static constexpr int kMaxRanges = 9;
    static constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

    using Completion = std::function<void(GENERAL_DOWNLOAD_ERR code, const QString &localPath, uint64_t written,
                                          const QByteArray &digest)>;

    ZAVGeneralFileDownloader(MODULE_ID sender, std::shared_ptr<ZAVCmdIo> link, QObject *parent = nullptr);
    // For a connected device: its link, and the window its product asks for (WindowFor).
    explicit ZAVGeneralFileDownloader(const tagDEVICE_ATTRIBUTE &attribute, QObject *parent = nullptr);
    ~ZAVGeneralFileDownloader() override;

    void SetCompletion(Completion completion) { m_completion = std::move(completion); }
    // Blocks the device may send ahead of the acknowledgements (the product's setting).
    void SetWindow(uint16_t window) { m_window = window ? window : kDefaultWindow; }
    uint16_t Window() const { return m_window; }
    // 4000; for the product named by the setting, 2800 unless it is attached through USB 3.0; a
    // product configuration that sets its own window (status 0) has the last word.
    static uint16_t WindowFor(const tagDEVICE_ATTRIBUTE &attribute);

    bool Init(const QString &remotePath, const QString &localFolder, const MODULE_ID &receiver,
              std::shared_ptr<ZAVBaseWriteStream> stream, bool enc, bool zip);
    // False when not prepared by Init, or when the downloader runs already.
    bool StartDown();
    void StopDown();

    State GetState() const { return m_state.load(); }

    // Wire forms, whole payloads with their sub-operation byte.
    static std::vector<char> SendFileRequest(const QByteArray &remotePath, bool zip, bool enc);
    static std::vector<char> StopRequest();
    // X and ranges from the last block written in order (-1: none) and the blocks held ahead.
    static std::vector<char> LostListAck(int64_t lastWritten, const std::vector<uint32_t> &held);

signals:
    void SigDownProgress(quint64 received, quint64 size);

private:
    class Intake;
    friend class Intake;

    std::vector<ZAVSteps::Step> Steps(const QByteArray &path);
    void BeginRequest(const QByteArray &path, ZAVSteps::Next next);
    // The current step's answer and sign of life (called through copies: an answer may end the
    // download and the completion start the next one, which replaces them).
    void Answer(ZAVSteps::Answer answer);
    void Feed();
    void OnJobEnd(const ZAVJob::Result &result);
    void DrainQueue();
    void OnPush(const std::vector<uint8_t> &payload, uint32_t seq);
    // A receive request (0x01) whose name is the last component of the path asked for.
    bool NamesRequestedFile(const std::vector<uint8_t> &payload) const;
    // The announcement the download before took, for another file than this one asks for.
    bool IsEndedAnnouncement(const QString &name, uint32_t size) const;
    void ParseFileReceiveReq(const std::vector<uint8_t> &p, uint32_t seq);
    void ParseReceiveReq(const std::vector<uint8_t> &p);
    void ParseVerifyReq(const std::vector<uint8_t> &p, uint32_t seq);
    void ParseCtrNotifyReq(const std::vector<uint8_t> &p);
    bool WriteData(uint32_t seq, const std::vector<uint8_t> &block);
    void OnSendAckLostList();
    void OnCheckData();
    void LogState();
    void TraceBlock(uint32_t seq);
    void LogTrace(bool whole);
    void EndDown(GENERAL_DOWNLOAD_ERR code, const QString &reason);
    void Reset();
    bool UseV3() const { return m_receiver.extension != 0; }
    void AckReceive(uint32_t seq, uint8_t code);
    void AckVerify(uint32_t seq, uint8_t code);
    uint64_t BlockCount() const;

    MODULE_ID m_sender;
    MODULE_ID m_receiver;
    std::shared_ptr<ZAVCmdIo> m_link;
    std::shared_ptr<ZAVGeneralCommandSet> m_command;
    std::shared_ptr<Intake> m_intake;
    ZAVLifeToken m_life;
    ZAVTimer m_check;
    ZAVTimer m_windowLog;
    Completion m_completion;
    std::unique_ptr<ZAVJob> m_job;
    ZAVSteps::Next m_next;
    ZAVSteps::Feed m_feed;

    std::atomic<State> m_state{kIdle};
    QString m_remotePath;
    QString m_localFolder;
    QString m_localPath;
    QString m_deviceName;
    std::shared_ptr<ZAVBaseWriteStream> m_stream;
    bool m_enc = false;
    bool m_zip = false;
    bool m_prepared = false;
    bool m_fileMade = false;
    uint16_t m_window = kDefaultWindow;
    uint32_t m_requestId = 0;

    uint64_t m_expected = 0;
    uint64_t m_received = 0;
    uint64_t m_written = 0;
    int64_t m_lastWritten = -1;
    int64_t m_highestSeen = -1;
    bool m_repeatedRequest = false;
    std::map<uint32_t, std::vector<uint8_t>> m_held;
    // Which blocks came, for the log of a file whose verify request comes early.
    bool m_trace = false;
    bool m_traceFirst = false;
    uint32_t m_firstBlock = 0;
    std::vector<uint32_t> m_traceList;
    std::unique_ptr<Md5Context> m_md5;
    QByteArray m_digest;

    // A receive request taken as a download's file: the path asked for, the name and size.
    struct Announcement
    {
        QString request;
        QString name;
        uint32_t size = 0;
        bool taken = false;
    };
    Announcement m_announcement;
    // The one the download before took: its repeats are not the next file's.
    Announcement m_ended;
};
