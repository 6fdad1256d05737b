#pragma once
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QWidget>

#include <deque>
#include <memory>

class QFrame;
class ZAVLogBudget;
class QGroupBox;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

// One log page of the viewer: a read-only text view that keeps the page's last lines, and a tag
// filter (a check box per tag the page has seen) that decides which new lines are shown.
class ZAVFilterLog : public QWidget
{
    Q_OBJECT
public:
    // Lines a page keeps, and characters in all its lines together (2 bytes each, as the view
    // holds them); older lines are dropped first, whole, until both bounds hold. The newest line
    // is always kept: a line is never longer than a feed frame. With a budget, the page's lines
    // also count towards the bound of all pages together, which may drop its oldest lines too.
    static constexpr int kMaxLines = 10000;
    static constexpr int kMaxChars = 4 * 1024 * 1024;

    explicit ZAVFilterLog(QWidget *parent = nullptr, std::shared_ptr<ZAVLogBudget> budget = nullptr);
    ~ZAVFilterLog() override;

    // Runs the filter for one line's tags: tags not seen before become known and checked; true
    // when the line is to be shown.
    bool Filter(const QStringList &tags);
    // Removes the last line (a line that is being replaced), leaving the view's cursor as it was.
    void RemoveLastLine();
    // Appends one line. A non-empty level sets the colour of this and the following lines:
    // "ERROR" red, "WARN" magenta, "INFO" blue, anything else black. The view follows new lines
    // while it is at or near its bottom. The line shows on the next turn of the event loop,
    // together with the lines of the same burst: laid out once per burst, not once per line.
    void AppendLine(const QString &content, const QString &level);
    void ClearText();

    QPlainTextEdit *Edit() const { return m_edit; }
    // Characters in the lines the page holds (shown or about to be).
    qint64 Characters() const { return m_shownChars + m_pendingChars; }
    // For the budget: the place of the page's oldest line in the order of the budget's lines
    // (false when the page holds none), and dropping that line (it leaves the view on the next
    // turn of the event loop, together with any others dropped meanwhile).
    bool OldestLine(quint64 *line) const;
    void DropOldestLine();
    QStringList KnownTags() const;
    bool IsSelected(const QString &tag) const { return m_selected.contains(tag); }

public slots:
    void OnSelAll();
    void OnSelNone();
    void SelectChanged(int v);
    void TextMenu(const QPoint &pos);

private:
    struct tagPENDING_LINE
    {
        QString content;
        QTextCharFormat format;
        quint64 order;
    };
    struct tagSHOWN_LINE
    {
        int length;
        quint64 order;
    };

    void SetAllChecked(bool checked);
    // Counts a change of the characters held towards the budget.
    void Account(qint64 delta);
    void QueueShow();
    void ShowPending();
    // Drops the oldest pending lines while the pending ones pass either bound.
    void TrimPending();
    // Takes the shown lines dropped by the budget out of the view, and drops the oldest shown
    // lines while the shown ones pass the page's bounds.
    void TrimShown();

    QGroupBox *m_groupBox;
    QPushButton *m_selAll;
    QPushButton *m_selNone;
    QListWidget *m_modList;
    QPushButton *m_filterOp;
    QFrame *m_line;
    QPlainTextEdit *m_edit;
    QHash<QString, bool> m_known;
    QSet<QString> m_selected;
    // The colour in force for new lines of this page.
    QTextCharFormat m_format;
    // Lines not yet shown, oldest first; never more than the page keeps.
    QList<tagPENDING_LINE> m_pending;
    qint64 m_pendingChars = 0;
    // Every shown line, oldest first (one per block of a page that is not empty; the view's own
    // line bound drops blocks from the front, and so does this list). The first m_dropped of them
    // were dropped by the budget and still wait to leave the view; the characters count only the
    // others.
    std::deque<tagSHOWN_LINE> m_shown;
    int m_dropped = 0;
    qint64 m_shownChars = 0;
    bool m_showQueued = false;
    std::shared_ptr<ZAVLogBudget> m_budget;
    quint64 m_lines = 0; // the order of lines without a budget
};
