// The two exports through which the service binds the charging-case plug-in.
#include "ZAVChargingCaseDeviceDll.h"
#include "ZAVChargingCaseProducts.h"

#include "ZAVSupportedProducts.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QtGlobal>

#include <string>
#include <utility>

namespace {

using Row = ZAVChargingCaseProducts::Row;

} // namespace

// A new plug-in object on every call, which becomes the process-wide instance; the service calls
// this once and keeps the object.
extern "C" Q_DECL_EXPORT ZAVDeviceDll *GetDeviceDllInst()
{
    return new ZAVChargingCaseDeviceDll(nullptr);
}

// The products this plug-in serves, as compact JSON, any firmware version: the seven products the
// host routes here by their device type, and those a deployment adds ("cc_supported_products",
// entries "TYPE:DEVICE"). The text stays valid until the next call.
extern "C" Q_DECL_EXPORT const char *GetSupportedInfo()
{
    static std::string text;
    ZAVSupportedProducts entries;
    const std::pair<const char *, Row> fixed[] = {
        {"Xu", Row::Kw70},            {"Center_board", Row::Ky107}, {"Voltra", Row::Ky100},
        {"Center_board", Row::Ky128}, {"Center_board", Row::Ky114}, {"Center_board", Row::Ky121},
        {"Center_board", Row::Ug1000},
    };
    // Where the products of each type are named, so that the service can tell a user whose
    // device is not: the rows' own names, and the deployment's added entries.
    QMap<QString, QStringList> named;
    for (const auto &entry : fixed) {
        const QString type = QString::fromLatin1(entry.first);
        entries.Append(type, ZAVChargingCaseProducts::DeviceName(entry.second), ZAVSupportedProducts::AnyVersion());
        named[type] << QString::fromLatin1(ZAVChargingCaseProducts::SettingKey(entry.second));
    }
    QJsonObject settings;
    for (auto it = named.begin(); it != named.end(); ++it)
        settings.insert(it.key(), QJsonArray::fromStringList(*it << QStringLiteral("cc_supported_products")));
    for (const QString &extra : ZAVChargingCaseProducts::List("cc_supported_products")) {
        const int colon = extra.indexOf(QLatin1Char(':'));
        if (colon > 0)
            entries.Append(extra.left(colon).trimmed(), extra.mid(colon + 1).trimmed(), ZAVSupportedProducts::AnyVersion());
    }
    text = entries.Text(QJsonObject{{QStringLiteral("PRODUCT_SETTINGS"), settings}});
    return text.c_str();
}
