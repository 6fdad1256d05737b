#pragma once
#include "ZAVExport.h"
#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal on the thread that created the watcher, so that a
// request to stop (the launcher ending old instances, Ctrl+C in a terminal) leaves the event loop
// and the program shuts down in order instead of dying mid-write. The signal handler only writes
// the signal number into a pipe; the notifier reads it on the event loop.
//
// One watcher per process; the previous actions come back when it is destroyed.
class ZAV_EXPORT ZAVSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit ZAVSignalWatcher(QObject *parent = nullptr);
    ~ZAVSignalWatcher() override;

    // False when the pipe or a handler could not be set up (the signals then keep their defaults).
    bool IsActive() const;

signals:
    void sigTerminate(int signalNumber);

private slots:
    void OnPipeReadable();

private:
    QSocketNotifier *m_notifier = nullptr;
    bool m_active = false;
};
