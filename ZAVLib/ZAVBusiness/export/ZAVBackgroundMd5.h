#pragma once
#include "Md5Context.h"
#include "ZAVExport.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// The MD5 of a stream of chunks, worked out on a thread of its own while the caller goes on with
// the stream: a transfer that must hash what it moves does not move at the digest's pace.
//
// At most kMaxQueuedBytes wait to be hashed: Add blocks while more do, so a caller faster than the
// digest is held to its pace instead of holding every byte it has seen.
//
// One thread at a time calls Add, Finish and Reset; the object may be handed to another thread
// through a lock or a queued call.
class ZAV_EXPORT ZAVBackgroundMd5
{
public:
    static constexpr int64_t kMaxQueuedBytes = 16 << 20;

    ZAVBackgroundMd5();
    ~ZAVBackgroundMd5();
    ZAVBackgroundMd5(const ZAVBackgroundMd5 &) = delete;
    ZAVBackgroundMd5 &operator=(const ZAVBackgroundMd5 &) = delete;

    // The chunk's bytes are shared, not copied: they must not change once added.
    void Add(const QByteArray &chunk);
    // The 16 digest bytes of everything added since the last Finish or Reset, once it is all
    // hashed; the next Add starts a new message.
    QByteArray Finish();
    // Drops what still waits and starts a new message.
    void Reset();

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<QByteArray> m_queue;
    int64_t m_queued = 0;
    bool m_hashing = false;
    bool m_stop = false;
    Md5Context m_md5; // the worker's while m_hashing, else under m_lock
    std::thread m_thread;
};

// The digest of a message whose last chunk has been added, while its hashing may still run: a
// transfer hands it on and goes on with the next message at once. Value waits for the hashing to
// end, the first time, and keeps the 16 bytes; copies share them. A null handle has no digest.
class ZAV_EXPORT ZAVPendingMd5
{
public:
    ZAVPendingMd5() = default;
    explicit ZAVPendingMd5(std::unique_ptr<ZAVBackgroundMd5> md5);

    bool IsNull() const { return !m_state; }
    // Empty for a null handle.
    QByteArray Value() const;

private:
    struct State
    {
        std::mutex lock;
        std::unique_ptr<ZAVBackgroundMd5> md5;
        QByteArray value;
    };
    std::shared_ptr<State> m_state;
};
