// The two exports through which the service binds the remote-controller plug-in.
#include "ProductConfigRegistry.h"
#include "ZAVRcDeviceDll.h"
#include "ZAVRcSettings.h"
#include "ZAVSupportedProducts.h"

#include <QJsonObject>
#include <QtGlobal>

#include <string>

// A new plug-in object on every call, which becomes the process-wide instance; the service calls
// this once and keeps the object.
extern "C" Q_DECL_EXPORT ZAVDeviceDll *GetDeviceDllInst()
{
    return new ZAVRcDeviceDll(nullptr);
}

// The controllers this plug-in serves, as compact JSON: the remote controllers of the product
// registry and the names of the "rc_supported_products" setting, any firmware version. The text
// stays valid until the next call.
extern "C" Q_DECL_EXPORT const char *GetSupportedInfo()
{
    static std::string text;
    ZAVSupportedProducts entries;
    const auto registered = ProductConfigRegistry::Instance().SelectByCategory(8, {2, 5, 255, 6, 4, 0, 3, 7});
    for (const int32_t id : {2, 5, 255, 6, 4, 0, 3, 7}) {
        const auto group = registered.find(id);
        if (group == registered.end())
            continue;
        for (const IProductConfig::ProductIdentity &identity : group->second)
            entries.Append(QStringLiteral("Rc"), identity.ProductName, identity.VersionText);
    }
    for (const QString &name : ZAVRcSettings::List("rc_supported_products"))
        entries.Append(QStringLiteral("Rc"), name, ZAVSupportedProducts::AnyVersion());
    // Where the controllers are listed, so that the service can tell a user whose controller is not.
    text = entries.Text(QJsonObject{{QStringLiteral("PRODUCT_SETTINGS"),
                                     QJsonObject{{QStringLiteral("Rc"), QStringLiteral("rc_supported_products")}}}});
    return text.c_str();
}
