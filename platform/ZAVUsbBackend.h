#pragma once
#include "ZAVExport.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The few calls of the libusb 0.1 API that the USB transport makes, behind an interface so that
// tests can replace the bus with a scripted one. Handles and devices are opaque to the transport.
class ZAV_EXPORT ZAVUsbBackend
{
public:
    // The time-out result of a bulk transfer under libusb-compat (-ETIMEDOUT).
    static constexpr int kTimeout = -110;

    struct Device
    {
        const void *token = nullptr;  // the backend's own reference to the device
        uint16_t vid = 0;
        uint16_t pid = 0;
        uint16_t bcdDevice = 0;
        // Interface number of the first alternate setting of the first interface of the first
        // configuration; -1 when the device has no configuration.
        int firstInterface = -1;
        // Physical port path ("1-1.4"); stays the same while the device sits in the same socket.
        QString portPath;
        // Bus and device number, for log lines only.
        QString location;
    };
    using Handle = void *;

    virtual ~ZAVUsbBackend() = default;

    // The devices of the process-wide bus list, in list order (the enumeration of the service
    // builds that list; the transport never rescans the buses itself).
    virtual std::vector<Device> Devices() = 0;
    virtual Handle Open(const Device &device) = 0;
    // The active configuration value, or a negative error code.
    virtual int ActiveConfiguration(Handle handle) = 0;
    virtual int SetConfiguration(Handle handle, int configuration) = 0;
    virtual int ClaimInterface(Handle handle, int interface) = 0;
    virtual int ReleaseInterface(Handle handle, int interface) = 0;
    virtual int Close(Handle handle) = 0;
    // Bytes moved, or a negative error code (kTimeout when nothing moved in time).
    virtual int BulkRead(Handle handle, int endpoint, char *data, int size, int timeoutMs) = 0;
    virtual int BulkWrite(Handle handle, int endpoint, const char *data, int size, int timeoutMs) = 0;
    virtual QString LastError() = 0;

    // The backend over the system's libusb.
    static std::shared_ptr<ZAVUsbBackend> System();
    // Held while libusb's process-wide bus list is refreshed, walked or a device of it opened.
    static std::mutex &BusMutex();
};
