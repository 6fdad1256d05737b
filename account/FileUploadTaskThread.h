#pragma once
#include "FileUploadItem.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <memory>

struct FileUploadJob
{
    bool stop_marker = false;
    QString file_path;
    GetMultiTokenRspData credentials;
};

// Sends one local file to object storage as a multipart upload, part after part on its own
// thread, and reports state, message and progress through queued signals. A stop ends the upload
// where it is: the request in flight is given up (the storage client looks at the running flag
// at least once a second) and nothing more is sent.
class FileUploadTaskThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int64_t kPartSize = 524288;
    // The record's progress when the task hands the job over; failures before the first part
    // keep it rather than going back.
    static constexpr int kHandOverProgress = 8;

    FileUploadTaskThread();
    ~FileUploadTaskThread() override;

    void PushJob(const FileUploadJob &job);
    void StartWork();
    // Asks the worker to end, without waiting for it: the request in flight is given up and the
    // worker reports the upload interrupted. Destruction waits for the worker's end.
    void StopWork();
    // False from the moment a stop was asked.
    bool IsRunning() const { return m_running.load(); }

    // The progress reported after part k of n.
    static int PartProgress(int64_t k, int64_t n) { return static_cast<int>(80 * k / n + 10); }

signals:
    void sigUploadStateProgress(UploadState state, QString message, int progress);
    void sigUploadFinish(QString trackNumber, int fileCount);

protected:
    void run() override;

private:
    void StartUploadFile(const FileUploadJob &job);
    // The report of an upload that a stop ended, at the progress it had reached.
    void EndStopped(int progress);

    QList<std::shared_ptr<FileUploadJob>> m_jobs;
    QMutex m_mutex;
    QWaitCondition m_condition;
    std::atomic<bool> m_running{false};
};
