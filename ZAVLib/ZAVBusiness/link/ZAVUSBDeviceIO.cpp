/*
 * Runs a USB device as a byte pipe with two threads over a pluggable backend. open finds the
 * device by name and interface, claims it and starts the threads; the read loop feeds blocks to
 * the listener, while writeData only cuts its buffer into chunks that the write loop sends. Both
 * loops share the handle and the stop flag, so close raises the flag, ends the threads and only
 * then releases the device. Timing, pause and link-lost handler are read without a lock and belong
 * before open.
 */
#include "ZAVUSBDeviceIO.h"

#include "ZAVClock.h"
#include "ZAVLogger.h"
#include "ZAVUsbDeviceNamer.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const QHash<uint16_t, ZAVUSBDeviceIO::Endpoints> &EndpointTable()
{
    // Keyed by product id; each value is interface, in endpoint, out endpoint. Bit 7 of a USB
    // endpoint address marks the direction towards the host, hence 0x85 for reading and 0x04 for
    // writing.
    static const QHash<uint16_t, ZAVUSBDeviceIO::Endpoints> table = {
        {0x0001, {4, 0x85, 0x04}}, {0x0020, {4, 0x85, 0x04}}, {0x0022, {4, 0x85, 0x04}},
        {0x1021, {0, 0x81, 0x01}}, {0x1022, {2, 0x82, 0x01}}, {0x1023, {1, 0x83, 0x02}},
    };
    return table;
}

// One error line per interval, with the number of lines held back since the last one, so an
// unplugged device does not flood the log file before its removal is noticed.
class ErrorLineLimiter
{
public:
    explicit ErrorLineLimiter(int intervalMs) : m_intervalMs(intervalMs) {}

    // True when a line may be written now; held() is then the number suppressed before it.
    bool Allow()
    {
        const int64_t now = ZAVClock::Current()->MonotonicMs();
        // With an interval of 1000 ms, errors at 0, 300, 600 and 1000 ms give two lines: the one
        // at 0, and the one at 1000 with Held() equal to 2. The m_logged flag lets the first error
        // through whatever the clock reads.
        if (m_logged && now - m_lastMs < m_intervalMs) {
            ++m_suppressed;
            return false;
        }
        m_logged = true;
        m_lastMs = now;
        m_held = m_suppressed;
        m_suppressed = 0;
        return true;
    }
    int Held() const { return m_held; }

private:
    int m_intervalMs;
    bool m_logged = false;
    int64_t m_lastMs = 0;
    int m_suppressed = 0;
    int m_held = 0;
};

} // namespace

ZAVUSBDeviceIO::Endpoints ZAVUSBDeviceIO::EndpointsFor(uint16_t productId)
{
    // A product id missing from the table gets interface 4 with endpoints 0x85 and 0x04.
    return EndpointTable().value(productId, Endpoints{4, 0x85, 0x04});
}

ZAVUSBDeviceIO::ZAVUSBDeviceIO(std::shared_ptr<ZAVUsbBackend> backend) : m_backend(std::move(backend))
{
}

ZAVUSBDeviceIO::~ZAVUSBDeviceIO()
{
    if (m_open.load() || m_handle)
        close();
}

void ZAVUSBDeviceIO::SetTiming(const Timing &timing)
{
    m_timing = timing;
}

void ZAVUSBDeviceIO::SetErrorPause(PauseFn pause)
{
    m_pause = std::move(pause);
}

void ZAVUSBDeviceIO::SetLinkLostHandler(std::function<void()> handler)
{
    m_linkLost = std::move(handler);
}

bool ZAVUSBDeviceIO::isOpen()
{
    return m_open.load();
}

bool ZAVUSBDeviceIO::open()
{
    if (isOpen()) {
        ZAV_LOG(Info) << "current io has been opened!";
        return false;
    }
    if (m_port_name.empty()) {
        ZAV_LOG(Info) << "m_port_name is empty!m_port_name:" << m_port_name;
        return false;
    }
    if (!m_backend)
        return false;
    ZAV_LOG(Info) << "try to open file: " << m_port_name;

    const std::vector<ZAVUsbBackend::Device> devices = m_backend->Devices();
    const QStringList names = ZAVUsbDeviceNamer::Instance().Names(devices);
    const ZAVUsbBackend::Device *found = nullptr;
    Endpoints ep{-1, -1, -1};
    for (size_t i = 0; i < devices.size(); ++i) {
        const ZAVUsbBackend::Device &d = devices[i];
        const Endpoints e = EndpointsFor(d.pid);
        ZAV_LOG(Debug) << "interface: " << e.interface << "  in: " << e.in << "  out: " << e.out;
        // Names are matched to devices by index, so both lists must keep the same order. The name
        // alone is not enough: a device with product id 0x1022 is taken only if its first
        // interface is 2, as the table says.
        if (names[static_cast<int>(i)].toStdString() == m_port_name && d.firstInterface >= 0
            && d.firstInterface == e.interface) {
            found = &d;
            ep = e;
            break;
        }
    }
    if (!found) {
        ZAV_LOG(Debug) << "usb device handler is null." << m_port_name;
        return false;
    }

    const QString location = found->portPath.isEmpty() ? found->location : found->portPath;
    ZAV_LOG(Info) << "location info:" << "USB_" << location.toStdString();
    m_interface = ep.interface;
    m_inEndpoint = ep.in;
    m_outEndpoint = ep.out;
    m_handle = m_backend->Open(*found);
    if (!m_handle) {
        ZAV_LOG(Error) << "open file: " << m_port_name << " fail " << m_backend->LastError().toStdString();
        return false;
    }
    // Setting the configuration that is already active makes Linux reset the device's other
    // interfaces (network, storage); only set it when another one is active.
    if (m_backend->ActiveConfiguration(m_handle) != 1 && m_backend->SetConfiguration(m_handle, 1) < 0) {
        ZAV_LOG(Error) << "set configuration file: " << m_port_name << " fail";
        m_backend->Close(m_handle);
        m_handle = nullptr;
        return false;
    }
    // The endpoints can be used only once the interface is claimed. On failure the handle is
    // closed and set to null, so a later open starts afresh and close has nothing to do.
    const int claim = m_backend->ClaimInterface(m_handle, m_interface);
    if (claim < 0) {
        ZAV_LOG(Error) << "claim interface file fail :" << m_port_name << " claim error code:" << claim
                       << " interface:" << m_interface;
        m_backend->Close(m_handle);
        m_handle = nullptr;
        return false;
    }

    m_readEndpoint = m_inEndpoint;
    // Both flags are set before the threads start: a stop flag left from an earlier close would
    // end the loops at once, and a listener answering from its first Feed needs m_open to be true
    // for writeData to accept its bytes.
    m_stop = false;
    m_open = true;
    m_readThread = std::thread(&ZAVUSBDeviceIO::ReadLoop, this);
    m_writeThread = std::thread(&ZAVUSBDeviceIO::WriteLoop, this);
    return true;
}

int32_t ZAVUSBDeviceIO::writeData(const uint8_t *data, int32_t length)
{
    {
        // The lock is held over the whole split, so chunks of two callers never mix. It also
        // orders this check against close, which sets the flags under the same lock: nothing can
        // be queued after close has emptied the queue.
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!m_open.load() || m_stop.load()) {
            ZAV_LOG(Error) << "usb thread not running";
            return 0;
        }
        // A buffer of two and a half chunks becomes three tasks, the last one half full. The bytes
        // are copied, so the caller may reuse its buffer on return. A null buffer or a length of 0
        // queues nothing.
        for (int32_t offset = 0; data && offset < length; offset += kChunkSize) {
            auto task = std::make_shared<WriteTask>();
            task->handle = m_handle;
            task->length = std::min<int32_t>(kChunkSize, length - offset);
            std::memcpy(task->data, data + offset, static_cast<size_t>(task->length));
            m_queue.push_back(std::move(task));
        }
    }
    m_queueCond.notify_all();
    // 1 means accepted, not a byte count; whether the chunks go out is known only to the write
    // thread.
    return 1;
}

void ZAVUSBDeviceIO::ReadLoop()
{
    std::vector<char> buffer(kReadBufferSize);
    ErrorLineLimiter limiter(m_timing.errorLogIntervalMs);
    int consecutiveErrors = 0;
    while (!m_stop.load()) {
        std::fill(buffer.begin(), buffer.end(), 0);
        const int r = m_backend->BulkRead(m_handle, m_readEndpoint, buffer.data(), kReadBufferSize,
                                          m_timing.readTimeoutMs);
        // A successful read goes straight to the next one without a pause, and a read of 0 bytes
        // still reaches the listener with length 0.
        if (r >= 0) {
            consecutiveErrors = 0;
            if (auto listener = LockListener())
                listener->Feed(reinterpret_cast<const uint8_t *>(buffer.data()), std::min(r, kReadBufferSize));
            continue;
        }
        // A timeout only means that the device was silent, so it ends a run of errors: with
        // lostAfterErrors at 3, the sequence error, error, timeout, error leaves the count at 1
        // and the link up.
        if (r == ZAVUsbBackend::kTimeout) {
            consecutiveErrors = 0;
        } else {
            ++consecutiveErrors;
            if (limiter.Allow()) {
                if (limiter.Held() > 0)
                    ZAV_LOG(Error) << "read data from usb failed with ret code " << r << " ("
                                   << limiter.Held() << " more since the last line)";
                else
                    ZAV_LOG(Error) << "read data from usb failed with ret code " << r;
            }
            if (m_timing.lostAfterErrors > 0 && consecutiveErrors >= m_timing.lostAfterErrors) {
                ZAV_LOG(Error) << "usb link lost after " << consecutiveErrors << " read errors, last code " << r;
                // The handler runs on this read thread. The loop ends after it, but m_open stays
                // true and the device stays claimed until close is called.
                if (m_linkLost)
                    m_linkLost();
                break;
            }
        }
        const std::function<bool()> closing = [this] { return m_stop.load(); };
        if (m_pause) {
            m_pause(m_timing.errorPauseMs, closing);
        } else {
            std::unique_lock<std::mutex> lock(m_pauseLock);
            // The wait ends early once m_stop is set, so close does not sit through the whole
            // error pause.
            m_pauseCond.wait_for(lock, std::chrono::milliseconds(m_timing.errorPauseMs), closing);
        }
    }
    ZAV_LOG(Info) << "read thread quit";
}

void ZAVUSBDeviceIO::WriteLoop()
{
    ErrorLineLimiter limiter(m_timing.errorLogIntervalMs);
    while (!m_stop.load()) {
        std::shared_ptr<WriteTask> task;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            m_queueCond.wait(lock, [this] { return !m_queue.empty() || m_stop.load(); });
            // Stop wins over waiting work: chunks still queued when the transport closes are not
            // sent.
            if (m_stop.load())
                break;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // One submission within the whole budget and no resubmission: a chunk that does not go
        // out in time is dropped, and the engine's resend repairs the request.
        const int r = m_backend->BulkWrite(m_handle, m_outEndpoint, reinterpret_cast<const char *>(task->data),
                                           task->length, m_timing.writeTimeoutMs);
        // A write timeout drops its chunk without a log line; other failures are logged within the
        // limiter's interval.
        if (r < 0 && r != ZAVUsbBackend::kTimeout && limiter.Allow()) {
            if (limiter.Held() > 0)
                ZAV_LOG(Error) << "write data to usb failed with ret code " << r << " ("
                               << limiter.Held() << " more since the last line)";
            else
                ZAV_LOG(Error) << "write data to usb failed with ret code " << r;
        }
    }
    ZAV_LOG(Info) << "write thread quit ";
}

void ZAVUSBDeviceIO::close()
{
    // The handle, not m_open, tells whether there is anything to close, so a second call returns
    // here.
    if (!m_handle)
        return;
    {
        // Setting the flags under the queue lock keeps the write thread from testing its condition
        // just before the change and then sleeping through the notification.
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_open = false;
        m_stop = true;
    }
    {
        // Taken so that a read thread between its check and its wait does not miss the wake-up.
        std::lock_guard<std::mutex> lock(m_pauseLock);
    }
    m_pauseCond.notify_all();
    const auto self = std::this_thread::get_id();
    // A read in progress is not cancelled, so joining may take as long as its timeout plus any
    // Feed call it leads to.
    if (m_readThread.joinable()) {
        // Closing from inside a Feed call cannot wait for its own thread; it ends after the call.
        if (m_readThread.get_id() == self)
            m_readThread.detach();
        else
            m_readThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.clear();
    }
    m_queueCond.notify_all();
    // A write in progress still uses the handle, so the device is released only after this join.
    if (m_writeThread.joinable())
        m_writeThread.join();
    ReleaseDevice();
    ZAV_LOG(Info) << "close usb";
}

void ZAVUSBDeviceIO::ReleaseDevice()
{
    m_backend->ReleaseInterface(m_handle, m_interface);
    m_backend->Close(m_handle);
    m_handle = nullptr;
}
