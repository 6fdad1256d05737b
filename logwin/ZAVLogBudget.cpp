/*
 * Keeps one running total for the joined pages and, once an addition takes it past the bound,
 * drops lines by their order across pages.
 */
#include "ZAVLogBudget.h"

#include "ZAVFilterLog.h"

#include <algorithm>
#include <limits>

void ZAVLogBudget::Join(ZAVFilterLog *page)
{
    m_pages.push_back(page);
}

void ZAVLogBudget::Leave(ZAVFilterLog *page)
{
    m_pages.erase(std::remove(m_pages.begin(), m_pages.end(), page), m_pages.end());
}

void ZAVLogBudget::Count(qint64 delta)
{
    m_total += delta;
    if (delta > 0 && m_total > m_max)
        Trim();
}

void ZAVLogBudget::Trim()
{
    // The drops below count here again; they only ever lower the total.
    if (m_trimming)
        return;
    m_trimming = true;
    while (m_total > m_max) {
        ZAVFilterLog *holder = nullptr;
        quint64 oldest = std::numeric_limits<quint64>::max();
        for (ZAVFilterLog *page : m_pages) {
            quint64 line = 0;
            if (page->OldestLine(&line) && line < oldest) {
                oldest = line;
                holder = page;
            }
        }
        // Nothing is left to drop, or only the newest line, whose order equals m_lines; the loop
        // then ends even with the total still above the bound.
        if (!holder || oldest == m_lines)
            break;
        holder->DropOldestLine();
    }
    m_trimming = false;
}
