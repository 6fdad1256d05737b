#include "ZAVUsbBusScan.h"
#include "ZAVUsbBackend.h"

#include <QDir>
#include <QFile>

#include <usb.h>

namespace {

// As the library judges a folder: one that lists at least one entry not starting with a dot.
bool HoldsBuses(const QString &folder)
{
    return !folder.isEmpty() && !QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
}

} // namespace

QString ZAVUsbBusScan::BusFolder()
{
    const QString chosen = qEnvironmentVariable("USB_DEVFS_PATH");
    if (!chosen.isEmpty())
        return HoldsBuses(chosen) ? chosen : QString();
    for (const QString &folder : {QStringLiteral("/dev/bus/usb"), QStringLiteral("/proc/bus/usb")}) {
        if (HoldsBuses(folder))
            return folder;
    }
    return QString();
}

bool ZAVUsbBusScan::Refresh(int debugLevel)
{
    if (BusFolder().isEmpty())
        return false;
    // Refreshing frees the records of devices that went away; nobody may walk the list meanwhile.
    std::lock_guard<std::mutex> lock(ZAVUsbBackend::BusMutex());
    usb_init();
    usb_set_debug(debugLevel);
    usb_find_busses();
    usb_find_devices();
    return true;
}

QByteArray ZAVUsbBusScan::Fingerprint()
{
    const QString root = QStringLiteral("/sys/bus/usb/devices");
    QByteArray out;
    for (const QString &entry : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (entry.contains(QLatin1Char(':')))
            continue; // an interface, not a device
        QFile devnum(root + QLatin1Char('/') + entry + QStringLiteral("/devnum"));
        // The device number changes when a device is plugged in again into the same port.
        const QByteArray number = devnum.open(QIODevice::ReadOnly) ? devnum.readLine(16).trimmed() : QByteArray();
        out += entry.toLatin1() + '=' + number + ';';
    }
    return out;
}

int ZAVUsbBusScan::SpeedMbps(const QString &portPath)
{
    // The port path is a sysfs name of the kernel's own; anything else never reaches the file system.
    for (const QChar c : portPath)
        if (!(c.isDigit() || c == QLatin1Char('-') || c == QLatin1Char('.')))
            return 0;
    if (portPath.isEmpty())
        return 0;
    QFile f(QStringLiteral("/sys/bus/usb/devices/%1/speed").arg(portPath));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // "1.5", "12", "480", "5000", "10000", "20000"
    return static_cast<int>(QString::fromLatin1(f.readLine(32)).trimmed().toDouble());
}
