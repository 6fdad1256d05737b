/*
 * Shows log lines in a read-only text view, with a list of tags to filter by. AppendLine puts a
 * line into m_pending, and one queued ShowPending call moves all waiting lines into the document
 * and trims it. m_shown mirrors the document block by block, and its first m_dropped entries are
 * lines already given up but not yet cut from the text. Filter only answers whether a line passes;
 * AppendLine does not ask it. Characters added and removed are reported to an optional budget
 * object through Account.
 */
#include "ZAVFilterLog.h"

#include "ZAVLogBudget.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// How close to the bottom the view must be to follow new lines.
constexpr int kFollowSlack = 80;

} // namespace

ZAVFilterLog::ZAVFilterLog(QWidget *parent, std::shared_ptr<ZAVLogBudget> budget)
    : QWidget(parent), m_budget(std::move(budget))
{
    if (m_budget)
        m_budget->Join(this);
    setObjectName(QStringLiteral("filterLog"));
    setWindowTitle(QStringLiteral("Form"));
    resize(952, 490);

    auto *columns = new QHBoxLayout(this);
    columns->setObjectName(QStringLiteral("horizontalLayout_2"));
    columns->setSpacing(3);
    columns->setContentsMargins(0, 0, 0, 0);

    m_groupBox = new QGroupBox(QStringLiteral("Module Filter"), this);
    m_groupBox->setObjectName(QStringLiteral("groupBox"));
    m_groupBox->setMaximumWidth(200);
    auto *filterColumn = new QVBoxLayout(m_groupBox);
    filterColumn->setObjectName(QStringLiteral("verticalLayout"));
    filterColumn->setContentsMargins(2, 8, 2, 2);
    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("horizontalLayout_3"));
    buttons->setContentsMargins(2, 0, 0, 0);
    m_selAll = new QPushButton(QStringLiteral("All"), m_groupBox);
    m_selAll->setObjectName(QStringLiteral("selAll"));
    m_selNone = new QPushButton(QStringLiteral("None"), m_groupBox);
    m_selNone->setObjectName(QStringLiteral("selNone"));
    buttons->addWidget(m_selAll);
    buttons->addWidget(m_selNone);
    buttons->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    filterColumn->addLayout(buttons);
    m_modList = new QListWidget(m_groupBox);
    m_modList->setObjectName(QStringLiteral("modList"));
    filterColumn->addWidget(m_modList);
    columns->addWidget(m_groupBox);
    m_groupBox->hide();

    auto *textColumn = new QVBoxLayout();
    textColumn->setObjectName(QStringLiteral("verticalLayout_2"));
    auto *bar = new QHBoxLayout();
    bar->setObjectName(QStringLiteral("horizontalLayout"));
    m_filterOp = new QPushButton(QStringLiteral("No filter"), this);
    m_filterOp->setObjectName(QStringLiteral("filterOp"));
    m_filterOp->setCheckable(true);
    bar->addWidget(m_filterOp);
    bar->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    textColumn->addLayout(bar);
    m_line = new QFrame(this);
    m_line->setObjectName(QStringLiteral("line"));
    m_line->setFrameShape(QFrame::HLine);
    m_line->setFrameShadow(QFrame::Sunken);
    textColumn->addWidget(m_line);
    m_edit = new QPlainTextEdit(this);
    m_edit->setObjectName(QStringLiteral("edit"));
    m_edit->setReadOnly(true);
    m_edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_edit->setTextInteractionFlags(Qt::NoTextInteraction);
    // The same limit that TrimShown keeps. If the document had to cut blocks by itself, m_shown
    // would no longer match it.
    m_edit->setMaximumBlockCount(kMaxLines);
    m_edit->setUndoRedoEnabled(false);
    QFont font = m_edit->font();
    font.setPointSize(10);
    m_edit->setFont(font);
    m_edit->setFrameShape(QFrame::NoFrame);
    // Needed for customContextMenuRequested to be emitted, which opens TextMenu.
    m_edit->setContextMenuPolicy(Qt::CustomContextMenu);
    textColumn->addWidget(m_edit);
    columns->addLayout(textColumn);

    connect(m_selAll, &QPushButton::clicked, this, &ZAVFilterLog::OnSelAll);
    connect(m_selNone, &QPushButton::clicked, this, &ZAVFilterLog::OnSelNone);
    // The checked state that clicked carries shows or hides the tag list, which starts hidden like
    // the button starts unchecked. The caption hangs on toggled, so it also follows a change made
    // by code.
    connect(m_filterOp, &QPushButton::clicked, m_groupBox, &QWidget::setVisible);
    connect(m_filterOp, &QPushButton::toggled, this, [this](bool checked) {
        m_filterOp->setText(checked ? QStringLiteral("Module Filter") : QStringLiteral("No Filter"));
    });
    connect(m_edit, &QPlainTextEdit::customContextMenuRequested, this, &ZAVFilterLog::TextMenu);
}

ZAVFilterLog::~ZAVFilterLog()
{
    if (m_budget) {
        // Every Join is paired with a Leave, and the characters this page still holds are taken
        // off the budget's count.
        m_budget->Leave(this);
        m_budget->Count(-Characters());
    }
}

void ZAVFilterLog::Account(qint64 delta)
{
    // Positive for added text, negative for removed text. Moving a line from m_pending to m_shown
    // leaves the page's total unchanged and is not reported.
    if (m_budget && delta != 0)
        m_budget->Count(delta);
}

bool ZAVFilterLog::OldestLine(quint64 *line) const
{
    // Shown lines are older than pending ones, so they are asked first, past those already
    // dropped: with 5 shown and m_dropped at 2, the answer is m_shown[2]. The output is left
    // untouched when false is returned.
    if (size_t(m_dropped) < m_shown.size()) {
        *line = m_shown[size_t(m_dropped)].order;
        return true;
    }
    if (!m_pending.isEmpty()) {
        *line = m_pending.first().order;
        return true;
    }
    return false;
}

void ZAVFilterLog::DropOldestLine()
{
    // A shown line is only counted as dropped here; its text leaves the document in the next
    // TrimShown, so many drops cost one edit. A pending line never reached the document and goes
    // at once.
    if (size_t(m_dropped) < m_shown.size()) {
        const int length = m_shown[size_t(m_dropped)].length;
        ++m_dropped;
        m_shownChars -= length;
        Account(-length);
        QueueShow();
        return;
    }
    if (!m_pending.isEmpty()) {
        const int length = m_pending.first().content.size();
        m_pending.removeFirst();
        m_pendingChars -= length;
        Account(-length);
    }
}

bool ZAVFilterLog::Filter(const QStringList &tags)
{
    // With the filter off every line passes, yet its tags are still listed. With it on, one
    // selected tag is enough: if only "Disk" is checked, a line tagged "Net" and "Disk" passes,
    // one tagged "Net" alone does not, nor does a line without tags. A new tag starts selected, so
    // its first line passes.
    bool pass = !m_filterOp->isChecked();
    for (const QString &tag : tags) {
        if (!tag.isEmpty() && !m_known.contains(tag)) {
            m_known.insert(tag, true);
            auto *item = new QListWidgetItem(m_modList);
            auto *box = new QCheckBox(tag, m_modList);
            box->setChecked(true);
            m_modList->setItemWidget(item, box);
            m_selected.insert(tag);
            // Connected after setChecked, so the initial check does not call SelectChanged; the
            // tag was put into m_selected by hand.
            connect(box, &QCheckBox::stateChanged, this, &ZAVFilterLog::SelectChanged);
        }
        if (m_selected.contains(tag))
            pass = true;
    }
    return pass;
}

void ZAVFilterLog::RemoveLastLine()
{
    // Pending lines are newer than shown ones, so the last line is here if there are any.
    if (!m_pending.isEmpty()) {
        const int length = m_pending.last().content.size();
        m_pendingChars -= length;
        m_pending.removeLast();
        Account(-length);
        return;
    }
    // A last line the budget dropped already leaves the view with the others it dropped.
    if (m_shown.empty() || size_t(m_dropped) >= m_shown.size())
        return;
    const QTextCursor kept = m_edit->textCursor();
    QTextCursor cursor(m_edit->document());
    cursor.movePosition(QTextCursor::End);
    // Removes the text of the last block, then the break before it, so no empty line stays behind.
    // In the first block there is no break to delete.
    cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.deletePreviousChar();
    m_edit->setTextCursor(kept);
    const int length = m_shown.back().length;
    m_shownChars -= length;
    m_shown.pop_back();
    Account(-length);
}

void ZAVFilterLog::AppendLine(const QString &content, const QString &level)
{
    // An empty level keeps the colour of the line before, because m_format lives on between calls.
    // An unlisted level such as DEBUG is black.
    if (!level.isEmpty()) {
        QColor colour = Qt::black;
        if (level == QLatin1String("ERROR"))
            colour = Qt::red;
        else if (level == QLatin1String("WARN"))
            colour = Qt::magenta;
        else if (level == QLatin1String("INFO"))
            colour = Qt::blue;
        QTextCharFormat format;
        format.setForeground(colour);
        m_format.merge(format);
    }
    // The order number comes from the budget if there is one, otherwise from the page's own
    // counter; OldestLine reports it.
    m_pending.append({content, m_format, m_budget ? m_budget->NextLine() : ++m_lines});
    m_pendingChars += content.size();
    // The oldest would be dropped at once by the bounds anyway.
    TrimPending();
    Account(content.size());
    QueueShow();
}

void ZAVFilterLog::QueueShow()
{
    // The flag folds a burst of lines into one call: 1000 lines appended before control returns to
    // the event loop give a single ShowPending.
    if (!m_showQueued) {
        m_showQueued = true;
        QMetaObject::invokeMethod(this, &ZAVFilterLog::ShowPending, Qt::QueuedConnection);
    }
}

void ZAVFilterLog::TrimPending()
{
    // The newest line stays even if it alone exceeds kMaxChars. Were that bound 100, pending
    // lengths of 80 and 50 would lose the first and leave 50.
    while (m_pending.size() > kMaxLines || (m_pendingChars > kMaxChars && m_pending.size() > 1)) {
        const int length = m_pending.first().content.size();
        m_pendingChars -= length;
        m_pending.removeFirst();
        Account(-length);
    }
}

void ZAVFilterLog::ShowPending()
{
    m_showQueued = false;
    // With nothing pending, lines dropped by the budget still have to be cut from the text.
    if (m_pending.isEmpty() && m_dropped == 0)
        return;
    QScrollBar *scroll = m_edit->verticalScrollBar();
    // Read before the text changes, because inserting lines moves the maximum.
    const int value = scroll->value();
    const int oldMax = scroll->maximum();

    QTextDocument *document = m_edit->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const tagPENDING_LINE &line : qAsConst(m_pending)) {
        // An empty page has one empty line to write into; otherwise the line gets a line of its own.
        if (!document->isEmpty())
            cursor.insertBlock();
        cursor.insertText(line.content, line.format);
        // One entry per block in the same order, as TrimShown uses the index as a block number.
        // Line contents must therefore hold no line break.
        m_shown.push_back({int(line.content.size()), line.order});
        m_shownChars += line.content.size();
    }
    m_pending.clear();
    m_pendingChars = 0;
    // Both bounds in the same pass, so the view lays the page out once.
    TrimShown();
    cursor.endEditBlock();

    if (value >= oldMax - kFollowSlack)
        scroll->setValue(scroll->maximum());
}

void ZAVFilterLog::TrimShown()
{
    const int lines = int(m_shown.size());
    // The budget's drops first, then what the page's own bounds ask on top of them.
    int drop = std::max(m_dropped, lines - kMaxLines);
    qint64 chars = m_shownChars;
    // Starts at m_dropped, because DropOldestLine has already taken those lengths off
    // m_shownChars.
    for (int i = m_dropped; i < drop; ++i)
        chars -= m_shown[size_t(i)].length;
    // Stops before the last line, so one overlong line is still shown.
    while (chars > kMaxChars && drop + 1 < lines)
        chars -= m_shown[size_t(drop++)].length;
    if (drop == 0)
        return;
    // Selected by position: moving a cursor block by block lays out (and shapes) every block it
    // passes, which cost more than showing the lines did.
    QTextDocument *document = m_edit->document();
    QTextCursor cursor(document);
    cursor.setPosition(0);
    // Selects up to the start of the first line kept, so the break before it goes too. When all
    // lines go there is no such block, and the selection runs to the end, leaving the one empty
    // line ShowPending writes into.
    if (drop < lines)
        cursor.setPosition(document->findBlockByNumber(drop).position(), QTextCursor::KeepAnchor);
    else
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    m_shown.erase(m_shown.begin(), m_shown.begin() + drop);
    m_dropped = 0;
    // Reports only what was dropped here: going from 500 to 460 counts as -40.
    Account(chars - m_shownChars);
    m_shownChars = chars;
}

void ZAVFilterLog::ClearText()
{
    // Must come before the totals are reset. The known tags and their selection stay, and a
    // ShowPending still queued finds nothing to do.
    Account(-Characters());
    m_pending.clear();
    m_pendingChars = 0;
    m_edit->clear();
    m_shown.clear();
    m_dropped = 0;
    m_shownChars = 0;
}

QStringList ZAVFilterLog::KnownTags() const
{
    // Read from the list widget, so the tags come in the order they were first seen.
    QStringList tags;
    for (int i = 0; i < m_modList->count(); ++i) {
        if (auto *box = qobject_cast<QCheckBox *>(m_modList->itemWidget(m_modList->item(i))))
            tags.append(box->text());
    }
    return tags;
}

void ZAVFilterLog::SetAllChecked(bool checked)
{
    for (int i = 0; i < m_modList->count(); ++i) {
        // Each box that changes emits stateChanged, and SelectChanged then updates m_selected.
        if (auto *box = qobject_cast<QCheckBox *>(m_modList->itemWidget(m_modList->item(i))))
            box->setChecked(checked);
    }
}

void ZAVFilterLog::OnSelAll()
{
    SetAllChecked(true);
}

void ZAVFilterLog::OnSelNone()
{
    SetAllChecked(false);
}

void ZAVFilterLog::SelectChanged(int v)
{
    auto *box = qobject_cast<QCheckBox *>(sender());
    if (!box)
        return;
    // Affects only later calls of Filter; lines already in the view stay.
    if (v == Qt::Checked)
        m_selected.insert(box->text());
    else
        m_selected.remove(box->text());
}

void ZAVFilterLog::TextMenu(const QPoint &pos)
{
    // The caller owns this menu, hence the delete once exec returns.
    QMenu *menu = m_edit->createStandardContextMenu();
    menu->addAction(QStringLiteral("Clear"), this, &ZAVFilterLog::ClearText);
    menu->exec(m_edit->mapToGlobal(pos));
    delete menu;
}
