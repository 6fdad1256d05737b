// The two exports through which the service binds the aircraft plug-in.
#include "ZAVSupportedProducts.h"
#include "ZAVUavDeviceDll.h"
#include "ZAVUavSettings.h"

#include <QJsonObject>
#include <QtGlobal>

#include <string>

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
    ZAVSupportedProducts entries;
    // Aircraft and controller names alternate, three of each; a name left unset serves nothing.
    for (int i = 0; i < 3; ++i) {
        entries.Append(QStringLiteral("Uav"), aircraft.value(i), ZAVSupportedProducts::AnyVersion());
        entries.Append(QStringLiteral("Rc"), controllers.value(i), ZAVSupportedProducts::AnyVersion());
    }
    // Where the products are listed, so that the service can tell a user whose device is not.
    const QJsonObject settings{{QStringLiteral("Uav"), QStringLiteral("uav_supported_aircraft")},
                               {QStringLiteral("Rc"), QStringLiteral("uav_supported_controllers")}};
    text = entries.Text(QJsonObject{{QStringLiteral("PRODUCT_SETTINGS"), settings}});
    return text.c_str();
}
