#pragma once
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

// Which USB devices the finder follows and which identifier each one gets. On the machines the
// service came from, the USB library saw only the devices bound to the maker's driver; here it
// sees every device on the bus, so the finder takes only the ids listed in its settings and never
// touches a keyboard or a disk that happens to be plugged in.
//
// Text form: entries separated by "|", each "vid:pid" or "vid" (hex), optionally followed by
// "=general" or "=second" ("second" when absent): "f00d:0020=general|f00d=second".
class ZAVUsbIdTable
{
public:
    // Entries that do not parse are left out and listed in rejected.
    static ZAVUsbIdTable Parse(const QString &text, QStringList *rejected = nullptr);

    // The identifier kind of the device, empty when it is not listed. An entry for the vendor and
    // product wins over one for the vendor alone.
    QString KindOf(uint16_t vid, uint16_t pid) const;
    bool Contains(uint16_t vid, uint16_t pid) const { return !KindOf(vid, pid).isEmpty(); }
    bool IsEmpty() const { return m_exact.isEmpty() && m_vendor.isEmpty(); }

    // A device's ids as the finders give them in its hardware id: "vid:pid", four hex digits each.
    static QString IdText(uint16_t vid, uint16_t pid)
    {
        return QStringLiteral("%1:%2").arg(vid, 4, 16, QLatin1Char('0')).arg(pid, 4, 16, QLatin1Char('0'));
    }

private:
    QMap<uint32_t, QString> m_exact;
    QMap<uint16_t, QString> m_vendor;
};
