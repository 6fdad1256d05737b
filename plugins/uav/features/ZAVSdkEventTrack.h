#pragma once
#include "Callbacks.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ZAVGeneralCommandSet;
class ZAVReportApi;
class ZAVSdkCommandSet;
struct ZAVSdkEventBatch;

// The usage events that developer-SDK apps record on one aircraft: the aircraft pushes them as
// batches of records over the SDK command set (0x49), with a table file that names their keys;
// each batch becomes one JSON array of events, queued and posted by a worker thread of this
// object through the usage-report client. The aircraft's consent status is relayed between the
// front end and the aircraft, and a heartbeat goes to the aircraft's SDK endpoint every second
// while the device is initialised.
//
// Unsent batches and the last table survive a restart in "SdkEventCache.json" and
// "SdkMapCache.json" of the writable data folder, both owner-only. The batch cache is emptied
// once loaded and merged on save, so two aircraft at once neither post a batch twice nor lose
// one. Destruction aborts the post in flight; its batch stays queued and goes into the cache.
class ZAVSdkEventTrack : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;

    static constexpr uint8_t kAckAccepted = 0x00;
    static constexpr uint8_t kAckDigestMismatch = 0xE3;
    static constexpr uint8_t kAckRefused = 0xE0;
    static constexpr int kAttempts = 3;

    explicit ZAVSdkEventTrack(tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVSdkEventTrack() override;

    // "get_auth_status" and "set_auth_status" (the request's "VALUE"): each replies once.
    void GetAuthStatus(Reply reply);
    void SetAuthStatus(const QJsonObject &value, Reply reply);
    void EnableHeartbeat(bool on);

    // The cache files' paths.
    static QString EventCachePath();
    static QString MapCachePath();
    // The event's time text of a packed record time (fields as packed, not checked).
    static QString TimeText(uint32_t packed);

    // Read access for tests and diagnostics.
    size_t QueuedBatches() const;
    QString ActionName(uint16_t key) const;
    QString KeyName(uint16_t key) const;
    QByteArray TableBuffer() const { return m_table; }

public slots:
    void OnPushUploadFile(uint32_t seqNumber, std::vector<char> payload);
    void OnPushUploadData(uint32_t seqNumber, std::vector<char> payload);

private:
    void LoadEventCache();
    void LoadMapCache();
    static bool SaveEventCache(const QByteArray &bytes);
    static bool SaveMapCache(const QByteArray &bytes);
    void ParseDataTable();
    QJsonArray BuildEvents(const ZAVSdkEventBatch &batch) const;
    void UploadWorker();
    void Failed(const char *what, int code, const Reply &reply);
    Callbacks<uint8_t> StatusCallbacks(const char *what, const QJsonValue &value, Reply reply);

    tagDEVICE_ATTRIBUTE &m_attribute;
    ZAVLifeToken m_life;
    std::shared_ptr<ZAVSdkCommandSet> m_sdk;
    std::shared_ptr<ZAVGeneralCommandSet> m_general;
    ZAVTimer m_heartbeat;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<QJsonArray> m_queue;
    std::atomic<bool> m_running{false};
    ZAVReportApi *m_client = nullptr; // the worker's own, under m_lock
    std::thread m_worker;

    QByteArray m_table;
    std::map<uint16_t, QString> m_actionNames;
    std::map<uint16_t, QString> m_keyNames;
};
