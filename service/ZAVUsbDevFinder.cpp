#include "ZAVUsbDevFinder.h"

#include "ZAVUsbBusScan.h"
#include "ZAVUsbDeviceNamer.h"
#include "ZAVLogger.h"

#include <memory>

ZAVUsbDevFinder::ZAVUsbDevFinder(std::shared_ptr<ZAVUsbBackend> backend, BusRefresh refresh, SpeedOf speed)
    : m_backend(std::move(backend)), m_refresh(std::move(refresh)), m_speed(std::move(speed))
{
}

ZAVUsbDevFinder ZAVUsbDevFinder::System(int usbDebugLevel)
{
    // Whether there are buses is logged when it changes, not at every enumeration.
    auto hadBus = std::make_shared<int>(-1);
    auto refresh = [usbDebugLevel, hadBus]() {
        const bool scanned = ZAVUsbBusScan::Refresh(usbDebugLevel);
        if (int(scanned) == *hadBus)
            return;
        *hadBus = int(scanned);
        if (scanned)
            ZAV_LOG_AS("ZAVUsbDevFinder", Info) << QStringLiteral("scanning the USB buses at %1").arg(ZAVUsbBusScan::BusFolder());
        else
            ZAV_LOG_AS("ZAVUsbDevFinder", Info) << QStringLiteral("no USB bus to scan");
    };
    ZAVUsbDevFinder finder(ZAVUsbBackend::System(), refresh, &ZAVUsbBusScan::SpeedMbps);
    finder.SetFingerprint(&ZAVUsbBusScan::Fingerprint);
    return finder;
}

bool ZAVUsbDevFinder::MayHaveChanged() const
{
    return !m_enumerated || !m_fingerprint || m_fingerprint() != m_lastFingerprint;
}

QList<DEV_DESC> ZAVUsbDevFinder::EnumUsbDeviceList()
{
    // The transport searches the same lists and never rescans them itself: they must be fresh
    // before any device that is reported here can be opened.
    if (m_fingerprint)
        m_lastFingerprint = m_fingerprint();
    m_enumerated = true;
    if (m_refresh)
        m_refresh();
    QList<DEV_DESC> out;
    if (!m_backend)
        return out;
    const std::vector<ZAVUsbBackend::Device> devices = m_backend->Devices();
    // The whole list is named, as the transport names it, so twins get the same names on both sides.
    const QStringList names = ZAVUsbDeviceNamer::Instance().Names(devices);
    for (size_t i = 0; i < devices.size(); ++i) {
        const ZAVUsbBackend::Device &d = devices[i];
        const QString kind = m_table.KindOf(d.vid, d.pid);
        if (kind.isEmpty())
            continue;
        DEV_DESC desc;
        desc.file_name = names.value(static_cast<int>(i));
        desc.identifier = kind;
        desc.port_id = d.portPath.isEmpty() ? d.location : d.portPath;
        desc.hardware_id = ZAVUsbIdTable::IdText(d.vid, d.pid);
        desc.flags[1] = m_speed && ZAVUsbBusScan::IsSuperSpeed(m_speed(d.portPath)) ? 1 : 0;
        out << desc;
    }
    return out;
}
