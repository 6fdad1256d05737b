/*
 * Gathers product entries in the order they are appended and sorts a copy when the text is asked
 * for, so more can be appended afterwards.
 */
#include "ZAVSupportedProducts.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

void ZAVSupportedProducts::Append(const QString &type, const QString &device, const QString &version)
{
    if (device.isEmpty())
        return;
    const QJsonObject entry{{QStringLiteral("TYPE"), type}, {QStringLiteral("DEVICE"), device},
                            {QStringLiteral("VERSION"), version}};
    // Equality covers all three texts: the same device and version under another TYPE stays an
    // entry of its own.
    if (std::find(m_entries.begin(), m_entries.end(), entry) == m_entries.end())
        m_entries.push_back(entry);
}

std::string ZAVSupportedProducts::Text() const
{
    std::vector<QJsonObject> entries = m_entries;
    // Entries that differ only in TYPE keep the order they were appended in. Versions compare
    // character by character, so "10.0" comes before "9.0".
    std::stable_sort(entries.begin(), entries.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const QString deviceA = a.value(QStringLiteral("DEVICE")).toString();
        const QString deviceB = b.value(QStringLiteral("DEVICE")).toString();
        if (deviceA != deviceB)
            return deviceA < deviceB;
        return a.value(QStringLiteral("VERSION")).toString() < b.value(QStringLiteral("VERSION")).toString();
    });
    QJsonArray list;
    for (const QJsonObject &entry : entries)
        list.append(entry);
    return QJsonDocument(QJsonObject{{QStringLiteral("PRODUCT_LIST"), list}}).toJson(QJsonDocument::Compact).toStdString();
}

const QString &ZAVSupportedProducts::AnyVersion()
{
    static const QString any = QStringLiteral("X.X.X.X");
    return any;
}
