/*
 * Hashes queued chunks on a worker thread, with one mutex guarding the queue, the byte count and
 * the flags. The worker drops the lock while it digests a chunk and raises m_hashing meanwhile, so
 * Finish and Reset touch the digest only once that flag is down. The pending handle owns a hasher
 * until its first reading, then keeps just the value.
 */
#include "ZAVBackgroundMd5.h"

ZAVBackgroundMd5::ZAVBackgroundMd5() : m_thread([this] { Run(); }) {}

ZAVBackgroundMd5::~ZAVBackgroundMd5()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void ZAVBackgroundMd5::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        const QByteArray chunk = std::move(m_queue.front());
        m_queue.pop_front();
        m_hashing = true;
        lock.unlock();
        m_md5.Update(reinterpret_cast<const uint8_t *>(chunk.constData()), uint32_t(chunk.size()));
        lock.lock();
        m_hashing = false;
        // Bytes are released only after hashing, so the chunk in progress still counts towards the
        // limit.
        m_queued -= chunk.size();
        m_idle.notify_all();
    }
}

void ZAVBackgroundMd5::Add(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The test ignores the new chunk's size: with 15 MiB queued, a 4 MiB chunk enters and
        // makes 19.
        m_idle.wait(lock, [this] { return m_queued < kMaxQueuedBytes; });
        m_queue.push_back(chunk);
        m_queued += chunk.size();
    }
    m_wake.notify_one();
}

QByteArray ZAVBackgroundMd5::Finish()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_hashing; });
    const QByteArray digest(reinterpret_cast<const char *>(m_md5.Digest()), 16);
    m_md5.Reset();
    return digest;
}

void ZAVBackgroundMd5::Reset()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_queue.clear();
    m_idle.wait(lock, [this] { return !m_hashing; });
    m_queued = 0;
    m_md5.Reset();
}

ZAVPendingMd5::ZAVPendingMd5(std::unique_ptr<ZAVBackgroundMd5> md5) : m_state(std::make_shared<State>())
{
    m_state->md5 = std::move(md5);
}

QByteArray ZAVPendingMd5::Value() const
{
    if (!m_state)
        return QByteArray();
    std::lock_guard<std::mutex> lock(m_state->lock);
    // Copies share this state, so the lock lets one reader finish the hash while others wait for
    // its value.
    if (m_state->md5) {
        m_state->value = m_state->md5->Finish();
        m_state->md5.reset();
    }
    return m_state->value;
}
