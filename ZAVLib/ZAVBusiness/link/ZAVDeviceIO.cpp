/*
 * Holds the port name and the listener that concrete transports share; a mutex guards the weak
 * listener pointer, so it can be replaced while a read thread delivers blocks.
 */
#include "ZAVDeviceIO.h"

ZAVDeviceIO::ZAVDeviceIO() = default;

ZAVDeviceIO::~ZAVDeviceIO() = default;

void ZAVDeviceIO::setPortName(const std::string &name)
{
    if (isOpen())
        return;
    m_port_name = name;
}

bool ZAVDeviceIO::setListener(std::weak_ptr<ZAVDeviceIOListener> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listener = std::move(listener);
    return true;
}

std::shared_ptr<ZAVDeviceIOListener> ZAVDeviceIO::LockListener() const
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    return m_listener.lock();
}
