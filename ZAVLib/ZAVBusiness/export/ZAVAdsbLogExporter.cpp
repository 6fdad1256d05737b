#include "ZAVAdsbLogExporter.h"

#include "ZAVAdsbCommandSet.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"

#include <QDateTime>
#include <QDir>

namespace {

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
    , m_silence(this)
{
    // Both logs exist from the start, so the worker never sees the table change shape.
    m_types[kFlashLog];
    m_types[kStatisLog];
    ZAVAdsbCommandSet *set = exporter->CommandSet().get();
    connect(set, &ZAVAdsbCommandSet::PushFlashLog, this, &LogWriter::OnPushFlashLog);
    connect(set, &ZAVAdsbCommandSet::PushStatisLog, this, &LogWriter::OnPushStatisLog);
}

LogWriter::~LogWriter()
{
    Stop();
    Reset();
}

void LogWriter::Stop()
{
    m_silence.Stop();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_signal.notify_all();
    wait();
    std::lock_guard<std::mutex> lock(m_lock);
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
        t.lastBlock = -1;
        t.received = 0;
    }
}

void LogWriter::Begin(const QString &folder, const QString &stamp, uint8_t scramble)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_folder = folder;
        m_stamp = stamp;
        m_scramble = scramble;
        m_run = true;
        m_silent = false;
    }
    m_silence.Start(kSilenceMs, [this] { OnSilence(); });
    start(QThread::InheritPriority);
}

void LogWriter::OnSilence()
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

bool LogWriter::Accept(uint16_t seq, uint8_t type, int block, Item item, const QByteArray &frame)
{
    item.type = type;
    std::unique_lock<std::mutex> lock(m_lock);
    TypeState &t = m_types[type];
    if (block != t.lastBlock + 1 && !m_run)
        return false; // not acknowledged: the receiver sends it again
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
    m_silence.Start(kSilenceMs, [this] { OnSilence(); });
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
        QByteArray buffers[2];
        std::unique_lock<std::mutex> lock(m_lock);
        m_signal.wait(lock, [this] { return m_stop || m_silent || !m_queue.empty(); });
        if (m_stop)
            return;
        if (m_queue.empty()) {
            // The receiver has said all it will: the files are done and stay where they are.
            ResetLocked();
            lock.unlock();
            emit PushStatus(Status(-1, 100, 0));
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
        const uint32_t flashReceived = m_types[kFlashLog].received;
        const uint32_t flashTotal = m_types[kFlashLog].total;
        const int statisLast = m_types[kStatisLog].lastBlock;
        const uint16_t statisTotal = m_types[kStatisLog].blockTotal;
        lock.unlock();

        if (!buffers[kFlashLog].isEmpty()) {
            if (!WriteType(kFlashLog, buffers[kFlashLog]))
                return;
            // A receiver that announces no length gets no percentage, never a division by zero.
            const int progress = flashTotal == 0 ? 0 : int(uint64_t(flashReceived) * 100 / flashTotal);
            emit PushStatus(Status(kFlashLog, progress, flashReceived != flashTotal ? 1 : 0));
        }
        if (!buffers[kStatisLog].isEmpty()) {
            if (!WriteType(kStatisLog, buffers[kStatisLog]))
                return;
            const int progress = statisTotal == 0 ? 0 : statisLast * 100 / int(statisTotal);
            emit PushStatus(Status(kStatisLog, progress, statisLast != int(statisTotal) ? 1 : 0));
        }
    }
}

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
    m_command = std::make_shared<ZAVAdsbCommandSet>(sender, receiver, link, [] { return true; });
    m_writer = new LogWriter(this);
    connect(m_writer, &LogWriter::PushStatus, this, &ZAVAdsbLogExporter::OnPushStatus);
}

ZAVAdsbLogExporter::~ZAVAdsbLogExporter()
{
    m_life.Revoke();
    // The worker must be joined before anything it reads goes.
    m_writer->Stop();
    delete m_writer;
    m_writer = nullptr;
}

void ZAVAdsbLogExporter::OnPushStatus(QJsonObject status)
{
    emit PushStatus(status);
}

void ZAVAdsbLogExporter::DoExportLog(const QString &path, std::function<void(QJsonObject)> reply)
{
    // The previous writer is woken and joined first: its files and its folder are not touched
    // while it may still use them.
    m_writer->Stop();
    m_writer->Reset();
    QString folder = QDir::fromNativeSeparators(path);
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    m_folder = folder;
    m_stamp = ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyyMMddHHmmss"));

    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<int> cbs;
    cbs.success = watch.Guard([this, reply, folder, stamp = m_stamp](const int &) {
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")}});
        m_writer->Stop();
        m_writer->Begin(folder, stamp, ScrambleByte());
    });
    cbs.failure = watch.Guard([reply](int code, const int *) {
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_CODE"), code}});
        ZAV_LOG(Error) << QStringLiteral("DoExportLog failed!!! Error Code: %1").arg(code);
    });
    cbs.timeout = watch.Guard([reply]() {
        if (reply)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("TIMEOUT")}});
        ZAV_LOG(Error) << "DoExportLog timeout!!!";
    });
    m_command->DoExportLog(cbs);
}
