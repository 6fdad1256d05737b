#pragma once
#include "ZAVExport.h"
#include "ZAVUsbBackend.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

// Device file names of USB devices. The service's enumeration and the USB transport both name the
// devices of the same bus list through the one process-wide namer, which is how the name handed
// down by the service finds its device again.
class ZAV_EXPORT ZAVUsbDeviceNamer
{
public:
    // "USB_" and the 40 lower-case hex digits of the SHA-1 of the indented JSON text
    // {"bcdDevice", "pid", "vid"} of the device descriptor.
    static QString BaseName(uint16_t vid, uint16_t pid, uint16_t bcdDevice);
    // The JSON text that BaseName digests.
    static QByteArray DescriptorText(uint16_t vid, uint16_t pid, uint16_t bcdDevice);

    // Names every device of the list (same order). Identical devices share a base name: a device
    // keeps the name it had before (previous: port key -> name) while it stays attached, a lone
    // device gets the base name, and a further device with a base name already taken gets the base
    // name, "_" and its physical port path, which stays the same across a reboot of the device.
    static QStringList AssignNames(const std::vector<ZAVUsbBackend::Device> &devices,
                                   const QMap<QString, QString> &previous);
    // The key under which a device's name is remembered: its port path, or its bus location when
    // the port path is unknown.
    static QString PortKey(const ZAVUsbBackend::Device &device);

    static ZAVUsbDeviceNamer &Instance();
    // Names the devices of the current bus list and remembers the names for the next call.
    QStringList Names(const std::vector<ZAVUsbBackend::Device> &devices);

private:
    std::mutex m_lock;
    QMap<QString, QString> m_previous;
};
