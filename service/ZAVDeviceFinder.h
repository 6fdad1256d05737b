#pragma once
#include "DEV_DESC.h"
#include "ZAVFcDiskFinder.h"
#include "ZAVSerialDevFinder.h"
#include "ZAVUsbDevFinder.h"

#include <QList>
#include <QMap>
#include <QObject>

#include <memory>

class ZAVDeviceMonitor;
class ZAVTimer;

// The device finder proper. It lives on the finder thread: it waits for the kernel's device
// events (or polls where none come), enumerates USB devices, serial ports and flight-controller
// disks again, and reports what came and what went since the last enumeration. Its signals are
// emitted on the finder thread; the finder manager hands them to the main thread.
class ZAVDeviceFinder : public QObject
{
    Q_OBJECT
public:
    struct tagFINDER_TIMING
    {
        // Enumeration period when no device events can be had; also how often the extra serial
        // paths are looked at while events do come.
        int pollIntervalMs = 1000;
        // A plug-in brings a burst of events (device, interfaces, terminals, partitions):
        // enumerate once, after the burst.
        int settleMs = 300;
        // Device events are used when the machine has them.
        bool useDeviceEvents = true;
    };

    ZAVDeviceFinder(ZAVUsbDevFinder usb, ZAVSerialDevFinder serial, ZAVFcDiskFinder disk,
                    const tagFINDER_TIMING &timing, bool haveExtraPaths);
    ~ZAVDeviceFinder() override;

public slots:
    // Called on the finder thread: sets up events or polling and enumerates at once.
    void Start();
    void Stop();

signals:
    // true when device events are followed, false when the finder polls.
    void sigStarted(bool deviceEvents);
    void sigDeviceArrival(const DEV_DESC &desc);
    void sigDeviceRemoval(const DEV_DESC &desc);
    void sigDiskArrival(const DEV_DESC &desc);
    void sigDiskRemoval(const DEV_DESC &desc);

private slots:
    void OnDeviceEvent();
    void OnPollTimer();
    void EnumerateAll();

private:
    using Snapshot = QMap<QString, DEV_DESC>;
    static Snapshot ToSnapshot(const QList<DEV_DESC> &list);
    // Removals before arrivals. A file whose port changed between two enumerations (another
    // device behind the same name) counts as gone and come.
    void Report(Snapshot &last, const Snapshot &now, bool disks);
    void EnumerateDevices(bool usbToo);

    ZAVUsbDevFinder m_usb;
    ZAVSerialDevFinder m_serial;
    ZAVFcDiskFinder m_disk;
    tagFINDER_TIMING m_timing;
    bool m_haveExtraPaths;
    ZAVDeviceMonitor *m_monitor = nullptr;
    // On the process clock; made on the finder thread, so they fire there.
    std::unique_ptr<ZAVTimer> m_settle;
    std::unique_ptr<ZAVTimer> m_poll;
    Snapshot m_usbLast;
    Snapshot m_serialLast;
    Snapshot m_diskLast;
};
