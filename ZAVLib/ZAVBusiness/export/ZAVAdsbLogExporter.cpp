/*
 * Receives two ADS-B logs that a device pushes block by block and writes each to its own file. An
 * export is a job of two steps: the request, then the taking of blocks until the receiver falls
 * silent. Blocks are queued and acknowledged on the owner's thread, while a worker thread empties
 * the queue, XORs the bytes and writes them. One lock guards the queue and flags; the worker must
 * be joined before files are reset or callbacks replaced. Status and the final result return to
 * the owner's thread through queued calls.
 */
#include "ZAVAdsbLogExporter.h"

#include "ZAVAdsbCommandSet.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVSteps.h"

#include <QDateTime>
#include <QDir>

namespace {

// A negative type or progress leaves its field out, so Status(-1, 100, 0) speaks for the export as
// a whole. In the calls below, status 1 means a log's count still differs from its total, and 2
// that its file is not open.
QJsonObject Status(int type, int progress, int status)
{
    QJsonObject o{{QStringLiteral("EVENT"), QStringLiteral("PushLogExportStatus")},
                  {QStringLiteral("STATUS"), status}};
    if (type >= 0)
        o.insert(QStringLiteral("TYPE"), type);
    if (progress >= 0)
        o.insert(QStringLiteral("PROGRESS"), progress);
    return o;
}

// The key is hexadecimal text of which only the low byte is kept: "1A5" gives 0xA5. A missing or
// unreadable key gives 0, and the XOR in WriteType then changes nothing.
uint8_t ScrambleByte()
{
    const QLatin1String key(ZAVAdsbLogExporter::kScrambleKey);
    if (!ZAVKeyStore::Has(key))
        return 0;
    bool ok = false;
    const uint value = QString::fromLatin1(ZAVKeyStore::Key(key)).trimmed().toUInt(&ok, 16);
    return ok ? uint8_t(value) : 0;
}

} // namespace

LogWriter::LogWriter(ZAVAdsbLogExporter *exporter)
    : QThread(exporter)
    , m_exporter(exporter)
{
    // Both logs exist from the start, so the worker never sees the table change shape.
    m_types[kFlashLog];
    m_types[kStatisLog];
    ZAVAdsbCommandSet *set = exporter->CommandSet().get();
    // The writer object belongs to the thread that created it, not to the one it runs, so with the
    // default connection type these slots run on the owner's thread.
    connect(set, &ZAVAdsbCommandSet::PushFlashLog, this, &LogWriter::OnPushFlashLog);
    connect(set, &ZAVAdsbCommandSet::PushStatisLog, this, &LogWriter::OnPushStatisLog);
}

LogWriter::~LogWriter()
{
    Stop();
    Reset();
}

// Joins the worker, if one runs, and leaves the writer ready for another Begin. It waits for run
// to return, so it must not be called from the worker.
void LogWriter::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_signal.notify_all();
    wait();
    // Dropped only after the join, because the worker reads m_ended in Ended.
    m_fed = nullptr;
    m_ended = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    // Without this the next worker would return at its first wait.
    m_stop = false;
}

void LogWriter::Reset()
{
    std::lock_guard<std::mutex> lock(m_lock);
    ResetLocked();
}

void LogWriter::ResetLocked()
{
    // The file objects go; what they wrote stays on disk.
    for (auto &entry : m_types) {
        TypeState &t = entry.second;
        if (t.file)
            t.file->close();
        t.file.reset();
        // With -1 as the last block, block 0 is the next one expected.
        t.lastBlock = -1;
        t.received = 0;
    }
}

// No worker may be running here, so callers use Stop first. The callbacks are set without the
// lock, which is sound only because they are in place before start.
void LogWriter::Begin(const QString &folder, const QString &stamp, uint8_t scramble, std::function<void()> fed,
                      std::function<void(bool ok)> ended)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_folder = folder;
        m_stamp = stamp;
        m_scramble = scramble;
        m_run = true;
        m_silent = false;
    }
    m_fed = std::move(fed);
    m_ended = std::move(ended);
    start(QThread::InheritPriority);
}

// The callback is copied into the queued call, so a Stop that clears m_ended meanwhile does not
// empty it.
void LogWriter::Ended(bool ok)
{
    // Told on the owner's thread; a writer gone by then tells nothing.
    QMetaObject::invokeMethod(this, [ended = m_ended, ok] {
        if (ended)
            ended(ok);
    }, Qt::QueuedConnection);
}

// Asks the worker to finish rather than to break off: run ends on silence only when the queue is
// empty, so blocks already taken are still written. A block accepted in the meantime clears the
// flag again.
void LogWriter::Silence()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_silent = true;
    }
    m_signal.notify_all();
}

void LogWriter::OnPushFlashLog(uint16_t seq, const PUSH_FLASH_LOG &record, const QByteArray &frame)
{
    Item item;
    item.dataLength = record.byte_count;
    item.totalLength = record.total_length;
    Accept(seq, kFlashLog, record.chunk_index, std::move(item), frame);
}

void LogWriter::OnPushStatisLog(uint16_t seq, const PUSH_STATIS_LOG &record, const QByteArray &frame)
{
    Item item;
    item.blockTotal = record.chunk_count;
    item.blockNumber = record.chunk_index;
    Accept(seq, kStatisLog, record.chunk_index, std::move(item), frame);
}

// Queues one block for the worker, acknowledges it, and reports it through m_fed so that the
// silence deadline starts again. Returns true only when the block was queued.
bool LogWriter::Accept(uint16_t seq, uint8_t type, int block, Item item, const QByteArray &frame)
{
    item.type = type;
    std::unique_lock<std::mutex> lock(m_lock);
    TypeState &t = m_types[type];
    if (block != t.lastBlock + 1 && !m_run)
        return false; // not acknowledged: the receiver sends it again
    // A repeat of the block just taken is acknowledged again, as the receiver may have missed the
    // first answer, but not queued, or its bytes would stand in the file twice.
    if (block == t.lastBlock) {
        const int last = t.lastBlock;
        lock.unlock();
        Ack(type, seq, last);
        return false;
    }
    t.lastBlock = block;
    // A copy of its own: the frame crosses to the writer's thread and nothing else shares it.
    item.frame = QByteArray(frame.constData(), frame.size());
    m_queue.push_back(std::move(item));
    m_silent = false;
    m_signal.notify_one();
    Ack(type, seq, t.lastBlock);
    lock.unlock();
    // Called without the lock, since the callback leads into the step engine, which could come
    // back to the writer and need the same lock. It is empty outside a run.
    if (m_fed)
        m_fed();
    return true;
}

void LogWriter::Ack(uint8_t type, uint16_t seq, int block)
{
    const std::shared_ptr<ZAVAdsbCommandSet> set = m_exporter->CommandSet();
    if (!set)
        return;
    if (type == kFlashLog)
        set->AckFlashLog(seq, uint16_t(block));
    else
        set->AckStatisLog(seq, uint16_t(block));
}

void LogWriter::run()
{
    for (;;) {
        // Each pass gathers everything queued into one buffer per log, so a log gets one write per
        // pass. The log type is the index, so both type values must stay below 2.
        QByteArray buffers[2];
        std::unique_lock<std::mutex> lock(m_lock);
        m_signal.wait(lock, [this] { return m_stop || m_silent || !m_queue.empty(); });
        // Tested before the queue: a stop leaves at once and without calling Ended, whatever is
        // still queued.
        if (m_stop)
            return;
        if (m_queue.empty()) {
            // The receiver has said all it will: the files are done and stay where they are.
            ResetLocked();
            lock.unlock();
            // Sent before Ended, so the owner hears of the 100 percent before the job's step is
            // answered.
            emit PushStatus(Status(-1, 100, 0));
            Ended(true);
            return;
        }
        while (!m_queue.empty()) {
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            buffers[item.type].append(item.frame.constData(), item.frame.size());
            TypeState &t = m_types[item.type];
            if (item.type == kFlashLog) {
                t.received += item.dataLength;
                t.total = item.totalLength;
            } else {
                t.lastBlock = item.blockNumber;
                t.blockTotal = item.blockTotal;
            }
        }
        // Copied under the lock, so the worker can write the files without holding up Accept.
        const uint32_t flashReceived = m_types[kFlashLog].received;
        const uint32_t flashTotal = m_types[kFlashLog].total;
        const int statisLast = m_types[kStatisLog].lastBlock;
        const uint16_t statisTotal = m_types[kStatisLog].blockTotal;
        lock.unlock();

        // Flash progress counts bytes: 300 of 1200 gives 25. The product is taken in 64 bits
        // because 32 would overflow from 42949673 bytes on.
        if (!buffers[kFlashLog].isEmpty()) {
            if (!WriteType(kFlashLog, buffers[kFlashLog]))
                return Ended(false);
            // A receiver that announces no length gets no percentage, never a division by zero.
            const int progress = flashTotal == 0 ? 0 : int(uint64_t(flashReceived) * 100 / flashTotal);
            emit PushStatus(Status(kFlashLog, progress, flashReceived != flashTotal ? 1 : 0));
        }
        if (!buffers[kStatisLog].isEmpty()) {
            if (!WriteType(kStatisLog, buffers[kStatisLog]))
                return Ended(false);
            const int progress = statisTotal == 0 ? 0 : statisLast * 100 / int(statisTotal);
            emit PushStatus(Status(kStatisLog, progress, statisLast != int(statisTotal) ? 1 : 0));
        }
    }
}

// Opens the log's file at its first data, so a log that is never pushed leaves no file. False
// makes run end the export as failed.
bool LogWriter::WriteType(uint8_t type, QByteArray &buffer)
{
    // The files belong to this thread while it runs; Reset only comes after Stop.
    TypeState &t = m_types[type];
    if (!t.file) {
        QString folder;
        QString stamp;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            folder = m_folder;
            stamp = m_stamp;
        }
        t.file = std::make_unique<QFile>(folder + QStringLiteral("adsb_log_type%1_%2.dat").arg(type).arg(stamp));
        if (!t.file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            emit PushStatus(Status(type, -1, 2));
            return false;
        }
    }
    if (!t.file->isOpen()) {
        emit PushStatus(Status(type, -1, 2));
        return false;
    }
    // Each byte is XORed with the same value whatever its position, so the way frames were grouped
    // into buffers has no effect on the file.
    char *bytes = buffer.data();
    for (int i = 0; i < buffer.size(); ++i)
        bytes[i] = char(uint8_t(bytes[i]) ^ m_scramble);
    t.file->write(buffer);
    t.file->flush();
    return true;
}

ZAVAdsbLogExporter::ZAVAdsbLogExporter(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link)
    : QObject(nullptr)
{
    // Must exist before the writer, whose constructor connects to its signals.
    m_command = std::make_shared<ZAVAdsbCommandSet>(sender, receiver, link, [] { return true; });
    m_writer = new LogWriter(this);
    connect(m_writer, &LogWriter::PushStatus, this, &ZAVAdsbLogExporter::OnPushStatus);
}

ZAVAdsbLogExporter::~ZAVAdsbLogExporter()
{
    // From here on the guarded answers of the export request do nothing, so none reaches a
    // half-destroyed exporter.
    m_life.Revoke();
    // The worker must be joined before anything it reads goes, and the export's job before the
    // writer its steps hold.
    m_writer->Stop();
    m_job.reset();
    // Deleted by hand although it is a child: QObject would delete it only after this class's
    // members, including the command set the writer uses, were gone.
    delete m_writer;
    m_writer = nullptr;
}

void ZAVAdsbLogExporter::OnPushStatus(QJsonObject status)
{
    emit PushStatus(status);
}

// Starts an export into the folder at path. The reply tells only how the receiver answered the
// request; the progress and end of the transfer come through PushStatus.
void ZAVAdsbLogExporter::DoExportLog(const QString &path, std::function<void(QJsonObject)> reply)
{
    // The previous export ends first, its writer woken and joined: its files and its folder are
    // not touched while it may still use them.
    if (m_job)
        m_job->Cancel();
    m_writer->Stop();
    m_writer->Reset();
    QString folder = QDir::fromNativeSeparators(path);
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    m_folder = folder;
    // Taken once per export, so both log files carry the same time in their names.
    m_stamp = ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyyMMddHHmmss"));

    m_job = std::make_unique<ZAVJob>(this, [](const ZAVJob::Result &result) {
        if (!result.Succeeded() && result.end != ZAVJob::End::OwnerGone)
            ZAV_LOG(Debug) << "ADS-B log export ended: " << result.message;
    });
    m_job->SetOnStop([this] { m_writer->Stop(); });

    // The receiver's answer is the front end's, whatever became of the export meanwhile.
    ZAVSteps::Step request;
    // Each of the three answers replies to the front end and then answers the step. A refusal or a
    // timeout fails it, which is meant to keep the take step from starting.
    request.begin = [this, reply, watch = m_life.Watch()](ZAVSteps::Next next) {
        Callbacks<int> cbs;
        cbs.success = watch.Guard([reply, next](const int &) {
            if (reply)
                reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")}});
            next(ZAVSteps::Answer::Ok());
        });
        cbs.failure = watch.Guard([reply, next](int code, const int *) {
            if (reply)
                reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_CODE"), code}});
            ZAV_LOG(Error) << QStringLiteral("DoExportLog failed!!! Error Code: %1").arg(code);
            next(ZAVSteps::Answer::Fail(code, QStringLiteral("export refused")));
        });
        cbs.timeout = watch.Guard([reply, next]() {
            if (reply)
                reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("TIMEOUT")}});
            ZAV_LOG(Error) << "DoExportLog timeout!!!";
            next(ZAVSteps::Answer::Fail(0, QStringLiteral("export request timed out")));
        });
        m_command->DoExportLog(cbs);
    };
    // The logs as the receiver pushes them, until it has been silent for the deadline; the
    // deadline starts again with each block taken.
    ZAVSteps::Step take;
    take.deadlineMs = LogWriter::kSilenceMs;
    // The feed function becomes the writer's m_fed, called for each block queued, and next is
    // called from Ended on the owner's thread.
    take.beginFed = [this, folder, stamp = m_stamp](ZAVSteps::Next next, ZAVSteps::Feed feed) {
        m_writer->Stop();
        m_writer->Begin(folder, stamp, ScrambleByte(), feed, [next](bool ok) {
            next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, QStringLiteral("a log file cannot be written")));
        });
    };
    // Running out of time is the normal end of this step: the worker writes what is left, and its
    // end callback then answers with Ok.
    take.onTimeout = [this] { m_writer->Silence(); };
    ZAVSteps::RunJob(*m_job, {request, take}, this);
}
