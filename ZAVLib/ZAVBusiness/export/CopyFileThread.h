#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class ZAVDiskFileGetter;

// Copies one file on its own thread for ZAVDiskFileGetter; every report is handed to the getter's
// thread, in order.
class ZAV_EXPORT CopyFileThread : public QThread
{
    Q_OBJECT
public:
    explicit CopyFileThread(ZAVDiskFileGetter *owner);
    ~CopyFileThread() override;

    void SetPaths(const QString &source, const QString &target);
    // The running copy stops at its next chunk and reports nothing more.
    void Cancel() { m_cancelled = true; }

protected:
    void run() override;

private:
    void Report(bool finished, qint64 value, const QJsonObject &error);

    ZAVDiskFileGetter *m_owner;
    QString m_source;
    QString m_target;
    std::atomic<bool> m_cancelled{false};
};
