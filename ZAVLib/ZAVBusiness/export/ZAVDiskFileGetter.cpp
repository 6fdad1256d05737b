/*
 * Lists a folder synchronously and copies one file at a time on a worker thread. CopyFileToLocal
 * starts a job whose single step launches the thread and parks its continuation in m_copied.
 * Reports come in through Deliver, which passes progress straight to the caller and turns the
 * final report into the step's answer. That answer ends the job, and the job's end calls the
 * caller's callback one last time.
 */
#include "ZAVDiskFileGetter.h"
#include "CopyFileThread.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"

#include <QDir>
#include <QFileInfo>

ZAVDiskFileGetter::ZAVDiskFileGetter(QObject *parent)
    : QObject(parent), m_thread(std::make_shared<CopyFileThread>(this))
{
}

ZAVDiskFileGetter::~ZAVDiskFileGetter()
{
    // The thread is stopped and joined before the job ends, so no report of it comes after.
    m_thread.reset();
    m_job.reset();
}

void ZAVDiskFileGetter::ListDatFiles(const QString &folder, FileList &list, ResultCb cb)
{
    list = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    m_list = list;
    QDir dir(folder);
    // Without QDir::CaseSensitive in the filter this pattern also matches names such as a.dat.
    dir.setNameFilters({QStringLiteral("*.DAT")});
    dir.setFilter(QDir::Files | QDir::System | QDir::Hidden);
    dir.setSorting(QDir::Name);
    const QFileInfoList entries = dir.entryInfoList();
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !entry.isFile() || !IsSafePathComponent(entry.fileName())) {
            ZAV_LOG(Warning) << "disk listing: left out " << entry.fileName().toStdString()
                             << (entry.isSymLink() ? " (a link)" : " (not a plain file)");
            continue;
        }
        tagFTP_FILE_INFO info;
        info.name = entry.fileName();
        // A time before 1970 or an invalid one is negative; clamping gives 0, where a bare cast
        // would turn -1 into 4294967295.
        info.modify_time = uint32_t(std::max<qint64>(0, entry.lastModified().toSecsSinceEpoch()));
        info.size = entry.size();
        info.type = tagFTP_FILE_INFO::File;
        list->push_back(info);
    }
    // QDir's name order is locale-free but may fold case; the listing is byte order of the names.
    std::stable_sort(list->begin(), list->end(), [](const tagFTP_FILE_INFO &a, const tagFTP_FILE_INFO &b) {
        return a.name < b.name;
    });
    if (cb)
        cb(true, QJsonObject());
}

void ZAVDiskFileGetter::CopyFileToLocal(const QString &source, const QString &target, CopyCb cb)
{
    // The refusal returns before m_progress is replaced, so the running copy keeps reporting to
    // its own caller.
    if (IsCopying()) {
        if (cb)
            cb(false, -1, QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), 1}});
        return;
    }
    // The job can end while the thread is still returning from its last report, and QThread::start
    // does nothing on a running thread, so its exit is awaited first.
    m_thread->wait();
    m_progress = cb;
    // What the copy's end reports, from its step's answer.
    auto error = std::make_shared<QJsonObject>();
    // The job's end callback is made before the step has an outcome, so both lambdas share error:
    // the one given to RunJob fills it and this one reads it.
    m_job = std::make_unique<ZAVJob>(this, [cb, error](const ZAVJob::Result &result) {
        // A getter destroyed meanwhile reports nothing.
        if (result.end == ZAVJob::End::OwnerGone || !cb)
            return;
        if (result.Succeeded())
            cb(true, -1, QJsonObject());
        else
            cb(false, -1, *error);
    });
    ZAVSteps::Step copy;
    copy.begin = [this, source, target](ZAVSteps::Next next) {
        // The step stays open until Deliver calls this continuation.
        m_copied = std::move(next);
        m_thread->SetPaths(source, target);
        m_thread->start(QThread::InheritPriority);
    };
    ZAVSteps::RunJob(*m_job, {copy}, this, [error](const ZAVSteps::Outcome &outcome) { *error = outcome.detail; });
}

void ZAVDiskFileGetter::Deliver(bool finished, qint64 value, const QJsonObject &error)
{
    // A report that arrives after the job has ended is dropped here.
    if (!IsCopying())
        return;
    // (false, 2048) is progress and leaves the job running; (true, n) or (false, -1) ends it.
    if (!finished && value >= 0) {
        // A local copy keeps the callable alive even if the callback causes m_progress to be
        // replaced.
        const CopyCb progress = m_progress;
        if (progress)
            progress(false, value, QJsonObject());
        return;
    }
    // The member is emptied before the call, so the step is answered at most once even if the
    // answer leads back into this object.
    const ZAVSteps::Next copied = std::move(m_copied);
    m_copied = nullptr;
    if (copied)
        copied(finished ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, QString(), error));
}
