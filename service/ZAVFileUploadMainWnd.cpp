/*
 * Shows the upload records in a fixed-size dialog built on a stack of two pages: page 0 is the "no
 * upload item" label, page 1 the table with its Clear All button. The table is the one place where
 * this class keeps the records, and a row is found again by the text of its case id cell. Where a
 * user action changes the table, the change is made before the signal goes out, so a receiver that
 * answers at once meets the new rows. Adding and clearing rows also switch the page to match.
 */
#include "ZAVFileUploadMainWnd.h"

#include "UploadOperaterCustomWdgt.h"
#include "UploadStateCustomWdgt.h"
#include "ZAVCustomLineEdit.h"
#include "ZAVLogger.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedLayout>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

namespace {

// Clears just the editable flag, so the cell can still be selected. With tip set, the full text
// shows on hover, which helps where a column cuts it off.
QTableWidgetItem *TextItem(const QString &text, bool tip)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    if (tip)
        item->setToolTip(text);
    return item;
}

// Takes milliseconds since the epoch and gives local time: 0 reads "1970-01-01 00:00:00" where the
// zone is UTC.
QString TimeText(int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace

ZAVFileUploadMainWnd::ZAVFileUploadMainWnd(const QList<FileUploadItem> &records, QWidget *parent) : QDialog(parent)
{
    ZAV_LOG(Info) << "XXX, thread id:" << QThread::currentThreadId();
    setWindowTitle(tr("File Upload Velmar"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("ZAVFileUploadMainWnd"));
    setFixedSize(900, 400);
    setAttribute(Qt::WA_DeleteOnClose);

    m_selectLabel = new QLabel(tr("Upload local file:"), this);
    m_selectLabel->setObjectName(QStringLiteral("select_local_file_lbl_"));
    m_path = new ZAVCustomLineEdit(this);
    m_path->setObjectName(QStringLiteral("local_file_path_edt_"));
    // Typing is blocked, so a path gets in through the file picker or SetLocalFilePath.
    m_path->setReadOnly(true);
    m_path->setPlaceholderText(tr("Click here to select file..."));
    m_upload = new QPushButton(tr("Start Upload"), this);
    m_upload->setObjectName(QStringLiteral("upload_local_file_btn_"));
    m_upload->setFocusPolicy(Qt::NoFocus);
    m_clearAll = new QPushButton(tr("Clear All"), this);
    m_clearAll->setObjectName(QStringLiteral("clear_all_btn_"));
    m_clearAll->setFocusPolicy(Qt::NoFocus);
    m_noItem = new QLabel(tr("no upload item..."), this);
    m_noItem->setObjectName(QStringLiteral("no_upload_item_lbl_"));

    // kColumns stands last in the enum and so equals the number of columns, 6. The header labels
    // below must keep the enum's order.
    m_table = new QTableWidget(0, kColumns, this);
    m_table->setHorizontalHeaderLabels({tr("Upload Time"), tr("File Name"), tr("Case Id"), tr("User Account"),
                                        tr("Upload State"), tr("Operate")});
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The call above, which names no column, sets the mode of all of them, so this exception has
    // to follow it. The file name column then starts at 120 pixels and can be dragged.
    m_table->horizontalHeader()->setSectionResizeMode(kFileName, QHeaderView::Interactive);
    m_table->setColumnWidth(kFileName, 120);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setFocusPolicy(Qt::NoFocus);

    auto *top = new QHBoxLayout;
    top->setSpacing(0);
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(m_selectLabel);
    top->addSpacing(5);
    top->addWidget(m_path);
    top->addSpacing(5);
    top->addWidget(m_upload);

    // The stack shows one widget at a time, so the table and Clear All share a page and disappear
    // together.
    auto *tablePage = new QWidget(this);
    auto *tableLayout = new QVBoxLayout(tablePage);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);
    tableLayout->addWidget(m_table);
    tableLayout->addSpacing(5);
    tableLayout->addWidget(m_clearAll, 0, Qt::AlignRight);

    m_stack = new QStackedLayout;
    m_stack->addWidget(m_noItem);
    m_stack->addWidget(tablePage);
    m_stack->setCurrentIndex(0);

    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(10, 10, 10, 10);
    main->setSpacing(10);
    main->addLayout(top);
    main->addLayout(m_stack);

    // Rows are appended in the order of the list. The first one switches the stack to the table
    // page; an empty list leaves the label showing.
    for (const FileUploadItem &item : records)
        AddUploadItemRow(item, false);

    connect(m_clearAll, &QPushButton::clicked, this, &ZAVFileUploadMainWnd::OnClearAllUploadRecord);
    connect(m_path, &ZAVCustomLineEdit::clicked, this, &ZAVFileUploadMainWnd::OnSelectFile);
    connect(m_upload, &QPushButton::clicked, this, &ZAVFileUploadMainWnd::OnUploadLocalFile);
}

int ZAVFileUploadMainWnd::CurrentPage() const
{
    return m_stack->currentIndex();
}

// With atTop the row goes in at 0 and pushes the others down, otherwise it follows the last one. A
// case id should be added once, since later lookups stop at the topmost match.
void ZAVFileUploadMainWnd::AddUploadItemRow(const FileUploadItem &item, bool atTop)
{
    const int row = atTop ? 0 : m_table->rowCount();
    m_table->insertRow(row);
    m_table->setRowHeight(row, 40);
    m_table->setItem(row, kTime, TextItem(TimeText(item.upload_time), false));
    m_table->setItem(row, kFileName, TextItem(QFileInfo(item.file_path).fileName(), true));
    m_table->setItem(row, kCaseId, TextItem(item.case_id, true));
    m_table->setItem(row, kAccount, TextItem(item.user_account, false));
    auto *state = new UploadStateCustomWdgt(m_table);
    state->SetUploadState(item.upload_state, item.upload_progress);
    m_table->setCellWidget(row, kState, state);
    // The cell gets the case id and not the row number: rows move when others are inserted or
    // removed, so the slots look the row up afresh.
    auto *operate = new UploadOperaterCustomWdgt(item.case_id, m_table);
    operate->SetUploadState(item.upload_state);
    m_table->setCellWidget(row, kOperate, operate);
    connect(operate, &UploadOperaterCustomWdgt::sigClearUploadRecord, this, &ZAVFileUploadMainWnd::OnClearUploadRecordItem);
    connect(operate, &UploadOperaterCustomWdgt::sigCancelUplpoadFile, this, &ZAVFileUploadMainWnd::OnCancelUploadItem);
    connect(operate, &UploadOperaterCustomWdgt::sigReUplpoadFile, this, &ZAVFileUploadMainWnd::OnReUploadItem);
    m_stack->setCurrentIndex(1);
}

// Compares the cell text exactly, from the top down, and gives -1 when no row matches; callers
// must test for that before using the row.
int ZAVFileUploadMainWnd::FindRowByCaseId(const QString &caseId) const
{
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const QTableWidgetItem *item = m_table->item(row, kCaseId);
        if (item && item->text() == caseId)
            return row;
    }
    return -1;
}

// Both cells have to change together, or the offered actions would no longer fit the shown state.
// A missing widget or one of another type casts to null and is skipped.
void ZAVFileUploadMainWnd::SetRowState(int row, int state, int progress)
{
    if (auto *cell = qobject_cast<UploadStateCustomWdgt *>(m_table->cellWidget(row, kState)))
        cell->SetUploadState(state, progress);
    if (auto *cell = qobject_cast<UploadOperaterCustomWdgt *>(m_table->cellWidget(row, kOperate)))
        cell->SetUploadState(state);
}

// An update for a case id without a row, such as one just cleared, is dropped and adds nothing.
// Time, state and progress are rewritten, while file name and account stay as they were when the
// row was added.
void ZAVFileUploadMainWnd::UpdateUploadItem(const FileUploadItem &item)
{
    const int row = FindRowByCaseId(item.case_id);
    if (row < 0)
        return;
    m_table->item(row, kTime)->setText(TimeText(item.upload_time));
    SetRowState(row, item.upload_state, item.upload_progress);
}

// Switches the page and leaves the rows alone, so a count above 0 shows the table even if no row
// has been added yet.
void ZAVFileUploadMainWnd::SetItemsCount(int count)
{
    m_stack->setCurrentIndex(count > 0 ? 1 : 0);
}

QString ZAVFileUploadMainWnd::GetLocalFilePath() const
{
    return m_path->text();
}

void ZAVFileUploadMainWnd::SetLocalFilePath(const QString &path)
{
    m_path->setText(path);
}

void ZAVFileUploadMainWnd::ShowNoFileWarning()
{
    QMessageBox box(QMessageBox::Warning, tr("Warning!"), QStringLiteral("No file select!"), QMessageBox::Ok, this);
    box.exec();
}

void ZAVFileUploadMainWnd::OnSelectFile()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Select file"), QString(), tr("All files(*.*)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    // A cancelled picker returns an empty path. The warning appears and the path picked earlier
    // stays in the field.
    if (path.isEmpty()) {
        ShowNoFileWarning();
        return;
    }
    m_path->setText(path);
}

void ZAVFileUploadMainWnd::OnUploadLocalFile()
{
    const QString path = m_path->text();
    if (path.isEmpty()) {
        ShowNoFileWarning();
        return;
    }
    // The field keeps its path, so another click asks for the same file again.
    emit sigUploadFile(path);
}

void ZAVFileUploadMainWnd::OnClearAllUploadRecord()
{
    const auto answer = QMessageBox::question(parentWidget(), tr("Tips"),
                                              tr("Clicking will interrupt the upload task, Please confirm before executing!"),
                                              QMessageBox::Yes | QMessageBox::No);
    // Escape counts as No here, because Qt takes the single button with the "no" role as the
    // escape button.
    if (answer == QMessageBox::No)
        return;
    m_table->setRowCount(0);
    m_stack->setCurrentIndex(0);
    emit sigRemoveAllItem();
}

// caseId is taken by value, so it stays valid for the signal below even after the row and the cell
// widget that sent it have been removed.
void ZAVFileUploadMainWnd::OnClearUploadRecordItem(QString caseId)
{
    const int row = FindRowByCaseId(caseId);
    if (row >= 0)
        m_table->removeRow(row);
    if (m_table->rowCount() == 0)
        m_stack->setCurrentIndex(0);
    // Sent even when no row was found, so the record's removal does not depend on what the table
    // shows.
    emit sigRemoveItem(caseId);
}

// The row stays unchanged here; a new state shows once UpdateUploadItem is called for this case
// id.
void ZAVFileUploadMainWnd::OnCancelUploadItem(QString caseId)
{
    emit sigCancelUplpadItem(caseId);
}

void ZAVFileUploadMainWnd::OnReUploadItem(QString caseId)
{
    // The row shows the new attempt at once, before the manager reports anything.
    const int row = FindRowByCaseId(caseId);
    if (row >= 0)
        SetRowState(row, 0, 0);
    emit sigReUplpadItem(caseId);
}

void ZAVFileUploadMainWnd::closeEvent(QCloseEvent *event)
{
    // The owner decides when the window goes; closing only hides it.
    hide();
    // An accepted close would delete the window, since WA_DeleteOnClose is set; ignoring the event
    // keeps the rows for the next showing.
    event->ignore();
}
