#pragma once
#include "DEV_DESC.h"
#include "SingletonEx.h"
#include "ZAVDeviceFinder.h"

#include <QObject>
#include <QStringList>

class QThread;

// Owns the device finder and its thread for the life of the process and hands the finder's
// reports to the main thread: every signal of this object is emitted on the thread that made it.
class ZAVDeviceFinderMgr : public QObject, public SingletonEx<ZAVDeviceFinderMgr>
{
    Q_OBJECT
public:
    // The finder's settings (settings store, application "Discovery").
    struct tagFINDER_OPTIONS
    {
        QString usbDevices;      // id table of the USB devices spoken to over their bulk interface
        QString serialDevices;   // id table of the USB devices spoken to over their terminals
        QString fcDiskDevices;   // id table of the USB devices whose volumes are flight-controller disks
        QStringList extraSerialPorts; // terminal paths followed as plugged devices while they exist
        // Debug level of the USB library, whose chatter goes to standard error: 0 is silent, 4
        // tells everything it does.
        int usbDebugLevel = 0;
        ZAVDeviceFinder::tagFINDER_TIMING timing;
    };
    static tagFINDER_OPTIONS ReadOptions();

    // How long Stop waits for the finder thread to end.
    static constexpr int kStopTimeoutMs = 3000;

    explicit ZAVDeviceFinderMgr(QObject *parent = nullptr);
    // Stops the finder and waits for its thread (see Stop).
    ~ZAVDeviceFinderMgr() override;

    // Starts the finder on its own thread over the system's USB library and device tree.
    void Start(const tagFINDER_OPTIONS &options);
    // The same with given finders (tests).
    void Start(ZAVUsbDevFinder usb, ZAVSerialDevFinder serial, ZAVFcDiskFinder disk,
               const ZAVDeviceFinder::tagFINDER_TIMING &timing, bool haveExtraPaths);
    // Stops the finder and waits for its thread to end, at most the stop time-out: a thread stuck
    // in an enumeration is left to end on its own (logged), and nothing it finds afterwards is
    // reported.
    void Stop();
    bool IsRunning() const { return m_thread != nullptr; }
    void SetStopTimeoutMs(int ms) { m_stopTimeoutMs = ms; }

signals:
    void sigStarted(bool deviceEvents);
    void sigDeviceArrival(const DEV_DESC &desc);
    void sigDeviceRemoval(const DEV_DESC &desc);
    void sigDiskArrival(const DEV_DESC &desc);
    void sigDiskRemoval(const DEV_DESC &desc);

private:
    QThread *m_thread = nullptr;
    ZAVDeviceFinder *m_finder = nullptr;
    int m_stopTimeoutMs = kStopTimeoutMs;
};
