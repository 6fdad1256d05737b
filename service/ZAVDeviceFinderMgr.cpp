/*
 * Runs a ZAVDeviceFinder on a thread of its own and passes its signals on. ReadOptions collects
 * the settings, the first Start turns them into tables and enumerators, and the second creates the
 * thread and the finder. Stop detaches from both, lets the finder delete itself on its thread and
 * waits a limited time for the end. A Start while running changes nothing; after Stop it builds a
 * new pair.
 */
#include "ZAVDeviceFinderMgr.h"

#include "ZAVAppModel.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"

#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

const char kSettings[] = "Discovery";

// Rejected entries are logged under the setting's name, and the parsed table is used all the same.
ZAVUsbIdTable Table(const QString &name, const QString &text)
{
    QStringList rejected;
    const ZAVUsbIdTable table = ZAVUsbIdTable::Parse(text, &rejected);
    for (const QString &entry : rejected)
        ZAV_LOG_AS("ZAVDeviceFinderMgr", Warning) << QStringLiteral("%1: entry \"%2\" ignored").arg(name, entry);
    return table;
}

} // namespace

ZAVDeviceFinderMgr::tagFINDER_OPTIONS ZAVDeviceFinderMgr::ReadOptions()
{
    ZAVAppModel &model = AppModel();
    const QString settings = QString::fromLatin1(kSettings);
    tagFINDER_OPTIONS options;
    options.usbDevices = model.getSetting(settings, QStringLiteral("usb_devices")).toString();
    options.serialDevices = model.getSetting(settings, QStringLiteral("serial_devices")).toString();
    options.fcDiskDevices = model.getSetting(settings, QStringLiteral("fc_disk_devices")).toString();
    for (const QString &path : model.getSetting(settings, QStringLiteral("extra_serial_ports")).toStringList()) {
        // Passed on as a C string, such a path would end at the NUL and could name a different
        // file. The entry is dropped and the loop goes on with the next one.
        if (HoldsNul(path)) {
            const QString text =
                QStringLiteral("extra_serial_ports: \"%1\" holds a NUL character and is not followed").arg(ShownPath(path));
            ZAV_LOG_AS("ZAVDeviceFinderMgr", Warning) << text;
            std::fprintf(stderr, "ZAVService: %s\n", text.toLocal8Bit().constData());
            continue;
        }
        if (!path.trimmed().isEmpty())
            options.extraSerialPorts << path.trimmed();
    }
    // A value that is not a number, zero or a negative number gives level 0; 3 stays 3.
    bool ok = false;
    const int level = model.getSetting(settings, QStringLiteral("usb_debug_level")).toInt(&ok);
    options.usbDebugLevel = ok && level > 0 ? level : 0;
    return options;
}

ZAVDeviceFinderMgr::ZAVDeviceFinderMgr(QObject *parent) : QObject(parent)
{
    // Queued connections copy their arguments through the meta-type system, so the type has to be
    // known before the finder's signals cross threads.
    qRegisterMetaType<DEV_DESC>("DEV_DESC");
}

ZAVDeviceFinderMgr::~ZAVDeviceFinderMgr()
{
    // Destruction can therefore block for up to m_stopTimeoutMs.
    Stop();
}

void ZAVDeviceFinderMgr::Start(const tagFINDER_OPTIONS &options)
{
    const ZAVUsbIdTable usbTable = Table(QStringLiteral("usb_devices"), options.usbDevices);
    ZAVUsbDevFinder usb = ZAVUsbDevFinder::System(options.usbDebugLevel);
    usb.SetTable(usbTable);
    ZAVSerialDevFinder serial;
    serial.SetTables(Table(QStringLiteral("serial_devices"), options.serialDevices), usbTable);
    serial.SetExtraPaths(options.extraSerialPorts);
    ZAVFcDiskFinder disk;
    disk.SetTable(Table(QStringLiteral("fc_disk_devices"), options.fcDiskDevices));
    for (const QString &path : options.extraSerialPorts)
        ZAV_LOG(Info) << QStringLiteral("following the extra serial port %1").arg(path);
    // The last argument keeps the poll timer running for the extra ports even when device events
    // are available.
    Start(std::move(usb), std::move(serial), std::move(disk), options.timing, !options.extraSerialPorts.isEmpty());
}

void ZAVDeviceFinderMgr::Start(ZAVUsbDevFinder usb, ZAVSerialDevFinder serial, ZAVFcDiskFinder disk,
                               const ZAVDeviceFinder::tagFINDER_TIMING &timing, bool haveExtraPaths)
{
    if (m_thread)
        return;
    // Created without a parent, so that a thread left behind by Stop is not destroyed with the
    // manager while it still runs.
    m_thread = new QThread();
    m_thread->setObjectName(QStringLiteral("ZAVDeviceFinder"));
    // It has no parent because Qt does not move an object with a parent to another thread.
    m_finder = new ZAVDeviceFinder(std::move(usb), std::move(serial), std::move(disk), timing, haveExtraPaths);
    m_finder->moveToThread(m_thread);
    // Signal to signal across threads: queued, so everything below reaches the main thread.
    connect(m_finder, &ZAVDeviceFinder::sigStarted, this, &ZAVDeviceFinderMgr::sigStarted);
    connect(m_finder, &ZAVDeviceFinder::sigDeviceArrival, this, &ZAVDeviceFinderMgr::sigDeviceArrival);
    connect(m_finder, &ZAVDeviceFinder::sigDeviceRemoval, this, &ZAVDeviceFinderMgr::sigDeviceRemoval);
    connect(m_finder, &ZAVDeviceFinder::sigDiskArrival, this, &ZAVDeviceFinderMgr::sigDiskArrival);
    connect(m_finder, &ZAVDeviceFinder::sigDiskRemoval, this, &ZAVDeviceFinderMgr::sigDiskRemoval);
    // The finder already belongs to the new thread, so its Start runs there. The signals are
    // connected before the thread starts, so the first reports are not missed.
    connect(m_thread, &QThread::started, m_finder, &ZAVDeviceFinder::Start);
    m_thread->start();
}

void ZAVDeviceFinderMgr::Stop()
{
    if (!m_thread)
        return;
    // The members are cleared at once, so a new Start is possible even if the old thread is stuck.
    // The queued call captures the finder and not the manager, which may be gone by the time it
    // runs.
    QThread *thread = m_thread;
    ZAVDeviceFinder *finder = m_finder;
    m_thread = nullptr;
    m_finder = nullptr;
    // Whatever the finder still reports is not wanted once it is stopped.
    disconnect(finder, nullptr, this, nullptr);
    // The finder and its timers go on their own thread, then the thread ends.
    QMetaObject::invokeMethod(finder, [finder]() {
        finder->Stop();
        delete finder;
        // Ends the event loop that QThread runs by default; without it the wait below would run to
        // its timeout.
        QThread::currentThread()->quit();
    }, Qt::QueuedConnection);
    // A negative timeout counts as 0, since cast to unsigned it would become an enormous wait.
    if (thread->wait(static_cast<unsigned long>(std::max(0, m_stopTimeoutMs)))) {
        delete thread;
        return;
    }
    // Stuck in an enumeration (a device or driver that does not answer): shutting down must not
    // wait for it. The thread ends on its own once the call returns.
    ZAV_LOG(Warning) << QStringLiteral("the finder thread did not end within %1 ms; left to end on its own").arg(m_stopTimeoutMs);
    // A QThread object must outlive its running thread, so its deletion is tied to the finished
    // signal.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}
