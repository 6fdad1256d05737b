/*
 * Copies one regular file chunk by chunk on a worker thread. SetPaths must come before start(),
 * since run() reads both paths without a lock. After each chunk the running byte total goes
 * through Report to the owner's thread, and an uncancelled copy ends with one finished report or
 * one error carrying the value -1.
 */
#include "CopyFileThread.h"
#include "ZAVDiskFileGetter.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

namespace {
QJsonObject DiskError(int sub)
{
    return QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), sub}};
}
} // namespace

CopyFileThread::CopyFileThread(ZAVDiskFileGetter *owner) : QThread(nullptr), m_owner(owner) {}

CopyFileThread::~CopyFileThread()
{
    m_cancelled = true;
    // The members must outlive run(), so the thread is joined here.
    wait();
}

void CopyFileThread::SetPaths(const QString &source, const QString &target)
{
    m_source = source;
    m_target = target;
    m_cancelled = false;
}

void CopyFileThread::Report(bool finished, qint64 value, const QJsonObject &error)
{
    // Errors met after a cancel are dropped here too.
    if (m_cancelled)
        return;
    ZAVDiskFileGetter *owner = m_owner;
    QMetaObject::invokeMethod(owner, [owner, finished, value, error] { owner->Deliver(finished, value, error); },
                              Qt::QueuedConnection);
}

void CopyFileThread::run()
{
    const QFileInfo info(m_source);
    QFile source(m_source);
    if (info.isSymLink() || !info.isFile() || !source.open(QIODevice::ReadOnly)) {
        Report(false, -1, DiskError(2));
        return;
    }
    QFile target(m_target);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Report(false, -1, DiskError(3));
        return;
    }
    char chunk[ZAVDiskFileGetter::kChunk];
    qint64 copied = 0;
    while (!m_cancelled) {
        const qint64 got = source.read(chunk, sizeof chunk);
        if (got < 0) {
            Report(false, -1, DiskError(3));
            return;
        }
        if (got == 0)
            break;
        if (target.write(chunk, got) != got) {
            Report(false, -1, DiskError(3));
            return;
        }
        copied += got;
        Report(false, copied, QJsonObject());
    }
    if (m_cancelled)
        return;
    // Buffered bytes can still fail to reach the disk, so success is reported only after the
    // flush.
    if (!target.flush()) {
        Report(false, -1, DiskError(3));
        return;
    }
    Report(true, -1, QJsonObject());
}
