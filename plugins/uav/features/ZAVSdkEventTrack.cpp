/*
 * Takes event batches and a table of names pushed by the SDK endpoint, and posts the events as
 * JSON. The push handlers build a batch and put it in m_queue; a worker thread posts the batches
 * in order, and m_lock guards the queue, the running flag and the client pointer between them. The
 * name table arrives in chunks, is checked by its digest and then supplies the texts for numeric
 * ids in later batches. The constructor restores the queue and table from disk before the worker
 * starts, and the destructor writes them back after it has ended.
 */
#include "ZAVSdkEventTrack.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"
#include "ZAVReportApi.h"
#include "ZAVSdkCommandSet.h"
#include "ZAVSdkRecords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

namespace {

const MODULE_ID kSdkEndpoint(17, 4);
constexpr int64_t kHeartbeatMs = 1000;
const char *const kAppVersion = "2.0.4";

QString DataFolder() { return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation); }

// Only the sub code varies; it is 0 for a timeout and the device's code otherwise.
QJsonObject Failure(int code)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                       {QStringLiteral("ERROR_TYPE_CODE"), 1},
                       {QStringLiteral("ERROR_SUB_CODE"), code},
                       {QStringLiteral("ERROR_STEP_CODE"), 1}};
}

// A file that cannot be opened, is not JSON or has no "cache" array gives an empty array, so a
// damaged cache counts as none.
QJsonArray ReadCacheArray(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonArray();
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("cache")).toArray();
}

} // namespace

ZAVSdkEventTrack::ZAVSdkEventTrack(tagDEVICE_ATTRIBUTE &attribute)
    : QObject(nullptr), m_attribute(attribute), m_heartbeat(this)
{
    // Queued signal connections can carry the payload type only once it is registered.
    qRegisterMetaType<std::vector<char>>("std::vector<char>");
    // Loading comes before the worker thread exists, so m_queue is filled here without the lock.
    LoadEventCache();
    LoadMapCache();
    m_general = std::make_shared<ZAVGeneralCommandSet>(m_attribute.sender, kSdkEndpoint, m_attribute.cmd_io,
                                                       m_life.Watch().Hook());
    m_sdk = std::make_shared<ZAVSdkCommandSet>(m_attribute.sender, kSdkEndpoint, m_attribute.cmd_io,
                                               m_life.Watch().Hook());
    connect(m_sdk.get(), &ZAVSdkCommandSet::PushUploadData, this, &ZAVSdkEventTrack::OnPushUploadData);
    connect(m_sdk.get(), &ZAVSdkCommandSet::PushUploadFile, this, &ZAVSdkEventTrack::OnPushUploadFile);
    // Set before the thread starts: a worker that found it false would leave at once.
    m_running = true;
    m_worker = std::thread([this]() { UploadWorker(); });
}

ZAVSdkEventTrack::~ZAVSdkEventTrack()
{
    // Revoked first, so that command callbacks which arrive during the shutdown find their watch
    // ended.
    m_life.Revoke();
    m_heartbeat.Stop();
    {
        // The flag changes under the lock, so the worker cannot miss it between testing its
        // condition and going to sleep. The same lock keeps m_client valid during Abort, since the
        // worker clears the pointer under it before its client is destroyed.
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = false;
        // The post in flight ends now instead of after up to three guard periods.
        if (m_client)
            m_client->Abort();
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();

    // The worker has ended, so the queue needs no lock any more. A batch whose post was cut short
    // is still at its front and is saved with the rest.
    QJsonArray batches;
    for (const QJsonArray &batch : m_queue)
        batches.append(batch);
    // Merged with what another tracker saved meanwhile: its batches come first.
    QJsonArray merged = ReadCacheArray(EventCachePath());
    for (const QJsonValue &batch : batches)
        merged.append(batch);
    SaveEventCache(QJsonDocument(QJsonObject{{QStringLiteral("cache"), merged}}).toJson(QJsonDocument::Compact));
    SaveMapCache(m_table);
}

QString ZAVSdkEventTrack::EventCachePath() { return DataFolder() + QStringLiteral("/SdkEventCache.json"); }

QString ZAVSdkEventTrack::MapCachePath() { return DataFolder() + QStringLiteral("/SdkMapCache.json"); }

void ZAVSdkEventTrack::LoadEventCache()
{
    // With no file there is nothing to take over, and no empty cache is written either.
    if (!QFileInfo::exists(EventCachePath()))
        return;
    const QJsonArray cached = ReadCacheArray(EventCachePath());
    for (const QJsonValue &batch : cached)
        m_queue.push_back(batch.toArray());
    // Ours now: another tracker loading after us must not post them again.
    SaveEventCache(QJsonDocument(QJsonObject{{QStringLiteral("cache"), QJsonArray()}}).toJson(QJsonDocument::Compact));
}

// Restores only the raw bytes. The name maps stay empty until an end record's digest matches and
// ParseDataTable runs.
void ZAVSdkEventTrack::LoadMapCache()
{
    QFile file(MapCachePath());
    if (file.open(QIODevice::ReadOnly))
        m_table = file.readAll();
}

// The folder is made first; if that fails, no write is tried and the result is false.
bool ZAVSdkEventTrack::SaveEventCache(const QByteArray &bytes)
{
    return ZAVPrivateFolder::Make(DataFolder()) && ZAVPrivateFolder::WriteFile(EventCachePath(), bytes);
}

bool ZAVSdkEventTrack::SaveMapCache(const QByteArray &bytes)
{
    return ZAVPrivateFolder::Make(DataFolder()) && ZAVPrivateFolder::WriteFile(MapCachePath(), bytes);
}

// Includes the batch being posted, because the worker removes it only after the post has ended.
size_t ZAVSdkEventTrack::QueuedBatches() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.size();
}

// The key holds the table number in its high byte and the index in its low byte, as ParseDataTable
// builds it. An unknown key gives an empty text.
QString ZAVSdkEventTrack::ActionName(uint16_t key) const
{
    auto it = m_actionNames.find(key);
    return it == m_actionNames.end() ? QString() : it->second;
}

QString ZAVSdkEventTrack::KeyName(uint16_t key) const
{
    auto it = m_keyNames.find(key);
    return it == m_keyNames.end() ? QString() : it->second;
}

// ---------------------------------------------------------------------------------------------
// Consent status and heartbeat

void ZAVSdkEventTrack::Failed(const char *what, int code, const Reply &reply)
{
    if (code == 0)
        ZAV_LOG(Error) << what << " timeout!!!";
    else
        ZAV_LOG(Error) << what << " failed!!! Error Code: " << code;
    reply(Failure(code));
}

// An undefined value makes the success reply carry the device's status byte; any other value is
// sent back as it is. The pointer what is kept until the answer comes, so it must be a string
// literal or live as long.
Callbacks<uint8_t> ZAVSdkEventTrack::StatusCallbacks(const char *what, const QJsonValue &value, Reply reply)
{
    // value: the status byte's object for the read, the request's object for the write.
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<uint8_t> callbacks;
    // Captures no pointer to the tracker and so needs no watch, unlike the two callbacks below,
    // which call a member.
    callbacks.success = [reply, value](const uint8_t &status) {
        const QJsonValue answer = value.isUndefined() ? QJsonValue(QJsonObject{{QStringLiteral("status"), int(status)}}) : value;
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}, {QStringLiteral("VALUE"), answer}});
    };
    callbacks.failure = [this, watch, what, reply](int code, const uint8_t *) {
        if (watch)
            Failed(what, code, reply);
    };
    callbacks.timeout = [this, watch, what, reply]() {
        if (watch)
            Failed(what, 0, reply);
    };
    return callbacks;
}

void ZAVSdkEventTrack::GetAuthStatus(Reply reply)
{
    m_sdk->GetAuthStatus(StatusCallbacks("GetAuthStatus", QJsonValue(QJsonValue::Undefined), std::move(reply)));
}

void ZAVSdkEventTrack::SetAuthStatus(const QJsonObject &value, Reply reply)
{
    // A missing or non-numeric status counts as 0, and only the low byte is sent: 257 becomes 1.
    // The success reply still shows the request's own object.
    const int status = value.value(QStringLiteral("status")).toInt(0);
    m_sdk->SetAuthStatus(static_cast<uint8_t>(status & 0xFF), StatusCallbacks("SetAuthStatus", value, std::move(reply)));
}

// Asking for the state it is already in changes nothing, so repeated enabling does not restart the
// one-second period.
void ZAVSdkEventTrack::EnableHeartbeat(bool on)
{
    if (on && !m_heartbeat.IsActive())
        m_heartbeat.StartRepeating(kHeartbeatMs, [this]() { m_general->Cmd0ENoCallback(); });
    else if (!on && m_heartbeat.IsActive())
        m_heartbeat.Stop();
}

// ---------------------------------------------------------------------------------------------
// Event batches

QString ZAVSdkEventTrack::TimeText(uint32_t t)
{
    // Pads to two digits, so 4 becomes "04". The fields are packed from the top bit down, the year
    // counted from 1980 in the highest seven bits: 0x5A8F63CA gives "2025-04-15T12:30:10".
    const auto two = [](uint32_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1-%2-%3T%4:%5:%6")
        .arg((t >> 25) + 1980)
        .arg(two((t >> 21) & 0x0F), two((t >> 16) & 0x1F), two((t >> 11) & 0x1F), two((t >> 5) & 0x3F),
             two(t & 0x1F));
}

// The application and product details are the same for the whole batch, so that object is built
// once and put into each event. Names are looked up now, with the table known at this moment; a
// table that arrives later does not change batches already queued.
QJsonArray ZAVSdkEventTrack::BuildEvents(const ZAVSdkEventBatch &batch) const
{
    const tagSDK_APP_DESCRIPTOR &app = batch.app;
    const QString appName = app.AppName();
    const QJsonObject productLine{{QStringLiteral("sdk_type"), int(app.sdk_type)},
                                  {QStringLiteral("sdk_version"), app.SdkVersion()},
                                  {QStringLiteral("is_debug"), int(app.is_debug)},
                                  {QStringLiteral("product_firmware_version"), m_attribute.version.text},
                                  {QStringLiteral("product_type"), int(app.product_type)},
                                  {QStringLiteral("platform_type"), int(app.platform_type)},
                                  {QStringLiteral("app_key"), app.AppKey()}};
    QJsonArray events;
    for (const tagSDK_EVENT_RECORD &record : batch.events) {
        // The action text is empty when the table does not know the id, and the event is still
        // built.
        const QString action = ActionName(record.event_id.Value());
        QJsonObject product{{QStringLiteral("event_value"),
                             QJsonObject{{QStringLiteral("app_name"), appName}, {QStringLiteral("action"), action}}}};
        // The value's JSON key is itself a name from the table. The number is read as signed, so
        // 0xFFFFFFFF becomes -1.
        product.insert(KeyName(record.value_key.Value()), static_cast<int32_t>(record.value.Value()));
        events.append(QJsonObject{
            {QStringLiteral("generic"), QJsonObject{{QStringLiteral("product_line_type"), QStringLiteral("sdk")}}},
            {QStringLiteral("product_line"), productLine},
            {QStringLiteral("product"), product},
            {QStringLiteral("type"), action},
            {QStringLiteral("data_source"), QStringLiteral("KV2")},
            {QStringLiteral("time"), TimeText(record.time.Value())},
            {QStringLiteral("app_version"), QString::fromLatin1(kAppVersion)}});
    }
    return events;
}

void ZAVSdkEventTrack::OnPushUploadData(uint32_t seqNumber, std::vector<char> payload)
{
    if (payload.empty())
        return;
    // Only for the log: bytes 2 and 3 hold the count, low byte first, so 2C 01 reads as 300. The
    // size test keeps both reads inside the payload.
    if (payload.size() >= 4 && static_cast<uint8_t>(payload[0]) == 1)
        ZAV_LOG(Debug) << "event track count = "
                       << (static_cast<uint8_t>(payload[2]) | (static_cast<uint8_t>(payload[3]) << 8));
    const ZAVSdkEventBatch batch = ZAVSdkReadUploadData(payload);
    // A batch the reader does not want acknowledged is neither queued nor answered.
    if (!batch.acknowledge)
        return;
    if (!batch.events.empty()) {
        // Built before the lock is taken, so the worker is held up only for the push itself.
        QJsonArray events = BuildEvents(batch);
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(events));
    }
    // A wake without a new batch does no harm, since the worker tests the queue again. The events
    // are in the queue before the device gets its acknowledgement.
    m_wake.notify_one();
    m_sdk->AckUploadData(seqNumber, batch.ack);
}

// ---------------------------------------------------------------------------------------------
// The table file

void ZAVSdkEventTrack::OnPushUploadFile(uint32_t seqNumber, std::vector<char> payload)
{
    if (payload.empty())
        return;
    ZAVSdkFileChunk chunk;
    if (!ZAVSdkReadFileChunk(payload, chunk)) {
        // A block or end record cut short: nothing of it is taken.
        ZAV_LOG(Error) << "data table record refused, type = " << int(chunk.kind) << " bytes: " << payload.size();
        m_sdk->AckUploadFileEnd(seqNumber, kAckRefused);
        return;
    }
    switch (chunk.kind) {
    case ZAVSdkFileChunk::kStart:
        // The buffer keeps what it holds: the cached table makes the first transfer after a
        // restart fail its digest, and the device repeats it.
        m_sdk->AckUploadFileEnd(seqNumber, kAckAccepted);
        return;
    case ZAVSdkFileChunk::kData:
        // Blocks are appended in the order they arrive; the position is only echoed in the
        // acknowledgement. A lost or repeated block therefore shows up in the digest at the end.
        m_table.append(chunk.data.data(), static_cast<int>(chunk.data.size()));
        m_sdk->AckUploadFileBlock(seqNumber, kAckAccepted, chunk.position);
        return;
    case ZAVSdkFileChunk::kEnd: {
        // The digest covers the whole buffer, including bytes from before the start record.
        const QByteArray mine = QCryptographicHash::hash(m_table, QCryptographicHash::Md5);
        const QByteArray theirs(reinterpret_cast<const char *>(chunk.digest.data()), int(chunk.digest.size()));
        if (mine == theirs) {
            // The buffer is kept after parsing, because the destructor saves it as the cache.
            ParseDataTable();
            m_sdk->AckUploadFileEnd(seqNumber, kAckAccepted);
        } else {
            // Emptied so that the repeated transfer starts from nothing and can match.
            m_table.clear();
            m_sdk->AckUploadFileEnd(seqNumber, kAckDigestMismatch);
        }
        return;
    }
    default:
        ZAV_LOG(Error) << "data table type error, type = " << QString(QChar(static_cast<uchar>(chunk.kind)));
        m_sdk->AckUploadFileEnd(seqNumber, kAckRefused);
        return;
    }
}

// Rebuilds both name maps from the JSON in m_table, an object whose "data" member maps table
// numbers to their two lists. The old names go first, so a text that is not such JSON leaves both
// maps empty.
void ZAVSdkEventTrack::ParseDataTable()
{
    const QJsonObject data = QJsonDocument::fromJson(m_table).object().value(QStringLiteral("data")).toObject();
    m_actionNames.clear();
    m_keyNames.clear();
    for (auto it = data.begin(); it != data.end(); ++it) {
        const uint16_t table = static_cast<uint8_t>(it.key().toInt());
        const QJsonObject lists = it.value().toObject();
        const auto fill = [table](const QJsonArray &entries, std::map<uint16_t, QString> &names) {
            for (const QJsonValue &entry : entries) {
                const QJsonObject e = entry.toObject();
                // Table 1 with index 5 gives key 0x0105, that is 261. When two entries share a
                // key, the later name stays.
                const uint16_t key = static_cast<uint16_t>((table << 8) | e.value(QStringLiteral("index")).toInt(0));
                names[key] = e.value(QStringLiteral("name")).toString();
            }
        };
        fill(lists.value(QStringLiteral("type_list")).toArray(), m_actionNames);
        fill(lists.value(QStringLiteral("key_list")).toArray(), m_keyNames);
    }
}

// ---------------------------------------------------------------------------------------------
// The worker

void ZAVSdkEventTrack::UploadWorker()
{
    // Made here: its HTTP client must belong to the thread whose event loop the posts run.
    ZAVReportApi client;
    {
        // Published under the lock so that the destructor can abort a post running on this thread.
        std::lock_guard<std::mutex> lock(m_lock);
        m_client = &client;
    }
    // Both settings are read once per worker, so a change takes effect only with the next tracker.
    const QString appId = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("sdk_event_app_id")));
    const QString eventKey = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("sdk_event_sign_key")));
    for (;;) {
        QJsonArray batch;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // Sleeps until there is a batch or the tracker stops; the condition also covers
            // batches loaded from the cache before this thread began.
            m_wake.wait(lock, [this]() { return !m_queue.empty() || !m_running; });
            // Stopping wins over waiting batches: they are left in the queue for the destructor to
            // save.
            if (!m_running)
                break;
            // Copied, not removed, so that a stop during the post cannot lose the batch. The lock
            // is released before posting, and new batches can be queued meanwhile.
            batch = m_queue.front();
        }
        const QByteArray body = QJsonDocument(batch).toJson(QJsonDocument::Indented);
        bool sent = false;
        // The attempts follow each other directly and end early on success or when the tracker
        // stops. Later batches wait until this one is sent or dropped.
        for (int attempt = 0; attempt < kAttempts && !sent && m_running; ++attempt)
            sent = client.PostEventTrack(appId, eventKey, body);
        std::lock_guard<std::mutex> lock(m_lock);
        if (!sent && !m_running)
            break; // stopped mid-post: the batch stays for the cache
        if (!sent)
            ZAV_LOG(Error) << "event batch dropped after " << kAttempts << " failed posts";
        // Still the batch just handled: the push handler adds at the back, and only this thread
        // removes while it runs.
        m_queue.pop_front();
    }
    // Both ways out of the loop have released the lock by now. The pointer is cleared before the
    // local client is destroyed, so the destructor cannot abort a client that is gone.
    std::lock_guard<std::mutex> lock(m_lock);
    m_client = nullptr;
}
