#pragma once
#include "ZAVExport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Receiver of the bytes a transport reads. Feed runs on the transport's own thread; the block is
// valid only during the call (the transport reuses its buffer), so whatever is kept is copied.
class ZAV_EXPORT ZAVDeviceIOListener
{
public:
    virtual void Feed(const uint8_t *data, int32_t length) = 0;

protected:
    // Listeners are owned through shared pointers of their own type, never deleted through this base.
    ~ZAVDeviceIOListener() = default;
};

// The byte pipe under the request/reply engine: one transport per open device. It knows nothing
// of frames; it writes whole buffers and hands every block it reads to its listener.
class ZAV_EXPORT ZAVDeviceIO
{
public:
    ZAVDeviceIO();
    virtual ~ZAVDeviceIO();

    ZAVDeviceIO(const ZAVDeviceIO &) = delete;
    ZAVDeviceIO &operator=(const ZAVDeviceIO &) = delete;

    // Stores the device file name unless the transport is open (a name given while open is ignored).
    virtual void setPortName(const std::string &name);
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    virtual int32_t writeData(const uint8_t *data, int32_t length) = 0;

    // Replaces the listener; always true.
    bool setListener(std::weak_ptr<ZAVDeviceIOListener> listener);

protected:
    // The listener if it still lives; the read thread calls this for every block, so it is safe
    // against a concurrent setListener.
    std::shared_ptr<ZAVDeviceIOListener> LockListener() const;

    std::string m_port_name;

private:
    mutable std::mutex m_listenerLock;
    std::weak_ptr<ZAVDeviceIOListener> m_listener;
};
