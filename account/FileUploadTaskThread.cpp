#include "FileUploadTaskThread.h"

#include "ZAVLogger.h"
#include "ZAVObjectStorageClient.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

// The one stop job; every queue refers to it, none owns a copy. It is never destroyed: the
// process-wide manager stops its uploads while the process's statics are going.
const std::shared_ptr<FileUploadJob> &StopJob()
{
    static const auto *job = new std::shared_ptr<FileUploadJob>([] {
        auto stop = std::make_shared<FileUploadJob>();
        stop->stop_marker = true;
        return stop;
    }());
    return *job;
}

} // namespace

FileUploadTaskThread::FileUploadTaskThread()
{
    qDebug() << "main thread id:" << QThread::currentThreadId();
}

FileUploadTaskThread::~FileUploadTaskThread()
{
    // The flag goes first: the worker holds the mutex for a whole upload, and only the flag
    // makes it let go at the next part boundary.
    m_running = false;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto &job : m_jobs)
            if (!job->stop_marker)
                qDebug() << "task caseid:" << "to do";
        m_jobs.clear();
        m_jobs.append(StopJob());
        m_condition.wakeOne();
    }
    quit();
    wait();
}

void FileUploadTaskThread::PushJob(const FileUploadJob &job)
{
    QMutexLocker lock(&m_mutex);
    m_jobs.append(std::make_shared<FileUploadJob>(job));
    m_condition.wakeOne();
}

void FileUploadTaskThread::StartWork()
{
    {
        // A stop that found the worker busy left its marker behind; it belongs to that stop,
        // not to the work queued now.
        QMutexLocker lock(&m_mutex);
        m_jobs.removeAll(StopJob());
    }
    m_running = true;
    start(QThread::InheritPriority);
}

void FileUploadTaskThread::StopWork()
{
    // The worker holds the mutex only to take a job, and gives the request in flight up as soon
    // as it sees the flag: nothing here waits for it.
    m_running = false;
    QMutexLocker lock(&m_mutex);
    m_jobs.append(StopJob());
    m_condition.wakeOne();
}

void FileUploadTaskThread::run()
{
    qDebug() << "task thread id:" << QThread::currentThreadId();
    while (m_running) {
        std::shared_ptr<FileUploadJob> job;
        {
            QMutexLocker lock(&m_mutex);
            while (m_jobs.isEmpty())
                m_condition.wait(&m_mutex);
            job = m_jobs.takeFirst();
        }
        if (job->stop_marker)
            break;
        StartUploadFile(*job);
    }
    qDebug() << "Thread Run End!";
}

void FileUploadTaskThread::EndStopped(int progress)
{
    emit sigUploadStateProgress(UploadInterrupted, QStringLiteral("uploadPart not finish,be interrupted"), progress);
}

void FileUploadTaskThread::StartUploadFile(const FileUploadJob &job)
{
    const GetMultiTokenRspData &cred = job.credentials;
    const QString key = cred.file_store_dir + QFileInfo(job.file_path).fileName();
    ZAVObjectStorageClient client({cred.host, cred.bucket, cred.access_id, cred.access_secret, cred.security_token});
    client.SetStopCheck([this] { return !m_running.load(); });

    // The size is taken once, before anything is sent: a file that cannot be read fails here
    // rather than as a bogus part.
    QFile probe(job.file_path);
    if (!QFileInfo(job.file_path).isFile() || !probe.open(QIODevice::ReadOnly)) {
        emit sigUploadStateProgress(UploadFailed, QStringLiteral("open upload file fail!"), kHandOverProgress);
        return;
    }
    const int64_t size = probe.size();
    probe.close();

    QString uploadId;
    ZAVStorageError error;
    if (!client.InitiateMultipartUpload(key, uploadId, error)) {
        if (!m_running)
            return EndStopped(kHandOverProgress);
        emit sigUploadStateProgress(UploadFailed,
                                    QStringLiteral("InitiateMultipartUpload fail,code:%1, message:%2, requestId:%3")
                                        .arg(error.code, error.message, error.requestId),
                                    kHandOverProgress);
        return;
    }

    const int64_t count = size / kPartSize + (size % kPartSize ? 1 : 0);
    emit sigUploadStateProgress(Uploading, QStringLiteral("start to upload part"), 10);
    int lastProgress = 0;
    QList<QPair<int, QString>> parts;
    for (int64_t k = 1; k <= count && m_running; ++k) {
        const int64_t offset = (k - 1) * kPartSize;
        const int64_t length = std::min<int64_t>(kPartSize, size - offset);
        // Each part through its own read: the whole file is never held.
        QFile file(job.file_path);
        QByteArray data;
        if (file.open(QIODevice::ReadOnly) && file.seek(offset))
            data = file.read(length);
        QString etag;
        if (data.size() != length) {
            error = {QStringLiteral("FileReadError"), QStringLiteral("the file changed while it was sent"), {}};
        } else if (client.UploadPart(key, uploadId, static_cast<int>(k), data, etag, error)) {
            parts.append({static_cast<int>(k), etag});
            const int progress = PartProgress(k, count);
            const QString text = QStringLiteral("uploadPart %1 count success, total count:%2").arg(k).arg(count);
            ZAV_LOG_AS("FileUploadTaskImpl", Debug) << text.toStdString();
            if (progress != lastProgress) {
                emit sigUploadStateProgress(Uploading, text, progress);
                lastProgress = progress;
            }
            continue;
        }
        if (!m_running)
            return EndStopped(lastProgress);
        emit sigUploadStateProgress(UploadFailed,
                                    QStringLiteral("uploadPart fail,code:%1, message:%2, requestId:%3")
                                        .arg(error.code, error.message, error.requestId),
                                    lastProgress);
        return;
    }
    if (!m_running)
        return EndStopped(lastProgress);
    emit sigUploadStateProgress(Uploading, QStringLiteral("uploadPart finish"), 92);
    if (!client.CompleteMultipartUpload(key, uploadId, parts, error)) {
        if (!m_running)
            return EndStopped(92);
        emit sigUploadStateProgress(UploadFailed,
                                    QStringLiteral("CompleteMultipartUpload fail,code:%1, message:%2, requestId:%3")
                                        .arg(error.code, error.message, error.requestId),
                                    92);
        return;
    }
    emit sigUploadStateProgress(Uploading, QStringLiteral("MultipartUpload verify success!"), 95);
    emit sigUploadFinish(cred.track_number, 1);
}
