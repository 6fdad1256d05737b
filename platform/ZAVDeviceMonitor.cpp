/*
 * Turns a libudev netlink monitor into a single Qt signal. Start builds the udev context, the
 * filtered monitor and a notifier on its descriptor; the notifier calls OnReadable, which empties
 * the queue and emits sigChanged. Stop releases all three, and serves the destructor as well as a
 * Start that failed halfway.
 */
#include "ZAVDeviceMonitor.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <libudev.h>

ZAVDeviceMonitor::ZAVDeviceMonitor(QObject *parent) : QObject(parent)
{
}

ZAVDeviceMonitor::~ZAVDeviceMonitor()
{
    Stop();
}

bool ZAVDeviceMonitor::UdevDaemonRunning()
{
    return QFileInfo::exists(QStringLiteral("/run/udev/control"));
}

bool ZAVDeviceMonitor::Start()
{
    if (m_monitor)
        return true;
    if (!UdevDaemonRunning())
        return false;
    m_udev = udev_new();
    if (!m_udev)
        return false;
    // Events of the "udev" source come after the daemon's rules ran, so the device nodes and
    // their properties exist by the time we enumerate.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    // The matches are alternatives, so an event passes if it fits one of them. They are added
    // before receiving is enabled, because that call puts the filter on the socket.
    bool ok = m_monitor
              && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") >= 0
              && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr) >= 0
              && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", nullptr) >= 0
              && udev_monitor_enable_receiving(m_monitor) >= 0;
    const int fd = ok ? udev_monitor_get_fd(m_monitor) : -1;
    if (!ok || fd < 0) {
        Stop();
        return false;
    }
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ZAVDeviceMonitor::OnReadable);
    return true;
}

void ZAVDeviceMonitor::Stop()
{
    // The notifier goes first, since it watches a descriptor that closes with the monitor.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
    if (m_udev)
        udev_unref(m_udev);
    m_udev = nullptr;
}

bool ZAVDeviceMonitor::IsRunning() const
{
    return m_monitor != nullptr;
}

void ZAVDeviceMonitor::OnReadable()
{
    // Drain every queued event; one notification is enough, the caller enumerates anew.
    bool any = false;
    // Null ends the loop. Three queued events thus give one signal, and a wakeup without a device
    // gives none.
    while (struct udev_device *dev = udev_monitor_receive_device(m_monitor)) {
        udev_device_unref(dev);
        any = true;
    }
    if (any)
        emit sigChanged();
}
