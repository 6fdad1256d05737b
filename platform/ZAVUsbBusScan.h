#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QString>

// The process-wide bus and device lists of the USB library: the device discovery rebuilds them
// before it names the devices, and the USB transport searches them when it opens one.
class ZAV_EXPORT ZAVUsbBusScan
{
public:
    // The folder of bus files the USB library scans, in the library's own order: the folder named
    // by USB_DEVFS_PATH when that is set (then it alone, so that a test or a packager decides
    // where the buses are), else /dev/bus/usb, else /proc/bus/usb; the first that holds at least
    // one bus. Empty when there is none (a container, a build machine).
    static QString BusFolder();
    // Initialises the library at the debug level (0: silent; the library writes its chatter to
    // standard error) and refreshes its bus and device lists (usb_init, usb_set_debug,
    // usb_find_busses, usb_find_devices). Without a bus folder nothing is scanned, and the
    // library, which would complain on standard error, is not called: false then.
    static bool Refresh(int debugLevel);
    // A cheap summary of the devices on the buses (the kernel's device names and numbers): it
    // changes whenever a device comes or goes, so a poller can leave the USB library alone
    // in between. Empty on a machine without USB.
    static QByteArray Fingerprint();
    // Speed of the USB device at the port path ("1-1.4") in Mbit/s as the kernel reports it;
    // 0 when unknown.
    static int SpeedMbps(const QString &portPath);
    // USB 3.0 and later run at 5000 Mbit/s or more.
    static bool IsSuperSpeed(int mbps) { return mbps >= 5000; }
};
