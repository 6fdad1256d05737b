#pragma once
#include "MODULE_ID.h"
#include "ZAVAdsbRecords.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class ZAVAdsbCommandSet;
class ZAVAdsbLogExporter;
class ZAVCmdIo;

// The writer of an ADS-B log export. The receiver pushes its two logs as numbered blocks; the
// push slots (owner's thread) acknowledge each block they take and queue its frame, and the
// worker thread appends the frames of each log, scrambled, to a file of its own and reports
// progress. A log is taken in order while no export has started; once one has, every block that
// is not a repeat of the last is taken.
//
// The export's job ends the writing when the receiver has been silent for kSilenceMs on the
// injectable clock (Silence): both files are closed (they stay on disk), the final event goes out
// and the writer says it has ended. Stop wakes the worker and joins it, and nothing more is said;
// Reset (only while the worker is stopped) forgets the files of the last export.
class ZAV_EXPORT LogWriter : public QThread
{
    Q_OBJECT
public:
    static constexpr int64_t kSilenceMs = 5000;
    static constexpr uint8_t kFlashLog = 0;
    static constexpr uint8_t kStatisLog = 1;

    explicit LogWriter(ZAVAdsbLogExporter *exporter);
    ~LogWriter() override;

    // Wakes the worker and waits until it has ended.
    void Stop();
    // Closes and forgets the files of both logs and expects block 0 of each next; the files stay.
    void Reset();
    // Starts the worker for an export into folder (ending in "/") with files named by stamp. fed
    // is called on this object's thread with each block taken, ended there once the worker has
    // ended by itself: true after the silence, false when a file could not be written.
    void Begin(const QString &folder, const QString &stamp, uint8_t scramble, std::function<void()> fed,
               std::function<void(bool ok)> ended);
    // The receiver has said all it will: the worker writes what it holds, closes the files and ends.
    void Silence();

public slots:
    void OnPushFlashLog(uint16_t seq, const PUSH_FLASH_LOG &record, const QByteArray &frame);
    void OnPushStatisLog(uint16_t seq, const PUSH_STATIS_LOG &record, const QByteArray &frame);

signals:
    void PushStatus(QJsonObject status);

protected:
    void run() override;

private:
    struct Item
    {
        uint8_t type = 0;
        uint16_t dataLength = 0;
        uint32_t totalLength = 0;
        uint16_t blockTotal = 0;
        uint16_t blockNumber = 0;
        QByteArray frame;
    };
    struct TypeState
    {
        std::unique_ptr<QFile> file;
        int lastBlock = -1;
        uint32_t received = 0;
        uint32_t total = 0;
        uint16_t blockTotal = 0;
    };

    // Takes a block of a log (true) or drops it; the caller acknowledges with the last block.
    bool Accept(uint16_t seq, uint8_t type, int block, Item item, const QByteArray &frame);
    void Ack(uint8_t type, uint16_t seq, int block);
    // Writes one log's frames of a pass; false when its file cannot be opened.
    bool WriteType(uint8_t type, QByteArray &buffer);
    void ResetLocked();
    void Ended(bool ok);

    ZAVAdsbLogExporter *m_exporter;
    std::mutex m_lock;
    std::condition_variable m_signal;
    std::deque<Item> m_queue;
    std::map<uint8_t, TypeState> m_types;
    // An export has started: blocks are taken out of order from then on.
    bool m_run = false;
    bool m_stop = false;
    bool m_silent = false;
    QString m_folder;
    QString m_stamp;
    uint8_t m_scramble = 0;
    // The running export's, set before the worker starts.
    std::function<void()> m_fed;
    std::function<void(bool ok)> m_ended;
};

// The ADS-B receiver's log export, a job of two steps: asks the receiver to export (0x0D) and
// answers the front end once; the writer then takes the pushed logs into files of the chosen
// folder until the receiver has been silent for the step's deadline. A new export or the
// exporter's end stops the running one.
class ZAV_EXPORT ZAVAdsbLogExporter : public QObject
{
    Q_OBJECT
public:
    // Setting: the one-byte scramble value of the files, in hex (never logged).
    static constexpr const char *kScrambleKey = "adsb_log_scramble_byte";

    ZAVAdsbLogExporter(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link);
    ~ZAVAdsbLogExporter() override;

    void DoExportLog(const QString &path, std::function<void(QJsonObject)> reply);

    std::shared_ptr<ZAVAdsbCommandSet> CommandSet() const { return m_command; }
    LogWriter *Writer() const { return m_writer; }
    QString ExportFolder() const { return m_folder; }
    QString TimeStamp() const { return m_stamp; }

public slots:
    void OnPushStatus(QJsonObject status);

signals:
    void PushStatus(QJsonObject status);

private:
    std::shared_ptr<ZAVAdsbCommandSet> m_command;
    LogWriter *m_writer = nullptr;
    QString m_folder;
    QString m_stamp;
    ZAVLifeToken m_life;
    std::unique_ptr<ZAVJob> m_job;
};
