// The USB transport's backend over libusb-compat (the libusb 0.1 API of Debian's libusb-dev).
#include "ZAVUsbBackend.h"

#include <QDir>
#include <QFile>

#include <mutex>

#include <usb.h>

namespace {

// A file that cannot be opened gives a null string, on which toInt reports failure, so PortPath
// passes over that entry.
QString ReadSysfsLine(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readLine()).trimmed();
}

// The kernel names each USB device in sysfs after its physical port path ("1-1.4"); find the entry
// with the same bus and device number.
QString PortPath(int busNumber, int deviceNumber)
{
    const QString root = QStringLiteral("/sys/bus/usb/devices");
    const QStringList entries = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.contains(QLatin1Char(':')))
            continue; // an interface, not a device
        const QString dir = root + QLatin1Char('/') + entry;
        bool okBus = false, okDev = false;
        const int bus = ReadSysfsLine(dir + QStringLiteral("/busnum")).toInt(&okBus);
        const int dev = ReadSysfsLine(dir + QStringLiteral("/devnum")).toInt(&okDev);
        // Both flags count because a failed toInt returns 0, which would otherwise match a device
        // whose own number came out as 0.
        if (okBus && okDev && bus == busNumber && dev == deviceNumber)
            return entry;
    }
    // Not finding the entry is no error: Devices still lists the device, with an empty port path.
    return QString();
}

// Adapts the C API to the backend interface. A Handle is the usb_dev_handle pointer that Open
// returned, and a token is a pointer into libusb's own device list, which is why Open checks it
// again. The class has no fields; the state lies in libusb and in the shared bus mutex.
class LibUsbBackend : public ZAVUsbBackend
{
public:
    std::vector<Device> Devices() override
    {
        // Held for the whole walk, so a refresh under the same mutex cannot free a record in
        // mid-loop. The list is taken as the last refresh left it; nothing here rescans the buses.
        std::lock_guard<std::mutex> lock(ZAVUsbBackend::BusMutex());
        std::vector<Device> out;
        for (usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
            for (struct usb_device *dev = bus->devices; dev; dev = dev->next) {
                Device d;
                d.token = dev;
                d.vid = dev->descriptor.idVendor;
                d.pid = dev->descriptor.idProduct;
                d.bcdDevice = dev->descriptor.bcdDevice;
                // Each level is tested before it is followed, since a device whose descriptors
                // could not be read may have no configuration. firstInterface then keeps its
                // default.
                if (dev->config && dev->config[0].bNumInterfaces > 0 && dev->config[0].interface
                    && dev->config[0].interface[0].num_altsetting > 0
                    && dev->config[0].interface[0].altsetting)
                    d.firstInterface = dev->config[0].interface[0].altsetting[0].bInterfaceNumber;
                // Directory and file names are decimal with leading zeros: "001" and "010" become
                // 1 and 10, so location is "1-10". That is bus and device number, not the port
                // path, and it changes when the device is plugged in again.
                const int busNumber = QString::fromLatin1(bus->dirname).toInt();
                const int devNumber = QString::fromLatin1(dev->filename).toInt();
                d.portPath = PortPath(busNumber, devNumber);
                d.location = QStringLiteral("%1-%2").arg(busNumber).arg(devNumber);
                out.push_back(d);
            }
        }
        return out;
    }

    Handle Open(const Device &device) override
    {
        // The finder refreshes the bus list on its own thread, and libusb frees the records of
        // devices that went away: the token is trusted only while the same device (same bus and
        // device number, same ids) still stands in the current list, checked under the bus lock.
        std::lock_guard<std::mutex> lock(ZAVUsbBackend::BusMutex());
        for (usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
            for (struct usb_device *dev = bus->devices; dev; dev = dev->next) {
                // Only the pointer values are compared; the token itself is not dereferenced, as
                // its record may be gone.
                if (dev != device.token)
                    continue;
                const QString location = QStringLiteral("%1-%2")
                                             .arg(QString::fromLatin1(bus->dirname).toInt())
                                             .arg(QString::fromLatin1(dev->filename).toInt());
                // After a refresh a new record can lie at the address of a freed one, so an equal
                // pointer alone does not prove that it is the same device.
                if (location != device.location || dev->descriptor.idVendor != device.vid
                    || dev->descriptor.idProduct != device.pid)
                    return nullptr;
                // Opened while the lock is still held, so the record cannot be freed between the
                // check and its use.
                return usb_open(dev);
            }
        }
        return nullptr;
    }

    int ActiveConfiguration(Handle handle) override
    {
        char value = 0;
        const int r = usb_control_msg(static_cast<usb_dev_handle *>(handle),
                                      USB_ENDPOINT_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
                                      USB_REQ_GET_CONFIGURATION, 0, 0, &value, 1, 1000);
        if (r < 0)
            return r;
        // A transfer that succeeds without delivering the byte is reported as an error, so the
        // initial 0 is not taken for an answer; 0 is what an unconfigured device reports.
        if (r != 1)
            return -1;
        // Where char is signed, configuration 200 would come out as -56 and look like an error
        // code without this cast.
        return static_cast<unsigned char>(value);
    }

    int SetConfiguration(Handle handle, int configuration) override
    {
        return usb_set_configuration(static_cast<usb_dev_handle *>(handle), configuration);
    }

    // libusb wants the interface claimed on this handle before bulk transfers on its endpoints.
    int ClaimInterface(Handle handle, int interface) override
    {
        return usb_claim_interface(static_cast<usb_dev_handle *>(handle), interface);
    }

    int ReleaseInterface(Handle handle, int interface) override
    {
        return usb_release_interface(static_cast<usb_dev_handle *>(handle), interface);
    }

    int Close(Handle handle) override
    {
        return usb_close(static_cast<usb_dev_handle *>(handle));
    }

    // The result is the number of bytes transferred, which may be less than size, or a negative
    // error code.
    int BulkRead(Handle handle, int endpoint, char *data, int size, int timeoutMs) override
    {
        return usb_bulk_read(static_cast<usb_dev_handle *>(handle), endpoint, data, size, timeoutMs);
    }

    int BulkWrite(Handle handle, int endpoint, const char *data, int size, int timeoutMs) override
    {
        return usb_bulk_write(static_cast<usb_dev_handle *>(handle), endpoint, data, size, timeoutMs);
    }

    QString LastError() override
    {
        // The text belongs to libusb and describes its latest failure, so it is copied here and
        // should be fetched before another call replaces it.
        const char *text = usb_strerror();
        return text ? QString::fromLocal8Bit(text) : QString();
    }
};

} // namespace

std::mutex &ZAVUsbBackend::BusMutex()
{
    // One mutex for the process, because libusb's bus list is global too; initialisation of a
    // local static is thread-safe. It is not recursive: calling Devices or Open while holding it
    // would deadlock.
    static std::mutex lock;
    return lock;
}

std::shared_ptr<ZAVUsbBackend> ZAVUsbBackend::System()
{
    // Each call makes a new object, yet all of them work on the same bus list under the same
    // mutex.
    return std::make_shared<LibUsbBackend>();
}
