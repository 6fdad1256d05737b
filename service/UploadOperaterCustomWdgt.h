#pragma once
#include <QString>
#include <QWidget>

class QPushButton;

// The action cell of one upload row: clear, stop, upload again and copy the case id, shown as
// the row's state allows.
class UploadOperaterCustomWdgt : public QWidget
{
    Q_OBJECT
public:
    explicit UploadOperaterCustomWdgt(const QString &caseId, QWidget *parent = nullptr);
    void SetUploadState(int state);
    QString CaseId() const { return m_caseId; }

signals:
    void sigClearUploadRecord(QString caseId);
    void sigCancelUplpoadFile(QString caseId);
    void sigReUplpoadFile(QString caseId);

public slots:
    void OnClearUploadRecord();
    void OnCopyCaseIdToClipBoard();
    void OnCancelUploadFile();
    void OnReUploadFile();

private:
    QString m_caseId;
    bool m_stopRequested = false;
    QPushButton *m_clear;
    QPushButton *m_cancel;
    QPushButton *m_reupload;
    QPushButton *m_copy;
};
