/*
 * Renders an endpoint's id text and defines equality and order of endpoints. Both comparisons
 * disregard the name of an endpoint without extension and must change together, or a map would
 * merge keys that == tells apart.
 */
#include "MODULE_ID.h"

MODULE_ID::MODULE_ID() = default;

MODULE_ID::MODULE_ID(uint32_t type, uint32_t index)
{
    SetId(type, index);
}

void MODULE_ID::SetId(uint32_t newType, uint32_t newIndex)
{
    type = newType;
    index = newIndex;
    // The width 2 is a minimum, so type 0x123 with index 1 gives "0x12301". Assigning type or
    // index directly leaves this text as it was.
    idText = QStringLiteral("0x%1%2")
                 .arg(type, 2, 16, QLatin1Char('0'))
                 .arg(index, 2, 16, QLatin1Char('0'));
}

namespace {
// The name only exists as part of an extended address; an endpoint without extension has none.
const QString &NameKey(const MODULE_ID &m)
{
    static const QString none;
    return m.extension != 0 ? m.name : none;
}
} // namespace

bool operator==(const MODULE_ID &a, const MODULE_ID &b)
{
    if (a.type != b.type || a.index != b.index)
        return false;
    if (a.extension == 0 && b.extension == 0)
        return true;
    return a.extension == b.extension && a.name == b.name;
}

bool operator!=(const MODULE_ID &a, const MODULE_ID &b)
{
    return !(a == b);
}

bool operator<(const MODULE_ID &a, const MODULE_ID &b)
{
    if (a.type != b.type)
        return a.type < b.type;
    if (a.index != b.index)
        return a.index < b.index;
    if (a.extension == 0 && b.extension == 0)
        return false;
    // At equal type and index, extension 0 named "x" compares as an empty name and sorts before
    // extension 1 named "a".
    const int byName = QString::compare(NameKey(a), NameKey(b));
    if (byName != 0)
        return byName < 0;
    return a.extension < b.extension;
}
