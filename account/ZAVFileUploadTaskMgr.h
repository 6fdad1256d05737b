#pragma once
#include "FileUploadItem.h"
#include "IFileUploadTask.h"
#include "ZAVTimer.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// The process-wide owner of the uploads: one record per upload, keyed by a case id of its own,
// and one task per (re)started upload. Records that reach a final state are written at once to
// "file_upload.dat" (atomically replaced) so that a kill or a crash keeps them; records still
// uploading are not written and a restarted service uploads nothing until asked again.
// Everything runs on the main thread.
class ZAVFileUploadTaskMgr : public QObject
{
    Q_OBJECT
public:
    static constexpr int64_t kListenIntervalMs = 3000;

    static ZAVFileUploadTaskMgr &instance();
    // A manager on a records file of its own (tests); instance() uses the data folder's.
    explicit ZAVFileUploadTaskMgr(const QString &recordsPath);
    ~ZAVFileUploadTaskMgr() override;

    void StartListenTimer();
    // False, and nothing stored or started, when the path is not an existing readable regular file.
    bool StartUploadItem(const QString &filePath);
    void CancelUploadItem(const QString &caseId);
    void ReUploadItem(const QString &caseId);
    void RemoveItem(const QString &caseId);
    void RemoveAllItem();
    QList<FileUploadItem> GetUploadItems() const;
    int GetUploadItemsCount() const { return m_items.size(); }
    void OpenUploadWindow() {}
    void LoadLocalUploadItems();
    void SaveUploadRecordsToLocal();
    QString RecordsPath() const { return m_recordsPath; }
    static QString DefaultRecordsPath();
    // Three letters of [a-zA-Z].
    static QString RandomString(int length);
    // Whether a path may be uploaded: an existing, readable regular file.
    static bool IsUploadableFile(const QString &filePath);

public slots:
    void OnStartUploadItem(QString filePath);
    void OnCancelUploadItem(QString caseId) { CancelUploadItem(caseId); }
    void OnReUploadItem(QString caseId) { ReUploadItem(caseId); }
    void OnRemoveItem(QString caseId) { RemoveItem(caseId); }
    void OnRemoveAllItem() { RemoveAllItem(); }
    void OnListenUploadItemsTimerOut();

signals:
    void sigReportUploadItemsCnt(int count);
    void sigUpdateItemInfo(FileUploadItem item);

private:
    bool StartUpload(const QString &filePath, const QString &fallbackAccount);
    FileUploadItem MakeUploadItem(const QString &filePath, const QString &account);
    bool StartUploadTask(const FileUploadItem &item, bool restart);
    void UpdateItemInfo(const FileUploadItem &item);
    void ReportCountIfChanged();
    void DetachTask(const QString &caseId);

    QHash<QString, FileUploadItem> m_items;
    QHash<QString, std::shared_ptr<IFileUploadTask>> m_tasks;
    QString m_recordsPath;
    ZAVTimer m_listenTimer{this};
    int m_lastReportedCount = 0;
    bool m_firstReport = true;
};
