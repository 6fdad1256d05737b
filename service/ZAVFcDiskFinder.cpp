/*
 * Turns the mounted volumes given by the lister into device descriptions, keeping those whose
 * vendor and product ids are in the table; an empty table yields none.
 */
#include "ZAVFcDiskFinder.h"

#include <QSet>

ZAVFcDiskFinder::ZAVFcDiskFinder(VolumeLister lister) : m_lister(std::move(lister))
{
}

QList<DEV_DESC> ZAVFcDiskFinder::EnumVolumes()
{
    QList<DEV_DESC> out;
    if (!m_lister || m_table.IsEmpty())
        return out;
    QSet<QString> seen;
    for (const ZAVUsbDeviceTree::Volume &volume : m_lister()) {
        // A mount point listed twice is reported once, with the first entry's node.
        if (!m_table.Contains(volume.usb.vid, volume.usb.pid) || volume.mountPoint.isEmpty()
            || seen.contains(volume.mountPoint))
            continue;
        DEV_DESC desc;
        desc.file_name = volume.mountPoint;
        desc.port_id = volume.devNode;
        desc.hardware_id = ZAVUsbIdTable::IdText(volume.usb.vid, volume.usb.pid);
        seen.insert(desc.file_name);
        out << desc;
    }
    return out;
}
