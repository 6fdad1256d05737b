#include "ZAVUsbDeviceNamer.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <numeric>

QByteArray ZAVUsbDeviceNamer::DescriptorText(uint16_t vid, uint16_t pid, uint16_t bcdDevice)
{
    QJsonObject o;
    o.insert(QStringLiteral("vid"), static_cast<int>(vid));
    o.insert(QStringLiteral("pid"), static_cast<int>(pid));
    o.insert(QStringLiteral("bcdDevice"), static_cast<int>(bcdDevice));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

QString ZAVUsbDeviceNamer::BaseName(uint16_t vid, uint16_t pid, uint16_t bcdDevice)
{
    const QByteArray digest =
        QCryptographicHash::hash(DescriptorText(vid, pid, bcdDevice), QCryptographicHash::Sha1);
    return QStringLiteral("USB_") + QString::fromLatin1(digest.toHex());
}

QString ZAVUsbDeviceNamer::PortKey(const ZAVUsbBackend::Device &device)
{
    QString key = device.portPath.isEmpty() ? device.location : device.portPath;
    // The key becomes part of a device file name: keep it to plain characters.
    for (QChar &c : key)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('.'))
            c = QLatin1Char('_');
    return key;
}

QStringList ZAVUsbDeviceNamer::AssignNames(const std::vector<ZAVUsbBackend::Device> &devices,
                                           const QMap<QString, QString> &previous)
{
    const int n = static_cast<int>(devices.size());
    QStringList base, key, names;
    for (const ZAVUsbBackend::Device &d : devices) {
        base << BaseName(d.vid, d.pid, d.bcdDevice);
        key << PortKey(d);
        names << QString();
    }
    QSet<QString> used;
    // A device that is still attached keeps its name, so a link opened on it stays reachable when
    // a twin arrives.
    for (int i = 0; i < n; ++i) {
        const auto it = previous.constFind(key[i]);
        if (it == previous.constEnd() || key[i].isEmpty())
            continue;
        const QString &old = it.value();
        if ((old == base[i] || old == base[i] + QLatin1Char('_') + key[i]) && !used.contains(old)) {
            names[i] = old;
            used.insert(old);
        }
    }
    // New devices in port order, so twins that arrive together are named the same way every time.
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key[a] < key[b]; });
    for (int i : order) {
        if (!names[i].isEmpty())
            continue;
        QString name = base[i];
        if (used.contains(name))
            name = base[i] + QLatin1Char('_') + key[i];
        // Two devices without any port information cannot be told apart; the list position is
        // the last resort.
        for (int k = 2; used.contains(name); ++k)
            name = base[i] + QLatin1Char('_') + key[i] + QLatin1Char('_') + QString::number(k);
        names[i] = name;
        used.insert(name);
    }
    return names;
}

ZAVUsbDeviceNamer &ZAVUsbDeviceNamer::Instance()
{
    static ZAVUsbDeviceNamer namer;
    return namer;
}

QStringList ZAVUsbDeviceNamer::Names(const std::vector<ZAVUsbBackend::Device> &devices)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const QStringList names = AssignNames(devices, m_previous);
    m_previous.clear();
    for (size_t i = 0; i < devices.size(); ++i) {
        const QString key = PortKey(devices[i]);
        if (!key.isEmpty())
            m_previous.insert(key, names[static_cast<int>(i)]);
    }
    return names;
}
