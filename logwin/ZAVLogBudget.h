#pragma once
#include <QtGlobal>

#include <vector>

class ZAVFilterLog;

// The bound on the characters that the viewer's pages hold together. Each page keeps itself
// within its own bounds (ZAVFilterLog::kMaxLines, kMaxChars), but pages are made by the feed, so
// many pages of long lines would hold any amount; here every page counts what it takes and lets
// go, and past the bound the viewer's oldest lines are dropped first, whole, whichever page holds
// them, until the bound holds again. The newest line of the viewer always stays: a line is never
// longer than a feed frame, far below the bound.
class ZAVLogBudget
{
public:
    // Characters of all pages together (2 bytes each, as the views hold them).
    static constexpr qint64 kMaxChars = 16 * 1024 * 1024;

    explicit ZAVLogBudget(qint64 maxChars = kMaxChars) : m_max(maxChars) {}
    ZAVLogBudget(const ZAVLogBudget &) = delete;
    ZAVLogBudget &operator=(const ZAVLogBudget &) = delete;

    // A page counts here from when it is made until it is destroyed.
    void Join(ZAVFilterLog *page);
    void Leave(ZAVFilterLog *page);
    // The place of a new line in the order of all lines of the viewer (1 for the first).
    quint64 NextLine() { return ++m_lines; }
    // A page took (delta > 0) or let go of characters; past the bound the oldest lines go.
    void Count(qint64 delta);
    qint64 Characters() const { return m_total; }

private:
    void Trim();

    std::vector<ZAVFilterLog *> m_pages;
    qint64 m_max;
    qint64 m_total = 0;
    quint64 m_lines = 0;
    bool m_trimming = false;
};
