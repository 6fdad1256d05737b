#pragma once
#include "DEV_DESC.h"
#include "ZAVUsbDeviceTree.h"
#include "ZAVUsbIdTable.h"

#include <QList>
#include <QStringList>

#include <functional>

// The serial half of the device finder: terminals of USB devices that the serial id table lists,
// and the extra paths of the settings (a terminal link that a test or a bench set-up presents as
// a plugged device), each reported while its path exists.
class ZAVSerialDevFinder
{
public:
    using PortLister = std::function<QList<ZAVUsbDeviceTree::SerialPort>()>;

    explicit ZAVSerialDevFinder(PortLister lister = &ZAVUsbDeviceTree::SerialPorts);

    // usbTable: the devices that the USB finder reports over their bulk interface; their
    // terminals are left alone, so no device is identified twice.
    void SetTables(const ZAVUsbIdTable &serialTable, const ZAVUsbIdTable &usbTable);
    void SetExtraPaths(const QStringList &paths) { m_extraPaths = paths; }

    QList<DEV_DESC> EnumSerialPortList();

private:
    PortLister m_lister;
    ZAVUsbIdTable m_serialTable;
    ZAVUsbIdTable m_usbTable;
    QStringList m_extraPaths;
};
