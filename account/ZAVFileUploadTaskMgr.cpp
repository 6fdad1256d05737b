/*
 * Keeps upload records and their tasks in two hashes under the same case id. A start stores the
 * record, replaces an earlier task of that id and gives the new task a callback; each update from
 * it overwrites the record and is passed on as a signal. The constructor reads the stored records
 * back, and they are written when an update brings a final state, on removal and at destruction. A
 * change in the number of records is signalled at once by starts and removals, with a repeating
 * timer as a second path.
 */
#include "ZAVFileUploadTaskMgr.h"

#include "FileUploadTaskImpl.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

ZAVFileUploadTaskMgr &ZAVFileUploadTaskMgr::instance()
{
    static ZAVFileUploadTaskMgr manager(DefaultRecordsPath());
    return manager;
}

QString ZAVFileUploadTaskMgr::DefaultRecordsPath()
{
    return QStringLiteral("%1/%2").arg(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                                       QStringLiteral("file_upload.dat"));
}

ZAVFileUploadTaskMgr::ZAVFileUploadTaskMgr(const QString &recordsPath) : QObject(nullptr), m_recordsPath(recordsPath)
{
    RegisterUploadMetaTypes();
    LoadLocalUploadItems();
    // The loaded count is taken as already reported, so loading emits nothing here; the first tick
    // of the listen timer sends it.
    m_lastReportedCount = m_items.size();
}

ZAVFileUploadTaskMgr::~ZAVFileUploadTaskMgr()
{
    m_listenTimer.Stop();
    // The interrupted state a stop computes never reaches the records: what was uploading at
    // exit is not kept.
    for (const auto &task : qAsConst(m_tasks)) {
        task->ClearUpdateCallback();
        task->StopUpload();
    }
    SaveUploadRecordsToLocal();
    m_tasks.clear();
}

QString ZAVFileUploadTaskMgr::RandomString(int length)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString text;
    // bounded(52) gives 0 to 51, the indexes of the 52 letters, and so leaves out the closing zero
    // byte of the array.
    for (int i = 0; i < length; ++i)
        text += QLatin1Char(letters[QRandomGenerator::global()->bounded(52)]);
    return text;
}

bool ZAVFileUploadTaskMgr::IsUploadableFile(const QString &filePath)
{
    // A folder or a device node (/dev/zero never ends) is no upload.
    const QFileInfo info(filePath);
    return !filePath.isEmpty() && info.exists() && info.isFile() && info.isReadable();
}

void ZAVFileUploadTaskMgr::StartListenTimer()
{
    m_listenTimer.StartRepeating(kListenIntervalMs, [this] { OnListenUploadItemsTimerOut(); });
}

bool ZAVFileUploadTaskMgr::StartUploadItem(const QString &filePath)
{
    return StartUpload(filePath, tr("Unknown-User"));
}

void ZAVFileUploadTaskMgr::OnStartUploadItem(QString filePath)
{
    StartUpload(filePath, QStringLiteral("Unknown-User"));
}

bool ZAVFileUploadTaskMgr::StartUpload(const QString &filePath, const QString &fallbackAccount)
{
    QString account = AppModel().valueAt("email");
    if (account.isEmpty())
        account = fallbackAccount;
    return StartUploadTask(MakeUploadItem(filePath, account), false);
}

FileUploadItem ZAVFileUploadTaskMgr::MakeUploadItem(const QString &filePath, const QString &account)
{
    const int64_t now = ZAVClock::Current()->WallNow().toMSecsSinceEpoch();
    FileUploadItem item;
    item.upload_time = now;
    // Two uploads asked in the same millisecond must not share a case id.
    do {
        // With now = 1700000000000 and the letters "aBc" the id is "KV2-TEST-1700000000000aBc". A
        // clash draws new letters and keeps the time.
        item.case_id = QStringLiteral("KV2-TEST-%1%2").arg(now).arg(RandomString(3));
    } while (m_items.contains(item.case_id));
    const QFileInfo info(filePath);
    item.file_name = info.fileName();
    // A path that does not exist still yields an item, of size 0; StartUploadTask refuses it
    // before anything is stored.
    item.file_size = info.exists() ? info.size() : 0;
    item.file_path = filePath;
    item.user_account = account;
    return item;
}

bool ZAVFileUploadTaskMgr::StartUploadTask(const FileUploadItem &item, bool restart)
{
    // Checked before the insert, so a refused restart leaves the old record and its task as they
    // were.
    if (!IsUploadableFile(item.file_path))
        return false;
    m_items.insert(item.case_id, item);
    // A task this replaces stops its thread when it goes; its callback goes first, so its last
    // report does not overwrite the new attempt's record.
    DetachTask(item.case_id);
    auto task = std::make_shared<FileUploadTaskImpl>(item);
    m_tasks.insert(item.case_id, task);
    // Set before the start, so that a report made during StartUpload already reaches the record.
    // The callback holds a bare pointer to this manager, which is why the destructor clears it.
    task->SetUpdateCallback([this](const FileUploadItem &update) { UpdateItemInfo(update); });
    task->StartUpload();
    // A restart reuses a case id that is already in m_items, so the count is the same as before.
    if (!restart)
        ReportCountIfChanged();
    return true;
}

void ZAVFileUploadTaskMgr::DetachTask(const QString &caseId)
{
    const auto it = m_tasks.find(caseId);
    if (it == m_tasks.end())
        return;
    // This copy of the shared pointer keeps the task alive past the erase for the two calls that
    // follow.
    const std::shared_ptr<IFileUploadTask> task = it.value();
    m_tasks.erase(it);
    task->ClearUpdateCallback();
    task->StopUpload();
}

// Unlike DetachTask, this leaves the task in m_tasks with its callback, so a state reported by the
// stop still reaches the record. An unknown id does nothing.
void ZAVFileUploadTaskMgr::CancelUploadItem(const QString &caseId)
{
    const auto it = m_tasks.find(caseId);
    if (it != m_tasks.end())
        it.value()->StopUpload();
}

void ZAVFileUploadTaskMgr::ReUploadItem(const QString &caseId)
{
    const auto it = m_items.find(caseId);
    if (it == m_items.end())
        return;
    // A copy with the same case id, so the restart replaces the record instead of adding a second
    // one. If the file is no longer uploadable, the stored record keeps its old upload_time.
    FileUploadItem item = it.value();
    item.upload_time = ZAVClock::Current()->WallNow().toMSecsSinceEpoch();
    StartUploadTask(item, true);
}

void ZAVFileUploadTaskMgr::UpdateItemInfo(const FileUploadItem &item)
{
    qDebug() << QThread::currentThreadId() << item.case_id << int(item.upload_state) << item.upload_message
             << item.upload_progress;
    // Stored before the signal, so a receiver that calls GetUploadItems from its slot sees the new
    // state.
    m_items.insert(item.case_id, item);
    emit sigUpdateItemInfo(item);
    // A record that reached its end is kept at once: the service may be killed at any time.
    if (FileUploadItem::IsFinal(item.upload_state))
        SaveUploadRecordsToLocal();
}

void ZAVFileUploadTaskMgr::RemoveItem(const QString &caseId)
{
    // A removed record's task is stopped and heard no more, or its next report would bring the
    // record back.
    DetachTask(caseId);
    m_items.remove(caseId);
    ReportCountIfChanged();
    SaveUploadRecordsToLocal();
}

void ZAVFileUploadTaskMgr::RemoveAllItem()
{
    // keys() returns a list of its own, so DetachTask may erase from m_tasks during the loop.
    const QList<QString> ids = m_tasks.keys();
    for (const QString &id : ids)
        DetachTask(id);
    m_items.clear();
    ReportCountIfChanged();
    SaveUploadRecordsToLocal();
}

QList<FileUploadItem> ZAVFileUploadTaskMgr::GetUploadItems() const
{
    return m_items.values();
}

void ZAVFileUploadTaskMgr::ReportCountIfChanged()
{
    if (m_items.size() == m_lastReportedCount)
        return;
    m_lastReportedCount = m_items.size();
    emit sigReportUploadItemsCnt(m_lastReportedCount);
}

void ZAVFileUploadTaskMgr::OnListenUploadItemsTimerOut()
{
    // The first tick reports even an unchanged count: 5 loaded records are announced as 5,
    // although m_lastReportedCount has been 5 since the constructor. Later ticks emit when the
    // count differs.
    if (m_firstReport) {
        m_firstReport = false;
        emit sigReportUploadItemsCnt(m_lastReportedCount);
        return;
    }
    ReportCountIfChanged();
}

void ZAVFileUploadTaskMgr::LoadLocalUploadItems()
{
    QFile file(m_recordsPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QDataStream stream(&file);
    // Must stay the same as the version set in SaveUploadRecordsToLocal, or the stored fields may
    // be read differently from how they were written.
    stream.setVersion(QDataStream::Qt_5_14);
    while (!stream.atEnd()) {
        FileUploadItem item;
        // A torn or damaged tail ends the reading; what came before it stands.
        if (!item.ReadFrom(stream))
            break;
        // Loading creates no task, so a record taken over as Uploading would have nothing to bring
        // it to an end.
        if (item.upload_state == Uploading) {
            ZAV_LOG(Info) << QStringLiteral("CaseId:%1 is in uploading state,no need to load!")
                                 .arg(item.case_id)
                                 .toStdString();
            continue;
        }
        // m_items is not cleared first: a record from the file replaces one with the same case id,
        // and of two in the file the later one stays.
        m_items.insert(item.case_id, item);
    }
}

void ZAVFileUploadTaskMgr::SaveUploadRecordsToLocal()
{
    const QString folder = QFileInfo(m_recordsPath).absolutePath();
    if (!QFileInfo(folder).isDir() && !ZAVPrivateFolder::Make(folder))
        return;
    // The old file stays in place until the commit, so a return or a crash before that leaves the
    // earlier records readable.
    QSaveFile file(m_recordsPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    QDataStream stream(&file);
    stream.setVersion(QDataStream::Qt_5_14);
    for (const FileUploadItem &item : qAsConst(m_items)) {
        // Wider than the test in loading: every state that is not final is left out here, whereas
        // loading drops Uploading alone.
        if (!FileUploadItem::IsFinal(item.upload_state)) {
            ZAV_LOG(Info) << QStringLiteral("CaseId:%1 is in uploading state,no need to save!upload stae:%2")
                                 .arg(item.case_id, QString::number(int(item.upload_state)))
                                 .toStdString();
            continue;
        }
        item.WriteTo(stream);
    }
    // The records name the user's files and account: owner-only, also in the moment before
    // the replace.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.commit();
}
