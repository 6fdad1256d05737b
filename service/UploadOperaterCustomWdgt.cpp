/*
 * Builds the four buttons of one upload row and shows those that fit the row's state. Clear, stop
 * and upload again only emit a signal with the case id, leaving the work to the receiver; copying
 * is done here. A stop request is remembered in m_stopRequested, so repeated updates in state 1
 * keep the stop button disabled until state 4 clears it.
 */
#include "UploadOperaterCustomWdgt.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>

UploadOperaterCustomWdgt::UploadOperaterCustomWdgt(const QString &caseId, QWidget *parent)
    : QWidget(parent), m_caseId(caseId)
{
    setObjectName(QStringLiteral("UploadOperaterCustomWdgt"));
    auto button = [this](const char *name, const QString &tip) {
        auto *b = new QPushButton(this);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(tip);
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };
    m_clear = button("clear_record_btn_", tr("Clear Record"));
    m_cancel = button("cancel_upload_btn_", tr("Stop Upload"));
    m_reupload = button("reupload_record_btn_", tr("Re Upload"));
    m_copy = button("copy_caseid_btn_", tr("click to copy case id"));
    auto *layout = new QHBoxLayout(this);
    // The stretches at both ends keep the buttons centred however many are visible.
    layout->addStretch();
    for (QPushButton *b : {m_clear, m_cancel, m_reupload, m_copy})
        layout->addWidget(b);
    layout->addStretch();
    connect(m_clear, &QPushButton::clicked, this, &UploadOperaterCustomWdgt::OnClearUploadRecord);
    connect(m_cancel, &QPushButton::clicked, this, &UploadOperaterCustomWdgt::OnCancelUploadFile);
    connect(m_reupload, &QPushButton::clicked, this, &UploadOperaterCustomWdgt::OnReUploadFile);
    connect(m_copy, &QPushButton::clicked, this, &UploadOperaterCustomWdgt::OnCopyCaseIdToClipBoard);
}

void UploadOperaterCustomWdgt::SetUploadState(int state)
{
    // State 0 shows stop, disabled; 1 shows stop; 2 upload again; 3 clear, upload again and copy;
    // 4 clear and upload again. Any other value, such as -1 or 5, hides all four.
    const bool known = state >= 0 && state <= 4;
    m_cancel->setVisible(state == 0 || state == 1);
    m_clear->setVisible(state == 3 || state == 4);
    m_reupload->setVisible(state >= 2 && known);
    m_copy->setVisible(state == 3);
    if (state == 0)
        m_cancel->setEnabled(false);
    else if (state == 1)
        m_cancel->setEnabled(!m_stopRequested);
    else if (state == 4) {
        // The stop has taken effect, so a later upload of this row can be stopped again.
        m_stopRequested = false;
        m_cancel->setEnabled(true);
    }
}

void UploadOperaterCustomWdgt::OnClearUploadRecord()
{
    emit sigClearUploadRecord(m_caseId);
}

void UploadOperaterCustomWdgt::OnCancelUploadFile()
{
    // Only the flag changes here; the next SetUploadState(1) disables the button.
    m_stopRequested = true;
    emit sigCancelUplpoadFile(m_caseId);
}

void UploadOperaterCustomWdgt::OnReUploadFile()
{
    emit sigReUplpoadFile(m_caseId);
}

void UploadOperaterCustomWdgt::OnCopyCaseIdToClipBoard()
{
    QClipboard *clipboard = QApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(m_caseId);
    QMessageBox::information(parentWidget(), tr("Tips"), tr("Follow text has been copied to clipboard: %1").arg(m_caseId),
                             QMessageBox::Ok);
}
