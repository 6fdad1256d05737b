#pragma once
#include "FileUploadItem.h"

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QPushButton;
class QStackedLayout;
class QTableWidget;
class ZAVCustomLineEdit;

// The desktop dialog of the upload records: one row per record with its time, file, case id,
// account, state and actions; a local file can be picked and its upload asked for. It never
// touches the upload manager: every user action leaves as one of its signals, and record
// changes come in through UpdateUploadItem and SetItemsCount, whose arguments match the
// manager's slots and signals.
class ZAVFileUploadMainWnd : public QDialog
{
    Q_OBJECT
public:
    enum Column { kTime, kFileName, kCaseId, kAccount, kState, kOperate, kColumns };

    explicit ZAVFileUploadMainWnd(const QList<FileUploadItem> &records, QWidget *parent = nullptr);

    void AddUploadItemRow(const FileUploadItem &item, bool atTop);
    int FindRowByCaseId(const QString &caseId) const;
    void UpdateUploadItem(const FileUploadItem &item);
    void SetItemsCount(int count);
    QString GetLocalFilePath() const;
    void SetLocalFilePath(const QString &path);

    QTableWidget *Table() const { return m_table; }
    int CurrentPage() const;

signals:
    void sigRemoveItem(QString caseId);
    void sigRemoveAllItem();
    void sigCancelUplpadItem(QString caseId);
    void sigReUplpadItem(QString caseId);
    void sigUploadFile(QString filePath);

public slots:
    void OnClearUploadRecordItem(QString caseId);
    void OnCancelUploadItem(QString caseId);
    void OnReUploadItem(QString caseId);
    void OnClearAllUploadRecord();
    void OnSelectFile();
    void OnUploadLocalFile();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void ShowNoFileWarning();
    void SetRowState(int row, int state, int progress);

    QLabel *m_selectLabel;
    ZAVCustomLineEdit *m_path;
    QPushButton *m_upload;
    QPushButton *m_clearAll;
    QLabel *m_noItem;
    QTableWidget *m_table;
    QStackedLayout *m_stack;
};
