#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QString>

#include <string>
#include <vector>

// The products a plug-in announces to the host through its GetSupportedInfo export: entries of
// "TYPE", "DEVICE" and "VERSION" texts, ordered by device name and then by version (both as plain
// text), as the compact JSON {"PRODUCT_LIST": [...]}.
class ZAV_EXPORT ZAVSupportedProducts
{
public:
    // An entry without a device name names no product; one already there is not added again.
    void Append(const QString &type, const QString &device, const QString &version);
    // The sorted list as compact JSON, UTF-8.
    std::string Text() const;

    static const QString &AnyVersion();

private:
    std::vector<QJsonObject> m_entries;
};
