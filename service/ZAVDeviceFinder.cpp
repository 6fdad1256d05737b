/*
 * Turns repeated enumerations into arrival and removal signals by comparing each list with the
 * previous one of its kind. The first Start compares against empty snapshots, so devices already
 * attached are reported as arrivals. Device events reach EnumerateAll through the settle timer,
 * while the poll timer takes a narrower look through OnPollTimer. The snapshots survive Stop, so a
 * later Start reports only what changed in between.
 */
#include "ZAVDeviceFinder.h"

#include "ZAVDeviceMonitor.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"

ZAVDeviceFinder::ZAVDeviceFinder(ZAVUsbDevFinder usb, ZAVSerialDevFinder serial, ZAVFcDiskFinder disk,
                                 const tagFINDER_TIMING &timing, bool haveExtraPaths)
    : m_usb(std::move(usb)), m_serial(std::move(serial)), m_disk(std::move(disk)), m_timing(timing),
      m_haveExtraPaths(haveExtraPaths)
{
}

ZAVDeviceFinder::~ZAVDeviceFinder() = default;

void ZAVDeviceFinder::Start()
{
    // m_poll doubles as the mark of a running finder: a second Start does nothing until Stop
    // resets it.
    if (m_poll)
        return;
    m_poll = std::make_unique<ZAVTimer>(this);
    m_settle = std::make_unique<ZAVTimer>(this);

    if (m_timing.useDeviceEvents) {
        m_monitor = new ZAVDeviceMonitor(this);
        if (m_monitor->Start()) {
            connect(m_monitor, &ZAVDeviceMonitor::sigChanged, this, &ZAVDeviceFinder::OnDeviceEvent);
        } else {
            delete m_monitor;
            // From here on a null m_monitor means polling; OnPollTimer decides by it as well.
            m_monitor = nullptr;
        }
    }
    const bool events = m_monitor != nullptr;
    ZAV_LOG(Info) << (events ? QStringLiteral("following device events")
                             : QStringLiteral("no device events on this machine, polling every %1 ms")
                                   .arg(m_timing.pollIntervalMs));
    // Without events everything is polled; with them only the extra paths need looking at, since
    // a terminal link appearing in a folder raises no device event.
    if (!events || m_haveExtraPaths)
        m_poll->StartRepeating(m_timing.pollIntervalMs, [this]() { OnPollTimer(); });
    // Emitted before the first enumeration, so the mode is announced ahead of any arrival.
    emit sigStarted(events);
    EnumerateAll();
}

void ZAVDeviceFinder::Stop()
{
    // The monitor goes before the timers, because OnDeviceEvent uses m_settle without checking it.
    delete m_monitor;
    m_monitor = nullptr;
    m_poll.reset();
    m_settle.reset();
}

// With a settle time of 300 ms, events at 0, 100 and 250 ms lead to one enumeration at about 550
// ms.
void ZAVDeviceFinder::OnDeviceEvent()
{
    // Each event of the burst puts the enumeration off again.
    m_settle->Start(m_timing.settleMs, [this]() { EnumerateAll(); });
}

// While events are followed this looks at the serial ports only; USB devices and disks are left to
// the events.
void ZAVDeviceFinder::OnPollTimer()
{
    // Polled, the USB library is asked again only when the buses changed: every enumeration
    // rebuilds its lists and, at the debug level it is set to, writes to standard error.
    EnumerateDevices(!m_monitor && m_usb.MayHaveChanged());
    if (!m_monitor)
        Report(m_diskLast, ToSnapshot(m_disk.EnumVolumes()), true);
}

void ZAVDeviceFinder::EnumerateAll()
{
    EnumerateDevices(true);
    Report(m_diskLast, ToSnapshot(m_disk.EnumVolumes()), true);
}

void ZAVDeviceFinder::EnumerateDevices(bool usbToo)
{
    // A skipped USB enumeration leaves m_usbLast untouched, so the devices in it are not taken for
    // removed.
    if (usbToo)
        Report(m_usbLast, ToSnapshot(m_usb.EnumUsbDeviceList()), false);
    Report(m_serialLast, ToSnapshot(m_serial.EnumSerialPortList()), false);
}

ZAVDeviceFinder::Snapshot ZAVDeviceFinder::ToSnapshot(const QList<DEV_DESC> &list)
{
    // Keyed by file name: if a name occurs twice in the list, the later descriptor replaces the
    // earlier.
    Snapshot out;
    for (const DEV_DESC &desc : list)
        out.insert(desc.file_name, desc);
    return out;
}

void ZAVDeviceFinder::Report(Snapshot &last, const Snapshot &now, bool disks)
{
    // If a file moves from port "1-1.4" to "1-1.2", its old descriptor goes into the first list
    // and its new one into the second. A change in hardware_id or identifier alone is not
    // reported.
    QList<DEV_DESC> gone, come;
    for (auto it = last.constBegin(); it != last.constEnd(); ++it) {
        const auto still = now.constFind(it.key());
        if (still == now.constEnd() || still->port_id != it->port_id)
            gone << it.value();
    }
    for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
        const auto before = last.constFind(it.key());
        if (before == last.constEnd() || before->port_id != it->port_id)
            come << it.value();
    }
    // Both lists hold copies, so the old descriptors are still at hand for the removal signals
    // after this.
    last = now;
    for (const DEV_DESC &desc : gone) {
        ZAV_LOG(Info) << QStringLiteral("%1 gone: %2 (%3)").arg(disks ? "disk" : "device", desc.file_name, desc.port_id);
        if (disks)
            emit sigDiskRemoval(desc);
        else
            emit sigDeviceRemoval(desc);
    }
    for (const DEV_DESC &desc : come) {
        ZAV_LOG(Info) << QStringLiteral("%1 found: %2 (%3, %4, %5)")
                             .arg(disks ? "disk" : "device", desc.file_name, desc.port_id, desc.hardware_id, desc.identifier);
        if (disks)
            emit sigDiskArrival(desc);
        else
            emit sigDeviceArrival(desc);
    }
}
