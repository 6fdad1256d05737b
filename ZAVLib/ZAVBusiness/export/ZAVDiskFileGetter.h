#pragma once
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVSteps.h"
#include "tagFTP_FILE_INFO.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class CopyFileThread;

// Lists and copies the flight-record files of a device disk that is mounted on the host, with the
// callback shapes of the FTP getter. A copy is a job whose one step runs on CopyFileThread; its
// reports arrive on the getter's thread: (false, bytes copied so far) after each chunk, then
// (true, -1, {}) or (false, -1, {"ERROR_TYPE_CODE": 4, "ERROR_SUB_CODE": n}): 1 a copy is already
// running, 2 the source cannot be read (or is not a plain file), 3 reading or writing failed on
// the way.
class ZAV_EXPORT ZAVDiskFileGetter : public QObject
{
    Q_OBJECT
public:
    using FileList = std::shared_ptr<std::deque<tagFTP_FILE_INFO>>;
    using ResultCb = std::function<void(bool ok, QJsonObject error)>;
    using CopyCb = std::function<void(bool finished, qint64 value, QJsonObject error)>;

    static constexpr int kChunk = 1024;

    explicit ZAVDiskFileGetter(QObject *parent = nullptr);
    // A copy still running is stopped and waited for; its reports are dropped.
    ~ZAVDiskFileGetter() override;

    // The "*.DAT" files of the folder (any case), plain files only, in name order; answered before
    // it returns, with an empty list for a missing folder. Links are left out and logged: the
    // disk's files are the ones on the disk.
    void ListDatFiles(const QString &folder, FileList &list, ResultCb cb);
    void CopyFileToLocal(const QString &source, const QString &target, CopyCb cb);

    bool IsCopying() const { return m_job && m_job->IsRunning(); }

private:
    friend class CopyFileThread;
    void Deliver(bool finished, qint64 value, const QJsonObject &error);

    FileList m_list;
    std::shared_ptr<CopyFileThread> m_thread;
    // The running copy's progress and its step's answer, both dropped once the job has ended.
    CopyCb m_progress;
    ZAVSteps::Next m_copied;
    // Last: a copy still running when the getter goes ends first, unheard.
    std::unique_ptr<ZAVJob> m_job;
};
