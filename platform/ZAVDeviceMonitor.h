#pragma once
#include "ZAVExport.h"
#include <QObject>

class QSocketNotifier;
struct udev;
struct udev_monitor;

// Device change notifications: the kernel's device events as the udev daemon publishes them,
// filtered on USB devices, terminals and block devices. The monitor lives on the thread that
// starts it and reports each event there; it says nothing about what changed, the caller
// enumerates again.
//
// Without a running udev daemon (containers, build machines) no event would ever arrive, so Start
// refuses and the caller polls instead.
class ZAV_EXPORT ZAVDeviceMonitor : public QObject
{
    Q_OBJECT
public:
    explicit ZAVDeviceMonitor(QObject *parent = nullptr);
    ~ZAVDeviceMonitor() override;

    // False when no udev daemon runs or the monitor cannot be set up.
    bool Start();
    void Stop();
    bool IsRunning() const;

    // True when a udev daemon runs on this machine (its control socket exists).
    static bool UdevDaemonRunning();

signals:
    void sigChanged();

private slots:
    void OnReadable();

private:
    struct udev *m_udev = nullptr;
    struct udev_monitor *m_monitor = nullptr;
    QSocketNotifier *m_notifier = nullptr;
};
