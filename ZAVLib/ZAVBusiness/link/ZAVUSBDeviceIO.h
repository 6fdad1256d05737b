#pragma once
#include "ZAVDeviceIO.h"
#include "ZAVExport.h"
#include "ZAVUsbBackend.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The USB transport: bulk IN and OUT endpoints of the interface that the product id selects, one
// read thread that polls the IN endpoint and hands each block to the listener, and one write
// thread that sends the queued chunks.
class ZAV_EXPORT ZAVUSBDeviceIO : public ZAVDeviceIO
{
public:
    struct Endpoints
    {
        int interface;
        int in;
        int out;
    };
    // Interface and endpoints by USB product id (the vendor id plays no part).
    static Endpoints EndpointsFor(uint16_t productId);

    // The waits of the transport; tests shorten them.
    struct Timing
    {
        int readTimeoutMs = 70;     // one bulk read
        int errorPauseMs = 50;      // after a read that returned no data
        int writeTimeoutMs = 750;   // one bulk write: the budget of five 150 ms waits
        // Consecutive read errors (time-outs excluded) after which the device is taken as gone:
        // the read thread stops and the link-lost handler runs.
        int lostAfterErrors = 20;
        int errorLogIntervalMs = 5000; // at most one error line per interval and direction
    };

    static constexpr int kChunkSize = 2048;
    static constexpr int kReadBufferSize = 131072;

    explicit ZAVUSBDeviceIO(std::shared_ptr<ZAVUsbBackend> backend = ZAVUsbBackend::System());
    ~ZAVUSBDeviceIO() override;

    bool open() override;
    void close() override;
    bool isOpen() override;
    // Queues the bytes in chunks of at most 2048; 1 when queued (also for 0 bytes), 0 when the
    // transport is not running.
    int32_t writeData(const uint8_t *data, int32_t length) override;

    void SetTiming(const Timing &timing);
    // How the read thread waits out errorPauseMs: it is given the pause and a check that turns
    // true once the transport closes, and returns when either comes. The default waits on a
    // condition that close() wakes, so closing never waits out a pause; tests drive the pauses.
    using PauseFn = std::function<void(int ms, const std::function<bool()> &closing)>;
    void SetErrorPause(PauseFn pause);
    // Runs on the read thread once the device is taken as gone (set before open).
    void SetLinkLostHandler(std::function<void()> handler);

private:
    struct WriteTask
    {
        ZAVUsbBackend::Handle handle = nullptr;
        uint8_t data[kChunkSize] = {};
        int32_t length = 0;
    };

    void ReadLoop();
    void WriteLoop();
    void ReleaseDevice();

    std::shared_ptr<ZAVUsbBackend> m_backend;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_stop{false};
    ZAVUsbBackend::Handle m_handle = nullptr;
    int m_interface = -1;
    int m_inEndpoint = -1;
    int m_outEndpoint = -1;
    std::mutex m_queueLock;
    std::condition_variable m_queueCond;
    std::deque<std::shared_ptr<WriteTask>> m_queue;
    std::mutex m_pauseLock;
    std::condition_variable m_pauseCond;
    PauseFn m_pause;
    std::thread m_writeThread;
    std::thread m_readThread;
    int m_readEndpoint = -1;
    Timing m_timing;
    std::function<void()> m_linkLost;
};
