#pragma once
// The invented device names of the charging-case product table's 24 rows, the settings fixture of
// the plug-in's tests: "cc" and the row's label in lower case without its dash ("ccky107",
// "cchuba"), as identification would name such a device.
#include "ZAVChargingCaseProducts.h"
#include "ZAVKeyOverrides.h"

#include <QMap>
#include <QString>

namespace cctest {

using Row = ZAVChargingCaseProducts::Row;

inline QString NameOf(Row row)
{
    return QStringLiteral("cc") + QString::fromLatin1(ZAVChargingCaseProducts::Label(row)).toLower().remove(QLatin1Char('-'));
}

// Setting name -> invented device name, for every row.
inline QMap<QString, QString> InventedNames()
{
    QMap<QString, QString> names;
    for (const Row row : ZAVChargingCaseProducts::Rows())
        names.insert(QString::fromLatin1(ZAVChargingCaseProducts::SettingKey(row)), NameOf(row));
    return names;
}

inline void SetInventedNames(zavtest::KeyOverrides &keys)
{
    const QMap<QString, QString> names = InventedNames();
    for (auto it = names.constBegin(); it != names.constEnd(); ++it)
        keys.Set(it.key(), it.value().toUtf8());
}

} // namespace cctest
