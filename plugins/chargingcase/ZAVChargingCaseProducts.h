#pragma once
#include <QString>
#include <QStringList>

#include <initializer_list>

// The charging-case product table: the 24 products the plug-in knows (charging cases, charging
// hubs, battery stations, portable energy stations), each identified by one device name. No name
// is compiled in: each row's name is a setting of the key store (defaultkeys.ini,
// "cc_device_name_<row>"); a row whose setting is empty names no device. Every product decision of
// the plug-in compares a device name whole and case-sensitively with these names.
class ZAVChargingCaseProducts
{
public:
    enum class Row {
        Kw70, Ky107, Ky100, Ky128, Ky114, Ky121, Ug1000,
        Fo163, Fo170, Fo184, Fo156,
        HubA, HubB, HubC,
        Fo114, Fo121, Fo128, Fo142, Fo149, Fo177, Fo191,
        Uy107, Zi121, Ln100,
    };
    static constexpr int kRows = 24;

    // Every row, in the table's order.
    static std::initializer_list<Row> Rows();
    // The row's label ("ky107", "hub-a", ...) and the setting that holds its device name.
    static const char *Label(Row row);
    static const char *SettingKey(Row row);
    static QString DeviceName(Row row);
    // True when the device name is not empty and is that row's name.
    static bool Is(const QString &device, Row row);
    // True when it is the name of one of the rows.
    static bool IsAny(const QString &device, std::initializer_list<Row> rows);

    // The case model code of a device name ("ky128", ..., by the nine rows that have one), or
    // "Unknown" for a name that has none.
    static QString LookupCaseModelCode(const QString &device);

    // A single text of the key store, trimmed.
    static QString Text(const char *key);
    // A list of the key store, "|" between its entries, each trimmed; empty entries dropped.
    static QStringList List(const char *key);
};
