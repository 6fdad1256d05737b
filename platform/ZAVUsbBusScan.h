#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QString>

// The process-wide bus and device lists of the USB library: the device discovery rebuilds them
// before it names the devices, and the USB transport searches them when it opens one.
class ZAV_EXPORT ZAVUsbBusScan
{
public:
    // Initialises the library and refreshes its bus and device lists (usb_init, usb_set_debug
    // with 4, usb_find_busses, usb_find_devices).
    static void Refresh();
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
