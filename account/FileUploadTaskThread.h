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
// thread, and reports state, message and progress through queued signals. The running flag is
// looked at before each part, so a stop ends the upload at a part boundary.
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
    // Blocks until the part in flight is done and the worker has ended.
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

    QList<std::shared_ptr<FileUploadJob>> m_jobs;
    QMutex m_mutex;
    QWaitCondition m_condition;
    std::atomic<bool> m_running{false};
};
