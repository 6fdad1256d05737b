#pragma once
#include "DEV_DESC.h"
#include "ZAVUsbDeviceTree.h"
#include "ZAVUsbIdTable.h"

#include <QList>

#include <functional>

// The flight controller's storage when it shows up as a disk: mounted volumes of the USB devices
// that the disk id table lists, each reported under its mount point.
class ZAVFcDiskFinder
{
public:
    using VolumeLister = std::function<QList<ZAVUsbDeviceTree::Volume>()>;

    explicit ZAVFcDiskFinder(VolumeLister lister = &ZAVUsbDeviceTree::MountedVolumes);

    void SetTable(const ZAVUsbIdTable &table) { m_table = table; }

    QList<DEV_DESC> EnumVolumes();

private:
    VolumeLister m_lister;
    ZAVUsbIdTable m_table;
};
