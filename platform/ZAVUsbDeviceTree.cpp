/*
 * Lists the terminals and mounted volumes that hang below a USB device. Both listings walk one
 * udev subsystem through ForEachDevice, and UsbParentOf drops devices without a USB ancestor and
 * fills in the identity of the others. Volumes are joined to the mount table by "major:minor", so
 * that table is read first, and an empty one ends the listing before udev is opened. Nothing is
 * cached: each listing uses a udev context of its own, so two calls can see different devices.
 */
#include "ZAVUsbDeviceTree.h"

#include <QFile>

#include <libudev.h>
#include <sys/sysmacros.h>

#include <functional>

namespace {

// Sysfs gives these attributes as hex text without a prefix and with a line end: "1a2b\n" becomes
// 0x1a2b. A missing attribute, text that is not hex and a value above 16 bits all give 0, so 0
// means unknown.
uint16_t HexAttr(struct udev_device *dev, const char *name)
{
    const char *text = udev_device_get_sysattr_value(dev, name);
    if (!text)
        return 0;
    bool ok = false;
    const uint value = QByteArray(text).trimmed().toUInt(&ok, 16);
    return ok && value <= 0xffff ? static_cast<uint16_t>(value) : 0;
}

bool UsbParentOf(struct udev_device *dev, ZAVUsbDeviceTree::UsbParent &out)
{
    // The search climbs past the USB interface to the whole device, because idVendor and idProduct
    // are attributes of the device. The parent belongs to dev: it must not be unreferenced here
    // and is valid only as long as dev is.
    struct udev_device *parent = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    if (!parent)
        return false;
    out.vid = HexAttr(parent, "idVendor");
    out.pid = HexAttr(parent, "idProduct");
    const char *sysname = udev_device_get_sysname(parent);
    out.portPath = sysname ? QString::fromLatin1(sysname) : QString();
    return true;
}

// Calls visit for every device of the subsystem; the device is released after the call.
void ForEachDevice(const char *subsystem, const std::function<void(struct udev_device *)> &visit)
{
    struct udev *udev = udev_new();
    if (!udev)
        return;
    struct udev_enumerate *en = udev_enumerate_new(udev);
    // Each step runs only if the one before it succeeded; a failure skips the loop but still
    // reaches the releases below, so visit is then not called at all.
    if (en && udev_enumerate_add_match_subsystem(en, subsystem) >= 0 && udev_enumerate_scan_devices(en) >= 0) {
        struct udev_list_entry *entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
            struct udev_device *dev = udev_device_new_from_syspath(udev, udev_list_entry_get_name(entry));
            // A device can be unplugged between the scan and this call. It is skipped and the walk
            // goes on with the others.
            if (!dev)
                continue;
            visit(dev);
            udev_device_unref(dev);
        }
    }
    if (en)
        udev_enumerate_unref(en);
    udev_unref(udev);
}

// Undoes the octal escapes of the mount table: "\040" is 32 in base 8, a blank. A backslash
// without three octal digits after it is kept as it stands. The work is done on bytes and decoded
// as UTF-8 only at the end, so a multi-byte character is not split.
QString Unescape(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray oct = field.mid(i + 1, 3);
            bool ok = oct.size() == 3;
            for (char c : oct)
                ok = ok && c >= '0' && c <= '7';
            if (ok) {
                out.append(static_cast<char>(oct.toInt(nullptr, 8)));
                // Skips the three digits; the loop's own step then passes the last of the four
                // bytes.
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

} // namespace

QList<ZAVUsbDeviceTree::SerialPort> ZAVUsbDeviceTree::SerialPorts()
{
    QList<SerialPort> out;
    ForEachDevice("tty", [&](struct udev_device *dev) {
        SerialPort port;
        const char *node = udev_device_get_devnode(dev);
        // Terminals without a USB ancestor, such as the virtual consoles, drop out here.
        if (!node || !UsbParentOf(dev, port.usb))
            return;
        port.devNode = QString::fromLocal8Bit(node);
        out << port;
    });
    return out;
}

QList<ZAVUsbDeviceTree::Volume> ZAVUsbDeviceTree::MountedVolumes()
{
    const QMap<QString, QString> mounts = ReadMountInfo();
    if (mounts.isEmpty())
        return {};
    QList<Volume> out;
    ForEachDevice("block", [&](struct udev_device *dev) {
        Volume volume;
        const char *node = udev_device_get_devnode(dev);
        if (!node || !UsbParentOf(dev, volume.usb))
            return;
        const dev_t num = udev_device_get_devnum(dev);
        // The key must be spelled as the mount table spells it, in decimal: device number 8, 17
        // looks up "8:17". A partition that is not mounted has no such key and is left out.
        const auto it = mounts.constFind(QStringLiteral("%1:%2").arg(major(num)).arg(minor(num)));
        if (it == mounts.constEnd())
            return;
        volume.devNode = QString::fromLocal8Bit(node);
        volume.mountPoint = it.value();
        out << volume;
    });
    return out;
}

QMap<QString, QString> ZAVUsbDeviceTree::ReadMountInfo(const QString &path)
{
    QFile file(path);
    // A table that cannot be opened looks the same to the caller as one without mounts, so
    // MountedVolumes then returns an empty list.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return ParseMountInfo(file.readAll());
}

QMap<QString, QString> ZAVUsbDeviceTree::ParseMountInfo(const QByteArray &text)
{
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the third field is the
    // device number, the fifth the mount point.
    QMap<QString, QString> out;
    for (const QByteArray &line : text.split('\n')) {
        // Splitting at single blanks is enough because blanks inside a path are escaped in the
        // table, so they cannot shift the field positions. The empty piece after the last line end
        // has one field and is skipped below.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || !fields[2].contains(':'))
            continue;
        const QString key = QString::fromLatin1(fields[2]);
        if (!out.contains(key))
            out.insert(key, Unescape(fields[4]));
    }
    return out;
}
