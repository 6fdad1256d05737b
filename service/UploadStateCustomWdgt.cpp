/*
 * Shows an upload's state as text, with the bar visible while uploading and after a failure. Each
 * SetUploadState call sets the text and the bar's visibility afresh, but the bar's value changes
 * only in state 1.
 */
#include "UploadStateCustomWdgt.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

UploadStateCustomWdgt::UploadStateCustomWdgt(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("UploadStateCustomWdgt"));
    // Until the first SetUploadState call the label is empty and the bar is not hidden.
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("upload_state_lbl_"));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("upload_plogress_bar_"));
    m_progress->setRange(0, 100);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // With the stretch below, this keeps the text vertically centred when the bar is hidden.
    layout->addStretch();
    layout->addWidget(m_label, 0, Qt::AlignCenter);
    layout->addWidget(m_progress, 0, Qt::AlignCenter);
    layout->addStretch();
}

void UploadStateCustomWdgt::SetUploadState(int state, int progress)
{
    switch (state) {
    case 0:
        m_label->setText(tr("To Upload"));
        m_label->setStyleSheet(QStringLiteral("color:red;"));
        m_progress->hide();
        break;
    case 1:
        m_label->setText(tr("Uploading"));
        m_label->setStyleSheet(QStringLiteral("color:orange;"));
        m_progress->show();
        // QProgressBar ignores values outside its range, so 120 would leave the bar where it was.
        m_progress->setValue(progress);
        break;
    case 2:
        // The bar keeps the progress at which the upload failed.
        m_label->setText(tr("Upload Failed"));
        m_label->setStyleSheet(QStringLiteral("color:red;"));
        m_progress->show();
        break;
    case 3:
        m_label->setText(tr("Upload Finish"));
        m_label->setStyleSheet(QStringLiteral("color:green;"));
        m_progress->hide();
        break;
    case 4:
        m_label->setText(tr("Upload Interrupted"));
        m_label->setStyleSheet(QStringLiteral("color:red;"));
        m_progress->hide();
        break;
    default:
        // Reached for values outside 0 to 4; the text keeps the colour of the state before.
        m_label->setText(tr("Unknown Error"));
        m_progress->hide();
        break;
    }
}
