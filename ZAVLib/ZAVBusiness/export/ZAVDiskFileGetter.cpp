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
    m_thread.reset();
}

void ZAVDiskFileGetter::ListDatFiles(const QString &folder, FileList &list, ResultCb cb)
{
    list = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    m_list = list;
    QDir dir(folder);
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
    if (m_copying) {
        if (cb)
            cb(false, -1, QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), 1}});
        return;
    }
    m_thread->wait();
    m_copyCb = std::move(cb);
    m_copying = true;
    m_thread->SetPaths(source, target);
    m_thread->start(QThread::InheritPriority);
}

void ZAVDiskFileGetter::Deliver(bool finished, qint64 value, const QJsonObject &error)
{
    if (finished || value < 0)
        m_copying = false;
    CopyCb cb = m_copyCb;
    if (cb)
        cb(finished, value, error);
}
