// The two exports through which the service binds the aircraft plug-in.
#include "ZAVUavDeviceDll.h"
#include "ZAVUavSettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include <algorithm>
#include <string>
#include <vector>

namespace {

void AppendSupportedProduct(QJsonArray &list, const QString &type, const QString &device, const QString &version)
{
    list.append(QJsonObject{{QStringLiteral("TYPE"), type},
                            {QStringLiteral("DEVICE"), device},
                            {QStringLiteral("VERSION"), version}});
}

} // namespace

// A new plug-in object on every call, which becomes the process-wide instance; the service calls
// this once per plug-in file and keeps the object.
extern "C" Q_DECL_EXPORT ZAVDeviceDll *GetDeviceDllInst()
{
    return new ZAVUavDeviceDll(nullptr);
}

// The products this plug-in serves, as compact JSON. The text stays valid until the next call.
extern "C" Q_DECL_EXPORT const char *GetSupportedInfo()
{
    static std::string text;
    const QStringList aircraft = ZAVUavSettings::List("uav_supported_aircraft");
    const QStringList controllers = ZAVUavSettings::List("uav_supported_controllers");
    const QString anyVersion = QStringLiteral("X.X.X.X");
    QJsonArray list;
    // Aircraft and controller names alternate, three of each; a name left unset serves nothing.
    for (int i = 0; i < 3; ++i) {
        if (!aircraft.value(i).isEmpty())
            AppendSupportedProduct(list, QStringLiteral("Uav"), aircraft.value(i), anyVersion);
        if (!controllers.value(i).isEmpty())
            AppendSupportedProduct(list, QStringLiteral("Rc"), controllers.value(i), anyVersion);
    }
    std::vector<QJsonValue> entries(list.begin(), list.end());
    std::sort(entries.begin(), entries.end(), [](const QJsonValue &a, const QJsonValue &b) {
        const QString deviceA = a.toObject().value(QStringLiteral("DEVICE")).toString();
        const QString deviceB = b.toObject().value(QStringLiteral("DEVICE")).toString();
        if (deviceA != deviceB)
            return deviceA < deviceB;
        return a.toObject().value(QStringLiteral("VERSION")).toString()
               < b.toObject().value(QStringLiteral("VERSION")).toString();
    });
    QJsonArray sorted;
    for (const QJsonValue &entry : entries)
        sorted.append(entry);
    // Where the products are listed, so that the service can tell a user whose device is not.
    const QJsonObject settings{{QStringLiteral("Uav"), QStringLiteral("uav_supported_aircraft")},
                               {QStringLiteral("Rc"), QStringLiteral("uav_supported_controllers")}};
    text = QJsonDocument(QJsonObject{{QStringLiteral("PRODUCT_LIST"), sorted}, {QStringLiteral("PRODUCT_SETTINGS"), settings}})
               .toJson(QJsonDocument::Compact)
               .toStdString();
    return text.c_str();
}
