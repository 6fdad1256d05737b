/*
 * Keeps at most one row per name and vocabulary bit: Add settles overlaps as rows come in, so
 * lookups just scan.
 */
#include "ZAVCommandTable.h"

#include <algorithm>

ZAVCommandTable::ZAVCommandTable(std::initializer_list<Row> rows)
{
    for (const Row &row : rows)
        Add(row);
}

void ZAVCommandTable::Add(Row row)
{
    // An earlier row with bits 0b11, met by a new 0b10, keeps 0b01.
    for (Row &earlier : m_rows) {
        if (earlier.name == row.name)
            earlier.vocabularies &= ~row.vocabularies;
    }
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(), [](const Row &r) { return r.vocabularies == 0; }),
                 m_rows.end());
    if (row.vocabularies != 0)
        m_rows.push_back(std::move(row));
}

// The pointer goes into m_rows, so a later Add can invalidate it.
const ZAVCommandTable::Handler *ZAVCommandTable::Find(const QString &name, Vocabularies vocabulary) const
{
    for (const Row &row : m_rows) {
        if ((row.vocabularies & vocabulary) != 0 && row.name == name)
            return row.handler ? &row.handler : nullptr;
    }
    return nullptr;
}

QStringList ZAVCommandTable::Names(Vocabularies vocabulary) const
{
    QStringList names;
    for (const Row &row : m_rows) {
        if ((row.vocabularies & vocabulary) != 0)
            names << row.name;
    }
    names.sort();
    // A name split over two rows appears twice when the mask covers both.
    names.removeDuplicates();
    return names;
}
