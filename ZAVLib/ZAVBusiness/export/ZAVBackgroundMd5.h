#pragma once
#include "Md5Context.h"
#include "ZAVExport.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// The MD5 of a stream of chunks, worked out on a thread of its own while the caller goes on with
// the stream: a transfer that must hash what it moves does not move at the digest's pace.
//
// At most kMaxQueuedBytes wait to be hashed: Add blocks while more do, so a caller faster than the
// digest is held to its pace instead of holding every byte it has seen.
//
// One owner thread calls Add, Finish and Reset.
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
