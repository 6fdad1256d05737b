#pragma once
#include "DEV_DESC.h"
#include "ZAVUsbBackend.h"
#include "ZAVUsbIdTable.h"

#include <QList>

#include <functional>
#include <memory>

// The USB half of the device finder: refreshes the USB library's bus and device lists, names every
// device by the rule the USB transport uses, and reports the devices that the id table lists.
class ZAVUsbDevFinder
{
public:
    // Rebuilds the USB library's process-wide lists before they are read.
    using BusRefresh = std::function<void()>;
    // Speed in Mbit/s of the device at a port path; 0 when unknown.
    using SpeedOf = std::function<int(const QString &portPath)>;

    ZAVUsbDevFinder(std::shared_ptr<ZAVUsbBackend> backend, BusRefresh refresh, SpeedOf speed);
    // Over the system's USB library (at that debug level) and the kernel's device tree.
    static ZAVUsbDevFinder System(int usbDebugLevel = 0);

    void SetTable(const ZAVUsbIdTable &table) { m_table = table; }
    // A summary of the buses that changes whenever a device comes or goes.
    void SetFingerprint(std::function<QByteArray()> fingerprint) { m_fingerprint = std::move(fingerprint); }

    // False only when the buses are known to be as they were at the last enumeration; a poller
    // then leaves the USB library alone.
    bool MayHaveChanged() const;

    // Every device of the bus that the table lists, in bus order.
    QList<DEV_DESC> EnumUsbDeviceList();

private:
    std::shared_ptr<ZAVUsbBackend> m_backend;
    BusRefresh m_refresh;
    SpeedOf m_speed;
    ZAVUsbIdTable m_table;
    std::function<QByteArray()> m_fingerprint;
    QByteArray m_lastFingerprint;
    bool m_enumerated = false;
};
