/*
 * Parses the id list into two maps, one keyed by vendor and product and one by vendor alone, which
 * lookups try in that order. A later entry with the same key replaces the earlier one.
 */
#include "ZAVUsbIdTable.h"

#include "ZAVUtils.h"

namespace {

bool ParseHex16(const QString &text, uint16_t &out)
{
    // Four hex digits at most keep the value within 16 bits, so the cast below loses nothing.
    if (text.isEmpty() || text.size() > 4)
        return false;
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    out = static_cast<uint16_t>(value);
    return ok;
}

} // namespace

ZAVUsbIdTable ZAVUsbIdTable::Parse(const QString &text, QStringList *rejected)
{
    ZAVUsbIdTable table;
    for (const QString &entry : SplitNameList(text)) {
        QString ids = entry;
        QString kind = QStringLiteral("second");
        const int eq = entry.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            ids = entry.left(eq).trimmed();
            kind = entry.mid(eq + 1).trimmed();
        }
        const QStringList parts = ids.split(QLatin1Char(':'));
        uint16_t vid = 0, pid = 0;
        // An empty kind, as in "f00d=", is rejected too: KindOf returns empty for unlisted
        // devices.
        const bool kindOk = kind == QLatin1String("general") || kind == QLatin1String("second");
        if (kindOk && parts.size() == 1 && ParseHex16(parts[0], vid)) {
            table.m_vendor.insert(vid, kind);
        } else if (kindOk && parts.size() == 2 && ParseHex16(parts[0], vid) && ParseHex16(parts[1], pid)) {
            // The vendor fills the upper half: f00d:0020 becomes key 0xf00d0020.
            table.m_exact.insert((uint32_t(vid) << 16) | pid, kind);
        } else if (rejected) {
            rejected->append(entry);
        }
    }
    return table;
}

QString ZAVUsbIdTable::KindOf(uint16_t vid, uint16_t pid) const
{
    const auto exact = m_exact.constFind((uint32_t(vid) << 16) | pid);
    if (exact != m_exact.constEnd())
        return exact.value();
    // Yields an empty string when the vendor isn't listed either.
    return m_vendor.value(vid);
}
