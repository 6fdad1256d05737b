#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

// Terminals and storage volumes that belong to USB devices, as the kernel lists them. The udev
// library reads the kernel's device tree directly, so this works with or without a udev daemon.
class ZAV_EXPORT ZAVUsbDeviceTree
{
public:
    struct UsbParent
    {
        uint16_t vid = 0;
        uint16_t pid = 0;
        QString portPath; // "1-1.4"
    };
    struct SerialPort
    {
        QString devNode; // "/dev/ttyACM0"
        UsbParent usb;
    };
    struct Volume
    {
        QString devNode;    // "/dev/sdb1"
        QString mountPoint; // where it is mounted
        UsbParent usb;
    };

    static QList<SerialPort> SerialPorts();
    // Partitions (and whole disks) of USB devices that are mounted; unmounted ones are left out.
    static QList<Volume> MountedVolumes();

    // "major:minor" -> mount point, from the text of /proc/self/mountinfo; the first mount of a
    // device wins, escapes ("\040" for a blank) are undone.
    static QMap<QString, QString> ParseMountInfo(const QByteArray &text);
    // The same from a table file (the process's own by default); empty when it cannot be read.
    static QMap<QString, QString> ReadMountInfo(const QString &path = QStringLiteral("/proc/self/mountinfo"));
};
