/*
 * Builds one device list from two sources: the USB terminals that the lister returns, filtered by
 * the id tables, then the extra paths. A terminal is reported once, under its first source. While
 * the serial table is empty, the lister isn't called and only extra paths can appear.
 */
#include "ZAVSerialDevFinder.h"

#include "ZAVSerialPort.h"

#include <QFileInfo>
#include <QSet>

ZAVSerialDevFinder::ZAVSerialDevFinder(PortLister lister) : m_lister(std::move(lister))
{
}

void ZAVSerialDevFinder::SetTables(const ZAVUsbIdTable &serialTable, const ZAVUsbIdTable &usbTable)
{
    m_serialTable = serialTable;
    m_usbTable = usbTable;
}

QList<DEV_DESC> ZAVSerialDevFinder::EnumSerialPortList()
{
    QList<DEV_DESC> out;
    QSet<QString> seen;
    if (m_lister && !m_serialTable.IsEmpty()) {
        for (const ZAVUsbDeviceTree::SerialPort &port : m_lister()) {
            const QString kind = m_serialTable.KindOf(port.usb.vid, port.usb.pid);
            // A device in both tables is skipped here, since the USB table takes precedence.
            if (kind.isEmpty() || m_usbTable.Contains(port.usb.vid, port.usb.pid) || seen.contains(port.devNode))
                continue;
            DEV_DESC desc;
            desc.file_name = port.devNode;
            desc.identifier = kind;
            desc.port_id = port.devNode;
            desc.hardware_id = ZAVUsbIdTable::IdText(port.usb.vid, port.usb.pid);
            seen.insert(desc.file_name);
            out << desc;
        }
    }
    for (const QString &path : m_extraPaths) {
        // The link is what the settings name and what stays the same across a re-plug; the
        // terminal behind it is what the link opens.
        const QString target = QFileInfo(path).canonicalFilePath();
        // A missing path or dangling link resolves to an empty target, so it drops out until it
        // exists again. Comparing the resolved target also catches a link to a terminal already
        // listed above.
        if (target.isEmpty() || !ZAVSerialPort::IsTerminalName(target) || seen.contains(target))
            continue;
        DEV_DESC desc;
        desc.file_name = target;
        desc.identifier = QStringLiteral("second");
        desc.port_id = path;
        seen.insert(target);
        out << desc;
    }
    return out;
}
